/*
 * Builds scan targets for whole disks, volumes and CD/DVD drives from an inventory of block
 * devices and mounts. The mounts are read first to settle which devices, and which disks under
 * them, belong to the system. Then each device may become a disk target, a volume target, both or
 * neither. A name index over the inventory resolves partitions, dm mappings and md arrays down to
 * their disks, and an optional content probe adds the file system, label and encryption state.
 * Optical drives are merged in last, before the final sort.
 */
#include "diagnostics/overview.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>

#include "domain/path_text.h"
#include "domain/text.h"
#include "fs/registry.h"
#include "storage/source.h"

namespace vl::diagnostics {
namespace {

using platform::MachineInventory;
using platform::MountedVolume;
using platform::SysBlockDevice;

// Mount points whose file systems make a volume (and the disks under it) the system's own.
constexpr std::array<std::string_view, 3> kSystemMountPoints = {"/", "/boot", "/usr"};
// dm and md stacks deeper than this are cut (a loop in a damaged sysfs view cannot hang us).
constexpr int kMaxStackDepth = 16;

// Joins the model and the device name in a disk's display name. A device sda with neither a model
// nor a backing file reads "Disk", this text, then "sda".
const char* const kEmDashDisk = " \u2014 Disk ";

// Used only when no probe recognised a file system on a mounted device. A type missing from the
// table is kept as an "other" kind under its upper-case name, so "btrfs" becomes "BTRFS"; an empty
// type is Unknown.
FilesystemKind kind_of_mount_type(std::string_view type) {
  static const std::map<std::string_view, FilesystemKind::Id, std::less<>> kTypes = {
      {"ntfs", FilesystemKind::Ntfs},       {"ntfs3", FilesystemKind::Ntfs},  {"msdos", FilesystemKind::Fat16},
      {"vfat", FilesystemKind::Fat32},      {"exfat", FilesystemKind::ExFat}, {"hfsplus", FilesystemKind::HfsPlus},
      {"ext2", FilesystemKind::Ext2},       {"ext3", FilesystemKind::Ext3},   {"ext4", FilesystemKind::Ext4},
      {"iso9660", FilesystemKind::Iso9660}, {"udf", FilesystemKind::Udf}};
  if (type.empty()) return FilesystemKind::Unknown;
  if (auto it = kTypes.find(type); it != kTypes.end()) return it->second;
  std::string upper(type);
  // Only ASCII letters change, so the result does not depend on the locale.
  for (char& c : upper) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  return FilesystemKind::other(upper);
}

// Walks the layers of block devices by name. It keeps a reference to the inventory and hands out
// pointers into its device list, so the inventory must outlive the Stack and must not change while
// it is in use.
class Stack {
 public:
  explicit Stack(const MachineInventory& inv) : inv_(inv) {
    for (size_t i = 0; i < inv.devices.size(); ++i) by_name_[inv.devices[i].name] = i;
  }
  // Null for a name the inventory does not hold; the walks below skip such a parent or member
  // instead of failing.
  const SysBlockDevice* find(const std::string& name) const {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : &inv_.devices[it->second];
  }
  // The whole disks under a device, walking partitions to their disk and dm/md devices to
  // their members, in the order met.
  std::vector<const SysBlockDevice*> disks_under(const SysBlockDevice& d) const {
    std::vector<const SysBlockDevice*> out;
    walk(d, 0, out);
    return out;
  }
  // Whether a dm-crypt mapping lies anywhere in the stack at or below d.
  bool on_crypt(const SysBlockDevice& d, int depth = 0) const {
    if (depth > kMaxStackDepth) return false;
    if (d.dm_uuid && d.dm_uuid->starts_with("CRYPT-")) return true;
    // A mapping on top of an encrypted one counts too: a logical volume whose slave is a CRYPT-
    // device is found at depth 1.
    for (const auto& s : d.slaves)
      if (const auto* m = find(s); m && on_crypt(*m, depth + 1)) return true;
    return false;
  }

