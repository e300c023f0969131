// The platform layer on Linux: raw descriptors, anonymous memory mappings,
// the signal mask, and what statfs and /proc tell of a file's filesystem.
#include "platform/platform.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "platform/filesystems.h"
#include "platform/locale_name.h"

namespace platform {

// The build asks for 64-bit file offsets (_FILE_OFFSET_BITS=64): on a 32-bit
// target without them, open() refuses every file of 2 GiB or more.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace {

// Largest request handed to one read or write call; Linux moves at most
// about 2 GiB per call anyway.
constexpr std::size_t MAX_TRANSFER = std::size_t{1} << 30;

// Linux gives O_EXCL without O_CREAT a meaning for block devices only: the
// open claims the device, and fails with EBUSY while a filesystem is mounted
// on it (or on one of its partitions) or another program has claimed it; a
// mount tried while the claim is held fails in turn. For every other kind of
// file Linux ignores the flag when O_CREAT is absent.
constexpr int CLAIM_IF_DEVICE = O_EXCL;

// Where the lock between runs lies: the byte at offset 2^63 - 2, past the
// data of any file, as the Windows build has it too.
constexpr off_t LOCK_OFFSET = INT64_MAX - 1;

// How many overlay mounts the search for a file's upper layer goes through:
// overlayfs refuses another overlay as its upper layer, and the kernel stacks
// no more than two such filesystems, so a longer chain is not followed.
constexpr int OVERLAYS_FOLLOWED = 2;

// The pieces in which /proc/self/mountinfo is read; a line may be longer,
// and is scanned as it comes.
constexpr std::size_t MOUNT_TABLE_PIECE = 16 * 1024;

// The lowest descriptor that no standard stream can claim.
constexpr int FIRST_FILE_DESCRIPTOR = 3;

int descriptor(FileHandle file) {
    return static_cast<int>(file);
}

void ignore_signal(int sig) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(sig, &ignore, nullptr);
}

// The size of the transparent huge pages of x86-64 and of arm64 with 4 KiB
// pages. Where it is not the kernel's size, the advice below merely covers
// fewer or partial large pages; nothing goes wrong.
constexpr std::size_t LARGE_PAGE_SIZE = std::size_t{2} << 20;

std::size_t round_up(std::size_t value, std::size_t multiple) {
    std::size_t rest = value % multiple;
    return rest == 0 ? value : value + (multiple - rest);
}

