// A filesystem for the tests that fails on command: it serves regular files
// held in memory from a tree of folders, and each file's reads, writes and
// closes and syncs fail, come back short or block as the test has set. Files
// and folders keep extended attributes of every namespace (trusted.* too),
// and a rename can leave a whiteout behind, which is what overlayfs needs to
// take a folder of it as its upper layer. Every
// file is opened for direct I/O, so each read and write the tool makes reaches
// it unmerged and a short answer reaches the tool as it was given. Its change
// time is kept as a disk filesystem keeps it: every write, truncation and
// change of times sets it to now, whatever modification time is asked for.
//
//   quorvane_fault_fs MOUNT_POINT   (runs in the foreground until unmounted or
//                                    sent SIGTERM; needs root and /dev/fuse)
//
// The control file `.faults` at the mount's root takes one command per write:
//   set NAME KEY=VALUE...  sets the faults of the file NAME, a path below the
//                          mount's root ("upper/t.bin"), replacing the old ones, and
//                          zeroes the counters; the keys are
//     read_error=CODE        reads fail with CODE, from read_error_at=OFFSET
//                            on (a read reaching it comes back short before
//                            it) or on read_error_call=N only (1 is the first)
//     read_chunk=K           each read returns at most K bytes
//     write_error=CODE       writes fail likewise, with write_error_at or
//                            write_error_call
//     write_chunk=K          each write accepts at most K bytes
//     flush_error=CODE       closing a handle opened for writing fails
//     fsync_error=CODE       fsync and fdatasync fail with CODE (the kernel
//                            sends both as one request), every time or on
//                            fsync_error_call=N only
//     block_read_at=OFFSET   the read covering OFFSET (or the call
//     block_read_call=N      block_read_call) waits for `release`
//     block_write_at=OFFSET  the write covering OFFSET (or the call
//     block_write_call=N     block_write_call) waits for `release`
//     time_step=SECONDS      the file's times are shown cut down to a whole
//                            multiple of SECONDS, as FAT keeps them (2)
//     statfs_error=CODE      statfs and fstatfs of the file fail with CODE, as
//                            on a user-space filesystem whose server is gone
//   release                lets held reads and writes go on
// and reading it gives the counters since the last `set`, of the calls on
// every file together:
//   reads=R writes=W flushes=F write_opens=O blocked=B syncs=S unsynced=U
// where S counts the syncs asked for, failed or not, and U the writes
// accepted since the last of them (or since the `set`).
// A held call holds nothing else: meanwhile the file can be read, written and
// cut, and the control file used. A held call that the kernel interrupts (its
// caller got a signal that it neither holds nor catches) ends at once with
// EINTR, as a filesystem that honours interrupts does: so a signal ends the
// caller within moments unless the caller itself holds it.
#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

