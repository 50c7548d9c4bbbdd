/*
 * Checks small helpers shared by the filesystem drivers: the capped list of distinct warnings, the
 * display names of filesystem kinds, and the JSON form of a probed volume.
 */
#include <gtest/gtest.h>

#include "fs/driver.h"

namespace vl::fs {
namespace {

TEST(DriverWarnings, CappedRuleKeepsFirstDistinctCodesAndDropsRepeats) {
  std::vector<std::string> w;
  for (int i = 0; i < 256; ++i) push_warning_capped(w, "read_errors:" + std::to_string(i));
  ASSERT_EQ(w.size(), 256u);
  push_warning_capped(w, "late_code");     // the 257th distinct code is dropped
  push_warning_capped(w, "read_errors:3");  // a repeat never takes a slot
  EXPECT_EQ(w.size(), 256u);
  // The last slot still holds the code that filled it, so the late one did not push it out.
  EXPECT_EQ(w.back(), "read_errors:255");

  std::vector<std::string> small;
  push_warning_capped(small, "a");
  push_warning_capped(small, "b");
  push_warning_capped(small, "a");
  // The repeated code keeps its first position.
  EXPECT_EQ(small, (std::vector<std::string>{"a", "b"}));
}

TEST(DriverWarnings, FilesystemKindDisplayNames) {
  EXPECT_EQ(describe_filesystem_kind(FilesystemKind::Ntfs), "NTFS");
  EXPECT_EQ(describe_filesystem_kind(FilesystemKind::ExFat), "exFAT");
  EXPECT_EQ(describe_filesystem_kind(FilesystemKind::HfsPlus), "HFS+");
  EXPECT_EQ(describe_filesystem_kind(FilesystemKind::Iso9660), "ISO 9660");
}

}  // namespace
}  // namespace vl::fs

namespace vl::fs {
namespace {

TEST(VolumeProbeJson, KeysInOrderAndAbsentTextsAsNull) {
  VolumeProbe p;
  p.kind = FilesystemKind::ExFat;
  p.partition_offset = 1048576;
  // The largest 64-bit value must be printed in full as an integer, not rounded as a double would
  // be.
  p.total_bytes = ~uint64_t{0};
  p.cluster_size = 4096;
  p.serial = "1A2B-3C4D";
  json::Writer w;
  // volume_label was never set, so it is written as null and its key stays.
  write_volume_probe(w, p);
  EXPECT_EQ(w.text(),
            R"({"kind":"ExFat","partition_offset":1048576,"total_bytes":18446744073709551615,)"
            R"("cluster_size":4096,"volume_label":null,"serial":"1A2B-3C4D"})");
  // A kind outside the known ones becomes an object holding its name, not a plain string.
  p.kind = FilesystemKind::other("ZFS");
  p.volume_label = "DATA";
  json::Writer w2;
  write_volume_probe(w2, p);
  EXPECT_NE(w2.text().find(R"({"kind":{"Other":"ZFS"},)"), std::string::npos);
  EXPECT_NE(w2.text().find(R"("volume_label":"DATA")"), std::string::npos);
}

}  // namespace
}  // namespace vl::fs
