// The tool's own thin layer over the operating system: memory, files, the
// standard streams and interrupts. Nothing above this header includes an OS header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// The platform's last-error value (errno on POSIX, GetLastError on Windows).
using SystemError = std::int32_t;

// An open file: a descriptor on POSIX, a handle on Windows.
using FileHandle = std::intptr_t;
inline constexpr FileHandle NO_FILE = -1;

// Every operation that can fail returns its outcome together with the code
// captured right after the failing call, before anything else could change it.
struct Outcome {
    bool ok;
    SystemError code;
};

struct BlockOutcome {
    unsigned char* block;  // null on failure
    SystemError code;
};

struct OpenOutcome {
    FileHandle file;  // NO_FILE on failure
    SystemError code;
};

// What makes a file the same file whichever name leads to it: on POSIX its
// device and inode number.
// What kind of file a name led to, which decides how a run treats it.
enum class FileKind {
    // A regular file: its reads and writes never wait for another process.
    REGULAR,
    // A disk, a partition or a volume (a block device on POSIX;
    // \\.\PhysicalDriveN or \\.\C: on Windows): read and written in place
    // like a file, but the system itself may be using it, so interrupts are
    // never held over its writes.
    DEVICE,
    // Anything else, such as a FIFO, a socket or a terminal: what is read
    // from it is gone, and opening or writing it can wait for another process.
    STREAM,
};

struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    FileKind kind = FileKind::STREAM;
    // The smallest piece the file is read and written in: every offset and
    // size of a read or write must be a multiple of it. A Windows disk or
    // volume takes only whole logical sectors; everything else, a POSIX block
    // device too (its writes go through the page cache), takes single bytes: 1.
    std::uint32_t sector_size = 1;
};

// The largest sector a disk may have for the tool to write it: larger ones
// are refused when the disk is opened. Sectors are powers of two.
inline constexpr std::size_t LARGEST_SECTOR = 65536;

// A point in time, to the finest resolution the platform keeps (nanoseconds
// on POSIX, 100 ns on Windows).
struct FileTime {
    std::int64_t seconds = 0;      // since the platform's own epoch
    std::int32_t nanoseconds = 0;  // within that second
    friend bool operator==(const FileTime&, const FileTime&) = default;
};

