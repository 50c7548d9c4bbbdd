/*
 * Checks the way from a source path to readable bytes: the path is classified, open_source picks a
 * device or an image, and reads go through a cache that hides sector alignment. Device tests run
 * on a FakeStorageHost, where add_block_device supplies what classification sees and add_device
 * what opening and reading see, so a test that opens a device registers both. Image tests write
 * real files into a temporary folder. The remaining tests cover DeviceSource, sampling for
 * unreadable places and the choice of cache block size on their own.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <variant>

#include "platform/fake/fake_storage.h"
#include "storage/cached.h"
#include "storage/image_file.h"
#include "storage/source.h"
#include "support/memory_source.h"

namespace vl::storage {
namespace {

using platform::BlockDeviceInfo;
using platform::BlockRole;
using platform::DeviceNumber;
using platform::fake::FakeDevice;
using platform::fake::FakeStorageHost;

TEST(ClassifySourcePathTest, WindowsFormsByTextAlone) {
  // Slash direction and letter case do not matter. A bare drive or volume root is a Volume, but
  // anything below it is a file: "\\?\C:\" against "\\?\C:\disk.img". A "\\.\" name that is
  // neither a physical drive nor a CD-ROM, such as Tape0, also counts as a Volume, and
  // PhysicalDrive needs no number to be recognised. "/dev/sda" is a plain path here because text
  // alone cannot tell a block device.
  const std::vector<std::pair<std::string, SourcePathKind>> cases = {
      {"", SourcePathKind::FileOrFolder},
      {"C:", SourcePathKind::Volume},
      {"C:\\", SourcePathKind::Volume},
      {"c:/", SourcePathKind::Volume},
      {"\\\\.\\C:", SourcePathKind::Volume},
      {"\\\\?\\C:\\", SourcePathKind::Volume},
      {"\\\\?\\C:", SourcePathKind::Volume},
      {"\\\\?\\Volume{0b2c1c2e-0000-0000-0000-100000000000}\\", SourcePathKind::Volume},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy7\\", SourcePathKind::Volume},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume3", SourcePathKind::Volume},
      {"\\\\.\\PhysicalDrive2", SourcePathKind::PhysicalDrive},
      {"\\\\.\\PhysicalDrive", SourcePathKind::PhysicalDrive},
      {"//./physicaldrive0", SourcePathKind::PhysicalDrive},
      {"\\\\.\\CdRom0", SourcePathKind::OpticalDrive},
      {"\\\\.\\CDROM3", SourcePathKind::OpticalDrive},
      {"\\\\.\\Tape0", SourcePathKind::Volume},
      {"D:\\disk.img", SourcePathKind::FileOrFolder},
      {"\\\\?\\D:\\x\\disk.img", SourcePathKind::FileOrFolder},
      {"\\\\?\\C:\\disk.img", SourcePathKind::FileOrFolder},
      {"\\\\?\\UNC\\server\\share\\x", SourcePathKind::FileOrFolder},
      {"\\\\server\\share\\x", SourcePathKind::FileOrFolder},
      {"images/disk.img", SourcePathKind::FileOrFolder},
      {"/dev/sda", SourcePathKind::FileOrFolder},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(classify_source_path_text(path), kind) << path;
}

TEST(ClassifySourcePathTest, ShadowCopyPaths) {
  EXPECT_TRUE(is_shadow_copy_path("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy7\\"));
  EXPECT_TRUE(is_shadow_copy_path("//./globalroot/device/harddiskvolumeshadowcopy1"));
  // The same device prefix with an ordinary volume behind it does not count, and neither does a
  // normal folder path that merely contains the shadow copy's name.
  EXPECT_FALSE(is_shadow_copy_path("\\\\?\\GLOBALROOT\\Device\\HarddiskVolume3"));
  EXPECT_FALSE(is_shadow_copy_path("D:\\copies\\Device\\HarddiskVolumeShadowCopy7"));
  EXPECT_EQ(optical_drive_letter("\\\\.\\PhysicalDrive0"), std::nullopt);
  EXPECT_EQ(optical_drive_letter("\\\\.\\CdRom0"), std::nullopt);  // Linux has no drive letters
}

// Linux block devices are told apart by stat and sysfs; as text they look like files.
TEST(ClassifySourcePathTest, LinuxBlockDevicesBySysfs) {
  FakeStorageHost host;
  host.add_block_device("/dev/sda", {8, 0}, BlockDeviceInfo{"sda", BlockRole::WholeDisk, {}, {}, {}});
  host.add_block_device("/dev/sda1", {8, 1}, BlockDeviceInfo{"sda1", BlockRole::Partition, DeviceNumber{8, 0}, {}, {}});
  host.add_block_device("/dev/nvme0n1", {259, 0}, BlockDeviceInfo{"nvme0n1", BlockRole::WholeDisk, {}, {}, {}});
  // The kernel name dm-1 differs from the path's last part, so the answer has to come from the
  // device's role and not from how the path is spelled.
  host.add_block_device("/dev/mapper/vg-home", {254, 1}, BlockDeviceInfo{"dm-1", BlockRole::Mapper, {}, {}, {}});
  // Arrays and loop devices have the role WholeDisk and are therefore classed like physical
  // drives, although no single drive stands behind them.
  host.add_block_device("/dev/md0", {9, 0}, BlockDeviceInfo{"md0", BlockRole::WholeDisk, {}, {}, {}});
  host.add_block_device("/dev/loop3", {7, 3}, BlockDeviceInfo{"loop3", BlockRole::WholeDisk, {}, {}, {}});
  host.add_block_device("/dev/sr0", {11, 0}, BlockDeviceInfo{"sr0", BlockRole::Optical, {}, {}, {}});
  host.add_file("/home/u/disk.img", {8, 2});
  // A path the host does not know falls back to FileOrFolder without an error. Windows device
  // forms are still recognised by their text, even with a Linux host.
  const std::vector<std::pair<std::string, SourcePathKind>> cases = {
      {"/dev/sda", SourcePathKind::PhysicalDrive},   {"/dev/sda1", SourcePathKind::Volume},
      {"/dev/nvme0n1", SourcePathKind::PhysicalDrive}, {"/dev/mapper/vg-home", SourcePathKind::Volume},
      {"/dev/md0", SourcePathKind::PhysicalDrive},   {"/dev/loop3", SourcePathKind::PhysicalDrive},
      {"/dev/sr0", SourcePathKind::OpticalDrive},    {"/home/u/disk.img", SourcePathKind::FileOrFolder},
      {"/nowhere", SourcePathKind::FileOrFolder},     {"\\\\.\\PhysicalDrive1", SourcePathKind::PhysicalDrive},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(classify_source_path(host, path), kind) << path;
}

// stat reports size 0 for a block device, so opening one as an image file would give an empty
// source instead of its 65,536 bytes.
TEST(OpenSourceTest, BlockDevicesOpenAsDevicesNotAsEmptyImages) {
  FakeStorageHost host;
  host.add_block_device("/dev/sdb", {8, 16}, BlockDeviceInfo{"sdb", BlockRole::WholeDisk, {}, {}, {}});
  std::vector<uint8_t> bytes(64 * 1024);
  // Each 512-byte stretch holds its own number, 0 to 127, so a byte tells where it was read from.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i / 512);
  host.add_device("/dev/sdb", FakeDevice{bytes, bytes.size(), 4096, {}, {}, {}});
  auto src = open_source(host, "/dev/sdb", platform::Executor::process());
  ASSERT_TRUE(src) << src.error().message;
  EXPECT_EQ((*src)->description(), "device:/dev/sdb");
  EXPECT_EQ((*src)->len(), 65536u);
  EXPECT_EQ((*src)->sector_size(), 4096u);
  auto* cached = dynamic_cast<const CachedSource*>(src->get());
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->block_size(), 1'048'576u);
  std::vector<uint8_t> buf(100);
  // Neither the offset nor the length fits the 4,096-byte sectors, which a DeviceSource alone
  // would not serve in full. Offset 1,000 lies in stretch 1000 / 512 = 1, hence the value checked
  // next.
  ASSERT_EQ((*src)->read_at(1000, buf).value(), 100u);  // the cache turns it into sector reads
  EXPECT_EQ(buf[0], 1);
  // The source owns the device handle, so it has to go before the handles are counted.
  src->reset();
  EXPECT_EQ(host.open_handles(), 0);
}

TEST(OpenSourceTest, DeviceGeometryAndRefusals) {
  // A case either sets error, and then sector and block are ignored, or leaves it empty and gives
  // both.
  struct Case {
    const char* path;
    BlockRole role;
    FakeDevice device;
    std::optional<uint32_t> sector;  // expected, when the open succeeds
    uint64_t block;
    std::optional<DomainError> error;
  };
  const std::vector<uint8_t> bytes(8192, 7);
  // A sector size of 520 or an unknown one becomes 512 on a disk, and 0 becomes 2,048 on an
  // optical drive, which also gets the smaller cache blocks. An optical drive with length 0 and
  // one whose fourth field is false give the same error, even when the latter has 8,192 bytes to
  // offer. A disk without a length is refused. EACCES gets a message about administrator rights,
  // while ENOENT passes through error_from_errno.
  const std::vector<Case> cases = {
      {"/dev/sdc", BlockRole::WholeDisk, FakeDevice{bytes, 8192, 520, {}, {}, {}}, 512, 1'048'576, {}},
      {"/dev/sdc", BlockRole::WholeDisk, FakeDevice{bytes, 8192, {}, {}, {}, {}}, 512, 1'048'576, {}},
      {"/dev/sr0", BlockRole::Optical, FakeDevice{bytes, 8192, 0, true, {}, {}}, 2048, 65'536, {}},
      {"/dev/sr0", BlockRole::Optical, FakeDevice{{}, 0, 2048, false, {}, {}}, {}, 0,
       DomainError(ErrorKind::TargetUnstable, "no readable disc in the optical drive (or the disc is blank)")},
      {"/dev/sr0", BlockRole::Optical, FakeDevice{bytes, 8192, 2048, false, {}, {}}, {}, 0,
       DomainError(ErrorKind::TargetUnstable, "no readable disc in the optical drive (or the disc is blank)")},
      {"/dev/sdc", BlockRole::WholeDisk, FakeDevice{{}, {}, 512, {}, {}, {}}, {}, 0,
       DomainError(ErrorKind::TargetUnstable, "device length unavailable")},
      {"/dev/sdc", BlockRole::WholeDisk, FakeDevice{{}, {}, {}, {}, IoFailure::from_errno(EACCES), {}}, {}, 0,
       DomainError(ErrorKind::TargetAccessDenied, "administrator rights are required to read raw devices")},
      {"/dev/sdc", BlockRole::WholeDisk, FakeDevice{{}, {}, {}, {}, IoFailure::from_errno(ENOENT), {}}, {}, 0,
       error_from_errno(ENOENT)},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // The cases reuse the same two paths, so each gets a fresh host, whose count of open handles
    // also starts anew.
    FakeStorageHost host;
    host.add_block_device(c.path, {8, 32}, BlockDeviceInfo{"x", c.role, {}, {}, {}});
    host.add_device(c.path, c.device);
    auto src = open_source(host, c.path, platform::Executor::process());
    if (c.error) {
      ASSERT_FALSE(src) << "case " << i;
      EXPECT_EQ(src.error(), *c.error) << "case " << i;
      // Some refusals, such as a missing length, concern the device itself and not the attempt to
      // open it; no handle may stay behind whichever way the open fails.
      EXPECT_EQ(host.open_handles(), 0) << "case " << i << ": handle left open";
      continue;
    }
    ASSERT_TRUE(src) << "case " << i << ": " << src.error().message;
    EXPECT_EQ((*src)->sector_size(), *c.sector) << "case " << i;
    // The cast to a reference throws when the source is not a CachedSource, which fails the test.
    EXPECT_EQ(dynamic_cast<const CachedSource&>(**src).block_size(), c.block) << "case " << i;
  }
}

// These paths are recognised by their text, so the answer is NotSupported and not that a file is
// missing.
TEST(OpenSourceTest, WindowsDevicePathsAreNotSupportedOnLinux) {
  FakeStorageHost host;
  for (const char* path : {"C:", "\\\\.\\PhysicalDrive0", "\\\\.\\CdRom0"}) {
    auto src = open_source(host, path, platform::Executor::process());
    ASSERT_FALSE(src) << path;
    EXPECT_EQ(src.error().kind, ErrorKind::NotSupported) << path;
  }
}

// Opening a pipe for reading normally waits for a writer. None ever comes here, so a blocking open
// would show as a test that hangs, not as a failed expectation.
TEST(OpenSourceTest, PipesAndCharacterDevicesAreRefusedWithoutBlocking) {
  const std::string fifo = (std::filesystem::temp_directory_path() / ("vl_fifo_" + std::to_string(::getpid()))).string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Both elements must be std::string, or the type of the braced list could not be deduced.
  for (const std::string& path : {fifo, std::string("/dev/null")}) {
    auto src = open_source(path);
    ASSERT_FALSE(src) << path;
    EXPECT_EQ(src.error().kind, ErrorKind::NotSupported) << path;
  }
  std::filesystem::remove(fifo);
}

TEST(DeviceSourceTest, AlignedWholeSectorReads) {
  FakeStorageHost host;
  std::vector<uint8_t> bytes(4096);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  // The stated length of 3,000 is shorter than the data and no multiple of 512: five whole
  // sectors, 2,560 bytes, can be read.
  host.add_device("/dev/x", FakeDevice{bytes, 3000, 512, {}, {}, {}});
  auto opened = host.open_device("/dev/x", false);
  ASSERT_TRUE(opened);
  DeviceSource dev("device:/dev/x", std::move(opened->handle), 3000, 512, false);
  std::vector<uint8_t> buf(1000);
  // An offset inside a sector is an error; it is not rounded down, which would return bytes from
  // the wrong place.
  auto unaligned = dev.read_at(1000, buf);
  ASSERT_FALSE(unaligned);
  EXPECT_EQ(unaligned.error(), DomainError(ErrorKind::SourceReadError, "unaligned raw device read"));
  // The offset is aligned but the buffer is not a whole number of sectors, so the read shrinks to
  // the one sector that fits in 1,000 bytes.
  EXPECT_EQ(dev.read_at(512, buf).value(), 512u);
  EXPECT_EQ(buf[0], static_cast<uint8_t>(512));
  std::vector<uint8_t> small(100);
  // With no room for even one sector the read gives 0 bytes and no error, so 0 does not always
  // mean the end of the device.
  EXPECT_EQ(dev.read_at(0, small).value(), 0u);
  std::vector<uint8_t> big(4096);
  EXPECT_EQ(dev.read_at(1024, big).value(), 1536u);  // cut at the end (3000), in whole sectors
  // 3,000 is not aligned either, yet it gives 0 and no error: the end of the device takes
  // precedence over the alignment rule.
  EXPECT_EQ(dev.read_at(3000, big).value(), 0u);
}

TEST(CountUnreadableSamplesTest, SampleOffsetsAndFailures) {
  // 1,000 bytes, 64 samples: i * 15 rounded down to 512 -> offset 0 for i < 35, 512 after.
  test::FaultySource src(std::vector<uint8_t>(1000, 1));
  // Bad from 600 up to 601, a single byte. Samples at offset 512 read across it and fail, 64 - 35
  // = 29 of them; those at offset 0 do not reach it.
  src.add_bad_range(600, 601);
  EXPECT_EQ(count_unreadable_samples(src, 64), 29u);
  // Every sample costs a read of its own, even where many round down to the same offset.
  EXPECT_EQ(src.reads(), 64u);
  // Zero samples must neither divide by zero nor touch the source, so the running count of reads
  // stays at 64.
  EXPECT_EQ(count_unreadable_samples(src, 0), 0u);
  EXPECT_EQ(src.reads(), 64u);
}

TEST(CacheBlockSizeTest, LargestSectorMultipleUnderTheLimit) {
  EXPECT_EQ(cache_block_size(512, kDiskBlockLimit), 1'048'576u);
  EXPECT_EQ(cache_block_size(4096, kDiskBlockLimit), 1'048'576u);
  // An unknown sector size of 0 must not end in a division by zero; the limit itself is used.
  EXPECT_EQ(cache_block_size(0, kDiskBlockLimit), 1'048'576u);
  EXPECT_EQ(cache_block_size(2048, kOpticalBlockLimit), 65'536u);
  // 65,536 / 3,072 is 21 and a remainder, so the block is 21 * 3,072 = 64,512 bytes.
  EXPECT_EQ(cache_block_size(3072, kOpticalBlockLimit), 64'512u);
  // A sector above the limit still makes a block of one whole sector, since a device cannot be
  // read in less.
  EXPECT_EQ(cache_block_size(131'072, kOpticalBlockLimit), 131'072u);
}

// Gives each test an empty folder of its own and removes it afterwards. The process id and the
// test name in the folder's name keep tests that run at the same time apart.
class DetectImageKindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vl_detect_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Returns the full path as text, ready for the functions under test. A name may include a
  // subfolder, which must already exist, because a stream creates no folders.
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
    auto path = dir_ / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }
  static std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }
  std::filesystem::path dir_;
};

TEST_F(DetectImageKindTest, SignatureFirstExtensionSecond) {
  std::vector<uint8_t> conectix_at_511(4096, 0);
  // A VHD footer is normally 512 bytes long, but some files carry one of 511, so the signature
  // starts one byte later than usual, here at 3,585.
  std::memcpy(conectix_at_511.data() + 4096 - 511, "conectix", 8);
  // Longer than 64 KiB, with the descriptor at the start and blanks after it, so a limit on the
  // size of descriptors would show.
  std::vector<uint8_t> big_vmdk_text(70'000, ' ');
  const std::string desc = "createType=\"monolithicFlat\"\n  RW 100 FLAT \"x-flat.vmdk\" 0\n";
  std::copy(desc.begin(), desc.end(), big_vmdk_text.begin());
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::variant<ImageKind, std::string> expected;  // a kind, or an error message
  };
  // A signature wins over the extension: "disk.vhd" with VHDX content is Vhdx. Without one, a VHD,
  // VHDX, QCOW2 or E01 extension is an error, since reading the container as raw would give wrong
  // data. ".vmdk" stays Raw, because flat extents hold plain sectors under that name. "e1" and
  // "e0a" do not fit the E01 pattern, and ".vhd" is a file name without an extension. A descriptor
  // without its header line needs a proper extent line: "RW 8 VMFS" counts, "RW8 VMFS" does not.
  const std::vector<Case> cases = {
      {"a.img", {0x45, 0x56, 0x46, 0x09, 0x0D, 0x0A, 0xFF, 0x00, 1}, ImageKind::E01},
      {"a.img", {0x45, 0x56, 0x46, 0x32, 0x0D, 0x0A, 0x81, 0x00}, ImageKind::E01},
      {"disk.vhd", text("vhdxfile and more"), ImageKind::Vhdx},
      {"a.bin", {0x51, 0x46, 0x49, 0xFB, 0, 0, 0, 3}, ImageKind::Qcow2},
      {"a.bin", {0x4B, 0x44, 0x4D, 0x56, 1, 0, 0, 0}, ImageKind::Vmdk},
      {"a.txt", text("# Disk DescriptorFile\nversion=1\n"), ImageKind::Vmdk},
      {"a.bin", text("conectix........"), ImageKind::Vhd},
      {"anything", conectix_at_511, ImageKind::Vhd},
      {"x.vhd", std::vector<uint8_t>(10, 1),
       "vhd_signature_missing: file extension says VHD but the container signature was not found"},
      {"x.VHDX", std::vector<uint8_t>(10, 1),
       "vhdx_signature_missing: file extension says VHDX but the container signature was not found"},
      {"x.qcow", std::vector<uint8_t>(10, 1),
       "qcow2_signature_missing: file extension says QCOW2 but the container signature was not found"},
      {"x.E05", std::vector<uint8_t>(10, 1),
       "e01_signature_missing: file extension says E01 but the container signature was not found"},
      {"x.Ex01", std::vector<uint8_t>(10, 1),
       "e01_signature_missing: file extension says E01 but the container signature was not found"},
      {"x.e1", std::vector<uint8_t>(10, 1), ImageKind::Raw},
      {"x.e0a", std::vector<uint8_t>(10, 1), ImageKind::Raw},
      {"x.bin", std::vector<uint8_t>(10, 1), ImageKind::Raw},
      {"x.vmdk", std::vector<uint8_t>(10, 1), ImageKind::Raw},
      {".vhd", std::vector<uint8_t>(10, 1), ImageKind::Raw},
      {"x.", std::vector<uint8_t>(10, 1), ImageKind::Raw},
      {"d.vmdk", text("# x\ncreateType=\"vmfs\"\n \t RW 8 VMFS \"d-flat.vmdk\"\n"), ImageKind::Vmdk},
      {"d.vmdk", text("createType=\"vmfs\"\nRW8 VMFS\n"), ImageKind::Raw},
      {"d.vmdk", big_vmdk_text, ImageKind::Vmdk},  // descriptors of any size
  };
  for (const auto& c : cases) {
    auto kind = detect_image_kind(write(c.name, c.bytes));
    if (std::holds_alternative<ImageKind>(c.expected)) {
      ASSERT_TRUE(kind) << c.name << ": " << kind.error().message;
      EXPECT_EQ(*kind, std::get<ImageKind>(c.expected)) << c.name;
    } else {
      ASSERT_FALSE(kind) << c.name;
      EXPECT_EQ(kind.error(), DomainError(ErrorKind::InvalidData, std::get<std::string>(c.expected))) << c.name;
    }
    std::filesystem::remove(dir_ / c.name);
  }
  auto folder = detect_image_kind(dir_.string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), DomainError(ErrorKind::DestinationInvalid, "source is a directory: " + dir_.string()));
}

// A path that names nothing is its own error, never a read failure of a disk; a folder that may
// not be looked into is a refusal of access (only for someone other than root).
TEST_F(DetectImageKindTest, MissingAndHiddenSourcesSayWhy) {
  const std::string missing = (dir_ / "no-such.img").string();
  auto gone = open_source(missing);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), DomainError(ErrorKind::SourceReadError, "source_not_found: no file or device at " + missing));
  // Root passes permission checks, so the refusal tested below could not happen.
  if (::geteuid() == 0) return;
  const std::filesystem::path closed = dir_ / "closed";
  std::filesystem::create_directory(closed);
  write("closed/x.img", std::vector<uint8_t>(512, 1));
  std::filesystem::permissions(closed, std::filesystem::perms::none);
  auto hidden = open_source((closed / "x.img").string());
  // Restored before the assertion, which leaves the test when it fails: TearDown could not empty a
  // folder it may not enter.
  std::filesystem::permissions(closed, std::filesystem::perms::owner_all);
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().kind, ErrorKind::TargetAccessDenied);
}

TEST_F(DetectImageKindTest, RawImageOpensThroughTheCache) {
  const std::string path = write("x.bin", std::vector<uint8_t>(10, 9));
  auto src = open_source(path);
  ASSERT_TRUE(src) << src.error().message;
  // The file is shorter than one sector, and its length is still reported to the byte, not
  // rounded.
  EXPECT_EQ((*src)->len(), 10u);
  // An image is described by a fingerprint of its path, whereas a device shows the path itself.
  EXPECT_EQ((*src)->description(), "image:" + path_fingerprint(path));
}

}  // namespace
}  // namespace vl::storage
