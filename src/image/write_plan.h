// The rewrite's plan of writes: which stretches of the file it writes, which
// of them it reads back first, and which bytes of a stretch come from the
// image. Plain functions over the maps of named bytes, with no OS call; the
// writers in file_image.cpp and the plan's tests walk it the same way.
#pragma once

#include <cstddef>

#include "image/file_image.h"

namespace quorvane {

// Where a page holds more separate runs of named bytes than this, the rewrite
// reads the page back and writes it whole with the named bytes laid over it,
// rather than making a write for each run. Two, because a read-back costs two
// calls: a page of two runs or fewer takes no more calls written run by run,
// and then no byte that no line named is read and written back.
inline constexpr std::size_t RUNS_PER_PAGE_WRITTEN_APART = 2;

// A stretch of the file that the rewrite writes.
struct ByteSpan {
    std::size_t offset = 0;
    std::size_t size = 0;  // 0: nothing left
};

// Consecutive pages holding named bytes, at most READ_BACK_LIMIT bytes, that
// start at or after `from` (a page boundary) and end at the loaded length at
// the latest. `read_back` tells whether each of its pages holds more than
// RUNS_PER_PAGE_WRITTEN_APART runs; a stretch never mixes pages read back
// with pages written run by run, so that a sparse page beside a dense one
// never has another program's byte read and written back.
struct WriteStretch {
    ByteSpan span;
    bool read_back = false;
};
WriteStretch next_write_stretch(const FileImage& image, std::size_t from);

// The first run of named bytes at or after `from` and before `end`.
ByteSpan next_named_run(const FileImage& image, std::size_t from, std::size_t end);

// For a disk that takes only whole sectors of `sector_size` bytes (a power
// of two, at most READ_BACK_LIMIT): the next run of consecutive sectors that
// each hold a named byte inside the loaded length, starting at or after
// `from` (a sector boundary), at most READ_BACK_LIMIT bytes. Its last sector
// may reach past the loaded length, which a disk's never does; it is still
// written whole, the bytes past the loaded length as they were read back.
ByteSpan next_sector_stretch(const FileImage& image, std::size_t from, std::size_t sector_size);

// Copies the named bytes of the image's span [offset, offset + size) over
// `buffer`, which holds the file's bytes of that span; the others stay, and
// so does every byte at or past the loaded length, named or not.
void lay_named_bytes(const FileImage& image, std::size_t offset, unsigned char* buffer, std::size_t size);

// The walks below hand each write of a plan, in order, to a writer, and stop
// at the first that fails. The rewrite's writer makes the system calls; a
// test's writes to a file in memory. A writer has
//   Outcome write_run(ByteSpan)        a run of named bytes, from the image;
//   Outcome write_read_back(ByteSpan)  the span read back, the named bytes
//                                      laid over it, and written whole;
//   Outcome end_stretch(ByteSpan)      every write of a file's stretch done.

// The runs of named bytes in [from, to), each by a write of its own.
template <typename Writer>
Outcome walk_named_runs(const FileImage& image, std::size_t from, std::size_t to, Writer& writer) {
    for (ByteSpan run = next_named_run(image, from, to); run.size > 0;
         run = next_named_run(image, run.offset + run.size, to)) {
        const Outcome wrote = writer.write_run(run);
        if (!wrote.ok) {
            return wrote;
        }
    }
    return {true, 0};
}

// The rewrite of a file: its stretches in order, each read back or written
// run by run.
template <typename Writer>
Outcome walk_file_plan(const FileImage& image, Writer& writer) {
    for (WriteStretch stretch = next_write_stretch(image, 0); stretch.span.size > 0;
         stretch = next_write_stretch(image, stretch.span.offset + stretch.span.size)) {
        Outcome wrote = stretch.read_back ? writer.write_read_back(stretch.span)
                                          : walk_named_runs(image, stretch.span.offset,
                                                            stretch.span.offset + stretch.span.size, writer);
        if (wrote.ok) {
            wrote = writer.end_stretch(stretch.span);
        }
        if (!wrote.ok) {
            return wrote;
        }
    }
    return {true, 0};
}

// The rewrite of a disk that takes only whole sectors: each stretch of
// sectors read back just before its write.
template <typename Writer>
Outcome walk_sector_plan(const FileImage& image, std::size_t sector_size, Writer& writer) {
    for (ByteSpan stretch = next_sector_stretch(image, 0, sector_size); stretch.size > 0;
         stretch = next_sector_stretch(image, stretch.offset + stretch.size, sector_size)) {
        const Outcome wrote = writer.write_read_back(stretch);
        if (!wrote.ok) {
            return wrote;
        }
    }
    return {true, 0};
}

}  // namespace quorvane
