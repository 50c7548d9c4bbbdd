#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "platform/fake/fake_storage.h"
#include "platform/identity.h"
#include "platform/linux/mountinfo.h"

namespace vl::platform {
namespace {

using fake::FakeStorageHost;

TEST(MountinfoTest, ParsesDeviceMountPointAndSource) {
  auto e = parse_mountinfo_line("36 35 98:0 /mnt1 /mnt/my\\040disk rw,noatime master:1 shared:7 - ext3 /dev/root rw");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->dev, (DeviceNumber{98, 0}));
  EXPECT_EQ(e->mount_point, "/mnt/my disk");
  EXPECT_EQ(e->source, "/dev/root");
  auto no_optional = parse_mountinfo_line("22 1 0:21 / /proc rw,nosuid - proc proc rw");
  ASSERT_TRUE(no_optional);
  EXPECT_EQ(no_optional->dev, (DeviceNumber{0, 21}));
  EXPECT_EQ(no_optional->source, "proc");
  for (const char* bad : {"", "1 2 3", "22 1 0x21 / /proc rw - proc proc rw", "22 1 0:21 / /proc rw proc proc rw",
                          "22 1 0:21 / /proc rw -"}) {
    EXPECT_FALSE(parse_mountinfo_line(bad)) << bad;
  }
}

// A machine with two disks, an md mirror over partitions of both, LVM on the mirror, a loop
// device over an image file on sdb2, and a btrfs volume that reports an anonymous device.
FakeStorageHost machine() {
  FakeStorageHost h;
  h.add_block_device("/dev/sda", {8, 0}, {"sda", BlockRole::WholeDisk, {}, {}, {}});
  h.add_block_device("/dev/sda1", {8, 1}, {"sda1", BlockRole::Partition, DeviceNumber{8, 0}, {}, {}});
  h.add_block_device("/dev/sdb", {8, 16}, {"sdb", BlockRole::WholeDisk, {}, {}, {}});
  h.add_block_device("/dev/sdb1", {8, 17}, {"sdb1", BlockRole::Partition, DeviceNumber{8, 16}, {}, {}});
  h.add_block_device("/dev/sdb2", {8, 18}, {"sdb2", BlockRole::Partition, DeviceNumber{8, 16}, {}, {}});
  h.add_block_device("/dev/md0", {9, 0}, {"md0", BlockRole::WholeDisk, {}, {{8, 1}, {8, 17}}, {}});
  h.add_block_device("/dev/dm-0", {254, 0}, {"dm-0", BlockRole::Mapper, {}, {{9, 0}}, {}});
  h.add_block_device("/dev/loop0", {7, 0}, {"loop0", BlockRole::WholeDisk, {}, {}, "/data/disk.img"});
  h.add_block_device("/dev/loop0p1", {259, 3}, {"loop0p1", BlockRole::Partition, DeviceNumber{7, 0}, {}, {}});
  h.add_block_device("/dev/nvme0n1p2", {259, 2}, {"nvme0n1p2", BlockRole::Partition, DeviceNumber{259, 0}, {}, {}});
  h.add_block_device("/dev/nvme0n1", {259, 0}, {"nvme0n1", BlockRole::WholeDisk, {}, {}, {}});
  h.add_file("/data/disk.img", {8, 18});
  h.add_mount({8, 18}, "/data", "/dev/sdb2");
  h.add_folder("/home", {0, 45});
  h.add_mount({0, 45}, "/home", "/dev/nvme0n1p2");
  h.add_folder("/tmp", {0, 30});
  h.add_mount({0, 30}, "/tmp", "tmpfs");
  h.set_free_bytes("/home", 1234);
  return h;
}

TEST(IdentityTest, DisksUnderStackedDevices) {
  auto h = machine();
  using Disks = std::vector<DeviceNumber>;
  const std::vector<std::pair<DeviceNumber, std::optional<Disks>>> cases = {
      {{8, 1}, Disks{{8, 0}}},                          // partition -> disk
      {{8, 0}, Disks{{8, 0}}},                          // a whole disk is its own
      {{9, 0}, Disks{{9, 0}, {8, 0}, {8, 16}}},         // md mirror -> both members' disks
      {{254, 0}, Disks{{9, 0}, {8, 0}, {8, 16}}},       // LVM on md
      {{259, 3}, Disks{{7, 0}, {8, 16}}},               // loop partition -> loop -> backing file's disk
      {{42, 0}, std::nullopt},                          // unknown to sysfs
  };
  for (const auto& [dev, disks] : cases) EXPECT_EQ(disks_of_block_device(h, dev), disks) << dev.text();
}

TEST(IdentityTest, VolumeOfAFilePath) {
  auto h = machine();
  auto data = volume_of_file_path(h, "/data/disk.img");
  EXPECT_EQ(data.volume_key, "8:18");
  EXPECT_EQ(data.device, (DeviceNumber{8, 18}));
  EXPECT_TRUE(data.below.empty());  // a partition does not reach its siblings
  // What lies under stacked volumes: LVM on md on two partitions; a loop partition on sdb2.
  EXPECT_EQ(volume_of_block_device(h, {254, 0}).below, (std::vector<DeviceNumber>{{9, 0}, {8, 1}, {8, 17}}));
  EXPECT_EQ(volume_of_block_device(h, {259, 3}).below, (std::vector<DeviceNumber>{{8, 18}}));
  EXPECT_EQ(data.mount_point, "/data");
  EXPECT_EQ(data.disks, (std::vector<DeviceNumber>{{8, 16}}));
  // btrfs: an anonymous device number, resolved through the mount's source device.
  auto home = volume_of_file_path(h, "/home");
  EXPECT_EQ(home.volume_key, "259:2");
  EXPECT_EQ(home.free_bytes, 1234u);
  EXPECT_EQ(home.disks, (std::vector<DeviceNumber>{{259, 0}}));
  auto tmp = volume_of_file_path(h, "/tmp");
  EXPECT_EQ(tmp.volume_key, "0:30");
  EXPECT_EQ(tmp.disks, std::nullopt);
  auto missing = volume_of_file_path(h, "/nope");
  EXPECT_FALSE(missing.volume_key || missing.mount_point || missing.free_bytes || missing.disks);
}

TEST(IdentityTest, LoopCycleEnds) {
  FakeStorageHost h;
  // loop0's backing file lives on loop1's file system and the other way round.
  h.add_block_device("/dev/loop0", {7, 0}, {"loop0", BlockRole::WholeDisk, {}, {}, "/b/img0"});
  h.add_block_device("/dev/loop1", {7, 1}, {"loop1", BlockRole::WholeDisk, {}, {}, "/a/img1"});
  h.add_file("/b/img0", {7, 1});
  h.add_file("/a/img1", {7, 0});
  auto disks = disks_of_block_device(h, {7, 0});
  ASSERT_TRUE(disks);
  EXPECT_EQ(disks->front(), (DeviceNumber{7, 0}));
}

TEST(LinuxStorageTest, RealSystemAnswers) {
  const auto& host = system_storage();
  auto root = host.status("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->type, FileType::Directory);
  EXPECT_FALSE(host.status("/definitely/not/here"));
  const auto dir = std::filesystem::temp_directory_path();
  auto vol = volume_of_file_path(host, dir.string());
  EXPECT_TRUE(vol.volume_key);
  EXPECT_TRUE(vol.free_bytes);
  EXPECT_EQ(host.canonical("/usr/../usr/bin/.."), "/usr");
  auto regular = host.open_device("/proc/self/exe", false);  // opens read-only, even a regular file
  ASSERT_TRUE(regular);
  EXPECT_GT(regular->length.value_or(0), 0u);
  std::vector<uint8_t> head(4);
  ASSERT_EQ(regular->handle->read_at(0, head).value(), 4u);
  EXPECT_EQ(head[1], 'E');  // ELF
  // Where the root file system sits on a block device that sysfs knows, its disk is found.
  auto root_volume = volume_of_file_path(host, "/");
  if (root_volume.volume_key && !root_volume.volume_key->starts_with("0:")) {
    ASSERT_TRUE(root_volume.disks) << *root_volume.volume_key;
    EXPECT_FALSE(root_volume.disks->empty());
    for (const auto& disk : *root_volume.disks) {
      auto info = host.block_device(disk);
      ASSERT_TRUE(info);
      EXPECT_NE(info->role, BlockRole::Partition);
      EXPECT_FALSE(info->name.empty());
    }
  }
  auto missing = host.open_device("/definitely/not/here", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), error_from_errno(ENOENT));
  EXPECT_EQ(missing.error().context.front().path, "/definitely/not/here");
}

}  // namespace
}  // namespace vl::platform
