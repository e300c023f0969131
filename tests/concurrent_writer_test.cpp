// Another writer at work on the target while the tool holds it loaded: a
// second run of the tool, or any other program. The rewrite writes only the
// bytes that patch lines name, so another program's write to any other byte
// is kept; a file written (a new modification time and other bytes), cut,
// grown or replaced by other bytes since the load is still refused, so that
// the user hears of it, and a change that leaves every loaded byte as it was
// (permissions, links, a read, a touch, a copy of the same bytes) is not.
// The same rows run the Windows build under Wine.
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
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "image/file_image.h"
#include "tool_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace harness;

// How long a run may take to reach a stage: the tool may run under valgrind
// or start slowly under Wine.
constexpr auto START_LIMIT = std::chrono::minutes(1);

// The code for a file that is no longer the one loaded: ESTALE on Linux,
// ERROR_FILE_INVALID on Windows.
constexpr int POSIX_ESTALE = ESTALE;
constexpr int WIN_ERROR_FILE_INVALID = 1006;

const std::string ORIGINAL = distinct_bytes(256);
const std::string PATCH_INPUT = "00000001:22\n";

std::string patched_at(std::string bytes, std::size_t offset, char value) {
    bytes.at(offset) = value;
    return bytes;
}

int stale_code() {
    return system_code(POSIX_ESTALE, WIN_ERROR_FILE_INVALID);
}

class ConcurrentWriter : public testing::Test {
protected:
    void SetUp() override {
        // The test writes into pipes whose reader may be gone.
        signal(SIGPIPE, SIG_IGN);
        scratch.write("t.bin", ORIGINAL);
        set_times(scratch.path("t.bin"), {OLD_TIME, 0}, {OLD_TIME, 0});
    }

    void expect_refused(const ToolResult& r, const std::string& name) {
        EXPECT_EQ(r.err, expect::loaded(name) + expect::rewrite_count(1) + expect::open_failed(name, stale_code()));
        EXPECT_EQ(r.out, expect::abnormal_end());
        EXPECT_EQ(r.exit_status, 1);
    }

    void expect_rewritten(const ToolResult& r, const std::string& name) {
        EXPECT_EQ(r.err, expect::loaded(name) + expect::rewrite_count(1) + expect::writing(name));
        EXPECT_EQ(r.out, expect::normal_end());
        EXPECT_EQ(r.exit_status, 0);
    }

    Scratch scratch;
};

// Two runs of the tool on one file at once are kept apart by the lock between
// runs (lock_test.cpp); the rows here are about other programs.

// Another program acts on the file between the load and the rewrite. A new
// modification time or size, or another file at the name, refuses the
// rewrite and leaves the file as the other program made it; anything else is
// patched, and every byte that the other program wrote stays beside the
// run's own.
struct Action {
    std::string label;
    bool refused;  // whether the rewrite must be refused afterwards
};

void PrintTo(const Action& row, std::ostream* os) { *os << row.label; }

class BetweenLoadAndRewrite : public ConcurrentWriter, public testing::WithParamInterface<Action> {
protected:
    // Whether the scratch folder's filesystem keeps a modification time to
    // 100 ns, as a row below needs.
    bool keeps_fine_times() {
        scratch.write("probe", "");
        set_times(scratch.path("probe"), {OLD_TIME, 0}, {OLD_TIME, 100});
        return stat_of(scratch.path("probe")).st_mtim.tv_nsec == 100;
    }

    // Whether reading a file here sets its access time: not where the
    // filesystem is mounted noatime, or keeps no access times at all.
    bool keeps_access_times() {
        scratch.write("probe", "x");
        set_times(scratch.path("probe"), {OLD_TIME, 0}, {OLD_TIME, 0});
        static_cast<void>(scratch.read("probe"));
        return stat_of(scratch.path("probe")).st_atim.tv_sec != OLD_TIME;
    }

