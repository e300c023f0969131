// Which filesystems keep their writes local, by magic number, and where an
// overlay mount keeps its upper layer, from the kernel's text about mounts.
#include "platform/filesystems.h"

namespace platform {

namespace {

struct KnownFilesystem {
    std::uint32_t magic;
    FilesystemWrites writes;
};

// Filesystems whose writes end without waiting on another program, each for
// its reason; magic numbers as statfs reports them, each where the kernel (or
// the filesystem's own source) defines it. Network and user-space filesystems
// (NFS, SMB/CIFS, FUSE with virtiofs, ntfs-3g and exfat-fuse, 9p, Ceph, ...)
// are left out, since their writes wait on a server or a daemon that may never
// answer, and so is any filesystem not named here.
constexpr KnownFilesystem KNOWN_FILESYSTEMS[] = {
    // ext2, ext3 and ext4: a local disk (EXT4_SUPER_MAGIC, include/uapi/linux/magic.h).
    {0xEF53, FilesystemWrites::STAY_LOCAL},
    // XFS: a local disk (XFS_SUPER_MAGIC, "XFSB", magic.h).
    {0x58465342, FilesystemWrites::STAY_LOCAL},
    // Btrfs: local disks (BTRFS_SUPER_MAGIC, magic.h).
    {0x9123683E, FilesystemWrites::STAY_LOCAL},
    // F2FS: a local flash disk (F2FS_SUPER_MAGIC, magic.h).
    {0xF2F52010, FilesystemWrites::STAY_LOCAL},
    // FAT, as msdos and vfat: a local disk or card (MSDOS_SUPER_MAGIC, magic.h).
    {0x4D44, FilesystemWrites::STAY_LOCAL},
    // exFAT: a local disk or card (EXFAT_SUPER_MAGIC, magic.h).
    {0x2011BAB0, FilesystemWrites::STAY_LOCAL},
    // NTFS through ntfs3, the kernel's NTFS driver, mounted as "ntfs3" and
    // since Linux 6.9 also as "ntfs": a local disk ("ntfs", set in
    // fs/ntfs3/super.c).
    {0x7366746E, FilesystemWrites::STAY_LOCAL},
    // NTFS through the old ntfs driver, removed in Linux 6.9 but in the
    // kernels before it that are still in use: a local disk, whose files it
    // overwrites in place (NTFS_SB_MAGIC, fs/ntfs/ntfs.h).
    {0x5346544E, FilesystemWrites::STAY_LOCAL},
    // JFS: a local disk (JFS_SUPER_MAGIC, "JFS1", fs/jfs/jfs_superblock.h).
    {0x3153464A, FilesystemWrites::STAY_LOCAL},
    // ReiserFS, removed in Linux 6.13 but in the kernels before it: a local
    // disk (REISERFS_SUPER_MAGIC, magic.h).
    {0x52654973, FilesystemWrites::STAY_LOCAL},
    // HFS+: a local disk (HFSPLUS_SUPER_MAGIC, fs/hfsplus/hfsplus_raw.h).
    {0x482B, FilesystemWrites::STAY_LOCAL},
    // NILFS2: a local disk (NILFS_SUPER_MAGIC, magic.h).
    {0x3434, FilesystemWrites::STAY_LOCAL},
    // bcachefs: local disks (BCACHEFS_SUPER_MAGIC, magic.h).
    {0xCA451A4E, FilesystemWrites::STAY_LOCAL},
    // ZFS, built apart from the kernel (OpenZFS): a pool of local disks
    // (ZFS_SUPER_MAGIC, include/sys/fs/zfs.h of OpenZFS).
    {0x2FC12FC1, FilesystemWrites::STAY_LOCAL},
    // UDF: a local optical disc or disk (UDF_SUPER_MAGIC, magic.h).
    {0x15013346, FilesystemWrites::STAY_LOCAL},
    // UBIFS: local raw flash through UBI (UBIFS_SUPER_MAGIC, fs/ubifs/ubifs.h).
    {0x24051905, FilesystemWrites::STAY_LOCAL},
    // tmpfs: memory, and swap on a local disk (TMPFS_MAGIC, magic.h).
    {0x01021994, FilesystemWrites::STAY_LOCAL},
    // ramfs: memory (RAMFS_MAGIC, magic.h).
    {0x858458F6, FilesystemWrites::STAY_LOCAL},
    // overlayfs: writes go to its upper layer, which may be any filesystem
    // with extended attributes, a FUSE one too (virtiofs in a virtual
    // machine, say), so that layer decides (OVERLAYFS_SUPER_MAGIC, magic.h).
    {0x794C7630, FilesystemWrites::TO_UPPER_LAYER},
};

// The fields of a line, one at a time; fields are separated by single spaces.
struct Fields {
    const char* at;
    const char* end;
};

// The next field of `fields`, or false when there is none.
bool next_field(Fields& fields, const char*& start, std::size_t& size) {
    if (fields.at >= fields.end) {
        return false;
    }
    start = fields.at;
    const char* p = fields.at;
    while (p < fields.end && *p != ' ') {
        ++p;
    }
    size = static_cast<std::size_t>(p - start);
    fields.at = p < fields.end ? p + 1 : p;
    return true;
}

bool is_text(const char* start, std::size_t size, const char* text) {
    std::size_t i = 0;
    for (; i < size; ++i) {
        if (text[i] == '\0' || start[i] != text[i]) {
            return false;
        }
    }
    return text[i] == '\0';
}

// A decimal number, digits only; false on anything else or on overflow.
bool read_decimal(const char* start, std::size_t size, std::uint64_t& value) {
    if (size == 0) {
        return false;
    }
    value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (start[i] < '0' || start[i] > '9') {
            return false;
        }
        const auto digit = static_cast<std::uint64_t>(start[i] - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    return true;
}

bool is_octal(char c) {
    return c >= '0' && c <= '7';
}

// Undoes the kernel's escapes of an option (\ooo) and then overlayfs' own (a
// backslash keeps the character after it), into `out` with a NUL after it.
// False on an escape the kernel does not write, on a NUL byte, and when the
// path does not fit.
bool unescape_path(const char* start, std::size_t size, char* out, std::size_t capacity) {
    std::size_t written = 0;
    bool escaping = false;  // the last character was overlayfs' backslash
    for (std::size_t i = 0; i < size; ++i) {
        char c = start[i];
        if (c == '\\') {
            if (size - i < 4 || !is_octal(start[i + 1]) || !is_octal(start[i + 2]) || !is_octal(start[i + 3])) {
                return false;
            }
            const int code = (start[i + 1] - '0') * 64 + (start[i + 2] - '0') * 8 + (start[i + 3] - '0');
            if (code > 0xFF) {
                return false;
            }
            c = static_cast<char>(static_cast<unsigned char>(code));
            i += 3;
        }
        if (c == '\0') {
            return false;
        }
        if (c == '\\' && !escaping) {
            escaping = true;
            continue;
        }
        escaping = false;
        if (written + 1 >= capacity) {
            return false;
        }
        out[written++] = c;
    }
    if (escaping || capacity == 0) {
        return false;
    }
    out[written] = '\0';
    return true;
}

}  // namespace

FilesystemWrites filesystem_writes(std::uint32_t magic) {
    for (const KnownFilesystem& known : KNOWN_FILESYSTEMS) {
        if (known.magic == magic) {
            return known.writes;
        }
    }
    return FilesystemWrites::MAY_WAIT;
}

UpperLayerFound find_upper_layer(const char* line, std::size_t size, std::uint64_t mount_id, char* upper,
                                 std::size_t capacity) {
    Fields fields{line, line + size};
    const char* start = nullptr;
    std::size_t field_size = 0;
    std::uint64_t id = 0;
    if (!next_field(fields, start, field_size) || !read_decimal(start, field_size, id) || id != mount_id) {
        return UpperLayerFound::OTHER_MOUNT;
    }
    // The parent's id, the device, the root, the mount point and the mount's
    // own options; then optional fields up to a lone "-".
    for (int skipped = 0; skipped < 5; ++skipped) {
        if (!next_field(fields, start, field_size)) {
            return UpperLayerFound::NOT_FOUND;
        }
    }
    do {
        if (!next_field(fields, start, field_size)) {
            return UpperLayerFound::NOT_FOUND;
        }
    } while (!is_text(start, field_size, "-"));
    // The filesystem's type, its source, and its super options.
    if (!next_field(fields, start, field_size) || !is_text(start, field_size, "overlay") ||
        !next_field(fields, start, field_size) || !next_field(fields, start, field_size)) {
        return UpperLayerFound::NOT_FOUND;
    }
    // The super options, split at each comma: every comma within a value is
    // escaped, so none of them ends an option early.
    const char* end = start + field_size;
    for (const char* option = start; option < end;) {
        const char* comma = option;
        while (comma < end && *comma != ',') {
            ++comma;
        }
        constexpr std::size_t KEY_SIZE = sizeof "upperdir=" - 1;
        const auto option_size = static_cast<std::size_t>(comma - option);
        if (option_size >= KEY_SIZE && is_text(option, KEY_SIZE, "upperdir=")) {
            // A path relative to where the mount was made cannot be found again.
            if (!unescape_path(option + KEY_SIZE, option_size - KEY_SIZE, upper, capacity) || upper[0] != '/') {
                return UpperLayerFound::NOT_FOUND;
            }
            return UpperLayerFound::FOUND;
        }
        option = comma + 1;
    }
    return UpperLayerFound::NOT_FOUND;
}

bool find_mount_id(const char* text, std::size_t size, std::uint64_t& mount_id) {
    constexpr std::size_t KEY_SIZE = sizeof "mnt_id:" - 1;
    for (std::size_t at = 0; at < size;) {
        std::size_t line_end = at;
        while (line_end < size && text[line_end] != '\n') {
            ++line_end;
        }
        if (line_end - at > KEY_SIZE && is_text(text + at, KEY_SIZE, "mnt_id:")) {
            std::size_t digits = at + KEY_SIZE;
            while (digits < line_end && (text[digits] == '\t' || text[digits] == ' ')) {
                ++digits;
            }
            return read_decimal(text + digits, line_end - digits, mount_id);
        }
        at = line_end + 1;
    }
    return false;
}

}  // namespace platform
