#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include "domain/sha256.h"
#include "platform/fake/fake_storage.h"
#include "safety/destination.h"

namespace vl::safety {
namespace {

using platform::BlockDeviceInfo;
using platform::BlockRole;
using platform::DeviceNumber;
using platform::fake::FakeStorageHost;
using W = std::vector<std::string>;

TEST(ProtectedFolderTest, WindowsAndLinuxRules) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"D:\\Windows\\Temp", "destination_system_folder"},
      {"c:\\program files (x86)\\x", "destination_system_folder"},
      {"E:\\PROGRAM FILES", "destination_system_folder"},
      {"\\\\?\\C:\\Windows", "destination_system_folder"},
      {"C:\\Windows2", std::nullopt},
      {"\\\\server\\share\\windows", std::nullopt},
      {"C:\\Users\\bob\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\x",
       "destination_autostart_folder"},
      {"/home/bob/.config/autostart", "destination_autostart_folder"},
      {"/etc/xdg/autostart", "destination_autostart_folder"},
      {"/", "destination_system_folder"},
      {"/usr", "destination_system_folder"},
      {"/usr/local/share/x", "destination_system_folder"},
      {"/lib64", "destination_system_folder"},
      {"/var/tmp/out", "destination_system_folder"},
      {"/boot/efi", "destination_system_folder"},
      {"/proc/self", "destination_system_folder"},
      {"/run/user/1000", "destination_system_folder"},
      {"/run/media/bob/USB", std::nullopt},
      {"/media/bob/USB", std::nullopt},
      {"/home/bob/rescue", std::nullopt},
      {"/usrdata", std::nullopt},
      {"/srv/usr", std::nullopt},
      {"/Usr", std::nullopt},
  };
  for (const auto& [path, reason] : cases) EXPECT_EQ(protected_folder_reason(path), reason) << path;
  EXPECT_EQ(protected_folder_reason("/home/bob/cfg/autostart/x", "/home/bob/cfg"), "destination_autostart_folder");
  EXPECT_EQ(protected_folder_reason("/home/bob/cfg/other", "/home/bob/cfg"), std::nullopt);
}

