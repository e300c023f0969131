// quorvane-list run as a process, beside the tool it makes lists for: make,
// check and undo against real files, with exact standard output and error
// bytes and exit status; a list made is applied by quorvane itself, and so is
// its undo. The expected messages are the Japanese text written here,
// converted to CP932 by iconv at run time, never taken from the catalogue.
// The same rows run the Windows builds under Wine, with a Japanese file name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "image/file_image.h"
#include "tool_harness.h"

namespace {

using namespace harness;

// The tool's exclusive upper bound of an offset: 091BA758 is the last it patches.
constexpr std::uint32_t OFFSET_LIMIT = static_cast<std::uint32_t>(quorvane::OFFSET_LIMIT);

// quorvane-list, the program beside the tool under test.
std::string list_program() {
    const std::filesystem::path tool = tool_program();
    return (tool.parent_path() / ("quorvane-list" + tool.extension().string())).string();
}

// Japanese text written here in UTF-8, each "\n" as the platform's line end,
// in the Shift-JIS bytes that a redirected stream gets.
std::string jp(const std::string& utf8) {
    std::string text;
    for (char c : utf8) {
        text += c == '\n' ? line_end() : std::string(1, c);
    }
    return sjis(text);
}

std::string hex8(std::uint32_t offset) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", offset);
    return text;
}

// A line as make writes it: the offset, TO's byte, FROM's byte.
std::string list_line(std::uint32_t offset, unsigned to, unsigned from) {
    char text[32];
    std::snprintf(text, sizeof text, "%08X: %02X %02X", offset, to, from);
    return text + line_end();
}

std::string summary(int change, int already, int neither, int past_end, int out_of_range, int not_patch, int skipped) {
    return jp("値が変わる行:" + std::to_string(change) + "\n" + "すでに新しい値の行:" + std::to_string(already) + "\n" +
              "新旧どちらの値でもない行:" + std::to_string(neither) + "\n" + "ファイルの末尾より後の行:" +
              std::to_string(past_end) + "\n" + "範囲外で読み飛ばされる行:" + std::to_string(out_of_range) + "\n" +
              "パッチの行ではない行:" + std::to_string(not_patch) + "\n" +
              "パッチとして読まれない行:" + std::to_string(skipped) + "\n");
}

std::string fits(const std::string& name) {
    return jp("このリストはファイルに合っています。name=") + name + line_end();
}
std::string does_not_fit(const std::string& name) {
    return jp("このリストはファイルに合いません。name=") + name + line_end();
}
std::string line_no(int line) {
    return std::to_string(line) + jp("行目");
}

namespace cause {
std::string already() {
    return jp("どのバイトもすでに新しい値です。適用済みか、2つのファイルを逆の順に指定して作ったリストです。\n");
}
std::string other_file(int bytes) {
    return std::to_string(bytes) + jp("バイトが新旧どちらの値でもありません。別のファイル用のリストです。\n");
}
std::string longer_file(int lines) {
    return std::to_string(lines) + jp("行がファイルの末尾より後を指しています。もっと長いファイル用のリストです。\n");
}
std::string no_patch_line() {
    return jp("パッチの行がありません。リストが空か、ASCIIやShift-JISのテキストではありません(UTF-16など)。\n");
}
std::string not_patch_line(int line) {
    return line_no(line) + jp("はパッチの行ではありませんが、quorvaneはこの行で1バイト書き込みます。\n");
}
}  // namespace cause

namespace report {
std::string neither(int line, std::uint32_t offset) {
    return line_no(line) + ": " + hex8(offset) + jp("のバイトは新旧どちらの値でもありません。\n");
}
std::string past_end(int line, std::uint32_t offset) {
    return line_no(line) + ": " + hex8(offset) + jp("はファイルの末尾より後です。書き込まれません。\n");
}
std::string out_of_range(int line, std::uint32_t offset) {
    return line_no(line) + ": " + hex8(offset) + jp("はquorvaneが書き換えられる範囲の外です。読み飛ばされます。\n");
}
std::string not_patch_line(int line, std::uint32_t offset) {
    return line_no(line) + jp(": パッチの行ではありませんが、quorvaneは") + hex8(offset) +
           jp("に1バイト書き込みます。\n");
}
}  // namespace report

