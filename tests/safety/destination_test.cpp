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
#include "support/loop_mounts.h"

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
  // Other names of the image: a hard link (or a path through a bind mount: the same file).
  h.add_other_name("/mnt/usb/hard.img", "/mnt/usb/disk.img");
  // A read-only folder of the file system mounted from the image.
  h.add_folder("/mnt/inner/ro", {259, 1});
  h.set_read_only("/mnt/inner/ro");
  // loop9 was set up over a file renamed since: the file now at its old path is another one.
  h.add_file("/mnt/usb/old.img", {8, 17});
  h.add_file("/mnt/usb/renamed.img", {8, 17});
  h.add_block_device("/dev/loop9", {7, 9}, {"loop9", BlockRole::WholeDisk, {}, {}, "/mnt/usb/old.img"});
  h.set_loop_file_identity({7, 9}, h.status("/mnt/usb/renamed.img")->identity());
  h.add_folder("/mnt/nine/out", {7, 9});
  // loop7 was set up over the partition sdb1 itself.
  h.add_block_device("/dev/loop7", {7, 7}, {"loop7", BlockRole::WholeDisk, {}, {}, "/dev/sdb1"});
  h.add_folder("/mnt/overdev/out", {7, 7});
  // ntfs-3g serving a file system straight from the image, with no loop device.
  h.add_mount({0, 44}, "/mnt/fuse", "/mnt/usb/disk.img");
  h.add_folder("/mnt/fuse/out", {0, 44});
  // The scanned folder seen again through a bind mount.
  h.add_other_name("/srv/view", "/mnt/usb/scan");
  h.add_folder("/srv/view/out", {8, 17});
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
      // the image by another name is the same file; a read-only folder there is still the source
      {"/mnt/usb/hard.img", "/mnt/inner/out", false, verdict(false, SameVolume, true, true, 1000, {})},
      {"/mnt/usb/hard.img", "/mnt/inner/ro", false, verdict(false, SameVolume, true, true, {}, {})},
      // a loop device holds the file itself, not the path it was given
      {"/mnt/usb/renamed.img", "/mnt/nine/out", false, verdict(false, SameVolume, true, true, {}, {})},
      {"/mnt/usb/old.img", "/mnt/nine/out", false, verdict(true, {}, true, true, {}, {"image_same_volume_ok"})},
      // a file system served from the image file (or from a file on the source volume)
      {"/mnt/usb/hard.img", "/mnt/fuse/out", true, verdict(false, SameVolume, true, true, {}, {})},
      {"/dev/sdb1", "/mnt/fuse/out", true, verdict(false, SameVolume, true, true, {}, {})},
      {"/home/u/img/disk.img", "/mnt/fuse/out", false, verdict(true, {}, false, false, {}, {})},
      // a loop device over the source partition: its file system is the source's volume
      {"/dev/sdb1", "/mnt/overdev/out", true, verdict(false, SameVolume, true, true, {}, {})},
      {"/dev/loop7", "/mnt/usb/out", true, verdict(false, SameVolume, true, true, 1000, {})},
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
      {"/mnt/usb/scan", "/srv/view/out", false,
       verdict(false, Invalid, {}, {}, {}, {"destination_inside_scanned_folder"})},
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
  EXPECT_EQ(check_destination_directory(h, "/nowhere").error(),
            DomainError(ErrorKind::DestinationInvalid, "not a directory: /nowhere does not exist"));
  EXPECT_EQ(check_destination_directory(h, "/usr/share").error(),
            DomainError(ErrorKind::DestinationInvalid, "destination_system_folder"));
  EXPECT_TRUE(require_allowed(verdict(true, ErrorKind::DestinationSamePhysicalDisk, {}, {}, {}, {})));
  EXPECT_EQ(require_allowed(verdict(false, ErrorKind::DestinationSameVolume, {}, {}, {}, {})).error(),
            DomainError(ErrorKind::DestinationSameVolume, "destination rejected by safety policy"));
  EXPECT_EQ(require_allowed(verdict(false, {}, {}, {}, {}, {})).error().kind, ErrorKind::DestinationInvalid);
}

