// The message catalogue: every text the tool writes, as Shift-JIS bytes, with
// the stream each goes to.
#pragma once

#include <cstdint>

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

// Formats the message and writes it to its stream. `name` fills %s and
// `number` fills %d; a message uses only the arguments its text names. The
// name is inserted as data, whatever characters it holds, and at any length.
void emit_message(MessageId id, const char* name = "", std::int32_t number = 0);

inline void emit_message(MessageId id, std::int32_t number) {
    emit_message(id, "", number);
}

}  // namespace quorvane