std::string usage() {
    return jp(
        "使い方: quorvane-list make fromfile tofile > patchdata\n"
        "        quorvane-list check filename < patchdata\n"
        "        quorvane-list undo < patchdata > undodata\n");
}

// The two files of most rows are the harness's original_bytes() and
// modified_bytes().
const std::size_t SIZE = original_bytes().size();

// Another build of the file: none of its bytes is the original's or the modified's.
std::string other_bytes() {
    std::string bytes(SIZE, '\0');
    for (std::size_t i = 0; i < SIZE; ++i) {
        bytes[i] = static_cast<char>(0x80 + i);
    }
    return bytes;
}

// make's list from the original to the modified copy, in its own layout.
std::string fixes() {
    return list_line(0x00, 0xFF, 0x00) + list_line(0x1A, 0x41, 0x1A) + list_line(0x1B, 0x42, 0x1B) +
           list_line(0x3F, 0x00, 0x3F);
}

// make's list in the other order, from the modified copy to the original.
std::string other_order() {
    return list_line(0x00, 0x00, 0xFF) + list_line(0x1A, 0x1A, 0x41) + list_line(0x1B, 0x1B, 0x42) +
           list_line(0x3F, 0x3F, 0x00);
}

// The undo of fixes(): its lines last first, the values swapped.
std::string undo_of_fixes() {
    return list_line(0x3F, 0x3F, 0x00) + list_line(0x1B, 0x1B, 0x42) + list_line(0x1A, 0x1A, 0x41) +
           list_line(0x00, 0x00, 0xFF);
}

// Listings of Windows' fc /b, written from its documented layout (Wine's fc
// is a stub that writes nothing): a heading, `OFFSET: AA BB` with AA from the
// file named first, an FC: line where nothing differs, CR LF line ends. The
// Japanese Windows writes the heading and the FC: line in Shift-JIS; these
// texts are UTF-8, and the rows convert them with iconv.
const std::string FC_LINES_MODIFIED_FIRST =
    "00000000: FF 00\r\n0000001A: 41 1A\r\n0000001B: 42 1B\r\n0000003F: 00 3F\r\n";
const std::string FC_ENGLISH = "Comparing files modified.bin and ORIGINAL.BIN\r\n" + FC_LINES_MODIFIED_FIRST + "\r\n";
const std::string FC_JAPANESE =
    "ファイル modified.bin と ORIGINAL.BIN を比較しています\r\n" + FC_LINES_MODIFIED_FIRST + "\r\n";
const std::string FC_ENGLISH_SAME =
    "Comparing files original.bin and COPY.BIN\r\nFC: no differences encountered\r\n\r\n";
const std::string FC_JAPANESE_SAME =
    "ファイル original.bin と COPY.BIN を比較しています\r\nFC: 相違点は検出されませんでした\r\n\r\n";

// The list as UTF-16 with its byte-order mark, as Notepad or PowerShell may save it.
std::string utf16(const std::string& ascii) {
    std::string text = "\xFF\xFE";
    for (char c : ascii) {
        text += c;
        text += '\0';
    }
    return text;
}

// The Windows builds run with a Japanese name, which the ANSI code page 932
// holds, given as the program sees it (in that code page); the Linux build
// with a plain one.
std::string target_name() {
    return tool_is_windows() ? sjis("ゲーム 改.bin") : "target.bin";
}

struct CheckRow {
    std::string label;
    std::string file;  // the checked file's bytes
    // Made when the row runs, not when the tests are listed: iconv may be
    // usable only then (a cross build's tests under an emulator).
    std::function<std::string()> list;      // the list's bytes
    std::function<std::string()> expected;  // standard output; in name=N, N stands for the name
    int status;
};

void PrintTo(const CheckRow& row, std::ostream* os) {
    *os << row.label;
}

class Check : public testing::TestWithParam<CheckRow> {
protected:
    Scratch scratch;
};

// The file's bytes, size, times and identity before and after a run.
struct FileState {
    std::string bytes;
    struct stat st {};
};