// sda: sda1 (mounted at /, folder /home/u), sda2 (mounted at /mnt/other); sdb: sdb1 at
// /mnt/usb; an md mirror over sdc1 and sdd1; an optical drive; a tmpfs.
FakeStorageHost machine() {
  FakeStorageHost h;
  h.add_block_device("/dev/sda", {8, 0}, {"sda", BlockRole::WholeDisk, {}, {}, {}});
  h.add_block_device("/dev/sda1", {8, 1}, {"sda1", BlockRole::Partition, DeviceNumber{8, 0}, {}, {}});
  h.add_block_device("/dev/sda2", {8, 2}, {"sda2", BlockRole::Partition, DeviceNumber{8, 0}, {}, {}});
  h.add_block_device("/dev/sdb", {8, 16}, {"sdb", BlockRole::WholeDisk, {}, {}, {}});
  h.add_block_device("/dev/sdb1", {8, 17}, {"sdb1", BlockRole::Partition, DeviceNumber{8, 16}, {}, {}});
  h.add_block_device("/dev/sdc", {8, 32}, {"sdc", BlockRole::WholeDisk, {}, {}, {}});
  h.add_block_device("/dev/sdc1", {8, 33}, {"sdc1", BlockRole::Partition, DeviceNumber{8, 32}, {}, {}});
  h.add_block_device("/dev/sdd", {8, 48}, {"sdd", BlockRole::WholeDisk, {}, {}, {}});
  h.add_block_device("/dev/sdd1", {8, 49}, {"sdd1", BlockRole::Partition, DeviceNumber{8, 48}, {}, {}});
  h.add_block_device("/dev/md0", {9, 0}, {"md0", BlockRole::WholeDisk, {}, {{8, 33}, {8, 49}}, {}});
  h.add_block_device("/dev/sr0", {11, 0}, {"sr0", BlockRole::Optical, {}, {}, {}});
  // An encrypted volume opened from sda2, and a loop device over an image file on sdb1.
  h.add_block_device("/dev/mapper/secret", {254, 5}, {"dm-5", BlockRole::Mapper, {}, {{8, 2}}, {}});
  h.add_block_device("/dev/loop0", {7, 0}, {"loop0", BlockRole::WholeDisk, {}, {}, "/mnt/usb/disk.img"});
  h.add_block_device("/dev/loop0p1", {259, 1}, {"loop0p1", BlockRole::Partition, DeviceNumber{7, 0}, {}, {}});
  h.add_file("/mnt/usb/disk.img", {8, 17});
  h.add_folder("/mnt/secret/out", {254, 5});
  h.add_folder("/mnt/inner/out", {259, 1});
  h.add_block_device("/dev/mapper/loopcrypt", {254, 6}, {"dm-6", BlockRole::Mapper, {}, {{7, 0}}, {}});
  h.add_folder("/mnt/loopcrypt/out", {254, 6});
  h.add_file("/mnt/usb/link.img", {8, 17});
  h.set_canonical("/mnt/usb/link.img", "/mnt/usb/disk.img");
  h.add_folder("/home/u", {8, 1});
  h.add_folder("/home/u/out", {8, 1});
  h.add_folder("/home/u/img", {8, 1});
  h.add_file("/home/u/img/disk.img", {8, 1});
  h.add_folder("/mnt/other/out", {8, 2});
  h.add_folder("/mnt/usb/out", {8, 17});
  h.add_folder("/mnt/usb/scan", {8, 17});
  h.add_file("/mnt/usb/scan/report.docx", {8, 17});
  h.add_folder("/mnt/usb/scan/out", {8, 17});
  h.add_folder("/mnt/raid/out", {9, 0});
  h.add_folder("/cdrom", {11, 0});
  h.add_folder("/tmp/out", {0, 30});
  h.add_file("/home/u/file.txt", {8, 1});
  h.add_folder("/usr/share", {8, 1});
  h.add_folder("/mnt/usb/locked", {8, 17});
  h.set_read_only("/mnt/usb/locked");
  for (auto p : {"/home/u/out", "/mnt/other/out", "/mnt/usb/out", "/mnt/raid/out", "/tmp/out", "/home/u",
                 "/mnt/secret/out", "/mnt/inner/out", "/mnt/loopcrypt/out"}) {
    h.set_free_bytes(p, 1000);
  }
  return h;
}

DestinationVerdict verdict(bool ok, std::optional<ErrorKind> code, std::optional<bool> same_volume,
                           std::optional<bool> same_disk, std::optional<uint64_t> free, W warnings) {
  return DestinationVerdict{ok, code, same_volume, same_disk, free, std::move(warnings)};
}