std::size_t small_page_size() {
    long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

void* map_anonymous(std::size_t size) {
    return mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

// Where transparent huge pages are on for every mapping, a small file's first
// write would otherwise fault in a whole large page at the aligned start of
// the block; prefer_large_pages lifts this for the part that a file fills.
void keep_small_pages(void* block, std::size_t size) {
    static_cast<void>(madvise(block, size, MADV_NOHUGEPAGE));
}

sigset_t held_signal_mask;
bool interrupts_held = false;

// How the streams show the messages, judged at the first message and kept
// for the run, so that all its messages come in one form.
enum class MessagesShow { UNJUDGED, AS_BYTES, AS_UTF8_TEXT };
MessagesShow messages_show = MessagesShow::UNJUDGED;

}  // namespace

SystemError last_system_error() {
    return errno;
}

void turn_write_signals_into_errors() {
    // Ignoring is no handler: the writes then fail with EPIPE and EFBIG.
    ignore_signal(SIGPIPE);
    ignore_signal(SIGXFSZ);
}

BlockOutcome allocate_zeroed(std::size_t size) {
    // Anonymous pages are zero when first touched, so the block needs no fill
    // and untouched pages cost nothing. Reserving one large page more than
    // needed lets the block start on a large-page boundary; the slack on
    // either side is given back at once.
    std::size_t kept = round_up(size, small_page_size());
    void* reserved = MAP_FAILED;
    if (kept <= SIZE_MAX - LARGE_PAGE_SIZE) {
        reserved = map_anonymous(kept + LARGE_PAGE_SIZE);
    }
    if (reserved == MAP_FAILED) {
        // Too little address space for the slack (a tight RLIMIT_AS, say):
        // an unaligned block of the exact size serves as well, only without
        // large pages. Its failure is the one reported.
        void* block = map_anonymous(size);
        if (block == MAP_FAILED) {
            return {nullptr, last_system_error()};
        }
        keep_small_pages(block, size);
        return {static_cast<unsigned char*>(block), 0};
    }
    auto* start = static_cast<unsigned char*>(reserved);
    std::size_t head = round_up(reinterpret_cast<std::uintptr_t>(start), LARGE_PAGE_SIZE) -
                       reinterpret_cast<std::uintptr_t>(start);
    std::size_t tail = LARGE_PAGE_SIZE - head;
    if (head > 0) {
        munmap(start, head);
    }
    if (tail > 0) {
        munmap(start + head + kept, tail);
    }
    keep_small_pages(start + head, kept);
    return {start + head, 0};
}

void free_block(unsigned char* block, std::size_t size) {
    if (block != nullptr) {
        munmap(block, size);
    }
}

void prefer_large_pages(unsigned char* start, std::size_t size) {
    // Only whole large pages: a large page the fill would only partly cover
    // would make the rest of it resident for nothing.
    const auto from = reinterpret_cast<std::uintptr_t>(start);
    const std::uintptr_t first = round_up(from, LARGE_PAGE_SIZE);
    const std::uintptr_t end = (from + size) / LARGE_PAGE_SIZE * LARGE_PAGE_SIZE;
    if (start != nullptr && end > first) {
        // Advice only: a kernel without transparent huge pages refuses it,
        // and the block then simply stays on small pages.
        static_cast<void>(madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE));
    }
}

std::uint64_t file_size_hint(FileHandle file) {
    struct stat status {};
    if (fstat(descriptor(file), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(status.st_size);
}

static OpenOutcome open_existing(const char* name, int flags) {
    int fd = -1;
    for (;;) {
        fd = open(name, flags | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) {
            break;
        }
        SystemError code = last_system_error();
        if (code != EINTR) {
            return {NO_FILE, code};
        }
    }
    if (fd < FIRST_FILE_DESCRIPTOR) {
        // A standard stream was closed when the tool started, and open() handed
        // out its number.
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, FIRST_FILE_DESCRIPTOR);
        SystemError code = last_system_error();
        close(fd);
        if (moved < 0) {
            return {NO_FILE, code};
        }
        fd = moved;
    }
    return {fd, 0};
}

OpenOutcome open_for_reading(const char* name) {
    return open_existing(name, O_RDONLY | CLAIM_IF_DEVICE);
}

OpenOutcome open_to_compare(const char* name) {
#ifdef O_NOATIME
    // Refused with EPERM to whoever neither owns the file nor may act as its
    // owner: the open is then made as any reader makes it.
    OpenOutcome quiet = open_existing(name, O_RDONLY | O_NOATIME);
    if (quiet.file != NO_FILE || quiet.code != EPERM) {
        return quiet;
    }
#endif
    return open_existing(name, O_RDONLY);
}

bool text_lines_end_in_crlf() {
    return false;
}

FileHandle standard_output() {
    return STDOUT_FILENO;
}

#ifdef F_OFD_SETLK
// A lock of the open file itself (not of the process, not flock's), on one
// byte that no program's data reaches: Linux keeps these apart from flock, so
// another program's flock on the file, shared or exclusive, never meets it.
// A descriptor open for reading can take only a read lock, which does not
// keep a second read lock out; so the run takes its read lock and then asks
// whether anyone else holds one there. Two runs that start at the same moment
// may each see the other and both refuse; they never both go on.
Outcome lock_file(FileHandle file) {
    struct flock mark {};
    mark.l_type = F_RDLCK;
    mark.l_whence = SEEK_SET;
    mark.l_start = LOCK_OFFSET;
    mark.l_len = 1;
    while (fcntl(descriptor(file), F_OFD_SETLK, &mark) != 0) {
        SystemError code = last_system_error();
        if (code == EACCES) {
            // The other code that POSIX allows for a lock held by another.
            return {false, EWOULDBLOCK};
        }
        if (code != EINTR) {
            return {false, code};
        }
    }
    struct flock other = mark;
    other.l_type = F_WRLCK;
    while (fcntl(descriptor(file), F_OFD_GETLK, &other) != 0) {
        SystemError code = last_system_error();
        if (code != EINTR) {
            return {false, code};
        }
    }
    if (other.l_type != F_UNLCK) {
        return {false, EWOULDBLOCK};
    }
    return {true, 0};
}
#else
Outcome lock_file(FileHandle file) {
    // Without locks of the open file, flock keeps runs apart, and other
    // programs' flock meets it.
    while (flock(descriptor(file), LOCK_EX | LOCK_NB) != 0) {
        SystemError code = last_system_error();
        if (code != EINTR) {
            return {false, code};
        }
    }
    return {true, 0};
}
#endif

SystemError lock_held_code() {
    return EWOULDBLOCK;
}

namespace {

IdentityOutcome identity_of(const struct stat& st) {
    // st_size is never negative for a file that fstat describes; a FIFO or a
    // device reports 0, and its times alone tell of writes to it.
    FileVersion version{st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0,
                        {static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int32_t>(st.st_mtim.tv_nsec)}};
    FileKind kind = S_ISREG(st.st_mode) ? FileKind::REGULAR : S_ISBLK(st.st_mode) ? FileKind::DEVICE : FileKind::STREAM;
    FileIdentity identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), kind};
    return {true, identity, version, 0};
}

}  // namespace

