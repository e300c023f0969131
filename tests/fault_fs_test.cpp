// The tool on a filesystem that misbehaves as network and user-space
// filesystems and failing disks do: reads, writes and syncs that fail or come
// back short, a close that fails, a write that hangs while the tool is killed
// or interrupted (also where statfs fails, so that nothing names the
// filesystem), a read that hangs while another writer changes the file,
// patch data whose read fails. The promise holds on it: the file is patched as
// asked and synced, or the run says it failed and every byte is its old or its
// patched value at full length; another program's bytes are never undone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "page_runs.h"
#include "tool_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace harness;

// In a child about to start the tool: `sig` takes its default action and is
// not blocked, whatever the test was started with.
void take_default_action(int sig) {
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
}

constexpr std::size_t KIB = 1024;
constexpr std::size_t MIB = 1024 * KIB;

// How the patch lines lie over the file. The rewrite writes only the bytes
// that lines name, so the lines decide which writes the filesystem sees.
enum class Patches {
    // One line every 256 KiB (and on the last byte): a write of one byte each.
    SPREAD,
    // A line every DENSE_STEP bytes: every page holds enough runs to be read
    // back, so the whole file is read back and written in 64 KiB stretches,
    // and a rewrite cut anywhere leaves some bytes patched and some not.
    DENSE,
    // A line for every byte: one run, written by one write of the whole file.
    EVERY_BYTE,
};

// Whatever its alignment, a page holds READ_BACK lines DENSE_STEP bytes apart.
constexpr std::size_t DENSE_STEP = page_runs::widest_step(page_runs::READ_BACK);

std::string patch_lines(Patches shape, std::size_t size) {
    const std::size_t step = shape == Patches::SPREAD ? 256 * KIB : shape == Patches::DENSE ? DENSE_STEP : 1;
    std::string lines;
    char line[32];
    for (std::size_t off = 0; off + 1 < size; off += step) {
        const std::size_t at = shape == Patches::SPREAD && off != 0 ? off + 3 : off;
        std::snprintf(line, sizeof line, "%08zX:%02zX\n", at, (at / 7 + 0x5A) & 0xFF);
        lines += line;
    }
    std::snprintf(line, sizeof line, "%08zX:A5\n", size - 1);
    return lines + line;
}

std::string spread_patches(std::size_t size) {
    return patch_lines(Patches::SPREAD, size);
}

// The image after every patch line has been stored.
std::string apply_lines(std::string bytes, const std::string& lines) {
    std::size_t pos = 0;
    while (pos < lines.size()) {
        std::size_t end = lines.find('\n', pos);
        std::size_t off = std::stoul(lines.substr(pos, 8), nullptr, 16);
        bytes[off] = static_cast<char>(std::stoul(lines.substr(pos + 9, end - pos - 9), nullptr, 16));
        pos = end + 1;
    }
    return bytes;
}

// KILLED: ended by the signal during the write, with no failure message.
enum class Stage { READ, WRITE, DONE, KILLED };

// What the two streams hold, and the exit status, for a run that stops at `stage`.
struct Expected {
    std::string err;
    std::string out;
    int exit_status;
    int signal;
};

Expected expected_run(Stage stage, const std::string& name, int count, int code, int signal) {
    const std::string rewriting = expect::allocating() + expect::reading(name) + expect::applying() +
                                  expect::rewrite_count(count) + expect::writing(name);
    switch (stage) {
    case Stage::READ:
        return {expect::allocating() + expect::reading(name) + expect::read_failed(name, code),
                expect::nothing_rewritten() + expect::abnormal_end(), 1, 0};
    case Stage::WRITE:
        return {rewriting + expect::write_failed(name, code), expect::abnormal_end(), 1, 0};
    case Stage::KILLED:
        return {rewriting, "", -1, signal};
    case Stage::DONE:
        break;
    }
    return {rewriting, expect::normal_end(), 0, 0};
}

