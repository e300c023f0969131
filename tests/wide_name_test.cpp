// File names that the system's ANSI code page cannot hold: a Japanese name on
// a Western Windows (code page 1252), Hangul and a character outside the
// Basic Multilingual Plane on a Japanese one (932). The Windows build must
// open and patch each file by the name as typed, show the name as typed on a
// console, and write the name's bytes in the code page to a redirected
// stream, exactly as before wherever the code page holds the name. The Linux
// build takes every name as the bytes it is, in any locale, and since every
// locale of these rows is named UTF-8 it writes its messages as UTF-8 text on
// every stream.
//
// Wine takes the ANSI code page from LANG and keeps file names in UTF-8 on
// this host, so each row is run with its own LANG and its name in UTF-8, in
// the one prefix and Wine server that the Windows tests share.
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
#include <stdexcept>
#include <string>
#include <vector>

#include "tool_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace harness;

constexpr const char* WESTERN = "C.UTF-8";      // code page 1252 under Wine
constexpr const char* JAPANESE = "ja_JP.UTF-8";  // code page 932 under Wine

// Windows system error codes, as Wine reports them here.
constexpr int WIN_ERROR_FILE_NOT_FOUND = 2;

// A terminal of the usual width, and one wide enough for the longest line of
// these tests: Wine's console breaks lines at the terminal's width.
constexpr unsigned short TERMINAL_COLUMNS = 80;
constexpr unsigned short LONG_LINE_COLUMNS = 30000;

struct NamedFile {
    const char* label;
    const char* lang;
    std::string name;  // as typed, in UTF-8: the name of the file on this host too
    // The name's bytes in the ANSI code page, as the C runtime converts the
    // argument vector: '?' for each UTF-16 unit the code page cannot hold, a
    // best-fit letter where the code page has one. What a redirected stream
    // gets from the Windows build; the Linux build shows `name` itself.
    std::string narrow;
    // A file that the narrow name leads to, which must never be touched; empty
    // where the narrow name is the name itself or names no file at all.
    std::string decoy = {};
    // How Wine's console shows the name when it cannot show it as typed, or
    // empty: it keeps one UTF-16 unit per character cell, and draws each half
    // of a surrogate pair as U+FFFD. A terminal may show either; neither is
    // the narrow name.
    std::string wine_console_name = {};
};

void PrintTo(const NamedFile& row, std::ostream* out) {
    *out << row.label;
}

const std::vector<NamedFile> NAMED_FILES = {
    // ゲーム.rom on a Western system: none of it in 1252.
    {"JapaneseOnWestern", WESTERN, "\xe3\x82\xb2\xe3\x83\xbc\xe3\x83\xa0.rom", "???.rom"},
    // 한글.bin on a Japanese system: Hangul is not in 932.
    {"HangulOnJapanese", JAPANESE, "\xed\x95\x9c\xea\xb8\x80.bin", "??.bin"},
    // smile😀.bin: U+1F600 is two UTF-16 units, each becomes '?'.
    {"OutsideThePlaneOnJapanese", JAPANESE, "smile\xf0\x9f\x98\x80.bin", "smile??.bin", "",
     "smile\xef\xbf\xbd\xef\xbf\xbd.bin"},
    // Names the code page holds keep the bytes they always had.
    {"JapaneseOnJapanese", JAPANESE, "\xe3\x82\xb2\xe3\x83\xbc\xe3\x83\xa0.rom", "\x83\x51\x81\x5b\x83\x80.rom"},
    {"AccentOnWestern", WESTERN, "caf\xc3\xa9.bin", "caf\xe9.bin"},
    // café.bin on a Japanese system: 932 has no é and maps it to e, so the
    // narrow name is that of another file, which a narrow open would patch.
    {"AccentOnJapanese", JAPANESE, "caf\xc3\xa9.bin", "cafe.bin", "cafe.bin"},
};

// The form of the messages on a redirected stream: the Shift-JIS bytes from
// the Windows build, the UTF-8 text from the Linux build, whose locale in
// every row here is named UTF-8.
Encoding redirected_form() {
    return tool_is_windows() ? Encoding::SHIFT_JIS : Encoding::UTF8;
}

// What a run left: standard error either as its bytes or as the terminal
// showed it, standard output's bytes, and the exit status.
struct RunOutcome {
    std::string err;
    std::string out;
    int exit_status = -1;
};

class WideNameTest : public testing::Test {
protected:
    // Skips the test when the Windows build would run in a code page that
    // this host cannot give Wine.
    void need_locale(const char* lang) {
        if (tool_is_windows() && !locale_installed(lang)) {
            GTEST_SKIP() << "locale " << lang << " is not installed here, so Wine cannot take its code page "
                         << "(localedef -i ja_JP -c -f UTF-8 ja_JP.UTF-8 adds the Japanese one)";
        }
    }

