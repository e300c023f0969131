// The built tool as its users run it: `quorvane FILE < patchdata` in a scratch
// folder, with each failure caused the real way. Every test checks the exact
// bytes on both streams, the exit status and the target's final bytes. The
// same tests run the Windows build under Wine, with Windows' line ends and
// error codes; where a cause exists only on one platform the test says so.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "page_runs.h"
#include "tool_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace harness;
using namespace std::string_literals;

constexpr std::uint64_t IMAGE_CAPACITY = 152807258;

// Cross builds run the tests and the tool under user-mode qemu (the cross
// toolchain names it as the emulator), where two causes cannot be made.
constexpr bool UNDER_EMULATION = QUORVANE_UNDER_EMULATION != 0;

// Windows system error codes (winerror.h), as GetLastError reports them. For
// the causes used here Wine reports what Windows does, except where a test
// says otherwise.
constexpr int WIN_ERROR_FILE_NOT_FOUND = 2;
constexpr int WIN_ERROR_PATH_NOT_FOUND = 3;
constexpr int WIN_ERROR_ACCESS_DENIED = 5;
constexpr int WIN_ERROR_GEN_FAILURE = 31;
constexpr int WIN_ERROR_SHARING_VIOLATION = 32;
constexpr int WIN_ERROR_INVALID_NAME = 123;

// A Windows process ended by a console interrupt exits with
// STATUS_CONTROL_C_EXIT (0xC000013A); Wine hands its low byte to Linux. Wine
// turns a SIGINT into Ctrl-C for the console control handlers, but its own
// default handler exits with 0, so this status comes only from the tool.
constexpr int WINE_CONTROL_C_EXIT_STATUS = 0x3A;

std::string success_messages(const std::string& name, int count) {
    return expect::allocating() + expect::reading(name) + expect::applying() + expect::rewrite_count(count) +
           expect::writing(name);
}

std::string nothing_applied_messages(const std::string& name) {
    return expect::allocating() + expect::reading(name) + expect::applying();
}

// True when the tool ended by the platform's default action for an
// interrupt, without a status line of its own.
bool ended_by_interrupt(const ToolResult& r) {
    if (tool_is_windows()) {
        return r.exit_status == WINE_CONTROL_C_EXIT_STATUS;
    }
    return r.signal == SIGINT;
}

// Starts an executable of the tool's platform in the scratch folder with the
// given descriptors as its standard streams; the caller awaits it.
pid_t spawn(const Scratch& scratch, const std::string& program, const std::vector<std::string>& args, int in,
            int out, int err) {
    std::vector<std::string> command = tool_command(program);
    for (const std::string& arg : args) {
        command.push_back(host_name(arg));
    }
    return start_process(command, [&] {
        if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
            child_step_failed("cannot set up the standard streams");
        }
        if (chdir(scratch.dir().c_str()) != 0) {
            child_step_failed("cannot enter the scratch folder");
        }
    });
}

class ToolTest : public testing::Test {
protected:
    Scratch scratch;
};

TEST_F(ToolTest, WrongArgumentCountWritesOnlyTheUsageLine) {
    scratch.write("t.bin", "abc");
    const std::vector<std::vector<std::string>> arg_lists = {{}, {"t.bin", "t.bin"}, {"t.bin", "x", "y"}};
    for (const auto& args : arg_lists) {
        SCOPED_TRACE(args.size());
        ToolResult r = scratch.run({args, "00000000:41\n"});
        EXPECT_EQ(r.err, expect::usage());
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.input_consumed, 0) << "standard input must stay unread";
    }
    EXPECT_EQ(scratch.read("t.bin"), "abc");
}

TEST_F(ToolTest, PatchesTheFileInPlace) {
    std::string original = distinct_bytes(64);
    scratch.write("t.bin", original);
    ToolResult r = scratch.run({{"t.bin"}, "00000001:AB\n  00000003: cd\r\n0000003F:-1\n"});
    EXPECT_EQ(r.err, success_messages("t.bin", 3));
    EXPECT_EQ(r.out, expect::normal_end());
    EXPECT_EQ(r.exit_status, 0);
    std::string expected = original;
    expected[1] = '\xAB';
    expected[3] = '\xCD';
    expected[63] = '\xFF';
    EXPECT_EQ(scratch.read("t.bin"), expected);
}

