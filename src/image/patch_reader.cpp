// Reading patch lines from standard input and storing their bytes.
#include "image/patch_reader.h"

#include <cstdint>
#include <limits>

namespace quorvane {

namespace {

constexpr char CARRIAGE_RETURN = '\r';
constexpr char LINE_FEED = '\n';
constexpr char END_OF_TEXT = '\x1a';  // Ctrl-Z ends a text stream

// The C locale's white space; bytes of 0x80 and above are never blank.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Copies up to `limit` non-blank characters from line[at] into a field and
// terminates it; returns the position after the copy.
std::size_t copy_field(const char* line, std::size_t end, std::size_t at, char* field, std::size_t limit) {
    std::size_t n = 0;
    while (at < end && n < limit && !is_blank(line[at])) {
        field[n++] = line[at++];
    }
    field[n] = '\0';
    return at;
}

std::size_t skip_blanks(const char* line, std::size_t end, std::size_t at) {
    while (at < end && is_blank(line[at])) {
        ++at;
    }
    return at;
}

void finish_line(PatchStream& stream, FileImage& image) {
    if (apply_patch_line(image, stream.line, stream.line_length) &&
        stream.count < std::numeric_limits<std::int32_t>::max()) {
        // The count saturates instead of wrapping: a wrapped count would read
        // as "nothing applied" and the patched image would never be written.
        ++stream.count;
    }
    stream.line_length = 0;
}

}  // namespace

int scan_patch_line(const char* line, std::size_t length, PatchFields& fields) {
    std::size_t end = 0;
    while (end < length && line[end] != '\0') {
        ++end;
    }
    std::size_t at = skip_blanks(line, end, 0);
    if (at == end) {
        return 0;
    }
    at = copy_field(line, end, at, fields.address_text, ADDRESS_TEXT_LENGTH);
    // The colon must follow the address directly; no blanks are skipped before it.
    if (at == end || line[at] != ':') {
        return 1;
    }
    at = skip_blanks(line, end, at + 1);
    if (at == end) {
        return 1;
    }
    copy_field(line, end, at, fields.value_text, VALUE_TEXT_LENGTH);
    return 2;
}

std::int32_t parse_hex(const char* text) {
    const char* p = text;
    while (*p != '\0' && is_blank(*p)) {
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
    PatchFields fields;
    if (scan_patch_line(line, length, fields) < 2) {
        return false;
    }
    return store_byte(image, parse_hex(fields.address_text), parse_hex(fields.value_text));
}

void feed_patch_input(PatchStream& stream, FileImage& image, const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size && !stream.ended; ++i) {
        char c = data[i];
        if (c == CARRIAGE_RETURN) {
            continue;
        }
        if (c == END_OF_TEXT) {
            stream.ended = true;
            break;
        }
        stream.line[stream.line_length++] = c;
        if (c == LINE_FEED || stream.line_length == LINE_BUFFER_SIZE - 1) {
            finish_line(stream, image);
        }
    }
}

void finish_patch_input(PatchStream& stream, FileImage& image) {
    if (stream.line_length > 0) {
        finish_line(stream, image);
    }
}

std::int32_t apply_patch_stream(FileImage& image) {
    static char block[INPUT_BLOCK_SIZE];
    PatchStream stream;
    for (;;) {
        platform::ReadOutcome got = platform::read_input(block, sizeof block);
        if (!got.ok) {
            // A failed read ends the input quietly; the piece being read when
            // it came is incomplete and is not applied.
            return stream.count;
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
    return stream.count;
}

}  // namespace quorvane
