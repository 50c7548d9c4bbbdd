// Warning codes shared by the file-system drivers.
#pragma once

#include <string_view>

namespace vl::fs {

// A volume scan stopped because its reads kept failing.
inline constexpr std::string_view kDeviceUnstableConsecutiveReadErrors = "device_unstable_consecutive_read_errors";

}  // namespace vl::fs
