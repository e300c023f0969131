// Reading patch lines from standard input and storing their bytes.
#include "image/patch_reader.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

namespace quorvane {

namespace {

constexpr char CARRIAGE_RETURN = '\r';
constexpr char LINE_FEED = '\n';
constexpr char END_OF_TEXT = '\x1a';  // Ctrl-Z ends a text stream

// The most characters a piece of a line holds.
constexpr std::size_t PIECE_LIMIT = LINE_BUFFER_SIZE - 1;

// What the scan needs to know of a byte, looked up by its value.
constexpr unsigned char BLANK = 1;      // the C locale's white space
constexpr unsigned char FIELD_END = 2;  // a blank, or the zero byte that ends the line for the scan

constexpr std::array<unsigned char, 256> make_byte_classes() {
    std::array<unsigned char, 256> classes{};
    for (char c : {' ', '\t', '\n', '\v', '\f', '\r'}) {
        classes[static_cast<unsigned char>(c)] = BLANK | FIELD_END;
    }
    classes[0] = FIELD_END;
    return classes;
}

// Bytes of 0x80 and above are never blank.
constexpr std::array<unsigned char, 256> BYTE_CLASSES = make_byte_classes();

constexpr std::array<signed char, 256> make_hex_digit_values() {
    std::array<signed char, 256> values{};
    for (signed char& value : values) {
        value = -1;
    }
    for (int i = 0; i < 10; ++i) {
        values[static_cast<std::size_t>('0' + i)] = static_cast<signed char>(i);
    }
    for (int i = 0; i < 6; ++i) {
        values[static_cast<std::size_t>('a' + i)] = static_cast<signed char>(10 + i);
        values[static_cast<std::size_t>('A' + i)] = static_cast<signed char>(10 + i);
    }
    return values;
}

constexpr std::array<signed char, 256> HEX_DIGIT_VALUES = make_hex_digit_values();

unsigned char byte_class(char c) {
    return BYTE_CLASSES[static_cast<unsigned char>(c)];
}

int hex_digit_value(char c) {
    return HEX_DIGIT_VALUES[static_cast<unsigned char>(c)];
}

bool is_blank(char c) {
    return (byte_class(c) & BLANK) != 0;
}

const char* skip_blanks(const char* at, const char* end) {
    while (at != end && is_blank(*at)) {
        ++at;
    }
    return at;
}

// Copies up to `limit` characters into a field and terminates it, stopping at
// a blank or a zero byte; returns the position after the copy.
const char* copy_field(const char* at, const char* end, char* field, std::size_t limit) {
    std::size_t n = 0;
    while (at != end && n < limit && (byte_class(*at) & FIELD_END) == 0) {
        field[n++] = *at++;
    }
    field[n] = '\0';
    return at;
}

// Finding the bytes that end or break a piece, eight at a time: a byte equal
// to the one sought becomes zero under XOR, and zero bytes are marked by
// arithmetic that carries nothing from one byte into the next, so each mark
// is exact whatever the byte order.
constexpr std::uint64_t EVERY_BYTE = 0x0101010101010101U;
constexpr std::uint64_t LOW_SEVEN_BITS = 0x7F7F7F7F7F7F7F7FU;

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);

// The top bit of each byte that is zero in `word`, and no other bit.
constexpr std::uint64_t mark_zero_bytes(std::uint64_t word) {
    return ~(((word & LOW_SEVEN_BITS) + LOW_SEVEN_BITS) | word | LOW_SEVEN_BITS);
}

// Position in memory of the first byte marked in a word loaded from memory.
std::size_t first_marked_byte(std::uint64_t marks) {
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<std::size_t>(std::countr_zero(marks)) / 8;
    } else {
        return static_cast<std::size_t>(std::countl_zero(marks)) / 8;
    }
}

bool is_piece_break(char c) {
    return c == LINE_FEED || c == CARRIAGE_RETURN || c == END_OF_TEXT;
}

