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

// Interrupts are held over the writes alone, and only where no write can
// wait on another program (a regular file on a local disk), so that Ctrl-C
// never leaves a patch list half applied there. Nothing else runs inside the
// hold: not the open (a FIFO's open waits for a reader), not a message (a
// full pipe on the error stream waits for its reader), not the sync (a disk
// may take its time); an interrupt during any of them ends the run at once.
// One that came during the writes ends it as soon as they are done, with
// every patch written and no status line.
void rewrite_target(RunState& state) {
    emit_message(MSG_REWRITE_COUNT, state.patch_count);
    Outcome outcome = open_target(state.image, state.name);
    if (!outcome.ok) {
        emit_message(MSG_OPEN_FAILED, state.name, outcome.code);
        state.failed = true;
    }
    if (!state.failed) {
        emit_message(MSG_WRITING, state.name);
        // The message may have waited on its reader for any time: what the
        // open checked is checked again now, just before the first write.
        outcome = confirm_target(state.image, state.name);
        if (outcome.ok) {
            if (writes_stay_local(state.image)) {
                platform::hold_interrupts();
            }
            outcome = write_target(state.image);
            platform::release_interrupts();
        }
        if (outcome.ok) {
            // 正常終了 promises the bytes are on the disk, not only handed
            // over, and in the file that the name leads to.
            outcome = sync_target(state.image);
        }
        if (outcome.ok) {
            outcome = confirm_name(state.image, state.name);
        }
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
    release(state.image);

    if (state.failed) {
        emit_message(MSG_ABNORMAL_END);
        return 1;
    }
    emit_message(MSG_NORMAL_END);
    return 0;
}

}  // namespace quorvane
