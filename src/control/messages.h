// The message catalogue: every text the tool writes, as Shift-JIS bytes and
// as UTF-8 for a UTF-8 locale, with the stream each goes to.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace quorvane {

// The ids, in the order of the catalogue's rows (messages.inc).
enum MessageId {
#define QUORVANE_MESSAGE(id, stream, shift_jis, utf8) id,
#include "control/messages.inc"
#undef QUORVANE_MESSAGE
};

// How many messages the catalogue holds: one for each row.
inline constexpr std::size_t MESSAGE_COUNT = 0
#define QUORVANE_MESSAGE(id, stream, shift_jis, utf8) +1
#include "control/messages.inc"
#undef QUORVANE_MESSAGE
    ;

// One text of a catalogue: the stream it goes to and its two forms, the
// Shift-JIS bytes and the UTF-8 text, which name the same arguments in the
// same order: "%s" the name, "%d" the number in decimal, "%x" the offset as
// eight upper-case hexadecimal digits.
struct MessageText {
    platform::StreamId stream;
    const char* text;
    const char* utf8;
};

// What fills a text's arguments.
struct MessageArguments {
    const char* name = "";
    std::int32_t number = 0;
    std::uint32_t offset = 0;
};

// The next argument ("%s", "%d" or "%x") in a text, or its terminating zero.
constexpr const char* next_argument(const char* p) {
    while (*p != '\0' && !(p[0] == '%' && (p[1] == 's' || p[1] == 'd' || p[1] == 'x'))) {
        ++p;
    }
    return p;
}

// Whether both forms of a text name the same arguments in the same order,
// which compose_text relies on to walk them side by side; each argument at
// most once.
constexpr bool arguments_agree(const MessageText& entry) {
    const char* text = next_argument(entry.text);
    const char* utf8 = next_argument(entry.utf8);
    bool seen[3] = {false, false, false};
    for (; *text != '\0' && *utf8 != '\0'; text = next_argument(text + 2), utf8 = next_argument(utf8 + 2)) {
        const int kind = text[1] == 's' ? 0 : text[1] == 'd' ? 1 : 2;
        if (text[1] != utf8[1] || seen[kind]) {
            return false;
        }
        seen[kind] = true;
    }
    return *text == *utf8;
}

// A catalogue's row as its text: messages.cpp and list_messages.cpp define
// QUORVANE_MESSAGE as this to make their tables from their rows.
#define QUORVANE_MESSAGE_TEXT(id, stream, shift_jis, utf8) {platform::StreamId::stream, shift_jis, utf8},

// Whether every text of a catalogue names the same arguments in both forms.
template <std::size_t N>
constexpr bool every_text_agrees(const MessageText (&texts)[N]) {
    for (const MessageText& entry : texts) {
        if (!arguments_agree(entry)) {
            return false;
        }
    }
    return true;
}

// A message taken apart into the pieces it is made of, in order: the
// catalogue's text around its arguments, the file name exactly as given, the
// number's digits. The pieces point into the catalogue, the name and the
// message's own digits, so a ComposedMessage is not copied.
struct ComposedMessage {
    ComposedMessage() = default;
    ComposedMessage(const ComposedMessage&) = delete;
    ComposedMessage& operator=(const ComposedMessage&) = delete;

    static constexpr std::size_t MAX_PIECES = 7;  // three arguments and the texts around them

    platform::StreamId stream = platform::StreamId::STANDARD_ERROR;
    platform::TextPiece pieces[MAX_PIECES] = {};
    std::size_t count = 0;
    char digits[12] = {};  // a signed 32-bit number in decimal: at most a sign and ten digits
    char hex_digits[8] = {};
};

// Takes a text of any catalogue apart for its stream, and writes it as
// emit_message does; the companion program's catalogue goes out this way.
void compose_text(const MessageText& entry, const MessageArguments& arguments, ComposedMessage& message);
void emit_text(const MessageText& entry, const MessageArguments& arguments);

// The catalogue's text of a message, for the tests of the catalogue.
const MessageText& message_text(MessageId id);

// Takes the message apart for its stream; writes nothing. `name` fills %s and
// `number` fills %d, as for emit_message.
void compose_message(MessageId id, const char* name, std::int32_t number, ComposedMessage& message);

// Formats the message and writes it to its stream. `name` fills %s and
// `number` fills %d; a message uses only the arguments its text names. The
// name is inserted as data, whatever characters it holds, and at any length.
// A console that takes characters (Windows) gets the message as text, at
// once; on POSIX every stream gets it as UTF-8 text when the locale is named
// UTF-8. Any other stream gets its Shift-JIS bytes.
void emit_message(MessageId id, const char* name = "", std::int32_t number = 0);

inline void emit_message(MessageId id, std::int32_t number) {
    emit_message(id, "", number);
}

}  // namespace quorvane
