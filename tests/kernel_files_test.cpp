// Files that are not simply a disk's. A filesystem that turns read-only
// under the sync (ext4 after an error, mounted errors=remount-ro) answers it
// with EROFS: the bytes may never reach the disk, so the run ends abnormally
// with code 30. A file that the kernel makes up on each read has no disk:
// procfs and tracefs answer its sync with EINVAL, the one code the tool lets
// pass, and only there (EIO injected there still fails the run); and a file
// that reports a size it does not hold (a sysfs text attribute, a /proc
// file) takes the whole image from offset 0, as a new value. strace's record
// shows what the system answered, so each code the tool lets pass is shown
// produced for real. Linux, root.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tool_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace harness;

constexpr std::size_t PAGE = 4096;

// How long strace holds the sync back while a row acts: the row acts as soon
// as the tool waits there, so this is only the room it has to do so.
constexpr auto SYNC_HELD_FOR = std::chrono::seconds(2);

std::string patch_line(std::size_t offset, unsigned char value) {
    char line[32];
    std::snprintf(line, sizeof line, "%08zX:%02X\n", offset, value);
    return line;
}

// What the system answered to the tool's syncs, in strace's record: "0", or
// the error's name ("EINVAL"); one entry for each sync.
std::vector<std::string> sync_answers(const std::string& log) {
    std::vector<std::string> answers;
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) {
        if (line.find("fdatasync(") == std::string::npos) {
            continue;
        }
        const std::size_t equals = line.rfind(" = ");
        if (equals == std::string::npos) {
            answers.push_back("no answer");
            continue;
        }
        std::istringstream result(line.substr(equals + 3));
        std::string value;
        std::string name;
        result >> value >> name;
        answers.push_back(value == "-1" ? name : value);
    }
    return answers;
}

// Whether the traced tool waits at the entry of its sync, held there by strace.
bool waits_at_the_sync(pid_t tool) {
    std::string call;
    std::string state;
    try {
        call = read_file("/proc/" + std::to_string(tool) + "/syscall");
        state = read_file("/proc/" + std::to_string(tool) + "/stat");
    } catch (const std::runtime_error&) {
        return false;
    }
    const std::size_t after_name = state.rfind(')');
    return std::strtol(call.c_str(), nullptr, 10) == SYS_fdatasync && after_name != std::string::npos &&
           state.compare(after_name, 4, ") t ") == 0;
}

// A run on `name` that got to its write and ended normally (`code` 0) or
// with the write's failure and `code`.
void expect_written(const ToolResult& r, const std::string& name, int code) {
    if (code == 0) {
        EXPECT_EQ(r.err, written_messages(name, 1));
        EXPECT_EQ(r.out, expect::normal_end());
        EXPECT_EQ(r.exit_status, 0);
    } else {
        EXPECT_EQ(r.err, written_messages(name, 1) + expect::write_failed(name, code));
        EXPECT_EQ(r.out, expect::abnormal_end());
        EXPECT_EQ(r.exit_status, 1);
    }
}

class KernelFiles : public testing::Test {
protected:
    void SetUp() override {
        if (tool_is_windows()) {
            GTEST_SKIP() << "these rows use Linux's own filesystems; Windows has no files made up on each read";
        }
        if (geteuid() != 0) {
            GTEST_SKIP() << "these rows mount filesystems and write kernel settings, which needs root";
        }
    }

    void TearDown() override {
        for (auto undo = undoes.rbegin(); undo != undoes.rend(); ++undo) {
            (*undo)();
        }
        undoes.clear();
    }

    // Mounts and has TearDown unmount; returns why it failed, or nothing.
    std::string mount_on(const std::string& source, const std::string& target, const char* type,
                         const std::string& options) {
        fs::create_directories(target);
        if (mount(source.c_str(), target.c_str(), type, 0, options.c_str()) != 0) {
            return std::string("cannot mount ") + type + " here: " + std::strerror(errno);
        }
        undoes.push_back([target] {
            if (umount2(target.c_str(), 0) != 0) {
                umount2(target.c_str(), MNT_DETACH);
            }
        });
        return "";
    }

    // A loop device over a fresh file of `size` bytes, detached by TearDown;
    // its name ("loop3"), or why there is none.
    std::string attach_loop(std::uint64_t size, std::string& why) {
        const std::string image = scratch.dir() + "/disk.img";
        write_file(image, "");
        fs::resize_file(image, size);
        const std::string device = attach_loop_device(image);
        if (device.empty()) {
            why = "no loop device can be attached here (no /dev/loop-control, or not permitted)";
            return "";
        }
        undoes.push_back([device] { static_cast<void>(shell("losetup --detach " + device + " 2>/dev/null")); });
        return fs::path(device).filename().string();
    }

