// Comparing two files' bytes a word at a time and writing the differing
// bytes as lines: long equal stretches cost a load and an XOR per word, and
// only a word that differs is looked at byte by byte.
#include "list/differences.h"

#include <bit>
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

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);

constexpr std::uint64_t LOW_SEVEN_BITS = 0x7F7F7F7F7F7F7F7FU;
constexpr std::uint64_t EVERY_BYTE = 0x0101010101010101U;

// Bit j of the result set for each byte j, in memory order, that is not zero
// in `word`, as loaded from memory: a byte's low seven bits plus 0x7F reach
// its top bit exactly when they are not zero, and never carry into the next
// byte; the top bits, gathered by one multiplication, come out in the top
// byte of the product.
std::uint64_t nonzero_bytes(std::uint64_t word) {
    if constexpr (std::endian::native == std::endian::big) {
        word = __builtin_bswap64(word);  // GCC's and Clang's, the compilers the tool is built with
    }
    const std::uint64_t tops = (((word & LOW_SEVEN_BITS) + LOW_SEVEN_BITS) | word) >> 7 & EVERY_BYTE;
    return tops * 0x0102040810204080U >> 56;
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
            // A bit for each of the stretch's 64 bytes that differs, then
            // one line for each bit: few branches, however the differences lie.
            std::uint64_t differing = 0;
            for (std::size_t w = 0; w < STRETCH; w += WORD) {
                differing |= nonzero_bytes(load_word(from + at + w) ^ load_word(to + at + w)) << w;
            }
            for (; differing != 0; differing &= differing - 1) {
                const std::size_t i = at + static_cast<std::size_t>(std::countr_zero(differing));
                used += format_line(out + used, static_cast<std::uint32_t>(base + i), to[i], from[i], end);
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
