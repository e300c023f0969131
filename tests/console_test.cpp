// What a person sees when the tool writes to a terminal, in a Japanese and in
// an English locale. The Windows build under Wine writes to a console there
// (Wine shows a pty as one), which must show the Japanese text itself,
// whatever its code page, the closing line included; the tool built for
// Linux writes its Shift-JIS bytes to a terminal as to any other stream.
// Wine takes a process's code pages from its own LANG, so both locales run
// in the one prefix and Wine server that the Windows tests share.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tool_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace harness;

// A file that a Windows program opens with a name in its ANSI code page: the
// name in UTF-8 on this host, as Wine keeps it, and in the tool's argument
// vector. Each locale gets a name its code page can hold beyond ASCII.
struct Locale {
    const char* lang;
    const char* file_name;  // UTF-8
};

void PrintTo(const Locale& locale, std::ostream* out) {
    *out << locale.lang;
}

const Locale JAPANESE{"ja_JP.UTF-8", "\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab.bin"};  // ファイル.bin
const Locale ENGLISH{"C.UTF-8", "caf\xc3\xa9.bin"};                                          // café.bin

struct TerminalRun {
    std::string shown;      // what the terminal shows, control sequences taken out
    std::string redirected; // standard output's bytes when it went to a file
    int exit_status = -1;
};

// The text that a terminal shows for what a program wrote to it: the control
// sequences that Wine's console adds (cursor shown and hidden) take no room,
// and a carriage return right before a line break, or before another one,
// moves nothing that is seen. Any other byte stays, so stray ones show.
std::string shown_on_terminal(const std::string& bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
            // CSI: parameters and intermediates up to a final byte 0x40..0x7E.
            i += 2;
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
            if (i < bytes.size() && bytes[i] == '\x1b') {
                ++i;
            }
            continue;
        }
        if (c == '\r' && (i + 1 == bytes.size() || bytes[i + 1] == '\r' || bytes[i + 1] == '\n')) {
            continue;
        }
        text += c;
    }
    return text;
}

bool locale_installed(const char* name) {
    locale_t found = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(nullptr));
    if (found == static_cast<locale_t>(nullptr)) {
        return false;
    }
    freelocale(found);
    return true;
}

class OnATerminal : public testing::TestWithParam<Locale> {
protected:
    void SetUp() override {
        if (tool_is_windows() && !locale_installed(GetParam().lang)) {
            GTEST_SKIP() << "locale " << GetParam().lang << " is not installed here, so Wine cannot take its code "
                         << "page (localedef -i ja_JP -c -f UTF-8 ja_JP.UTF-8 adds the Japanese one)";
        }
        int probe_master = -1;
        int probe_slave = -1;
        if (openpty(&probe_master, &probe_slave, nullptr, nullptr, nullptr) != 0) {
            GTEST_SKIP() << "no pseudo-terminal can be opened here (openpty: " << std::strerror(errno) << ")";
        }
        close(probe_master);
        close(probe_slave);
    }