namespace {

constexpr const char* CONTROL_NAME = ".faults";
// Reported as the control file's size: direct I/O reads it whatever it says.
constexpr off_t CONTROL_SIZE = 4096;

// Extended attributes by name.
using Attributes = std::map<std::string, std::string>;

struct StoredFile {
    std::string bytes;
    std::map<std::string, std::int64_t> faults;
    timespec modified{};
    timespec changed{};  // st_ctim: set by every change, never as asked
    ino_t inode = 0;
    mode_t permissions = 0644;
    Attributes attributes;
};

struct StoredFolder {
    ino_t inode = 0;
    mode_t permissions = 0755;
    timespec modified{};
    Attributes attributes;
};

// A whiteout: the character device 0/0 that overlayfs leaves in its upper
// layer where an entry of a lower layer is gone. overlayfs takes an upper
// layer on FUSE only where the filesystem can leave one in a rename
// (RENAME_WHITEOUT).
struct StoredWhiteout {
    ino_t inode = 0;
    Attributes attributes;
};

struct Counters {
    long reads = 0;
    long writes = 0;
    long flushes = 0;
    long write_opens = 0;
    long blocked = 0;
    long syncs = 0;
    long unsynced = 0;
};

std::mutex state_lock;
std::condition_variable released;
// Files, folders and whiteouts by their path below the mount's root, without
// a leading '/'; the root itself is the folder "".
std::map<std::string, StoredFile> files;
std::map<std::string, StoredFolder> folders = {{"", {1, 0755, {}, {}}}};
std::map<std::string, StoredWhiteout> whiteouts;
Counters counters;
bool holds_released = false;
ino_t next_inode = 2;

timespec now() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

// A change of the bytes: both times move on.
void mark_written(StoredFile& file) {
    file.modified = now();
    file.changed = file.modified;
}

// "/a/b" to "a/b", and "/" to "", the root; false for a path with an empty part.
bool entry_name(const char* path, std::string& name) {
    if (path[0] != '/') {
        return false;
    }
    name = path + 1;
    return name.empty() || (name.front() != '/' && name.back() != '/' && name.find("//") == std::string::npos);
}

// The name of an entry below the root.
bool file_name(const char* path, std::string& name) {
    return entry_name(path, name) && !name.empty();
}

std::string parent_of(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? "" : name.substr(0, slash);
}

std::string base_of(const std::string& name) {
    return name.substr(name.rfind('/') + 1);
}

bool is_control(const std::string& name) {
    return name == CONTROL_NAME;
}

bool exists(const std::string& name) {
    return files.count(name) != 0 || folders.count(name) != 0 || whiteouts.count(name) != 0;
}

// 0 when an entry can be made at `name`: its folder is there and nothing
// has the name yet; else the error that says why not.
int room_for(const std::string& name) {
    if (folders.count(parent_of(name)) == 0) {
        return -ENOENT;
    }
    return exists(name) ? -EEXIST : 0;
}

bool has_entries(const std::string& folder) {
    const std::string prefix = folder + "/";
    auto inside = [&](const auto& entries) {
        auto next = entries.lower_bound(prefix);
        return next != entries.end() && next->first.compare(0, prefix.size(), prefix) == 0;
    };
    return inside(files) || inside(folders) || inside(whiteouts);
}

// The extended attributes of a file or a folder, or null when there is none.
Attributes* attributes_of(const std::string& name) {
    auto file = files.find(name);
    if (file != files.end()) {
        return &file->second.attributes;
    }
    auto folder = folders.find(name);
    if (folder != folders.end()) {
        return &folder->second.attributes;
    }
    auto whiteout = whiteouts.find(name);
    return whiteout == whiteouts.end() ? nullptr : &whiteout->second.attributes;
}

bool has(const StoredFile& file, const char* key) {
    return file.faults.count(key) != 0;
}

std::int64_t fault(const StoredFile& file, const char* key) {
    auto found = file.faults.find(key);
    return found == file.faults.end() ? 0 : found->second;
}

// Whether the fault with prefix `kind` (read_error, write_error, block_write)
// strikes a call numbered `call` at `offset`.
bool strikes(const StoredFile& file, const std::string& kind, long call, off_t offset) {
    std::string at = kind + "_at";
    std::string nth = kind + "_call";
    if (has(file, at.c_str()) && offset >= fault(file, at.c_str())) {
        return true;
    }
    return has(file, nth.c_str()) && call == fault(file, nth.c_str());
}

// Whether the hold `kind` (block_read, block_write) stops a call numbered
// `call` that moves `size` bytes at `offset`.
bool holds(const StoredFile& file, const std::string& kind, long call, off_t offset, std::size_t size) {
    std::string at = kind + "_at";
    std::string nth = kind + "_call";
    bool covers = has(file, at.c_str()) && fault(file, at.c_str()) >= offset &&
                  fault(file, at.c_str()) < offset + static_cast<off_t>(size);
    return covers || (has(file, nth.c_str()) && call == fault(file, nth.c_str()));
}

// A transfer from `offset` of `size` bytes, cut before the byte at which the
// fault `kind` strikes by offset, and to `chunk` bytes.
std::size_t cut(const StoredFile& file, const std::string& kind, const char* chunk, off_t offset, std::size_t size) {
    std::string at = kind + "_at";
    if (has(file, at.c_str()) && fault(file, at.c_str()) > offset) {
        size = std::min(size, static_cast<std::size_t>(fault(file, at.c_str()) - offset));
    }
    if (fault(file, chunk) > 0) {
        size = std::min(size, static_cast<std::size_t>(fault(file, chunk)));
    }
    return size;
}

// A time as a filesystem keeping only whole multiples of `step` seconds
// shows it (FAT keeps 2 s); a step of 0 keeps it as it is.
timespec coarse(timespec time, std::int64_t step) {
    if (step <= 0) {
        return time;
    }
    return {static_cast<time_t>(time.tv_sec - time.tv_sec % step), 0};
}

int run_command(const std::string& text) {
    std::istringstream words(text);
    std::string verb;
    words >> verb;
    std::lock_guard<std::mutex> hold(state_lock);
    if (verb == "release") {
        holds_released = true;
        released.notify_all();
        return 0;
    }
    std::string name;
    if (verb != "set" || !(words >> name) || files.count(name) == 0) {
        return -EINVAL;
    }
    std::map<std::string, std::int64_t> faults;
    for (std::string word; words >> word;) {
        std::size_t equals = word.find('=');
        if (equals == std::string::npos) {
            return -EINVAL;
        }
        faults[word.substr(0, equals)] = std::stoll(word.substr(equals + 1));
    }
    files[name].faults = faults;
    counters = Counters{};
    holds_released = false;
    return 0;
}

// How often a held call looks whether the kernel has interrupted it.
constexpr auto INTERRUPT_POLL = std::chrono::milliseconds(10);

// Waits for `release`, or until the kernel interrupts the call that this
// thread serves; true when released.
bool await_release(std::unique_lock<std::mutex>& hold) {
    while (!released.wait_for(hold, INTERRUPT_POLL, [] { return holds_released; })) {
        if (fuse_interrupted() != 0) {
            return false;
        }
    }
    return true;
}

std::string counter_text() {
    std::lock_guard<std::mutex> hold(state_lock);
    std::ostringstream text;
    text << "reads=" << counters.reads << " writes=" << counters.writes << " flushes=" << counters.flushes
         << " write_opens=" << counters.write_opens << " blocked=" << counters.blocked
         << " syncs=" << counters.syncs << " unsynced=" << counters.unsynced << "\n";
    return text.str();
}

void* fs_init(fuse_conn_info*, fuse_config* config) {
    // Our own stable inode numbers, nothing cached: the tool's check that the
    // file is the one it loaded, and the test's stat, see the truth.
    config->use_ino = 1;
    config->direct_io = 1;
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    return nullptr;
}

int fs_getattr(const char* path, struct stat* st, fuse_file_info*) {
    *st = {};
    std::string name;
    if (!entry_name(path, name)) {
        return -ENOENT;
    }
    st->st_nlink = 1;
    if (is_control(name)) {
        st->st_mode = S_IFREG | 0666;
        st->st_size = CONTROL_SIZE;
        st->st_ino = 1000000;
        return 0;
    }
    std::lock_guard<std::mutex> hold(state_lock);
    auto folder = folders.find(name);
    if (folder != folders.end()) {
        st->st_mode = S_IFDIR | folder->second.permissions;
        st->st_nlink = 2;
        st->st_ino = folder->second.inode;
        st->st_mtim = folder->second.modified;
        st->st_ctim = folder->second.modified;
        st->st_atim = folder->second.modified;
        return 0;
    }
    auto whiteout = whiteouts.find(name);
    if (whiteout != whiteouts.end()) {
        st->st_mode = S_IFCHR;
        st->st_rdev = 0;
        st->st_ino = whiteout->second.inode;
        return 0;
    }
    auto found = files.find(name);
    if (found == files.end()) {
        return -ENOENT;
    }
    st->st_mode = S_IFREG | found->second.permissions;
    st->st_size = static_cast<off_t>(found->second.bytes.size());
    const std::int64_t step = fault(found->second, "time_step");
    st->st_mtim = coarse(found->second.modified, step);
    st->st_ctim = coarse(found->second.changed, step);
    st->st_atim = st->st_mtim;
    st->st_ino = found->second.inode;
    return 0;
}

// Each entry with its type, which overlayfs needs from its upper layer.
int fs_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    std::string name;
    if (!entry_name(path, name)) {
        return -ENOENT;
    }
    std::lock_guard<std::mutex> hold(state_lock);
    if (folders.count(name) == 0) {
        return files.count(name) != 0 ? -ENOTDIR : -ENOENT;
    }
    const auto no_flags = static_cast<fuse_fill_dir_flags>(0);
    struct stat entry {};
    entry.st_mode = S_IFDIR;
    fill(buffer, ".", &entry, 0, no_flags);
    fill(buffer, "..", &entry, 0, no_flags);
    if (name.empty()) {
        entry.st_mode = S_IFREG;
        entry.st_ino = 1000000;
        fill(buffer, CONTROL_NAME, &entry, 0, no_flags);
    }
    for (const auto& folder : folders) {
        if (!folder.first.empty() && parent_of(folder.first) == name) {
            entry.st_mode = S_IFDIR;
            entry.st_ino = folder.second.inode;
            fill(buffer, base_of(folder.first).c_str(), &entry, 0, no_flags);
        }
    }
    for (const auto& file : files) {
        if (parent_of(file.first) == name) {
            entry.st_mode = S_IFREG;
            entry.st_ino = file.second.inode;
            fill(buffer, base_of(file.first).c_str(), &entry, 0, no_flags);
        }
    }
    for (const auto& whiteout : whiteouts) {
        if (parent_of(whiteout.first) == name) {
            entry.st_mode = S_IFCHR;
            entry.st_ino = whiteout.second.inode;
            fill(buffer, base_of(whiteout.first).c_str(), &entry, 0, no_flags);
        }
    }
    return 0;
}

