// Runs the built quorvane as a process in a scratch folder and collects what
// it did: exit status or signal, exact stdout and stderr bytes, and how much
// of its standard input it consumed. Expected messages are built from the
// Japanese text in UTF-8, converted to CP932 here, independently of the tool.
//
// The tool under test is the one built beside the tests, or another build of
// it named when the tests are configured: the Windows executable, started by
// the Wine loader, whose line ends and error codes are Windows' own.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace harness {

struct ToolResult {
    int exit_status = -1;  // -1 when ended by a signal
    int signal = 0;        // the ending signal, or 0
    std::string out;
    std::string err;
    std::int64_t input_consumed = 0;  // offset of the shared standard input afterwards
};

// The locale variables that a child starts with, each unset when null.
// LC_MESSAGES is among them so that a row can show that it does not count:
// it chooses a language, not a character set.
struct LocaleVariables {
    const char* lc_all = nullptr;
    const char* lc_ctype = nullptr;
    const char* lc_messages = nullptr;
    const char* lang = nullptr;
};

struct ToolRun {
    std::vector<std::string> args;
    std::string input;
    std::string program = {};  // the executable to start; empty: the tool under test
    std::uint64_t address_space_limit = 0;  // RLIMIT_AS; 0 leaves it alone
    std::uint64_t file_size_limit = 0;      // RLIMIT_FSIZE with SIGXFSZ ignored; 0 leaves it alone
    // Runs in the child just before exec, after the streams, limits, working
    // directory and locale are in place: for states the fields do not cover.
    std::function<void()> before_exec = {};
    // A program that runs the tool, with its arguments (such as strace): these
    // words come before the tool's command.
    std::vector<std::string> wrapper = {};
    // The locale that the tool runs in. A run that sets none of these runs in
    // the tests' own locale (see start_process), so that its expected bytes
    // hold whatever locale the tests were started in.
    LocaleVariables locale = {};
};

// A running tool whose end the test awaits itself.
struct RunningTool {
    pid_t pid = -1;
    int input_fd = -1;
    std::string out_path;
    std::string err_path;
};

// True when the tests run the Windows build of the tool.
bool tool_is_windows();

// The line end that the tool writes: "\r\n" on Windows, "\n" elsewhere.
const std::string& line_end();

// The error code that the tool's platform reports for a cause.
int system_code(int posix_code, int windows_code);

// The command that starts `program`, an executable of the tool's platform.
std::vector<std::string> tool_command(const std::string& program);

// The executable under test.
std::string tool_program();

// Starts `command` (program first, found on PATH when it has no slash) in a
// child that first runs `in_child`. When the child cannot get as far as
// running the program, the parent throws an error that says in words what
// failed and why, instead of the test seeing a mysterious exit status.
//
// The child starts in the tests' own locale, whatever locale the tests were
// started in, and `in_child` may set another (take_locale): for the Linux
// build no locale at all (LC_ALL, LC_CTYPE, LC_MESSAGES and LANG unset), in
// which the tool writes the Shift-JIS bytes; for the Windows build the LANG
// of the test environment alone, from which Wine takes the code pages (the
// windows-tests preset sets ja_JP.UTF-8), with LC_ALL, LC_CTYPE and
// LC_MESSAGES unset, since they would override it.
//
// The child is ended at the end of the test that started it, however the
// test ends: a test that fails at an assertion returns without awaiting its
// tool, which could otherwise wait for ever (in a FIFO's open with interrupts
// held, say) and outlive the test program. A child the test has awaited is
// left alone; one still running is killed, with its process group when it
// leads one, and reaped.
pid_t start_process(const std::vector<std::string>& command, const std::function<void()>& in_child);

// For `in_child` steps: reports the failed step with the current errno to the
// parent of start_process and ends the child.
[[noreturn]] void child_step_failed(const char* what);

// For `in_child` steps: sets the locale variables to `locale`'s, each one
// null there unset.
void take_locale(const LocaleVariables& locale);

// Whether the child has ended, without reaping it.
bool has_ended(pid_t pid);

// Waits until the child has ended, at most `limit`; true when it has.
bool await_end(pid_t pid, std::chrono::milliseconds limit);

// The name on this host of a file that the tool opens as `name`. A Windows
// program sees names in its ANSI code page (932 in the Japanese prefix that
// the Windows tests run in), while Wine keeps them in UTF-8 on this host; for
// the tool built here the two are the same bytes.
std::string host_name(const std::string& name);

// A run held at its patch stage: the tool has loaded the target and waits on
// its standard input, a pipe that the test feeds when it chooses.
struct HeldRun {
    RunningTool tool;
    int feed = -1;
};

class ErrorStreamPipe;

// A scratch folder, removed with everything in it when the object goes away.
class Scratch {
public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::string& dir() const { return dir_; }

    // A copy of the tool under test that any user can execute: the scratch
    // folder becomes traversable (not listable) for others, so a run as
    // another user does not depend on the permissions of the folders that
    // hold the build. Made once per scratch folder.
    std::string tool_copy_for_any_user() const;
    // The file that the tool opens under `name`.
    std::string path(const std::string& name) const { return dir_ + "/" + host_name(name); }

