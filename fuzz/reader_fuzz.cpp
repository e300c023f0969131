// libFuzzer target for the patch reader: any bytes as standard input, fed to
// the stream reader whole and in small pieces, must give the same applied
// count and stored bytes as the C library's fgets, sscanf and strtoul, and
// each line the C library cut must scan, parse and apply alike. The reader's
// fast path must give the same image, count and stores as its general scan,
// in every chunking of a short input and in a few of a long one; and the
// listener that quorvane-list reads lists through must be handed the C
// library's pieces and stores in each of those chunkings.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "image/file_image.h"
#include "reader_reference.h"

namespace {

// Images for the whole session: each comparison sets back what it stored.
// The fast path's comparison, which also holds the maps of named bytes
// alike, has two of its own.
quorvane::FileImage& shared_image(int which) {
    static quorvane::FileImage images[3];
    quorvane::FileImage& image = images[which];
    if (image.block == nullptr && !quorvane::allocate(image).ok) {
        std::abort();
    }
    return image;
}

// The block boundaries the fast path is held to: each single cut of an input
// of up to 64 bytes, else cuts in the middle and at each step up to 17.
std::vector<std::vector<std::size_t>> chunkings(std::size_t size) {
    std::vector<std::vector<std::size_t>> all = {{}, {size / 2}};
    if (size <= 64) {
        for (std::size_t cut = 1; cut < size; ++cut) {
            all.push_back({cut});
        }
    }
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{13}, std::size_t{16}, std::size_t{17}}) {
        std::vector<std::size_t> cuts;
        for (std::size_t cut = step; cut < size; cut += step) {
            cuts.push_back(cut);
        }
        all.push_back(cuts);
    }
    return all;
}

void require_agreement(const std::string& difference) {
    if (!difference.empty()) {
        std::fprintf(stderr, "the reader differs from its reference: %s\n", difference.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quorvane::FileImage& image = shared_image(0);
    const std::string input(reinterpret_cast<const char*>(data), size);
    require_agreement(reference::compare_stream(image, input, 0));
    require_agreement(reference::compare_stream(image, input, 1 + size % 7));
    for (const std::string& piece : reference::read_stream(input).pieces) {
        require_agreement(reference::compare_line(image, piece));
    }
    for (const std::vector<std::size_t>& cuts : chunkings(size)) {
        require_agreement(reference::compare_fast_path(shared_image(1), shared_image(2), input, cuts));
        require_agreement(reference::compare_listener(input, cuts));
    }
    return 0;
}
