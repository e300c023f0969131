// The file image: the in-memory copy of the target file that is loaded whole,
// patched byte by byte, and whose patched bytes are written back in place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace quorvane {

// The image's three sizes belong to the tool's format of patch data: a patch
// list names offsets against them, and every version of the tool takes the
// same list alike (a line at OFFSET_LIMIT or above is passed over, a file
// longer than IMAGE_CAPACITY loads only that much). The image is one block
// of IMAGE_ALLOCATION_SIZE bytes, whose last 255 play no part; a file loads
// into its first IMAGE_CAPACITY bytes; a line names an offset below
// OFFSET_LIMIT, one less, so the last byte that loads is never patched.
inline constexpr std::size_t IMAGE_ALLOCATION_SIZE = 152807513;
inline constexpr std::size_t IMAGE_CAPACITY = 152807258;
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
    // The file that the run patches and its version as last checked: the
    // file opened as the source, whatever its name leads to later, with its
    // size and times as loaded; once a check has taken another file that
    // holds the loaded bytes (a copy-up, a touch, the same bytes saved at
    // the name), that file, which the rewrite then goes to.
    platform::FileIdentity target_identity;
    platform::FileVersion target_version;
    // The file as open_source first found it: where the file written is
    // another, the sync has a new link to put on the disk as well.
    platform::FileIdentity first_opened;
    platform::FileHandle target = platform::NO_FILE;
};

using Outcome = platform::Outcome;

// Allocates the block and the maps of named bytes, in one request; all read as zero.
Outcome allocate(FileImage& image);

// Asks for large pages under the part of the map of named bytes that covers
// the loaded length, as the image has them, for a long list about to name
// bytes anywhere in it: its stores then do not fault at each new small page.
// Costs nothing on a small file, whose part of the map is smaller than a
// large page; a short list on a large file would pay for large pages it
// barely uses.
void prefer_large_pages_for_named_map(const FileImage& image);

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
// of /proc; see platform::takes_whole_writes), from offset 0. The
// file's modification time changes even when every named byte lies past its
// end. A disk that takes only whole sectors gets the sectors that hold named
// bytes, each read back just before its write; it keeps no modification
// time. With nothing loaded the write counts as a failure with code 0: no
// call failed. The plan of writes is write_plan.h's.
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