// Marks a handle that can write (the flush is not told the open's flags)
// and counts it.
constexpr std::uint64_t WRITING_HANDLE = 1;

void count_open(fuse_file_info* info) {
    info->fh = 0;
    if ((info->flags & O_ACCMODE) != O_RDONLY) {
        info->fh = WRITING_HANDLE;
        ++counters.write_opens;
    }
}

int fs_open(const char* path, fuse_file_info* info) {
    std::string name;
    if (!file_name(path, name)) {
        return -ENOENT;
    }
    info->direct_io = 1;
    if (is_control(name)) {
        return 0;
    }
    std::lock_guard<std::mutex> hold(state_lock);
    auto found = files.find(name);
    if (found == files.end()) {
        return -ENOENT;
    }
    if ((info->flags & O_TRUNC) != 0) {
        found->second.bytes.clear();
        mark_written(found->second);
    }
    count_open(info);
    return 0;
}

int fs_create(const char* path, mode_t mode, fuse_file_info* info) {
    std::string name;
    if (!file_name(path, name) || is_control(name)) {
        return -EACCES;
    }
    info->direct_io = 1;
    std::lock_guard<std::mutex> hold(state_lock);
    if (folders.count(parent_of(name)) == 0) {
        return -ENOENT;
    }
    if (folders.count(name) != 0) {
        return -EISDIR;
    }
    StoredFile& file = files[name];
    if (file.inode == 0) {
        file.inode = next_inode++;
        file.permissions = mode & 07777;
    }
    file.bytes.clear();
    mark_written(file);
    count_open(info);
    return 0;
}