// The check before the program writes a file of its own: what the folder is, then where it
// lies (by identity, image files included), then whether files can be made there; only a
// folder no source holds is asked that, and asking writes nothing.
TEST(OutputFolderTest, OneCheckInOrder) {
  const OutputFolderRules rules{{"/mnt/usb/hard.img"}, "on the source", "not a directory"};
  const std::vector<std::pair<std::string, Result<std::string>>> cases = {
      {"/nowhere", fail(ErrorKind::DestinationInvalid, "not a directory: /nowhere does not exist")},
      {"/home/u/file.txt", fail(ErrorKind::DestinationInvalid, "not a directory: /home/u/file.txt is not a folder")},
      {"/usr/share", fail(ErrorKind::DestinationInvalid, "destination_system_folder")},
      {"/mnt/inner/out", fail(ErrorKind::DestinationSameVolume, "on the source")},
      {"/mnt/inner/ro", fail(ErrorKind::DestinationSameVolume, "on the source")},
      {"/mnt/loopcrypt/out", fail(ErrorKind::DestinationSameVolume, "on the source")},
      {"/mnt/usb/locked", fail(ErrorKind::DestinationInvalid, "destination_not_writable")},
      {"/mnt/usb/out", std::string("/mnt/usb/out")},
  };
  const auto h = machine();
  for (const auto& [folder, expected] : cases) EXPECT_EQ(check_output_folder(h, folder, rules), expected) << folder;
  EXPECT_EQ(h.probed_folders(), (W{"/mnt/usb/locked", "/mnt/usb/out"}));

  // The question alone: a folder not made yet lies where it would be made.
  EXPECT_TRUE(folder_on_sources(h, "/mnt/inner/out/not/yet", {"/mnt/usb/disk.img"}));
  EXPECT_FALSE(folder_on_sources(h, "/mnt/usb/out/new", {"/mnt/usb/disk.img"}));
  EXPECT_TRUE(folder_on_sources(h, "/mnt/usb/out/new", {"/dev/sda2", "/dev/sdb1"}));
  EXPECT_FALSE(folder_on_sources(h, "/mnt/usb/out", {}));
  EXPECT_FALSE(folder_on_sources(h, "/usr/share", {"/dev/sdb1"})) << "a protected folder is not the source";
  EXPECT_EQ(h.probed_folders().size(), 2u);

  // A starter's refusal says what is wrong with a folder that is not there.
  const auto missing = check_destination_against_source(h, "/dev/sdb1", "/nowhere", false);
  EXPECT_EQ(refusal_message(h, "destination rejected by safety policy", "/nowhere", missing),
            "destination rejected by safety policy: destination_not_a_directory: /nowhere does not exist");
  const auto same = check_destination_against_source(h, "/dev/sdb1", "/mnt/usb/out", false);
  EXPECT_EQ(refusal_message(h, "destination rejected by safety policy", "/mnt/usb/out", same),
            "destination rejected by safety policy");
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

// The real system: the image file named by itself, a hard link, a path through a bind mount
// and its loop device; a file system mounted from it, one mounted from an image stored inside
// it, and a read-only mount of it. Every folder on those is the source, and judging them
// writes nothing. Skipped where loop mounts cannot be made.
TEST(DestinationCheckTest, RealMountsOfTheSourceImageAreTheSourceByAnyName) {
  namespace fs = std::filesystem;
  if (const auto why = test::LoopMounts::unavailable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path dir = fs::temp_directory_path() / ("vl_dest_loop_" + std::to_string(::getpid()));
  struct Remove {
    fs::path dir;
    ~Remove() { fs::remove_all(dir); }
  } remove{dir};
  test::LoopMounts lab;  // undone before the folder goes
  const fs::path image = dir / "imgs/disk.img";
  ASSERT_TRUE(lab.make_ext4(image, 16)) << "mke2fs";
  const auto loop = lab.attach(image);
  if (!loop || !lab.mount(*loop, dir / "mnt", "noatime")) GTEST_SKIP() << "loop mounts are not permitted here";
  fs::create_hard_link(image, dir / "imgs/hard.img");
  ASSERT_TRUE(lab.bind(dir / "imgs", dir / "view"));
  fs::create_directories(dir / "mnt/out");
  fs::create_directories(dir / "mnt/ro");
  std::ofstream(dir / "mnt/out/kept.txt") << "kept";
  ASSERT_TRUE(lab.bind(dir / "mnt/ro", dir / "romnt", true));
  // An image stored inside the source's file system, itself loop-mounted.
  const fs::path inner = dir / "mnt/inner.img";
  ASSERT_TRUE(lab.make_ext4(inner, 4));
  const auto inner_loop = lab.attach(inner);
  ASSERT_TRUE(inner_loop && lab.mount(*inner_loop, dir / "mnt2", "noatime"));
  fs::create_directories(dir / "mnt2/out");
  fs::create_directories(dir / "beside");

  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "mnt/out")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  struct stat before_stat {};
  ASSERT_EQ(::stat((dir / "mnt/out").c_str(), &before_stat), 0);
  const auto before_names = listing();
  const std::string before_hash = test::flushed_file_sha256(image);

  const std::string mnt_out = (dir / "mnt/out").string();
  struct Case {
    std::string source, destination;
  };
  const std::vector<Case> refused_cases = {
      {image.string(), mnt_out},
      {(dir / "imgs/hard.img").string(), mnt_out},
      {(dir / "view/disk.img").string(), mnt_out},
      {*loop, mnt_out},
      {image.string(), (dir / "mnt2/out").string()},
      {(dir / "view/disk.img").string(), (dir / "mnt2/out").string()},
      // the source, not a folder where nothing can be written
      {image.string(), (dir / "romnt").string()},
      {(dir / "imgs/hard.img").string(), (dir / "romnt").string()},
      {inner.string(), (dir / "mnt2/out").string()},
  };
  for (const auto& c : refused_cases) {
    const auto v = check_destination_against_source(c.source, c.destination, true);
    EXPECT_EQ(v, verdict(false, ErrorKind::DestinationSameVolume, true, true, v.free_bytes, {}))
        << c.source << " -> " << c.destination;
  }
  // Beside the image, and beside the inner image on the outer file system: allowed.
  for (const auto& [source, destination] :
       std::vector<Case>{{(dir / "view/disk.img").string(), (dir / "beside").string()},
                         {inner.string(), mnt_out}}) {
    const auto v = check_destination_against_source(source, destination, false);
    EXPECT_TRUE(v.ok) << source << " -> " << destination;
    EXPECT_EQ(v.warnings, W{"image_same_volume_ok"}) << source << " -> " << destination;
  }
  // A folder source reached through a bind mount still holds the destination.
  EXPECT_EQ(check_destination_against_source((dir / "imgs").string(), (dir / "view").string(), false).warnings,
            W{"destination_inside_scanned_folder"});

  struct stat after_stat {};
  ASSERT_EQ(::stat((dir / "mnt/out").c_str(), &after_stat), 0);
  EXPECT_EQ(listing(), before_names);
  EXPECT_EQ(after_stat.st_mtim.tv_nsec, before_stat.st_mtim.tv_nsec);
  EXPECT_EQ(after_stat.st_ctim.tv_nsec, before_stat.st_ctim.tv_nsec);
  EXPECT_EQ(test::flushed_file_sha256(image), before_hash) << "a check wrote into the image";
}

// The real system: ntfs-3g serves an NTFS file system straight from the image, named by a hard
// link; its folders are the source as a loop mount's are. Skipped without root or ntfs-3g.
TEST(DestinationCheckTest, RealImageServedWithoutALoopDeviceIsTheSource) {
  namespace fs = std::filesystem;
  if (const auto why = test::LoopMounts::unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (!test::have_tool("mkntfs ntfs-3g")) GTEST_SKIP() << "mkntfs or ntfs-3g missing";
  const fs::path dir = fs::temp_directory_path() / ("vl_dest_fuse_" + std::to_string(::getpid()));
  struct Remove {
    fs::path dir;
    ~Remove() { fs::remove_all(dir); }
  } remove{dir};
  test::LoopMounts lab;
  const fs::path image = dir / "ntfs.img";
  fs::create_directories(dir / "beside");
  { std::ofstream create(image); }
  fs::resize_file(image, 16 << 20);
  ASSERT_TRUE(test::run_quiet("mkntfs -q -F -f " + test::shell_quoted(image.string()))) << "mkntfs";
  fs::create_hard_link(image, dir / "hard.img");
  if (!lab.serve("ntfs-3g", dir / "hard.img", dir / "mnt")) GTEST_SKIP() << "FUSE mounts are not permitted here";
  fs::create_directories(dir / "mnt/out");
  const std::string before = test::flushed_file_sha256(image);
  const auto v = check_destination_against_source(image.string(), (dir / "mnt/out").string(), true);
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(v.code, ErrorKind::DestinationSameVolume);
  EXPECT_EQ(v.same_volume, true);
  EXPECT_TRUE(check_destination_against_source(image.string(), (dir / "beside").string(), false).ok);
  EXPECT_EQ(test::flushed_file_sha256(image), before);
}

}  // namespace
}  // namespace vl::safety
