// Which filesystems hold interrupts over the writes, by the magic number that
// statfs reports, and how an overlay mount's upper layer is read from the
// kernel's text about mounts. The numbers are written here as the kernel
// defines them, not taken from the table under test.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/filesystems.h"

namespace {

using platform::FilesystemWrites;
using platform::UpperLayerFound;

struct MagicRow {
    const char* label;
    std::uint32_t magic;
    FilesystemWrites writes;
};

const char* shown(FilesystemWrites writes) {
    switch (writes) {
    case FilesystemWrites::STAY_LOCAL:
        return "local";
    case FilesystemWrites::MAY_WAIT:
        return "may wait";
    case FilesystemWrites::TO_UPPER_LAYER:
        return "its upper layer's";
    }
    return "?";
}

TEST(FilesystemWrites, FollowTheFilesystemsMagicNumber) {
    const MagicRow rows[] = {
        // A local disk or memory: held.
        {"ext2, ext3, ext4", 0xEF53, FilesystemWrites::STAY_LOCAL},
        {"XFS", 0x58465342, FilesystemWrites::STAY_LOCAL},
        {"Btrfs", 0x9123683E, FilesystemWrites::STAY_LOCAL},
        {"F2FS", 0xF2F52010, FilesystemWrites::STAY_LOCAL},
        {"FAT", 0x4D44, FilesystemWrites::STAY_LOCAL},
        {"exFAT", 0x2011BAB0, FilesystemWrites::STAY_LOCAL},
        {"NTFS through ntfs3", 0x7366746E, FilesystemWrites::STAY_LOCAL},
        {"NTFS through the old ntfs driver", 0x5346544E, FilesystemWrites::STAY_LOCAL},
        {"JFS", 0x3153464A, FilesystemWrites::STAY_LOCAL},
        {"ReiserFS", 0x52654973, FilesystemWrites::STAY_LOCAL},
        {"HFS+", 0x482B, FilesystemWrites::STAY_LOCAL},
        {"NILFS2", 0x3434, FilesystemWrites::STAY_LOCAL},
        {"bcachefs", 0xCA451A4E, FilesystemWrites::STAY_LOCAL},
        {"ZFS", 0x2FC12FC1, FilesystemWrites::STAY_LOCAL},
        {"UDF", 0x15013346, FilesystemWrites::STAY_LOCAL},
        {"UBIFS", 0x24051905, FilesystemWrites::STAY_LOCAL},
        {"tmpfs", 0x01021994, FilesystemWrites::STAY_LOCAL},
        {"ramfs", 0x858458F6, FilesystemWrites::STAY_LOCAL},
        // overlayfs: as its upper layer.
        {"overlayfs", 0x794C7630, FilesystemWrites::TO_UPPER_LAYER},
        // A server or a daemon: never held.
        {"FUSE (virtiofs, sshfs, ntfs-3g, exfat-fuse)", 0x65735546, FilesystemWrites::MAY_WAIT},
        {"NFS", 0x6969, FilesystemWrites::MAY_WAIT},
        {"SMB", 0x517B, FilesystemWrites::MAY_WAIT},
        {"CIFS", 0xFF534D42, FilesystemWrites::MAY_WAIT},
        {"SMB2", 0xFE534D42, FilesystemWrites::MAY_WAIT},
        {"9p", 0x01021997, FilesystemWrites::MAY_WAIT},
        {"Ceph", 0x00C36400, FilesystemWrites::MAY_WAIT},
        {"AFS", 0x5346414F, FilesystemWrites::MAY_WAIT},
        {"Coda", 0x73757245, FilesystemWrites::MAY_WAIT},
        // Not known: never held. Near misses of known numbers among them,
        // and NTFS' numbers with their bytes the other way round.
        {"none", 0, FilesystemWrites::MAY_WAIT},
        {"all bits", 0xFFFFFFFF, FilesystemWrites::MAY_WAIT},
        {"ext4's number plus one", 0xEF54, FilesystemWrites::MAY_WAIT},
        {"ext4's number in the upper half", 0xEF530000, FilesystemWrites::MAY_WAIT},
        {"ntfs3's bytes reversed", 0x6E746673, FilesystemWrites::MAY_WAIT},
        {"the old ntfs' bytes reversed", 0x4E544653, FilesystemWrites::MAY_WAIT},
        {"hugetlbfs, ramfs' neighbour", 0x958458F6, FilesystemWrites::MAY_WAIT},
    };
    for (const MagicRow& row : rows) {
        const FilesystemWrites writes = platform::filesystem_writes(row.magic);
        EXPECT_EQ(writes, row.writes) << row.label << " (0x" << std::hex << row.magic << ") was taken for "
                                      << shown(writes) << ", not " << shown(row.writes);
    }
}

// A line of /proc/self/mountinfo, the mount it is asked about, and what is
// found there.
struct MountLineRow {
    const char* label;
    std::string line;
    std::uint64_t mount_id;
    UpperLayerFound found;
    std::string upper;  // on FOUND
    std::size_t capacity = 4096;
};

const char* shown(UpperLayerFound found) {
    switch (found) {
    case UpperLayerFound::OTHER_MOUNT:
        return "another mount's line";
    case UpperLayerFound::FOUND:
        return "an upper layer";
    case UpperLayerFound::NOT_FOUND:
        return "no upper layer";
    }
    return "?";
}

TEST(FindUpperLayer, ReadsTheUpperLayerOfTheMountAsked) {
    const std::string docker =
        "1234 1000 0:123 / /var/lib/docker/overlay2/abc/merged rw,relatime shared:5 - overlay overlay "
        "rw,lowerdir=/var/lib/docker/overlay2/l/AAA:/var/lib/docker/overlay2/l/BBB,"
        "upperdir=/var/lib/docker/overlay2/abc/diff,workdir=/var/lib/docker/overlay2/abc/work";
    const MountLineRow rows[] = {
        {"Docker", docker, 1234, UpperLayerFound::FOUND, "/var/lib/docker/overlay2/abc/diff"},
        // Another mount's id, a prefix of the id asked for or the other way round.
        {"AnotherMount", docker, 1235, UpperLayerFound::OTHER_MOUNT, ""},
        {"IdAskedIsAPrefix", docker, 123, UpperLayerFound::OTHER_MOUNT, ""},
        {"LineIdIsAPrefix", "123 1000 0:1 / /m rw - overlay overlay rw,upperdir=/u,workdir=/w", 1234,
         UpperLayerFound::OTHER_MOUNT, ""},
        {"NotANumber", "x12 1000 0:1 / /m rw - overlay overlay rw,upperdir=/u,workdir=/w", 12,
         UpperLayerFound::OTHER_MOUNT, ""},
        {"EmptyLine", "", 0, UpperLayerFound::OTHER_MOUNT, ""},
        // No optional fields, and several.
        {"NoOptionalFields", "25 1 0:22 / /m rw - overlay overlay rw,lowerdir=/a,upperdir=/u,workdir=/w", 25,
         UpperLayerFound::FOUND, "/u"},
        {"OptionalFields",
         "25 1 0:22 / /m rw shared:1 master:2 propagate_from:3 unbindable - overlay overlay "
         "rw,lowerdir=/a,upperdir=/u,workdir=/w",
         25, UpperLayerFound::FOUND, "/u"},
        // The mount point, the root and the source with escaped spaces,
        // one of them a " - " that is no separator.
        {"EscapedMountPoint",
         "25 1 0:22 /sub\\040-\\040dir /mnt/my\\040-\\040merged rw - overlay my\\040overlay "
         "rw,lowerdir=/a,upperdir=/u,workdir=/w",
         25, UpperLayerFound::FOUND, "/u"},
        // The upper layer's own escapes: each of the characters the kernel
        // escapes, and a comma that would otherwise end the option.
        {"SpaceInUpperLayer", "7 1 0:2 / /m rw - overlay o rw,lowerdir=/a,upperdir=/my\\040upper,workdir=/w", 7,
         UpperLayerFound::FOUND, "/my upper"},
        {"CommaInUpperLayer", "7 1 0:2 / /m rw - overlay o rw,lowerdir=/a,upperdir=/a\\134\\054b,workdir=/w", 7,
         UpperLayerFound::FOUND, "/a,b"},
        {"TabAndNewlineInUpperLayer", "7 1 0:2 / /m rw - overlay o rw,upperdir=/t\\011n\\012e,workdir=/w", 7,
         UpperLayerFound::FOUND, "/t\tn\ne"},
        {"BackslashInUpperLayer", "7 1 0:2 / /m rw - overlay o rw,upperdir=/back\\134\\134slash,workdir=/w", 7,
         UpperLayerFound::FOUND, "/back\\slash"},
        // overlayfs takes a backslash to keep the character after it: ':' too.
        {"ColonEscapedForOverlayfs", "7 1 0:2 / /m rw - overlay o rw,upperdir=/x\\134:y,workdir=/w", 7,
         UpperLayerFound::FOUND, "/x:y"},
        {"EightBitBytes", "7 1 0:2 / /m rw - overlay o rw,upperdir=/\\345\\261\\244,workdir=/w", 7,
         UpperLayerFound::FOUND, "/\xE5\xB1\xA4"},
        // Lower layers before it: a list with ':', escaped commas and spaces,
        // and a path that reads as an upper layer's option.
        {"LowerLayerLooksLikeAnOption",
         "7 1 0:2 / /m rw - overlay o rw,lowerdir=/x\\054upperdir=/evil:/l\\040two,upperdir=/real,workdir=/w", 7,
         UpperLayerFound::FOUND, "/real"},
        {"LowerLayersOneAtATime",
         "7 1 0:2 / /m rw - overlay o rw,lowerdir+=/a,lowerdir+=/b,datadir+=/c,upperdir=/u,workdir=/w,"
         "redirect_dir=on,index=off,metacopy=off,xino=off",
         7, UpperLayerFound::FOUND, "/u"},
        {"UpperLayerLast", "7 1 0:2 / /m rw - overlay o rw,workdir=/w,upperdir=/last", 7, UpperLayerFound::FOUND,
         "/last"},
        // An option whose name only starts like it, or ends like it.
        {"LongerOptionName", "7 1 0:2 / /m rw - overlay o rw,upperdirx=/a,workdir=/w", 7,
         UpperLayerFound::NOT_FOUND, ""},
        {"ShorterOptionName", "7 1 0:2 / /m rw - overlay o rw,xupperdir=/a,workdir=/w", 7,
         UpperLayerFound::NOT_FOUND, ""},
        // An upperdir among the mount's own options is none of the filesystem's.
        {"OnlyAmongTheMountsOptions", "7 1 0:2 / /m rw,upperdir=/u - overlay o rw,lowerdir=/a", 7,
         UpperLayerFound::NOT_FOUND, ""},
        // A read-only overlay, with lower layers only.
        {"LowerLayersOnly", "7 1 0:2 / /m ro - overlay o ro,lowerdir=/a:/b", 7, UpperLayerFound::NOT_FOUND, ""},
        // Not an overlay.
        {"Ext4", "7 1 8:1 / / rw - ext4 /dev/sda1 rw,upperdir=/u", 7, UpperLayerFound::NOT_FOUND, ""},
        {"FuseOverlayfs", "7 1 0:5 / /m rw - fuse.fuse-overlayfs fuse-overlayfs rw,upperdir=/u", 7,
         UpperLayerFound::NOT_FOUND, ""},
        // Paths that cannot be found again, or read.
        {"RelativeUpperLayer", "7 1 0:2 / /m rw - overlay o rw,upperdir=upper,workdir=/w", 7,
         UpperLayerFound::NOT_FOUND, ""},
        {"EmptyUpperLayer", "7 1 0:2 / /m rw - overlay o rw,upperdir=,workdir=/w", 7, UpperLayerFound::NOT_FOUND,
         ""},
        {"ShortEscape", "7 1 0:2 / /m rw - overlay o rw,upperdir=/a\\04", 7, UpperLayerFound::NOT_FOUND, ""},
        {"EscapeNotOctal", "7 1 0:2 / /m rw - overlay o rw,upperdir=/a\\089,workdir=/w", 7,
         UpperLayerFound::NOT_FOUND, ""},
        {"EscapeBeyondAByte", "7 1 0:2 / /m rw - overlay o rw,upperdir=/a\\400,workdir=/w", 7,
         UpperLayerFound::NOT_FOUND, ""},
        {"NulByte", "7 1 0:2 / /m rw - overlay o rw,upperdir=/a\\000b,workdir=/w", 7, UpperLayerFound::NOT_FOUND,
         ""},
        {"OverlayfsBackslashAtTheEnd", "7 1 0:2 / /m rw - overlay o rw,upperdir=/a\\134,workdir=/w", 7,
         UpperLayerFound::NOT_FOUND, ""},
        // The path and its NUL in exactly the room given, and one byte more.
        {"JustFits", "7 1 0:2 / /m rw - overlay o rw,upperdir=/1234567,workdir=/w", 7, UpperLayerFound::FOUND,
         "/1234567", 9},
        {"OneByteTooLong", "7 1 0:2 / /m rw - overlay o rw,upperdir=/12345678,workdir=/w", 7,
         UpperLayerFound::NOT_FOUND, "", 9},
        {"EscapedJustFits", "7 1 0:2 / /m rw - overlay o rw,upperdir=/a\\040b,workdir=/w", 7, UpperLayerFound::FOUND,
         "/a b", 5},
        // Lines cut short.
        {"NoSeparator", "7 1 0:2 / /m rw overlay o rw,upperdir=/u", 7, UpperLayerFound::NOT_FOUND, ""},
        {"NoSuperOptions", "7 1 0:2 / /m rw - overlay o", 7, UpperLayerFound::NOT_FOUND, ""},
        {"IdOnly", "7", 7, UpperLayerFound::NOT_FOUND, ""},
    };
    for (const MountLineRow& row : rows) {
        std::string upper(row.capacity + 8, '#');
        const UpperLayerFound found =
            platform::find_upper_layer(row.line.data(), row.line.size(), row.mount_id, upper.data(), row.capacity);
        EXPECT_EQ(found, row.found) << row.label << ": found " << shown(found) << ", not " << shown(row.found);
        if (found == UpperLayerFound::FOUND && row.found == UpperLayerFound::FOUND) {
            EXPECT_EQ(std::string(upper.c_str()), row.upper) << row.label;
        }
        EXPECT_EQ(upper.substr(row.capacity), std::string(8, '#')) << row.label << ": written past the room given";
    }
}

// The line is read by its size alone: nothing past it counts, even when what
// follows would complete an option.
TEST(FindUpperLayer, ReadsNoFurtherThanTheLineSize) {
    const std::string text = "7 1 0:2 / /m rw - overlay o rw,upperdir=/u,workdir=/w\n8 1 0:3 / /n rw";
    const std::size_t cut = text.find("upperdir=") + 5;  // "upper"
    char upper[64];
    EXPECT_EQ(platform::find_upper_layer(text.data(), cut, 7, upper, sizeof upper), UpperLayerFound::NOT_FOUND);
    const std::size_t first_line = text.find('\n');
    ASSERT_EQ(platform::find_upper_layer(text.data(), first_line, 7, upper, sizeof upper), UpperLayerFound::FOUND);
    EXPECT_STREQ(upper, "/u");
}

// The whole table, as /proc/self/mountinfo gives it, scanned in pieces of
// every size: the mount's line is found among others whatever the lengths of
// the lines before it and of its own, whose lower layers come before the
// upper one, and however the pieces cut it.
std::string overlay_line(std::uint64_t id, const std::string& lower_layers, const std::string& tail) {
    return std::to_string(id) + " 1 0:44 / /merged rw,relatime - overlay overlay rw," + lower_layers +
           "upperdir=/layers/my\\040upper,workdir=/layers/work" + tail;
}

// `count` lower layers, each with a name of `name_size` bytes, as the kernel
// shows layers given one at a time.
std::string lower_layers(int count, std::size_t name_size) {
    std::string layers;
    for (int layer = 0; layer < count; ++layer) {
        layers += "lowerdir+=/layers/" + std::to_string(layer) + "-" + std::string(name_size, 'n') + ",";
    }
    return layers;
}

struct TableRow {
    const char* label;
    std::string table;
    std::uint64_t mount_id;
    UpperLayerFound found;  // FOUND or NOT_FOUND
    bool own_filesystem_id;
};

// Scans `table` in pieces of `piece` bytes, as the platform reads it.
UpperLayerFound scan_in_pieces(const std::string& table, std::size_t piece, std::uint64_t mount_id, char* upper,
                               std::size_t capacity, bool& own_filesystem_id) {
    platform::MountTableScan scan;
    platform::start_mount_table_scan(scan, mount_id, upper, capacity);
    for (std::size_t at = 0; at < table.size(); at += piece) {
        const std::size_t size = table.size() - at < piece ? table.size() - at : piece;
        if (platform::scan_mount_table(scan, table.data() + at, size)) {
            break;
        }
    }
    own_filesystem_id = scan.own_filesystem_id;
    return platform::end_mount_table_scan(scan);
}

TEST(MountTableScan, FindsTheMountsLineInPiecesOfAnySize) {
    const std::string root = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
    // Another mount's line longer than any buffer a reader would keep for a line.
    const std::string long_other = "23 22 0:40 / /" + std::string(70 * 1024, 'd') + " rw - tmpfs tmpfs rw\n";
    const TableRow rows[] = {
        {"AmongOthers", root + overlay_line(44, "lowerdir=/a:/b,", ",uuid=on\n") + "45 22 0:45 / /x rw - tmpfs t rw\n",
         44, UpperLayerFound::FOUND, true},
        {"LastLineWithoutItsEnd", root + overlay_line(44, "lowerdir=/a,", ""), 44, UpperLayerFound::FOUND, false},
        {"AfterALongLineOfAnotherMount", root + long_other + overlay_line(44, "", ",uuid=null\n"), 44,
         UpperLayerFound::FOUND, false},
        // A line over a page, and one over 64 KiB (330 lower layers with long
        // names), each with its upper layer after its lower layers.
        {"LineOf5KiB", root + overlay_line(44, lower_layers(22, 220), ",uuid=on\n"), 44, UpperLayerFound::FOUND,
         true},
        {"LineOver64KiB", root + overlay_line(44, lower_layers(330, 200), ",uuid=on\n"), 44,
         UpperLayerFound::FOUND, true},
        // A mount point longer than a page, before the separator.
        {"LongMountPoint",
         root + "44 1 0:44 / /" + std::string(5 * 1024, 'm') +
             " rw - overlay o rw,lowerdir=/a,upperdir=/layers/my\\040upper,workdir=/w\n",
         44, UpperLayerFound::FOUND, false},
        // uuid=off, or a kernel that shows no uuid: statfs gives the upper
        // layer's id.
        {"UuidOff", overlay_line(44, "", ",uuid=off\n"), 44, UpperLayerFound::FOUND, false},
        {"UuidAuto", overlay_line(44, "", ",uuid=auto\n"), 44, UpperLayerFound::FOUND, true},
        {"UuidLongerThanOn", overlay_line(44, "", ",uuid=onwards\n"), 44, UpperLayerFound::FOUND, false},
        // A line whose id only ends like the one asked for, and none at all.
        {"IdEndsLikeIt", root + overlay_line(144, "", "\n"), 44, UpperLayerFound::NOT_FOUND, false},
        {"NoSuchMount", root + long_other, 44, UpperLayerFound::NOT_FOUND, false},
        {"EmptyTable", "", 44, UpperLayerFound::NOT_FOUND, false},
        // The mount's line with no upper layer ends the scan: a later line of
        // the same id (none such exists) would not count.
        {"ReadOnlyOverlayFirst",
         "44 1 0:44 / /m ro - overlay o ro,lowerdir=/a:/b\n" + overlay_line(44, "", ",uuid=on\n"), 44,
         UpperLayerFound::NOT_FOUND, false},
    };
    for (const TableRow& row : rows) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{64},
                                  std::size_t{4093}, std::size_t{4096}, std::size_t{65536}, row.table.size() + 1}) {
            char upper[4096];
            std::memset(upper, '#', sizeof upper);
            bool own_id = !row.own_filesystem_id;
            const UpperLayerFound found = scan_in_pieces(row.table, piece, row.mount_id, upper, sizeof upper, own_id);
            EXPECT_EQ(found, row.found) << row.label << " in pieces of " << piece << ": found " << shown(found)
                                        << ", not " << shown(row.found);
            if (found == UpperLayerFound::FOUND && row.found == UpperLayerFound::FOUND) {
                EXPECT_STREQ(upper, "/layers/my upper") << row.label << " in pieces of " << piece;
                EXPECT_EQ(own_id, row.own_filesystem_id) << row.label << " in pieces of " << piece;
            }
        }
    }
}

