// Entry of quorvane: patch single bytes of one file in place from "OFFSET:VALUE"
// lines on standard input. Returning from main ends the process through the
// normal exit path, which writes out buffered output first.
#include "control/run.h"

int main(int argc, char** argv) {
    return quorvane::run_tool(argc, argv);
}
