// The reference reading of patch data through the C library; see reader_reference.h.
#include "reader_reference.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "image/patch_reader.h"

namespace reference {

namespace {

// Reads patch text with stdio and strtoul alone, then runs the same text through the quorvane
// reader and describes the first mismatch as text, or returns an empty string. Single lines go
// through scan_line and parse_field on both sides; whole inputs go through read_stream, whose
// stores and count are the expected result. The fast path is instead held against the quorvane
// reader's own general scan. The caller passes in the images and they are reused from call to
// call, so the comparisons put the bytes they looked at back to zero, and a difference is recorded
// before the bytes are cleared.
constexpr int LINE_BUFFER_SIZE = 256;

// The lower bound matters because parse_field returns a signed number: the address FFFFFFFF
// arrives as -1, and would otherwise index before the block.
bool in_bounds(std::int32_t offset) {
    return offset >= 0 && offset < OFFSET_LIMIT;
}

// Bytes shown as hex escapes, so a difference in NUL, CR or 0x80 shows.
std::string shown(const std::string& bytes) {
    std::string text = "\"";
    for (char byte : bytes) {
        // Without this cast a byte such as 0x80 could be negative, and %02X would print it as
        // FFFFFF80 instead of 80.
        unsigned char c = static_cast<unsigned char>(byte);
        // The quote and the backslash are escaped too, so that neither can be mistaken for the
        // closing quote or the start of an escape.
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            text += static_cast<char>(c);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            text += escape;
        }
    }
    return text + "\"";
}

}  // namespace

int scan_line(const std::string& line, char (&address)[9], char (&value)[3]) {
    // %8s skips leading blanks and then takes up to eight non-blank characters, colons included.
    // "41:42" is therefore swallowed whole as the address, the colon is not found and the result
    // is 1; "00000041:42" gives 2.
    int filled = std::sscanf(line.c_str(), "%8s:%2s", address, value);
    return filled == EOF ? 0 : filled;
}

std::int32_t parse_field(const char* text) {
    // unsigned long is 64-bit here; a field of at most eight characters fits,
    // and a negated number taken modulo 2^64 is the same modulo 2^32.
    unsigned long number = std::strtoul(text, nullptr, 16);
    // FFFFFFFF becomes -1, and so does "-1". Text with no hex digits, such as "zz", becomes 0 and
    // is not an error.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(number & 0xFFFFFFFFUL));
}

StreamReading read_stream(const std::string& input) {
    // The byte-order mark at the very start is the one thing the tool drops
    // before its lines; a C library would read it as text.
    const std::string mark = "\xEF\xBB\xBF";
    std::size_t start = input.compare(0, mark.size(), mark) == 0 ? mark.size() : 0;
    std::string text;
    for (char c : input.substr(start)) {
        // Whatever follows the Ctrl-Z is left out of the text, so it reaches neither the pieces
        // nor the stores.
        if (c == '\x1a') {
            break;
        }
        if (c != '\r') {
            text += c;
        }
    }
    StreamReading reading;
    // fmemopen may refuse a size of zero, and an empty text has no pieces to report anyway.
    if (text.empty()) {
        return reading;
    }
    std::FILE* stream = fmemopen(text.data(), text.size(), "r");
    if (stream == nullptr) {
        std::abort();
    }
    char buffer[LINE_BUFFER_SIZE];
    char address[9] = {};
    char value[3] = {};
    // fgets takes at most 255 bytes, leaving room for its terminator. A line of 300 bytes comes
    // back as two pieces, and each is scanned as if it were a line of its own.
    for (long before = std::ftell(stream); std::fgets(buffer, LINE_BUFFER_SIZE, stream) != nullptr;) {
        // fgets does not say how many bytes it took when they include zero bytes.
        long after = std::ftell(stream);
        std::string piece(buffer, static_cast<std::size_t>(after - before));
        before = after;
        reading.pieces.push_back(piece);
        if (scan_line(piece, address, value) < 2) {
            continue;
        }
        std::int32_t offset = parse_field(address);
        if (in_bounds(offset)) {
            reading.stores.push_back({offset, static_cast<unsigned char>(parse_field(value) & 0xFF)});
            // Counts stores, not distinct offsets: two lines for one address add two.
            ++reading.count;
        }
    }
    std::fclose(stream);
    return reading;
}

