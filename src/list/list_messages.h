// quorvane-list's message catalogue: its fixed Japanese texts, written as
// the tool's are (Shift-JIS bytes, UTF-8 for a UTF-8 locale) and emitted
// through the tool's own composer, so the two programs speak alike on every
// stream and console.
#pragma once

#include <cstdint>

#include "control/messages.h"

namespace quorvane::list {

enum ListMessageId {
    LIST_USAGE,
    LIST_ALLOC_FAILED,
    LIST_OPEN_FAILED,
    LIST_READ_FAILED,
    LIST_WRITE_FAILED,
    LIST_MAKE_SAME,
    LIST_MAKE_LONGER,
    LIST_MAKE_PAST_LIMIT,
    LIST_CHECK_NEITHER,
    LIST_CHECK_PAST_END,
    LIST_CHECK_OUT_OF_RANGE,
    LIST_CHECK_NOT_PATCH_LINE,
    LIST_SUMMARY_CHANGE,
    LIST_SUMMARY_ALREADY,
    LIST_SUMMARY_NEITHER,
    LIST_SUMMARY_PAST_END,
    LIST_SUMMARY_OUT_OF_RANGE,
    LIST_SUMMARY_NOT_PATCH_LINES,
    LIST_SUMMARY_SKIPPED,
    LIST_FITS,
    LIST_DOES_NOT_FIT,
    LIST_CAUSE_NOT_PATCH_LINE,
    LIST_CAUSE_OTHER_FILE,
    LIST_CAUSE_LONGER_FILE,
    LIST_CAUSE_ALREADY,
    LIST_CAUSE_NO_PATCH_LINE,
    LIST_CAUSE_NOTHING_CHANGES,
    LIST_UNDO_NO_OLD,
    LIST_UNDO_NOT_PATCH_LINE,
    LIST_UNDO_NO_PATCH_LINE,
};

// The text of a message, for the tests of the catalogue.
const MessageText& list_message_text(ListMessageId id);

// Writes the message to its stream: `name` fills %s, `number` %d, `offset` %x.
void emit_list_message(ListMessageId id, const MessageArguments& arguments = {});

}  // namespace quorvane::list
