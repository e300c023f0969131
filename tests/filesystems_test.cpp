// Which filesystems hold interrupts over the writes, by the magic number that
// statfs reports, and how an overlay mount's upper layer is read from the
// kernel's text about mounts. The numbers are written here as the kernel
// defines them, not taken from the table under test.
#include <gtest/gtest.h>

#include <cstdint>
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
