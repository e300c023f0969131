// quorvane-list's plain functions: what a line's text says beyond the tool's
// two fields (a patch line or not, the old byte), the check of one line
// against the file's bytes, the layout of the lines it writes, the
// differences of two buffers against a byte-by-byte loop, the undo, and its
// catalogue's two forms of every text.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "catalogue_forms.h"
#include "image/file_image.h"
#include "list/differences.h"
#include "list/list_lines.h"
#include "list/list_messages.h"

namespace {

using namespace quorvane;
using namespace quorvane::list;

constexpr LineEnd LF{"\n", 1};
constexpr LineEnd CRLF{"\r\n", 2};

struct ShapeRow {
    const char* text;
    bool patch_line;
    bool names_old;
    int old_byte;
};

TEST(JudgeLine, TellsPatchLinesAndTheOldByte) {
    const ShapeRow rows[] = {
        // What make and fc /b write, and the tool's plain shapes.
        {"0000001A: 41 42\n", true, true, 0x42},
        {"0000001A: 41 42\r\n", true, true, 0x42},
        {"0000001A: 41 42", true, true, 0x42},
        {"0000001a:ff\tab\n", true, true, 0xAB},
        {"0000001A:41\n", true, false, 0},
        {"0000001A: 4\n", true, false, 0},
        {"0000001A: 4 42\n", true, true, 0x42},
        {"  0000001A:   41    42   \n", true, true, 0x42},
        // The old byte is exactly two digits followed by a blank or the end.
        {"0000001A: 41 4\n", true, false, 0},
        {"0000001A: 41 423\n", true, false, 0},
        {"0000001A: 41 4g\n", true, false, 0},
        {"0000001A: 41 42 43\n", true, true, 0x42},
        {"0000001A: 41 42;\n", true, false, 0},
        // The address may carry a sign and 0x, as the format allows.
        {"+000001A: 41 42\n", true, true, 0x42},
        {"0x00001A: 41 42\n", true, true, 0x42},
        {"-0x0001A: 41\n", true, false, 0},
        // No patch lines, though the tool stores a byte for each.
        {"#Version:1\n", false, false, 0},
        {"Filename: base64\n", false, false, 0},
        {"0x: 41\n", false, false, 0},
        {"0000001A: -1\n", false, false, 0},
        {"0000001A: +1 42\n", false, true, 0x42},
        {"0000001A: 4142\n", false, false, 0},
        {"0000001A: 0x1\n", false, false, 0},
        {"0000001A: 4g 42\n", false, true, 0x42},
        {"0000001A: 41,42\n", false, false, 0},
        {"000G001A: 41 42\n", false, true, 0x42},
        {"1:2:4141: 41\n", false, false, 0},
    };
    for (const ShapeRow& row : rows) {
        const std::string text(row.text);
        SCOPED_TRACE(testing::PrintToString(text));
        LineShape shape = judge_line(text.data(), text.size());
        EXPECT_EQ(shape.patch_line, row.patch_line);
        EXPECT_EQ(shape.names_old, row.names_old);
        if (row.names_old) {
            EXPECT_EQ(shape.old_byte, row.old_byte);
        }
    }
    // A zero byte ends the line for the scan, and so for the old byte.
    const std::string cut_before("0000001A: 41\0 42\n", 17);
    EXPECT_FALSE(judge_line(cut_before.data(), cut_before.size()).names_old);
    const std::string cut_after("0000001A: 41 42\0junk\n", 21);
    EXPECT_TRUE(judge_line(cut_after.data(), cut_after.size()).names_old);
}

struct VerdictRow {
    const char* label;
    std::int32_t offset;
    std::int32_t value;
    LineShape shape;
    LineVerdict verdict;
    int byte_after;  // the file's byte at the offset afterwards; -1: past the end
};

TEST(CheckLine, JudgesEachLineAgainstTheFileAsTheLinesBeforeLeftIt) {
    const LineShape plain{true, false, 0};
    const LineShape old_10{true, true, 0x10};
    const LineShape not_patch{false, false, 0};
    const std::int32_t size = 16;
    const VerdictRow rows[] = {
        {"changes the old byte", 1, 0x41, old_10, LineVerdict::WOULD_CHANGE, 0x41},
        {"without an old byte", 2, 0x41, plain, LineVerdict::WOULD_CHANGE, 0x41},
        {"already there", 3, 0x10, old_10, LineVerdict::ALREADY_THERE, 0x10},
        {"neither value", 4, 0x41, {true, true, 0x99}, LineVerdict::NEITHER, 0x41},
        {"the value's low byte", 5, 0x141, plain, LineVerdict::WOULD_CHANGE, 0x41},
        {"the last byte", size - 1, 0x41, old_10, LineVerdict::WOULD_CHANGE, 0x41},
        {"past the end", size, 0x41, plain, LineVerdict::PAST_END, -1},
        {"past the end, naming an old byte", size, 0x41, old_10, LineVerdict::PAST_END_NAMED, -1},
        {"the tool's last offset", OFFSET_LIMIT - 1, 0x41, plain, LineVerdict::PAST_END, -1},
        {"past the tool's last offset", OFFSET_LIMIT, 0x41, old_10, LineVerdict::OUT_OF_RANGE, -1},
        {"a negative offset", -1, 0x41, old_10, LineVerdict::OUT_OF_RANGE, -1},
        {"no patch line, judged apart from the lines after it", 6, 0x41, not_patch, LineVerdict::NOT_A_PATCH_LINE,
         0x10},
        {"no patch line past the end", size + 1, 0x41, not_patch, LineVerdict::NOT_A_PATCH_LINE, -1},
        {"out of range before not a patch line", OFFSET_LIMIT, 0x41, not_patch, LineVerdict::OUT_OF_RANGE, -1},
    };
    for (const VerdictRow& row : rows) {
        SCOPED_TRACE(row.label);
        std::vector<unsigned char> bytes(static_cast<std::size_t>(size), 0x10);
        EXPECT_EQ(check_line(bytes.data(), bytes.size(), OFFSET_LIMIT, row.offset, row.value, row.shape), row.verdict);
        if (row.byte_after >= 0) {
            EXPECT_EQ(bytes[static_cast<std::size_t>(row.offset)], row.byte_after);
        }
    }
    // A list that names an offset twice: the second line finds the first's value.
    std::vector<unsigned char> bytes(4, 0x00);
    EXPECT_EQ(check_line(bytes.data(), bytes.size(), OFFSET_LIMIT, 1, 0x41, {true, true, 0x00}),
              LineVerdict::WOULD_CHANGE);
    EXPECT_EQ(check_line(bytes.data(), bytes.size(), OFFSET_LIMIT, 1, 0x42, {true, true, 0x41}),
              LineVerdict::WOULD_CHANGE);
    EXPECT_EQ(bytes[1], 0x42);
}

TEST(CheckTally, FitsOnlyWhenABytesChangesAndNothingIsWrong) {
    CheckTally tally;
    EXPECT_FALSE(list_fits(tally)) << "an empty list fits no file";
    count_verdict(tally, LineVerdict::WOULD_CHANGE, 1);
    count_verdict(tally, LineVerdict::ALREADY_THERE, 2);
    count_verdict(tally, LineVerdict::PAST_END, 3);
    count_verdict(tally, LineVerdict::OUT_OF_RANGE, 4);
    EXPECT_TRUE(list_fits(tally));
    for (LineVerdict wrong : {LineVerdict::NEITHER, LineVerdict::PAST_END_NAMED, LineVerdict::NOT_A_PATCH_LINE}) {
        CheckTally with = tally;
        count_verdict(with, wrong, 7);
        count_verdict(with, wrong, 9);
        EXPECT_FALSE(list_fits(with));
        if (wrong == LineVerdict::NOT_A_PATCH_LINE) {
            EXPECT_EQ(with.first_not_patch_line, 7);
        }
    }
}

TEST(FormatLine, WritesFcsLayoutWithThePlatformsLineEnd) {
    char out[LONGEST_LINE];
    EXPECT_EQ(std::string(out, format_line(out, 0x0000001A, 0x41, 0x42, LF)), "0000001A: 41 42\n");
    EXPECT_EQ(std::string(out, format_line(out, 0x091BA758, 0x00, 0xFF, CRLF)), "091BA758: 00 FF\r\n");
    EXPECT_EQ(std::string(out, format_line(out, 0xFFFFFFFF, 0xAB, 0xCD, LF)), "FFFFFFFF: AB CD\n");
}

// The lines the differences must give, by the plainest loop.
std::string expected_lines(const std::vector<unsigned char>& from, const std::vector<unsigned char>& to,
                           std::uint64_t base) {
    std::string lines;
    char out[LONGEST_LINE];
    for (std::size_t i = 0; i < from.size(); ++i) {
        if (from[i] != to[i]) {
            lines.append(out, format_line(out, static_cast<std::uint32_t>(base + i), to[i], from[i], LF));
        }
    }
    return lines;
}

// Every difference in every place of a word and a stretch, the last bytes
// that fill no stretch, and an output room so small that the call stops
// early again and again.
TEST(ListDifferences, GivesEveryDifferingByteInOrderWhateverTheRoom) {
    std::mt19937_64 random(38);
    const std::size_t sizes[] = {0, 1, 7, 8, 63, 64, 65, 129, 1000, 4099};
    for (std::size_t size : sizes) {
        for (unsigned percent : {0U, 1U, 30U, 100U}) {
            std::vector<unsigned char> from(size);
            for (unsigned char& byte : from) {
                byte = static_cast<unsigned char>(random());
            }
            std::vector<unsigned char> to = from;
            for (unsigned char& byte : to) {
                if (random() % 100 < percent) {
                    byte = static_cast<unsigned char>(byte ^ (1U + random() % 255));
                }
            }
            for (std::size_t room : {std::size_t{1} << 20, 64 * LONGEST_LINE + 3}) {
                SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(percent) + " %, room " +
                             std::to_string(room));
                std::vector<char> out(room);
                std::string got;
                std::size_t at = 0;
                for (int calls = 0; at < size && calls < 100000; ++calls) {
                    DifferencesStep step =
                        list_differences(from.data() + at, to.data() + at, size - at, 0x100 + at, out.data(), room, LF);
                    got.append(out.data(), step.written);
                    at += step.compared;
                }
                EXPECT_EQ(at, size);
                EXPECT_EQ(got, expected_lines(from, to, 0x100));
                EXPECT_EQ(any_difference(from.data(), to.data(), size), from != to);
            }
        }
    }
}

