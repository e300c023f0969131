// Runs of the tool on one file at the same time. Each run holds a lock on the
// file from the load's open to its end, so a second run refuses at once
// instead of writing back an image without the first one's patch; nothing
// waits, and a run killed outright leaves no lock behind. The lock binds runs
// of this tool only: another program's flock never refuses a run, nor does
// its record lock on a byte of data, while its record lock over the whole
// file does (code 11; on Windows 33, which also means another program's
// byte-range lock). A disk that the system is using is refused at its open.
// The rows that need no Linux device or strace run the Windows build under
// Wine as well.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tool_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace harness;

constexpr int POSIX_EWOULDBLOCK = EWOULDBLOCK;
constexpr int WIN_ERROR_LOCK_VIOLATION = 33;

int lock_held_code() {
    return system_code(POSIX_EWOULDBLOCK, WIN_ERROR_LOCK_VIOLATION);
}

// How soon a refusal must come once the tool has started: it takes the lock
// without waiting, so anything near this bound means it waited for a lock.
constexpr auto REFUSAL_LIMIT = std::chrono::seconds(1);

// Runs the tool as `run` and expects the lock to refuse it: the refusal must
// come within REFUSAL_LIMIT of its first message (the start of a process,
// slow under Wine or qemu, is not counted), or the tool is killed and the
// row fails, instead of waiting for the test's timeout.
ToolResult run_expecting_refusal(const Scratch& scratch, const ToolRun& run) {
    RunningTool tool = scratch.start(run);
    const std::string first = expect::allocating();
    EXPECT_EQ(await_file(tool.err_path, first.size(), std::chrono::minutes(1)).substr(0, first.size()), first)
        << "the tool did not start";
    if (!await_end(tool.pid, REFUSAL_LIMIT)) {
        ADD_FAILURE() << "no refusal within 1 s of the start: the run waited for the lock instead of refusing";
        kill(tool.pid, SIGKILL);
    }
    ToolResult r = scratch.finish(tool);
    EXPECT_EQ(r.err, expect::allocating() + expect::open_failed(run.args[0], lock_held_code()));
    EXPECT_EQ(r.out, expect::nothing_rewritten() + expect::abnormal_end());
    EXPECT_EQ(r.exit_status, 1);
    return r;
}

// Starts the tool as `run` with a pipe as its standard input and waits until
// it has loaded the file and waits for its patch lines, as
// Scratch::start_held does for a run without a wrapper.
HeldRun start_held_run(const Scratch& scratch, ToolRun run) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    const int read_end = ends[0];
    run.before_exec = [read_end] {
        if (dup2(read_end, 0) < 0) {
            child_step_failed("cannot put the patch pipe on standard input");
        }
    };
    HeldRun held{scratch.start(run), ends[1]};
    close(read_end);
    const std::string loaded = expect::loaded(run.args[0]);
    EXPECT_EQ(await_file(held.tool.err_path, loaded.size(), std::chrono::minutes(1)), loaded)
        << "the tool did not reach its patch stage";
    return held;
}

// strace words for ToolRun::wrapper that answer the tool's `call`th fcntl
// with `error`. The tool's only fcntl calls are its lock's: the first takes
// it (F_OFD_SETLK), the second looks for another run's (F_OFD_GETLK).
std::vector<std::string> failing_fcntl(int call, const std::string& error) {
    return {"strace", "-qq", "-o", "/dev/null", "-e", "trace=fcntl",
            "-e", "inject=fcntl:error=" + error + ":when=" + std::to_string(call), "--"};
}
constexpr int TAKING_THE_LOCK = 1;
constexpr int LOOKING_FOR_ANOTHER = 2;

class Lock : public testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);  // the test writes into pipes whose reader may be gone
        original = distinct_bytes(4096);
        scratch.write("t.bin", original);
    }

    // A run that wrote 0x11 at offset 0 of t.bin and ended normally.
    void expect_first_byte_patched(const ToolResult& r) {
        EXPECT_EQ(r.err, expect::loaded("t.bin") + expect::rewrite_count(1) + expect::writing("t.bin"));
        EXPECT_EQ(r.out, expect::normal_end());
        EXPECT_EQ(r.exit_status, 0);
        std::string patched = original;
        patched[0] = '\x11';
        EXPECT_TRUE(same_bytes(scratch.read("t.bin"), patched));
    }

    Scratch scratch;
    std::string original;
};

