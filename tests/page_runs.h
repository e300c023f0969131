// Patch offsets laid out for the rewrite's plan of writes, counted from its
// threshold (RUNS_PER_PAGE_WRITTEN_APART), so that a row that needs a page
// read back, or one written run by run, keeps getting it when that changes.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <vector>

#include "image/write_plan.h"

namespace page_runs {

// The most separate runs of named bytes in a page that is written run by run.
inline constexpr std::size_t WRITTEN_APART = quorvane::RUNS_PER_PAGE_WRITTEN_APART;
// The fewest that make the rewrite read a page back and write it whole.
inline constexpr std::size_t READ_BACK = WRITTEN_APART + 1;

// The widest step at which `runs` runs fit in one page from its first byte.
inline constexpr std::size_t widest_step(std::size_t runs) {
    return quorvane::PAGE_SPAN / runs;
}

// The offsets of `runs` separate runs of one named byte each: from `first`,
// `step` bytes apart (2 or more, or two would touch and make one run), all in
// the page that holds `first`.
inline std::vector<std::size_t> offsets_of_runs(std::size_t first, std::size_t runs, std::size_t step = 2) {
    const std::size_t last = first + (runs - 1) * step;
    if (runs == 0 || step < 2 || first / quorvane::PAGE_SPAN != last / quorvane::PAGE_SPAN) {
        throw std::invalid_argument("the runs asked for are not separate runs of one page");
    }
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < runs; ++i) {
        offsets.push_back(first + i * step);
    }
    return offsets;
}

}  // namespace page_runs
