// Loading the target file into the image and writing its patched bytes back
// in place.
#include "image/file_image.h"

#include <cstring>

#include "image/write_plan.h"

namespace quorvane {

namespace {

// The maps of named bytes follow the block in the same allocation, each on a
// boundary of their own word size.
constexpr std::size_t MAP_OFFSET = (IMAGE_ALLOCATION_SIZE + 63) / 64 * 64;
constexpr std::size_t ALLOCATION_SIZE = MAP_OFFSET + (NAMED_WORDS + PAGE_WORDS) * sizeof(std::uint64_t);

// Where a stretch is read back and written whole. A disk may want its
// buffers on a boundary of its sector, and a page is as far as any asks.
alignas(PAGE_SPAN) unsigned char read_back_buffer[READ_BACK_LIMIT];

Outcome write_whole_image(FileImage& image) {
    return platform::write_fully(image.target, image.block, image.image_length);
}

// The rewrite's writes to a file or a disk, as the plan hands them over.
struct TargetWriter {
    FileImage& image;
    // The pages written since the disk was last asked to take them: once they
    // come to WRITE_OUT_STEP, their write-out starts while the rewrite goes
    // on, so that the sync at the end waits for the last of them only.
    std::size_t out_from = 0;
    std::size_t dirtied = 0;
    bool wrote_any = false;

    Outcome write_run(ByteSpan run) {
        return platform::write_at(image.target, run.offset, image.block + run.offset, run.size);
    }

    // Only the two calls lie between the read and the write, so another
    // program's write to the stretch is undone only if it lands between
    // them. Should the file have become shorter, what lies past its end now
    // gets only the named bytes. A stretch of sectors may reach past the
    // loaded length; no named byte is written there.
    Outcome write_read_back(ByteSpan stretch) {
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
        return walk_named_runs(image, stretch.offset + got.size, end < image.image_length ? end : image.image_length,
                               *this);
    }

    Outcome end_stretch(ByteSpan stretch) {
        wrote_any = true;
        dirtied += stretch.size;
        if (dirtied < WRITE_OUT_STEP) {
            return {true, 0};
        }
        const std::size_t written_to = stretch.offset + stretch.size;
        Outcome started = platform::start_write_out(image.target, out_from, written_to - out_from);
        out_from = written_to;
        dirtied = 0;
        return started;
    }
};

// A disk that takes only whole sectors: a disk keeps no modification time,
// so nothing is marked when every named byte lies past the loaded length.
Outcome write_named_sectors(FileImage& image, std::size_t sector_size) {
    TargetWriter writer{image};
    return walk_sector_plan(image, sector_size, writer);
}

// A file that the kernel makes up on each read and that takes each write as
// a whole new value whatever its offset (a sysfs text attribute, a file of
// /proc): it reports a size that it does not hold. The target was opened
// afresh, so a write from its current position starts at offset 0; a
// positioned write would not do, since most of /proc refuses those (ESPIPE).
bool is_written_whole(const FileImage& image) {
    return platform::takes_whole_writes(image.target, image.target_version.size, image.image_length, IMAGE_CAPACITY);
}

Outcome write_named_bytes(FileImage& image) {
    TargetWriter writer{image};
    Outcome wrote = walk_file_plan(image, writer);
    if (!wrote.ok) {
        return wrote;
    }
    // A rewrite always leaves the file with a new modification time, as a
    // write of its bytes would, also when every named byte lay past its end.
    return writer.wrote_any ? Outcome{true, 0} : platform::mark_modified(image.target);
}

}  // namespace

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

void prefer_large_pages_for_named_map(const FileImage& image) {
    // A bit for each byte: the part of the map for the loaded bytes.
    platform::prefer_large_pages(reinterpret_cast<unsigned char*>(image.named), (image.image_length + 7) / 8);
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
    image.target_identity = identified.identity;
    image.first_opened = identified.identity;
    // A regular file's version is the one before its first byte is read: a
    // write that lands while the load runs then shows as a change, whether
    // the load read its bytes before or after it.
    image.target_version = identified.version;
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
    platform::prefer_large_pages(image.block,
                                 expected < IMAGE_CAPACITY ? static_cast<std::size_t>(expected) : IMAGE_CAPACITY);
    platform::ReadOutcome got = platform::read_fully(image.source, image.block, load_capacity(image));
    image.image_length = got.size;
    Outcome outcome{got.ok, got.code};
    if (got.ok && image.target_identity.kind == platform::FileKind::REGULAR) {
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
            image.target_version = now.version;
        }
    }
    if (image.target_identity.kind == platform::FileKind::STREAM) {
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
    if (is_same_file(now.identity, image.target_identity) && now.version == image.target_version) {
        return {true, 0};
    }
    if (image.target_identity.kind != platform::FileKind::REGULAR || now.identity.kind != platform::FileKind::REGULAR ||
        now.version.size != image.target_version.size) {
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
        image.target_identity.volume = now.identity.volume;
        image.target_identity.index = now.identity.index;
        image.target_version = now.version;
    }
    return checked;
}

}  // namespace