TEST(DestinationCheckTest, SourceTable) {
  auto h = machine();
  constexpr auto SameVolume = ErrorKind::DestinationSameVolume;
  constexpr auto SameDisk = ErrorKind::DestinationSamePhysicalDisk;
  constexpr auto Invalid = ErrorKind::DestinationInvalid;
  struct Case {
    std::string source, destination;
    bool override_same_disk;
    DestinationVerdict expected;
  };
  const std::vector<Case> cases = {
      {"/dev/sdb1", "/nowhere", false, verdict(false, Invalid, {}, {}, {}, {"destination_not_a_directory"})},
      {"/dev/sdb1", "/home/u/file.txt", false, verdict(false, Invalid, {}, {}, {}, {"destination_not_a_directory"})},
      {"/dev/sdb1", "/usr/share", false, verdict(false, Invalid, {}, {}, {}, {"destination_system_folder"})},
      // a folder on another disk where no file can be created
      {"/dev/sda2", "/mnt/usb/locked", false, verdict(false, Invalid, {}, {}, {}, {"destination_not_writable"})},
      {"/home/u/img/disk.img", "/mnt/usb/locked", false, verdict(false, Invalid, {}, {}, {}, {"destination_not_writable"})},
      // a volume and a folder on it
      {"/dev/sdb1", "/mnt/usb/out", false, verdict(false, SameVolume, true, true, 1000, {})},
      // another volume of the same disk; with the override it is allowed
      {"/dev/sda2", "/home/u/out", false, verdict(false, SameDisk, false, true, 1000, {})},
      {"/dev/sda2", "/home/u/out", true, verdict(true, SameDisk, false, true, 1000, {"same_disk_user_override"})},
      {"/dev/sda2", "/mnt/usb/out", false, verdict(true, {}, false, false, 1000, {})},
      // a file system stacked on the source volume is that volume, whatever the override says
      {"/dev/sda2", "/mnt/secret/out", true, verdict(false, SameVolume, true, true, 1000, {})},
      {"/dev/mapper/secret", "/mnt/other/out", true, verdict(false, SameVolume, true, true, 1000, {})},
      {"/dev/sdc1", "/mnt/raid/out", true, verdict(false, SameVolume, true, true, 1000, {})},
      {"/dev/sdb1", "/mnt/inner/out", true, verdict(false, SameVolume, true, true, 1000, {})},
      {"/dev/sda1", "/mnt/secret/out", true,
       verdict(true, ErrorKind::DestinationSamePhysicalDisk, false, true, 1000, {"same_disk_user_override"})},
      // a volume against a destination whose disk is unknown
      {"/dev/sdb1", "/tmp/out", false, verdict(true, {}, false, {}, 1000, {"disk_identity_unknown"})},
      // a whole disk: its partitions count as the same, no override
      {"/dev/sda", "/home/u/out", true, verdict(false, SameVolume, true, true, 1000, {})},
      {"/dev/sda", "/mnt/usb/out", false, verdict(true, {}, false, false, 1000, {})},
      {"/dev/sda", "/tmp/out", false, verdict(false, Invalid, {}, {}, 1000, {"disk_identity_unknown"})},
      // an md member disk against the assembled array's file system
      {"/dev/sdc", "/mnt/raid/out", false, verdict(false, SameVolume, true, true, 1000, {})},
      {"/dev/md0", "/mnt/usb/out", false, verdict(true, {}, false, false, 1000, {})},
      // optical drive
      {"/dev/sr0", "/mnt/usb/out", false, verdict(true, {}, false, false, 1000, {})},
      // an image file beside the destination
      {"/home/u/img/disk.img", "/home/u/out", false, verdict(true, {}, true, true, 1000, {"image_same_volume_ok"})},
      {"/home/u/img/disk.img", "/mnt/usb/out", false, verdict(true, {}, false, false, 1000, {})},
      // a file system mounted from the image itself (through a loop partition, or a mapper
      // over the loop device) writes into the image: refused, also with the override
      {"/mnt/usb/disk.img", "/mnt/inner/out", true, verdict(false, SameVolume, true, true, 1000, {})},
      {"/mnt/usb/disk.img", "/mnt/loopcrypt/out", false, verdict(false, SameVolume, true, true, 1000, {})},
      {"/mnt/usb/link.img", "/mnt/inner/out", false, verdict(false, SameVolume, true, true, 1000, {})},
      // another image on the same volume as that loop's backing file is only a warning
      {"/mnt/usb/scan/report.docx", "/mnt/usb/out", false,
       verdict(true, {}, true, true, 1000, {"image_same_volume_ok"})},
      // a loop device (or its partition) is judged as the file behind it: a folder beside that
      // file is only a warning, one of the file system mounted from it is refused
      {"/dev/loop0", "/mnt/usb/out", false, verdict(true, {}, true, true, 1000, {"image_same_volume_ok"})},
      {"/dev/loop0p1", "/mnt/usb/out", false, verdict(true, {}, true, true, 1000, {"image_same_volume_ok"})},
      {"/dev/loop0", "/home/u/out", false, verdict(true, {}, false, false, 1000, {})},
      {"/dev/loop0p1", "/mnt/inner/out", true, verdict(false, SameVolume, true, true, 1000, {})},
      // a folder source: a folder inside it is refused, one beside it on its volume is a warning
      {"/mnt/usb/scan", "/mnt/usb/scan/out", true,
       verdict(false, Invalid, {}, {}, {}, {"destination_inside_scanned_folder"})},
      {"/mnt/usb/scan", "/mnt/usb/out", false, verdict(true, {}, true, true, 1000, {"image_same_volume_ok"})},
      // Windows device forms name nothing on Linux: refused as unknown
      {"\\\\.\\PhysicalDrive1", "/mnt/usb/out", false, verdict(false, Invalid, {}, {}, 1000, {"disk_identity_unknown"})},
      {"E:", "/mnt/usb/out", false,
       verdict(false, Invalid, {}, {}, 1000, {"volume_identity_unknown", "disk_identity_unknown"})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_destination_against_source(h, c.source, c.destination, c.override_same_disk), c.expected)
        << c.source << " -> " << c.destination << (c.override_same_disk ? " (override)" : "");
  }
}

