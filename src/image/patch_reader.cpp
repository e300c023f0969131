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

constexpr std::array<std::int64_t, 256> make_hex_digit_values() {
    std::array<std::int64_t, 256> values{};
    for (std::int64_t& value : values) {
        value = -1;
    }
    for (int i = 0; i < 10; ++i) {
        values[static_cast<std::size_t>('0' + i)] = i;
    }
    for (int i = 0; i < 6; ++i) {
        values[static_cast<std::size_t>('a' + i)] = 10 + i;
        values[static_cast<std::size_t>('A' + i)] = 10 + i;
    }
    return values;
}

// A hexadecimal digit's value, else -1.
constexpr std::array<std::int64_t, 256> HEX_DIGIT_VALUES = make_hex_digit_values();

unsigned char byte_class(char c) {
    return BYTE_CLASSES[static_cast<unsigned char>(c)];
}

std::int64_t hex_digit_value(char c) {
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

// Finding the bytes that end or break a piece, eight at a time, by
// arithmetic that carries nothing from one byte into the next, so each mark
// is exact whatever the byte order.
constexpr std::uint64_t EVERY_BYTE = 0x0101010101010101U;
constexpr std::uint64_t LOW_SEVEN_BITS = 0x7F7F7F7F7F7F7F7FU;

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);

// The top bit of each byte below 0x20 (a control character) in `word`, and
// no other bit: a byte's low seven bits plus 0x60 reach its top bit exactly
// when they are 0x20 or more, and never carry into the next byte.
constexpr std::uint64_t mark_control_bytes(std::uint64_t word) {
    return ~(((word & LOW_SEVEN_BITS) + EVERY_BYTE * 0x60) | word) & ~LOW_SEVEN_BITS;
}

// Position in memory of the first byte marked in a word loaded from memory.
std::size_t first_marked_byte(std::uint64_t marks) {
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<std::size_t>(std::countr_zero(marks)) / 8;
    } else {
        return static_cast<std::size_t>(std::countl_zero(marks)) / 8;
    }
}

// The marks without that of the first marked byte in memory.
std::uint64_t without_first_mark(std::uint64_t marks) {
    if constexpr (std::endian::native == std::endian::little) {
        return marks & (marks - 1);
    } else {
        return marks & ~(std::uint64_t{1} << 63 >> std::countl_zero(marks));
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
        // The three are control characters; of the others a line holds
        // hardly any but a tab, so each control character found is looked
        // at on its own.
        for (std::uint64_t marks = mark_control_bytes(word); marks != 0; marks = without_first_mark(marks)) {
            const std::size_t place = at + first_marked_byte(marks);
            if (is_piece_break(data[place])) {
                return place;
            }
        }
    }
    while (at < limit && !is_piece_break(data[at])) {
        ++at;
    }
    return at;
}