// What a write to a file changes and what a user would call a new version of
// it: its size and the time of its last modification. Reading the file, and
// changing its permissions, owner or links, leave both as they were.
struct FileVersion {
    std::uint64_t size = 0;
    FileTime modified;
    friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

struct IdentityOutcome {
    bool ok;
    FileIdentity identity;
    FileVersion version;
    SystemError code;
};

struct ReadOutcome {
    bool ok;
    std::size_t size;  // bytes read, also those read before a failure
    SystemError code;
};

// The program's own entry, defined above this layer (src/control/main.cpp).
// The process's entry belongs to the platform, which calls this with the
// argument vector: on POSIX as the system handed it over; on Windows made
// from the wide command line, split as the C runtime splits it, with each
// argument converted to the ANSI code page as the C runtime converts its
// narrow vector. The Windows layer keeps each argument's wide form beside it,
// so that a name the code page cannot hold still opens and still reads as
// typed on a console (see open_for_reading and write_console_text).
int program_entry(int argc, char** argv);

SystemError last_system_error();

// Makes a write to a pipe that nobody reads, or past the file-size limit, fail
// with an error code like any other write instead of ending the process by a
// signal, so that a run always gets to say how it ended (Windows has no such
// signals). Called first thing in a run.
void turn_write_signals_into_errors();

// A block of fresh memory that reads as zero without being touched, so a large
// block costs resident memory only where it is written. Where the platform has
// large pages the block starts on a large-page boundary, so that
// prefer_large_pages can take effect, but it is backed by small pages until
// told otherwise.
BlockOutcome allocate_zeroed(std::size_t size);
void free_block(unsigned char* block, std::size_t size);

// Asks for large pages under the `size` bytes from `start`, inside a block
// from allocate_zeroed, which are about to be written whole or at many
// places: the platform may back every large-page span lying wholly inside
// them with a large page, which is faulted in once instead of once for each
// small page. The rest of the block stays on small pages, so a small fill
// never pays for a large page it would barely use. Advice only: it may do
// nothing, and it cannot fail.
void prefer_large_pages(unsigned char* start, std::size_t size);

// The size of an open file when the platform can tell it without reading (a
// regular file), else 0. Only a hint: the file may change before it is read.
std::uint64_t file_size_hint(FileHandle file);

// Opens an existing file for reading; never creates one. Neither this open nor
// the one for rewriting hands out the descriptor of a standard stream that the
// tool was started without: messages written there would land in the file.
// A disk that the system is using (a filesystem mounted on it) is refused
// (EBUSY on Linux), and for as long as the file stays open nothing can start
// using it. On Windows a name that is one of the arguments handed to
// program_entry (that very string, not a copy) is opened by its wide form,
// exactly as typed; any other name is read in the ANSI code page.
OpenOutcome open_for_reading(const char* name);

// Opens an existing file for reading only, to compare its bytes and never
// to change it: no lock, no claim on a disk, and on POSIX without moving its
// access time where the system lets this process keep it (the file's owner,
// or root), so that a check leaves the file's times as they were. The name
// is taken as open_for_reading takes it.
OpenOutcome open_to_compare(const char* name);

// The process's standard output as a file, for programs whose output is data
// (a patch list): bytes written to it with write_fully pass unchanged, line
// ends included. Not to be mixed with write_console on the same stream.
FileHandle standard_output();

// Whether the platform's text files end their lines in CR LF (Windows) rather
// than LF alone.
bool text_lines_end_in_crlf();

// Takes the lock that runs of this tool hold on the file they patch, through
// a file open for reading, without waiting: it lasts until that file is
// closed or the process ends, however it ends. It lies on one byte far past
// any file's data, where only runs of this tool take and look for locks, so
// other programs read, write and lock the file as before, and only their
// locks on the whole file can meet it. Fails with the platform's code for a
// lock held by another (EWOULDBLOCK on POSIX, ERROR_LOCK_VIOLATION on
// Windows), or with another code where the filesystem keeps no such locks.
Outcome lock_file(FileHandle file);

// The code lock_file fails with when another holds the lock.
SystemError lock_held_code();

// The identity of an open file, so that the file can be recognised later
// whatever has happened to its name meanwhile, and its version as it stands,
// so that a write to it meanwhile can be seen too. For a Windows disk or
// volume also its sector size, with its length as the version's size (0
// where the platform cannot tell it); a sector size that is no power of two
// or larger than LARGEST_SECTOR fails with the platform's code for a request
// it does not support.
IdentityOutcome identify_file(FileHandle file);

// The identity of the file that a name leads to now (and its version), found
// as an open would find it but without opening it, so that no FIFO's open
// waits and no disk is claimed. The name is taken as open_for_reading takes it.
IdentityOutcome identify_name(const char* name);

// Opens an existing file for writing in place, without truncating or
// creating it. A file or a disk is opened for reading too, so that its bytes
// can be read back just before they are written; a stream for writing only,
// since a FIFO's read end would make the tool its own reader. A disk is not
// claimed again: the claim taken by the open for reading, still held, already
// keeps the system from using it. The name is taken as open_for_reading
// takes it.
OpenOutcome open_for_rewriting(const char* name, FileKind kind);

// The code reported when a name no longer leads to the file that was loaded
// (a stale file handle on POSIX): the platform has no call that fails so.
SystemError replaced_file_code();

// Whether a look-up's code says that the name leads to no file at all (no
// such file, or a folder on its path that is one no more): ENOENT and
// ENOTDIR on POSIX, ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND on
// Windows. Once the file is open, such a name no longer leads to it.
bool leads_to_no_file(SystemError code);

// Reads from the current position until end of file or until `capacity`
// bytes have been read. Interrupted calls are retried.
ReadOutcome read_fully(FileHandle file, unsigned char* buffer, std::size_t capacity);

// Writes all `size` bytes from the current position, finishing short writes
// and retrying interrupted calls, until done or until a call fails.
Outcome write_fully(FileHandle file, const unsigned char* data, std::size_t size);

// The same at a given offset of a file or a disk, leaving its position alone.
ReadOutcome read_at(FileHandle file, std::uint64_t offset, unsigned char* buffer, std::size_t size);
Outcome write_at(FileHandle file, std::uint64_t offset, const unsigned char* data, std::size_t size);

// Asks the system to start writing what was written to [offset, offset +
// size) of the file out to its disk, and returns without waiting for it; the
// sync still waits for all of it. A failure says that the write-out could
// not even be started (EIO, ENOSPC), which a sync would report too. Where
// the platform has no such request it does nothing.
Outcome start_write_out(FileHandle file, std::uint64_t offset, std::uint64_t size);

// Gives the file a new modification time, now, as a write to it would; any
// writer of the file may, not only its owner. On POSIX the access time
// becomes now as well, as with touch.
Outcome mark_modified(FileHandle file);

// How much of a file a sync puts on the disk.
enum class SyncReach {
    // The data written and what is needed to read it back (fdatasync on
    // POSIX): enough for a file that has been where it is all along.
    DATA,
    // The data and every change to the file itself, its links among them
    // (fsync on POSIX), so that a file linked at its name since it was first
    // opened is still found there after a power cut: overlayfs copies a
    // file up by writing a new one in its upper layer and linking it at the
    // name, and a data sync does not commit that link.
    DATA_AND_LINKS,
};

// Waits until the system reports what `reach` names of the file on its
// disk. A file on overlayfs is always synced with its links, whatever
// `reach` asks: its copy-up may have linked it at its name without a change
// of its identity. Windows has one sync, which puts the whole file there.
// A file that the kernel makes up on each read has no disk to wait for, and
// some such filesystems (procfs, tracefs) refuse the call with EINVAL: for a
// file on one of them (see filesystems.h) that refusal is success. Every
// other failure fails, EROFS among them: the file was opened for writing, so
// its filesystem turned read-only since (ext4 does so after an I/O error),
// and what was written may never reach the disk.
Outcome sync_file(FileHandle file, SyncReach reach);

// Whether a rewrite gives the open file the whole image from offset 0, as a
// stream gets it, rather than the named bytes at their offsets: a file that
// the kernel makes up on each read and that takes each write as a whole new
// value (a sysfs text attribute, a file of /proc), told by its filesystem
// and by its `reported_size` against the `loaded_length` of a load that
// reads at most `capacity` bytes (see filesystems.h). Never on Windows,
// which has no such files.
bool takes_whole_writes(FileHandle file, std::uint64_t reported_size, std::uint64_t loaded_length,
                        std::uint64_t capacity);

// Whether writes to this file end without waiting on another program: true
// for a file on a local filesystem backed by a disk or by memory, false on a
// network or user-space filesystem (NFS, SMB, FUSE, ...), whose server may
// never answer, and wherever it cannot be told. A file on overlayfs is judged
// by the filesystem of its upper layer, which takes the writes, where this
// process can find that layer.
bool writes_stay_local(FileHandle file);

// Closes a file. On network and user-space filesystems the data written is
// often sent only now, so a failure here can mean that it never arrived. The
// file is closed either way; closing NO_FILE does nothing and succeeds.
Outcome close_file(FileHandle file);

// One read of raw bytes from standard input. A size of 0 with ok set is end of
// input. Input that has no data yet but is not at its end (a pipe in
// non-blocking mode, inherited from the parent) is waited for, and an
// interrupted read is retried; any other failure is returned.
ReadOutcome read_input(char* buffer, std::size_t capacity);

enum class StreamId { STANDARD_ERROR, STANDARD_OUTPUT };

// Writes text to a standard stream, each '\n' as the platform's line end. The
// error stream is unbuffered; the output stream is written out at process exit.
// Results are not examined: there is nowhere left to report them.
void write_console(StreamId stream, const char* text, std::size_t size);

// Where the bytes of a piece of a message come from, which decides how a
// console that takes characters rather than bytes reads them: the
// catalogue's texts and the digits of numbers are Shift-JIS (code page 932);
// a file name is as the argument vector brought it (on Windows in the ANSI
// code page, whatever the console's own, while a console is shown the wide
// form of a whole argument of the program, as typed).
enum class TextSource { CATALOGUE, ARGUMENT };

struct TextPiece {
    const char* bytes;
    std::size_t size;
    TextSource source;
    // The same piece for a stream that takes UTF-8 text: a catalogue text in
    // UTF-8, while digits and a file name are the very same bytes (on POSIX a
    // name is already in the locale's own encoding, valid UTF-8 or not).
    const char* utf8;
    std::size_t utf8_size;
};

// Writes one whole message, given as its pieces, to a standard stream that is
// a console taking characters (a Windows console): as text converted from
// each piece's code page (a piece that is a whole argument of the program as
// its wide form), each '\n' as the line end, in one request so that nothing
// of it is split. Returns false, having written nothing, when the stream is
// no such console or the console refuses the text: the message then goes out
// through write_console. Always false on POSIX, where every stream takes bytes.
bool write_console_text(StreamId stream, const TextPiece* pieces, std::size_t count);

// Whether the standard streams take their messages as UTF-8 text rather than
// as the Shift-JIS bytes: on Linux, every stream (terminal, pipe or file
// alike) when the locale for the character set (the first of LC_ALL,
// LC_CTYPE and LANG that is set and not empty) is named with the UTF-8
// codeset; with any other locale, or none, the bytes. Judged once in a run,
// so that all messages come in one form. Never on Windows, whose consoles
// take text through write_console_text and whose other streams take the
// bytes.
bool shows_utf8_text();

// Holds off the console interrupts (and termination requests) while the
// writes to a regular target file run, so that its patches are never left
// half written by them. An interrupt that came meanwhile takes its default
// action once released. Never held while the tool could wait for another
// program (a FIFO's reader, a network server, a full pipe on the error
// stream): the run must stay stoppable. Releasing when nothing is held does
// nothing.
void hold_interrupts();
void release_interrupts();

}  // namespace platform
