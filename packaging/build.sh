#!/usr/bin/env bash
# Builds every release package from the checkout into dist/: the .deb and the
# .tar.gz of the static Linux tool, the 32-bit and the 64-bit Windows zips,
# and SHA256SUMS over them. Each build starts from an empty folder, and every
# date in the packages is the commit's, so two runs on one commit give the
# same bytes. Without mingw-w64 it builds the Linux packages alone, says so in
# one line and still ends with status 0.
#
# Needs: cmake, ninja-build, g++, zip, and git unless SOURCE_DATE_EPOCH is
# set; for the Windows zips g++-mingw-w64-i686-posix and
# g++-mingw-w64-x86-64-posix.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
    # The checkout may belong to another user than the one who builds.
    if ! SOURCE_DATE_EPOCH=$(git -c safe.directory="$PWD" log -1 --format=%ct 2>/dev/null); then
        echo "packaging/build.sh: not a git checkout; set SOURCE_DATE_EPOCH to the release's time" >&2
        exit 1
    fi
fi
export SOURCE_DATE_EPOCH
# Same archive order and texts whatever the builder's settings.
export LC_ALL=C TZ=UTC
umask 022

# The Windows zips are built only where the compilers that their toolchain
# files name are on PATH, both of them: a release has both zips or neither.
presets=(package-linux)
windows=true
for compiler in i686-w64-mingw32-g++-posix x86_64-w64-mingw32-g++-posix; do
    command -v "$compiler" >/dev/null || windows=false
done
if $windows; then
    presets+=(package-win32 package-win64)
fi

for preset in "${presets[@]}"; do
    rm -rf "build/$preset"
    cmake --workflow --preset "$preset"
done

# The version as project() gives it, through the package configuration.
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' build/package-linux/CPackConfig.cmake)
files=(
    "build/package-linux/quorvane_${version}_amd64.deb"
    "build/package-linux/quorvane-${version}-linux-x86_64.tar.gz"
)
if $windows; then
    files+=(
        "build/package-win32/quorvane-${version}-win32.zip"
        "build/package-win64/quorvane-${version}-win64.zip"
    )
fi
rm -rf dist
mkdir dist
for file in "${files[@]}"; do
    cp "$file" dist/
done
(cd dist && sha256sum -- "${files[@]##*/}" > SHA256SUMS)
echo "packaging/build.sh: dist/ holds quorvane ${version}:"
cat dist/SHA256SUMS
if ! $windows; then
    echo "packaging/build.sh: no Windows zips: they need mingw-w64 (Debian: apt-get install g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix)"
fi
