// Message texts and their formatting. The texts, in Shift-JIS and in UTF-8,
// are held as byte escapes so that nothing depends on the compiler's
// execution character set; each escape run is closed before an ASCII letter,
// which would otherwise extend the escape ("\x42" "c" is two characters,
// "\x42c" one).
#include "control/messages.h"

#include <cstddef>

#include "platform/platform.h"

namespace quorvane {

namespace {

using platform::StreamId;

// Each text twice: in Shift-JIS, the bytes every stream gets by default, and
// in UTF-8 for every stream when the locale is UTF-8 (POSIX). The two forms hold the same
// arguments in the same order; a unit test checks that each is the other
// converted.
using Message = MessageText;

// Indexed by MessageId.
constexpr Message CATALOGUE[] = {
    // MSG_USAGE: 使い方: quorvane filename < patchdata
    {StreamId::STANDARD_ERROR,
     "\x8e\x67\x82\xa2\x95\xfb" ": quorvane filename < patchdata\n",
     "\xe4\xbd\xbf\xe3\x81\x84\xe6\x96\xb9" ": quorvane filename < patchdata\n"},
    // MSG_ALLOCATING: メモリを確保しています。
    {StreamId::STANDARD_ERROR,
     "\x83\x81\x83\x82\x83\x8a\x82\xf0\x8a\x6d\x95\xdb\x82\xb5\x82\xc4\x82\xa2\x82\xdc\x82\xb7\x81\x42" "\n",
     "\xe3\x83\xa1\xe3\x83\xa2\xe3\x83\xaa\xe3\x82\x92\xe7\xa2\xba\xe4\xbf\x9d\xe3\x81\x97\xe3\x81\xa6\xe3\x81\x84\xe3\x81\xbe\xe3\x81\x99\xe3\x80\x82" "\n"},
    // MSG_ALLOC_FAILED: メモリ確保に失敗したっす。code=%d
    {StreamId::STANDARD_ERROR,
     "\x83\x81\x83\x82\x83\x8a\x8a\x6d\x95\xdb\x82\xc9\x8e\xb8\x94\x73\x82\xb5\x82\xbd\x82\xc1\x82\xb7\x81\x42" "code=%d\n",
     "\xe3\x83\xa1\xe3\x83\xa2\xe3\x83\xaa\xe7\xa2\xba\xe4\xbf\x9d\xe3\x81\xab\xe5\xa4\xb1\xe6\x95\x97\xe3\x81\x97\xe3\x81\x9f\xe3\x81\xa3\xe3\x81\x99\xe3\x80\x82" "code=%d\n"},
    // MSG_OPEN_FAILED: ファイルオープンに失敗したっす。name=%s code=%d
    {StreamId::STANDARD_ERROR,
     "\x83\x74\x83\x40\x83\x43\x83\x8b\x83\x49\x81\x5b\x83\x76\x83\x93\x82\xc9\x8e\xb8\x94\x73\x82\xb5\x82\xbd\x82\xc1\x82\xb7\x81\x42" "name=%s code=%d\n",
     "\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab\xe3\x82\xaa\xe3\x83\xbc\xe3\x83\x97\xe3\x83\xb3\xe3\x81\xab\xe5\xa4\xb1\xe6\x95\x97\xe3\x81\x97\xe3\x81\x9f\xe3\x81\xa3\xe3\x81\x99\xe3\x80\x82" "name=%s code=%d\n"},
    // MSG_READING: %s ファイルから読み込んでいます。
    {StreamId::STANDARD_ERROR,
     "%s " "\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xa9\x82\xe7\x93\xc7\x82\xdd\x8d\x9e\x82\xf1\x82\xc5\x82\xa2\x82\xdc\x82\xb7\x81\x42" "\n",
     "%s " "\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab\xe3\x81\x8b\xe3\x82\x89\xe8\xaa\xad\xe3\x81\xbf\xe8\xbe\xbc\xe3\x82\x93\xe3\x81\xa7\xe3\x81\x84\xe3\x81\xbe\xe3\x81\x99\xe3\x80\x82" "\n"},
    // MSG_READ_FAILED: ファイル読み込みに失敗。name=%s code=%d
    {StreamId::STANDARD_ERROR,
     "\x83\x74\x83\x40\x83\x43\x83\x8b\x93\xc7\x82\xdd\x8d\x9e\x82\xdd\x82\xc9\x8e\xb8\x94\x73\x81\x42" "name=%s code=%d\n",
     "\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab\xe8\xaa\xad\xe3\x81\xbf\xe8\xbe\xbc\xe3\x81\xbf\xe3\x81\xab\xe5\xa4\xb1\xe6\x95\x97\xe3\x80\x82" "name=%s code=%d\n"},
    // MSG_APPLYING: パッチデータを適用しています。
    {StreamId::STANDARD_ERROR,
     "\x83\x70\x83\x62\x83\x60\x83\x66\x81\x5b\x83\x5e\x82\xf0\x93\x4b\x97\x70\x82\xb5\x82\xc4\x82\xa2\x82\xdc\x82\xb7\x81\x42" "\n",
     "\xe3\x83\x91\xe3\x83\x83\xe3\x83\x81\xe3\x83\x87\xe3\x83\xbc\xe3\x82\xbf\xe3\x82\x92\xe9\x81\xa9\xe7\x94\xa8\xe3\x81\x97\xe3\x81\xa6\xe3\x81\x84\xe3\x81\xbe\xe3\x81\x99\xe3\x80\x82" "\n"},
    // MSG_REWRITE_COUNT: 書き換え箇所:%d
    {StreamId::STANDARD_ERROR,
     "\x8f\x91\x82\xab\x8a\xb7\x82\xa6\x89\xd3\x8f\x8a" ":%d\n",
     "\xe6\x9b\xb8\xe3\x81\x8d\xe6\x8f\x9b\xe3\x81\x88\xe7\xae\x87\xe6\x89\x80" ":%d\n"},
    // MSG_WRITING: %s ファイルに書き込んでいます。
    {StreamId::STANDARD_ERROR,
     "%s " "\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xc9\x8f\x91\x82\xab\x8d\x9e\x82\xf1\x82\xc5\x82\xa2\x82\xdc\x82\xb7\x81\x42" "\n",
     "%s " "\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab\xe3\x81\xab\xe6\x9b\xb8\xe3\x81\x8d\xe8\xbe\xbc\xe3\x82\x93\xe3\x81\xa7\xe3\x81\x84\xe3\x81\xbe\xe3\x81\x99\xe3\x80\x82" "\n"},
    // MSG_WRITE_FAILED: ファイル書き込みに失敗。name=%s code=%d
    {StreamId::STANDARD_ERROR,
     "\x83\x74\x83\x40\x83\x43\x83\x8b\x8f\x91\x82\xab\x8d\x9e\x82\xdd\x82\xc9\x8e\xb8\x94\x73\x81\x42" "name=%s code=%d\n",
     "\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab\xe6\x9b\xb8\xe3\x81\x8d\xe8\xbe\xbc\xe3\x81\xbf\xe3\x81\xab\xe5\xa4\xb1\xe6\x95\x97\xe3\x80\x82" "name=%s code=%d\n"},
    // MSG_NOTHING_REWRITTEN: どこも書き換えませんでした。
    {StreamId::STANDARD_OUTPUT,
     "\x82\xc7\x82\xb1\x82\xe0\x8f\x91\x82\xab\x8a\xb7\x82\xa6\x82\xdc\x82\xb9\x82\xf1\x82\xc5\x82\xb5\x82\xbd\x81\x42" "\n",
     "\xe3\x81\xa9\xe3\x81\x93\xe3\x82\x82\xe6\x9b\xb8\xe3\x81\x8d\xe6\x8f\x9b\xe3\x81\x88\xe3\x81\xbe\xe3\x81\x9b\xe3\x82\x93\xe3\x81\xa7\xe3\x81\x97\xe3\x81\x9f\xe3\x80\x82" "\n"},
    // MSG_ABNORMAL_END: 異常終了。
    {StreamId::STANDARD_OUTPUT,
     "\x88\xd9\x8f\xed\x8f\x49\x97\xb9\x81\x42" "\n",
     "\xe7\x95\xb0\xe5\xb8\xb8\xe7\xb5\x82\xe4\xba\x86\xe3\x80\x82" "\n"},
    // MSG_NORMAL_END: 正常終了。
    {StreamId::STANDARD_OUTPUT,
     "\x90\xb3\x8f\xed\x8f\x49\x97\xb9\x81\x42" "\n",
     "\xe6\xad\xa3\xe5\xb8\xb8\xe7\xb5\x82\xe4\xba\x86\xe3\x80\x82" "\n"},
};

static_assert(sizeof CATALOGUE / sizeof CATALOGUE[0] == MSG_NORMAL_END + 1);

constexpr bool catalogue_agrees() {
    for (const Message& entry : CATALOGUE) {
        if (!arguments_agree(entry)) {
            return false;
        }
    }
    return true;
}

static_assert(catalogue_agrees(), "a text's UTF-8 form names other arguments than its Shift-JIS form");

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
