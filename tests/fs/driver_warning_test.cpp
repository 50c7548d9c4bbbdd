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
  EXPECT_EQ(w.back(), "read_errors:255");

  std::vector<std::string> small;
  push_warning_capped(small, "a");
  push_warning_capped(small, "b");
  push_warning_capped(small, "a");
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
