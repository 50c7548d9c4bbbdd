// A StorageHost that tests script: paths with their status, block devices, mounts, free
// space and openable devices with their bytes and geometry. Nothing touches the real system.
#pragma once

#include <map>
#include <set>
#include <memory>
#include <mutex>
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

  void add_file(const std::string& path, DeviceNumber dev);
  void add_folder(const std::string& path, DeviceNumber dev);
  // A device node (living on devtmpfs 0:5) for the block device rdev, and its sysfs entry.
  void add_block_device(const std::string& path, DeviceNumber rdev, BlockDeviceInfo info);
  void add_mount(DeviceNumber dev, std::string mount_point, std::string source);
  void set_free_bytes(const std::string& path, uint64_t bytes);
  void set_canonical(const std::string& path, const std::string& canonical);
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
  std::optional<std::string> canonical(const std::string& path) const override;
  [[nodiscard]]
  Result<OpenedDevice> open_device(const std::string& path, bool optical) const override;

 private:
  std::map<std::string, FileStatus> paths_;
  std::map<DeviceNumber, BlockDeviceInfo> blocks_;
  std::map<DeviceNumber, MountEntry> mounts_;
  std::map<std::string, uint64_t> free_;
  std::map<std::string, std::string> canonical_;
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
