/*
 * Turns the RAID level and layout codes into fixed texts that live as long as the program.
 */
#include "domain/raid_config.h"

namespace vl {

std::string_view raid_level_text(RaidLevel level) {
  switch (level) {
    case RaidLevel::Raid0: return "raid0";
    case RaidLevel::Raid1: return "raid1";
    case RaidLevel::Raid5: return "raid5";
    case RaidLevel::Raid6: return "raid6";
    case RaidLevel::Raid10: return "raid10";
    case RaidLevel::Jbod: return "jbod";
  }
  // Reached only by a value outside the enumerators, such as a cast integer; it reads as the
  // default level of RaidGeometry.
  return "raid0";
}

std::string_view raid_layout_text(RaidLayout layout) {
  switch (layout) {
    case RaidLayout::LeftSymmetric: return "left-symmetric";
    case RaidLayout::LeftAsymmetric: return "left-asymmetric";
    case RaidLayout::RightSymmetric: return "right-symmetric";
    case RaidLayout::RightAsymmetric: return "right-asymmetric";
  }
  return "left-symmetric";
}

}  // namespace vl
