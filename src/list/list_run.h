// The run sequence of quorvane-list: one run from its argument vector to its
// exit status.
#pragma once

namespace quorvane::list {

// Exit statuses: 0 when the verb did what was asked (make: a list of every
// difference; check: the list fits; undo: the undo list), 1 when it did not
// or a step failed, 2 after the usage line for a wrong call.
inline constexpr int STATUS_DONE = 0;
inline constexpr int STATUS_NOT_DONE = 1;
inline constexpr int STATUS_USAGE = 2;

int run_list(int argc, char** argv);

}  // namespace quorvane::list