TEST_F(ToolTest, ManyLinesAcrossInputBlocksAreAllApplied) {
    const std::size_t size = 200000;
    std::string original = distinct_bytes(size);
    scratch.write("t.bin", original);
    std::string input;
    std::string expected = original;
    for (std::size_t i = 0; i < size; i += 2) {
        char line[32];
        std::snprintf(line, sizeof line, "%08zX:%02zX\r\n", i, (i / 2) & 0xFF);
        input += line;
        expected[i] = static_cast<char>((i / 2) & 0xFF);
    }
    ToolResult r = scratch.run({{"t.bin"}, input});
    EXPECT_EQ(r.err, success_messages("t.bin", static_cast<int>(size / 2)));
    EXPECT_EQ(r.out, expect::normal_end());
    EXPECT_EQ(scratch.read("t.bin"), expected);
}

TEST_F(ToolTest, NothingAppliedLeavesTheFileUnopenedForWriting) {
    const std::vector<std::string> inputs = {
        "",
        "091BA759:01\nFFFFFFFF:00\n-0000001:56\n",
        "\n1234:56\n00001234 :56\n00000001:\n",
        "\x1a" "00000001:41\n",
        // UTF-16 (Windows PowerShell 5.1's `>`), mark and all: its zero bytes end every field.
        "\xFF\xFE" "0\0" "0\0" "0\0" "0\0" "0\0" "0\0" "0\0" "1\0" ":\0" "4\0" "1\0" "\r\0\n\0"s,
    };
    std::string original = distinct_bytes(32);
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input);
        scratch.write("t.bin", original);
        // An old modification time shows whether the file was reopened for writing.
        set_times(scratch.path("t.bin"), {OLD_TIME, 0}, {OLD_TIME, 0});
        ToolResult r = scratch.run({{"t.bin"}, input});
        EXPECT_EQ(r.err, nothing_applied_messages("t.bin"));
        EXPECT_EQ(r.out, expect::nothing_rewritten() + expect::normal_end());
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(scratch.read("t.bin"), original);
        EXPECT_EQ(stat_of(scratch.path("t.bin")).st_mtim.tv_sec, OLD_TIME);
    }
}

