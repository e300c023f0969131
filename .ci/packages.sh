#!/usr/bin/env bash
# CI for the release packages: builds them with packaging/build.sh once as on
# a machine without mingw-w64 (the Linux packages alone, status 0, one line
# on what the zips need) and twice with it, requiring the same checksums each
# time; checks the hardening of every binary and the manifest and version
# information of each .exe; then uses each package as its user would. The
# .deb is installed with dpkg, run from PATH, read with man, listed and
# removed, and checked with lintian, and its Japanese man page is what man
# shows in a Japanese locale; the tarball's tool runs from an empty folder;
# the 64-bit zip's tool runs under Wine; the 32-bit zip's executable is
# checked for its format and imports. Both zips carry README-ja.txt, UTF-8
# with a byte order mark and CR LF ends, as README.txt is. Each use patches a copy of
# examples/sample.bin with examples/sample.patch and compares the exact
# messages, the exit status and the bytes of the file. Every package must
# carry the licence: LICENSE in the tarball, LICENSE.txt with CR LF ends in
# the zips, its text in the .deb's machine-readable copyright file. Needs
# root (apt-get, dpkg -i) on a Debian 12 machine.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD

export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 update -qq
apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    cmake g++ ninja-build git g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix \
    zip unzip binutils lintian man-db wine wine64 libc-bin locales python3 >/dev/null
# man shows the Japanese page only where the locale exists.
localedef -i ja_JP -c -f UTF-8 ja_JP.UTF-8

fail() {
    echo "packages.sh: FAILED: $*" >&2
    exit 1
}

# Wall-clock times of the steps, for the log; nothing checks them.
now_ms() { echo $(( ${EPOCHREALTIME/./} / 1000 )); }
step_start=0
begin_step() {
    echo "== packages.sh: $1"
    step_start=$(now_ms)
}
end_step() {
    local ms=$(( $(now_ms) - step_start ))
    printf '== packages.sh: %s took %d.%03d s\n' "$1" $((ms / 1000)) $((ms % 1000))
}

scratch=$(mktemp -d)
wine_server=/usr/lib/wine/wineserver64
deb_installed=false
cleanup() {
    if $deb_installed; then
        dpkg -r quorvane >/dev/null || true
    fi
    if [[ -d "$scratch/wine-prefix" ]]; then
        WINEPREFIX="$scratch/wine-prefix" "$wine_server" -k 2>/dev/null || true
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT

# --- Without mingw-w64, the Linux packages ------------------------------------

# A PATH with every program of this one but mingw-w64's, as on a machine
# where it is not installed.
without_mingw=$scratch/narrowed-path
mkdir "$without_mingw"
IFS=: read -ra path_folders <<< "$PATH"
for folder in "${path_folders[@]}"; do
    for program in "$folder"/*; do
        name=${program##*/}
        if [[ -f "$program" && -x "$program" && $name != *-w64-mingw32-* && ! -e "$without_mingw/$name" ]]; then
            ln -s "$program" "$without_mingw/$name"
        fi
    done
done
PATH=$without_mingw command -v x86_64-w64-mingw32-g++-posix >/dev/null && fail "mingw-w64 is still on the narrowed PATH"

begin_step "packaging/build.sh without mingw-w64"
mingw_line="packaging/build.sh: no Windows zips: they need mingw-w64 (Debian: apt-get install g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix)"
status=0
PATH=$without_mingw packaging/build.sh > "$scratch/linux-only.log" 2>&1 || status=$?
cat "$scratch/linux-only.log"
[[ $status -eq 0 ]] || fail "without mingw-w64 packaging/build.sh ends with status $status"
if [[ "$(grep -ci mingw "$scratch/linux-only.log")" -ne 1 ]] || ! grep -qxF "$mingw_line" "$scratch/linux-only.log"; then
    fail "without mingw-w64 packaging/build.sh should say in one line: $mingw_line"
fi
[[ "$(ls dist | LC_ALL=C sort | tr '\n' ' ')" == "SHA256SUMS quorvane-"*"-linux-x86_64.tar.gz quorvane_"*"_amd64.deb " ]] \
    || fail "without mingw-w64 dist/ holds $(ls dist | tr '\n' ' ')"
(cd dist && sha256sum --check --strict SHA256SUMS) || fail "SHA256SUMS does not match dist/ without mingw-w64"
cp dist/SHA256SUMS "$scratch/SHA256SUMS.linux-only"
end_step "packaging/build.sh without mingw-w64"

