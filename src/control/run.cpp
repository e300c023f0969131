// The story of a run: allocate, load, apply, rewrite, release, report. Stages
// return outcomes; only this file turns them into messages and a status.
#include "control/run.h"

#include "control/messages.h"
#include "image/patch_reader.h"
#include "platform/platform.h"

namespace quorvane {

namespace {

// How messages name standard input, as most tools do.
constexpr const char* STANDARD_INPUT_NAME = "-";

void load_target(RunState& state) {
    Outcome outcome = allocate(state.image);
    if (!outcome.ok) {
        emit_message(MSG_ALLOC_FAILED, outcome.code);
        state.failed = true;
    }
    if (!state.failed) {
        outcome = open_source(state.image, state.name);
        if (!outcome.ok) {
            emit_message(MSG_OPEN_FAILED, state.name, outcome.code);
            state.failed = true;
        }
    }
    if (!state.failed) {
        emit_message(MSG_READING, state.name);
        outcome = read_source(state.image);
        if (!outcome.ok) {
            emit_message(MSG_READ_FAILED, state.name, outcome.code);
            state.failed = true;
        }
    }
}

// A failed read of the patch data leaves the image with only some of its
// lines applied; nothing is rewritten from it, so the count stays 0.
void apply_patches(RunState& state) {
    PatchOutcome applied = apply_patch_stream(state.image);
    if (!applied.ok) {
        emit_message(MSG_READ_FAILED, STANDARD_INPUT_NAME, applied.code);
        state.failed = true;
    } else {
        state.patch_count = applied.count;
    }
}

// Once a regular file is open for the rewrite, interrupts are held until it is
// closed, so it is either rewritten whole or not at all by them. The open
// itself is not covered: it can wait (a FIFO with no reader), and an
// interrupt then must end the run.
void rewrite_target(RunState& state) {
    emit_message(MSG_REWRITE_COUNT, state.patch_count);
    Outcome outcome = open_target(state.image, state.name);
    if (!outcome.ok) {
        emit_message(MSG_OPEN_FAILED, state.name, outcome.code);
        state.failed = true;
    } else if (state.image.loaded.kind == platform::FileKind::REGULAR) {
        platform::hold_interrupts();
    }
    if (!state.failed) {
        emit_message(MSG_WRITING, state.name);
        outcome = write_target(state.image);
        if (!outcome.ok) {
            emit_message(MSG_WRITE_FAILED, state.name, outcome.code);
            state.failed = true;
        }
    }
}

}  // namespace

int run_tool(int argc, char** argv) {
    platform::turn_write_signals_into_errors();
    if (argc != 2) {
        emit_message(MSG_USAGE);
        return 0;
    }
    RunState state;
    state.name = argv[1];

    emit_message(MSG_ALLOCATING);
    load_target(state);
    if (!state.failed) {
        emit_message(MSG_APPLYING);
        apply_patches(state);
    }
    if (state.patch_count <= 0) {
        emit_message(MSG_NOTHING_REWRITTEN);
    } else {
        rewrite_target(state);
    }

    // A target is open here only when its write succeeded or failed; once the
    // write has failed, that failure is the one reported, not the close's.
    Outcome closed = close_target(state.image);
    if (!closed.ok && !state.failed) {
        emit_message(MSG_WRITE_FAILED, state.name, closed.code);
        state.failed = true;
    }
    platform::release_interrupts();
    release(state.image);

    if (state.failed) {
        emit_message(MSG_ABNORMAL_END);
        return 1;
    }
    emit_message(MSG_NORMAL_END);
    return 0;
}

}  // namespace quorvane