// The length in bytes of the piece that starts at data[0], if the scan can
// take it where it lies, else 0; no byte of data[0, from) ends or breaks a
// piece, so the search for its end starts at `from`. The scan can take it
// when it lies whole in the block and holds no byte that the stream would
// drop or stop at: no Ctrl-Z, and no carriage return but one right before
// the closing line feed. That one the scan reads as a blank at the end of
// the line, just as it reads the line feed, so keeping it changes no field.
std::size_t measure_piece_in_place(const char* data, std::size_t size, std::size_t from) {
    const std::size_t limit = size < PIECE_LIMIT ? size : PIECE_LIMIT;
    const std::size_t at = from + find_piece_break(data + from, limit - from);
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

// The number that `count` hexadecimal digits from `text` on make, or a
// negative number if one of them is no digit: a non-digit's -1 sets every
// bit, and shifts of at most 28 places keep the top one.
std::int64_t read_hex_digits(const char* text, std::size_t count) {
    std::int64_t number = 0;
    for (std::size_t i = 0; i < count; ++i) {
        number = number << 4 | hex_digit_value(text[i]);
    }
    return number;
}

// The bytes the fast path reads of every line at least: to the value's end
// and the line feed after a carriage return.
constexpr std::size_t COMMON_LINE_LOOKED_AT = ADDRESS_TEXT_LENGTH + 6;

// Where the piece that starts at `line` ends, its text from `rest` on passed
// over, or nullptr if the scan cannot take it in place. Out of line, so that
// the common line's way, which never comes here, keeps few registers.
[[gnu::noinline]] const char* pass_rest_of_line(const char* line, const char* rest, const char* end) {
    const std::size_t piece = measure_piece_in_place(line, static_cast<std::size_t>(end - line),
                                                     static_cast<std::size_t>(rest - line));
    return piece == 0 ? nullptr : line + piece;
}

// The fast path, for a line where it lies in an input block or in the line
// buffer: takes the line that starts at `line` if it has the shape that
// lists have and ends before `end` as the stream would cut it, and returns
// where the next line starts, else nullptr. It reads COMMON_LINE_LOOKED_AT
// bytes from `line` on whatever the line's length. The shape: eight
// hexadecimal digits, the colon, no blank or one space, one or two
// hexadecimal digits, then anything up to the piece's end. For such a line
// the scan and the parse come to numbers read straight off it: the address
// copy takes exactly the eight digits, the value's parse stops at its first
// non-digit (a blank, the line's end, "x" of a bare "0x"), and of the rest
// only where the piece ends matters. Every other line takes the general
// scan, the reference: a line that the block cuts, a carriage return that
// the stream drops, Ctrl-Z, other blanks, a sign or a prefix, a value that
// starts with a non-digit. Inlined by force: with the reader written over
// two sinks, the compiler would call it instead, and each line of a long
// list would cost more.
[[gnu::always_inline]] inline const char* read_common_line(const char* line, const char* end, PendingStore& store) {
    const char* const value_text = line + ADDRESS_TEXT_LENGTH + (line[ADDRESS_TEXT_LENGTH + 1] == ' ' ? 2 : 1);
    const std::int64_t address = read_hex_digits(line, ADDRESS_TEXT_LENGTH);
    std::int64_t value = read_hex_digits(value_text, VALUE_TEXT_LENGTH);
    const char* rest = value_text + VALUE_TEXT_LENGTH;
    if ((address | value) < 0) {
        // A value of one digit, whose parse stops at the character after it.
        value = hex_digit_value(value_text[0]);
        rest = value_text + 1;
        if ((address | value) < 0) {
            return nullptr;
        }
    }
    if (line[ADDRESS_TEXT_LENGTH] != ':') {
        return nullptr;
    }
    const char* next = rest + 1;
    if (*rest != LINE_FEED) {
        if (*rest == CARRIAGE_RETURN && rest[1] == LINE_FEED) {
            next = rest + 2;
        } else if ((next = pass_rest_of_line(line, rest, end)) == nullptr) {
            return nullptr;
        }
    }
    store.offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(address));
    store.value = static_cast<std::int32_t>(value);
    return next;
}

// The general scan, the reference: scans a piece and reads its two numbers;
// false if it fills fewer than two fields.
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

// Where the lines that the reader takes go. The reader is written once over
// a sink, which decides what becomes of a line's numbers; both sinks see the
// very same lines.
//
// ImageSink, the tool's: each line's byte is stored in the image, and
// neither the line's text nor the pieces passed over are kept (note_text
// and skip_line compile to nothing), so the tool's reading costs what it
// cost before sinks existed.
struct ImageSink {
    using Entry = PendingStore;
    static constexpr bool HEARS_SKIPS = false;

    FileImage& image;

    static void note_text(Entry&, const char*, std::size_t) {}
    void skip_line(const char*, std::size_t) {}

    // Where the image's bytes and its map of named bytes lie, as plain
    // numbers, for expect_store.
    std::uintptr_t block_address() const { return reinterpret_cast<std::uintptr_t>(image.block); }
    std::uintptr_t named_address() const { return reinterpret_cast<std::uintptr_t>(image.named); }

