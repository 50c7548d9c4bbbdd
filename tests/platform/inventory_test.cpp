/*
 * Builds small imitations of /sys, /dev and mountinfo in a temporary folder and checks what
 * read_machine_inventory makes of them. SysTree writes the files and links, and its paths() points
 * the reader at them, so results do not depend on the attached disks. A test must finish its tree
 * before it reads the inventory. The system view test reaches the same tree through an environment
 * variable instead of passed paths.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/inventory.h"
#include "support/environment.h"

namespace vl::platform {
namespace {

namespace fsys = std::filesystem;

// A small sysfs tree: /sys/class/block links into /sys/devices like the kernel's.
class SysTree {
 public:
  SysTree() {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string.
    std::string pattern = (fsys::temp_directory_path() / "vl-sys-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    fsys::create_directories(root_ / "sys/class/block");
    fsys::create_directories(root_ / "dev");
  }
  ~SysTree() { fsys::remove_all(root_); }
  // Lays out one device: its folder with dev and size, a class link under its name, and an empty
  // file standing in for its node. The folder is returned so that a test can add further
  // attributes. Nesting rel under a disk's folder, as in "pci/sda/sda1", is what makes a
  // partition's disk findable.
  fsys::path device(const std::string& rel, const std::string& name, const std::string& dev, uint64_t sectors) {
    fsys::path dir = root_ / "sys/devices" / rel;
    fsys::create_directories(dir);
    write(dir / "dev", dev + "\n");
    write(dir / "size", std::to_string(sectors) + "\n");
    fsys::create_directory_symlink(dir, root_ / "sys/class/block" / name);
    write(root_ / "dev" / name, "");
    return dir;
  }
  // Makes missing parent folders itself, so callers can write "queue/logical_block_size" directly.
  // The temporary stream closes at the end of the statement, so the text is on disk when this
  // returns.
  static void write(const fsys::path& p, const std::string& text) {
    fsys::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  InventoryPaths paths() const {
    return {(root_ / "sys").string(), (root_ / "mountinfo").string(), (root_ / "dev").string()};
  }
  fsys::path root_;
};

TEST(Inventory, ReadsDisksPartitionsLoopsAndStacks) {
  SysTree t;
  auto sda = t.device("pci/sda", "sda", "8:0", 4096);
  SysTree::write(sda / "queue/logical_block_size", "4096\n");
  SysTree::write(sda / "removable", "1\n");
  SysTree::write(sda / "device/model", "Card Reader     \n");
  auto part = t.device("pci/sda/sda1", "sda1", "8:1", 2048);
  SysTree::write(part / "partition", "1\n");
  auto loop = t.device("virtual/loop0", "loop0", "7:0", 64);
  SysTree::write(loop / "loop/backing_file", "/images/a.img\n");
  auto dm = t.device("virtual/dm-0", "dm-0", "253:0", 2000);
  SysTree::write(dm / "dm/name", "secret\n");
  SysTree::write(dm / "dm/uuid", "CRYPT-LUKS2-x-secret\n");
  SysTree::write(dm / "slaves/sda1", "");
  fsys::create_directories(t.root_ / "sys/devices/broken");  // no dev file: vanished
  fsys::create_directory_symlink(t.root_ / "sys/devices/broken", t.root_ / "sys/class/block/sdz");
  SysTree::write(t.root_ / "mountinfo",
                 "22 1 0:21 / /proc rw - proc proc rw\n"
                 "30 1 8:1 / /media/my\\040card rw - vfat /dev/sda1 rw\n"
                 "garbage\n");

  auto inv = read_machine_inventory(t.paths());
  // Five class links but four devices, since sdz has no dev file. The indexes below rely on name
  // order (dm-0, loop0, sda, sda1), not on the order of creation.
  ASSERT_EQ(inv.devices.size(), 4u);
  const auto& d_dm = inv.devices[0];
  EXPECT_EQ(d_dm.name, "dm-0");
  EXPECT_EQ(d_dm.dm_uuid, "CRYPT-LUKS2-x-secret");
  EXPECT_EQ(d_dm.slaves, std::vector<std::string>{"sda1"});
  const auto& d_loop = inv.devices[1];
  EXPECT_TRUE(d_loop.is_loop);
  EXPECT_EQ(d_loop.backing_file, "/images/a.img");
  const auto& d_sda = inv.devices[2];
  // 4096 units make 2097152 bytes; multiplying by the 4096-byte sector would give eight times too
  // much.
  EXPECT_EQ(d_sda.size_bytes, 4096u * 512);  // sysfs counts 512-byte units whatever the sector
  EXPECT_EQ(d_sda.logical_sector_size, 4096u);
  EXPECT_TRUE(d_sda.removable);
  EXPECT_EQ(d_sda.model, "Card Reader");
  EXPECT_TRUE(d_sda.readable);
  const auto& d_part = inv.devices[3];
  EXPECT_TRUE(d_part.is_partition);
  EXPECT_EQ(d_part.parent_name, "sda");
  EXPECT_EQ(d_part.partition_number, 1u);
  EXPECT_EQ(d_part.logical_sector_size, 4096u);  // from its disk
  EXPECT_TRUE(d_part.removable);

  // Neither the proc line nor the garbage line leaves an entry, and the bad line does not spoil
  // the good one before it.
  ASSERT_EQ(inv.mounts.size(), 1u);
  EXPECT_EQ(inv.mounts[0].mount_point, "/media/my card");
  EXPECT_EQ(inv.mounts[0].fs_type, "vfat");
  EXPECT_EQ(inv.mounts[0].dev, (DeviceNumber{8, 1}));
}

TEST(Inventory, OneDeviceUnderTwoNamesIsListedOnce) {
  SysTree t;
  auto sdb = t.device("pci/sdb", "sdb", "8:16", 4096);
  // Both class links lead to one folder and so to one number, 8:16.
  fsys::create_directory_symlink(sdb, t.root_ / "sys/class/block/sdbb");
  SysTree::write(t.root_ / "dev/sdbb", "");
  // Two file systems mounted on one point: the later one hides the first.
  SysTree::write(t.root_ / "mountinfo",
                 "30 1 8:16 / /mnt/x rw - ext4 /dev/sdb rw\n"
                 "31 30 8:17 / /mnt/x rw - vfat /dev/sdb1 rw\n");
  const auto inv = read_machine_inventory(t.paths());
  ASSERT_EQ(inv.devices.size(), 1u);
  EXPECT_EQ(inv.devices[0].name, "sdb");
  ASSERT_EQ(inv.mounts.size(), 1u);
  // No folder in this tree has the number 8:17, so a mount is kept even when its device is not
  // listed.
  EXPECT_EQ(inv.mounts[0].dev, (DeviceNumber{8, 17}));
}

// The kernel's class entries are relative links; a link may also lead to another link.
TEST(Inventory, FollowsRelativeAndChainedClassLinks) {
  SysTree t;
  // Written by hand because device() makes absolute links, and this test needs relative ones.
  const fsys::path disk = t.root_ / "sys/devices/pci/sdc";
  SysTree::write(disk / "dev", "8:32\n");
  SysTree::write(disk / "queue/logical_block_size", "4096\n");
  SysTree::write(disk / "sdc1/dev", "8:33\n");
  SysTree::write(disk / "sdc1/partition", "1\n");
  SysTree::write(disk / "sdc2/dev", "8:34\n");
  SysTree::write(disk / "sdc2/partition", "2\n");
  // A relative target counts from the folder holding the link: two steps up from sys/class/block
  // is sys, then devices/pci/sdc.
  fsys::create_directory_symlink("../../devices/pci/sdc", t.root_ / "sys/class/block/sdc");
  // With the closing slash, the text after the last slash is empty and cannot serve as the
  // folder's name.
  fsys::create_directory_symlink("../../devices/pci/sdc/sdc1/", t.root_ / "sys/class/block/sdc1");
  // sdc2 through a link in the device tree that leads to the partition's folder.
  fsys::create_directory_symlink(disk / "sdc2", t.root_ / "sys/devices/alias");
  // Two hops: alias, then pci/sdc/sdc2. Stopping at alias would leave sys/devices as the parent
  // folder, and the disk sdc would not be found.
  fsys::create_directory_symlink("../../devices/alias", t.root_ / "sys/class/block/sdc2");
  for (const char* name : {"sdc", "sdc1", "sdc2"}) SysTree::write(t.root_ / "dev" / name, "");

  const auto inv = read_machine_inventory(t.paths());
  ASSERT_EQ(inv.devices.size(), 3u);
  EXPECT_FALSE(inv.devices[0].is_partition);
  // Name order puts sdc first, so here the index equals the partition number.
  for (size_t i : {1u, 2u}) {
    const auto& part = inv.devices[i];
    SCOPED_TRACE(part.name);
    EXPECT_TRUE(part.is_partition);
    EXPECT_EQ(part.partition_number, i);
    EXPECT_EQ(part.parent_name, "sdc");
    EXPECT_EQ(part.logical_sector_size, 4096u);  // read from the disk's folder
  }
}

TEST(Inventory, MissingTreeGivesAnEmptyInventory) {
  auto inv = read_machine_inventory({"/nonexistent-vl", "/nonexistent-vl/mountinfo", "/nonexistent-vl"});
  EXPECT_TRUE(inv.devices.empty());
  EXPECT_TRUE(inv.mounts.empty());
  EXPECT_TRUE(inv.optical.empty());
}

// The folder VELLARN_SYSTEM_VIEW names stands for the machine: its devices and mounts are the
// inventory's, whatever this machine has attached.
TEST(Inventory, SystemViewReplacesTheMachine) {
  {
    // Kept in a block so that this guard is gone before the one below sets the same variable.
    test::EnvGuard unset(kSystemViewVariable, std::nullopt);
    const auto real = system_view_paths();
    EXPECT_EQ(real.sys_root, "/sys");
    EXPECT_EQ(real.mountinfo, "/proc/self/mountinfo");
    EXPECT_EQ(real.dev_root, "/dev");
  }
  SysTree t;
  t.device("virtual/loop0", "loop0", "7:0", 64);
  SysTree::write(t.root_ / "mountinfo", "30 1 7:0 / /mnt/win rw - ntfs3 /dev/loop0 rw\n");
  test::EnvGuard view(kSystemViewVariable, t.root_.string());
  // Called without paths, so the variable has to be set by now.
  const auto inv = read_machine_inventory();
  ASSERT_EQ(inv.devices.size(), 1u);
  EXPECT_EQ(inv.devices[0].dev_path, (t.root_ / "dev/loop0").string());
  ASSERT_EQ(inv.mounts.size(), 1u);
  EXPECT_EQ(inv.mounts[0].mount_point, "/mnt/win");
  // The view has no mapper/control under its dev folder, so the answer is no even on a machine
  // that has device-mapper.
  EXPECT_FALSE(device_mapper_available());
}

// Only a control node that reaches its driver counts: a missing node, or anything but a
// character device under that name, is no device-mapper.
TEST(Inventory, DeviceMapperNeedsAControlDeviceThatOpens) {
  SysTree t;
  const auto control = t.root_ / "dev/mapper/control";
  EXPECT_FALSE(device_mapper_available(t.paths()));
  SysTree::write(control, "");
  // An ordinary file can be opened too, so opening alone is not enough; the kind of file counts.
  EXPECT_FALSE(device_mapper_available(t.paths()));
  // create_symlink fails if the name is taken, so the ordinary file has to go first.
  fsys::remove(control);
  fsys::create_symlink("/dev/null", control);  // a character device whose driver answers
  EXPECT_TRUE(device_mapper_available(t.paths()));
}

}  // namespace
}  // namespace vl::platform
