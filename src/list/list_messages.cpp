// quorvane-list's texts: the rows of list_messages.inc, held as the tool's
// are, byte escapes in Shift-JIS and in UTF-8 with the Japanese beside them;
// a unit test checks that each UTF-8 form is its Shift-JIS converted.
#include "list/list_messages.h"

namespace quorvane::list {

namespace {

// Indexed by ListMessageId: one text for each row of list_messages.inc, in its order.
constexpr MessageText CATALOGUE[] = {
#define QUORVANE_MESSAGE QUORVANE_MESSAGE_TEXT
#include "list/list_messages.inc"
#undef QUORVANE_MESSAGE
};

static_assert(sizeof CATALOGUE / sizeof CATALOGUE[0] == LIST_MESSAGE_COUNT);
static_assert(every_text_agrees(CATALOGUE), "a text's UTF-8 form names other arguments than its Shift-JIS form");

}  // namespace

const MessageText& list_message_text(ListMessageId id) {
    return CATALOGUE[id];
}

void emit_list_message(ListMessageId id, const MessageArguments& arguments) {
    emit_text(CATALOGUE[id], arguments);
}

}  // namespace quorvane::list
