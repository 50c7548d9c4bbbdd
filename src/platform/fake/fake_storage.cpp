/*
 * Answers storage queries from tables that the add_ and set_ calls fill. A path leads to a
 * FileStatus, and device numbers are the keys to the block device, mount and loop file tables.
 * Devices to open stand in a table of their own, keyed by path, so a path can have a status and
 * still fail to open. The host and its handles share one counter, which tells how many handles are
 * open.
 */
#include "platform/fake/fake_storage.h"

#include <cerrno>
#include <cstring>

namespace vl::platform::fake {
namespace {

// Shares ownership of the device and the counter, so it keeps working after the host is gone or
// its path was given another device.
class FakeHandle final : public DeviceHandle {
 public:
  FakeHandle(std::shared_ptr<const FakeDevice> device, std::shared_ptr<int> counter)
      : device_(std::move(device)), counter_(std::move(counter)) {
    ++*counter_;
  }
  ~FakeHandle() override { --*counter_; }

  [[nodiscard]] Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    const auto& bytes = device_->bytes;
    // The end comes from the size asked for, not the bytes present, so a bad range past the last
    // byte still fails the read. Ranges are half-open: with [512, 1024) bad, 512 bytes at 0
    // succeed and 513 fail.
    const uint64_t end = offset + buf.size();
    for (const auto& [s, e] : device_->bad) {
      if (offset < e && end > s) return fail(error_from_errno(EIO, "read", ""));
    }
    if (offset >= bytes.size()) return size_t{0};
    // Cut at the last byte: of 1000 bytes, a read of 512 at 512 returns 488.
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes.size() - offset));
    std::memcpy(buf.data(), bytes.data() + offset, n);
    return n;
  }

 private:
  std::shared_ptr<const FakeDevice> device_;
  std::shared_ptr<int> counter_;
};

}  // namespace

FakeStorageHost::FakeStorageHost() : handles_(std::make_shared<int>(0)) {}
FakeStorageHost::~FakeStorageHost() = default;

void FakeStorageHost::add_file(const std::string& path, DeviceNumber dev) {
  paths_[path] = FileStatus{FileType::Regular, dev, {}, next_inode_++};
}
void FakeStorageHost::add_folder(const std::string& path, DeviceNumber dev) {
  paths_[path] = FileStatus{FileType::Directory, dev, {}, next_inode_++};
}
void FakeStorageHost::add_other_name(const std::string& path, const std::string& existing) {
  // The copy keeps the inode number, so both paths are one file, as with a hard link. The existing
  // path must be added first: at() throws otherwise.
  paths_[path] = paths_.at(existing);
}
void FakeStorageHost::add_block_device(const std::string& path, DeviceNumber rdev, BlockDeviceInfo info) {
  // The node itself lies on device 0:5; rdev is the device it stands for, and the key
  // block_device() looks up.
  paths_[path] = FileStatus{FileType::BlockDevice, DeviceNumber{0, 5}, rdev, next_inode_++};
  blocks_[rdev] = std::move(info);
}
void FakeStorageHost::set_loop_file_identity(DeviceNumber loop, FileIdentity identity) { loop_files_[loop] = identity; }
std::optional<FileIdentity> FakeStorageHost::loop_file_identity(DeviceNumber loop) const {
  if (auto it = loop_files_.find(loop); it != loop_files_.end()) return it->second;
  return StorageHost::loop_file_identity(loop);
}
void FakeStorageHost::add_mount(DeviceNumber dev, std::string mount_point, std::string source) {
  mounts_[dev] = MountEntry{dev, std::move(mount_point), std::move(source), {}};
}
void FakeStorageHost::set_free_bytes(const std::string& path, uint64_t bytes) { free_[path] = bytes; }
void FakeStorageHost::set_canonical(const std::string& path, const std::string& canonical) {
  canonical_[path] = canonical;
}
void FakeStorageHost::set_read_only(const std::string& folder) { read_only_.insert(folder); }
void FakeStorageHost::add_device(const std::string& path, FakeDevice device) {
  devices_[path] = std::make_shared<const FakeDevice>(std::move(device));
}
int FakeStorageHost::open_handles() const { return *handles_; }

std::optional<FileStatus> FakeStorageHost::status(const std::string& path) const {
  // stat follows a symbolic link to the file it names.
  if (auto link = canonical_.find(path); link != canonical_.end()) {
    // One step only; a link whose target was not added falls back to the path's own entry.
    if (auto target = paths_.find(link->second); target != paths_.end()) return target->second;
  }
  auto it = paths_.find(path);
  if (it == paths_.end()) return std::nullopt;
  return it->second;
}
std::optional<BlockDeviceInfo> FakeStorageHost::block_device(DeviceNumber rdev) const {
  auto it = blocks_.find(rdev);
  if (it == blocks_.end()) return std::nullopt;
  return it->second;
}
std::optional<MountEntry> FakeStorageHost::mount_of(DeviceNumber dev) const {
  auto it = mounts_.find(dev);
  if (it == mounts_.end()) return std::nullopt;
  return it->second;
}
std::optional<uint64_t> FakeStorageHost::free_bytes(const std::string& path) const {
  auto it = free_.find(path);
  if (it == free_.end()) return std::nullopt;
  return it->second;
}
std::vector<std::string> FakeStorageHost::probed_folders() const { return probes_.snapshot(); }
bool FakeStorageHost::can_create_files_in(const std::string& folder) const {
  {
    // The lock covers just the record, which is made whatever the answer.
    const std::lock_guard lock(probes_.lock);
    probes_.folders.push_back(folder);
  }
  // Matches the exact folder text, so folders below a read-only one still count as writable.
  return !read_only_.contains(folder);
}
std::optional<std::string> FakeStorageHost::canonical(const std::string& path) const {
  if (auto it = canonical_.find(path); it != canonical_.end()) return it->second;
  if (paths_.contains(path)) return path;
  return std::nullopt;
}
Result<OpenedDevice> FakeStorageHost::open_device(const std::string& path, bool) const {
  auto it = devices_.find(path);
  if (it == devices_.end()) return fail(error_from_errno(ENOENT, "open", path));
  if (it->second->open_error) return fail(error_from_io(*it->second->open_error).with_context("open", path));
  OpenedDevice out;
  out.handle = std::make_unique<FakeHandle>(it->second, handles_);
  // Scripted apart from the bytes, so the length told may differ from where reads end.
  out.length = it->second->length;
  out.logical_sector_size = it->second->logical_sector_size;
  out.disc_ready = it->second->disc_ready;
  return out;
}

}  // namespace vl::platform::fake
