// Every system call of a run fails in turn. strace makes the kernel fail the
// Nth call of one kind with a chosen code (the call itself never runs), for
// every N the run reaches, on a run that patches a 3 MiB file (and, for the
// request to start writing pages out, on one that patches every page of
// 10 MiB). Whatever fails, the tool either patches the file and ends
// normally, or names the code in one failure message and ends abnormally
// with every byte old or patched at full length; an interrupted call it
// retries changes nothing; a failed read of the patch data rewrites nothing;
// a failed write, read-back, write-out request or sync is a failed write; a
// lock held elsewhere refuses the run before it reads. Then calls whose
// failure is harmless (advice a kernel refuses) failing every time: no trace
// of them in what the run says; a long rewrite's requests to write pages out
// against its writes and its sync. Last, a lock call interrupted in one of
// two runs on one file: the second run is still refused.
#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "page_runs.h"
#include "tool_harness.h"

namespace {

using namespace harness;

constexpr std::size_t TARGET_SIZE = 3 << 20;

struct Patch {
    std::size_t offset;
    unsigned char value;
};

// Three pages with one named byte each, written by a write of one byte each,
// and a page that is read back and written whole: the sweep's reads back.
std::vector<Patch> sweep_patches() {
    std::vector<Patch> patches = {{0x000000, 0x41}, {0x100000, 0x42}};
    unsigned char value = 0x44;
    for (std::size_t offset : page_runs::offsets_of_runs(0x200000, page_runs::READ_BACK)) {
        patches.push_back({offset, value++});
    }
    patches.push_back({0x2FFFFF, 0x43});
    return patches;
}

const std::vector<Patch> PATCHES = sweep_patches();

std::string input_of(const std::vector<Patch>& patches) {
    std::string input;
    for (const Patch& p : patches) {
        char line[32];
        std::snprintf(line, sizeof line, "%08zX:%02X\n", p.offset, static_cast<unsigned>(p.value));
        input += line;
    }
    return input;
}

const std::string PATCH_INPUT = input_of(PATCHES);
// Every line past the end of the target: the rewrite writes no byte, and only
// sets the file's modification time.
const std::string PAST_THE_END_INPUT = "00400000:41\n";
// A traced run takes well under a second; a run still going after this hangs.
const std::string HANG_SECONDS = "30";

// A rewrite long enough for the tool to ask the system, while it writes, to
// start writing the pages out, more than once: a line on every page of a
// 10 MiB file.
constexpr std::size_t LONG_TARGET_SIZE = 10 << 20;
constexpr std::size_t PAGE_SIZE = 4096;

std::string long_input() {
    std::string lines;
    for (std::size_t page = 0; page < LONG_TARGET_SIZE / PAGE_SIZE; ++page) {
        char line[16];
        std::snprintf(line, sizeof line, "%08zX:%02zX\n", page * PAGE_SIZE + page % PAGE_SIZE, page % 256);
        lines += line;
    }
    return lines;
}

std::string long_patched(std::string bytes) {
    for (std::size_t page = 0; page < LONG_TARGET_SIZE / PAGE_SIZE; ++page) {
        bytes[page * PAGE_SIZE + page % PAGE_SIZE] = static_cast<char>(page % 256);
    }
    return bytes;
}

std::string patched(std::string bytes) {
    for (const Patch& p : PATCHES) {
        bytes[p.offset] = static_cast<char>(p.value);
    }
    return bytes;
}

// Whether the executable asks for a dynamic loader: the loader's own calls
// would then be swept too, and failing them stops the tool before it starts.
bool is_dynamic(const std::string& program) {
    std::string image = read_file(program);
    Elf64_Ehdr header{};
    if (image.size() < sizeof header) {
        return true;
    }
    std::memcpy(&header, image.data(), sizeof header);
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr entry{};
        // Offsets in the file are 64-bit; compare them wide before indexing.
        const std::uint64_t at = header.e_phoff + std::uint64_t{i} * header.e_phentsize;
        if (at > image.size() || image.size() - at < sizeof entry) {
            return true;
        }
        std::memcpy(&entry, image.data() + static_cast<std::size_t>(at), sizeof entry);
        if (entry.p_type == PT_INTERP) {
            return true;
        }
    }
    return false;
}

