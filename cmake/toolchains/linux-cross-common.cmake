# The part of the Linux cross toolchains shared by every target; the including
# file sets CMAKE_SYSTEM_PROCESSOR, QUORVANE_CROSS_TRIPLE and QUORVANE_QEMU
# first, and QUORVANE_QEMU_PREFIX where the target's shared libraries are not
# installed on this machine.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${QUORVANE_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QUORVANE_CROSS_TRIPLE}-g++)

# Libraries and headers come from the target's tree only; programs run here.
set(CMAKE_FIND_ROOT_PATH /usr/${QUORVANE_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every test program runs under user-mode qemu; the tests learn from this
# that they run emulated (see tests/CMakeLists.txt).
if(QUORVANE_QEMU_PREFIX)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVANE_QEMU} -L ${QUORVANE_QEMU_PREFIX})
else()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVANE_QEMU})
endif()
