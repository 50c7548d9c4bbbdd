#include "platform/identity.h"

#include <algorithm>

namespace vl::platform {
namespace {

// Stacked devices are shallow in practice; the bound only stops a cycle of loop devices.
constexpr int kMaxStackDepth = 16;

void append_unique(std::vector<DeviceNumber>& out, DeviceNumber d) {
  if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
}

std::optional<DeviceNumber> block_device_of_file_system(const StorageHost& host, DeviceNumber dev);

// What the loop device rdev (whose sysfs entry is info) was set up over.
std::optional<LoopBacking> backing_of(const StorageHost& host, DeviceNumber rdev, const BlockDeviceInfo& info) {
  if (!info.backing_file) return std::nullopt;
  LoopBacking out;
  out.loop = rdev;
  out.path = info.backing_file;
  out.file = host.loop_file_identity(rdev);
  // A device node in place of a file: the node now at that path must be the one it holds.
  if (auto st = host.status(*info.backing_file); st && st->type == FileType::BlockDevice) {
    if (!out.file || st->identity() == *out.file) out.device = st->rdev;
  }
  return out;
}

// The block device a loop device's data lie on: the device it was set up over, or the one
// holding its file (found through the file's identity, not its path).
std::optional<DeviceNumber> under_backing_file(const StorageHost& host, DeviceNumber rdev, const BlockDeviceInfo& info) {
  auto backing = backing_of(host, rdev, info);
  if (!backing) return std::nullopt;
  if (backing->device) return backing->device;
  if (backing->file) return block_device_of_file_system(host, backing->file->dev);
  return std::nullopt;
}

bool collect_disks(const StorageHost& host, DeviceNumber rdev, int depth, std::vector<DeviceNumber>& out) {
  if (depth > kMaxStackDepth) return false;
  auto info = host.block_device(rdev);
  if (!info) return false;
  bool known = true;
  switch (info->role) {
    case BlockRole::Partition:
      if (!info->parent) return false;
      return collect_disks(host, *info->parent, depth + 1, out);
    case BlockRole::WholeDisk:
    case BlockRole::Optical:
      append_unique(out, rdev);
      break;
    case BlockRole::Mapper:
      break;
  }
  for (const auto& slave : info->slaves) known = collect_disks(host, slave, depth + 1, out) && known;
  if (info->backing_file) {
    if (auto under = under_backing_file(host, rdev, *info)) {
      known = collect_disks(host, *under, depth + 1, out) && known;
    } else {
      known = false;
    }
  }
  return known;
}

// The block device that holds a file system: its own device number when that names a block
// device, else the device its mount names as its source (btrfs and friends report an
// anonymous device number for each subvolume).
std::optional<DeviceNumber> block_device_of_file_system(const StorageHost& host, DeviceNumber dev) {
  if (dev.major != 0 && host.block_device(dev)) return dev;
  auto mount = host.mount_of(dev);
  if (!mount || mount->source.empty() || mount->source.front() != '/') return std::nullopt;
  auto st = host.status(mount->source);
  if (!st || st->type != FileType::BlockDevice) return std::nullopt;
  return st->rdev;
}

// The image file a mount without a block device names as its source, when it names one.
std::optional<FileStatus> image_file_served(const StorageHost& host, DeviceNumber dev) {
  auto mount = host.mount_of(dev);
  if (!mount || mount->source.empty() || mount->source.front() != '/') return std::nullopt;
  auto st = host.status(mount->source);
  if (!st || st->type != FileType::Regular) return std::nullopt;
  return st;
}

void collect_below(const StorageHost& host, DeviceNumber rdev, int depth, std::vector<DeviceNumber>& out) {
  if (depth > kMaxStackDepth) return;
  auto info = host.block_device(rdev);
  if (!info) return;
  if (info->role == BlockRole::Partition && info->parent) collect_below(host, *info->parent, depth + 1, out);
  for (const auto& slave : info->slaves) {
    append_unique(out, slave);
    collect_below(host, slave, depth + 1, out);
  }
  if (auto under = under_backing_file(host, rdev, *info)) {
    append_unique(out, *under);
    collect_below(host, *under, depth + 1, out);
  }
}

}  // namespace

std::optional<LoopBacking> loop_backing(const StorageHost& host, DeviceNumber rdev) {
  auto info = host.block_device(rdev);
  if (info && info->role == BlockRole::Partition && info->parent) {
    rdev = *info->parent;
    info = host.block_device(rdev);
  }
  if (!info) return std::nullopt;
  return backing_of(host, rdev, *info);
}

std::optional<std::vector<DeviceNumber>> disks_of_block_device(const StorageHost& host, DeviceNumber rdev) {
  std::vector<DeviceNumber> out;
  bool known = collect_disks(host, rdev, 0, out);
  // A partly resolved stack still names disks it certainly lies on; only an unknown device
  // with nothing found is unknown.
  if (!known && out.empty()) return std::nullopt;
  return out;
}

VolumeInfo volume_of_block_device(const StorageHost& host, DeviceNumber rdev) {
  VolumeInfo info;
  info.volume_key = rdev.text();
  info.device = rdev;
  collect_below(host, rdev, 0, info.below);
  if (auto mount = host.mount_of(rdev)) info.mount_point = mount->mount_point;
  info.disks = disks_of_block_device(host, rdev);
  return info;
}

VolumeInfo volume_of_file_system(const StorageHost& host, DeviceNumber dev) {
  VolumeInfo info;
  auto mount = host.mount_of(dev);
  if (mount) info.mount_point = mount->mount_point;
  if (auto block = block_device_of_file_system(host, dev)) {
    info.volume_key = block->text();
    info.device = *block;
    collect_below(host, *block, 0, info.below);
    info.disks = disks_of_block_device(host, *block);
  } else {
    info.volume_key = dev.text();
    // A file system served from an image file: its data lie in that file, on the volume
    // holding it (and whatever lies under that).
    if (auto served = image_file_served(host, dev)) {
      info.files.push_back(served->identity());
      if (auto under = block_device_of_file_system(host, served->dev)) {
        append_unique(info.below, *under);
        collect_below(host, *under, 0, info.below);
        info.disks = disks_of_block_device(host, *under);
      }
    }
  }
  return info;
}

VolumeInfo volume_of_file_path(const StorageHost& host, const std::string& path) {
  auto st = host.status(path);
  if (!st) return {};
  VolumeInfo info = volume_of_file_system(host, st->dev);
  info.free_bytes = host.free_bytes(path);
  return info;
}

}  // namespace vl::platform
