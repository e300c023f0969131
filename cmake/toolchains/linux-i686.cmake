# Cross-compiles for 32-bit x86 Linux with Debian's g++-i686-linux-gnu; the
# tests run under qemu-i386-static (package qemu-user-static).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(QUORVANE_CROSS_TRIPLE i686-linux-gnu)
set(QUORVANE_QEMU /usr/bin/qemu-i386-static)
# No library prefix: the programs load this machine's own i386 C and C++
# libraries (libc6:i386, libstdc++6:i386). Under the cross tree's C library,
# forked children crashed and left qemu spinning.
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake)
