// Runs of the tool on one file at the same time. Each run holds a lock on the
// file from the load's open to its end, so a second run refuses at once
// instead of writing back an image without the first one's patch; nothing
// waits, and a run killed outright leaves no lock behind. A disk that the
// system is using is refused at its open. The rows that need no Linux device
// run the Windows build under Wine as well.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tool_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace harness;

constexpr int POSIX_EWOULDBLOCK = EWOULDBLOCK;
constexpr int WIN_ERROR_LOCK_VIOLATION = 33;

int lock_held_code() {
    return system_code(POSIX_EWOULDBLOCK, WIN_ERROR_LOCK_VIOLATION);
}

std::string loaded_messages(const std::string& name) {
    return expect::allocating() + expect::reading(name) + expect::applying();
}

class Lock : public testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);  // the test writes into pipes whose reader may be gone
        original = distinct_bytes(4096);
        scratch.write("t.bin", original);
    }

    Scratch scratch;
    std::string original;
};

// A run waiting for its patch lines holds the file: a second run refuses at
// once, before it reads, and writes nothing; the first then ends normally.
TEST_F(Lock, SecondRunRefusesAtOnceWhileTheFirstWaitsForItsPatchLines) {
    HeldRun first = scratch.start_held("t.bin");
    ToolResult second = scratch.run({{"t.bin"}, "00000000:11\n"});
    EXPECT_EQ(second.err, expect::allocating() + expect::open_failed("t.bin", lock_held_code()));
    EXPECT_EQ(second.out, expect::nothing_rewritten() + expect::abnormal_end());
    EXPECT_EQ(second.exit_status, 1);
    EXPECT_TRUE(same_bytes(scratch.read("t.bin"), original)) << "the refused run wrote to the file";

    ToolResult r = scratch.feed_and_finish(first, "00000001:22\n");
    EXPECT_EQ(r.err, loaded_messages("t.bin") + expect::rewrite_count(1) + expect::writing("t.bin"));
    EXPECT_EQ(r.out, expect::normal_end());
    EXPECT_EQ(r.exit_status, 0);
    std::string patched = original;
    patched[1] = '\x22';
    EXPECT_TRUE(same_bytes(scratch.read("t.bin"), patched));

    // Once the first run has ended, the file is free again.
    ToolResult again = scratch.run({{"t.bin"}, "00000000:11\n"});
    EXPECT_EQ(again.exit_status, 0) << again.err;
    patched[0] = '\x11';
    EXPECT_TRUE(same_bytes(scratch.read("t.bin"), patched));
}

// The system releases the lock of a run that is killed outright, so the next
// run is not locked out by a run that no longer exists.
TEST_F(Lock, RunKilledWhileHoldingTheFileLeavesNoLockBehind) {
    HeldRun first = scratch.start_held("t.bin");
    ASSERT_EQ(kill(first.tool.pid, SIGKILL), 0);
    ToolResult killed = scratch.finish(first.tool);
    close(first.feed);
    ASSERT_EQ(killed.signal, SIGKILL);

    ToolResult next = scratch.run({{"t.bin"}, "00000000:11\n"});
    EXPECT_EQ(next.err, loaded_messages("t.bin") + expect::rewrite_count(1) + expect::writing("t.bin"));
    EXPECT_EQ(next.exit_status, 0);
    std::string patched = original;
    patched[0] = '\x11';
    EXPECT_TRUE(same_bytes(scratch.read("t.bin"), patched));
}

