// quorvane-list's message catalogue: its fixed Japanese texts, written as
// the tool's are (Shift-JIS bytes, UTF-8 for a UTF-8 locale) and emitted
// through the tool's own composer, so the two programs speak alike on every
// stream and console.
#pragma once

#include <cstddef>
#include <cstdint>

#include "control/messages.h"

namespace quorvane::list {

// The ids, in the order of the catalogue's rows (list_messages.inc).
enum ListMessageId {
#define QUORVANE_MESSAGE(id, stream, shift_jis, utf8) id,
#include "list/list_messages.inc"
#undef QUORVANE_MESSAGE
};

// How many messages the catalogue holds: one for each row.
inline constexpr std::size_t LIST_MESSAGE_COUNT = 0
#define QUORVANE_MESSAGE(id, stream, shift_jis, utf8) +1
#include "list/list_messages.inc"
#undef QUORVANE_MESSAGE
    ;

// The text of a message, for the tests of the catalogue.
const MessageText& list_message_text(ListMessageId id);

// Writes the message to its stream: `name` fills %s, `number` %d, `offset` %x.
void emit_list_message(ListMessageId id, const MessageArguments& arguments = {});

}  // namespace quorvane::list