IdentityOutcome identify_file(FileHandle file) {
    struct stat st {};
    if (fstat(descriptor(file), &st) != 0) {
        return {false, {}, {}, last_system_error()};
    }
    return identity_of(st);
}

IdentityOutcome identify_name(const char* name) {
    struct stat st {};
    if (stat(name, &st) != 0) {
        return {false, {}, {}, last_system_error()};
    }
    return identity_of(st);
}

OpenOutcome open_for_rewriting(const char* name, FileKind kind) {
    // No O_CREAT and no O_TRUNC: the file keeps its length and its content
    // until each byte is overwritten, so a write that fails partway loses nothing.
    return open_existing(name, kind == FileKind::STREAM ? O_WRONLY : O_RDWR);
}

SystemError replaced_file_code() {
    return ESTALE;
}

bool leads_to_no_file(SystemError code) {
    return code == ENOENT || code == ENOTDIR;
}

namespace {

// Reads until `capacity` bytes are in or the end of the file is met, at
// `*offset` (leaving the file's position alone) when one is given, else
// from the current position. Interrupted calls are retried.
ReadOutcome read_until_full(FileHandle file, unsigned char* buffer, std::size_t capacity, const std::uint64_t* offset) {
    std::size_t total = 0;
    while (total < capacity) {
        std::size_t request = capacity - total;
        if (request > MAX_TRANSFER) {
            request = MAX_TRANSFER;
        }
        ssize_t n = offset != nullptr
                        ? pread(descriptor(file), buffer + total, request, static_cast<off_t>(*offset + total))
                        : read(descriptor(file), buffer + total, request);
        if (n < 0) {
            SystemError code = last_system_error();
            if (code == EINTR) {
                continue;
            }
            return {false, total, code};
        }
        if (n == 0) {
            break;
        }
        total += static_cast<std::size_t>(n);
    }
    return {true, total, 0};
}

// Writes all `size` bytes, at `*offset` when one is given, else at the
// current position, finishing short writes and retrying interrupted calls.
Outcome write_until_done(FileHandle file, const unsigned char* data, std::size_t size, const std::uint64_t* offset) {
    std::size_t done = 0;
    while (done < size) {
        std::size_t request = size - done;
        if (request > MAX_TRANSFER) {
            request = MAX_TRANSFER;
        }
        ssize_t n = offset != nullptr
                        ? pwrite(descriptor(file), data + done, request, static_cast<off_t>(*offset + done))
                        : write(descriptor(file), data + done, request);
        if (n < 0) {
            SystemError code = last_system_error();
            if (code == EINTR) {
                continue;
            }
            return {false, code};
        }
        if (n == 0) {
            // No progress and no error from the OS: give up rather than spin.
            return {false, last_system_error()};
        }
        done += static_cast<std::size_t>(n);
    }
    return {true, 0};
}

}  // namespace

