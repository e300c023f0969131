#!/usr/bin/env bash
# Checks that built binaries of the tool carry the hardening that
# cmake/hardening.cmake asks for. Debian's hardening-check misreads a static
# PIE, so this reads the headers, symbols and code with binutils instead.
#
#   .ci/hardening.sh PATH...
#
# A PATH that is a build folder (Ninja) is checked twice over: the compile
# and link commands of the tool, which show the flags that leave no mark in
# this code (fortified functions: the tool makes no call whose buffer size
# the compiler knows, so none becomes a __*_chk call), and then the
# executable in it. A PATH that is a file is checked as an executable alone:
# for a stripped one (as the packages hold) only what its headers show.
#
# Linux (ELF): a static PIE (type DYN, no interpreter, no NEEDED), GNU_RELRO
# with BIND_NOW, a stack that cannot execute; with symbols, stack canaries in
# the tool's functions and, on x86-64, an endbr64 at the start of each global
# one. Windows (PE): ASLR and DEP come from .ci/windows-exe.py; here, with
# symbols, stack canaries in the tool's functions. Needs binutils; on the
# first fault it says what is missing and exits with status 1.
set -euo pipefail

fail() {
    echo "hardening.sh: FAILED: $*" >&2
    exit 1
}

# Every compile of the tool's own sources, and its link, from Ninja.
check_build_commands() { # FOLDER
    local folder=$1 commands compiles link flag
    commands=$(ninja -C "$folder" -t commands quorvane 2>/dev/null) || fail "$folder: ninja cannot list the tool's commands"
    compiles=$(grep -E -- ' -c [^ ]*/src/' <<< "$commands" || true)
    [[ -n "$compiles" ]] || fail "$folder: no compile of src/ among the tool's commands"
    link=$(grep -E -- ' -o quorvane(\.exe)? ' <<< "$commands" || true)
    [[ -n "$link" ]] || fail "$folder: no link of the tool among its commands"

    local wanted=(-fstack-protector-strong -Wformat -Werror=format-security)
    if [[ -f "$folder/quorvane.exe" ]]; then
        grep -q -- '-fstack-protector-strong' <<< "$link" \
            || fail "$folder: the link lacks -fstack-protector-strong, which brings mingw-w64's libssp"
    else
        wanted+=(-fstack-clash-protection '-D_FORTIFY_SOURCE=[23]')
        # Control-flow protection exists on x86 only.
        if readelf -hW "$folder/quorvane" | grep -qE 'Machine:.*(X86-64|80386)'; then
            wanted+=(-fcf-protection)
        fi
        grep -q -- '-z,relro,-z,now' <<< "$link" || fail "$folder: the link lacks -z relro -z now"
    fi
    while read -r line; do
        for flag in "${wanted[@]}"; do
            grep -qE -- " $flag( |$)" <<< "$line" \
                || fail "$folder: a compile lacks $flag: $line"
        done
    done <<< "$compiles"
    echo "hardening.sh: $folder: the tool is compiled with ${wanted[*]//\[23\]/2 or 3}"
}

# The tool's functions (namespace quorvane; 32-bit Windows puts a _ before
# each name) that check a stack canary, one a line; none for a stripped file.
functions_with_canary() { # FILE
    objdump -d --no-show-raw-insn "$1" | awk '
        /^[0-9a-f]+ <.*>:$/ { name = ($2 ~ /^<_?_ZN8quorvane/) ? $2 : ""; next }
        name != "" && /call.*<_*stack_chk_fail/ { print name; name = "" }'
}

check_elf() { # FILE
    local file=$1 header program dynamic
    header=$(readelf -hW "$file")
    program=$(readelf -lW "$file")
    dynamic=$(readelf -dW "$file")
    grep -q 'Type:[[:space:]]*DYN' <<< "$header" || fail "$file is not position-independent (type DYN)"
    ! grep -q 'INTERP' <<< "$program" || fail "$file has an interpreter: not a static PIE"
    ! grep -q '(NEEDED)' <<< "$dynamic" || fail "$file needs shared libraries: not a static PIE"
    grep -q 'GNU_RELRO' <<< "$program" || fail "$file has no GNU_RELRO segment"
    grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<< "$dynamic" || fail "$file is not bound now (BIND_NOW)"
    grep -qE 'GNU_STACK.* RW  ' <<< "$program" || fail "$file has an executable stack"
    local said="static PIE, RELRO, BIND_NOW, no executable stack"

    if readelf -SW "$file" | grep -q ' \.symtab '; then
        local canaries
        canaries=$(functions_with_canary "$file")
        [[ -n "$canaries" ]] || fail "$file: no function of the tool checks a stack canary"
        said+=", stack canaries in $(wc -l <<< "$canaries") of the tool's functions"
        if grep -q 'X86-64' <<< "$header"; then
            # Every function that may be reached indirectly starts with endbr64
            # (-fcf-protection); local ones need not.
            local missing
            missing=$(objdump -d --no-show-raw-insn "$file" | awk -v globals="$(
                readelf -sW "$file" | awk '$4 == "FUNC" && $5 == "GLOBAL" && ($8 ~ /^_ZN8quorvane/ || $8 == "main") { print $8 }' | tr '\n' ' ')" '
                BEGIN { split(globals, list, " "); for (i in list) wanted["<" list[i] ">:"] = 1 }
                /^[0-9a-f]+ <.*>:$/ { name = ($2 in wanted) ? $2 : ""; next }
                name != "" && NF >= 2 { if ($2 != "endbr64") print name; name = "" }')
            [[ -z "$missing" ]] || fail "$file: these functions do not start with endbr64: $missing"
            said+=", endbr64 on each global one"
        fi
    else
        said+=" (stripped: no symbols to look for canaries in)"
    fi
    # The whole binary is marked for IBT and shadow stacks only when every
    # object in it is; Debian 12's static C library is not, so this is said
    # and not required.
    if readelf -nW "$file" | grep -q 'x86 feature: IBT, SHSTK'; then
        said+=", marked IBT and SHSTK"
    elif grep -q 'X86-64' <<< "$header"; then
        said+=", not marked IBT and SHSTK as a whole (the static C library is not)"
    fi
    echo "hardening.sh: $file: $said"
}

check_pe() { # FILE
    local file=$1 said
    if [[ "$(objdump -f "$file")" != *pei-* ]]; then
        fail "$file: objdump cannot read it as a PE file"
    fi
    if [[ -n "$(objdump -t "$file" 2>/dev/null | grep -m1 '_ZN8quorvane' || true)" ]]; then
        local canaries
        canaries=$(functions_with_canary "$file")
        [[ -n "$canaries" ]] || fail "$file: no function of the tool checks a stack canary"
        said="stack canaries in $(wc -l <<< "$canaries") of the tool's functions"
    else
        said="stripped: no symbols to look for canaries in"
    fi
    echo "hardening.sh: $file: $said"
}

check_file() { # FILE
    local magic
    magic=$(head -c 4 "$1" | od -An -tx1 | tr -d ' \n')
    case $magic in
        7f454c46) check_elf "$1" ;;
        4d5a*) check_pe "$1" ;;
        *) fail "$1 is neither ELF nor PE" ;;
    esac
}

[[ $# -gt 0 ]] || { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
for path in "$@"; do
    if [[ -d "$path" ]]; then
        check_build_commands "$path"
        if [[ -f "$path/quorvane.exe" ]]; then
            check_file "$path/quorvane.exe"
        else
            check_file "$path/quorvane"
        fi
    else
        check_file "$path"
    fi
done
