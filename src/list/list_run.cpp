// The verbs of quorvane-list, each a run of stages with a failure latch as
// the tool's own run: open, read, compare or judge, write, report. Only this
// file turns outcomes into messages and a status; the files named are only
// ever opened for reading.
#include "list/list_run.h"

#include <cstdlib>
#include <cstring>

#include "image/file_image.h"
#include "image/patch_reader.h"
#include "list/differences.h"
#include "list/list_lines.h"
#include "list/list_messages.h"
#include "platform/platform.h"

namespace quorvane::list {

namespace {

// How messages name standard input, as the tool's do.
constexpr const char* STANDARD_INPUT_NAME = "-";

// make reads both files in blocks of this size, and writes its lines out
// in pieces of this size.
constexpr std::size_t READ_BLOCK = std::size_t{1} << 20;
constexpr std::size_t OUTPUT_BLOCK = std::size_t{1} << 20;

LineEnd platform_line_end() {
    return platform::text_lines_end_in_crlf() ? LineEnd{"\r\n", 2} : LineEnd{"\n", 1};
}

// A block of memory from the platform, freed on every path.
struct Block {
    unsigned char* bytes = nullptr;
    std::size_t size = 0;

    Block() = default;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block() {
        if (bytes != nullptr) {
            platform::free_block(bytes, size);
        }
    }
};

bool allocate_block(Block& block, std::size_t size) {
    platform::BlockOutcome got = platform::allocate_zeroed(size);
    if (got.block == nullptr) {
        emit_list_message(LIST_ALLOC_FAILED, {"", got.code, 0});
        return false;
    }
    block.bytes = got.block;
    block.size = size;
    return true;
}

// A file open for reading, closed on every path; a failed close of a file
// only read loses nothing.
struct InputFile {
    platform::FileHandle file = platform::NO_FILE;

    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile() { static_cast<void>(platform::close_file(file)); }
};

bool open_file(InputFile& file, const char* name) {
    platform::OpenOutcome opened = platform::open_to_compare(name);
    if (opened.file == platform::NO_FILE) {
        emit_list_message(LIST_OPEN_FAILED, {name, opened.code, 0});
        return false;
    }
    file.file = opened.file;
    return true;
}

bool write_output(const char* bytes, std::size_t size) {
    platform::Outcome wrote =
        platform::write_fully(platform::standard_output(), reinterpret_cast<const unsigned char*>(bytes), size);
    if (!wrote.ok) {
        emit_list_message(LIST_WRITE_FAILED, {"", wrote.code, 0});
        return false;
    }
    return true;
}

// --- make ---------------------------------------------------------------------

struct MakeState {
    bool failed = false;
    bool past_limit = false;    // a difference lies past the tool's last offset
    bool lengths_differ = false;
    const char* longer = nullptr;
    std::uint64_t compared = 0;  // bytes that both files have, compared
    bool any_line = false;
};

// Lists the differences of one pair of blocks, `size` bytes of both, at
// state.compared; the part past the tool's last offset only tells whether it
// holds one.
void list_block_pair(MakeState& state, const unsigned char* from, const unsigned char* to, std::size_t size,
                     char* out, LineEnd end) {
    const auto limit = static_cast<std::uint64_t>(OFFSET_LIMIT);
    std::size_t in_range = 0;
    if (state.compared < limit) {
        const std::uint64_t left = limit - state.compared;
        in_range = left < size ? static_cast<std::size_t>(left) : size;
    }
    std::size_t at = 0;
    while (at < in_range && !state.failed) {
        DifferencesStep step =
            list_differences(from + at, to + at, in_range - at, state.compared + at, out, OUTPUT_BLOCK, end);
        at += step.compared;
        if (step.written > 0) {
            state.any_line = true;
            state.failed = !write_output(out, step.written);
        }
    }
    if (!state.past_limit && any_difference(from + in_range, to + in_range, size - in_range)) {
        state.past_limit = true;
    }
}

int run_make(const char* from_name, const char* to_name) {
    MakeState state;
    InputFile from;
    InputFile to;
    Block from_block;
    Block to_block;
    Block out;
    state.failed = !open_file(from, from_name) || !open_file(to, to_name);
    if (!state.failed) {
        state.failed = !allocate_block(from_block, READ_BLOCK) || !allocate_block(to_block, READ_BLOCK) ||
                       !allocate_block(out, OUTPUT_BLOCK);
    }
    const LineEnd end = platform_line_end();
    while (!state.failed) {
        platform::ReadOutcome a = platform::read_fully(from.file, from_block.bytes, READ_BLOCK);
        if (!a.ok) {
            emit_list_message(LIST_READ_FAILED, {from_name, a.code, 0});
            state.failed = true;
            break;
        }
        platform::ReadOutcome b = platform::read_fully(to.file, to_block.bytes, READ_BLOCK);
        if (!b.ok) {
            emit_list_message(LIST_READ_FAILED, {to_name, b.code, 0});
            state.failed = true;
            break;
        }
        const std::size_t common = a.size < b.size ? a.size : b.size;
        list_block_pair(state, from_block.bytes, to_block.bytes, common, reinterpret_cast<char*>(out.bytes), end);
        state.compared += common;
        if (a.size != b.size) {
            state.lengths_differ = true;
            state.longer = a.size > b.size ? from_name : to_name;
            break;
        }
        if (a.size < READ_BLOCK) {
            break;  // both ended here
        }
    }
    if (state.failed) {
        return STATUS_NOT_DONE;
    }
    if (state.past_limit) {
        emit_list_message(LIST_MAKE_PAST_LIMIT, {"", 0, static_cast<std::uint32_t>(OFFSET_LIMIT)});
    }
    if (state.lengths_differ) {
        emit_list_message(LIST_MAKE_LONGER, {state.longer, 0, static_cast<std::uint32_t>(state.compared)});
    }
    if (state.past_limit || state.lengths_differ) {
        return STATUS_NOT_DONE;
    }
    if (!state.any_line) {
        emit_list_message(LIST_MAKE_SAME);
    }
    return STATUS_DONE;
}

// --- check --------------------------------------------------------------------

// Judges each line the tool takes against the file's bytes, reporting the
// lines where something is wrong as they come.
class CheckListener final : public LineListener {
public:
    CheckListener(unsigned char* bytes, std::size_t size) : bytes_(bytes), size_(size) {}

