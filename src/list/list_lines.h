// The lines of a patch list as quorvane-list reads and writes them: the
// layout it writes, what a line says beyond what the tool reads (the byte it
// replaces), the check of a list against a file's bytes and the undo of a
// list. Plain functions over buffers; the lines come from the tool's own
// reader (patch_reader's LineListener).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorvane::list {

// The layout of a line that quorvane-list writes, as `fc /b` writes its
// lines: "OFFSET: NEW OLD", eight upper-case hexadecimal digits, a colon, a
// space, the new byte, a space, the old byte, each as two upper-case digits,
// then the line end. quorvane stores NEW and passes over the rest.
inline constexpr std::size_t LINE_TEXT_LENGTH = 15;  // without the line end
inline constexpr std::size_t LONGEST_LINE = LINE_TEXT_LENGTH + 2;

// The line end of the platform's text files: CR LF on Windows, LF elsewhere.
struct LineEnd {
    const char* text;
    std::size_t length;
};

// Each byte's two upper-case digits, so that a line is put together from
// four pieces of the offset and the two values, a table look-up each.
struct DigitPairs {
    char pairs[256][2];
};

constexpr DigitPairs make_digit_pairs() {
    constexpr char digits[] = "0123456789ABCDEF";
    DigitPairs table{};
    for (std::size_t byte = 0; byte < 256; ++byte) {
        table.pairs[byte][0] = digits[byte >> 4];
        table.pairs[byte][1] = digits[byte & 0xF];
    }
    return table;
}

inline constexpr DigitPairs DIGIT_PAIRS = make_digit_pairs();

inline void put_digit_pair(char* out, unsigned char byte) {
    std::memcpy(out, DIGIT_PAIRS.pairs[byte], 2);
}

// Writes one line at `out`, which has room for LONGEST_LINE bytes (all of
// which it may write), and returns its length. Inline: make writes one for
// every differing byte.
inline std::size_t format_line(char* out, std::uint32_t offset, unsigned char new_byte, unsigned char old_byte,
                               LineEnd end) {
    put_digit_pair(out, static_cast<unsigned char>(offset >> 24));
    put_digit_pair(out + 2, static_cast<unsigned char>(offset >> 16));
    put_digit_pair(out + 4, static_cast<unsigned char>(offset >> 8));
    put_digit_pair(out + 6, static_cast<unsigned char>(offset));
    out[8] = ':';
    out[9] = ' ';
    put_digit_pair(out + 10, new_byte);
    out[12] = ' ';
    put_digit_pair(out + 13, old_byte);
    out[LINE_TEXT_LENGTH] = end.text[0];
    out[LINE_TEXT_LENGTH + 1] = end.length > 1 ? end.text[1] : '\0';
    return LINE_TEXT_LENGTH + end.length;
}

// What the text of a line that the tool takes says, beyond its two numbers.
struct LineShape {
    // Whether it is a patch line as the format means one: the address
    // hexadecimal digits after an optional sign and an optional 0x, the
    // value one or two hexadecimal digits with nothing else in it (a sign
    // makes it no patch line).
    bool patch_line = false;
    // Whether it names the byte it replaces: after a value of at most two
    // characters, at least one blank, then exactly two hexadecimal digits
    // followed by a blank or the line's end.
    bool names_old = false;
    unsigned char old_byte = 0;
};

// Judges the text of a piece that the tool's scan reads as two fields (its
// address is then the first eight characters after any blanks, followed by
// the colon). A zero byte ends the text, as it ends the line for the scan.
LineShape judge_line(const char* text, std::size_t length);

// The tally of a check: each line that the tool takes, judged against the
// file's bytes as the lines before it have left them.
struct CheckTally {
    std::int32_t would_change = 0;    // the file's byte differs from the new value (and is the old one, where named)
    std::int32_t already_there = 0;   // the file's byte is the new value already
    std::int32_t neither = 0;         // the line names its old byte, and the file holds neither value
    std::int32_t past_end = 0;        // past the file's end: stored in the image, never written
    std::int32_t past_end_named = 0;  // of those, lines that name an old byte: made for a longer file
    std::int32_t out_of_range = 0;    // outside the tool's offsets, which it skips
    std::int32_t not_patch_lines = 0; // the tool stores a byte for them, yet they are no patch lines
    std::int32_t skipped = 0;         // pieces the tool passes over that hold more than blanks
    std::int32_t first_not_patch_line = 0;  // the line number of the first such line, or 0
};

// What one line comes to in a check.
enum class LineVerdict {
    WOULD_CHANGE,
    ALREADY_THERE,
    NEITHER,
    PAST_END,
    PAST_END_NAMED,
    OUT_OF_RANGE,
    NOT_A_PATCH_LINE,
};

// Judges one line the tool takes (offset and value as it reads them) against
// `bytes`, the file's first `size` bytes, and stores a patch line's byte
// there as the tool would, so that the next lines are judged against the
// file as this one leaves it (a line that is no patch line stores nothing
// here). `limit` is the tool's exclusive upper bound of an offset.
LineVerdict check_line(unsigned char* bytes, std::size_t size, std::int32_t limit, std::int32_t offset,
                       std::int32_t value, const LineShape& shape);

// Adds a verdict to the tally; `line_number` counts from 1.
void count_verdict(CheckTally& tally, LineVerdict verdict, std::int32_t line_number);

// Whether a check's tally says that the list fits the file: at least one
// byte would change, every line that names its old byte finds it or its new
// value (none past the end), and no line that stores a byte is no patch line.
bool list_fits(const CheckTally& tally);

// Whether a piece that the tool passes over holds anything but blanks (a
// heading, a comment), as opposed to an empty line.
bool holds_text(const char* text, std::size_t length);

// One line of an undo list to be: the offset and the two values as the line
// to undo names them.
struct UndoEntry {
    std::uint32_t offset;
    unsigned char new_byte;
    unsigned char old_byte;
};

// Writes the undo of `count` entries, last first, each with its two values
// swapped, into `out`, which has room for count * LONGEST_LINE bytes;
// returns the bytes written.
std::size_t format_undo(const UndoEntry* entries, std::size_t count, char* out, LineEnd end);

// The number of the line that a piece starts, from the number of the piece
// before it and that piece's text: a piece that ends in a line feed ends
// its line, one cut at 255 characters goes on in the next piece.
inline std::int32_t next_line_number(std::int32_t line_number, const char* text, std::size_t length) {
    return length > 0 && text[length - 1] == '\n' ? line_number + 1 : line_number;
}

}  // namespace quorvane::list