// The position of the first line feed, carriage return or Ctrl-Z in
// data[0, limit), or `limit` if there is none.
std::size_t find_piece_break(const char* data, std::size_t limit) {
    std::size_t at = 0;
    for (; limit - at >= sizeof(std::uint64_t); at += sizeof(std::uint64_t)) {
        std::uint64_t word;
        std::memcpy(&word, data + at, sizeof word);
        std::uint64_t marks = mark_zero_bytes(word ^ (EVERY_BYTE * static_cast<unsigned char>(LINE_FEED))) |
                              mark_zero_bytes(word ^ (EVERY_BYTE * static_cast<unsigned char>(CARRIAGE_RETURN))) |
                              mark_zero_bytes(word ^ (EVERY_BYTE * static_cast<unsigned char>(END_OF_TEXT)));
        if (marks != 0) {
            return at + first_marked_byte(marks);
        }
    }
    while (at < limit && !is_piece_break(data[at])) {
        ++at;
    }
    return at;
}

// The length in bytes of the piece that starts at data[0], if the scan can
// take it where it lies, else 0. It can when the piece lies whole in the
// block and holds no byte that the byte path would drop or stop at: no
// Ctrl-Z, and no carriage return but one right before the closing line feed.
// That one the scan reads as a blank at the end of the line, just as it
// reads the line feed, so keeping it changes no field.
std::size_t measure_piece_in_place(const char* data, std::size_t size) {
    std::size_t limit = size < PIECE_LIMIT ? size : PIECE_LIMIT;
    std::size_t at = find_piece_break(data, limit);
    if (at == limit) {
        // No line feed among 255 characters ends a piece there; fewer than
        // 255 means the piece goes on in the next block.
        return limit == PIECE_LIMIT ? PIECE_LIMIT : 0;
    }
    if (data[at] == LINE_FEED) {
        return at + 1;
    }
    // at < 255, so with the carriage return dropped the piece still holds at most 255 characters.
    if (data[at] == CARRIAGE_RETURN && at + 1 < size && data[at + 1] == LINE_FEED) {
        return at + 2;
    }
    return 0;
}

// A line's numbers, waiting in a batch for their store.
struct PendingStore {
    std::int32_t offset;
    std::int32_t value;
};

// The common line, read where it lies in the block, a word at a time.
// Words are taken in reading order: the first byte of the text is the most
// significant, whatever the processor's byte order, so that shifts go
// through the text from left to right.
std::uint64_t load_in_reading_order(const char* text) {
    std::uint64_t word;
    std::memcpy(&word, text, sizeof word);
    if constexpr (std::endian::native == std::endian::little) {
        word = (word & 0x00FF00FF00FF00FFU) << 8 | (word >> 8 & 0x00FF00FF00FF00FFU);
        word = (word & 0x0000FFFF0000FFFFU) << 16 | (word >> 16 & 0x0000FFFF0000FFFFU);
        word = word << 32 | word >> 32;
    }
    return word;
}

constexpr std::uint64_t TOP_BITS = 0x8080808080808080U;

// The top bit of each byte of `text` that is at least `low`, for text whose
// top bits are clear: adding 0x80 - low to such a byte carries nothing into
// the next one.
constexpr std::uint64_t mark_at_least(std::uint64_t text, unsigned char low) {
    return (text + EVERY_BYTE * (0x80U - low)) & TOP_BITS;
}

