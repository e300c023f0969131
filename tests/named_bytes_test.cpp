// The rewrite writes the bytes that patch lines name and no other, then waits
// until the system has them on its disk. Another program's byte, written by
// any path the version cannot see (a store through a shared mapping, a disk
// written during the load or through a second device node), stays beside the
// run's own; a write while the run's message waits on a full pipe refuses
// the rewrite, as one before the reopen does; a page is read back only when
// it holds many named bytes itself, and a read-back cut short by another
// program's truncation writes back only what it read; a sparse file keeps
// its holes; a writeback failure, of a file or of a disk at its sync, ends
// the run abnormally; a file of an overlayfs lower layer is patched on the
// first run, whatever the copy-up changes besides its bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "page_runs.h"
#include "tool_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace harness;

constexpr std::size_t PAGE = 4096;

// Where the other program writes its byte, and the byte it writes: between
// bytes that the patches below name, in the same page.
constexpr std::size_t OTHER_OFFSET = 0x18;
constexpr char OTHER_BYTE = '\x77';

struct Patch {
    std::size_t offset;
    char value;
};

// `runs` separate runs of one named byte each, from `first` in its page,
// valued from `value` up; page_runs::READ_BACK of them make a page that is
// read back.
std::vector<Patch> runs_from(std::size_t first, std::size_t runs, char value) {
    std::vector<Patch> patches;
    for (std::size_t offset : page_runs::offsets_of_runs(first, runs)) {
        patches.push_back({offset, value++});
    }
    return patches;
}

std::vector<Patch> joined(std::vector<Patch> first, const std::vector<Patch>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The run's own bytes. One line is written by a write of its own; a page of
// enough runs of named bytes, on either side of the other program's byte, is
// read back by the rewrite and written whole, its named bytes laid over what
// the file holds then.
struct Shape {
    std::string label;
    std::vector<Patch> patches;
};

void PrintTo(const Shape& shape, std::ostream* os) { *os << shape.label; }

const std::vector<Shape> SHAPES = {
    {"OneLine", {{0x17, '\x22'}}},
    {"PageReadBack", runs_from(OTHER_OFFSET - 1, page_runs::READ_BACK, '\x22')},
};

std::string input_of(const std::vector<Patch>& patches) {
    std::string input;
    for (const Patch& p : patches) {
        char line[32];
        std::snprintf(line, sizeof line, "%08zX:%02X\n", p.offset, static_cast<unsigned char>(p.value));
        input += line;
    }
    return input;
}

std::string with(std::string bytes, const std::vector<Patch>& patches) {
    for (const Patch& p : patches) {
        bytes.at(p.offset) = p.value;
    }
    return bytes;
}

void write_byte_at(const std::string& path, std::size_t offset, char value) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << "cannot open " << path << ": " << std::strerror(errno);
    EXPECT_EQ(pwrite(fd, &value, 1, static_cast<off_t>(offset)), 1) << std::strerror(errno);
    close(fd);
}

// Fills the filesystem at `store` so that no new page fits on it.
void fill_up(const std::string& store) {
    int fd = open((store + "/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string chunk(1 << 20, 'F');
    for (std::size_t size : {chunk.size(), PAGE}) {
        while (write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
        }
    }
    ASSERT_EQ(errno, ENOSPC) << std::strerror(errno);
    close(fd);
}

class NamedBytes : public testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);  // the test writes into pipes whose reader may be gone
    }

    Scratch scratch;
};

// ---------------------------------------------------------------------------
// Another program writes a byte that no line names, by a path that leaves the
// file's version as it was loaded, or after the last check of it: the byte
// stays, and every named byte lands.

class OtherWriter : public NamedBytes, public testing::WithParamInterface<Shape> {
protected:
    void SetUp() override {
        NamedBytes::SetUp();
        original = distinct_bytes(3 * PAGE);
        scratch.write("t.bin", original);
        set_times(scratch.path("t.bin"), {OLD_TIME, 0}, {OLD_TIME, 0});
    }

    std::string original;
};

