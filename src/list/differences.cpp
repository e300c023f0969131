// Comparing two files' bytes 64 at a time and writing the differing bytes
// as lines: each stretch of 64 bytes gives a mask of its differing bytes,
// and each bit of it a line, so an equal stretch costs a few instructions
// and a dense one no branch per byte.
#include "list/differences.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>  // the compiler's own SSE2 intrinsics: every x86-64 processor has them
#endif

namespace quorvane::list {

namespace {

constexpr std::size_t WORD = sizeof(std::uint64_t);
constexpr std::size_t STRETCH = DIFFERENCE_STRETCH;

std::uint64_t load_word(const unsigned char* at) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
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

std::uint64_t differing_bytes_by_words(const unsigned char* from, const unsigned char* to) {
    std::uint64_t words[STRETCH / WORD];
    std::uint64_t any = 0;
    for (std::size_t w = 0; w < STRETCH / WORD; ++w) {
        words[w] = load_word(from + w * WORD) ^ load_word(to + w * WORD);
        any |= words[w];
    }
    if (any == 0) {
        return 0;  // the common case of a long equal stretch, at one test
    }
    std::uint64_t differing = 0;
    for (std::size_t w = 0; w < STRETCH / WORD; ++w) {
        differing |= nonzero_bytes(words[w]) << (w * WORD);
    }
    return differing;
}

namespace {

// A bit for each of the 64 bytes from `from` and `to` that differs, bit i
// for byte i: with SSE2 four 16-byte compares, each gathered by movemask;
// elsewhere a word at a time (differing_bytes_by_words).
std::uint64_t differing_bytes(const unsigned char* from, const unsigned char* to) {
#if defined(__SSE2__)
    std::uint64_t equal = 0;
    for (int part = 0; part < 4; ++part) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + part * 16));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(to + part * 16));
        const auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
        equal |= std::uint64_t{mask} << (part * 16);
    }
    return ~equal;
#else
    return differing_bytes_by_words(from, to);
#endif
}

}  // namespace

DifferencesStep list_differences(const unsigned char* from, const unsigned char* to, std::size_t size,
                                 std::uint64_t base, char* out, std::size_t room, LineEnd end) {
    // A stretch can add at most STRETCH lines.
    const std::size_t most_per_stretch = STRETCH * LONGEST_LINE;
    std::size_t at = 0;
    std::size_t used = 0;
    while (size - at >= STRETCH && room - used >= most_per_stretch) {
        // One line for each differing byte of the stretch: few branches,
        // however the differences lie.
        for (std::uint64_t differing = differing_bytes(from + at, to + at); differing != 0;
             differing &= differing - 1) {
            const std::size_t i = at + static_cast<std::size_t>(std::countr_zero(differing));
            used += format_line(out + used, static_cast<std::uint32_t>(base + i), to[i], from[i], end);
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
