#!/bin/sh
# Keeps the English and the Japanese documents in step:
# - both READMEs and both man pages quote every message of the catalogue, as
#   the catalogue itself gives it (CATALOGUE_TEXTS, built from
#   tests/catalogue_texts.cpp, prints each one with F for the file name and N
#   for the number);
# - the error-code tables of both READMEs (those headed Linux) list the same
#   codes, and so do both man pages' Linux lists; the Windows codes of
#   docs/windows.md's table, of the two Windows READMEs
#   (packaging/README-windows.txt and README-ja.txt) and of both man pages
#   are the same;
# - the four READMEs list the same traps, in the same order, each with the
#   same example lines;
# - the limits of both READMEs are as many, each naming the same figures in
#   the same order;
# - both READMEs link to the same files, and each of them exists;
# - every command block of README.md that a test runs (a marker comment
#   "The block below is run by tests/..." or "The two blocks below ...") is
#   in README.ja.md too, the same but for its comments;
# - the list sections of both READMEs quote the same commands, messages and
#   figures in backticks, and give each verb the same exit statuses;
# - the English and the Japanese man page of each program (quorvane,
#   quorvane-list) have as many sections, and each README names the other
#   in its first lines.
#   docs_in_step.sh CATALOGUE_TEXTS SOURCE_DIR [LAUNCHER]
# LAUNCHER, when given, starts CATALOGUE_TEXTS: the words of the emulator
# command (qemu and its options) for a build for another processor.
set -eu
catalogue_texts=$1 source_dir=$2 launcher=${3:-}
readme_en="$source_dir/README.md"
readme_ja="$source_dir/README.ja.md"
windows_en="$source_dir/packaging/README-windows.txt"
windows_doc="$source_dir/docs/windows.md"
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

for document in "$readme_en" "$readme_ja" "$man_en" "$man_ja" "$windows_en" "$windows_ja" "$windows_doc"; do
    [ -f "$document" ] || { echo "documents in step: $document is missing" >&2; exit 1; }
done

# --- Every message, as the catalogue gives it -----------------------------------

message_count=$($launcher "$catalogue_texts" --count) && $launcher "$catalogue_texts" > "$work/catalogue" ||
    { echo "documents in step: $catalogue_texts failed" >&2; exit 1; }
[ "$(wc -l < "$work/catalogue")" -eq "$message_count" ] ||
    { echo "documents in step: $catalogue_texts printed $(wc -l < "$work/catalogue") lines for the $message_count messages of the catalogue" >&2; exit 1; }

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
code_tables "$windows_doc" > "$work/codes_windows_doc"
grep -q '^Linux ' "$work/codes_en" || fail "README.md has no error-code table headed Linux"
if ! cmp -s "$work/codes_en" "$work/codes_ja"; then
    fail "the error-code tables of README.md and README.ja.md list other codes (< English, > Japanese):
$(diff "$work/codes_en" "$work/codes_ja" | grep '^[<>]')"
fi
grep -q '^Windows ' "$work/codes_windows_doc" || fail "docs/windows.md has no error-code table headed Windows"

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
[ -s "$work/codes_windows_en" ] || fail "packaging/README-windows.txt has no code list under the heading Error codes"
if ! cmp -s "$work/codes_windows_en" "$work/codes_windows_ja"; then
    fail "the code lists of packaging/README-windows.txt and README-ja.txt differ (< English, > Japanese):
$(diff "$work/codes_windows_en" "$work/codes_windows_ja" | grep '^[<>]')"
fi
if ! cmp -s "$work/codes_windows_doc" "$work/codes_windows_en"; then
    fail "the Windows codes of docs/windows.md and packaging/README-windows.txt differ (< docs/windows.md, > README-windows.txt):
$(diff "$work/codes_windows_doc" "$work/codes_windows_en" | grep '^[<>]')"
fi