// A store through a shared mapping into a page that an earlier store has
// already made writable changes neither the modification nor the change time:
// the system stamps a page's first store only (and on tmpfs none).
TEST_P(OtherWriter, StoreThroughASharedMappingIsKept) {
    const Shape& shape = GetParam();
    const std::string path = scratch.path("t.bin");
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    void* mapped = mmap(nullptr, original.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(mapped, MAP_FAILED) << std::strerror(errno);
    auto* bytes = static_cast<char*>(mapped);
    // The first store, before the load: the load sees it.
    bytes[0x800] = 'A';
    const struct stat before = stat_of(path);

    HeldRun held = scratch.start_held("t.bin");
    bytes[OTHER_OFFSET] = OTHER_BYTE;
    const struct stat after = stat_of(path);
    if (after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
        // The system wrote the page out between the two stores, so the
        // second was stamped after all; with the time put back it is again
        // a store that nothing can see.
        set_times(path, {0, UTIME_OMIT}, before.st_mtim);
    }
    ToolResult r = scratch.feed_and_finish(held, input_of(shape.patches));
    munmap(mapped, original.size());
    close(fd);

    EXPECT_EQ(r.err, written_messages("t.bin", static_cast<int>(shape.patches.size())));
    EXPECT_EQ(r.out, expect::normal_end());
    EXPECT_EQ(r.exit_status, 0);
    std::string expected = with(original, shape.patches);
    expected[0x800] = 'A';
    expected[OTHER_OFFSET] = OTHER_BYTE;
    EXPECT_TRUE(same_bytes(scratch.read("t.bin"), expected))
        << "the stored byte must stay and the run's bytes land";
}

// `… ファイルに書き込んでいます。` comes after the reopen's check of the version
// and before the first write: while it waits on a full pipe, another program
// writes a byte in the usual way, with a new modification time. The version
// is checked again before the first write, so the rewrite is refused as it
// would be after a write before the reopen, and nothing of it is written.
TEST_P(OtherWriter, WriteWhileTheWritingMessageWaitsRefusesTheRewrite) {
    if (tool_is_windows()) {
        GTEST_SKIP() << "the test sees the tool blocked in its message through Linux's record of its system calls, "
                        "which does not show where a program under Wine is";
    }
    const Shape& shape = GetParam();
    const int count = static_cast<int>(shape.patches.size());
    ErrorStreamPipe errors;
    RunningTool tool;
    const std::string filler = scratch.start_blocked_on_a_message({{"t.bin"}, ""}, input_of(shape.patches),
                                                                  expect::rewrite_count(count).size(), errors, tool);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(same_bytes(scratch.read("t.bin"), original)) << "the tool wrote before it announced the write";
    write_byte_at(scratch.path("t.bin"), OTHER_OFFSET, OTHER_BYTE);

    const std::string written = errors.drain_to_end();
    ToolResult r = scratch.finish(tool);
    EXPECT_EQ(written, filler + expect::rewrite_count(count) + expect::writing("t.bin") +
                           expect::write_failed("t.bin", ESTALE))
        << "a write while the message waited must refuse the rewrite with the replaced-file code";
    EXPECT_EQ(r.out, expect::abnormal_end());
    EXPECT_EQ(r.exit_status, 1);
    std::string expected = original;
    expected[OTHER_OFFSET] = OTHER_BYTE;
    EXPECT_TRUE(same_bytes(scratch.read("t.bin"), expected))
        << "the file must stay as the other program left it, with none of the run's bytes";
}

INSTANTIATE_TEST_SUITE_P(Shapes, OtherWriter, testing::ValuesIn(SHAPES),
                         [](const testing::TestParamInfo<Shape>& row) { return row.param.label; });

// A line that gives a byte the value it had at the load still names it, and
// a named byte is written whatever its value: another program's byte there,
// written with its times put back, gives way to the line's.
TEST_F(NamedBytes, LineWithTheLoadedValueIsStillWritten) {
    const std::string original = distinct_bytes(64);
    const std::string path = scratch.path("t.bin");
    scratch.write("t.bin", original);
    set_times(path, {OLD_TIME, 0}, {OLD_TIME, 0});
    HeldRun held = scratch.start_held("t.bin");
    write_byte_at(path, OTHER_OFFSET, OTHER_BYTE);
    set_times(path, {OLD_TIME, 0}, {OLD_TIME, 0});
    ToolResult r = scratch.feed_and_finish(held, input_of({{OTHER_OFFSET, original[OTHER_OFFSET]}}));
    EXPECT_EQ(r.err, written_messages("t.bin", 1));
    EXPECT_EQ(r.out, expect::normal_end());
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(same_bytes(scratch.read("t.bin"), original)) << "the line's value must be written over the other's";
}

// Another program cuts the file short while the run is inside its writes,
// after every check of its version: strace stops the tool right after its
// first write (page 0's one named byte, written apart), and the file is cut
// in the middle of page 1, whose runs of named bytes make the rewrite read it
// back. The read-back gets only what is left of the page, and only
// that is written back: the file keeps the length it was cut to, with the
// named bytes that lie inside it. A named byte past the cut is still written,
// by a write of its own, and the file grows back to reach it (a hole before
// it), as a write there by any program would make it.
struct CutRow {
    std::string label;
    std::vector<Patch> patches;
};

void PrintTo(const CutRow& row, std::ostream* os) { *os << row.label; }

class ReadBackCutShort : public NamedBytes, public testing::WithParamInterface<CutRow> {};

TEST_P(ReadBackCutShort, WritesBackOnlyWhatItReadAndEveryNamedByteBeyond) {
    if (const std::string why = why_strace_cannot_run_the_tool(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::vector<Patch>& patches = GetParam().patches;
    const std::string original = distinct_bytes(2 * PAGE);
    constexpr std::size_t CUT = PAGE + PAGE / 2;
    const std::string path = scratch.path("t.bin");
    scratch.write("t.bin", original);
    ToolRun run{{"t.bin"}, input_of(patches)};
    run.wrapper = pause_after_first_write(std::chrono::seconds(1));
    RunningTool tool = scratch.start(run);

    bool first_written = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!first_written && std::chrono::steady_clock::now() < give_up && !has_ended(tool.pid)) {
        first_written = scratch.read("t.bin").at(0) == patches.front().value;
        if (!first_written) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ASSERT_TRUE(first_written) << "the tool did not come to its first write";
    ASSERT_EQ(scratch.read("t.bin").substr(PAGE), original.substr(PAGE))
        << "the tool had read page 1 back before the cut: this machine is slower than the pause";
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(CUT)), 0) << std::strerror(errno);
    ToolResult r = scratch.finish(tool);

    EXPECT_EQ(r.err, written_messages("t.bin", static_cast<int>(patches.size())));
    EXPECT_EQ(r.out, expect::normal_end());
    EXPECT_EQ(r.exit_status, 0);
    std::string expected = with(original, patches).substr(0, CUT);
    for (const Patch& p : patches) {
        if (p.offset >= expected.size()) {
            expected.resize(p.offset + 1, '\0');
            expected[p.offset] = p.value;
        }
    }
    EXPECT_TRUE(same_bytes(scratch.read("t.bin"), expected))
        << "the file must keep the length it was cut to, with the named bytes inside it, and grow to reach "
           "any named byte past it";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReadBackCutShort,
    testing::Values(CutRow{"EveryNamedByteInsideTheCut",
                           joined({{0x0000, '\x11'}}, runs_from(0x1010, page_runs::READ_BACK, '\x21'))},
                    // One of the runs that make page 1 read back lies past the cut.
                    CutRow{"NamedBytePastTheCut",
                           joined(joined({{0x0000, '\x11'}}, runs_from(0x1010, page_runs::READ_BACK - 1, '\x21')),
                                  {{0x1F00, '\x25'}})}),
    [](const testing::TestParamInfo<CutRow>& row) { return row.param.label; });

// ---------------------------------------------------------------------------
// A page is read back and written whole only when it holds many runs of named
// bytes itself. Beside a dense page 0, pages 1 to 15 with one line each are
// written byte by byte: the tool's reads and writes, as strace records them,
// never cover more than the one named byte there, so another program's byte
// on those pages can never be read back and written over.

struct PositionedCall {
    std::string call;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
};

// The pread64 and pwrite64 calls in a log of `strace -s 0`, such as
// `pwrite64(4, ""..., 4096, 0) = 4096`: the last two arguments are the size
// and the offset.
std::vector<PositionedCall> positioned_calls(const std::string& log) {
    static const std::regex CALL(R"(^(pread64|pwrite64)\(.*, ([0-9]+), ([0-9]+)\) +=)");
    std::vector<PositionedCall> calls;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, CALL)) {
            calls.push_back({m[1].str(), std::stoull(m[2].str()), std::stoull(m[3].str())});
        }
    }
    return calls;
}