// A run waiting for its patch lines holds the file: a second run refuses at
// once, before it reads, and writes nothing; the first then ends normally.
TEST_F(Lock, SecondRunRefusesAtOnceWhileTheFirstWaitsForItsPatchLines) {
    HeldRun first = scratch.start_held("t.bin");
    run_expecting_refusal(scratch, {{"t.bin"}, "00000000:11\n"});
    EXPECT_TRUE(same_bytes(scratch.read("t.bin"), original)) << "the refused run wrote to the file";

    ToolResult r = scratch.feed_and_finish(first, "00000001:22\n");
    EXPECT_EQ(r.err, expect::loaded("t.bin") + expect::rewrite_count(1) + expect::writing("t.bin"));
    EXPECT_EQ(r.out, expect::normal_end());
    EXPECT_EQ(r.exit_status, 0);
    std::string patched = original;
    patched[1] = '\x22';
    EXPECT_TRUE(same_bytes(scratch.read("t.bin"), patched));

    // Once the first run has ended, the file is free again.
    ToolResult again = scratch.run({{"t.bin"}, "00000000:11\n"});
    EXPECT_EQ(again.exit_status, 0) << again.err;
    patched[0] = '\x11';
    EXPECT_TRUE(same_bytes(scratch.read("t.bin"), patched));
}

// The system releases the lock of a run that is killed outright, so the next
// run is not locked out by a run that no longer exists.
TEST_F(Lock, RunKilledWhileHoldingTheFileLeavesNoLockBehind) {
    HeldRun first = scratch.start_held("t.bin");
    ASSERT_EQ(kill(first.tool.pid, SIGKILL), 0);
    ToolResult killed = scratch.finish(first.tool);
    close(first.feed);
    ASSERT_EQ(killed.signal, SIGKILL);

    expect_first_byte_patched(scratch.run({{"t.bin"}, "00000000:11\n"}));
}

