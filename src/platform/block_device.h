// Small requests to block devices and mounted volumes.
#pragma once

#include <cstdint>
#include <string>

#include "domain/error.h"

namespace vl::platform {

// A failed request answers the error number as os_code and where it stopped as the context:
// "open" when the path could not be opened at all, else "ioctl".

// The length in bytes of the block device at path.
[[nodiscard]] Result<uint64_t> block_device_length(const std::string& path);

// Asks the file system mounted at the folder mount_point to discard its free space on the
// device; the bytes it reports as trimmed.
[[nodiscard]] Result<uint64_t> trim_free_space(const std::string& mount_point);

}  // namespace vl::platform
