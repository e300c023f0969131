#!/bin/sh
# Finds the stray blanks that a line break leaves in Japanese text:
# - the Japanese man pages (the tool's and quorvane-list's), rendered as man renders it (groff -k -man -Tutf8)
#   on a line wide enough that no output line breaks, must show no blank
#   between two Japanese characters: groff makes a blank of every break
#   between two input lines of a paragraph, also after 。;
# - the Japanese man pages at 80 and 78 columns must break no quotation in 「」 but
#   after its own 、 or 。 and end no line in 「 or （;
# - packaging/README-ja.txt, plain text wrapped by hand, may break a
#   Japanese sentence only after 、 or 。, so that no word is cut in two and
#   no line starts with a particle;
# - README.ja.md must break no paragraph or list item beside a Japanese
#   character: a Markdown renderer shows that break as a blank as well.
#   japanese_line_breaks.sh SOURCE_DIR
# Exits 77 (a skip for ctest) when groff or perl is missing, saying which.
set -eu
source_dir=$1
man_pages_ja="man/ja/quorvane.1 man/ja/quorvane-list.1"
readme_ja="$source_dir/README.ja.md"
windows_ja="$source_dir/packaging/README-ja.txt"
for document in $(for page in $man_pages_ja; do echo "$source_dir/$page"; done) "$readme_ja" "$windows_ja"; do
    [ -f "$document" ] || { echo "Japanese line breaks: $document is missing" >&2; exit 1; }
done
for program in groff perl; do
    if ! command -v $program > /dev/null 2>&1; then
        echo "Japanese line breaks: skipped, $program is not installed"
        exit 77
    fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A Japanese character: the CJK punctuation, kana, CJK ideographs and the
# full-width forms (（）：, full-width letters and half-width katakana).
japanese='[\x{3000}-\x{30FF}\x{3400}-\x{4DBF}\x{4E00}-\x{9FFF}\x{F900}-\x{FAFF}\x{FF01}-\x{FF9F}]'