    void need_terminal() {
        int master = -1;
        int slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
            GTEST_SKIP() << "no pseudo-terminal can be opened here (openpty: " << std::strerror(errno) << ")";
        }
        close(master);
        close(slave);
    }

    std::string path(const std::string& name) const { return scratch.dir() + "/" + name; }

    // Runs the tool in the scratch folder under `lang` with `args` given as
    // they are (UTF-8), standard output in a file and standard error in a
    // file or, given a width, on a terminal that many columns wide.
    RunOutcome run(const char* lang, const std::vector<std::string>& args, const std::string& input,
                   unsigned short terminal_columns = 0) {
        const bool error_on_terminal = terminal_columns != 0;
        const fs::path io = fs::path(scratch.dir()).parent_path();
        const std::string input_path = (io / "wide-in").string();
        const std::string output_path = (io / "wide-out").string();
        const std::string error_path = (io / "wide-err").string();
        write_file(input_path, input);
        std::vector<std::string> command = tool_command(tool_program());
        command.insert(command.end(), args.begin(), args.end());

        int master = -1;
        int slave = -1;
        if (error_on_terminal) {
            winsize size{};
            size.ws_row = 25;
            size.ws_col = terminal_columns;
            if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
                throw std::runtime_error(std::string("openpty failed: ") + std::strerror(errno));
            }
            fcntl(master, F_SETFD, FD_CLOEXEC);
            fcntl(slave, F_SETFD, FD_CLOEXEC);
        }
        const std::string directory = scratch.dir();
        const pid_t pid = start_process(command, [&] {
            // Away from any terminal the tests were started from.
            setsid();
            int in = open(input_path.c_str(), O_RDONLY);
            int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = error_on_terminal ? slave : open(error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
                child_step_failed("cannot set up the standard streams");
            }
            if (chdir(directory.c_str()) != 0) {
                child_step_failed("cannot enter the scratch folder");
            }
            // Wine takes a process's code pages from LANG alone.
            take_locale({nullptr, nullptr, nullptr, lang});
        });

        RunOutcome result;
        if (error_on_terminal) {
            close(slave);
            bool finished = false;
            const std::string bytes = read_terminal_until_closed(master, pid, finished);
            EXPECT_TRUE(finished) << "the tool did not finish writing to the terminal within 60 seconds";
            result.err = shown_on_terminal(bytes);
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                throw std::runtime_error(std::string("waitpid failed: ") + std::strerror(errno));
            }
        }
        if (!error_on_terminal) {
            result.err = read_file(error_path);
        }
        result.out = read_file(output_path);
        result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }

    // A line as a terminal shows it, the name between two texts: all of it
    // as text, here in UTF-8 as the terminal is, since every locale of these
    // rows is a UTF-8 one (a console under Wine, a UTF-8 terminal on Linux).
    static std::string terminal_line(const std::string& before, const std::string& name, const std::string& after) {
        return before + name + after + "\n";
    }

    Scratch scratch;
};

class NamedFileTest : public WideNameTest, public testing::WithParamInterface<NamedFile> {
protected:
    void SetUp() override { need_locale(GetParam().lang); }

    // The name as the redirected messages carry it.
    static std::string redirected_name() { return tool_is_windows() ? GetParam().narrow : GetParam().name; }

    void write_decoy() {
        if (!GetParam().decoy.empty()) {
            write_file(path(GetParam().decoy), "decoy");
        }
    }

    void expect_decoy_untouched() {
        if (!GetParam().decoy.empty()) {
            EXPECT_EQ(read_file(path(GetParam().decoy)), "decoy") << "the file of the narrow name was written";
        }
    }
};

TEST_P(NamedFileTest, IsOpenedPatchedAndReportedInTheCodePage) {
    const NamedFile& row = GetParam();
    write_file(path(row.name), "abcd");
    write_decoy();
    RunOutcome r = run(row.lang, {row.name}, "00000001:42\n00000003:44\n");
    const std::string shown = redirected_name();
    const Encoding form = redirected_form();
    EXPECT_EQ(r.err, expect::allocating(form) + expect::reading(shown, form) + expect::applying(form) +
                         expect::rewrite_count(2, form) + expect::writing(shown, form));
    EXPECT_EQ(r.out, expect::normal_end(form));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(read_file(path(row.name)), "aBcD");
    expect_decoy_untouched();
}

// The open is tried with the name as typed: a missing file is not found (2),
// where its narrow name would be refused as invalid (123) or lead to the decoy.
TEST_P(NamedFileTest, MissingFileIsNotFound) {
    const NamedFile& row = GetParam();
    write_decoy();
    RunOutcome r = run(row.lang, {row.name}, "00000000:41\n");
    const Encoding form = redirected_form();
    EXPECT_EQ(r.err, expect::allocating(form) + expect::open_failed(redirected_name(),
                                                                    system_code(ENOENT, WIN_ERROR_FILE_NOT_FOUND), form));
    EXPECT_EQ(r.out, expect::nothing_rewritten(form) + expect::abnormal_end(form));
    EXPECT_EQ(r.exit_status, 1);
    expect_decoy_untouched();
}

