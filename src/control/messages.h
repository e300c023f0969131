// The message catalogue: every text the tool writes, as Shift-JIS bytes and
// as UTF-8 for a UTF-8 locale, with the stream each goes to.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace quorvane {

enum MessageId {
    MSG_USAGE,
    MSG_ALLOCATING,
    MSG_ALLOC_FAILED,
    MSG_OPEN_FAILED,
    MSG_READING,
    MSG_READ_FAILED,
    MSG_APPLYING,
    MSG_REWRITE_COUNT,
    MSG_WRITING,
    MSG_WRITE_FAILED,
    MSG_NOTHING_REWRITTEN,
    MSG_ABNORMAL_END,
    MSG_NORMAL_END,
};

// A message taken apart into the pieces it is made of, in order: the
// catalogue's text around its arguments, the file name exactly as given, the
// number's digits. The pieces point into the catalogue, the name and the
// message's own digits, so a ComposedMessage is not copied.
struct ComposedMessage {
    ComposedMessage() = default;
    ComposedMessage(const ComposedMessage&) = delete;
    ComposedMessage& operator=(const ComposedMessage&) = delete;

    static constexpr std::size_t MAX_PIECES = 5;  // two arguments and the texts around them

    platform::StreamId stream = platform::StreamId::STANDARD_ERROR;
    platform::TextPiece pieces[MAX_PIECES] = {};
    std::size_t count = 0;
    char digits[12] = {};  // a signed 32-bit number in decimal: at most a sign and ten digits
};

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
