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
    image.source = opened.file;
    image.loaded = identified.identity;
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
        // Noted once the read has met the end, not when the file was opened:
        // what a writer did while the load ran (the writer of a FIFO, say) is
        // part of the image; only a write after the load must stop the rewrite.
        platform::IdentityOutcome now = platform::identify_file(image.source);
        if (now.ok) {
            image.loaded_version = now.version;
        } else {
            outcome = {false, now.code};
        }
    }
    // Nothing was written through the source, so its close has nothing to lose.
    static_cast<void>(platform::close_file(image.source));
    image.source = platform::NO_FILE;
    return outcome;
}

namespace {

// True when `now` describes the file that was loaded, unwritten since the load.
bool is_loaded_file_unchanged(const FileImage& image, const platform::IdentityOutcome& now) {
    const platform::FileIdentity& identity = now.identity;
    const platform::FileVersion& version = now.version;
    return identity.volume == image.loaded.volume && identity.index == image.loaded.index &&
           version.size == image.loaded_version.size &&
           version.modified_seconds == image.loaded_version.modified_seconds &&
           version.modified_nanoseconds == image.loaded_version.modified_nanoseconds;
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
        return {false, last_system_error()};
    }
    return platform::write_fully(image.target, image.block, image.image_length);
}

Outcome close_target(FileImage& image) {
    Outcome closed = platform::close_file(image.target);
    image.target = platform::NO_FILE;
    return closed;
}

void release(FileImage& image) {
    platform::free_block(image.block, IMAGE_ALLOCATION_SIZE);
    image.block = nullptr;
}

}  // namespace quorvane