    std::int32_t store_batch(const Entry* entries, std::size_t batch) {
        // A byte store may alias any object, so the compiler would read the
        // image's pointers, the count and the batch's size from memory again
        // after every store; a copy in locals, which no pointer reaches, stays
        // in registers. The copy shares the image's block and maps.
        FileImage target = image;
        std::int32_t applied = 0;
        for (std::size_t i = 0; i < batch; ++i) {
            applied += store_byte(target, entries[i].offset, entries[i].value) ? 1 : 0;
        }
        return applied;
    }

    bool take_line(const char* line, std::size_t length) { return apply_patch_line(image, line, length); }
};

// ListenerSink: every line goes to a LineListener with its text, for a
// program that judges the lines rather than storing them; every piece
// passed over too, in input order among the lines.
struct ListenerSink {
    struct Entry : PendingStore {
        const char* text;
        std::size_t length;
    };
    static constexpr bool HEARS_SKIPS = true;

    LineListener& listener;

    static void note_text(Entry& entry, const char* text, std::size_t length) {
        entry.text = text;
        entry.length = length;
    }
    void skip_line(const char* text, std::size_t length) { listener.skip(text, length); }

    // Nothing to bring into the cache: expect_store's fetches from address 0
    // on never fault, and cost the list's reading nearly nothing.
    static std::uintptr_t block_address() { return 0; }
    static std::uintptr_t named_address() { return 0; }

    std::int32_t store_batch(const Entry* entries, std::size_t batch) {
        std::int32_t applied = 0;
        for (std::size_t i = 0; i < batch; ++i) {
            applied += listener.take(entries[i].offset, entries[i].value, entries[i].text, entries[i].length) ? 1 : 0;
        }
        return applied;
    }

    bool take_line(const char* line, std::size_t length) {
        std::int32_t offset = 0;
        std::int32_t value = 0;
        if (!decode_patch_line(line, length, offset, value)) {
            listener.skip(line, length);
            return false;
        }
        return listener.take(offset, value, line, length);
    }
};

constexpr std::size_t PENDING_LIMIT = 256;

template <typename Sink>
struct PendingStores {
    typename Sink::Entry stores[PENDING_LIMIT];
    std::size_t count = 0;
};

template <typename Sink>
void store_pending(PatchStream& stream, Sink& sink, PendingStores<Sink>& pending) {
    count_lines(stream, sink.store_batch(pending.stores, pending.count));
    pending.count = 0;
}

// Takes the piece collected in the line buffer: by the fast path when it is
// one line of the common shape, else by the general scan.
template <typename Sink>
void finish_line(PatchStream& stream, Sink& sink) {
    const char* const end = stream.line + stream.line_length;
    // The fast path reads COMMON_LINE_LOOKED_AT bytes of the buffer whatever
    // the piece's length. A zero byte after the piece stops it as it stops
    // the scan, so that nothing a longer piece left there is taken as part
    // of this one, and the search for the line's end starts inside the
    // piece. A piece holds at most 255 characters, so the byte fits.
    stream.line[stream.line_length] = '\0';
    typename Sink::Entry entry;
    if (stream.fast_path && read_common_line(stream.line, end, entry) == end) {
        Sink::note_text(entry, stream.line, stream.line_length);
        count_lines(stream, sink.store_batch(&entry, 1));
    } else {
        count_lines(stream, sink.take_line(stream.line, stream.line_length) ? 1 : 0);
    }
    stream.line_length = 0;
}

// Starts bringing the image's byte and its word of the map of named bytes
// into the cache for a store to come: at random offsets each store misses
// the caches, and the misses then overlap the scan of the lines that follow
// instead of waiting in the batch's stores. (__builtin_prefetch is GCC's and
// Clang's, the compilers the tool is built with; it never faults, so an
// offset past the image costs nothing but a useless fetch, and the addresses
// are plain numbers, not pointers into the image.)
void expect_store(std::uintptr_t block, std::uintptr_t named, std::int32_t offset) {
    const auto at = static_cast<std::uint32_t>(offset);
    __builtin_prefetch(reinterpret_cast<const void*>(block + at), 1);
    __builtin_prefetch(reinterpret_cast<const void*>(named + at / 64 * sizeof(std::uint64_t)), 1);
}