    // Runs the tool on `name` under strace, which records its syncs in
    // `log`; with `during_sync`, strace holds the sync back until that has
    // been done; with `injected`, an error's name, strace fails the sync so
    // instead of running it.
    ToolResult run_traced(const std::string& name, const std::string& input, const std::string& log,
                          const std::function<void()>& during_sync = {}, const char* injected = nullptr) {
        ToolRun run{{name}, input};
        run.wrapper = {"strace", "-qq", "-o", log, "-e", "trace=fdatasync"};
        if (injected != nullptr) {
            run.wrapper.push_back("-e");
            run.wrapper.push_back(std::string("inject=fdatasync:error=") + injected);
        }
        if (during_sync) {
            const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(SYNC_HELD_FOR).count();
            run.wrapper.push_back("-e");
            run.wrapper.push_back("inject=fdatasync:delay_enter=" + std::to_string(micros));
        }
        run.wrapper.push_back("--");
        RunningTool tool = scratch.start(run);
        if (during_sync) {
            const pid_t inside = wrapped_process(tool.pid);
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            while (inside > 0 && !has_ended(tool.pid) && !waits_at_the_sync(inside) &&
                   std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (inside > 0 && waits_at_the_sync(inside)) {
                during_sync();
            } else {
                ADD_FAILURE() << "the tool never came to wait at its sync";
            }
        }
        return scratch.finish(tool);
    }

    Scratch scratch;
    std::vector<std::function<void()>> undoes;  // run in reverse by TearDown
};

// ---------------------------------------------------------------------------
// The sync's answer: each row says what the system answers, and the run must
// end as that answer means. The ext4 rows are the one that fires and the one
// that stays silent; procfs and tracefs produce the code that is let pass.

enum class SyncCase {
    EXT4_TURNED_READ_ONLY,  // ext4 mounted errors=remount-ro, failed while the sync waits
    EXT4_WRITABLE,          // the same ext4, left alone
    PROCFS_FILE,            // /proc/self/comm: the tool's own name, written back capitalised
    TRACEFS_FILE,           // tracefs's tracing_on, its own value written back
};

struct SyncRow {
    const char* label;
    SyncCase file;
    const char* answer;  // what the system answers the sync: "0" or an error's name
    int code;            // the code the run ends with; 0: a normal end
    // An error's name that strace answers the sync with in place of the
    // system, or null: the system's own answer.
    const char* injected = nullptr;
};

void PrintTo(const SyncRow& row, std::ostream* os) { *os << row.label; }

class SyncAnswer : public KernelFiles, public testing::WithParamInterface<SyncRow> {
protected:
    // Makes the row's file; returns why it cannot be made here, or "".
    std::string prepare(SyncCase file) {
        switch (file) {
        case SyncCase::EXT4_TURNED_READ_ONLY:
        case SyncCase::EXT4_WRITABLE:
            return make_ext4_file(file == SyncCase::EXT4_TURNED_READ_ONLY);
        case SyncCase::PROCFS_FILE:
            // The tool's own name, as /proc/self leads it to itself: renaming
            // itself harms nothing.
            name = "/proc/self/comm";
            input = patch_line(0, 'Q');
            return "";
        case SyncCase::TRACEFS_FILE:
            return make_tracefs_file();
        }
        return "no such row";
    }

    std::string make_ext4_file(bool fail_under_the_sync) {
        std::string why;
        const std::string loop = attach_loop(32ULL << 20, why);
        if (loop.empty()) {
            return why;
        }
        if (!shell("mkfs.ext4 -q -F /dev/" + loop + " >/dev/null 2>&1")) {
            return "mkfs.ext4 (Debian e2fsprogs) is missing or failed";
        }
        if (std::string failed = mount_on("/dev/" + loop, scratch.dir() + "/mnt", "ext4", "errors=remount-ro");
            !failed.empty()) {
            return failed;
        }
        const std::string trigger = "/sys/fs/ext4/" + loop + "/trigger_fs_error";
        if (fail_under_the_sync && !fs::exists(trigger)) {
            return "this kernel has no " + trigger + " to fail ext4 on command";
        }
        const std::string original = distinct_bytes(PAGE);
        write_file(scratch.dir() + "/mnt/a.bin", original);
        if (!shell("sync -f " + scratch.dir() + "/mnt/a.bin")) {
            return "sync -f (coreutils) is missing or failed";
        }
        name = "mnt/a.bin";
        input = patch_line(0x10, 0x41);
        // The page cache keeps the written byte, whether the disk gets it or not.
        after = original;
        after[0x10] = '\x41';
        if (fail_under_the_sync) {
            // What an I/O error does to ext4 mounted so: it aborts the
            // journal and turns the filesystem read-only.
            during_sync = [trigger] { write_file(trigger, "1"); };
        }
        return "";
    }

    std::string make_tracefs_file() {
        if (std::string why = mount_on("nodev", scratch.dir() + "/tracing", "tracefs", ""); !why.empty()) {
            return why;
        }
        const std::string value = read_file(scratch.dir() + "/tracing/tracing_on");
        if (value.empty()) {
            return "tracefs's tracing_on reads empty here";
        }
        name = "tracing/tracing_on";
        input = patch_line(0, static_cast<unsigned char>(value[0]));
        after = value;
        return "";
    }

