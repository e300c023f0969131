// The process entry on Linux: the argument vector goes to the program as the
// system handed it over, names as the bytes they are.
#include "platform/platform.h"

int main(int argc, char** argv) {
    return platform::program_entry(argc, argv);
}