// Takes lines of the common shape one after the other from `line` on,
// into the batch, as long as they start no later than `last`; returns where
// the first line that is not one starts.
template <typename Sink>
const char* take_common_lines(PatchStream& stream, Sink& sink, PendingStores<Sink>& pending, const char* line,
                              const char* end, const char* last) {
    const std::uintptr_t block = sink.block_address();
    const std::uintptr_t named = sink.named_address();
    std::size_t count = pending.count;
    while (line <= last) {
        typename Sink::Entry& entry = pending.stores[count];
        const char* const next = read_common_line(line, end, entry);
        if (next == nullptr) {
            break;
        }
        Sink::note_text(entry, line, static_cast<std::size_t>(next - line));
        expect_store(block, named, entry.offset);
        line = next;
        if (++count == PENDING_LIMIT) {
            pending.count = count;
            store_pending(stream, sink, pending);
            count = 0;
        }
    }
    pending.count = count;
    return line;
}

// Moves characters into the line buffer, dropping carriage returns, until a
// piece is finished, Ctrl-Z ends the input or the block ends, a stretch
// between two such bytes at a time. Returns the position after the last
// byte taken.
template <typename Sink>
std::size_t collect_piece(PatchStream& stream, Sink& sink, const char* data, std::size_t size, std::size_t at) {
    while (at < size) {
        const std::size_t room = PIECE_LIMIT - stream.line_length;
        const std::size_t limit = size - at < room ? size - at : room;
        const std::size_t stop = find_piece_break(data + at, limit);
        const bool line_end = stop < limit && data[at + stop] == LINE_FEED;
        const std::size_t taken = line_end ? stop + 1 : stop;
        std::memcpy(stream.line + stream.line_length, data + at, taken);
        stream.line_length += taken;
        at += taken;
        if (line_end || stream.line_length == PIECE_LIMIT) {
            finish_line(stream, sink);
            break;
        }
        if (at == size) {
            break;
        }
        if (data[at++] == END_OF_TEXT) {
            stream.ended = true;
            break;
        }
        // A carriage return, dropped.
    }
    return at;
}

