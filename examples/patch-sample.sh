#!/usr/bin/env bash
# Builds quorvane and patches a copy of the sample file, showing the messages
# (converted from Shift-JIS for a UTF-8 terminal) and the bytes before and after.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release >/dev/null
cmake --build --preset release -j 2 >/dev/null

work=build/sample
mkdir -p "$work"
cp examples/sample.bin "$work/sample.bin"
echo "== before"
od -A x -t x1z -v "$work/sample.bin"
echo "== quorvane $work/sample.bin < examples/sample.patch"
status=0
build/release/quorvane "$work/sample.bin" < examples/sample.patch 2>&1 | iconv -f CP932 -t UTF-8 || status=$?
echo "== after"
od -A x -t x1z -v "$work/sample.bin"
exit "$status"