int fs_read(const char* path, char* buffer, std::size_t size, off_t offset, fuse_file_info*) {
    std::string name;
    if (!file_name(path, name)) {
        return -ENOENT;
    }
    if (is_control(name)) {
        std::string text = counter_text();
        if (offset >= static_cast<off_t>(text.size())) {
            return 0;
        }
        std::size_t n = std::min(size, text.size() - static_cast<std::size_t>(offset));
        std::memcpy(buffer, text.data() + offset, n);
        return static_cast<int>(n);
    }
    std::unique_lock<std::mutex> hold(state_lock);
    auto found = files.find(name);
    if (found == files.end()) {
        return -ENOENT;
    }
    long call = ++counters.reads;
    if (holds(found->second, "block_read", call, offset, size)) {
        ++counters.blocked;
        if (!await_release(hold)) {
            return -EINTR;
        }
        // What the file holds once let go is what the read returns: a write
        // or a cut made meanwhile shows in it.
        found = files.find(name);
        if (found == files.end()) {
            return -ENOENT;
        }
    }
    const StoredFile& file = found->second;
    if (has(file, "read_error") && strikes(file, "read_error", call, offset)) {
        return -static_cast<int>(fault(file, "read_error"));
    }
    if (offset >= static_cast<off_t>(file.bytes.size())) {
        return 0;
    }
    std::size_t n = std::min(size, file.bytes.size() - static_cast<std::size_t>(offset));
    if (has(file, "read_error")) {
        n = cut(file, "read_error", "read_chunk", offset, n);
    } else if (fault(file, "read_chunk") > 0) {
        n = std::min(n, static_cast<std::size_t>(fault(file, "read_chunk")));
    }
    std::memcpy(buffer, file.bytes.data() + offset, n);
    return static_cast<int>(n);
}

