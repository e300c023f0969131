// Process harness for the tool tests; see tool_harness.h.
#include "tool_harness.h"

#include <fcntl.h>
#include <iconv.h>
#include <locale.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace harness {

namespace fs = std::filesystem;

namespace {

// Converts in a single iconv call, so the whole text must fit the output buffer at once. Any
// failure throws and a partly converted string is not returned.
std::string convert(const char* to, const char* from, const std::string& text) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        // Under qemu the target's C library looks for its conversion modules
        // on this machine, where there are none for that target.
        throw std::runtime_error(std::string("iconv cannot convert from ") + from + " to " + to +
                                 "; under emulation set GCONV_PATH to the target's gconv modules");
    }
    std::string in = text;
    // Two output bytes per input byte plus 16 spare: a 10-byte text gets 36 bytes of room. If the
    // result outgrew this, iconv would return -1 and the check below would throw.
    std::string out(in.size() * 2 + 16, '\0');
    char* src = in.data();
    std::size_t src_left = in.size();
    char* dst = out.data();
    std::size_t dst_left = out.size();
    std::size_t converted = iconv(cd, &src, &src_left, &dst, &dst_left);
    iconv_close(cd);
    // iconv returns a count of irreversible conversions when it succeeds, so -1 alone marks
    // failure; leftover input is treated as failure too.
    if (converted == static_cast<std::size_t>(-1) || src_left != 0) {
        throw std::runtime_error(std::string("cannot convert to ") + to + ": " + text);
    }
    // dst_left is the unused tail of the buffer: with 36 bytes of room and 21 left over, the
    // result is cut to 15 bytes.
    out.resize(out.size() - dst_left);
    return out;
}

// In a child of start_process: the pipe on which it tells its parent why it
// could not start its program. Closed by a successful exec.
int child_report_fd = -1;

// The children that start_process started during the current test.
std::vector<pid_t> started_processes;

// Ends each child of the test that is still running and reaps it. A pid that
// waitpid no longer knows was awaited by the test, and is forgotten.
void end_started_processes() {
    for (const pid_t pid : started_processes) {
        pid_t got = 0;
        // With WNOHANG the result is 0 while the child still runs, its pid when this call reaps
        // it, and -1 with ECHILD when the test has awaited it already.
        while ((got = waitpid(pid, nullptr, WNOHANG)) < 0 && errno == EINTR) {
        }
        if (got != 0) {
            continue;  // reaped just now, or by the test
        }
        // A child that leads its own process group (started with setsid) may
        // have started others in it: they go too.
        if (getpgid(pid) == pid) {
            // A negative pid addresses the whole process group. The group is signalled before the
            // child is reaped, because until then its pid cannot be given to another process.
            kill(-pid, SIGKILL);
        }
        kill(pid, SIGKILL);
        // Blocks until the kill has taken effect, so that no child of this test is still touching
        // files when the next one begins.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        std::fprintf(stderr, "[ harness  ] ended process %d, which the test left running\n", static_cast<int>(pid));
    }
    // Pids can be used again by the system once reaped, so none may stay on the list for a later
    // test to kill.
    started_processes.clear();
}

// gtest calls OnTestEnd after the test body and its fixture are done, so a test may leave a tool
// running on an early return and still not leak it.
class ChildReaper : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo&) override { end_started_processes(); }
};

// Registered once per test program, before main runs the tests; gtest owns
// the listener from here on.
[[maybe_unused]] const bool child_reaper_registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new ChildReaper);
    return true;
}();

// A resource limit as the C library takes it. rlim_t is 32 bits wide on some
// 32-bit targets: a limit that does not fit is refused before the child starts
// rather than cut to another value.
rlim_t as_rlim(std::uint64_t value) {
    // With a 32-bit rlim_t a value of 4294967296 throws here; cast directly it would become 0,
    // which Scratch::start takes to mean no limit. With a 64-bit rlim_t the comparison cannot be
    // true.
    if (value > std::numeric_limits<rlim_t>::max()) {
        throw std::runtime_error("resource limit " + std::to_string(value) + " does not fit in rlim_t");
    }
    return static_cast<rlim_t>(value);
}

}  // namespace

// Ends the child and hands the reason to the parent, which reads it from the report pipe in
// start_process and throws it. Call it only in a child, straight after the failing call, because
// the text is built from errno.
void child_step_failed(const char* what) {
    // Saved first, since the calls below may change errno.
    const int code = errno;
    char message[512];
    const int length = std::snprintf(message, sizeof message, "%s: %s (errno %d)", what, std::strerror(code), code);
    if (child_report_fd >= 0 && length > 0) {
        // snprintf returns the length the full text would have had. A text of 600 characters is
        // cut to 511 plus the terminator, so 511 bytes are sent, not 600.
        const auto size = static_cast<std::size_t>(length) < sizeof message ? static_cast<std::size_t>(length)
                                                                            : sizeof message - 1;
        ssize_t ignored = ::write(child_report_fd, message, size);
        (void)ignored;
    }
    // _exit skips the exit handlers and the flushing of stdio buffers that the child copied from
    // its parent; with exit, buffered test output could appear twice.
    _exit(126);
}

// Changes the environment of the calling process, so it is called in the child. A null value
// removes the variable, while an empty string is set as such.
void take_locale(const LocaleVariables& locale) {
    const std::pair<const char*, const char*> variables[] = {{"LC_ALL", locale.lc_all},
                                                             {"LC_CTYPE", locale.lc_ctype},
                                                             {"LC_MESSAGES", locale.lc_messages},
                                                             {"LANG", locale.lang}};
    for (const auto& [variable, value] : variables) {
        if (value == nullptr) {
            unsetenv(variable);
        } else {
            setenv(variable, value, 1);
        }
    }
}

