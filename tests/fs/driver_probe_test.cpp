/*
 * Checks that the NTFS probe keeps apart a source that is not NTFS, one that cannot be read, and a
 * real volume.
 */
#include <gtest/gtest.h>

#include "fs/ntfs/driver.h"
#include "fs/registry.h"
#include "fs_test_support.h"

namespace vl::test {
namespace {

TEST(DriverProbe, NtfsProbeOutcomes) {
  // One byte short of a 512-byte sector.
  MemorySource short_source(std::vector<uint8_t>(511, 0));
  EXPECT_EQ(fs::ntfs::probe_ntfs(short_source, 0).status(), fs::ProbeStatus::NotThisFilesystem);
  // The offset is 2^64 - 11, so adding 512 would wrap round to 501, inside the source.
  EXPECT_EQ(fs::ntfs::probe_ntfs(short_source, ~uint64_t{0} - 10).status(), fs::ProbeStatus::NotThisFilesystem);

  FaultySource failing(std::vector<uint8_t>(4096, 0));
  failing.add_bad_range(0, 512);
  // A read error must surface as Failed, not pass for another filesystem.
  const auto failed = fs::ntfs::probe_ntfs(failing, 0);
  ASSERT_EQ(failed.status(), fs::ProbeStatus::Failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::SourceReadError);

  MemorySource volume(ntfs_fixture("basic.img"));
  ASSERT_GT(volume.len(), 0u);
  const auto found = fs::builtin_drivers().front()->probe(volume, 0);
  ASSERT_TRUE(found.is_found());
  EXPECT_EQ(found.volume().kind, fs::FilesystemKind::Ntfs);
  EXPECT_EQ(found.volume().volume_label, "Fixture");
  EXPECT_EQ(found.volume().cluster_size, 4096u);
  EXPECT_EQ(found.volume().serial->size(), 16u);
  EXPECT_EQ(fs::ntfs::ntfs_serial_text(0x1234), "0000000000001234");
  EXPECT_EQ(fs::builtin_drivers().front()->name(), "ntfs");
}

}  // namespace
}  // namespace vl::test