 private:
  // Goes depth first and adds a device only once, so a mapping over two partitions of sda yields
  // sda a single time. Each step to a parent or member raises the depth, which ends a loop at the
  // cap.
  void walk(const SysBlockDevice& d, int depth, std::vector<const SysBlockDevice*>& out) const {
    if (depth > kMaxStackDepth) return;
    if (d.is_partition) {
      // A partition is never added itself; if its parent is not in the inventory, nothing is found
      // under it.
      if (const auto* p = d.parent_name ? find(*d.parent_name) : nullptr) walk(*p, depth + 1, out);
      return;
    }
    if (!d.slaves.empty() && (d.dm_name || d.name.starts_with("md"))) {
      // An md array is a disk of its own to the user; its members are the physical disks.
      if (!d.dm_name && std::find(out.begin(), out.end(), &d) == out.end()) out.push_back(&d);
      for (const auto& s : d.slaves)
        if (const auto* m = find(s)) walk(*m, depth + 1, out);
      return;
    }
    // A dm device that reaches this point has no members listed, and a mapping is not a disk, so
    // it contributes nothing.
    if (d.dm_name) return;
    if (std::find(out.begin(), out.end(), &d) == out.end()) out.push_back(&d);
  }

  const MachineInventory& inv_;
  std::map<std::string, size_t> by_name_;
};

// Decides which devices get a "disk:" target. The sr devices are left out here and in is_volume
// because merge_optical_drives adds the optical drives from their own list.
bool is_disk(const SysBlockDevice& d) {
  if (d.is_partition || d.dm_name || d.name.starts_with("sr")) return false;
  // A loop device without a file behind it holds nothing.
  if (d.is_loop && !d.backing_file) return false;
  return true;
}

// Partitions and dm devices are volumes whether mounted or not, while a whole disk becomes one
// only through a mount.
bool is_volume(const SysBlockDevice& d, bool mounted) {
  if (d.name.starts_with("sr")) return false;
  if (d.is_partition || d.dm_name) return true;
  return mounted && is_disk(d);  // a file system written to the whole disk
}

std::string base_name(const std::string& path) { return std::string(last_path_component(path)); }

}  // namespace

// One device can give two targets: a whole disk sdb with its file system mounted at /data is
// listed as "disk:sdb" and as "vol:/data". The system sets must be complete before the device
// loop, since a disk may come earlier in the list than the partition that makes it a system disk.
SystemOverview build_native_overview(const MachineInventory& inv, const ContentProbe& probe) {
  SystemOverview ov;
  ov.is_admin = inv.is_admin;
  Stack stack(inv);

  std::map<std::string, const MountedVolume*> mount_of;  // device name -> first mount
  std::set<std::string> system_devices;
  for (const auto& m : inv.mounts) {
    for (const auto& d : inv.devices) {
      if (d.dev != m.dev) continue;
      // emplace keeps the first mount of a device for its name and id. Later mounts are still
      // compared with the system mount points below, so a device mounted first at /srv and then at
      // / counts as system.
      mount_of.emplace(d.name, &m);
      if (std::find(kSystemMountPoints.begin(), kSystemMountPoints.end(), m.mount_point) != kSystemMountPoints.end()) {
        system_devices.insert(d.name);
      }
    }
  }
  // Spreads the system mark downwards: with / on md0 over sda and sdb, all three are marked as
  // system disks.
  std::set<std::string> system_disks;
  for (const auto& name : system_devices) {
    if (const auto* d = stack.find(name)) {
      for (const auto* disk : stack.disks_under(*d)) system_disks.insert(disk->name);
    }
  }

  for (const auto& d : inv.devices) {
    auto mount = mount_of.find(d.name);
    bool mounted = mount != mount_of.end();
    // For an ordinary whole disk this is the disk itself, and for an md array the array followed
    // by its members, so one solid-state or removable member is enough to flag everything above
    // it.
    auto disks = stack.disks_under(d);
    bool ssd = false;
    bool removable = d.removable;
    for (const auto* disk : disks) {
      ssd |= disk->rotational == false && !disk->is_loop;
      removable |= disk->removable;
    }

    if (is_disk(d)) {
      Target t;
      t.target_id = "disk:" + d.name;
      t.target_type = TargetType::PhysicalDisk;
      // Falls back from the model to the backing file's name, as for a loop device, and then to a
      // plain "Disk".
      std::string model = d.model ? *d.model : d.backing_file ? base_name(*d.backing_file) : "Disk";
      t.display_name = model + kEmDashDisk + d.name;
      t.path = d.dev_path;
      t.capacity_bytes = d.size_bytes;
      t.is_system_volume = system_disks.contains(d.name);
      if (ssd) add_risk_flag(t.risk_flags, RiskFlag::SolidStateTrimLikely);
      if (removable) add_risk_flag(t.risk_flags, RiskFlag::RemovableMedia);
      if (!d.readable) add_risk_flag(t.risk_flags, RiskFlag::ElevationRequired);
      // A BitLocker volume written to the whole device (no partition table) is only
      // listed as this disk while it is not mounted: it is marked locked here.
      if (d.readable && probe && !is_volume(d, mounted)) {
        auto content = probe(d.dev_path);
        if (content && content->bitlocker) {
          t.is_encrypted = true;
          add_risk_flag(t.risk_flags, RiskFlag::Encrypted);
          add_risk_flag(t.risk_flags, RiskFlag::BitLockerLocked);
        }
      }
      t.physical_disk_id = d.name;
      ov.targets.push_back(std::move(t));
    }
    if (!is_volume(d, mounted)) continue;

    std::optional<DeviceContent> content;
    if (d.readable && probe) content = probe(d.dev_path);
    Target t;
    t.target_type = TargetType::Volume;
    t.path = d.dev_path;
    // The id follows the mount point when there is one, so the same partition has a different id
    // once it is mounted or unmounted.
    t.target_id = "vol:" + (mounted ? mount->second->mount_point : d.dev_path);
    t.capacity_bytes = d.size_bytes;
    // A device size of zero gives way to the total the mounted file system reports.
    if (d.size_bytes == 0 && mounted) t.capacity_bytes = mount->second->total_bytes;
    // What the probe read from the device wins over the type named in the mount table. A label of
    // only spaces and tabs is dropped, so the display name falls back to the location.
    if (content && content->filesystem) {
      t.file_system = content->filesystem->kind;
      const auto& label = content->filesystem->volume_label;
      if (label && label->find_first_not_of(" \t") != std::string::npos) t.volume_label = label;
    } else if (mounted) {
      t.file_system = kind_of_mount_type(mount->second->fs_type);
    }
    std::string where = mounted ? mount->second->mount_point : d.dev_path;
    t.display_name = t.volume_label ? *t.volume_label + " (" + where + ")" : where;
    t.is_system_volume = system_devices.contains(d.name);
    bool bitlocker = content && content->bitlocker;
    bool crypt = stack.on_crypt(d);
    // Three outcomes: true when any layer or header shows encryption, false only when the probe
    // returned content without such a sign, and otherwise left unset because nothing was looked
    // at.
    if (crypt || bitlocker || (content && content->luks)) t.is_encrypted = true;
    else if (content) t.is_encrypted = false;
    if (t.is_system_volume) add_risk_flag(t.risk_flags, RiskFlag::SystemVolume);
    if (t.is_encrypted == true) add_risk_flag(t.risk_flags, RiskFlag::Encrypted);
    if (ssd) add_risk_flag(t.risk_flags, RiskFlag::SolidStateTrimLikely);
    if (removable) add_risk_flag(t.risk_flags, RiskFlag::RemovableMedia);
    auto id = t.file_system.id;
    // A BitLocker volume gets the locked flag in place of the unknown file system flag, as its
    // content is unreadable for a known reason.
    if (bitlocker) add_risk_flag(t.risk_flags, RiskFlag::BitLockerLocked);
    else if (id == FilesystemKind::ReFs || id == FilesystemKind::Unknown || id == FilesystemKind::Id::Other)
      add_risk_flag(t.risk_flags, RiskFlag::UnknownFilesystem);
    if (!d.readable) add_risk_flag(t.risk_flags, RiskFlag::ElevationRequired);
    // The first disk met is the one the volume is tied to; for a volume on an md array that is the
    // array, not a member.
    if (!disks.empty()) t.physical_disk_id = disks.front()->name;
    ov.targets.push_back(std::move(t));
  }
  merge_optical_drives(ov.targets, inv.optical);
  sort_targets(ov.targets);
  ov.notes.push_back({std::string(kInventoryNoteSource), {std::string(kNativeOverviewNote)}});
  return ov;
}

// Can be used on a list from elsewhere, so it sorts the result itself. A drive whose path is
// already listed, compared without regard to ASCII case, leaves the existing target untouched.
void merge_optical_drives(std::vector<Target>& targets, const std::vector<platform::OpticalDriveInfo>& drives) {
  for (const auto& drive : drives) {
    if (!drive.cdrom_number) continue;  // Linux drives are found by number only
    std::string n = std::to_string(*drive.cdrom_number);
    Target t;
    t.target_id = "cdrom:" + n;
    t.target_type = TargetType::OpticalDisc;
    t.display_name = "CD/DVD drive " + n;
    t.path = drive.path;
    bool listed = std::any_of(targets.begin(), targets.end(),
                              [&](const Target& o) { return ascii_iequals(o.path, t.path); });
    if (listed) continue;
    t.capacity_bytes = drive.media_length;
    t.risk_flags = {RiskFlag::UnknownFilesystem};
    targets.push_back(std::move(t));
  }
  if (targets.size() > 1) sort_targets(targets);
}

// A failed open gives no content at all. A source shorter than 512 bytes just leaves luks false,
// and the remaining checks still run.
std::optional<DeviceContent> probe_device_content(const std::string& dev_path) {
  auto source = storage::open_source(dev_path);
  if (!source) return std::nullopt;
  DeviceContent content;
  std::array<uint8_t, 512> head{};
  if ((*source)->len() >= head.size() && read_exact_at(**source, 0, head)) {
    static constexpr uint8_t kLuks[6] = {'L', 'U', 'K', 'S', 0xBA, 0xBE};
    content.luks = std::memcmp(head.data(), kLuks, sizeof kLuks) == 0;
  }
  content.bitlocker = starts_with_bitlocker_header(**source);
  // The first driver that recognises the volume ends the search, so the order of the driver list
  // decides between two that would both accept it.
  for (const auto& driver : fs::builtin_drivers()) {
    auto outcome = driver->probe(**source, 0);
    if (outcome.is_found()) {
      content.filesystem = outcome.volume();
      break;
    }
  }
  return content;
}

bool starts_with_bitlocker_header(const BlockSource& source) {
  static constexpr std::string_view kSignature = "-FVE-FS-";
  // The BitLocker identifier {4967D63B-2E29-4AD8-8399-F6A339E3D001} in its on-disk byte order:
  // a BitLocker To Go volume keeps a FAT boot sector ("MSWIN4.1") and carries only this, after
  // the FAT32 parameter block (older volumes after the FAT16 one).
  static constexpr std::array<uint8_t, 16> kIdentifier = {0x3b, 0xd6, 0x67, 0x49, 0x29, 0x2e, 0xd8, 0x4a,
                                                          0x83, 0x99, 0xf6, 0xa3, 0x39, 0xe3, 0xd0, 0x01};
  static constexpr std::array<size_t, 2> kIdentifierOffsets = {0xa0, 0x1a8};
  std::array<uint8_t, 512> head{};
  if (source.len() < head.size() || !read_exact_at(source, 0, head)) return false;
  // A boot sector starts with a three-byte jump, and the eight-byte name that BitLocker replaces
  // with its signature follows at offset 3.
  if (std::memcmp(head.data() + 3, kSignature.data(), kSignature.size()) == 0) return true;
  // Either position is enough. The later one ends at byte 440 (0x1a8 + 16), so both comparisons
  // stay inside the 512 bytes read.
  return std::any_of(kIdentifierOffsets.begin(), kIdentifierOffsets.end(), [&](size_t at) {
    return std::memcmp(head.data() + at, kIdentifier.data(), kIdentifier.size()) == 0;
  });
}

Result<SystemOverview> collect_system_overview() {
  return build_native_overview(platform::read_machine_inventory(), probe_device_content);
}

// Keeps only the targets; the notes and the admin state of the overview are dropped, and an error
// is passed on to the caller.
Result<std::vector<Target>> list_overview_targets() {
  VL_TRY(auto ov, collect_system_overview());
  return std::move(ov.targets);
}

std::vector<ShadowCopyInfo> collect_shadow_copies() { return {}; }

}  // namespace vl::diagnostics
