// The run sequence: one run of the tool from its argument vector to its exit status.
#pragma once

#include <cstdint>

#include "image/file_image.h"

namespace quorvane {

struct RunState {
    // The target's name as it arrived in the argument vector, kept whole at
    // any length; the argument vector lives as long as the process.
    const char* name = nullptr;
    bool failed = false;  // once set, stays set; later stages are skipped
    FileImage image;
    std::int32_t patch_count = 0;
};

// Runs the stages in order and returns the exit status: 0 for the usage line
// and for a normal end, 1 for an abnormal end.
int run_tool(int argc, char** argv);

}  // namespace quorvane
