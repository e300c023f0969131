// The built tool as its users run it: `quorvane FILE < patchdata` in a scratch
// folder, with each failure caused the real way. Every test checks the exact
// bytes on both streams, the exit status and the target's final bytes.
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
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tool_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace harness;

constexpr std::uint64_t IMAGE_CAPACITY = 152807258;

// Bytes that differ at every position, so a shifted or lost byte shows.
std::string pattern_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    }
    return bytes;
}

std::string success_messages(const std::string& name, int count) {
    return expect::allocating() + expect::reading(name) + expect::applying() + expect::rewrite_count(count) +
           expect::writing(name);
}

std::string nothing_applied_messages(const std::string& name) {
    return expect::allocating() + expect::reading(name) + expect::applying();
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
    std::string original = pattern_bytes(64);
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
    std::string original = pattern_bytes(size);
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
    };
    std::string original = pattern_bytes(32);
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input);
        scratch.write("t.bin", original);
        // An old modification time shows whether the file was reopened for writing.
        timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, scratch.path("t.bin").c_str(), old_times, 0), 0);
        ToolResult r = scratch.run({{"t.bin"}, input});
        EXPECT_EQ(r.err, nothing_applied_messages("t.bin"));
        EXPECT_EQ(r.out, expect::nothing_rewritten() + expect::normal_end());
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(scratch.read("t.bin"), original);
        struct stat st {};
        ASSERT_EQ(stat(scratch.path("t.bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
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
    std::string original = pattern_bytes(size);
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

TEST_F(ToolTest, OffsetBeyondTheFileIsCountedButTheLengthStays) {
    scratch.write("t.bin", "0123456789");
    ToolResult r = scratch.run({{"t.bin"}, "00000100:41\n00000002:41\n"});
    EXPECT_EQ(r.err, success_messages("t.bin", 2));
    EXPECT_EQ(r.out, expect::normal_end());
    EXPECT_EQ(scratch.read("t.bin"), "01A3456789");
}

TEST_F(ToolTest, MissingFileFailsInTheOpenWithTheOsCode) {
    ToolResult r = scratch.run({{"absent.bin"}, "00000000:41\n"});
    EXPECT_EQ(r.err, expect::allocating() + expect::open_failed("absent.bin", ENOENT));
    EXPECT_EQ(r.out, expect::nothing_rewritten() + expect::abnormal_end());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.input_consumed, 0) << "a failed run leaves its input unread";
    EXPECT_FALSE(fs::exists(scratch.path("absent.bin"))) << "the tool never creates the target";
}

TEST_F(ToolTest, DirectoryOpensButFailsInTheRead) {
    fs::create_directory(scratch.path("dir"));
    ToolResult r = scratch.run({{"dir"}, "00000000:41\n"});
    EXPECT_EQ(r.err, expect::allocating() + expect::reading("dir") + expect::read_failed("dir", EISDIR));
    EXPECT_EQ(r.out, expect::nothing_rewritten() + expect::abnormal_end());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.input_consumed, 0);
}

TEST_F(ToolTest, RefusedAllocationIsReported) {
    if (QUORVANE_UNDER_SANITIZER) GTEST_SKIP() << "a sanitizer runtime cannot start under an address-space limit";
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
    // A copy of a program, kept running while the tool tries to rewrite it.
    fs::copy_file("/bin/sleep", scratch.path("busy"));
    std::string original = scratch.read("busy");
    pid_t sleeper = fork();
    ASSERT_GE(sleeper, 0);
    if (sleeper == 0) {
        execl(scratch.path("busy").c_str(), "busy", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string exe_link = "/proc/" + std::to_string(sleeper) + "/exe";
    for (int i = 0; i < 500 && fs::read_symlink(exe_link).filename() != "busy"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ToolResult r = scratch.run({{"busy"}, "00000000:00\n"});
    kill(sleeper, SIGKILL);
    waitpid(sleeper, nullptr, 0);

    EXPECT_EQ(r.err, nothing_applied_messages("busy") + expect::rewrite_count(1) + expect::open_failed("busy", ETXTBSY));
    EXPECT_EQ(r.out, expect::abnormal_end());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(scratch.read("busy"), original);
}

TEST_F(ToolTest, WriteCutOffPartwayKeepsTheFullLengthAndEveryByte) {
    const std::size_t size = 1 << 20;
    const std::size_t limit = 64 << 10;
    std::string original = pattern_bytes(size);
    scratch.write("t.bin", original);
    ToolRun run{{"t.bin"}, "00000000:00\n00000001:00\n000FFFFF:00\n"};
    run.file_size_limit = limit;
    ToolResult r = scratch.run(run);
    EXPECT_EQ(r.err, success_messages("t.bin", 3) + expect::write_failed("t.bin", EFBIG));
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
    // Nothing failed in the OS, so the code is whatever the last-error value then holds.
    std::string prefix = success_messages("empty.bin", 1) + sjis("ファイル書き込みに失敗。") + "name=empty.bin code=";
    ASSERT_EQ(r.err.substr(0, prefix.size()), prefix);
    EXPECT_TRUE(std::regex_match(r.err.substr(prefix.size()), std::regex("-?[0-9]+\n"))) << r.err.substr(prefix.size());
    EXPECT_EQ(r.out, expect::abnormal_end());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(scratch.read("empty.bin"), "");
}

TEST_F(ToolTest, NamesAreUsedAndShownExactlyAsGiven) {
    // Per cent signs are data, blanks belong to the name, * and ? are literal.
    for (const std::string name : {"100%s%d%n.bin", "my patched file.bin", "a*b?.bin", "\x83\x74\x83\x40.bin"}) {
        SCOPED_TRACE(name);
        scratch.write(name, "xyz");
        ToolResult r = scratch.run({{name}, "00000001:41\n"});
        EXPECT_EQ(r.err, success_messages(name, 1));
        EXPECT_EQ(r.out, expect::normal_end());
        EXPECT_EQ(scratch.read(name), "xAz");
    }
    scratch.write("aXbY.bin", "xyz");
    scratch.run({{"a*b?.bin"}, "00000000:41\n"});
    EXPECT_EQ(scratch.read("aXbY.bin"), "xyz") << "the name must not be expanded";
}

TEST_F(ToolTest, EmptyNameFailsInTheOpen) {
    ToolResult r = scratch.run({{""}, "00000000:41\n"});
    EXPECT_EQ(r.err, expect::allocating() + expect::open_failed("", ENOENT));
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
    EXPECT_EQ(r.err, success_messages(long_path, 1));
    EXPECT_EQ(r.out, expect::normal_end());
    EXPECT_EQ(scratch.read(long_path), "xyA");

    // A single name the OS refuses fails in the open with the OS's code, shown whole.
    std::string too_long(300, 'n');
    r = scratch.run({{too_long}, "00000000:41\n"});
    EXPECT_EQ(r.err, expect::allocating() + expect::open_failed(too_long, ENAMETOOLONG));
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
    const std::string tail = pattern_bytes(4096);
    make_sparse("long.bin", IMAGE_CAPACITY + tail.size(), IMAGE_CAPACITY - 2, "ab" + tail);
    ToolResult r = scratch.run({{"long.bin"}, "00000000:41\n091BA758:42\n"});
    EXPECT_EQ(r.err, success_messages("long.bin", 2));
    EXPECT_EQ(r.out, expect::normal_end());
    EXPECT_EQ(fs::file_size(scratch.path("long.bin")), IMAGE_CAPACITY + tail.size());
    EXPECT_EQ(read_at("long.bin", 0, 1), "A");
    EXPECT_EQ(read_at("long.bin", IMAGE_CAPACITY - 2, 2 + tail.size()), "Bb" + tail);
}

// An interrupt that arrives during the rewrite waits until the file is
// written whole, then ends the tool by its default action. The target is a
// FIFO so the test can hold the tool inside the rewrite: its open for writing
// waits until the test opens the other end.
TEST_F(ToolTest, InterruptDuringTheRewriteWaitsForTheWholeWrite) {
    const std::string original = "0123456789";
    ASSERT_EQ(mkfifo(scratch.path("pipe").c_str(), 0644), 0);
    ToolRun run{{"pipe"}, "00000000:41\n00000009:42\n"};
    RunningTool tool = scratch.start(run);

    // Feed the load through the FIFO.
    int feed = open(scratch.path("pipe").c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    ASSERT_EQ(write(feed, original.data(), original.size()), static_cast<ssize_t>(original.size()));
    close(feed);

    // The count message comes once interrupts are held; then interrupt the tool.
    const std::string held = nothing_applied_messages("pipe") + expect::rewrite_count(2);
    for (int i = 0; i < 1000 && read_file(tool.err_path).size() < held.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(read_file(tool.err_path), held);
    ASSERT_EQ(kill(tool.pid, SIGINT), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(waitpid(tool.pid, nullptr, WNOHANG), 0) << "the interrupt ended the tool inside the rewrite";

    int drain = open(scratch.path("pipe").c_str(), O_RDONLY);
    ASSERT_GE(drain, 0);
    std::string written;
    char buffer[64];
    for (ssize_t n; (n = read(drain, buffer, sizeof buffer)) > 0;) {
        written.append(buffer, static_cast<std::size_t>(n));
    }
    close(drain);
    ToolResult r = scratch.finish(tool);

    EXPECT_EQ(written, "A12345678B") << "the whole image is written before the interrupt acts";
    EXPECT_EQ(r.signal, SIGINT);
    EXPECT_EQ(r.err, success_messages("pipe", 2));
    EXPECT_EQ(r.out, "") << "an interrupt ends the run without a status line";
}

}  // namespace