int fs_write(const char* path, const char* data, std::size_t size, off_t offset, fuse_file_info*) {
    std::string name;
    if (!file_name(path, name)) {
        return -ENOENT;
    }
    if (is_control(name)) {
        int outcome = run_command(std::string(data, size));
        return outcome != 0 ? outcome : static_cast<int>(size);
    }
    std::unique_lock<std::mutex> hold(state_lock);
    if (files.count(name) == 0) {
        return -ENOENT;
    }
    long call = ++counters.writes;
    if (holds(files[name], "block_write", call, offset, size)) {
        ++counters.blocked;
        if (!await_release(hold)) {
            return -EINTR;
        }
        if (files.count(name) == 0) {
            return -ENOENT;
        }
    }
    StoredFile& file = files[name];
    if (has(file, "write_error") && strikes(file, "write_error", call, offset)) {
        return -static_cast<int>(fault(file, "write_error"));
    }
    std::size_t n = size;
    if (has(file, "write_error")) {
        n = cut(file, "write_error", "write_chunk", offset, n);
    } else if (fault(file, "write_chunk") > 0) {
        n = std::min(n, static_cast<std::size_t>(fault(file, "write_chunk")));
    }
    std::size_t end = static_cast<std::size_t>(offset) + n;
    if (file.bytes.size() < end) {
        file.bytes.resize(end, '\0');
    }
    std::memcpy(file.bytes.data() + offset, data, n);
    mark_written(file);
    ++counters.unsynced;
    return static_cast<int>(n);
}

// fsync and fdatasync (`datasync` set) alike: the bytes are in memory, so a
// sync that does not fail has nothing left to wait for.
int fs_fsync(const char* path, int, fuse_file_info*) {
    std::string name;
    if (!file_name(path, name) || is_control(name)) {
        return 0;
    }
    std::lock_guard<std::mutex> hold(state_lock);
    auto found = files.find(name);
    if (found == files.end()) {
        return -ENOENT;
    }
    const StoredFile& file = found->second;
    long call = ++counters.syncs;
    counters.unsynced = 0;
    if (has(file, "fsync_error") && (!has(file, "fsync_error_call") || call == fault(file, "fsync_error_call"))) {
        return -static_cast<int>(fault(file, "fsync_error"));
    }
    return 0;
}

