// The rewrite's plan of writes, found from the maps of named bytes a word at
// a time, and the named bytes laid over a stretch read back.
#include "image/write_plan.h"

#include <bit>

namespace quorvane {

namespace {

// How far ahead of the byte it lays over a stretch read back the rewrite asks
// for the image's memory: far enough for the waits to overlap (256 bytes
// gained less, 4096 no more).
constexpr std::size_t LAY_AHEAD = 1024;

bool page_is_named(const FileImage& image, std::size_t page) {
    return (image.named_pages[page / 64] >> (page % 64) & 1) != 0;
}

// Bits [from, to) of a word, as a mask.
std::uint64_t bits_between(std::size_t from, std::size_t to) {
    std::uint64_t below_to = to >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << to) - 1;
    return below_to & ~((std::uint64_t{1} << from) - 1);
}

// The named bits of [from, to) in the word that holds bit `from`; `to` may
// lie beyond that word.
std::uint64_t named_bits(const FileImage& image, std::size_t from, std::size_t to) {
    std::size_t word = from / 64;
    std::size_t end_bit = to - word * 64;
    return image.named[word] & bits_between(from % 64, end_bit > 64 ? 64 : end_bit);
}

// How many separate runs of named bytes [from, to) holds, counted no
// further than past `most`: each run starts at a named byte whose
// predecessor is not named (or lies before `from`). A page of a long list
// holds dozens of runs, and the count stops within its first words.
std::size_t count_named_runs(const FileImage& image, std::size_t from, std::size_t to, std::size_t most) {
    std::size_t runs = 0;
    std::uint64_t carry = 0;  // whether the byte before the current word is named
    for (std::size_t at = from; at < to && runs <= most; at = (at / 64 + 1) * 64) {
        std::uint64_t bits = named_bits(image, at, to);
        std::uint64_t starts = bits & ~((bits << 1) | carry);
        runs += static_cast<std::size_t>(std::popcount(starts));
        std::size_t last = (at / 64 + 1) * 64 - 1;  // the word's last bit
        carry = last < to ? bits >> 63 : 0;
    }
    return runs;
}

// How many separate runs of named bytes the page holds inside the file, up
// to one more than RUNS_PER_PAGE_WRITTEN_APART: enough to tell how the page
// is written.
std::size_t runs_in_page(const FileImage& image, std::size_t page) {
    const std::size_t start = page * PAGE_SPAN;
    const std::size_t stop = start + PAGE_SPAN < image.image_length ? start + PAGE_SPAN : image.image_length;
    return start < stop ? count_named_runs(image, start, stop, RUNS_PER_PAGE_WRITTEN_APART) : 0;
}

}  // namespace

WriteStretch next_write_stretch(const FileImage& image, std::size_t from) {
    const std::size_t end = image.image_length;
    if (from >= end) {
        return {};
    }
    std::size_t page = from / PAGE_SPAN;
    // Whole words of pages with nothing named are passed over at once.
    while (page * PAGE_SPAN < end && !page_is_named(image, page)) {
        page = image.named_pages[page / 64] >> (page % 64) == 0 ? (page / 64 + 1) * 64 : page + 1;
    }
    if (page * PAGE_SPAN >= end) {
        return {};
    }
    // Each page is judged on its own: a page is read back only when it holds
    // many runs itself, so that a sparse page beside a dense one never has
    // another program's byte read and written back.
    const std::size_t first = page;
    const std::size_t first_runs = runs_in_page(image, first);
    if (first_runs == 0) {
        // The file's last page, named only past the end of the file.
        return {};
    }
    const bool read_back = first_runs > RUNS_PER_PAGE_WRITTEN_APART;
    for (++page; page * PAGE_SPAN < end && page - first < READ_BACK_LIMIT / PAGE_SPAN && page_is_named(image, page);
         ++page) {
        const std::size_t runs = runs_in_page(image, page);
        if (runs == 0 || (runs > RUNS_PER_PAGE_WRITTEN_APART) != read_back) {
            break;
        }
    }
    return {{first * PAGE_SPAN, (page * PAGE_SPAN < end ? page * PAGE_SPAN : end) - first * PAGE_SPAN}, read_back};
}

ByteSpan next_named_run(const FileImage& image, std::size_t from, std::size_t end) {
    std::size_t start = from;
    while (start < end) {
        std::uint64_t bits = named_bits(image, start, end);
        if (bits != 0) {
            start = start / 64 * 64 + static_cast<std::size_t>(std::countr_zero(bits));
            break;
        }
        start = (start / 64 + 1) * 64;
    }
    if (start >= end) {
        return {};
    }
    std::size_t stop = start;
    while (stop < end) {
        // The run goes on up to the first byte that is not named.
        std::uint64_t gaps = ~named_bits(image, stop, end) & bits_between(stop % 64, 64);
        std::size_t word_end = (stop / 64 + 1) * 64;
        if (gaps != 0) {
            std::size_t gap = stop / 64 * 64 + static_cast<std::size_t>(std::countr_zero(gaps));
            stop = gap < end ? gap : end;
            break;
        }
        stop = word_end < end ? word_end : end;
    }
    return {start, stop - start};
}

ByteSpan next_sector_stretch(const FileImage& image, std::size_t from, std::size_t sector_size) {
    const std::size_t end = image.image_length;
    ByteSpan first = next_named_run(image, from, end);
    if (first.size == 0) {
        return {};
    }
    // `from` is a sector boundary, so the sector that holds the byte starts
    // at or after it.
    const std::size_t start = first.offset / sector_size * sector_size;
    std::size_t stop = start + sector_size;
    while (stop < end && stop - start + sector_size <= READ_BACK_LIMIT) {
        const std::size_t next_end = end - stop > sector_size ? stop + sector_size : end;
        if (next_named_run(image, stop, next_end).size == 0) {
            break;
        }
        stop += sector_size;
    }
    return {start, stop - start};
}

void lay_named_bytes(const FileImage& image, std::size_t offset, unsigned char* buffer, std::size_t size) {
    // The image's bytes are read in ascending order, at most one or two in a
    // cache line after a long list, and none of them is cached any more: each
    // cache line is asked for LAY_AHEAD bytes before it is needed, so that
    // the waits for memory overlap instead of adding up.
    //
    // The block and the map are read through locals: a store into the buffer
    // may alias any object, and would otherwise have them read again after it.
    const unsigned char* const block = image.block;
    const std::uint64_t* const named = image.named;
    if (offset >= image.image_length) {
        return;
    }
    // A byte at or past the loaded length may be named, but it never reaches the file.
    const std::size_t end = size < image.image_length - offset ? offset + size : image.image_length;
    for (std::size_t at = offset; at < end; at = (at / 64 + 1) * 64) {
        // Whole words inside the span need no mask.
        std::uint64_t bits = at % 64 == 0 && end - at >= 64 ? named[at / 64] : named_bits(image, at, end);
        const std::size_t base = at / 64 * 64;
        const unsigned char* const from = block + base;
        // Where the word's first byte would lie in the buffer; it may lie
        // before the buffer, but no byte before `offset` is named in `bits`,
        // so every sum below is an index inside it.
        const std::size_t into = base - offset;
        __builtin_prefetch(from + LAY_AHEAD);  // GCC's and Clang's; never faults
        while (bits != 0) {
            const auto place = static_cast<unsigned>(std::countr_zero(bits));
            buffer[into + place] = from[place];
            bits &= bits - 1;
        }
    }
}

}  // namespace quorvane
