// The tool's reader against the C library on generated patch data: a million
// lines scanned, parsed and applied or skipped, and whole input streams cut
// into lines, from a fixed seed, with the generator leaning on the hard cases.
// Then the reader's fast path against its own general scan, on streams of
// lines near the common shape, damaged in each way that must send a line to
// the general scan, fed in every chunking. And the reader's other sink, the
// listener that quorvane-list reads lists through, against the C library's
// pieces and stores: it must be handed every piece, and take exactly the
// lines the tool takes.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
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

// Streams of lines of the common shape and its near misses, one kind of
// damage for each row, with offsets below 0x10000 or at the edges of the
// bound, so that each comparison touches a few pages only.
class NearCommonLines {
public:
    explicit NearCommonLines(std::uint64_t seed) : random_(seed) {}

    unsigned pick(unsigned n) { return static_cast<unsigned>(random_() % n); }
    bool chance(unsigned percent) { return pick(100) < percent; }

    // A line as lists have it: eight digits (capitals, small letters or
    // both), the colon, no blank or a space (sometimes more, or a tab), a
    // value of one or two digits, sometimes fc's second byte or other text,
    // and a line feed or a carriage return and line feed.
    std::string common_line() {
        static const char* const EDGES[] = {"091BA757", "091BA758", "091ba759", "FFFFFFFF", "7FFFFFFF", "80000000"};
        std::string line = chance(8) ? EDGES[pick(6)] : "0000" + digits(4);
        line += ':';
        unsigned blanks = pick(100);
        line += blanks < 40 ? "" : blanks < 85 ? " " : blanks < 92 ? std::string(2 + pick(6), ' ') : "\t";
        line += digits(chance(20) ? 1 : 2);
        unsigned tail = pick(100);
        if (tail < 15) {
            line += " " + digits(2);  // fc /b's second byte
        } else if (tail < 22) {
            line += text(1 + pick(12));
        } else if (tail < 26) {
            line += "x" + digits(1);
        }
        line += chance(25) ? "\r\n" : "\n";
        return line;
    }

    std::string digits(unsigned n) {
        static const char HEX[] = "0123456789abcdefABCDEF";
        std::string text;
        for (; n > 0; --n) {
            text += HEX[pick(22)];
        }
        return text;
    }

    // Text with no line feed, carriage return or Ctrl-Z: tabs, zero bytes
    // and bytes of 0x80 and above included.
    std::string text(unsigned n) {
        static const char TEXT[] = {' ', ' ', '\t', '\0', '\v', 'z', 'g', 'x', ';', '#', '0', 'F', '\x81', '\xff'};
        std::string text;
        for (; n > 0; --n) {
            text += TEXT[pick(sizeof TEXT)];
        }
        return text;
    }

    // A byte that a line of the common shape never holds where it stands.
    char odd_byte() {
        static const char ODD[] = {'\0', '\r', '\n', '\x1a', ' ', '\t', '\v', '\f', ':', '+', '-', 'x',
                                   'X',   'g',   'G',   '/',    '@', '`',  '\x7f', '\x80', '\xef', '\xbb', '\xbf'};
        return ODD[pick(sizeof ODD)];
    }

private:
    std::mt19937_64 random_;
};

using StreamMaker = std::string (*)(NearCommonLines&);

std::string lines_of(NearCommonLines& make, unsigned count, std::string (*damage)(NearCommonLines&, std::string)) {
    std::string input;
    for (unsigned i = 0; i < count; ++i) {
        std::string line = make.common_line();
        input += make.chance(40) ? damage(make, line) : line;
    }
    return input;
}

std::string undamaged(NearCommonLines&, std::string line) {
    return line;
}

// Blanks of every kind, carriage returns included, anywhere in the line.
std::string with_blanks(NearCommonLines& make, std::string line) {
    for (unsigned n = 1 + make.pick(3); n > 0; --n) {
        line.insert(make.pick(static_cast<unsigned>(line.size()) + 1), 1, " \t\v\f\r\n"[make.pick(6)]);
    }
    return line;
}

std::string with_carriage_returns(NearCommonLines& make, std::string line) {
    for (unsigned n = 1 + make.pick(3); n > 0; --n) {
        line.insert(make.pick(static_cast<unsigned>(line.size()) + 1), 1, '\r');
    }
    return line;
}

