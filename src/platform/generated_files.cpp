// The filesystems of generated files, by the magic numbers that statfs
// reports (Linux's <linux/magic.h>), kept apart from the calls that read them
// so that the decision is tested as a table.
#include "platform/generated_files.h"

namespace platform {

namespace {

constexpr std::uint32_t EFIVARFS = 0xDE5E81E4;

constexpr std::uint32_t GENERATED_FILESYSTEMS[] = {
    0x62656572,  // sysfs
    0x9FA0,      // procfs
    0x64626720,  // debugfs
    0x74726163,  // tracefs
    0x62656570,  // configfs
    0x73636673,  // securityfs
    0x0027E0EB,  // cgroup
    0x63677270,  // cgroup2
    0xCAFE4A11,  // bpf
    EFIVARFS,
};

}  // namespace

bool holds_generated_files(std::uint32_t filesystem_type) {
    for (std::uint32_t generated : GENERATED_FILESYSTEMS) {
        if (filesystem_type == generated) {
            return true;
        }
    }
    return false;
}

bool writes_whole_from_start(std::uint32_t filesystem_type, std::uint64_t reported_size,
                             std::uint64_t loaded_length, std::uint64_t capacity) {
    if (!holds_generated_files(filesystem_type)) {
        return false;
    }
    if (filesystem_type == EFIVARFS) {
        return true;
    }
    const std::uint64_t reported_within_image = reported_size < capacity ? reported_size : capacity;
    return loaded_length != reported_within_image;
}

}  // namespace platform
