// The process entry on Windows. The program is linked with -municode, so the
// C runtime splits the wide command line (GetCommandLineW) into the argument
// vector, exactly as it splits the narrow one: a name reaches the platform
// layer as typed, whatever the system's ANSI code page can hold.
#include "platform/platform.h"
#include "platform/windows/wide_arguments.h"

// The mingw-w64 C runtime expands * and ? in the command line against the
// directory when this is non-zero. It is zero by default, but a toolchain can
// be built to glob; this definition keeps the argument vector as typed.
extern "C" {
int _dowildcard = 0;
}

int wmain(int argc, wchar_t** argv) {
    char** arguments = platform::keep_wide_arguments(argc, argv);
    if (arguments == nullptr) {
        // Without the memory for a few hundred bytes, moments after the C
        // runtime found it for the wide vector, there is no run to report
        // through: the process ends with the abnormal status and no message.
        return 1;
    }
    return platform::program_entry(argc, arguments);
}