// Reads eight hexadecimal digits in reading order as one number; false if a
// byte is not such a digit.
bool read_eight_hex_digits(std::uint64_t text, std::uint32_t& number) {
    // A byte below 0x80 is marked when it lies in '0'-'9', or in 'a'-'f'
    // once bit 5 (already set in every digit) has made a capital small. A
    // byte of 0x80 or above is never marked; its sums may carry into the
    // byte before it, but the last such byte gets no carry, and its mark
    // stays clear.
    const std::uint64_t digits = mark_at_least(text, '0') & ~mark_at_least(text, '9' + 1);
    const std::uint64_t folded = text | EVERY_BYTE * 0x20;
    const std::uint64_t letters = mark_at_least(folded, 'a') & ~mark_at_least(folded, 'f' + 1);
    if ((digits | letters) != TOP_BITS) {
        return false;
    }
    // A digit is worth its low four bits, a letter those and 9; then the
    // nibbles are packed pair by pair.
    std::uint64_t nibbles = (text & EVERY_BYTE * 0x0F) + (letters >> 7) * 9;
    nibbles = (nibbles | nibbles >> 4) & 0x00FF00FF00FF00FFU;
    nibbles = (nibbles | nibbles >> 8) & 0x0000FFFF0000FFFFU;
    number = static_cast<std::uint32_t>(nibbles | nibbles >> 16);
    return true;
}

// The fast path: takes the line that starts at data[0] if it has the shape
// that lists really have and lies whole in the block, and returns its length
// with the line feed, else 0. The shape: eight hexadecimal digits, the colon,
// up to five spaces or tabs, one or two hexadecimal digits, then anything up
// to the line feed (or a carriage return and line feed) within 255
// characters, with no Ctrl-Z and no other carriage return. For such a line
// the scan and the parse come to numbers read straight off it: the address
// copy takes exactly the eight digits, and the value's parse stops at its
// first non-digit (a blank, the line's end, "x" of a bare "0x"), and the
// rest is never looked at. Everything else falls through to the general
// scan, which is the reference: a line that the block cuts or that fills a
// piece of 255 characters, a carriage return that the stream drops, Ctrl-Z,
// leading blanks, a sign or a prefix, a value that starts with a non-digit.
// The first sixteen bytes are read whatever the line's length, so a block's
// last fifteen take the general way too.
std::size_t read_common_line(const char* data, std::size_t size, PendingStore& store) {
    constexpr std::size_t LOOKED_AT = 2 * sizeof(std::uint64_t);
    std::uint32_t address;
    if (size < LOOKED_AT || data[ADDRESS_TEXT_LENGTH] != ':' ||
        !read_eight_hex_digits(load_in_reading_order(data), address)) {
        return 0;
    }
    // No blank or one space after the colon, as lists are made.
    const char* const value = data + ADDRESS_TEXT_LENGTH + (data[ADDRESS_TEXT_LENGTH + 1] == ' ' ? 2 : 1);
    const int high = hex_digit_value(value[0]);
    if (high < 0) {
        return 0;
    }
    const int low = hex_digit_value(value[1]);
    const std::size_t rest = static_cast<std::size_t>(value - data) + (low < 0 ? 1 : 2);
    const std::size_t limit = size < PIECE_LIMIT ? size : PIECE_LIMIT;
    // The rest of the line is passed over up to its end, as the byte path
    // would cut it: only a line feed, a carriage return and Ctrl-Z matter.
    const std::size_t stop = data[rest] == LINE_FEED ? rest : rest + find_piece_break(data + rest, limit - rest);
    std::size_t length;
    if (stop < limit && data[stop] == LINE_FEED) {
        length = stop + 1;
    } else if (stop < limit && data[stop] == CARRIAGE_RETURN && stop + 1 < size && data[stop + 1] == LINE_FEED) {
        length = stop + 2;
    } else {
        return 0;
    }
    store.offset = static_cast<std::int32_t>(address);
    store.value = low < 0 ? high : high * 16 + low;
    return length;
}

// Scans a line and reads its two numbers; false if it fills fewer than two fields.
bool decode_patch_line(const char* line, std::size_t length, std::int32_t& offset, std::int32_t& value) {
    PatchFields fields;
    if (scan_patch_line(line, length, fields) < 2) {
        return false;
    }
    offset = parse_hex(fields.address_text);
    value = parse_hex(fields.value_text);
    return true;
}

