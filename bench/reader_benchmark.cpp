// How long the patch-line reader takes per line to turn blocks of standard
// input into byte stores, on lines like those of a large patch list, fed in
// blocks of INPUT_BLOCK_SIZE bytes exactly as the tool reads them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "image/file_image.h"
#include "image/patch_reader.h"
#include "platform/platform.h"

namespace {

using namespace quorvane;

// A loaded 100 MiB file, the size the command-line benchmark uses.
constexpr std::size_t LOADED_BYTES = std::size_t{100} << 20;
constexpr std::size_t LINE_COUNT = 1000000;

enum class Shape {
    RANDOM_LF,       // "%08X: %02X\n" at random offsets: every store misses the caches
    RANDOM_CRLF,     // the same with "\r\n" line ends
    SEQUENTIAL_LF,   // ascending offsets: the cost of reading lines alone
    INNER_CR,        // a carriage return inside every line: the byte-by-byte path
};

// A fixed sequence, so every run reads the same lines.
std::uint64_t next_random(std::uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

std::string make_lines(Shape shape) {
    std::string lines;
    lines.reserve(LINE_COUNT * 16);
    std::uint64_t state = 0x9E3779B97F4A7C15U;
    for (std::size_t i = 0; i < LINE_COUNT; ++i) {
        std::uint64_t random = next_random(state);
        unsigned offset = shape == Shape::SEQUENTIAL_LF ? static_cast<unsigned>(i * 97 % LOADED_BYTES)
                                                        : static_cast<unsigned>(random % LOADED_BYTES);
        unsigned value = static_cast<unsigned>(random >> 56);
        const char* format = shape == Shape::RANDOM_CRLF ? "%08X: %02X\r\n"
                             : shape == Shape::INNER_CR  ? "%08X:\r%02X\n"
                                                         : "%08X: %02X\n";
        char line[32];
        int n = std::snprintf(line, sizeof line, format, offset, value);
        lines.append(line, static_cast<std::size_t>(n));
    }
    return lines;
}

// The image as a run has it after loading a file of LOADED_BYTES: allocated,
// hinted and written, its map hinted as the load hints it, so the benchmark
// measures stores and not first faults.
FileImage& loaded_image() {
    static FileImage image = [] {
        FileImage loaded;
        if (!allocate(loaded).ok) {
            std::fprintf(stderr, "cannot allocate the image\n");
            std::abort();
        }
        platform::prefer_large_pages(loaded.block, LOADED_BYTES);
        std::memset(loaded.block, 0x5A, LOADED_BYTES);
        loaded.image_length = LOADED_BYTES;
        prefer_large_pages_for_named_map(loaded);
        return loaded;
    }();
    return image;
}

void read_patch_lines(benchmark::State& state, Shape shape) {
    const std::string lines = make_lines(shape);
    FileImage& image = loaded_image();
    std::int32_t count = 0;
    for (auto _ : state) {
        PatchStream stream;
        for (std::size_t at = 0; at < lines.size(); at += INPUT_BLOCK_SIZE) {
            std::size_t size = lines.size() - at < INPUT_BLOCK_SIZE ? lines.size() - at : INPUT_BLOCK_SIZE;
            feed_patch_input(stream, image, lines.data() + at, size);
        }
        finish_patch_input(stream, image);
        // No DoNotOptimize: the reader lives in another translation unit, so
        // nothing it does can be optimised away, and with Google Benchmark
        // 1.7's "+m,r" operand GCC 12 at -O2 dropped this very assignment,
        // leaving `count` undefined.
        count = stream.count;
    }
    if (count != static_cast<std::int32_t>(LINE_COUNT)) {
        std::string message = "applied " + std::to_string(count) + " of " + std::to_string(LINE_COUNT) + " lines";
        state.SkipWithError(message.c_str());
    }
    // Shown as seconds per line: "25n" is 25 ns.
    state.counters["per_line"] = benchmark::Counter(static_cast<double>(LINE_COUNT),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}

BENCHMARK_CAPTURE(read_patch_lines, random_lf, Shape::RANDOM_LF)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_patch_lines, random_crlf, Shape::RANDOM_CRLF)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_patch_lines, sequential_lf, Shape::SEQUENTIAL_LF)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_patch_lines, inner_cr, Shape::INNER_CR)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