    void write(const std::string& name, const std::string& bytes) const;
    std::string read(const std::string& name) const;

    // Starts the tool with the scratch folder as its working directory.
    RunningTool start(const ToolRun& run) const;
    ToolResult finish(RunningTool& tool) const;
    ToolResult run(const ToolRun& run) const { RunningTool t = start(run); return finish(t); }

    // Starts the tool on `name` with a pipe as its standard input and waits
    // (a minute at most, for valgrind or Wine) until it has loaded the file
    // and waits for its patch lines; then feeds it `input` and awaits its end.
    HeldRun start_held(const std::string& name) const;

    // Starts `run` (on a regular file or a disk) with its patch data on a
    // pipe and its standard error on `errors`, and blocks it in the write of
    // the message that follows `input` beyond `room` bytes: once the tool
    // waits for its patch lines, the pipe is left `room` bytes and the tool
    // gets `input`. Returns the filler put into the pipe; a failure to get
    // there is added to the test. Linux builds only, as ErrorStreamPipe.
    std::string start_blocked_on_a_message(ToolRun run, const std::string& input, std::size_t room,
                                           ErrorStreamPipe& errors, RunningTool& tool) const;
    ToolResult feed_and_finish(HeldRun& held, const std::string& input) const;

private:
    std::string dir_;
    std::string io_dir_;
    mutable int runs_ = 0;
};

// Bytes that differ at every position, so a shifted or lost byte shows.
std::string distinct_bytes(std::size_t size);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// The two files that the list rows compare: byte i of the original is i (64
// bytes); the modified copy differs at its first byte, at two neighbours
// whose offsets hold hex letters (0x1A, 0x1B), and at its last byte, with
// values 0xFF and 0x00 among them.
std::string original_bytes();
std::string modified_bytes();

// A time far in the past (September 2001), given to a target before a run,
// so that any write during the run gives it a different one however coarse
// the clock that stamps it.
constexpr time_t OLD_TIME = 1000000000;

// Sets the access and modification times of the file at `path` (UTIME_OMIT
// in tv_nsec leaves one as it is); throws, saying why, where it cannot.
void set_times(const std::string& path, timespec access, timespec modification);

// The status of the file at `path`; throws, saying why, where there is none.
struct stat stat_of(const std::string& path);

// Runs `command` through the shell; true when it ends with status 0.
bool shell(const std::string& command);

// How many lines `lines` holds, each ended by '\n'.
int line_count(const std::string& lines);

// The bytes of a file that a starting process may not have made yet, once
// they number at least `size`, or what there is once `limit` has passed.
std::string await_file(const std::string& path, std::size_t size, std::chrono::milliseconds limit);

// A tool's standard error as a pipe that the test reads, and can fill to hold
// the tool at a chosen message: the pipe is cut to one page and filled so that
// exactly the messages before that one still fit, and the tool then blocks in
// the write of that message until the test drains the pipe. Linux only (the
// pipe's size and /proc); the tool under test must be a Linux build.
class ErrorStreamPipe {
public:
    ErrorStreamPipe();
    ~ErrorStreamPipe();
    ErrorStreamPipe(const ErrorStreamPipe&) = delete;
    ErrorStreamPipe& operator=(const ErrorStreamPipe&) = delete;

    // The end to put on the tool's standard error (dup2 in the child).
    int tool_end() const { return write_end_; }

    // What the tool has written there, read until it holds `wanted`'s length,
    // the tool has ended or a minute has passed.
    std::string read_until(const std::string& wanted, pid_t tool);

    // With the pipe empty (everything read): fills it to leave room for
    // exactly `room` bytes and closes the test's copy of the write end.
    // Returns the filler written.
    std::string leave_room(std::size_t room);

    // Waits until the room is taken and the tool is blocked in a write to its
    // standard error; false if it ended first or a minute passed.
    bool await_blocked_write(pid_t tool);

    // Everything still in the pipe and written to it until the tool ends.
    std::string drain_to_end();

private:
    int read_end_ = -1;
    int write_end_ = -1;
    std::size_t capacity_ = 0;
};

// Writes all of `bytes` to a pipe or file, retrying interrupted writes; stops
// quietly when the reader is gone (the test's checks then show it).
void write_all(int fd, const std::string& bytes);

// The tool's error stream without the line that user-mode qemu adds of its
// own when a signal ends the tool with a core dump; unchanged elsewhere.
std::string without_emulator_note(const std::string& err);

// The text that a terminal shows for the bytes a program wrote to it: the
// control sequences that Wine's console adds take no room, and a carriage
// return before a line break moves nothing that is seen. Any other byte
// stays, so stray ones show.
std::string shown_on_terminal(const std::string& bytes);

// Everything written to a pseudo-terminal, read from its master side until
// every process that had the terminal open has ended (the master then reads
// EIO), for at most 60 s. The master is then closed, and `pid` killed if it
// is still running; `finished` tells whether the end came.
std::string read_terminal_until_closed(int master, pid_t pid, bool& finished);

