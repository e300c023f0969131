# Cross-compiles for big-endian 64-bit IBM Z Linux with Debian's
# g++-s390x-linux-gnu; the tests run under qemu-s390x-static (package
# qemu-user-static).
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(QUORVANE_CROSS_TRIPLE s390x-linux-gnu)
set(QUORVANE_QEMU /usr/bin/qemu-s390x-static)
set(QUORVANE_QEMU_PREFIX /usr/s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake)
