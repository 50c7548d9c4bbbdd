/*
 * Turns machine inventories into overview targets and checks the ids, names, flags and order that
 * result. The synthetic tests build their devices with dev(), hand the inventory to
 * build_native_overview, with or without a probe callback, and look results up with find(). Ids
 * tie the two sides together: vol: plus the mount point, or the device path when unmounted, disk:
 * plus the device name, cdrom: plus the drive number. Two tests call collect_system_overview on
 * the running machine instead; one checks general rules, the other attaches its own loop device
 * and has to undo that on exit.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "diagnostics/overview.h"
#include "storage/partition_fixture.h"

namespace vl::diagnostics {
namespace {

using platform::MachineInventory;
using platform::SysBlockDevice;

// The major number is fixed at 8, so minors must differ within one inventory: mounts name their
// device by this pair. Passing a parent is what makes the device a partition. Devices start out
// readable, and a test clears that to model denied access.
SysBlockDevice dev(std::string name, uint32_t minor, uint64_t size, std::optional<std::string> parent = {}) {
  SysBlockDevice d;
  d.name = name;
  d.dev_path = "/dev/" + name;
  d.dev = {8, minor};
  d.size_bytes = size;
  d.is_partition = parent.has_value();
  d.parent_name = parent;
  d.readable = true;
  return d;
}

// Returns the first match, or nullptr if there is none. The pointer goes into ov.targets, so ov
// must outlive it and stay unchanged.
const Target* find(const SystemOverview& ov, std::string_view id) {
  for (const auto& t : ov.targets)
    if (t.target_id == id) return &t;
  return nullptr;
}

TEST(NativeOverview, DisksVolumesStacksAndOptical) {
  MachineInventory inv;
  inv.is_admin = true;
  auto sda = dev("sda", 0, 1000 * 512);
  // This value on the disk is what later gives the root volume its trim flag, two levels up the
  // stack.
  sda.rotational = false;
  sda.model = "Fast SSD";
  inv.devices.push_back(sda);
  inv.devices.push_back(dev("sda1", 1, 100 * 512, "sda"));
  inv.devices.push_back(dev("sda2", 2, 800 * 512, "sda"));
  // sda2 holds LUKS, opened as dm-0 which is mounted as the root file system.
  auto dm = dev("dm-0", 16, 790 * 512);
  dm.dm_name = "cryptroot";
  dm.dm_uuid = "CRYPT-LUKS2-abc-cryptroot";
  // The link downwards: dm-0 sits on sda2, whose parent is sda. Without it the root volume could
  // not be traced to a physical disk.
  dm.slaves = {"sda2"};
  inv.devices.push_back(dm);
  auto usb = dev("sdb", 32, 64 * 512);
  usb.removable = true;
  usb.readable = false;  // permission denied: listed, flagged
  inv.devices.push_back(usb);
  // Size 0 and no backing file: a loop node that exists but is attached to nothing, so it must
  // give no target.
  auto loop_unbound = dev("loop1", 48, 0);
  loop_unbound.is_loop = true;
  inv.devices.push_back(loop_unbound);
  auto loop = dev("loop0", 49, 32 * 512);
  loop.is_loop = true;
  loop.backing_file = "/images/card.img";
  // Same setting as on sda, so the empty flag list expected for loop0 shows that loop devices are
  // exempt from the trim flag.
  loop.rotational = false;
  inv.devices.push_back(loop);
  inv.devices.push_back(dev("sr0", 64, 0));
  // The mount names the mapper path, while its numbers 8:16 are those of dm-0. The target is
  // expected under /dev/dm-0.
  inv.mounts.push_back({{8, 16}, "/", "/dev/mapper/cryptroot", "ext4", 400 * 512});
  // The 90 sectors here differ on purpose from the 100 of sda1, so the capacity check below can
  // tell which of the two was used.
  inv.mounts.push_back({{8, 1}, "/boot/efi", "/dev/sda1", "vfat", 90 * 512});
  // The 0 is the drive number that ends up in the id cdrom:0 and in the display name.
  inv.optical.push_back({std::nullopt, 0u, std::nullopt, "/dev/sr0"});

  std::map<std::string, DeviceContent> contents;
  contents["/dev/sda1"].filesystem = fs::VolumeProbe{"EFI", "1234-ABCD", FilesystemKind::Fat32, 0, 0, 0};
  contents["/dev/sda2"].luks = true;
  std::vector<std::string> probed;
  // Records each path before answering, so the test can tell which devices were opened. A path
  // without an entry gives an empty DeviceContent rather than nullopt: probed, but nothing
  // recognised.
  auto probe = [&](const std::string& path) -> std::optional<DeviceContent> {
    probed.push_back(path);
    auto it = contents.find(path);
    return it == contents.end() ? DeviceContent{} : it->second;
  };
  auto ov = build_native_overview(inv, probe);

  EXPECT_EQ(find(ov, "disk:loop1"), nullptr);  // nothing behind it
  EXPECT_EQ(std::count(probed.begin(), probed.end(), "/dev/sdb"), 0);  // unreadable: not opened

  const Target* root = find(ov, "vol:/");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->path, "/dev/dm-0");
  EXPECT_TRUE(root->is_system_volume);
  EXPECT_EQ(root->is_encrypted, true);
  EXPECT_EQ(root->file_system, FilesystemKind(FilesystemKind::Ext4));  // from the mount type
  EXPECT_EQ(root->physical_disk_id, "sda");  // through the dm stack to the partition's disk
  // Comparing vectors fixes the order of the flags as well as the set. The trim flag follows dm-0
  // to sda2 to sda, since rotational was never set on dm-0 itself.
  EXPECT_EQ(root->risk_flags, (std::vector<RiskFlag>{RiskFlag::SystemVolume, RiskFlag::Encrypted,
                                                      RiskFlag::SolidStateTrimLikely}));

  const Target* efi = find(ov, "vol:/boot/efi");
  ASSERT_NE(efi, nullptr);
  // With a label and a mount point the name is the label followed by the mount point in brackets.
  // The unmounted, unlabelled sda2 below falls back to its device path.
  EXPECT_EQ(efi->display_name, "EFI (/boot/efi)");
  EXPECT_EQ(efi->volume_label, "EFI");
  EXPECT_EQ(efi->capacity_bytes, 100u * 512);
  EXPECT_FALSE(efi->is_system_volume);

  const Target* luks = find(ov, "vol:/dev/sda2");
  ASSERT_NE(luks, nullptr);
  EXPECT_EQ(luks->is_encrypted, true);
  EXPECT_EQ(luks->display_name, "/dev/sda2");

  const Target* disk = find(ov, "disk:sda");
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->display_name, "Fast SSD \u2014 Disk sda");
  // The disk counts as a system disk because the root file system lies on it, although only
  // through the encrypted mapping on sda2.
  EXPECT_TRUE(disk->is_system_volume);

  const Target* stick = find(ov, "disk:sdb");
  ASSERT_NE(stick, nullptr);
  EXPECT_EQ(stick->risk_flags, (std::vector<RiskFlag>{RiskFlag::RemovableMedia, RiskFlag::ElevationRequired}));

  const Target* image = find(ov, "disk:loop0");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->display_name, "card.img \u2014 Disk loop0");
  EXPECT_TRUE(image->risk_flags.empty());  // a loop device is no SSD to trim

  const Target* cd = find(ov, "cdrom:0");
  ASSERT_NE(cd, nullptr);
  EXPECT_EQ(cd->target_type, TargetType::OpticalDisc);
  EXPECT_EQ(cd->path, "/dev/sr0");
  EXPECT_EQ(cd->display_name, "CD/DVD drive 0");
  EXPECT_EQ(cd->risk_flags, std::vector<RiskFlag>{RiskFlag::UnknownFilesystem});

  // Volumes and drives first by path, then disks by path.
  std::vector<std::string> paths;
  for (const auto& t : ov.targets) paths.push_back(t.path);
  // Eight devices and one optical entry give seven targets: loop1 drops out, and sr0 appears once,
  // as a drive and not also as a disk. The disks were added as sda, sdb, loop0 and come out
  // sorted.
  EXPECT_EQ(paths, (std::vector<std::string>{"/dev/dm-0", "/dev/sda1", "/dev/sda2", "/dev/sr0", "/dev/loop0",
                                             "/dev/sda", "/dev/sdb"}));
  ASSERT_EQ(ov.notes.size(), 1u);
  EXPECT_EQ(ov.notes[0].texts, std::vector<std::string>{std::string(kNativeOverviewNote)});
}

// Covers both places a lock can show: a partition, which becomes a volume target, and a whole
// device without partitions, which stays a disk target.
TEST(NativeOverview, BitLockerPartitionsAndWholeDevicesAreMarkedLocked) {
  MachineInventory inv;
  inv.devices.push_back(dev("sdd", 48, 1000 * 512));
  inv.devices.push_back(dev("sdd1", 49, 900 * 512, "sdd"));
  auto loop = dev("loop2", 50, 200 * 512);
  loop.is_loop = true;
  loop.backing_file = "/images/togo.img";
  inv.devices.push_back(loop);
  auto plain = dev("loop3", 51, 200 * 512);
  plain.is_loop = true;
  plain.backing_file = "/images/plain.img";
  inv.devices.push_back(plain);
  std::map<std::string, DeviceContent> contents;
  contents["/dev/sdd1"].bitlocker = true;
  contents["/dev/loop2"].bitlocker = true;
  auto ov = build_native_overview(inv, [&](const std::string& path) -> std::optional<DeviceContent> {
    auto it = contents.find(path);
    return it == contents.end() ? DeviceContent{} : it->second;
  });
  const std::vector<RiskFlag> locked{RiskFlag::Encrypted, RiskFlag::BitLockerLocked};
  for (const char* id : {"vol:/dev/sdd1", "disk:loop2"}) {
    SCOPED_TRACE(id);
    const Target* t = find(ov, id);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->is_encrypted, true);
    EXPECT_EQ(t->risk_flags, locked);
  }
  // The controls. The disk sdd does not inherit the lock of its partition sdd1, and is_encrypted
  // stays empty, meaning unknown, rather than false.
  for (const char* id : {"disk:sdd", "disk:loop3"}) {
    SCOPED_TRACE(id);
    const Target* t = find(ov, id);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->is_encrypted, std::nullopt);
    EXPECT_TRUE(t->risk_flags.empty());
  }
}

TEST(NativeOverview, CyclicStackAndManyPartitionsDoNotFail) {
  MachineInventory inv;
  inv.devices.push_back(dev("sdc", 0, 1 << 20));
  for (uint32_t i = 1; i <= 100; ++i) inv.devices.push_back(dev("sdc" + std::to_string(i), i, 512, "sdc"));
  auto a = dev("dm-1", 200, 512);
  a.dm_name = "a";
  a.slaves = {"dm-2"};
  auto b = dev("dm-2", 201, 512);
  b.dm_name = "b";
  b.slaves = {"dm-1"};  // a damaged view: the stack loops
  inv.devices.push_back(a);
  inv.devices.push_back(b);
  // With no probe, nothing is known about the contents. The call must still return, though
  // following slaves from dm-1 leads to dm-2 and back again.
  auto ov = build_native_overview(inv, nullptr);
  // One disk, 100 partitions and two mapped devices: 103 targets, so neither the loop nor the
  // number of partitions drops any.
  EXPECT_EQ(ov.targets.size(), 1u + 100u + 2u);
  for (const auto& t : ov.targets) {
    // The devices are marked readable, so a missing probe must not be reported as missing rights.
    EXPECT_TRUE(std::find(t.risk_flags.begin(), t.risk_flags.end(), RiskFlag::ElevationRequired) ==
                t.risk_flags.end());
  }
}

// Compares the whole text, so member order counts. Fields left unset here are written as null
// instead of being left out, and read_only_capability is true without being set.
TEST(TargetJson, MembersInOrderWithNulls) {
  Target t;
  t.target_id = "cdrom:1";
  t.target_type = TargetType::OpticalDisc;
  t.display_name = "CD/DVD drive 1";
  t.path = "/dev/sr1";
  t.file_system = FilesystemKind::other("BTRFS");
  t.risk_flags = {RiskFlag::UnknownFilesystem};
  json::Writer w;
  write_target(w, t);
  EXPECT_EQ(w.take(),
            R"({"target_id":"cdrom:1","target_type":"OpticalDisc","display_name":"CD/DVD drive 1","path":"/dev/sr1",)"
            R"("capacity_bytes":null,"file_system":{"Other":"BTRFS"},"is_system_volume":false,"is_encrypted":null,)"
            R"("read_only_capability":true,"risk_flags":["unknown_filesystem"],"physical_disk_id":null,"volume_label":null})");
}

// The devices of the running machine are unknown, so only rules that hold for any target are
// checked: a path, read-only capability, no repeated flag and no repeated id.
TEST(NativeOverview, ThisMachineHoldsItsInvariants) {
  auto ov = collect_system_overview();
  ASSERT_TRUE(ov);
  std::vector<std::string> ids;
  for (const auto& t : ov->targets) {
    EXPECT_TRUE(t.read_only_capability);
    EXPECT_FALSE(t.path.empty());
    auto flags = t.risk_flags;
    // Sorts a copy, because adjacent_find sees only neighbours: equal flags must stand side by
    // side to be found.
    std::sort(flags.begin(), flags.end());
    EXPECT_EQ(std::adjacent_find(flags.begin(), flags.end()), flags.end()) << t.target_id;
    ids.push_back(t.target_id);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  EXPECT_TRUE(collect_shadow_copies().empty());
}

// A partitioned disk image attached read-only as a loop device: the overview lists the disk
// and its partition with their sizes and probes the partition's file system. Needs the right
// to set up loop devices (root); skipped where losetup is refused.
TEST(NativeOverview, LoopDeviceOverAPartitionedImage) {
  const auto dir = vl::test::fixture_images("make_target_images.sh", "targets",
                                            {"mkfs.fat", "mcopy", "qemu-img", "ewfacquire", "sfdisk"});
  if (dir.empty()) GTEST_SKIP() << "mkfs.fat, mtools, qemu-img, ewfacquire or sfdisk missing";
  if (!vl::test::have_tool("losetup")) GTEST_SKIP() << "losetup missing";
  const std::string image = (dir / "parted.img").string();
  // losetup prints the node it chose. Errors are discarded, so a refusal shows up as empty output
  // and leads to the skip below.
  std::string loop =
      vl::test::command_output("losetup --find --show --partscan --read-only '" + image + "' 2>/dev/null");
  while (!loop.empty() && (loop.back() == '\n' || loop.back() == ' ')) loop.pop_back();
  if (loop.empty()) GTEST_SKIP() << "setting up a loop device is not permitted here";
  // Undoes the setup on each way out from here on, including a failed ASSERT, which returns from
  // the test early. Nodes are unlinked before the loop device is detached.
  struct Detach {
    std::string dev;
    std::vector<std::string> nodes;
    ~Detach() {
      for (const auto& n : nodes) ::unlink(n.c_str());
      (void)vl::test::run_quiet("losetup -d '" + dev + "' 2>/dev/null");
    }
  } detach{loop, {}};
  const std::string name = std::filesystem::path(loop).filename().string();
  // A device name ending in a digit gets a p before the partition number, so loop7 has loop7p1.
  const std::filesystem::path part_sys = std::filesystem::path("/sys/class/block") / (name + "p1");
  // The kernel's own scan may not have run yet: partx adds the partitions at once.
  if (!std::filesystem::exists(part_sys)) (void)vl::test::run_quiet("partx -a '" + loop + "' 2>/dev/null");
  ASSERT_TRUE(std::filesystem::exists(part_sys)) << "the partition of " << loop << " was not added";
  const std::string part_dev = loop + "p1";
  if (!std::filesystem::exists(part_dev)) {
    // Without udev the node may be missing: make it from the numbers sysfs gives.
    std::ifstream in(part_sys / "dev");
    // The sysfs file holds text such as 259:3, hence a number, one character and a second number.
    unsigned major = 0, minor = 0;
    char colon = 0;
    ASSERT_TRUE(in >> major >> colon >> minor);
    ASSERT_EQ(::mknod(part_dev.c_str(), S_IFBLK | 0600, makedev(major, minor)), 0);
    // Only a node made here is noted for removal; one that already existed is left alone.
    detach.nodes.push_back(part_dev);
  }

  // Must come after the partition and its node exist, or the volume would be missing from the
  // result.
  auto ov = collect_system_overview();
  ASSERT_TRUE(ov);
  const Target* disk = find(*ov, "disk:" + name);
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->target_type, TargetType::PhysicalDisk);
  EXPECT_EQ(disk->path, loop);
  // The image is 18 MiB, the partition in it 16 MiB, so mixing up the two sizes would fail one of
  // the checks.
  EXPECT_EQ(disk->capacity_bytes, std::optional<uint64_t>(18u << 20));
  EXPECT_NE(disk->display_name.find("parted.img"), std::string::npos) << disk->display_name;
  const Target* volume = nullptr;
  // Searches by path, not by id: the id would change to the mount point if something mounted the
  // partition in the meantime.
  for (const auto& t : ov->targets)
    if (t.path == part_dev) volume = &t;
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->target_type, TargetType::Volume);
  EXPECT_EQ(volume->capacity_bytes, std::optional<uint64_t>(16u << 20));
  EXPECT_EQ(volume->file_system, FilesystemKind::Fat16);
  EXPECT_EQ(volume->volume_label, std::optional<std::string>("TARGETS"));
  EXPECT_EQ(volume->physical_disk_id, std::optional<std::string>(name));
}

}  // namespace
}  // namespace vl::diagnostics
