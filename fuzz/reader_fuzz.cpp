// libFuzzer target for the patch reader: any bytes as standard input, fed to
// the stream reader whole and in small pieces, must give the same applied
// count and stored bytes as the C library's fgets, sscanf and strtoul, and
// each line the C library cut must scan, parse and apply alike.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "image/file_image.h"
#include "reader_reference.h"

namespace {

quorvane::FileImage& shared_image() {
    // One image for the whole session: each comparison sets back what it stored.
    static quorvane::FileImage image;
    if (image.block == nullptr && !quorvane::allocate(image).ok) {
        std::abort();
    }
    return image;
}

void require_agreement(const std::string& difference) {
    if (!difference.empty()) {
        std::fprintf(stderr, "reader and C library differ: %s\n", difference.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quorvane::FileImage& image = shared_image();
    const std::string input(reinterpret_cast<const char*>(data), size);
    require_agreement(reference::compare_stream(image, input, 0));
    require_agreement(reference::compare_stream(image, input, 1 + size % 7));
    for (const std::string& piece : reference::read_stream(input).pieces) {
        require_agreement(reference::compare_line(image, piece));
    }
    return 0;
}
