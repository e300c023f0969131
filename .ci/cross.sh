#!/usr/bin/env bash
# Continuous integration for Linux on other processors: cross-compile for
# 32-bit x86 (i686), 64-bit Arm (aarch64) and big-endian IBM Z (s390x), tests
# included, with warnings as errors, and run each whole suite (unit,
# differential and process tests) under user-mode qemu. .ci/run calls this
# last; it also works alone on a fresh Debian 12 machine, as root.
set -euxo pipefail
cd "$(dirname "$0")/.."

export DEBIAN_FRONTEND=noninteractive
source .ci/qemu-user.sh
install_qemu_user
# googletest: the source tree that each cross build compiles for its target.
# libc6:i386 and libstdc++6:i386: the i686 programs run on this machine's own
# i386 libraries (see cmake/toolchains/linux-i686.cmake).
apt_get install -y --no-install-recommends \
    cmake ninja-build googletest \
    g++-i686-linux-gnu g++-aarch64-linux-gnu g++-s390x-linux-gnu \
    libc6:i386 libstdc++6:i386

# The tests build their expected Shift-JIS text with iconv, which needs the
# target C library's conversion modules; the cross libraries ship none. The
# target's own libc6 package has them: downloaded with a private package list
# (nothing of the target's is installed) and unpacked into build/target-libc/,
# where the test presets point GCONV_PATH. The i686 tests use libc6:i386's.
fetch_target_gconv() {
    local work=build/target-libc
    local lists="$work/apt/lists" cache="$work/apt/cache"
    mkdir -p "$lists/partial" "$cache/archives/partial"
    local -a private=(-o Dir::State::Lists="$PWD/$lists" -o Dir::Cache="$PWD/$cache"
                      -o APT::Architecture=arm64 -o APT::Architectures::=arm64 -o APT::Architectures::=s390x)
    apt-get "${private[@]}" update
    local arch dir
    for arch in arm64:aarch64 s390x:s390x; do
        dir="$work/${arch#*:}"
        rm -rf "$dir" && mkdir -p "$dir"
        (cd "$work" && apt-get "${private[@]}" download "libc6:${arch%%:*}")
        dpkg-deb -x "$work"/libc6_*_"${arch%%:*}".deb "$dir"
        rm -f "$work"/libc6_*_"${arch%%:*}".deb
        test -e "$dir/usr/lib/${arch#*:}-linux-gnu/gconv/CP932.so"
    done
}
fetch_target_gconv

for target in i686 aarch64 s390x; do
    echo "== Linux on $target under qemu"
    cmake --workflow --preset "linux-$target"
done
