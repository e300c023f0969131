# Sourced by .ci/windows.sh and .ci/cross.sh: makes this machine run programs
# of other processors under user-mode qemu. Needs root on Debian 12.
#
# Debian 12's own qemu-user (7.2) cannot start 32-bit Wine: it puts its
# guest's loader, libraries and stack inside the range that Wine reserves, and
# takes MAP_FIXED_NOREPLACE as a mere hint ("failed to map the shared user
# data: c0000018"). qemu 10 from bookworm-backports places them elsewhere.

apt_get() {
    apt-get -o DPkg::Lock::Timeout=600 "$@"
}

# The i386 architecture (Wine's 32-bit loader, the i686 tests' C and C++
# libraries) and the backports suite (qemu 10), then qemu-user-static from it.
install_qemu_user() {
    local sources=/etc/apt/sources.list.d/bookworm-backports.sources
    if ! apt-cache policy | grep -q 'bookworm-backports/main'; then
        cat >"$sources" <<'SOURCES'
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
    fi
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        dpkg --add-architecture i386
    fi
    apt_get update
    apt_get install -y -t bookworm-backports qemu-user-static
    local version
    version=$(dpkg-query -W -f '${Version}' qemu-user-static)
    if dpkg --compare-versions "$version" lt 1:10; then
        echo "qemu-user-static $version is too old for 32-bit Wine: 10 or later is needed" >&2
        return 1
    fi
}

# Lets the kernel start 32-bit x86 programs (this kernel cannot run them
# itself) through qemu-i386-static. qemu 10 ships no i386 entry for
# binfmt_misc. The F flag opens the interpreter now, so it also serves
# programs started inside other mount namespaces.
register_i386_with_qemu() {
    local binfmt=/proc/sys/fs/binfmt_misc
    if [ ! -e "$binfmt/register" ]; then
        mount -t binfmt_misc binfmt_misc "$binfmt"
    fi
    local entry=$binfmt/qemu-i386
    if [ -e "$entry" ]; then
        if grep -qx 'interpreter /usr/bin/qemu-i386-static' "$entry" && grep -q '^flags: .*F' "$entry"; then
            return 0
        fi
        echo -1 >"$entry"
    fi
    printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:F' \
        >"$binfmt/register"
}
