// Between the process entry on Windows and the rest of the Windows layer: the
// program's arguments as the wide command line gave them.
#pragma once

namespace platform {

// Makes the argument vector that the program takes from the wide one: each
// argument converted to the ANSI code page as the C runtime converts its
// narrow vector, so every name the code page holds has the bytes it always
// had and any other gets the code page's replacement characters. Both forms
// are kept for the whole run, so that the rest of the layer can find an
// argument's wide form from the narrow string. Null, with nothing kept, when
// the memory for the vector cannot be had.
char** keep_wide_arguments(int argc, wchar_t** wide);

}  // namespace platform
