// Loading the target file into the image and writing its patched bytes back
// in place.
#include "image/file_image.h"

#include <bit>
#include <cstring>

#include "platform/generated_files.h"

namespace quorvane {

namespace {

// The maps of named bytes follow the block in the same allocation, each on a
// boundary of their own word size.
constexpr std::size_t MAP_OFFSET = (IMAGE_ALLOCATION_SIZE + 63) / 64 * 64;
constexpr std::size_t ALLOCATION_SIZE = MAP_OFFSET + (NAMED_WORDS + PAGE_WORDS) * sizeof(std::uint64_t);

// Where a stretch is read back and written whole. A disk may want its
// buffers on a boundary of its sector, and a page is as far as any asks.
alignas(PAGE_SPAN) unsigned char read_back_buffer[READ_BACK_LIMIT];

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

Outcome write_whole_image(FileImage& image) {
    return platform::write_fully(image.target, image.block, image.image_length);
}

// Writes each run of named bytes in [from, to) by a write of its own.
Outcome write_named_runs(FileImage& image, std::size_t from, std::size_t to) {
    for (ByteSpan run = next_named_run(image, from, to); run.size > 0;
         run = next_named_run(image, run.offset + run.size, to)) {
        Outcome wrote = platform::write_at(image.target, run.offset, image.block + run.offset, run.size);
        if (!wrote.ok) {
            return wrote;
        }
    }
    return {true, 0};
}

// Reads the stretch back from the file, lays the named bytes over it and
// writes it whole: only the two calls lie between the read and the write, so
// another program's write to the stretch is undone only if it lands between
// them. Should the file have become shorter, what lies past its end now gets
// only the named bytes. A stretch of sectors may reach past the loaded
// length; no named byte is written there.
Outcome write_read_back(FileImage& image, ByteSpan stretch) {
    platform::ReadOutcome got = platform::read_at(image.target, stretch.offset, read_back_buffer, stretch.size);
    if (!got.ok) {
        return {false, got.code};
    }
    if (got.size > 0) {
        lay_named_bytes(image, stretch.offset, read_back_buffer, got.size);
        Outcome wrote = platform::write_at(image.target, stretch.offset, read_back_buffer, got.size);
        if (!wrote.ok) {
            return wrote;
        }
    }
    const std::size_t end = stretch.offset + stretch.size;
    return write_named_runs(image, stretch.offset + got.size, end < image.image_length ? end : image.image_length);
}

// A disk that takes only whole sectors: each stretch of sectors that hold
// named bytes is read back and written whole. A disk keeps no modification
// time, so nothing is marked when every named byte lies past the loaded length.
Outcome write_named_sectors(FileImage& image, std::size_t sector_size) {
    for (ByteSpan stretch = next_sector_stretch(image, 0, sector_size); stretch.size > 0;
         stretch = next_sector_stretch(image, stretch.offset + stretch.size, sector_size)) {
        Outcome wrote = write_read_back(image, stretch);
        if (!wrote.ok) {
            return wrote;
        }
    }
    return {true, 0};
}

// A file that the kernel makes up on each read and that takes each write as
// a whole new value whatever its offset (a sysfs text attribute, a file of
// /proc): it reports a size that it does not hold. The target was opened
// afresh, so a write from its current position starts at offset 0; a
// positioned write would not do, since most of /proc refuses those (ESPIPE).
bool takes_whole_writes(const FileImage& image) {
    return platform::writes_whole_from_start(platform::filesystem_type(image.target), image.loaded_version.size,
                                             image.image_length, IMAGE_CAPACITY);
}

Outcome write_named_bytes(FileImage& image) {
    bool wrote_any = false;
    // The pages written since the disk was last asked to take them: once they
    // come to WRITE_OUT_STEP, their write-out starts while the rewrite goes
    // on, so that the sync at the end waits for the last of them only.
    std::size_t out_from = 0;
    std::size_t dirtied = 0;
    for (WriteStretch stretch = next_write_stretch(image, 0); stretch.span.size > 0;
         stretch = next_write_stretch(image, stretch.span.offset + stretch.span.size)) {
        Outcome wrote = stretch.read_back
                            ? write_read_back(image, stretch.span)
                            : write_named_runs(image, stretch.span.offset, stretch.span.offset + stretch.span.size);
        if (!wrote.ok) {
            return wrote;
        }
        wrote_any = true;
        dirtied += stretch.span.size;
        if (dirtied >= WRITE_OUT_STEP) {
            const std::size_t written_to = stretch.span.offset + stretch.span.size;
            Outcome started = platform::start_write_out(image.target, out_from, written_to - out_from);
            if (!started.ok) {
                return started;
            }
            out_from = written_to;
            dirtied = 0;
        }
    }
    // A rewrite always leaves the file with a new modification time, as a
    // write of its bytes would, also when every named byte lay past its end.
    return wrote_any ? Outcome{true, 0} : platform::mark_modified(image.target);
}

}  // namespace

platform::SystemError last_system_error() {
    return platform::last_system_error();
}

Outcome allocate(FileImage& image) {
    platform::BlockOutcome got = platform::allocate_zeroed(ALLOCATION_SIZE);
    if (got.block == nullptr) {
        return {false, got.code};
    }
    image.block = got.block;
    image.named = reinterpret_cast<std::uint64_t*>(got.block + MAP_OFFSET);
    image.named_pages = image.named + NAMED_WORDS;
    return {true, 0};
}

void expect_named_bytes(const FileImage& image) {
    // A bit for each byte: the part of the map for the loaded bytes.
    platform::expect_fill(reinterpret_cast<unsigned char*>(image.named), (image.image_length + 7) / 8);
}

Outcome open_source(FileImage& image, const char* name) {
    platform::OpenOutcome opened = platform::open_for_reading(name);
    if (opened.file == platform::NO_FILE) {
        return {false, opened.code};
    }
    platform::IdentityOutcome identified = platform::identify_file(opened.file);
    if (identified.ok && identified.identity.kind != platform::FileKind::STREAM) {
        // Two runs on one file would each write back an image without the
        // other's patch; the lock lets only one of them at it, and the other
        // refuses before it reads. Where the filesystem keeps no such locks,
        // the run goes on without, still guarded by the version check.
        Outcome locked = platform::lock_file(opened.file);
        if (!locked.ok && locked.code == platform::lock_held_code()) {
            static_cast<void>(platform::close_file(opened.file));  // nothing was read or written
            return {false, locked.code};
        }
        // The version counts from the lock: a run that finished while this
        // one waited to take it has left a consistent file, not a change
        // made behind this run's back.
        identified = platform::identify_file(opened.file);
    }
    if (!identified.ok) {
        static_cast<void>(platform::close_file(opened.file));  // nothing was read or written
        return {false, identified.code};
    }
    image.source = opened.file;
    image.loaded = identified.identity;
    image.opened = identified.identity;
    // A regular file's version is the one before its first byte is read: a
    // write that lands while the load runs then shows as a change, whether
    // the load read its bytes before or after it.
    image.loaded_version = identified.version;
    return {true, 0};
}

namespace {

// The version check that the load, the reopen and the check before the first
// write share; defined below with the comparison it makes.
Outcome take_checked_version(FileImage& image, platform::FileHandle file);

}  // namespace

Outcome read_source(FileImage& image) {
    // The read below still runs to end of file whatever the size said; the
    // size only lets a large file land on large pages.
    std::uint64_t expected = platform::file_size_hint(image.source);
    platform::expect_fill(image.block, expected < IMAGE_CAPACITY ? static_cast<std::size_t>(expected) : IMAGE_CAPACITY);
    platform::ReadOutcome got = platform::read_fully(image.source, image.block, load_capacity(image));
    image.image_length = got.size;
    Outcome outcome{got.ok, got.code};
    if (got.ok && image.loaded.kind == platform::FileKind::REGULAR) {
        // Written, cut or grown while it was being read: the image mixes
        // bytes from before and after that write, a state the file never
        // had, and its patches were chosen for neither. A touch or a copy-up
        // meanwhile changed no byte, which the comparison shows.
        outcome = take_checked_version(image, image.source);
    } else if (got.ok) {
        // A FIFO's or a device's writer acts while the load runs, and what
        // it wrote is the load itself: its version counts from the end.
        platform::IdentityOutcome now = platform::identify_file(image.source);
        if (!now.ok) {
            outcome = {false, now.code};
        } else {
            image.loaded_version = now.version;
        }
    }
    if (image.loaded.kind == platform::FileKind::STREAM) {
        // Nothing was written through the source, so its close has nothing to
        // lose. A FIFO's read end must go before the rewrite opens its write
        // end, or the tool would be its own reader.
        static_cast<void>(platform::close_file(image.source));
        image.source = platform::NO_FILE;
    }
    // A file or a disk stays open to the end of the run: its lock, and a
    // disk's claim, last as long as it does.
    return outcome;
}

namespace {

bool is_same_file(const platform::FileIdentity& one, const platform::FileIdentity& other) {
    return one.volume == other.volume && one.index == other.index;
}

// Whether `file` holds the loaded image's bytes, but for the named ones,
// which the rewrite replaces whatever they hold: then the patches still
// apply to what the file holds. Fails only when the file cannot be read.
Outcome holds_loaded_bytes(const FileImage& image, platform::FileHandle file, bool& same) {
    same = true;
    for (std::size_t at = 0; at < image.image_length && same; at += READ_BACK_LIMIT) {
        const std::size_t size = image.image_length - at < READ_BACK_LIMIT ? image.image_length - at : READ_BACK_LIMIT;
        platform::ReadOutcome got = platform::read_at(file, at, read_back_buffer, size);
        if (!got.ok) {
            return {false, got.code};
        }
        if (got.size != size) {
            same = false;
        } else {
            lay_named_bytes(image, at, read_back_buffer, size);
            same = std::memcmp(read_back_buffer, image.block + at, size) == 0;
        }
    }
    return {true, 0};
}

// Whether `file`, found as `now`, is still what the patches were made for:
// the file loaded, unwritten since. A regular file that differs from it only
// in identity or times, with the same size, is compared byte for byte with
// the image: a copy-up in a container, a touch or an editor's save of the
// same bytes changes nothing that the run loaded. Otherwise the file was
// replaced, cut, grown or written meanwhile, and writing the old image's
// bytes would undo that.
Outcome check_version(const FileImage& image, platform::FileHandle file, const platform::IdentityOutcome& now) {
    if (!now.ok) {
        return {false, now.code};
    }
    if (is_same_file(now.identity, image.loaded) && now.version == image.loaded_version) {
        return {true, 0};
    }
    if (image.loaded.kind != platform::FileKind::REGULAR || now.identity.kind != platform::FileKind::REGULAR ||
        now.version.size != image.loaded_version.size) {
        return {false, platform::replaced_file_code()};
    }
    bool same = false;
    Outcome compared = holds_loaded_bytes(image, file, same);
    if (!compared.ok) {
        return compared;
    }
    return same ? Outcome{true, 0} : Outcome{false, platform::replaced_file_code()};
}

// Checks the file open as `file` as check_version does and, when it passes,
// makes it the file that later checks compare with: after a copy-up, another
// file with the loaded bytes, which the rewrite patches.
Outcome take_checked_version(FileImage& image, platform::FileHandle file) {
    platform::IdentityOutcome now = platform::identify_file(file);
    Outcome checked = check_version(image, file, now);
    if (checked.ok) {
        image.loaded.volume = now.identity.volume;
        image.loaded.index = now.identity.index;
        image.loaded_version = now.version;
    }
    return checked;
}

}  // namespace

std::size_t load_capacity(const FileImage& image) {
    std::size_t capacity = IMAGE_CAPACITY;
    if (image.loaded.kind == platform::FileKind::DEVICE && image.loaded_version.size > 0 &&
        image.loaded_version.size < capacity) {
        capacity = static_cast<std::size_t>(image.loaded_version.size);
    }
    const std::size_t sector = image.loaded.sector_size > 0 ? image.loaded.sector_size : 1;
    return capacity / sector * sector;
}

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

Outcome open_target(FileImage& image, const char* name) {
    platform::OpenOutcome opened = platform::open_for_rewriting(name, image.loaded.kind);
    if (opened.file == platform::NO_FILE) {
        return {false, opened.code};
    }
    // Nothing has been written yet: the open neither truncates nor creates, so
    // a file refused here keeps every byte as the last writer left it.
    Outcome checked = take_checked_version(image, opened.file);
    if (!checked.ok) {
        static_cast<void>(platform::close_file(opened.file));  // nothing was written through it
        return checked;
    }
    image.target = opened.file;
    return {true, 0};
}

Outcome confirm_name(const FileImage& image, const char* name) {
    if (image.loaded.kind == platform::FileKind::STREAM) {
        return {true, 0};
    }
    platform::IdentityOutcome at_name = platform::identify_name(name);
    if (!at_name.ok) {
        // The open found a file at the name; no file there now is no more
        // the file open than another file would be.
        return {false, platform::leads_to_no_file(at_name.code) ? platform::replaced_file_code() : at_name.code};
    }
    if (!is_same_file(at_name.identity, image.loaded)) {
        return {false, platform::replaced_file_code()};
    }
    return {true, 0};
}

Outcome confirm_target(FileImage& image, const char* name) {
    if (image.loaded.kind == platform::FileKind::STREAM) {
        return {true, 0};
    }
    // The name first: once it leads elsewhere, the file open here is no
    // longer the user's file, whatever it holds.
    Outcome checked = confirm_name(image, name);
    if (!checked.ok) {
        return checked;
    }
    return take_checked_version(image, image.target);
}

Outcome write_target(FileImage& image) {
    if (image.image_length == 0) {
        // No call fails here, so the code is the last-error value with
        // nothing left in it by earlier calls that failed harmlessly.
        platform::clear_system_error();
        return {false, last_system_error()};
    }
    if (image.loaded.kind == platform::FileKind::STREAM || takes_whole_writes(image)) {
        return write_whole_image(image);
    }
    if (image.loaded.sector_size > 1) {
        return write_named_sectors(image, image.loaded.sector_size);
    }
    return write_named_bytes(image);
}

Outcome sync_target(FileImage& image) {
    if (image.loaded.kind == platform::FileKind::STREAM) {
        return {true, 0};
    }
    const platform::SyncReach reach =
        is_same_file(image.loaded, image.opened) ? platform::SyncReach::DATA : platform::SyncReach::DATA_AND_LINKS;
    Outcome synced = platform::sync_file(image.target, reach);
    if (!synced.ok) {
        return synced;
    }
    platform::IdentityOutcome now = platform::identify_file(image.target);
    if (!now.ok) {
        return {false, now.code};
    }
    if (reach == platform::SyncReach::DATA && !is_same_file(now.identity, image.opened)) {
        // Cached attributes hid a copy-up until the write cleared them.
        synced = platform::sync_file(image.target, platform::SyncReach::DATA_AND_LINKS);
        if (!synced.ok) {
            return synced;
        }
    }
    image.loaded.volume = now.identity.volume;
    image.loaded.index = now.identity.index;
    return {true, 0};
}

bool writes_stay_local(const FileImage& image) {
    return image.loaded.kind == platform::FileKind::REGULAR && image.target != platform::NO_FILE &&
           platform::writes_stay_local(image.target);
}

Outcome close_target(FileImage& image) {
    Outcome closed = platform::close_file(image.target);
    image.target = platform::NO_FILE;
    // The source goes last, and with it the lock: until the target is closed
    // no other run may load the file.
    static_cast<void>(platform::close_file(image.source));  // only ever read through
    image.source = platform::NO_FILE;
    return closed;
}

void release(FileImage& image) {
    platform::free_block(image.block, ALLOCATION_SIZE);
    image.block = nullptr;
    image.named = nullptr;
    image.named_pages = nullptr;
}

}  // namespace quorvane