// The word-at-a-time mask against the plainest loop, for a difference at
// each place and for random ones; it is the only way on processors without
// SSE2, and what the SSE2 way must match.
TEST(ListDifferences, TheWordByWordMaskMarksEachDifferingByte) {
    std::mt19937_64 random(64);
    for (int round = 0; round < 2000; ++round) {
        unsigned char from[DIFFERENCE_STRETCH];
        unsigned char to[DIFFERENCE_STRETCH];
        for (std::size_t i = 0; i < DIFFERENCE_STRETCH; ++i) {
            from[i] = to[i] = static_cast<unsigned char>(random());
        }
        std::uint64_t expected = 0;
        for (std::size_t i = 0; i < DIFFERENCE_STRETCH; ++i) {
            const bool differs = round < 64 ? i == static_cast<std::size_t>(round) : random() % 4 == 0;
            if (differs) {
                // Every value of the difference, 0x80 and 0x01 among them.
                to[i] = static_cast<unsigned char>(from[i] ^ (1U + random() % 255));
                expected |= std::uint64_t{1} << i;
            }
        }
        EXPECT_EQ(differing_bytes_by_words(from, to), expected) << "round " << round;
    }
}

TEST(FormatUndo, WritesTheLinesLastFirstWithTheValuesSwapped) {
    const UndoEntry entries[] = {{0x10, 0x41, 0x00}, {0x10, 0x42, 0x41}, {0x2F, 0xFF, 0x7E}};
    char out[3 * LONGEST_LINE];
    EXPECT_EQ(std::string(out, format_undo(entries, 3, out, CRLF)),
              "0000002F: 7E FF\r\n00000010: 41 42\r\n00000010: 00 41\r\n");
    EXPECT_EQ(format_undo(entries, 0, out, LF), 0U);
}

