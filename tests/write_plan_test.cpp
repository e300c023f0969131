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
#include "image/write_plan.h"
#include "page_runs.h"

namespace {

using quorvane::ByteSpan;
using quorvane::FileImage;
using quorvane::Outcome;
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

// The plan's writes carried out on a file in memory, through the same walk
// that the rewrite takes, with what each stretch must be checked as it ends.
struct MemoryWriter {
    const FileImage& image;
    Plan& plan;
    std::size_t stretch_end = 0;      // where the last stretch ended
    std::size_t writes_in_stretch = 0;
    std::vector<ByteSpan> spans = {};  // every read-back or run written, in order
    std::vector<bool> read_back = {};  // whether each of them was read back

    Outcome write_run(ByteSpan run) {
        for (std::size_t i = run.offset; i < run.offset + run.size; ++i) {
            put(plan, i, image.block[i]);
        }
        return record(run, false);
    }

    Outcome write_read_back(ByteSpan span) {
        std::vector<unsigned char> buffer(span.size);
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            buffer[i] = get(plan, span.offset + i);
        }
        quorvane::lay_named_bytes(image, span.offset, buffer.data(), buffer.size());
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            put(plan, span.offset + i, buffer[i]);
        }
        ++plan.read_backs;
        return record(span, true);
    }

    Outcome end_stretch(ByteSpan stretch) {
        EXPECT_EQ(stretch.offset % PAGE_SPAN, 0u) << "a stretch starts on a page boundary";
        EXPECT_GE(stretch.offset, stretch_end) << "stretches go forward";
        EXPECT_LE(stretch.offset + stretch.size, image.image_length) << "a stretch ends inside the file";
        EXPECT_LE(stretch.size, quorvane::READ_BACK_LIMIT);
        EXPECT_GT(writes_in_stretch, 0u)
            << "a stretch at " << stretch.offset << " holds no named byte: a rewrite that writes nothing else "
            << "would take it for a write and leave the modification time as it was";
        for (std::size_t i = spans.size() - writes_in_stretch; i < spans.size(); ++i) {
            EXPECT_GE(spans[i].offset, stretch.offset) << "a write at " << spans[i].offset << " before its stretch";
            EXPECT_LE(spans[i].offset + spans[i].size, stretch.offset + stretch.size)
                << "a write at " << spans[i].offset << " past its stretch";
            EXPECT_TRUE(!read_back[i] || (spans[i].offset == stretch.offset && writes_in_stretch == 1))
                << "a stretch read back is read back whole, in one write";
        }
        stretch_end = stretch.offset + stretch.size;
        writes_in_stretch = 0;
        return {true, 0};
    }

    Outcome record(ByteSpan span, bool was_read_back) {
        spans.push_back(span);
        read_back.push_back(was_read_back);
        ++writes_in_stretch;
        ++plan.writes;
        if (plan.writes > 100000) {
            ADD_FAILURE() << "the plan does not end";
            return {false, 0};
        }
        return {true, 0};
    }
};

