// Which filesystems hold files that the kernel makes up on each read, and
// which of their files a rewrite gives the whole image from offset 0: a file
// that reports a size it does not hold (a sysfs text attribute reports a
// page, a /proc file 0) takes each write as a new value whatever its offset;
// one that holds exactly its reported size (a PCI device's configuration
// space, an EEPROM) keeps the write of the named bytes alone.
#include <gtest/gtest.h>

#include <cstdint>

#include "image/file_image.h"
#include "platform/filesystems.h"

namespace {

// Magic numbers as statfs reports them.
constexpr std::uint32_t SYSFS = 0x62656572;
constexpr std::uint32_t PROCFS = 0x9FA0;
constexpr std::uint32_t DEBUGFS = 0x64626720;
constexpr std::uint32_t TRACEFS = 0x74726163;
constexpr std::uint32_t CONFIGFS = 0x62656570;
constexpr std::uint32_t SECURITYFS = 0x73636673;
constexpr std::uint32_t CGROUP = 0x27E0EB;
constexpr std::uint32_t CGROUP2 = 0x63677270;
constexpr std::uint32_t BPF = 0xCAFE4A11;
constexpr std::uint32_t EFIVARFS = 0xDE5E81E4;
constexpr std::uint32_t TMPFS = 0x01021994;
constexpr std::uint32_t RAMFS = 0x858458F6;
constexpr std::uint32_t EXT4 = 0xEF53;
constexpr std::uint32_t XFS = 0x58465342;
constexpr std::uint32_t FUSE = 0x65735546;
constexpr std::uint32_t OVERLAYFS = 0x794C7630;
constexpr std::uint32_t NFS = 0x6969;
constexpr std::uint32_t DEVTMPFS_AS_TMPFS = TMPFS;  // where device nodes lie
// procfs's number with a bit set above its low 16: a check that narrowed
// the type would take it for procfs.
constexpr std::uint32_t PROCFS_WITH_HIGH_BIT = 0x10009FA0;
constexpr std::uint32_t UNKNOWN = 0;  // fstatfs failed

constexpr std::uint64_t CAPACITY = quorvane::IMAGE_CAPACITY;
constexpr std::uint64_t PAGE = 4096;

// What each filesystem does with a rewrite, stated for the two kinds of file
// that SIZES below tells apart: one whose load differs from the size it
// reports, and one whose load holds it.
struct FilesystemRow {
    const char* name;
    std::uint32_t type;
    bool generated;
    bool whole_where_the_load_differs;  // given the whole image from offset 0
    bool whole_where_the_load_holds;
};

const FilesystemRow FILESYSTEMS[] = {
    // name, magic number, generated, whole where the load differs, whole where it holds
    {"sysfs", SYSFS, true, true, false},
    {"procfs", PROCFS, true, true, false},
    {"debugfs", DEBUGFS, true, true, false},
    {"tracefs", TRACEFS, true, true, false},
    {"configfs", CONFIGFS, true, true, false},
    {"securityfs", SECURITYFS, true, true, false},
    {"cgroup", CGROUP, true, true, false},
    {"cgroup2", CGROUP2, true, true, false},
    {"bpf", BPF, true, true, false},
    // Every write to efivarfs is the whole variable.
    {"efivarfs", EFIVARFS, true, true, true},
    // Real files, kept in memory or on a disk or by a server.
    {"tmpfs", TMPFS, false, false, false},
    {"devtmpfs", DEVTMPFS_AS_TMPFS, false, false, false},
    {"ramfs", RAMFS, false, false, false},
    {"ext4", EXT4, false, false, false},
    {"xfs", XFS, false, false, false},
    {"fuse", FUSE, false, false, false},
    {"overlayfs", OVERLAYFS, false, false, false},
    {"nfs", NFS, false, false, false},
    {"procfs with a high bit", PROCFS_WITH_HIGH_BIT, false, false, false},
    {"unknown", UNKNOWN, false, false, false},
};

TEST(HoldsGeneratedFiles, NamesThePseudoFilesystemsAndNoOther) {
    for (const FilesystemRow& row : FILESYSTEMS) {
        EXPECT_EQ(platform::holds_generated_files(row.type), row.generated) << row.name;
    }
}

// One file's sizes: what it reports and what its load gave.
struct SizeRow {
    const char* shape;
    std::uint64_t reported;
    std::uint64_t loaded;
    std::uint64_t capacity;
    bool differs;  // the load does not hold the reported size
};

const SizeRow SIZES[] = {
    // Text attributes of sysfs report a page and hold a line.
    {"a text attribute (2560\\n in a page)", PAGE, 5, CAPACITY, true},
    {"a text attribute that fills all but a byte of its page", PAGE, PAGE - 1, CAPACITY, true},
    // Most of /proc reports 0.
    {"a /proc file (0 reported)", 0, 125, CAPACITY, true},
    {"a /proc file of one byte", 0, 1, CAPACITY, true},
    // Binary attributes hold what they report.
    {"a PCI configuration space", 256, 256, CAPACITY, false},
    {"an extended PCI configuration space", PAGE, PAGE, CAPACITY, false},
    {"an EEPROM of 8 KiB", 8192, 8192, CAPACITY, false},
    // A byte either way is a difference.
    {"one byte short of its size", 256, 255, CAPACITY, true},
    {"one byte past its size", 256, 257, CAPACITY, true},
    {"nothing loaded of a reported size", 256, 0, CAPACITY, true},
    // A file larger than the image: it holds its size as far as the image
    // reaches when the load filled the image.
    {"larger than the image, loaded to the capacity", 5000, 1000, 1000, false},
    {"larger than the image, loaded a byte short of the capacity", 5000, 999, 1000, true},
    {"exactly the capacity", 1000, 1000, 1000, false},
    {"reporting 0 and filling the image", 0, 1000, 1000, true},
    {"the largest reported size, loaded to the capacity", UINT64_MAX, CAPACITY, CAPACITY, false},
};

TEST(WritesWholeFromStart, EachFilesystemAgainstEachShape) {
    for (const FilesystemRow& fs : FILESYSTEMS) {
        for (const SizeRow& size : SIZES) {
            const bool whole = size.differs ? fs.whole_where_the_load_differs : fs.whole_where_the_load_holds;
            EXPECT_EQ(platform::writes_whole_from_start(fs.type, size.reported, size.loaded, size.capacity), whole)
                << fs.name << ", " << size.shape << ": reported " << size.reported << ", loaded " << size.loaded
                << ", capacity " << size.capacity;
        }
    }
}

}  // namespace
