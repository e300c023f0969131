#!/usr/bin/env bash
# Measures quorvane side by side with cat, dd and xxd -r on generated data and
# prints the figures of docs/performance.md: time ratios, what the sync costs,
# the bytes a rewrite writes, instruction counts, the reader's time per line
# and two peak resident-memory figures, and quorvane-list make beside cmp and
# cmp -l; or draws time against file size.
#
#   bench/run.sh            builds the bench preset, then measures
#   bench/run.sh --smoke    tiny data and two rounds, in seconds: shows only
#                           that the script still works, never a figure
#   bench/run.sh --plot     measures time against file size instead (10 lines,
#                           1 MiB up to the largest file the tool loads), keeps
#                           the figures in docs/performance-size.dat and draws
#                           docs/performance-size.svg from them with gnuplot
#   bench/run.sh --redraw   draws docs/performance-size.svg again from the
#                           kept figures, measuring nothing
#
# Options: --pairs N (timed rounds, default 7), --tool PATH (quorvane-list is
# the one beside it) and
# --reader-benchmark PATH (use these builds instead of building), --old-tool
# PATH (an earlier build of the tool, measured beside this one as "before"),
# --no-hyperfine (time with the shell's clock even where hyperfine is installed).
# With --smoke, --plot draws into the temporary folder and leaves docs/ alone.
#
# Each ratio is the median over rounds in which the commands compared run one
# after the other (quorvane, then its peers), after one warm-up round, with
# the files in the page cache. Rounds are timed by hyperfine where it is
# installed, else by the shell's clock. Peak memory is GNU time's maximum
# resident set size; bytes written and the sync's time come from strace,
# instructions from valgrind's callgrind. This script launches the commands
# and keeps what they give in its work folder; bench/figures.py takes the
# medians and ratios from there and prints the report.
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
smoke=0
mode=figures
pairs=7
tool=""
old_tool=""
reader_benchmark=""
use_hyperfine=1

while [[ $# -gt 0 ]]; do
    case "$1" in
        --smoke) smoke=1 ;;
        --plot) mode=plot ;;
        --redraw) mode=redraw ;;
        --pairs) pairs=$2; shift ;;
        --tool) tool=$2; shift ;;
        --old-tool) old_tool=$2; shift ;;
        --reader-benchmark) reader_benchmark=$2; shift ;;
        --no-hyperfine) use_hyperfine=0 ;;
        -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
        *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done

size_data=$repo/docs/performance-size.dat
size_picture=$repo/docs/performance-size.svg
size_script=$repo/bench/performance-size.gp

# Draws the picture from a data file; says so in one line where gnuplot is missing.
draw_sizes() {
    local data=$1 picture=$2 before
    if ! command -v gnuplot >/dev/null; then
        echo "run.sh: gnuplot is not installed (Debian: gnuplot-nox); the picture is not drawn" >&2
        return 1
    fi
    # The "before" line is drawn only where the data holds one.
    before=$(awk '!/^#/ && NF >= 5 && $5 != "NaN" { print 1; exit }' "$data")
    gnuplot -e "data='$data'; picture='$picture'; before=${before:-0}" "$size_script"
    echo "Drew $picture from $data"
}

if [[ $mode == redraw ]]; then
    draw_sizes "$size_data" "$size_picture" || exit 2
    exit 0
fi
if [[ $mode == plot ]] && ! command -v gnuplot >/dev/null; then
    # One line, and no time spent measuring what cannot be drawn.
    echo "run.sh: gnuplot is not installed (Debian: gnuplot-nox); the picture is not drawn" >&2
    [[ $smoke -eq 1 ]] && exit 0
    exit 2
fi

if [[ $smoke -eq 1 ]]; then
    big_bytes=$((1 << 20))
    line_count=1000
    callgrind_bytes=$((64 << 10))
    callgrind_lines=1000
    pairs=2
    big_label="1 MiB"
    lines_label="1,000 lines"
    callgrind_label="1,000 lines on 64 KiB"
