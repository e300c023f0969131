#!/usr/bin/env bash
# Continuous integration for Windows: cross-compile the 32-bit (release) and
# 64-bit executables with mingw-w64, warnings as errors, then run the process
# tests against each under Wine: the 64-bit one under wine64, the 32-bit one
# under 32-bit Wine, which runs under qemu-i386 since this kernel cannot run
# 32-bit x86 code; quorvane-list.exe, built beside each, runs in the same
# process tests (its make, check and undo rows, with a Japanese file name).
# Each executable's manifest, version information and hardening are read
# back and checked before the tests run. .ci/run calls
# this after the Linux suite; it also works alone on a fresh Debian 12
# machine, as root.
set -euxo pipefail
cd "$(dirname "$0")/.."

export DEBIAN_FRONTEND=noninteractive
source .ci/qemu-user.sh
install_qemu_user
# Registered before 32-bit Wine is installed, so that its packages' own
# set-up programs can run.
register_i386_with_qemu
apt_get install -y \
    cmake g++ ninja-build libgtest-dev \
    g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix wine wine64 wine32:i386 locales python3
# The Windows tests run Wine in Japanese, so that programs see names in code
# page 932 as on a Japanese Windows.
localedef -i ja_JP -c -f UTF-8 ja_JP.UTF-8

cmake --workflow --preset mingw32
cmake --workflow --preset mingw64
.ci/windows-exe.py build/mingw32/quorvane.exe build/mingw64/quorvane.exe \
    build/mingw32/quorvane-list.exe build/mingw64/quorvane-list.exe
.ci/hardening.sh build/mingw32 build/mingw64 build/mingw32/quorvane-list.exe build/mingw64/quorvane-list.exe
cmake --workflow --preset windows-tests
cmake --workflow --preset windows32-tests