// Read without moving the access time, as the owner may: with relatime a
// plain read by the test itself moves it whenever the last access fell in the
// same clock tick as the last change, and the row would blame the check.
FileState state_of(const Scratch& scratch, const std::string& name) {
    FileState state;
    const std::string path = scratch.path(name);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
    if (fd < 0) {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    EXPECT_GE(fd, 0) << "cannot open " << path << " to read its state";
    if (fd < 0) {
        return state;
    }
    char buffer[65536];
    ssize_t got = 0;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        state.bytes.append(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(fstat(fd, &state.st), 0);
    close(fd);
    return state;
}

void expect_unchanged(const FileState& before, const FileState& after) {
    EXPECT_TRUE(same_bytes(after.bytes, before.bytes)) << "the check changed the file's bytes";
    EXPECT_EQ(after.st.st_ino, before.st.st_ino) << "the file is another file now";
    EXPECT_EQ(after.st.st_size, before.st.st_size);
    EXPECT_EQ(after.st.st_mtim.tv_sec, before.st.st_mtim.tv_sec) << "the modification time moved";
    EXPECT_EQ(after.st.st_mtim.tv_nsec, before.st.st_mtim.tv_nsec);
    EXPECT_EQ(after.st.st_ctim.tv_sec, before.st.st_ctim.tv_sec) << "the inode was changed";
    EXPECT_EQ(after.st.st_ctim.tv_nsec, before.st.st_ctim.tv_nsec);
    if (!tool_is_windows()) {
        // Under Wine a read moves the access time as any reader's does; the
        // Linux build reads without moving it where it may (root, the owner).
        EXPECT_EQ(after.st.st_atim.tv_sec, before.st.st_atim.tv_sec) << "the access time moved";
    }
}

TEST_P(Check, ReportsWhatTheListWouldDoAndChangesNothing) {
    const CheckRow& row = GetParam();
    const std::string name = target_name();
    scratch.write(name, row.file);
    set_times(scratch.path(name), {OLD_TIME, 0}, {OLD_TIME, 0});
    const FileState before = state_of(scratch, name);

    ToolResult r = scratch.run({{"check", name}, row.list(), list_program()});

    std::string expected = row.expected();
    for (std::size_t at = expected.find("name=N"); at != std::string::npos; at = expected.find("name=N", at)) {
        expected.replace(at + 5, 1, name);
        at += 5;
    }
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, row.status);
    expect_unchanged(before, state_of(scratch, name));
}

const std::string NAME = "N";

INSTANTIATE_TEST_SUITE_P(
    Rows, Check,
    testing::Values(
        CheckRow{"AListThatFits", original_bytes(), [] { return std::string(fixes()); },
                 [] { return std::string(summary(4, 0, 0, 0, 0, 0, 0) + fits(NAME)); }, 0},
        // Each byte is at its new value already: the list applied twice,
        // or made in the other order (make modified original).
        CheckRow{"AppliedTwice", modified_bytes(), [] { return std::string(fixes()); },
                 [] { return std::string(summary(0, 4, 0, 0, 0, 0, 0) + does_not_fit(NAME) + cause::already()); }, 1},
        CheckRow{"MadeInTheOtherOrder", original_bytes(), [] { return std::string(other_order()); },
                 [] { return std::string(summary(0, 4, 0, 0, 0, 0, 0) + does_not_fit(NAME) + cause::already()); }, 1},
        CheckRow{"TheWrongFile", other_bytes(), [] { return std::string(fixes()); },
                 [] {
                     return std::string(report::neither(1, 0x00) + report::neither(2, 0x1A) + report::neither(3, 0x1B) +
                                        report::neither(4, 0x3F) + summary(0, 0, 4, 0, 0, 0, 0) + does_not_fit(NAME) +
                                        cause::other_file(4));
                 },
                 1},
        // One wrong byte among fitting ones is enough.
        CheckRow{"OneByteOfAnotherVersion",
                 [] {
                     std::string b = original_bytes();
                     b[0x1B] = 'x';
                     return b;
                 }(),
                 [] { return std::string(fixes()); },
                 [] {
                     return std::string(report::neither(3, 0x1B) + summary(3, 0, 1, 0, 0, 0, 0) + does_not_fit(NAME) +
                                        cause::other_file(1));
                 },
                 1},
        // The tool would store 0x01 at offset 0 for the header.
        CheckRow{"AVersionHeader", original_bytes(), [] { return std::string("#Version:1\n" + fixes()); },
                 [] {
                     return std::string(report::not_patch_line(1, 0x00) + summary(4, 0, 0, 0, 0, 1, 0) +
                                        does_not_fit(NAME) + cause::not_patch_line(1));
                 },
                 1},
        CheckRow{"AFilenameHeader", original_bytes(), [] { return std::string(fixes() + "Filename: base64\n"); },
                 [] {
                     return std::string(report::not_patch_line(5, 0x0F) + summary(4, 0, 0, 0, 0, 1, 0) +
                                        does_not_fit(NAME) + cause::not_patch_line(5));
                 },
                 1},
        // Four CR LF lines in UTF-16: five pieces of zero bytes and digits,
        // none of which the tool takes.
        CheckRow{"Utf16WithItsMark", original_bytes(), [] { return std::string(utf16(FC_LINES_MODIFIED_FIRST)); },
                 [] { return std::string(summary(0, 0, 0, 0, 0, 0, 5) + does_not_fit(NAME) + cause::no_patch_line()); },
                 1},
        CheckRow{"AnEmptyList", original_bytes(), [] { return std::string(""); },
                 [] { return std::string(summary(0, 0, 0, 0, 0, 0, 0) + does_not_fit(NAME) + cause::no_patch_line()); },
                 1},
        // fc /b modified.bin original.bin, in English and in Japanese: its
        // heading is passed over, its blank last line is no text.
        CheckRow{"FcListingInEnglish", original_bytes(), [] { return std::string(FC_ENGLISH); },
                 [] { return std::string(summary(4, 0, 0, 0, 0, 0, 1) + fits(NAME)); }, 0},
        CheckRow{"FcListingInJapanese", original_bytes(), [] { return std::string(sjis(FC_JAPANESE)); },
                 [] { return std::string(summary(4, 0, 0, 0, 0, 0, 1) + fits(NAME)); }, 0},
        CheckRow{"FcOnEqualFilesInEnglish", original_bytes(), [] { return std::string(FC_ENGLISH_SAME); },
                 [] { return std::string(summary(0, 0, 0, 0, 0, 0, 2) + does_not_fit(NAME) + cause::no_patch_line()); },
                 1},
        CheckRow{"FcOnEqualFilesInJapanese", original_bytes(), [] { return std::string(sjis(FC_JAPANESE_SAME)); },
                 [] { return std::string(summary(0, 0, 0, 0, 0, 0, 2) + does_not_fit(NAME) + cause::no_patch_line()); },
                 1},
        // The file's last byte is patched; one past it is stored, never
        // written, which a line without an old byte may be.
        CheckRow{"TheLastByteAndOnePastItWithoutAnOldByte", original_bytes(),
                 [] { return std::string("0000003F: 41 3F\n00000040: 41\n"); },
                 [] { return std::string(report::past_end(2, 0x40) + summary(1, 0, 0, 1, 0, 0, 0) + fits(NAME)); }, 0},
        // One that names an old byte cannot find it: the list is for a longer file.
        CheckRow{"PastTheEndWithAnOldByte", original_bytes(),
                 [] { return std::string("0000003F: 41 3F\n00000040: 41 40\n"); },
                 [] {
                     return std::string(report::past_end(2, 0x40) + summary(1, 0, 0, 1, 0, 0, 0) + does_not_fit(NAME) +
                                        cause::longer_file(1));
                 },
                 1},
        // The tool's last offset is stored (here past the end); the next is skipped.
        CheckRow{"AtAndPastTheToolsLastOffset", original_bytes(),
                 [] { return std::string("00000001: 41 01\n091BA758: 41\n091BA759: 41 00\nFFFFFFFF: 41 00\n"); },
                 [] {
                     return std::string(report::past_end(2, 0x091BA758) + report::out_of_range(3, 0x091BA759) +
                                        report::out_of_range(4, 0xFFFFFFFF) + summary(1, 0, 0, 1, 2, 0, 0) +
                                        fits(NAME));
                 },
                 0},
        // A list that names an offset twice is judged line by line as the
        // tool stores them.
        CheckRow{"AnOffsetNamedTwice", original_bytes(),
                 [] { return std::string("00000010: 41 10\n00000010: 42 41\n"); },
                 [] { return std::string(summary(2, 0, 0, 0, 0, 0, 0) + fits(NAME)); }, 0}),
    [](const testing::TestParamInfo<CheckRow>& row) { return row.param.label; });

// Sets the immutable flag (chattr +i) on a file for as long as it lives, or
// says why it cannot.
class ImmutableFile {
public:
    explicit ImmutableFile(const std::string& path) : fd_(open(path.c_str(), O_RDONLY)) {
        int flags = 0;
        if (fd_ < 0 || ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) {
            why_ = std::string("the filesystem keeps no file flags: ") + std::strerror(errno);
            return;
        }
        flags |= FS_IMMUTABLE_FL;
        if (ioctl(fd_, FS_IOC_SETFLAGS, &flags) != 0) {
            why_ = std::string("setting the immutable flag needs root and a filesystem that has it: ") +
                   std::strerror(errno);
            return;
        }
        set_ = true;
    }
    ~ImmutableFile() {
        if (set_) {
            int flags = 0;
            if (ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                static_cast<void>(ioctl(fd_, FS_IOC_SETFLAGS, &flags));
            }
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    ImmutableFile(const ImmutableFile&) = delete;
    ImmutableFile& operator=(const ImmutableFile&) = delete;

    const std::string& why_not() const { return why_; }

private:
    int fd_;
    bool set_ = false;
    std::string why_;
};

// Files that nobody may open for writing, root included: a verb that opened
// one for writing, even without writing, would fail at the open.
TEST(ReadOnly, CheckAndMakeOpenTheirFilesForReadingOnly) {
    Scratch scratch;
    const std::string name = target_name();
    scratch.write(name, original_bytes());
    scratch.write("modified.bin", modified_bytes());
    ImmutableFile target(scratch.path(name));
    ImmutableFile modified(scratch.path("modified.bin"));
    if (!target.why_not().empty() || !modified.why_not().empty()) {
        GTEST_SKIP() << target.why_not() << modified.why_not();
    }
    ToolResult checked = scratch.run({{"check", name}, fixes(), list_program()});
    EXPECT_EQ(checked.out, summary(4, 0, 0, 0, 0, 0, 0) + fits(name));
    EXPECT_EQ(checked.exit_status, 0) << checked.err;
    ToolResult made = scratch.run({{"make", name, "modified.bin"}, "", list_program()});
    EXPECT_EQ(made.out, fixes());
    EXPECT_EQ(made.exit_status, 0) << made.err;
}

TEST(Check, ReportsAFileItCannotOpen) {
    Scratch scratch;
    ToolResult r = scratch.run({{"check", "missing.bin"}, fixes(), list_program()});
    EXPECT_EQ(r.err,
              jp("ファイルを開けません。name=missing.bin code=") + std::to_string(system_code(2, 2)) + line_end());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_status, 1);
}

struct MakeRow {
    std::string label;
    std::string from;
    std::string to;
    std::function<std::string()> list;
    std::function<std::string()> err;  // "longer=F" and "longer=T": the message naming that file
    int status;
};

void PrintTo(const MakeRow& row, std::ostream* os) {
    *os << row.label;
}

class Make : public testing::TestWithParam<MakeRow> {
protected:
    Scratch scratch;
};

std::string longer(std::uint32_t from, const std::string& which) {
    return jp("ファイルの長さが違います。") + hex8(from) + jp("から後は比べていません。longer=") + which + line_end();
}

TEST_P(Make, ListsEachDifferingByteInFcsLayout) {
    const MakeRow& row = GetParam();
    const std::string from = "original.bin";
    const std::string to = target_name();
    scratch.write(from, row.from);
    scratch.write(to, row.to);
    ToolResult r = scratch.run({{"make", from, to}, "", list_program()});
    std::string err = row.err();
    if (err == "longer=F") {
        err = longer(static_cast<std::uint32_t>(row.to.size()), from);
    } else if (err == "longer=T") {
        err = longer(static_cast<std::uint32_t>(row.from.size()), to);
    }
    EXPECT_EQ(r.out, row.list());
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.exit_status, row.status);
    EXPECT_EQ(scratch.read(from), row.from);
    EXPECT_EQ(scratch.read(to), row.to);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Make,
    testing::Values(MakeRow{"TwoVersions", original_bytes(), modified_bytes(), [] { return std::string(fixes()); },
                            [] { return std::string(""); }, 0},
                    MakeRow{"TheOtherOrder", modified_bytes(), original_bytes(),
                            [] { return std::string(other_order()); }, [] { return std::string(""); }, 0},
                    MakeRow{"EqualFiles", original_bytes(), original_bytes(), [] { return std::string(""); },
                            [] { return std::string(jp("違いはありません。\n")); }, 0},
                    MakeRow{"EmptyFiles", "", "", [] { return std::string(""); },
                            [] { return std::string(jp("違いはありません。\n")); }, 0},
                    MakeRow{"TheSecondLonger", original_bytes(), modified_bytes() + "TAIL",
                            [] { return std::string(fixes()); }, [] { return std::string("longer=T"); }, 1},
                    MakeRow{"TheFirstLonger", original_bytes() + "TAIL", modified_bytes(),
                            [] { return std::string(fixes()); }, [] { return std::string("longer=F"); }, 1},
                    MakeRow{"LongerWithoutADifference", original_bytes(), original_bytes() + "T",
                            [] { return std::string(""); }, [] { return std::string("longer=T"); }, 1}),
    [](const testing::TestParamInfo<MakeRow>& row) { return row.param.label; });

// Files larger than the image: a difference at the tool's last offset is
// listed, one past it is not, and the message says from where.
TEST(Make, StopsTheListAtTheToolsLastOffset) {
    Scratch scratch;
    const std::string from = "from.bin";
    const std::string to = "to.bin";
    for (const std::string& name : {from, to}) {
        scratch.write(name, "");
        ASSERT_EQ(truncate(scratch.path(name).c_str(), static_cast<off_t>(OFFSET_LIMIT) + 16), 0);
    }
    const int fd = open(scratch.path(to).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    for (std::uint32_t at : {0x10U, OFFSET_LIMIT - 1, OFFSET_LIMIT, OFFSET_LIMIT + 3}) {
        ASSERT_EQ(pwrite(fd, "\x5A", 1, static_cast<off_t>(at)), 1);
    }
    close(fd);
    ToolResult r = scratch.run({{"make", from, to}, "", list_program()});
    EXPECT_EQ(r.out, list_line(0x10, 0x5A, 0x00) + list_line(OFFSET_LIMIT - 1, 0x5A, 0x00));
    EXPECT_EQ(r.err,
              hex8(OFFSET_LIMIT) + jp("から後の違いはquorvaneでは書き換えられないので、リストに入れていません。\n"));
    EXPECT_EQ(r.exit_status, 1);
}

TEST(Make, ReportsAFileItCannotOpen) {
    Scratch scratch;
    scratch.write("original.bin", original_bytes());
    ToolResult r = scratch.run({{"make", "original.bin", "missing.bin"}, "", list_program()});
    EXPECT_EQ(r.err,
              jp("ファイルを開けません。name=missing.bin code=") + std::to_string(system_code(2, 2)) + line_end());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_status, 1);
}

TEST(Usage, AWrongCallGetsTheUsageAndStatus2) {
    Scratch scratch;
    const std::vector<std::vector<std::string>> calls = {
        {}, {"make", "a"}, {"make", "a", "b", "c"}, {"check"}, {"undo", "x"}, {"Make", "a", "b"}, {"list"}};
    for (const std::vector<std::string>& args : calls) {
        SCOPED_TRACE(testing::PrintToString(args));
        ToolResult r = scratch.run({args, "", list_program()});
        EXPECT_EQ(r.err, usage());
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.exit_status, 2);
    }
}