// Polls `ready` every 5 ms for up to `seconds`.
bool wait_until(const std::function<bool()>& ready, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct Counters {
    long reads = -1;
    long writes = -1;
    long flushes = -1;
    long write_opens = -1;
    long blocked = -1;
    long syncs = -1;
    long unsynced = -1;
};

// The fault filesystem, mounted in a mount namespace of its own so that the
// mount goes away with its process whatever becomes of the test. The test and
// the tool reach it through /proc/PID/root.
class FaultFs : public testing::Test {
protected:
    void SetUp() override {
        const std::string program = QUORVANE_FAULT_FS;
        if (program.empty()) {
            GTEST_SKIP() << "built without libfuse3 (Debian libfuse3-dev), so there is no fault filesystem";
        }
        if (geteuid() != 0) {
            GTEST_SKIP() << "the fault filesystem needs root to mount";
        }
        if (access("/dev/fuse", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "the fault filesystem needs /dev/fuse, which is missing here";
        }
        const std::string mount_point = scratch.dir() + "/mnt";
        fs::create_directory(mount_point);
        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        fs_pid = fork();
        ASSERT_GE(fs_pid, 0);
        if (fs_pid == 0) {
            int code = 0;
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                code = errno;
            }
            static_cast<void>(write(ready[1], &code, sizeof code));
            if (code == 0) {
                execl(program.c_str(), program.c_str(), mount_point.c_str(), static_cast<char*>(nullptr));
            }
            _exit(127);
        }
        close(ready[1]);
        int code = -1;
        ssize_t got = read(ready[0], &code, sizeof code);
        close(ready[0]);
        ASSERT_EQ(got, static_cast<ssize_t>(sizeof code));
        if (code != 0) {
            GTEST_SKIP() << "a private mount namespace is not permitted here: " << std::strerror(code);
        }
        mount_dir = "/proc/" + std::to_string(fs_pid) + "/root" + mount_point;
        bool mounted = wait_until(
            [&] {
                struct stat st {};
                return stat((mount_dir + "/.faults").c_str(), &st) == 0 || waitpid(fs_pid, nullptr, WNOHANG) != 0;
            },
            10);
        struct stat st {};
        ASSERT_TRUE(mounted && stat((mount_dir + "/.faults").c_str(), &st) == 0)
            << "the fault filesystem did not come up within 10 s";
    }

    void TearDown() override {
        if (fs_pid <= 0) {
            return;
        }
        if (!mount_dir.empty()) {
            // No write may stay blocked while it unmounts.
            int fd = open(path(".faults").c_str(), O_WRONLY);
            if (fd >= 0) {
                static_cast<void>(write(fd, "release", 7));
                close(fd);
            }
        }
        kill(fs_pid, SIGTERM);
        if (!wait_until([&] { return waitpid(fs_pid, nullptr, WNOHANG) != 0; }, 5)) {
            kill(fs_pid, SIGKILL);
            waitpid(fs_pid, nullptr, 0);
        }
    }

    std::string path(const std::string& name) const { return mount_dir + "/" + name; }

    // Makes the file through the mount, then dates it back.
    void put(const std::string& name, const std::string& bytes) {
        write_file(path(name), bytes);
        set_times(path(name), {OLD_TIME, 0}, {OLD_TIME, 0});
    }

    void command(const std::string& text) {
        int fd = open(path(".faults").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0) << "cannot open the control file";
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())) << "refused: " << text;
        close(fd);
    }

    Counters counters() {
        Counters c;
        std::string text = read_file(path(".faults"));
        std::sscanf(text.c_str(), "reads=%ld writes=%ld flushes=%ld write_opens=%ld blocked=%ld syncs=%ld unsynced=%ld",
                    &c.reads, &c.writes, &c.flushes, &c.write_opens, &c.blocked, &c.syncs, &c.unsynced);
        return c;
    }

    // The run ended normally, every line counted, and the file holds `before`
    // (the other program's bytes) with the lines applied over it. The file's
    // faults are cleared first, so the test's own read meets none.
    void expect_patched_over(const ToolResult& r, const std::string& name, const std::string& lines,
                             const std::string& before, const char* why) {
        const Expected e = expected_run(Stage::DONE, name, line_count(lines), 0, 0);
        EXPECT_EQ(r.err, e.err);
        EXPECT_EQ(r.out, e.out);
        EXPECT_EQ(r.exit_status, 0);
        command("set " + name);
        EXPECT_TRUE(same_bytes(read_file(path(name)), apply_lines(before, lines))) << why;
    }

    time_t modified(const std::string& name) { return stat_of(path(name)).st_mtim.tv_sec; }

    // A run of the tool inside the mount, so its messages name the file plainly.
    ToolRun tool_run(const std::string& name, const std::string& input) {
        ToolRun run{{name}, input};
        const std::string dir = mount_dir;
        run.before_exec = [dir] {
            if (chdir(dir.c_str()) != 0) {
                _exit(125);
            }
        };
        return run;
    }

    Scratch scratch;
    pid_t fs_pid = -1;
    std::string mount_dir;
};

enum class Final {
    UNTOUCHED,       // every byte and the modification time as before
    PATCHED,         // exactly the patched image
    CUT_AT,          // patched before `cut`, old from it on
    OLD_OR_PATCHED,  // each byte one or the other, at full length
};

struct FaultRow {
    std::string label;
    std::size_t size;
    std::string faults;  // the control file's keys for the target
    Stage stage;
    int code = 0;  // the code in the failure message; 0 where there is none
    Final final;
    std::size_t cut = 0;   // for CUT_AT
    long min_reads = 0;    // calls the filesystem must have seen, proving
    long min_writes = 0;   // that short answers reached the tool
    // Sent once a write is held (the faults hold one, which is never let go):
    // the run must end within SIGNAL_GRACE.
    int signal = 0;
    Patches patches = Patches::SPREAD;
};

// A write on a network or user-space filesystem may wait for ever on a server
// or a daemon; a signal must end the run in far less than a user waits.
constexpr auto SIGNAL_GRACE = std::chrono::seconds(2);

void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.label; }

class FaultRows : public FaultFs, public testing::WithParamInterface<FaultRow> {};