// What the filesystem says of itself when asked through one of its files.
// Without a fault, what libfuse says for a filesystem that gives no figures.
int fs_statfs(const char* path, struct statvfs* st) {
    *st = {};
    st->f_bsize = 512;
    st->f_namemax = 255;
    std::string name;
    if (!file_name(path, name) || is_control(name)) {
        return 0;
    }
    std::lock_guard<std::mutex> hold(state_lock);
    auto found = files.find(name);
    if (found != files.end() && has(found->second, "statfs_error")) {
        return -static_cast<int>(fault(found->second, "statfs_error"));
    }
    return 0;
}

int fs_flush(const char* path, fuse_file_info* info) {
    std::string name;
    if (!file_name(path, name) || is_control(name)) {
        return 0;
    }
    std::lock_guard<std::mutex> hold(state_lock);
    ++counters.flushes;
    auto found = files.find(name);
    // Only a handle that wrote can lose data in its close.
    if (found != files.end() && info->fh == WRITING_HANDLE && has(found->second, "flush_error")) {
        return -static_cast<int>(fault(found->second, "flush_error"));
    }
    return 0;
}

int fs_truncate(const char* path, off_t size, fuse_file_info*) {
    std::string name;
    if (!file_name(path, name)) {
        return -ENOENT;
    }
    if (is_control(name)) {
        return 0;
    }
    std::lock_guard<std::mutex> hold(state_lock);
    auto found = files.find(name);
    if (found == files.end()) {
        return -ENOENT;
    }
    found->second.bytes.resize(static_cast<std::size_t>(size), '\0');
    mark_written(found->second);
    return 0;
}

int fs_utimens(const char* path, const timespec times[2], fuse_file_info*) {
    std::string name;
    if (!entry_name(path, name) || is_control(name)) {
        return 0;
    }
    std::lock_guard<std::mutex> hold(state_lock);
    auto folder = folders.find(name);
    if (folder != folders.end()) {
        folder->second.modified = times[1].tv_nsec == UTIME_NOW ? now() : times[1];
        return 0;
    }
    auto found = files.find(name);
    if (found == files.end()) {
        return -ENOENT;
    }
    // The modification time is whatever the caller asks for (touch -r puts an
    // old one back); the change time records that it was asked.
    if (times[1].tv_nsec == UTIME_NOW) {
        found->second.modified = now();
    } else if (times[1].tv_nsec != UTIME_OMIT) {
        found->second.modified = times[1];
    }
    found->second.changed = now();
    return 0;
}

int fs_unlink(const char* path) {
    std::string name;
    if (!file_name(path, name) || is_control(name)) {
        return -EACCES;
    }
    std::lock_guard<std::mutex> hold(state_lock);
    if (folders.count(name) != 0) {
        return -EISDIR;
    }
    return files.erase(name) + whiteouts.erase(name) == 1 ? 0 : -ENOENT;
}

// Whiteouts only: no other device node, FIFO or socket is kept.
int fs_mknod(const char* path, mode_t mode, dev_t device) {
    std::string name;
    if (!file_name(path, name) || is_control(name)) {
        return -EACCES;
    }
    if (!S_ISCHR(mode) || device != 0) {
        return -EPERM;
    }
    std::lock_guard<std::mutex> hold(state_lock);
    if (int refused = room_for(name); refused != 0) {
        return refused;
    }
    whiteouts[name] = {next_inode++, {}};
    return 0;
}

// Folders, and what overlayfs does in them: its work folder is made, cleared
// and renamed into, and its files' permissions are set.
int fs_mkdir(const char* path, mode_t mode) {
    std::string name;
    if (!file_name(path, name) || is_control(name)) {
        return -EACCES;
    }
    std::lock_guard<std::mutex> hold(state_lock);
    if (int refused = room_for(name); refused != 0) {
        return refused;
    }
    folders[name] = {next_inode++, mode & 07777, now(), {}};
    return 0;
}