std::string with_ctrl_z(NearCommonLines& make, std::string line) {
    if (make.chance(20)) {
        line.insert(make.pick(static_cast<unsigned>(line.size()) + 1), 1, '\x1a');
    }
    return line;
}

// Bytes replaced or inserted: signs, prefixes, zero bytes, colons, bytes of
// 0x80 and above, the byte-order mark's bytes.
std::string with_odd_bytes(NearCommonLines& make, std::string line) {
    for (unsigned n = 1 + make.pick(2); n > 0; --n) {
        const unsigned at = make.pick(static_cast<unsigned>(line.size()));
        if (make.chance(50)) {
            line[at] = make.odd_byte();
        } else {
            line.insert(at, 1, make.odd_byte());
        }
    }
    return line;
}

// Lines that meet the 255-character cut: text after the value, or blanks
// before the address, so that the line feed falls just before, on or just
// after the 255th character; or a patch behind the text that starts just
// before, on or just after the cut, where the byte path begins a new piece.
std::string at_the_cut(NearCommonLines& make, std::string line) {
    const bool crlf = line.size() >= 2 && line[line.size() - 2] == '\r';
    const std::string end = crlf ? "\r\n" : "\n";
    line.erase(line.size() - end.size());
    if (make.chance(50)) {
        const std::size_t target = 252 + make.pick(7) - end.size();
        if (make.chance(30)) {
            return std::string(target - line.size(), ' ') + line + end;
        }
        return line + " " + make.text(static_cast<unsigned>(target - line.size() - 1)) + end;
    }
    const std::size_t patch_at = 254 + make.pick(3);
    return line + " " + make.text(static_cast<unsigned>(patch_at - line.size() - 1)) + "0000" + make.digits(4) + ":" +
           make.digits(2) + end;
}

std::string common_streams(NearCommonLines& make) {
    return lines_of(make, 1 + make.pick(12), undamaged);
}
std::string blank_streams(NearCommonLines& make) {
    return lines_of(make, 1 + make.pick(12), with_blanks);
}
std::string carriage_return_streams(NearCommonLines& make) {
    return lines_of(make, 1 + make.pick(12), with_carriage_returns);
}
std::string ctrl_z_streams(NearCommonLines& make) {
    return lines_of(make, 1 + make.pick(12), with_ctrl_z);
}
std::string odd_byte_streams(NearCommonLines& make) {
    return lines_of(make, 1 + make.pick(12), with_odd_bytes);
}
// Long runs, in which the reader's batch of stores fills and goes out in the
// middle of a run of common lines and the run's bound at the block's end is
// taken again and again; lines name a few places many times, so a store out
// of input order leaves another byte. Half the streams are one shape of the
// exact lines throughout, each of the longest (CR LF) among them.
std::string long_streams(NearCommonLines& make) {
    const unsigned count = 300 + make.pick(900);
    std::string input;
    if (make.chance(50)) {
        const bool blank = make.chance(50);
        const bool crlf = make.chance(50);
        for (unsigned i = 0; i < count; ++i) {
            input += "0000" + make.digits(4) + (blank ? ": " : ":") + make.digits(2) + (crlf ? "\r\n" : "\n");
        }
    } else {
        input = lines_of(make, count, make.chance(50) ? undamaged : with_blanks);
    }
    for (std::size_t at = 0; at != std::string::npos && at + 4 < input.size();) {
        if (make.chance(70) && input.compare(at, 4, "0000") == 0) {
            input.replace(at + 4, 2, "00");
        }
        at = input.find('\n', at);
        at = at == std::string::npos ? at : at + 1;
    }
    return input;
}
std::string streams_at_the_cut(NearCommonLines& make) {
    return lines_of(make, 1 + make.pick(4), at_the_cut);
}
// The byte-order mark, whole or in part, before the first line or inside a line.
std::string byte_order_mark_streams(NearCommonLines& make) {
    static const char* const OPENINGS[] = {"\xEF\xBB\xBF", "\xEF\xBB\xBF", "\xEF", "\xEF\xBB", "\xEF\xBB\xBF\xEF\xBB\xBF", ""};
    std::string input = OPENINGS[make.pick(6)] + lines_of(make, 1 + make.pick(8), undamaged);
    if (make.chance(30)) {
        input.insert(make.pick(static_cast<unsigned>(input.size()) + 1), "\xEF\xBB\xBF");
    }
    return input;
}