// Returns once the program has really been executed, or throws with the reason it was not. The
// caller gets a pid to await; if it does not, end_started_processes kills and reaps the child at
// the end of the test. in_child runs in the child just before the exec.
pid_t start_process(const std::vector<std::string>& command, const std::function<void()>& in_child) {
    std::vector<std::string> words = command;
    // The pointers lead into the strings of words, which must stay unchanged until the exec.
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    char exec_failed[512];
    // Built before the fork, so the child has its message ready. at(0) throws on an empty command
    // before a pipe or a child exists.
    std::snprintf(exec_failed, sizeof exec_failed, "execvp %s", command.at(0).c_str());

    int report[2];
    // O_CLOEXEC makes success visible: the exec closes the child's write end, and the parent reads
    // end of file without a byte.
    if (pipe2(report, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    const pid_t pid = fork();
    if (pid < 0) {
        // Kept because the two close calls may overwrite errno before the message is made.
        const int code = errno;
        close(report[0]);
        close(report[1]);
        throw std::runtime_error(std::string("cannot fork: ") + std::strerror(code));
    }
    if (pid == 0) {
        close(report[0]);
        child_report_fd = report[1];
        // Drops the locale settings that the tests were started with, except LANG for a Windows
        // tool, so results do not depend on the developer's shell. It comes before in_child, which
        // may set a locale of its own.
        take_locale({nullptr, nullptr, nullptr, tool_is_windows() ? std::getenv("LANG") : nullptr});
        // The signals that rows send take their default action in the child,
        // whatever the tests were started with: a shell ignores SIGINT and
        // SIGQUIT for a command it starts in the background, nohup ignores
        // SIGHUP, and an ignored disposition survives exec.
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            signal(sig, SIG_DFL);
        }
        // The signal mask is inherited through fork and exec as well. With the default action
        // alone, a signal blocked in the parent would stay pending in the tool instead of ending
        // it.
        sigset_t interrupts;
        sigemptyset(&interrupts);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            sigaddset(&interrupts, sig);
        }
        sigprocmask(SIG_UNBLOCK, &interrupts, nullptr);
        // Runs after the signals and locale are reset, so the callback has the last word. It may
        // call child_step_failed, as the report pipe is already in place.
        if (in_child) {
            in_child();
        }
        execvp(argv[0], argv.data());
        // Reached only when execvp has failed, since a successful one does not return. A missing
        // program reports "execvp NAME: No such file or directory (errno 2)".
        child_step_failed(exec_failed);
    }
    // The parent's own copy of the write end has to go first; otherwise the read loop below would
    // wait forever for an end of file.
    close(report[1]);
    // Nothing arrives and the pipe closes when the exec succeeds.
    std::string reason;
    char buffer[512];
    for (;;) {
        const ssize_t got = ::read(report[0], buffer, sizeof buffer);
        if (got > 0) {
            reason.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    close(report[0]);
    // Any byte in the pipe means the child went through child_step_failed and is exiting. It is
    // reaped here and does not enter started_processes.
    if (!reason.empty()) {
        waitpid(pid, nullptr, 0);
        throw std::runtime_error("the test could not start " + command.at(0) + ": " + reason);
    }
    started_processes.push_back(pid);
    return pid;
}

// WNOWAIT leaves an ended child unreaped, so a later waitpid still gets its status. A running
// child gives 0 with si_pid left at 0. An error, such as ECHILD for a child already awaited,
// counts as ended.
bool has_ended(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

// Polls without reaping, so finish can still collect the status afterwards. The process is checked
// before the clock: a child that has already ended gives true even with a limit of zero.
bool await_end(pid_t pid, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!has_ended(pid)) {
        if (std::chrono::steady_clock::now() >= give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool tool_is_windows() {
    return QUORVANE_TOOL_ON_WINDOWS != 0;
}

const std::string& line_end() {
    static const std::string end = tool_is_windows() ? "\r\n" : "\n";
    return end;
}

int system_code(int posix_code, int windows_code) {
    return tool_is_windows() ? windows_code : posix_code;
}

std::vector<std::string> tool_command(const std::string& program) {
    if (tool_is_windows() && std::getenv("WINEPREFIX") == nullptr) {
        // Wine would otherwise make or change the user's own prefix, in whatever
        // code page the locale gives; the windows-tests test preset sets it.
        throw std::runtime_error("WINEPREFIX is not set: run these tests with ctest --preset windows-tests");
    }
    std::vector<std::string> command;
    if (std::string(QUORVANE_LAUNCHER) != "") {
        // The launcher comes first because the first word is what gets executed; the tool's
        // program is then its argument.
        command.push_back(QUORVANE_LAUNCHER);
    }
    command.push_back(program);
    return command;
}

std::string tool_program() {
    return QUORVANE_BINARY;
}

// For a Windows tool the name is expected in CP932 bytes and comes back as UTF-8; otherwise the
// bytes pass unchanged. Scratch::start sends every tool argument through it.
std::string host_name(const std::string& name) {
    return tool_is_windows() ? convert("UTF-8", "CP932", name) : name;
}

// Fills a buffer so that shifted or misplaced blocks show up. Because 131 is odd, the first term
// alone would repeat every 256 bytes; i / 251 shifts the pattern. Offset 0 holds 0, offset 1 holds
// 131, and offset 256 holds 1 rather than 0 again.
std::string distinct_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    }
    return bytes;
}

// Reads until end of file instead of asking for a size, so it also serves for /proc records, whose
// reported size is 0.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream all;
    // For an empty file this sets the failure bit of all, but str() still gives the empty string,
    // so an empty file is not an error.
    all << in.rdbuf();
    return all.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

// Each byte equals its own offset, 0x00 to 0x3F, so a byte found in the wrong place tells where it
// came from.
std::string original_bytes() {
    std::string bytes(64, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i);
    }
    return bytes;
}

// Differs from original_bytes in four places: the first byte (00 to FF), two neighbours at 0x1A
// and 0x1B, and the last byte (3F to 00). Both ends of the file are thus covered.
std::string modified_bytes() {
    std::string bytes = original_bytes();
    bytes[0x00] = '\xFF';
    bytes[0x1A] = '\x41';
    bytes[0x1B] = '\x42';
    bytes[0x3F] = '\x00';
    return bytes;
}

void set_times(const std::string& path, timespec access, timespec modification) {
    // utimensat fixes this order: access time first, then modification time.
    timespec times[2] = {access, modification};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
        throw std::runtime_error("cannot set the times of " + path + ": " + std::strerror(errno));
    }
}

// The keyword struct is needed because the function stat hides the type of the same name.
struct stat stat_of(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        throw std::runtime_error("cannot stat " + path + ": " + std::strerror(errno));
    }
    return st;
}

