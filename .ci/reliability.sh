#!/usr/bin/env bash
# Reliability checks, run from any folder on a Debian machine as root:
#   1. the whole test suite built with AddressSanitizer and UBSan (preset asan);
#   2. the patch reader's libFuzzer target for a bounded time from the seed
#      corpus in fuzz/corpus/reader (FUZZ_SECONDS, 60 by default);
#   3. the failure matrix with every run of the tool under valgrind, which must
#      report no error on the success run and on each failure kind.
# Builds go to build/asan and build/valgrind.
set -euo pipefail
cd "$(dirname "$0")/.."

fuzz_seconds="${FUZZ_SECONDS:-60}"

# clang with its sanitizer and libFuzzer runtimes, and valgrind.
if ! dpkg -s clang libclang-rt-dev valgrind cmake g++ ninja-build libgtest-dev >/dev/null 2>&1; then
    apt-get -o DPkg::Lock::Timeout=600 update
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y clang libclang-rt-dev valgrind cmake g++ ninja-build libgtest-dev
fi

scratch="$(mktemp -d)"
chmod 755 "$scratch"  # some rows of the failure matrix run the tool as nobody
trap 'rm -rf "$scratch"' EXIT

echo "== whole test suite under AddressSanitizer and UBSan"
cmake --workflow --preset asan

echo "== fuzzing the patch reader for ${fuzz_seconds} s"
mkdir -p "$scratch/corpus"
if ! build/asan/fuzz/quorvane_reader_fuzz -max_total_time="$fuzz_seconds" -max_len=4096 -timeout=10 \
        -dict=fuzz/reader.dict -artifact_prefix="$scratch/" -print_final_stats=1 \
        "$scratch/corpus" fuzz/corpus/reader; then
    for found in "$scratch"/crash-* "$scratch"/leak-* "$scratch"/timeout-* "$scratch"/oom-*; do
        [ -e "$found" ] || continue
        echo "failing input $(basename "$found"):"
        od -A d -c "$found" | head -40
    done
    exit 1
fi

echo "== failure matrix with the tool under valgrind"
# A dynamically linked tool: valgrind cannot follow the allocator of a static C library.
cmake --preset valgrind >/dev/null
cmake --build --preset valgrind -j2 --target quorvane quorvane_failure_matrix
logs="$scratch/valgrind"
mkdir -m 1777 "$logs"
QUORVANE_TOOL_WRAPPER="valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect --log-file=$logs/run.%p.log" \
    build/valgrind/tests/quorvane_failure_matrix
runs=0
for log in "$logs"/run.*.log; do
    runs=$((runs + 1))
    if ! grep -q "ERROR SUMMARY: 0 errors" "$log"; then
        echo "valgrind found errors:"
        cat "$log"
        exit 1
    fi
done
if [ "$runs" -eq 0 ]; then
    echo "valgrind wrote no log: the tool did not run under it"
    exit 1
fi
echo "valgrind: $runs runs of the tool, no errors"
