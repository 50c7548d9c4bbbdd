// A StorageHost that tests script: paths with their status, block devices, mounts, free
// space and openable devices with their bytes and geometry. Nothing touches the real system.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/storage_host.h"

namespace vl::platform::fake {

struct FakeDevice {
  std::vector<uint8_t> bytes;
  std::optional<uint64_t> length;               // reported length (absent: the query fails)
  std::optional<uint32_t> logical_sector_size;  // absent: the query fails
  std::optional<bool> disc_ready;
  std::optional<IoFailure> open_error;
  std::vector<std::pair<uint64_t, uint64_t>> bad;  // [start, end) ranges that fail with EIO
};

class FakeStorageHost final : public StorageHost {
 public:
  FakeStorageHost();
  ~FakeStorageHost() override;

  // Each file or folder added is a file of its own (an inode number of its own on dev).
  void add_file(const std::string& path, DeviceNumber dev);
  void add_folder(const std::string& path, DeviceNumber dev);
  // Another name of the file already at existing: a hard link, or its path through a bind mount.
  void add_other_name(const std::string& path, const std::string& existing);
  // A device node (living on devtmpfs 0:5) for the block device rdev, and its sysfs entry.
  void add_block_device(const std::string& path, DeviceNumber rdev, BlockDeviceInfo info);
  void add_mount(DeviceNumber dev, std::string mount_point, std::string source);
  void set_free_bytes(const std::string& path, uint64_t bytes);
  // A symbolic link: path resolves to canonical, and its status is that of the file there.
  void set_canonical(const std::string& path, const std::string& canonical);
  // What a loop device itself says of its file, where that is not the file now under the path
  // sysfs shows (a loop set up in another mount namespace, or over a file since renamed).
  // Unscripted, it is the identity of the file at its backing path.
  void set_loop_file_identity(DeviceNumber loop, FileIdentity identity);
  void set_read_only(const std::string& folder);
  void add_device(const std::string& path, FakeDevice device);

  // The folders the write probe was asked to try, in order.
  std::vector<std::string> probed_folders() const;

  // How many device handles are open right now.
  int open_handles() const;

  std::optional<FileStatus> status(const std::string& path) const override;
  std::optional<BlockDeviceInfo> block_device(DeviceNumber rdev) const override;
  std::optional<MountEntry> mount_of(DeviceNumber dev) const override;
  std::optional<uint64_t> free_bytes(const std::string& path) const override;
  bool can_create_files_in(const std::string& folder) const override;
  std::optional<FileIdentity> loop_file_identity(DeviceNumber loop) const override;
  std::optional<std::string> canonical(const std::string& path) const override;
  [[nodiscard]]
  Result<OpenedDevice> open_device(const std::string& path, bool optical) const override;

 private:
  std::map<std::string, FileStatus> paths_;
  uint64_t next_inode_ = 100;
  std::map<DeviceNumber, BlockDeviceInfo> blocks_;
  std::map<DeviceNumber, MountEntry> mounts_;
  std::map<std::string, uint64_t> free_;
  std::map<std::string, std::string> canonical_;
  std::map<DeviceNumber, FileIdentity> loop_files_;
  std::set<std::string> read_only_;
  std::map<std::string, std::shared_ptr<const FakeDevice>> devices_;
  std::shared_ptr<int> handles_;
  // The write probe's log; a copy of the host starts with a copy of it.
  struct ProbeLog {
    mutable std::mutex lock;
    std::vector<std::string> folders;
    ProbeLog() = default;
    ProbeLog(const ProbeLog& other) : folders(other.snapshot()) {}
    ProbeLog& operator=(const ProbeLog& other) {
      if (this != &other) {
        auto copied = other.snapshot();
        const std::lock_guard guard(lock);
        folders = std::move(copied);
      }
      return *this;
    }
    std::vector<std::string> snapshot() const {
      const std::lock_guard guard(lock);
      return folders;
    }
  };
  mutable ProbeLog probes_;
};

}  // namespace vl::platform::fake