// A patch file saved as "UTF-8 with BOM" (Windows PowerShell's
// `Out-File -Encoding utf8`, some editors) opens with EF BB BF: skipped there,
// so the first line applies; the same bytes anywhere else are text. Skipped
// means it is no part of the first line either: a line is cut after 255
// characters, counted from after the mark.
TEST_F(ToolTest, ByteOrderMarkIsSkippedOnlyAtTheStartOfTheInput) {
    struct Row {
        std::string input;
        int count;
        std::string final_bytes;
        std::string target = "abcd";
    };
    const std::string dots(0x41, '.');
    const std::vector<Row> rows = {
        {"\xEF\xBB\xBF" "00000000:41\r\n00000001:42\r\n", 2, "ABcd"},
        {"\xEF\xBB\xBF" "00000002:43", 1, "abCd"},
        {"00000000:41\n\xEF\xBB\xBF" "00000001:42\n", 1, "Abcd"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF" "00000000:41\n00000003:44\n", 1, "abcD"},
        // A zero byte and 254 letters fill the first line to its 255
        // characters, and the patch line after them stands on its own. Were
        // the mark counted in, the line would be cut three letters early and
        // those letters would spoil the patch line.
        {"\xEF\xBB\xBF" "\0"s + std::string(254, 'z') + "00000040:41\n", 1, dots.substr(0, 0x40) + "A", dots},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        scratch.write("t.bin", row.target);
        ToolResult r = scratch.run({{"t.bin"}, row.input});
        EXPECT_EQ(r.err, success_messages("t.bin", row.count));
        EXPECT_EQ(r.out, expect::normal_end());
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(scratch.read("t.bin"), row.final_bytes);
    }
}

TEST_F(ToolTest, CtrlZEndsTheInputAndTheLastLineNeedsNoLineFeed) {
    scratch.write("t.bin", std::string(8, '\0'));
    ToolResult r = scratch.run({{"t.bin"}, "00000000:41\r\n00000001:42\x1a\n00000002:43\n"});
    EXPECT_EQ(r.err, success_messages("t.bin", 2));
    EXPECT_EQ(scratch.read("t.bin"), std::string("AB\0\0\0\0\0\0", 8));
}

// A file of several large pages and a tail is loaded onto large pages where
// it fills them whole and onto small ones after: bytes on either side of
// every boundary must be read, patched and written back like any other.
TEST_F(ToolTest, LargeFileIsPatchedOnEverySideOfTheLargePageBoundaries) {
    const std::size_t large_page = 2 << 20;
    const std::size_t size = 3 * large_page + 12345;
    std::string original = distinct_bytes(size);
    scratch.write("big.bin", original);
    std::string input;
    std::string expected = original;
    const std::size_t offsets[] = {0, large_page - 1, large_page, 3 * large_page - 1, 3 * large_page, size - 1};
    for (std::size_t offset : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%08zX:%02X\n", offset, static_cast<unsigned>(~original[offset] & 0xFF));
        input += line;
        expected[offset] = static_cast<char>(~original[offset]);
    }
    input += "01000000:77\n";  // past the end of the file: stored in the image, never written
    ToolResult r = scratch.run({{"big.bin"}, input});
    EXPECT_EQ(r.err, success_messages("big.bin", static_cast<int>(std::size(offsets)) + 1));
    EXPECT_EQ(r.out, expect::normal_end());
    EXPECT_EQ(r.exit_status, 0);
    std::string now = scratch.read("big.bin");
    ASSERT_EQ(now.size(), size);
    EXPECT_TRUE(now == expected) << "a byte was lost or changed beyond the patches";
}

// A long list over a 24 MiB file, a line on every page, and on every
// sixteenth enough lines for a page that is read back: the rewrite asks for
// its pages to be written out while it goes on (where the platform can), and
// the map of named bytes for a file this large lies partly on a large page.
// Every named byte must still reach the file, and no other byte change.
TEST_F(ToolTest, LongListOverEveryPageOfALargeFilePatchesExactlyItsBytes) {
    constexpr std::size_t page = 4096;
    constexpr std::size_t size = std::size_t{24} << 20;
    const std::string original = distinct_bytes(size);
    scratch.write("big.bin", original);
    std::string input;
    std::string expected = original;
    int lines = 0;
    for (std::size_t at = 0; at < size; at += page) {
        const std::size_t spread = at / page % 16 == 0 ? page_runs::READ_BACK : 1;
        for (std::size_t k = 0; k < spread; ++k) {
            const std::size_t offset = at + (at / page * 7 + k * page_runs::widest_step(spread)) % page;
            const auto value = static_cast<unsigned>(~original[offset] & 0xFF);
            char line[32];
            std::snprintf(line, sizeof line, "%08zX: %02X\n", offset, value);
            input += line;
            expected[offset] = static_cast<char>(value);
            ++lines;
        }
    }
    ToolResult r = scratch.run({{"big.bin"}, input});
    EXPECT_EQ(r.err, success_messages("big.bin", lines));
    EXPECT_EQ(r.out, expect::normal_end());
    EXPECT_EQ(r.exit_status, 0);
    std::string now = scratch.read("big.bin");
    ASSERT_EQ(now.size(), size);
    EXPECT_TRUE(now == expected) << "a byte was lost or changed beyond the patches";
}

TEST_F(ToolTest, OffsetBeyondTheFileIsCountedButTheLengthStays) {
    scratch.write("t.bin", "0123456789");
    ToolResult r = scratch.run({{"t.bin"}, "00000100:41\n00000002:41\n"});
    EXPECT_EQ(r.err, success_messages("t.bin", 2));
    EXPECT_EQ(r.out, expect::normal_end());
    EXPECT_EQ(scratch.read("t.bin"), "01A3456789");
}

TEST_F(ToolTest, MissingFileFailsInTheOpenWithTheOsCode) {
    ToolResult r = scratch.run({{"absent.bin"}, "00000000:41\n"});
    EXPECT_EQ(r.err, expect::allocating() +
                         expect::open_failed("absent.bin", system_code(ENOENT, WIN_ERROR_FILE_NOT_FOUND)));
    EXPECT_EQ(r.out, expect::nothing_rewritten() + expect::abnormal_end());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.input_consumed, 0) << "a failed run leaves its input unread";
    EXPECT_FALSE(fs::exists(scratch.path("absent.bin"))) << "the tool never creates the target";
}

