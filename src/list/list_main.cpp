// Entry of quorvane-list: makes patch lists that name the byte each line
// replaces, checks a list against a file before it is applied, and turns a
// list into its undo. The process's own entry is the platform's, as for the
// tool.
#include "list/list_run.h"
#include "platform/platform.h"

int platform::program_entry(int argc, char** argv) {
    return quorvane::list::run_list(argc, argv);
}
