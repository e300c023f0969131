#!/usr/bin/env bash
# Continuous integration for Windows: cross-compile the 32-bit (release) and
# 64-bit executables with mingw-w64, warnings as errors, then run the process
# tests against the 64-bit one under Wine. .ci/run calls this after the Linux
# suite; it also works alone on a fresh Debian 12 machine, as root.
set -euxo pipefail
cd "$(dirname "$0")/.."

export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 update
apt-get -o DPkg::Lock::Timeout=600 install -y \
    cmake g++ ninja-build libgtest-dev \
    g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix wine wine64 locales
# The Windows tests run Wine in Japanese, so that programs see names in code
# page 932 as on a Japanese Windows.
localedef -i ja_JP -c -f UTF-8 ja_JP.UTF-8

# This machine cannot run 32-bit code: the release build is compiled and
# linked only; the 64-bit build, from the same source, runs the tests.
cmake --workflow --preset mingw32
cmake --workflow --preset mingw64
cmake --workflow --preset windows-tests