// Everything readable from `fd` up to its end.
std::string drain(int fd);

// Compares file contents and names the first difference instead of printing both.
testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected);

// Every byte of `now` is either its `old` or its `patched` value, and the
// length is whole: what a rewrite that failed or was cut short must leave.
testing::AssertionResult old_or_patched(const std::string& now, const std::string& old, const std::string& patched);

// Many runs on one file started together, each patching its own byte (one
// every 4096 bytes), over several rounds: each run must either end normally
// with its byte in the file, or end abnormally without it, and no other byte
// may change. `path` is the file on this host; `make_run` makes the run that
// feeds it `input`.
void expect_no_lost_patch(const Scratch& scratch, const std::string& path, int runs, int rounds,
                          const std::function<ToolRun(const std::string& input)>& make_run);

// Why strace cannot stand between the test and the tool here, in one line,
// or "" when it can: it traces Linux programs only, under qemu it would see
// the emulator's calls, under a sanitizer the leak check cannot run, and under
// QUORVANE_TOOL_WRAPPER it would see that program's calls as well.
std::string why_strace_cannot_run_the_tool();

// Words for ToolRun::wrapper: strace stops the tool for `pause` right after its
// first pwrite has written, so a test can act while the tool is inside its
// writes, with one write made and the others still to come.
std::vector<std::string> pause_after_first_write(std::chrono::milliseconds pause);

// Words for ToolRun::wrapper: strace holds the tool for `pause` at the end of
// its second read. Of a target that one read loads whole, that is the read
// that finds its end: the load has every byte of the file and has not yet
// checked the file's version, so a test can act in between.
std::vector<std::string> hold_second_read(std::chrono::milliseconds pause);

// Whether `tool` (a tracee, such as wrapped_process finds) stands stopped by
// strace in a read of another file than its standard input, that file's
// position at `size` or past it: of a target of `size` bytes that one read
// loads whole, the load has every byte and has not checked the version yet.
// With hold_second_read it comes to stand so for the length of the pause,
// and briefly at the other stops that strace makes at each read.
bool held_in_the_load(pid_t tool, std::uint64_t size);

// Waits until held_in_the_load, at most `limit`; false if the tool is gone
// first or the time passed.
bool await_held_in_the_load(pid_t tool, std::uint64_t size, std::chrono::milliseconds limit);

// The process that a wrapper started as its child (strace's tracee), once it
// exists; -1 if none came within a minute or the wrapper ended first.
pid_t wrapped_process(pid_t wrapper);

// The call with which the tool syncs a file that has stayed where it is in
// `folder`: fdatasync, or fsync where the folder lies on overlayfs (a
// container's root, say), on which the tool syncs every file whole.
std::string sync_call_in(const std::string& folder);

// Attaches `file` as a loop device (losetup --find, with `options` such as
// "--partscan") and returns the device's name, or nothing if that fails.
std::string attach_loop_device(const std::string& file, const std::string& options = {});

// Whether the C library here has the locale `name` (ja_JP.UTF-8, say).
bool locale_installed(const char* name);

// UTF-8 text converted to CP932 with iconv.
std::string sjis(const std::string& utf8);

// The form of a message: the Shift-JIS bytes that every stream gets by
// default, or the UTF-8 text that the Linux build writes in a UTF-8 locale.
enum class Encoding { SHIFT_JIS, UTF8 };

// The texts the tool must write, built independently of its catalogue: the
// Japanese written here in UTF-8, converted to CP932 by iconv for the bytes.
// A name and digits are the same bytes in both forms.
namespace expect {
std::string usage(Encoding encoding = Encoding::SHIFT_JIS);
std::string allocating(Encoding encoding = Encoding::SHIFT_JIS);
std::string alloc_failed(int code, Encoding encoding = Encoding::SHIFT_JIS);
std::string open_failed(const std::string& name, int code, Encoding encoding = Encoding::SHIFT_JIS);
std::string reading(const std::string& name, Encoding encoding = Encoding::SHIFT_JIS);
std::string read_failed(const std::string& name, int code, Encoding encoding = Encoding::SHIFT_JIS);
std::string applying(Encoding encoding = Encoding::SHIFT_JIS);
std::string rewrite_count(int count, Encoding encoding = Encoding::SHIFT_JIS);
std::string writing(const std::string& name, Encoding encoding = Encoding::SHIFT_JIS);
std::string write_failed(const std::string& name, int code, Encoding encoding = Encoding::SHIFT_JIS);
std::string nothing_rewritten(Encoding encoding = Encoding::SHIFT_JIS);
std::string abnormal_end(Encoding encoding = Encoding::SHIFT_JIS);
std::string normal_end(Encoding encoding = Encoding::SHIFT_JIS);
// The messages of a run on `name` up to its patch stage, where it reads its
// patch lines.
std::string loaded(const std::string& name, Encoding encoding = Encoding::SHIFT_JIS);
}  // namespace expect

// The standard error of a run on `name` that rewrites `count` bytes and
// writes them all, in Shift-JIS: up to the message that announces the writes.
std::string written_messages(const std::string& name, int count);

}  // namespace harness
