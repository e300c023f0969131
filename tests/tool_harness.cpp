// Process harness for the tool tests; see tool_harness.h.
#include "tool_harness.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace harness {

namespace fs = std::filesystem;

namespace {

std::string convert(const char* to, const char* from, const std::string& text) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        // Under qemu the target's C library looks for its conversion modules
        // on this machine, where there are none for that target.
        throw std::runtime_error(std::string("iconv cannot convert from ") + from + " to " + to +
                                 "; under emulation set GCONV_PATH to the target's gconv modules");
    }
    std::string in = text;
    std::string out(in.size() * 2 + 16, '\0');
    char* src = in.data();
    std::size_t src_left = in.size();
    char* dst = out.data();
    std::size_t dst_left = out.size();
    std::size_t converted = iconv(cd, &src, &src_left, &dst, &dst_left);
    iconv_close(cd);
    if (converted == static_cast<std::size_t>(-1) || src_left != 0) {
        throw std::runtime_error(std::string("cannot convert to ") + to + ": " + text);
    }
    out.resize(out.size() - dst_left);
    return out;
}

// A resource limit as the C library takes it. rlim_t is 32 bits wide on some
// 32-bit targets: a limit that does not fit is refused before the child starts
// rather than cut to another value.
rlim_t as_rlim(std::uint64_t value) {
    if (value > std::numeric_limits<rlim_t>::max()) {
        throw std::runtime_error("resource limit " + std::to_string(value) + " does not fit in rlim_t");
    }
    return static_cast<rlim_t>(value);
}

}  // namespace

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
        command.push_back(QUORVANE_LAUNCHER);
    }
    command.push_back(program);
    return command;
}

std::string tool_program() {
    return QUORVANE_BINARY;
}

std::string host_name(const std::string& name) {
    return tool_is_windows() ? convert("UTF-8", "CP932", name) : name;
}

std::string distinct_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    }
    return bytes;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream all;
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

Scratch::Scratch() {
    std::string pattern = (fs::temp_directory_path() / "quorvane-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    dir_ = pattern + "/work";
    io_dir_ = pattern + "/io";
    fs::create_directory(dir_);
    fs::create_directory(io_dir_);
}

Scratch::~Scratch() {
    std::error_code ignored;
    fs::remove_all(fs::path(dir_).parent_path(), ignored);
}

void Scratch::write(const std::string& name, const std::string& bytes) const {
    write_file(path(name), bytes);
}

std::string Scratch::read(const std::string& name) const {
    return read_file(path(name));
}

RunningTool Scratch::start(const ToolRun& run) const {
    int n = ++runs_;
    std::string input_path = io_dir_ + "/in" + std::to_string(n);
    RunningTool tool;
    tool.out_path = io_dir_ + "/out" + std::to_string(n);
    tool.err_path = io_dir_ + "/err" + std::to_string(n);
    write_file(input_path, run.input);
    tool.input_fd = open(input_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (tool.input_fd < 0) {
        throw std::runtime_error("cannot open input");
    }

    // QUORVANE_TOOL_WRAPPER (for example "valgrind --error-exitcode=1") runs the
    // tool under another program; words are separated by single spaces.
    std::vector<std::string> args;
    if (const char* wrapper = std::getenv("QUORVANE_TOOL_WRAPPER"); wrapper != nullptr && *wrapper != '\0') {
        std::istringstream words(wrapper);
        for (std::string word; std::getline(words, word, ' ');) {
            args.push_back(word);
        }
    }
    for (const std::string& word : tool_command(tool_program())) {
        args.push_back(word);
    }
    for (const std::string& arg : run.args) {
        args.push_back(host_name(arg));
    }
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const rlim_t address_space_limit = as_rlim(run.address_space_limit);
    const rlim_t file_size_limit = as_rlim(run.file_size_limit);

    pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        int out = open(tool.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(tool.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(tool.input_fd, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
            chdir(dir_.c_str()) != 0) {
            _exit(126);
        }
        if (address_space_limit != 0) {
            rlimit limit{address_space_limit, address_space_limit};
            setrlimit(RLIMIT_AS, &limit);
        }
        if (file_size_limit != 0) {
            signal(SIGXFSZ, SIG_IGN);  // the ignored disposition survives exec
            rlimit limit{file_size_limit, file_size_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (run.before_exec) {
            run.before_exec();
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    tool.pid = pid;
    return tool;
}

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
    result.input_consumed = lseek(tool.input_fd, 0, SEEK_CUR);
    close(tool.input_fd);
    result.out = read_file(tool.out_path);
    result.err = read_file(tool.err_path);
    return result;
}

std::string sjis(const std::string& utf8) {
    return convert("CP932", "UTF-8", utf8);
}

namespace expect {

namespace {
// One line of the tool's output with the platform's line end.
std::string line(const std::string& text) { return text + line_end(); }
}  // namespace

std::string usage() { return line(sjis("使い方: quorvane filename < patchdata")); }
std::string allocating() { return line(sjis("メモリを確保しています。")); }
std::string alloc_failed(int code) {
    return line(sjis("メモリ確保に失敗したっす。") + "code=" + std::to_string(code));
}
std::string open_failed(const std::string& name, int code) {
    return line(sjis("ファイルオープンに失敗したっす。") + "name=" + name + " code=" + std::to_string(code));
}
std::string reading(const std::string& name) { return line(name + sjis(" ファイルから読み込んでいます。")); }
std::string read_failed(const std::string& name, int code) {
    return line(sjis("ファイル読み込みに失敗。") + "name=" + name + " code=" + std::to_string(code));
}
std::string applying() { return line(sjis("パッチデータを適用しています。")); }
std::string rewrite_count(int count) { return line(sjis("書き換え箇所:") + std::to_string(count)); }
std::string writing(const std::string& name) { return line(name + sjis(" ファイルに書き込んでいます。")); }
std::string write_failed(const std::string& name, int code) {
    return line(sjis("ファイル書き込みに失敗。") + "name=" + name + " code=" + std::to_string(code));
}
std::string nothing_rewritten() { return line(sjis("どこも書き換えませんでした。")); }
std::string abnormal_end() { return line(sjis("異常終了。")); }
std::string normal_end() { return line(sjis("正常終了。")); }

}  // namespace expect

}  // namespace harness
