#!/usr/bin/env bash
# Measures quorvane side by side with dd and xxd -r on generated data and
# prints the figures of docs/performance.md: two time
# ratios, the reader's time per line and two peak resident-memory figures.
#
#   bench/run.sh            builds the bench preset, then measures
#   bench/run.sh --smoke    tiny data and two pairs, in seconds: shows only
#                           that the script still works, never a figure
#
# Options: --pairs N (timed pairs, default 7), --tool PATH and
# --reader-benchmark PATH (use these builds instead of building),
# --no-hyperfine (time with the shell's clock even where hyperfine is installed).
#
# Each ratio is the median over alternating pairs (quorvane, then its peer)
# after one warm-up pair, with the files in the page cache. Pairs are timed by
# hyperfine where it is installed, else by the shell's clock. Peak memory is
# GNU time's maximum resident set size.
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
smoke=0
pairs=7
tool=""
reader_benchmark=""
use_hyperfine=1

while [[ $# -gt 0 ]]; do
    case "$1" in
        --smoke) smoke=1 ;;
        --pairs) pairs=$2; shift ;;
        --tool) tool=$2; shift ;;
        --reader-benchmark) reader_benchmark=$2; shift ;;
        --no-hyperfine) use_hyperfine=0 ;;
        -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
        *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done

if [[ $smoke -eq 1 ]]; then
    big_bytes=$((1 << 20))
    line_count=1000
    pairs=2
    big_label="1 MiB"
    lines_label="1,000 lines"
else
    big_bytes=$((100 << 20))
    line_count=1000000
    big_label="100 MiB"
    lines_label="1,000,000 lines"
fi
small_bytes=4096

for needed in dd xxd awk cmp head; do
    if ! command -v "$needed" >/dev/null; then
        echo "run.sh: $needed is needed (Debian: apt-get install coreutils xxd mawk diffutils)" >&2
        exit 2
    fi
done
gnu_time=/usr/bin/time
if ! "$gnu_time" -f %M sh -c : >/dev/null 2>&1; then
    echo "run.sh: GNU time is needed at $gnu_time for peak memory (Debian: apt-get install time)" >&2
    exit 2
fi

if [[ -z "$tool" ]]; then
    echo "Building the bench preset (optimised tool and reader benchmark)..."
    if ! (cd "$repo" && cmake --preset bench >/dev/null && cmake --build --preset bench -j2 >/dev/null); then
        echo "run.sh: the bench preset did not build; it needs Google Benchmark (Debian: libbenchmark-dev)" >&2
        exit 2
    fi
    tool=$repo/build/bench/quorvane
    reader_benchmark=${reader_benchmark:-$repo/build/bench/bench/quorvane_reader_benchmark}
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# --- Data: one random file, copied for each side, and the patch lists. ------
echo "Generating data in $work..."
head -c "$big_bytes" /dev/urandom >"$work/original.bin"
cp "$work/original.bin" "$work/tool.bin"
cp "$work/original.bin" "$work/peer.bin"
head -c "$small_bytes" /dev/urandom >"$work/small.bin"
# Random offsets within the file, in the form xxd -r reads as well.
make_lines() {
    awk -v n="$1" -v size="$big_bytes" -v seed="$2" 'BEGIN {
        srand(seed)
        for (i = 0; i < n; i++) printf "%08X: %02X\n", int(rand() * size), int(rand() * 256)
    }'
}
make_lines 10 1 >"$work/ten.txt"
make_lines "$line_count" 2 >"$work/many.txt"
echo "00000001: 41" >"$work/one.txt"

# --- Timing ------------------------------------------------------------------
if [[ $use_hyperfine -eq 1 ]] && ! command -v hyperfine >/dev/null; then
    use_hyperfine=0
fi
if [[ $use_hyperfine -eq 1 ]]; then
    timer="hyperfine $(hyperfine --version | awk '{print $2}')"
else
    timer="the shell's clock"
fi

# Prints the wall seconds of each of two shell commands, run one after the other.
time_pair() {
    if [[ $use_hyperfine -eq 1 ]]; then
        if ! hyperfine --runs 1 --style none --export-json "$work/pair.json" "$1" "$2" >"$work/hyperfine.log" 2>&1; then
            cat "$work/hyperfine.log" >&2
            return 1
        fi
        grep -o '"mean": *[0-9.e+-]*' "$work/pair.json" | awk '{printf "%s ", $2}'
        echo
    else
        local t0 t1 t2
        t0=$EPOCHREALTIME
        sh -c "$1" >/dev/null 2>&1 || { echo "run.sh: failed: $1" >&2; return 1; }
        t1=$EPOCHREALTIME
        sh -c "$2" >/dev/null 2>&1 || { echo "run.sh: failed: $2" >&2; return 1; }
        t2=$EPOCHREALTIME
        awk -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN { printf "%.6f %.6f\n", b - a, c - b }'
    fi
}

