// What the machine holds for the scan-target list: every block device sysfs shows, the
// mounted file systems with their sizes, and the CD/DVD drives with the state of their disc.
// Nothing here opens a device for anything but reading, and nothing fails: a device that
// vanishes or refuses access while being read is listed with what could be read, or left out
// when not even its device number could be read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/storage_host.h"

namespace vl::platform {

// One directory of /sys/class/block.
struct SysBlockDevice {
  std::string name;                        // "sda", "sda1", "dm-0", "loop3", "md0"
  std::string dev_path;                    // "/dev/sda1"
  DeviceNumber dev;
  bool is_partition = false;
  std::optional<std::string> parent_name;  // the whole disk of a partition
  uint32_t partition_number = 0;
  uint64_t size_bytes = 0;                 // sysfs size is in 512-byte units whatever the sector size
  uint32_t logical_sector_size = 512;
  bool removable = false;                  // of the whole disk
  bool read_only = false;
  std::optional<bool> rotational;
  std::optional<std::string> model;
  std::optional<std::string> dm_name;      // device-mapper name ("cryptroot")
  std::optional<std::string> dm_uuid;      // "CRYPT-LUKS2-...", "LVM-..."
  std::vector<std::string> slaves;         // kernel names below a dm or md device
  bool is_loop = false;
  std::optional<std::string> backing_file;
  bool readable = false;                   // this process may open the node for reading
};

// One mounted file system that lives on a block device.
struct MountedVolume {
  DeviceNumber dev;
  std::string mount_point;
  std::string source;   // "/dev/sda2"
  std::string fs_type;  // "ext4", "vfat", ...
  std::optional<uint64_t> total_bytes;
};

// A CD/DVD drive. Linux has no drive letters: letter stays absent, the number is N of /dev/srN.
struct OpticalDriveInfo {
  std::optional<uint64_t> media_length;  // absent: no disc, no readable length, or 0
  std::optional<uint32_t> cdrom_number;
  std::optional<char> letter;
  std::string path;                      // "/dev/sr0"
};

struct MachineInventory {
  std::vector<SysBlockDevice> devices;  // in name order
  std::vector<MountedVolume> mounts;    // in mountinfo order, block-device mounts only
  std::vector<OpticalDriveInfo> optical;
  bool is_admin = false;                // root, or at least one whole disk opens for reading
};

// Where the reader looks; tests point it at a tree of their own.
struct InventoryPaths {
  std::string sys_root = "/sys";
  std::string mountinfo = "/proc/self/mountinfo";
  std::string dev_root = "/dev";
};

// The environment variable that names a folder standing for this machine's view of its
// devices: its sys/, dev/ and mountinfo replace /sys, /dev and /proc/self/mountinfo for the
// inventory and the device-mapper question. Tests run the program with a machine of their own
// making, so that what this machine happens to have mounted does not change their results.
inline constexpr const char* kSystemViewVariable = "VELLARN_SYSTEM_VIEW";

// The running system's paths, or those of the folder kSystemViewVariable names.
InventoryPaths system_view_paths();

inline constexpr size_t kMaxInventoryDevices = 4096;
inline constexpr uint32_t kMaxOpticalDrives = 16;

MachineInventory read_machine_inventory(const InventoryPaths& paths = system_view_paths());

// /dev/sr0 .. /dev/sr15 that exist, in number order, each asked CDROM_DRIVE_STATUS and the
// disc's length.
std::vector<OpticalDriveInfo> list_optical_drives(const std::string& dev_root = system_view_paths().dev_root);

// Whether device-mapper can map a volume here: <dev>/mapper/control is a character device that
// opens, or refuses only for want of rights. The node may exist without the driver behind it
// (a container, a kernel without the module): its open then fails and the answer is no.
bool device_mapper_available(const InventoryPaths& paths = system_view_paths());

}  // namespace vl::platform