// True only for exit status 0. A command ended by a signal, or a shell that could not be started,
// gives false as well.
bool shell(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// Counts line ends, so a last line without one is left out: "a\nb" gives 1.
int line_count(const std::string& lines) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), '\n'));
}

// Waits until the file has at least size bytes and returns all of it, which may be more. After the
// limit it returns whatever is there, or an empty string for no file, so the caller must compare
// the content.
std::string await_file(const std::string& path, std::size_t size, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < give_up) {
        std::error_code missing;
        // On an error file_size returns the largest possible value, which passes the size
        // comparison. The check of missing, made after the call has set it, keeps an absent file
        // from counting as complete.
        if (fs::file_size(path, missing) >= size && !missing) {
            return read_file(path);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return fs::exists(path) ? read_file(path) : "";
}

// Repeats after short writes until all bytes are out. An error other than EINTR ends it without a
// report, so callers see the effect only in what the tool then does.
void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

namespace {

// How long a tool may take to reach a message: it may run under valgrind.
constexpr auto MESSAGE_LIMIT = std::chrono::minutes(1);

// Bytes waiting in a pipe.
std::size_t bytes_in_pipe(int fd) {
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) != 0 || waiting < 0) {
        throw std::runtime_error(std::string("cannot count the bytes in a pipe: ") + std::strerror(errno));
    }
    return static_cast<std::size_t>(waiting);
}

// Whether the process sleeps in a system call whose first argument is `fd`:
// /proc/PID/syscall gives the call's number and its arguments, or "running".
// The number differs between architectures (and under qemu it is the host's),
// the argument does not; the tool's only calls on its standard error are
// writes.
bool sleeps_in_call_on(pid_t pid, int fd) {
    // A process blocked writing to descriptor 2 shows a record such as "1 0x2 ...": a call number,
    // then the arguments in hexadecimal.
    std::string now;
    try {
        now = read_file("/proc/" + std::to_string(pid) + "/syscall");
    } catch (const std::runtime_error&) {
        return false;  // the process has just ended
    }
    std::istringstream fields(now);
    std::string number;
    std::string first_argument;
    fields >> number >> first_argument;
    char expected[32];
    std::snprintf(expected, sizeof expected, "0x%x", static_cast<unsigned>(fd));
    // "running" means the process is not asleep, and "-1" that it is blocked outside a system
    // call; neither is a call on the descriptor.
    return !number.empty() && number != "running" && number != "-1" && first_argument == expected;
}

}  // namespace

// Both ends close on exec, so a tool gets the write end only as a dup2 copy, which does not carry
// that flag. A stray copy in a tool would keep the pipe open after the test's end is closed.
ErrorStreamPipe::ErrorStreamPipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    read_end_ = ends[0];
    write_end_ = ends[1];
}

// A value of -1 marks an end already closed: leave_room and drain_to_end give up the write end
// early, and its number may belong to another file by now.
ErrorStreamPipe::~ErrorStreamPipe() {
    if (read_end_ >= 0) {
        close(read_end_);
    }
    if (write_end_ >= 0) {
        close(write_end_);
    }
}

// Collects as many bytes as wanted has, without comparing them; the caller does that. It returns
// fewer when the tool ends or the time runs out.
std::string ErrorStreamPipe::read_until(const std::string& wanted, pid_t tool) {
    std::string got;
    const auto give_up = std::chrono::steady_clock::now() + MESSAGE_LIMIT;
    while (got.size() < wanted.size() && std::chrono::steady_clock::now() < give_up) {
        // The test holds a write end too, so the end of the tool shows only
        // as its end, never as the pipe's.
        const bool ended = has_ended(tool);
        // The end of the tool is sampled before this poll. If it had ended and the poll still
        // finds nothing, no more bytes can come; sampled afterwards, a last message could be
        // missed.
        pollfd ready{read_end_, POLLIN, 0};
        if (poll(&ready, 1, 10) > 0) {
            char buffer[4096];
            // Asks for the missing bytes only: with 100 wanted and 40 read, at most 60. Anything
            // beyond stays in the pipe, where leave_room notices it.
            const std::size_t missing = wanted.size() - got.size();
            const ssize_t n = ::read(read_end_, buffer, missing < sizeof buffer ? missing : sizeof buffer);
            if (n > 0) {
                got.append(buffer, static_cast<std::size_t>(n));
            }
        } else if (ended) {
            break;
        }
    }
    return got;
}

