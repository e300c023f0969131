// The reader's pure functions over buffers: the line scan, the hex parse, the
// byte store's bounds, and how standard input's bytes become lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "image/file_image.h"
#include "image/patch_reader.h"

namespace {

using namespace quorvane;
using namespace std::string_literals;

struct ScanCase {
    std::string line;
    int fields;
    std::string address;  // checked when at least one field was filled
    std::string value;    // checked when two fields were filled
};

class ScanPatchLine : public testing::TestWithParam<ScanCase> {};

TEST_P(ScanPatchLine, FillsFieldsLikeTheScanPattern) {
    const ScanCase& c = GetParam();
    PatchFields fields;
    EXPECT_EQ(scan_patch_line(c.line.data(), c.line.size(), fields), c.fields);
    if (c.fields >= 1) {
        EXPECT_EQ(std::string(fields.address_text), c.address);
    }
    if (c.fields == 2) {
        EXPECT_EQ(std::string(fields.value_text), c.value);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ScanPatchLine,
    testing::Values(
        ScanCase{"00001234:56\n", 2, "00001234", "56"},
        ScanCase{"00001234:5", 2, "00001234", "5"},
        ScanCase{"00001234: \t56", 2, "00001234", "56"},
        ScanCase{"00001234:567", 2, "00001234", "56"},
        ScanCase{"00001234:5 6", 2, "00001234", "5"},
        ScanCase{" \t\v\f\r\n00001234:56", 2, "00001234", "56"},
        ScanCase{"+0001234:56", 2, "+0001234", "56"},
        // A short address runs on over the colon, so no colon follows it.
        ScanCase{"1234:56", 1, "1234:56", ""},
        ScanCase{"000012345:56", 1, "00001234", ""},
        ScanCase{"00001234 :56", 1, "00001234", ""},
        ScanCase{"00001234:", 1, "00001234", ""},
        ScanCase{"00001234:  \n", 1, "00001234", ""},
        ScanCase{"", 0, "", ""},
        ScanCase{" \t\v\f\r\n", 0, "", ""},
        // A zero byte ends the line for the scan.
        ScanCase{"0000\0"s "1234:56", 1, "0000", ""},
        ScanCase{"00001234:\0"s "56", 1, "00001234", ""},
        ScanCase{"\0"s "00001234:56", 0, "", ""},
        ScanCase{"0000123\0"s ":56", 1, "0000123", ""},
        ScanCase{"00001234:5\0"s "6", 2, "00001234", "5"},
        // Bytes of 0x80 and above are not blank.
        ScanCase{"00001234:\x8a\xb7", 2, "00001234", "\x8a\xb7"},
        ScanCase{"\xa0" "0001234:56", 2, "\xa0" "0001234", "56"},
        ScanCase{"\x85" "00001234:56", 1, "\x85" "0000123", ""}));

TEST(ScanPatchLineFields, HoldExactlyWhatTheLastScanCopied) {
    PatchFields fields;
    std::string first = "ABCDEF01:AB";
    std::string second = "12:5";
    ASSERT_EQ(scan_patch_line(first.data(), first.size(), fields), 2);
    ASSERT_EQ(scan_patch_line(second.data(), second.size(), fields), 1);
    EXPECT_STREQ(fields.address_text, "12:5");
    std::string third = "00000001:5";
    ASSERT_EQ(scan_patch_line(third.data(), third.size(), fields), 2);
    EXPECT_STREQ(fields.value_text, "5");
}

struct HexCase {
    std::string text;
    std::int32_t value;
};

class ParseHex : public testing::TestWithParam<HexCase> {};

TEST_P(ParseHex, ReadsBase16AsSigned32Bit) {
    EXPECT_EQ(parse_hex(GetParam().text.c_str()), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseHex,
    testing::Values(
        HexCase{"56", 0x56}, HexCase{"5", 5}, HexCase{"ef", 0xEF}, HexCase{"0000abcd", 0xABCD},
        HexCase{"0000ABCD", 0xABCD}, HexCase{"+0001234", 0x1234}, HexCase{"0x001234", 0x1234},
        HexCase{"0X00abcd", 0xABCD}, HexCase{"-0x10", -16}, HexCase{" \t12", 0x12},
        HexCase{"zz", 0}, HexCase{"", 0}, HexCase{"0x", 0}, HexCase{"0xg", 0}, HexCase{"-", 0},
        HexCase{"+-1", 0}, HexCase{"12g4", 0x12}, HexCase{"\x8a\xb7", 0},
        HexCase{"-1", -1}, HexCase{"091BA758", 152807256}, HexCase{"091BA759", 152807257},
        HexCase{"7FFFFFFF", std::numeric_limits<std::int32_t>::max()},
        HexCase{"80000000", std::numeric_limits<std::int32_t>::min()},
        HexCase{"FFFFFFFF", -1}, HexCase{"-0000001", -1}, HexCase{"-FFFFFFF", -0x0FFFFFFF}));

// A freshly allocated image for each test: it reads as zero.
class ImageTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(allocate(image).ok); }
    void TearDown() override { release(image); }

    // Feeds `input` in pieces of `chunk` bytes (0: all at once), as blocks of
    // standard input would arrive, then ends it; with `fast_path` false every
    // line takes the general scan.
    std::int32_t apply(const std::string& input, std::size_t chunk = 0, bool fast_path = true) {
        PatchStream stream;
        stream.fast_path = fast_path;
        std::size_t step = chunk == 0 ? input.size() : chunk;
        for (std::size_t at = 0; at < input.size() && !stream.ended; at += step) {
            feed_patch_input(stream, image, input.data() + at, std::min(step, input.size() - at));
        }
        finish_patch_input(stream, image);
        return stream.count;
    }

    FileImage image;
};

TEST_F(ImageTest, StoreByteAcceptsExactlyTheOffsetsBelowTheLimit) {
    struct Case {
        std::int32_t offset;
        bool stored;
    };
    const Case cases[] = {{0, true},
                          {OFFSET_LIMIT - 1, true},
                          {OFFSET_LIMIT, false},
                          {-1, false},
                          {std::numeric_limits<std::int32_t>::min(), false},
                          {std::numeric_limits<std::int32_t>::max(), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(store_byte(image, c.offset, 0x5A), c.stored);
    }
    EXPECT_EQ(image.block[0], 0x5A);
    EXPECT_EQ(image.block[OFFSET_LIMIT - 1], 0x5A);
    EXPECT_EQ(image.block[OFFSET_LIMIT], 0) << "the last loadable byte is never patched";
}

TEST_F(ImageTest, StoreByteKeepsTheLowEightBits) {
    EXPECT_TRUE(store_byte(image, 1, 0x1FF));
    EXPECT_TRUE(store_byte(image, 2, -1));
    EXPECT_TRUE(store_byte(image, 3, 0x100));
    EXPECT_EQ(image.block[1], 0xFF);
    EXPECT_EQ(image.block[2], 0xFF);
    EXPECT_EQ(image.block[3], 0x00);
}

struct LineCase {
    std::string line;
    bool counted;
    std::int32_t offset;  // where a byte is expected, when counted
    unsigned char value;
};

// Each line is read four ways: alone, so that the block ends right after
// it, and followed by a piece's worth of blank lines, so that whatever the
// fast path reads of it lies in the block; each with the fast path on and off.
class ApplyLine : public ImageTest, public testing::WithParamInterface<LineCase> {};

TEST_P(ApplyLine, StoresAndCountsAsTheLineSaysOnEveryPath) {
    const LineCase& c = GetParam();
    for (const std::string& input : {c.line, c.line + std::string(LINE_BUFFER_SIZE, '\n')}) {
        for (bool fast_path : {true, false}) {
            SCOPED_TRACE(std::string(input.size() > c.line.size() ? "before blank lines, " : "alone, ") +
                         (fast_path ? "fast path" : "general scan"));
            image.block[0x1234] = 0xEE;  // shows a store of 0 as well
            EXPECT_EQ(apply(input, 0, fast_path), c.counted ? 1 : 0);
            if (c.counted) {
                EXPECT_EQ(image.block[c.offset], c.value);
            } else {
                EXPECT_EQ(image.block[0x1234], 0xEE);
            }
            image.block[c.offset] = 0;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ApplyLine,
    testing::Values(
        // The shapes that lists have.
        LineCase{"00001234:56\n", true, 0x1234, 0x56}, LineCase{"00001234: 56\n", true, 0x1234, 0x56},
        LineCase{"00001234:5\n", true, 0x1234, 0x05}, LineCase{"00001234: 5\n", true, 0x1234, 0x05},
        LineCase{"0000abcd:ef\n", true, 0xABCD, 0xEF}, LineCase{"0000AbCd: eF\n", true, 0xABCD, 0xEF},
        LineCase{"0000AbCd:eF\n", true, 0xABCD, 0xEF}, LineCase{"00001234:56\r\n", true, 0x1234, 0x56},
        LineCase{"00001234: 56\r\n", true, 0x1234, 0x56}, LineCase{"00001234: 41 42\r\n", true, 0x1234, 0x41},
        LineCase{"00001234:567\n", true, 0x1234, 0x56}, LineCase{"00001234:5 6\n", true, 0x1234, 0x05},
        LineCase{"00001234:5x\n", true, 0x1234, 0x05}, LineCase{"00001234:0x\n", true, 0x1234, 0x00},
        LineCase{"00001234:0x41\n", true, 0x1234, 0x00}, LineCase{"00001234:56 ; \t\0\xff\n"s, true, 0x1234, 0x56},
        LineCase{"00001234:5\0"s "6\n", true, 0x1234, 0x05}, LineCase{"00001234:zz\n", true, 0x1234, 0x00},
        LineCase{"00001234:\x8a\xb7\n", true, 0x1234, 0x00},
        // The bound of the offset.
        LineCase{"091BA758:01\n", true, 152807256, 0x01}, LineCase{"091BA759:01\n", false, 0, 0},
        LineCase{"FFFFFFFF:00\n", false, 0, 0}, LineCase{"FFFFFFFF:01\n", false, 0, 0},
        LineCase{"80000000:01\n", false, 0, 0}, LineCase{"80000000: 01\n", false, 0, 0},
        // Blanks, signs and prefixes, which only the general scan reads.
        LineCase{"   00001234:56\n", true, 0x1234, 0x56}, LineCase{"+0001234:56\n", true, 0x1234, 0x56},
        LineCase{"0x001234:56\n", true, 0x1234, 0x56}, LineCase{"-0000001:56\n", false, 0, 0},
        LineCase{"00001234:-1\n", true, 0x1234, 0xFF}, LineCase{"00001234:+5\n", true, 0x1234, 0x05},
        LineCase{"00001234:  56\n", true, 0x1234, 0x56}, LineCase{"00001234:\t56\n", true, 0x1234, 0x56},
        LineCase{"00001234:\t\v\f 5\n", true, 0x1234, 0x05}, LineCase{"0000123g:56\n", true, 0x123, 0x56},
        // Carriage returns are dropped wherever they stand.
        LineCase{"0000\r1234:\r5\r6\r", true, 0x1234, 0x56}, LineCase{"00001234:5\r6\n", true, 0x1234, 0x56},
        LineCase{"00001234:56\r\r\n", true, 0x1234, 0x56},
        // A last line without a line feed is applied like any other.
        LineCase{"00001234:56", true, 0x1234, 0x56},
        // Ctrl-Z ends the input, even inside a line.
        LineCase{"0000\x1a" "1234:56\n", false, 0, 0}, LineCase{"00001234:5\x1a" "6\n", true, 0x1234, 0x05},
        LineCase{"00001234:56\x1a\n00001234:57\n", true, 0x1234, 0x56},
        // No field for the value, or no colon after the address.
        LineCase{"00001234:\n56\n", false, 0, 0}, LineCase{"00001234:\0"s "56\n", false, 0, 0},
        LineCase{"00001234 :56\n", false, 0, 0}, LineCase{"0000123456\n", false, 0, 0},
        // The byte-order mark before the only line.
        LineCase{"\xEF\xBB\xBF" "00001234:56\n", true, 0x1234, 0x56}));

// Where a piece ends when the 255-character cut, a carriage return or a line
// feed meet, fed whole and in blocks split at every kind of place.
struct PieceCase {
    const char* name;
    std::string input;
    std::int32_t count;
    unsigned char value;  // expected at offset 0x40
};

class PieceCaseTest : public ImageTest, public testing::WithParamInterface<PieceCase> {
protected:
    // The case's input, fed whole and in blocks of each size, each time into
    // a fresh image, gives the same count and byte.
    void expect_in_blocks_of(std::initializer_list<std::size_t> chunks) {
        const PieceCase& c = GetParam();
        for (std::size_t chunk : chunks) {
            SCOPED_TRACE(chunk);
            release(image);
            ASSERT_TRUE(allocate(image).ok);
            EXPECT_EQ(apply(c.input, chunk), c.count);
            EXPECT_EQ(image.block[0x40], c.value);
        }
    }
};

class PieceEdges : public PieceCaseTest {};

TEST_P(PieceEdges, CutWhereTheByteByByteReadingCutsThem) {
    expect_in_blocks_of({0U, 1U, 2U, 3U, 7U, 254U, 255U, 256U, 257U});
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, PieceEdges,
    testing::Values(
        // 254 characters and the line feed make one piece of 255.
        PieceCase{"LineFeedIsThe255th", std::string(243, ' ') + "00000040:41\n", 1, 0x41},
        // 255 characters make a piece; the line feed after them is a blank piece of its own.
        PieceCase{"CutJustBeforeTheLineFeed", std::string(244, ' ') + "00000040:41\n", 1, 0x41},
        PieceCase{"CutInsideTheValue", std::string(245, ' ') + "00000040:41\n", 1, 0x04},
        // A carriage return after the 255th character is dropped; the rest is a new piece.
        PieceCase{"CutJustBeforeACarriageReturn", std::string(244, ' ') + "00000040:41\r\n", 1, 0x41},
        PieceCase{"CutFallsOnACarriageReturn", std::string(245, ' ') + "00000040:4\r1\n", 1, 0x04},
        // With the carriage return dropped, 254 characters and the line feed still make one piece.
        PieceCase{"CarriageReturnLineFeedAfter254", std::string(243, ' ') + "00000040:41\r\n", 1, 0x41},
        // Carriage returns inside a piece are dropped before the scan sees it.
        PieceCase{"CarriageReturnInsideTheValue", std::string(243, ' ') + "00000040:4\r1\n", 1, 0x41},
        PieceCase{"CarriageReturnInsideTheAddress", "0000\r0040:41\n", 1, 0x41},
        PieceCase{"TwoCarriageReturnsBeforeTheLineFeed", "00000040:41\r\r\n", 1, 0x41},
        PieceCase{"CarriageReturnEndsTheInput", "00000040:41\r", 1, 0x41},
        PieceCase{"CarriageReturnsOnly", "\r\r\r", 0, 0x00},
        // A full piece with no line feed at all, then the line.
        PieceCase{"FullPieceOfText", std::string(255, 'z') + "00000040:41\n", 1, 0x41},
        // Ctrl-Z after a line, or inside the line after its value.
        PieceCase{"CtrlZAfterALineFeed", "00000040:41\n\x1a" "00000040:42\n", 1, 0x41},
        PieceCase{"CtrlZAfterTheValue", "00000040:41\x1a\n00000040:42\n", 1, 0x41},
        PieceCase{"CtrlZAfterACarriageReturn", "00000040:41\r\x1a\n00000040:42\n", 1, 0x41},
        PieceCase{"CtrlZInALongPiece", std::string(200, ' ') + "\x1a" + std::string(100, ' ') + "00000040:41\n",
                  0, 0x00}),
    [](const testing::TestParamInfo<PieceCase>& param_info) { return std::string(param_info.param.name); });

// A UTF-8 byte-order mark is skipped only as the very first three bytes of
// the input, whole, however the blocks split it; any other copy of its bytes,
// or a part of it, is text like any other.
class MarkAtTheStart : public PieceCaseTest {};

TEST_P(MarkAtTheStart, IsSkippedThereAndNowhereElse) {
    expect_in_blocks_of({0U, 1U, 2U, 3U, 4U, 5U, 256U});
}

INSTANTIATE_TEST_SUITE_P(
    Marks, MarkAtTheStart,
    testing::Values(
        PieceCase{"BeforeTheFirstLine", "\xEF\xBB\xBF" "00000040:41\n", 1, 0x41},
        PieceCase{"BeforeACarriageReturnLineFeedLine", "\xEF\xBB\xBF" "00000040:41\r\n00000041:42\r\n", 2, 0x41},
        PieceCase{"BeforeABlankLine", "\xEF\xBB\xBF\r\n00000040:41\n", 1, 0x41},
        PieceCase{"BeforeALastLineWithoutLineFeed", "\xEF\xBB\xBF" "00000040:41", 1, 0x41},
        PieceCase{"AloneIsNoInput", "\xEF\xBB\xBF", 0, 0x00},
        PieceCase{"BeforeCtrlZ", "\xEF\xBB\xBF\x1a" "00000040:41\n", 0, 0x00},
        // Only the first mark goes; a second one is part of the first line's address.
        PieceCase{"Twice", "\xEF\xBB\xBF\xEF\xBB\xBF" "00000040:41\n", 0, 0x00},
        PieceCase{"AfterABlank", " \xEF\xBB\xBF" "00000040:41\n", 0, 0x00},
        PieceCase{"OnTheSecondLine", "00000040:41\n\xEF\xBB\xBF" "00000040:42\n", 1, 0x41},
        PieceCase{"LastByteDiffers", "\xEF\xBB\xBE" "00000040:41\n", 0, 0x00},
        PieceCase{"FirstTwoBytesOnly", "\xEF\xBB" "00000040:41\n", 0, 0x00},
        PieceCase{"FirstByteOnly", "\xEF" "00000040:41\n", 0, 0x00},
        // A part of the mark that turns out to be none still counts toward
        // the 255 characters of the first piece: two bytes and 253 blanks
        // fill it, and the line after it applies.
        PieceCase{"PartOfAMarkIsText", "\xEF\xBB" + std::string(253, ' ') + "00000040:41\n", 1, 0x41},
        PieceCase{"PartOfAMarkAtTheEnd", "\xEF\xBB", 0, 0x00},
        PieceCase{"PartOfAMarkBeforeCtrlZ", "\xEF\x1a" "00000040:41\n", 0, 0x00},
        // UTF-16 text, as Windows PowerShell 5.1 writes with `>`, is not read:
        // its zero bytes end every field.
        PieceCase{"Utf16IsNotRead", "\xFF\xFE" "0\0" "0\0" "0\0" "0\0" "0\0" "0\0" "4\0" "0\0" ":\0" "4\0" "1\0" "\n\0"s, 0,
                  0x00}),
    [](const testing::TestParamInfo<PieceCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(ImageTest, SkippedLinesStoreNothingAndCarryNothingOver) {
    // Each skipped line follows a good one whose fields it could otherwise reuse.
    std::string input =
        "00000010:56\n\n"
        "00000011:57\n1234:99\n"
        "00000012:58\n000012345:9A\n"
        "00000013:59\n00001235 :9B\n"
        "00000014:5A\n00001236:\n";
    EXPECT_EQ(apply(input), 5);
    for (std::int32_t offset : {0x1234, 0x1235, 0x1236, 0x12345}) {
        EXPECT_EQ(image.block[offset], 0) << offset;
    }
    EXPECT_EQ(image.block[0x14], 0x5A);
}

TEST_F(ImageTest, NoInputAppliesNothing) {
    EXPECT_EQ(apply(""), 0);
    EXPECT_EQ(apply("\x1a" "00000001:01\n"), 0);
}

TEST_F(ImageTest, SameOffsetTwiceCountsBothAndTheLastWins) {
    EXPECT_EQ(apply("00000020:11\n00000020:22\n"), 2);
    EXPECT_EQ(image.block[0x20], 0x22);
}

// A line the scan takes where it lies and one that must be collected byte
// by byte (a carriage return inside it), at one offset in one input block:
// the later line wins whichever way each was read.
TEST_F(ImageTest, LinesReadInPlaceAndByteByByteStoreInInputOrder) {
    const struct {
        std::string input;
        unsigned char last;
    } cases[] = {{"00000020:11\n0000\r0020:22\n", 0x22}, {"0000\r0020:22\n00000020:11\n", 0x11},
                 {"00000020:11\n00000020:33\n0000\r0020:22\n", 0x22}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        image.block[0x20] = 0;
        EXPECT_EQ(apply(c.input), static_cast<int>(std::count(c.input.begin(), c.input.end(), '\n')));
        EXPECT_EQ(image.block[0x20], c.last);
    }
}

TEST_F(ImageTest, LongLinesAreTakenInPiecesOf255Characters) {
    // 255 blanks make a whole piece; the line after them is a piece of its own.
    EXPECT_EQ(apply(std::string(255, ' ') + "00000030:31\n"), 1);
    EXPECT_EQ(image.block[0x30], 0x31);
    // With 250 blanks the cut falls inside the address: neither piece applies.
    EXPECT_EQ(apply(std::string(250, ' ') + "00000032:33\n"), 0);
    EXPECT_EQ(image.block[0x32], 0);
    // Dropped carriage returns do not count toward the 255.
    EXPECT_EQ(apply(std::string(10, '\r') + std::string(255, ' ') + "00000034:35\n"), 1);
    // The text after a full piece is scanned as a line of its own.
    std::string first = "00000036:37";
    EXPECT_EQ(apply(first + std::string(255 - first.size(), 'x') + "00000038:39\n"), 2);
    EXPECT_EQ(image.block[0x36], 0x37);
    EXPECT_EQ(image.block[0x38], 0x39);
}

// A piece collected into the line buffer after a longer one is read
// without what the longer one left behind it: here a full piece of text
// after a patch, then a piece with no value, whose place in the buffer
// holds the first one's value and text. Under AddressSanitizer this also
// shows that nothing is read past the buffer.
TEST_F(ImageTest, ACollectedPieceIsReadWithoutWhatALongerOneLeftBehindIt) {
    const std::string patch = "0000\r1040:41";
    const std::string full_piece = patch + std::string(LINE_BUFFER_SIZE - 1 - (patch.size() - 1), 'z');
    for (bool fast_path : {true, false}) {
        SCOPED_TRACE(fast_path ? "fast path" : "general scan");
        EXPECT_EQ(apply(full_piece + "0000\r0042:", 0, fast_path), 1);
        EXPECT_EQ(image.block[0x1040], 0x41);
        EXPECT_EQ(image.block[0x42], 0);
    }
}

// The reading rules taken one byte at a time, the plain way, with the scan
// and the parse of every piece: the model that the reader's faster paths
// must match.
std::int32_t apply_by_reference(FileImage& image, const std::string& input) {
    std::string piece;
    std::int32_t count = 0;
    const std::string mark = "\xEF\xBB\xBF";
    std::size_t start = input.compare(0, mark.size(), mark) == 0 ? mark.size() : 0;
    auto finish = [&] {
        PatchFields fields;
        if (scan_patch_line(piece.data(), piece.size(), fields) == 2 &&
            store_byte(image, parse_hex(fields.address_text), parse_hex(fields.value_text))) {
            ++count;
        }
        piece.clear();
    };
    for (char c : std::string_view(input).substr(start)) {
        if (c == '\r') {
            continue;
        }
        if (c == '\x1a') {
            break;
        }
        piece += c;
        if (c == '\n' || piece.size() == 255) {
            finish();
        }
    }
    if (!piece.empty()) {
        finish();
    }
    return count;
}

// Patch lists with every kind of damage: lines of the plain shape with their
// separators varied, then bytes replaced, inserted or dropped, long runs that
// cross the 255-character cut, and the odd Ctrl-Z. Only the last four address
// digits vary and no damage adds a digit, so every offset stored is below 0x10000.
std::string make_damaged_input(std::mt19937& random) {
    static const std::string separators[] = {":", ": ", ":\t", ":  ", ":\r", " :", ""};
    static const std::string ends[] = {"\n", "\n", "\n", "\r\n", "\r\n", "\r\r\n", "", " \n", "\0\n"s};
    static const std::string damage = " \t\v\f\r\n\n\0:xX+-z\x8a"s;
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    std::string input;
    std::size_t lines = 1 + pick(120);
    for (std::size_t i = 0; i < lines; ++i) {
        std::string line;
        if (pick(12) == 0) {
            line = std::string(240 + pick(40), pick(2) == 0 ? ' ' : 'z');
        }
        char text[32];
        std::snprintf(text, sizeof text, pick(2) == 0 ? "0000%04X" : "0000%04x", static_cast<unsigned>(pick(0x10000)));
        line += text;
        line += separators[pick(std::size(separators))];
        std::snprintf(text, sizeof text, "%0*X", static_cast<int>(pick(3)), static_cast<unsigned>(pick(0x100)));
        line += text;
        line += ends[pick(std::size(ends))];
        for (std::size_t n = pick(4) == 0 ? 1 + pick(3) : 0; n > 0; --n) {
            std::size_t at = pick(line.size() + 1);
            switch (pick(3)) {
                case 0:
                    line.insert(at, 1, damage[pick(damage.size())]);
                    break;
                case 1:
                    if (at < line.size()) {
                        line[at] = damage[pick(damage.size())];
                    }
                    break;
                default:
                    if (at < line.size()) {
                        line.erase(at, 1);
                    }
                    break;
            }
        }
        if (pick(400) == 0) {
            line.insert(pick(line.size() + 1), 1, '\x1a');
        }
        input += line;
    }
    return input;
}

TEST_F(ImageTest, DamagedInputReadsAsTheByteByByteModelReadsIt) {
    FileImage model;
    ASSERT_TRUE(allocate(model).ok);
    constexpr std::size_t WINDOW = 0x10000;
    std::mt19937 random(20240611);
    for (int round = 0; round < 400; ++round) {
        std::string input = make_damaged_input(random);
        // Some inputs open with the byte-order mark or a part of it.
        static const std::string openings[] = {"", "", "\xEF\xBB\xBF", "\xEF\xBB", "\xEF\xBB\xBF\xEF\xBB\xBF"};
        input = openings[static_cast<std::size_t>(round) % std::size(openings)] + input;
        std::memset(model.block, 0, WINDOW);
        std::int32_t expected = apply_by_reference(model, input);
        for (std::size_t chunk : {0U, 1U, 5U, 64U, 255U, 4096U}) {
            std::memset(image.block, 0, WINDOW);
            ASSERT_EQ(apply(input, chunk), expected) << "round " << round << ", blocks of " << chunk;
            ASSERT_EQ(std::memcmp(image.block, model.block, WINDOW), 0) << "round " << round << ", blocks of " << chunk;
        }
    }
    release(model);
}

TEST_F(ImageTest, InputSplitAnywhereGivesTheSameResult) {
    std::string input;
    for (int i = 0; i < 300; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "%s%08X:%02X%s", i % 3 == 0 ? "\r\n" : "", static_cast<unsigned>(i * 7),
                      static_cast<unsigned>(i & 0xFF),
                      i % 5 == 0 ? "\r\n" : "\n");
        input += line;
        if (i % 50 == 0) {
            input += std::string(300, i % 100 == 0 ? ' ' : 'z') + "\n";
        }
    }
    input += "00000999:AA";
    std::int32_t whole = apply(input);
    std::vector<unsigned char> expected(image.block, image.block + 0x1000);
    for (std::size_t chunk : {1U, 2U, 7U, 255U, 256U, 4096U}) {
        SCOPED_TRACE(chunk);
        release(image);
        ASSERT_TRUE(allocate(image).ok);
        EXPECT_EQ(apply(input, chunk), whole);
        EXPECT_EQ(std::vector<unsigned char>(image.block, image.block + 0x1000), expected);
    }
    EXPECT_EQ(whole, 301);
}

}  // namespace
