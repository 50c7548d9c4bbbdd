// StorageHost over Linux: stat, /sys/dev/block, /proc/self/mountinfo, statvfs and read-only
// block-device handles.
#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "platform/file_system.h"
#include "platform/linux/mountinfo.h"
#include "platform/storage_host.h"
#include "platform/unique_fd.h"

namespace vl::platform {
namespace {

DeviceNumber split(dev_t d) { return DeviceNumber{::major(d), ::minor(d)}; }

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text;
  std::getline(in, text);
  if (in.bad()) return std::nullopt;
  return text;
}

std::optional<DeviceNumber> parse_dev_file(const std::string& path) {
  auto text = read_small_file(path);
  if (!text) return std::nullopt;
  unsigned maj = 0, min = 0;
  char colon = 0;
  std::istringstream in(*text);
  if (!(in >> maj >> colon >> min) || colon != ':') return std::nullopt;
  return DeviceNumber{maj, min};
}

bool exists(const std::string& path) { return path_exists(path); }

std::optional<std::string> real_path(const std::string& path) {
  auto resolved = resolve_path(path);
  if (!resolved) return std::nullopt;
  return std::move(*resolved);
}

// The identity of the file behind a loop device, as LOOP_GET_STATUS64 tells it. The device node
// is opened for reading only; it must be the block device asked about.
std::optional<FileIdentity> loop_status_identity(DeviceNumber rdev, const std::string& name) {
  for (const std::string& node : {"/dev/block/" + rdev.text(), "/dev/" + name}) {
    int fd;
    do {
      fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) continue;
    const UniqueFd guard(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || split(st.st_rdev) != rdev) continue;
    loop_info64 info{};
    if (::ioctl(fd, LOOP_GET_STATUS64, &info) != 0) continue;
    // lo_device is the kernel's encoding of the holding file system's number, which is the
    // C library's for every number the kernel hands out.
    return FileIdentity{split(static_cast<dev_t>(info.lo_device)), static_cast<uint64_t>(info.lo_inode)};
  }
  return std::nullopt;
}

class LinuxDeviceHandle final : public DeviceHandle {
 public:
  LinuxDeviceHandle(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~LinuxDeviceHandle() override { ::close(fd_); }
  LinuxDeviceHandle(const LinuxDeviceHandle&) = delete;
  LinuxDeviceHandle& operator=(const LinuxDeviceHandle&) = delete;

  [[nodiscard]] Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return size_t{0};
    for (;;) {
      ssize_t got = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return fail(error_from_errno(errno, "read", path_));
    }
  }

  void read_scattered(std::span<ScatteredRead> reads) const override { platform::read_scattered(fd_, reads); }

 private:
  int fd_;
  std::string path_;
};

class LinuxStorageHost final : public StorageHost {
 public:
  std::optional<FileStatus> status(const std::string& path) const override {
    const auto info = path_info(path);
    if (!info) return std::nullopt;
    FileStatus out;
    out.dev = split(static_cast<dev_t>(info->device));
    out.ino = info->inode;
    if (info->is_regular()) {
      out.type = FileType::Regular;
    } else if (info->is_folder()) {
      out.type = FileType::Directory;
    } else if (info->is_block_device()) {
      out.type = FileType::BlockDevice;
      out.rdev = split(static_cast<dev_t>(info->special_device));
    }
    return out;
  }

  std::optional<BlockDeviceInfo> block_device(DeviceNumber rdev) const override {
    const std::string base = "/sys/dev/block/" + rdev.text();
    auto target = real_path(base);
    if (!target) return std::nullopt;
    BlockDeviceInfo info;
    info.name = target->substr(target->find_last_of('/') + 1);
    if (exists(base + "/partition")) {
      info.role = BlockRole::Partition;
      info.parent = parse_dev_file(base + "/../dev");
    } else if (exists(base + "/dm")) {
      info.role = BlockRole::Mapper;
    } else if (rdev.major == 11 || info.name.starts_with("sr") ||
               read_small_file(base + "/device/type").value_or("") == "5") {
      info.role = BlockRole::Optical;  // SCSI type 5 is a CD/DVD device
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(base + "/slaves", ec)) {
      if (auto d = parse_dev_file(entry.path().string() + "/dev")) info.slaves.push_back(*d);
    }
    if (auto backing = read_small_file(base + "/loop/backing_file"); backing && !backing->empty()) {
      info.backing_file = *backing;
    }
    return info;
  }

  std::optional<MountEntry> mount_of(DeviceNumber dev) const override {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
      auto entry = parse_mountinfo_line(line);
      if (entry && entry->dev == dev) return entry;
    }
    return std::nullopt;
  }

  std::optional<uint64_t> free_bytes(const std::string& path) const override {
    const auto fs = file_system_info(path);
    if (!fs) return std::nullopt;
    return fs->free_bytes;
  }

  bool can_create_files_in(const std::string& folder) const override {
    // Asked of the kernel for this process's effective ids: the write and search rights on the
    // folder (permission bits, ACLs, an immutable flag, EROFS for a read-only mount), and the
    // mount's read-only flag besides. Nothing is created: the page asks while the user types.
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return false;
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) != 0) return false;
    return (fs.f_flag & ST_RDONLY) == 0;
  }

  std::optional<FileIdentity> loop_file_identity(DeviceNumber loop) const override {
    auto info = block_device(loop);
    if (!info || !info->backing_file) return std::nullopt;
    if (auto held = loop_status_identity(loop, info->name)) return held;
    // Without the right to open the device, the file now under that path stands in.
    return StorageHost::loop_file_identity(loop);
  }

  std::optional<std::string> canonical(const std::string& path) const override { return real_path(path); }

  [[nodiscard]]
  Result<OpenedDevice> open_device(const std::string& path, bool optical) const override {
    // An optical drive without a disc refuses a blocking open; O_NONBLOCK lets the drive
    // status be asked instead.
    int flags = O_RDONLY | O_CLOEXEC | (optical ? O_NONBLOCK : 0);
    int fd;
    do {
      fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(error_from_errno(errno, "open", path));
    OpenedDevice out;
    out.handle = std::make_unique<LinuxDeviceHandle>(fd, path);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      out.length = static_cast<uint64_t>(st.st_size);
    } else {
      uint64_t bytes = 0;
      if (::ioctl(fd, BLKGETSIZE64, &bytes) == 0) out.length = bytes;
      int sector = 0;
      if (::ioctl(fd, BLKSSZGET, &sector) == 0 && sector > 0) out.logical_sector_size = static_cast<uint32_t>(sector);
    }
    if (optical) {
      int status = ::ioctl(fd, CDROM_DRIVE_STATUS, CDSL_CURRENT);
      if (status >= 0) out.disc_ready = (status == CDS_DISC_OK);
      int fl = ::fcntl(fd, F_GETFL);
      if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    return out;
  }
};

}  // namespace

const StorageHost& system_storage() {
  static const LinuxStorageHost host;
  return host;
}

}  // namespace vl::platform
