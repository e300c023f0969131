// The filesystems the tool knows, by magic number, with where their writes
// go and what their files hold; where an overlay mount keeps its upper
// layer, from the kernel's text about mounts; and whether a folder lies on
// the filesystem that an overlay writes to.
#include "platform/filesystems.h"

namespace platform {

namespace {

// What a filesystem's files hold.
enum class FileContents {
    // Bytes kept on a disk or in memory, read back as written.
    STORED,
    // Made up by the kernel on each read (see holds_generated_files).
    GENERATED,
    // The same, and each write is the whole new value, whatever its size.
    GENERATED_WHOLE_VALUES,
};

struct KnownFilesystem {
    std::uint32_t magic;
    FilesystemWrites writes;
    FileContents contents = FileContents::STORED;
};

// Magic numbers as statfs reports them, each where the kernel (or the
// filesystem's own source) defines it. First the filesystems whose writes
// end without waiting on another program, each for its reason. Network and
// user-space filesystems (NFS, SMB/CIFS, FUSE with virtiofs, ntfs-3g and
// exfat-fuse, 9p, Ceph, ...) are left out, since their writes wait on a
// server or a daemon that may never answer, and so is any filesystem not
// named here. A new local filesystem is one line here and a row of
// tests/filesystems_test.cpp.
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
    // Then the filesystems of files that the kernel makes up on each read
    // (include/uapi/linux/magic.h): a write goes to a handler of the kernel
    // or of a driver, which the tool does not take for a local disk.
    {0x62656572, FilesystemWrites::MAY_WAIT, FileContents::GENERATED},               // sysfs
    {0x9FA0, FilesystemWrites::MAY_WAIT, FileContents::GENERATED},                   // procfs
    {0x64626720, FilesystemWrites::MAY_WAIT, FileContents::GENERATED},               // debugfs
    {0x74726163, FilesystemWrites::MAY_WAIT, FileContents::GENERATED},               // tracefs
    {0x62656570, FilesystemWrites::MAY_WAIT, FileContents::GENERATED},               // configfs
    {0x73636673, FilesystemWrites::MAY_WAIT, FileContents::GENERATED},               // securityfs
    {0x0027E0EB, FilesystemWrites::MAY_WAIT, FileContents::GENERATED},               // cgroup
    {0x63677270, FilesystemWrites::MAY_WAIT, FileContents::GENERATED},               // cgroup2
    {0xCAFE4A11, FilesystemWrites::MAY_WAIT, FileContents::GENERATED},               // bpf
    {0xDE5E81E4, FilesystemWrites::MAY_WAIT, FileContents::GENERATED_WHOLE_VALUES},  // efivarfs
};

// The table's entry for `magic`, or that of a filesystem not known here.
KnownFilesystem known_filesystem(std::uint32_t magic) {
    for (const KnownFilesystem& known : KNOWN_FILESYSTEMS) {
        if (known.magic == magic) {
            return known;
        }
    }
    return {magic, FilesystemWrites::MAY_WAIT};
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

}  // namespace

FilesystemWrites filesystem_writes(std::uint32_t magic) {
    return known_filesystem(magic).writes;
}

bool holds_generated_files(std::uint32_t magic) {
    return known_filesystem(magic).contents != FileContents::STORED;
}

bool writes_whole_from_start(std::uint32_t magic, std::uint64_t reported_size, std::uint64_t loaded_length,
                             std::uint64_t capacity) {
    switch (known_filesystem(magic).contents) {
    case FileContents::STORED:
        return false;
    case FileContents::GENERATED_WHOLE_VALUES:
        return true;
    case FileContents::GENERATED:
        break;
    }
    const std::uint64_t reported_within_image = reported_size < capacity ? reported_size : capacity;
    return loaded_length != reported_within_image;
}

void start_mount_table_scan(MountTableScan& scan, std::uint64_t mount_id, char* upper, std::size_t capacity) {
    scan = MountTableScan{};
    scan.mount_id = mount_id;
    scan.upper = upper;
    scan.capacity = capacity;
}

namespace {

using Phase = MountTableScan::Phase;
using Value = MountTableScan::Value;

// The fields before the optional ones that follow the id: the parent's id,
// the device, the root, the mount point and the mount's own options.
constexpr int FIXED_FIELDS = 5;

constexpr char OVERLAY_TYPE[] = "overlay";

void fail_upper(MountTableScan& scan) {
    scan.upper_ok = false;
}

// One character of the upper layer's path once the kernel's escape is undone:
// overlayfs' own backslash keeps the character after it.
void take_path_character(MountTableScan& scan, char c) {
    if (c == '\0') {
        fail_upper(scan);
        return;
    }
    if (c == '\\' && !scan.overlay_escape) {
        scan.overlay_escape = true;
        return;
    }
    scan.overlay_escape = false;
    if (scan.written + 1 >= scan.capacity) {
        fail_upper(scan);
        return;
    }
    scan.upper[scan.written++] = c;
}

// One character of the upper layer's option as the kernel shows it.
void take_upper_character(MountTableScan& scan, char c) {
    if (!scan.upper_ok) {
        return;
    }
    if (scan.escape_digits > 0) {
        if (c < '0' || c > '7') {
            fail_upper(scan);
            return;
        }
        scan.escape_code = scan.escape_code * 8 + (c - '0');
        if (--scan.escape_digits == 0) {
            if (scan.escape_code > 0xFF) {
                fail_upper(scan);
                return;
            }
            take_path_character(scan, static_cast<char>(static_cast<unsigned char>(scan.escape_code)));
        }
        return;
    }
    if (c == '\\') {
        scan.escape_digits = 3;
        scan.escape_code = 0;
        return;
    }
    take_path_character(scan, c);
}

bool is_key(const MountTableScan& scan, const char* text) {
    return is_text(scan.key, scan.key_size, text);
}

// A character of a super option: its name up to the first '=', then its value.
void take_option_character(MountTableScan& scan, char c) {
    switch (scan.value) {
    case Value::NONE:
        if (c != '=') {
            if (scan.key_size < sizeof scan.key) {
                scan.key[scan.key_size++] = c;
            } else {
                scan.value = Value::OTHER;  // no name that is looked for is this long
            }
            return;
        }
        if (is_key(scan, "upperdir") && !scan.upper_seen) {
            scan.value = Value::UPPER;
            scan.upper_seen = true;
            scan.upper_ok = true;
        } else if (is_key(scan, "uuid")) {
            scan.value = Value::UUID;
            scan.uuid_size = 0;
        } else {
            scan.value = Value::OTHER;
        }
        return;
    case Value::UPPER:
        take_upper_character(scan, c);
        return;
    case Value::UUID:
        if (scan.uuid_size < sizeof scan.uuid) {
            scan.uuid[scan.uuid_size] = c;
        }
        ++scan.uuid_size;
        return;
    case Value::OTHER:
        return;
    }
}

void end_option(MountTableScan& scan) {
    if (scan.value == Value::UPPER && scan.upper_ok) {
        if (scan.escape_digits > 0 || scan.overlay_escape || scan.capacity == 0) {
            fail_upper(scan);
        } else {
            scan.upper[scan.written] = '\0';
            // A path relative to where the mount was made cannot be found again.
            if (scan.upper[0] != '/') {
                fail_upper(scan);
            }
        }
    }
    if (scan.value == Value::UUID) {
        // uuid=on, and uuid=auto where a kernel shows it unresolved: the
        // overlay's statfs gives an id made from its own uuid.
        const std::size_t size = scan.uuid_size <= sizeof scan.uuid ? scan.uuid_size : 0;
        scan.own_filesystem_id = is_text(scan.uuid, size, "on") || is_text(scan.uuid, size, "auto");
    }
    scan.key_size = 0;
    scan.value = Value::NONE;
}

// The mount's line is known not to name an upper layer that can be found.
void pass_rest_of_line(MountTableScan& scan) {
    scan.phase = Phase::REST;
}

// A space: the end of a field.
void end_field(MountTableScan& scan) {
    switch (scan.phase) {
    case Phase::ID:
        if (scan.field_size > 0 && scan.id == scan.mount_id) {
            scan.mine = true;
            scan.phase = Phase::FIXED_FIELDS;
            scan.fields_left = FIXED_FIELDS;
        } else {
            pass_rest_of_line(scan);
        }
        break;
    case Phase::FIXED_FIELDS:
        if (--scan.fields_left == 0) {
            scan.phase = Phase::OPTIONAL_FIELDS;
        }
        break;
    case Phase::OPTIONAL_FIELDS:
        if (scan.field_size == 1 && scan.field_matches) {
            scan.phase = Phase::TYPE;
        }
        break;
    case Phase::TYPE:
        if (scan.field_matches && scan.field_size == sizeof OVERLAY_TYPE - 1) {
            scan.phase = Phase::SOURCE;
        } else {
            pass_rest_of_line(scan);
        }
        break;
    case Phase::SOURCE:
        scan.phase = Phase::SUPER_OPTIONS;
        break;
    case Phase::SUPER_OPTIONS:
        // Nothing after the super options counts.
        end_option(scan);
        pass_rest_of_line(scan);
        break;
    case Phase::REST:
        break;
    }
    scan.field_size = 0;
    scan.field_matches = true;
}

void take_field_character(MountTableScan& scan, char c) {
    switch (scan.phase) {
    case Phase::ID: {
        if (c < '0' || c > '9') {
            pass_rest_of_line(scan);
            return;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (scan.id > (UINT64_MAX - digit) / 10) {
            // No mount has an id this large: the line is another's.
            pass_rest_of_line(scan);
            return;
        }
        scan.id = scan.id * 10 + digit;
        break;
    }
    case Phase::OPTIONAL_FIELDS:
        scan.field_matches = scan.field_matches && c == '-';
        break;
    case Phase::TYPE:
        scan.field_matches = scan.field_matches && scan.field_size < sizeof OVERLAY_TYPE - 1 &&
                             c == OVERLAY_TYPE[scan.field_size];
        break;
    case Phase::SUPER_OPTIONS:
        if (c == ',') {
            end_option(scan);
        } else {
            take_option_character(scan, c);
        }
        break;
    case Phase::FIXED_FIELDS:
    case Phase::SOURCE:
    case Phase::REST:
        break;
    }
    ++scan.field_size;
}

// The end of a line: the scan is over when it was the mount's, and starts
// afresh on the next line when it was not.
void end_line(MountTableScan& scan) {
    if (scan.phase == Phase::ID && scan.field_size > 0 && scan.id == scan.mount_id) {
        scan.mine = true;  // the id alone
    }
    if (scan.phase == Phase::SUPER_OPTIONS) {
        end_option(scan);
    }
    if (scan.mine) {
        scan.found = scan.upper_seen && scan.upper_ok ? UpperLayerFound::FOUND : UpperLayerFound::NOT_FOUND;
        return;
    }
    start_mount_table_scan(scan, scan.mount_id, scan.upper, scan.capacity);
}

}  // namespace

bool scan_mount_table(MountTableScan& scan, const char* text, std::size_t size) {
    for (std::size_t at = 0; at < size && scan.found == UpperLayerFound::OTHER_MOUNT; ++at) {
        if (scan.phase == Phase::REST && !scan.mine) {
            // Another mount's line: on to its end at once.
            while (at < size && text[at] != '\n') {
                ++at;
            }
            if (at == size) {
                break;
            }
        }
        const char c = text[at];
        if (c == '\n') {
            end_line(scan);
            continue;
        }
        scan.line_started = true;
        if (c == ' ') {
            end_field(scan);
        } else {
            take_field_character(scan, c);
        }
    }
    return scan.found != UpperLayerFound::OTHER_MOUNT;
}

UpperLayerFound end_mount_table_scan(MountTableScan& scan) {
    if (scan.found == UpperLayerFound::OTHER_MOUNT && scan.line_started) {
        end_line(scan);
    }
    return scan.found == UpperLayerFound::OTHER_MOUNT ? UpperLayerFound::NOT_FOUND : scan.found;
}

UpperLayerFound find_upper_layer(const char* line, std::size_t size, std::uint64_t mount_id, char* upper,
                                 std::size_t capacity) {
    MountTableScan scan;
    start_mount_table_scan(scan, mount_id, upper, capacity);
    scan_mount_table(scan, line, size);
    if (scan.found == UpperLayerFound::OTHER_MOUNT) {
        end_line(scan);
    }
    return scan.found;
}

bool same_filesystem(const FilesystemFigures& overlay, const FilesystemFigures& folder, bool overlay_has_own_id) {
    return overlay.block_size == folder.block_size && overlay.blocks == folder.blocks &&
           overlay.files == folder.files && (overlay_has_own_id || overlay.id == folder.id);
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