else
    big_bytes=$((100 << 20))
    line_count=1000000
    callgrind_bytes=$((4 << 20))
    callgrind_lines=1000000
    big_label="100 MiB"
    lines_label="1,000,000 lines"
    callgrind_label="1,000,000 lines on 4 MiB"
fi
small_bytes=4096

for needed in dd xxd awk cmp head cat python3; do
    if ! command -v "$needed" >/dev/null; then
        echo "run.sh: $needed is needed (Debian: apt-get install coreutils xxd mawk diffutils python3)" >&2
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
list_tool=$(dirname "$tool")/quorvane-list
if [[ ! -x "$list_tool" ]]; then
    echo "run.sh: no quorvane-list beside $tool" >&2
    exit 2
fi
if [[ -n "$old_tool" && ! -x "$old_tool" ]]; then
    echo "run.sh: --old-tool $old_tool is not an executable" >&2
    exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
# What the runs give, for bench/figures.py: one folder of rounds for each
# measurement, the tools' logs, and the facts file.
raw=$work/raw
mkdir "$raw"
fact() { printf '%s=%s\n' "$1" "$2" >>"$raw/facts"; }
figures() { python3 "$repo/bench/figures.py" "$@"; }

# Random offsets below $2 (seed $3), in the form xxd -r reads as well.
make_lines() {
    awk -v n="$1" -v size="$2" -v seed="$3" 'BEGIN {
        srand(seed)
        for (i = 0; i < n; i++) printf "%08X: %02X\n", int(rand() * size), int(rand() * 256)
    }'
}

# --- Timing ------------------------------------------------------------------
if [[ $use_hyperfine -eq 1 ]] && ! command -v hyperfine >/dev/null; then
    use_hyperfine=0
fi
if [[ $use_hyperfine -eq 1 ]]; then
    timer="hyperfine $(hyperfine --version | awk '{print $2}')"
else
    timer="the shell's clock"
fi

# time_round OUT COMMAND...: runs the shell commands one after the other and
# keeps their times: hyperfine's JSON in OUT.json, or the shell clock's
# start and stop of each command, one line each, in OUT.clock.
time_round() {
    local out=$1 command start stop
    shift
    if [[ $use_hyperfine -eq 1 ]]; then
        if ! hyperfine --runs 1 --style none --export-json "$out.json" "$@" >"$work/hyperfine.log" 2>&1; then
            cat "$work/hyperfine.log" >&2
            return 1
        fi
    else
        : >"$out.clock"
        for command in "$@"; do
            start=$EPOCHREALTIME
            sh -c "$command" >/dev/null 2>&1 || { echo "run.sh: failed: $command" >&2; return 1; }
            stop=$EPOCHREALTIME
            echo "$start $stop" >>"$out.clock"
        done
    fi
}

# measure NAME COMMAND...: runs a warm-up round, then `pairs` timed rounds of
# the commands in turn, kept in the folder NAME for bench/figures.py, which
# knows which ratios of NAME to take.
measure() {
    local name=$1 i
    shift
    mkdir -p "$raw/$name"
    time_round "$work/warm-up" "$@"
    for ((i = 0; i < pairs; i++)); do
        time_round "$raw/$name/round-$i" "$@"
    done
}

q() { printf "'%s'" "${1//\'/\'\\\'\'}"; }
tool_q=$(q "$tool")
old_q=""
[[ -n "$old_tool" ]] && old_q=$(q "$old_tool")

thp() {
    local f=/sys/kernel/mm/transparent_hugepage/$1
    [[ -r $f ]] && sed 's/.*\[\(.*\)\].*/\1/' "$f" || echo "absent"
}
machine_line() {
    echo "machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo)," \
        "Linux $(uname -r | cut -d- -f1); transparent huge pages: enabled=$(thp enabled) defrag=$(thp defrag);" \
        "work folder on $(stat -f -c %T "$work")"
}
fact smoke "$smoke"
fact pairs "$pairs"
fact timer "$timer"
fact machine "$(machine_line)"
fact work_filesystem "$(stat -f -c %T "$work")"
fact old "$([[ -n "$old_tool" ]] && echo 1 || echo 0)"

