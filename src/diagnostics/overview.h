// The system overview of a Linux machine: scan targets built from sysfs, mountinfo and the
// CD/DVD drives. There is no overview script here, so this native path is the only one.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/target.h"
#include "domain/error.h"
#include "fs/driver.h"
#include "platform/inventory.h"

namespace vl::diagnostics {

// What a read-only look at the start of a device found.
struct DeviceContent {
  std::optional<fs::VolumeProbe> filesystem;  // the first driver that recognised it
  bool luks = false;                          // a LUKS header
  bool bitlocker = false;                     // a BitLocker volume header
};

// Looks into a device by path; absent when it could not be opened or read.
using ContentProbe = std::function<std::optional<DeviceContent>(const std::string& dev_path)>;

// Opens the device read-only and asks every file-system driver at offset 0.
std::optional<DeviceContent> probe_device_content(const std::string& dev_path);

// Whether the source starts with a BitLocker volume header (its boot sector's "-FVE-FS-"
// signature, or for BitLocker To Go the BitLocker identifier in its FAT boot sector); false
// for a source too short or unreadable there.
bool starts_with_bitlocker_header(const BlockSource& source);

inline constexpr std::string_view kNativeOverviewNote = "powershell_unavailable_native_fallback";
inline constexpr std::string_view kInventoryNoteSource = "inventory";

// Targets of the inventory: one PhysicalDisk per whole disk (loop devices with a backing file
// and md arrays included), one Volume per partition, device-mapper device or mounted
// whole-disk file system, then the CD/DVD drives; sorted in target order. Never fails.
SystemOverview build_native_overview(const platform::MachineInventory& inventory, const ContentProbe& probe);

// Adds the CD/DVD drives: a drive not yet listed becomes "cdrom:N" at its device path.
void merge_optical_drives(std::vector<Target>& targets, const std::vector<platform::OpticalDriveInfo>& drives);

// The overview of this machine.
[[nodiscard]] Result<SystemOverview> collect_system_overview();
[[nodiscard]] Result<std::vector<Target>> list_overview_targets();

// Volume shadow copies do not exist on Linux: always an empty list.
struct ShadowCopyInfo {
  std::string id;
  std::string device_path;
  std::optional<std::string> drive_letter;
};
std::vector<ShadowCopyInfo> collect_shadow_copies();

}  // namespace vl::diagnostics