// Whether strace is here and may trace a child on this machine.
bool strace_works() {
    return std::system("strace -qq -o /dev/null true >/dev/null 2>&1") == 0;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// `actual` is `expected` with at most one line left out.
bool at_most_one_line_lost(const std::string& actual, const std::string& expected) {
    if (actual == expected) {
        return true;
    }
    std::vector<std::string> want = lines_of(expected);
    std::vector<std::string> got = lines_of(actual);
    if (got.size() + 1 != want.size()) {
        return false;
    }
    for (std::size_t skip = 0; skip < want.size(); ++skip) {
        std::vector<std::string> rest = want;
        rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(skip));
        if (rest == got) {
            return true;
        }
    }
    return false;
}

// Why strace cannot fail the tool's calls here, or "" when it can.
std::string why_strace_cannot_run() {
    if (tool_is_windows()) {
        return "strace traces Linux programs only";
    }
    if (QUORVANE_UNDER_EMULATION != 0) {
        return "under emulation strace would fail the emulator's own calls, not the tool's";
    }
    if (!strace_works()) {
        return "strace is missing or cannot trace a child here (Debian strace)";
    }
    if (is_dynamic(tool_program())) {
        return "the tool is linked dynamically, so strace would fail its loader's calls instead";
    }
    return "";
}

// Which run a row sweeps.
enum class Lines {
    FEW,           // PATCH_INPUT on TARGET_SIZE bytes
    PAST_THE_END,  // PAST_THE_END_INPUT on TARGET_SIZE bytes: nothing but the time to write
    LONG,          // long_input() on LONG_TARGET_SIZE bytes
};

struct SweepRow {
    std::string call;  // the system call's name on this machine
    int code;
    Lines lines = Lines::FEW;
};

std::string input_for(const SweepRow& row) {
    return row.lines == Lines::LONG ? long_input() : row.lines == Lines::PAST_THE_END ? PAST_THE_END_INPUT : PATCH_INPUT;
}

std::size_t target_size_for(const SweepRow& row) {
    return row.lines == Lines::LONG ? LONG_TARGET_SIZE : TARGET_SIZE;
}

std::string patched_for(const SweepRow& row, const std::string& original) {
    return row.lines == Lines::LONG ? long_patched(original) : row.lines == Lines::PAST_THE_END ? original : patched(original);
}

// What a run must do when one call fails, beyond the promise every run keeps.
enum class Demand {
    KEEP_THE_PROMISE,  // patched with a normal end, or one failure message naming the code
    RETRIED,           // nothing at all differs from the run without a fault
    GOES_ON,           // the same: the failure only means that the help is not to be had
    REFUSED,           // refused as a file another run holds: code 11 before anything is read
    WRITE_FAILED,      // the write's failure message with the code, after every message before it
};

// `call` is the line that strace wrote for the call without the fault.
Demand demand_for(const SweepRow& row, const std::string& call) {
    const bool lock_call = row.call == "fcntl" && (call.find("F_OFD_SETLK") != std::string::npos ||
                                                   call.find("F_OFD_GETLK") != std::string::npos);
    // The calls of the rewrite itself, after the open for it.
    const bool sync_call = row.call == "fdatasync" || row.call == "fsync";
    const bool rewrite_call = row.call == "pread64" || row.call == "pwrite64" || sync_call ||
                              row.call == "sync_file_range" || row.call == "utimensat";
    if (row.code == EINTR && (row.call == "openat" || row.call == "read" || row.call == "write" || lock_call ||
                              row.call == "pread64" || row.call == "pwrite64" || sync_call)) {
        return Demand::RETRIED;
    }
    if (lock_call) {
        // Another lock at the byte (SETLK's EACCES is the other code POSIX
        // gives for it) refuses; anything else means no locks here.
        const bool setlk = call.find("F_OFD_SETLK") != std::string::npos;
        return row.code == EWOULDBLOCK || (row.code == EACCES && setlk) ? Demand::REFUSED : Demand::GOES_ON;
    }
    // A filesystem that cannot say what it is only costs the interrupt hold
    // (and a file on it is taken for a real one). The sync of a file on a
    // disk fails with every code: EINVAL is let pass only for a file that
    // the kernel makes up on each read, and this one is not.
    if (row.call == "fstatfs") {
        return Demand::GOES_ON;
    }
    return rewrite_call ? Demand::WRITE_FAILED : Demand::KEEP_THE_PROMISE;
}