// Adds `applied` (at most a batch's worth) to the count of applied lines.
void count_lines(PatchStream& stream, std::int32_t applied) {
    // The count saturates instead of wrapping: a wrapped count would read as
    // "nothing applied" and the patched image would never be written.
    constexpr std::int32_t most = std::numeric_limits<std::int32_t>::max();
    stream.count = stream.count > most - applied ? most : stream.count + applied;
}

constexpr std::size_t PENDING_LIMIT = 256;

struct PendingStores {
    PendingStore stores[PENDING_LIMIT];
    std::size_t count = 0;
};

void store_pending(PatchStream& stream, FileImage& image, PendingStores& pending) {
    // A byte store may alias any object, so the compiler would read the
    // image's pointers, the count and the batch's size from memory again
    // after every store; a copy in locals, which no pointer reaches, stays
    // in registers. The copy shares the image's block and maps.
    FileImage target = image;
    const std::size_t batch = pending.count;
    std::int32_t applied = 0;
    for (std::size_t i = 0; i < batch; ++i) {
        applied += store_byte(target, pending.stores[i].offset, pending.stores[i].value) ? 1 : 0;
    }
    count_lines(stream, applied);
    pending.count = 0;
}

void finish_line(PatchStream& stream, FileImage& image) {
    count_lines(stream, apply_patch_line(image, stream.line, stream.line_length) ? 1 : 0);
    stream.line_length = 0;
}

// Takes lines of the common shape one after the other from data[at] on,
// into the batch; returns the position of the first line that is not one.
std::size_t take_common_lines(PatchStream& stream, FileImage& image, PendingStores& pending, const char* data,
                              std::size_t size, std::size_t at) {
    for (std::size_t line; (line = read_common_line(data + at, size - at, pending.stores[pending.count])) > 0;) {
        at += line;
        if (++pending.count == PENDING_LIMIT) {
            store_pending(stream, image, pending);
        }
    }
    return at;
}

// The byte path: moves characters into the line buffer one at a time, dropping
// carriage returns, until a piece is finished, Ctrl-Z ends the input or the
// block ends. Returns the position after the last byte taken.
std::size_t collect_piece(PatchStream& stream, FileImage& image, const char* data, std::size_t size,
                          std::size_t at) {
    while (at < size) {
        char c = data[at++];
        if (c == CARRIAGE_RETURN) {
            continue;
        }
        if (c == END_OF_TEXT) {
            stream.ended = true;
            break;
        }
        stream.line[stream.line_length++] = c;
        if (c == LINE_FEED || stream.line_length == PIECE_LIMIT) {
            finish_line(stream, image);
            break;
        }
    }
    return at;
}

}  // namespace

int scan_patch_line(const char* line, std::size_t length, PatchFields& fields) {
    // A zero byte is neither blank nor part of a field, so every step stops at
    // it as at the end of the line.
    const char* end = line + length;
    const char* at = skip_blanks(line, end);
    if (at == end || *at == '\0') {
        return 0;
    }
    at = copy_field(at, end, fields.address_text, ADDRESS_TEXT_LENGTH);
    // The colon must follow the address directly; no blanks are skipped before it.
    if (at == end || *at != ':') {
        return 1;
    }
    at = skip_blanks(at + 1, end);
    if (at == end || *at == '\0') {
        return 1;
    }
    copy_field(at, end, fields.value_text, VALUE_TEXT_LENGTH);
    return 2;
}

std::int32_t parse_hex(const char* text) {
    const char* p = text;
    while (is_blank(*p)) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // Skipping a bare "0x" with no digit after it gives 0 either way.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
    }
    std::uint32_t value = 0;
    for (int digit = hex_digit_value(*p); digit >= 0; digit = hex_digit_value(*++p)) {
        value = value * 16U + static_cast<std::uint32_t>(digit);
    }
    if (negative) {
        value = 0U - value;
    }
    return static_cast<std::int32_t>(value);
}

bool apply_patch_line(FileImage& image, const char* line, std::size_t length) {
    std::int32_t offset = 0;
    std::int32_t value = 0;
    return decode_patch_line(line, length, offset, value) && store_byte(image, offset, value);
}

