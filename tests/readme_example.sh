#!/bin/sh
# Runs the example at the top of README.md as a user would type it, with the
# tool built here as `quorvane` on PATH, game.rom a copy of the sample and a
# UTF-8 locale, as a Linux terminal usually has, and checks that the tool
# prints exactly the lines shown there, both streams in their order, and
# that the file then differs from the sample in exactly the bytes that the
# example's patch lines name.
#   readme_example.sh TOOL SOURCE_DIR [LAUNCHER]
# LAUNCHER, when given, starts TOOL (qemu for a build for another processor).
set -eu
tool=$1 source_dir=$2 launcher=${3:-}
case $tool in /*) ;; *) tool=$PWD/$tool ;; esac
readme="$source_dir/README.md"

fail() {
    echo "README example: $*" >&2
    exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/run"
if [ -n "$launcher" ]; then
    printf '#!/bin/sh\nexec "%s" "%s" "$@"\n' "$launcher" "$tool" > "$work/bin/quorvane"
    chmod +x "$work/bin/quorvane"
else
    ln -s "$tool" "$work/bin/quorvane"
fi

# The console block after the marker: the lines of `cat fixes.txt`, the
# command line, and the output shown under it.
awk -v dir="$work" '
    /block below is run by tests\/readme_example.sh/ { marked = 1; next }
    marked && !inside && /^```console$/ { inside = 1; next }
    inside && /^```$/ { exit }
    inside && /^\$ cat fixes.txt$/ { part = "fixes.txt"; next }
    inside && /^\$ / { sub(/^\$ /, ""); print > (dir "/command"); part = "expected"; next }
    inside && part != "" { print > (dir "/" part) }
' "$readme"
for part in fixes.txt command expected; do
    [ -s "$work/$part" ] || fail "found no $part in the example block of $readme"
done
cp "$work/fixes.txt" "$work/run/fixes.txt"
cp "$source_dir/examples/sample.bin" "$work/run/game.rom"

# The same bytes patched by dd, independently of the tool.
cp "$source_dir/examples/sample.bin" "$work/expected.rom"
while IFS=: read -r offset value; do
    value=$(echo "$value" | tr -d ' ')
    printf "\\$(printf %o "0x$value")" |
        dd of="$work/expected.rom" bs=1 seek=$((0x$offset)) conv=notrunc status=none
done < "$work/fixes.txt"

# Both streams into one file, as a terminal shows them: the tool writes each
# message as it happens, so their order is the terminal's.
(cd "$work/run" && LC_ALL=C.UTF-8 PATH="$work/bin:$PATH" sh -c "$(cat "$work/command")") > "$work/actual" 2>&1 ||
    fail "the command failed: $(cat "$work/command")"
if ! cmp -s "$work/expected" "$work/actual"; then
    echo "README example: the tool printed other lines than README.md shows:" >&2
    diff "$work/expected" "$work/actual" >&2 || true
    exit 1
fi
cmp -s "$work/expected.rom" "$work/run/game.rom" ||
    fail "game.rom is not the sample with exactly the example's bytes patched: $(cmp -l "$work/expected.rom" "$work/run/game.rom" | head -5)"
echo "README example: output and bytes as shown"