TEST_F(ToolTest, DirectoryOpensButFailsInTheRead) {
    if (tool_is_windows()) {
        GTEST_SKIP() << "Windows refuses to open a directory (DirectoryIsRefusedInTheOpenOnWindows), and Wine does not "
                        "enforce the byte-range locks that fail ReadFile on Windows: no read failure can be caused";
    }
    fs::create_directory(scratch.path("dir"));
    ToolResult r = scratch.run({{"dir"}, "00000000:41\n"});
    EXPECT_EQ(r.err, expect::allocating() + expect::reading("dir") + expect::read_failed("dir", EISDIR));
    EXPECT_EQ(r.out, expect::nothing_rewritten() + expect::abnormal_end());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.input_consumed, 0);
}

TEST_F(ToolTest, DirectoryIsRefusedInTheOpenOnWindows) {
    if (!tool_is_windows()) {
        GTEST_SKIP() << "POSIX opens a directory for reading; DirectoryOpensButFailsInTheRead covers it";
    }
    fs::create_directory(scratch.path("dir"));
    ToolResult r = scratch.run({{"dir"}, "00000000:41\n"});
    EXPECT_EQ(r.err, expect::allocating() + expect::open_failed("dir", WIN_ERROR_ACCESS_DENIED));
    EXPECT_EQ(r.out, expect::nothing_rewritten() + expect::abnormal_end());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.input_consumed, 0);
}

TEST_F(ToolTest, RefusedAllocationIsReported) {
    if (QUORVANE_UNDER_SANITIZER) GTEST_SKIP() << "a sanitizer runtime cannot start under an address-space limit";
    if (tool_is_windows()) {
        GTEST_SKIP() << "Wine reserves its address space when it starts, so RLIMIT_AS stops Wine itself or never "
                        "reaches VirtualAlloc";
    }
    if (UNDER_EMULATION) {
        GTEST_SKIP() << "qemu needs more address space than the limit leaves and ignores the tool's own limit";
    }
    scratch.write("t.bin", "abc");
    ToolRun run{{"t.bin"}, "00000000:41\n"};
    run.address_space_limit = 100ULL << 20;  // room to start, not for the image
    ToolResult r = scratch.run(run);
    EXPECT_EQ(r.err, expect::allocating() + expect::alloc_failed(ENOMEM));
    EXPECT_EQ(r.out, expect::nothing_rewritten() + expect::abnormal_end());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.input_consumed, 0);
    EXPECT_EQ(scratch.read("t.bin"), "abc");
}

