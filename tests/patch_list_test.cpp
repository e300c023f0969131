// Listings of Windows' byte comparison, `fc /b`, applied as patch data, as the
// README tells Windows users to make their patch files. The tool must store
// the byte of the file named first on each offset line and skip the heading
// and the FC: lines, in English and in Japanese. The same rows run the
// Windows builds under Wine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <ostream>
#include <string>

#include "tool_harness.h"

namespace {

using namespace harness;

// A modified copy four bytes longer than the original.
const std::string TAIL = "TAIL";

// The listings, written from the documented format of `fc /b`, since no fc
// runs here (Wine's is a stub): a heading naming both files (the second one
// in capitals), one line `OFFSET: AA BB` per differing byte with AA from the
// file named first, an FC: line when the lengths differ or nothing differs,
// and CR LF line ends. A Japanese Windows writes the heading and the FC:
// lines in Japanese, in Shift-JIS; the text here is UTF-8 and becomes
// Shift-JIS through iconv when a row is run.
const std::string OFFSET_LINES_MODIFIED_FIRST =
    "00000000: FF 00\r\n"
    "0000001A: 41 1A\r\n"
    "0000001B: 42 1B\r\n"
    "0000003F: 00 3F\r\n";
const std::string OFFSET_LINES_ORIGINAL_FIRST =
    "00000000: 00 FF\r\n"
    "0000001A: 1A 41\r\n"
    "0000001B: 1B 42\r\n"
    "0000003F: 3F 00\r\n";

// fc /b modified.bin original.bin
const std::string ENGLISH_FIXES =
    "Comparing files modified.bin and ORIGINAL.BIN\r\n" + OFFSET_LINES_MODIFIED_FIRST + "\r\n";
const std::string JAPANESE_FIXES =
    "ファイル modified.bin と ORIGINAL.BIN を比較しています\r\n" + OFFSET_LINES_MODIFIED_FIRST + "\r\n";
const std::string ENGLISH_FIXES_FROM_LONGER = "Comparing files modified.bin and ORIGINAL.BIN\r\n" +
                                              OFFSET_LINES_MODIFIED_FIRST +
                                              "FC: modified.bin longer than ORIGINAL.BIN\r\n\r\n";
const std::string JAPANESE_FIXES_FROM_LONGER = "ファイル modified.bin と ORIGINAL.BIN を比較しています\r\n" +
                                               OFFSET_LINES_MODIFIED_FIRST +
                                               "FC: modified.bin は ORIGINAL.BIN より長いです\r\n\r\n";
// fc /b original.bin modified.bin
const std::string ENGLISH_UNDO =
    "Comparing files original.bin and MODIFIED.BIN\r\n" + OFFSET_LINES_ORIGINAL_FIRST + "\r\n";
const std::string JAPANESE_UNDO_FROM_LONGER = "ファイル original.bin と MODIFIED.BIN を比較しています\r\n" +
                                              OFFSET_LINES_ORIGINAL_FIRST +
                                              "FC: MODIFIED.BIN は original.bin より長いです\r\n\r\n";
// fc /b original.bin copy.bin, of two equal files
const std::string ENGLISH_NO_DIFFERENCES =
    "Comparing files original.bin and COPY.BIN\r\nFC: no differences encountered\r\n\r\n";
const std::string JAPANESE_NO_DIFFERENCES =
    "ファイル original.bin と COPY.BIN を比較しています\r\nFC: 相違点は検出されませんでした\r\n\r\n";

struct Row {
    std::string label;
    std::string listing;  // UTF-8
    std::string before;   // the target's bytes before the run
    std::string after;    // and after it
    int count;            // lines applied; 0: nothing applied, the file not rewritten
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.label; }

class FcListing : public testing::TestWithParam<Row> {
protected:
    Scratch scratch;
};

TEST_P(FcListing, AppliesTheFirstFilesBytes) {
    const Row& row = GetParam();
    const std::string name = "target.bin";
    scratch.write(name, row.before);
    set_times(scratch.path(name), {OLD_TIME, 0}, {OLD_TIME, 0});

    ToolResult r = scratch.run({{name}, sjis(row.listing)});

    std::string messages = expect::allocating() + expect::reading(name) + expect::applying();
    const struct stat st = stat_of(scratch.path(name));
    if (row.count > 0) {
        EXPECT_EQ(r.err, messages + expect::rewrite_count(row.count) + expect::writing(name));
        EXPECT_EQ(r.out, expect::normal_end());
        EXPECT_NE(st.st_mtim.tv_sec, OLD_TIME) << "the file was not written back";
    } else {
        EXPECT_EQ(r.err, messages);
        EXPECT_EQ(r.out, expect::nothing_rewritten() + expect::normal_end());
        EXPECT_EQ(st.st_mtim.tv_sec, OLD_TIME) << "the file was written back, though nothing was applied";
    }
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(same_bytes(scratch.read(name), row.after));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FcListing,
    testing::Values(
        // The README's order, the modified file first: the original becomes it.
        Row{"EnglishListMakesTheModifiedFile", ENGLISH_FIXES, original_bytes(), modified_bytes(), 4},
        Row{"JapaneseListMakesTheModifiedFile", JAPANESE_FIXES, original_bytes(), modified_bytes(), 4},
        // A longer modified file: its extra bytes are not listed, and the
        // original keeps its length.
        Row{"EnglishListFromALongerFile", ENGLISH_FIXES_FROM_LONGER, original_bytes(), modified_bytes(), 4},
        Row{"JapaneseListFromALongerFile", JAPANESE_FIXES_FROM_LONGER, original_bytes(), modified_bytes(), 4},
        // The other order is the undo list, for the patched file.
        Row{"EnglishUndoListRestoresTheOriginal", ENGLISH_UNDO, modified_bytes(), original_bytes(), 4},
        Row{"JapaneseUndoListFromALongerFile", JAPANESE_UNDO_FROM_LONGER, modified_bytes() + TAIL,
            original_bytes() + TAIL, 4},
        // The trap the README warns of: the undo list applied to the original
        // stores every byte at its own value, counts every line, rewrites the
        // file unchanged and ends normally.
        Row{"NaturalOrderOnTheOriginalChangesNothing", ENGLISH_UNDO, original_bytes(), original_bytes(), 4},
        // Two equal files: nothing applied, nothing written.
        Row{"EnglishNoDifferences", ENGLISH_NO_DIFFERENCES, original_bytes(), original_bytes(), 0},
        Row{"JapaneseNoDifferences", JAPANESE_NO_DIFFERENCES, original_bytes(), original_bytes(), 0}),
    [](const testing::TestParamInfo<Row>& row) { return row.param.label; });

}  // namespace
