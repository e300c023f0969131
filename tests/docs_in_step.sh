#!/bin/sh
# Keeps the English and the Japanese documents in step:
# - both READMEs and both man pages quote every message of the catalogue, as
#   the catalogue itself gives it (CATALOGUE_TEXTS, built from
#   tests/catalogue_texts.cpp, prints each one with F for the file name and N
#   for the number);
# - the error-code tables of both READMEs (those headed Linux and Windows)
#   list the same codes, and the code lists of the two Windows READMEs
#   (packaging/README-windows.txt and README-ja.txt) the same Windows codes;
# - the four READMEs list the same traps, in the same order, each with the
#   same example lines;
# - every command block of README.md that a test runs (a marker comment
#   "The block below is run by tests/..." or "The two blocks below ...") is
#   in README.ja.md too, the same but for its comments;
# - the two man pages have as many sections, and each README names the other
#   in its first lines.
#   docs_in_step.sh CATALOGUE_TEXTS SOURCE_DIR [LAUNCHER]
# LAUNCHER, when given, starts CATALOGUE_TEXTS: the words of the emulator
# command (qemu and its options) for a build for another processor.
set -eu
catalogue_texts=$1 source_dir=$2 launcher=${3:-}
readme_en="$source_dir/README.md"
readme_ja="$source_dir/README.ja.md"
windows_en="$source_dir/packaging/README-windows.txt"
windows_ja="$source_dir/packaging/README-ja.txt"
man_en="$source_dir/man/quorvane.1"
man_ja="$source_dir/man/ja/quorvane.1"
# Bytes are compared as bytes: the Japanese text is UTF-8 in every file.
export LC_ALL=C

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    printf 'documents in step: %s\n' "$*" >&2
    failures=$((failures + 1))
}

for document in "$readme_en" "$readme_ja" "$man_en" "$man_ja" "$windows_en" "$windows_ja"; do
    [ -f "$document" ] || { echo "documents in step: $document is missing" >&2; exit 1; }
done

# --- Every message, as the catalogue gives it -----------------------------------

$launcher "$catalogue_texts" > "$work/catalogue" ||
    { echo "documents in step: $catalogue_texts failed" >&2; exit 1; }
[ "$(wc -l < "$work/catalogue")" -ge 13 ] ||
    { echo "documents in step: $catalogue_texts printed fewer than the 13 messages" >&2; exit 1; }