TEST_P(FaultRows, PatchesOrSaysItFailedAndNoByteIsTorn) {
    const FaultRow& row = GetParam();
    const std::string name = "t.bin";
    const std::string original = distinct_bytes(row.size);
    const std::string lines = patch_lines(row.patches, row.size);
    const std::string patched = apply_lines(original, lines);
    put(name, original);
    command("set " + name + " " + row.faults);

    ToolRun run = tool_run(name, lines);
    if (row.signal != 0) {
        // Whatever the test was started with, the signal takes its default
        // action in the tool unless the tool itself holds it.
        run.before_exec = [enter = run.before_exec, sig = row.signal] {
            enter();
            take_default_action(sig);
        };
    }
    RunningTool tool = scratch.start(run);
    if (row.signal != 0) {
        if (!wait_until([&] { return counters().blocked > 0; }, 20)) {
            kill(tool.pid, SIGKILL);
            scratch.finish(tool);
            FAIL() << "the tool's write never reached the held one (" << row.faults << ")";
        }
        ASSERT_EQ(kill(tool.pid, row.signal), 0);
        // The held write is never let go while the run may still end by
        // itself: the filesystem answers it with EINTR once the kernel
        // interrupts it, and the kernel does so only for a signal that the
        // tool does not hold.
        if (!await_end(tool.pid, SIGNAL_GRACE)) {
            command("release");
            scratch.finish(tool);
            FAIL() << "the run was still going " << SIGNAL_GRACE.count() << " s after signal " << row.signal
                   << " while its write waited on the filesystem: the signal was held over a write that may "
                      "never end";
        }
    }
    ToolResult r = scratch.finish(tool);

    Expected e = expected_run(row.stage, name, line_count(lines), row.code, row.signal);
    EXPECT_EQ(r.err, e.err);
    EXPECT_EQ(r.out, e.out);
    EXPECT_EQ(r.exit_status, e.exit_status);
    EXPECT_EQ(r.signal, e.signal);

    Counters seen = counters();
    command("set " + name);  // the test's own reads below meet no fault
    EXPECT_GE(seen.reads, row.min_reads) << "short reads did not all reach the tool";
    EXPECT_GE(seen.writes, row.min_writes) << "short writes did not all reach the tool";
    if (row.stage == Stage::DONE) {
        EXPECT_GE(seen.syncs, 1) << "a normal end, and the filesystem was never asked to keep the bytes";
        EXPECT_EQ(seen.unsynced, 0) << "a normal end, with writes made after the last sync";
    }
    const std::string now = read_file(path(name));
    switch (row.final) {
    case Final::UNTOUCHED:
        EXPECT_TRUE(same_bytes(now, original));
        EXPECT_EQ(modified(name), OLD_TIME) << "the file was written";
        EXPECT_EQ(seen.write_opens, 0) << "the file was opened again for writing";
        break;
    case Final::PATCHED:
        EXPECT_TRUE(same_bytes(now, patched));
        break;
    case Final::CUT_AT:
        EXPECT_TRUE(same_bytes(now, patched.substr(0, row.cut) + original.substr(row.cut)));
        break;
    case Final::OLD_OR_PATCHED:
        EXPECT_TRUE(old_or_patched(now, original, patched));
        break;
    }
}

long calls_for(std::size_t size, std::size_t chunk) {
    return static_cast<long>((size + chunk - 1) / chunk);
}

// The control file's key `key` (read_error, write_error, flush_error,
// fsync_error, statfs_error) set to fail with `code`: "write_error=28" for
// ENOSPC.
std::string fails_with(const char* key, int code) {
    return std::string(key) + "=" + std::to_string(code);
}