std::string compare_line(quorvane::FileImage& image, const std::string& line) {
    // The same marks in both, so a field that one fills and the other leaves shows.
    char address[9] = "~~~~~~~~";
    char value[3] = "~~";
    quorvane::PatchFields fields;
    std::memcpy(fields.address_text, address, sizeof address);
    std::memcpy(fields.value_text, value, sizeof value);

    // Both scans start from identical marks, so this must come after the copies above; the strings
    // compared below then also show a field that only one side touched.
    int expected = scan_line(line, address, value);
    int got = quorvane::scan_patch_line(line.data(), line.size(), fields);
    // Built only for a difference: the comparison runs a million times.
    auto where = [&line] { return "line " + shown(line) + ": "; };
    if (got != expected) {
        return where() + "fields " + std::to_string(got) + ", the C library " + std::to_string(expected);
    }
    if (std::strcmp(fields.address_text, address) != 0 || std::strcmp(fields.value_text, value) != 0) {
        return where() + "fields " + shown(fields.address_text) + " " + shown(fields.value_text) +
               ", the C library " + shown(address) + " " + shown(value);
    }
    // An unfilled field is parsed as well: its tildes hold no digits, so the expected number is 0.
    for (const char* text : {address, value}) {
        if (quorvane::parse_hex(text) != parse_field(text)) {
            return where() + "parse of " + shown(text) + " gives " + std::to_string(quorvane::parse_hex(text)) +
                   ", strtoul " + std::to_string(parse_field(text));
        }
    }
    std::int32_t offset = parse_field(address);
    bool applies = expected == 2 && in_bounds(offset);
    bool applied = quorvane::apply_patch_line(image, line.data(), line.size());
    if (applied != applies) {
        return where() + (applied ? "applied" : "skipped") + ", the C library would have " +
               (applies ? "applied it" : "skipped it");
    }
    if (applies) {
        unsigned char stored = image.block[offset];
        // Cleared before the check, so the image is ready for the next line even when the stored
        // value is wrong.
        image.block[offset] = 0;
        if (stored != static_cast<unsigned char>(parse_field(value) & 0xFF)) {
            return where() + "stored " + std::to_string(stored) + " at " + std::to_string(offset);
        }
    }
    return {};
}

std::string compare_stream(quorvane::FileImage& image, const std::string& input, std::size_t chunk) {
    StreamReading expected = read_stream(input);
    quorvane::PatchStream stream;
    // The lower limit of 1 keeps the step from being zero. Ten bytes with a chunk of 4 are fed as
    // 4, 4 and 2.
    std::size_t step = chunk == 0 ? std::max<std::size_t>(input.size(), 1) : chunk;
    for (std::size_t at = 0; at < input.size() && !stream.ended; at += step) {
        quorvane::feed_patch_input(stream, image, input.data() + at, std::min(step, input.size() - at));
    }
    quorvane::finish_patch_input(stream, image);

    std::map<std::int32_t, unsigned char> last;
    for (const Store& store : expected.stores) {
        // A later store to the same offset replaces the earlier one, as it does in the image, so
        // only the final value is compared.
        last[store.offset] = store.value;
    }
    std::string difference;
    if (stream.count != expected.count) {
        difference = "count " + std::to_string(stream.count) + ", the C library " + std::to_string(expected.count);
    }
    for (const auto& [offset, value] : last) {
        if (difference.empty() && image.block[offset] != value) {
            difference = "byte at " + std::to_string(offset) + " is " + std::to_string(image.block[offset]) +
                         ", the C library " + std::to_string(value);
        }
        // Runs for each offset even after a difference was found, or leftover bytes would spoil
        // the next comparison.
        image.block[offset] = 0;
    }
    if (!difference.empty()) {
        difference = "input " + shown(input) + " fed in pieces of " + std::to_string(chunk) + ": " + difference;
    }
    return difference;
}

namespace {

// Feeds `input` to the reader in blocks that end at each of `cuts`, into the
// image or the listener that `target` is, and finishes the input. Each block
// is never empty, as the tool's are, and lies in an allocation of its own
// size, so that a read past its end shows under AddressSanitizer.
template <typename Target>
void feed_in_blocks(quorvane::PatchStream& stream, Target& target, const std::string& input,
                    const std::vector<std::size_t>& cuts) {
    std::size_t from = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(input.size());
    for (std::size_t end : ends) {
        end = std::min(end, input.size());
        if (end <= from || stream.ended) {
            continue;
        }
        const std::size_t size = end - from;
        std::unique_ptr<char[]> block(new char[size]);
        std::memcpy(block.get(), input.data() + from, size);
        quorvane::feed_patch_input(stream, target, block.get(), size);
        from = end;
    }
    quorvane::finish_patch_input(stream, target);
}

std::int32_t feed_in_blocks(quorvane::FileImage& image, const std::string& input, const std::vector<std::size_t>& cuts,
                            bool fast_path) {
    quorvane::PatchStream stream;
    stream.fast_path = fast_path;
    feed_in_blocks(stream, image, input, cuts);
    return stream.count;
}

// Compares the pages that either image names and sets them back to zero.
std::string compare_named_pages(quorvane::FileImage& fast, quorvane::FileImage& general) {
    std::string difference;
    auto note = [&difference](const std::string& text) {
        if (difference.empty()) {
            difference = text;
        }
    };
    for (std::size_t word = 0; word < quorvane::PAGE_WORDS; ++word) {
        if (fast.named_pages[word] != general.named_pages[word]) {
            note("the pages named differ in word " + std::to_string(word) + " of the page map");
        }
        // Takes the pages named on either side, so a page only one image names is still compared
        // and cleared. Each round drops the lowest set bit.
        for (std::uint64_t pages = fast.named_pages[word] | general.named_pages[word]; pages != 0; pages &= pages - 1) {
            // Bit 3 of word 2 is page 131.
            const std::size_t page = word * 64 + static_cast<std::size_t>(std::countr_zero(pages));
            const std::size_t offset = page * quorvane::PAGE_SPAN;
            // The last page may reach past the allocation, so its span is cut there.
            const std::size_t span = std::min(quorvane::PAGE_SPAN, quorvane::IMAGE_ALLOCATION_SIZE - offset);
            for (std::size_t i = offset; i < offset + span; ++i) {
                if (fast.block[i] != general.block[i]) {
                    note("byte at " + std::to_string(i) + " is " + std::to_string(fast.block[i]) +
                         ", the general scan's " + std::to_string(general.block[i]));
                    break;
                }
            }
            const std::size_t first_word = offset / 64;
            // The map holds one bit per byte of the image, 64 to a word; a span of 100 bytes
            // rounds up to 2 words.
            const std::size_t words = (span + 63) / 64;
            for (std::size_t w = first_word; w < first_word + words; ++w) {
                if (fast.named[w] != general.named[w]) {
                    note("the bytes named differ in " + std::to_string(w * 64) + " to " + std::to_string(w * 64 + 63));
                    break;
                }
            }
            std::memset(fast.block + offset, 0, span);
            std::memset(general.block + offset, 0, span);
            std::memset(fast.named + first_word, 0, words * sizeof(std::uint64_t));
            std::memset(general.named + first_word, 0, words * sizeof(std::uint64_t));
        }
        fast.named_pages[word] = 0;
        general.named_pages[word] = 0;
    }
    return difference;
}

}  // namespace