int fs_rmdir(const char* path) {
    std::string name;
    if (!file_name(path, name) || is_control(name)) {
        return -EACCES;
    }
    std::lock_guard<std::mutex> hold(state_lock);
    if (folders.count(name) == 0) {
        return files.count(name) != 0 ? -ENOTDIR : -ENOENT;
    }
    if (has_entries(name)) {
        return -ENOTEMPTY;
    }
    folders.erase(name);
    return 0;
}

// Moves every entry whose name starts with `from` + "/" below `to`.
template <typename Entries>
void move_below(Entries& entries, const std::string& from, const std::string& to) {
    const std::string prefix = from + "/";
    for (auto it = entries.lower_bound(prefix); it != entries.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
        auto node = entries.extract(it++);
        node.key() = to + "/" + node.key().substr(prefix.size());
        entries.insert(std::move(node));
    }
}

// RENAME_NOREPLACE and RENAME_WHITEOUT among the flags, which is what
// overlayfs needs; RENAME_EXCHANGE is refused.
int fs_rename(const char* from_path, const char* to_path, unsigned int flags) {
    std::string from;
    std::string to;
    if (!file_name(from_path, from) || !file_name(to_path, to) || is_control(from) || is_control(to)) {
        return -EACCES;
    }
    if ((flags & ~static_cast<unsigned int>(RENAME_NOREPLACE | RENAME_WHITEOUT)) != 0) {
        return -EINVAL;
    }
    std::lock_guard<std::mutex> hold(state_lock);
    const bool moves_folder = folders.count(from) != 0;
    if (!exists(from) || folders.count(parent_of(to)) == 0) {
        return -ENOENT;
    }
    if (moves_folder && (flags & RENAME_WHITEOUT) != 0) {
        return -EINVAL;
    }
    if (from == to) {
        return 0;
    }
    if (moves_folder && to.compare(0, from.size() + 1, from + "/") == 0) {
        return -EINVAL;  // into itself
    }
    if (exists(to)) {
        if ((flags & RENAME_NOREPLACE) != 0) {
            return -EEXIST;
        }
        if (moves_folder != (folders.count(to) != 0)) {
            return moves_folder ? -ENOTDIR : -EISDIR;
        }
        if (moves_folder && has_entries(to)) {
            return -ENOTEMPTY;
        }
        files.erase(to);
        folders.erase(to);
        whiteouts.erase(to);
    }
    if (moves_folder) {
        folders.insert({to, folders[from]});
        folders.erase(from);
        move_below(folders, from, to);
        move_below(files, from, to);
        move_below(whiteouts, from, to);
    } else if (files.count(from) != 0) {
        auto node = files.extract(from);
        node.key() = to;
        files.insert(std::move(node));
    } else {
        auto node = whiteouts.extract(from);
        node.key() = to;
        whiteouts.insert(std::move(node));
    }
    if ((flags & RENAME_WHITEOUT) != 0) {
        whiteouts[from] = {next_inode++, {}};
    }
    return 0;
}

int fs_chmod(const char* path, mode_t mode, fuse_file_info*) {
    std::string name;
    if (!entry_name(path, name) || is_control(name)) {
        return -EPERM;
    }
    std::lock_guard<std::mutex> hold(state_lock);
    auto folder = folders.find(name);
    if (folder != folders.end()) {
        folder->second.permissions = mode & 07777;
        return 0;
    }
    auto file = files.find(name);
    if (file == files.end()) {
        return -ENOENT;
    }
    file->second.permissions = mode & 07777;
    file->second.changed = now();
    return 0;
}

// Every file and folder belongs to the mount's owner; a change of owner is taken and kept as that.
int fs_chown(const char* path, uid_t, gid_t, fuse_file_info*) {
    std::string name;
    if (!entry_name(path, name) || is_control(name)) {
        return -EPERM;
    }
    std::lock_guard<std::mutex> hold(state_lock);
    return exists(name) ? 0 : -ENOENT;
}

