// The tool's reader against the C library on generated patch data: a million
// lines scanned, parsed and applied or skipped, and whole input streams cut
// into lines, from a fixed seed, with the generator leaning on the hard cases.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "image/file_image.h"
#include "image/patch_reader.h"
#include "reader_reference.h"

namespace {

using namespace quorvane;

constexpr std::uint64_t SEED = 0x51A7C0DE2024ULL;

// Patch-data lines and texts built to hit the edges of the scan and the parse.
// mt19937_64 is fully defined by the C++ standard, and only its raw output is
// used, so every platform generates the same lines.
class PatchDataGenerator {
public:
    explicit PatchDataGenerator(std::uint64_t seed) : random_(seed) {}

    std::string line() {
        unsigned kind = pick(100);
        if (kind < 4) {
            return random_bytes(pick(300));
        }
        if (kind < 7) {
            return blanks(pick(8));
        }
        std::string text = chance(40) ? blanks(1 + pick(4)) : "";
        text += address();
        text += separator();
        if (chance(30)) {
            text += blanks(1 + pick(3));
        }
        text += value();
        text += tail();
        if (chance(3)) {
            // Longer than a line buffer: the rest is a line of its own for the tool.
            std::string padding = chance(50) ? blanks(250 + pick(30)) : random_bytes(250 + pick(30));
            text = chance(50) ? padding + text : text + padding + address() + ":" + value();
        }
        return text;
    }

    // Text for the parse alone, with blanks anywhere: at most eight characters.
    std::string short_text() {
        std::string text;
        for (unsigned n = pick(9); n > 0; --n) {
            text += chance(20) ? blank() : chance(50) ? hex_digit() : odd_byte();
        }
        return text;
    }

    std::string line_end() {
        static const char* const ENDS[] = {"\n", "\n", "\n", "\r\n", "\r\n", "\r", "", "\n\r", "\x1a", "\r\r\n"};
        return ENDS[pick(10)];
    }

    unsigned pick(unsigned n) { return static_cast<unsigned>(random_() % n); }

private:
    bool chance(unsigned percent) { return pick(100) < percent; }

    char blank() { return " \t\n\v\f\r"[pick(6)]; }

    char hex_digit() { return "0123456789abcdefABCDEF"[pick(22)]; }

    char odd_byte() {
        static const char ODD[] = {'\0', '\r', '\x1a', ':', ':', '+', '-', 'x', 'X', '0',
                                   'g',  'G',  '/',    '@', '`', '.', '~', '\x7f', '\x01', '9'};
        if (chance(25)) {
            return static_cast<char>(0x80 + pick(128));
        }
        return ODD[pick(sizeof ODD)];
    }

    std::string blanks(unsigned n) {
        std::string text;
        for (; n > 0; --n) {
            text += blank();
        }
        return text;
    }

    std::string random_bytes(unsigned n) {
        std::string text;
        for (; n > 0; --n) {
            text += static_cast<char>(pick(256));
        }
        return text;
    }

    std::string hex_digits(unsigned n) {
        std::string text;
        for (; n > 0; --n) {
            text += hex_digit();
        }
        return text;
    }

    // Eight hex digits most of the time; otherwise near the offset bound,
    // shorter, longer, signed, prefixed, or holding odd bytes.
    std::string address() {
        static const char* const EDGES[] = {"091BA758", "091BA759", "091ba757", "00000000", "7FFFFFFF",
                                            "80000000", "FFFFFFFF", "-0000001", "+091BA75", "0x91BA75",
                                            "0X000000", "-0x00001", "0x",       "+",        "-"};
        unsigned kind = pick(100);
        if (kind < 40) {
            return hex_digits(8);
        }
        if (kind < 50) {
            return "0" + std::to_string(pick(10)) + hex_digits(6);  // most likely in bounds
        }
        if (kind < 60) {
            return EDGES[pick(sizeof EDGES / sizeof EDGES[0])];
        }
        if (kind < 70) {
            return hex_digits(1 + pick(7));
        }
        if (kind < 77) {
            return hex_digits(9 + pick(4));
        }
        if (kind < 84) {
            std::string sign = chance(50) ? "-" : "+";
            return chance(50) ? sign + hex_digits(7) : sign + (chance(50) ? "0x" : "0X") + hex_digits(5);
        }
        if (kind < 88) {
            return (chance(50) ? "0x" : "0X") + hex_digits(6);
        }
        std::string text = hex_digits(8);
        for (unsigned n = 1 + pick(3); n > 0; --n) {
            text[pick(8)] = chance(30) ? blank() : odd_byte();
        }
        return text;
    }