TEST(DestinationCheckTest, VirtualShadowAndRecoveryChecks) {
  auto h = machine();
  EXPECT_EQ(check_destination_against_virtual_source(h, {}, "/mnt/usb/out", false),
            verdict(false, ErrorKind::DestinationInvalid, {}, {}, {}, {"virtual_source_has_no_members"}));
  EXPECT_EQ(check_destination_against_virtual_source(h, {"/dev/sda2", "/dev/sdb1"}, "/mnt/usb/out", false),
            verdict(false, ErrorKind::DestinationSameVolume, true, true, 1000, {"checked_against_all_virtual_members"}));
  EXPECT_EQ(check_destination_against_virtual_source(h, {"/dev/sda2", "/home/u/img/disk.img"}, "/mnt/usb/out", false),
            verdict(true, {}, false, false, 1000, {"checked_against_all_virtual_members"}));

  // Shadow copies: the origin volume decides; on Linux the origin is a volume device.
  const std::string shadow = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3";
  EXPECT_EQ(check_destination_against_shadow_copy(h, shadow, "/mnt/usb/out", false, "/dev/sdb1"),
            verdict(false, ErrorKind::DestinationSameVolume, true, true, 1000,
                    {"shadow_copy_checked_against_origin_volume", "writing_to_origin_may_delete_snapshot"}));
  EXPECT_EQ(check_destination_against_shadow_copy(h, "/dev/sdb1", "/mnt/usb/out", false, "/dev/sda1"),
            check_destination_against_source(h, "/dev/sdb1", "/mnt/usb/out", false));

  EXPECT_EQ(check_recovery_destination(h, "/mnt/usb/scan", {}, {"/mnt/usb/scan"}),
            verdict(false, ErrorKind::DestinationInvalid, {}, {}, {}, {"destination_inside_scanned_folder"}));
  EXPECT_EQ(check_recovery_destination(h, "/mnt/usb/scan", {"/mnt/usb/scan/report.docx"}, {}),
            verdict(false, ErrorKind::DestinationInvalid, {}, {}, {}, {"destination_inside_scanned_folder"}));
  EXPECT_EQ(check_recovery_destination(h, "/mnt/usb/out", {"/mnt/usb/scan/report.docx"}, {"/home/u/img"}),
            verdict(true, {}, true, {}, 1000, {"live_copy_same_volume"}));
  EXPECT_EQ(check_recovery_destination(h, "/home/u/out", {"/mnt/usb/scan/report.docx"}, {}),
            verdict(true, {}, false, {}, 1000, {}));
  EXPECT_EQ(check_recovery_destination(h, "/home/u/out", {}, {}), verdict(true, {}, {}, {}, 1000, {}));
}

