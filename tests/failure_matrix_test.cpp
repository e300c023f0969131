// Every way a run can go wrong, caused the real way and checked as a user
// would: the exact bytes on both streams, the status line, the exit status (or
// the ending signal) and the target's final bytes. The tool's promise: it
// patches the file as asked, or leaves each byte of it as it was or as patched
// at full length, and says which.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tool_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace harness;

// Sanitizer runtimes reserve terabytes of address space for their shadow
// memory, so they cannot start under an address-space limit.
constexpr bool UNDER_SANITIZER = QUORVANE_UNDER_SANITIZER != 0;

// Cross builds run the tests and the tool under user-mode qemu (the cross
// toolchain names it as the emulator), where two causes cannot be made.
constexpr bool UNDER_EMULATION = QUORVANE_UNDER_EMULATION != 0;

constexpr std::size_t TARGET_SIZE = 4096;
const std::string PATCH_INPUT = "00000000:41\n00000800:42\n00000FFF:43\n";
constexpr int PATCH_COUNT = 3;

const std::string ORIGINAL = distinct_bytes(TARGET_SIZE);

std::string patched(const std::string& original) {
    std::string bytes = original;
    bytes[0x000] = '\x41';
    bytes[0x800] = '\x42';
    bytes[0xFFF] = '\x43';
    return bytes;
}

// Where a run stops, and so which messages, status line and exit status it
// gives. PATCH_DATA: a read of standard input failed.
enum class Stage { ALLOCATE, OPEN, READ, PATCH_DATA, REOPEN, WRITE, DONE };

struct Expected {
    std::string err;
    std::string out;
    int exit_status;
};

// The messages up to the patch stage, where the tool reads its standard input.
// The messages up to the count of the rewrite, which comes right before the
// target is opened for it.
std::string rewriting_messages(const std::string& name) {
    return expect::loaded(name) + expect::rewrite_count(PATCH_COUNT);
}

Expected expected_run(Stage stage, const std::string& name, int code) {
    const std::string loaded = expect::loaded(name);
    const std::string rewriting = rewriting_messages(name);
    const std::string failed_early = expect::nothing_rewritten() + expect::abnormal_end();
    switch (stage) {
    case Stage::ALLOCATE:
        return {expect::allocating() + expect::alloc_failed(code), failed_early, 1};
    case Stage::OPEN:
        return {expect::allocating() + expect::open_failed(name, code), failed_early, 1};
    case Stage::READ:
        return {expect::allocating() + expect::reading(name) + expect::read_failed(name, code), failed_early, 1};
    case Stage::PATCH_DATA:
        return {loaded + expect::read_failed("-", code), failed_early, 1};
    case Stage::REOPEN:
        return {rewriting + expect::open_failed(name, code), expect::abnormal_end(), 1};
    case Stage::WRITE:
        return {rewriting + expect::writing(name) + expect::write_failed(name, code), expect::abnormal_end(), 1};
    case Stage::DONE:
        break;
    }
    return {rewriting + expect::writing(name), expect::normal_end(), 0};
}

struct PipeEnds {
    int read_end = -1;
    int write_end = -1;
};

PipeEnds make_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    return {fds[0], fds[1]};
}

void close_end(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// The file's bytes, or nothing while it does not exist yet.
std::string read_if_present(const std::string& path) {
    std::error_code ignored;
    return fs::exists(path, ignored) ? read_file(path) : std::string();
}

// Waits until `read_text` gives at least `wanted` (slow under valgrind) and
// returns what it gave; with a `tool`, no longer than until it has ended.
std::string wait_for(const std::function<std::string()>& read_text, const std::string& wanted, pid_t tool = -1) {
    std::string now;
    for (int i = 0; i < 6000; ++i) {
        bool ended = tool > 0 && has_ended(tool);
        now = read_text();
        if (now.size() >= wanted.size() || ended) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return now;
}

// The uid and gid that a root test drops to, so that permission bits bind the
// tool; 0 when the test does not run as root (the bits then bind it already).
struct Unprivileged {
    uid_t uid = 0;
    gid_t gid = 0;
};

Unprivileged unprivileged_user() {
    if (geteuid() != 0) {
        return {};
    }
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) {
        throw std::runtime_error("no user nobody");
    }
    return {nobody->pw_uid, nobody->pw_gid};
}

bool try_drop_to(const Unprivileged& user) {
    return user.uid == 0 || (setgroups(0, nullptr) == 0 && setgid(user.gid) == 0 && setuid(user.uid) == 0);
}

void drop_to(const Unprivileged& user) {
    if (!try_drop_to(user)) {
        child_step_failed("cannot become the unprivileged user");
    }
}

// Why `user` cannot run `program` here, or "" when it can: a container may not
// let a child change its user, and the folders that hold the program may be
// closed to others.
std::string why_cannot_run_as(const Unprivileged& user, const std::string& program) {
    pid_t pid = fork();
    if (pid == 0) {
        if (!try_drop_to(user)) {
            _exit(1);
        }
        _exit(access(program.c_str(), X_OK) == 0 ? 0 : 2);
    }
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return "the check of the unprivileged user did not run";
    }
    switch (WEXITSTATUS(status)) {
    case 0:
        return "";
    case 1:
        return "this machine does not let a child become nobody";
    default:
        return "nobody cannot reach " + program + " (TMPDIR under a folder closed to others?)";
    }
}

void redirect(int from, int to) {
    if (dup2(from, to) < 0) {
        child_step_failed("cannot redirect a standard stream");
    }
}

void open_onto(const char* path, int flags, int to) {
    int fd = open(path, flags);
    if (fd < 0) {
        child_step_failed("cannot open a file for a standard stream");
    }
    redirect(fd, to);
    close(fd);
}

class FailureMatrix : public testing::Test {
protected:
    void SetUp() override {
        // The test writes into pipes whose reader may be gone; the tool itself
        // starts with SIGPIPE at its default unless a row says otherwise.
        signal(SIGPIPE, SIG_IGN);
    }

    void TearDown() override {
        for (pid_t pid : helpers) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // A run whose child resets SIGPIPE to its usual default before `setup`.
    ToolRun tool_run(const std::string& name, std::function<void()> setup = {}) {
        ToolRun run{{name}, PATCH_INPUT};
        run.before_exec = [setup] {
            signal(SIGPIPE, SIG_DFL);
            if (setup) {
                setup();
            }
        };
        return run;
    }

    void write_target(const std::string& name, const std::string& bytes = ORIGINAL) {
        scratch.write(name, bytes);
        age(name);
    }

    // An old modification time shows afterwards whether the file was written.
    void age(const std::string& name) {
        timespec old_times[2] = {{OLD_TIME, 0}, {OLD_TIME, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, scratch.path(name).c_str(), old_times, AT_SYMLINK_NOFOLLOW), 0);
    }

    void expect_untouched(const std::string& name, const std::string& bytes = ORIGINAL) {
        EXPECT_TRUE(same_bytes(scratch.read(name), bytes));
        EXPECT_EQ(stat_of(scratch.path(name)).st_mtim.tv_sec, OLD_TIME) << name << " was written";
    }

    void expect_run(const ToolResult& r, Stage stage, const std::string& name, int code = 0) {
        Expected e = expected_run(stage, name, code);
        EXPECT_EQ(r.err, e.err);
        EXPECT_EQ(r.out, e.out);
        EXPECT_EQ(r.exit_status, e.exit_status);
        EXPECT_EQ(r.signal, 0);
    }

    // A copy of a program kept running, so its file is busy.
    void keep_running(const std::string& name) {
        fs::copy_file("/bin/sleep", scratch.path(name));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            execl(scratch.path(name).c_str(), name.c_str(), "60", static_cast<char*>(nullptr));
            _exit(127);
        }
        helpers.push_back(pid);
        std::string exe_link = "/proc/" + std::to_string(pid) + "/exe";
        for (int i = 0; i < 500; ++i) {
            std::error_code ignored;
            if (fs::read_symlink(exe_link, ignored).filename() == name) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "the program did not start";
    }

    // Runs the tool with standard input as a pipe held by the test: once the
    // tool has loaded the target and announced the patch stage, `between`
    // acts, then the patch lines arrive and the input ends.
    ToolResult run_with_pause(ToolRun run, const std::function<void(pid_t)>& between) {
        PipeEnds input = make_pipe();
        std::function<void()> setup = run.before_exec;
        run.before_exec = [setup, input] {
            redirect(input.read_end, 0);
            if (setup) {
                setup();
            }
        };
        RunningTool tool = scratch.start(run);
        close_end(input.read_end);
        const std::string loaded = expect::loaded(run.args[0]);
        std::string err = wait_for([&] { return read_if_present(tool.err_path); }, loaded, tool.pid);
        EXPECT_EQ(err, loaded) << "the tool did not reach the patch stage";
        between(tool.pid);
        write_all(input.write_end, run.input);
        close_end(input.write_end);
        return scratch.finish(tool);
    }

    // Mounts a 64 KiB tmpfs on each of `mount_points` in a mount namespace of
    // its own, held by a helper process that ends with the test; the test and
    // the tool reach the mounts through /proc/PID/root. Returns the helper,
    // with `code` 0, or the errno of a mount this machine does not permit.
    pid_t hold_small_mounts(const std::vector<std::string>& mount_points, int& code) {
        PipeEnds ready = make_pipe();
        const pid_t holder = fork();
        if (holder < 0) {
            throw std::runtime_error("fork failed");
        }
        if (holder == 0) {
            int failure = 0;
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                failure = errno;
            }
            for (const std::string& point : mount_points) {
                if (failure == 0 && mount("tmpfs", point.c_str(), "tmpfs", 0, "size=64k") != 0) {
                    failure = errno;
                }
            }
            static_cast<void>(write(ready.write_end, &failure, sizeof failure));
            if (failure != 0) {
                _exit(1);
            }
            pause();
            _exit(0);
        }
        helpers.push_back(holder);
        close_end(ready.write_end);
        code = -1;
        const ssize_t got = read(ready.read_end, &code, sizeof code);
        close_end(ready.read_end);
        if (got != static_cast<ssize_t>(sizeof code)) {
            throw std::runtime_error("the mount holder did not report");
        }
        return holder;
    }

