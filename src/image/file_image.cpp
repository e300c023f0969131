// Loading the target file into the image and writing it back in place.
#include "image/file_image.h"

namespace quorvane {

platform::SystemError last_system_error() {
    return platform::last_system_error();
}

Outcome allocate(FileImage& image) {
    platform::BlockOutcome got = platform::allocate_zeroed(IMAGE_ALLOCATION_SIZE);
    if (got.block == nullptr) {
        return {false, got.code};
    }
    image.block = got.block;
    return {true, 0};
}

Outcome open_source(FileImage& image, const char* name) {
    platform::OpenOutcome opened = platform::open_for_reading(name);
    if (opened.file == platform::NO_FILE) {
        return {false, opened.code};
    }
    platform::IdentityOutcome identified = platform::identify_file(opened.file);
    if (!identified.ok) {
        static_cast<void>(platform::close_file(opened.file));  // nothing was read or written
        return {false, identified.code};
    }
    if (identified.identity.kind != platform::FileKind::STREAM) {
        // Two runs on one file would each write back an image without the
        // other's patch; the lock lets only one of them at it, and the other
        // refuses before it reads. Where the filesystem keeps no such locks,
        // the run goes on without, still guarded by the version check.
        Outcome locked = platform::lock_file(opened.file);
        if (!locked.ok && locked.code == platform::lock_held_code()) {
            static_cast<void>(platform::close_file(opened.file));  // nothing was read or written
            return {false, locked.code};
        }
    }
    image.source = opened.file;
    image.loaded = identified.identity;
    // A regular file's version is the one before its first byte is read: a
    // write that lands while the load runs then shows as a change, whether
    // the load read its bytes before or after it.
    image.loaded_version = identified.version;
    return {true, 0};
}

Outcome read_source(FileImage& image) {
    // The read below still runs to end of file whatever the size said; the
    // size only lets a large file land on large pages.
    std::uint64_t expected = platform::file_size_hint(image.source);
    platform::expect_fill(image.block, expected < IMAGE_CAPACITY ? static_cast<std::size_t>(expected) : IMAGE_CAPACITY);
    platform::ReadOutcome got = platform::read_fully(image.source, image.block, IMAGE_CAPACITY);
    image.image_length = got.size;
    Outcome outcome{got.ok, got.code};
    if (got.ok) {
        platform::IdentityOutcome now = platform::identify_file(image.source);
        if (!now.ok) {
            outcome = {false, now.code};
        } else if (image.loaded.kind != platform::FileKind::REGULAR) {
            // A FIFO's or a device's writer acts while the load runs, and what
            // it wrote is the load itself: its version counts from the end.
            image.loaded_version = now.version;
        } else if (now.version != image.loaded_version) {
            // Written, cut or grown while it was being read: the image mixes
            // bytes from before and after that write, a state the file never
            // had, and writing it back would undo the write.
            outcome = {false, platform::replaced_file_code()};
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

// True when `now` describes the file that was loaded, unwritten since the load.
bool is_loaded_file_unchanged(const FileImage& image, const platform::IdentityOutcome& now) {
    return now.identity.volume == image.loaded.volume && now.identity.index == image.loaded.index &&
           now.version == image.loaded_version;
}

}  // namespace

Outcome open_target(FileImage& image, const char* name) {
    platform::OpenOutcome opened = platform::open_for_rewriting(name);
    if (opened.file == platform::NO_FILE) {
        return {false, opened.code};
    }
    // Nothing has been written yet: the open neither truncates nor creates, so
    // a file refused here keeps every byte as the last writer left it.
    platform::IdentityOutcome now = platform::identify_file(opened.file);
    if (!now.ok || !is_loaded_file_unchanged(image, now)) {
        // The file was renamed over or replaced since it was loaded, or another
        // writer (another run of this tool, say) changed it meanwhile: writing
        // the old image would destroy that file or undo that writer's work.
        platform::SystemError code = now.ok ? platform::replaced_file_code() : now.code;
        static_cast<void>(platform::close_file(opened.file));  // nothing was written through it
        return {false, code};
    }
    image.target = opened.file;
    return {true, 0};
}

Outcome write_target(FileImage& image) {
    if (image.image_length == 0) {
        // No call fails here, so the code is the last-error value with
        // nothing left in it by earlier calls that failed harmlessly.
        platform::clear_system_error();
        return {false, last_system_error()};
    }
    return platform::write_fully(image.target, image.block, image.image_length);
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
    platform::free_block(image.block, IMAGE_ALLOCATION_SIZE);
    image.block = nullptr;
}

}  // namespace quorvane