// The write probe is the last step: a folder the identities refuse is never written into, a
// question asked without the probe writes nowhere, and a RAID set's folder is tried once.
TEST(DestinationCheckTest, WriteProbeRunsOnlyOnAllowedFolders) {
  const std::string shadow = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3";
  struct Case {
    std::string what;
    std::function<DestinationVerdict(const FakeStorageHost&)> check;
    W probed;
  };
  const std::vector<Case> cases = {
      {"same volume", [](auto& h) { return check_destination_against_source(h, "/dev/sdb1", "/mnt/usb/out", false); }, {}},
      {"same disk", [](auto& h) { return check_destination_against_source(h, "/dev/sda2", "/home/u/out", false); }, {}},
      {"inside the image",
       [](auto& h) { return check_destination_against_source(h, "/mnt/usb/disk.img", "/mnt/inner/out", true); }, {}},
      {"not a folder", [](auto& h) { return check_destination_against_source(h, "/dev/sdb1", "/nowhere", false); }, {}},
      {"raid member", [](auto& h) { return check_destination_against_virtual_source(h, {"/dev/sda2", "/dev/sdb1"}, "/mnt/usb/out", false); }, {}},
      {"shadow origin",
       [&](auto& h) { return check_destination_against_shadow_copy(h, shadow, "/mnt/usb/out", false, "/dev/sdb1"); }, {}},
      {"inside what is read", [](auto& h) { return check_recovery_destination(h, "/mnt/usb/scan", {}, {"/mnt/usb/scan"}); }, {}},
      {"question only",
       [](auto& h) { return check_destination_against_source(h, "/dev/sda2", "/mnt/usb/out", {.probe_writable = false}); }, {}},
      {"allowed", [](auto& h) { return check_destination_against_source(h, "/dev/sda2", "/mnt/usb/out", false); }, {"/mnt/usb/out"}},
      {"raid allowed",
       [](auto& h) { return check_destination_against_virtual_source(h, {"/dev/sda2", "/home/u/img/disk.img"}, "/mnt/usb/out", false); },
       {"/mnt/usb/out"}},
      {"live copy allowed", [](auto& h) { return check_recovery_destination(h, "/home/u/out", {}, {}); }, {"/home/u/out"}},
  };
  for (const auto& c : cases) {
    const auto h = machine();
    const auto v = c.check(h);
    EXPECT_EQ(v.ok, !c.probed.empty() || c.what == "question only") << c.what;
    EXPECT_EQ(h.probed_folders(), c.probed) << c.what;
  }
}

TEST(DestinationCheckTest, DirectoryCheckAndRequireAllowed) {
  auto h = machine();
  EXPECT_EQ(check_destination_directory(h, "/mnt/usb/out").value(), "/mnt/usb/out");
  EXPECT_EQ(check_destination_directory(h, "/nowhere").error(), DomainError(ErrorKind::DestinationInvalid, "not a directory"));
  EXPECT_EQ(check_destination_directory(h, "/usr/share").error(),
            DomainError(ErrorKind::DestinationInvalid, "destination_system_folder"));
  EXPECT_TRUE(require_allowed(verdict(true, ErrorKind::DestinationSamePhysicalDisk, {}, {}, {}, {})));
  EXPECT_EQ(require_allowed(verdict(false, ErrorKind::DestinationSameVolume, {}, {}, {}, {})).error(),
            DomainError(ErrorKind::DestinationSameVolume, "destination rejected by safety policy"));
  EXPECT_EQ(require_allowed(verdict(false, {}, {}, {}, {}, {})).error().kind, ErrorKind::DestinationInvalid);
}

TEST(DestinationCheckTest, IsInsideFolderByWholeComponents) {
  EXPECT_TRUE(is_inside_folder("/a/b/c", "/a/b"));
  EXPECT_TRUE(is_inside_folder("/a/b", "/a/b/"));
  EXPECT_FALSE(is_inside_folder("/a/bc", "/a/b"));
  EXPECT_FALSE(is_inside_folder("/a", "/a/b"));
  EXPECT_EQ(compare_disk_numbers(std::vector<DeviceNumber>{}, std::vector<DeviceNumber>{{8, 0}}), std::nullopt);
  EXPECT_EQ(compare_volume_names(std::string("/Mnt/X"), std::string("/mnt/x")), true);
}

