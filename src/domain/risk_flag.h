#pragma once

// Risk codes of a probe report and of a scan target, written by name.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vl {

enum class RiskFlag : uint8_t {
  SystemVolume,
  BootVolume,
  Encrypted,
  SolidStateTrimLikely,
  ReadErrorsObserved,
  DeviceUnstable,
  UnknownFilesystem,
  RemovableMedia,
  SmartWarning,
  ElevationRequired,
  BitLockerLocked,
  ContainsBadSectors,
};
inline constexpr size_t kRiskFlagCount = 12;

// "system_volume", ..., "contains_bad_sectors"
std::string_view risk_flag_name(RiskFlag flag);

}  // namespace vl