# A man page as the text its macros make, one output line per input line:
# the alternating-font macros (.BI, .IB, .BR, ...) join their arguments, the
# others (.B, .I, .TP, ...) separate them by a blank; font changes, \& and
# the escapes for - ' \ and a blank become the characters they print.
# \[uXXXX] is left as written: the catalogue's lines carry that form too.
render_man() { # PAGE
    awk '
        function unescape(s) {
            gsub(/\\f[BIRP]/, "", s)
            gsub(/\\&/, "", s)
            gsub(/\\-/, "-", s)
            gsub(/\\\(aq/, "\047", s)
            gsub(/\\ /, " ", s)
            gsub(/\\e/, "\\", s)
            return s
        }
        # The arguments of a macro line, quotes removed, joined by SEP.
        function arguments(s, sep,   out, word, n, i, c, quoted, started) {
            out = ""; word = ""; n = 0; quoted = 0; started = 0
            for (i = 1; i <= length(s); i++) {
                c = substr(s, i, 1)
                if (c == "\"") { quoted = !quoted; started = 1; continue }
                if (!quoted && (c == " " || c == "\t")) {
                    if (started) { out = out (n++ ? sep : "") word; word = ""; started = 0 }
                    continue
                }
                word = word c; started = 1
            }
            if (started) out = out (n++ ? sep : "") word
            return out
        }
        /^\.\\"/ { next }
        /^[.\047]/ {
            macro = $1; rest = $0
            sub(/^[.\047][^ \t]*[ \t]*/, "", rest)
            if (macro ~ /^\.(BI|IB|BR|RB|IR|RI)$/) print unescape(arguments(rest, ""))
            else print unescape(arguments(rest, " "))
            next
        }
        { print unescape($0) }
    ' "$1"
}
render_man "$man_en" > "$work/man_en.txt"
render_man "$man_ja" > "$work/man_ja.txt"

while IFS='	' read -r text escaped; do
    for document in "$readme_en" "$readme_ja"; do
        grep -qF -- "$text" "$document" || fail "${document#"$source_dir"/} does not quote the message: $text"
    done
    for page in en ja; do
        if ! grep -qF -- "$text" "$work/man_$page.txt" && ! grep -qF -- "$escaped" "$work/man_$page.txt"; then
            if [ $page = en ]; then name=$man_en; else name=$man_ja; fi
            fail "${name#"$source_dir"/} does not quote the message: $text"
        fi
    done
done < "$work/catalogue"

# --- The error-code tables ------------------------------------------------------

# The codes of each table whose header's first cell is Linux or Windows, as
# "Linux 2" lines, sorted; a row's first cell holds one code or several.
code_tables() { # README
    awk '
        function first_cell(line,   cell) {
            cell = line
            sub(/^\|[ \t]*/, "", cell)
            sub(/[ \t]*\|.*$/, "", cell)
            return cell
        }
        !/^\|/ { table = ""; in_table = 0; next }
        !in_table { in_table = 1; cell = first_cell($0); table = (cell == "Linux" || cell == "Windows") ? cell : ""; next }
        # A row may name several codes: "6, 87". (No group with * here: mawk
        # 1.3.4 matches such a group at the end only once or more.)
        table != "" {
            cell = first_cell($0)
            if (cell !~ /^[0-9][0-9, \t]*$/ || cell !~ /[0-9]$/) next
            n = split(cell, codes, /[ \t]*,[ \t]*/)
            for (i = 1; i <= n; i++) print table, codes[i]
        }
    ' "$1" | sort -k1,1 -k2,2n
}
code_tables "$readme_en" > "$work/codes_en"
code_tables "$readme_ja" > "$work/codes_ja"
[ -s "$work/codes_en" ] || fail "README.md has no error-code table headed Linux or Windows"
if ! cmp -s "$work/codes_en" "$work/codes_ja"; then
    fail "the error-code tables of README.md and README.ja.md list other codes (< English, > Japanese):
$(diff "$work/codes_en" "$work/codes_ja" | grep '^[<>]')"
fi

# The codes of a Windows README's list, as "Windows 2" lines, sorted: the
# lines "   N  text" below its heading, up to the end of the file.
windows_codes() { # README HEADING
    awk -v heading="$2" '
        $0 == heading { listing = 1; next }
        listing && /^ *[0-9]+  +[^ ]/ { print "Windows", $1 }
    ' "$1" | sort -k2,2n
}
windows_codes "$windows_en" "Error codes" > "$work/codes_windows_en"
windows_codes "$windows_ja" "よく出るエラーコード" > "$work/codes_windows_ja"
grep '^Windows ' "$work/codes_en" > "$work/codes_readme_windows" || true
[ -s "$work/codes_windows_en" ] || fail "packaging/README-windows.txt has no code list under the heading Error codes"
if ! cmp -s "$work/codes_windows_en" "$work/codes_windows_ja"; then
    fail "the code lists of packaging/README-windows.txt and README-ja.txt differ (< English, > Japanese):
$(diff "$work/codes_windows_en" "$work/codes_windows_ja" | grep '^[<>]')"
fi
if ! cmp -s "$work/codes_readme_windows" "$work/codes_windows_en"; then
    fail "the Windows codes of README.md and packaging/README-windows.txt differ (< README.md, > README-windows.txt):
$(diff "$work/codes_readme_windows" "$work/codes_windows_en" | grep '^[<>]')"
fi

# --- The traps --------------------------------------------------------------------

# The traps of a README, one line a trap, in order: the example lines that
# its text quotes ("Checksum: 3A", "00000010:0x7F"), with the quotes, backticks
# and a closing full stop taken off. The list starts at the line matching
# START and ends at the first blank line or heading after its first item.
traps() { # README START
    awk -v start="$2" '
        function flush(   text, examples, ok) {
            if (item == "") return
            text = item
            gsub(/[`"]|\343\200\214|\343\200\215/, " ", text)
            examples = ""
            while (match(text, /[0-9A-Za-z+-][0-9A-Za-z+-][0-9A-Za-z+-][0-9A-Za-z+-][0-9A-Za-z+-][0-9A-Za-z+-][0-9A-Za-z+-][0-9A-Za-z+-]: ?[0-9A-Za-z.]+/)) {
                example = substr(text, RSTART, RLENGTH)
                sub(/\.$/, "", example)
                examples = examples " " example
                text = substr(text, RSTART + RLENGTH)
            }
            print "trap" examples
            item = ""
        }
        !listing && $0 ~ start { listing = 1; next }
        !listing { next }
        /^#/ || (/^[ \t]*$/ && seen) { flush(); exit }
        /^- / { flush(); item = $0; seen = 1; next }
        item != "" { item = item " " $0 }
        END { flush() }
    ' "$1"
}
traps "$readme_en" '^### Traps' > "$work/traps_readme_en"
traps "$readme_ja" '^### 罠' > "$work/traps_readme_ja"
traps "$windows_en" '^Traps' > "$work/traps_windows_en"
traps "$windows_ja" '^次の罠' > "$work/traps_windows_ja"
[ -s "$work/traps_readme_en" ] || fail "README.md has no traps under the heading ### Traps"
for pair in readme_ja:README.ja.md windows_en:packaging/README-windows.txt windows_ja:packaging/README-ja.txt; do
    if ! cmp -s "$work/traps_readme_en" "$work/traps_${pair%%:*}"; then
        fail "the traps of README.md and ${pair#*:} differ, one line a trap with its example lines (< README.md, > ${pair#*:}):
$(diff "$work/traps_readme_en" "$work/traps_${pair%%:*}" | grep '^[<>]')"
    fi
done

# --- The command blocks that README.md's tests run ----------------------------------

# Every fenced block of a README into its own file BLOCKS/N, comments taken out
# (a line that is only a comment goes, a comment after a blank is cut), so that
# a block may say in Japanese what the English one says in English.
split_blocks() { # README FOLDER [MARKED]
    mkdir -p "$2"
    awk -v dir="$2" -v marked_only="${3:-}" '
        function count_word(w) {
            if (w == "block" || w == "one") return 1
            if (w == "two") return 2
            if (w == "three") return 3
            if (w == "four") return 4
            if (w == "five") return 5
            return 0
        }
        /^<!--.* below (is|are) run by tests\// {
            line = tolower($0)
            sub(/^.*<!--[ \t]*the[ \t]+/, "", line)
            split(line, words, /[ \t]+/)
            pending += count_word(words[1])
            next
        }
        !inside && /^```/ {
            inside = 1; n++
            keep = !marked_only || pending > 0
            if (pending > 0) pending--
            file = dir "/" n
            if (keep) print $0 > file
            next
        }
        inside && /^```$/ { inside = 0; if (keep) { print $0 > file; close(file) } next }
        inside && keep {
            line = $0
            if (line ~ /^[ \t]*#/) next
            sub(/[ \t]+#.*$/, "", line)
            sub(/[ \t]+$/, "", line)
            print line > file
        }
    ' "$1"
}
split_blocks "$readme_en" "$work/blocks_en" marked
split_blocks "$readme_ja" "$work/blocks_ja"
if [ -z "$(ls "$work/blocks_en")" ]; then
    fail "README.md marks no block as run by a test"
fi
for block in "$work/blocks_en"/*; do
    [ -e "$block" ] || continue
    found=no
    for candidate in "$work/blocks_ja"/*; do
        if [ -e "$candidate" ] && cmp -s "$block" "$candidate"; then
            found=yes
            break
        fi
    done
    [ $found = yes ] || fail "README.ja.md lacks this block of README.md, which a test runs:
$(cat "$block")"
done

# --- Sections and links ---------------------------------------------------------------

sections_en=$(grep -c '^\.SH ' "$man_en")
sections_ja=$(grep -c '^\.SH ' "$man_ja")
[ "$sections_en" -eq "$sections_ja" ] ||
    fail "man/quorvane.1 has $sections_en sections, man/ja/quorvane.1 $sections_ja"
head -n 5 "$readme_ja" | grep -qF '(README.md)' || fail "README.ja.md does not link to README.md in its first lines"
head -n 5 "$readme_en" | grep -qF '(README.ja.md)' || fail "README.md does not link to README.ja.md in its first lines"

if [ $failures -gt 0 ]; then
    echo "documents in step: $failures difference(s); a change to what users read is made in both languages" >&2
    exit 1
fi
echo "documents in step: $(wc -l < "$work/catalogue") messages in both READMEs and man pages, the same error codes (also in both Windows READMEs), the same $(wc -l < "$work/traps_readme_en") traps in all four READMEs, $(ls "$work/blocks_en" | wc -l) tested block(s) of README.md in README.ja.md"