// The general way for the piece that starts at data[at]: scanned where it
// lies when it can be, else collected into the line buffer. Returns the
// position after the bytes taken.
template <typename Sink>
std::size_t take_piece(PatchStream& stream, Sink& sink, PendingStores<Sink>& pending, const char* data,
                       std::size_t size, std::size_t at) {
    const std::size_t piece = stream.line_length == 0 ? measure_piece_in_place(data + at, size - at, 0) : 0;
    if (piece == 0) {
        // The line buffer's piece is taken at once: the lines waiting in the batch come before it.
        store_pending(stream, sink, pending);
        return collect_piece(stream, sink, data, size, at);
    }
    typename Sink::Entry& next = pending.stores[pending.count];
    if (decode_patch_line(data + at, piece, next.offset, next.value)) {
        Sink::note_text(next, data + at, piece);
        if (++pending.count == PENDING_LIMIT) {
            store_pending(stream, sink, pending);
        }
    } else if constexpr (Sink::HEARS_SKIPS) {
        // The lines waiting in the batch come before this piece.
        store_pending(stream, sink, pending);
        sink.skip_line(data + at, piece);
    }
    return at + piece;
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
    for (std::int64_t digit = hex_digit_value(*p); digit >= 0; digit = hex_digit_value(*++p)) {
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
// Reads bytes that follow the input's start, whatever they are: each line
// by the fast path where it can take it, else by the general way.
template <typename Sink>
void feed_bytes(PatchStream& stream, Sink& sink, const char* data, std::size_t size) {
    // Stores wait in a short batch and then go out back to back: each one
    // to a random offset misses the caches, and in a run of stores the
    // processor overlaps many misses instead of waiting on one per line.
    // Lines still land in input order, and all before this returns.
    PendingStores<Sink> pending;
    // Lines that start from `fast_end` on leave no room for the bytes that
    // the fast path reads, and take the general way.
    const std::size_t fast_end =
        stream.fast_path && size >= COMMON_LINE_LOOKED_AT ? size - COMMON_LINE_LOOKED_AT + 1 : 0;
    std::size_t at = 0;
    while (at < size && !stream.ended) {
        // The fast path's first test, the colon after the address, is made
        // before it sets out: a list of lines of another shape then costs
        // the general way and this one test a line.
        if (stream.line_length == 0 && at < fast_end && data[at + ADDRESS_TEXT_LENGTH] == ':') {
            at = static_cast<std::size_t>(
                take_common_lines(stream, sink, pending, data + at, data + size, data + fast_end - 1) - data);
            if (at == size) {
                break;
            }
        }
        at = take_piece(stream, sink, pending, data, size, at);
    }
    store_pending(stream, sink, pending);
}

// Takes what the input's first bytes say about a byte-order mark. Returns how
// many bytes at the front of `data` belong to a mark and are skipped; the
// stream's start is settled once the mark is complete or a byte departs from
// it, and then any bytes held back from earlier blocks, which turned out to be
// no mark, are read first, as the text they are.
template <typename Sink>
std::size_t skip_byte_order_mark(PatchStream& stream, Sink& sink, const char* data, std::size_t size) {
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
    feed_bytes(stream, sink, BYTE_ORDER_MARK, held);
    return 0;
}

template <typename Sink>
void feed_input(PatchStream& stream, Sink& sink, const char* data, std::size_t size) {
    std::size_t skipped = 0;
    if (!stream.start_settled) {
        skipped = skip_byte_order_mark(stream, sink, data, size);
    }
    if (stream.start_settled) {
        feed_bytes(stream, sink, data + skipped, size - skipped);
    }
}

template <typename Sink>
void finish_input(PatchStream& stream, Sink& sink) {
    if (!stream.start_settled) {
        // The input ended inside what could have been a mark: those bytes were
        // all there was, and they are read as text.
        stream.start_settled = true;
        feed_bytes(stream, sink, BYTE_ORDER_MARK, stream.mark_bytes_held);
        stream.mark_bytes_held = 0;
    }
    if (stream.line_length > 0) {
        finish_line(stream, sink);
    }
}

// Reads standard input to its end into the sink, or stops at the first read
// that fails. `first_block` sees the first block read, before the reader.
template <typename Sink, typename FirstBlock>
PatchOutcome read_input_stream(Sink& sink, FirstBlock first_block) {
    static char block[INPUT_BLOCK_SIZE];
    PatchStream stream;
    bool first_read = true;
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
        if (first_read) {
            first_block(got.size);
        }
        first_read = false;
        feed_input(stream, sink, block, got.size);
        if (stream.ended) {
            break;
        }
    }
    finish_input(stream, sink);
    return {stream.count, true, 0};
}

}  // namespace

void feed_patch_input(PatchStream& stream, FileImage& image, const char* data, std::size_t size) {
    ImageSink sink{image};
    feed_input(stream, sink, data, size);
}

void finish_patch_input(PatchStream& stream, FileImage& image) {
    ImageSink sink{image};
    finish_input(stream, sink);
}

void feed_patch_input(PatchStream& stream, LineListener& listener, const char* data, std::size_t size) {
    ListenerSink sink{listener};
    feed_input(stream, sink, data, size);
}

void finish_patch_input(PatchStream& stream, LineListener& listener) {
    ListenerSink sink{listener};
    finish_input(stream, sink);
}

PatchOutcome apply_patch_stream(FileImage& image) {
    ImageSink sink{image};
    return read_input_stream(sink, [&image](std::size_t first_size) {
        if (first_size >= LONG_LIST_BYTES) {
            prefer_large_pages_for_named_map(image);
        }
    });
}

PatchOutcome read_patch_stream(LineListener& listener) {
    ListenerSink sink{listener};
    return read_input_stream(sink, [](std::size_t) {});
}

}  // namespace quorvane