    Scratch scratch;
    std::vector<pid_t> helpers;  // processes a test started, ended after it
};

// ---------------------------------------------------------------------------
// Failures before anything is written: the file keeps every byte and its time.

struct EarlyFailure {
    std::string label;
    Stage stage;
    int code;
};

void PrintTo(const EarlyFailure& row, std::ostream* os) { *os << row.label; }

class FailsBeforeTheRewrite : public FailureMatrix, public testing::WithParamInterface<EarlyFailure> {};

// Each row prepares its own target; the table below lists what it must give.
TEST_P(FailsBeforeTheRewrite, ReportsAndLeavesTheTargetAlone) {
    const EarlyFailure& row = GetParam();
    std::string name = "t.bin";
    ToolRun run = tool_run(name);
    const Unprivileged nobody = unprivileged_user();
    // As root, permission bits bind only once the tool runs as another user,
    // which runs a copy of the tool that it can reach wherever the build lies.
    const bool as_nobody = row.label == "TargetUnreadable" || row.label == "TargetReadOnly";
    const std::string program = as_nobody && nobody.uid != 0 ? scratch.tool_copy_for_any_user() : "";
    if (!program.empty()) {
        if (const std::string why = why_cannot_run_as(nobody, program); !why.empty()) {
            GTEST_SKIP() << "permission bits do not bind root, and " << why;
        }
    }

    if (row.label == "AllocationRefused") {
        if (UNDER_SANITIZER) {
            GTEST_SKIP() << "a sanitizer runtime cannot start under an address-space limit";
        }
        if (UNDER_EMULATION) {
            GTEST_SKIP() << "qemu needs more address space than the limit leaves and ignores the tool's own limit";
        }
        write_target(name);
        run.address_space_limit = 100ULL << 20;  // room to start, not for the image
    } else if (row.label == "TargetMissing") {
        name = "absent.bin";
    } else if (row.label == "DanglingSymlink") {
        name = "link.bin";
        fs::create_symlink("absent.bin", scratch.path(name));
    } else if (row.label == "TargetIsADirectory") {
        name = "dir";
        fs::create_directory(scratch.path(name));
    } else if (row.label == "TargetUnreadable") {
        write_target(name);
        fs::permissions(scratch.path(name), fs::perms::none);
        run = tool_run(name, [nobody] { drop_to(nobody); });
    } else if (row.label == "TargetRefusesToBeRead") {
        // Opens for reading, but reading its first byte fails: the tool's own
        // memory at address 0, which is never mapped.
        name = "/proc/self/mem";
    } else if (row.label == "TargetReadOnly") {
        write_target(name);
        fs::permissions(scratch.path(name), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        run = tool_run(name, [nobody] { drop_to(nobody); });
    } else if (row.label == "TargetBeingExecuted") {
        if (UNDER_EMULATION) {
            GTEST_SKIP() << "the kernel runs qemu, not the tool's file, so nothing makes the file busy (ETXTBSY)";
        }
        name = "busy";
        keep_running(name);
        age(name);
    } else {
        FAIL() << "no setup for " << row.label;
    }
    run.args = {name};
    run.program = program;
    const std::string before = fs::is_regular_file(scratch.path(name)) ? scratch.read(name) : "";

    ToolResult r = scratch.run(run);
    expect_run(r, row.stage, name, row.code);
    if (row.stage != Stage::REOPEN) {
        EXPECT_EQ(r.input_consumed, 0) << "a run that failed before the patch stage leaves its input unread";
    }
    if (fs::is_regular_file(scratch.path(name))) {
        expect_untouched(name, before);
    }
    if (row.label == "TargetMissing" || row.label == "DanglingSymlink") {
        EXPECT_FALSE(fs::exists(scratch.path("absent.bin"))) << "the tool never creates the target";
    }
    if (row.label == "DanglingSymlink") {
        EXPECT_TRUE(fs::is_symlink(scratch.path(name)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FailsBeforeTheRewrite,
    testing::Values(EarlyFailure{"AllocationRefused", Stage::ALLOCATE, ENOMEM},
                    EarlyFailure{"TargetMissing", Stage::OPEN, ENOENT},
                    EarlyFailure{"DanglingSymlink", Stage::OPEN, ENOENT},
                    EarlyFailure{"TargetUnreadable", Stage::OPEN, EACCES},
                    EarlyFailure{"TargetIsADirectory", Stage::READ, EISDIR},
                    EarlyFailure{"TargetRefusesToBeRead", Stage::READ, EIO},
                    EarlyFailure{"TargetReadOnly", Stage::REOPEN, EACCES},
                    EarlyFailure{"TargetBeingExecuted", Stage::REOPEN, ETXTBSY}),
    [](const testing::TestParamInfo<EarlyFailure>& row) { return row.param.label; });

// Beside TargetReadOnly: a file that root owns and every user may write (mode
// 0666), patched by another user, who is its writer but not its owner. A line
// past its end changes no byte and only gives the file a new modification
// time; the kernel lets any writer set the times to now (an explicit time is
// for the owner alone), so the run ends normally.
TEST_F(FailureMatrix, LinePastTheEndOfARootFileThatAllMayWriteEndsNormallyAsAnotherUser) {
    const Unprivileged nobody = unprivileged_user();
    if (nobody.uid == 0) {
        GTEST_SKIP() << "a file that the tool may write without owning it needs root to make";
    }
    const std::string program = scratch.tool_copy_for_any_user();
    if (const std::string why = why_cannot_run_as(nobody, program); !why.empty()) {
        GTEST_SKIP() << why;
    }
    write_target("t.bin");
    using fs::perms;
    fs::permissions(scratch.path("t.bin"), perms::owner_read | perms::owner_write | perms::group_read |
                                               perms::group_write | perms::others_read | perms::others_write);
    ToolRun run = tool_run("t.bin", [nobody] { drop_to(nobody); });
    run.program = program;
    run.input = "00001000:41\n";  // the first offset past the 4096 bytes

    ToolResult r = scratch.run(run);
    EXPECT_EQ(r.err, expect::loaded("t.bin") + expect::rewrite_count(1) + expect::writing("t.bin"));
    EXPECT_EQ(r.out, expect::normal_end());
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.signal, 0);
    EXPECT_TRUE(same_bytes(scratch.read("t.bin"), ORIGINAL));
    const struct stat st = stat_of(scratch.path("t.bin"));
    EXPECT_NE(st.st_mtim.tv_sec, OLD_TIME) << "the run left the old modification time";
    EXPECT_EQ(st.st_uid, 0U) << "the file changed its owner";
}

// ---------------------------------------------------------------------------
// The target changes between the load and the rewrite. The tool rewrites only
// the file it loaded: one that vanished is not made again, and a file that now
// stands under the name in its place is not overwritten with the old bytes.

struct Change {
    std::string label;
    int code;
};

void PrintTo(const Change& row, std::ostream* os) { *os << row.label; }

class ChangesBetweenLoadAndRewrite : public FailureMatrix, public testing::WithParamInterface<Change> {};

TEST_P(ChangesBetweenLoadAndRewrite, RewritesNothingButTheLoadedFile) {
    const Change& row = GetParam();
    write_target("t.bin");
    const std::string replacement = "a newer, shorter file";
    write_target("other.bin", replacement);
    // A second name keeps the loaded file reachable after it leaves "t.bin".
    fs::create_hard_link(scratch.path("t.bin"), scratch.path("loaded.bin"));

    ToolResult r = run_with_pause(tool_run("t.bin"), [&](pid_t) {
        if (row.label == "Vanished") {
            fs::remove(scratch.path("t.bin"));
        } else if (row.label == "ReplacedByRename") {
            fs::copy_file(scratch.path("other.bin"), scratch.path("t.new"));
            fs::rename(scratch.path("t.new"), scratch.path("t.bin"));
        } else if (row.label == "ReplacedBySymlink") {
            fs::create_symlink("other.bin", scratch.path("t.new"));
            fs::rename(scratch.path("t.new"), scratch.path("t.bin"));
        } else if (row.label == "ReplacedByDirectory") {
            fs::remove(scratch.path("t.bin"));
            fs::create_directory(scratch.path("t.bin"));
        }
    });

    expect_run(r, Stage::REOPEN, "t.bin", row.code);
    expect_untouched("loaded.bin");
    expect_untouched("other.bin", replacement);
    if (row.label == "Vanished") {
        EXPECT_FALSE(fs::exists(scratch.path("t.bin"))) << "the tool never creates the target";
    } else if (row.label == "ReplacedByRename") {
        EXPECT_TRUE(same_bytes(scratch.read("t.bin"), replacement));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ChangesBetweenLoadAndRewrite,
                         testing::Values(Change{"Vanished", ENOENT}, Change{"ReplacedByRename", ESTALE},
                                         Change{"ReplacedBySymlink", ESTALE},
                                         Change{"ReplacedByDirectory", EISDIR}),
                         [](const testing::TestParamInfo<Change>& row) { return row.param.label; });

// Two small filesystems, mounted in a mount namespace of their own that a
// helper process holds; on a fresh tmpfs the first file made gets the same
// inode number, so a file on each shares it. The name the tool is given is a
// symbolic link that the test switches from one to the other.
TEST_F(FailureMatrix, SameInodeNumberOnAnotherFilesystemIsNotTheLoadedFile) {
    const std::string first = scratch.path("first");
    const std::string second = scratch.path("second");
    fs::create_directory(first);
    fs::create_directory(second);
    int code = 0;
    const pid_t holder = hold_small_mounts({first, second}, code);
    if (code != 0) {
        GTEST_SKIP() << "mounting small filesystems is not permitted here: " << std::strerror(code);
    }
    const std::string root = "/proc/" + std::to_string(holder) + "/root";
    write_file(root + first + "/t.bin", ORIGINAL);
    const std::string other = distinct_bytes(TARGET_SIZE + 1).substr(1);
    write_file(root + second + "/t.bin", other);
    struct stat a {};
    struct stat b {};
    ASSERT_EQ(stat((root + first + "/t.bin").c_str(), &a), 0);
    ASSERT_EQ(stat((root + second + "/t.bin").c_str(), &b), 0);
    ASSERT_NE(a.st_dev, b.st_dev);
    if (a.st_ino != b.st_ino) {
        GTEST_SKIP() << "the two tmpfs files did not get the same inode number on this kernel";
    }
    fs::create_symlink(root + first + "/t.bin", scratch.path("t.bin"));

    ToolResult r = run_with_pause(tool_run("t.bin"), [&](pid_t) {
        fs::create_symlink(root + second + "/t.bin", scratch.path("t.new"));
        fs::rename(scratch.path("t.new"), scratch.path("t.bin"));
    });
    expect_run(r, Stage::REOPEN, "t.bin", ESTALE);
    EXPECT_TRUE(same_bytes(read_file(root + second + "/t.bin"), other)) << "the other file was overwritten";
    EXPECT_TRUE(same_bytes(read_file(root + first + "/t.bin"), ORIGINAL));
}

// A read may return fewer bytes than asked long before the end of the file:
// a FIFO target fed in two parts loads whole, and is written back whole.
TEST_F(FailureMatrix, ShortReadIsNotTheEndOfTheFile) {
    ASSERT_EQ(mkfifo(scratch.path("pipe").c_str(), 0644), 0);
    ToolRun run = tool_run("pipe");
    run.input = "00000000:41\n";
    RunningTool tool = scratch.start(run);
    int feed = open(scratch.path("pipe").c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    write_all(feed, "01234");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    write_all(feed, "56789");
    close(feed);

    const std::string rewriting = expect::allocating() + expect::reading("pipe") + expect::applying() +
                                  expect::rewrite_count(1);
    ASSERT_EQ(wait_for([&] { return read_if_present(tool.err_path); }, rewriting, tool.pid), rewriting);
    int drain_end = open(scratch.path("pipe").c_str(), O_RDONLY);
    ASSERT_GE(drain_end, 0);
    std::string written = drain(drain_end);
    close(drain_end);
    ToolResult r = scratch.finish(tool);
    EXPECT_EQ(written, "A123456789");
    EXPECT_EQ(r.err, rewriting + expect::writing("pipe"));
    EXPECT_EQ(r.out, expect::normal_end());
    EXPECT_EQ(r.exit_status, 0);
}

// ---------------------------------------------------------------------------
// Patch data that cannot be read. A failed read is not the end of the input:
// whatever came after it is lost, so the run fails before it rewrites
// anything, naming standard input "-" and the read's error code.

struct UnreadableInput {
    std::string label;
    int code;
};

void PrintTo(const UnreadableInput& row, std::ostream* os) { *os << row.label; }

class UnreadablePatchData : public FailureMatrix, public testing::WithParamInterface<UnreadableInput> {};

TEST_P(UnreadablePatchData, FailsTheRunAndRewritesNothing) {
    write_target("t.bin");
    const std::string kind = GetParam().label;
    const std::string dir = scratch.dir();
    const std::string sink = scratch.path("sink");
    write_target("sink", "");
    ToolRun run = tool_run("t.bin", [kind, dir, sink] {
        if (kind == "Directory") {
            open_onto(dir.c_str(), O_RDONLY, 0);
        } else if (kind == "OpenForWritingOnly") {
            open_onto(sink.c_str(), O_WRONLY, 0);
        } else {
            close(0);
        }
    });
    ToolResult r = scratch.run(run);
    expect_run(r, Stage::PATCH_DATA, "t.bin", GetParam().code);
    expect_untouched("t.bin");
}

INSTANTIATE_TEST_SUITE_P(Rows, UnreadablePatchData,
                         testing::Values(UnreadableInput{"Directory", EISDIR},
                                         UnreadableInput{"OpenForWritingOnly", EBADF},
                                         UnreadableInput{"Closed", EBADF}),
                         [](const testing::TestParamInfo<UnreadableInput>& row) { return row.param.label; });

// Writes all of `bytes` to `fd`, a pipe's write end that the call makes
// non-blocking, and gives up once `limit` has passed without the reader
// taking any of them; false then.
bool write_while_read(int fd, const std::string& bytes, std::chrono::milliseconds limit) {
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        return false;
    }
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        pollfd room{fd, POLLOUT, 0};
        if (n < 0 && errno == EAGAIN && poll(&room, 1, static_cast<int>(limit.count())) == 0) {
            return false;
        }
    }
    return true;
}

// Patch data handed over in non-blocking mode: the mode belongs to the pipe
// that the parent shares, so a read that finds nothing there yet fails with
// EAGAIN. That is neither the end of the input nor a failure: the tool waits
// until there is something to read, and applies it. After a pause, more
// lines come than the pipe holds, so the writer can go on only while the tool
// reads: a tool that waited for anything but input would never wake.
TEST_F(FailureMatrix, PatchDataInNonBlockingModeIsWaitedFor) {
    constexpr std::size_t PATCHED = 12800;  // 12-byte lines: 150 KiB, more than a pipe holds
    const std::string original = distinct_bytes(4 * 4096);
    std::string rest;
    std::string expected = original;
    for (std::size_t at = 0; at < PATCHED; ++at) {
        char line[16];
        const unsigned value = static_cast<unsigned>(at * 7 + 1) & 0xFF;
        std::snprintf(line, sizeof line, "%08zX:%02X\n", at, value);
        if (at > 0) {
            rest += line;
        }
        expected[at] = static_cast<char>(value);
    }
    write_target("t.bin", original);
    PipeEnds input = make_pipe();
    RunningTool tool = scratch.start(tool_run("t.bin", [input] {
        redirect(input.read_end, 0);
        const int flags = fcntl(0, F_GETFL);
        if (flags < 0 || fcntl(0, F_SETFL, flags | O_NONBLOCK) != 0) {
            child_step_failed("cannot make standard input non-blocking");
        }
    }));
    close_end(input.read_end);
    const std::string loaded = expect::loaded("t.bin");
    ASSERT_EQ(wait_for([&] { return read_if_present(tool.err_path); }, loaded, tool.pid), loaded)
        << "the tool did not reach the patch stage";
    write_all(input.write_end, "00000000:01\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(write_while_read(input.write_end, rest, std::chrono::seconds(10)))
        << "the tool stopped reading its standard input for 10 s while lines waited in the full pipe";
    close_end(input.write_end);
    ToolResult r = scratch.finish(tool);

    EXPECT_EQ(r.err, loaded + expect::rewrite_count(static_cast<int>(PATCHED)) + expect::writing("t.bin"));
    EXPECT_EQ(r.out, expect::normal_end());
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.signal, 0);
    EXPECT_TRUE(same_bytes(scratch.read("t.bin"), expected));
}

// ---------------------------------------------------------------------------
// The write itself fails partway. The rewrite is in place, so the file keeps
// its full length and each byte is either its old one or its patched one.

TEST_F(FailureMatrix, FileSizeLimitCutsTheWriteAndTheLengthStays) {
    // Whether the parent left SIGXFSZ ignored or at its default (which would
    // end the tool mid-write), the limit shows as a failed write.
    for (bool inherited_ignored : {true, false}) {
        SCOPED_TRACE(inherited_ignored ? "SIGXFSZ ignored" : "SIGXFSZ default");
        write_target("t.bin");
        ToolRun run = tool_run("t.bin", [inherited_ignored] {
            if (!inherited_ignored) {
                signal(SIGXFSZ, SIG_DFL);
            }
        });
        run.file_size_limit = 0x800;
        ToolResult r = scratch.run(run);
        expect_run(r, Stage::WRITE, "t.bin", EFBIG);
        std::string expected = ORIGINAL;
        expected[0] = '\x41';  // below the limit: rewritten; from it on: as it was
        EXPECT_TRUE(same_bytes(scratch.read("t.bin"), expected));
    }
}

// A filesystem of 64 KiB, mounted in a mount namespace of its own that a
// helper process holds; the test and the tool reach it through /proc/PID/root.
// The target is sparse: overwriting its first page needs no space, writing
// into its hole does, and the filesystem has none left.
TEST_F(FailureMatrix, DiskFullCutsTheWriteAndTheLengthStays) {
    const std::string mount_point = scratch.path("small");
    fs::create_directory(mount_point);
    int code = 0;
    const pid_t holder = hold_small_mounts({mount_point}, code);
    if (code != 0) {
        GTEST_SKIP() << "mounting a small filesystem is not permitted here: " << std::strerror(code);
    }

    const std::string small = "/proc/" + std::to_string(holder) + "/root" + mount_point;
    const std::string target = small + "/t.bin";
    const std::size_t size = 256 << 10;
    {
        int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        ASSERT_EQ(pwrite(fd, ORIGINAL.data(), ORIGINAL.size(), 0), static_cast<ssize_t>(ORIGINAL.size()));
        close(fd);
        int filler = open((small + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(filler, 0);
        const std::string block(4096, 'f');
        while (write(filler, block.data(), block.size()) > 0) {
        }
        ASSERT_EQ(errno, ENOSPC);
        close(filler);
    }
    std::string original = ORIGINAL + std::string(size - ORIGINAL.size(), '\0');

    ToolRun run = tool_run(target);
    run.input = "00000000:41\n00000800:42\n00020000:44\n";
    ToolResult r = scratch.run(run);
    Expected e = expected_run(Stage::WRITE, target, ENOSPC);
    EXPECT_EQ(r.err, e.err);
    EXPECT_EQ(r.out, e.out);
    EXPECT_EQ(r.exit_status, 1);

    std::string now = read_file(target);
    ASSERT_EQ(now.size(), size) << "the file changed its length";
    std::string expected = original;
    expected[0x000] = '\x41';
    expected[0x800] = '\x42';  // the first page was rewritten, the hole could not be
    EXPECT_TRUE(same_bytes(now, expected)) << "a byte is neither its old nor its patched value";
}

// ---------------------------------------------------------------------------
// Interrupts: SIGINT, SIGTERM, SIGHUP and SIGQUIT. While the tool writes the
// patches into a regular file on a local disk, one waits until every write is
// made; at any other time it ends the tool at once, and so it does whenever
// the tool waits for another process (a FIFO's reader, a full pipe on its
// error stream), so that a run stays stoppable. Either way the tool ends by
// the signal's default action, without a status line.

// A target with patches in its first and last pages and none between: two
// writes however the rewrite groups its bytes, so that strace can stop the
// tool between them.
const std::string SPREAD_ORIGINAL = distinct_bytes(3 * 4096);
const std::string SPREAD_INPUT = "00000000:41\n00002FFF:43\n";

std::string spread_patched() {
    std::string bytes = SPREAD_ORIGINAL;
    bytes[0x0000] = '\x41';
    bytes[0x2FFF] = '\x43';
    return bytes;
}

// Long enough for the test to see the first write and send its signal.
constexpr auto PAUSE_AFTER_FIRST_WRITE = std::chrono::seconds(1);

class Interrupt : public FailureMatrix, public testing::WithParamInterface<int> {
protected:
    // A run whose end by SIGQUIT leaves no core file behind.
    ToolRun interrupt_run(const std::string& name, std::function<void()> setup = {}) {
        return tool_run(name, [setup] {
            rlimit no_core{0, 0};
            if (setrlimit(RLIMIT_CORE, &no_core) != 0) {
                child_step_failed("cannot turn core files off");
            }
            if (setup) {
                setup();
            }
        });
    }

    // Starts the tool on `name`, a regular file, with its standard error on a
    // pipe that nobody reads beyond `room` bytes after the messages of the
    // patch stage: the tool blocks in the write of the message that does not
    // fit. Returns the filler that the test put into the pipe.
    std::string start_blocked_on_a_message(const std::string& name, std::size_t room, ErrorStreamPipe& errors,
                                           RunningTool& tool) {
        return scratch.start_blocked_on_a_message(interrupt_run(name), PATCH_INPUT, room, errors, tool);
    }

    // Standard error on a pipe that nobody reads: the tool blocks on a
    // message around the rewrite, and the signal ends it within 2 s with
    // nothing written. `room` is what the pipe takes of the rewrite's
    // messages before the one that blocks: none, and the tool blocks on the
    // count, before the target is open for the rewrite; the count, and it
    // blocks on the message that announces the writes, with the target open
    // and nothing written yet. Neither message may come inside the hold that
    // keeps the writes whole.
    void expect_run_blocked_on_a_message_ends_at_once(int sig, const std::string& room) {
        if (UNDER_EMULATION && sig == SIGQUIT) {
            // qemu writes a note of its own on a core-dumping signal, and on
            // a full pipe it then waits for the reader itself.
            GTEST_SKIP() << "under qemu a core-dumping signal makes qemu write a note of its own to the tool's error "
                            "stream, here a full pipe, so the emulator itself waits for its reader";
        }
        write_target("t.bin");
        ErrorStreamPipe errors;
        RunningTool tool;
        const std::string filler = start_blocked_on_a_message("t.bin", room.size(), errors, tool);
        ASSERT_FALSE(HasFailure());
        ASSERT_EQ(kill(tool.pid, sig), 0);
        EXPECT_TRUE(await_end(tool.pid, std::chrono::seconds(2)))
            << "the tool did not end within 2 s of the signal while it waited for the reader of its error stream: "
               "the message came inside the hold";
        std::string written = errors.drain_to_end();
        ToolResult r = scratch.finish(tool);
        EXPECT_EQ(r.signal, sig);
        EXPECT_EQ(written, filler + room);
        EXPECT_EQ(r.out, "");
        expect_untouched("t.bin");
    }

    // Starts the tool on "t.bin" (SPREAD_ORIGINAL) under strace, which stops
    // it for a second right after its first write (`wrapper`, when given,
    // does so in its own words). Returns the tool's own process once that
    // write is in the file, or -1 with the failure added.
    pid_t start_inside_the_writes(RunningTool& tool, std::function<void()> setup = {},
                                  std::vector<std::string> wrapper = {}) {
        write_target("t.bin", SPREAD_ORIGINAL);
        return start_inside_the_writes_to("t.bin", scratch.path("t.bin"), tool, std::move(setup), std::move(wrapper));
    }

    // The same on `name`, which holds SPREAD_ORIGINAL and which the test
    // reads at `path`.
    pid_t start_inside_the_writes_to(const std::string& name, const std::string& path, RunningTool& tool,
                                     std::function<void()> setup, std::vector<std::string> wrapper = {}) {
        ToolRun run = interrupt_run(name, std::move(setup));
        run.input = SPREAD_INPUT;
        run.wrapper = wrapper.empty() ? pause_after_first_write(PAUSE_AFTER_FIRST_WRITE) : std::move(wrapper);
        tool = scratch.start(run);
        const pid_t inside = wrapped_process(tool.pid);
        if (inside < 0) {
            ADD_FAILURE() << "strace did not start the tool (or /proc has no record of children here)";
            return -1;
        }
        const std::string first = spread_patched().substr(0, 1);
        if (wait_for([&] { return read_file(path).substr(0, 1) == first ? first : ""; }, first, tool.pid) != first) {
            ADD_FAILURE() << "the tool did not come to its first write";
            return -1;
        }
        return inside;
    }

    // Why the scratch folder's writes may not be held, or "" when it lies on
    // a filesystem of its own: on overlayfs (a container's root, say) that
    // depends on where its upper layer lies and whether the tool can see it,
    // which the overlay rows below show.
    std::string why_scratch_is_not_plainly_local() {
        struct statfs status {};
        if (statfs(scratch.dir().c_str(), &status) == 0 && static_cast<std::uint32_t>(status.f_type) == 0x794C7630) {
            return "the scratch folder lies on overlayfs (a container's root?), whose writes are held only where "
                   "the tool can see its upper layer; set TMPDIR to a folder on a local filesystem";
        }
        return "";
    }

    // Sends `sig` to the tool stopped after its first write, and makes sure it
    // came before the second: the file (read at `path`) still has its old last byte.
    void interrupt_between_the_writes(pid_t inside, int sig, const std::string& path) {
        ASSERT_EQ(kill(inside, sig), 0);
        ASSERT_EQ(read_file(path).back(), SPREAD_ORIGINAL.back())
            << "the tool had made all its writes before the signal came: this machine is slower than the pause";
    }

    void interrupt_between_the_writes(pid_t inside, int sig) {
        interrupt_between_the_writes(inside, sig, scratch.path("t.bin"));
    }

    // Where hold_overlay mounts the filesystem of an overlay's layers: a name
    // with a space and a comma, which the kernel escapes in its mount table
    // and overlayfs' own options escape again.
    std::string layers_dir() const { return scratch.dir() + "/layers, one"; }

    // A path as overlayfs' options take it: a backslash before each ',', ':'
    // and '\\', which would otherwise end the path or the option.
    static std::string overlay_option_path(const std::string& path) {
        std::string escaped;
        for (char c : path) {
            if (c == ',' || c == ':' || c == '\\') {
                escaped += '\\';
            }
            escaped += c;
        }
        return escaped;
    }

    // An overlay mount on merged/ in a mount namespace of its own, held by a
    // helper process that ends with the test, as a container's root: its
    // layers on one filesystem mounted on layers_dir() (a tmpfs, or the ext4
    // on `disk`), the target lower/t.bin (SPREAD_ORIGINAL), which the tool's
    // open for writing copies up to the upper layer. With `mount_line_size`,
    // empty lower layers with long names follow lower/, each given alone
    // (lowerdir+, through the kernel's mount API, which takes options of any
    // length), until the overlay's line of the mount table, where they come
    // before the upper layer, is at least that long. Returns the helper, or
    // -1 with why the mounts cannot be made here in `why`.
    pid_t hold_overlay(const std::string& disk, std::string& why, std::size_t mount_line_size = 0) {
        const std::string layers = layers_dir();
        const std::string merged = scratch.dir() + "/merged";
        fs::create_directory(layers);
        fs::create_directory(merged);
        const std::string lower = layers + "/lower";
        const std::string upper = layers + "/upper";
        const std::string work = layers + "/work";
        const std::string target = lower + "/t.bin";
        const std::string options = "lowerdir=" + overlay_option_path(lower) + ",upperdir=" +
                                    overlay_option_path(upper) + ",workdir=" + overlay_option_path(work);
        struct Report {
            int step;  // 0: done; 1: the namespace, 2: the layers' filesystem, 3: the overlay, 4: the target,
                       // 5: the overlay's line of the mount table
            int code;
            std::size_t line_size;
        };
        PipeEnds ready = make_pipe();
        const pid_t holder = fork();
        if (holder < 0) {
            throw std::runtime_error("fork failed");
        }
        if (holder == 0) {
            Report report{0, 0, 0};
            auto fail = [&report](int step) {
                report = {step, errno, 0};
            };
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                fail(1);
            } else if (disk.empty() ? mount("tmpfs", layers.c_str(), "tmpfs", 0, "size=16m") != 0
                                    : mount(disk.c_str(), layers.c_str(), "ext4", 0, "") != 0) {
                fail(2);
            } else if (mkdir(lower.c_str(), 0755) != 0 || mkdir(upper.c_str(), 0755) != 0 ||
                       mkdir(work.c_str(), 0755) != 0) {
                fail(4);
            } else {
                const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                const bool written = fd >= 0 && write(fd, SPREAD_ORIGINAL.data(), SPREAD_ORIGINAL.size()) ==
                                                    static_cast<ssize_t>(SPREAD_ORIGINAL.size());
                if (!written) {
                    fail(4);
                }
                if (fd >= 0) {
                    close(fd);
                }
                if (written && mount_line_size == 0 &&
                    mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0) {
                    fail(3);
                }
                if (written && mount_line_size > 0) {
                    if (!mount_with_many_lower_layers(layers, merged, mount_line_size)) {
                        fail(3);
                    } else if ((report.line_size = mount_line_size_of(merged)) == 0) {
                        fail(5);
                    }
                }
            }
            static_cast<void>(write(ready.write_end, &report, sizeof report));
            if (report.step != 0) {
                _exit(1);
            }
            pause();
            _exit(0);
        }
        helpers.push_back(holder);
        close_end(ready.write_end);
        Report report{-1, 0, 0};
        const ssize_t got = read(ready.read_end, &report, sizeof report);
        close_end(ready.read_end);
        if (got != static_cast<ssize_t>(sizeof report)) {
            throw std::runtime_error("the overlay's holder did not report");
        }
        const char* steps[] = {"",
                               "a private mount namespace",
                               disk.empty() ? "a tmpfs" : "ext4",
                               mount_line_size > 0 ? "overlayfs over it with lower layers given one at a time"
                                                   : "overlayfs over it",
                               "the layers' folders and the target",
                               "the overlay's line of the mount table"};
        if (report.step != 0) {
            why = std::string(steps[report.step]) + " cannot be made here: " + std::strerror(report.code);
            if (report.step == 4 || report.step == 5) {
                // Inside a filesystem of the test's own, this is no limit of the machine.
                ADD_FAILURE() << why;
            }
            return -1;
        }
        if (report.line_size < mount_line_size) {
            ADD_FAILURE() << "the overlay's line of the mount table is " << report.line_size << " bytes, not the "
                          << mount_line_size << " the row needs";
            return -1;
        }
        return holder;
    }

    // In hold_overlay's helper: mounts the overlay of lower/ and as many
    // empty lower layers with long names as make its line of the mount table
    // at least `line_size` bytes long, upper/ and work/ on merged/. Each
    // path is given as it is: the mount API takes no escapes in them.
    static bool mount_with_many_lower_layers(const std::string& layers, const std::string& merged,
                                             std::size_t line_size) {
        const int context = fsopen("overlay", FSOPEN_CLOEXEC);
        if (context < 0) {
            return false;
        }
        bool made = fsconfig(context, FSCONFIG_SET_STRING, "lowerdir+", (layers + "/lower").c_str(), 0) == 0;
        const std::string name_tail(200, 'n');
        std::size_t shown = 0;  // at least what the layers take of the line
        for (int layer = 0; made && shown < line_size; ++layer) {
            const std::string folder = layers + "/" + std::to_string(layer) + "-" + name_tail;
            made = mkdir(folder.c_str(), 0755) == 0 &&
                   fsconfig(context, FSCONFIG_SET_STRING, "lowerdir+", folder.c_str(), 0) == 0;
            shown += sizeof ",lowerdir+=" - 1 + folder.size();
        }
        made = made &&
               fsconfig(context, FSCONFIG_SET_STRING, "upperdir", (layers + "/upper").c_str(), 0) == 0 &&
               fsconfig(context, FSCONFIG_SET_STRING, "workdir", (layers + "/work").c_str(), 0) == 0 &&
               fsconfig(context, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0;
        const int mounted = made ? fsmount(context, FSMOUNT_CLOEXEC, 0) : -1;
        const int code = errno;
        close(context);
        made = mounted >= 0 && move_mount(mounted, "", AT_FDCWD, merged.c_str(), MOVE_MOUNT_F_EMPTY_PATH) == 0;
        const int move_code = errno;
        if (mounted >= 0) {
            close(mounted);
        }
        errno = mounted >= 0 ? move_code : code;
        return made;
    }

    // In hold_overlay's helper: the size of the line of /proc/self/mountinfo
    // for the mount on `folder`, found by the mount's id; 0 when not found.
    static std::size_t mount_line_size_of(const std::string& folder) {
        const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            return 0;
        }
        const std::string info = read_file("/proc/self/fdinfo/" + std::to_string(fd));
        close(fd);
        const std::size_t key = info.find("mnt_id:");
        if (key == std::string::npos) {
            return 0;
        }
        const std::string id = std::to_string(std::stoull(info.substr(key + 7)));
        const std::string table = "\n" + read_file("/proc/self/mountinfo");
        const std::size_t line = table.find("\n" + id + " ");
        if (line == std::string::npos) {
            return 0;
        }
        const std::size_t end = table.find('\n', line + 1);
        return (end == std::string::npos ? table.size() : end) - line - 1;
    }

    // Overlay over a local filesystem, the tool stopped by strace between
    // its writes: the signal acts only once every patch is written, as on
    // the filesystem itself. The tool enters the overlay's mount namespace,
    // so that the mount and its upper layer are the ones it sees.
    void expect_held_on_overlay(int sig, pid_t holder) {
        const std::string root = "/proc/" + std::to_string(holder) + "/root" + scratch.dir();
        const std::string layers = "/proc/" + std::to_string(holder) + "/root" + layers_dir();
        const std::string dir = scratch.dir();
        const std::string mount_namespace = "/proc/" + std::to_string(holder) + "/ns/mnt";
        RunningTool tool;
        const pid_t inside =
            start_inside_the_writes_to("merged/t.bin", root + "/merged/t.bin", tool, [mount_namespace, dir] {
                const int ns = open(mount_namespace.c_str(), O_RDONLY | O_CLOEXEC);
                if (ns < 0 || setns(ns, CLONE_NEWNS) != 0 || chdir(dir.c_str()) != 0) {
                    child_step_failed("cannot enter the overlay's mount namespace");
                }
                close(ns);
            });
        ASSERT_GT(inside, 0);
        ASSERT_NO_FATAL_FAILURE(interrupt_between_the_writes(inside, sig, root + "/merged/t.bin"));
        ToolResult r = scratch.finish(tool);
        EXPECT_EQ(r.signal, sig);
        EXPECT_EQ(r.err, expect::loaded("merged/t.bin") + expect::rewrite_count(2) + expect::writing("merged/t.bin"));
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(same_bytes(read_file(root + "/merged/t.bin"), spread_patched()))
            << "the interrupt cut the writes short";
        EXPECT_TRUE(same_bytes(read_file(layers + "/upper/t.bin"), spread_patched()))
            << "the writes did not go to the upper layer";
        EXPECT_TRUE(same_bytes(read_file(layers + "/lower/t.bin"), SPREAD_ORIGINAL)) << "the lower layer changed";
    }

    // Waits for the tool to write `wanted` to its error file, then sends the
    // signal, which must end it without waiting for anyone.
    void expect_ended_at_once(const RunningTool& tool, const std::string& wanted, int sig) {
        ASSERT_EQ(wait_for([&] { return read_if_present(tool.err_path); }, wanted, tool.pid), wanted);
        ASSERT_EQ(kill(tool.pid, sig), 0);
        ASSERT_TRUE(await_end(tool.pid, std::chrono::seconds(5)))
            << "the tool did not end within 5 seconds of the signal: interrupts were held while it waited on a FIFO";
    }
};

TEST_P(Interrupt, DuringThePatchStageEndsTheToolAndTheFileStays) {
    const int sig = GetParam();
    write_target("t.bin");
    PipeEnds input = make_pipe();
    ToolRun run = interrupt_run("t.bin", [input] { redirect(input.read_end, 0); });
    RunningTool tool = scratch.start(run);
    close_end(input.read_end);
    const std::string loaded = expect::loaded("t.bin");
    EXPECT_EQ(wait_for([&] { return read_if_present(tool.err_path); }, loaded, tool.pid), loaded);
    write_all(input.write_end, "00000000:41\n");  // applied in memory, not yet written
    ASSERT_EQ(kill(tool.pid, sig), 0);
    ToolResult r = scratch.finish(tool);
    close_end(input.write_end);

    EXPECT_EQ(r.signal, sig);
    EXPECT_EQ(r.err, loaded);
    EXPECT_EQ(r.out, "");
    expect_untouched("t.bin");
}

TEST_P(Interrupt, WhileTheCountOfTheRewriteWaitsOnAFullErrorStreamEndsTheRunAtOnce) {
    expect_run_blocked_on_a_message_ends_at_once(GetParam(), "");
}

TEST_P(Interrupt, WhileTheMessageBeforeTheWritesWaitsOnAFullErrorStreamEndsTheRunAtOnce) {
    expect_run_blocked_on_a_message_ends_at_once(GetParam(), expect::rewrite_count(PATCH_COUNT));
}

// A FIFO target with no reader: the tool has loaded it and its open for the
// rewrite waits for a reader that never comes.
TEST_P(Interrupt, WhileOpeningAFifoWithNoReaderEndsTheRunAtOnce) {
    const int sig = GetParam();
    ASSERT_EQ(mkfifo(scratch.path("pipe").c_str(), 0644), 0);
    RunningTool tool = scratch.start(interrupt_run("pipe"));
    int feed = open(scratch.path("pipe").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(feed, 0);
    write_all(feed, ORIGINAL);
    close(feed);

    ASSERT_NO_FATAL_FAILURE(expect_ended_at_once(tool, rewriting_messages("pipe"), sig));
    ToolResult r = scratch.finish(tool);
    EXPECT_EQ(r.signal, sig);
    EXPECT_EQ(r.err, rewriting_messages("pipe"));
    EXPECT_EQ(r.out, "");
}

// A FIFO target whose reader opened it, read a little and stopped reading
// while keeping it open: the image is far larger than the pipe holds, so the
// tool's write waits for a reader that does not read.
TEST_P(Interrupt, WhileWritingToAFifoWhoseReaderStoppedEndsTheRunAtOnce) {
    const int sig = GetParam();
    const std::string original = distinct_bytes(1 << 20);
    ASSERT_EQ(mkfifo(scratch.path("pipe").c_str(), 0644), 0);
    RunningTool tool = scratch.start(interrupt_run("pipe"));
    int feed = open(scratch.path("pipe").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(feed, 0);
    write_all(feed, original);
    close(feed);

    ASSERT_EQ(wait_for([&] { return read_if_present(tool.err_path); }, rewriting_messages("pipe"), tool.pid),
              rewriting_messages("pipe"));
    // Opened without waiting for the writer, so the test cannot hang here;
    // the tool's open for writing then finds this reader.
    int reader = open(scratch.path("pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    pollfd ready{reader, POLLIN, 0};
    char some[4096];
    const bool read_some = poll(&ready, 1, 60000) == 1 && read(reader, some, sizeof some) > 0;
    if (read_some) {
        const std::string writing = rewriting_messages("pipe") + expect::writing("pipe");
        expect_ended_at_once(tool, writing, sig);
    }
    close(reader);
    ASSERT_TRUE(read_some) << "the tool did not start writing to the FIFO";
    ASSERT_FALSE(HasFailure());
    ToolResult r = scratch.finish(tool);
    EXPECT_EQ(r.signal, sig);
    EXPECT_EQ(r.err, rewriting_messages("pipe") + expect::writing("pipe"));
    EXPECT_EQ(r.out, "");
}

// A regular file on the scratch folder's local disk, the tool stopped by
// strace between its writes: the signal acts only once every patch is
// written, and the tool then ends by the signal's default action.
TEST_P(Interrupt, DuringTheWritesToALocalFileWaitsUntilEveryPatchIsWritten) {
    if (const std::string why = why_strace_cannot_run_the_tool(); !why.empty()) {
        GTEST_SKIP() << why << "; CapacityTest.InterruptDuringALongRewriteWaitsForTheWholeWrite shows the hold "
                               "without strace";
    }
    if (const std::string why = why_scratch_is_not_plainly_local(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const int sig = GetParam();
    RunningTool tool;
    const pid_t inside = start_inside_the_writes(tool);
    ASSERT_GT(inside, 0);
    ASSERT_NO_FATAL_FAILURE(interrupt_between_the_writes(inside, sig));
    ToolResult r = scratch.finish(tool);
    EXPECT_EQ(r.signal, sig);
    EXPECT_EQ(r.err, expect::loaded("t.bin") + expect::rewrite_count(2) + expect::writing("t.bin"));
    EXPECT_EQ(r.out, "") << "an interrupt ends the run without a status line";
    EXPECT_TRUE(same_bytes(scratch.read("t.bin"), spread_patched())) << "the interrupt cut the writes short";
}

// The hold ends with the writes, before the sync, which a disk may take its
// time over: an interrupt that came during the writes ends the run before it
// asks for the sync. strace records the tool's writes and syncs in a log.
TEST_P(Interrupt, DuringTheWritesEndsTheRunBeforeItsSync) {
    if (const std::string why = why_strace_cannot_run_the_tool(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const int sig = GetParam();
    const std::string log = scratch.path("calls.log");
    const auto pause = std::chrono::duration_cast<std::chrono::microseconds>(PAUSE_AFTER_FIRST_WRITE).count();
    RunningTool tool;
    const pid_t inside = start_inside_the_writes(
        tool, {},
        {"strace", "-qq", "-o", log, "-e", "trace=pwrite64,fdatasync,fsync", "-e",
         "inject=pwrite64:delay_exit=" + std::to_string(pause) + ":when=1", "--"});
    ASSERT_GT(inside, 0);
    ASSERT_NO_FATAL_FAILURE(interrupt_between_the_writes(inside, sig));
    ToolResult r = scratch.finish(tool);
    EXPECT_EQ(r.signal, sig);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(same_bytes(scratch.read("t.bin"), spread_patched())) << "the interrupt cut the writes short";
    const std::string calls = read_file(log);
    EXPECT_NE(calls.find("pwrite64("), std::string::npos) << "strace logged none of the tool's writes:\n" << calls;
    EXPECT_TRUE(calls.find("fdatasync(") == std::string::npos && calls.find("fsync(") == std::string::npos)
        << "the tool asked for the sync after an interrupt had come during its writes:\n"
        << calls;
}

// overlayfs, the filesystem of a container's root, takes the writes to its
// upper layer: where that is a local filesystem (memory, or a disk), the
// writes are held as there. Only root can mount them.
TEST_P(Interrupt, DuringTheWritesToAFileOnOverlayOverTmpfsWaitsUntilEveryPatchIsWritten) {
    if (const std::string why = why_strace_cannot_run_the_tool(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting an overlay needs root";
    }
    std::string why;
    const pid_t holder = hold_overlay("", why);
    if (holder < 0) {
        GTEST_SKIP() << why;
    }
    expect_held_on_overlay(GetParam(), holder);
}

// The overlay's line of the mount table is as long as its layers make it,
// and the lower layers come before the upper one: a line longer than a page,
// and one longer than 64 KiB (330 lower layers with long names), are read to
// their upper layer all the same.
TEST_P(Interrupt, DuringTheWritesToAFileOnOverlayWithA5KiBMountLineWaitsUntilEveryPatchIsWritten) {
    if (const std::string why = why_strace_cannot_run_the_tool(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting an overlay needs root";
    }
    std::string why;
    const pid_t holder = hold_overlay("", why, 5 * 1024);
    if (holder < 0) {
        GTEST_SKIP() << why;
    }
    expect_held_on_overlay(GetParam(), holder);
}

TEST_P(Interrupt, DuringTheWritesToAFileOnOverlayWithAMountLineOver64KiBWaitsUntilEveryPatchIsWritten) {
    if (const std::string why = why_strace_cannot_run_the_tool(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting an overlay needs root";
    }
    std::string why;
    const pid_t holder = hold_overlay("", why, 72 * 1024);
    if (holder < 0) {
        GTEST_SKIP() << why;
    }
    expect_held_on_overlay(GetParam(), holder);
}

TEST_P(Interrupt, DuringTheWritesToAFileOnOverlayOverExt4WaitsUntilEveryPatchIsWritten) {
    if (const std::string why = why_strace_cannot_run_the_tool(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting an overlay needs root";
    }
    const std::string image = scratch.dir() + "/ext4.img";
    write_file(image, "");
    fs::resize_file(image, 16ULL << 20);
    const std::string disk = attach_loop_device(image);
    if (disk.empty()) {
        GTEST_SKIP() << "no loop device can be attached here (no /dev/loop-control, or not permitted)";
    }
    // Detached as soon as the overlay's holder has mounted it, or failed to:
    // the kernel then lets it go once the holder's mounts are gone.
    const bool made = std::system(("mkfs.ext4 -q -F " + disk + " >/dev/null 2>&1").c_str()) == 0;
    std::string why;
    const pid_t holder = made ? hold_overlay(disk, why) : -1;
    const bool detached = std::system(("losetup --detach " + disk + " 2>/dev/null").c_str()) == 0;
    if (!made) {
        GTEST_SKIP() << "mkfs.ext4 (Debian e2fsprogs) is missing or failed";
    }
    if (holder < 0) {
        GTEST_SKIP() << why;
    }
    ASSERT_TRUE(detached) << "the loop device " << disk << " could not be let go";
    expect_held_on_overlay(GetParam(), holder);
}

// With standard output on a terminal, a status line is written the moment
// it is made: an interrupt held through the writes must act before the
// status line, or the user reads a normal end from a tool killed by a signal.
TEST_P(Interrupt, DuringTheWritesWritesNoStatusLineToATerminal) {
    if (const std::string why = why_strace_cannot_run_the_tool(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    if (const std::string why = why_scratch_is_not_plainly_local(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const int sig = GetParam();
    int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
        GTEST_SKIP() << "no pseudo-terminal can be opened here: " << std::strerror(errno);
    }
    const std::string screen = ptsname(terminal);
    RunningTool tool;
    const pid_t inside =
        start_inside_the_writes(tool, [screen] { open_onto(screen.c_str(), O_WRONLY | O_NOCTTY, 1); });
    if (inside > 0) {
        interrupt_between_the_writes(inside, sig);
    }
    if (HasFailure()) {
        close(terminal);
        return;
    }
    ToolResult r = scratch.finish(tool);

    // The tool has ended, so all it wrote to the terminal waits in the master.
    std::string shown;
    fcntl(terminal, F_SETFL, O_NONBLOCK);
    char buffer[256];
    for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;) {
        shown.append(buffer, static_cast<std::size_t>(n));
    }
    close(terminal);
    EXPECT_EQ(r.signal, sig);
    EXPECT_EQ(shown, "") << "a status line reached the terminal";
    EXPECT_TRUE(same_bytes(scratch.read("t.bin"), spread_patched()));
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupt, testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const testing::TestParamInfo<int>& row) { return std::string(sigabbrev_np(row.param)); });

// An interrupt the parent chose to ignore stays ignored: the run completes.
TEST_F(FailureMatrix, InterruptIgnoredByTheParentLetsTheRunComplete) {
    write_target("t.bin");
    ToolRun run = tool_run("t.bin", [] { signal(SIGINT, SIG_IGN); });
    ToolResult r = run_with_pause(run, [](pid_t tool) { ASSERT_EQ(kill(tool, SIGINT), 0); });
    expect_run(r, Stage::DONE, "t.bin");
    EXPECT_TRUE(same_bytes(scratch.read("t.bin"), patched(ORIGINAL)));
}

// A signal the parent chose to block stays blocked through the run, sent
// while the tool waits for its patch lines: the hold adds the interrupts to
// the mask that the tool started with, and its release puts that mask back.
// SIGUSR1 is no interrupt; a hold that set a mask of its own in place of the
// inherited one would let it through, and it would end the run.
class SignalBlockedByTheParent : public FailureMatrix, public testing::WithParamInterface<int> {};

TEST_P(SignalBlockedByTheParent, StaysBlockedAndTheRunCompletes) {
    const int sig = GetParam();
    write_target("t.bin");
    ToolRun run = tool_run("t.bin", [sig] {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, sig);
        sigprocmask(SIG_BLOCK, &blocked, nullptr);  // the mask survives exec
    });
    ToolResult r = run_with_pause(run, [sig](pid_t tool) { ASSERT_EQ(kill(tool, sig), 0); });
    expect_run(r, Stage::DONE, "t.bin");
    EXPECT_TRUE(same_bytes(scratch.read("t.bin"), patched(ORIGINAL)));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalBlockedByTheParent, testing::Values(SIGINT, SIGUSR1),
                         [](const testing::TestParamInfo<int>& row) { return std::string(sigabbrev_np(row.param)); });

// ---------------------------------------------------------------------------
// Standard output or error that cannot take the messages. Their write results
// are not examined, so the run goes on, the file is patched, and the exit
// status still tells how the run ended, whether the parent left SIGPIPE at
// its default or ignored it.

enum class Sink { DEV_FULL, PIPE_CLOSED_BEFORE_START, PIPE_CLOSED_DURING_RUN, CLOSED };

struct BrokenStream {
    std::string label;
    int fd;  // 1 or 2
    Sink sink;
    bool target_exists;  // false: the run fails in the open
};

void PrintTo(const BrokenStream& row, std::ostream* os) { *os << row.label; }

class BrokenStandardStream : public FailureMatrix,
                             public testing::WithParamInterface<std::tuple<BrokenStream, bool>> {};

TEST_P(BrokenStandardStream, LeavesTheRunAndItsStatusAsTheyWouldBe) {
    const BrokenStream& row = std::get<0>(GetParam());
    const bool sigpipe_ignored = std::get<1>(GetParam());
    const std::string name = row.target_exists ? "t.bin" : "absent.bin";
    if (row.target_exists) {
        write_target(name);
    }
    PipeEnds stream = make_pipe();
    const int fd = row.fd;
    const Sink sink = row.sink;
    if (sink == Sink::PIPE_CLOSED_BEFORE_START) {
        close_end(stream.read_end);
    }
    ToolRun run = tool_run(name, [fd, sink, stream, sigpipe_ignored] {
        if (sigpipe_ignored) {
            signal(SIGPIPE, SIG_IGN);
        }
        switch (sink) {
        case Sink::DEV_FULL:
            open_onto("/dev/full", O_WRONLY, fd);
            break;
        case Sink::PIPE_CLOSED_BEFORE_START:
        case Sink::PIPE_CLOSED_DURING_RUN:
            redirect(stream.write_end, fd);
            break;
        case Sink::CLOSED:
            close(fd);
            break;
        }
    });

    ToolResult r;
    if (sink == Sink::PIPE_CLOSED_DURING_RUN) {
        // The reader of the error stream takes the first message and leaves.
        ASSERT_EQ(fd, 2);
        PipeEnds input = make_pipe();
        std::function<void()> setup = run.before_exec;
        run.before_exec = [setup, input] {
            setup();
            redirect(input.read_end, 0);
        };
        RunningTool tool = scratch.start(run);
        close_end(input.read_end);
        close_end(stream.write_end);
        std::string first(expect::allocating().size(), '\0');
        ASSERT_EQ(read(stream.read_end, first.data(), first.size()), static_cast<ssize_t>(first.size()));
        EXPECT_EQ(first, expect::allocating());
        close_end(stream.read_end);
        write_all(input.write_end, PATCH_INPUT);
        close_end(input.write_end);
        r = scratch.finish(tool);
    } else {
        RunningTool tool = scratch.start(run);
        close_end(stream.write_end);
        r = scratch.finish(tool);
        close_end(stream.read_end);
    }

    Expected e = expected_run(row.target_exists ? Stage::DONE : Stage::OPEN, name, ENOENT);
    EXPECT_EQ(r.signal, 0) << "ended by signal " << r.signal;
    EXPECT_EQ(r.exit_status, e.exit_status);
    EXPECT_EQ(r.out, fd == 1 ? "" : e.out);
    EXPECT_EQ(r.err, fd == 2 ? "" : e.err);
    if (row.target_exists) {
        EXPECT_TRUE(same_bytes(scratch.read(name), patched(ORIGINAL)));
    } else {
        EXPECT_FALSE(fs::exists(scratch.path(name)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BrokenStandardStream,
    testing::Combine(
        testing::Values(BrokenStream{"OutputDevFull", 1, Sink::DEV_FULL, true},
                        BrokenStream{"OutputPipeClosed", 1, Sink::PIPE_CLOSED_BEFORE_START, true},
                        BrokenStream{"OutputPipeClosedFailingRun", 1, Sink::PIPE_CLOSED_BEFORE_START, false},
                        BrokenStream{"OutputClosed", 1, Sink::CLOSED, true},
                        BrokenStream{"ErrorDevFull", 2, Sink::DEV_FULL, true},
                        BrokenStream{"ErrorPipeClosed", 2, Sink::PIPE_CLOSED_BEFORE_START, true},
                        BrokenStream{"ErrorPipeClosedFailingRun", 2, Sink::PIPE_CLOSED_BEFORE_START, false},
                        BrokenStream{"ErrorPipeClosedDuringRun", 2, Sink::PIPE_CLOSED_DURING_RUN, true},
                        BrokenStream{"ErrorClosed", 2, Sink::CLOSED, true},
                        BrokenStream{"ErrorClosedFailingRun", 2, Sink::CLOSED, false}),
        testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<BrokenStream, bool>>& row) {
        return std::get<0>(row.param).label + (std::get<1>(row.param) ? "_SigpipeIgnored" : "_SigpipeDefault");
    });

// ---------------------------------------------------------------------------
// Links: the bytes land in the one file behind the name, and the link survives.

TEST_F(FailureMatrix, HardLinkedTargetIsPatchedUnderBothNames) {
    write_target("t.bin");
    fs::create_hard_link(scratch.path("t.bin"), scratch.path("alias.bin"));
    struct stat before {};
    ASSERT_EQ(stat(scratch.path("t.bin").c_str(), &before), 0);
    ToolResult r = scratch.run(tool_run("alias.bin"));
    expect_run(r, Stage::DONE, "alias.bin");
    EXPECT_TRUE(same_bytes(scratch.read("t.bin"), patched(ORIGINAL)));
    EXPECT_TRUE(same_bytes(scratch.read("alias.bin"), patched(ORIGINAL)));
    struct stat after {};
    ASSERT_EQ(stat(scratch.path("alias.bin").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced instead of rewritten";
    EXPECT_EQ(after.st_nlink, 2U);
}

TEST_F(FailureMatrix, SymlinkedTargetStaysALinkAndItsFileIsPatched) {
    fs::create_directory(scratch.path("real"));
    write_target("real/t.bin");
    fs::create_symlink("real/t.bin", scratch.path("link.bin"));
    ToolResult r = scratch.run(tool_run("link.bin"));
    expect_run(r, Stage::DONE, "link.bin");
    EXPECT_TRUE(fs::is_symlink(scratch.path("link.bin")));
    EXPECT_EQ(fs::read_symlink(scratch.path("link.bin")), "real/t.bin");
    EXPECT_TRUE(same_bytes(scratch.read("real/t.bin"), patched(ORIGINAL)));
}

// The run that goes right, for comparison with all of the above.
TEST_F(FailureMatrix, SuccessPatchesEveryByteAsked) {
    write_target("t.bin");
    ToolResult r = scratch.run(tool_run("t.bin"));
    expect_run(r, Stage::DONE, "t.bin");
    EXPECT_TRUE(same_bytes(scratch.read("t.bin"), patched(ORIGINAL)));
}

}  // namespace
