// Entry of quorvane: patch single bytes of one file in place from "OFFSET:VALUE"
// lines on standard input. The process's own entry belongs to the platform
// layer (on Windows it starts from the wide command line) and hands the
// argument vector here; returning from it ends the process through the normal
// exit path, which writes out buffered output first.
#include "control/run.h"
#include "platform/platform.h"

int platform::program_entry(int argc, char** argv) {
    return quorvane::run_tool(argc, argv);
}