# --- Time against file size -----------------------------------------------------
if [[ $mode == plot ]]; then
    # The largest file that the tool loads whole.
    capacity=$(awk '/IMAGE_CAPACITY =/ { gsub(/;/, "", $NF); print $NF }' "$repo/src/image/file_image.h")
    if [[ $smoke -eq 1 ]]; then
        sizes=("$((64 << 10))" "$((256 << 10))" "$((1 << 20))")
        data=$work/performance-size.dat
        picture=$work/performance-size.svg
    else
        sizes=()
        for mib in 1 2 4 8 16 32 64 100 128; do sizes+=("$((mib << 20))"); done
        sizes+=("$capacity")
        data=$size_data
        picture=$size_picture
    fi
    echo "Generating data in $work..."
    head -c "${sizes[-1]}" /dev/urandom >"$work/random.bin"
    fact sizes "${sizes[*]}"
    for size in "${sizes[@]}"; do
        echo "Timing $size bytes ($pairs rounds)..."
        head -c "$size" "$work/random.bin" >"$work/tool.bin"
        cp "$work/tool.bin" "$work/peer.bin"
        make_lines 10 "$size" "$size" >"$work/ten.txt"
        commands=("$tool_q $(q "$work/tool.bin") <$(q "$work/ten.txt")"
            "cat $(q "$work/tool.bin") >/dev/null"
            "xxd -r $(q "$work/ten.txt") $(q "$work/peer.bin")")
        if [[ -n "$old_tool" ]]; then
            cp "$work/tool.bin" "$work/old.bin"
            commands+=("$old_q $(q "$work/old.bin") <$(q "$work/ten.txt")")
        fi
        measure "size-$size" "${commands[@]}"
    done
    figures sizes "$work" "$data"
    echo "Kept the figures in $data"
    [[ $smoke -eq 1 ]] && echo "SMOKE RUN: tiny files and two rounds; these figures mean nothing."
    draw_sizes "$data" "$picture"
    exit 0
fi

# --- Data: one random file, copied for each side, and the patch lists. ------
echo "Generating data in $work..."
head -c "$big_bytes" /dev/urandom >"$work/original.bin"
cp "$work/original.bin" "$work/tool.bin"
cp "$work/original.bin" "$work/peer.bin"
[[ -n "$old_tool" ]] && cp "$work/original.bin" "$work/old.bin"
head -c "$small_bytes" /dev/urandom >"$work/small.bin"
head -c "$callgrind_bytes" /dev/urandom >"$work/counted.bin"
make_lines 10 "$big_bytes" 1 >"$work/ten.txt"
make_lines "$line_count" "$big_bytes" 2 >"$work/many.txt"
make_lines "$callgrind_lines" "$callgrind_bytes" 3 >"$work/counted.txt"
echo "00000001: 41" >"$work/one.txt"

tool_file=$(q "$work/tool.bin")
old_file=$(q "$work/old.bin")
peer_file=$(q "$work/peer.bin")
ten=$(q "$work/ten.txt")
many=$(q "$work/many.txt")

# --- Ten lines: against the load alone, cat and dd ------------------------------
# The load alone is the same run with nothing to apply: it reads the whole
# file into fresh memory and writes nothing, so the ratio is what the rewrite
# and its sync add. The two alternate with nothing between them: each then
# starts on memory that the other has just given back, while a run that
# follows a small command (cat) may find fresh memory slower to fault in on a
# virtual machine (see "Noise from the virtual machine" in
# docs/performance.md), which would weigh on one side only.
echo "Timing 10 lines against the load alone ($pairs rounds)..."
measure ten-load "$tool_q $tool_file <$ten" "$tool_q $tool_file </dev/null"
echo "Timing 10 lines against cat ($pairs rounds)..."
measure ten-cat "$tool_q $tool_file <$ten" "cat $tool_file >/dev/null"
if [[ -n "$old_tool" ]]; then
    # Apart from the rounds above: the old tool leaves the whole file to be
    # written back, and that must not fall on this tool's sync.
    echo "Timing 10 lines with the old tool ($pairs rounds each)..."
    measure old-ten-load "$old_q $old_file <$ten" "$old_q $old_file </dev/null"
    measure old-ten-cat "$old_q $old_file <$ten" "cat $old_file >/dev/null"
