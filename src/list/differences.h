// The bytes where two files differ, as patch-list lines: a plain function
// over two buffers of the files' bytes at the same offsets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "list/list_lines.h"

namespace quorvane::list {

// The bytes compared at a time: 64, one bit each of a mask.
inline constexpr std::size_t DIFFERENCE_STRETCH = 64;

// Where a call of list_differences got to.
struct DifferencesStep {
    std::size_t compared;  // bytes of the buffers looked at, from their start
    std::size_t written;   // bytes of lines written into `out`
};

// Writes a line (format_line: `to`'s byte, then `from`'s) for each byte
// where from[0, size) and to[0, size) differ, in offset order, the offsets
// counted from `base`, into `out`, which has room for `room` bytes, at
// least DIFFERENCE_STRETCH * LONGEST_LINE. Stops early when a stretch's
// worth of lines might no longer fit: the caller empties `out` and calls
// again from `compared` on.
DifferencesStep list_differences(const unsigned char* from, const unsigned char* to, std::size_t size,
                                 std::uint64_t base, char* out, std::size_t room, LineEnd end);


// A bit for each of the DIFFERENCE_STRETCH bytes of `from` and `to` that
// differs (bit i for byte i), found a word at a time by arithmetic that
// holds in either byte order: the way of processors without SSE2, and the
// reference that the SSE2 way is tested against.
std::uint64_t differing_bytes_by_words(const unsigned char* from, const unsigned char* to);

// Whether any byte of from[0, size) and to[0, size) differs.
bool any_difference(const unsigned char* from, const unsigned char* to, std::size_t size);

}  // namespace quorvane::list