Plan carry_out(const FileImage& image) {
    Plan plan;
    MemoryWriter writer{image, plan};
    static_cast<void>(quorvane::walk_file_plan(image, writer));  // fails only where the plan does not end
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

// Names `named` in an image of `length` loaded bytes; returns the bytes that
// the rewrite must write: those named inside the loaded length.
std::map<std::size_t, unsigned char> name_bytes(FileImage& image, std::size_t length,
                                                const std::vector<std::int32_t>& named) {
    image.image_length = length;
    std::map<std::size_t, unsigned char> expected;
    for (std::int32_t offset : named) {
        EXPECT_TRUE(quorvane::store_byte(image, offset, NAMED_VALUE));
        if (static_cast<std::size_t>(offset) < length) {
            expected[static_cast<std::size_t>(offset)] = NAMED_VALUE;
        }
    }
    return expected;
}

TEST_P(WritePlan, WritesEveryNamedByteInsideTheFileAndNoOther) {
    const PlanCase& c = GetParam();
    const std::map<std::size_t, unsigned char> expected = name_bytes(image, c.length, c.named);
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

// `runs` separate runs of one named byte each in the page that holds
// `first`, `step` bytes apart: with page_runs::READ_BACK of them the page
// is read back, with page_runs::WRITTEN_APART written run by run.
std::vector<std::int32_t> runs_at(std::size_t first, std::size_t runs, std::size_t step = 2) {
    std::vector<std::int32_t> offsets;
    for (std::size_t offset : page_runs::offsets_of_runs(first, runs, step)) {
        offsets.push_back(static_cast<std::int32_t>(offset));
    }
    return offsets;
}

using page_runs::READ_BACK;
using page_runs::WRITTEN_APART;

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
        // A page of as many runs as are written apart gets a write for each;
        // one run more, and it is read back, also with its runs in words apart.
        PlanCase{"RunsInAPageWrittenApart", PAGE_SPAN, runs_at(10, WRITTEN_APART, 10), WRITTEN_APART, 0},
        PlanCase{"OneRunMoreInAPageReadBack", PAGE_SPAN, runs_at(10, READ_BACK, 10), 1, 1},
        PlanCase{"OneRunMoreInWordsApartReadBack", PAGE_SPAN,
                 runs_at(10, READ_BACK, page_runs::widest_step(READ_BACK)), 1, 1},
        PlanCase{"TenLinesOnTenPages", 100 * MIB, every(1000, 10 * 1024 * 1024 + 1, 10), 10, 0},
        PlanCase{"EveryOtherByteOfSeventeenPages", 17 * PAGE_SPAN, every(0, 2, 17 * 2048), 2, 2},
        PlanCase{"PagesApartAreNotReadBackTogether", 9 * PAGE_SPAN, every(PAGE_SPAN, 4 * PAGE_SPAN, 2), 2, 0},
        // A dense page (one that is read back) does not take its sparse
        // neighbours into its read-back, nor do they stop it from being read back.
        PlanCase{"DensePageThenSparsePages", 16 * PAGE_SPAN,
                 with(runs_at(0, READ_BACK, 3), every(PAGE_SPAN + 7, PAGE_SPAN, 15)), 16, 1},
        PlanCase{"SparsePagesThenDensePage", 16 * PAGE_SPAN,
                 with(every(7, PAGE_SPAN, 15), runs_at(15 * PAGE_SPAN, READ_BACK, 3)), 16, 1},
        PlanCase{"DensePagesAroundASparseOne", 3 * PAGE_SPAN,
                 with(with(runs_at(0, READ_BACK, 3), {PAGE_SPAN + 9}), runs_at(2 * PAGE_SPAN, READ_BACK, 3)), 3, 2},
        // The runs that make the page read back end at the file's last byte;
        // the named bytes past it neither count nor reach the file.
        PlanCase{"ReadBackStopsAtTheEndOfTheFile", PAGE_SPAN + 100,
                 with(runs_at(PAGE_SPAN + 99 - 2 * (READ_BACK - 1), READ_BACK), {PAGE_SPAN + 100, PAGE_SPAN + 102}),
                 1, 1},
        PlanCase{"LastPatchableByteOfAFullImage", quorvane::IMAGE_CAPACITY, {0, LAST}, 2, 0}),
    [](const testing::TestParamInfo<PlanCase>& row) { return std::string(row.param.name); });