ReadOutcome read_fully(FileHandle file, unsigned char* buffer, std::size_t capacity) {
    return read_until_full(file, buffer, capacity, nullptr);
}

Outcome write_fully(FileHandle file, const unsigned char* data, std::size_t size) {
    return write_until_done(file, data, size, nullptr);
}

ReadOutcome read_at(FileHandle file, std::uint64_t offset, unsigned char* buffer, std::size_t size) {
    return read_until_full(file, buffer, size, &offset);
}

Outcome write_at(FileHandle file, std::uint64_t offset, const unsigned char* data, std::size_t size) {
    return write_until_done(file, data, size, &offset);
}

Outcome mark_modified(FileHandle file) {
    // Both times to now, as touch sets them: the kernel lets any writer of
    // the file do that, while a time given explicitly (UTIME_OMIT for one of
    // the two counts as one) is for the file's owner alone.
    if (futimens(descriptor(file), nullptr) != 0) {
        return {false, last_system_error()};
    }
    return {true, 0};
}

Outcome start_write_out(FileHandle file, std::uint64_t offset, std::uint64_t size) {
    // SYNC_FILE_RANGE_WRITE alone queues the dirty pages for the disk and
    // waits for none of them; it leaves a write-out error for the sync to
    // report, as it reports every other.
    if (sync_file_range(descriptor(file), static_cast<off_t>(offset), static_cast<off_t>(size),
                        SYNC_FILE_RANGE_WRITE) != 0) {
        return {false, last_system_error()};
    }
    return {true, 0};
}

namespace {

// The magic number that statfs reports for the filesystem that holds the
// open file, or 0 where it cannot be told, which the table knows as no
// filesystem.
std::uint32_t filesystem_type(FileHandle file) {
    struct statfs status {};
    if (fstatfs(descriptor(file), &status) != 0) {
        return 0;
    }
    return static_cast<std::uint32_t>(status.f_type);
}

}  // namespace

bool takes_whole_writes(FileHandle file, std::uint64_t reported_size, std::uint64_t loaded_length,
                        std::uint64_t capacity) {
    return writes_whole_from_start(filesystem_type(file), reported_size, loaded_length, capacity);
}

Outcome sync_file(FileHandle file, SyncReach reach) {
    // overlayfs copies a file up by linking a new file of its upper layer at
    // the name, and its identity may stay as it was: only a sync of the
    // whole file commits that link. Elsewhere a data sync leaves the times
    // to wait for the filesystem's own schedule. A filesystem that cannot be
    // told (type 0) is not taken for overlayfs. The filesystem is asked
    // once, before the sync: it does not change while the file is open.
    const std::uint32_t type = filesystem_type(file);
    const bool whole =
        reach == SyncReach::DATA_AND_LINKS || filesystem_writes(type) == FilesystemWrites::TO_UPPER_LAYER;
    while ((whole ? fsync(descriptor(file)) : fdatasync(descriptor(file))) != 0) {
        SystemError code = last_system_error();
        if (code == EINVAL && holds_generated_files(type)) {
            // A file made up on each read, on a filesystem with no sync
            // (procfs, tracefs): nothing to wait for. Anywhere else EINVAL is
            // a fault, and so is every other code: EROFS says the filesystem
            // turned read-only after the open, and a FUSE server's
            // EOPNOTSUPP that it did not sync (a server with no sync answers
            // ENOSYS, which the kernel itself takes as success).
            return {true, 0};
        }
        if (code != EINTR) {
            return {false, code};
        }
    }
    return {true, 0};
}

