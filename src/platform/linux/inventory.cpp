#include "platform/inventory.h"

#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/file_system.h"
#include "platform/linux/mountinfo.h"
#include "platform/this_process.h"
#include "platform/unique_fd.h"

namespace vl::platform {
namespace {

namespace fsys = std::filesystem;

// sysfs attributes are short; a longer read means something odd and is cut.
constexpr size_t kMaxAttributeBytes = 4096;

// Read with plain system calls into a buffer on the stack: an inventory reads a dozen
// attributes per device, and a stream with its own buffer for each cost more than the read.
std::optional<std::string> read_attribute(const fsys::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::array<char, kMaxAttributeBytes> buf;
  size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end, or a file that cannot be read (a directory): what came so far
    got += static_cast<size_t>(n);
  }
  std::string text(buf.data(), got);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\0')) text.pop_back();
  return text;
}

template <typename T>
std::optional<T> read_number(const fsys::path& path) {
  auto text = read_attribute(path);
  if (!text) return std::nullopt;
  T value{};
  auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || ptr != text->data() + text->size()) return std::nullopt;
  return value;
}

std::optional<DeviceNumber> parse_dev(const std::string& text) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  DeviceNumber d;
  auto r1 = std::from_chars(text.data(), text.data() + colon, d.major);
  auto r2 = std::from_chars(text.data() + colon + 1, text.data() + text.size(), d.minor);
  if (r1.ec != std::errc() || r1.ptr != text.data() + colon || r2.ec != std::errc() ||
      r2.ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return d;
}

bool skipped_kernel_name(const std::string& name) {
  // RAM disks and compressed swap hold nothing a user lost.
  return name.starts_with("ram") || name.starts_with("zram");
}

// The device's folder in the device tree. The class entry is a link into that tree, whose
// folders are no links: following the entry's own link takes one call where resolving every
// folder on the path (canonical) takes a dozen per device. A link that leads to another link
// is resolved in full.
fsys::path device_folder(const fsys::path& entry) {
  std::error_code ec;
  const fsys::path target = fsys::read_symlink(entry, ec);
  if (!ec) {
    fsys::path folder = (target.is_absolute() ? target : entry.parent_path() / target).lexically_normal();
    if (!folder.has_filename()) folder = folder.parent_path();  // a target written with a final '/'
    if (!fsys::is_symlink(folder, ec) && !ec) return folder;
  }
  fsys::path real = fsys::canonical(entry, ec);
  return ec ? entry : real;
}

std::optional<SysBlockDevice> read_device(const fsys::path& entry, const InventoryPaths& paths) {
  SysBlockDevice d;
  d.name = entry.filename().string();
  if (skipped_kernel_name(d.name)) return std::nullopt;
  auto dev_text = read_attribute(entry / "dev");
  if (!dev_text) return std::nullopt;  // vanished, or not a device directory
  auto dev = parse_dev(*dev_text);
  if (!dev) return std::nullopt;
  d.dev = *dev;
  d.dev_path = (fsys::path(paths.dev_root) / d.name).string();

  std::error_code ec;
  const fsys::path real = device_folder(entry);
  d.is_partition = fsys::exists(real / "partition", ec);
  fsys::path disk_dir = real;
  if (d.is_partition) {
    d.partition_number = read_number<uint32_t>(real / "partition").value_or(0);
    disk_dir = real.parent_path();
    d.parent_name = disk_dir.filename().string();
  }
  // sysfs counts size in 512-byte units for every device.
  if (auto sectors = read_number<uint64_t>(real / "size")) {
    d.size_bytes = *sectors > UINT64_MAX / 512 ? UINT64_MAX : *sectors * 512;
  }
  if (auto lbs = read_number<uint32_t>(disk_dir / "queue" / "logical_block_size"); lbs && *lbs >= 512) {
    d.logical_sector_size = *lbs;
  }
  d.removable = read_number<int>(disk_dir / "removable").value_or(0) != 0;
  d.read_only = read_number<int>(real / "ro").value_or(0) != 0;
  if (auto rot = read_number<int>(disk_dir / "queue" / "rotational")) d.rotational = *rot != 0;
  if (auto model = read_attribute(disk_dir / "device" / "model"); model && !model->empty()) d.model = *model;
  if (auto name = read_attribute(real / "dm" / "name"); name && !name->empty()) d.dm_name = *name;
  if (auto uuid = read_attribute(real / "dm" / "uuid"); uuid && !uuid->empty()) d.dm_uuid = *uuid;
  for (fsys::directory_iterator it(real / "slaves", ec), end; !ec && it != end; it.increment(ec)) {
    d.slaves.push_back(it->path().filename().string());
  }
  std::sort(d.slaves.begin(), d.slaves.end());
  d.is_loop = d.name.starts_with("loop") && !d.is_partition;
  if (d.is_loop) {
    if (auto backing = read_attribute(real / "loop" / "backing_file"); backing && !backing->empty()) {
      d.backing_file = *backing;
    }
  }
  d.readable = ::access(d.dev_path.c_str(), R_OK) == 0;
  return d;
}