TEST(LineNumbers, CountLinesNotPieces) {
    EXPECT_EQ(next_line_number(1, "abc\n", 4), 2);
    EXPECT_EQ(next_line_number(1, "abc", 3), 1) << "a piece cut at 255 characters goes on in the next";
    EXPECT_TRUE(holds_text("#Version\n", 9));
    EXPECT_FALSE(holds_text(" \t\r\n", 4));
    EXPECT_TRUE(holds_text("\0\n", 2)) << "UTF-16's zero bytes are text the tool passes over";
}

// Each text's two forms are one text, and its arguments fill in as named:
// the name as it came, the number in decimal, the offset in eight digits.
TEST(ListCatalogue, EachTextIsOneTextInBothFormsWithItsArguments) {
    for (std::size_t id = 0; id < LIST_MESSAGE_COUNT; ++id) {
        SCOPED_TRACE(id);
        const MessageText& text = list_message_text(static_cast<ListMessageId>(id));
        quorvane_test::expect_one_text_in_both_forms(text);
        ComposedMessage message;
        compose_text(text, {"name.bin", -12, 0x91BA759}, message);
        std::string utf8;
        for (std::size_t i = 0; i < message.count; ++i) {
            utf8.append(message.pieces[i].utf8, message.pieces[i].utf8_size);
        }
        const std::string source = text.utf8;
        EXPECT_EQ(utf8.find("%"), std::string::npos);
        EXPECT_EQ(utf8.find("name.bin") != std::string::npos, source.find("%s") != std::string::npos);
        EXPECT_EQ(utf8.find("-12") != std::string::npos, source.find("%d") != std::string::npos);
        EXPECT_EQ(utf8.find("091BA759") != std::string::npos, source.find("%x") != std::string::npos);
    }
}

}  // namespace