// Fills the pipe so that just room bytes still fit, and returns the filler, which comes before the
// tool's next message when the pipe is drained. The tool must hold its copy of the write end by
// now, because the test's own is closed here.
std::string ErrorStreamPipe::leave_room(std::size_t room) {
    if (bytes_in_pipe(read_end_) != 0) {
        throw std::runtime_error("the error pipe still holds bytes that the test has not read");
    }
    // The smallest pipe is one page; writes then go into that page until
    // it is full, and a message that does not fit waits whole.
    const int capacity = fcntl(write_end_, F_SETPIPE_SZ, 4096);
    // The kernel may round the size up, so the returned capacity counts. It must exceed room, or
    // the unsigned subtraction below would wrap to a huge length.
    if (capacity <= 0 || static_cast<std::size_t>(capacity) <= room) {
        throw std::runtime_error(std::string("cannot make the error pipe small: ") + std::strerror(errno));
    }
    capacity_ = static_cast<std::size_t>(capacity);
    // With a capacity of 4096 and room for 10, 4086 filler bytes go in. A 10-byte message then
    // fills the pipe exactly and the next one waits.
    const std::string filler(capacity_ - room, '#');
    write_all(write_end_, filler);
    // From here the tool's copies are the only write ends, so the end of the pipe comes when the
    // tool is gone.
    close(write_end_);
    write_end_ = -1;
    return filler;
}

// True once the pipe is exactly full and the tool sleeps in a call on descriptor 2. For that, room
// must equal the total length of the messages before the one that is to block. Call leave_room
// first, as it sets capacity_.
bool ErrorStreamPipe::await_blocked_write(pid_t tool) {
    const auto give_up = std::chrono::steady_clock::now() + MESSAGE_LIMIT;
    while (std::chrono::steady_clock::now() < give_up && !has_ended(tool)) {
        // A full pipe alone is not enough: the tool may have written the last message that fits
        // and not yet have reached the next write.
        if (bytes_in_pipe(read_end_) == capacity_ && sleeps_in_call_on(tool, 2)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

std::string ErrorStreamPipe::drain_to_end() {
    // drain reads until no write end is open, so it would never return while the test held one
    // itself.
    if (write_end_ >= 0) {
        close(write_end_);
        write_end_ = -1;
    }
    return without_emulator_note(drain(read_end_));
}

std::string without_emulator_note(const std::string& err) {
    // User-mode qemu reports a guest that a signal ends with a core dump
    // (SIGQUIT) on the guest's error stream, as its own last line.
    static const std::string note = "qemu: uncaught target signal ";
    if (QUORVANE_UNDER_EMULATION == 0) {
        return err;
    }
    // The search starts at the second last character to skip the newline that ends the last line.
    // In "abc\nxy\n" it begins at index 5 and finds index 3, so the last line starts at 4. Without
    // an earlier newline the whole text is one line.
    const std::size_t line_start = err.rfind('\n', err.size() >= 2 ? err.size() - 2 : 0);
    const std::size_t at = line_start == std::string::npos ? 0 : line_start + 1;
    if (err.compare(at, note.size(), note) != 0) {
        return err;
    }
    return err.substr(0, at);
}

// Drops control sequences without acting them out: cursor movements and clearing have no effect on
// the result. "\x1b[31mred\r\n" becomes "red\n". A sequence that is cut off swallows the rest of
// the input.
std::string shown_on_terminal(const std::string& bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
            // CSI: parameters and intermediates up to a final byte 0x40..0x7E.
            i += 2;
            // Stops on the final byte itself; the loop's own increment then steps over it. In
            // "\x1b[31m" that is the m at index 4, and reading goes on at 5.
            while (i < bytes.size() && !(bytes[i] >= '\x40' && bytes[i] <= '\x7e')) {
                ++i;
            }
            continue;
        }
        if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == ']') {
            // OSC (a window title): up to BEL or ESC backslash.
            i += 2;
            while (i < bytes.size() && bytes[i] != '\x07' && !(bytes[i] == '\x1b' && i + 1 < bytes.size() &&
                                                               bytes[i + 1] == '\\')) {
                ++i;
            }
            // ESC backslash is two bytes: this moves to the backslash and the loop's increment
            // passes it. BEL is one byte and needs no extra step.
            if (i < bytes.size() && bytes[i] == '\x1b') {
                ++i;
            }
            continue;
        }
        // Carriage returns are dropped before a line end, before another one, and at the end of
        // the text. "a\r\r\n" gives "a\n", but in "a\rb" the return stays, since it would
        // overwrite text on a screen.
        if (c == '\r' && (i + 1 == bytes.size() || bytes[i + 1] == '\r' || bytes[i + 1] == '\n')) {
            continue;
        }
        text += c;
    }
    return text;
}

// Takes over master and closes it in either case. When the time runs out, finished is false and
// the process is killed, but it is not reaped here: the caller still has to await pid.
std::string read_terminal_until_closed(int master, pid_t pid, bool& finished) {
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    finished = false;
    while (!finished && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{master, POLLIN, 0};
        // One-second steps let the loop look at the deadline again while the terminal is silent;
        // an interrupted poll takes the same path.
        if (poll(&ready, 1, 1000) <= 0) {
            continue;
        }
        char buffer[4096];
        ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n > 0) {
            // On Linux the master side fails with EIO once the last user of the terminal has
            // closed it. The branch below therefore takes an error other than EINTR as the normal
            // end, like 0.
            bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            finished = true;
        }
    }
    close(master);
    if (!finished) {
        kill(pid, SIGKILL);
    }
    return bytes;
}

// Blocks until every write end is closed. A read error also ends it and returns what came so far;
// fd stays open for the caller.
std::string drain(int fd) {
    std::string all;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            all.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return all;
        }
    }
}