fi
echo "Timing 10 lines against dd ($pairs rounds)..."
measure ten-dd "$tool_q $tool_file <$ten" \
    "dd if=$peer_file of=$peer_file bs=146M count=1 conv=notrunc iflag=fullblock status=none"

# The peer's copy gets the same ten patches, so both sides end the heavy
# rounds holding the same bytes: a check that they do the same work.
xxd -r "$work/ten.txt" "$work/peer.bin"

# --- A million lines: against xxd -r ----------------------------------------------
echo "Timing heavy patch lists ($pairs rounds)..."
heavy_commands=("$tool_q $tool_file <$many" "xxd -r $many $peer_file")
if [[ -n "$old_tool" ]]; then
    # xxd -r takes seconds, long enough for the old tool's writes to go out
    # before this tool's next sync; both share its rounds.
    heavy_commands+=("$old_q $old_file <$many")
fi
measure heavy "${heavy_commands[@]}"

if ! cmp -s "$work/tool.bin" "$work/peer.bin"; then
    echo "run.sh: quorvane and xxd -r left different bytes: the comparison is void" >&2
    exit 1
fi
if [[ -n "$old_tool" ]] && ! cmp -s "$work/tool.bin" "$work/old.bin"; then
    echo "run.sh: quorvane and the old tool left different bytes: the comparison is void" >&2
    exit 1
fi

# --- quorvane-list make: against cmp and cmp -l ---------------------------------------
# Two copies of the random file: one with ten differences in its last MiB
# (the last sixteenth in a smoke run), where cmp stops at the first of them
# after reading nearly all of both files; one with the heavy list's
# differences (as many as its distinct offsets with a new value), which
# cmp -l lists in decimal and octal. Both write their lists to a file:
# GNU cmp given /dev/null stops at the first difference. cmp's status 1
# (the files differ) is no failure here.
list_tail=$((big_bytes >= (16 << 20) ? 1 << 20 : big_bytes / 16))
cp "$work/original.bin" "$work/list-ten.bin"
awk -v size="$big_bytes" -v tail="$list_tail" 'BEGIN {
    srand(5)
    for (i = 0; i < 10; i++) printf "%08X: %02X\n", size - tail + int(rand() * tail), int(rand() * 256)
}' | xxd -r - "$work/list-ten.bin"
cp "$work/original.bin" "$work/list-many.bin"
xxd -r "$work/many.txt" "$work/list-many.bin"
list_q=$(q "$list_tool")
original_file=$(q "$work/original.bin")
list_out=$(q "$work/list.out")
echo "Timing quorvane-list make against cmp ($pairs rounds)..."
measure make-ten "$list_q make $original_file $(q "$work/list-ten.bin") >$list_out" \
    "cmp $original_file $(q "$work/list-ten.bin") >$list_out || :"
"$list_tool" make "$work/original.bin" "$work/list-ten.bin" >"$work/list.out" 2>/dev/null || true
fact make_ten_lines "$(wc -l <"$work/list.out")"
echo "Timing quorvane-list make against cmp -l ($pairs rounds)..."
measure make-many "$list_q make $original_file $(q "$work/list-many.bin") >$list_out" \
    "cmp -l $original_file $(q "$work/list-many.bin") >$list_out || :" \
    "cat $original_file $(q "$work/list-many.bin") >/dev/null"
"$list_tool" make "$work/original.bin" "$work/list-many.bin" >"$work/list.out" 2>/dev/null || true
mk_many_lines=$(wc -l <"$work/list.out")
fact make_many_lines "$mk_many_lines"
# The list must name the bytes that cmp -l names, one line each.
if [[ $mk_many_lines -ne $(cmp -l "$work/original.bin" "$work/list-many.bin" | wc -l) ]]; then
    echo "run.sh: quorvane-list make and cmp -l list different numbers of bytes: the comparison is void" >&2
    exit 1