    std::string separator() {
        unsigned kind = pick(100);
        if (kind < 78) {
            return ":";
        }
        if (kind < 84) {
            return blanks(1) + ":";
        }
        if (kind < 88) {
            return "::";
        }
        if (kind < 92) {
            return "";
        }
        return std::string(1, odd_byte());
    }

    std::string value() {
        unsigned kind = pick(100);
        if (kind < 60) {
            return hex_digits(1 + pick(2));
        }
        if (kind < 68) {
            return hex_digits(3 + pick(4));
        }
        if (kind < 76) {
            return std::string(chance(50) ? "-" : "+") + hex_digits(pick(3));
        }
        if (kind < 82) {
            return chance(50) ? "0x" : "0X";
        }
        if (kind < 90) {
            return "";
        }
        std::string text;
        for (unsigned n = 1 + pick(3); n > 0; --n) {
            text += chance(50) ? hex_digit() : odd_byte();
        }
        return text;
    }

    std::string tail() {
        unsigned kind = pick(100);
        if (kind < 55) {
            return "";
        }
        if (kind < 75) {
            return blanks(1 + pick(3)) + random_bytes(pick(12));
        }
        std::string text;
        for (unsigned n = 1 + pick(10); n > 0; --n) {
            text += chance(50) ? hex_digit() : odd_byte();
        }
        return text;
    }

    std::mt19937_64 random_;
};

class ReaderAgainstTheCLibrary : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(allocate(image).ok); }

    void TearDown() override {
        // Every byte a comparison stored was set back to zero, so a byte that is
        // not zero now was stored where the C library stored nothing. Pages
        // never touched read as zero and are skipped without faulting them in.
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        std::vector<unsigned char> resident((IMAGE_ALLOCATION_SIZE + page - 1) / page);
        ASSERT_EQ(mincore(image.block, IMAGE_ALLOCATION_SIZE, resident.data()), 0);
        for (std::size_t p = 0; p < resident.size(); ++p) {
            if ((resident[p] & 1) == 0) {
                continue;
            }
            const std::size_t end = std::min((p + 1) * page, IMAGE_ALLOCATION_SIZE);
            for (std::size_t i = p * page; i < end; ++i) {
                if (image.block[i] != 0) {
                    ADD_FAILURE() << "stray byte at offset " << i;
                    break;
                }
            }
        }
        release(image);
    }

    FileImage image;
};

TEST_F(ReaderAgainstTheCLibrary, AMillionLinesScanParseAndApplyAlike) {
    PatchDataGenerator generate(SEED);
    int failures = 0;
    for (int i = 0; i < 1000000 && failures < 10; ++i) {
        std::string difference = reference::compare_line(image, generate.line());
        if (!difference.empty()) {
            ADD_FAILURE() << difference;
            ++failures;
        }
    }
}

TEST(ParseAgainstTheCLibrary, TextsWithBlanksAnywhereParseAlike) {
    PatchDataGenerator generate(SEED + 1);
    int failures = 0;
    for (int i = 0; i < 200000 && failures < 10; ++i) {
        std::string text = generate.short_text();
        if (parse_hex(text.c_str()) != reference::parse_field(text.c_str())) {
            ADD_FAILURE() << "parse of \"" << text << "\": " << parse_hex(text.c_str()) << ", strtoul "
                          << reference::parse_field(text.c_str());
            ++failures;
        }
    }
}

TEST_F(ReaderAgainstTheCLibrary, WholeStreamsAreCutIntoTheSameLines) {
    PatchDataGenerator generate(SEED + 2);
    const std::size_t CHUNKS[] = {0, 1, 2, 3, 7, 64, 254, 255, 256, 4096};
    int failures = 0;
    int lines = 0;
    // Some streams open with the byte-order mark, a part of it, or two marks.
    static const char* const OPENINGS[] = {"", "", "", "\xEF\xBB\xBF", "\xEF", "\xEF\xBB", "\xEF\xBB\xBF\xEF\xBB\xBF"};
    for (int i = 0; i < 20000 && failures < 10; ++i) {
        std::string input = OPENINGS[static_cast<std::size_t>(i) % std::size(OPENINGS)];
        for (unsigned n = generate.pick(100); n > 0; --n, ++lines) {
            input += generate.line() + generate.line_end();
        }
        std::string difference = reference::compare_stream(image, input, CHUNKS[generate.pick(10)]);
        if (!difference.empty()) {
            ADD_FAILURE() << difference;
            ++failures;
        }
    }
    EXPECT_GT(lines, 900000);
}

}  // namespace
