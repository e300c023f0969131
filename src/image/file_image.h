// The file image: the in-memory copy of the target file that is loaded whole,
// patched byte by byte, and whose patched bytes are written back in place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace quorvane {

// Size of the single block requested for the image.
inline constexpr std::size_t IMAGE_ALLOCATION_SIZE = 152807513;
// Leading part of the block that reads as zero and that the file is loaded into.
inline constexpr std::size_t IMAGE_CAPACITY = 152807258;
// Exclusive upper bound of a patch offset: the image byte at OFFSET_LIMIT can
// be loaded but never patched.
inline constexpr std::int32_t OFFSET_LIMIT = 152807257;

static_assert(IMAGE_CAPACITY <= IMAGE_ALLOCATION_SIZE);
static_assert(static_cast<std::size_t>(OFFSET_LIMIT) < IMAGE_CAPACITY);

// The rewrite writes the bytes that patch lines named and no other, so that
// another program's write to any other byte of the file is never undone by a
// stale copy from the image. It keeps a bit for every patchable byte that a
// line named, and a bit for every page of the image that holds one, so that
// it finds them without scanning the whole map.
inline constexpr std::size_t PAGE_SPAN = 4096;
inline constexpr std::size_t NAMED_WORDS = (static_cast<std::size_t>(OFFSET_LIMIT) + 63) / 64;
inline constexpr std::size_t PAGE_COUNT = (IMAGE_CAPACITY + PAGE_SPAN - 1) / PAGE_SPAN;
inline constexpr std::size_t PAGE_WORDS = (PAGE_COUNT + 63) / 64;

// Once the rewrite has written this many bytes of pages, it asks the system
// to start writing them out to the disk, without waiting: a long list's
// rewrite then overlaps the disk's work, and the sync at the end waits only
// for what the last pages add.
inline constexpr std::size_t WRITE_OUT_STEP = std::size_t{4} << 20;

// Where a page holds more separate runs of named bytes than this, the rewrite
// reads the page back and writes it whole with the named bytes laid over it,
// rather than making a write for each run: two calls instead of many.
inline constexpr std::size_t RUNS_PER_PAGE_WRITTEN_APART = 2;
// The most bytes read back and written in one go.
inline constexpr std::size_t READ_BACK_LIMIT = 16 * PAGE_SPAN;
// A stretch of whole sectors always fits, however large the sector.
static_assert(READ_BACK_LIMIT % platform::LARGEST_SECTOR == 0);

struct FileImage {
    unsigned char* block = nullptr;  // IMAGE_ALLOCATION_SIZE bytes once allocated
    std::size_t image_length = 0;    // bytes loaded from the file; the rewrite never writes past them
    std::uint64_t* named = nullptr;        // bit i: a line named offset i
    std::uint64_t* named_pages = nullptr;  // bit p: page p holds a named byte
    // Open from open_source; a file or a disk stays open until close_target,
    // holding the lock between runs, a FIFO or another stream only until the
    // end of read_source.
    platform::FileHandle source = platform::NO_FILE;
    // The file opened as the source, whatever its name leads to later, and
    // its size and times as loaded; from open_target on, the file open as
    // the target, which holds the same bytes, and its version as checked.
    platform::FileIdentity loaded;
    platform::FileVersion loaded_version;
    // The file as open_source first found it: where the file written is
    // another (a copy-up, a copy of the same bytes at the name), the sync
    // has a new link to put on the disk as well.
    platform::FileIdentity opened;
    platform::FileHandle target = platform::NO_FILE;
};

using Outcome = platform::Outcome;

platform::SystemError last_system_error();

// Allocates the block and the maps of named bytes, in one request; all read as zero.
Outcome allocate(FileImage& image);

// A hint that many lines are about to name bytes anywhere in the loaded
// length: the map's part for it may be backed by large pages, as the image
// is, so that a long list's stores into it do not fault at each new small
// page. Costs nothing on a small file, whose part of the map is smaller than
// a large page; a short list on a large file would pay for large pages it
// barely uses.
void expect_named_bytes(const FileImage& image);

// Opens the existing file for reading and takes the lock between runs, or
// fails with the lock's code when another run holds it.
Outcome open_source(FileImage& image, const char* name);

// How many bytes the load reads at most: IMAGE_CAPACITY, for a device no
// more than its length where the platform tells it, and for a disk that
// takes whole sectors only whole sectors, so that its last read is one it
// accepts. A disk's loaded length is then always whole sectors.
std::size_t load_capacity(const FileImage& image);

// Loads the file from its start, up to IMAGE_CAPACITY bytes; a stream is then
// closed. A regular file cut, grown or written meanwhile fails the load with
// the replaced-file code; one whose identity or times alone changed (a touch,
// a copy-up) is compared with the image as open_target compares it, and
// fails only where its bytes differ. Another kind of file (a FIFO, a device)
// has its version noted as the load leaves it. A longer file loads its first
// IMAGE_CAPACITY bytes; the rest stays on disk untouched, since the rewrite
// covers only what was loaded.
Outcome read_source(FileImage& image);