fi

# --- Bytes written and the sync, from strace ----------------------------------------
have_strace=0
command -v strace >/dev/null && have_strace=1
fact strace "$have_strace"

# trace_run LOG COMMAND...: runs the command (standard input: this
# function's) under strace, its write and sync calls kept in LOG.
trace_run() {
    local log=$1
    shift
    strace -f -qq -T -y -s 0 -e trace=write,pwrite64,writev,pwritev,pwritev2,fdatasync,fsync \
        -o "$log" "$@" >/dev/null 2>&1
}

if [[ $have_strace -eq 1 ]]; then
    echo "Tracing writes and syncs ($pairs rounds)..."
    # The traced files as strace names them.
    fact traced_file "$(realpath "$work/tool.bin")"
    if [[ -n "$old_tool" ]]; then
        fact old_traced_file "$(realpath "$work/old.bin")"
        trace_run "$raw/trace-old.log" "$old_tool" "$work/old.bin" <"$work/ten.txt"
    fi
    # The syncs of the ten lines and of the heavy list, beside dd writing the
    # same file in place and waiting for it the same way, in rounds.
    for ((i = 0; i < pairs; i++)); do
        trace_run "$raw/trace-ten-$i.log" "$tool" "$work/tool.bin" <"$work/ten.txt"
        trace_run "$raw/trace-heavy-$i.log" "$tool" "$work/tool.bin" <"$work/many.txt"
        start=$EPOCHREALTIME
        trace_run "$raw/trace-dd-$i.log" dd if="$work/tool.bin" of="$work/tool.bin" bs=4M conv=notrunc,fdatasync \
            status=none
        stop=$EPOCHREALTIME
        echo "$start $stop" >"$raw/dd-$i.clock"
    done
fi

# --- Instructions, from callgrind -------------------------------------------------------
# User-space instructions of a whole run: the reader, the stores and the
# rewrite's planning. The sync's waiting is not among them.
# count_instructions TOOL SUFFIX: callgrind's log in callgrind$SUFFIX.log and,
# where callgrind_annotate is installed, its listing in annotate$SUFFIX.txt.
count_instructions() {
    cp "$work/counted.bin" "$work/counting.bin"
    if ! valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" --log-file="$raw/callgrind$2.log" \
        "$1" "$work/counting.bin" <"$work/counted.txt" >/dev/null 2>&1; then
        : >"$raw/callgrind$2.failed"
        return
    fi
    if command -v callgrind_annotate >/dev/null; then
        callgrind_annotate "$work/callgrind.out" >"$raw/annotate$2.txt" 2>/dev/null || true
    fi
}
fact callgrind_label "$callgrind_label"
if command -v valgrind >/dev/null; then
    fact valgrind 1
    echo "Counting instructions..."
    count_instructions "$tool" ""
    [[ -n "$old_tool" ]] && count_instructions "$old_tool" -old
else
    fact valgrind 0
fi

# --- Peak memory ----------------------------------------------------------------
peak_kib() { # OUT FILE PATCHES
    "$gnu_time" -f %M -o "$raw/$1" "$tool" "$2" <"$3" >/dev/null 2>&1
}
peak_kib peak-small "$work/small.bin" "$work/one.txt"
peak_kib peak-big "$work/tool.bin" "$work/ten.txt"

# --- The reader alone ----------------------------------------------------------
if [[ -n "$reader_benchmark" && -x "$reader_benchmark" ]]; then
    fact reader "$reader_benchmark"
    echo "Running the reader benchmark..."
    if [[ $smoke -eq 1 ]]; then
        reader_flags=(--benchmark_min_time=0.01 --benchmark_repetitions=1)
    else
        reader_flags=(--benchmark_repetitions=5)
    fi
    "$reader_benchmark" --benchmark_filter='random_lf' "${reader_flags[@]}" \
        --benchmark_format=json >"$raw/reader.json" 2>/dev/null
fi

# --- Report ----------------------------------------------------------------------
fact big_label "$big_label"
fact lines_label "$lines_label"
figures report "$work"