std::vector<FaultRow> fault_rows() {
    const std::size_t small = 4 * KIB;
    const std::size_t large = 3 * MIB;
    std::vector<FaultRow> rows = {
        {.label = "ReadFailsAtTheFirstByte", .size = large,
         .faults = fails_with("read_error", EIO) + " read_error_at=0", .stage = Stage::READ, .code = EIO,
         .final = Final::UNTOUCHED},
        {.label = "ReadFailsAfterOneMiB", .size = large,
         .faults = fails_with("read_error", EIO) + " read_error_at=1048576", .stage = Stage::READ, .code = EIO,
         .final = Final::UNTOUCHED},
        // The kernel hands the bytes before a failed part of a read back as a
        // short read; the tool's next read then succeeds.
        {.label = "ReadFailsOnceMidFile", .size = large, .faults = fails_with("read_error", EIO) + " read_error_call=2",
         .stage = Stage::DONE, .final = Final::PATCHED},
        {.label = "ShortReadsOfOneByte", .size = small, .faults = "read_chunk=1", .stage = Stage::DONE,
         .final = Final::PATCHED, .min_reads = calls_for(small, 1)},
        {.label = "ShortReadsOf4093Bytes", .size = large, .faults = "read_chunk=4093", .stage = Stage::DONE,
         .final = Final::PATCHED, .min_reads = calls_for(large, 4093)},
        // Short writes: the lines name every byte of the small file (one
        // run, one write of 4096 bytes), and a line every DENSE_STEP bytes of
        // the large one (read back and written in stretches of 64 KiB), so every
        // byte goes through writes that the filesystem cuts short.
        {.label = "ShortWritesOfOneByte", .size = small, .faults = "write_chunk=1", .stage = Stage::DONE,
         .final = Final::PATCHED, .min_writes = calls_for(small, 1), .patches = Patches::EVERY_BYTE},
        {.label = "ShortWritesOf4093Bytes", .size = large, .faults = "write_chunk=4093", .stage = Stage::DONE,
         .final = Final::PATCHED, .min_writes = calls_for(large, 4093), .patches = Patches::DENSE},
        {.label = "WriteFailsWithEioAfterOneMiB", .size = large,
         .faults = fails_with("write_error", EIO) + " write_error_at=1048576", .stage = Stage::WRITE, .code = EIO,
         .final = Final::CUT_AT, .cut = 1 * MIB},
        {.label = "WriteFailsWithEnospcAfterOneMiB", .size = large,
         .faults = fails_with("write_error", ENOSPC) + " write_error_at=1048576", .stage = Stage::WRITE,
         .code = ENOSPC, .final = Final::CUT_AT, .cut = 1 * MIB},
        {.label = "ShortWritesThenEnospc", .size = large,
         .faults = "write_chunk=4093 " + fails_with("write_error", ENOSPC) + " write_error_at=2000000",
         .stage = Stage::WRITE, .code = ENOSPC, .final = Final::CUT_AT, .cut = 2000000, .patches = Patches::DENSE},
        {.label = "CloseFailsAfterEveryWriteSucceeded", .size = large, .faults = fails_with("flush_error", EIO),
         .stage = Stage::WRITE, .code = EIO, .final = Final::PATCHED},
        {.label = "CloseFailsWithEnospc", .size = small, .faults = fails_with("flush_error", ENOSPC),
         .stage = Stage::WRITE, .code = ENOSPC, .final = Final::PATCHED},
        {.label = "CloseFailsAfterTheWriteFailed", .size = large,
         .faults = fails_with("write_error", EIO) + " write_error_at=1048576 " + fails_with("flush_error", ENOSPC),
         .stage = Stage::WRITE, .code = EIO, .final = Final::CUT_AT, .cut = 1 * MIB},
        // The sync after the writes: where it fails, the bytes may never
        // reach the disk, and the run must say so, as for a failed write.
        {.label = "SyncFailsWithEio", .size = small, .faults = fails_with("fsync_error", EIO), .stage = Stage::WRITE,
         .code = EIO, .final = Final::PATCHED},
        {.label = "SyncFailsWithEnospc", .size = large, .faults = fails_with("fsync_error", ENOSPC),
         .stage = Stage::WRITE, .code = ENOSPC, .final = Final::PATCHED},
        // A filesystem that keeps files for real (this one in memory, a FUSE
        // server's anywhere) has them to sync: EINVAL is a fault here, and
        // so is EOPNOTSUPP, which the kernel hands over from the server as
        // it came; EROFS says the filesystem turned read-only since the open.
        {.label = "SyncFailsWithEinval", .size = small, .faults = fails_with("fsync_error", EINVAL),
         .stage = Stage::WRITE, .code = EINVAL, .final = Final::PATCHED},
        {.label = "SyncFailsWithEopnotsupp", .size = small, .faults = fails_with("fsync_error", EOPNOTSUPP),
         .stage = Stage::WRITE, .code = EOPNOTSUPP, .final = Final::PATCHED},
        {.label = "SyncFailsWithErofs", .size = small, .faults = fails_with("fsync_error", EROFS),
         .stage = Stage::WRITE, .code = EROFS, .final = Final::PATCHED},
        // ENOSYS is how a FUSE server says that it has no sync at all: the
        // kernel takes it as success and asks no more.
        {.label = "SyncNotImplementedByTheServer", .size = small, .faults = fails_with("fsync_error", ENOSYS),
         .stage = Stage::DONE, .final = Final::PATCHED},
        {.label = "SyncInterruptedOnce", .size = small,
         .faults = fails_with("fsync_error", EINTR) + " fsync_error_call=1", .stage = Stage::DONE,
         .final = Final::PATCHED},
        // Interrupted or terminated while the first write waits on the
        // filesystem, which never answers it: nothing on this filesystem is
        // held, so the signal ends the run at once, with no failure message
        // (not the close's either) and no status line.
        {.label = "InterruptedWhileAWriteNeverAnswers", .size = large,
         .faults = "block_write_at=0 " + fails_with("flush_error", EIO), .stage = Stage::KILLED,
         .final = Final::OLD_OR_PATCHED, .signal = SIGINT},
        {.label = "TerminatedWhileAWriteNeverAnswers", .size = large, .faults = "block_write_at=0",
         .stage = Stage::KILLED, .final = Final::OLD_OR_PATCHED, .signal = SIGTERM},
        // fstatfs fails, so nothing tells what the filesystem is: one that
        // cannot be named is not held either. Its failure alone changes
        // nothing else in the run.
        {.label = "TerminatedWhileAWriteNeverAnswersWhereStatfsFails", .size = large,
         .faults = "block_write_at=0 " + fails_with("statfs_error", EIO), .stage = Stage::KILLED,
         .final = Final::OLD_OR_PATCHED, .signal = SIGTERM},
        {.label = "StatfsFails", .size = small, .faults = fails_with("statfs_error", EIO), .stage = Stage::DONE,
         .final = Final::PATCHED},
    };
    // Killed while a write hangs, at twelve points spread over a 3 MiB
    // rewrite that writes every page.
    for (int k = 0; k < 12; ++k) {
        long at = static_cast<long>(large / 12) * k + 4099 * k;
        rows.push_back({.label = "KilledWhileWritingAt" + std::to_string(at), .size = large,
                        .faults = "block_write_at=" + std::to_string(at), .stage = Stage::KILLED,
                        .final = Final::OLD_OR_PATCHED, .signal = SIGKILL, .patches = Patches::DENSE});
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultRows, testing::ValuesIn(fault_rows()),
                         [](const testing::TestParamInfo<FaultRow>& row) { return row.param.label; });

// overlayfs whose upper layer is a user-space filesystem (virtiofs, in a
// virtual machine or a sandboxed container, is one): here the fault
// filesystem, whose folders and extended attributes overlayfs takes as its
// upper layer. The overlay is mounted in the fault filesystem's mount
// namespace, and the tool enters it, so that both the mount and the folders
// of its layers are the ones the tool sees. Its write to the upper layer
// never answers: nothing is held, so the signal ends the run at once.
class OverlayOnFaultFs : public FaultFs {
protected:
    void SetUp() override {
        FaultFs::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        for (const char* folder : {"lower", "upper", "work"}) {
            ASSERT_TRUE(fs::create_directory(path(folder))) << "cannot make the folder " << folder;
        }
        merged = scratch.dir() + "/merged";
        fs::create_directory(merged);
        const int code = mount_overlay(scratch.dir() + "/mnt");
        ASSERT_NE(code, -1) << "cannot enter the fault filesystem's mount namespace to mount the overlay";
        if (code != 0) {
            GTEST_SKIP() << "overlayfs does not take the fault filesystem as its upper layer here: "
                         << std::strerror(code);
        }
    }

    // Mounts the overlay on merged/ with its layers in the fault filesystem
    // as mounted on `layers`: 0, the mount's errno, or -1 when the mount
    // namespace cannot be entered.
    int mount_overlay(const std::string& layers) const {
        const std::string options = "lowerdir=" + layers + "/lower,upperdir=" + layers + "/upper,workdir=" + layers +
                                    "/work,index=off,metacopy=off,xino=off";
        const std::string target = merged;
        return in_the_namespace([&] { return mount("overlay", target.c_str(), "overlay", 0, options.c_str()); });
    }

    std::string namespace_path() const { return "/proc/" + std::to_string(fs_pid) + "/ns/mnt"; }

    // Runs `step` in a child that has entered the fault filesystem's mount
    // namespace: 0 when it returned 0, the errno it left otherwise, -1 when
    // the namespace could not be entered.
    int in_the_namespace(const std::function<int()>& step) const {
        const std::string mount_namespace = namespace_path();
        const pid_t child = fork();
        if (child < 0) {
            return -1;
        }
        if (child == 0) {
            const int ns = open(mount_namespace.c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || setns(ns, CLONE_NEWNS) != 0) {
                _exit(255);
            }
            _exit(step() == 0 ? 0 : errno == 0 ? EINVAL : errno);
        }
        int status = -1;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 255) {
            return -1;
        }
        return WEXITSTATUS(status);
    }

    // Starts the tool on merged/t.bin, whose upper layer's file `upper_name`
    // holds a write for ever, sends `sig` once the write is held, and
    // expects the run to end by it at once.
    void expect_ended_by_the_signal(int sig, const std::string& upper_name, const std::string& why_it_may_wait) {
        const std::string original = distinct_bytes(3 * 4096);
        const std::string lines = "00000020:42\n";
        const std::string patched = apply_lines(original, lines);
        command("set " + upper_name + " block_write_call=1");

        ToolRun run{{"t.bin"}, lines};
        run.before_exec = [mount_namespace = namespace_path(), dir = merged, sig] {
            const int ns = open(mount_namespace.c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || setns(ns, CLONE_NEWNS) != 0 || chdir(dir.c_str()) != 0) {
                child_step_failed("cannot enter the overlay's mount namespace");
            }
            close(ns);
            // Whatever the test was started with, the signal takes its default
            // action in the tool unless the tool itself holds it.
            take_default_action(sig);
        };
        RunningTool tool = scratch.start(run);
        if (!wait_until([&] { return counters().blocked > 0; }, 20)) {
            kill(tool.pid, SIGKILL);
            ToolResult r = scratch.finish(tool);
            FAIL() << "the tool's write never reached the upper layer's held one; the tool wrote:\n" << r.err;
        }
        ASSERT_EQ(kill(tool.pid, sig), 0);
        if (!await_end(tool.pid, SIGNAL_GRACE)) {
            command("release");
            scratch.finish(tool);
            FAIL() << "the run was still going " << SIGNAL_GRACE.count() << " s after signal " << sig
                   << " while its write waited on the overlay's upper layer, a user-space filesystem"
                   << why_it_may_wait << ": the signal was held over a write that may never end";
        }
        ToolResult r = scratch.finish(tool);
        const Expected e = expected_run(Stage::KILLED, "t.bin", 1, 0, sig);
        EXPECT_EQ(r.err, e.err);
        EXPECT_EQ(r.out, e.out);
        EXPECT_EQ(r.signal, sig);
        command("set " + upper_name);  // the test's own read below meets no hold
        EXPECT_TRUE(old_or_patched(read_file(path(upper_name)), original, patched));
    }

    std::string merged;
};

