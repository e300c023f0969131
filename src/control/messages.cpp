// Message texts and their formatting. The texts, in Shift-JIS and in UTF-8,
// are the rows of messages.inc, held as byte escapes so that nothing depends
// on the compiler's execution character set; each escape run is closed
// before an ASCII letter, which would otherwise extend the escape ("\x42"
// "c" is two characters, "\x42c" one).
#include "control/messages.h"

#include <cstddef>

#include "platform/platform.h"

namespace quorvane {

namespace {

using platform::StreamId;

// Indexed by MessageId: one text for each row of messages.inc, in its order.
constexpr MessageText CATALOGUE[] = {
#define QUORVANE_MESSAGE QUORVANE_MESSAGE_TEXT
#include "control/messages.inc"
#undef QUORVANE_MESSAGE
};

static_assert(sizeof CATALOGUE / sizeof CATALOGUE[0] == MESSAGE_COUNT);
static_assert(every_text_agrees(CATALOGUE), "a text's UTF-8 form names other arguments than its Shift-JIS form");

// Collects a message's bytes so that they usually leave in one write; a name
// too long for the buffer goes out in several.
struct MessageWriter {
    explicit MessageWriter(StreamId target) : stream(target) {}

    StreamId stream;
    char buffer[512];
    std::size_t used = 0;

    void flush() {
        platform::write_console(stream, buffer, used);
        used = 0;
    }

    void put_bytes(const char* bytes, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            if (used == sizeof buffer) {
                flush();
            }
            buffer[used++] = bytes[i];
        }
    }
};

std::size_t length_of(const char* text) {
    std::size_t n = 0;
    while (text[n] != '\0') {
        ++n;
    }
    return n;
}

// Writes the number in decimal into `digits` and returns how many characters it took.
std::size_t format_decimal(std::int32_t number, char (&digits)[12]) {
    // Work in the unsigned domain so that the most negative number has a magnitude.
    std::uint32_t magnitude = static_cast<std::uint32_t>(number);
    std::size_t n = 0;
    if (number < 0) {
        digits[n++] = '-';
        magnitude = 0U - magnitude;
    }
    char reversed[10];
    std::size_t count = 0;
    do {
        reversed[count++] = static_cast<char>('0' + magnitude % 10U);
        magnitude /= 10U;
    } while (magnitude != 0);
    while (count > 0) {
        digits[n++] = reversed[--count];
    }
    return n;
}

void add_piece(ComposedMessage& message, const platform::TextPiece& piece) {
    if ((piece.size > 0 || piece.utf8_size > 0) && message.count < ComposedMessage::MAX_PIECES) {
        message.pieces[message.count++] = piece;
    }
}

// Writes the offset as eight upper-case hexadecimal digits.
void format_hex(std::uint32_t offset, char (&digits)[8]) {
    for (int i = 7; i >= 0; --i) {
        digits[i] = "0123456789ABCDEF"[offset & 0xFU];
        offset >>= 4;
    }
}

// An argument's bytes are the same in both forms of the message.
void add_argument(ComposedMessage& message, const char* bytes, std::size_t size, platform::TextSource source) {
    add_piece(message, {bytes, size, source, bytes, size});
}

}  // namespace

void compose_text(const MessageText& entry, const MessageArguments& arguments, ComposedMessage& message) {
    message.stream = entry.stream;
    message.count = 0;
    // The two forms are walked side by side, one argument at a time; they
    // name the same arguments (checked at compile time).
    const char* text = entry.text;
    const char* utf8 = entry.utf8;
    for (;;) {
        const char* text_end = next_argument(text);
        const char* utf8_end = next_argument(utf8);
        add_piece(message, {text, static_cast<std::size_t>(text_end - text), platform::TextSource::CATALOGUE, utf8,
                            static_cast<std::size_t>(utf8_end - utf8)});
        if (*text_end == '\0') {
            break;
        }
        if (text_end[1] == 's') {
            add_argument(message, arguments.name, length_of(arguments.name), platform::TextSource::ARGUMENT);
        } else if (text_end[1] == 'd') {
            // Digits and a minus sign are the same bytes in every code page.
            add_argument(message, message.digits, format_decimal(arguments.number, message.digits),
                         platform::TextSource::CATALOGUE);
        } else {
            format_hex(arguments.offset, message.hex_digits);
            add_argument(message, message.hex_digits, sizeof message.hex_digits, platform::TextSource::CATALOGUE);
        }
        text = text_end + 2;
        utf8 = utf8_end + 2;
    }
}

const MessageText& message_text(MessageId id) {
    return CATALOGUE[id];
}

void compose_message(MessageId id, const char* name, std::int32_t number, ComposedMessage& message) {
    compose_text(CATALOGUE[id], {name, number, 0}, message);
}

void emit_text(const MessageText& entry, const MessageArguments& arguments) {
    ComposedMessage message;
    compose_text(entry, arguments, message);
    if (platform::write_console_text(message.stream, message.pieces, message.count)) {
        return;
    }
    // Every other stream takes bytes: the UTF-8 form where the locale asks
    // for UTF-8 text (POSIX, whatever the stream is), else the Shift-JIS.
    const bool utf8 = platform::shows_utf8_text();
    MessageWriter writer(message.stream);
    for (std::size_t i = 0; i < message.count; ++i) {
        const platform::TextPiece& piece = message.pieces[i];
        writer.put_bytes(utf8 ? piece.utf8 : piece.bytes, utf8 ? piece.utf8_size : piece.size);
    }
    writer.flush();
}

void emit_message(MessageId id, const char* name, std::int32_t number) {
    emit_text(CATALOGUE[id], {name, number, 0});
}

}  // namespace quorvane