# Both Japanese man pages, the tool's and quorvane-list's, one after the other.
man_report="" quote_report=""
newline='
'
for page in $man_pages_ja; do
    # --- The man page as rendered ---------------------------------------------------

    # Without bold or underline overstrikes (-P-cbou), and on a line of 2000
    # characters, so that each paragraph comes out as one line.
    if ! groff -k -man -Tutf8 -P-cbou -rLL=2000n "$source_dir/$page" > "$work/man.txt" 2> "$work/groff.err"; then
        echo "Japanese line breaks: groff could not render $page:" >&2
        cat "$work/groff.err" >&2
        exit 1
    fi
    # Each blank between two Japanese characters, with ten characters either
    # side, and the source lines that make it: a line ending in the (up to)
    # four characters before the blank, followed by one starting with the four
    # after it, font escapes and a macro's name aside.
    page_report=$(PAGE="$page" JAPANESE="$japanese" perl -CSD -e '
        my $j = qr/$ENV{JAPANESE}/;
        my ($rendered, $source) = @ARGV;
        open(my $in, "<", $source) or die "$source: $!\n";
        my @lines = <$in>;
        chomp @lines;
        open($in, "<", $rendered) or die "$rendered: $!\n";
        while (my $line = <$in>) {
            chomp $line;
            while ($line =~ /(.{0,10}?($j)) +(($j).{0,10})/g) {
                my ($before, $after) = ($1, $3);
                pos($line) = $-[3];
                my $left = substr($before, -4);
                $left =~ s/^\s+//;
                my $right = substr($after, 0, 4);
                my @where;
                for my $n (0 .. $#lines - 1) {
                    my ($this, $next) = ($lines[$n], $lines[$n + 1]);
                    $this =~ s/\\f[BIRP]|\\&//g;
                    $next =~ s/^\.[A-Za-z]+\s+"?//;
                    $next =~ s/\\f[BIRP]|\\&//g;
                    push @where, "$ENV{PAGE}:" . ($n + 1)
                        if $this =~ /\Q$left\E\s*$/ && $next =~ /^\Q$right\E/;
                }
                my $at = @where ? join(", ", @where) : $ENV{PAGE};
                print "$at: a blank between Japanese characters in the rendered page: \x{300C}$before $after\x{300D}\n";
            }
        }
    ' "$work/man.txt" "$source_dir/$page")
    [ -z "$page_report" ] || man_report="$man_report${man_report:+$newline}$page_report"

    # --- The man page at 80 and 78 columns ----------------------------------------

    # As man shows it on a terminal of 80 or 78 columns (a line of 78 or 76): no quotation
    # in 「」, which holds a message or a name as one unit, may start on one line
    # and end on the next, and no line may end in 「 or （. A message wider
    # than the line (quorvane-list has some) is broken by the page itself,
    # after one of its own 、 or 。, and only there.
    for columns in 80 78; do
        groff -k -man -Tutf8 -P-cbou -rLL=$((columns - 2))n "$source_dir/$page" > "$work/man80.txt" 2> "$work/groff.err" || {
            echo "Japanese line breaks: groff could not render $page at $columns columns:" >&2
            cat "$work/groff.err" >&2
            exit 1
        }
        page_quotes=$(PAGE="$page" COLUMNS="$columns" perl -CSD -e '
            my $number = 0;
            while (my $line = <>) {
                chomp $line;
                $number++;
                my $open = 0;
                for my $c (split //, $line) {
                    $open++ if $c eq "\x{300C}";
                    $open-- if $c eq "\x{300D}" && $open > 0;
                }
                (my $shown = $line) =~ s/^\s+//;
                print "$ENV{PAGE} at $ENV{COLUMNS} columns, line $number: a quotation runs on to the next line: \x{300C}$shown\x{300D}\n"
                    if $open > 0 && $line !~ /[\x{3001}\x{3002}]\s*$/;
                print "$ENV{PAGE} at $ENV{COLUMNS} columns, line $number: the line ends in an opening bracket: \x{300C}$shown\x{300D}\n"
                    if $open == 0 && $line =~ /[\x{300C}\x{FF08}]\s*$/;
            }
        ' "$work/man80.txt")
        [ -z "$page_quotes" ] || quote_report="$quote_report${quote_report:+$newline}$page_quotes"
    done
done

# --- README.ja.md's paragraphs ------------------------------------------------------

# A line that continues the paragraph or list item of the line before it
# (not a blank line, a heading, a new list item, a table row, a fenced block
# or an HTML comment), where the character before the break or the first one
# after it is Japanese.
readme_report=$(JAPANESE="$japanese" perl -CSD -e '
    my $j = qr/$ENV{JAPANESE}/;
    my ($fenced, $previous, $number) = (0, "", 0);
    while (my $line = <>) {
        chomp $line;
        $number++;
        if ($line =~ /^\s*(```|~~~)/) { $fenced = !$fenced; $previous = ""; next }
        if ($fenced || $line =~ /^\s*$/ || $line =~ /^\s*(#|\||<!--|>)/) { $previous = ""; next }
        my $starts_item = $line =~ /^\s*([-*+]|[0-9]+[.)])\s/;
        if ($previous ne "" && !$starts_item) {
            (my $text = $line) =~ s/^\s+//;
            my ($left) = $previous =~ /(.)\s*$/;
            my ($right) = $text =~ /^(.)/;
            if ($left =~ $j || $right =~ $j) {
                my $end = substr($previous, -12);
                my $start = substr($text, 0, 12);
                print "README.ja.md:" . ($number - 1) . ": a line break inside a paragraph, beside Japanese text: \x{300C}$end\x{23CE}$start\x{300D}; keep the paragraph on one line\n";
            }
        }
        $previous = $line;
    }
' "$readme_ja")

# --- packaging/README-ja.txt's hard wraps --------------------------------------------

# A line that goes on with the sentence of the line before it, where the
# break stands beside a Japanese character but not after 、 or 。. Not a
# continuation: a blank line, a heading's underline, a new list item ("- "),
# a line of a table or example (four blanks, then text) and a code of the
# error-code list; nor the line after a heading or a table's line.
windows_report=$(JAPANESE="$japanese" perl -CSD -e '
    my $j = qr/$ENV{JAPANESE}/;
    my ($previous, $number) = ("", 0);
    my @lines = map { s/\r?\n$//r } <>;
    for my $n (1 .. $#lines) {
        my ($above, $line) = ($lines[$n - 1], $lines[$n]);
        next if $above =~ /^\s*$/ || $line =~ /^\s*$/;
        next if $line =~ /^-+$/ || ($n + 1 <= $#lines && $lines[$n + 1] =~ /^-+$/);
        next if $line =~ /^- / || $line =~ /^ {4}\S/ || $line =~ /^ +[0-9]+  /;
        next if $above =~ /^ {4}\S/ && $above !~ /^ +[0-9]+  /;
        next if $above =~ /^-+$/;
        (my $text = $line) =~ s/^\s+//;
        my ($left) = $above =~ /(\S)\s*$/;
        my ($right) = $text =~ /^(.)/;
        next if $left =~ /[\x{3001}\x{3002}]/;
        if ($left =~ $j || $right =~ $j) {
            print "packaging/README-ja.txt:$n: a line break inside a Japanese sentence, not after \x{3001} or \x{3002}: \x{300C}" . substr($above, -12) . "\x{23CE}" . substr($text, 0, 12) . "\x{300D}\n";
        }
    }
' "$windows_ja")

if [ -n "$man_report$quote_report$readme_report$windows_report" ]; then
    [ -z "$man_report" ] || printf '%s\n' "$man_report" >&2
    [ -z "$quote_report" ] || printf '%s\n' "$quote_report" >&2
    [ -z "$readme_report" ] || printf '%s\n' "$readme_report" >&2
    [ -z "$windows_report" ] || printf '%s\n' "$windows_report" >&2
    count=$(printf '%s\n%s\n%s\n%s\n' "$man_report" "$quote_report" "$readme_report" "$windows_report" | grep -c .)
    echo "Japanese line breaks: $count stray break(s); a Japanese sentence takes no break inside it (see the house conventions for Japanese documents)" >&2
    exit 1
fi
echo "Japanese line breaks: none in man/ja/quorvane.1 and man/ja/quorvane-list.1 as groff renders them, no quotation broken at 80 or 78 columns, none inside a paragraph of README.ja.md, packaging/README-ja.txt wrapped after 、 and 。 only"
