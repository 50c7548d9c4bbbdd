/*
 * Names risk flags by using the enum value as an index into a table.
 */
#include "domain/risk_flag.h"

#include <array>

namespace vl {

namespace {

// The order must follow RiskFlag: Encrypted is 2 and so reads the third entry. Inserting a flag
// means inserting its name at the same place.
constexpr std::array<std::string_view, kRiskFlagCount> kRiskFlagNames = {
    "system_volume",        "boot_volume",        "encrypted",          "solid_state_trim_likely",
    "read_errors_observed", "device_unstable",    "unknown_filesystem", "removable_media",
    "smart_warning",        "elevation_required", "bit_locker_locked",  "contains_bad_sectors",
};

}  // namespace

std::string_view risk_flag_name(RiskFlag flag) {
  const auto i = static_cast<size_t>(flag);
  return i < kRiskFlagNames.size() ? kRiskFlagNames[i] : std::string_view("unknown");
}

}  // namespace vl
