// What a person reads when the tool writes its messages, in a Japanese and
// in an English locale. The Windows build under Wine writes to a console
// (Wine shows a pty as one), which must show the Japanese text itself,
// whatever its code page, the closing line included, while a redirected
// stream gets the Shift-JIS bytes. The tool built for Linux writes the text
// in UTF-8 on every stream, a terminal, a pipe or a file alike, when its
// locale (the first of LC_ALL, LC_CTYPE, LANG that is set) is named UTF-8,
// installed or not, and its Shift-JIS bytes unchanged in any other locale.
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
#include <tuple>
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

// Where a standard stream of the tool goes.
enum class Sink { TERMINAL, PIPE, FILE };

// What a run wrote: the terminal's text for the streams that went to it,
// control sequences taken out, and the bytes of each stream that went to a
// pipe or a file.
struct StreamsRun {
    std::string shown;
    std::string error;
    std::string output;
    int exit_status = -1;
};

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

// Reads each of `fds` (a terminal's master, pipes) until it ends, all at once
// so that no stream waits for another; a master ends with EIO once every
// process that had its terminal open has ended. At most 60 s; false if an end
// did not come by then.
bool read_until_ended(std::vector<std::pair<int, std::string*>> fds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::size_t open = fds.size();
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> ready;
        for (const auto& [fd, bytes] : fds) {
            ready.push_back({fd, POLLIN, 0});
        }
        if (poll(ready.data(), ready.size(), 1000) <= 0) {
            continue;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].first < 0 || ready[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(fds[i].first, buffer, sizeof buffer);
            if (n > 0) {
                fds[i].second->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].first);
                fds[i].first = -1;
                --open;
            }
        }
    }
    for (const auto& [fd, bytes] : fds) {
        if (fd >= 0) {
            close(fd);
        }
    }
    return open == 0;
}