    bool take(std::int32_t offset, std::int32_t value, const char* text, std::size_t length) override {
        const LineVerdict verdict = check_line(bytes_, size_, OFFSET_LIMIT, offset, value, judge_line(text, length));
        count_verdict(tally, verdict, line_number_);
        const MessageArguments about{"", line_number_, static_cast<std::uint32_t>(offset)};
        switch (verdict) {
        case LineVerdict::NEITHER:
            emit_list_message(LIST_CHECK_NEITHER, about);
            break;
        case LineVerdict::PAST_END:
        case LineVerdict::PAST_END_NAMED:
            emit_list_message(LIST_CHECK_PAST_END, about);
            break;
        case LineVerdict::OUT_OF_RANGE:
            emit_list_message(LIST_CHECK_OUT_OF_RANGE, about);
            break;
        case LineVerdict::NOT_A_PATCH_LINE:
            emit_list_message(LIST_CHECK_NOT_PATCH_LINE, about);
            break;
        case LineVerdict::WOULD_CHANGE:
        case LineVerdict::ALREADY_THERE:
            break;
        }
        line_number_ = next_line_number(line_number_, text, length);
        return verdict != LineVerdict::OUT_OF_RANGE;
    }

    void skip(const char* text, std::size_t length) override {
        if (holds_text(text, length)) {
            ++tally.skipped;
        }
        line_number_ = next_line_number(line_number_, text, length);
    }

    CheckTally tally;

private:
    unsigned char* bytes_;
    std::size_t size_;
    std::int32_t line_number_ = 1;
};

void report_check(const CheckTally& tally, const char* name) {
    emit_list_message(LIST_SUMMARY_CHANGE, {"", tally.would_change, 0});
    emit_list_message(LIST_SUMMARY_ALREADY, {"", tally.already_there, 0});
    emit_list_message(LIST_SUMMARY_NEITHER, {"", tally.neither, 0});
    emit_list_message(LIST_SUMMARY_PAST_END, {"", tally.past_end, 0});
    emit_list_message(LIST_SUMMARY_OUT_OF_RANGE, {"", tally.out_of_range, 0});
    emit_list_message(LIST_SUMMARY_NOT_PATCH_LINES, {"", tally.not_patch_lines, 0});
    emit_list_message(LIST_SUMMARY_SKIPPED, {"", tally.skipped, 0});
    if (list_fits(tally)) {
        emit_list_message(LIST_FITS, {name, 0, 0});
        return;
    }
    emit_list_message(LIST_DOES_NOT_FIT, {name, 0, 0});
    bool said = false;
    if (tally.not_patch_lines > 0) {
        emit_list_message(LIST_CAUSE_NOT_PATCH_LINE, {"", tally.first_not_patch_line, 0});
        said = true;
    }
    if (tally.neither > 0) {
        emit_list_message(LIST_CAUSE_OTHER_FILE, {"", tally.neither, 0});
        said = true;
    }
    if (tally.past_end_named > 0) {
        emit_list_message(LIST_CAUSE_LONGER_FILE, {"", tally.past_end_named, 0});
        said = true;
    }
    if (said) {
        return;
    }
    const std::int32_t taken = tally.would_change + tally.already_there + tally.past_end + tally.out_of_range;
    if (taken == 0) {
        emit_list_message(LIST_CAUSE_NO_PATCH_LINE);
    } else if (tally.already_there > 0) {
        emit_list_message(LIST_CAUSE_ALREADY);
    } else {
        emit_list_message(LIST_CAUSE_NOTHING_CHANGES);
    }
}

int run_check(const char* name) {
    InputFile file;
    Block bytes;
    if (!open_file(file, name) || !allocate_block(bytes, static_cast<std::size_t>(OFFSET_LIMIT))) {
        return STATUS_NOT_DONE;
    }
    // Only the bytes the tool can patch matter; a longer file's others are never read.
    platform::ReadOutcome got = platform::read_fully(file.file, bytes.bytes, bytes.size);
    if (!got.ok) {
        emit_list_message(LIST_READ_FAILED, {name, got.code, 0});
        return STATUS_NOT_DONE;
    }
    CheckListener listener(bytes.bytes, got.size);
    PatchOutcome read = read_patch_stream(listener);
    if (!read.ok) {
        emit_list_message(LIST_READ_FAILED, {STANDARD_INPUT_NAME, read.code, 0});
        return STATUS_NOT_DONE;
    }
    report_check(listener.tally, name);
    return list_fits(listener.tally) ? STATUS_DONE : STATUS_NOT_DONE;
}

// --- undo ---------------------------------------------------------------------

// Keeps the lines the tool takes, in input order, for the undo list; a line
// that cannot be undone is reported, and then nothing is written.
class UndoListener final : public LineListener {
public:
    UndoListener() = default;
    UndoListener(const UndoListener&) = delete;
    UndoListener& operator=(const UndoListener&) = delete;
    ~UndoListener() { std::free(entries); }