// Reports the sizes and one offset instead of printing binary data. If one string is the beginning
// of the other, the offset is the length of the shorter.
testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
    if (actual == expected) {
        return testing::AssertionSuccess();
    }
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) {
        ++at;
    }
    return testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size()
                                       << ", first difference at offset " << at;
}

// Judges each byte by itself, so a file with only some of its patches written passes. patched must
// be as long as old, because the same offsets index it.
testing::AssertionResult old_or_patched(const std::string& now, const std::string& old, const std::string& patched) {
    if (now.size() != old.size()) {
        return testing::AssertionFailure() << "the file is " << now.size() << " bytes long, not " << old.size();
    }
    for (std::size_t i = 0; i < now.size(); ++i) {
        if (now[i] != old[i] && now[i] != patched[i]) {
            return testing::AssertionFailure() << "byte " << i << " is neither its old nor its patched value";
        }
    }
    return testing::AssertionSuccess();
}

Scratch::Scratch() {
    // mkdtemp replaces the six X in place, so pattern afterwards holds the real folder name from
    // which both subfolders are built.
    std::string pattern = (fs::temp_directory_path() / "quorvane-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    // The tool works in this folder, while its captured streams go to the other one, so they do
    // not appear among the files a test looks at.
    dir_ = pattern + "/work";
    io_dir_ = pattern + "/io";
    fs::create_directory(dir_);
    fs::create_directory(io_dir_);
}

Scratch::~Scratch() {
    std::error_code ignored;
    // Removes the common parent, and so also the tool folder that tool_copy_for_any_user may have
    // made. The error_code form is used because a destructor must not throw.
    fs::remove_all(fs::path(dir_).parent_path(), ignored);
}

// Makes a copy of the tool that another user can execute. The first call does the work and sets
// the permissions; later ones find the copy and return its path.
std::string Scratch::tool_copy_for_any_user() const {
    const fs::path root = fs::path(dir_).parent_path();
    const fs::path folder = root / "tool";
    const fs::path copy = folder / fs::path(tool_program()).filename();
    if (!fs::exists(copy)) {
        using fs::perms;
        // mkdtemp makes the root with mode 0700, which shuts other users out. 0711 lets them pass
        // through without listing it; the folders and the copy get 0755.
        const perms searchable = perms::owner_all | perms::group_exec | perms::others_exec;
        const perms open_to_all = perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                                  perms::others_exec;
        fs::create_directory(folder);
        fs::copy_file(tool_program(), copy);
        fs::permissions(root, searchable);
        fs::permissions(dir_, open_to_all);
        fs::permissions(folder, open_to_all);
        fs::permissions(copy, open_to_all);
    }
    return copy.string();
}

void Scratch::write(const std::string& name, const std::string& bytes) const {
    write_file(path(name), bytes);
}

std::string Scratch::read(const std::string& name) const {
    return read_file(path(name));
}

// Starts the tool with files as its standard streams and returns while it runs; pass the result to
// finish. The counter gives each run its own in, out and err files, so several runs can overlap.
RunningTool Scratch::start(const ToolRun& run) const {
    int n = ++runs_;
    std::string input_path = io_dir_ + "/in" + std::to_string(n);
    RunningTool tool;
    tool.out_path = io_dir_ + "/out" + std::to_string(n);
    tool.err_path = io_dir_ + "/err" + std::to_string(n);
    write_file(input_path, run.input);
    // The child gets a duplicate of this descriptor, and both share one file position. That is how
    // finish can tell how much input the tool consumed.
    tool.input_fd = open(input_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (tool.input_fd < 0) {
        throw std::runtime_error("cannot open input");
    }

    // QUORVANE_TOOL_WRAPPER (for example "valgrind --error-exitcode=1") runs the
    // tool under another program; words are separated by single spaces.
    std::vector<std::string> command = run.wrapper;
    if (const char* wrapper = std::getenv("QUORVANE_TOOL_WRAPPER"); wrapper != nullptr && *wrapper != '\0') {
        std::istringstream words(wrapper);
        for (std::string word; std::getline(words, word, ' ');) {
            command.push_back(word);
        }
    }
    // The order is the run's wrapper, the wrapper from the environment, the launcher, the program
    // and then its arguments: each word before the program runs what follows it.
    for (const std::string& word : tool_command(run.program.empty() ? tool_program() : run.program)) {
        command.push_back(word);
    }
    for (const std::string& arg : run.args) {
        command.push_back(host_name(arg));
    }
    // Converted before the fork, so a limit that does not fit throws in the test itself and not in
    // the child.
    const rlim_t address_space_limit = as_rlim(run.address_space_limit);
    const rlim_t file_size_limit = as_rlim(run.file_size_limit);

    // The references stay valid in the child, because fork copies the whole memory of the test.
    const pid_t pid = start_process(command, [&] {
        int out = open(tool.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(tool.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0) {
            child_step_failed("cannot open the files for the standard streams");
        }
        // The duplicates on 0, 1 and 2 do not inherit close-on-exec, so they reach the tool even
        // though input_fd itself is closed by the exec.
        if (dup2(tool.input_fd, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
            child_step_failed("cannot set up the standard streams");
        }
        // The exec comes after this, so a program path that contains a slash and is relative is
        // looked up from the scratch folder.
        if (chdir(dir_.c_str()) != 0) {
            child_step_failed("cannot enter the scratch folder");
        }
        if (address_space_limit != 0) {
            rlimit limit{address_space_limit, address_space_limit};
            setrlimit(RLIMIT_AS, &limit);
        }
        if (file_size_limit != 0) {
            // Ignored, the signal no longer ends the tool at the limit; the write fails with EFBIG
            // instead, and the tool can report it.
            signal(SIGXFSZ, SIG_IGN);  // the ignored disposition survives exec
            rlimit limit{file_size_limit, file_size_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        // One given variable is enough to replace the set: take_locale removes those that are
        // null. With all four null, the settings made by start_process stay.
        const LocaleVariables& locale = run.locale;
        if (locale.lc_all != nullptr || locale.lc_ctype != nullptr || locale.lc_messages != nullptr ||
            locale.lang != nullptr) {
            take_locale(locale);
        }
        // Comes last so that it can replace what was set up above. start_held and
        // start_blocked_on_a_message rely on this to put pipes over the files.
        if (run.before_exec) {
            run.before_exec();
        }
    });
    tool.pid = pid;
    return tool;
}

// Returns with the tool waiting for patch lines, its file already loaded. The caller must close
// feed, usually through feed_and_finish, before awaiting the tool. If the tool did not get this
// far, the test is marked failed and the run is returned all the same.
HeldRun Scratch::start_held(const std::string& name) const {
    int ends[2];
    // Close-on-exec keeps the write end out of the tool; with a copy of its own it would never see
    // the end of its input.
    if (pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    ToolRun run{{name}, ""};
    const int read_end = ends[0];
    run.before_exec = [read_end] {
        if (dup2(read_end, 0) < 0) {
            child_step_failed("cannot put the patch pipe on standard input");
        }
    };
    HeldRun held{start(run), ends[1]};
    // The child has its duplicate by now. While the test kept this end open, the pipe would still
    // have a reader after the tool had ended.
    close(read_end);
    const std::string loaded = expect::loaded(name);
    EXPECT_EQ(await_file(held.tool.err_path, loaded.size(), std::chrono::minutes(1)), loaded)
        << "the tool did not reach its patch stage";
    return held;
}

// Brings the tool to a state where it sleeps while writing a message. It loads its file, the error
// pipe is filled up to room, and only then does it get its patch lines. Returns the filler that
// precedes the later messages, empty if the tool did not load. Messages go to errors, so the err
// text from finish stays empty.
std::string Scratch::start_blocked_on_a_message(ToolRun run, const std::string& input, std::size_t room,
                                                ErrorStreamPipe& errors, RunningTool& tool) const {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    const int read_end = ends[0];
    const int error_end = errors.tool_end();
    // The run's own callback is kept and called after the pipes are in place, so it can still
    // change them.
    std::function<void()> setup = std::move(run.before_exec);
    run.before_exec = [read_end, error_end, setup] {
        if (dup2(read_end, 0) < 0 || dup2(error_end, 2) < 0) {
            child_step_failed("cannot set up the standard streams");
        }
        if (setup) {
            setup();
        }
    };
    tool = start(run);
    close(read_end);
    const std::string loaded = expect::loaded(run.args.at(0));
    std::string filler;
    if (errors.read_until(loaded, tool.pid) != loaded) {
        ADD_FAILURE() << "the tool did not reach the patch stage";
    } else {
        // The tool now waits for its patch lines, and the pipe is empty.
        filler = errors.leave_room(room);
        // Sent only after the pipe has been filled; earlier, the tool could write its next
        // messages before there was anything to block on. Closing the end tells the tool that its
        // input is complete.
        write_all(ends[1], input);
        close(ends[1]);
        ends[1] = -1;
        if (!errors.await_blocked_write(tool.pid)) {
            ADD_FAILURE() << "the tool did not come to block on its error stream";
        }
    }
    // Reached with the end open only if the tool did not load; closing it lets a tool that is
    // still reading come to its end.
    if (ends[1] >= 0) {
        close(ends[1]);
    }
    return filler;
}

ToolResult Scratch::feed_and_finish(HeldRun& held, const std::string& input) const {
    write_all(held.feed, input);
    // Must happen before finish: a tool that reads to the end of its input would otherwise wait
    // for more while the test waits for it.
    close(held.feed);
    held.feed = -1;
    return finish(held.tool);
}

// Reaps the tool, so call it once for each run: a second waitpid fails and throws. The output
// files are read after the end, when they are complete.
ToolResult Scratch::finish(RunningTool& tool) const {
    int status = 0;
    while (waitpid(tool.pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("waitpid failed");
        }
    }
    ToolResult result;
    if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    // Asks for the shared position without moving it. For a tool fed through a pipe, this file was
    // not its input and the result stays 0.
    result.input_consumed = lseek(tool.input_fd, 0, SEEK_CUR);
    close(tool.input_fd);
    result.out = read_file(tool.out_path);
    result.err = without_emulator_note(read_file(tool.err_path));
    return result;
}

// Lets several tools patch the same file at once and checks that exit status 0 and a written byte
// go together. make_run must name the file at path. Keep runs at 96 or less: the patch value is
// 0xA0 + i and has to fit in one byte.
void expect_no_lost_patch(const Scratch& scratch, const std::string& path, int runs, int rounds,
                          const std::function<ToolRun(const std::string& input)>& make_run) {
    const std::string original = distinct_bytes(static_cast<std::size_t>(runs) * 4096 + 4096);
    int normal_ends = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        write_file(path, original);
        std::vector<RunningTool> started;
        for (int i = 0; i < runs; ++i) {
            char line[32];
            // Each run has a byte of its own, 4096 apart: run 2 gets "00002000:A2". A lost byte
            // can thus be traced to one run.
            std::snprintf(line, sizeof line, "%08X:%02X\n", static_cast<unsigned>(i * 4096), 0xA0 + i);
            started.push_back(scratch.start(make_run(line)));
        }
        std::vector<ToolResult> results;
        // Awaited only after all have been started, so that the runs can overlap.
        for (RunningTool& tool : started) {
            results.push_back(scratch.finish(tool));
        }
        const std::string now = read_file(path);
        // Ends the check at once on a mismatch, because the offsets used below must lie inside the
        // file.
        ASSERT_EQ(now.size(), original.size()) << "the file changed its length";
        std::string expected = original;
        for (int i = 0; i < runs; ++i) {
            const ToolResult& r = results[static_cast<std::size_t>(i)];
            const std::size_t at = static_cast<std::size_t>(i) * 4096;
            const char value = static_cast<char>(0xA0 + i);
            if (r.exit_status == 0) {
                ++normal_ends;
                EXPECT_EQ(r.out, expect::normal_end());
                EXPECT_EQ(now[at], value) << "run " << i << " ended normally but its byte is not in the file";
                expected[at] = value;
            } else {
                EXPECT_EQ(r.exit_status, 1) << "run " << i << " ended by signal " << r.signal;
                // Compares the end of the output only; min keeps the start from going below zero
                // when the output is shorter than the message.
                EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), expect::abnormal_end().size())),
                          expect::abnormal_end());
                EXPECT_EQ(now[at], original[at]) << "run " << i << " ended abnormally but its byte was written";
            }
        }
        // expected holds the patches of the runs that ended normally, so this also finds damage at
        // offsets that no run was given.
        EXPECT_TRUE(same_bytes(now, expected)) << "a byte that no run patched has changed";
    }
    // Without this, rounds in which every run was refused would pass without having tested a
    // write.
    EXPECT_GT(normal_ends, 0) << "no run ever got to patch the file";
}

// Returns the reason to skip a test, or an empty string if strace can be used. The conditions
// known without running anything come first.
std::string why_strace_cannot_run_the_tool() {
    if (tool_is_windows()) {
        return "strace traces Linux programs only";
    }
    if (QUORVANE_UNDER_EMULATION != 0) {
        return "under emulation strace would see the emulator's calls, not the tool's";
    }
    if (QUORVANE_UNDER_SANITIZER != 0) {
        return "the sanitizer's leak check cannot run under strace (ptrace)";
    }
    if (const char* wrapper = std::getenv("QUORVANE_TOOL_WRAPPER"); wrapper != nullptr && *wrapper != '\0') {
        return "the tool runs under QUORVANE_TOOL_WRAPPER, whose own calls strace would see";
    }
    // A real trial, because strace may be installed and still be forbidden to trace, as in some
    // containers.
    if (std::system("strace -qq -o /dev/null true >/dev/null 2>&1") != 0) {
        return "strace is missing or cannot trace a child here (Debian strace)";
    }
    return "";
}

// Gives words for ToolRun::wrapper. delay_exit holds the call after it has done its work, so the
// first bytes are in the file while the tool is kept waiting. strace takes microseconds: 200 ms
// becomes 200000.
std::vector<std::string> pause_after_first_write(std::chrono::milliseconds pause) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(pause).count();
    return {"strace", "-qq", "-o", "/dev/null", "-e", "trace=pwrite64",
            "-e", "inject=pwrite64:delay_exit=" + std::to_string(micros) + ":when=1", "--"};
}

std::string sync_call_in(const std::string& folder) {
    // overlayfs' magic number, as statfs reports it.
    constexpr long OVERLAYFS = 0x794C7630;
    struct statfs status {};
    // If statfs fails, the answer is fdatasync, as for any other file system.
    return statfs(folder.c_str(), &status) == 0 && status.f_type == OVERLAYFS ? "fsync" : "fdatasync";
}

// The count covers the process's read calls on any descriptor. The delay comes after the second
// read has done its work, which is why held_in_the_load can go by the file position.
std::vector<std::string> hold_second_read(std::chrono::milliseconds pause) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(pause).count();
    return {"strace", "-qq", "-o", "/dev/null", "-e", "trace=read",
            "-e", "inject=read:delay_exit=" + std::to_string(micros) + ":when=2", "--"};
}