std::vector<MountedVolume> read_mounts(const InventoryPaths& paths) {
  std::vector<MountedVolume> out;
  std::ifstream in(paths.mountinfo);
  std::string line;
  while (std::getline(in, line)) {
    auto entry = parse_mountinfo_line(line);
    // Only file systems on a block device: major 0 is the kernel's anonymous devices
    // (tmpfs, proc, overlay, ...).
    if (!entry || entry->dev.major == 0) continue;
    MountedVolume v{entry->dev, entry->mount_point, entry->source, entry->fs_type, std::nullopt};
    if (const auto fs = file_system_info(v.mount_point); fs && fs->block_size > 0 && fs->total_bytes != UINT64_MAX) {
      v.total_bytes = fs->total_bytes;
    }
    // A later mount on the same point hides the earlier one: only the visible one counts.
    std::erase_if(out, [&](const MountedVolume& seen) { return seen.mount_point == v.mount_point; });
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

InventoryPaths system_view_paths() {
  const auto view = environment_variable(kSystemViewVariable);
  if (!view || view->empty()) return {};
  const fsys::path root(*view);
  return {(root / "sys").string(), (root / "mountinfo").string(), (root / "dev").string()};
}

bool device_mapper_available(const InventoryPaths& paths) {
  const std::string control = (fsys::path(paths.dev_root) / "mapper" / "control").string();
  auto info = path_info(control);
  if (!info || info->kind != PathKind::CharDevice) return false;
  // Opening the node reaches the driver (or finds none): ENODEV or ENXIO without it.
  auto opened = open_read_only(control, {.nonblocking = true});
  if (opened) return true;
  // Without rights the driver's presence cannot be checked here; the mapping itself then says
  // that it needs them.
  return opened.error().os_code == EACCES || opened.error().os_code == EPERM;
}

MachineInventory read_machine_inventory(const InventoryPaths& paths) {
  MachineInventory inv;
  std::error_code ec;
  std::vector<fsys::path> entries;
  for (fsys::directory_iterator it(fsys::path(paths.sys_root) / "class" / "block", ec), end;
       !ec && it != end && entries.size() < kMaxInventoryDevices; it.increment(ec)) {
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& e : entries) {
    auto d = read_device(e, paths);
    if (!d) continue;
    // One device under two names (a tree where two entries lead to the same device) is one
    // device: the first name, in sorted order, stands for it.
    const bool listed = std::any_of(inv.devices.begin(), inv.devices.end(),
                                    [&](const SysBlockDevice& seen) { return seen.dev == d->dev; });
    if (!listed) inv.devices.push_back(std::move(*d));
  }
  inv.mounts = read_mounts(paths);
  inv.optical = list_optical_drives(paths.dev_root);
  inv.is_admin = process_is_elevated();
  for (const auto& d : inv.devices) {
    if (!d.is_partition && !d.dm_name && d.readable && !d.name.starts_with("sr")) inv.is_admin = true;
  }
  return inv;
}

std::vector<OpticalDriveInfo> list_optical_drives(const std::string& dev_root) {
  std::vector<OpticalDriveInfo> out;
  for (uint32_t n = 0; n < kMaxOpticalDrives; ++n) {
    std::string path = dev_root + "/sr" + std::to_string(n);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    OpticalDriveInfo info;
    info.cdrom_number = n;
    info.path = path;
    // O_NONBLOCK: an empty tray must not make the open wait for a disc.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() >= 0 && ::ioctl(fd.get(), CDROM_DRIVE_STATUS, CDSL_CURRENT) == CDS_DISC_OK) {
      uint64_t length = 0;
      if (::ioctl(fd.get(), BLKGETSIZE64, &length) == 0 && length > 0) info.media_length = length;
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace vl::platform