# --- Build twice, same bytes ---------------------------------------------------

begin_step "packaging/build.sh, first build"
packaging/build.sh | tee "$scratch/first.log"
if grep -qF "$mingw_line" "$scratch/first.log"; then
    fail "with mingw-w64 packaging/build.sh still says that the zips need it"
fi
end_step "packaging/build.sh, first build"
cp dist/SHA256SUMS "$scratch/SHA256SUMS.first"
# The second build runs where little else is alike: a fresh clone at another
# path, as another user with a tighter umask. That needs a clean checkout
# (the clone has only what is committed) and a user to become.
begin_step "packaging/build.sh, second build"
if [[ -z "$(git -c safe.directory="$root" status --porcelain)" ]] && id nobody >/dev/null 2>&1; then
    clone=$scratch/clone
    git -c safe.directory="$root" clone --quiet --no-local "$root" "$clone"
    chmod 755 "$scratch"
    chown -R nobody "$clone"
    runuser -u nobody -- env HOME="$clone" bash -c 'umask 077 && cd "$1" && packaging/build.sh' _ "$clone"
    second_sums=$clone/dist/SHA256SUMS
    echo "packages.sh: second build as nobody in a fresh clone at $clone"
else
    echo "packages.sh: second build in place: the checkout has uncommitted changes or no user nobody"
    packaging/build.sh
    second_sums=dist/SHA256SUMS
fi
end_step "packaging/build.sh, second build"
if ! diff -u "$scratch/SHA256SUMS.first" "$second_sums"; then
    fail "a second build of the same commit gave other bytes"
fi