// The real system: a temporary folder and an image file in it.
TEST(DestinationCheckTest, RealFoldersOnThisMachine) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("vl_dest_" + std::to_string(::getpid()));
  fs::create_directories(dir / "out");
  std::ofstream(dir / "disk.img") << "x";
  auto v = check_destination_against_source((dir / "disk.img").string(), (dir / "out").string(), false);
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.same_volume, true);
  EXPECT_EQ(v.warnings, W{"image_same_volume_ok"});
  EXPECT_TRUE(v.free_bytes);
  auto not_dir = check_destination_against_source((dir / "disk.img").string(), (dir / "disk.img").string(), false);
  EXPECT_EQ(not_dir.warnings, W{"destination_not_a_directory"});
  EXPECT_EQ(check_destination_against_source((dir / "disk.img").string(), "/etc", false).warnings,
            W{"destination_system_folder"});
  fs::remove_all(dir);
}

// The real system: a folder of a file system mounted from the image itself through a loop
// device is refused; the image's free space is where its deleted data lies. Needs the right
// to mount (root); skipped where that is refused.
TEST(DestinationCheckTest, RealLoopMountOfTheSourceImageIsRefused) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("vl_dest_loop_" + std::to_string(::getpid()));
  fs::create_directories(dir / "mnt");
  const fs::path image = dir / "disk.img";
  { std::ofstream create(image); }
  fs::resize_file(image, 4 << 20);
  ASSERT_EQ(std::system(("mke2fs -q -t ext4 -E lazy_itable_init=0,lazy_journal_init=0 '" + image.string() + "' >/dev/null 2>&1").c_str()), 0) << "mke2fs";
  if (std::system(("mount -o loop,noatime '" + image.string() + "' '" + (dir / "mnt").string() + "' 2>/dev/null").c_str()) != 0) {
    fs::remove_all(dir);
    GTEST_SKIP() << "loop mounts are not permitted here";
  }
  struct Unmount {
    fs::path dir;
    ~Unmount() {
      (void)std::system(("umount '" + (dir / "mnt").string() + "' 2>/dev/null").c_str());
      fs::remove_all(dir);
    }
  } unmount{dir};
  fs::create_directories(dir / "mnt/out");
  std::ofstream(dir / "mnt/out/kept.txt") << "kept";
  // What the check must leave alone: the folder's entries and times, and every byte of the
  // image (the mount's own writes are flushed first).
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "mnt/out")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  auto image_hash = [&] {
    ::sync();
    std::ifstream in(image, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return sha256_hex(bytes);
  };
  struct stat before_stat {};
  ASSERT_EQ(::stat((dir / "mnt/out").c_str(), &before_stat), 0);
  const auto before_names = listing();
  const std::string before_hash = image_hash();
  const auto v = check_destination_against_source(image.string(), (dir / "mnt/out").string(), true);
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(v.code, ErrorKind::DestinationSameVolume);
  EXPECT_EQ(v.same_volume, true);
  struct stat after_stat {};
  ASSERT_EQ(::stat((dir / "mnt/out").c_str(), &after_stat), 0);
  EXPECT_EQ(listing(), before_names);
  EXPECT_EQ(after_stat.st_mtim.tv_sec, before_stat.st_mtim.tv_sec);
  EXPECT_EQ(after_stat.st_mtim.tv_nsec, before_stat.st_mtim.tv_nsec);
  EXPECT_EQ(after_stat.st_ctim.tv_nsec, before_stat.st_ctim.tv_nsec);
  EXPECT_EQ(image_hash(), before_hash) << "the check wrote into the image";
  // The folder beside the image stays usable.
  fs::create_directories(dir / "beside");
  EXPECT_TRUE(check_destination_against_source(image.string(), (dir / "beside").string(), false).ok);
}

}  // namespace
}  // namespace vl::safety
