#!/bin/sh
# Runs examples/patch-list.sh, the script that the packages install for
# making patch lists from two files (`cmp -l` and awk), with each POSIX awk
# found here, on pairs of files made from the sample. The list must turn a
# copy of the original into the modified file and the undo list must turn it
# back, checked with cmp against bytes made by dd and head, not by the tool;
# and it must hold the very bytes that `quorvane-list make` writes. Also
# README.md's loop as printed (make, undo, check, apply, check, undo) with
# quorvane and quorvane-list on PATH, and the script's refusals: a wrong
# number of arguments and a file that cmp cannot read.
#   patch_list_recipe.sh TOOL SOURCE_DIR [LAUNCHER]
# quorvane-list is the one beside TOOL. LAUNCHER, when given, starts both
# (qemu for a build for another processor).
set -eu
tool=$1 source_dir=$2 launcher=${3:-}
case $tool in /*) ;; *) tool=$PWD/$tool ;; esac
case $source_dir in /*) ;; *) source_dir=$PWD/$source_dir ;; esac
readme="$source_dir/README.md"
script="$source_dir/examples/patch-list.sh"
list_tool=$(dirname "$tool")/quorvane-list

# Everything but the tool is the host's own: a cross build's tests point
# GCONV_PATH at the target's conversion modules, which the host's iconv
# cannot load.
unset GCONV_PATH

fail() {
    echo "patch list recipe: $*" >&2
    exit 1
}

[ -f "$script" ] || fail "no $script"
[ -x "$list_tool" ] || fail "no $list_tool beside the tool"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
for program in quorvane quorvane-list; do
    built=$tool
    [ "$program" = quorvane ] || built=$list_tool
    if [ -n "$launcher" ]; then
        printf '#!/bin/sh\nexec "%s" "%s" "$@"\n' "$launcher" "$built" > "$work/bin/$program"
        chmod +x "$work/bin/$program"
    else
        ln -s "$built" "$work/bin/$program"
    fi
done
# The sh block after the marker in the README: the loop, run as it stands
# with both programs on PATH, as after any install.
awk -v dir="$work" '
    /block below is run by tests\/patch_list_recipe.sh/ { marked = 1; next }
    marked && !inside && /^```sh$/ { inside = 1; next }
    inside && /^```$/ { exit }
    inside { print > (dir "/loop.sh") }
' "$readme"
[ -s "$work/loop.sh" ] || fail "found no sh block after the marker in $readme"
for call in 'quorvane-list make original.bin modified.bin > fixes.txt' 'quorvane-list undo < fixes.txt > undo.txt' \
    'quorvane-list check patched.bin < fixes.txt'; do
    grep -qF "$call" "$work/loop.sh" || fail "the loop in $readme no longer runs: $call"
done

# Writes BYTE (two hex digits) at decimal OFFSET of FILE, keeping its length.
put_byte() { # FILE OFFSET BYTE
    printf "\\$(printf %o "0x$3")" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# The pairs of files, each in a folder of its own as original.bin and modified.bin.
cases=
new_case() { # NAME
    mkdir "$work/$1"
    cases="$cases $1"
}

# The sample with its first and last bytes changed (the offset counted from 1
# must become 0), two bytes side by side, bytes to 0x00 and 0xFF, and octal
# values of one, two and three digits.
new_case sample
cp "$source_dir/examples/sample.bin" "$work/sample/original.bin"
cp "$work/sample/original.bin" "$work/sample/modified.bin"
put_byte "$work/sample/modified.bin" 0 FF
put_byte "$work/sample/modified.bin" 4 07
put_byte "$work/sample/modified.bin" 5 08
put_byte "$work/sample/modified.bin" 26 41
put_byte "$work/sample/modified.bin" 27 42
put_byte "$work/sample/modified.bin" 71 00

# The sample doubled twelve times, 294912 bytes: cmp pads the offsets to six
# columns, and offsets reach beyond four hexadecimal digits.
new_case large
cp "$source_dir/examples/sample.bin" "$work/large/original.bin"
i=0
while [ $i -lt 12 ]; do
    cat "$work/large/original.bin" "$work/large/original.bin" > "$work/large/doubled.bin"
    mv "$work/large/doubled.bin" "$work/large/original.bin"
    i=$((i + 1))
done
cp "$work/large/original.bin" "$work/large/modified.bin"
for offset in 0 1 9 65535 65536 99999 100000 294911; do
    put_byte "$work/large/modified.bin" $offset A5
done

# A modified copy 10 bytes longer: cmp reports the end of the shorter file on
# its standard error, and the lists hold the differences before it.
new_case longer
cp "$work/sample/original.bin" "$work/longer/original.bin"
cp "$work/sample/modified.bin" "$work/longer/modified.bin"
printf 'LONGER1234' >> "$work/longer/modified.bin"

# The same bytes twice: empty lists.
new_case same
cp "$work/sample/original.bin" "$work/same/original.bin"
cp "$work/sample/original.bin" "$work/same/modified.bin"

# Runs the tool on FILE with LIST as its input; checks the exit status and
# that it counted COUNT lines, or reported that nothing was rewritten.
apply_list() { # FOLDER FILE LIST COUNT
    (cd "$1" && LC_ALL=C "$work/bin/quorvane" "$2" < "$3" > tool.out 2> tool.err) ||
        fail "$1: quorvane $2 < $3 ended with status $?"
    if [ "$4" -gt 0 ]; then
        printf '書き換え箇所:%s\n' "$4" | iconv -f UTF-8 -t CP932 > "$1/count.expected"
        LC_ALL=C grep -qxF -f "$1/count.expected" "$1/tool.err" ||
            fail "$1: quorvane $2 < $3 did not count $4 lines: $(iconv -f CP932 < "$1/tool.err")"
    else
        printf 'どこも書き換えませんでした。\n正常終了。\n' | iconv -f UTF-8 -t CP932 > "$1/nothing.expected"
        cmp -s "$1/tool.out" "$1/nothing.expected" ||
            fail "$1: quorvane $2 < $3 should rewrite nothing: $(iconv -f CP932 < "$1/tool.out")"
    fi
}

# One run of the script and the lists' use, in a fresh copy of a case's
# folder, with the folder AWK_FOLDER (empty: the system's awk) first on PATH.
check_case() { # CASE AWK_NAME AWK_FOLDER
    name=$1 awk_name=$2 run_path="$work/bin:$3${3:+:}$PATH"
    dir="$work/run-$name-$awk_name"
    rm -rf "$dir"
    cp -R "$work/$name" "$dir"
    original_size=$(wc -c < "$dir/original.bin")
    modified_size=$(wc -c < "$dir/modified.bin")
    differing=$(cmp -l "$dir/original.bin" "$dir/modified.bin" 2>/dev/null | wc -l)

    (cd "$dir" && PATH=$run_path sh "$script" original.bin modified.bin > fixes.txt &&
        PATH=$run_path sh "$script" modified.bin original.bin > undo.txt) 2> "$dir/recipe.err" ||
        fail "$name with $awk_name: the script failed: $(cat "$dir/recipe.err")"
    if [ "$original_size" -ne "$modified_size" ]; then
        grep -q "EOF on original.bin" "$dir/recipe.err" ||
            fail "$name with $awk_name: cmp did not report the end of the shorter file: $(cat "$dir/recipe.err")"
    elif [ -s "$dir/recipe.err" ]; then
        fail "$name with $awk_name: the script wrote to standard error: $(cat "$dir/recipe.err")"
    fi

    for list in fixes.txt undo.txt; do
        lines=$(wc -l < "$dir/$list")
        [ "$lines" -eq "$differing" ] ||
            fail "$name with $awk_name: $list has $lines lines for $differing differing bytes"
        if grep -Evq '^[0-9A-F]{8}: [0-9A-F]{2} [0-9A-F]{2}$' "$dir/$list"; then
            fail "$name with $awk_name: $list holds lines that are not OFFSET: NEW OLD: $(grep -Ev '^[0-9A-F]{8}: [0-9A-F]{2} [0-9A-F]{2}$' "$dir/$list" | head -3)"
        fi
    done
    # The very lines of quorvane-list make, in both orders (its status tells
    # the lengths apart, which the lines do not depend on).
    (cd "$dir" && LC_ALL=C "$work/bin/quorvane-list" make original.bin modified.bin > made-fixes.txt 2> /dev/null ||
        true)
    (cd "$dir" && LC_ALL=C "$work/bin/quorvane-list" make modified.bin original.bin > made-undo.txt 2> /dev/null ||
        true)
    cmp -s "$dir/fixes.txt" "$dir/made-fixes.txt" ||
        fail "$name with $awk_name: the script's list differs from quorvane-list make's"
    cmp -s "$dir/undo.txt" "$dir/made-undo.txt" ||
        fail "$name with $awk_name: the script's undo list differs from quorvane-list make's in the other order"

    # The expected bytes, cut and joined by head and tail.
    head -c "$original_size" "$dir/modified.bin" > "$dir/expected-patched.bin"
    cp "$dir/original.bin" "$dir/expected-undone.bin"
    if [ "$modified_size" -gt "$original_size" ]; then
        tail -c +"$((original_size + 1))" "$dir/modified.bin" >> "$dir/expected-undone.bin"
    fi

    cp "$dir/original.bin" "$dir/patched.bin"
    apply_list "$dir" patched.bin fixes.txt "$differing"
    cmp "$dir/patched.bin" "$dir/expected-patched.bin" ||
        fail "$name with $awk_name: fixes.txt did not turn the original into the modified file"
    cp "$dir/modified.bin" "$dir/undone.bin"
    apply_list "$dir" undone.bin undo.txt "$differing"
    cmp "$dir/undone.bin" "$dir/expected-undone.bin" ||
        fail "$name with $awk_name: undo.txt did not turn the modified file back into the original"

    # The README's loop as printed, where the two files have one length as
    # its check with cmp assumes, and differ, so that the list fits.
    if [ "$original_size" -eq "$modified_size" ] && [ "$differing" -gt 0 ]; then
        rm -f "$dir/patched.bin" "$dir/fixes.txt" "$dir/undo.txt"
        (cd "$dir" && LC_ALL=C PATH=$run_path sh -eu "$work/loop.sh") > "$dir/loop.out" 2>&1 ||
            fail "$name with $awk_name: the README's loop failed: $(iconv -f CP932 < "$dir/loop.out")"
        cmp "$dir/patched.bin" "$dir/original.bin" ||
            fail "$name with $awk_name: after the README's loop the file is not the original again"
    fi
}

# The script's refusals, each with status 2 and no list: a wrong number of
# arguments (with its usage line), and a file that cmp cannot read (with
# cmp's message).
refusal() { # WHAT EXPECTED_ERROR ARGUMENTS...
    what=$1 expected=$2
    shift 2
    status=0
    (cd "$work/refusals" && sh "$script" "$@" > "$work/refused.out" 2> "$work/refused.err") || status=$?
    [ "$status" -eq 2 ] || fail "$what: status $status, expected 2"
    [ ! -s "$work/refused.out" ] || fail "$what: wrote a list: $(head -3 "$work/refused.out")"
    grep -q "$expected" "$work/refused.err" || fail "$what: standard error lacks '$expected': $(cat "$work/refused.err")"
}
mkdir "$work/refusals" "$work/refusals/folder"
cp "$work/sample/original.bin" "$work/sample/modified.bin" "$work/refusals/"
refusal "one argument" "^usage: sh patch-list.sh FROM TO" original.bin
refusal "three arguments" "^usage: sh patch-list.sh FROM TO" original.bin modified.bin modified.bin
refusal "a missing file" "missing.bin" original.bin missing.bin
refusal "a folder" "folder" folder original.bin

# The script promises any POSIX awk: the system's, and each other one found,
# gawk held to POSIX. Each runs as `awk` on PATH, as the script calls it.
awks="awk"
for candidate in mawk original-awk busybox gawk; do
    if command -v "$candidate" > /dev/null 2>&1; then
        awks="$awks $candidate"
    else
        echo "patch list recipe: $candidate is not installed here; the script runs without it"
    fi
done
for awk_name in $awks; do
    folder=
    if [ "$awk_name" != awk ]; then
        folder="$work/awk-$awk_name"
        mkdir "$folder"
        case $awk_name in
        busybox) printf '#!/bin/sh\nexec busybox awk "$@"\n' ;;
        gawk) printf '#!/bin/sh\nexec gawk --posix "$@"\n' ;;
        *) printf '#!/bin/sh\nexec %s "$@"\n' "$awk_name" ;;
        esac > "$folder/awk"
        chmod +x "$folder/awk"
    fi
    for name in $cases; do
        check_case "$name" "$awk_name" "$folder"
    done
done
echo "patch list recipe: lists and undo lists from examples/patch-list.sh, the same as quorvane-list make's, and README.md's loop, with:$awks"
