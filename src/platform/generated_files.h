// Which files the kernel makes up on each read instead of storing them, and
// how such a file takes a rewrite: plain functions over the filesystem's
// magic number and two sizes, with no OS call.
#pragma once

#include <cstdint>

namespace platform {

// Whether a filesystem holds files that no disk or memory keeps: sysfs,
// procfs, debugfs, tracefs, configfs, securityfs, cgroup and cgroup2, bpf and
// efivarfs, named by the magic number that statfs reports. Their files have
// nothing to put on a disk, and procfs and tracefs answer a sync with EINVAL.
// tmpfs and ramfs hold real files and are not among them; nor is any
// filesystem not named here, nor 0 (the type could not be told).
bool holds_generated_files(std::uint32_t filesystem_type);

// Whether a rewrite gives the file the whole image from offset 0, as a
// stream gets it, rather than only the named bytes at their offsets. A text
// attribute of sysfs, a file of /proc, takes each write as a whole new value
// and ignores its offset: it reports a size it does not hold (a page, or 0).
// A binary attribute (a PCI device's configuration space, an EEPROM) holds
// exactly the size it reports and is addressed byte by byte, where writing
// it whole would write back status bits that clear when written, or wear the
// EEPROM: it keeps the named-bytes write. So on a filesystem of generated
// files a file whose loaded length differs from its reported size is written
// whole; one whose load filled the image's `capacity` and whose reported size
// goes beyond it holds its size as far as the image reaches. efivarfs takes
// each write as the whole variable: always whole. Every other filesystem's
// files keep the named-bytes write.
bool writes_whole_from_start(std::uint32_t filesystem_type, std::uint64_t reported_size,
                             std::uint64_t loaded_length, std::uint64_t capacity);

}  // namespace platform
