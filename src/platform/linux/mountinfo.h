// Parsing of /proc/self/mountinfo lines.
#pragma once

#include <optional>
#include <string_view>

#include "platform/storage_host.h"

namespace vl::platform {

// "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw": device, mount point and
// source, with the kernel's octal escapes (\040 for a blank) decoded. Absent when malformed.
std::optional<MountEntry> parse_mountinfo_line(std::string_view line);

}  // namespace vl::platform