class OverlayOverFaultFs : public OverlayOnFaultFs, public testing::WithParamInterface<int> {};

TEST_P(OverlayOverFaultFs, SignalEndsTheRunWhileTheUpperLayersWriteNeverAnswers) {
    write_file(path("upper/t.bin"), distinct_bytes(3 * 4096));
    expect_ended_by_the_signal(GetParam(), "upper/t.bin", "");
}

INSTANTIATE_TEST_SUITE_P(Signals, OverlayOverFaultFs, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& row) { return std::string(sigabbrev_np(row.param)); });

// The mount table shows the upper layer by the path it was mounted with, and
// what that path leads to now need not be the layer any longer: the folder
// moved away on the user-space filesystem, or that filesystem unmounted
// lazily (the overlay keeps writing to it) and a folder of the local disk
// made at its path. Either way the overlay's writes still wait on the
// user-space filesystem, so nothing may be held.
enum class UpperLayerChange {
    // mv upper upper.moved on the fault filesystem, after the mount.
    FOLDER_MOVED,
    // umount -l of the fault filesystem and mkdir of its upper layer's path,
    // which now lies on the filesystem that holds the mount point.
    FILESYSTEM_DETACHED_AND_FOLDER_MADE,
};

struct UpperLayerChangeRow {
    std::string label;
    UpperLayerChange change;
    int signal;
};

void PrintTo(const UpperLayerChangeRow& row, std::ostream* os) { *os << row.label; }

class UpperLayerChangedSinceTheMount : public OverlayOnFaultFs,
                                       public testing::WithParamInterface<UpperLayerChangeRow> {};