namespace {

// Reads bytes that follow the input's start, whatever they are.
void feed_bytes(PatchStream& stream, FileImage& image, const char* data, std::size_t size) {
    // Stores wait in a short batch and then go out back to back: each one
    // to a random offset misses the caches, and in a run of stores the
    // processor overlaps many misses instead of waiting on one per line.
    // Lines still land in input order, and all before this returns.
    PendingStores pending;
    std::size_t at = 0;
    while (at < size && !stream.ended) {
        if (stream.line_length == 0) {
            if (stream.fast_path) {
                at = take_common_lines(stream, image, pending, data, size, at);
            }
            // Most other pieces are scanned where they lie in the block,
            // without passing through the line buffer.
            std::size_t piece = measure_piece_in_place(data + at, size - at);
            if (piece > 0) {
                PendingStore& next = pending.stores[pending.count];
                if (decode_patch_line(data + at, piece, next.offset, next.value) &&
                    ++pending.count == PENDING_LIMIT) {
                    store_pending(stream, image, pending);
                }
                at += piece;
                continue;
            }
        }
        store_pending(stream, image, pending);
        at = collect_piece(stream, image, data, size, at);
    }
    store_pending(stream, image, pending);
}

// Takes what the input's first bytes say about a byte-order mark. Returns how
// many bytes at the front of `data` belong to a mark and are skipped; the
// stream's start is settled once the mark is complete or a byte departs from
// it, and then any bytes held back from earlier blocks, which turned out to be
// no mark, are read first, as the text they are.
std::size_t settle_start(PatchStream& stream, FileImage& image, const char* data, std::size_t size) {
    std::size_t matched = 0;
    while (matched < size && stream.mark_bytes_held + matched < BYTE_ORDER_MARK_LENGTH &&
           data[matched] == BYTE_ORDER_MARK[stream.mark_bytes_held + matched]) {
        ++matched;
    }
    if (stream.mark_bytes_held + matched == BYTE_ORDER_MARK_LENGTH) {
        stream.start_settled = true;
        stream.mark_bytes_held = 0;
        return matched;
    }
    if (matched == size) {
        // Every byte so far could still be the mark: wait for the next block.
        stream.mark_bytes_held += matched;
        return matched;
    }
    stream.start_settled = true;
    std::size_t held = stream.mark_bytes_held;
    stream.mark_bytes_held = 0;
    feed_bytes(stream, image, BYTE_ORDER_MARK, held);
    return 0;
}

}  // namespace

void feed_patch_input(PatchStream& stream, FileImage& image, const char* data, std::size_t size) {
    std::size_t skipped = 0;
    if (!stream.start_settled) {
        skipped = settle_start(stream, image, data, size);
    }
    if (stream.start_settled) {
        feed_bytes(stream, image, data + skipped, size - skipped);
    }
}

void finish_patch_input(PatchStream& stream, FileImage& image) {
    if (!stream.start_settled) {
        // The input ended inside what could have been a mark: those bytes were
        // all there was, and they are read as text.
        stream.start_settled = true;
        feed_bytes(stream, image, BYTE_ORDER_MARK, stream.mark_bytes_held);
        stream.mark_bytes_held = 0;
    }
    if (stream.line_length > 0) {
        finish_line(stream, image);
    }
}

PatchOutcome apply_patch_stream(FileImage& image) {
    static char block[INPUT_BLOCK_SIZE];
    PatchStream stream;
    for (;;) {
        platform::ReadOutcome got = platform::read_input(block, sizeof block);
        if (!got.ok) {
            // Not the end of the input: whatever followed is lost, so the
            // lines applied so far are an incomplete patch.
            return {stream.count, false, got.code};
        }
        if (got.size == 0) {
            break;
        }
        feed_patch_input(stream, image, block, got.size);
        if (stream.ended) {
            break;
        }
    }
    finish_patch_input(stream, image);
    return {stream.count, true, 0};
}

}  // namespace quorvane