std::string compare_fast_path(quorvane::FileImage& fast, quorvane::FileImage& general, const std::string& input,
                              const std::vector<std::size_t>& cuts) {
    const std::int32_t fast_count = feed_in_blocks(fast, input, cuts, true);
    const std::int32_t general_count = feed_in_blocks(general, input, {}, false);
    // Both feeds must be complete by now, since this call also wipes the two images.
    std::string difference = compare_named_pages(fast, general);
    if (fast_count != general_count) {
        // A differing count replaces any page difference found above.
        difference = "count " + std::to_string(fast_count) + ", the general scan's " + std::to_string(general_count);
    }
    if (!difference.empty()) {
        std::string blocks;
        for (std::size_t cut : cuts) {
            blocks += (blocks.empty() ? "" : " ") + std::to_string(cut);
        }
        difference = "input " + shown(input) + " cut at [" + blocks + "]: " + difference;
    }
    return difference;
}

namespace {

// Records what a listener is handed: each piece as the C library's fgets
// would return it (carriage returns dropped), and each line taken with its
// numbers, counted as the tool counts.
class RecordingListener final : public quorvane::LineListener {
public:
    bool take(std::int32_t offset, std::int32_t value, const char* text, std::size_t length) override {
        pieces.push_back(without_carriage_returns(text, length));
        const bool counted = offset >= 0 && offset < quorvane::OFFSET_LIMIT;
        if (counted) {
            stores.push_back({offset, static_cast<unsigned char>(value & 0xFF)});
        }
        return counted;
    }
    void skip(const char* text, std::size_t length) override {
        pieces.push_back(without_carriage_returns(text, length));
    }

    std::vector<std::string> pieces;
    std::vector<Store> stores;

private:
    static std::string without_carriage_returns(const char* text, std::size_t length) {
        std::string piece;
        for (std::size_t i = 0; i < length; ++i) {
            if (text[i] != '\r') {
                piece += text[i];
            }
        }
        return piece;
    }
};

}  // namespace

// Feeds `input` to the listener's reader in blocks that end at each of
// `cuts` and compares its pieces, its stores in order and its count with the
// C library's reading. Returns an empty text when they agree.
std::string compare_listener(const std::string& input, const std::vector<std::size_t>& cuts) {
    const StreamReading expected = read_stream(input);
    RecordingListener listener;
    quorvane::PatchStream stream;
    feed_in_blocks(stream, listener, input, cuts);
    if (listener.pieces.size() != expected.pieces.size()) {
        return std::to_string(listener.pieces.size()) + " pieces, fgets " + std::to_string(expected.pieces.size());
    }
    for (std::size_t i = 0; i < expected.pieces.size(); ++i) {
        if (listener.pieces[i] != expected.pieces[i]) {
            return "piece " + std::to_string(i) + " is " + shown(listener.pieces[i]) + ", fgets " +
                   shown(expected.pieces[i]);
        }
    }
    if (stream.count != expected.count || listener.stores.size() != expected.stores.size()) {
        return "count " + std::to_string(stream.count) + ", the C library " + std::to_string(expected.count);
    }
    for (std::size_t i = 0; i < expected.stores.size(); ++i) {
        if (listener.stores[i].offset != expected.stores[i].offset ||
            listener.stores[i].value != expected.stores[i].value) {
            return "store " + std::to_string(i) + " differs: offset " + std::to_string(listener.stores[i].offset) +
                   ", the C library " + std::to_string(expected.stores[i].offset);
        }
    }
    return {};
}


}  // namespace reference
