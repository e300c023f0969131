#!/usr/bin/env bash
# CI step for the benchmarks: runs bench/run.sh in its smoke mode, once timed
# by hyperfine and once by the shell's clock with the same build standing in
# for an older one, and draws the size picture from tiny files into a
# temporary folder, so that the script, its data generation, the strace and
# callgrind counts, the gnuplot picture and the reader's Google Benchmark keep
# working. The figures of a smoke run mean nothing and are never checked:
# speed is not a test.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 update -qq
apt-get -o DPkg::Lock::Timeout=600 install -y -qq cmake ninja-build g++ libbenchmark-dev xxd time hyperfine mawk \
    strace valgrind gnuplot-nox python3 >/dev/null

bench/run.sh --smoke
bench/run.sh --smoke --no-hyperfine --tool build/bench/quorvane \
    --reader-benchmark build/bench/bench/quorvane_reader_benchmark --old-tool build/bench/quorvane
# Where gnuplot is missing, this says so in one line and draws nothing.
bench/run.sh --smoke --plot --tool build/bench/quorvane