// Another program that keeps the file open, reads it and writes it, does not
// stand in a run's way: the lock binds only runs of this tool.
TEST_F(Lock, OtherProgramsStillReadAndWriteTheFileWhileARunHoldsIt) {
    HeldRun first = scratch.start_held("t.bin");
    int fd = open(scratch.path("t.bin").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char byte = 0;
    EXPECT_EQ(pread(fd, &byte, 1, 5), 1) << "a read by another program failed while a run held the file";
    EXPECT_EQ(byte, original[5]);
    close(fd);
    ToolResult r = scratch.feed_and_finish(first, "00000001:22\n");
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

// Many runs on one file started together, each patching its own offset: a
// run refused by the lock is the usual case; none may end normally while its
// byte is lost. (On a filesystem with fine times the version check alone
// would catch most; the fault filesystem's row shows the lock on coarse ones.)
TEST_F(Lock, ManyRunsAtOnceLoseNoPatch) {
    const bool slow = tool_is_windows() || std::getenv("QUORVANE_TOOL_WRAPPER") != nullptr;
    const int runs = slow ? 6 : 12;
    const int rounds = slow ? 3 : 10;
    expect_no_lost_patch(scratch, scratch.path("t.bin"), runs, rounds,
                         [](const std::string& input) { return ToolRun{{"t.bin"}, input}; });
}

// Another program's flock on the file, exclusive (`flock t.bin quorvane
// t.bin`, the usual way to keep a command away from others working on the
// file) or shared (a reader that holds it), never refuses a run: runs keep
// apart with a lock that flock never meets.
struct OtherFlock {
    const char* label;
    bool tool_runs_under_it;  // started by flock(1), which holds the lock meanwhile
    int operation;            // otherwise the test holds this flock itself
};

void PrintTo(const OtherFlock& row, std::ostream* os) { *os << row.label; }

class OtherProgramsFlock : public Lock, public testing::WithParamInterface<OtherFlock> {};

TEST_P(OtherProgramsFlock, NeverRefusesARun) {
    const OtherFlock& row = GetParam();
    ToolRun run{{"t.bin"}, "00000000:11\n"};
    int held = -1;
    if (row.tool_runs_under_it) {
        if (std::system("flock -V >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "flock(1) is missing (Debian util-linux)";
        }
        run.wrapper = {"flock", host_name("t.bin")};
    } else {
        held = open(scratch.path("t.bin").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(flock(held, row.operation | LOCK_NB), 0);
    }
    ToolResult r = scratch.run(run);
    if (held >= 0) {
        close(held);
    }
    expect_first_byte_patched(r);
}

INSTANTIATE_TEST_SUITE_P(Rows, OtherProgramsFlock,
                         testing::Values(OtherFlock{"ExclusiveThatRunsTheTool", true, 0},
                                         OtherFlock{"ExclusiveOfAnotherProgram", false, LOCK_EX},
                                         OtherFlock{"SharedOfAReader", false, LOCK_SH}),
                         [](const testing::TestParamInfo<OtherFlock>& row) { return std::string(row.param.label); });

// Starts a process that opens `path` and holds a record lock of `type` on
// its first `length` bytes (0: from offset 0 to any end): a write lock by
// lockf(F_TLOCK), a read lock by fcntl(F_SETLK). `locked` tells whether it
// got it; the process holds it until killed.
pid_t hold_record_lock(const std::string& path, short type, off_t length, bool& locked) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    const pid_t holder = fork();
    if (holder < 0) {
        throw std::runtime_error("fork failed");
    }
    if (holder == 0) {
        const int fd = open(path.c_str(), O_RDWR);
        bool got = false;
        if (fd >= 0 && type == F_WRLCK) {
            got = lockf(fd, F_TLOCK, length) == 0;  // from the position, offset 0
        } else if (fd >= 0) {
            struct flock bytes {};
            bytes.l_type = F_RDLCK;
            bytes.l_whence = SEEK_SET;
            bytes.l_len = length;
            got = fcntl(fd, F_SETLK, &bytes) == 0;
        }
        const char answer = got ? 'y' : 'n';
        static_cast<void>(write(ready[1], &answer, 1));
        pause();
        _exit(0);
    }
    close(ready[1]);
    char answer = 0;
    locked = read(ready[0], &answer, 1) == 1 && answer == 'y';
    close(ready[0]);
    return holder;
}

// Another program's record lock (lockf, fcntl) over the whole file covers the
// byte that runs lock, so the run is refused with the code of a run already
// there: 11, as from another run. On Windows the code is 33
// (ERROR_LOCK_VIOLATION), from another run or from another program's
// byte-range lock over that byte; under Wine a host program's write lock is
// one. The lock is held by a process of its own, as another program would
// hold it: a record lock goes with any close of the file by its holder.
struct OtherRecordLock {
    const char* label;
    short type;  // F_WRLCK: lockf(F_TLOCK); F_RDLCK: fcntl(F_SETLK)
};

void PrintTo(const OtherRecordLock& row, std::ostream* os) { *os << row.label; }

class WholeFileRecordLockOfAnotherProgram : public Lock, public testing::WithParamInterface<OtherRecordLock> {};

TEST_P(WholeFileRecordLockOfAnotherProgram, RefusesWithCode11Or33OnWindows) {
    const short type = GetParam().type;
    if (tool_is_windows() && type == F_RDLCK) {
        GTEST_SKIP() << "Wine stands for a lock through a handle open for reading with a read lock of the host, "
                        "which another program's read lock does not meet";
    }
    bool locked = false;
    const pid_t holder = hold_record_lock(scratch.path("t.bin"), type, 0, locked);
    if (locked) {
        run_expecting_refusal(scratch, {{"t.bin"}, "00000000:11\n"});
    }
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    ASSERT_TRUE(locked) << "the other program could not lock the file";
    EXPECT_TRUE(same_bytes(scratch.read("t.bin"), original)) << "the refused run wrote to the file";
}

INSTANTIATE_TEST_SUITE_P(Rows, WholeFileRecordLockOfAnotherProgram,
                         testing::Values(OtherRecordLock{"WriteLockByLockf", F_WRLCK},
                                         OtherRecordLock{"ReadLockByFcntl", F_RDLCK}),
                         [](const testing::TestParamInfo<OtherRecordLock>& row) {
                             return std::string(row.param.label);
                         });

// Another program's record lock on a byte of the file's data, byte 0 here,
// exclusive or shared, lies far below the byte that runs lock: it never
// refuses a run, which patches that very byte (a record lock binds only
// those who ask for one).
class RecordLockOnADataByteOfAnotherProgram : public Lock, public testing::WithParamInterface<OtherRecordLock> {};

TEST_P(RecordLockOnADataByteOfAnotherProgram, NeverRefusesARun) {
    if (tool_is_windows()) {
        GTEST_SKIP() << "on Windows a byte-range lock binds every reader and writer of the file, so another "
                        "program's lock on a byte refuses the run's write to it";
    }
    bool locked = false;
    const pid_t holder = hold_record_lock(scratch.path("t.bin"), GetParam().type, 1, locked);
    ToolResult r;
    if (locked) {
        r = scratch.run({{"t.bin"}, "00000000:11\n"});
    }
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    ASSERT_TRUE(locked) << "the other program could not lock byte 0";
    expect_first_byte_patched(r);
}

INSTANTIATE_TEST_SUITE_P(Rows, RecordLockOnADataByteOfAnotherProgram,
                         testing::Values(OtherRecordLock{"WriteLockByLockf", F_WRLCK},
                                         OtherRecordLock{"ReadLockByFcntl", F_RDLCK}),
                         [](const testing::TestParamInfo<OtherRecordLock>& row) {
                             return std::string(row.param.label);
                         });

// A lock call interrupted by a signal (EINTR, made by strace) is made again:
// taken as "no locks here", it would let a second run go on beside the first
// and one of the two patches would be lost. Whichever run's call is cut, the
// second run is refused while the first holds the file.
struct InterruptedLockCall {
    const char* label;
    bool in_the_first_run;  // else in the second
    int call;
};

void PrintTo(const InterruptedLockCall& row, std::ostream* os) { *os << row.label; }

class LockCallInterrupted : public Lock, public testing::WithParamInterface<InterruptedLockCall> {};

TEST_P(LockCallInterrupted, SecondRunIsStillRefused) {
    if (const std::string why = why_strace_cannot_run_the_tool(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const InterruptedLockCall& row = GetParam();
    ToolRun first_run{{"t.bin"}, ""};
    ToolRun second_run{{"t.bin"}, "00000000:11\n"};
    (row.in_the_first_run ? first_run : second_run).wrapper = failing_fcntl(row.call, "EINTR");
    HeldRun first = start_held_run(scratch, first_run);
    run_expecting_refusal(scratch, second_run);
    EXPECT_TRUE(same_bytes(scratch.read("t.bin"), original)) << "the refused run wrote to the file";

    ToolResult r = scratch.feed_and_finish(first, "00000001:22\n");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::string patched = original;
    patched[1] = '\x22';
    EXPECT_TRUE(same_bytes(scratch.read("t.bin"), patched));
}

INSTANTIATE_TEST_SUITE_P(Rows, LockCallInterrupted,
                         testing::Values(InterruptedLockCall{"FirstRunTakingTheLock", true, TAKING_THE_LOCK},
                                         InterruptedLockCall{"SecondRunTakingTheLock", false, TAKING_THE_LOCK},
                                         InterruptedLockCall{"SecondRunLookingForTheFirst", false,
                                                             LOOKING_FOR_ANOTHER}),
                         [](const testing::TestParamInfo<InterruptedLockCall>& row) {
                             return std::string(row.param.label);
                         });

// POSIX lets a lock held by another fail with EACCES as well as EAGAIN; both
// are a run already there (made by strace here).
TEST_F(Lock, LockRefusedWithEaccesIsARunAlreadyThere) {
    if (const std::string why = why_strace_cannot_run_the_tool(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    ToolRun run{{"t.bin"}, "00000000:11\n"};
    run.wrapper = failing_fcntl(TAKING_THE_LOCK, "EACCES");
    run_expecting_refusal(scratch, run);
    EXPECT_TRUE(same_bytes(scratch.read("t.bin"), original)) << "the refused run wrote to the file";
}

// A run takes its lock before it notes the file's version: a run that
// finished meanwhile, before this one got its lock, left a consistent file,
// which this run loads and patches as it then is. strace holds the first
// run for 3 s before its lock call while a second run patches the file.
TEST_F(Lock, RunThatWaitedForItsLockLoadsWhatTheRunBeforeItLeft) {
    if (const std::string why = why_strace_cannot_run_the_tool(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    ToolRun delayed{{"t.bin"}, "00000000:11\n"};
    delayed.wrapper = {"strace", "-qq", "-o", "/dev/null", "-e", "trace=fcntl",
                       "-e", "inject=fcntl:delay_enter=3000000:when=" + std::to_string(TAKING_THE_LOCK), "--"};
    RunningTool first = scratch.start(delayed);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ToolResult second = scratch.run({{"t.bin"}, "00000001:22\n"});
    EXPECT_EQ(second.out, expect::normal_end()) << "the run that came second must patch at once";
    ASSERT_FALSE(has_ended(first.pid)) << "the delayed run ended before the second run had finished";
    ToolResult r = scratch.finish(first);
    EXPECT_EQ(r.err, expect::loaded("t.bin") + expect::rewrite_count(1) + expect::writing("t.bin"))
        << "the run that waited for its lock must load the file as the other run left it, not refuse it";
    EXPECT_EQ(r.out, expect::normal_end());
    EXPECT_EQ(r.exit_status, 0);
    std::string patched = original;
    patched[0] = '\x11';
    patched[1] = '\x22';
    EXPECT_TRUE(same_bytes(scratch.read("t.bin"), patched)) << "both runs' bytes must be in the file";
}

// Filesystems that keep no such locks answer the lock with an error of their
// own: ENOLCK where the lock manager is missing or out of room, EINVAL where
// the filesystem has no locks at all, EBADF on NFS, where the lock becomes a
// record lock that a file open for reading cannot take. The run goes on
// without the lock, as it would on any filesystem before. strace makes the
// kernel answer so, to the call that takes the lock or to the one that looks
// for another run's; only "held by another" refuses.
class LockNotKept : public Lock, public testing::WithParamInterface<std::tuple<int, int>> {};

TEST_P(LockNotKept, RunGoesOnWithoutTheLock) {
    if (const std::string why = why_strace_cannot_run_the_tool(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const auto [code, call] = GetParam();
    ToolRun run{{"t.bin"}, "00000000:11\n"};
    run.wrapper = failing_fcntl(call, strerrorname_np(code));
    expect_first_byte_patched(scratch.run(run));
}

INSTANTIATE_TEST_SUITE_P(Codes, LockNotKept,
                         testing::Combine(testing::Values(ENOLCK, EINVAL, EBADF),
                                          testing::Values(TAKING_THE_LOCK, LOOKING_FOR_ANOTHER)),
                         [](const testing::TestParamInfo<std::tuple<int, int>>& row) {
                             return std::string(strerrorname_np(std::get<0>(row.param))) +
                                    (std::get<1>(row.param) == TAKING_THE_LOCK ? "_TakingTheLock"
                                                                               : "_LookingForAnotherRun");
                         });

// ---------------------------------------------------------------------------
// Disks. Patching a partition table or a boot sector is a real use; patching
// a disk that a mounted filesystem is using would undo the filesystem's own
// writes, made between the load and the rewrite. Linux refuses the tool's
// open with EBUSY while the disk is in use; a loop device stands in for a disk.

class Disk : public testing::Test {
protected:
    void SetUp() override {
        if (tool_is_windows()) {
            GTEST_SKIP() << "a loop device is a Linux disk, and Wine opens no raw disk: a Windows disk's whole-sector "
                            "writes are shown by the unit rows of write_plan_test";
        }
        if (geteuid() != 0) {
            GTEST_SKIP() << "attaching a loop device needs root";
        }
        image = scratch.dir() + "/disk.img";
        write_file(image, "");
        fs::resize_file(image, 16 << 20);
        device = attach("");
        if (device.empty()) {
            GTEST_SKIP() << "no loop device can be attached here (no /dev/loop-control, or not permitted)";
        }
    }

    // Attaches the image as a loop device with losetup's `options`, and
    // returns the device's name, or nothing if that fails.
    std::string attach(const std::string& options) { return attach_loop_device(image, options); }

    // Makes an ext4 filesystem on `disk` and mounts it on a scratch folder.
    // Returns why that cannot be done here, or nothing once it is mounted.
    std::string mount_filesystem(const std::string& disk) {
        if (std::system(("mkfs.ext4 -q -F " + disk + " >/dev/null 2>&1").c_str()) != 0) {
            return "mkfs.ext4 (Debian e2fsprogs) is missing or failed";
        }
        mount_point = scratch.dir() + "/mnt";
        fs::create_directories(mount_point);
        if (mount(disk.c_str(), mount_point.c_str(), "ext4", 0, nullptr) != 0) {
            return std::string("mounting ext4 from a loop device is not permitted here: ") + std::strerror(errno);
        }
        mounted = mount_point;
        return "";
    }

    void unmount() {
        ASSERT_EQ(umount2(mounted.c_str(), 0), 0);
        mounted.clear();
    }

    void TearDown() override {
        if (!mounted.empty()) {
            umount2(mounted.c_str(), MNT_DETACH);
        }
        if (!device.empty()) {
            static_cast<void>(std::system(("losetup --detach " + device + " 2>/dev/null").c_str()));
        }
    }

    Scratch scratch;
    std::string image;
    std::string device;
    std::string mount_point;
    std::string mounted;  // while something is mounted on mount_point
};

TEST_F(Disk, UnusedDiskIsPatched) {
    ToolResult r = scratch.run({{device}, "000001FE:55\n000001FF:AA\n"});
    EXPECT_EQ(r.err, expect::loaded(device) + expect::rewrite_count(2) + expect::writing(device));
    EXPECT_EQ(r.out, expect::normal_end());
    EXPECT_EQ(r.exit_status, 0);
    std::string now = read_file(image);
    ASSERT_EQ(now.size(), std::size_t{16} << 20);
    EXPECT_EQ(now.substr(0x1FE, 2), "\x55\xAA");
    EXPECT_EQ(now.find_first_not_of('\0'), std::size_t{0x1FE}) << "a byte other than the patched ones changed";
}

// An interrupt ends a run on a disk at once: with the disk open for the
// rewrite and the tool blocked on the message that announces the writes (its
// standard error a full pipe that nobody reads), the run ends within 2 s of
// the signal and nothing is written.
TEST_F(Disk, InterruptWhileTheToolWaitsToWriteEndsTheRunAtOnce) {
    ErrorStreamPipe errors;
    RunningTool tool;
    const std::string filler = scratch.start_blocked_on_a_message({{device}, ""}, "000001FE:55\n000001FF:AA\n",
                                                                  expect::rewrite_count(2).size(), errors, tool);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(kill(tool.pid, SIGINT), 0);
    EXPECT_TRUE(await_end(tool.pid, std::chrono::seconds(2)))
        << "the tool did not end within 2 s of the interrupt while it waited for the reader of its error stream";
    const std::string written = errors.drain_to_end();
    ToolResult r = scratch.finish(tool);
    EXPECT_EQ(r.signal, SIGINT);
    EXPECT_EQ(written, filler + expect::rewrite_count(2));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(image).find_first_not_of('\0'), std::string::npos) << "the interrupted run wrote to the disk";
}

TEST_F(Disk, DiskWithAMountedFilesystemIsRefusedAtItsOpen) {
    if (const std::string why = mount_filesystem(device); !why.empty()) {
        GTEST_SKIP() << why;
    }

    ToolResult r = scratch.run({{device}, "00000000:41\n"});
    EXPECT_EQ(r.err, expect::allocating() + expect::open_failed(device, EBUSY));
    EXPECT_EQ(r.out, expect::nothing_rewritten() + expect::abnormal_end());
    EXPECT_EQ(r.exit_status, 1);

    // The filesystem writes to the disk itself, but never to its first 1024
    // bytes, where the patch would have gone.
    unmount();
    EXPECT_EQ(read_file(image).substr(0, 1024), std::string(1024, '\0')) << "the tool wrote to a disk in use";
}

// While a run holds a disk, the system cannot start using it: a mount tried
// between the load and the rewrite fails, so the rewrite cannot undo it.
TEST_F(Disk, MountIsRefusedWhileARunHoldsTheDisk) {
    if (const std::string why = mount_filesystem(device); !why.empty()) {
        GTEST_SKIP() << why;
    }
    unmount();

    HeldRun held = scratch.start_held(device);
    const int refused = mount(device.c_str(), mount_point.c_str(), "ext4", 0, nullptr) == 0 ? 0 : errno;
    if (refused == 0) {
        mounted = mount_point;
    }
    EXPECT_EQ(refused, EBUSY) << "a filesystem was mounted on a disk that a run holds";
    ToolResult r = scratch.feed_and_finish(held, "00000000:41\n");
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

// A filesystem mounted on a partition uses the whole disk too: the kernel
// refuses to claim the disk while any of its partitions is claimed.
TEST_F(Disk, DiskWithAMountedPartitionIsRefusedAtItsOpen) {
    // One partition from sector 2048 to the end, in a classic partition table.
    std::string table(512, '\0');
    const unsigned start = 2048;
    const unsigned sectors = (16u << 20) / 512 - start;
    table[0x1BE + 4] = '\x83';
    for (int i = 0; i < 4; ++i) {
        table[static_cast<std::size_t>(0x1BE + 8 + i)] = static_cast<char>((start >> (8 * i)) & 0xFF);
        table[static_cast<std::size_t>(0x1BE + 12 + i)] = static_cast<char>((sectors >> (8 * i)) & 0xFF);
    }
    table[0x1FE] = '\x55';
    table[0x1FF] = '\xAA';
    {
        int fd = open(device.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, table.data(), table.size(), 0), static_cast<ssize_t>(table.size()));
        close(fd);
    }
    static_cast<void>(std::system(("losetup --detach " + device + " 2>/dev/null").c_str()));
    device = attach("--partscan");
    ASSERT_FALSE(device.empty()) << "the loop device could not be attached again with its partitions";

    // Without udev the kernel's partition gets no node in /dev: make one from
    // the numbers the kernel gives it.
    const std::string base = fs::path(device).filename().string();
    std::string numbers;
    try {
        numbers = read_file("/sys/block/" + base + "/" + base + "p1/dev");
    } catch (const std::runtime_error&) {
        GTEST_SKIP() << "this kernel made no partition of the loop device (it reads no partition tables)";
    }
    unsigned major_number = 0;
    unsigned minor_number = 0;
    ASSERT_EQ(std::sscanf(numbers.c_str(), "%u:%u", &major_number, &minor_number), 2);
    const std::string partition = scratch.dir() + "/part1";
    ASSERT_EQ(mknod(partition.c_str(), S_IFBLK | 0600, makedev(major_number, minor_number)), 0);
    if (const std::string why = mount_filesystem(partition); !why.empty()) {
        GTEST_SKIP() << why;
    }

    ToolResult r = scratch.run({{device}, "00000000:41\n"});
    EXPECT_EQ(r.err, expect::allocating() + expect::open_failed(device, EBUSY));
    EXPECT_EQ(r.exit_status, 1);
}

}  // namespace