// True if the tool is stopped by its tracer in a read that is not on standard input, and that file
// has been read to at least size bytes. A record that cannot be read gives false, so the caller
// can simply ask again.
bool held_in_the_load(pid_t tool, std::uint64_t size) {
    const std::string proc = "/proc/" + std::to_string(tool);
    std::string call;
    std::string state;
    try {
        call = read_file(proc + "/syscall");
        state = read_file(proc + "/stat");
    } catch (const std::runtime_error&) {
        return false;
    }
    // "0 0x3 ..." : the call's number, then its arguments, the descriptor first.
    std::istringstream words(call);
    // For "running" the extraction fails and stores 0, which is the number of read on x86-64. The
    // descriptor then stays empty, and the check below rejects the record on that ground.
    long number = -1;
    std::string descriptor;
    words >> number >> descriptor;
    // The program's name stands in parentheses and may contain some itself, so the last one is the
    // end of the name. The state letter follows it; t is a tracing stop.
    const std::size_t after_name = state.rfind(')');
    if (number != SYS_read || descriptor.empty() || descriptor == "0x0" || after_name == std::string::npos ||
        state.compare(after_name, 4, ") t ") != 0) {
        return false;
    }
    // The file's position tells the first read's entry (0) from any stop
    // after it has read the file whole; the second read may take more, of a
    // file grown meanwhile.
    std::string info;
    try {
        // The call record gives the descriptor in hexadecimal, "0x3", while the folder uses
        // decimal names. The wider catch also covers a word that stol cannot convert.
        info = read_file(proc + "/fdinfo/" + std::to_string(std::stol(descriptor, nullptr, 16)));
    } catch (const std::exception&) {
        return false;
    }
    const std::size_t position = info.find("pos:");
    return position != std::string::npos && std::stoull(info.substr(position + 4)) >= size;
}