// Standard error on a terminal reads with the name as typed, while the status
// line redirected to a file keeps the form of a redirected stream.
TEST_P(NamedFileTest, ReadsAsTypedOnATerminal) {
    need_terminal();
    if (testing::Test::IsSkipped()) {
        return;
    }
    const NamedFile& row = GetParam();
    write_file(path(row.name), "abcd");
    write_decoy();
    RunOutcome r = run(row.lang, {row.name}, "00000002:43\n", TERMINAL_COLUMNS);
    auto shown_with = [](const std::string& name) {
        return terminal_line("メモリを確保しています。", "", "") +
               terminal_line("", name, " ファイルから読み込んでいます。") +
               terminal_line("パッチデータを適用しています。", "", "") + terminal_line("書き換え箇所:1", "", "") +
               terminal_line("", name, " ファイルに書き込んでいます。");
    };
    if (tool_is_windows() && !row.wine_console_name.empty() && r.err == shown_with(row.wine_console_name)) {
        SUCCEED() << "Wine's console drew the name one UTF-16 unit at a time";
    } else {
        EXPECT_EQ(r.err, shown_with(row.name));
    }
    EXPECT_EQ(r.out, expect::normal_end(redirected_form()));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(read_file(path(row.name)), "abCd");
    expect_decoy_untouched();
}

INSTANTIATE_TEST_SUITE_P(Names, NamedFileTest, testing::ValuesIn(NAMED_FILES),
                         [](const testing::TestParamInfo<NamedFile>& param_info) {
                             return std::string(param_info.param.label);
                         });

// A name longer than any the system opens fails in the open with the
// system's code, and is shown whole: on a terminal as typed, redirected in
// the code page (Windows) or as typed (Linux). It takes 20000 of the 32767 UTF-16 units that a command line
// holds, more than a message buffer of a fixed size short of that would take.
// Wine refuses a name that Linux finds too long as not found.
TEST_F(WideNameTest, NameTooLongFailsWithTheSystemsCodeAndIsShownWhole) {
    need_terminal();
    if (testing::Test::IsSkipped()) {
        return;
    }
    std::string name;
    std::string narrow;
    for (int i = 0; i < 2000; ++i) {
        name += "\xe3\x82\xb2" "xxxxxxxxx";  // ゲ and nine x
        narrow += "?" "xxxxxxxxx";
    }
    const int code = system_code(ENAMETOOLONG, WIN_ERROR_FILE_NOT_FOUND);

    RunOutcome shown = run(WESTERN, {name}, "00000000:41\n", LONG_LINE_COLUMNS);
    EXPECT_TRUE(shown.err == terminal_line("メモリを確保しています。", "", "") +
                                 terminal_line("ファイルオープンに失敗したっす。name=", name,
                                               " code=" + std::to_string(code)))
        << "the terminal did not show the whole name as typed";
    const Encoding form = redirected_form();
    EXPECT_EQ(shown.out, expect::nothing_rewritten(form) + expect::abnormal_end(form));
    EXPECT_EQ(shown.exit_status, 1);

    RunOutcome redirected = run(WESTERN, {name}, "00000000:41\n");
    EXPECT_TRUE(same_bytes(redirected.err, expect::allocating(form) +
                                               expect::open_failed(tool_is_windows() ? narrow : name, code, form)));
    EXPECT_EQ(redirected.out, expect::nothing_rewritten(form) + expect::abnormal_end(form));
    EXPECT_EQ(redirected.exit_status, 1);
}

// Past MAX_PATH (260 characters), Windows opens a full path written with the
// \\?\ prefix, which the wide open passes on as it is; the ANSI calls refuse
// it (206). Wine maps the scratch folder to drive Z:.
TEST_F(WideNameTest, FullPathWithTheLongPathPrefixOpensPastMaxPath) {
    if (!tool_is_windows()) {
        GTEST_SKIP() << "a Windows path form; the Linux build has no MAX_PATH";
    }
    const char* prefix = std::getenv("WINEPREFIX");
    std::error_code missing;
    if (prefix == nullptr || fs::read_symlink(fs::path(prefix) / "dosdevices" / "z:", missing) != "/") {
        GTEST_SKIP() << "the Wine prefix maps no drive Z: to /, through which the scratch folder is named";
    }
    std::string file;
    for (int i = 0; i < 4; ++i) {
        file += std::string(70, static_cast<char>('a' + i)) + "/";
    }
    fs::create_directories(path(file));
    file += "t.bin";
    write_file(path(file), "abcd");
    std::string full_path = "\\\\?\\Z:" + path(file);
    for (char& c : full_path) {
        if (c == '/') {
            c = '\\';
        }
    }
    ASSERT_GE(full_path.size(), 260U);
    RunOutcome r = run(WESTERN, {full_path}, "00000000:41\n");
    EXPECT_EQ(r.err, expect::allocating() + expect::reading(full_path) + expect::applying() +
                         expect::rewrite_count(1) + expect::writing(full_path));
    EXPECT_EQ(r.out, expect::normal_end());
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(read_file(path(file)), "Abcd");
}

}  // namespace