// Runs the tool in the scratch folder in `locale` with `input` as its standard
// input and its standard error and output where the sinks say: both on one
// terminal, or each on a pipe or a file of its own. `args` are passed as they
// are, in UTF-8.
StreamsRun run_on_streams(const Scratch& scratch, const LocaleVariables& locale, const std::vector<std::string>& args,
                          const std::string& input, Sink error_sink, Sink output_sink) {
    const fs::path io = fs::path(scratch.dir()).parent_path();
    const std::string input_path = (io / "streams-in").string();
    const std::string error_path = (io / "streams-err").string();
    const std::string output_path = (io / "streams-out").string();
    write_file(input_path, input);
    write_file(error_path, "");
    write_file(output_path, "");

    std::vector<std::string> command = tool_command(tool_program());
    command.insert(command.end(), args.begin(), args.end());

    int master = -1;
    int slave = -1;
    if ((error_sink == Sink::TERMINAL || output_sink == Sink::TERMINAL) &&
        openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty failed: " << std::strerror(errno);
        return {};
    }
    int error_pipe[2] = {-1, -1};
    int output_pipe[2] = {-1, -1};
    if ((error_sink == Sink::PIPE && pipe2(error_pipe, O_CLOEXEC) != 0) ||
        (output_sink == Sink::PIPE && pipe2(output_pipe, O_CLOEXEC) != 0)) {
        ADD_FAILURE() << "pipe2 failed: " << std::strerror(errno);
        return {};
    }
    if (master >= 0) {
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
    }
    auto open_sink = [&](Sink sink, const std::string& path, int pipe_end) {
        switch (sink) {
        case Sink::TERMINAL:
            return slave;
        case Sink::PIPE:
            return pipe_end;
        case Sink::FILE:
            break;
        }
        return open(path.c_str(), O_WRONLY | O_TRUNC);
    };
    const pid_t pid = start_process(command, [&] {
        // Away from any terminal the tests were started from.
        setsid();
        int in = open(input_path.c_str(), O_RDONLY);
        int out = open_sink(output_sink, output_path, output_pipe[1]);
        int err = open_sink(error_sink, error_path, error_pipe[1]);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
            child_step_failed("cannot set up the standard streams");
        }
        if (chdir(scratch.dir().c_str()) != 0) {
            child_step_failed("cannot enter the scratch folder");
        }
        take_locale(locale);
    });
    for (int end : {slave, error_pipe[1], output_pipe[1]}) {
        if (end >= 0) {
            close(end);
        }
    }

    StreamsRun result;
    std::string terminal_bytes;
    std::vector<std::pair<int, std::string*>> readers;
    if (master >= 0) {
        readers.emplace_back(master, &terminal_bytes);
    }
    if (error_pipe[0] >= 0) {
        readers.emplace_back(error_pipe[0], &result.error);
    }
    if (output_pipe[0] >= 0) {
        readers.emplace_back(output_pipe[0], &result.output);
    }
    const bool finished = read_until_ended(readers);
    if (!finished) {
        kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(finished) << "the tool did not finish writing within 60 seconds";
    result.shown = shown_on_terminal(terminal_bytes);
    if (error_sink == Sink::FILE) {
        result.error = read_file(error_path);
    }
    if (output_sink == Sink::FILE) {
        result.output = read_file(output_path);
    }
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A line as the terminal shows it: the text itself, in UTF-8 because the
// terminal is, from the Windows build on a console and from the Linux build
// because both locales here are UTF-8.
std::string shown_line(const std::string& japanese) {
    return japanese + "\n";
}

// A line that names the file: the name is shown as it was given, around the
// fixed texts.
std::string shown_line(const std::string& before, const std::string& name, const std::string& after) {
    return before + name + after + "\n";
}

// Why the tool cannot be run on a terminal in `locale` here, or "" when it can.
std::string why_no_terminal_in(const Locale& locale) {
    if (tool_is_windows() && !locale_installed(locale.lang)) {
        return std::string("locale ") + locale.lang + " is not installed here, so Wine cannot take its code page "
               "(localedef -i ja_JP -c -f UTF-8 ja_JP.UTF-8 adds the Japanese one)";
    }
    return why_no_terminal();
}

// Runs the tool in the scratch folder in `locale` with `input` as its
// standard input, its standard error on a terminal, and its standard output
// on the same terminal or, if `output_to_file`, in a file. `args` are passed
// as they are, in UTF-8.
StreamsRun run_on_terminal(const Scratch& scratch, const Locale& locale, const std::vector<std::string>& args,
                           const std::string& input, bool output_to_file = false) {
    return run_on_streams(scratch, {nullptr, nullptr, nullptr, locale.lang}, args, input, Sink::TERMINAL,
                          output_to_file ? Sink::FILE : Sink::TERMINAL);
}

std::string locale_label(const Locale& locale) {
    return locale.lang == JAPANESE.lang ? "Japanese" : "English";
}

// The code that Windows gives a name that no file has (winerror.h).
constexpr int WIN_ERROR_FILE_NOT_FOUND = 2;

// A whole run with both streams on one terminal, in each locale: the target
// named in the locale's own characters (`name` below), its bytes before and
// after, and every line the terminal shows.
struct TerminalRun {
    const char* label;
    const char* target_before;  // the target's bytes before the run; nullptr: there is no target
    bool names_the_target;      // the target's name is the one argument; else none is given
    const char* input;
    std::string (*shown)(const std::string& name);
    int exit_status;
    const char* target_after;  // the target's bytes after the run; nullptr where there is no target
};

void PrintTo(const TerminalRun& row, std::ostream* out) {
    *out << row.label;
}

const TerminalRun TERMINAL_RUNS[] = {
    {.label = "SuccessfulRun",
     .target_before = "abcd",
     .names_the_target = true,
     // As a patch file saved by Windows PowerShell's Out-File -Encoding utf8.
     .input = "\xEF\xBB\xBF" "00000000:41\r\n00000003:44\r\n",
     .shown = [](const std::string& name) {
         return shown_line("メモリを確保しています。") + shown_line("", name, " ファイルから読み込んでいます。") +
                shown_line("パッチデータを適用しています。") + shown_line("書き換え箇所:2") +
                shown_line("", name, " ファイルに書き込んでいます。") + shown_line("正常終了。");
     },
     .exit_status = 0,
     .target_after = "AbcD"},
    {.label = "FailedOpen",
     .target_before = nullptr,
     .names_the_target = true,
     .input = "00000000:41\n",
     .shown = [](const std::string& name) {
         const int not_found = system_code(ENOENT, WIN_ERROR_FILE_NOT_FOUND);
         return shown_line("メモリを確保しています。") +
                shown_line("ファイルオープンに失敗したっす。name=", name, " code=" + std::to_string(not_found)) +
                shown_line("どこも書き換えませんでした。") + shown_line("異常終了。");
     },
     .exit_status = 1,
     .target_after = nullptr},
    {.label = "RunWithNothingToApply",
     .target_before = "abcd",
     .names_the_target = true,
     .input = "",
     .shown = [](const std::string& name) {
         return shown_line("メモリを確保しています。") + shown_line("", name, " ファイルから読み込んでいます。") +
                shown_line("パッチデータを適用しています。") + shown_line("どこも書き換えませんでした。") +
                shown_line("正常終了。");
     },
     .exit_status = 0,
     .target_after = "abcd"},
    {.label = "UsageLine",
     .target_before = nullptr,
     .names_the_target = false,
     .input = "",
     .shown = [](const std::string&) { return shown_line("使い方: quorvane filename < patchdata"); },
     .exit_status = 0,
     .target_after = nullptr},
};

class RunOnATerminal : public testing::TestWithParam<std::tuple<Locale, TerminalRun>> {
protected:
    void SetUp() override {
        if (const std::string why = why_no_terminal_in(std::get<0>(GetParam())); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }

    Scratch scratch;
};

TEST_P(RunOnATerminal, ReadsAsTheJapaneseText) {
    const auto& [locale, row] = GetParam();
    const std::string name = locale.file_name;
    if (row.target_before != nullptr) {
        write_file(scratch.dir() + "/" + name, row.target_before);
    }
    std::vector<std::string> args;
    if (row.names_the_target) {
        args.push_back(name);
    }
    StreamsRun r = run_on_terminal(scratch, locale, args, row.input);
    EXPECT_EQ(r.shown, row.shown(name));
    EXPECT_EQ(r.exit_status, row.exit_status);
    if (row.target_after != nullptr) {
        EXPECT_EQ(read_file(scratch.dir() + "/" + name), row.target_after);
    }
}

INSTANTIATE_TEST_SUITE_P(Locales, RunOnATerminal,
                         testing::Combine(testing::Values(JAPANESE, ENGLISH), testing::ValuesIn(TERMINAL_RUNS)),
                         [](const testing::TestParamInfo<std::tuple<Locale, TerminalRun>>& param_info) {
                             return locale_label(std::get<0>(param_info.param)) + "_" +
                                    std::get<1>(param_info.param).label;
                         });

class OnATerminal : public testing::TestWithParam<Locale> {
protected:
    void SetUp() override {
        if (const std::string why = why_no_terminal_in(GetParam()); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }

    Scratch scratch;
};

// The status line redirected to a file beside the terminal: from the
// Windows build the exact Shift-JIS bytes, as Windows programs write the
// ANSI code page to a file; from the Linux build the same UTF-8 text as on
// the terminal, since both locales here are UTF-8.
TEST_P(OnATerminal, RedirectedOutputBesideTheTerminal) {
    write_file(scratch.dir() + "/t.bin", "abcd");
    StreamsRun r = run_on_terminal(scratch, GetParam(), {"t.bin"}, "00000001:42\n", true);
    EXPECT_EQ(r.shown, shown_line("メモリを確保しています。") + shown_line("", "t.bin", " ファイルから読み込んでいます。") +
                           shown_line("パッチデータを適用しています。") + shown_line("書き換え箇所:1") +
                           shown_line("", "t.bin", " ファイルに書き込んでいます。"));
    EXPECT_EQ(r.output, tool_is_windows() ? expect::normal_end() : "正常終了。\n");
    EXPECT_EQ(r.exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(Locales, OnATerminal, testing::Values(JAPANESE, ENGLISH),
                         [](const testing::TestParamInfo<Locale>& param_info) {
                             return locale_label(param_info.param);
                         });

// The Linux build under the locale variables themselves: which of them names
// the locale, what its name must say, that a terminal, a pipe and a file get
// the same form on both streams, and that a name's bytes pass untouched. The
// Windows build takes its console's code page whatever these variables say
// (OnATerminal).
class LinuxStreams : public testing::Test {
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

struct LocaleRow {
    const char* label;
    LocaleVariables variables;
    bool utf8;  // whether the messages come as UTF-8 text
};

// Where each stream goes.
struct SinkRow {
    const char* label;
    Sink error;
    Sink output;
};

void PrintTo(const LocaleRow& row, std::ostream* out) {
    *out << row.label;
}

void PrintTo(const SinkRow& row, std::ostream* out) {
    *out << row.label;
}

// ファイル.bin in Shift-JIS, as files from an old archive are named: not
// UTF-8, and passed on as it is rather than mended.
const std::string SHIFT_JIS_NAME = "\x83\x74\x83\x40\x83\x43\x83\x8b.bin";


// A run that patches one byte of `name` in `locale`, each stream where
// `sinks` puts it: every stream gets the same form, UTF-8 text where the
// locale is named UTF-8 and the Shift-JIS bytes elsewhere, with the name's
// own bytes in either.
void expect_run_in_locale_form(const Scratch& scratch, const LocaleRow& locale, const SinkRow& sinks,
                               const std::string& name) {
    write_file(scratch.dir() + "/" + name, "abcd");
    StreamsRun r = run_on_streams(scratch, locale.variables, {name}, "00000001:42\n", sinks.error, sinks.output);
    const Encoding form = locale.utf8 ? Encoding::UTF8 : Encoding::SHIFT_JIS;
    const std::string on_error = expect::allocating(form) + expect::reading(name, form) + expect::applying(form) +
                                 expect::rewrite_count(1, form) + expect::writing(name, form);
    const std::string on_output = expect::normal_end(form);
    if (sinks.error == Sink::TERMINAL) {
        // One terminal shows both streams, the status line last.
        EXPECT_EQ(r.shown, on_error + (sinks.output == Sink::TERMINAL ? on_output : ""));
    } else {
        EXPECT_EQ(r.error, on_error) << "standard error, on a " << (sinks.error == Sink::PIPE ? "pipe" : "file");
    }
    if (sinks.output != Sink::TERMINAL) {
        EXPECT_EQ(r.output, on_output) << "standard output, on a " << (sinks.output == Sink::PIPE ? "pipe" : "file");
    }
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(read_file(scratch.dir() + "/" + name), "aBcd");
}

class LocaleOnEveryStream : public LinuxStreams, public testing::WithParamInterface<std::tuple<LocaleRow, SinkRow>> {
};

TEST_P(LocaleOnEveryStream, WritesUtf8TextOnlyWhereTheLocaleIsUtf8) {
    expect_run_in_locale_form(scratch, std::get<0>(GetParam()), std::get<1>(GetParam()), "t.bin");
}

const LocaleRow LOCALE_ROWS[] = {
    // Named UTF-8, whether installed here or not (Debian installs no
    // en_US.UTF-8 unless asked): the user reads UTF-8 all the same.
    {"Utf8Lang", {nullptr, nullptr, nullptr, "C.UTF-8"}, true},
    {"JapaneseLcAllOverCLang", {"ja_JP.UTF-8", nullptr, nullptr, "C"}, true},
    {"LcCtypeUtf8OverCLang", {nullptr, "C.UTF-8", nullptr, "C"}, true},
    {"EmptyLcAllLeavesItToLang", {"", nullptr, nullptr, "en_US.UTF-8"}, true},
    {"LowerCaseCodeset", {nullptr, nullptr, nullptr, "C.utf8"}, true},
    // A codeset alone, as macOS sends LC_CTYPE over ssh.
    {"BareCodesetLcCtype", {nullptr, "UTF-8", nullptr, nullptr}, true},
    {"BareLowerCaseCodesetLang", {nullptr, nullptr, nullptr, "utf8"}, true},
    // Anything else gets the bytes; LC_ALL=C is how a script asks for them.
    {"LcAllCOverUtf8Lang", {"C", nullptr, nullptr, "C.UTF-8"}, false},
    {"PosixLang", {nullptr, nullptr, nullptr, "POSIX"}, false},
    {"NoLocaleVariables", {nullptr, nullptr, nullptr, nullptr}, false},
    {"ShiftJisLocale", {nullptr, nullptr, nullptr, "ja_JP.SJIS"}, false},
    {"LcMessagesChoosesNoCharacters", {nullptr, nullptr, "C.UTF-8", "C"}, false},
    // The codeset starts at the first dot: here it is "x.UTF-8".
    {"TwoDotsInTheName", {nullptr, nullptr, nullptr, "C.x.UTF-8"}, false},
};

const SinkRow SINK_ROWS[] = {
    {"BothOnATerminal", Sink::TERMINAL, Sink::TERMINAL},
    {"ErrorToAPipeOutputToAFile", Sink::PIPE, Sink::FILE},
    {"ErrorToAFileOutputToAPipe", Sink::FILE, Sink::PIPE},
    {"ErrorOnATerminalOutputToAFile", Sink::TERMINAL, Sink::FILE},
};

INSTANTIATE_TEST_SUITE_P(Rows, LocaleOnEveryStream,
                         testing::Combine(testing::ValuesIn(LOCALE_ROWS), testing::ValuesIn(SINK_ROWS)),
                         [](const testing::TestParamInfo<LocaleOnEveryStream::ParamType>& row) {
                             return std::string(std::get<0>(row.param).label) + "_" + std::get<1>(row.param).label;
                         });

// A name that is not UTF-8 passes as its bytes in both forms, never mended
// or dropped: in a UTF-8 locale and in C, on a terminal and on pipes.
TEST_F(LinuxStreams, NameNotUtf8PassesAsItsBytes) {
    const LocaleRow locales[] = {{"Utf8", {nullptr, nullptr, nullptr, "C.UTF-8"}, true},
                                 {"C", {nullptr, nullptr, nullptr, "C"}, false}};
    const SinkRow sinks[] = {SINK_ROWS[0], SINK_ROWS[1]};
    for (const LocaleRow& locale : locales) {
        for (const SinkRow& where : sinks) {
            SCOPED_TRACE(std::string(locale.label) + " " + where.label);
            expect_run_in_locale_form(scratch, locale, where, SHIFT_JIS_NAME);
        }
    }
}

// ゲーム 改.rom, named in UTF-8 as a Japanese Linux desktop names it, and the
// messages around it, both streams to one pipe (2>&1 |): in a UTF-8 locale
// one text that any UTF-8 reader takes whole (iconv, grep, tee); with
// LC_ALL=C the Shift-JIS bytes around the name's own bytes, which is what a
// script asked for.
struct MergedRow {
    const char* label;
    LocaleVariables variables;
    bool file_exists;
    bool utf8;  // whether the messages come as UTF-8 text
};

void PrintTo(const MergedRow& row, std::ostream* out) {
    *out << row.label;
}

const std::string GAME_NAME = "ゲーム 改.rom";

class Utf8NameThroughAPipe : public LinuxStreams, public testing::WithParamInterface<MergedRow> {};

TEST_P(Utf8NameThroughAPipe, ReadsAsOneTextInTheLocalesForm) {
    const MergedRow& row = GetParam();
    if (row.file_exists) {
        write_file(scratch.dir() + "/" + GAME_NAME, "abcd");
    }
    int merged[2];
    ASSERT_EQ(pipe2(merged, O_CLOEXEC), 0) << std::strerror(errno);
    ToolRun run{{GAME_NAME}, "00000001:42\n"};
    run.locale = row.variables;
    const int write_end = merged[1];
    run.before_exec = [write_end] {
        if (dup2(write_end, 1) < 0 || dup2(write_end, 2) < 0) {
            child_step_failed("cannot put both streams on one pipe");
        }
    };
    RunningTool tool = scratch.start(run);
    close(merged[1]);
    const std::string carried = drain(merged[0]);
    close(merged[0]);
    ToolResult r = scratch.finish(tool);

    std::string expected;
    if (row.utf8 && row.file_exists) {
        expected = "メモリを確保しています。\nゲーム 改.rom ファイルから読み込んでいます。\n"
                   "パッチデータを適用しています。\n書き換え箇所:1\nゲーム 改.rom ファイルに書き込んでいます。\n"
                   "正常終了。\n";
    } else if (row.utf8) {
        expected = "メモリを確保しています。\nファイルオープンに失敗したっす。name=ゲーム 改.rom code=" +
                   std::to_string(ENOENT) + "\nどこも書き換えませんでした。\n異常終了。\n";
    } else if (row.file_exists) {
        expected = expect::allocating() + expect::reading(GAME_NAME) + expect::applying() + expect::rewrite_count(1) +
                   expect::writing(GAME_NAME) + expect::normal_end();
    } else {
        expected = expect::allocating() + expect::open_failed(GAME_NAME, ENOENT) + expect::nothing_rewritten() +
                   expect::abnormal_end();
    }
    EXPECT_TRUE(same_bytes(carried, expected)) << carried;
    EXPECT_EQ(r.exit_status, row.file_exists ? 0 : 1);
    if (row.file_exists) {
        EXPECT_EQ(read_file(scratch.dir() + "/" + GAME_NAME), "aBcd");
    }
}

const MergedRow MERGED_ROWS[] = {
    {"PatchedInAJapaneseUtf8Locale", {nullptr, nullptr, nullptr, "ja_JP.UTF-8"}, true, true},
    {"MissingInAnEnglishUtf8Locale", {nullptr, nullptr, nullptr, "en_US.UTF-8"}, false, true},
    {"PatchedWithLcAllC", {"C", nullptr, nullptr, "ja_JP.UTF-8"}, true, false},
    {"MissingWithLcAllC", {"C", nullptr, nullptr, "ja_JP.UTF-8"}, false, false},
};

INSTANTIATE_TEST_SUITE_P(Rows, Utf8NameThroughAPipe, testing::ValuesIn(MERGED_ROWS),
                         [](const testing::TestParamInfo<MergedRow>& row) { return std::string(row.param.label); });

// A message longer than the tool's buffer (a name far beyond any the system
// takes) still arrives whole and in order, on a terminal and on a pipe.
TEST_F(LinuxStreams, LongMessageArrivesWhole) {
    std::string name;
    for (int i = 0; i < 1000; ++i) {
        name += "ファイル" + std::to_string(i);
    }
    const std::string expected = "メモリを確保しています。\nファイルオープンに失敗したっす。name=" + name +
                                 " code=" + std::to_string(ENAMETOOLONG) + "\n";
    for (Sink sink : {Sink::TERMINAL, Sink::PIPE}) {
        SCOPED_TRACE(sink == Sink::TERMINAL ? "terminal" : "pipe");
        StreamsRun r = run_on_streams(scratch, {nullptr, nullptr, nullptr, "C.UTF-8"}, {name}, "", sink, sink);
        const std::string closing = "どこも書き換えませんでした。\n異常終了。\n";
        if (sink == Sink::TERMINAL) {
            EXPECT_EQ(r.shown, expected + closing);
        } else {
            EXPECT_TRUE(same_bytes(r.error, expected));
            EXPECT_EQ(r.output, closing);
        }
        EXPECT_EQ(r.exit_status, 1);
    }
}

}  // namespace