TEST_F(ToolTest, ProgramBeingRunCannotBeReopenedAndStaysIntact) {
    // A copy of the tool itself, kept running while it waits for its standard
    // input, is the program that the tool then tries to rewrite: Linux refuses
    // with ETXTBSY, Windows (and Wine alike) with ERROR_SHARING_VIOLATION.
    if (UNDER_EMULATION) {
        GTEST_SKIP() << "the kernel runs qemu, not the tool's file, so nothing makes the file busy (ETXTBSY)";
    }
    fs::copy_file(tool_program(), scratch.path("busy.exe"));
    std::string original = scratch.read("busy.exe");
    scratch.write("held.bin", "xyz");
    int feed[2];
    ASSERT_EQ(pipe2(feed, O_CLOEXEC), 0);
    const std::string busy_err_path = (fs::path(scratch.dir()).parent_path() / "busy-err").string();
    int busy_err = open(busy_err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(busy_err, 0);
    pid_t busy = spawn(scratch, scratch.path("busy.exe"), {"held.bin"}, feed[0], busy_err, busy_err);
    close(feed[0]);
    close(busy_err);
    ASSERT_GT(busy, 0);
    const std::string waiting = nothing_applied_messages("held.bin");
    ASSERT_EQ(await_file(busy_err_path, waiting.size(), std::chrono::seconds(10)), waiting)
        << "the copy never came to read its input";

    ToolResult r = scratch.run({{"busy.exe"}, "00000000:00\n"});
    close(feed[1]);
    int busy_status = 0;
    waitpid(busy, &busy_status, 0);

    EXPECT_EQ(r.err, nothing_applied_messages("busy.exe") + expect::rewrite_count(1) +
                         expect::open_failed("busy.exe", system_code(ETXTBSY, WIN_ERROR_SHARING_VIOLATION)));
    EXPECT_EQ(r.out, expect::abnormal_end());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(scratch.read("busy.exe") == original) << "the running program was changed";
    EXPECT_TRUE(WIFEXITED(busy_status) && WEXITSTATUS(busy_status) == 0);
}

TEST_F(ToolTest, WriteCutOffPartwayKeepsTheFullLengthAndEveryByte) {
    const std::size_t size = 1 << 20;
    const std::size_t limit = 64 << 10;
    std::string original = distinct_bytes(size);
    scratch.write("t.bin", original);
    ToolRun run{{"t.bin"}, "00000000:00\n00000001:00\n000FFFFF:00\n"};
    run.file_size_limit = limit;
    ToolResult r = scratch.run(run);
    // Real Windows has no file size limit of a process; under Wine the limit is
    // Linux's, and Wine reports its EFBIG as ERROR_GEN_FAILURE. The first
    // WriteFile comes back short at the limit, so the Windows build's loop
    // finishing short writes runs here too.
    EXPECT_EQ(r.err, success_messages("t.bin", 3) +
                         expect::write_failed("t.bin", system_code(EFBIG, WIN_ERROR_GEN_FAILURE)));
    EXPECT_EQ(r.out, expect::abnormal_end());
    EXPECT_EQ(r.exit_status, 1);

    // The part below the limit was rewritten; everything else keeps its old value.
    std::string expected = original;
    expected[0] = '\0';
    expected[1] = '\0';
    std::string now = scratch.read("t.bin");
    ASSERT_EQ(now.size(), size);
    EXPECT_TRUE(now == expected) << "a byte was lost or changed beyond the patches";
}

TEST_F(ToolTest, EmptyFileWithAPatchFailsInTheWriteAndStaysEmpty) {
    scratch.write("empty.bin", "");
    ToolResult r = scratch.run({{"empty.bin"}, "00000000:41\n"});
    // Nothing failed in the OS, so the code is 0, whatever an earlier call
    // that failed harmlessly (a refused madvise, say) left behind.
    EXPECT_EQ(r.err, success_messages("empty.bin", 1) + expect::write_failed("empty.bin", 0));
    EXPECT_EQ(r.out, expect::abnormal_end());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(scratch.read("empty.bin"), "");
}

TEST_F(ToolTest, NamesAreUsedAndShownExactlyAsGiven) {
    // Per cent signs are data, blanks belong to the name, * and ? are literal,
    // Shift-JIS names pass unchanged, also one whose second byte is 0x5C ('\\').
    // Windows allows no * or ? in a file name, so there the literal name fails
    // in the open; the file that a wildcard would match stays untouched.
    struct Row {
        std::string name;
        int windows_refusal;  // the open's code on Windows, or 0 where the name opens
    };
    const std::vector<Row> rows = {
        {"100%s%d%n.bin", 0},
        {"my patched file.bin", 0},
        {"a*b?.bin", WIN_ERROR_INVALID_NAME},
        {"\x83\x74\x83\x40.bin", 0},  // ファ
        {"\x95\x5c.bin", 0},           // 表
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        scratch.write(row.name, "xyz");
        ToolResult r = scratch.run({{row.name}, "00000001:41\n"});
        if (tool_is_windows() && row.windows_refusal != 0) {
            EXPECT_EQ(r.err, expect::allocating() + expect::open_failed(row.name, row.windows_refusal));
            EXPECT_EQ(r.out, expect::nothing_rewritten() + expect::abnormal_end());
            EXPECT_EQ(scratch.read(row.name), "xyz");
            continue;
        }
        EXPECT_EQ(r.err, success_messages(row.name, 1));
        EXPECT_EQ(r.out, expect::normal_end());
        EXPECT_EQ(scratch.read(row.name), "xAz");
    }
    // A pattern that matches one file and names none: expanded, it would
    // patch that file; taken literally, it names no file that can be opened.
    scratch.write("cXdY.bin", "xyz");
    ToolResult r = scratch.run({{"c*d?.bin"}, "00000000:41\n"});
    EXPECT_EQ(r.err, expect::allocating() +
                         expect::open_failed("c*d?.bin", system_code(ENOENT, WIN_ERROR_INVALID_NAME)));
    EXPECT_EQ(scratch.read("cXdY.bin"), "xyz") << "the name must not be expanded";
}

TEST_F(ToolTest, EmptyNameFailsInTheOpen) {
    ToolResult r = scratch.run({{""}, "00000000:41\n"});
    EXPECT_EQ(r.err, expect::allocating() + expect::open_failed("", system_code(ENOENT, WIN_ERROR_PATH_NOT_FOUND)));
    EXPECT_EQ(r.out, expect::nothing_rewritten() + expect::abnormal_end());
    EXPECT_EQ(r.exit_status, 1);
}

TEST_F(ToolTest, LongNamesAreKeptWhole) {
    // A path of over 255 bytes through nested folders opens and is shown whole.
    std::string dirs;
    for (int i = 0; i < 6; ++i) {
        dirs += std::string(60, static_cast<char>('a' + i)) + "/";
    }
    fs::create_directories(scratch.path(dirs));
    std::string long_path = dirs + "target.bin";
    ASSERT_GT(long_path.size(), 255U);
    scratch.write(long_path, "xyz");
    ToolResult r = scratch.run({{long_path}, "00000002:41\n"});
    // The Windows build opens the name in its wide form, on which Wine puts
    // no MAX_PATH limit (Windows refuses a path of 260 characters or more
    // with 3 unless it is written \\?\C:\...).
    EXPECT_EQ(r.err, success_messages(long_path, 1));
    EXPECT_EQ(r.out, expect::normal_end());
    EXPECT_EQ(scratch.read(long_path), "xyA");

    // A single name the OS refuses fails in the open with the OS's code, shown
    // whole. Wine reports a name that Linux finds too long as not found.
    std::string too_long(300, 'n');
    r = scratch.run({{too_long}, "00000000:41\n"});
    EXPECT_EQ(r.err, expect::allocating() +
                         expect::open_failed(too_long, system_code(ENAMETOOLONG, WIN_ERROR_FILE_NOT_FOUND)));
    EXPECT_EQ(r.exit_status, 1);
}

// Sparse files of the image's full capacity: cheap to make, real to read.
class CapacityTest : public ToolTest {
protected:
    void make_sparse(const std::string& name, std::uint64_t size, std::uint64_t at, const std::string& bytes) {
        int fd = open(scratch.path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
        close(fd);
    }

    void write_at(const std::string& name, std::uint64_t at, const std::string& bytes) {
        int fd = open(scratch.path(name).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
        close(fd);
    }

    // True when the scratch folder's filesystem keeps a hole as a hole, so a
    // file of gibibytes costs no disk; tried on a small file first.
    bool holds_sparse_files() {
        const std::uint64_t size = 64 << 20;
        const std::string probe = scratch.path("sparse-probe");
        int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        struct stat st {};
        bool sparse = fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) == 0 && fstat(fd, &st) == 0 &&
                      static_cast<std::uint64_t>(st.st_blocks) * 512 < size / 2;
        if (fd >= 0) {
            close(fd);
        }
        fs::remove(probe);
        return sparse;
    }

    std::string read_at(const std::string& name, std::uint64_t at, std::size_t size) {
        std::string bytes(size, '\0');
        int fd = open(scratch.path(name).c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, bytes.data(), size, static_cast<off_t>(at)), static_cast<ssize_t>(size));
        close(fd);
        return bytes;
    }
};

TEST_F(CapacityTest, LastPatchableOffsetIsStoredAndTheLastLoadedByteIsNot) {
    make_sparse("full.bin", IMAGE_CAPACITY, IMAGE_CAPACITY - 4, "WXYZ");
    ToolResult r = scratch.run({{"full.bin"}, "091BA758:5A\n091BA759:01\n"});
    EXPECT_EQ(r.err, success_messages("full.bin", 1));
    EXPECT_EQ(r.out, expect::normal_end());
    EXPECT_EQ(fs::file_size(scratch.path("full.bin")), IMAGE_CAPACITY);
    EXPECT_EQ(read_at("full.bin", IMAGE_CAPACITY - 4, 4), "WXZZ");
}

TEST_F(CapacityTest, OffsetAtTheLimitIsRefused) {
    make_sparse("full.bin", IMAGE_CAPACITY, IMAGE_CAPACITY - 1, "Z");
    ToolResult r = scratch.run({{"full.bin"}, "091BA759:01\n"});
    EXPECT_EQ(r.err, nothing_applied_messages("full.bin"));
    EXPECT_EQ(r.out, expect::nothing_rewritten() + expect::normal_end());
    EXPECT_EQ(read_at("full.bin", IMAGE_CAPACITY - 1, 1), "Z");
}

TEST_F(CapacityTest, LongerFileKeepsItsTailAndLength) {
    const std::string tail = distinct_bytes(4096);
    make_sparse("long.bin", IMAGE_CAPACITY + tail.size(), IMAGE_CAPACITY - 2, "ab" + tail);
    ToolResult r = scratch.run({{"long.bin"}, "00000000:41\n091BA758:42\n"});
    EXPECT_EQ(r.err, success_messages("long.bin", 2));
    EXPECT_EQ(r.out, expect::normal_end());
    EXPECT_EQ(fs::file_size(scratch.path("long.bin")), IMAGE_CAPACITY + tail.size());
    EXPECT_EQ(read_at("long.bin", 0, 1), "A");
    EXPECT_EQ(read_at("long.bin", IMAGE_CAPACITY - 2, 2 + tail.size()), "Bb" + tail);
}

// Files past what 32-bit sizes and offsets reach: a POSIX build without 64-bit
// file offsets refuses to open them (EOVERFLOW), and a size or position held
// in 32 bits would wrap. Each still has its head patched, and its length and
// every byte beyond the image kept. Sparse, so they cost no disk.
TEST_F(CapacityTest, FilesPastThirtyTwoBitSizesHaveTheirHeadPatchedAndKeepTheRest) {
    if (!holds_sparse_files()) {
        GTEST_SKIP() << "the scratch folder's filesystem does not keep sparse files, and these need gibibytes";
    }
    struct Row {
        const char* label;
        std::uint64_t size;
    };
    const Row rows[] = {
        {"3 GiB, past a signed 32-bit size", 3ULL << 30},
        {"4 GiB and a page, past an unsigned 32-bit size", (4ULL << 30) + 4096},
    };
    const std::string tail = distinct_bytes(4096);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        make_sparse("big.bin", row.size, row.size - tail.size(), tail);
        write_at("big.bin", IMAGE_CAPACITY - 2, "abcd");
        write_at("big.bin", (2ULL << 30) - 2, "efgh");
        ToolResult r = scratch.run({{"big.bin"}, "00000000:41\n091BA758:42\n"});
        EXPECT_EQ(r.err, success_messages("big.bin", 2));
        EXPECT_EQ(r.out, expect::normal_end());
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(fs::file_size(scratch.path("big.bin")), row.size);
        EXPECT_EQ(read_at("big.bin", 0, 1), "A");
        EXPECT_EQ(read_at("big.bin", IMAGE_CAPACITY - 2, 4), "Bbcd") << "only the image's bytes are written back";
        EXPECT_EQ(read_at("big.bin", (2ULL << 30) - 2, 4), "efgh");
        EXPECT_TRUE(read_at("big.bin", row.size - tail.size(), tail.size()) == tail) << "the tail changed";
        fs::remove(scratch.path("big.bin"));
    }
}

