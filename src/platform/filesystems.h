// What a filesystem's number and the system's text about mounts tell of a
// file: where its writes go, whether the kernel makes it up on each read and
// how it then takes a rewrite. Plain functions over numbers and text, with no
// OS call, all read from one table of filesystems (filesystems.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Where the writes to a file go, as far as its filesystem's magic number
// (statfs' f_type on Linux) tells.
enum class FilesystemWrites {
    // To a local disk or to memory: they end without waiting on another program.
    STAY_LOCAL,
    // To a server or a daemon that may never answer (NFS, SMB, FUSE, 9p,
    // Ceph, ...), or to a filesystem not known here: they may wait for ever.
    MAY_WAIT,
    // overlayfs: to its upper layer, whose own filesystem decides.
    TO_UPPER_LAYER,
};

FilesystemWrites filesystem_writes(std::uint32_t magic);

// Whether a filesystem holds files that no disk or memory keeps: sysfs,
// procfs, debugfs, tracefs, configfs, securityfs, cgroup and cgroup2, bpf and
// efivarfs. Their files have nothing to put on a disk, and procfs and tracefs
// answer a sync with EINVAL. tmpfs and ramfs hold real files and are not
// among them; nor is any filesystem not in the table, nor 0 (the type could
// not be told).
bool holds_generated_files(std::uint32_t magic);

// Whether a rewrite gives the file the whole image from offset 0, as a
// stream gets it, rather than only the named bytes at their offsets. A text
// attribute of sysfs, a file of /proc, takes each write as a whole new value
// and ignores its offset: it reports a size it does not hold (a page, or 0).
// A binary attribute (a PCI device's configuration space, an EEPROM) holds
// exactly the size it reports and is addressed byte by byte, where writing
// it whole would write back status bits that clear when written, or wear the
// EEPROM: it keeps the named-bytes write. So on a filesystem of generated
// files a file whose loaded length differs from its reported size is written
// whole; one whose load filled the image's `capacity` and whose reported size
// goes beyond it holds its size as far as the image reaches. efivarfs takes
// each write as the whole variable: always whole. Every other filesystem's
// files keep the named-bytes write.
bool writes_whole_from_start(std::uint32_t magic, std::uint64_t reported_size, std::uint64_t loaded_length,
                             std::uint64_t capacity);

enum class UpperLayerFound {
    // The line describes another mount.
    OTHER_MOUNT,
    // The line is the mount's, and `upper` holds its upper layer's path.
    FOUND,
    // The line is the mount's, but it names no upper layer that can be found
    // again: not an overlay, a read-only overlay (lower layers only), a path
    // not absolute (relative to where the mount was made), one that does not
    // fit `capacity`, or a line that cannot be read.
    NOT_FOUND,
};

// The scan of /proc/self/mountinfo for the line of the overlay mount
// `mount_id`, one line a mount:
//   ID PARENT MAJOR:MINOR ROOT MOUNT_POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER_OPTIONS
// Its upper layer is the `upperdir=` among the super options, as the kernel
// shows them: each option escaped (',', ' ', '\t', '\n' and '\\' as \ooo in
// octal), so that a comma always ends an option, and the path as it was given
// at the mount, in which overlayfs takes a backslash to escape the character
// after it (a path given through the mount API alone takes none). Both are
// undone. The text comes in pieces of any size, each byte looked at once, so
// no line is too long to be read: the lower layers, which come before the
// upper one, may fill hundreds of kilobytes.
struct MountTableScan {
    std::uint64_t mount_id = 0;
    char* upper = nullptr;  // on FOUND the path, ended by a NUL
    std::size_t capacity = 0;
    // OTHER_MOUNT until the mount's line has been read to its end.
    UpperLayerFound found = UpperLayerFound::OTHER_MOUNT;
    // The overlay reports a filesystem id of its own (`uuid=on`) as statfs'
    // f_fsid, in place of its upper layer's.
    bool own_filesystem_id = false;

    // Where the scan stands within the current line (see filesystems.cpp).
    enum class Phase { ID, FIXED_FIELDS, OPTIONAL_FIELDS, TYPE, SOURCE, SUPER_OPTIONS, REST };
    enum class Value { NONE, UPPER, UUID, OTHER };
    Phase phase = Phase::ID;
    bool line_started = false;
    bool mine = false;  // the line is the mount's
    std::uint64_t id = 0;
    int fields_left = 0;
    std::size_t field_size = 0;
    bool field_matches = false;
    char key[12] = {};
    std::size_t key_size = 0;
    Value value = Value::NONE;
    int escape_digits = 0;  // octal digits still to come of the kernel's \ooo
    int escape_code = 0;
    bool overlay_escape = false;  // the last character was overlayfs' backslash
    std::size_t written = 0;
    bool upper_seen = false;
    bool upper_ok = false;
    char uuid[8] = {};
    std::size_t uuid_size = 0;
};

// Begins a scan for the mount `mount_id`, whose upper layer's path is to go to
// `upper`, `capacity` bytes with its NUL.
void start_mount_table_scan(MountTableScan& scan, std::uint64_t mount_id, char* upper, std::size_t capacity);

// Takes the next `size` bytes of the table. True once the mount's line has
// been read to its end (`found` is then FOUND or NOT_FOUND): the rest of the
// table is not needed.
bool scan_mount_table(MountTableScan& scan, const char* text, std::size_t size);

// The end of the table: a last line without its line end is taken as whole.
// Returns what was found; NOT_FOUND when no line was the mount's.
UpperLayerFound end_mount_table_scan(MountTableScan& scan);

// Reads one line of the table (`size` bytes, without its line end) for the
// mount `mount_id`, as the scan reads it.
UpperLayerFound find_upper_layer(const char* line, std::size_t size, std::uint64_t mount_id, char* upper,
                                 std::size_t capacity);

// What statfs reports of a filesystem that stays as it is while files come
// and go: the block size, the number of blocks and of inodes, and its id.
struct FilesystemFigures {
    std::uint64_t block_size = 0;
    std::uint64_t blocks = 0;
    std::uint64_t files = 0;
    std::uint64_t id = 0;
};

// Whether the folder found at an overlay's upper layer's path lies on the
// filesystem that the overlay writes to. statfs of a file on overlayfs gives
// its upper layer's filesystem's own figures (the magic number aside, and the
// id too when the overlay shows one of its own), while a path can lead
// elsewhere once the mount it named is gone: a folder made at it after the
// upper layer's filesystem was unmounted lazily, which the overlay still
// writes to. A filesystem that gives no id reports 0, which must agree too.
bool same_filesystem(const FilesystemFigures& overlay, const FilesystemFigures& folder,
                     bool overlay_has_own_id);

// Reads the mount's id from the text of /proc/self/fdinfo/FD ("mnt_id:\t29" on
// a line of its own, among "pos:", "flags:" and others): false when there is none.
bool find_mount_id(const char* text, std::size_t size, std::uint64_t& mount_id);

}  // namespace platform
