// Turning a source text into an open read-only source, the process-wide table of virtual RAID
// sets ("raid://raid-<secs>-<n>"), and the guard that keeps the core's own files off the
// volume or disk of a source.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "domain/block_source.h"
#include "domain/raid_config.h"
#include "fs/driver.h"
#include "storage/partition/partition_table.h"
#include "storage/raid/raid_detect.h"
#include "storage/raid/raid_source.h"

namespace vl::app {

inline constexpr std::string_view kVirtualSourcePrefix = "raid://";
inline constexpr size_t kMaxRaidDefinitionMembers = 32;

namespace codes {
inline constexpr std::string_view kVirtualSourceUnknown = "virtual_source_unknown: define the RAID again (raid_define)";
inline constexpr std::string_view kRaidMemberPathEmpty = "raid_member_path_empty";
inline constexpr std::string_view kRaidNestedUnsupported =
    "raid_nested_unsupported: a RAID member cannot itself be a virtual RAID";
inline constexpr std::string_view kRaidDuplicateMember =
    "raid_duplicate_member: the same disk/image is listed twice";
inline constexpr std::string_view kRaidMemberCountInvalid = "raid_member_count_invalid";
}  // namespace codes

struct RaidDefinition {
  std::string path;  // the virtual source id
  std::string displayName;
  uint64_t size = 0;
  RaidConfig config;
  std::vector<fs::VolumeProbe> filesystems;
  std::vector<storage::PartitionEntry> partitions;
};

// At least 7 bytes, the first 7 equal to "raid://" ignoring ASCII case, and the 8th (if any)
// not inside a multi-byte character.
bool is_virtual_source_id(std::string_view text);

// A virtual id opens its RAID set; anything else goes to open_source. Opens anew every call.
[[nodiscard]] Result<BlockSourcePtr> resolve_source(const App& app, const std::string& source);
[[nodiscard]] Result<RaidConfig> resolve_virtual_source(const App& app, std::string_view id);
[[nodiscard]] Result<std::unique_ptr<storage::RaidSource>> open_virtual_raid(const App& app, const RaidConfig& config);

// Member paths: none blank, none a virtual id, none listed twice (compared with '/' as '\'
// and ASCII case folded); then 1 to 32 entries, missing ones included.
[[nodiscard]] Status validate_raid_members(const std::vector<std::optional<std::string>>& members);

// Validates, assembles, reuses the id of an identical definition or stores a new one, and
// probes the set with every engine (a probe finding nothing is not an error).
[[nodiscard]] Result<RaidDefinition> define_raid(App& app, const RaidConfig& config, const CancelFlag& cancel);

// The layout detector over the given paths; suggestions come back with member paths.
struct RaidDetectionResult {
  storage::RaidDetection detection;
  std::vector<RaidConfig> configs;  // one per suggestion, in the same order
};
[[nodiscard]] Result<RaidDetectionResult> detect_raid(const App& app, const std::vector<std::string>& member_paths,
                                                      const CancelFlag& cancel);

void store_virtual_source(App& app, std::string_view id, const RaidConfig& config);

// "RAID 5 · 4 disks", or the label.
std::string raid_display_name(const RaidConfig& config);

std::vector<std::string> raid_member_paths(const RaidConfig& config);
// The real paths behind a source: a defined RAID's present members, else the text itself.
std::vector<std::string> source_safety_paths(const App& app, const std::string& source);
// True when a file written at path would land on the source: the volume or physical disk of a
// device, volume or optical source, a file system mounted from an image file source (by the
// file's identity, whatever name it is given), a folder inside a folder source. A folder not
// made yet is judged where it would be made.
bool path_on_source_volume(const App& app, const std::string& source, const std::string& path);

}  // namespace vl::app