    std::string name;                   // the target, as the tool is given it
    std::string input;                  // its patch lines
    std::string after;                  // the bytes the run must leave; "": not read back
    std::function<void()> during_sync;  // what happens while the sync waits; may be empty
};

TEST_P(SyncAnswer, EndsAsTheAnswerMeans) {
    if (std::string why = why_strace_cannot_run_the_tool(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const SyncRow& row = GetParam();
    if (std::string why = prepare(row.file); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string log = scratch.dir() + "/../sync.trace";
    ToolResult r = run_traced(name, input, log, during_sync, row.injected);
    const std::vector<std::string> answers = sync_answers(log);
    ASSERT_EQ(answers.size(), 1U) << "the run made " << answers.size() << " syncs:\n" << read_file(log);
    if (answers[0] != row.answer) {
        GTEST_SKIP() << "this kernel answers this sync with " << answers[0] << ", not " << row.answer;
    }
    expect_written(r, name, row.code);
    if (!after.empty()) {
        EXPECT_TRUE(same_bytes(scratch.read(name), after));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SyncAnswer,
    testing::Values(SyncRow{"Ext4TurnedReadOnlyUnderTheSync", SyncCase::EXT4_TURNED_READ_ONLY, "EROFS", EROFS},
                    SyncRow{"Ext4Writable", SyncCase::EXT4_WRITABLE, "0", 0},
                    SyncRow{"ProcfsFileHasNoSync", SyncCase::PROCFS_FILE, "EINVAL", 0},
                    SyncRow{"TracefsFileHasNoSync", SyncCase::TRACEFS_FILE, "EINVAL", 0},
                    // Only the refusal of a sync that the filesystem lacks is let pass there:
                    // any other failure of it, on the same file, still fails the run.
                    SyncRow{"ProcfsFileSyncFailingOtherwise", SyncCase::PROCFS_FILE, "EIO", EIO, "EIO"}),
    [](const testing::TestParamInfo<SyncRow>& row) { return row.param.label; });

// ---------------------------------------------------------------------------
// Files that the kernel makes up on each read: one that reports a size it
// does not hold takes the whole image from offset 0, through the open for
// rewriting, and gives the code that its filesystem gives for that write.

enum class GeneratedCase {
    SYSFS_TEXT_ATTRIBUTE,  // a loop device's read_ahead_kb, set to 128 first
    PROC_VERSION,          // /proc/version: no write at all
    PROC_COMM_OF_ANOTHER,  // /proc/PID/comm of another process: only a process's own may be written
};

struct GeneratedRow {
    const char* label;
    GeneratedCase file;
    unsigned char value;  // the patch of byte 0
    const char* after;    // the file's bytes after the run; null: as before it
    int code;             // the code the run ends with; 0: a normal end
};

void PrintTo(const GeneratedRow& row, std::ostream* os) { *os << row.label; }

class GeneratedFile : public KernelFiles, public testing::WithParamInterface<GeneratedRow> {};

TEST_P(GeneratedFile, TakesTheWholeImageFromTheStart) {
    const GeneratedRow& row = GetParam();
    std::string path;
    switch (row.file) {
    case GeneratedCase::SYSFS_TEXT_ATTRIBUTE: {
        std::string why;
        const std::string loop = attach_loop(1ULL << 20, why);
        if (loop.empty()) {
            GTEST_SKIP() << why;
        }
        path = "/sys/block/" + loop + "/queue/read_ahead_kb";
        const std::string before = read_file(path);
        undoes.push_back([path, before] { write_file(path, before); });
        write_file(path, "128");
        ASSERT_EQ(read_file(path), "128\n");
        break;
    }
    case GeneratedCase::PROC_VERSION:
        path = "/proc/version";
        break;
    case GeneratedCase::PROC_COMM_OF_ANOTHER: {
        const pid_t other = start_process({"sleep", "60"}, [] {});
        undoes.push_back([other] {
            kill(other, SIGKILL);
            waitpid(other, nullptr, 0);
        });
        path = "/proc/" + std::to_string(other) + "/comm";
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (read_file(path) != "sleep\n" && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(read_file(path), "sleep\n") << "sleep did not start";
        break;
    }
    }
    const std::string before = read_file(path);
    ToolResult r = scratch.run({{path}, patch_line(0, row.value)});
    expect_written(r, path, row.code);
    EXPECT_EQ(read_file(path), row.after != nullptr ? std::string(row.after) : before);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, GeneratedFile,
    testing::Values(
        // Written from its start, "228" is the value; the named byte alone
        // would make it 2, whatever its offset.
        GeneratedRow{"SysfsTextAttribute", GeneratedCase::SYSFS_TEXT_ATTRIBUTE, '2', "228\n", 0},
        // procfs has nothing to take a write to /proc/version: EIO.
        GeneratedRow{"ProcVersion", GeneratedCase::PROC_VERSION, 'L', nullptr, EIO},
        GeneratedRow{"ProcCommOfAnotherProcess", GeneratedCase::PROC_COMM_OF_ANOTHER, 'S', nullptr, EINVAL}),
    [](const testing::TestParamInfo<GeneratedRow>& row) { return row.param.label; });

}  // namespace
