// The reason codes of destination verdicts, as the page receives them.
#pragma once

#include <string_view>

namespace vl::safety::codes {

inline constexpr std::string_view kNotADirectory = "destination_not_a_directory";
// Given only once the other tests have passed, since the write probe runs last.
inline constexpr std::string_view kNotWritable = "destination_not_writable";
inline constexpr std::string_view kSystemFolder = "destination_system_folder";
inline constexpr std::string_view kAutostartFolder = "destination_autostart_folder";
// Accompanies an allowed verdict; a file system stored inside the image itself is refused instead.
inline constexpr std::string_view kImageSameVolumeOk = "image_same_volume_ok";
// For a volume source this comes with a refusal unless the shared disk was overridden; for an
// optical drive it is only a warning.
inline constexpr std::string_view kVolumeIdentityUnknown = "volume_identity_unknown";
// Refuses a physical drive source, but only warns for a volume source known to be a different
// volume.
inline constexpr std::string_view kDiskIdentityUnknown = "disk_identity_unknown";
inline constexpr std::string_view kSameDiskUserOverride = "same_disk_user_override";
inline constexpr std::string_view kVirtualSourceHasNoMembers = "virtual_source_has_no_members";
inline constexpr std::string_view kCheckedAgainstAllVirtualMembers = "checked_against_all_virtual_members";
inline constexpr std::string_view kShadowCopyCheckedAgainstOrigin = "shadow_copy_checked_against_origin_volume";
inline constexpr std::string_view kWritingToOriginMayDeleteSnapshot = "writing_to_origin_may_delete_snapshot";
inline constexpr std::string_view kDestinationInsideScannedFolder = "destination_inside_scanned_folder";
inline constexpr std::string_view kLiveCopySameVolume = "live_copy_same_volume";

}  // namespace vl::safety::codes