namespace {

// The id of the mount that an open file lies on, as /proc/self/mountinfo
// numbers its lines.
bool read_mount_id(FileHandle file, std::uint64_t& mount_id) {
    char name[48];
    std::snprintf(name, sizeof name, "/proc/self/fdinfo/%d", descriptor(file));
    const OpenOutcome info = open_existing(name, O_RDONLY);
    if (info.file == NO_FILE) {
        return false;
    }
    // The mount's id comes third, after the position and the flags; the
    // locks and marks that may follow are not needed.
    unsigned char text[4096];
    const ReadOutcome got = read_until_full(info.file, text, sizeof text, nullptr);
    static_cast<void>(close_file(info.file));  // only read
    return got.ok && find_mount_id(reinterpret_cast<const char*>(text), got.size, mount_id);
}

// The upper layer of the overlay mount `mount_id`, from its line of
// /proc/self/mountinfo, read a piece at a time, and whether the overlay
// reports a filesystem id of its own.
bool read_upper_layer(std::uint64_t mount_id, char* upper, std::size_t capacity, bool& own_filesystem_id) {
    static char piece[MOUNT_TABLE_PIECE];
    const OpenOutcome mounts = open_existing("/proc/self/mountinfo", O_RDONLY);
    if (mounts.file == NO_FILE) {
        return false;
    }
    MountTableScan scan;
    start_mount_table_scan(scan, mount_id, upper, capacity);
    bool read_whole = false;
    for (;;) {
        const ReadOutcome got =
            read_until_full(mounts.file, reinterpret_cast<unsigned char*>(piece), sizeof piece, nullptr);
        if (!got.ok) {
            break;
        }
        if (scan_mount_table(scan, piece, got.size) || got.size < sizeof piece) {
            read_whole = true;
            break;
        }
    }
    static_cast<void>(close_file(mounts.file));  // only read
    own_filesystem_id = scan.own_filesystem_id;
    return read_whole && end_mount_table_scan(scan) == UpperLayerFound::FOUND;
}

// The folder that is the upper layer of the overlay mount that `file` lies
// on, by the path that the mount table shows, opened only to be asked about
// (O_PATH); NO_FILE where it cannot be found from here, as when the overlay
// was mounted with paths that this process does not see (a container's own
// root, mounted from outside it).
FileHandle open_upper_layer(FileHandle file, bool& own_filesystem_id) {
    static char upper[PATH_MAX];
    std::uint64_t mount_id = 0;
    if (!read_mount_id(file, mount_id) || !read_upper_layer(mount_id, upper, sizeof upper, own_filesystem_id)) {
        return NO_FILE;
    }
    return open_existing(upper, O_PATH | O_DIRECTORY).file;
}

FilesystemFigures figures_of(const struct statfs& status) {
    // The id's two words as one number: it is only compared.
    std::uint64_t id = 0;
    static_assert(sizeof status.f_fsid == sizeof id, "f_fsid is two 32-bit words");
    std::memcpy(&id, &status.f_fsid, sizeof id);
    return {static_cast<std::uint64_t>(status.f_bsize), static_cast<std::uint64_t>(status.f_blocks),
            static_cast<std::uint64_t>(status.f_files), id};
}

}  // namespace

bool writes_stay_local(FileHandle file) {
    // The file, then each upper layer's folder in turn, until a filesystem
    // that decides by itself. A folder is taken for the upper layer only
    // where its filesystem's figures are those that the overlay reports of
    // the filesystem it writes to: the path in the mount table is the one
    // the overlay was mounted with, and may lead elsewhere now.
    FileHandle layer = file;
    bool local = false;
    FilesystemFigures written_to{};
    bool own_filesystem_id = false;
    for (int overlays = 0; overlays <= OVERLAYS_FOLLOWED && layer != NO_FILE; ++overlays) {
        struct statfs status {};
        // A filesystem that cannot be named is one whose writes may wait.
        if (fstatfs(descriptor(layer), &status) != 0) {
            break;
        }
        const FilesystemFigures figures = figures_of(status);
        if (layer != file && !same_filesystem(written_to, figures, own_filesystem_id)) {
            break;
        }
        const FilesystemWrites writes = filesystem_writes(static_cast<std::uint32_t>(status.f_type));
        if (writes != FilesystemWrites::TO_UPPER_LAYER) {
            local = writes == FilesystemWrites::STAY_LOCAL;
            break;
        }
        written_to = figures;
        const FileHandle upper = open_upper_layer(layer, own_filesystem_id);
        if (layer != file) {
            static_cast<void>(close_file(layer));  // only asked about
        }
        layer = upper;
    }
    if (layer != file) {
        static_cast<void>(close_file(layer));  // only asked about; NO_FILE closes as nothing
    }
    return local;
}