std::size_t load_capacity(const FileImage& image) {
    std::size_t capacity = IMAGE_CAPACITY;
    if (image.target_identity.kind == platform::FileKind::DEVICE && image.target_version.size > 0 &&
        image.target_version.size < capacity) {
        capacity = static_cast<std::size_t>(image.target_version.size);
    }
    const std::size_t sector = image.target_identity.sector_size > 0 ? image.target_identity.sector_size : 1;
    return capacity / sector * sector;
}

Outcome open_target(FileImage& image, const char* name) {
    platform::OpenOutcome opened = platform::open_for_rewriting(name, image.target_identity.kind);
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
    if (image.target_identity.kind == platform::FileKind::STREAM) {
        return {true, 0};
    }
    platform::IdentityOutcome at_name = platform::identify_name(name);
    if (!at_name.ok) {
        // The open found a file at the name; no file there now is no more
        // the file open than another file would be.
        return {false, platform::leads_to_no_file(at_name.code) ? platform::replaced_file_code() : at_name.code};
    }
    if (!is_same_file(at_name.identity, image.target_identity)) {
        return {false, platform::replaced_file_code()};
    }
    return {true, 0};
}

Outcome confirm_target(FileImage& image, const char* name) {
    if (image.target_identity.kind == platform::FileKind::STREAM) {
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
        // No call fails here: the code is 0, whatever earlier calls that
        // failed harmlessly (advice a kernel refused) left behind.
        return {false, 0};
    }
    if (image.target_identity.kind == platform::FileKind::STREAM || is_written_whole(image)) {
        return write_whole_image(image);
    }
    if (image.target_identity.sector_size > 1) {
        return write_named_sectors(image, image.target_identity.sector_size);
    }
    return write_named_bytes(image);
}

Outcome sync_target(FileImage& image) {
    if (image.target_identity.kind == platform::FileKind::STREAM) {
        return {true, 0};
    }
    const platform::SyncReach reach = is_same_file(image.target_identity, image.first_opened)
                                          ? platform::SyncReach::DATA
                                          : platform::SyncReach::DATA_AND_LINKS;
    Outcome synced = platform::sync_file(image.target, reach);
    if (!synced.ok) {
        return synced;
    }
    platform::IdentityOutcome now = platform::identify_file(image.target);
    if (!now.ok) {
        return {false, now.code};
    }
    if (reach == platform::SyncReach::DATA && !is_same_file(now.identity, image.first_opened)) {
        // Cached attributes hid a copy-up until the write cleared them.
        synced = platform::sync_file(image.target, platform::SyncReach::DATA_AND_LINKS);
        if (!synced.ok) {
            return synced;
        }
    }
    image.target_identity.volume = now.identity.volume;
    image.target_identity.index = now.identity.index;
    return {true, 0};
}

bool writes_stay_local(const FileImage& image) {
    return image.target_identity.kind == platform::FileKind::REGULAR && image.target != platform::NO_FILE &&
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