// Another program that keeps the file open, reads it and writes it, does not
// stand in a run's way: the lock binds only runs of this tool.
TEST_F(Lock, OtherProgramsStillReadAndWriteTheFileWhileARunHoldsIt) {
    HeldRun first = scratch.start_held("t.bin");
    int fd = open(scratch.path("t.bin").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char byte = 0;
    EXPECT_EQ(pread(fd, &byte, 1, 5), 1) << "a read by another program failed while a run held the file";
    EXPECT_EQ(byte, original[5]);
    close(fd);
    ToolResult r = scratch.feed_and_finish(first, "00000001:22\n");
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

// Many runs on one file started together, each patching its own offset: a
// run refused by the lock is the usual case; none may end normally while its
// byte is lost. (On a filesystem with fine times the version check alone
// would catch most; the fault filesystem's row shows the lock on coarse ones.)
TEST_F(Lock, ManyRunsAtOnceLoseNoPatch) {
    const bool slow = tool_is_windows() || std::getenv("QUORVANE_TOOL_WRAPPER") != nullptr;
    const int runs = slow ? 6 : 12;
    const int rounds = slow ? 3 : 10;
    expect_no_lost_patch(scratch, scratch.path("t.bin"), runs, rounds,
                         [](const std::string& input) { return ToolRun{{"t.bin"}, input}; });
}

// Filesystems that keep no such locks answer the lock with an error of their
// own: ENOLCK where the lock manager is missing or out of room, EINVAL where
// the filesystem has no locks at all, EBADF on NFS, where the lock becomes a
// record lock that a file open for reading cannot take. The run goes on
// without the lock, as it would on any filesystem before. strace makes the
// kernel answer so; only "held by another" refuses.
class LockNotKept : public Lock, public testing::WithParamInterface<int> {};

TEST_P(LockNotKept, RunGoesOnWithoutTheLock) {
    if (tool_is_windows()) {
        GTEST_SKIP() << "strace traces Linux programs only";
    }
    if (QUORVANE_UNDER_EMULATION != 0) {
        GTEST_SKIP() << "under emulation strace would fail the emulator's own calls, not the tool's";
    }
    if (QUORVANE_UNDER_SANITIZER != 0) {
        GTEST_SKIP() << "the sanitizer's leak check cannot run under strace (ptrace)";
    }
    if (std::system("strace -qq -o /dev/null true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "strace is missing or cannot trace a child here (Debian strace)";
    }
    const int code = GetParam();
    ToolRun run{{"t.bin"}, "00000000:11\n"};
    run.wrapper = {"strace", "-qq", "-o", "/dev/null", "-e", "trace=flock",
                   "-e", std::string("inject=flock:error=") + strerrorname_np(code), "--"};
    ToolResult r = scratch.run(run);
    EXPECT_EQ(r.err, loaded_messages("t.bin") + expect::rewrite_count(1) + expect::writing("t.bin"));
    EXPECT_EQ(r.out, expect::normal_end());
    EXPECT_EQ(r.exit_status, 0);
    std::string patched = original;
    patched[0] = '\x11';
    EXPECT_TRUE(same_bytes(scratch.read("t.bin"), patched));
}

INSTANTIATE_TEST_SUITE_P(Codes, LockNotKept, testing::Values(ENOLCK, EINVAL, EBADF),
                         [](const testing::TestParamInfo<int>& row) { return std::string(strerrorname_np(row.param)); });

// ---------------------------------------------------------------------------
// Disks. Patching a partition table or a boot sector is a real use; patching
// a disk that a mounted filesystem is using would undo the filesystem's own
// writes, made between the load and the rewrite. Linux refuses the tool's
// open with EBUSY while the disk is in use; a loop device stands in for a disk.

class Disk : public testing::Test {
protected:
    void SetUp() override {
        if (tool_is_windows()) {
            GTEST_SKIP() << "a loop device is a Linux disk; Windows itself refuses writes to a mounted volume";
        }
        if (geteuid() != 0) {
            GTEST_SKIP() << "attaching a loop device needs root";
        }
        image = scratch.dir() + "/disk.img";
        write_file(image, "");
        fs::resize_file(image, 16 << 20);
        device = attach("");
        if (device.empty()) {
            GTEST_SKIP() << "no loop device can be attached here (no /dev/loop-control, or not permitted)";
        }
    }

    // Attaches the image as a loop device with losetup's `options`, and
    // returns the device's name, or nothing if that fails.
    std::string attach(const std::string& options) {
        const std::string command = "losetup --find --show " + options + " " + image + " 2>/dev/null";
        std::FILE* out = popen(command.c_str(), "r");
        if (out == nullptr) {
            return "";
        }
        char buffer[128] = {};
        const bool got = std::fgets(buffer, sizeof buffer, out) != nullptr;
        const int status = pclose(out);
        std::string name = got && status == 0 ? buffer : "";
        name.erase(name.find_last_not_of('\n') + 1);
        return name;
    }

    // Makes an ext4 filesystem on `disk` and mounts it on a scratch folder.
    // Returns why that cannot be done here, or nothing once it is mounted.
    std::string mount_filesystem(const std::string& disk) {
        if (std::system(("mkfs.ext4 -q -F " + disk + " >/dev/null 2>&1").c_str()) != 0) {
            return "mkfs.ext4 (Debian e2fsprogs) is missing or failed";
        }
        mount_point = scratch.dir() + "/mnt";
        fs::create_directories(mount_point);
        if (mount(disk.c_str(), mount_point.c_str(), "ext4", 0, nullptr) != 0) {
            return std::string("mounting ext4 from a loop device is not permitted here: ") + std::strerror(errno);
        }
        mounted = mount_point;
        return "";
    }

    void unmount() {
        ASSERT_EQ(umount2(mounted.c_str(), 0), 0);
        mounted.clear();
    }

    void TearDown() override {
        if (!mounted.empty()) {
            umount2(mounted.c_str(), MNT_DETACH);
        }
        if (!device.empty()) {
            static_cast<void>(std::system(("losetup --detach " + device + " 2>/dev/null").c_str()));
        }
    }

    Scratch scratch;
    std::string image;
    std::string device;
    std::string mount_point;
    std::string mounted;  // while something is mounted on mount_point
};

TEST_F(Disk, UnusedDiskIsPatched) {
    ToolResult r = scratch.run({{device}, "000001FE:55\n000001FF:AA\n"});
    EXPECT_EQ(r.err, loaded_messages(device) + expect::rewrite_count(2) + expect::writing(device));
    EXPECT_EQ(r.out, expect::normal_end());
    EXPECT_EQ(r.exit_status, 0);
    std::string now = read_file(image);
    ASSERT_EQ(now.size(), std::size_t{16} << 20);
    EXPECT_EQ(now.substr(0x1FE, 2), "\x55\xAA");
    EXPECT_EQ(now.find_first_not_of('\0'), std::size_t{0x1FE}) << "a byte other than the patched ones changed";
}

TEST_F(Disk, DiskWithAMountedFilesystemIsRefusedAtItsOpen) {
    if (const std::string why = mount_filesystem(device); !why.empty()) {
        GTEST_SKIP() << why;
    }

    ToolResult r = scratch.run({{device}, "00000000:41\n"});
    EXPECT_EQ(r.err, expect::allocating() + expect::open_failed(device, EBUSY));
    EXPECT_EQ(r.out, expect::nothing_rewritten() + expect::abnormal_end());
    EXPECT_EQ(r.exit_status, 1);

    // The filesystem writes to the disk itself, but never to its first 1024
    // bytes, where the patch would have gone.
    unmount();
    EXPECT_EQ(read_file(image).substr(0, 1024), std::string(1024, '\0')) << "the tool wrote to a disk in use";
}

// While a run holds a disk, the system cannot start using it: a mount tried
// between the load and the rewrite fails, so the rewrite cannot undo it.
TEST_F(Disk, MountIsRefusedWhileARunHoldsTheDisk) {
    if (const std::string why = mount_filesystem(device); !why.empty()) {
        GTEST_SKIP() << why;
    }
    unmount();

    HeldRun held = scratch.start_held(device);
    const int refused = mount(device.c_str(), mount_point.c_str(), "ext4", 0, nullptr) == 0 ? 0 : errno;
    if (refused == 0) {
        mounted = mount_point;
    }
    EXPECT_EQ(refused, EBUSY) << "a filesystem was mounted on a disk that a run holds";
    ToolResult r = scratch.feed_and_finish(held, "00000000:41\n");
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

// A filesystem mounted on a partition uses the whole disk too: the kernel
// refuses to claim the disk while any of its partitions is claimed.
TEST_F(Disk, DiskWithAMountedPartitionIsRefusedAtItsOpen) {
    // One partition from sector 2048 to the end, in a classic partition table.
    std::string table(512, '\0');
    const unsigned start = 2048;
    const unsigned sectors = (16u << 20) / 512 - start;
    table[0x1BE + 4] = '\x83';
    for (int i = 0; i < 4; ++i) {
        table[static_cast<std::size_t>(0x1BE + 8 + i)] = static_cast<char>((start >> (8 * i)) & 0xFF);
        table[static_cast<std::size_t>(0x1BE + 12 + i)] = static_cast<char>((sectors >> (8 * i)) & 0xFF);
    }
    table[0x1FE] = '\x55';
    table[0x1FF] = '\xAA';
    {
        int fd = open(device.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, table.data(), table.size(), 0), static_cast<ssize_t>(table.size()));
        close(fd);
    }
    static_cast<void>(std::system(("losetup --detach " + device + " 2>/dev/null").c_str()));
    device = attach("--partscan");
    ASSERT_FALSE(device.empty()) << "the loop device could not be attached again with its partitions";

    // Without udev the kernel's partition gets no node in /dev: make one from
    // the numbers the kernel gives it.
    const std::string base = fs::path(device).filename().string();
    std::string numbers;
    try {
        numbers = read_file("/sys/block/" + base + "/" + base + "p1/dev");
    } catch (const std::runtime_error&) {
        GTEST_SKIP() << "this kernel made no partition of the loop device (it reads no partition tables)";
    }
    unsigned major_number = 0;
    unsigned minor_number = 0;
    ASSERT_EQ(std::sscanf(numbers.c_str(), "%u:%u", &major_number, &minor_number), 2);
    const std::string partition = scratch.dir() + "/part1";
    ASSERT_EQ(mknod(partition.c_str(), S_IFBLK | 0600, makedev(major_number, minor_number)), 0);
    if (const std::string why = mount_filesystem(partition); !why.empty()) {
        GTEST_SKIP() << why;
    }

    ToolResult r = scratch.run({{device}, "00000000:41\n"});
    EXPECT_EQ(r.err, expect::allocating() + expect::open_failed(device, EBUSY));
    EXPECT_EQ(r.exit_status, 1);
}

}  // namespace