TEST_F(NamedBytes, SparsePagesBesideADensePageAreNotReadBack) {
    if (const std::string why = why_strace_cannot_run_the_tool(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string original = distinct_bytes(16 * PAGE);
    scratch.write("t.bin", original);
    std::vector<Patch> patches;
    for (std::size_t offset : page_runs::offsets_of_runs(0, page_runs::READ_BACK, 3)) {
        patches.push_back({offset, '\x41'});
    }
    for (std::size_t page = 1; page < 16; ++page) {
        patches.push_back({page * PAGE + 5, '\x42'});
    }
    const std::string log = scratch.dir() + "/calls.log";
    ToolRun run{{"t.bin"}, input_of(patches)};
    run.wrapper = {"strace", "-qq", "-s", "0", "-o", log, "-e", "trace=pread64,pwrite64", "--"};
    ToolResult r = scratch.run(run);
    EXPECT_EQ(r.err, written_messages("t.bin", static_cast<int>(patches.size())));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(same_bytes(scratch.read("t.bin"), with(original, patches)));

    const std::vector<PositionedCall> calls = positioned_calls(read_file(log));
    ASSERT_FALSE(calls.empty()) << "strace recorded no pread64 or pwrite64 of the tool";
    std::size_t single_bytes = 0;
    for (const PositionedCall& c : calls) {
        if (c.offset + c.size > PAGE) {
            EXPECT_EQ(c.size, 1u) << c.call << " of " << c.size << " bytes at " << c.offset
                                  << " reaches past the dense page: a sparse page was read back with it";
            single_bytes += c.size == 1 ? 1 : 0;
        }
    }
    EXPECT_EQ(single_bytes, 15u) << "each sparse page must get exactly one write of its one named byte";
}

// ---------------------------------------------------------------------------
// A disk. Its version is taken after the load (a device's writer may act
// while it is read), and a second device node for the same disk, as in a
// container's /dev, is another file with a version of its own: neither write
// shows, and neither may be undone.

class DiskWriter : public NamedBytes, public testing::WithParamInterface<Shape> {
protected:
    void SetUp() override {
        NamedBytes::SetUp();
        if (tool_is_windows()) {
            GTEST_SKIP() << "a loop device is a Linux disk";
        }
        if (geteuid() != 0) {
            GTEST_SKIP() << "attaching a loop device needs root";
        }
        image = scratch.dir() + "/disk.img";
        original = distinct_bytes(1 << 20);
        write_file(image, original);
        device = attach_loop_device(image);
        if (device.empty()) {
            GTEST_SKIP() << "no loop device can be attached here (no /dev/loop-control, or not permitted)";
        }
    }

    void TearDown() override {
        if (!device.empty()) {
            static_cast<void>(shell("losetup --detach " + device + " 2>/dev/null"));
        }
    }

    // The disk's bytes as a new reader of the device sees them now.
    std::string disk_bytes() const { return read_file(device); }

    void expect_patched_with_the_other_byte(const ToolResult& r, const Shape& shape) {
        EXPECT_EQ(r.err, written_messages(device, static_cast<int>(shape.patches.size())));
        EXPECT_EQ(r.out, expect::normal_end());
        EXPECT_EQ(r.exit_status, 0);
        std::string expected = with(original, shape.patches);
        expected[OTHER_OFFSET] = OTHER_BYTE;
        EXPECT_TRUE(same_bytes(disk_bytes(), expected)) << "the other writer's byte must stay and the run's land";
    }

    std::string image;
    std::string device;
    std::string original;
};

TEST_P(DiskWriter, WriteThroughASecondDeviceNodeIsKept) {
    const Shape& shape = GetParam();
    const struct stat disk = stat_of(device);
    const std::string second = scratch.dir() + "/second-node";
    ASSERT_EQ(mknod(second.c_str(), S_IFBLK | 0600, disk.st_rdev), 0)
        << "cannot make a second node for " << device << ": " << std::strerror(errno);
    HeldRun held = scratch.start_held(device);
    write_byte_at(second, OTHER_OFFSET, OTHER_BYTE);
    ToolResult r = scratch.feed_and_finish(held, input_of(shape.patches));
    expect_patched_with_the_other_byte(r, shape);
}

// Through the very node the tool opened, another program's write gives the
// node a new modification time, which the version shows. A disk is never
// compared byte for byte, since the named bytes are left out of any
// comparison: dd writing one byte at a named offset refuses the rewrite, and
// the other program's byte is kept, not overwritten by the line's.
TEST_P(DiskWriter, WriteThroughTheSameNodeRefusesTheRewrite) {
    const Shape& shape = GetParam();
    const struct stat before = stat_of(device);
    HeldRun held = scratch.start_held(device);
    ASSERT_TRUE(shell("printf '\\167' | dd of=" + device + " bs=1 seek=" + std::to_string(0x17) +
                      " count=1 conv=notrunc status=none"))
        << "dd (coreutils) is missing or failed";
    const struct stat after = stat_of(device);
    ASSERT_FALSE(after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec)
        << "the write through the node left its modification time as it was, so nothing can show it";
    ToolResult r = scratch.feed_and_finish(held, input_of(shape.patches));
    EXPECT_EQ(r.err, expect::loaded(device) + expect::rewrite_count(static_cast<int>(shape.patches.size())) +
                         expect::open_failed(device, ESTALE))
        << "a write through the node after the load must refuse the rewrite";
    EXPECT_EQ(r.out, expect::abnormal_end());
    EXPECT_EQ(r.exit_status, 1);
    std::string expected = original;
    expected[0x17] = '\x77';
    EXPECT_TRUE(same_bytes(disk_bytes(), expected)) << "the other program's byte must stay, and none of the run's land";
}

// strace holds the tool for a while right after the read that loads the disk
// (its first read), before it takes the disk's version; the test writes the
// disk through its own node meanwhile, as dd would.
TEST_P(DiskWriter, WriteDuringTheLoadIsKept) {
    if (QUORVANE_UNDER_EMULATION != 0) {
        GTEST_SKIP() << "under emulation strace would hold the emulator's reads, not the tool's";
    }
    if (QUORVANE_UNDER_SANITIZER != 0 || std::getenv("QUORVANE_TOOL_WRAPPER") != nullptr) {
        GTEST_SKIP() << "the first read traced would be the sanitizer's or the wrapper's, not the load's";
    }
    if (!shell("strace -qq -o /dev/null true >/dev/null 2>&1")) {
        GTEST_SKIP() << "strace is missing or cannot trace a child here (Debian strace)";
    }
    const Shape& shape = GetParam();
    int input[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    ToolRun run{{device}, ""};
    run.wrapper = {"strace", "-qq", "-o", "/dev/null", "-e", "trace=read", "-e",
                   "inject=read:delay_exit=3000000:when=1", "--"};
    const int input_end = input[0];
    run.before_exec = [input_end] {
        if (dup2(input_end, 0) < 0) {
            child_step_failed("cannot put the patch pipe on standard input");
        }
    };
    RunningTool tracer = scratch.start(run);
    close(input[0]);

    // The tool is strace's child; it has loaded the disk once its reads
    // have counted the disk's bytes.
    bool loaded = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!loaded && std::chrono::steady_clock::now() < give_up && !has_ended(tracer.pid)) {
        std::string children;
        try {
            children = read_file("/proc/" + std::to_string(tracer.pid) + "/task/" + std::to_string(tracer.pid) +
                                 "/children");
        } catch (const std::runtime_error&) {
        }
        std::istringstream pids(children);
        std::string tool;
        std::string io;
        if (pids >> tool) {
            try {
                io = read_file("/proc/" + tool + "/io");
            } catch (const std::runtime_error&) {
            }
        }
        const std::size_t at = io.find("rchar: ");
        loaded = at != std::string::npos && std::stoull(io.substr(at + 7)) >= original.size();
        if (!loaded) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (!loaded) {
        close(input[1]);
    }
    ASSERT_TRUE(loaded) << "the tool did not come to read the disk";
    write_byte_at(device, OTHER_OFFSET, OTHER_BYTE);
    const std::string before_version = expect::allocating() + expect::reading(device);
    const std::string err_now = read_file(tracer.err_path);
    if (err_now != before_version) {
        close(input[1]);
    }
    ASSERT_EQ(err_now, before_version) << "the write came after the load had ended: the 3 s that strace held the "
                                          "tool after its read did not suffice on this machine";

    const std::string waiting = expect::loaded(device);
    const bool reached_patch_stage = await_file(tracer.err_path, waiting.size(), std::chrono::minutes(1)) == waiting;
    write_all(input[1], input_of(shape.patches));
    close(input[1]);
    ToolResult r = scratch.finish(tracer);
    ASSERT_TRUE(reached_patch_stage) << r.err;
    expect_patched_with_the_other_byte(r, shape);
}

INSTANTIATE_TEST_SUITE_P(Shapes, DiskWriter, testing::ValuesIn(SHAPES),
                         [](const testing::TestParamInfo<Shape>& row) { return row.param.label; });

// ---------------------------------------------------------------------------
// What the rewrite leaves besides the bytes.

// One byte patched in the middle of a 100 MiB file that is all hole takes one
// page of disk (two where the filesystem's block straddles), not 100 MiB.
TEST_F(NamedBytes, SparseFileKeepsItsHoles) {
    constexpr std::uint64_t SIZE = 100ULL << 20;
    const std::string path = scratch.path("sparse.bin");
    write_file(path, "");
    fs::resize_file(path, SIZE);
    const struct stat before = stat_of(path);
    if (static_cast<std::uint64_t>(before.st_blocks) * 512 >= SIZE / 2) {
        GTEST_SKIP() << "the scratch folder's filesystem keeps no holes";
    }
    ToolResult r = scratch.run({{"sparse.bin"}, "03200000:41\n"});
    EXPECT_EQ(r.err, written_messages("sparse.bin", 1));
    EXPECT_EQ(r.out, expect::normal_end());
    EXPECT_EQ(r.exit_status, 0);

    const struct stat after = stat_of(path);
    EXPECT_EQ(static_cast<std::uint64_t>(after.st_size), SIZE);
    const auto grown = (static_cast<std::int64_t>(after.st_blocks) - static_cast<std::int64_t>(before.st_blocks)) * 512;
    EXPECT_LE(grown, 8192) << "one patched byte took " << grown << " bytes of disk";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char around[3] = {};
    EXPECT_EQ(pread(fd, around, 3, 0x3200000 - 1), 3);
    close(fd);
    EXPECT_EQ(std::string(around, 3), std::string("\0A\0", 3));
}

// A rewrite always gives the file a new modification time, as a write of its
// bytes would, also when it changes no byte: every line lies past the end of
// the file, or names the value already there. Each line still counts.
struct TimeRow {
    std::string label;
    std::vector<std::size_t> same_value;  // offsets given the value already there
    std::string past_the_end;             // lines for offsets past the end
    int count;
};

void PrintTo(const TimeRow& row, std::ostream* os) { *os << row.label; }

class RewriteTime : public NamedBytes, public testing::WithParamInterface<TimeRow> {};

TEST_P(RewriteTime, ModificationTimeChangesThoughNoByteDoes) {
    const TimeRow& row = GetParam();
    const std::string original = distinct_bytes(16);
    scratch.write("t.bin", original);
    set_times(scratch.path("t.bin"), {OLD_TIME, 0}, {OLD_TIME, 0});
    std::vector<Patch> unchanged;
    for (std::size_t offset : row.same_value) {
        unchanged.push_back({offset, original.at(offset)});
    }
    ToolResult r = scratch.run({{"t.bin"}, input_of(unchanged) + row.past_the_end});
    EXPECT_EQ(r.err, written_messages("t.bin", row.count));
    EXPECT_EQ(r.out, expect::normal_end());
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(same_bytes(scratch.read("t.bin"), original));
    EXPECT_NE(stat_of(scratch.path("t.bin")).st_mtim.tv_sec, OLD_TIME) << "the rewrite left the old time";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RewriteTime,
    // A file of 16 bytes: its last page holds offsets 0x10 to 0xFFF too.
    testing::Values(TimeRow{"PastTheEndInTheLastPage", {}, "00000010:41\n00000FFF:42\n", 2},
                    TimeRow{"PastTheLastPage", {}, "00001000:42\n", 1},
                    TimeRow{"ValueAlreadyThere", {5}, "", 1},
                    TimeRow{"ValueAlreadyThereAndPastTheEnd", {0, 15}, "00000010:41\n", 3}),
    [](const testing::TestParamInfo<TimeRow>& row) { return row.param.label; });

// ---------------------------------------------------------------------------
// Mounts of the test's own (Linux, root), each undone on every path.

class Mounts : public NamedBytes {
protected:
    void SetUp() override {
        NamedBytes::SetUp();
        if (tool_is_windows()) {
            GTEST_SKIP() << "these rows mount Linux filesystems for the Linux build; what Wine's calls make of "
                            "their failures is Wine's";
        }
        if (geteuid() != 0) {
            GTEST_SKIP() << "mounting needs root";
        }
    }

    void TearDown() override {
        for (auto it = mounted.rbegin(); it != mounted.rend(); ++it) {
            if (it->rfind("/dev/", 0) == 0) {
                static_cast<void>(shell("losetup --detach " + *it + " 2>/dev/null"));
            } else if (umount2(it->c_str(), 0) != 0) {
                umount2(it->c_str(), MNT_DETACH);
            }
        }
        mounted.clear();
    }

    // Attaches `image` as a loop device, which TearDown detaches, and when
    // `mkfs_options` is given makes ext4 on it with them; returns why it
    // could not, or nothing.
    std::string attach_disk(const std::string& image, std::string& device, const char* mkfs_options = nullptr) {
        device = attach_loop_device(image);
        if (device.empty()) {
            return "no loop device can be attached here (no /dev/loop-control, or not permitted)";
        }
        mounted.push_back(device);
        if (mkfs_options != nullptr &&
            !shell(std::string("mkfs.ext4 -q -F ") + mkfs_options + " " + device + " >/dev/null 2>&1")) {
            return "mkfs.ext4 (Debian e2fsprogs) is missing or failed";
        }
        return "";
    }

    // Mounts and remembers the mount for TearDown; returns why it failed, or nothing.
    std::string mount_on(const std::string& source, const std::string& target, const char* type,
                         const std::string& options) {
        fs::create_directories(target);
        if (mount(source.c_str(), target.c_str(), type, 0, options.c_str()) != 0) {
            return std::string("cannot mount ") + type + " here: " + std::strerror(errno);
        }
        mounted.push_back(target);
        return "";
    }

    // Everything set up here is undone in reverse order: unmounted, or a
    // loop device (a name under /dev) detached.
    std::vector<std::string> mounted;
};

// A thin store: a disk image that only promises its room. The disk is a
// sparse 256 MiB image on a 24 MiB tmpfs, holding ext4 without a journal, and
// the file's extents are reserved but unwritten; with the tmpfs full, the
// patched pages cannot be stored, which shows only when they are written out.
TEST_F(Mounts, WritebackFailureOnAThinStoreEndsAbnormally) {
    const std::string store = scratch.dir() + "/store";
    if (std::string why = mount_on("tmpfs", store, "tmpfs", "size=24m"); !why.empty()) {
        GTEST_SKIP() << why;
    }
    write_file(store + "/disk.img", "");
    fs::resize_file(store + "/disk.img", 256ULL << 20);
    std::string device;
    if (std::string why = attach_disk(store + "/disk.img", device, "-O ^has_journal"); !why.empty()) {
        GTEST_SKIP() << why;
    }
    // noinit_itable: no background zeroing of inode tables, which would take
    // the store's room on its own schedule.
    if (std::string why = mount_on(device, scratch.dir() + "/mnt", "ext4", "noinit_itable"); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string rom = scratch.dir() + "/mnt/rom.bin";
    {
        int fd = open(rom.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(posix_fallocate(fd, 0, 64 << 20), 0);
        // The file's reservation is on the store before the store fills.
        ASSERT_EQ(syncfs(fd), 0) << std::strerror(errno);
        close(fd);
    }
    ASSERT_NO_FATAL_FAILURE(fill_up(store));

    ToolResult r = scratch.run({{"mnt/rom.bin"}, "03FFFFF0:41\n00000010:42\n"});
    const std::string head = written_messages("mnt/rom.bin", 2);
    EXPECT_TRUE(r.err == head + expect::write_failed("mnt/rom.bin", ENOSPC) ||
                r.err == head + expect::write_failed("mnt/rom.bin", EIO))
        << "expected the write to fail with code 28 or 5; the tool wrote:\n"
        << r.err;
    EXPECT_EQ(r.out, expect::abnormal_end());
    EXPECT_EQ(r.exit_status, 1);
}

// A disk that keeps a write only once it is written out: a loop device over
// a sparse image on a full 8 MiB tmpfs. The tool's write lands in the disk's
// cache; its sync writes the page out into the image's hole, which the tmpfs
// has no room to fill, and fails: code 5 from a kernel that writes a disk's
// cache out through buffer heads (the usual build), which report every lost
// page so, or the store's own 28 from one built without them. Without the
// sync the run would end normally and the byte never reach the image.
TEST_F(Mounts, DiskWhoseWriteOutFailsAtTheSyncEndsAbnormally) {
    const std::string store = scratch.dir() + "/store";
    if (std::string why = mount_on("tmpfs", store, "tmpfs", "size=8m"); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string image = store + "/disk.img";
    write_file(image, "");
    fs::resize_file(image, 33ULL << 20);
    ASSERT_NO_FATAL_FAILURE(fill_up(store));
    std::string device;
    if (std::string why = attach_disk(image, device); !why.empty()) {
        GTEST_SKIP() << why;
    }

    ToolResult r = scratch.run({{device}, "02000000:41\n"});
    const std::string head = written_messages(device, 1);
    EXPECT_TRUE(r.err == head + expect::write_failed(device, EIO) ||
                r.err == head + expect::write_failed(device, ENOSPC))
        << "expected the sync to fail with code 5 or 28; the tool wrote:\n"
        << r.err;
    EXPECT_EQ(r.out, expect::abnormal_end());
    EXPECT_EQ(r.exit_status, 1);
    int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    char stored = 'x';
    EXPECT_EQ(pread(fd, &stored, 1, 0x2000000), 1);
    close(fd);
    EXPECT_EQ(stored, '\0') << "the byte reached the image after all, so the sync had nothing to fail on";
}

// overlayfs, the filesystem of every container started from an image: the
// tool's reopen for writing copies a lower layer's file up to the upper layer,
// a new inode with its own change time. Some copy-ups change more than that,
// and the bytes are then compared with the loaded image: a lower file with
// two hard links gets another inode number (no index=on); with metacopy=on
// a chmod copies up the metadata alone, and the reopen's data copy-up gives
// a new modification time; an upper layer that keeps whole seconds (ext4
// with 128-byte inodes) over a lower one that keeps nanoseconds cuts the
// time. Each first run patches; the lower layer keeps its bytes.
struct OverlaySetUp {
    std::string label;
    std::string options;        // mount options beyond the layers
    bool second_link = false;   // the lower file has a second hard link
    bool chmod_first = false;   // the merged file's permissions are changed before the run
    bool whole_second_upper = false;
};

void PrintTo(const OverlaySetUp& row, std::ostream* os) { *os << row.label; }

class OverlayCopyUp : public Mounts, public testing::WithParamInterface<OverlaySetUp> {};

TEST_P(OverlayCopyUp, LowerLayerFileIsPatchedOnTheFirstRun) {
    const OverlaySetUp& row = GetParam();
    const std::string layers = scratch.dir() + "/layers";
    if (std::string why = mount_on("tmpfs", layers, "tmpfs", "size=48m"); !why.empty()) {
        GTEST_SKIP() << why;
    }
    fs::create_directories(layers + "/lower");
    std::string upper_fs = layers;
    if (row.whole_second_upper) {
        write_file(layers + "/upper.img", "");
        fs::resize_file(layers + "/upper.img", 32ULL << 20);
        std::string device;
        if (std::string why = attach_disk(layers + "/upper.img", device, "-I 128"); !why.empty()) {
            GTEST_SKIP() << why;
        }
        upper_fs = scratch.dir() + "/upperfs";
        if (std::string why = mount_on(device, upper_fs, "ext4", ""); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }
    fs::create_directories(upper_fs + "/upper");
    fs::create_directories(upper_fs + "/work");
    const std::string original = distinct_bytes(2 * PAGE);
    write_file(layers + "/lower/t.bin", original);
    // A time with nanoseconds, which a layer that keeps whole seconds cannot hold.
    set_times(layers + "/lower/t.bin", {OLD_TIME, 123456789}, {OLD_TIME, 123456789});
    if (row.second_link) {
        fs::create_hard_link(layers + "/lower/t.bin", layers + "/lower/t.link");
    }
    std::string options =
        "lowerdir=" + layers + "/lower,upperdir=" + upper_fs + "/upper,workdir=" + upper_fs + "/work" + row.options;
    if (std::string why = mount_on("overlay", scratch.dir() + "/merged", "overlay", options); !why.empty()) {
        GTEST_SKIP() << why;
    }
    if (row.chmod_first) {
        ASSERT_EQ(chmod(scratch.path("merged/t.bin").c_str(), 0600), 0) << std::strerror(errno);
    }
    const std::vector<Patch> patches = {{0x17, '\x22'}, {0x1001, '\x33'}};
    ToolResult r = scratch.run({{"merged/t.bin"}, input_of(patches)});
    EXPECT_EQ(r.err, written_messages("merged/t.bin", 2)) << "the copy-up changed no byte, so the run must not refuse";
    EXPECT_EQ(r.out, expect::normal_end());
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(same_bytes(scratch.read("merged/t.bin"), with(original, patches)));
    EXPECT_TRUE(same_bytes(read_file(layers + "/lower/t.bin"), original)) << "the lower layer changed";
}

INSTANTIATE_TEST_SUITE_P(SetUps, OverlayCopyUp,
                         testing::Values(OverlaySetUp{"PlainCopyUp", ""},
                                         OverlaySetUp{"LowerFileWithTwoHardLinks", ",index=off", true},
                                         OverlaySetUp{"MetacopyAfterAChmod", ",metacopy=on", false, true},
                                         OverlaySetUp{"UpperLayerKeepsWholeSeconds", "", false, false, true}),
                         [](const testing::TestParamInfo<OverlaySetUp>& row) { return row.param.label; });

// A copy-up while the tool loads the file (strace holds the load's last
// read): another program's chmod copies the file up to an upper layer that
// keeps whole seconds (ext4 with 128-byte inodes), which cuts its time, and
// the load then finds another version of the same bytes: the run patches.
// Another program's write through the overlay copies it up as well, with a
// byte of its own: the load fails with the replaced-file code.
struct CopyUpRow {
    std::string label;
    bool writes = false;  // the other program writes a byte; else it changes the permissions
};

void PrintTo(const CopyUpRow& row, std::ostream* os) { *os << row.label; }

class CopyUpDuringTheLoad : public Mounts, public testing::WithParamInterface<CopyUpRow> {};

TEST_P(CopyUpDuringTheLoad, PatchesWhereTheBytesStayed) {
    if (const std::string why = why_strace_cannot_run_the_tool(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const CopyUpRow& row = GetParam();
    const std::string layers = scratch.dir() + "/layers";
    if (std::string why = mount_on("tmpfs", layers, "tmpfs", "size=48m"); !why.empty()) {
        GTEST_SKIP() << why;
    }
    fs::create_directories(layers + "/lower");
    write_file(layers + "/upper.img", "");
    fs::resize_file(layers + "/upper.img", 32ULL << 20);
    std::string device;
    if (std::string why = attach_disk(layers + "/upper.img", device, "-I 128"); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string upper_fs = scratch.dir() + "/upperfs";
    if (std::string why = mount_on(device, upper_fs, "ext4", ""); !why.empty()) {
        GTEST_SKIP() << why;
    }
    fs::create_directories(upper_fs + "/upper");
    fs::create_directories(upper_fs + "/work");
    const std::string original = distinct_bytes(2 * PAGE);
    write_file(layers + "/lower/t.bin", original);
    set_times(layers + "/lower/t.bin", {OLD_TIME, 123456789}, {OLD_TIME, 123456789});
    const std::string options =
        "lowerdir=" + layers + "/lower,upperdir=" + upper_fs + "/upper,workdir=" + upper_fs + "/work";
    if (std::string why = mount_on("overlay", scratch.dir() + "/merged", "overlay", options); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string path = scratch.path("merged/t.bin");
    const std::vector<Patch> patches = {{0x17, '\x22'}};
    ToolRun run{{"merged/t.bin"}, input_of(patches)};
    run.wrapper = hold_second_read(std::chrono::seconds(2));
    RunningTool tool = scratch.start(run);
    const pid_t inside = wrapped_process(tool.pid);
    ASSERT_TRUE(inside > 0 && await_held_in_the_load(inside, original.size(), std::chrono::minutes(1)))
        << "the tool was never held in the read that ends its load";
    std::string now = original;
    if (row.writes) {
        write_byte_at(path, OTHER_OFFSET, OTHER_BYTE);
        now[OTHER_OFFSET] = OTHER_BYTE;
    } else {
        ASSERT_EQ(chmod(path.c_str(), 0600), 0) << std::strerror(errno);
    }
    ASSERT_TRUE(fs::exists(upper_fs + "/upper/t.bin")) << "the other program's change did not copy the file up";
    // Still in the load, and not yet through its check: the check comes
    // before the next message.
    ASSERT_TRUE(await_held_in_the_load(inside, original.size(), std::chrono::seconds(1)) &&
                read_file(tool.err_path) == expect::allocating() + expect::reading("merged/t.bin"))
        << "the load went on before the other program was done: the 2 s that strace held it did not suffice";
    ToolResult r = scratch.finish(tool);
    if (row.writes) {
        EXPECT_EQ(r.err, expect::allocating() + expect::reading("merged/t.bin") +
                             expect::read_failed("merged/t.bin", ESTALE));
        EXPECT_EQ(r.out, expect::nothing_rewritten() + expect::abnormal_end());
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_TRUE(same_bytes(read_file(path), now)) << "the file must stay as the other program left it";
    } else {
        EXPECT_EQ(r.err, written_messages("merged/t.bin", 1)) << "the copy-up changed no byte, so the run must not "
                                                                 "refuse";
        EXPECT_EQ(r.out, expect::normal_end());
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_TRUE(same_bytes(read_file(path), with(now, patches)));
    }
    EXPECT_TRUE(same_bytes(read_file(layers + "/lower/t.bin"), original)) << "the lower layer changed";
}

INSTANTIATE_TEST_SUITE_P(Rows, CopyUpDuringTheLoad,
                         testing::Values(CopyUpRow{"PermissionsChanged", false}, CopyUpRow{"ByteWritten", true}),
                         [](const testing::TestParamInfo<CopyUpRow>& row) { return row.param.label; });

// ---------------------------------------------------------------------------
// 正常終了 promises a patch that outlives a power cut, name and all. A
// container's first run writes a file that overlayfs has just copied up: a
// new file written in the upper layer's work folder and then linked at the
// name, a link that a data sync leaves uncommitted.

// The calls of strace's record that sync a file, in order ("fdatasync",
// "fsync").
std::vector<std::string> sync_calls(const std::string& log) {
    static const std::regex CALL(R"(^(fdatasync|fsync)\()");
    std::vector<std::string> calls;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, CALL)) {
            calls.push_back(m[1].str());
        }
    }
    return calls;
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) {
        text += (text.empty() ? "" : ", ") + word;
    }
    return text.empty() ? "none" : text;
}

class DurableCopyUp : public Mounts {
protected:
    // tmpfs for the lower layer and the upper layer's disk image, ext4 on a
    // loop device over that image as the upper layer (with a journal, and a
    // commit interval far longer than a row, so that only a sync commits),
    // and the overlay on `merged`; the lower file `f` holds `original`.
    std::string set_up(const std::string& original, const std::string& overlay_options = "") {
        layers = scratch.dir() + "/layers";
        if (std::string why = mount_on("tmpfs", layers, "tmpfs", "size=96m"); !why.empty()) {
            return why;
        }
        fs::create_directories(layers + "/lower");
        write_file(layers + "/lower/f", original);
        image = layers + "/upper.img";
        write_file(image, "");
        fs::resize_file(image, 32ULL << 20);
        std::string device;
        if (std::string why = attach_disk(image, device, ""); !why.empty()) {
            return why;
        }
        upper_fs = scratch.dir() + "/upperfs";
        if (std::string why = mount_on(device, upper_fs, "ext4", "commit=600"); !why.empty()) {
            return why;
        }
        fs::create_directories(upper_fs + "/upper");
        fs::create_directories(upper_fs + "/work");
        const std::string options = "lowerdir=" + layers + "/lower,upperdir=" + upper_fs + "/upper,workdir=" +
                                    upper_fs + "/work" + overlay_options;
        return mount_on("overlay", scratch.dir() + "/ov", "overlay", options);
    }

    std::string layers;
    std::string image;
    std::string upper_fs;
};

// The disk as a power cut would leave it: the upper layer's image copied as
// the loop device has received it, before anything unmounts or syncs, then
// mounted on its own (ext4 replays its journal). The copied-up file must be
// in the upper layer, patched.
TEST_F(DurableCopyUp, FirstRunOnAContainersFileSurvivesAPowerCut) {
    const std::string original = distinct_bytes(1 << 20);
    if (std::string why = set_up(original); !why.empty()) {
        GTEST_SKIP() << why;
    }
    ToolResult r = scratch.run({{"ov/f"}, "00000010:41\n"});
    const std::string crashed = layers + "/crashed.img";
    write_file(crashed, read_file(image));
    EXPECT_EQ(r.err, written_messages("ov/f", 1));
    EXPECT_EQ(r.out, expect::normal_end());
    ASSERT_EQ(r.exit_status, 0);

    std::string device;
    if (std::string why = attach_disk(crashed, device); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string after = scratch.dir() + "/after";
    ASSERT_EQ(mount_on(device, after, "ext4", ""), "") << "the disk as the power cut left it does not mount";
    const std::string survivor = after + "/upper/f";
    ASSERT_TRUE(fs::exists(survivor)) << "after the power cut the upper layer holds no f: the copy-up's link "
                                         "at the name was never committed, and the container sees the lower "
                                         "file, unpatched, though the run said 正常終了";
    std::string expected = original;
    expected[0x10] = '\x41';
    EXPECT_TRUE(same_bytes(read_file(survivor), expected)) << "the file that survived the power cut is not patched";
}

// Which sync each file gets: a data sync for a file that has been where it
// is all along (the times can wait, and the sync is the cheaper), a sync of
// the whole file for one on overlayfs and for another file at the name than
// the one first opened. strace records the tool's syncs.
enum class SyncedFile {
    PLAIN_EXT4,         // a file on ext4, untouched by others
    OVERLAY_COPY_UP,    // the overlay's lower file, copied up by the reopen
    OVERLAY_UPPER,      // the overlay's file already in its upper layer
    RENAMED_OVER_EXT4,  // on ext4, a copy of the same bytes renamed over the name while the run is held
};

struct SyncRow {
    std::string label;
    SyncedFile file;
    std::vector<std::string> calls;
    // An error that strace answers the sync with in place of the system
    // (its name, for strace, and its code); none: the system's answer.
    const char* failing = nullptr;
    int code = 0;
};

void PrintTo(const SyncRow& row, std::ostream* os) { *os << row.label; }

class SyncOfTheFile : public DurableCopyUp, public testing::WithParamInterface<SyncRow> {};

TEST_P(SyncOfTheFile, ReachesTheLinkWhereTheFileIsNew) {
    if (const std::string why = why_strace_cannot_run_the_tool(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const SyncRow& row = GetParam();
    const std::string original = distinct_bytes(2 * PAGE);
    if (std::string why = set_up(original); !why.empty()) {
        GTEST_SKIP() << why;
    }
    std::string name = "ov/f";
    if (row.file == SyncedFile::PLAIN_EXT4 || row.file == SyncedFile::RENAMED_OVER_EXT4) {
        name = "upperfs/f";
        write_file(scratch.path(name), original);
    } else if (row.file == SyncedFile::OVERLAY_UPPER) {
        ASSERT_EQ(chmod(scratch.path(name).c_str(), 0600), 0) << "no copy-up: " << std::strerror(errno);
    }
    const std::string log = scratch.dir() + "/syncs.log";
    ToolRun run{{name}, ""};
    run.wrapper = {"strace", "-qq", "-o", log, "-e", "trace=fdatasync,fsync"};
    if (row.failing != nullptr) {
        run.wrapper.push_back("-e");
        run.wrapper.push_back(std::string("inject=fdatasync,fsync:error=") + row.failing);
    }
    run.wrapper.push_back("--");
    ToolResult r;
    {
        // Held at its patch stage, so that a row can act between the load
        // and the rewrite.
        int feed[2];
        ASSERT_EQ(pipe2(feed, O_CLOEXEC), 0);
        run.before_exec = [read_end = feed[0]] {
            if (dup2(read_end, 0) < 0) {
                child_step_failed("cannot put the patch pipe on standard input");
            }
        };
        RunningTool tool = scratch.start(run);
        close(feed[0]);
        const std::string loaded = expect::loaded(name);
        const bool held = await_file(tool.err_path, loaded.size(), std::chrono::minutes(1)) == loaded;
        if (held && row.file == SyncedFile::RENAMED_OVER_EXT4) {
            write_file(scratch.path(name) + ".new", original);
            fs::rename(scratch.path(name) + ".new", scratch.path(name));
        }
        write_all(feed[1], "00000010:41\n");
        close(feed[1]);
        r = scratch.finish(tool);
        ASSERT_TRUE(held) << "the run did not come to its patch stage:\n" << r.err;
    }
    if (row.failing == nullptr) {
        EXPECT_EQ(r.err, written_messages(name, 1));
        EXPECT_EQ(r.out, expect::normal_end());
        EXPECT_EQ(r.exit_status, 0);
    } else {
        EXPECT_EQ(r.err, written_messages(name, 1) + expect::write_failed(name, row.code))
            << "a failed sync of the whole file is the write's failure, as a failed data sync is";
        EXPECT_EQ(r.out, expect::abnormal_end());
        EXPECT_EQ(r.exit_status, 1);
    }
    std::string expected = original;
    expected[0x10] = '\x41';
    EXPECT_TRUE(same_bytes(scratch.read(name), expected));
    EXPECT_EQ(joined(sync_calls(read_file(log))), joined(row.calls)) << "the syncs of the file, in order";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SyncOfTheFile,
    testing::Values(SyncRow{"PlainExt4File", SyncedFile::PLAIN_EXT4, {"fdatasync"}},
                    SyncRow{"OverlayCopyUp", SyncedFile::OVERLAY_COPY_UP, {"fsync"}},
                    SyncRow{"OverlayFileAlreadyInTheUpperLayer", SyncedFile::OVERLAY_UPPER, {"fsync"}},
                    SyncRow{"SameBytesRenamedOverTheName", SyncedFile::RENAMED_OVER_EXT4, {"fsync"}},
                    SyncRow{"OverlayCopyUpSyncFailing", SyncedFile::OVERLAY_COPY_UP, {"fsync"}, "EIO", EIO}),
    [](const testing::TestParamInfo<SyncRow>& row) { return row.param.label; });

// A FUSE filesystem that shows attributes from its cache (bindfs) over an
// overlay whose lower file has two hard links (no index=on), so that the
// copy-up gives the file another inode number: the reopen and the check
// before the first write see the number cached from the load, and only once
// the write has cleared the cache does the file show its new one. The name
// leads to the file written all along, so the run ends normally; and since
// the file found after the sync is another than the one first opened, its
// links are synced as well.
TEST_F(Mounts, CachedAttributesOverACopyUpStillFindTheFileAtTheName) {
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        GTEST_SKIP() << "no /dev/fuse here";
    }
    if (!shell("command -v bindfs >/dev/null 2>&1")) {
        GTEST_SKIP() << "bindfs (Debian bindfs) is missing";
    }
    const std::string layers = scratch.dir() + "/layers";
    if (std::string why = mount_on("tmpfs", layers, "tmpfs", "size=16m"); !why.empty()) {
        GTEST_SKIP() << why;
    }
    for (const char* folder : {"/lower", "/upper", "/work"}) {
        fs::create_directories(layers + folder);
    }
    const std::string original = distinct_bytes(2 * PAGE);
    write_file(layers + "/lower/f", original);
    fs::create_hard_link(layers + "/lower/f", layers + "/lower/g");
    const std::string options = "lowerdir=" + layers + "/lower,upperdir=" + layers + "/upper,workdir=" + layers +
                                "/work,index=off";
    if (std::string why = mount_on("overlay", scratch.dir() + "/merged", "overlay", options); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string bound = scratch.dir() + "/m";
    fs::create_directories(bound);
    if (!shell("bindfs " + scratch.dir() + "/merged " + bound + " >/dev/null 2>&1")) {
        GTEST_SKIP() << "bindfs cannot mount here";
    }
    mounted.push_back(bound);

    const std::string why_no_trace = why_strace_cannot_run_the_tool();
    const std::string log = scratch.dir() + "/syncs.log";
    ToolRun run{{"m/f"}, "00000010:41\n"};
    if (why_no_trace.empty()) {
        run.wrapper = {"strace", "-qq", "-o", log, "-e", "trace=fdatasync,fsync", "--"};
    }
    ToolResult r = scratch.run(run);
    EXPECT_EQ(r.err, written_messages("m/f", 1)) << "the file at the name holds the patch, so the run must not refuse";
    EXPECT_EQ(r.out, expect::normal_end());
    EXPECT_EQ(r.exit_status, 0);
    std::string expected = original;
    expected[0x10] = '\x41';
    EXPECT_TRUE(same_bytes(scratch.read("m/f"), expected));
    EXPECT_TRUE(same_bytes(read_file(layers + "/upper/f"), expected)) << "the patch is not in the upper layer";
    EXPECT_TRUE(same_bytes(read_file(layers + "/lower/f"), original)) << "the lower layer changed";
    if (why_no_trace.empty()) {
        EXPECT_EQ(joined(sync_calls(read_file(log))), "fdatasync, fsync")
            << "the file found another after its data sync must be synced with its links";
    } else {
        std::printf("the syncs are not checked: %s\n", why_no_trace.c_str());
    }
}

}  // namespace