TEST_P(UpperLayerChangedSinceTheMount, SignalStillEndsTheRunWhileTheUpperLayersWriteNeverAnswers) {
    const UpperLayerChangeRow& row = GetParam();
    write_file(path("upper/t.bin"), distinct_bytes(3 * 4096));
    if (row.change == UpperLayerChange::FOLDER_MOVED) {
        ASSERT_EQ(rename(path("upper").c_str(), path("upper.moved").c_str()), 0) << std::strerror(errno);
        expect_ended_by_the_signal(row.signal, "upper.moved/t.bin", ", its folder moved since the mount");
        return;
    }
    // The overlay mounted again with its layers on a second mount of the
    // fault filesystem, which is then unmounted lazily: the overlay keeps
    // writing to the fault filesystem, while the path that it was mounted
    // with leads to a folder of the disk below. The first mount stays for
    // the test's own access.
    const std::string second = scratch.dir() + "/second";
    fs::create_directory(second);
    const std::string first = scratch.dir() + "/mnt";
    const std::string target = merged;
    int code = in_the_namespace([&] {
        return umount2(target.c_str(), 0) == 0 ? mount(first.c_str(), second.c_str(), nullptr, MS_BIND, nullptr) : -1;
    });
    ASSERT_EQ(code, 0) << "cannot mount the fault filesystem a second time: "
                       << (code > 0 ? std::strerror(code) : "the mount namespace cannot be entered");
    code = mount_overlay(second);
    ASSERT_EQ(code, 0) << "cannot mount the overlay over the second mount: "
                       << (code > 0 ? std::strerror(code) : "the mount namespace cannot be entered");
    code = in_the_namespace([&] {
        return umount2(second.c_str(), MNT_DETACH) == 0 ? mkdir((second + "/upper").c_str(), 0755) : -1;
    });
    ASSERT_EQ(code, 0) << "cannot unmount the second mount lazily and make a folder at its upper layer's path: "
                       << (code > 0 ? std::strerror(code) : "the mount namespace cannot be entered");
    struct stat local_folder {};
    struct stat fault_folder {};
    const std::string seen = "/proc/" + std::to_string(fs_pid) + "/root" + second + "/upper";
    ASSERT_EQ(stat(seen.c_str(), &local_folder), 0)
        << "the folder made at the upper layer's path cannot be seen: " << std::strerror(errno);
    ASSERT_EQ(stat(path("upper").c_str(), &fault_folder), 0) << std::strerror(errno);
    ASSERT_NE(local_folder.st_dev, fault_folder.st_dev) << "the folder made at the path lies on the fault filesystem";
    expect_ended_by_the_signal(row.signal, "upper/t.bin",
                               ", unmounted lazily with a folder of the local disk made at its path");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UpperLayerChangedSinceTheMount,
    testing::Values(UpperLayerChangeRow{"FolderMovedTerminated", UpperLayerChange::FOLDER_MOVED, SIGTERM},
                    UpperLayerChangeRow{"FilesystemDetachedAndFolderMadeInterrupted",
                                        UpperLayerChange::FILESYSTEM_DETACHED_AND_FOLDER_MADE, SIGINT}),
    [](const testing::TestParamInfo<UpperLayerChangeRow>& row) { return row.param.label; });

// A descriptor closed on every path out of a test.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// Another writer acts on the target while the tool's load is held partway,
// after the tool has read the start of the file. Where the file's size or
// modification time shows the change, the image would mix bytes from before
// and after it, so the load must fail and nothing be written. Where the
// writer put the time back, nothing shows it; the run then goes on, and
// since it writes only the bytes its lines name, the other writer's byte
// (which no line names) is kept all the same.
enum class LoadChange {
    BYTE_WRITTEN,            // one byte the tool has read, written in place
    BYTE_WRITTEN_TIME_KEPT,  // the same, then the modification time put back (touch -r)
    CUT_TO_10_BYTES,
};

struct LoadChangeRow {
    std::string label;
    LoadChange change;
    std::string hold;  // the control file's key that holds one of the tool's reads
    bool load_fails;
};

void PrintTo(const LoadChangeRow& row, std::ostream* os) { *os << row.label; }

class ChangedDuringTheLoad : public FaultFs, public testing::WithParamInterface<LoadChangeRow> {};

TEST_P(ChangedDuringTheLoad, KeepsTheOtherWritersWork) {
    const LoadChangeRow& row = GetParam();
    const std::string name = "t.bin";
    const std::size_t size = 3 * MIB;
    const std::size_t written_at = 100;
    const std::string original = distinct_bytes(size);
    const std::string lines = spread_patches(size);
    put(name, original);
    // The other writer opens the file before the run, so the counters that
    // the next `set` zeroes see only the tool's opens.
    Descriptor writer{open(path(name).c_str(), O_WRONLY)};
    ASSERT_GE(writer.fd, 0) << "cannot open the target for the other writer: " << std::strerror(errno);
    command("set " + name + " " + row.hold);

    RunningTool tool = scratch.start(tool_run(name, lines));
    const bool held = wait_until([&] { return counters().blocked > 0; }, 20);
    const long reads_before = counters().reads;
    if (!held || reads_before < 2) {
        kill(tool.pid, SIGKILL);
        scratch.finish(tool);
        FAIL() << (held ? "the held read is the tool's first, so nothing had been read before the change"
                        : "the tool's load never reached the held read") << " (" << row.hold << ")";
    }
    std::string expected_bytes = original;
    const char other = static_cast<char>(~original[written_at]);
    if (row.change == LoadChange::CUT_TO_10_BYTES) {
        expected_bytes.resize(10);
    } else {
        expected_bytes[written_at] = other;
    }
    // In a thread of its own: a kernel that made the change wait for the held
    // read would otherwise hang the test instead of failing it.
    std::atomic<bool> changed{false};
    std::thread change([&] {
        if (row.change == LoadChange::CUT_TO_10_BYTES) {
            EXPECT_EQ(ftruncate(writer.fd, 10), 0) << std::strerror(errno);
        } else {
            EXPECT_EQ(pwrite(writer.fd, &other, 1, static_cast<off_t>(written_at)), 1) << std::strerror(errno);
        }
        if (row.change == LoadChange::BYTE_WRITTEN_TIME_KEPT) {
            timespec old_times[2] = {{OLD_TIME, 0}, {OLD_TIME, 0}};
            EXPECT_EQ(futimens(writer.fd, old_times), 0) << std::strerror(errno);
        }
        changed = true;
    });
    const bool changed_while_held = wait_until([&] { return changed.load(); }, 20);
    // Looked at before the tool goes on, whose rewrite sets a new time.
    const bool time_put_back = changed_while_held && modified(name) == OLD_TIME;
    command("release");
    change.join();
    ToolResult r = scratch.finish(tool);
    ASSERT_TRUE(changed_while_held) << "the other writer's change waited for the tool's held read, so this kernel "
                                       "cannot show a change during the load";
    if (row.change == LoadChange::BYTE_WRITTEN_TIME_KEPT) {
        ASSERT_TRUE(time_put_back) << "the modification time was not put back, so the row shows nothing";
    }

    EXPECT_EQ(r.signal, 0);
    if (!row.load_fails) {
        expect_patched_over(r, name, lines, expected_bytes, "the other writer's byte was undone, or a patch is missing");
        return;
    }
    EXPECT_EQ(r.err, expect::allocating() + expect::reading(name) + expect::read_failed(name, ESTALE));
    EXPECT_EQ(r.out, expect::nothing_rewritten() + expect::abnormal_end());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(counters().write_opens, 0) << "the tool opened the file for writing";
    command("set " + name);  // the test's own reads below meet no hold
    EXPECT_TRUE(same_bytes(read_file(path(name)), expected_bytes)) << "the other writer's work was undone";
}

