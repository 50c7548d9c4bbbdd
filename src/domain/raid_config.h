// The definition of a virtual RAID set: its members in RAID order and its geometry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vl {

enum class RaidLevel : uint8_t { Raid0, Raid1, Raid5, Raid6, Raid10, Jbod };
enum class RaidLayout : uint8_t { LeftSymmetric, LeftAsymmetric, RightSymmetric, RightAsymmetric };

inline constexpr uint64_t kDefaultRaidStripeSize = 65536;
inline constexpr uint32_t kDefaultRaidCopies = 2;

struct RaidGeometry {
  RaidLevel level = RaidLevel::Raid0;
  uint64_t stripeSize = kDefaultRaidStripeSize;
  RaidLayout layout = RaidLayout::LeftSymmetric;
  uint32_t copies = kDefaultRaidCopies;
  std::vector<uint64_t> offsets;        // where the data begins in each member, by index
  std::optional<uint64_t> memberSize;   // most bytes of each member that belong to the set

  friend bool operator==(const RaidGeometry&, const RaidGeometry&) = default;
};

struct RaidConfig {
  std::vector<std::optional<std::string>> members;  // absent = missing member
  RaidGeometry geometry;
  std::optional<std::string> label;

  friend bool operator==(const RaidConfig&, const RaidConfig&) = default;
};

// "raid0" ... "jbod"; "left-symmetric" ... "right-asymmetric"
std::string_view raid_level_text(RaidLevel level);
std::string_view raid_layout_text(RaidLayout layout);

}  // namespace vl
