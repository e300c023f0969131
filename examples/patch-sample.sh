#!/usr/bin/env bash
# Builds quorvane and patches a copy of the sample file, showing the messages
# (in the locale's encoding: UTF-8 text in a UTF-8 locale) and the bytes
# before and after.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release >/dev/null
cmake --build --preset release >/dev/null     # on every core, as Ninja chooses

work=build/sample
mkdir -p "$work"
cp examples/sample.bin "$work/sample.bin"
echo "== before"
od -A x -t x1z -v "$work/sample.bin"
echo "== quorvane $work/sample.bin < examples/sample.patch"
status=0
build/release/quorvane "$work/sample.bin" < examples/sample.patch || status=$?
echo "== after"
od -A x -t x1z -v "$work/sample.bin"
exit "$status"