void PrintTo(const SweepRow& row, std::ostream* os) { *os << row.call << " " << strerrorname_np(row.code); }

// Rows of runs under strace, each skipped where strace cannot trace the tool.
template <typename Row>
class TracedRows : public testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        if (const std::string why = why_strace_cannot_run(); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }

    Scratch scratch;
};

class SyscallSweep : public TracedRows<SweepRow> {
protected:
    // The tool run under strace: with `inject_at` > 0, the call of the row's
    // kind numbered `inject_at` fails with the row's code. The trace of that
    // kind of call goes to `log`.
    ToolResult run_traced(const SweepRow& row, int inject_at, const std::string& log) {
        ToolRun run{{"t.bin"}, input_for(row)};
        run.wrapper = {"timeout", "-s", "KILL", HANG_SECONDS, "strace", "-f", "-qq", "-o", log, "-e", "trace=" + row.call};
        if (inject_at > 0) {
            run.wrapper.push_back("-e");
            run.wrapper.push_back("inject=" + row.call + ":error=" + strerrorname_np(row.code) +
                                  ":when=" + std::to_string(inject_at));
        }
        run.wrapper.push_back("--");
        return scratch.run(run);
    }

};

TEST_P(SyscallSweep, EveryCallFailingInTurnKeepsThePromise) {
    // The sync is fdatasync here, unless the scratch folder lies on
    // overlayfs, where the tool syncs the file whole.
    SweepRow row = GetParam();
    if (row.call == "fdatasync") {
        row.call = sync_call_in(scratch.dir());
    }
    const std::string original = distinct_bytes(target_size_for(row));
    const std::string done = patched_for(row, original);
    const std::string log = scratch.dir() + "/../trace";

    // A run without a fault: how many calls of this kind it makes, and which
    // of its writes carry messages.
    scratch.write("t.bin", original);
    ToolResult clean = run_traced(row, 0, log);
    ASSERT_EQ(clean.exit_status, 0) << "the run without a fault failed:\n" << clean.err;
    ASSERT_EQ(scratch.read("t.bin"), done);
    std::vector<std::string> calls;
    for (const std::string& line : lines_of(read_file(log))) {
        if (line.find(" " + row.call + "(") != std::string::npos) {
            calls.push_back(line);
        }
    }
    ASSERT_FALSE(calls.empty()) << "the tool makes no " << row.call << " call";

    const auto started = std::chrono::steady_clock::now();
    for (std::size_t n = 1; n <= calls.size(); ++n) {
        const std::string& call = calls[n - 1];
        SCOPED_TRACE(row.call + " number " + std::to_string(n) + " fails with " + strerrorname_np(row.code) +
                     "; without the fault it was: " + call.substr(0, 120));
        scratch.write("t.bin", original);
        ToolResult r = run_traced(row, static_cast<int>(n), log);
        const std::string now = scratch.read("t.bin");
        ASSERT_NE(read_file(log).find("(INJECTED)"), std::string::npos) << "strace injected nothing";
        ASSERT_EQ(r.signal, 0) << "the tool ended by signal " << r.signal;
        ASSERT_NE(r.exit_status, 137) << "the tool was still running after " << HANG_SECONDS << " s";

        const bool message_write = row.call == "write" && (call.find("(1, ") != std::string::npos ||
                                                           call.find("(2, ") != std::string::npos);
        const Demand demand = demand_for(row, call);
        if ((demand == Demand::RETRIED && !message_write) || demand == Demand::GOES_ON) {
            // Nothing at all may differ from the run without a fault.
            EXPECT_EQ(r.exit_status, 0);
            EXPECT_EQ(r.err, clean.err);
            EXPECT_EQ(r.out, clean.out);
            EXPECT_EQ(now, done);
            continue;
        }
        if (demand == Demand::REFUSED) {
            EXPECT_EQ(r.err, expect::allocating() + expect::open_failed("t.bin", EWOULDBLOCK));
            EXPECT_EQ(r.out, expect::nothing_rewritten() + expect::abnormal_end());
            EXPECT_EQ(r.exit_status, 1);
            EXPECT_TRUE(same_bytes(now, original));
            continue;
        }
        if (demand == Demand::WRITE_FAILED) {
            EXPECT_EQ(r.err, clean.err + expect::write_failed("t.bin", row.code));
            EXPECT_EQ(r.out, expect::abnormal_end());
            EXPECT_EQ(r.exit_status, 1);
            // Only a failed sync comes after every byte was written.
            EXPECT_TRUE(row.call == "fdatasync" || row.call == "fsync" ? same_bytes(now, done)
                                                                       : old_or_patched(now, original, done));
            continue;
        }
        // A failed read of the patch data is not its end: the lines after it
        // are lost, so the run fails at once and rewrites nothing, not even
        // the lines it has (all of them, when the read that fails is the one
        // that would have met the end).
        if (row.call == "read" && call.find("read(0, ") != std::string::npos) {
            EXPECT_EQ(r.err, expect::allocating() + expect::reading("t.bin") + expect::applying() +
                                 expect::read_failed("-", row.code));
            EXPECT_EQ(r.out, expect::nothing_rewritten() + expect::abnormal_end());
            EXPECT_EQ(r.exit_status, 1);
            EXPECT_TRUE(same_bytes(now, original)) << "the file was rewritten from an incomplete patch";
            continue;
        }
        // The target's close, after its write, is where some filesystems
        // first say that written data did not arrive. It is the last but one:
        // the file opened for the load stays open to the end, holding the
        // lock between runs, and its close has nothing to lose.
        const bool target_close = row.call == "close" && n + 1 == calls.size();
        if (r.exit_status == 0 && !target_close) {
            EXPECT_EQ(now, done) << "a normal end over a file not patched as asked";
            // A failed message write may cost that message, and nothing else.
            EXPECT_TRUE(at_most_one_line_lost(r.err, clean.err) && at_most_one_line_lost(r.out, clean.out) &&
                        (message_write || (r.err == clean.err && r.out == clean.out)))
                << "error stream:\n" << r.err << "output stream:\n" << r.out;
            continue;
        }
        EXPECT_EQ(r.exit_status, 1);
        // Exactly one failure message, naming the code, then the abnormal end.
        const std::string code = "code=" + std::to_string(row.code) + line_end();
        std::size_t failures = 0;
        for (const std::string& line : lines_of(r.err)) {
            failures += line.find("code=") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(failures, 1U) << r.err;
        EXPECT_TRUE(r.err.size() >= code.size() && r.err.compare(r.err.size() - code.size(), code.size(), code) == 0)
            << "the failure message does not name the injected code:\n" << r.err;
        EXPECT_TRUE(r.out == expect::abnormal_end() || r.out == expect::nothing_rewritten() + expect::abnormal_end())
            << r.out;
        EXPECT_TRUE(old_or_patched(now, original, done));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%s failing with %s: %zu injections in %.2f s\n", row.call.c_str(), strerrorname_np(row.code),
                calls.size(), seconds);
}

std::vector<SweepRow> sweep_rows() {
    const struct {
        const char* call;
        std::vector<int> codes;
    } kinds[] = {
        {"openat", {EIO, EINTR, ENOMEM, EACCES, ENOSPC}},
        {"read", {EIO, EINTR, ENOMEM}},
        {"write", {EIO, EINTR, ENOSPC}},
        {"close", {EIO, EINTR, ENOSPC}},
        {"pread64", {EIO, EINTR}},
        {"pwrite64", {EIO, EINTR, ENOSPC}},
        {"fdatasync", {EIO, ENOSPC, EINVAL, EROFS, EOPNOTSUPP, EINTR}},
        {"fcntl", {EWOULDBLOCK, EACCES, ENOLCK, EINTR}},
        {"fstatfs", {EIO}},
        {"newfstatat", {EIO, ENOMEM, EACCES}},
        {"mmap", {ENOMEM, EACCES}},
        {"munmap", {ENOMEM}},
        {"madvise", {ENOMEM, EIO}},
        {"rt_sigprocmask", {EINVAL, EINTR}},
        {"rt_sigaction", {EINVAL, EINTR}},
    };
    std::vector<SweepRow> rows;
    for (const auto& kind : kinds) {
        for (int code : kind.codes) {
            rows.push_back({kind.call, code});
        }
    }
    // The one call that a rewrite makes when it has no byte to write.
    rows.push_back({"utimensat", EIO, Lines::PAST_THE_END});
    rows.push_back({"utimensat", EPERM, Lines::PAST_THE_END});
    // The request to start writing pages out, which only a long rewrite
    // makes: the codes of a write-out that cannot start.
    rows.push_back({"sync_file_range", EIO, Lines::LONG});
    rows.push_back({"sync_file_range", ENOSPC, Lines::LONG});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Calls, SyscallSweep, testing::ValuesIn(sweep_rows()),
                         [](const testing::TestParamInfo<SweepRow>& row) {
                             return row.param.call + "_" + strerrorname_np(row.param.code);
                         });

// Every call of one kind fails, as on a kernel that refuses the memory advice
// (built without transparent huge pages, madvise says EINVAL). The tool asks
// for it only as a hint, so the run is the same as without the refusals, and
// the code it reports for an empty target's write (where no call fails) is 0,
// not the refusal's error value left over.
struct RefusedRow {
    std::string label;
    std::string inject;  // strace's inject= value
    // 0: an empty target with one patch line, whose write fails with no call
    // failing; else a target of this size patched as the sweep's is.
    std::size_t target_size;
};

void PrintTo(const RefusedRow& row, std::ostream* os) { *os << row.label; }

using EveryCallRefused = TracedRows<RefusedRow>;

TEST_P(EveryCallRefused, RunSaysNothingOfTheRefusals) {
    const RefusedRow& row = GetParam();
    const std::string call = row.inject.substr(0, row.inject.find(':'));
    const std::string log = scratch.dir() + "/../trace";
    const std::string original = distinct_bytes(row.target_size);
    const std::string input = row.target_size == 0 ? "00000000:41\n" : PATCH_INPUT;
    scratch.write("t.bin", original);
    ToolRun run{{"t.bin"}, input};
    run.wrapper = {"timeout", "-s", "KILL", HANG_SECONDS, "strace", "-f", "-qq", "-o", log, "-e", "trace=" + call,
                   "-e", "inject=" + row.inject, "--"};
    ToolResult r = scratch.run(run);

    ASSERT_NE(read_file(log).find("(INJECTED)"), std::string::npos) << "the tool made no " << call << " call to refuse";
    ASSERT_NE(r.exit_status, 137) << "the tool was still running after " << HANG_SECONDS << " s";
    const std::string rewriting = expect::allocating() + expect::reading("t.bin") + expect::applying() +
                                  expect::rewrite_count(line_count(input)) + expect::writing("t.bin");
    EXPECT_EQ(r.signal, 0);
    if (row.target_size == 0) {
        EXPECT_EQ(r.err, rewriting + expect::write_failed("t.bin", 0)) << "a refusal's error value was reported";
        EXPECT_EQ(r.out, expect::abnormal_end());
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(scratch.read("t.bin"), "");
        return;
    }
    EXPECT_EQ(r.err, rewriting);
    EXPECT_EQ(r.out, expect::normal_end());
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(same_bytes(scratch.read("t.bin"), patched(original)));
}

const RefusedRow REFUSED_ROWS[] = {
    {"EmptyTargetEveryMadviseEinval", "madvise:error=EINVAL", 0},
    // Large enough for the advice to ask for large pages as well as against them.
    {"LargeTargetEveryMadviseEinval", "madvise:error=EINVAL", TARGET_SIZE},
};

INSTANTIATE_TEST_SUITE_P(Rows, EveryCallRefused, testing::ValuesIn(REFUSED_ROWS),
                         [](const testing::TestParamInfo<RefusedRow>& row) { return row.param.label; });

// A long rewrite asks the system to start writing its pages out while it
// writes; a short one never does. Each request covers only pages already
// written, none covers a page twice, and all come before the sync, which
// still waits for everything.
struct WriteOutRow {
    std::string label;
    Lines lines;
    bool asks = false;
};

void PrintTo(const WriteOutRow& row, std::ostream* os) { *os << row.label; }

using WriteOut = TracedRows<WriteOutRow>;

TEST_P(WriteOut, StartsOnlyForPagesAlreadyWrittenAndBeforeTheSync) {
    const WriteOutRow& row = GetParam();
    const SweepRow sweep{"", 0, row.lines};
    const std::string original = distinct_bytes(target_size_for(sweep));
    const std::string log = scratch.dir() + "/../trace";
    scratch.write("t.bin", original);
    ToolRun run{{"t.bin"}, input_for(sweep)};
    run.wrapper = {"timeout", "-s", "KILL", HANG_SECONDS, "strace", "-qq", "-s", "0", "-o", log,
                   "-e", "trace=pwrite64,sync_file_range,fdatasync,fsync", "--"};
    ToolResult r = scratch.run(run);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, expect::normal_end());
    EXPECT_TRUE(same_bytes(scratch.read("t.bin"), patched_for(sweep, original)));

    unsigned long long written_to = 0;  // the end of the furthest page written so far
    unsigned long long asked_to = 0;    // the end of the last request
    int requests = 0;
    bool synced = false;
    for (const std::string& line : lines_of(read_file(log))) {
        unsigned long long size = 0;
        unsigned long long offset = 0;
        if (std::sscanf(line.c_str(), "pwrite64(%*d, \"\"..., %llu, %llu)", &size, &offset) == 2) {
            // A write dirties every page it touches, whole.
            written_to = std::max(written_to, (offset + size + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE);
        } else if (std::sscanf(line.c_str(), "sync_file_range(%*d, %llu, %llu,", &offset, &size) == 2) {
            ++requests;
            EXPECT_FALSE(synced) << "a write-out was asked for after the sync: " << line;
            EXPECT_GE(offset, asked_to) << "pages asked for twice: " << line;
            EXPECT_LE(offset + size, written_to) << "a write-out asked for pages not yet written: " << line;
            asked_to = offset + size;
        } else if (line.rfind("fdatasync(", 0) == 0 || line.rfind("fsync(", 0) == 0) {
            synced = true;
        }
    }
    EXPECT_TRUE(synced) << "the run never synced";
    if (row.asks) {
        EXPECT_GT(requests, 0) << "a long rewrite never asked for its pages to be written out";
    } else {
        EXPECT_EQ(requests, 0) << "a short rewrite asked for a write-out";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, WriteOut,
                         testing::Values(WriteOutRow{"LongRewrite", Lines::LONG, true},
                                         WriteOutRow{"ShortRewrite", Lines::FEW, false}),
                         [](const testing::TestParamInfo<WriteOutRow>& row) { return row.param.label; });

// Two runs on one file, a lock call of one of them interrupted (EINTR): the
// call is retried, so the second run is still refused, before it reads, and
// the first patches the file. Were the taking of the lock not retried, that
// run would go on without it; were the look at other runs' locks not retried,
// the second would go on beside the first; the sweep above, which looks at
// one run at a time, sees neither.
enum class InterruptedRun { FIRST, SECOND };

struct InterruptedLockRow {
    std::string label;
    InterruptedRun run;
    int fcntl_call;  // 1: taking the lock (F_OFD_SETLK); 2: looking for others' (F_OFD_GETLK)
};

void PrintTo(const InterruptedLockRow& row, std::ostream* os) { *os << row.label; }

using SyscallSweepOfTwoRuns = TracedRows<InterruptedLockRow>;

TEST_P(SyscallSweepOfTwoRuns, InterruptedLockCallStillRefusesTheSecond) {
    const InterruptedLockRow& row = GetParam();
    const std::string original = distinct_bytes(TARGET_SIZE);
    const std::string log = scratch.dir() + "/../trace";
    scratch.write("t.bin", original);
    const std::vector<std::string> traced = {"timeout", "-s", "KILL", HANG_SECONDS, "strace", "-f", "-qq", "-o", log,
                                             "-e", "trace=fcntl", "-e",
                                             "inject=fcntl:error=EINTR:when=" + std::to_string(row.fcntl_call), "--"};

    // The first run, held at its patch stage on a pipe, keeps its lock.
    int feed[2];
    ASSERT_EQ(pipe2(feed, O_CLOEXEC), 0);
    ToolRun first{{"t.bin"}, ""};
    first.before_exec = [read_end = feed[0]] {
        if (dup2(read_end, 0) < 0) {
            child_step_failed("cannot put the patch pipe on standard input");
        }
    };
    if (row.run == InterruptedRun::FIRST) {
        first.wrapper = traced;
    }
    RunningTool held = scratch.start(first);
    close(feed[0]);
    const std::string loaded = expect::allocating() + expect::reading("t.bin") + expect::applying();
    const bool at_patch_stage = await_file(held.err_path, loaded.size(), std::chrono::minutes(1)) == loaded;

    ToolResult second;
    if (at_patch_stage) {
        ToolRun run{{"t.bin"}, PATCH_INPUT};
        if (row.run == InterruptedRun::SECOND) {
            run.wrapper = traced;
        }
        second = scratch.run(run);
    }
    write_all(feed[1], PATCH_INPUT);
    close(feed[1]);
    ToolResult first_result = scratch.finish(held);
    ASSERT_TRUE(at_patch_stage) << "the first run did not reach its patch stage:\n" << read_file(held.err_path);

    std::string injected;
    for (const std::string& line : lines_of(read_file(log))) {
        if (line.find("(INJECTED)") != std::string::npos) {
            injected = line;
        }
    }
    ASSERT_NE(injected.find(row.fcntl_call == 1 ? "F_OFD_SETLK" : "F_OFD_GETLK"), std::string::npos)
        << "strace did not interrupt the lock call of the row: " << injected;
    EXPECT_EQ(second.err, expect::allocating() + expect::open_failed("t.bin", EWOULDBLOCK));
    EXPECT_EQ(second.out, expect::nothing_rewritten() + expect::abnormal_end());
    EXPECT_EQ(second.exit_status, 1);
    EXPECT_EQ(first_result.out, expect::normal_end());
    EXPECT_EQ(first_result.exit_status, 0);
    EXPECT_TRUE(same_bytes(scratch.read("t.bin"), patched(original)));
}

INSTANTIATE_TEST_SUITE_P(Rows, SyscallSweepOfTwoRuns,
                         testing::Values(InterruptedLockRow{"FirstRunTakingItsLock", InterruptedRun::FIRST, 1},
                                         InterruptedLockRow{"SecondRunTakingItsLock", InterruptedRun::SECOND, 1},
                                         InterruptedLockRow{"SecondRunLookingForOthers", InterruptedRun::SECOND, 2}),
                         [](const testing::TestParamInfo<InterruptedLockRow>& row) { return row.param.label; });

}  // namespace
