#!/bin/sh
# Each row of the two catalogues (src/control/messages.inc and
# src/list/list_messages.inc) holds the bytes that its comment says: the row
# that tests/message_row.sh makes of the comment's Japanese, with iconv, has
# the same escapes, its pieces joined. So the Japanese beside a row cannot
# drift from its bytes, and the script that makes new rows keeps working. A
# row whose comment spans lines (the list's usage) is passed over, saying so;
# the unit tests check its two forms against each other.
#   catalogue_rows.sh SOURCE_DIR
set -eu
source_dir=$1
# The host's own iconv: a cross build's tests point GCONV_PATH at the
# target's conversion modules, which the host's iconv cannot load.
unset GCONV_PATH
command -v iconv >/dev/null || { echo "catalogue rows: skipped: iconv is missing (Debian: libc-bin)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0 checked=0

# One record a row: ID, STREAM, the comment's text and the row's two forms,
# tab-separated; or "SPANS ID" for a row whose comment spans lines.
rows() { # CATALOGUE
    awk '
        /^\/\/ [A-Z0-9_]+: / { id = $2; sub(/:$/, "", id); text = $0; sub(/^\/\/ [A-Z0-9_]+: /, "", text); spans = 0; next }
        /^\/\// && id != "" { spans = 1; next }
        /^QUORVANE_MESSAGE\(/ {
            row = $0; sub(/^QUORVANE_MESSAGE\(/, "", row); split(row, head, /, */)
            getline shift_jis; getline utf8
            if (head[1] != id) { print "NOCOMMENT\t" head[1]; id = ""; next }
            if (spans) print "SPANS\t" id
            else print id "\t" head[2] "\t" text "\t" shift_jis "\t" utf8
            id = ""
        }
    ' "$1"
}

# The row's literals with their pieces joined and the indent and the
# closing comma or parenthesis taken off.
joined() {
    sed 's/^ *//; s/[,)]$//; s/" "//g'
}

for catalogue in src/control/messages.inc src/list/list_messages.inc; do
    rows "$source_dir/$catalogue" > "$work/rows"
    [ -s "$work/rows" ] || { echo "catalogue rows: $catalogue has no rows" >&2; exit 1; }
    while IFS='	' read -r id stream text shift_jis utf8; do
        case $id in
            SPANS) echo "catalogue rows: ${stream}: its comment spans lines; passed over"; continue ;;
            NOCOMMENT)
                echo "catalogue rows: $catalogue: the row $stream has no comment \"// $stream: Japanese\" above it" >&2
                failures=$((failures + 1)); continue ;;
        esac
        checked=$((checked + 1))
        sh "$source_dir/tests/message_row.sh" "$id" "$stream" "$text" > "$work/made"
        sed -n 3p "$work/made" | joined > "$work/made_shift_jis"
        sed -n 4p "$work/made" | joined > "$work/made_utf8"
        printf '%s\n' "$shift_jis" | joined > "$work/shift_jis"
        printf '%s\n' "$utf8" | joined > "$work/utf8"
        if ! cmp -s "$work/made_shift_jis" "$work/shift_jis"; then
            echo "catalogue rows: $catalogue: $id: the Shift-JIS bytes are not the comment's text \"$text\"" >&2
            failures=$((failures + 1))
        fi
        if ! cmp -s "$work/made_utf8" "$work/utf8"; then
            echo "catalogue rows: $catalogue: $id: the UTF-8 bytes are not the comment's text \"$text\"" >&2
            failures=$((failures + 1))
        fi
    done < "$work/rows"
done

if [ $failures -gt 0 ]; then
    echo "catalogue rows: $failures difference(s); tests/message_row.sh ID STREAM 'TEXT' makes a row from its text" >&2
    exit 1
fi
echo "catalogue rows: $checked rows hold the bytes of the Japanese beside them"
