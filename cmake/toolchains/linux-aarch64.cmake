# Cross-compiles for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu; the
# tests run under qemu-aarch64-static (package qemu-user-static).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QUORVANE_CROSS_TRIPLE aarch64-linux-gnu)
set(QUORVANE_QEMU /usr/bin/qemu-aarch64-static)
set(QUORVANE_QEMU_PREFIX /usr/aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake)
