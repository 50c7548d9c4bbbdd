// Volume and disk identity of paths and block devices, built on StorageHost's primitives:
// a partition belongs to its whole disk, a device-mapper or md device to its members' disks,
// a loop device to the disks under its backing file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/storage_host.h"

namespace vl::platform {

struct VolumeInfo {
  // The block device behind the file system ("8:2"), or the file system's own device number
  // when it has none (tmpfs, overlay, network file systems).
  std::optional<std::string> volume_key;
  std::optional<DeviceNumber> device;  // that block device, when there is one
  // Every block device the volume's data lands on below its own device: the members of a
  // mapper or md device, the volume holding a loop device's backing file, and so on down.
  // A partition of a disk does not reach its siblings; a partition of an md device or of a
  // loop device reaches what lies under them.
  std::vector<DeviceNumber> below;
  // The image files the volume's data are kept in when a program serves its file system
  // straight from the file, without a loop device (ntfs-3g, fuse2fs).
  std::vector<FileIdentity> files;
  std::optional<std::string> mount_point;
  std::optional<uint64_t> free_bytes;
  // Every whole disk the volume lies on, outermost first; absent when unknown.
  std::optional<std::vector<DeviceNumber>> disks;
};

// Whole disks under a block device (itself included when it is one). Absent when sysfs does
// not know the device; may be empty (a mapper device without members).
std::optional<std::vector<DeviceNumber>> disks_of_block_device(const StorageHost& host, DeviceNumber rdev);

// The volume of a block device itself (a partition, mapper, whole disk or optical drive).
VolumeInfo volume_of_block_device(const StorageHost& host, DeviceNumber rdev);

// The volume holding an existing file or folder; every part absent when path cannot be examined.
VolumeInfo volume_of_file_path(const StorageHost& host, const std::string& path);
// The volume of the file system numbered dev (a file's FileStatus::dev), free space left out.
VolumeInfo volume_of_file_system(const StorageHost& host, DeviceNumber dev);

// What a loop device was set up over.
struct LoopBacking {
  DeviceNumber loop;                 // the loop device
  std::optional<std::string> path;   // the file's path, as sysfs shows it
  std::optional<FileIdentity> file;  // the file itself (StorageHost::loop_file_identity)
  // A block device set up in place of a file ("losetup /dev/loop0 /dev/sdb1").
  std::optional<DeviceNumber> device;
};

// The loop device behind rdev (rdev itself, or the loop device a partition belongs to), when
// rdev is one.
std::optional<LoopBacking> loop_backing(const StorageHost& host, DeviceNumber rdev);

}  // namespace vl::platform