bool await_held_in_the_load(pid_t tool, std::uint64_t size, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!held_in_the_load(tool, size)) {
        // The tracee is strace's child, not the test's: gone once its
        // record is.
        if (!fs::exists("/proc/" + std::to_string(tool)) || std::chrono::steady_clock::now() >= give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Finds the tool behind a wrapper such as strace, or returns -1 if the wrapper ends first, a
// minute passes or the kernel keeps no list of children. The result is not a child of the test, so
// it cannot be awaited with waitpid.
pid_t wrapped_process(pid_t wrapper) {
    // strace forks short-lived children of its own as well, to try out
    // ptrace: the tool is the child that runs another program than its parent.
    const std::string parent = "/proc/" + std::to_string(wrapper);
    std::error_code unknown;
    // Can be read right away, because start_process returns only after the exec: the link already
    // names the wrapper's program.
    const fs::path wrapper_program = fs::read_symlink(parent + "/exe", unknown);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < give_up && !has_ended(wrapper)) {
        std::string listed;
        try {
            listed = read_file(parent + "/task/" + std::to_string(wrapper) + "/children");
        } catch (const std::runtime_error&) {
            return -1;  // no such record on this kernel
        }
        std::istringstream children(listed);
        for (long pid = 0; children >> pid;) {
            std::error_code gone;
            const fs::path program = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", gone);
            // A child that has forked but not yet executed still shows the wrapper's program and
            // is passed over until a later round. One that has ended has no readable link.
            if (!gone && program != wrapper_program) {
                return static_cast<pid_t>(pid);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
}

// Returns the device's name, or an empty string on any failure. The caller has to detach the
// device. The shell splits the command into words, so options may hold several, but file must not
// contain spaces.
std::string attach_loop_device(const std::string& file, const std::string& options) {
    const std::string command = "losetup --find --show " + options + " " + file + " 2>/dev/null";
    std::FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) {
        return "";
    }
    char buffer[128] = {};
    const bool got = std::fgets(buffer, sizeof buffer, out) != nullptr;
    const int status = pclose(out);
    std::string name = got && status == 0 ? buffer : "";
    // Cuts the newline that losetup prints: "/dev/loop0\n" becomes "/dev/loop0". With no other
    // character the search gives npos, and npos + 1 is 0, so all is erased.
    name.erase(name.find_last_not_of('\n') + 1);
    return name;
}

// Tries to build the locale without switching to it, so the test's own locale stays as it is.
bool locale_installed(const char* name) {
    locale_t found = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(nullptr));
    if (found == static_cast<locale_t>(nullptr)) {
        return false;
    }
    freelocale(found);
    return true;
}

// Throws for a character that CP932 does not have, so a mistake in an expected text shows at once.
std::string sjis(const std::string& utf8) {
    return convert("CP932", "UTF-8", utf8);
}

namespace expect {

namespace {
// One line of the tool's output with the platform's line end.
std::string line(const std::string& text) { return text + line_end(); }
// Japanese text, written here in UTF-8, in the message's form.
std::string japanese(const std::string& utf8, Encoding encoding) {
    // Only the fixed text is converted. The messages below insert file names as given, so the
    // caller supplies a name in the bytes the tool is expected to print.
    return encoding == Encoding::UTF8 ? utf8 : sjis(utf8);
}
}  // namespace

std::string usage(Encoding e) { return line(japanese("使い方: quorvane filename < patchdata", e)); }
std::string allocating(Encoding e) { return line(japanese("メモリを確保しています。", e)); }
std::string alloc_failed(int code, Encoding e) {
    return line(japanese("メモリ確保に失敗したっす。", e) + "code=" + std::to_string(code));
}
std::string open_failed(const std::string& name, int code, Encoding e) {
    return line(japanese("ファイルオープンに失敗したっす。", e) + "name=" + name + " code=" + std::to_string(code));
}
std::string reading(const std::string& name, Encoding e) {
    return line(name + japanese(" ファイルから読み込んでいます。", e));
}
std::string read_failed(const std::string& name, int code, Encoding e) {
    return line(japanese("ファイル読み込みに失敗。", e) + "name=" + name + " code=" + std::to_string(code));
}
std::string applying(Encoding e) { return line(japanese("パッチデータを適用しています。", e)); }
// The messages up to the point where the tool starts to read patch lines, in their order.
// start_held and start_blocked_on_a_message wait for exactly this text, so a changed message here
// also changes when they go on.
std::string loaded(const std::string& name, Encoding e) { return allocating(e) + reading(name, e) + applying(e); }
std::string rewrite_count(int count, Encoding e) { return line(japanese("書き換え箇所:", e) + std::to_string(count)); }
std::string writing(const std::string& name, Encoding e) {
    return line(name + japanese(" ファイルに書き込んでいます。", e));
}
std::string write_failed(const std::string& name, int code, Encoding e) {
    return line(japanese("ファイル書き込みに失敗。", e) + "name=" + name + " code=" + std::to_string(code));
}
std::string nothing_rewritten(Encoding e) { return line(japanese("どこも書き換えませんでした。", e)); }
std::string abnormal_end(Encoding e) { return line(japanese("異常終了。", e)); }
std::string normal_end(Encoding e) { return line(japanese("正常終了。", e)); }

}  // namespace expect

// Continues the text of loaded with the count of changed places and the notice of writing, in the
// order in which they are expected.
std::string written_messages(const std::string& name, int count) {
    return expect::loaded(name) + expect::rewrite_count(count) + expect::writing(name);
}

}  // namespace harness
