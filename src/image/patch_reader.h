// The patch-data reader: turns "OFFSET:VALUE" hex lines from standard input
// into byte stores in the file image and counts the lines applied.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/file_image.h"

namespace quorvane {

// A line is handed to the scan in pieces of at most LINE_BUFFER_SIZE - 1 characters.
inline constexpr std::size_t LINE_BUFFER_SIZE = 256;
inline constexpr std::size_t ADDRESS_TEXT_LENGTH = 8;
inline constexpr std::size_t VALUE_TEXT_LENGTH = 2;
// Standard input is read in blocks of this size; lines are cut from them in place.
inline constexpr std::size_t INPUT_BLOCK_SIZE = 64 * 1024;
// A first read of the patch data at least this long (about 1,200 lines of
// the usual shape) tells a list long enough for the map of named bytes to
// be worth its large pages.
inline constexpr std::size_t LONG_LIST_BYTES = 16 * 1024;

// The two field texts of a line, each holding exactly what its last scan copied.
struct PatchFields {
    char address_text[ADDRESS_TEXT_LENGTH + 1] = {};
    char value_text[VALUE_TEXT_LENGTH + 1] = {};
};

// Scans one line as the pattern "%8s:%2s" does and returns the number of
// fields filled (0, 1 or 2). A zero byte ends the line for the scan.
int scan_patch_line(const char* line, std::size_t length, PatchFields& fields);

// Reads a field text in base 16 as strtoul does (blanks, one sign, an optional
// 0x prefix, digits up to the first non-digit) and returns the number as signed
// 32-bit; a minus sign negates modulo 2^32. Field texts have at most eight
// characters, so the number always fits.
std::int32_t parse_hex(const char* text);

// Scans one line and stores its byte. Returns true if the line was applied.
// Lines that fill fewer than two fields are skipped.
bool apply_patch_line(FileImage& image, const char* line, std::size_t length);

// The UTF-8 byte-order mark that some editors, and PowerShell's
// `Out-File -Encoding utf8`, write before the first line. Skipped when it
// opens the input; anywhere else its bytes are read like any others.
inline constexpr char BYTE_ORDER_MARK[] = "\xEF\xBB\xBF";
inline constexpr std::size_t BYTE_ORDER_MARK_LENGTH = sizeof BYTE_ORDER_MARK - 1;

// The reader's state across input blocks: the piece of line collected so far.
struct PatchStream {
    // Zeros at first: the fast path reads past a short piece here, and so
    // never reads a byte that nothing has written.
    char line[LINE_BUFFER_SIZE] = {};
    std::size_t line_length = 0;
    bool ended = false;  // a Ctrl-Z byte was seen; nothing after it counts
    std::int32_t count = 0;
    // Until the input's first bytes show whether they are the byte-order
    // mark, the bytes of it seen so far are held back here (as a count: they
    // can only be the mark's own first bytes); the mark may come split over
    // several blocks.
    bool start_settled = false;
    std::size_t mark_bytes_held = 0;
    // Lines of the common shape are read by a fast path; with it off, every
    // line takes the general scan, the reference that the fast path is
    // tested against.
    bool fast_path = true;
};

// Feeds the next bytes of standard input, the way a text stream hands them to
// the reader: a byte-order mark that opens the input is skipped, every
// carriage return is dropped, Ctrl-Z (0x1A) ends the input, and each piece of
// a line ends after its line feed or at 255 characters.
void feed_patch_input(PatchStream& stream, FileImage& image, const char* data, std::size_t size);

// At end of input a last line without a line feed is applied like any other.
void finish_patch_input(PatchStream& stream, FileImage& image);

// What a program other than the tool learns of the lines that the reader
// takes, in input order, exactly as the tool would take them: `take` for
// each line that fills both fields, with its numbers as the tool reads them
// and the text of the piece that the scan saw (a carriage return before its
// line feed may still be in it; the line feed too, unless the line was the
// input's last or was cut at 255 characters); `skip` for each other piece,
// which the tool passes over. `take` returns whether the tool would count
// the line: whether 0 <= offset < OFFSET_LIMIT, as store_byte answers. The
// text lies in the reader's buffers and is gone once the call returns.
class LineListener {
public:
    virtual bool take(std::int32_t offset, std::int32_t value, const char* text, std::size_t length) = 0;
    virtual void skip(const char* text, std::size_t length) = 0;

protected:
    ~LineListener() = default;
};

// The same reading, the lines handed to a listener instead of the image.
void feed_patch_input(PatchStream& stream, LineListener& listener, const char* data, std::size_t size);
void finish_patch_input(PatchStream& stream, LineListener& listener);

// The patch stage's result: the number of lines applied, and whether standard
// input was read to its end. When a read of it failed, the lines after the
// failure are lost, so the image must not be written back.
struct PatchOutcome {
    std::int32_t count;
    bool ok;
    platform::SystemError code;  // the failed read's, when not ok
};

// Reads standard input to its end and applies every line, or stops at the
// first read that fails.
PatchOutcome apply_patch_stream(FileImage& image);

// Reads standard input to its end as apply_patch_stream does, handing every
// line to the listener; the count is that of the lines `take` counted.
PatchOutcome read_patch_stream(LineListener& listener);

}  // namespace quorvane