// A disk that takes only whole sectors (a Windows disk or volume): the
// stretches of sectors that the rewrite reads back and writes whole. Every
// write must start on a sector boundary and be whole sectors long, or the
// disk refuses it; every sector that holds a named byte inside the loaded
// length is written once; no byte but the named ones changes, and none at or
// past the loaded length.
namespace sectors {

struct SectorCase {
    const char* name;
    std::size_t sector;                // bytes in a sector
    std::size_t length;                // bytes loaded
    std::vector<std::int32_t> named;   // offsets the lines name
    std::vector<ByteSpan> stretches;   // what the plan must read back and write, in order
};

class SectorPlan : public testing::TestWithParam<SectorCase> {
protected:
    void SetUp() override { ASSERT_TRUE(quorvane::allocate(image).ok); }
    void TearDown() override { quorvane::release(image); }
    FileImage image;
};

TEST_P(SectorPlan, WritesWholeSectorsHoldingNamedBytesAndChangesNoOtherByte) {
    const SectorCase& c = GetParam();
    const std::map<std::size_t, unsigned char> expected = name_bytes(image, c.length, c.named);
    Plan plan;
    MemoryWriter writer{image, plan};
    static_cast<void>(quorvane::walk_sector_plan(image, c.sector, writer));  // fails only where the plan does not end
    const std::vector<ByteSpan>& planned = writer.spans;
    std::size_t from = 0;
    for (const ByteSpan& stretch : planned) {
        EXPECT_EQ(stretch.offset % c.sector, 0u) << "a write at " << stretch.offset << " starts inside a sector";
        EXPECT_EQ(stretch.size % c.sector, 0u) << "a write at " << stretch.offset << " of " << stretch.size
                                               << " bytes ends inside a sector";
        EXPECT_GE(stretch.offset, from) << "stretches go forward";
        EXPECT_LE(stretch.size, quorvane::READ_BACK_LIMIT) << "a stretch is more than the read-back buffer holds";
        from = stretch.offset + stretch.size;
    }
    EXPECT_EQ(plan.read_backs, planned.size()) << "every stretch of a disk is read back just before its write";
    ASSERT_EQ(planned.size(), c.stretches.size()) << "stretches planned";
    for (std::size_t i = 0; i < planned.size(); ++i) {
        EXPECT_EQ(planned[i].offset, c.stretches[i].offset) << "stretch " << i;
        EXPECT_EQ(planned[i].size, c.stretches[i].size) << "stretch " << i;
    }
    for (const auto& [offset, value] : expected) {
        EXPECT_EQ(get(plan, offset), value) << "byte " << offset << " was named but not written";
    }
    for (const auto& [offset, value] : plan.changed) {
        EXPECT_TRUE(expected.count(offset) == 1)
            << "byte " << offset << " was not named inside the loaded length but written from the image";
    }
}

constexpr std::size_t S = 512;
constexpr std::size_t K = 4096;

// Offsets of the first byte of `count` consecutive sectors of `size` bytes.
std::vector<std::int32_t> sectors_from(std::size_t first, std::size_t size, std::size_t count) {
    return every(static_cast<std::int32_t>(first), static_cast<std::int32_t>(size), static_cast<std::int32_t>(count));
}

// The loaded length of a disk larger than the image: the whole sectors that
// fit in IMAGE_CAPACITY (152807258 bytes).
constexpr std::size_t DISK_LOAD_512 = 152806912;

INSTANTIATE_TEST_SUITE_P(
    Cases, SectorPlan,
    testing::Values(
        SectorCase{"NothingNamed512", S, 4 * S, {}, {}},
        SectorCase{"FirstByteOfASector512", S, 4 * S, {512}, {{S, S}}},
        SectorCase{"LastByteOfASector512", S, 4 * S, {1023}, {{S, S}}},
        SectorCase{"FirstByteOfTheDisk4096", K, 4 * K, {0}, {{0, K}}},
        SectorCase{"FirstByteOfASector4096", K, 4 * K, {8192}, {{2 * K, K}}},
        SectorCase{"LastByteOfASector4096", K, 4 * K, {4095}, {{0, K}}},
        SectorCase{"AcrossABoundary512", S, 4 * S, {511, 512}, {{0, 2 * S}}},
        SectorCase{"AcrossABoundary4096", K, 4 * K, {4095, 4096}, {{0, 2 * K}}},
        SectorCase{"SectorsApartAreWrittenApart512", S, 4 * S, {0, 1100}, {{0, S}, {2 * S, S}}},
        SectorCase{"ManyBytesOfOneSector4096", K, 4 * K, every(4096, 7, 500), {{K, K}}},
        SectorCase{"OnlyPastTheLoadedLength512", S, 2 * S, {1024, 1025, 5000}, {}},
        SectorCase{"LastByteOfTheLoadedLength512", S, 2 * S, {1023, 1024}, {{S, S}}},
        SectorCase{"LastByteOfTheLoadedLength4096", K, 2 * K, {8191, 8192}, {{K, K}}},
        // A disk's length is whole sectors, so its loaded length is too; were
        // it not, the last sector is still written whole, its bytes past the
        // loaded length as they were read back.
        SectorCase{"PartialLastSector512", S, S + 100, {611, 612}, {{S, S}}},
        SectorCase{"PartialLastSector4096", K, K + 1, {4096, 4097}, {{K, K}}},
        SectorCase{"RunBoundedByTheBuffer512", S, 200 * S, sectors_from(0, S, 200),
                   {{0, quorvane::READ_BACK_LIMIT}, {quorvane::READ_BACK_LIMIT, 72 * S}}},
        SectorCase{"RunBoundedByTheBuffer4096", K, 17 * K, sectors_from(K - 1, K, 17),
                   {{0, quorvane::READ_BACK_LIMIT}, {quorvane::READ_BACK_LIMIT, K}}},
        SectorCase{"FarApart4096", K, 100 * MIB + K, {10, 100 * 1024 * 1024 + 5}, {{0, K}, {100 * MIB, K}}},
        SectorCase{"LastWholeSectorOfAFullImage512", S, DISK_LOAD_512, {152806911, LAST},
                   {{DISK_LOAD_512 - S, S}}}),
    [](const testing::TestParamInfo<SectorCase>& row) { return std::string(row.param.name); });

// How much of a file the load reads: a disk that takes whole sectors stops
// at its last whole sector, so that no read is refused, and at its length.
struct CapacityCase {
    const char* name;
    platform::FileKind kind;
    std::uint64_t size;         // the length the platform told, 0 if none
    std::uint32_t sector;
    std::size_t capacity;       // most bytes the load reads
};

class LoadCapacity : public testing::TestWithParam<CapacityCase> {};

TEST_P(LoadCapacity, StopsAtTheLastWholeSector) {
    const CapacityCase& c = GetParam();
    FileImage image;
    image.target_identity.kind = c.kind;
    image.target_identity.sector_size = c.sector;
    image.target_version.size = c.size;
    EXPECT_EQ(quorvane::load_capacity(image), c.capacity);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadCapacity,
    testing::Values(
        CapacityCase{"RegularFile", platform::FileKind::REGULAR, 5000, 1, 152807258},
        CapacityCase{"RegularFileLongerThanTheImage", platform::FileKind::REGULAR, 1ULL << 40, 1, 152807258},
        CapacityCase{"BlockDeviceOnPosix", platform::FileKind::DEVICE, 0, 1, 152807258},
        CapacityCase{"LargeDiskOf512ByteSectors", platform::FileKind::DEVICE, 1ULL << 40, 512, 152806912},
        CapacityCase{"LargeDiskOf4096ByteSectors", platform::FileKind::DEVICE, 1ULL << 40, 4096, 152805376},
        CapacityCase{"DiskOfUnknownLength", platform::FileKind::DEVICE, 0, 4096, 152805376},
        CapacityCase{"FloppyVolume", platform::FileKind::DEVICE, 1474560, 512, 1474560},
        CapacityCase{"VolumeOfExactlyTheImagesWholeSectors", platform::FileKind::DEVICE, 152806912, 512, 152806912}),
    [](const testing::TestParamInfo<CapacityCase>& row) { return std::string(row.param.name); });

}  // namespace sectors

}  // namespace
