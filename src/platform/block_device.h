// Small requests to block devices and mounted volumes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace vl::platform {

// A failed device request: whether the path could be opened at all, and the error number.
struct DeviceCallError {
  bool opened = false;
  int err = 0;
};

// The length in bytes of the block device at path.
[[nodiscard]] std::expected<uint64_t, DeviceCallError> block_device_length(const std::string& path);

// Asks the file system mounted at the folder mount_point to discard its free space on the
// device; the bytes it reports as trimmed.
[[nodiscard]] std::expected<uint64_t, DeviceCallError> trim_free_space(const std::string& mount_point);

}  // namespace vl::platform
