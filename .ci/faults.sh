#!/usr/bin/env bash
# The faults of a real filesystem and of every system call, run from any
# folder on a Debian machine as root: the rows on the fault filesystem
# (FUSE), the seeded kills of a large rewrite, and the strace sweep. They run
# in the main test run too, but skip where root, /dev/fuse, libfuse3 or
# strace is missing; here a skip on a machine that has root and /dev/fuse is
# a failure, so CI cannot pass them by skipping.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! dpkg -s libfuse3-dev fuse3 pkg-config strace cmake g++ ninja-build libgtest-dev >/dev/null 2>&1; then
    apt-get -o DPkg::Lock::Timeout=600 update
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends \
        libfuse3-dev fuse3 pkg-config strace cmake g++ ninja-build libgtest-dev
fi

cmake --preset ci >/dev/null
cmake --build --preset ci -j2 --target quorvane quorvane_fault_fs quorvane_fault_tests quorvane_syscall_sweep

strict=0
if [ "$(id -u)" -eq 0 ] && [ -c /dev/fuse ]; then
    strict=1
fi
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
for program in quorvane_fault_tests quorvane_syscall_sweep; do
    echo "== $program"
    start=$(date +%s.%N)
    build/ci/tests/$program 2>&1 | grep -v '^Ignoring invalid max threads' | tee "$log"
    status=${PIPESTATUS[0]}
    end=$(date +%s.%N)
    echo "$program: $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }') s"
    if [ "$status" -ne 0 ]; then
        exit "$status"
    fi
    if [ "$strict" -eq 1 ] && grep -q '^\[  SKIPPED \]' "$log"; then
        echo "$program skipped rows on a machine with root and /dev/fuse:"
        grep '^\[  SKIPPED \]' "$log"
        exit 1
    fi
done
