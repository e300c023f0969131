// How the rewrite plans its writes: which stretches of the file it writes,
// whether it reads a stretch back first, and which bytes of it come from the
// image. A byte that no line named must never be written from the image, or
// another program's write to it would be undone; every named byte inside the
// file must be written exactly once; nothing past the loaded length.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "image/file_image.h"

namespace {

using quorvane::ByteSpan;
using quorvane::FileImage;
using quorvane::PAGE_SPAN;
using quorvane::WriteStretch;

// A file as another program left it after the load: every byte differs from
// the image's copy (zero, as allocated), so a byte written from the image shows.
constexpr unsigned char OTHER_WRITERS_BYTE = 0xEE;
constexpr unsigned char NAMED_VALUE = 0x5A;

// The file after the planned writes: each byte that now differs from what
// the other program left, by offset. A full-size image needs no full-size copy.
struct Plan {
    std::map<std::size_t, unsigned char> changed;
    std::size_t writes = 0;
    std::size_t read_backs = 0;
};

void put(Plan& plan, std::size_t offset, unsigned char value) {
    if (value == OTHER_WRITERS_BYTE) {
        plan.changed.erase(offset);
    } else {
        plan.changed[offset] = value;
    }
}

unsigned char get(const Plan& plan, std::size_t offset) {
    auto found = plan.changed.find(offset);
    return found == plan.changed.end() ? OTHER_WRITERS_BYTE : found->second;
}

// Carries out the plan the way write_target does, on a file in memory.
Plan carry_out(const FileImage& image) {
    Plan plan;
    std::size_t from = 0;
    for (WriteStretch stretch = quorvane::next_write_stretch(image, from); stretch.span.size > 0;
         stretch = quorvane::next_write_stretch(image, from)) {
        EXPECT_EQ(stretch.span.offset % PAGE_SPAN, 0u) << "a stretch starts on a page boundary";
        EXPECT_GE(stretch.span.offset, from) << "stretches go forward";
        EXPECT_LE(stretch.span.offset + stretch.span.size, image.image_length) << "a stretch ends inside the file";
        EXPECT_LE(stretch.span.size, quorvane::READ_BACK_LIMIT);
        const std::size_t end = stretch.span.offset + stretch.span.size;
        EXPECT_GT(quorvane::next_named_run(image, stretch.span.offset, end).size, 0u)
            << "a stretch at " << stretch.span.offset << " holds no named byte: a rewrite that writes nothing else "
            << "would take it for a write and leave the modification time as it was";
        if (stretch.read_back) {
            std::vector<unsigned char> buffer(stretch.span.size);
            for (std::size_t i = 0; i < buffer.size(); ++i) {
                buffer[i] = get(plan, stretch.span.offset + i);
            }
            quorvane::lay_named_bytes(image, stretch.span.offset, buffer.data(), buffer.size());
            for (std::size_t i = 0; i < buffer.size(); ++i) {
                put(plan, stretch.span.offset + i, buffer[i]);
            }
            ++plan.read_backs;
            ++plan.writes;
        } else {
            for (ByteSpan run = quorvane::next_named_run(image, stretch.span.offset, end); run.size > 0;
                 run = quorvane::next_named_run(image, run.offset + run.size, end)) {
                for (std::size_t i = run.offset; i < run.offset + run.size; ++i) {
                    put(plan, i, image.block[i]);
                }
                ++plan.writes;
            }
        }
        from = end;
        if (plan.writes > 100000) {
            ADD_FAILURE() << "the plan does not end";
            break;
        }
    }
    return plan;
}

struct PlanCase {
    const char* name;
    std::size_t length;                  // bytes loaded
    std::vector<std::int32_t> named;     // offsets the lines name
    std::size_t writes;                  // writes the plan makes
    std::size_t read_backs;              // of them, stretches read back first
};

class WritePlan : public testing::TestWithParam<PlanCase> {
protected:
    void SetUp() override { ASSERT_TRUE(quorvane::allocate(image).ok); }
    void TearDown() override { quorvane::release(image); }
    FileImage image;
};

TEST_P(WritePlan, WritesEveryNamedByteInsideTheFileAndNoOther) {
    const PlanCase& c = GetParam();
    image.image_length = c.length;
    std::map<std::size_t, unsigned char> expected;
    for (std::int32_t offset : c.named) {
        ASSERT_TRUE(quorvane::store_byte(image, offset, NAMED_VALUE));
        if (static_cast<std::size_t>(offset) < c.length) {
            expected[static_cast<std::size_t>(offset)] = NAMED_VALUE;
        }
    }
    Plan plan = carry_out(image);
    for (const auto& [offset, value] : expected) {
        EXPECT_EQ(get(plan, offset), value) << "byte " << offset << " was named but not written";
    }
    for (const auto& [offset, value] : plan.changed) {
        EXPECT_TRUE(expected.count(offset) == 1) << "byte " << offset << " was not named but written from the image";
    }
    EXPECT_EQ(plan.writes, c.writes);
    EXPECT_EQ(plan.read_backs, c.read_backs);
}

// Offsets every `step` bytes from `first`, `count` of them.
std::vector<std::int32_t> every(std::int32_t first, std::int32_t step, std::int32_t count) {
    std::vector<std::int32_t> offsets;
    for (std::int32_t i = 0; i < count; ++i) {
        offsets.push_back(first + i * step);
    }
    return offsets;
}

std::vector<std::int32_t> with(std::vector<std::int32_t> offsets, const std::vector<std::int32_t>& more) {
    offsets.insert(offsets.end(), more.begin(), more.end());
    return offsets;
}

constexpr std::size_t MIB = std::size_t{1} << 20;
constexpr auto LAST = quorvane::OFFSET_LIMIT - 1;

INSTANTIATE_TEST_SUITE_P(
    Cases, WritePlan,
    testing::Values(
        PlanCase{"NothingNamed", 3 * PAGE_SPAN, {}, 0, 0},
        PlanCase{"OnlyPastTheEnd", 5000, {5000, 8191, 70000}, 0, 0},
        PlanCase{"FirstByte", 10, {0}, 1, 0},
        PlanCase{"LastByteOfAFileEndingInsideAPage", 5000, {4999, 5000}, 1, 0},
        PlanCase{"OneRunAcrossAPageBoundary", 3 * PAGE_SPAN, {4094, 4095, 4096, 4097}, 1, 0},
        PlanCase{"OneRunAcrossWordBoundaries", PAGE_SPAN, every(60, 1, 72), 1, 0},
        PlanCase{"TwoRunsInAPageWrittenApart", PAGE_SPAN, {10, 20}, 2, 0},
        PlanCase{"ThreeRunsInAPageReadBack", PAGE_SPAN, {10, 20, 30}, 1, 1},
        PlanCase{"TenLinesOnTenPages", 100 * MIB, every(1000, 10 * 1024 * 1024 + 1, 10), 10, 0},
        PlanCase{"EveryOtherByteOfSeventeenPages", 17 * PAGE_SPAN, every(0, 2, 17 * 2048), 2, 2},
        PlanCase{"PagesApartAreNotReadBackTogether", 9 * PAGE_SPAN, every(PAGE_SPAN, 4 * PAGE_SPAN, 2), 2, 0},
        // A dense page does not take its sparse neighbours into its read-back,
        // nor do they stop it from being read back.
        PlanCase{"DensePageThenSparsePages", 16 * PAGE_SPAN, with(every(0, 3, 41), every(PAGE_SPAN + 7, PAGE_SPAN, 15)), 16, 1},
        PlanCase{"SparsePagesThenDensePage", 16 * PAGE_SPAN, with(every(7, PAGE_SPAN, 15), every(15 * PAGE_SPAN, 3, 41)), 16, 1},
        PlanCase{"DensePagesAroundASparseOne", 3 * PAGE_SPAN, with(with(every(0, 3, 5), {PAGE_SPAN + 9}), every(2 * PAGE_SPAN, 3, 5)), 3, 2},
        PlanCase{"ReadBackStopsAtTheEndOfTheFile", PAGE_SPAN + 100, every(PAGE_SPAN, 3, 40), 1, 1},
        PlanCase{"LastPatchableByteOfAFullImage", quorvane::IMAGE_CAPACITY, {0, LAST}, 2, 0}),
    [](const testing::TestParamInfo<PlanCase>& row) { return std::string(row.param.name); });

}  // namespace