    // Runs the tool in the scratch folder in the locale under test with
    // `input` as its standard input, its standard error on a terminal, and
    // its standard output on the same terminal or, if `output_to_file`, in a
    // file. `args` are passed as they are, in UTF-8.
    TerminalRun run_on_terminal(const std::vector<std::string>& args, const std::string& input,
                                bool output_to_file = false) {
        const fs::path io = fs::path(scratch.dir()).parent_path();
        const std::string input_path = (io / "terminal-in").string();
        const std::string output_path = (io / "terminal-out").string();
        write_file(input_path, input);
        write_file(output_path, "");

        std::vector<std::string> command = tool_command(tool_program());
        command.insert(command.end(), args.begin(), args.end());

        int master = -1;
        int slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty failed: " << std::strerror(errno);
            return {};
        }
        fcntl(master, F_SETFD, FD_CLOEXEC);
        const pid_t pid = start_process(command, [&] {
            // Away from any terminal the tests were started from.
            setsid();
            int in = open(input_path.c_str(), O_RDONLY);
            int out = output_to_file ? open(output_path.c_str(), O_WRONLY | O_TRUNC) : slave;
            if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(slave, 2) < 0) {
                child_step_failed("cannot set up the standard streams");
            }
            if (chdir(scratch.dir().c_str()) != 0) {
                child_step_failed("cannot enter the scratch folder");
            }
            // LC_ALL and LC_CTYPE would override LANG, whatever the caller has set.
            unsetenv("LC_ALL");
            unsetenv("LC_CTYPE");
            unsetenv("LC_MESSAGES");
            setenv("LANG", GetParam().lang, 1);
        });
        close(slave);
        TerminalRun result;

        // The terminal gives end of input (EIO) once every process that had
        // it open has ended.
        std::string bytes;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool finished = false;
        while (!finished && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{master, POLLIN, 0};
            if (poll(&ready, 1, 1000) <= 0) {
                continue;
            }
            char buffer[4096];
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0) {
                bytes.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                finished = true;
            }
        }
        close(master);
        if (!finished) {
            kill(pid, SIGKILL);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(finished) << "the tool did not finish writing to the terminal within 60 seconds";
        result.shown = shown_on_terminal(bytes);
        result.redirected = read_file(output_path);
        result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }

    // A line as the terminal shows it: on Windows the text itself, here in
    // UTF-8 because the terminal is; from the Linux build its Shift-JIS bytes.
    static std::string line(const std::string& japanese) {
        return (tool_is_windows() ? japanese : sjis(japanese)) + "\n";
    }

    // A line that names the file: the name is shown as it was given, around
    // the fixed texts.
    static std::string line(const std::string& before, const std::string& name, const std::string& after) {
        if (tool_is_windows()) {
            return before + name + after + "\n";
        }
        return sjis(before) + name + sjis(after) + "\n";
    }

    Scratch scratch;
};

TEST_P(OnATerminal, SuccessfulRunReadsAsTheJapaneseText) {
    const std::string name = GetParam().file_name;
    write_file(scratch.dir() + "/" + name, "abcd");
    // As a patch file saved by Windows PowerShell's Out-File -Encoding utf8.
    TerminalRun r = run_on_terminal({name}, "\xEF\xBB\xBF" "00000000:41\r\n00000003:44\r\n");
    EXPECT_EQ(r.shown, line("メモリを確保しています。") + line("", name, " ファイルから読み込んでいます。") +
                           line("パッチデータを適用しています。") + line("書き換え箇所:2") +
                           line("", name, " ファイルに書き込んでいます。") + line("正常終了。"));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(read_file(scratch.dir() + "/" + name), "AbcD");
}

TEST_P(OnATerminal, FailedOpenReadsAsTheJapaneseText) {
    const std::string name = GetParam().file_name;
    const int not_found = system_code(ENOENT, 2);
    TerminalRun r = run_on_terminal({name}, "00000000:41\n");
    EXPECT_EQ(r.shown, line("メモリを確保しています。") +
                           line("ファイルオープンに失敗したっす。name=", name, " code=" + std::to_string(not_found)) +
                           line("どこも書き換えませんでした。") + line("異常終了。"));
    EXPECT_EQ(r.exit_status, 1);
}

TEST_P(OnATerminal, UsageLineReadsAsTheJapaneseText) {
    TerminalRun r = run_on_terminal({}, "");
    EXPECT_EQ(r.shown, line("使い方: quorvane filename < patchdata"));
    EXPECT_EQ(r.exit_status, 0);
}

// Each stream is judged on its own: with the status line redirected to a
// file, the file gets the exact Shift-JIS bytes while the terminal still
// shows the progress messages as text.
TEST_P(OnATerminal, RedirectedOutputKeepsItsBytesBesideTheTerminal) {
    write_file(scratch.dir() + "/t.bin", "abcd");
    TerminalRun r = run_on_terminal({"t.bin"}, "00000001:42\n", true);
    EXPECT_EQ(r.shown, line("メモリを確保しています。") + line("", "t.bin", " ファイルから読み込んでいます。") +
                           line("パッチデータを適用しています。") + line("書き換え箇所:1") +
                           line("", "t.bin", " ファイルに書き込んでいます。"));
    EXPECT_EQ(r.redirected, expect::normal_end());
    EXPECT_EQ(r.exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(Locales, OnATerminal, testing::Values(JAPANESE, ENGLISH),
                         [](const testing::TestParamInfo<Locale>& param_info) {
                             return std::string(param_info.param.lang == JAPANESE.lang ? "Japanese" : "English");
                         });

}  // namespace
