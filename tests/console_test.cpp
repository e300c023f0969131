// What a person sees when the tool writes to a terminal, in a Japanese and in
// an English locale. The Windows build under Wine writes to a console there
// (Wine shows a pty as one), which must show the Japanese text itself,
// whatever its code page, the closing line included. The tool built for
// Linux must show it too on a terminal whose locale (LC_ALL, LC_CTYPE, LANG)
// is named UTF-8, installed or not, and write its Shift-JIS bytes unchanged
// everywhere else: other locales, files, and each stream judged on its own.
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
#include <utility>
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
    std::string redirected; // the bytes of the stream that went to a file, if one did
    int exit_status = -1;
};

// The locale variables a run starts with, each unset when null. LC_MESSAGES
// is one of them because it must not count: it chooses a language, not the
// characters that a terminal shows.
struct LocaleVariables {
    const char* lc_all;
    const char* lc_ctype;
    const char* lc_messages;
    const char* lang;
};

// Which standard stream goes to a file instead of the terminal.
enum class Redirected { NEITHER, OUTPUT, ERROR };

// Why the tool cannot be run on a terminal here, or "" when it can.
std::string why_no_terminal() {
    int probe_master = -1;
    int probe_slave = -1;
    if (openpty(&probe_master, &probe_slave, nullptr, nullptr, nullptr) != 0) {
        return std::string("no pseudo-terminal can be opened here (openpty: ") + std::strerror(errno) + ")";
    }
    close(probe_master);
    close(probe_slave);
    return "";
}

// Runs the tool in the scratch folder with the locale variables `locale` and
// `input` as its standard input, its standard output and error on a terminal
// but for the one `redirected` to a file. `args` are passed as they are, in
// UTF-8.
TerminalRun run_tool_on_terminal(const Scratch& scratch, const LocaleVariables& locale,
                                 const std::vector<std::string>& args, const std::string& input,
                                 Redirected redirected) {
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
        int out = redirected == Redirected::OUTPUT ? open(output_path.c_str(), O_WRONLY | O_TRUNC) : slave;
        int err = redirected == Redirected::ERROR ? open(output_path.c_str(), O_WRONLY | O_TRUNC) : slave;
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
            child_step_failed("cannot set up the standard streams");
        }
        if (chdir(scratch.dir().c_str()) != 0) {
            child_step_failed("cannot enter the scratch folder");
        }
        // Each variable as the row has it, whatever the caller has set.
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
    });
    close(slave);
    TerminalRun result;

    bool finished = false;
    const std::string bytes = read_terminal_until_closed(master, pid, finished);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(finished) << "the tool did not finish writing to the terminal within 60 seconds";
    result.shown = shown_on_terminal(bytes);
    result.redirected = read_file(output_path);
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

