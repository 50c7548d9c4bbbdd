// Warning codes shared by the file-system drivers.
#pragma once

#include <string_view>

namespace vl::fs {

// A volume scan stopped because its reads kept failing.
inline constexpr std::string_view kDeviceUnstableConsecutiveReadErrors = "device_unstable_consecutive_read_errors";

// A recorded file size that the volume cannot hold, or that the file's own allocation
// contradicts: the size the allocation supports was taken instead.
inline constexpr std::string_view kDataLengthExceedsVolume = "data_length_exceeds_volume";
inline constexpr std::string_view kDataLengthExceedsAllocation = "data_length_exceeds_allocation";

}  // namespace vl::fs