// An interrupt that arrives during the writes waits until every patch is
// written; the failure matrix shows it for each interrupt, with strace
// holding a Linux run between two writes.
// The same guard on every platform: an interrupt sent as soon as the message
// that announces the writes is out acts only after every patch is written. A
// patch that names enough bytes in every page of a full-size image for each
// page to be read back keeps the tool in its writes long enough (each
// stretch of pages is read back and written whole) for the interrupt to
// arrive there. A try in which it came too early (before the writes: nothing
// written) or too late (after them: a normal end, or under Wine an exit with
// 0 from Wine's own handler before the status line) shows only that nothing
// was torn, and is made again: on a fast machine under Wine, where the signal
// takes its longest way, most tries come too late, so there are many.
TEST_F(CapacityTest, InterruptDuringALongRewriteWaitsForTheWholeWrite) {
    std::string input;
    std::vector<std::uint64_t> named;
    for (std::uint64_t page = 0; page < IMAGE_CAPACITY; page += 4096) {
        for (std::uint64_t at : page_runs::offsets_of_runs(static_cast<std::size_t>(page), page_runs::READ_BACK,
                                                           page_runs::widest_step(page_runs::READ_BACK))) {
            if (at < IMAGE_CAPACITY) {
                char line[16];
                std::snprintf(line, sizeof line, "%08llX:5A\n", static_cast<unsigned long long>(at));
                input += line;
                named.push_back(at);
            }
        }
    }
    const int count = static_cast<int>(named.size());
    const std::string held = success_messages("full.bin", count);
    bool interrupted_inside = false;
    int attempt = 0;
    for (; attempt < 100 && !interrupted_inside; ++attempt) {
        SCOPED_TRACE(attempt);
        make_sparse("full.bin", IMAGE_CAPACITY, IMAGE_CAPACITY - 4, "WXYZ");
        RunningTool tool = scratch.start({{"full.bin"}, input});
        std::string err = await_file(tool.err_path, held.size(), std::chrono::seconds(60));
        kill(tool.pid, SIGINT);
        ToolResult r = scratch.finish(tool);
        ASSERT_EQ(err.substr(0, held.size()), held);

        // Every named byte is written, or none is.
        std::size_t written = 0;
        int fd = open(scratch.path("full.bin").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (std::uint64_t at : named) {
            char byte = 0;
            ASSERT_EQ(pread(fd, &byte, 1, static_cast<off_t>(at)), 1);
            written += byte == '\x5A' ? 1 : 0;
        }
        close(fd);
        EXPECT_EQ(fs::file_size(scratch.path("full.bin")), IMAGE_CAPACITY);
        EXPECT_EQ(read_at("full.bin", IMAGE_CAPACITY - 4, 4), "WXYZ") << "a byte that no patch names changed";
        EXPECT_TRUE(written == 0 || written == named.size())
            << written << " of " << named.size() << " patches written: the interrupt cut the rewrite short";
        EXPECT_EQ(r.err, held);
        if (!r.out.empty()) {
            EXPECT_EQ(r.out, expect::normal_end());
            EXPECT_EQ(r.exit_status, 0);
        }
        interrupted_inside = ended_by_interrupt(r) && written == named.size();
    }
    EXPECT_TRUE(interrupted_inside) << "the interrupt never arrived during the rewrite, in " << attempt << " tries";
}

// `quorvane FILE < patchdata > log 2>&1`: the error stream is unbuffered and
// the output stream written out at the end, so one file shared by both reads
// in the order in which the messages were written.
TEST_F(ToolTest, BothStreamsIntoOneFileKeepTheMessageOrder) {
    struct Row {
        std::string target;
        std::string expected_log;
    };
    const std::vector<Row> rows = {
        {"t.bin", success_messages("t.bin", 1) + expect::normal_end()},
        {"absent.bin", expect::allocating() +
                           expect::open_failed("absent.bin", system_code(ENOENT, WIN_ERROR_FILE_NOT_FOUND)) +
                           expect::nothing_rewritten() + expect::abnormal_end()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        scratch.write("t.bin", "abc");
        scratch.write("patch.txt", "00000000:41\n");
        int in = open(scratch.path("patch.txt").c_str(), O_RDONLY | O_CLOEXEC);
        const std::string log_path = (fs::path(scratch.dir()).parent_path() / "log").string();
        int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(in, 0);
        ASSERT_GE(log, 0);
        pid_t pid = spawn(scratch, tool_program(), {row.target}, in, log, log);
        close(in);
        close(log);
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(read_file(log_path), row.expected_log);
    }
}

}  // namespace