struct FastPathCase {
    const char* name;
    StreamMaker make;
    int streams;
};

class FastPathAgainstTheGeneralScan : public testing::TestWithParam<FastPathCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(allocate(fast).ok);
        ASSERT_TRUE(allocate(general).ok);
    }

    void TearDown() override {
        release(fast);
        release(general);
    }

    FileImage fast;
    FileImage general;
};

// Every chunking that matters to a line: a block that ends at each byte of
// the input (every one for short inputs, a sample of long ones), blocks of
// every size up to twenty, and a few random cuttings.
std::vector<std::vector<std::size_t>> chunkings(NearCommonLines& make, std::size_t size) {
    std::vector<std::vector<std::size_t>> all = {{}};
    for (std::size_t cut = 1; cut < size; cut += size <= 400 ? 1 : 1 + make.pick(13)) {
        all.push_back({cut});
    }
    for (std::size_t step = 1; step <= 20; ++step) {
        std::vector<std::size_t> cuts;
        for (std::size_t cut = step; cut < size; cut += step) {
            cuts.push_back(cut);
        }
        all.push_back(cuts);
    }
    for (int n = 0; n < 4; ++n) {
        std::vector<std::size_t> cuts;
        for (std::size_t cut = 1 + make.pick(30); cut < size; cut += 1 + make.pick(30)) {
            cuts.push_back(cut);
        }
        all.push_back(cuts);
    }
    return all;
}

TEST(ListenerAgainstTheCLibrary, WholeStreamsAreTheSamePiecesAndStores) {
    PatchDataGenerator generate(SEED + 4);
    static const char* const OPENINGS[] = {"", "", "\xEF\xBB\xBF", "\xEF\xBB", "\xEF\xBB\xBF\xEF\xBB\xBF"};
    int failures = 0;
    for (int i = 0; i < 4000 && failures < 5; ++i) {
        std::string input = OPENINGS[static_cast<std::size_t>(i) % std::size(OPENINGS)];
        for (unsigned n = generate.pick(60); n > 0; --n) {
            input += generate.line() + generate.line_end();
        }
        std::vector<std::size_t> cuts;
        const std::size_t step = 1 + generate.pick(300);
        for (std::size_t cut = step; cut < input.size(); cut += step) {
            cuts.push_back(cut);
        }
        std::string difference = reference::compare_listener(input, cuts);
        if (!difference.empty()) {
            ADD_FAILURE() << difference;
            ++failures;
        }
    }
}

TEST_P(FastPathAgainstTheGeneralScan, SameImageCountAndStoresInEveryChunking) {
    const FastPathCase& c = GetParam();
    NearCommonLines make(SEED + 3 + static_cast<std::uint64_t>(std::string_view(c.name).size()));
    int failures = 0;
    for (int i = 0; i < c.streams && failures < 5; ++i) {
        const std::string input = c.make(make);
        for (const std::vector<std::size_t>& cuts : chunkings(make, input.size())) {
            std::string difference = reference::compare_fast_path(fast, general, input, cuts);
            if (difference.empty()) {
                difference = reference::compare_listener(input, cuts);
            }
            if (!difference.empty()) {
                ADD_FAILURE() << difference;
                ++failures;
                break;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, FastPathAgainstTheGeneralScan,
    testing::Values(FastPathCase{"CommonShapes", common_streams, 300},
                    FastPathCase{"BlanksEverywhere", blank_streams, 300},
                    FastPathCase{"CarriageReturnsEverywhere", carriage_return_streams, 300},
                    FastPathCase{"CtrlZ", ctrl_z_streams, 300},
                    FastPathCase{"OddBytes", odd_byte_streams, 300},
                    FastPathCase{"LinesAtThe255Cut", streams_at_the_cut, 200},
                    FastPathCase{"LongRuns", long_streams, 8},
                    FastPathCase{"ByteOrderMark", byte_order_mark_streams, 300}),
    [](const testing::TestParamInfo<FastPathCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