version=$(sed -n 's/^project(quorvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ -n "$version" ]] || fail "no version in CMakeLists.txt's project()"
deb=quorvane_${version}_amd64.deb
tarball=quorvane-${version}-linux-x86_64.tar.gz
zip32=quorvane-${version}-win32.zip
zip64=quorvane-${version}-win64.zip

# dist/ holds exactly the four packages and their checksums, which check out.
expected_dist=$(printf '%s\n' SHA256SUMS "$deb" "$tarball" "$zip32" "$zip64" | LC_ALL=C sort)
[[ "$(ls dist | LC_ALL=C sort)" == "$expected_dist" ]] \
    || fail "dist/ holds $(ls dist | tr '\n' ' '), expected $(tr '\n' ' ' <<< "$expected_dist")"
(cd dist && sha256sum --check --strict SHA256SUMS) || fail "SHA256SUMS does not match dist/"
[[ $(wc -l < dist/SHA256SUMS) -eq 4 ]] || fail "SHA256SUMS should name the four packages"
# The Linux packages do not depend on whether mingw-w64 is there.
grep -v '\.zip$' dist/SHA256SUMS | diff -u "$scratch/SHA256SUMS.linux-only" - \
    || fail "the Linux packages built without mingw-w64 differ from those built with it"

# --- Hardening and the executables' resources ----------------------------------

# The unstripped builds (compile and link commands, headers, canaries); the
# packages' stripped copies are checked below as each is unpacked.
begin_step "hardening and resources"
.ci/hardening.sh build/package-linux build/package-win32 build/package-win64
.ci/windows-exe.py build/package-win32/quorvane.exe build/package-win64/quorvane.exe
end_step "hardening and resources"

# --- What a run on the sample must give ---------------------------------------

# The sample patched by a peer of the tool: each line's value stored with dd.
expected_bytes=$scratch/expected.bin
cp examples/sample.bin "$expected_bytes"
while IFS=: read -r offset value; do
    value=${value//[[:space:]]/}
    printf '%b' "\\x$value" | dd of="$expected_bytes" bs=1 seek=$((16#$offset)) conv=notrunc status=none
done < examples/sample.patch
patch_lines=$(grep -c . examples/sample.patch)
cmp -s examples/sample.bin "$expected_bytes" && fail "the sample patch changes nothing: no test"

# The messages in Shift-JIS, from the Japanese text; CR LF ends on Windows.
sjis() { printf '%s' "$1" | iconv -f UTF-8 -t CP932; }
expected_messages() { # LINE_END
    local e=$1
    {
        sjis "メモリを確保しています。$e"
        sjis "sample.bin ファイルから読み込んでいます。$e"
        sjis "パッチデータを適用しています。$e"
        sjis "書き換え箇所:$patch_lines$e"
        sjis "sample.bin ファイルに書き込んでいます。$e"
    } > "$scratch/expected.err"
    sjis "正常終了。$e" > "$scratch/expected.out"
}

# Runs COMMAND... in a new empty folder on a copy of the sample and checks
# the messages, the exit status and the patched bytes. LINE_END is \n or \r\n.
check_sample_run() { # WHAT LINE_END COMMAND...
    local what=$1 line_end=$2
    shift 2
    local work
    work=$(mktemp -d "$scratch/run.XXXX")
    cp examples/sample.bin "$work/sample.bin"
    expected_messages "$line_end"
    local status=0
    # In no locale, the tool writes its messages as the Shift-JIS bytes that
    # the expected messages hold, whatever locale this machine has.
    (cd "$work" && LC_ALL=C "$@" sample.bin < "$root/examples/sample.patch" > out 2> err) || status=$?
    [[ $status -eq 0 ]] || fail "$what: exit status $status, expected 0; stderr: $(iconv -f CP932 < "$work/err")"
    cmp -s "$work/err" "$scratch/expected.err" \
        || fail "$what: standard error differs:"$'\n'"$(od -c "$work/err")"$'\n'"expected:"$'\n'"$(od -c "$scratch/expected.err")"
    cmp -s "$work/out" "$scratch/expected.out" \
        || fail "$what: standard output differs:"$'\n'"$(od -c "$work/out")"$'\n'"expected:"$'\n'"$(od -c "$scratch/expected.out")"
    cmp "$work/sample.bin" "$expected_bytes" || fail "$what: the patched file's bytes differ"
    echo "packages.sh: $what patched the sample as expected"
}

# quorvane-list from a package, on two copies of the sample that differ at
# two bytes: make writes their lines in fc /b's layout with LINE_END, check
# finds that the list fits the first copy, undo writes the lines turned back.
check_list_run() { # WHAT LINE_END COMMAND...
    local what=$1 line_end=$2
    shift 2
    local work status=0 old7 old15
    work=$(mktemp -d "$scratch/list.XXXX")
    cp examples/sample.bin "$work/from.bin"
    cp examples/sample.bin "$work/to.bin"
    printf '\377' | dd of="$work/to.bin" bs=1 seek=7 conv=notrunc status=none
    printf 'A' | dd of="$work/to.bin" bs=1 seek=15 conv=notrunc status=none
    old7=$(od -An -tx1 -j7 -N1 examples/sample.bin | tr -d ' \n' | tr a-f A-F)
    old15=$(od -An -tx1 -j15 -N1 examples/sample.bin | tr -d ' \n' | tr a-f A-F)
    printf '00000007: FF %s%s0000000F: 41 %s%s' "$old7" "$line_end" "$old15" "$line_end" > "$work/expected.list"
    printf '0000000F: %s 41%s00000007: %s FF%s' "$old15" "$line_end" "$old7" "$line_end" > "$work/expected.undo"
    (cd "$work" && LC_ALL=C "$@" make from.bin to.bin > list 2> err) || status=$?
    [[ $status -eq 0 ]] || fail "$what make: exit status $status; stderr: $(iconv -f CP932 < "$work/err")"
    cmp -s "$work/list" "$work/expected.list" || fail "$what make wrote:"$'\n'"$(od -c "$work/list")"
    (cd "$work" && LC_ALL=C "$@" check from.bin < list > report 2> err) || status=$?
    [[ $status -eq 0 ]] || fail "$what check: exit status $status; report: $(iconv -f CP932 < "$work/report")"
    (cd "$work" && LC_ALL=C "$@" undo < list > undo 2> err) || status=$?
    [[ $status -eq 0 ]] || fail "$what undo: exit status $status; stderr: $(iconv -f CP932 < "$work/err")"
    cmp -s "$work/undo" "$work/expected.undo" || fail "$what undo wrote:"$'\n'"$(od -c "$work/undo")"
    echo "packages.sh: $what made, checked and undid a list"
}

# The licence's text without its title and copyright lines, as the .deb's
# copyright file holds it under "License: Expat".
license_terms=$scratch/license-terms
tail -n +5 LICENSE > "$license_terms"
grep -q '^Copyright (c) 2026 the quorvane authors$' LICENSE || fail "LICENSE lacks its copyright line"

# --- The .deb -------------------------------------------------------------------

begin_step "the .deb"
lintian_output=$(lintian --pedantic "dist/$deb" 2>&1 | grep -v '^running with root privileges' || true)
echo "$lintian_output"
if grep -q '^E:' <<< "$lintian_output"; then
    fail "lintian reports errors in $deb"
fi

expected_fields=$(printf '%s\n' "Package: quorvane" "Version: $version" "Architecture: amd64" \
    "Section: utils" "Priority: optional")
for field in Package Version Architecture Section Priority; do
    echo "$field: $(dpkg-deb --field "dist/$deb" "$field")"
done > "$scratch/fields"
[[ "$(cat "$scratch/fields")" == "$expected_fields" ]] || fail "control fields: $(cat "$scratch/fields")"
[[ -z "$(dpkg-deb --field "dist/$deb" Depends Pre-Depends Recommends)" ]] \
    || fail "the static tool's package must depend on nothing"
dpkg-deb --field "dist/$deb" Maintainer | grep -q 'quorvane project' \
    || fail "the maintainer field should name the project"

if dpkg-query -W quorvane >/dev/null 2>&1; then
    fail "quorvane is already installed here: this test installs and removes its own"
fi
# Docs and man pages are installed even where a dpkg configuration leaves them out.
deb_installed=true
dpkg --path-include='/usr/share/*' -i "dist/$deb"
[[ "$(command -v quorvane)" == /usr/bin/quorvane ]] || fail "quorvane is not /usr/bin/quorvane on PATH"
check_sample_run "quorvane from the .deb" $'\n' quorvane
.ci/hardening.sh /usr/bin/quorvane
[[ "$(command -v quorvane-list)" == /usr/bin/quorvane-list ]] || fail "quorvane-list is not /usr/bin/quorvane-list on PATH"
check_list_run "quorvane-list from the .deb" $'\n' quorvane-list
.ci/hardening.sh /usr/bin/quorvane-list

[[ "$(man -w quorvane)" == /usr/share/man/man1/quorvane.1.gz ]] || fail "man -w quorvane: $(man -w quorvane)"
man_warnings=$(MANWIDTH=80 man --warnings quorvane 2>&1 >/dev/null)
[[ -z "$man_warnings" ]] || fail "man quorvane warns: $man_warnings"
MANWIDTH=80 man quorvane 2>/dev/null | tail -n 1 | grep -q "quorvane $version" \
    || fail "the man page's footer does not show version $version"
# In a Japanese locale, the Japanese page, without warnings, with its own
# header and the version in its footer.
[[ "$(LC_ALL=ja_JP.UTF-8 man -w quorvane)" == /usr/share/man/ja/man1/quorvane.1.gz ]] \
    || fail "LC_ALL=ja_JP.UTF-8 man -w quorvane: $(LC_ALL=ja_JP.UTF-8 man -w quorvane)"
man_warnings=$(LC_ALL=ja_JP.UTF-8 MANWIDTH=80 man --warnings quorvane 2>&1 >/dev/null)
[[ -z "$man_warnings" ]] || fail "LC_ALL=ja_JP.UTF-8 man quorvane warns: $man_warnings"
japanese_page=$(LC_ALL=ja_JP.UTF-8 MANWIDTH=80 man quorvane 2>/dev/null)
head -n 1 <<< "$japanese_page" | grep -q 'ユーザーコマンド' \
    || fail "LC_ALL=ja_JP.UTF-8 man quorvane does not show the Japanese page: $(head -n 1 <<< "$japanese_page")"
tail -n 1 <<< "$japanese_page" | grep -q "quorvane $version" \
    || fail "the Japanese man page's footer does not show version $version"
# quorvane-list's pages, English and Japanese, beside the tool's.
[[ "$(man -w quorvane-list)" == /usr/share/man/man1/quorvane-list.1.gz ]] \
    || fail "man -w quorvane-list: $(man -w quorvane-list)"
man_warnings=$(MANWIDTH=80 man --warnings quorvane-list 2>&1 >/dev/null)
[[ -z "$man_warnings" ]] || fail "man quorvane-list warns: $man_warnings"
[[ "$(LC_ALL=ja_JP.UTF-8 man -w quorvane-list)" == /usr/share/man/ja/man1/quorvane-list.1.gz ]] \
    || fail "LC_ALL=ja_JP.UTF-8 man -w quorvane-list: $(LC_ALL=ja_JP.UTF-8 man -w quorvane-list)"
man_warnings=$(LC_ALL=ja_JP.UTF-8 MANWIDTH=80 man --warnings quorvane-list 2>&1 >/dev/null)
[[ -z "$man_warnings" ]] || fail "LC_ALL=ja_JP.UTF-8 man quorvane-list warns: $man_warnings"

# Exactly the tool, its man page, its documentation and the patch-list
# script, with their folders.
{
    printf '%s\n' /usr /usr/bin /usr/bin/quorvane /usr/bin/quorvane-list /usr/share /usr/share/doc \
        /usr/share/doc/quorvane /usr/share/doc/quorvane/README.md /usr/share/doc/quorvane/README.ja.md \
        /usr/share/doc/quorvane/changelog.gz /usr/share/doc/quorvane/copyright \
        /usr/share/doc/quorvane/examples /usr/share/doc/quorvane/examples/patch-list.sh \
        /usr/share/man /usr/share/man/man1 /usr/share/man/man1/quorvane.1.gz \
        /usr/share/man/man1/quorvane-list.1.gz \
        /usr/share/man/ja /usr/share/man/ja/man1 /usr/share/man/ja/man1/quorvane.1.gz \
        /usr/share/man/ja/man1/quorvane-list.1.gz
    if compgen -G 'docs/*.md' >/dev/null; then
        echo /usr/share/doc/quorvane/docs
        for page in docs/*.md; do echo "/usr/share/doc/quorvane/$page"; done
    fi
} | LC_ALL=C sort > "$scratch/expected.list"
dpkg -L quorvane | LC_ALL=C sort > "$scratch/installed.list"
diff -u "$scratch/expected.list" "$scratch/installed.list" || fail "dpkg -L quorvane lists other files"

dpkg -r quorvane
deb_installed=false
status=$(dpkg-query -W -f='${db:Status-Status}' quorvane 2>/dev/null || echo not-installed)
[[ "$status" == not-installed ]] || fail "after dpkg -r the package is $status"
while read -r path; do
    if [[ -e "$path" && ! -d "$path" ]]; then
        fail "dpkg -r left $path"
    fi
done < "$scratch/expected.list"
[[ ! -e /usr/share/doc/quorvane ]] || fail "dpkg -r left /usr/share/doc/quorvane"

# The copyright file in the machine-readable format, the licence as Expat
# with the text of LICENSE, continuation lines and all.
copyright_file=$scratch/copyright
dpkg-deb --fsys-tarfile "dist/$deb" | tar -xOf - ./usr/share/doc/quorvane/copyright > "$copyright_file"
head -n 1 "$copyright_file" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    || fail "the .deb's copyright file is not in the machine-readable format"
grep -qx 'License: Expat' "$copyright_file" || fail "the .deb's copyright file names no Expat licence"
grep -qx 'Copyright: 2026 the quorvane authors' "$copyright_file" || fail "the .deb's copyright file names no copyright holder"
# The text of the stand-alone License paragraph: continuation lines without
# their first blank, a lone "." for an empty line.
awk '/^License: Expat$/ { text = ""; inside = 1; next }
     inside && /^ / { line = substr($0, 2); if (line == ".") line = ""; text = text line "\n"; next }
     { if (inside && text != "") kept = text; inside = 0 }
     END { if (inside && text != "") kept = text; printf "%s", kept }' "$copyright_file" > "$scratch/copyright-terms"
cmp -s "$scratch/copyright-terms" "$license_terms" \
    || fail "the licence text in the .deb's copyright file differs from LICENSE: $(diff "$license_terms" "$scratch/copyright-terms")"
end_step "the .deb"

# --- The tarball ----------------------------------------------------------------

begin_step "the tarball"
top=quorvane-${version}-linux-x86_64
expected_tar=$(printf '%s\n' "$top/" "$top/CONTRIBUTING.md" "$top/LICENSE" "$top/README.ja.md" "$top/README.md" \
    "$top/bin/" "$top/bin/quorvane" "$top/bin/quorvane-list" \
    "$top/docs/" $(LC_ALL=C ls docs/*.md docs/*.svg | LC_ALL=C sort | sed "s|^|$top/|") \
    "$top/share/" "$top/share/doc/" "$top/share/doc/quorvane/" "$top/share/doc/quorvane/examples/" \
    "$top/share/doc/quorvane/examples/patch-list.sh" \
    "$top/share/man/" "$top/share/man/ja/" "$top/share/man/ja/man1/" "$top/share/man/ja/man1/quorvane-list.1" \
    "$top/share/man/ja/man1/quorvane.1" \
    "$top/share/man/man1/" "$top/share/man/man1/quorvane-list.1" "$top/share/man/man1/quorvane.1")
[[ "$(tar -tzf "dist/$tarball")" == "$expected_tar" ]] \
    || fail "the tarball holds, in this order: $(tar -tzf "dist/$tarball" | tr '\n' ' ')"
tar -tvzf "dist/$tarball" | awk '$2 != "root/root" && $2 != "0/0" { exit 1 }' \
    || fail "the tarball's entries are not all owned by root: $(tar -tvzf "dist/$tarball")"
unpacked=$scratch/tarball
mkdir "$unpacked"
tar -xzf "dist/$tarball" -C "$unpacked"
[[ "$(ls -A "$unpacked")" == "$top" ]] || fail "the tarball has more than one top folder"
check_sample_run "bin/quorvane from the tarball" $'\n' "$unpacked/$top/bin/quorvane"
.ci/hardening.sh "$unpacked/$top/bin/quorvane"
check_list_run "bin/quorvane-list from the tarball" $'\n' "$unpacked/$top/bin/quorvane-list"
.ci/hardening.sh "$unpacked/$top/bin/quorvane-list"
grep -q "^\.TH QUORVANE-LIST 1 .*\"quorvane $version\"" "$unpacked/$top/share/man/man1/quorvane-list.1" \
    || fail "the tarball's quorvane-list man page header does not show version $version"
grep -q "^\.TH QUORVANE-LIST 1 .*\"quorvane $version\"" "$unpacked/$top/share/man/ja/man1/quorvane-list.1" \
    || fail "the tarball's Japanese quorvane-list man page header does not show version $version"
cmp -s "$unpacked/$top/LICENSE" LICENSE || fail "the tarball's LICENSE differs from the checkout's"
grep -q "^\.TH QUORVANE 1 .*\"quorvane $version\"" "$unpacked/$top/share/man/man1/quorvane.1" \
    || fail "the tarball's man page header does not show version $version"
grep -q "^\.TH QUORVANE 1 .*\"quorvane $version\"" "$unpacked/$top/share/man/ja/man1/quorvane.1" \
    || fail "the tarball's Japanese man page header does not show version $version"
cmp -s "$unpacked/$top/README.ja.md" README.ja.md || fail "the tarball's README.ja.md differs from the checkout's"
# Every file that a Markdown file of the tarball links to is in the tarball,
# where the link leads.
for page in "$unpacked/$top"/*.md "$unpacked/$top"/docs/*.md; do
    for target in $(grep -o '\]([^)]*)' "$page" | sed 's/^](//; s/)$//; s/#.*$//' | grep -v -e '^$' -e '^[a-z]*:'); do
        [[ -e "$(dirname "$page")/$target" ]] || fail "the tarball's ${page#"$unpacked/$top/"} links to $target, which it does not hold"
    done
done
end_step "the tarball"

# --- The Windows zips -------------------------------------------------------------

# The zip's READMEs: CR LF ends only, the version, the usage and the fc /b
# recipe from both shells, in English and in Japanese; and its licence.
check_windows_readme() { # FOLDER
    local readme=$1/README.txt
    [[ -f "$readme" ]] || fail "no README.txt in the zip"
    [[ $(grep -c $'\r$' "$readme") -eq $(wc -l < "$readme") ]] || fail "README.txt has lines without CR LF"
    grep -q "quorvane $version for Windows" "$readme" || fail "README.txt does not name version $version"
    grep -qF 'quorvane game.rom < fixes.txt' "$readme" || fail "README.txt lacks the cmd.exe usage"
    grep -qF 'cmd /c "quorvane game.rom < fixes.txt"' "$readme" || fail "README.txt lacks the PowerShell usage"
    grep -qF 'fc /b modified.bin original.bin > fixes.txt' "$readme" || fail "README.txt lacks the fc /b recipe for cmd.exe"
    grep -qF 'fc.exe /b modified.bin original.bin | Set-Content -Encoding ascii fixes.txt' "$readme" \
        || fail "README.txt lacks the fc.exe recipe for PowerShell"
    # The Japanese README: a byte order mark (Notepad then reads UTF-8 on any
    # Windows), CR LF ends only, the version, and the usage and fc /b recipe
    # as in README.txt.
    local readme_ja=$1/README-ja.txt
    [[ -f "$readme_ja" ]] || fail "no README-ja.txt in the zip"
    [[ "$(head -c 3 "$readme_ja" | od -An -tx1 | tr -d ' ')" == efbbbf ]] \
        || fail "README-ja.txt does not start with a UTF-8 byte order mark"
    [[ $(grep -c $'\r$' "$readme_ja") -eq $(wc -l < "$readme_ja") ]] || fail "README-ja.txt has lines without CR LF"
    iconv -f UTF-8 -t UTF-8 "$readme_ja" > /dev/null || fail "README-ja.txt is not UTF-8"
    grep -q "quorvane $version Windows版" "$readme_ja" || fail "README-ja.txt does not name version $version"
    grep -qF 'quorvane game.rom < fixes.txt' "$readme_ja" || fail "README-ja.txt lacks the cmd.exe usage"
    grep -qF 'cmd /c "quorvane game.rom < fixes.txt"' "$readme_ja" || fail "README-ja.txt lacks the PowerShell usage"
    grep -qF 'fc /b modified.bin original.bin > fixes.txt' "$readme_ja" \
        || fail "README-ja.txt lacks the fc /b recipe for cmd.exe"
    grep -qF 'fc.exe /b modified.bin original.bin | Set-Content -Encoding ascii fixes.txt' "$readme_ja" \
        || fail "README-ja.txt lacks the fc.exe recipe for PowerShell"
    # The licence beside them: the text of LICENSE with CR LF ends.
    sed 's/$/\r/' LICENSE | cmp -s - "$1/LICENSE.txt" || fail "LICENSE.txt is not LICENSE with CR LF ends"
}

# A zip holds exactly the two programs, their READMEs and the licence; unpacked into FOLDER.
unpack_windows_zip() { # ZIP FOLDER
    [[ "$(unzip -Z1 "dist/$1")" == $'LICENSE.txt\nREADME-ja.txt\nREADME.txt\nquorvane-list.exe\nquorvane.exe' ]] \
        || fail "$1 holds $(unzip -Z1 "dist/$1" | tr '\n' ' ')"
    unzip -q "dist/$1" -d "$2"
    check_windows_readme "$2"
    # Stripping keeps the resources and the security flags.
    .ci/windows-exe.py "$2/quorvane.exe" "$2/quorvane-list.exe"
}

begin_step "the 64-bit zip under Wine"
win64=$scratch/win64
unpack_windows_zip "$zip64" "$win64"
export WINEPREFIX=$scratch/wine-prefix WINEDEBUG=-all
# The first program makes the prefix and says so; the tool's run comes after.
/usr/lib/wine/wine64 cmd.exe /c exit </dev/null >/dev/null 2>&1 || fail "Wine cannot start a program"
check_sample_run "quorvane.exe from the 64-bit zip under Wine" $'\r\n' /usr/lib/wine/wine64 "$win64/quorvane.exe"
check_list_run "quorvane-list.exe from the 64-bit zip under Wine" $'\r\n' /usr/lib/wine/wine64 "$win64/quorvane-list.exe"
end_step "the 64-bit zip under Wine"

begin_step "the 32-bit zip"
win32=$scratch/win32
unpack_windows_zip "$zip32" "$win32"
headers=$(objdump -p "$win32/quorvane.exe")
grep -q 'file format pei-i386' <<< "$headers" || fail "the 32-bit quorvane.exe is not PE32 i386"
grep -q 'Magic[[:space:]]*010b' <<< "$headers" || fail "the 32-bit quorvane.exe is not PE32"
imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<< "$headers" | LC_ALL=C sort | tr '\n' ' ')
# ADVAPI32.dll gives the stack protector's random canary.
[[ "$imports" == "ADVAPI32.dll KERNEL32.dll msvcrt.dll " ]] || fail "the 32-bit quorvane.exe imports $imports"
headers=$(objdump -p "$win32/quorvane-list.exe")
grep -q 'Magic[[:space:]]*010b' <<< "$headers" || fail "the 32-bit quorvane-list.exe is not PE32"
imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<< "$headers" | LC_ALL=C sort | tr '\n' ' ')
[[ "$imports" == "ADVAPI32.dll KERNEL32.dll msvcrt.dll " ]] || fail "the 32-bit quorvane-list.exe imports $imports"
end_step "the 32-bit zip"

echo "packages.sh: all packages checked"
