// What a filesystem's number and the system's text about mounts tell of where
// a file's writes go: plain functions over numbers and text, with no OS call.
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

// Reads one line of /proc/self/mountinfo (`size` bytes, without its line end)
// for the overlay mount `mount_id`:
//   ID PARENT MAJOR:MINOR ROOT MOUNT_POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER_OPTIONS
// Its upper layer is the `upperdir=` among the super options, as the kernel
// shows them: each option escaped (',', ' ', '\t', '\n' and '\\' as \ooo in
// octal), so that a comma always ends an option, and the path as it was given
// at the mount, in which overlayfs takes a backslash to escape the character
// after it. Both are undone: on FOUND `upper` holds the path, ended by a NUL.
UpperLayerFound find_upper_layer(const char* line, std::size_t size, std::uint64_t mount_id, char* upper,
                                 std::size_t capacity);

// Reads the mount's id from the text of /proc/self/fdinfo/FD ("mnt_id:\t29" on
// a line of its own, among "pos:", "flags:" and others): false when there is none.
bool find_mount_id(const char* text, std::size_t size, std::uint64_t& mount_id);

}  // namespace platform
