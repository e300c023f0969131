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
# instructions from valgrind's callgrind.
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
page_bytes=4096

for needed in dd xxd awk cmp head cat; do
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

# Prints the wall seconds of each shell command given, run one after the other.
time_round() {
    if [[ $use_hyperfine -eq 1 ]]; then
        if ! hyperfine --runs 1 --style none --export-json "$work/round.json" "$@" >"$work/hyperfine.log" 2>&1; then
            cat "$work/hyperfine.log" >&2
            return 1
        fi
        grep -o '"mean": *[0-9.e+-]*' "$work/round.json" | awk '{printf "%s ", $2}'
        echo
    else
        local command start stop
        for command in "$@"; do
            start=$EPOCHREALTIME
            sh -c "$command" >/dev/null 2>&1 || { echo "run.sh: failed: $command" >&2; return 1; }
            stop=$EPOCHREALTIME
            awk -v a="$start" -v b="$stop" 'BEGIN { printf "%.6f ", b - a }'
        done
        echo
    fi
}

# The awk function that the summaries of timed rounds share: the median of
# v[1..n], which it leaves sorted.
median_awk='
    function median(v, n,    i, j, t) {
        for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
        return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }'

# measure RATIOS COMMAND...: runs a warm-up round, then `pairs` timed rounds
# of the commands in turn; prints the median time of each command, then for
# each ratio "i/j" of RATIOS (command i's time over command j's, in the same
# round) the median, smallest and largest over the rounds.
measure() {
    local ratios=$1
    shift
    time_round "$@" >/dev/null
    : >"$work/times"
    for ((i = 0; i < pairs; i++)); do
        time_round "$@" >>"$work/times"
    done
    awk -v ratios="$ratios" "$median_awk"'
        { for (c = 1; c <= NF; c++) t[c, NR] = $c; columns = NF }
        END {
            for (c = 1; c <= columns; c++) {
                for (r = 1; r <= NR; r++) v[r] = t[c, r]
                printf "%.4f ", median(v, NR)
            }
            count = split(ratios, pair, " ")
            for (k = 1; k <= count; k++) {
                split(pair[k], side, "/")
                # hyperfine takes the shell'"'"'s own start-up off each time, which
                # can leave nothing of a command that takes a millisecond.
                n = 0
                for (r = 1; r <= NR; r++) if (t[side[2], r] > 0) v[++n] = t[side[1], r] / t[side[2], r]
                if (n == 0) { printf "nan nan nan "; continue }
                lo = hi = v[1]
                for (r = 2; r <= n; r++) { if (v[r] < lo) lo = v[r]; if (v[r] > hi) hi = v[r] }
                printf "%.4f %.4f %.4f ", median(v, n), lo, hi
            }
            print ""
        }' "$work/times"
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
tmpfs_note() {
    if [[ $(stat -f -c %T "$work") == tmpfs ]]; then
        echo "note: the work folder is on tmpfs, where a sync has no disk to wait for; set TMPDIR to a folder on a disk"
    fi
}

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
    {
        echo "# Wall seconds for 10 random patch lines on a random file, the file in the page cache:"
        echo "# the median of $pairs rounds (quorvane, cat FILE > /dev/null, xxd -r LINES FILE${old_tool:+, quorvane before})"
        echo "# after a warm-up round, timed by $timer. Made by bench/run.sh --plot on $(date -u +%Y-%m-%d)."
        echo "# $(machine_line)"
        echo "# size_mib quorvane cat xxd_r quorvane_before"
    } >"$work/sizes.dat"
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
        result=$(measure "" "${commands[@]}")
        read -r -a medians <<<"$result"
        awk -v s="$size" -v t="${medians[0]}" -v c="${medians[1]}" -v x="${medians[2]}" -v o="${medians[3]:-NaN}" \
            'BEGIN { printf "%.3f %s %s %s %s\n", s / 1048576, t, c, x, o }' >>"$work/sizes.dat"
    done
    tmpfs_note
    cp "$work/sizes.dat" "$data"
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
result=$(measure "1/2" "$tool_q $tool_file <$ten" "$tool_q $tool_file </dev/null")
read -r ten_tool ten_load r_load r_load_lo r_load_hi <<<"$result"
echo "Timing 10 lines against cat ($pairs rounds)..."
result=$(measure "1/2" "$tool_q $tool_file <$ten" "cat $tool_file >/dev/null")
read -r ten_tool_c ten_cat r_cat r_cat_lo r_cat_hi <<<"$result"
if [[ -n "$old_tool" ]]; then
    # Apart from the rounds above: the old tool leaves the whole file to be
    # written back, and that must not fall on this tool's sync.
    echo "Timing 10 lines with the old tool ($pairs rounds each)..."
    result=$(measure "1/2" "$old_q $old_file <$ten" "$old_q $old_file </dev/null")
    read -r old_ten old_load o_load o_load_lo o_load_hi <<<"$result"
    result=$(measure "1/2" "$old_q $old_file <$ten" "cat $old_file >/dev/null")
    read -r old_ten_c old_cat o_cat o_cat_lo o_cat_hi <<<"$result"
fi
echo "Timing 10 lines against dd ($pairs rounds)..."
result=$(measure "1/2" "$tool_q $tool_file <$ten" \
    "dd if=$peer_file of=$peer_file bs=146M count=1 conv=notrunc iflag=fullblock status=none")
read -r rw_tool rw_peer rw_ratio rw_lo rw_hi <<<"$result"

# The peer's copy gets the same ten patches, so both sides end the heavy
# rounds holding the same bytes: a check that they do the same work.
xxd -r "$work/ten.txt" "$work/peer.bin"

# --- A million lines: against xxd -r ----------------------------------------------
echo "Timing heavy patch lists ($pairs rounds)..."
heavy_commands=("$tool_q $tool_file <$many" "xxd -r $many $peer_file")
heavy_ratios="1/2"
if [[ -n "$old_tool" ]]; then
    # xxd -r takes seconds, long enough for the old tool's writes to go out
    # before this tool's next sync; both share its rounds.
    heavy_commands+=("$old_q $old_file <$many")
    heavy_ratios="1/2 3/2"
fi
result=$(measure "$heavy_ratios" "${heavy_commands[@]}")
read -r hv_tool hv_peer rest <<<"$result"
if [[ -n "$old_tool" ]]; then
    read -r hv_old hv_ratio hv_lo hv_hi hv_old_ratio hv_old_lo hv_old_hi <<<"$rest"
else
    read -r hv_ratio hv_lo hv_hi <<<"$rest"
fi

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
result=$(measure "1/2" "$list_q make $original_file $(q "$work/list-ten.bin") >$list_out" \
    "cmp $original_file $(q "$work/list-ten.bin") >$list_out || :")
read -r mk_ten cmp_ten mk_ten_ratio mk_ten_lo mk_ten_hi <<<"$result"
"$list_tool" make "$work/original.bin" "$work/list-ten.bin" >"$work/list.out" 2>/dev/null || true
mk_ten_lines=$(wc -l <"$work/list.out")
echo "Timing quorvane-list make against cmp -l ($pairs rounds)..."
result=$(measure "1/2 3/2" "$list_q make $original_file $(q "$work/list-many.bin") >$list_out" \
    "cmp -l $original_file $(q "$work/list-many.bin") >$list_out || :" \
    "cat $original_file $(q "$work/list-many.bin") >/dev/null")
read -r mk_many cmp_many cat_many mk_many_ratio mk_many_lo mk_many_hi cat_many_ratio _ _ <<<"$result"
"$list_tool" make "$work/original.bin" "$work/list-many.bin" >"$work/list.out" 2>/dev/null || true
mk_many_lines=$(wc -l <"$work/list.out")
# The list must name the bytes that cmp -l names, one line each.
if [[ $mk_many_lines -ne $(cmp -l "$work/original.bin" "$work/list-many.bin" | wc -l) ]]; then
    echo "run.sh: quorvane-list make and cmp -l list different numbers of bytes: the comparison is void" >&2
    exit 1
fi

# --- Bytes written and the sync, from strace ----------------------------------------
have_strace=0
command -v strace >/dev/null && have_strace=1

# trace_run FILE COMMAND...: runs the command (standard input: this
# function's) under strace; prints the bytes that the write calls put into
# FILE, and the seconds spent in fdatasync or fsync (0 when none was called).
trace_run() {
    local file
    file=$(realpath "$1")  # as strace shows it
    shift
    strace -f -qq -T -y -s 0 -e trace=write,pwrite64,writev,pwritev,pwritev2,fdatasync,fsync \
        -o "$work/strace.log" "$@" >/dev/null 2>&1
    awk -v file="$file" '
        index($0, "(") && index($0, "<" file ">") {
            call = substr($0, 1, index($0, "(") - 1)
            sub(/^[0-9]+ +/, "", call)
            if (call ~ /sync$/) { t = $NF; gsub(/[<>]/, "", t); sync += t }
            else if (match($0, /= [0-9]+ </)) written += substr($0, RSTART + 2, RLENGTH - 4)
        }
        END { printf "%d %.6f\n", written, sync }' "$work/strace.log"
}

# The distinct pages that the ten lines name, the most that a rewrite which
# writes only named pages may write: with offsets of eight hex digits and
# pages of 4096 bytes, a page is its line's first five digits.
ten_pages=$(awk '{ seen[substr($1, 1, 5)] = 1 } END { for (p in seen) n++; print n }' "$work/ten.txt")

if [[ $have_strace -eq 1 ]]; then
    echo "Tracing writes and syncs ($pairs rounds)..."
    if [[ -n "$old_tool" ]]; then
        read -r old_written _ < <(trace_run "$work/old.bin" "$old_tool" "$work/old.bin" <"$work/ten.txt")
    fi
    # The syncs of the ten lines and of the heavy list, beside dd writing the
    # same file in place and waiting for it the same way, in rounds.
    : >"$work/syncs"
    for ((i = 0; i < pairs; i++)); do
        read -r ten_written ten_sync < <(trace_run "$work/tool.bin" "$tool" "$work/tool.bin" <"$work/ten.txt")
        read -r hv_written hv_sync < <(trace_run "$work/tool.bin" "$tool" "$work/tool.bin" <"$work/many.txt")
        start=$EPOCHREALTIME
        read -r dd_written dd_sync < <(trace_run "$work/tool.bin" dd if="$work/tool.bin" of="$work/tool.bin" \
            bs=4M conv=notrunc,fdatasync status=none)
        stop=$EPOCHREALTIME
        echo "$ten_sync $hv_sync $dd_sync $(awk -v a="$start" -v b="$stop" 'BEGIN { print b - a }')" >>"$work/syncs"
    done
    # For each column: the median, then the smallest and largest.
    read -r ten_sync ten_sync_lo ten_sync_hi hv_sync hv_sync_lo hv_sync_hi dd_sync _ _ dd_whole _ _ < <(awk "$median_awk"'
        { for (c = 1; c <= NF; c++) t[c, NR] = $c; columns = NF }
        END {
            for (c = 1; c <= columns; c++) {
                for (r = 1; r <= NR; r++) v[r] = t[c, r]
                m = median(v, NR)
                printf "%.4f %.4f %.4f ", m, v[1], v[NR]
            }
            print ""
        }' "$work/syncs")
fi

# --- Instructions, from callgrind -------------------------------------------------------
# User-space instructions of a whole run: the reader, the stores and the
# rewrite's planning. The sync's waiting is not among them.
count_instructions() {
    cp "$work/counted.bin" "$work/counting.bin"
    if ! valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" --log-file="$work/callgrind.log" \
        "$1" "$work/counting.bin" <"$work/counted.txt" >/dev/null 2>&1; then
        echo "failed"
        return
    fi
    awk '/Collected :/ { printf "%.1f M\n", $NF / 1e6 }' "$work/callgrind.log"
}
# The three functions that cost the most in the last count, in millions: the
# reader's scan (feed_bytes, which holds the batch's stores where the
# compiler puts them inline), the stores and the rewrite's overlay.
top_functions() {
    command -v callgrind_annotate >/dev/null || return 0
    callgrind_annotate "$work/callgrind.out" 2>/dev/null | awk '
        /file:function/ { listing = 1; next }
        listing && /^ *[0-9,]+ / && shown < 3 {
            count = $1; gsub(/,/, "", count)
            name = $0; sub(/^[^:]*:/, "", name); gsub(/\(anonymous namespace\)::/, "", name)
            sub(/\(.*/, "", name); while (gsub(/<[^<>]*>/, "", name)) {}; sub(/.*::/, "", name)
            printf "%s%s %.1f M", (shown ? ", " : ""), name, count / 1e6
            shown++
        }
        END { if (shown) print "" }'
}
if command -v valgrind >/dev/null; then
    echo "Counting instructions..."
    instructions=$(count_instructions "$tool")
    functions=$(top_functions)
    old_instructions=""
    old_functions=""
    if [[ -n "$old_tool" ]]; then
        old_instructions=$(count_instructions "$old_tool")
        old_functions=$(top_functions)
    fi
else
    instructions="not counted: valgrind is not installed"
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
echo
[[ $smoke -eq 1 ]] && echo "SMOKE RUN: tiny data and two rounds; these figures mean nothing."
echo "quorvane against its peers: median of $pairs alternating rounds after a warm-up round, timed by $timer"
machine_line
tmpfs_note
row() { printf '%-58s %9.4fs %9.4fs %8.4f  (%.4f-%.4f)\n' "$@"; }
printf '%-58s %10s %10s %8s  %s\n' "" "quorvane" "peer" "ratio" "(min-max of rounds)"
row "10 lines on $big_label, sync included (peer: the load alone)" "$ten_tool" "$ten_load" "$r_load" "$r_load_lo" "$r_load_hi"
row "10 lines on $big_label (peer: cat FILE > /dev/null)" "$ten_tool_c" "$ten_cat" "$r_cat" "$r_cat_lo" "$r_cat_hi"
if [[ -n "$old_tool" ]]; then
    row "  before: 10 lines (peer: its own load alone)" "$old_ten" "$old_load" "$o_load" "$o_load_lo" "$o_load_hi"
    row "  before: 10 lines (peer: cat FILE > /dev/null)" "$old_ten_c" "$old_cat" "$o_cat" "$o_cat_lo" "$o_cat_hi"
fi
row "10 lines on $big_label (peer: dd rewriting the file)" "$rw_tool" "$rw_peer" "$rw_ratio" "$rw_lo" "$rw_hi"
row "$lines_label on $big_label, sync included (peer: xxd -r)" "$hv_tool" "$hv_peer" "$hv_ratio" "$hv_lo" "$hv_hi"
if [[ -n "$old_tool" ]]; then
    row "  before: $lines_label (peer: xxd -r)" "$hv_old" "$hv_peer" "$hv_old_ratio" "$hv_old_lo" "$hv_old_hi"
fi
if [[ $have_strace -eq 1 ]]; then
    printf '%-58s %s bytes (bound: %s pages = %s bytes)%s\n' "bytes written to the file, 10 lines" "$ten_written" \
        "$ten_pages" "$((ten_pages * page_bytes))" "${old_written:+; before: $old_written bytes}"
    printf '%-58s %.4fs (%.4f-%.4f of rounds)\n' "the sync of those 10 lines (fdatasync)" \
        "$ten_sync" "$ten_sync_lo" "$ten_sync_hi"
    printf '%-58s %.4fs (%.4f-%.4f of rounds), after writing %.1f MiB\n' "the sync of $lines_label (fdatasync)" \
        "$hv_sync" "$hv_sync_lo" "$hv_sync_hi" "$(awk -v b="$hv_written" 'BEGIN { print b / 1048576 }')"
    printf '%-58s %.4fs, of which its fdatasync %.4fs\n' "dd conv=fdatasync writing the same file in place" \
        "$dd_whole" "$dd_sync"
else
    printf '%-58s %s\n' "bytes written and the sync" "not measured: strace is not installed"
fi
printf '%-58s %s%s\n' "instructions (callgrind), $callgrind_label" "$instructions" \
    "${old_instructions:+; before: $old_instructions}"
if [[ -n "${functions:-}" ]]; then
    printf '%-58s %s%s\n' "  of which" "$functions" "${old_functions:+; before: $old_functions}"
fi
printf '%-58s %s\n' "reader alone, random offsets (Google Benchmark)" "$reader_ns"
printf '%-58s %10s %10s %8s  %s\n' "" "make" "peer" "ratio" "(min-max of rounds)"
row "make, $mk_ten_lines differences in the last bytes (peer: cmp)" "$mk_ten" "$cmp_ten" "$mk_ten_ratio" \
    "$mk_ten_lo" "$mk_ten_hi"
row "make, $mk_many_lines differences on $big_label (peer: cmp -l)" "$mk_many" "$cmp_many" "$mk_many_ratio" \
    "$mk_many_lo" "$mk_many_hi"
printf '%-58s %9.4fs, %.4f of cmp -l\n' "  reading both files alone (cat A B > /dev/null)" "$cat_many" \
    "$(awk -v a="$cat_many" -v b="$cmp_many" 'BEGIN { print (b > 0 ? a / b : 0) }')"
printf '%-58s %s KiB\n' "peak resident set, 1 byte of a 4 KiB file" "$small_peak"
printf '%-58s %s KiB\n' "peak resident set, 10 lines on the $big_label file" "$big_peak"
