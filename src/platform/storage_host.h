// What the storage and safety layers ask of the operating system: file status, block-device
// topology, mounts, free space and read-only device handles. The Linux implementation reads
// stat, sysfs and /proc/self/mountinfo; the fake one (platform/fake) is scripted by tests.
#pragma once

#include <cerrno>
#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "domain/error.h"
#include "platform/scattered_read.h"

namespace vl::platform {

// A device number split as the kernel shows it ("8:1").
struct DeviceNumber {
  uint32_t major = 0;
  uint32_t minor = 0;

  std::string text() const { return std::to_string(major) + ":" + std::to_string(minor); }
  friend auto operator<=>(const DeviceNumber&, const DeviceNumber&) = default;
};

enum class FileType : uint8_t { Regular, Directory, BlockDevice, Other };

// Which file a name stands for: the file system holding it and its inode number there. Every
// name of one file (a hard link, a symbolic link, a path through a bind mount) has the same.
struct FileIdentity {
  DeviceNumber dev;
  uint64_t ino = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// stat() of a path, following symbolic links.
struct FileStatus {
  FileType type = FileType::Other;
  DeviceNumber dev;   // the file system holding the file
  DeviceNumber rdev;  // the device itself, for block devices
  uint64_t ino = 0;

  FileIdentity identity() const { return {dev, ino}; }
};

enum class BlockRole : uint8_t { WholeDisk, Partition, Mapper, Optical };

// One entry of /sys/dev/block.
struct BlockDeviceInfo {
  std::string name;  // kernel name: "sda1", "nvme0n1", "dm-0"
  BlockRole role = BlockRole::WholeDisk;
  std::optional<DeviceNumber> parent;       // the whole disk of a partition
  std::vector<DeviceNumber> slaves;         // members of a device-mapper or md device
  std::optional<std::string> backing_file;  // a loop device's file, as its path was given
};

// One line of /proc/self/mountinfo.
struct MountEntry {
  DeviceNumber dev;
  std::string mount_point;
  std::string source;  // "/dev/sda2", "tmpfs", ...
  std::string fs_type;  // "ext4", "vfat", ...
};

// A read-only handle of an opened device.
class DeviceHandle {
 public:
  virtual ~DeviceHandle() = default;
  // One positioned read straight into buf, repeated when interrupted; 0 at the end. A failure
  // is the I/O error of its error number, with ("read", the device) as the context.
  [[nodiscard]] virtual Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const = 0;
  // Many positioned reads, asked for together where the system can (see read_scattered);
  // each in turn as read_at reads by default.
  virtual void read_scattered(std::span<ScatteredRead> reads) const {
    for (auto& r : reads) {
      size_t done = 0;
      r.result = 0;
      while (done < r.into.size()) {
        auto got = read_at(r.offset + done, r.into.subspan(done));
        if (!got) {
          r.result = -(got.error().os_code != 0 ? got.error().os_code : EIO);
          break;
        }
        if (*got == 0) break;
        done += *got;
        r.result = static_cast<int64_t>(done);
      }
    }
  }
};

struct OpenedDevice {
  std::unique_ptr<DeviceHandle> handle;
  std::optional<uint64_t> length;               // BLKGETSIZE64
  std::optional<uint32_t> logical_sector_size;  // BLKSSZGET
  std::optional<bool> disc_ready;               // optical drives: CDROM_DRIVE_STATUS says a disc is in
};

class StorageHost {
 public:
  virtual ~StorageHost() = default;
  virtual std::optional<FileStatus> status(const std::string& path) const = 0;
  virtual std::optional<BlockDeviceInfo> block_device(DeviceNumber rdev) const = 0;
  virtual std::optional<MountEntry> mount_of(DeviceNumber dev) const = 0;
  // Bytes an unprivileged caller may still write on the file system holding path.
  virtual std::optional<uint64_t> free_bytes(const std::string& path) const = 0;
  // Whether this process may create files in the folder, asked without writing anything:
  // permission bits and ACLs, a read-only mount and an immutable flag all answer no.
  virtual bool can_create_files_in(const std::string& folder) const = 0;
  // The identity of the file behind the loop device `loop`. The path sysfs shows is only the
  // text given when it was set up (perhaps in another mount namespace, or of a file renamed or
  // deleted since); the device itself knows the file. This default, for hosts that cannot ask
  // the device, takes the file now found under that path.
  virtual std::optional<FileIdentity> loop_file_identity(DeviceNumber loop) const {
    auto info = block_device(loop);
    if (!info || !info->backing_file) return std::nullopt;
    auto file = status(*info->backing_file);
    if (!file) return std::nullopt;
    return file->identity();
  }
  // The final path of an existing file or folder (symbolic links resolved).
  virtual std::optional<std::string> canonical(const std::string& path) const = 0;
  // Opens a device for reading only; optical drives are opened without waiting for a disc. A
  // failure is the I/O error of its error number, with ("open", path) as the context.
  [[nodiscard]]
  virtual Result<OpenedDevice> open_device(const std::string& path, bool optical) const = 0;
};

// The running system's implementation.
const StorageHost& system_storage();

}  // namespace vl::platform