// Every line of the single-line table, cut into two pieces at every byte,
// reads as the line whole.
TEST(MountTableScan, EveryCutOfALineReadsAsTheLineWhole) {
    const std::string line = "7 1 0:2 / /mnt/my\\040-\\040merged rw shared:1 - overlay o "
                             "rw,lowerdir=/x\\054upperdir=/evil,upperdir=/a\\134\\054b\\040c\\134\\134d,workdir=/w,uuid=on";
    for (std::size_t cut = 0; cut <= line.size(); ++cut) {
        platform::MountTableScan scan;
        char upper[64];
        platform::start_mount_table_scan(scan, 7, upper, sizeof upper);
        platform::scan_mount_table(scan, line.data(), cut);
        platform::scan_mount_table(scan, line.data() + cut, line.size() - cut);
        ASSERT_EQ(platform::end_mount_table_scan(scan), UpperLayerFound::FOUND) << "cut at " << cut;
        EXPECT_STREQ(upper, "/a,b c\\d") << "cut at " << cut;
        EXPECT_TRUE(scan.own_filesystem_id) << "cut at " << cut;
    }
}

// Whether a folder lies on the filesystem that an overlay reports of the one
// it writes to. The figures here are those that statfs gave on this kernel:
// an overlay over tmpfs with uuid=on (its own id), and the folder then on
// the same tmpfs, on the ext4 below it, or on FUSE, which gives no figures.
TEST(SameFilesystem, TakesTheFiguresThatStayAndTheIdWhereTheOverlayShowsNoneOfItsOwn) {
    using platform::FilesystemFigures;
    const FilesystemFigures tmpfs{4096, 4096, 3084758, 0xb5681afbd9e1f382};
    const FilesystemFigures overlay_own_id{4096, 4096, 3084758, 0x6f8cb36b952b4ae4};
    const FilesystemFigures ext4{1024, 25844, 8192, 0xe7cdd7ed48d43535};
    const FilesystemFigures fuse{512, 0, 0, 0};
    struct Row {
        const char* label;
        FilesystemFigures overlay;
        FilesystemFigures folder;
        bool own_id;
        bool same;
    };
    const Row rows[] = {
        {"SameTmpfsOwnId", overlay_own_id, tmpfs, true, true},
        {"SameTmpfsItsId", tmpfs, tmpfs, false, true},
        {"IdDiffersWithoutOneOfItsOwn", overlay_own_id, tmpfs, false, false},
        {"FuseWrittenToExt4Found", fuse, ext4, true, false},
        {"FuseWrittenToExt4FoundNoOwnId", fuse, ext4, false, false},
        {"SameFuse", fuse, fuse, false, true},
        {"BlockSizeDiffers", tmpfs, {1024, 4096, 3084758, tmpfs.id}, false, false},
        {"BlocksDiffer", tmpfs, {4096, 4097, 3084758, tmpfs.id}, true, false},
        {"FilesDiffer", tmpfs, {4096, 4096, 3084757, tmpfs.id}, true, false},
        // FUSE's figures with a filesystem of the same size that gives an id.
        {"IdOnlyInTheFolder", fuse, {512, 0, 0, 1}, false, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(platform::same_filesystem(row.overlay, row.folder, row.own_id), row.same) << row.label;
    }
}

struct FdinfoRow {
    const char* label;
    std::string text;
    bool found;
    std::uint64_t mount_id;
};

TEST(FindMountId, ReadsTheMountIdLine) {
    const FdinfoRow rows[] = {
        {"RegularFile", "pos:\t0\nflags:\t0100002\nmnt_id:\t29\nino:\t1234\n", true, 29},
        {"WithLocks",
         "pos:\t4096\nflags:\t02100002\nmnt_id:\t1563\nino:\t77\nlock:\t1: OFDLCK  ADVISORY  READ -1 00:2d:77 "
         "9223372036854775806 9223372036854775806\n",
         true, 1563},
        {"LastLineWithoutItsEnd", "pos:\t0\nflags:\t02\nmnt_id:\t7", true, 7},
        {"SpaceInsteadOfTab", "mnt_id: 8\n", true, 8},
        {"LargestId", "mnt_id:\t18446744073709551615\n", true, UINT64_MAX},
        {"Missing", "pos:\t0\nflags:\t02\nino:\t1\n", false, 0},
        {"Empty", "", false, 0},
        {"NoDigits", "mnt_id:\t\n", false, 0},
        {"NotANumber", "mnt_id:\tx9\n", false, 0},
        {"TrailingText", "mnt_id:\t9x\n", false, 0},
        {"Overflow", "mnt_id:\t18446744073709551616\n", false, 0},
        // Only a line of its own that starts with the key.
        {"KeyInsideALine", "pos:\t0 mnt_id:\t5\n", false, 0},
        {"LongerKey", "xmnt_id:\t5\nmnt_id:\t6\n", true, 6},
    };
    for (const FdinfoRow& row : rows) {
        std::uint64_t mount_id = 0;
        const bool found = platform::find_mount_id(row.text.data(), row.text.size(), mount_id);
        EXPECT_EQ(found, row.found) << row.label;
        if (found && row.found) {
            EXPECT_EQ(mount_id, row.mount_id) << row.label;
        }
    }
}

}  // namespace