    // Writes one byte over the one at offset 2.
    void write_in_place(const std::string& path) {
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(pwrite(fd, "\x77", 1, 2), 1);
        close(fd);
    }

    // Does what the row names to the file at `path` and returns the bytes it
    // then holds.
    std::string act(const std::string& label, const std::string& path) {
        if (label == "ByteWrittenInPlace") {
            write_in_place(path);
            return patched_at(ORIGINAL, 2, '\x77');
        }
        if (label == "ByteWrittenWithItsTimesPutBack") {
            // As touch -r or rsync -t leave it: size and modification time
            // as loaded. Nothing tells of the write, and nothing undoes it:
            // the run writes its own byte, next to this one, and no other.
            write_in_place(path);
            set_times(path, {OLD_TIME, 0}, {OLD_TIME, 0});
            return patched_at(ORIGINAL, 2, '\x77');
        }
        if (label == "ByteWrittenWithAWholeSecondTime") {
            // As cp -p or tar set it: another second, and the same zero
            // nanoseconds as the time loaded.
            write_in_place(path);
            set_times(path, {0, UTIME_OMIT}, {OLD_TIME + 1, 0});
            return patched_at(ORIGINAL, 2, '\x77');
        }
        if (label == "Touched") {
            set_times(path, {0, UTIME_NOW}, {0, UTIME_NOW});
        } else if (label == "TimeMovedBy100Nanoseconds") {
            // The finest step that both POSIX and Windows times keep.
            set_times(path, {0, UTIME_OMIT}, {OLD_TIME, 100});
        } else if (label == "GrownWithItsTimeSetBack") {
            // A byte added and the old time put back: only the size tells.
            int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            EXPECT_GE(fd, 0);
            EXPECT_EQ(write(fd, "+", 1), 1);
            close(fd);
            set_times(path, {0, UTIME_OMIT}, {OLD_TIME, 0});
            return ORIGINAL + "+";
        } else if (label == "CutWithItsTimeSetBack") {
            // The last half gone and the old time put back, as a rewrite
            // within the same tick of a coarse clock leaves it: only the size
            // tells, and the loaded image would bring the cut bytes back.
            fs::resize_file(path, ORIGINAL.size() / 2);
            set_times(path, {0, UTIME_OMIT}, {OLD_TIME, 0});
            return ORIGINAL.substr(0, ORIGINAL.size() / 2);
        } else if (label == "ReplacedWithTheSameBytesAndTimes") {
            // Another file at the name, as a container's copy-up or a copy
            // leaves it: size, time and bytes as loaded, only its identity
            // differs. The patches still fit it, and it is the one patched.
            write_file(path + ".new", ORIGINAL);
            set_times(path + ".new", {OLD_TIME, 0}, {OLD_TIME, 0});
            fs::rename(path + ".new", path);
        } else if (label == "ReplacedWithOtherBytesAndTheSameTimes") {
            // As an editor's save that keeps the time: only the bytes tell.
            const std::string other = patched_at(ORIGINAL, 200, '\x66');
            write_file(path + ".new", other);
            set_times(path + ".new", {OLD_TIME, 0}, {OLD_TIME, 0});
            fs::rename(path + ".new", path);
            return other;
        } else if (label == "ReadByAnother") {
            // Reading is the point: the access time it sets is no change.
            // The access time is checked only where reads set it.
            const bool reads_set_access_times = keeps_access_times();
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            EXPECT_GE(fd, 0);
            EXPECT_EQ(drain(fd), ORIGINAL);
            close(fd);
            if (reads_set_access_times) {
                EXPECT_NE(stat_of(path).st_atim.tv_sec, OLD_TIME) << "the file was read, yet its access time stayed";
            }
        } else if (label == "PermissionsChanged") {
            EXPECT_EQ(chmod(path.c_str(), (stat_of(path).st_mode & 07777) ^ S_IRGRP), 0);
        } else if (label == "HardLinkAdded") {
            fs::create_hard_link(path, path + ".link");
        } else {
            ADD_FAILURE() << "no action " << label;
        }
        return ORIGINAL;
    }
};