# Runs a warm-up pair, then `pairs` timed pairs; prints the median time of
# each side and the median, smallest and largest ratio of the pairs.
measure() {
    time_pair "$1" "$2" >/dev/null
    : >"$work/times"
    for ((i = 0; i < pairs; i++)); do
        time_pair "$1" "$2" >>"$work/times"
    done
    awk '
        function median(v, n,    i, j, t) {
            for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
            return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
        }
        { a[NR] = $1; b[NR] = $2; r[NR] = $1 / $2; s[NR] = r[NR] }
        END {
            lo = hi = r[1]
            for (i = 2; i <= NR; i++) { if (r[i] < lo) lo = r[i]; if (r[i] > hi) hi = r[i] }
            printf "%.4f %.4f %.4f %.4f %.4f\n", median(a, NR), median(b, NR), median(s, NR), lo, hi
        }' "$work/times"
}

q() { printf "'%s'" "${1//\'/\'\\\'\'}"; }
tool_q=$(q "$tool")

echo "Timing rewrites ($pairs pairs)..."
measure "$tool_q $(q "$work/tool.bin") <$(q "$work/ten.txt")" \
    "dd if=$(q "$work/peer.bin") of=$(q "$work/peer.bin") bs=146M count=1 conv=notrunc iflag=fullblock status=none" \
    >"$work/rewrite"
read -r rw_tool rw_peer rw_ratio rw_lo rw_hi <"$work/rewrite"

# The peer's copy gets the same ten patches, so both sides end the heavy pairs
# holding the same bytes: a check that they do the same work.
xxd -r "$work/ten.txt" "$work/peer.bin"

echo "Timing heavy patch lists ($pairs pairs)..."
measure "$tool_q $(q "$work/tool.bin") <$(q "$work/many.txt")" \
    "xxd -r $(q "$work/many.txt") $(q "$work/peer.bin")" >"$work/heavy"
read -r hv_tool hv_peer hv_ratio hv_lo hv_hi <"$work/heavy"

if ! cmp -s "$work/tool.bin" "$work/peer.bin"; then
    echo "run.sh: quorvane and xxd -r left different bytes: the comparison is void" >&2
    exit 1
fi

# --- Peak memory ----------------------------------------------------------------
peak_kib() {
    "$gnu_time" -f %M -o "$work/peak" "$tool" "$1" <"$2" >/dev/null 2>&1
    tail -n 1 "$work/peak"
}
small_peak=$(peak_kib "$work/small.bin" "$work/one.txt")
big_peak=$(peak_kib "$work/tool.bin" "$work/ten.txt")

# --- The reader alone ----------------------------------------------------------
reader_ns="not built"
if [[ -n "$reader_benchmark" && -x "$reader_benchmark" ]]; then
    echo "Running the reader benchmark..."
    if [[ $smoke -eq 1 ]]; then
        reader_flags=(--benchmark_min_time=0.01 --benchmark_repetitions=1)
    else
        reader_flags=(--benchmark_repetitions=5)
    fi
    "$reader_benchmark" --benchmark_filter='random_lf' "${reader_flags[@]}" \
        --benchmark_format=json >"$work/reader.json" 2>/dev/null
    # The median of the repetitions, or the only run; per_line is in seconds.
    reader_ns=$(awk '
        /"name":/ { name = $0 }
        /"per_line":/ { gsub(/[",]/, "", $2); value[name] = $2; last = $2; if (name ~ /_median"/) median = $2 }
        END { v = median != "" ? median : last; if (v == "") print "failed"; else printf "%.1f ns per line\n", v * 1e9 }
    ' "$work/reader.json")
fi

# --- Report ----------------------------------------------------------------------
thp() {
    local f=/sys/kernel/mm/transparent_hugepage/$1
    [[ -r $f ]] && sed 's/.*\[\(.*\)\].*/\1/' "$f" || echo "absent"
}
echo
[[ $smoke -eq 1 ]] && echo "SMOKE RUN: tiny data and two pairs; these figures mean nothing."
echo "quorvane against its peers: median of $pairs alternating pairs after a warm-up pair, timed by $timer"
echo "machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo);" \
    "transparent huge pages: enabled=$(thp enabled) defrag=$(thp defrag)"
printf '%-52s %10s %10s %8s  %s\n' "" "quorvane" "peer" "ratio" "(min-max of pairs)"
printf '%-52s %9.4fs %9.4fs %8.4f  (%.4f-%.4f)\n' \
    "rewrite $big_label with 10 lines (peer: dd)" "$rw_tool" "$rw_peer" "$rw_ratio" "$rw_lo" "$rw_hi"
printf '%-52s %9.4fs %9.4fs %8.4f  (%.4f-%.4f)\n' \
    "apply $lines_label to $big_label (peer: xxd -r)" "$hv_tool" "$hv_peer" "$hv_ratio" "$hv_lo" "$hv_hi"
printf '%-52s %s\n' "reader alone, random offsets (Google Benchmark)" "$reader_ns"
printf '%-52s %s KiB\n' "peak resident set, 1 byte of a 4 KiB file" "$small_peak"
printf '%-52s %s KiB\n' "peak resident set, 10 lines on the $big_label file" "$big_peak"