# The codes of a man page's section HEADING (ERRORS, エラー), from its
# source: the tags of its first .TP list as "Linux N" lines; after its .PP,
# the Windows codes, either the tags of a second .TP list (the Japanese page)
# or, in running text, each figure that stands before "(" or before
# "and N (" (the English page), as "Windows N" lines.
man_codes() { # PAGE HEADING
    awk -v heading="$2" '
        /^\.SH / { if (section) exit; line = $0; sub(/^\.SH[ \t]+/, "", line); gsub(/"/, "", line); if (line == heading) { section = 1; system_name = "Linux" } next }
        !section { next }
        /^\.PP/ { system_name = "Windows"; next }
        /^\.TP/ { tag = 1; next }
        tag {
            tag = 0
            line = $0
            sub(/^\.[A-Z]+[ \t]*/, "", line)
            gsub(/"/, " ", line)
            n = split(line, codes, /[ ,]+/)
            for (i = 1; i <= n; i++) if (codes[i] ~ /^[0-9]+$/) print system_name, codes[i]
            next
        }
        system_name == "Windows" && !/^\./ { text = text " " $0 }
        END {
            while (match(text, /[ (][0-9]+ (\(|and [0-9]+ \()/)) {
                figure = substr(text, RSTART, RLENGTH)
                gsub(/[^0-9 ]/, " ", figure)
                n = split(figure, words, / +/)
                for (i = 1; i <= n; i++) if (words[i] ~ /^[0-9]+$/) print "Windows", words[i]
                text = substr(text, RSTART + RLENGTH)
            }
        }
    ' "$1" | sort -u | sort -k1,1 -k2,2n
}
man_codes "$man_en" ERRORS > "$work/man_codes_en"
man_codes "$man_ja" エラー > "$work/man_codes_ja"
grep '^Linux ' "$work/codes_en" > "$work/codes_readme_linux" || true
for page in en:man/quorvane.1 ja:man/ja/quorvane.1; do
    grep '^Linux ' "$work/man_codes_${page%%:*}" > "$work/man_linux" || true
    grep '^Windows ' "$work/man_codes_${page%%:*}" > "$work/man_windows" || true
    if ! cmp -s "$work/codes_readme_linux" "$work/man_linux"; then
        fail "the Linux codes of README.md and ${page#*:} differ (< README.md, > ${page#*:}):
$(diff "$work/codes_readme_linux" "$work/man_linux" | grep '^[<>]')"
    fi
    if ! cmp -s "$work/codes_windows_doc" "$work/man_windows"; then
        fail "the Windows codes of docs/windows.md and ${page#*:} differ (< docs/windows.md, > ${page#*:}):
$(diff "$work/codes_windows_doc" "$work/man_windows" | grep '^[<>]')"
    fi
done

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
traps "$readme_ja" '^### 注意点' > "$work/traps_readme_ja"
traps "$windows_en" '^Traps' > "$work/traps_windows_en"
traps "$windows_ja" '^注意点' > "$work/traps_windows_ja"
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

# --- The limits -------------------------------------------------------------------

# The items of a README's section HEADING, one line an item: the figures
# it names ("152807258", "146", "32"), in order. A figure is a run of digits
# that no letter or digit of the Latin alphabet touches on its left, so
# that "0x0F" gives none and "Windows 10 1607" gives 10 and 1607.
section_figures() { # README HEADING
    awk -v heading="$2" '
        function flush(   text, figures) {
            if (item == "") return
            text = " " item
            figures = ""
            while (match(text, /[^0-9A-Za-z.][0-9]+/)) {
                figures = figures " " substr(text, RSTART + 1, RLENGTH - 1)
                text = substr(text, RSTART + RLENGTH)
            }
            print "item" figures
            item = ""
        }
        $0 == heading { listing = 1; next }
        !listing { next }
        /^#/ { flush(); exit }
        /^- / { flush(); item = $0; next }
        /^[ \t]+[^ \t]/ && item != "" { item = item " " $0; next }
        /^[ \t]*$/ { next }
        { flush() }
        END { flush() }
    ' "$1"
}
section_figures "$readme_en" '## Limits' > "$work/limits_en"
section_figures "$readme_ja" '## 制限' > "$work/limits_ja"
[ -s "$work/limits_en" ] || fail "README.md has no list under the heading ## Limits"
if ! cmp -s "$work/limits_en" "$work/limits_ja"; then
    fail "the limits of README.md and README.ja.md differ, one line a limit with the figures it names (< English, > Japanese):
$(diff "$work/limits_en" "$work/limits_ja" | grep '^[<>]')"
fi

# --- Links --------------------------------------------------------------------------

# The files a README links to, sorted, the fragment taken off; links to
# a place on the web and within the page are left out, and so is the link
# of each README to the other.
links() { # README
    grep -o '\]([^)]*)' "$1" | sed 's/^](//; s/)$//; s/#.*$//' |
        grep -v -e '^$' -e '^[a-z]*:' -e '^README\.md$' -e '^README\.ja\.md$' | sort -u
}
links "$readme_en" > "$work/links_en"
links "$readme_ja" > "$work/links_ja"
if ! cmp -s "$work/links_en" "$work/links_ja"; then
    fail "README.md and README.ja.md link to other files (< English, > Japanese):
$(diff "$work/links_en" "$work/links_ja" | grep '^[<>]')"
fi
while read -r target; do
    [ -e "$source_dir/$target" ] || fail "README.md links to $target, which does not exist"
done < "$work/links_en"
while read -r target; do
    [ -e "$source_dir/$target" ] || fail "README.ja.md links to $target, which does not exist"
done < "$work/links_ja"

# --- The list section ---------------------------------------------------------------

# The section of a README on making, checking and undoing lists, outside its
# fenced blocks, as one text: what it quotes in backticks (commands, the
# messages, fc /b's two orders, offsets), sorted, one a line; and, per item
# of its list that starts with a verb in bold, the verb and the exit
# statuses it names ("status 1", 「終了ステータス1」, 「終了ステータスは0」).
list_section() { # README HEADING
    awk -v heading="$2" '
        $0 == heading { inside = 1; next }
        inside && /^## / { exit }
        inside && /^```/ { fenced = !fenced; next }
        inside && !fenced { print }
    ' "$1"
}
list_quotes() { # README HEADING
    list_section "$1" "$2" | tr '\n' ' ' | grep -o '`[^`]*`' | sort -u
}
# Each item ("- " and the lines indented under it) as one line first; the
# verb is the item's bold word, "call" for an item without one.
list_statuses() { # README HEADING
    list_section "$1" "$2" | awk '
        /^- / { if (item != "") print item; item = $0; next }
        /^  / && item != "" { item = item " " $0; next }
        { if (item != "") print item; item = "" }
        END { if (item != "") print item }
    ' | awk '
        {
            verb = "call"
            if (match($0, /^- \*\*[a-z]+\*\*/)) verb = substr($0, 5, RLENGTH - 6)
            text = $0; statuses = ""
            while (match(text, /([Ss]tatus |\343\202\271|\343\202\271\343\201\257)[0-2]([^0-9]|$)/)) {
                figure = substr(text, RSTART, RLENGTH)
                gsub(/[^0-2]/, "", figure)
                statuses = statuses " " substr(figure, 1, 1)
                text = substr(text, RSTART + RLENGTH)
            }
            print verb statuses
        }
    '
}
list_en='## Make a list, apply it, check it, undo it'
list_ja='## パッチリストを作る、適用する、確かめる、元に戻す'
list_quotes "$readme_en" "$list_en" > "$work/list_quotes_en"
list_quotes "$readme_ja" "$list_ja" > "$work/list_quotes_ja"
[ -s "$work/list_quotes_en" ] || fail "README.md has no section headed $list_en"
if ! cmp -s "$work/list_quotes_en" "$work/list_quotes_ja"; then
    fail "the list sections of README.md and README.ja.md quote other commands or messages (< English, > Japanese):
$(diff "$work/list_quotes_en" "$work/list_quotes_ja" | grep '^[<>]')"
fi
list_statuses "$readme_en" "$list_en" > "$work/list_statuses_en"
list_statuses "$readme_ja" "$list_ja" > "$work/list_statuses_ja"
grep -q '^make ' "$work/list_statuses_en" || fail "README.md's list section has no item for make"
if ! cmp -s "$work/list_statuses_en" "$work/list_statuses_ja"; then
    fail "the list sections of README.md and README.ja.md give other exit statuses, one line an item (< English, > Japanese):
$(diff "$work/list_statuses_en" "$work/list_statuses_ja" | grep '^[<>]')"
fi

# --- Sections and links ---------------------------------------------------------------

for pair in "$man_en:$man_ja" "$source_dir/man/quorvane-list.1:$source_dir/man/ja/quorvane-list.1"; do
    english=${pair%%:*} japanese=${pair#*:}
    [ "$(grep -c '^\.SH ' "$english")" -eq "$(grep -c '^\.SH ' "$japanese")" ] ||
        fail "${english#"$source_dir"/} has $(grep -c '^\.SH ' "$english") sections, ${japanese#"$source_dir"/} $(grep -c '^\.SH ' "$japanese")"
done
head -n 5 "$readme_ja" | grep -qF '(README.md)' || fail "README.ja.md does not link to README.md in its first lines"
head -n 5 "$readme_en" | grep -qF '(README.ja.md)' || fail "README.md does not link to README.ja.md in its first lines"

if [ $failures -gt 0 ]; then
    echo "documents in step: $failures difference(s); a change to what users read is made in both languages" >&2
    exit 1
fi
echo "documents in step: $(wc -l < "$work/catalogue") messages in both READMEs and man pages, the same error codes (READMEs, man pages, both Windows READMEs, docs/windows.md), the same $(wc -l < "$work/traps_readme_en") traps in all four READMEs, the same $(wc -l < "$work/limits_en") limits with their figures, the same $(wc -l < "$work/links_en") linked files, $(ls "$work/blocks_en" | wc -l) tested block(s) of README.md in README.ja.md, the same $(wc -l < "$work/list_quotes_en") quotations and the statuses of $(wc -l < "$work/list_statuses_en") items in the list sections"