TEST_P(BetweenLoadAndRewrite, RefusesANewVersionAndKeepsEveryOtherWrite) {
    const Action& row = GetParam();
    if (row.label == "TimeMovedBy100Nanoseconds" && !keeps_fine_times()) {
        GTEST_SKIP() << "the scratch folder's filesystem keeps modification times coarser than 100 ns";
    }
    HeldRun held = scratch.start_held("t.bin");
    std::string now = act(row.label, scratch.path("t.bin"));
    ToolResult r = scratch.feed_and_finish(held, PATCH_INPUT);
    if (row.refused) {
        expect_refused(r, "t.bin");
        EXPECT_TRUE(same_bytes(scratch.read("t.bin"), now)) << "the file must stay as the other writer left it";
    } else {
        expect_rewritten(r, "t.bin");
        EXPECT_TRUE(same_bytes(scratch.read("t.bin"), patched_at(now, 1, '\x22')))
            << "the run's byte must land and every other byte stay as the other program left it";
    }
    if (row.label == "HardLinkAdded") {
        // Patched in place: the other name shows the same bytes.
        EXPECT_TRUE(same_bytes(read_file(scratch.path("t.bin") + ".link"), scratch.read("t.bin")));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, BetweenLoadAndRewrite,
                         testing::Values(Action{"ByteWrittenInPlace", true},
                                         Action{"ByteWrittenWithItsTimesPutBack", false},
                                         Action{"ByteWrittenWithAWholeSecondTime", true}, Action{"Touched", false},
                                         Action{"TimeMovedBy100Nanoseconds", false},
                                         Action{"GrownWithItsTimeSetBack", true},
                                         Action{"CutWithItsTimeSetBack", true},
                                         Action{"ReplacedWithTheSameBytesAndTimes", false},
                                         Action{"ReplacedWithOtherBytesAndTheSameTimes", true},
                                         Action{"ReadByAnother", false},
                                         Action{"PermissionsChanged", false}, Action{"HardLinkAdded", false}),
                         [](const testing::TestParamInfo<Action>& row) { return row.param.label; });

// A file larger than one piece of the comparison, which reads the file back
// READ_BACK_LIMIT bytes at a time: each piece is compared with its own part
// of the image, with the named bytes of that part laid over it, and a
// difference in any piece refuses, the last or not. One line names a byte in
// each piece.
struct LargeFileRow {
    std::string label;
    std::size_t written_at;  // where another program writes a byte in place; 0: it touches the file instead
};

void PrintTo(const LargeFileRow& row, std::ostream* os) { *os << row.label; }

class ComparedInPieces : public ConcurrentWriter, public testing::WithParamInterface<LargeFileRow> {};

TEST_P(ComparedInPieces, EveryPieceIsComparedWithItsOwnPart) {
    const LargeFileRow& row = GetParam();
    const std::size_t piece = quorvane::READ_BACK_LIMIT;
    const std::string original = distinct_bytes(2 * piece);
    const std::string path = scratch.path("t.bin");
    scratch.write("t.bin", original);
    set_times(path, {OLD_TIME, 0}, {OLD_TIME, 0});
    const std::string input = "00000001:22\n" + [&] {
        char line[32];
        std::snprintf(line, sizeof line, "%08zX:33\n", piece + 0x10);
        return std::string(line);
    }();
    HeldRun held = scratch.start_held("t.bin");
    std::string now = original;
    if (row.written_at != 0) {
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pwrite(fd, "\x77", 1, static_cast<off_t>(row.written_at)), 1);
        close(fd);
        now[row.written_at] = '\x77';
    } else {
        set_times(path, {0, UTIME_NOW}, {0, UTIME_NOW});
    }
    ToolResult r = scratch.feed_and_finish(held, input);
    if (row.written_at != 0) {
        EXPECT_EQ(r.err, expect::loaded("t.bin") + expect::rewrite_count(2) + expect::open_failed("t.bin", stale_code()))
            << "a byte written at " << row.written_at << " must refuse the rewrite";
        EXPECT_EQ(r.out, expect::abnormal_end());
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_TRUE(same_bytes(scratch.read("t.bin"), now)) << "the file must stay as the other writer left it";
    } else {
        EXPECT_EQ(r.err, expect::loaded("t.bin") + expect::rewrite_count(2) + expect::writing("t.bin"))
            << "a touch changes no byte of any piece";
        EXPECT_EQ(r.out, expect::normal_end());
        EXPECT_EQ(r.exit_status, 0);
        now[1] = '\x22';
        now[piece + 0x10] = '\x33';
        EXPECT_TRUE(same_bytes(scratch.read("t.bin"), now));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ComparedInPieces,
                         testing::Values(LargeFileRow{"ByteWrittenInTheFirstPiece", 0x100},
                                         LargeFileRow{"ByteWrittenInTheLastPiece", quorvane::READ_BACK_LIMIT + 0x100},
                                         LargeFileRow{"Touched", 0}),
                         [](const testing::TestParamInfo<LargeFileRow>& row) { return row.param.label; });

// The same checks once more just before the first write: `… ファイルに書き込んで
// います。` comes after the reopen, and it can wait on a full error pipe for as
// long as its reader likes. An editor's save that renames a new file over the
// name meanwhile refuses the rewrite, and so does the name removed (with the
// replaced-file code, as the file open is no longer at the name); the file
// open for it (still reached through a second name here) gets none of the
// run's bytes. A new hard link,
// a chmod or a touch changes no byte, and the run patches as usual.
class WhileTheWritingMessageWaits : public BetweenLoadAndRewrite {};

TEST_P(WhileTheWritingMessageWaits, RefusesAnotherFileAtTheNameOnly) {
    if (tool_is_windows()) {
        GTEST_SKIP() << "the test holds the tool in its message through a Linux pipe and sees it blocked there "
                        "through Linux's record of its system calls, which does not show where a program under Wine is";
    }
    const Action& row = GetParam();
    const std::string path = scratch.path("t.bin");
    // The file the run opens, under a second name that no action removes.
    fs::create_hard_link(path, path + ".opened");
    ErrorStreamPipe errors;
    RunningTool tool;
    const std::string filler =
        scratch.start_blocked_on_a_message({{"t.bin"}, ""}, PATCH_INPUT, expect::rewrite_count(1).size(), errors, tool);
    ASSERT_FALSE(HasFailure());
    std::string now = ORIGINAL;
    if (row.label == "ReplacedByAnEditorsSave") {
        now = patched_at(ORIGINAL, 200, '\x66');
        write_file(path + ".new", now);
        fs::rename(path + ".new", path);
    } else if (row.label == "Removed") {
        fs::remove(path);
    } else {
        now = act(row.label, path);
    }
    const std::string written = errors.drain_to_end();
    ToolResult r = scratch.finish(tool);
    const std::string announced = filler + expect::rewrite_count(1) + expect::writing("t.bin");
    if (row.refused) {
        EXPECT_EQ(written, announced + expect::write_failed("t.bin", stale_code()))
            << "another file at the name must refuse the rewrite with the replaced-file code";
        EXPECT_EQ(r.out, expect::abnormal_end());
        EXPECT_EQ(r.exit_status, 1);
        if (row.label == "Removed") {
            EXPECT_FALSE(fs::exists(path)) << "the tool never makes the name again";
        } else {
            EXPECT_TRUE(same_bytes(scratch.read("t.bin"), now)) << "the file at the name must stay as it was saved";
        }
        EXPECT_TRUE(same_bytes(read_file(path + ".opened"), ORIGINAL))
            << "the file no longer at the name must get none of the run's bytes";
    } else {
        EXPECT_EQ(written, announced) << "a change that leaves every byte as loaded must not refuse";
        EXPECT_EQ(r.out, expect::normal_end());
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_TRUE(same_bytes(scratch.read("t.bin"), patched_at(now, 1, '\x22')));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, WhileTheWritingMessageWaits,
                         testing::Values(Action{"ReplacedByAnEditorsSave", true}, Action{"Removed", true},
                                         Action{"HardLinkAdded", false},
                                         Action{"PermissionsChanged", false}, Action{"Touched", false}),
                         [](const testing::TestParamInfo<Action>& row) { return row.param.label; });

// Another program acts on the file while the tool loads it: strace holds the
// load's last read, after the file's bytes are in and before the load checks
// the version. A touch or a chmod changes no byte, and the run patches; a
// write of other bytes, or a size that differs, fails the load itself with
// the replaced-file code, and nothing is rewritten.
class WhileTheLoadRuns : public BetweenLoadAndRewrite {};

TEST_P(WhileTheLoadRuns, FailsTheLoadOnlyWhereABytesChanged) {
    if (const std::string why = why_strace_cannot_run_the_tool(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const Action& row = GetParam();
    ToolRun run{{"t.bin"}, PATCH_INPUT};
    run.wrapper = hold_second_read(std::chrono::seconds(2));
    RunningTool tool = scratch.start(run);
    const pid_t inside = wrapped_process(tool.pid);
    ASSERT_TRUE(inside > 0 && await_held_in_the_load(inside, ORIGINAL.size(), START_LIMIT))
        << "the tool was never held in the read that ends its load";
    const std::string now = act(row.label, scratch.path("t.bin"));
    // Still in the load, and not yet through its check: the check comes
    // before the next message.
    const std::string loading = expect::allocating() + expect::reading("t.bin");
    ASSERT_TRUE(await_held_in_the_load(inside, ORIGINAL.size(), std::chrono::seconds(1)) &&
                read_file(tool.err_path) == loading)
        << "the load went on before the other program was done: the 2 s that strace held it did not suffice";
    ToolResult r = scratch.finish(tool);
    if (row.refused) {
        EXPECT_EQ(r.err, expect::allocating() + expect::reading("t.bin") + expect::read_failed("t.bin", ESTALE))
            << "a change of the bytes during the load must fail it with the replaced-file code";
        EXPECT_EQ(r.out, expect::nothing_rewritten() + expect::abnormal_end());
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_TRUE(same_bytes(scratch.read("t.bin"), now)) << "the file must stay as the other writer left it";
    } else {
        expect_rewritten(r, "t.bin");
        EXPECT_TRUE(same_bytes(scratch.read("t.bin"), patched_at(now, 1, '\x22')))
            << "a change that leaves every byte as loaded must not refuse";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, WhileTheLoadRuns,
                         testing::Values(Action{"ByteWrittenInPlace", true},
                                         Action{"ByteWrittenWithAWholeSecondTime", true}, Action{"Touched", false},
                                         Action{"GrownWithItsTimeSetBack", true},
                                         Action{"CutWithItsTimeSetBack", true},
                                         Action{"PermissionsChanged", false}, Action{"HardLinkAdded", false}),
                         [](const testing::TestParamInfo<Action>& row) { return row.param.label; });

// After the sync the name is looked up once more: a file renamed over it
// while the run's bytes went to the disk, or the name removed, means that
// they went into a file no longer at the name, and the run must not say
// 正常終了: it ends with the replaced-file code either way, not with the
// code of a missing file, which the open alone gives. strace holds the tool
// at the entry of its sync while the test acts.
struct DuringTheSync {
    std::string label;
    bool removed;  // the name removed; else another file renamed over it
};

void PrintTo(const DuringTheSync& row, std::ostream* os) { *os << row.label; }

class NameChangedDuringTheSync : public ConcurrentWriter, public testing::WithParamInterface<DuringTheSync> {};

TEST_P(NameChangedDuringTheSync, EndsAbnormallyWithTheReplacedFileCode) {
    const std::string why = why_strace_cannot_run_the_tool();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    const DuringTheSync& row = GetParam();
    const std::string path = scratch.path("t.bin");
    fs::create_hard_link(path, path + ".opened");
    const std::string sync = sync_call_in(scratch.dir());
    ToolRun run{{"t.bin"}, PATCH_INPUT};
    run.wrapper = {"strace", "-qq", "-o", "/dev/null", "-e", "trace=" + sync,
                   "-e", "inject=" + sync + ":delay_enter=2000000", "--"};
    RunningTool tool = scratch.start(run);
    // The run's byte shows in the file as soon as it is written, before the sync.
    const std::string patched = patched_at(ORIGINAL, 1, '\x22');
    const auto give_up = std::chrono::steady_clock::now() + START_LIMIT;
    while (read_file(path + ".opened") != patched && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(read_file(path + ".opened"), patched) << "the run did not write its byte";
    const std::string saved = patched_at(ORIGINAL, 200, '\x66');
    if (row.removed) {
        fs::remove(path);
    } else {
        write_file(path + ".new", saved);
        fs::rename(path + ".new", path);
    }
    ToolResult r = scratch.finish(tool);
    EXPECT_EQ(r.err, expect::loaded("t.bin") + expect::rewrite_count(1) + expect::writing("t.bin") +
                         expect::write_failed("t.bin", ESTALE))
        << "a patch in a file no longer at the name must end with the replaced-file code";
    EXPECT_EQ(r.out, expect::abnormal_end());
    EXPECT_EQ(r.exit_status, 1);
    if (row.removed) {
        EXPECT_FALSE(fs::exists(path)) << "the tool never makes the name again";
    } else {
        EXPECT_TRUE(same_bytes(scratch.read("t.bin"), saved)) << "the file at the name must stay as it was saved";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, NameChangedDuringTheSync,
                         testing::Values(DuringTheSync{"ReplacedByRename", false}, DuringTheSync{"Removed", true}),
                         [](const testing::TestParamInfo<DuringTheSync>& row) { return row.param.label; });

// A FIFO's writer changes it while the tool loads it; that is the load itself,
// not a change after it, so the rewrite goes ahead. The FIFO starts with an
// old time, so the writes during the load give it a new one.
TEST_F(ConcurrentWriter, FifoFedDuringTheLoadIsStillRewritten) {
    if (tool_is_windows()) {
        GTEST_SKIP() << "Wine opens files inside its shared server, where a FIFO's blocking open would stall every "
                        "Wine process";
    }
    ASSERT_EQ(mkfifo(scratch.path("pipe").c_str(), 0644), 0);
    set_times(scratch.path("pipe"), {OLD_TIME, 0}, {OLD_TIME, 0});
    RunningTool tool = scratch.start({{"pipe"}, PATCH_INPUT});
    int feed = open(scratch.path("pipe").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(feed, 0);
    write_all(feed, ORIGINAL);
    close(feed);
    ASSERT_NE(stat_of(scratch.path("pipe")).st_mtim.tv_sec, OLD_TIME) << "writing to the FIFO kept its time";

    // The rewrite opens the FIFO for writing, which waits for this reader;
    // the count message comes just before that open.
    const std::string rewriting = expect::loaded("pipe") + expect::rewrite_count(1);
    ASSERT_EQ(await_file(tool.err_path, rewriting.size(), START_LIMIT), rewriting)
        << "the tool did not reach its rewrite";
    int drain_end = open(scratch.path("pipe").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(drain_end, 0);
    std::string written = drain(drain_end);
    close(drain_end);
    ToolResult r = scratch.finish(tool);

    expect_rewritten(r, "pipe");
    EXPECT_EQ(written, patched_at(ORIGINAL, 1, '\x22'));
}

}  // namespace
