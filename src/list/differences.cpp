// Comparing two files' bytes a word at a time and writing the differing
// bytes as lines: long equal stretches cost a load and an XOR per word, and
// only a word that differs is looked at byte by byte.
#include "list/differences.h"

#include <cstring>

namespace quorvane::list {

namespace {

constexpr std::size_t WORD = sizeof(std::uint64_t);
// Eight words are compared before any is looked into: an equal stretch then
// costs one test per 64 bytes.
constexpr std::size_t STRETCH = 8 * WORD;

std::uint64_t load_word(const unsigned char* at) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

std::uint64_t stretch_differs(const unsigned char* from, const unsigned char* to) {
    std::uint64_t any = 0;
    for (std::size_t i = 0; i < STRETCH; i += WORD) {
        any |= load_word(from + i) ^ load_word(to + i);
    }
    return any;
}

}  // namespace

DifferencesStep list_differences(const unsigned char* from, const unsigned char* to, std::size_t size,
                                 std::uint64_t base, char* out, std::size_t room, LineEnd end) {
    // A stretch can add at most STRETCH lines.
    const std::size_t most_per_stretch = STRETCH * LONGEST_LINE;
    std::size_t at = 0;
    std::size_t used = 0;
    while (size - at >= STRETCH && room - used >= most_per_stretch) {
        if (stretch_differs(from + at, to + at) != 0) {
            for (std::size_t i = at; i < at + STRETCH; ++i) {
                if (from[i] != to[i]) {
                    used += format_line(out + used, static_cast<std::uint32_t>(base + i), to[i], from[i], end);
                }
            }
        }
        at += STRETCH;
    }
    // The last bytes, fewer than a stretch, one at a time.
    if (size - at < STRETCH) {
        for (; at < size && room - used >= LONGEST_LINE; ++at) {
            if (from[at] != to[at]) {
                used += format_line(out + used, static_cast<std::uint32_t>(base + at), to[at], from[at], end);
            }
        }
    }
    return {at, used};
}

bool any_difference(const unsigned char* from, const unsigned char* to, std::size_t size) {
    return size > 0 && std::memcmp(from, to, size) != 0;
}

}  // namespace quorvane::list
