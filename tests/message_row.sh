#!/bin/sh
# Prints a catalogue row for a new message, ready to paste into
# src/control/messages.inc or src/list/list_messages.inc: the Japanese in a
# comment, then its Shift-JIS form (iconv's CP932) and its UTF-8 form as
# byte escapes. Each run of non-ASCII characters is one quoted string of
# escapes and each run of ASCII another, so that no ASCII letter can extend
# an escape.
#   message_row.sh ID STREAM TEXT
# STREAM is STANDARD_ERROR or STANDARD_OUTPUT; TEXT is the message without
# its line end (the row adds "\n"), with %s, %d or %x for its arguments:
#   tests/message_row.sh MSG_EMPTY_FILE STANDARD_ERROR 'ファイルが空です。name=%s'
set -eu
[ $# -eq 3 ] || { sed -n '2,11s/^# \{0,1\}//p' "$0" >&2; exit 2; }
id=$1 stream=$2 text=$3

# The bytes of TEXT and a line end in ENCODING as one C string literal
# broken into pieces. In Shift-JIS a byte of 0x81-0x9F or 0xE0-0xFC leads a
# character of two bytes, whose second may be ASCII; in UTF-8 every byte of
# a character past ASCII is 0x80 or more.
escaped() { # ENCODING
    printf '%s\n' "$text" | iconv -f UTF-8 -t "$1" | od -An -v -tu1 | awk -v encoding="$1" '
        { for (i = 1; i <= NF; i++) bytes[n++] = $i }
        END {
            out = ""; open = 0; wide = -1
            for (i = 0; i < n; i++) {
                b = bytes[i]; size = 1
                if (encoding == "CP932" && ((b >= 129 && b <= 159) || (b >= 224 && b <= 252))) size = 2
                is_wide = b >= 128
                if (is_wide != wide) { out = out (open ? "\" \"" : "\""); open = 1; wide = is_wide }
                for (k = 0; k < size; k++) {
                    c = bytes[i + k]
                    if (c >= 128 || k > 0) out = out sprintf("\\x%02x", c)
                    else if (c == 10) out = out "\\n"
                    else if (c == 34 || c == 92) out = out "\\" sprintf("%c", c)
                    else out = out sprintf("%c", c)
                }
                i += size - 1
            }
            print out "\""
        }'
}

shift_jis=$(escaped CP932)
utf8=$(escaped UTF-8)
printf '%s\n' "$text" | awk -v id="$id" 'NR == 1 { print "// " id ": " $0; next } { print "//" $0 }'
printf 'QUORVANE_MESSAGE(%s, %s,\n                 %s,\n                 %s)\n' "$id" "$stream" "$shift_jis" "$utf8"