// Stores the low eight bits of `value` at `offset` if 0 <= offset < OFFSET_LIMIT,
// and marks the byte as named. Inline: the reader calls it once for every line.
inline bool store_byte(FileImage& image, std::int32_t offset, std::int32_t value) {
    if (offset < 0 || offset >= OFFSET_LIMIT) {
        return false;
    }
    image.block[offset] = static_cast<unsigned char>(value & 0xFF);
    const auto at = static_cast<std::uint32_t>(offset);
    image.named[at / 64] |= std::uint64_t{1} << (at % 64);
    image.named_pages[at / PAGE_SPAN / 64] |= std::uint64_t{1} << (at / PAGE_SPAN % 64);
    return true;
}

// A stretch of the file that the rewrite writes.
struct ByteSpan {
    std::size_t offset = 0;
    std::size_t size = 0;  // 0: nothing left
};

// Consecutive pages holding named bytes, at most READ_BACK_LIMIT bytes, that
// start at or after `from` (a page boundary) and end at the loaded length at
// the latest. `read_back` tells whether each of its pages holds so many
// separate runs of named bytes that the stretch is better read back and
// written whole; a stretch never mixes pages read back with pages written
// run by run.
struct WriteStretch {
    ByteSpan span;
    bool read_back = false;
};
WriteStretch next_write_stretch(const FileImage& image, std::size_t from);

// The first run of named bytes at or after `from` and before `end`.
ByteSpan next_named_run(const FileImage& image, std::size_t from, std::size_t end);

// Copies the named bytes of the image's span [offset, offset + size) over
// `buffer`, which holds the file's bytes of that span; the others stay, and
// so does every byte at or past the loaded length, named or not.
void lay_named_bytes(const FileImage& image, std::size_t offset, unsigned char* buffer, std::size_t size);

// For a disk that takes only whole sectors of `sector_size` bytes (a power
// of two, at most READ_BACK_LIMIT): the next run of consecutive sectors that
// each hold a named byte inside the loaded length, starting at or after
// `from` (a sector boundary), at most READ_BACK_LIMIT bytes. Each is read
// back just before its write and written whole with the named bytes laid
// over it. Its last sector may reach past the loaded length, which a disk's
// never does; it is still written whole, the bytes past the loaded length
// as they were read back.
ByteSpan next_sector_stretch(const FileImage& image, std::size_t from, std::size_t sector_size);

// Opens the existing file for writing in place: no truncation, no creation,
// and only if what the name leads to is still what the patches were made
// for: the file that was loaded, with nothing written to it since (the same
// size and modification time). A regular file of the same size that is
// another file now, or has other times, is compared with the image, and is
// taken if it holds the same bytes (a container's copy-up, a touch); the
// rewrite then goes to it. Otherwise fails with the replaced-file code.
Outcome open_target(FileImage& image, const char* name);

// Checks again, just before the first write, what open_target checked: a
// message announcing the write may have waited meanwhile, for as long as
// the error stream's reader chose. Fails with the replaced-file code when
// the name leads to another file now or the file was written meanwhile.
Outcome confirm_target(FileImage& image, const char* name);

// Whether the name still leads to the file open as the target: after the
// sync, as sync_target found the file then. If it does not, the patch went
// into a file no longer at the name, and the run fails with the
// replaced-file code; so it does where the name leads to no file at all now.
Outcome confirm_name(const FileImage& image, const char* name);

// A file or a disk gets the named bytes that lie within the loaded length
// and no other byte; a stream (a FIFO, a terminal) has no offsets and gets
// the whole image, and so does a file that the kernel generates on each read
// and that reports a size it does not hold (a sysfs text attribute, a file
// of /proc; see platform::writes_whole_from_start), from offset 0. The
// file's modification time changes even when every named byte lies past its
// end. A disk that takes only whole sectors gets the sectors that hold named
// bytes, each read back just before its write; it keeps no modification
// time. With nothing loaded the write counts as a failure, with the
// last-error value as it then stands.
Outcome write_target(FileImage& image);

// Waits until the system has put what was written on its disk, for a file
// or a disk; a file made up on each read, with no disk behind it, is left as
// it is (see platform::sync_file). A file that is not the one first opened
// (a copy-up, or another file with the same bytes at the name) is synced
// with its links, so that the name still leads to it after a power cut; a
// file on overlayfs always is. The file's identity is then taken afresh for
// confirm_name: a filesystem that shows attributes from a cache (FUSE) may
// show the file's new identity only once it has been written, and a file
// found to be another then is synced with its links too.
Outcome sync_target(FileImage& image);

// Whether the rewrite's writes cannot wait on another program (a regular
// file on a local filesystem backed by a disk), so that interrupts may be
// held over them.
bool writes_stay_local(const FileImage& image);

// Safe on every path: each acts only on what is open or allocated. Closing
// is where some filesystems first report that written data did not arrive,
// so close_target tells how it went; with no target open it succeeds. It
// also closes the source if it is still open, which ends the lock.
Outcome close_target(FileImage& image);
void release(FileImage& image);

}  // namespace quorvane