struct UndoRow {
    std::string label;
    std::function<std::string()> list;  // its bytes
    std::function<std::string()> out;
    std::function<std::string()> err;
    int status;
};

void PrintTo(const UndoRow& row, std::ostream* os) {
    *os << row.label;
}

class Undo : public testing::TestWithParam<UndoRow> {
protected:
    Scratch scratch;
};

TEST_P(Undo, WritesTheLinesLastFirstWithTheValuesSwapped) {
    const UndoRow& row = GetParam();
    ToolResult r = scratch.run({{"undo"}, row.list(), list_program()});
    EXPECT_EQ(r.out, row.out());
    EXPECT_EQ(r.err, row.err());
    EXPECT_EQ(r.exit_status, row.status);
}

std::string no_patch_line_error() {
    return jp("パッチの行がありません。リストが空か、ASCIIやShift-JISのテキストではありません(UTF-16など)。\n");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Undo,
    testing::Values(
        UndoRow{"MakesList", [] { return std::string(fixes()); }, [] { return std::string(undo_of_fixes()); },
                [] { return std::string(""); }, 0},
        UndoRow{"TheUndoOfTheUndoIsTheList", [] { return std::string(undo_of_fixes()); },
                [] { return std::string(fixes()); }, [] { return std::string(""); }, 0},
        // fc's heading, its blank line and a line past the tool's last offset are dropped.
        UndoRow{"FcListingInJapanese", [] { return std::string(sjis(FC_JAPANESE) + "091BA759: 00 01\r\n"); },
                [] { return std::string(undo_of_fixes()); }, [] { return std::string(""); }, 0},
        UndoRow{"AnOffsetNamedTwice", [] { return std::string("00000010: 41 10\n00000010: 42 41\n"); },
                [] { return std::string(list_line(0x10, 0x41, 0x42) + list_line(0x10, 0x10, 0x41)); },
                [] { return std::string(""); }, 0},
        UndoRow{"ALineWithoutItsOldByte", [] { return std::string(fixes() + "00000020:41\n00000021: 41 4\n"); },
                [] { return std::string(""); },
                [] {
                    return std::string(line_no(5) + jp("は元の値がないので、元に戻せません。\n") + line_no(6) +
                                       jp("は元の値がないので、元に戻せません。\n"));
                },
                1},
        UndoRow{"AVersionHeader", [] { return std::string("#Version:1\n" + fixes()); }, [] { return std::string(""); },
                [] { return std::string(line_no(1) + jp("はパッチの行ではないので、元に戻せません。\n")); }, 1},
        UndoRow{"AnEmptyList", [] { return std::string(""); }, [] { return std::string(""); },
                [] { return std::string(no_patch_line_error()); }, 1},
        UndoRow{"Utf16WithItsMark", [] { return std::string(utf16(FC_LINES_MODIFIED_FIRST)); },
                [] { return std::string(""); }, [] { return std::string(no_patch_line_error()); }, 1}),
    [](const testing::TestParamInfo<UndoRow>& row) { return row.param.label; });