INSTANTIATE_TEST_SUITE_P(Rows, ChangedDuringTheLoad,
                         testing::Values(LoadChangeRow{"ByteWrittenInPlace", LoadChange::BYTE_WRITTEN,
                                                       "block_read_call=2", true},
                                         LoadChangeRow{"ByteWrittenModificationTimePutBack",
                                                       LoadChange::BYTE_WRITTEN_TIME_KEPT, "block_read_call=2", false},
                                         LoadChangeRow{"CutTo10Bytes", LoadChange::CUT_TO_10_BYTES,
                                                       "block_read_at=2097152", true}),
                         [](const testing::TestParamInfo<LoadChangeRow>& row) { return row.param.label; });

// The patch data itself on the fault filesystem, read in pieces of 4096 bytes,
// with one of its reads failing: a failed read is not the end of the input,
// and the lines read before it are not the whole patch, so nothing is
// rewritten. The target lies on an ordinary filesystem, so every read that
// the fault filesystem counts is a read of the patch data.
struct PatchReadRow {
    std::string label;
    long failing_read;  // 1 is the first; 0: none fails
};

void PrintTo(const PatchReadRow& row, std::ostream* os) { *os << row.label; }

class PatchDataRead : public FaultFs, public testing::WithParamInterface<PatchReadRow> {};

constexpr std::size_t PATCH_READ_CHUNK = 4096;

TEST_P(PatchDataRead, FailingMidStreamRewritesNothing) {
    const PatchReadRow& row = GetParam();
    const std::string name = "t.bin";
    const std::size_t size = 64 * KIB;
    const int count = 6001;
    // More than the tool's 64 KiB input block, with lines across the pieces.
    std::string lines;
    char line[32];
    for (int i = 0; i < count; ++i) {
        std::snprintf(line, sizeof line, "%08X:%02X\n", i * 7, (i * 3 + 1) & 0xFF);
        lines += line;
    }
    const std::string original = distinct_bytes(size);
    scratch.write(name, original);
    set_times(scratch.path(name), {OLD_TIME, 0}, {OLD_TIME, 0});
    put("patch.txt", lines);
    std::string faults = "read_chunk=" + std::to_string(PATCH_READ_CHUNK);
    if (row.failing_read > 0) {
        faults += " " + fails_with("read_error", EIO) + " read_error_call=" + std::to_string(row.failing_read);
    }
    command("set patch.txt " + faults);

    ToolRun run{{name}, ""};
    const std::string patch_path = path("patch.txt");
    run.before_exec = [patch_path] {
        int fd = open(patch_path.c_str(), O_RDONLY);
        if (fd < 0 || dup2(fd, 0) < 0) {
            child_step_failed("cannot open the patch data on the fault filesystem as standard input");
        }
        close(fd);
    };
    ToolResult r = scratch.run(run);

    const std::string loaded = expect::allocating() + expect::reading(name) + expect::applying();
    const long reads_to_the_end = calls_for(lines.size(), PATCH_READ_CHUNK) + 1;
    Counters seen = counters();
    if (row.failing_read == 0) {
        EXPECT_EQ(r.err, loaded + expect::rewrite_count(count) + expect::writing(name));
        EXPECT_EQ(r.out, expect::normal_end());
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(seen.reads, reads_to_the_end) << "the patch data did not reach the tool in 4096-byte pieces";
        EXPECT_TRUE(same_bytes(scratch.read(name), apply_lines(original, lines)));
        return;
    }
    ASSERT_LE(row.failing_read, reads_to_the_end) << "the row fails a read that the tool never makes";
    EXPECT_EQ(r.err, loaded + expect::read_failed("-", EIO));
    EXPECT_EQ(r.out, expect::nothing_rewritten() + expect::abnormal_end());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(seen.reads, row.failing_read) << "the tool read on after the failed read";
    EXPECT_TRUE(same_bytes(scratch.read(name), original));
    EXPECT_EQ(stat_of(scratch.path(name)).st_mtim.tv_sec, OLD_TIME) << "the target was written";
}

// 72012 bytes of lines come in 18 pieces; the 19th read would meet the end.
INSTANTIATE_TEST_SUITE_P(Rows, PatchDataRead,
                         testing::Values(PatchReadRow{"NoReadFails", 0}, PatchReadRow{"FirstReadFails", 1},
                                         PatchReadRow{"SecondReadFails", 2},
                                         PatchReadRow{"ReadThatWouldMeetTheEndFails", 19}),
                         [](const testing::TestParamInfo<PatchReadRow>& row) { return row.param.label; });