    bool take(std::int32_t offset, std::int32_t value, const char* text, std::size_t length) override {
        const std::int32_t line = line_number_;
        line_number_ = next_line_number(line_number_, text, length);
        if (offset < 0 || offset >= OFFSET_LIMIT) {
            return false;  // the tool skips it: nothing to undo
        }
        const LineShape shape = judge_line(text, length);
        if (!shape.patch_line) {
            emit_list_message(LIST_UNDO_NOT_PATCH_LINE, {"", line, 0});
            cannot_undo = true;
        } else if (!shape.names_old) {
            emit_list_message(LIST_UNDO_NO_OLD, {"", line, 0});
            cannot_undo = true;
        } else if (!cannot_undo && !out_of_memory) {
            keep({static_cast<std::uint32_t>(offset), static_cast<unsigned char>(value & 0xFF), shape.old_byte});
        }
        return true;
    }

    void skip(const char* text, std::size_t length) override {
        line_number_ = next_line_number(line_number_, text, length);
    }

    UndoEntry* entries = nullptr;
    std::size_t count = 0;
    bool cannot_undo = false;
    bool out_of_memory = false;
    platform::SystemError memory_code = 0;

private:
    void keep(const UndoEntry& entry) {
        if (count == capacity_) {
            const std::size_t grown = capacity_ == 0 ? 4096 : capacity_ * 2;
            void* more = std::realloc(entries, grown * sizeof(UndoEntry));
            if (more == nullptr) {
                memory_code = platform::last_system_error();
                out_of_memory = true;
                return;
            }
            entries = static_cast<UndoEntry*>(more);
            capacity_ = grown;
        }
        entries[count++] = entry;
    }

    std::size_t capacity_ = 0;
    std::int32_t line_number_ = 1;
};

int run_undo() {
    UndoListener listener;
    PatchOutcome read = read_patch_stream(listener);
    if (!read.ok) {
        emit_list_message(LIST_READ_FAILED, {STANDARD_INPUT_NAME, read.code, 0});
        return STATUS_NOT_DONE;
    }
    if (listener.cannot_undo) {
        return STATUS_NOT_DONE;
    }
    if (listener.out_of_memory) {
        emit_list_message(LIST_ALLOC_FAILED, {"", listener.memory_code, 0});
        return STATUS_NOT_DONE;
    }
    if (listener.count == 0) {
        emit_list_message(LIST_UNDO_NO_PATCH_LINE);
        return STATUS_NOT_DONE;
    }
    Block out;
    if (!allocate_block(out, OUTPUT_BLOCK)) {
        return STATUS_NOT_DONE;
    }
    const LineEnd end = platform_line_end();
    // Last line first: the entries are formatted from the end, a block's worth at a time.
    constexpr std::size_t per_block = OUTPUT_BLOCK / LONGEST_LINE;
    for (std::size_t left = listener.count; left > 0;) {
        const std::size_t n = left < per_block ? left : per_block;
        left -= n;
        const std::size_t used = format_undo(listener.entries + left, n, reinterpret_cast<char*>(out.bytes), end);
        if (!write_output(reinterpret_cast<const char*>(out.bytes), used)) {
            return STATUS_NOT_DONE;
        }
    }
    return STATUS_DONE;
}

bool is_verb(const char* argument, const char* verb) {
    return std::strcmp(argument, verb) == 0;
}

}  // namespace

int run_list(int argc, char** argv) {
    platform::turn_write_signals_into_errors();
    if (argc == 4 && is_verb(argv[1], "make")) {
        return run_make(argv[2], argv[3]);
    }
    if (argc == 3 && is_verb(argv[1], "check")) {
        return run_check(argv[2]);
    }
    if (argc == 2 && is_verb(argv[1], "undo")) {
        return run_undo();
    }
    emit_list_message(LIST_USAGE);
    return STATUS_USAGE;
}

}  // namespace quorvane::list
