// The file image: the in-memory copy of the target file that is loaded whole,
// patched byte by byte and written back in place.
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

struct FileImage {
    unsigned char* block = nullptr;  // IMAGE_ALLOCATION_SIZE bytes once allocated
    std::size_t image_length = 0;    // bytes loaded from the file; exactly what is written back
    // Open from open_source; a file or a disk stays open until close_target,
    // holding the lock between runs, a FIFO or another stream only until the
    // end of read_source.
    platform::FileHandle source = platform::NO_FILE;
    platform::FileIdentity loaded;  // the file opened as the source, whatever its name leads to later
    platform::FileVersion loaded_version;  // its size and times as loaded
    platform::FileHandle target = platform::NO_FILE;
};

using Outcome = platform::Outcome;

platform::SystemError last_system_error();

// Allocates the block; it reads as zero.
Outcome allocate(FileImage& image);

// Opens the existing file for reading and takes the lock between runs, or
// fails with the lock's code when another run holds it.
Outcome open_source(FileImage& image, const char* name);

// Loads the file from its start, up to IMAGE_CAPACITY bytes; a stream is then
// closed. A regular file written meanwhile fails the load with the
// replaced-file code; another kind of file (a FIFO, a device) has its version
// noted as the load leaves it. A longer file loads its first IMAGE_CAPACITY
// bytes; the rest stays on disk untouched, since the rewrite covers only what
// was loaded.
Outcome read_source(FileImage& image);

// Stores the low eight bits of `value` at `offset` if 0 <= offset < OFFSET_LIMIT.
// Inline: the reader calls it once for every line.
inline bool store_byte(FileImage& image, std::int32_t offset, std::int32_t value) {
    if (offset < 0 || offset >= OFFSET_LIMIT) {
        return false;
    }
    image.block[offset] = static_cast<unsigned char>(value & 0xFF);
    return true;
}

// Opens the existing file for writing in place: no truncation, no creation,
// and only if the name still leads to the file that was loaded and nothing
// has written to that file since.
Outcome open_target(FileImage& image, const char* name);

// Writes the loaded bytes back from the file's first byte. A write of nothing
// counts as a failure, with the last-error value as it then stands.
Outcome write_target(FileImage& image);

// Safe on every path: each acts only on what is open or allocated. Closing
// is where some filesystems first report that written data did not arrive,
// so close_target tells how it went; with no target open it succeeds. It
// also closes the source if it is still open, which ends the lock.
Outcome close_target(FileImage& image);
void release(FileImage& image);

}  // namespace quorvane