int fs_setxattr(const char* path, const char* key, const char* value, std::size_t size, int flags) {
    std::string name;
    if (!entry_name(path, name) || is_control(name)) {
        return -EPERM;
    }
    std::lock_guard<std::mutex> hold(state_lock);
    Attributes* attributes = attributes_of(name);
    if (attributes == nullptr) {
        return -ENOENT;
    }
    const bool present = attributes->count(key) != 0;
    if ((flags & XATTR_CREATE) != 0 && present) {
        return -EEXIST;
    }
    if ((flags & XATTR_REPLACE) != 0 && !present) {
        return -ENODATA;
    }
    (*attributes)[key] = std::string(value, size);
    return 0;
}

int fs_getxattr(const char* path, const char* key, char* value, std::size_t size) {
    std::string name;
    if (!entry_name(path, name)) {
        return -ENOENT;
    }
    if (is_control(name)) {
        return -ENODATA;
    }
    std::lock_guard<std::mutex> hold(state_lock);
    const Attributes* attributes = attributes_of(name);
    if (attributes == nullptr) {
        return -ENOENT;
    }
    auto found = attributes->find(key);
    if (found == attributes->end()) {
        return -ENODATA;
    }
    if (size == 0) {
        return static_cast<int>(found->second.size());
    }
    if (size < found->second.size()) {
        return -ERANGE;
    }
    std::memcpy(value, found->second.data(), found->second.size());
    return static_cast<int>(found->second.size());
}

// The names, each ended by a NUL.
int fs_listxattr(const char* path, char* list, std::size_t size) {
    std::string name;
    if (!entry_name(path, name)) {
        return -ENOENT;
    }
    if (is_control(name)) {
        return 0;
    }
    std::lock_guard<std::mutex> hold(state_lock);
    const Attributes* attributes = attributes_of(name);
    if (attributes == nullptr) {
        return -ENOENT;
    }
    std::string names;
    for (const auto& attribute : *attributes) {
        names += attribute.first;
        names += '\0';
    }
    if (size == 0) {
        return static_cast<int>(names.size());
    }
    if (size < names.size()) {
        return -ERANGE;
    }
    std::memcpy(list, names.data(), names.size());
    return static_cast<int>(names.size());
}

int fs_removexattr(const char* path, const char* key) {
    std::string name;
    if (!entry_name(path, name) || is_control(name)) {
        return -EPERM;
    }
    std::lock_guard<std::mutex> hold(state_lock);
    Attributes* attributes = attributes_of(name);
    if (attributes == nullptr) {
        return -ENOENT;
    }
    return attributes->erase(key) == 1 ? 0 : -ENODATA;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: quorvane_fault_fs MOUNT_POINT\n");
        return 2;
    }
    fuse_operations operations{};
    operations.init = fs_init;
    operations.getattr = fs_getattr;
    operations.readdir = fs_readdir;
    operations.open = fs_open;
    operations.create = fs_create;
    operations.read = fs_read;
    operations.write = fs_write;
    operations.flush = fs_flush;
    operations.fsync = fs_fsync;
    operations.statfs = fs_statfs;
    operations.truncate = fs_truncate;
    operations.utimens = fs_utimens;
    operations.unlink = fs_unlink;
    operations.mkdir = fs_mkdir;
    operations.mknod = fs_mknod;
    operations.rmdir = fs_rmdir;
    operations.rename = fs_rename;
    operations.chmod = fs_chmod;
    operations.chown = fs_chown;
    operations.setxattr = fs_setxattr;
    operations.getxattr = fs_getxattr;
    operations.listxattr = fs_listxattr;
    operations.removexattr = fs_removexattr;
    // Foreground, with a thread per request, so a held read or write does not
    // stop the control file from taking `release`, nor the file from being
    // written meanwhile.
    char program[] = "quorvane_fault_fs";
    char foreground[] = "-f";
    char option[] = "-o";
    char options[] = "fsname=quorvane_fault_fs,subtype=quorvane_fault_fs,max_threads=16";
    char* fuse_argv[] = {program, foreground, option, options, argv[1], nullptr};
    return fuse_main(5, fuse_argv, &operations, nullptr);
}