Outcome close_file(FileHandle file) {
    if (file == NO_FILE) {
        return {true, 0};
    }
    // Not retried on EINTR: on Linux the descriptor is gone either way, and a
    // second close could close a file opened meanwhile. An interrupted close
    // may not have sent the data, so it fails like any other.
    if (close(descriptor(file)) != 0) {
        return {false, last_system_error()};
    }
    return {true, 0};
}

ReadOutcome read_input(char* buffer, std::size_t capacity) {
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buffer, capacity);
        if (n >= 0) {
            return {true, static_cast<std::size_t>(n), 0};
        }
        SystemError code = last_system_error();
        if (code == EAGAIN || code == EWOULDBLOCK) {
            // Standard input was handed over in non-blocking mode. The mode
            // belongs to the open file that the parent shares, so it stays as
            // it is; the tool waits here until there is something to read (or
            // the writer has gone, which the next read reports as the end).
            pollfd input{STDIN_FILENO, POLLIN, 0};
            while (poll(&input, 1, -1) < 0) {
                code = last_system_error();
                if (code != EINTR) {
                    return {false, 0, code};
                }
            }
        } else if (code != EINTR) {
            return {false, 0, code};
        }
    }
}

void write_console(StreamId stream, const char* text, std::size_t size) {
    // stdio gives the buffering the streams need: stderr unbuffered, stdout
    // buffered when redirected and written out by exit().
    std::FILE* out = stream == StreamId::STANDARD_ERROR ? stderr : stdout;
    static_cast<void>(std::fwrite(text, 1, size, out));
}

bool write_console_text(StreamId /*stream*/, const TextPiece* /*pieces*/, std::size_t /*count*/) {
    // A terminal here takes bytes; which bytes, shows_utf8_text decides.
    return false;
}

bool shows_utf8_text() {
    // Programs that carry translated messages write them in the locale's
    // character set on every stream, so a pipe, a file and a terminal all
    // read alike (| tee, | grep, 2> log, ssh -t). A locale named with any
    // other codeset, or none (LC_ALL=C), gets the Shift-JIS bytes that
    // scripts compare. The locale itself is never loaded (no setlocale): a
    // static build may not find it, and the name is what the user chose to
    // read text in, installed or not.
    if (messages_show == MessagesShow::UNJUDGED) {
        bool utf8 = ctype_locale_is_utf8(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"));
        messages_show = utf8 ? MessagesShow::AS_UTF8_TEXT : MessagesShow::AS_BYTES;
    }
    return messages_show == MessagesShow::AS_UTF8_TEXT;
}

void hold_interrupts() {
    if (interrupts_held) {
        return;
    }
    sigset_t interrupts;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGINT);
    sigaddset(&interrupts, SIGTERM);
    sigaddset(&interrupts, SIGHUP);
    sigaddset(&interrupts, SIGQUIT);
    if (sigprocmask(SIG_BLOCK, &interrupts, &held_signal_mask) == 0) {
        interrupts_held = true;
    }
}

void release_interrupts() {
    if (!interrupts_held) {
        return;
    }
    interrupts_held = false;
    // A signal that arrived while held is delivered here and, having no
    // handler, ends the process by its default action.
    sigprocmask(SIG_SETMASK, &held_signal_mask, nullptr);
}

}  // namespace platform
