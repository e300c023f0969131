// The lines of a patch list: their layout, what their text says beyond the
// tool's two fields, the check against a file and the undo.
#include "list/list_lines.h"


namespace quorvane::list {

namespace {

// The blanks of the C locale, which the tool's scan skips and ends fields at.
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

bool all_hex_digits(const char* at, const char* end) {
    if (at == end) {
        return false;
    }
    for (; at != end; ++at) {
        if (hex_digit_value(*at) < 0) {
            return false;
        }
    }
    return true;
}

// An address as the format means one: an optional sign, an optional 0x, then
// hexadecimal digits only.
bool is_address(const char* at, const char* end) {
    if (at != end && (*at == '+' || *at == '-')) {
        ++at;
    }
    if (end - at >= 2 && at[0] == '0' && (at[1] == 'x' || at[1] == 'X')) {
        at += 2;
    }
    return all_hex_digits(at, end);
}

const char* skip_blanks(const char* at, const char* end) {
    while (at != end && is_blank(*at)) {
        ++at;
    }
    return at;
}

const char* skip_field(const char* at, const char* end) {
    while (at != end && !is_blank(*at)) {
        ++at;
    }
    return at;
}

}  // namespace

LineShape judge_line(const char* text, std::size_t length) {
    // The scan stops at a zero byte as at the line's end.
    std::size_t used = 0;
    while (used < length && text[used] != '\0') {
        ++used;
    }
    const char* const end = text + used;
    LineShape shape;
    // The address as the scan copies it: at most eight characters up to a
    // blank, followed directly by the colon (a colon among them is one of them).
    const char* address = skip_blanks(text, end);
    const char* colon = address;
    while (colon != end && colon - address < 8 && !is_blank(*colon)) {
        ++colon;
    }
    if (colon == end || *colon != ':') {
        return shape;
    }
    const char* value = skip_blanks(colon + 1, end);
    const char* value_end = skip_field(value, end);
    const std::ptrdiff_t value_length = value_end - value;
    shape.patch_line = is_address(address, colon) && value_length >= 1 && value_length <= 2 &&
                       all_hex_digits(value, value_end);
    if (value_length < 1 || value_length > 2 || value_end == end) {
        return shape;
    }
    const char* old = skip_blanks(value_end, end);
    if (end - old >= 2 && hex_digit_value(old[0]) >= 0 && hex_digit_value(old[1]) >= 0 &&
        (old + 2 == end || is_blank(old[2]))) {
        shape.names_old = true;
        shape.old_byte = static_cast<unsigned char>(hex_digit_value(old[0]) * 16 + hex_digit_value(old[1]));
    }
    return shape;
}

LineVerdict check_line(unsigned char* bytes, std::size_t size, std::int32_t limit, std::int32_t offset,
                       std::int32_t value, const LineShape& shape) {
    if (offset < 0 || offset >= limit) {
        return LineVerdict::OUT_OF_RANGE;
    }
    const auto at = static_cast<std::size_t>(offset);
    const auto new_byte = static_cast<unsigned char>(value & 0xFF);
    LineVerdict verdict;
    if (!shape.patch_line) {
        // The tool would store its byte, but the lines after it are judged
        // against the file as the patch lines leave it: a header's stray
        // byte at an offset that a later line names is already reported,
        // and that line is not blamed for it.
        return LineVerdict::NOT_A_PATCH_LINE;
    }
    if (at >= size) {
        return shape.names_old ? LineVerdict::PAST_END_NAMED : LineVerdict::PAST_END;
    } else if (bytes[at] == new_byte) {
        verdict = LineVerdict::ALREADY_THERE;
    } else if (shape.names_old && bytes[at] != shape.old_byte) {
        verdict = LineVerdict::NEITHER;
    } else {
        verdict = LineVerdict::WOULD_CHANGE;
    }
    if (at < size) {
        bytes[at] = new_byte;
    }
    return verdict;
}

void count_verdict(CheckTally& tally, LineVerdict verdict, std::int32_t line_number) {
    switch (verdict) {
    case LineVerdict::WOULD_CHANGE:
        ++tally.would_change;
        break;
    case LineVerdict::ALREADY_THERE:
        ++tally.already_there;
        break;
    case LineVerdict::NEITHER:
        ++tally.neither;
        break;
    case LineVerdict::PAST_END_NAMED:
        ++tally.past_end_named;
        ++tally.past_end;
        break;
    case LineVerdict::PAST_END:
        ++tally.past_end;
        break;
    case LineVerdict::OUT_OF_RANGE:
        ++tally.out_of_range;
        break;
    case LineVerdict::NOT_A_PATCH_LINE:
        if (tally.not_patch_lines++ == 0) {
            tally.first_not_patch_line = line_number;
        }
        break;
    }
}

bool list_fits(const CheckTally& tally) {
    return tally.would_change > 0 && tally.neither == 0 && tally.past_end_named == 0 && tally.not_patch_lines == 0;
}

bool holds_text(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (!is_blank(text[i])) {
            return true;
        }
    }
    return false;
}

std::size_t format_undo(const UndoEntry* entries, std::size_t count, char* out, LineEnd end) {
    std::size_t used = 0;
    for (std::size_t i = count; i > 0; --i) {
        const UndoEntry& entry = entries[i - 1];
        used += format_line(out + used, entry.offset, entry.old_byte, entry.new_byte, end);
    }
    return used;
}

}  // namespace quorvane::list