// The loop the README shows: the list made, checked, applied by quorvane,
// its undo made and applied; with files of different lengths, over the
// common part.
TEST(RoundTrip, MakesTheListThatTheToolAppliesAndUndoes) {
    Scratch scratch;
    std::string original = distinct_bytes(100000);
    std::string modified = original;
    for (std::size_t at = 0; at < modified.size(); at += 97) {
        modified[at] = static_cast<char>(modified[at] ^ 0x5A);
    }
    modified += "a longer modified copy";
    const std::string patched = target_name();
    scratch.write("original.bin", original);
    scratch.write("modified.bin", modified);
    scratch.write(patched, original);

    ToolResult made = scratch.run({{"make", "original.bin", "modified.bin"}, "", list_program()});
    ASSERT_EQ(made.exit_status, 1) << "the lengths differ";
    ToolResult undo = scratch.run({{"undo"}, made.out, list_program()});
    ASSERT_EQ(undo.exit_status, 0) << undo.err;
    ToolResult checked = scratch.run({{"check", patched}, made.out, list_program()});
    EXPECT_EQ(checked.exit_status, 0);

    ToolResult applied = scratch.run({{patched}, made.out});
    EXPECT_EQ(applied.exit_status, 0) << applied.err;
    EXPECT_TRUE(same_bytes(scratch.read(patched), modified.substr(0, original.size())));
    ToolResult again = scratch.run({{"check", patched}, made.out, list_program()});
    EXPECT_EQ(again.exit_status, 1) << "a list applied twice must not fit";
    ToolResult undone = scratch.run({{patched}, undo.out});
    EXPECT_EQ(undone.exit_status, 0) << undone.err;
    EXPECT_TRUE(same_bytes(scratch.read(patched), original));
}

}  // namespace
