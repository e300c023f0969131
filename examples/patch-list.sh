#!/bin/sh
# The quorvane patch lines that turn one file into another, from `cmp -l`.
#
#   sh patch-list.sh FROM TO > fixes.txt    # the list that turns FROM into TO
#   sh patch-list.sh TO FROM > undo.txt     # the list that turns it back
#
# One line for each byte where the two files differ, in the order of the
# offsets, in the layout of fc /b and of `quorvane-list make FROM TO`:
# OFFSET: NEW OLD, TO's byte (which quorvane stores) and FROM's byte (which
# it passes over), so that quorvane-list can check the list against a file
# and turn it into its undo. Nothing when the files are the same. Make both
# lists before either file changes. Only the bytes that both files have
# are compared: for files of different lengths cmp reports the end of the
# shorter one on standard error, and the lists hold the differences before
# it. Offsets past 0xFFFFFFFF (a file over 4 GiB) do not fit eight digits.
#
# Needs cmp and any POSIX awk (mawk, gawk, busybox). Exit status 0 when the
# list is written, 2 for a wrong number of arguments or when cmp cannot read
# a file (it says why).

if [ $# -ne 2 ]; then
    echo "usage: sh patch-list.sh FROM TO > fixes.txt" >&2
    exit 2
fi

# cmp -l lists each differing byte as its offset counted from 1, in decimal,
# and the bytes of both files in octal. A POSIX shell keeps only the last
# status of a pipe, so cmp's (0 same, 1 different, 2 trouble) leaves through
# descriptor 3 while the list goes on to standard output through 4.
exec 4>&1
cmp_status=$(
    {
        {
            cmp -l -- "$1" "$2"
            echo $? >&3
        } | awk '
            function octal(s,   n, i) {
                for (i = 1; i <= length(s); i++) n = n * 8 + substr(s, i, 1)
                return n
            }
            { printf "%08X: %02X %02X\n", $1 - 1, octal($3), octal($2) }' >&4
    } 3>&1
) || exit 2
exec 4>&-
[ "$cmp_status" -le 1 ] || exit 2