class OnATerminal : public testing::TestWithParam<Locale> {
protected:
    void SetUp() override {
        if (tool_is_windows() && !locale_installed(GetParam().lang)) {
            GTEST_SKIP() << "locale " << GetParam().lang << " is not installed here, so Wine cannot take its code "
                         << "page (localedef -i ja_JP -c -f UTF-8 ja_JP.UTF-8 adds the Japanese one)";
        }
        if (const std::string why = why_no_terminal(); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }

    // Runs the tool in the scratch folder in the locale under test with
    // `input` as its standard input, its standard error on a terminal, and
    // its standard output on the same terminal or, if `output_to_file`, in a
    // file. `args` are passed as they are, in UTF-8.
    TerminalRun run_on_terminal(const std::vector<std::string>& args, const std::string& input,
                                bool output_to_file = false) {
        return run_tool_on_terminal(scratch, {nullptr, nullptr, nullptr, GetParam().lang}, args, input,
                                    output_to_file ? Redirected::OUTPUT : Redirected::NEITHER);
    }

    // A line as the terminal shows it: the text itself, in UTF-8 because the
    // terminal is, from the Windows build on a console and from the Linux
    // build because both locales here are UTF-8.
    static std::string line(const std::string& japanese) {
        return japanese + "\n";
    }

    // A line that names the file: the name is shown as it was given, around
    // the fixed texts.
    static std::string line(const std::string& before, const std::string& name, const std::string& after) {
        return before + name + after + "\n";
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

TEST_P(OnATerminal, RunWithNothingToApplyReadsAsTheJapaneseText) {
    const std::string name = GetParam().file_name;
    write_file(scratch.dir() + "/" + name, "abcd");
    TerminalRun r = run_on_terminal({name}, "");
    EXPECT_EQ(r.shown, line("メモリを確保しています。") + line("", name, " ファイルから読み込んでいます。") +
                           line("パッチデータを適用しています。") + line("どこも書き換えませんでした。") +
                           line("正常終了。"));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(read_file(scratch.dir() + "/" + name), "abcd");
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

// The Linux build under the locale variables themselves: which of them names
// the locale, what its name must say, that each stream is judged on its own,
// and that a name's bytes reach the terminal untouched. The Windows build
// shows text on any console whatever these variables say (OnATerminal).
class LinuxTerminal : public testing::Test {
protected:
    void SetUp() override {
        if (tool_is_windows()) {
            GTEST_SKIP() << "the Windows build takes its console's code page, not the locale variables";
        }
        if (const std::string why = why_no_terminal(); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }

    Scratch scratch;
};

// What a run that patches one byte of `name` writes to standard error: as
// the text in UTF-8, from the Japanese here, or as the Shift-JIS bytes.
std::string progress_lines(const std::string& name, bool utf8) {
    if (!utf8) {
        return expect::allocating() + expect::reading(name) + expect::applying() + expect::rewrite_count(1) +
               expect::writing(name);
    }
    return "メモリを確保しています。\n" + name + " ファイルから読み込んでいます。\n" +
           "パッチデータを適用しています。\n" + "書き換え箇所:1\n" + name + " ファイルに書き込んでいます。\n";
}

// And to standard output.
std::string status_line(bool utf8) {
    return utf8 ? "正常終了。\n" : expect::normal_end();
}

struct LocaleRow {
    const char* label;
    LocaleVariables variables;
    Redirected redirected;
    std::string name;
    bool utf8;  // whether the terminal shows the messages as UTF-8 text
};

void PrintTo(const LocaleRow& row, std::ostream* out) {
    *out << row.label;
}

class LocaleOnATerminal : public LinuxTerminal, public testing::WithParamInterface<LocaleRow> {};

TEST_P(LocaleOnATerminal, ShowsTheTextOnlyWhereTheLocaleIsUtf8) {
    const LocaleRow& row = GetParam();
    write_file(scratch.dir() + "/" + row.name, "abcd");
    TerminalRun r = run_tool_on_terminal(scratch, row.variables, {row.name}, "00000001:42\n", row.redirected);
    // A stream in a file keeps the Shift-JIS bytes, whatever the locale.
    const std::string on_error = progress_lines(row.name, row.utf8 && row.redirected != Redirected::ERROR);
    const std::string on_output = status_line(row.utf8 && row.redirected != Redirected::OUTPUT);
    switch (row.redirected) {
    case Redirected::NEITHER:
        EXPECT_EQ(r.shown, on_error + on_output);
        break;
    case Redirected::OUTPUT:
        EXPECT_EQ(r.shown, on_error);
        EXPECT_EQ(r.redirected, on_output);
        break;
    case Redirected::ERROR:
        EXPECT_EQ(r.shown, on_output);
        EXPECT_EQ(r.redirected, on_error);
        break;
    }
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(read_file(scratch.dir() + "/" + row.name), "aBcd");
}

// ファイル.bin in Shift-JIS, as files from an old archive are named: not
// UTF-8, and shown as it is rather than mended.
const std::string SHIFT_JIS_NAME = "\x83\x74\x83\x40\x83\x43\x83\x8b.bin";

const LocaleRow LOCALE_ROWS[] = {
    {"LcAllCOverUtf8Lang", {"C", nullptr, nullptr, "C.UTF-8"}, Redirected::NEITHER, "t.bin", false},
    {"LcAllUtf8OverCLcCtype", {"C.UTF-8", "C", nullptr, "C"}, Redirected::NEITHER, "t.bin", true},
    {"LcCtypeUtf8OverCLang", {nullptr, "C.UTF-8", nullptr, "C"}, Redirected::NEITHER, "t.bin", true},
    {"EmptyLcAllLeavesItToLang", {"", nullptr, nullptr, "C.UTF-8"}, Redirected::NEITHER, "t.bin", true},
    {"LcMessagesChoosesNoCharacters", {nullptr, nullptr, "C.UTF-8", "C"}, Redirected::NEITHER, "t.bin", false},
    {"NoLocaleVariables", {nullptr, nullptr, nullptr, nullptr}, Redirected::NEITHER, "t.bin", false},
    {"ShiftJisLocale", {nullptr, nullptr, nullptr, "ja_JP.SJIS"}, Redirected::NEITHER, "t.bin", false},
    {"LowerCaseCodeset", {nullptr, nullptr, nullptr, "C.utf8"}, Redirected::NEITHER, "t.bin", true},
    // Debian installs no en_US.UTF-8 unless asked: the terminal shows UTF-8
    // all the same.
    {"Utf8LocaleNotInstalled", {nullptr, nullptr, nullptr, "en_US.UTF-8"}, Redirected::NEITHER, "t.bin", true},
    // The reverse of OnATerminal's redirected output: the status line on the
    // terminal as text, the progress in the file as bytes.
    {"ErrorRedirected", {nullptr, nullptr, nullptr, "C.UTF-8"}, Redirected::ERROR, "t.bin", true},
    {"NameNotUtf8", {nullptr, nullptr, nullptr, "C.UTF-8"}, Redirected::NEITHER, SHIFT_JIS_NAME, true},
    {"NameNotUtf8InCLocale", {nullptr, nullptr, nullptr, "C"}, Redirected::NEITHER, SHIFT_JIS_NAME, false},
};

INSTANTIATE_TEST_SUITE_P(Rows, LocaleOnATerminal, testing::ValuesIn(LOCALE_ROWS),
                         [](const testing::TestParamInfo<LocaleRow>& row) { return std::string(row.param.label); });

// A message longer than the tool's buffer (a name far beyond any the system
// takes) still reaches the terminal whole and in order.
TEST_F(LinuxTerminal, LongMessageArrivesWhole) {
    std::string name;
    for (int i = 0; i < 1000; ++i) {
        name += "ファイル" + std::to_string(i);
    }
    TerminalRun r =
        run_tool_on_terminal(scratch, {nullptr, nullptr, nullptr, "C.UTF-8"}, {name}, "", Redirected::NEITHER);
    EXPECT_EQ(r.shown, "メモリを確保しています。\nファイルオープンに失敗したっす。name=" + name + " code=" +
                           std::to_string(ENAMETOOLONG) + "\nどこも書き換えませんでした。\n異常終了。\n");
    EXPECT_EQ(r.exit_status, 1);
}

}  // namespace