// Many runs at once on a filesystem whose times have FAT's 2-second step: two
// writes within the step leave the file's size and times as they were, so no
// version check can tell them apart. Each run writes only the byte its line
// names, and the lock keeps two runs from being at the file at once: no run
// that ends normally may lack its byte.
TEST_F(FaultFs, ManyRunsAtOnceOnCoarseTimesLoseNoPatch) {
    const int runs = 6;
    const std::string name = "t.bin";
    put(name, "");
    command("set " + name + " time_step=2");
    expect_no_lost_patch(scratch, path(name), runs, 5,
                         [this, &name](const std::string& input) { return tool_run(name, input); });
}

// Another program writes bytes of the file between the tool's load and its
// rewrite, and puts the times back (touch -r, cp -p), on a filesystem whose
// times have FAT's 2-second step and no change time of their own. Size and
// modification time are as loaded, so nothing can see the write; the run goes
// on, and it must keep the other program's bytes: beside named bytes in a
// page that is read back and written whole, in a page with one named byte,
// and in a page that no line names. Its own bytes must all land.
TEST_F(FaultFs, WriteWithTimesPutBackBetweenLoadAndRewriteIsKept) {
    const std::string name = "t.bin";
    const std::size_t size = 64 * KIB;
    const std::string original = distinct_bytes(size);
    // Page 1 holds enough runs of named bytes, 10 bytes apart, to be read
    // back; page 8 holds one; page 3 none.
    std::string lines;
    char line[32];
    for (std::size_t at : page_runs::offsets_of_runs(4096, page_runs::READ_BACK, 10)) {
        std::snprintf(line, sizeof line, "%08zX:%02zX\n", at, (at / 10) & 0xFF);
        lines += line;
    }
    lines += "00008005:5A\n";
    const std::size_t others_bytes[] = {4096 + 15, 8 * 4096 + 100, 3 * 4096 + 7};
    put(name, original);
    command("set " + name + " time_step=2");

    int feed[2];
    ASSERT_EQ(pipe2(feed, O_CLOEXEC), 0);
    ToolRun run = tool_run(name, "");
    run.before_exec = [enter = run.before_exec, read_end = feed[0]] {
        enter();
        if (dup2(read_end, 0) < 0) {
            child_step_failed("cannot put the patch pipe on standard input");
        }
    };
    RunningTool tool = scratch.start(run);
    close(feed[0]);
    const std::string loaded = expect::allocating() + expect::reading(name) + expect::applying();
    const bool at_patch_stage = await_file(tool.err_path, loaded.size(), std::chrono::minutes(1)) == loaded;

    std::string expected_bytes = original;
    int write_error = 0;  // why the other program's write failed, if it did
    if (at_patch_stage) {
        Descriptor writer{open(path(name).c_str(), O_WRONLY)};
        write_error = writer.fd < 0 ? errno : 0;
        for (std::size_t at : others_bytes) {
            const char other = static_cast<char>(~original[at]);
            expected_bytes[at] = other;
            if (write_error == 0 && pwrite(writer.fd, &other, 1, static_cast<off_t>(at)) != 1) {
                write_error = errno;
            }
        }
        timespec old_times[2] = {{OLD_TIME, 0}, {OLD_TIME, 0}};
        if (write_error == 0 && futimens(writer.fd, old_times) != 0) {
            write_error = errno;
        }
    }
    const bool written = at_patch_stage && write_error == 0;
    const bool unseen = written && modified(name) == OLD_TIME && read_file(path(name)).size() == size;
    write_all(feed[1], lines);
    close(feed[1]);
    ToolResult r = scratch.finish(tool);
    ASSERT_TRUE(at_patch_stage) << "the tool did not reach its patch stage";
    ASSERT_TRUE(written) << "the other program could not write the file: " << std::strerror(write_error);
    ASSERT_TRUE(unseen) << "the other program's write changed the file's size or shown time, so the row shows nothing";

    expect_patched_over(r, name, lines, expected_bytes, "the other program's bytes were undone, or a patch is missing");
}

// The same promise on an ordinary filesystem: a large rewrite killed at
// seeded random moments leaves the file at full length, each byte old or
// patched.
TEST(KilledRewrite, AtRandomMomentsLeavesNoTornByte) {
    Scratch scratch;
    const std::size_t size = 32 * MIB;
    const std::string original = distinct_bytes(size);
    const std::string lines = spread_patches(size);
    const std::string patched = apply_lines(original, lines);
    const unsigned seed = 20261213;
    std::mt19937 random(seed);
    int rewrites_cut = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
        scratch.write("t.bin", original);
        RunningTool tool = scratch.start({{"t.bin"}, lines});
        // The writing message comes just before the write: kill from then on.
        const std::string announce = expect::writing("t.bin");
        ASSERT_TRUE(wait_until(
            [&] {
                std::error_code absent;
                std::string err = fs::exists(tool.err_path, absent) ? read_file(tool.err_path) : "";
                return err.find(announce) != std::string::npos || has_ended(tool.pid);
            },
            20));
        std::uniform_int_distribution<int> delay_us(0, 12000);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        kill(tool.pid, SIGKILL);
        ToolResult r = scratch.finish(tool);
        const std::string now = scratch.read("t.bin");
        EXPECT_TRUE(old_or_patched(now, original, patched)) << "seed " << seed << ", attempt " << attempt;
        if (r.signal == SIGKILL && now != original && now != patched) {
            ++rewrites_cut;
        }
    }
    std::printf("%d of 10 kills cut the rewrite partway (seed %u)\n", rewrites_cut, seed);
}

}  // namespace
