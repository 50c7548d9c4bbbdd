#include <gtest/gtest.h>

#include <cerrno>

#include "domain/block_source.h"
#include "domain/error.h"

namespace vl {
namespace {

TEST(ErrorKindTest, NamesAndCodesInDeclarationOrder) {
  EXPECT_EQ(error_kind_name(ErrorKind::TargetAccessDenied), "TargetAccessDenied");
  EXPECT_EQ(error_kind_code(ErrorKind::DestinationSamePhysicalDisk), "DESTINATION_SAME_PHYSICAL_DISK");
  EXPECT_EQ(error_kind_code(ErrorKind::Internal), "INTERNAL");
  EXPECT_EQ(format_domain_error(DomainError(ErrorKind::DestinationSamePhysicalDisk, "x")),
            "DestinationSamePhysicalDisk: x");
  EXPECT_EQ(format_domain_error(DomainError(ErrorKind::SourceReadError, "short read")),
            "SourceReadError: short read");
}

TEST(ErrorFromIoTest, WindowsAndLinuxCodes) {
  struct Case {
    IoFailure failure;
    ErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {IoFailure::from_windows(5), ErrorKind::TargetAccessDenied, "permission denied"},
      {IoFailure::from_windows(23), ErrorKind::SourceReadError, "uncategorized error"},
      {IoFailure::from_windows(2), ErrorKind::SourceReadError, "entity not found"},
      {IoFailure::from_windows(1117), ErrorKind::SourceReadError, "uncategorized error"},
      {IoFailure::from_windows(1921), ErrorKind::SourceReadError,
       "filesystem loop or indirection limit (e.g. symlink loop)"},
      {IoFailure::from_errno(EACCES), ErrorKind::TargetAccessDenied, "permission denied"},
      {IoFailure::from_errno(EPERM), ErrorKind::TargetAccessDenied, "permission denied"},
      {IoFailure::from_errno(EIO), ErrorKind::SourceReadError, "uncategorized error"},
      {IoFailure::from_errno(ENOENT), ErrorKind::SourceReadError, "entity not found"},
      {IoFailure::from_errno(ENOSPC), ErrorKind::SourceReadError, "no storage space"},
      {IoFailure::of(IoCategory::UnexpectedEof), ErrorKind::SourceReadError, "unexpected end of file"},
  };
  for (const auto& c : cases) {
    DomainError e = error_from_io(c.failure);
    EXPECT_EQ(e.kind, c.kind) << c.message;
    EXPECT_EQ(e.message, c.message);
  }
}

TEST(CancelFlagTest, SharedBetweenHandlesAndPolled) {
  CancelFlag a = new_cancel_flag();
  CancelFlag b = a;
  EXPECT_TRUE(check_cancelled(a).has_value());
  b.cancel();
  ASSERT_FALSE(check_cancelled(a).has_value());
  EXPECT_EQ(check_cancelled(a).error(), DomainError(ErrorKind::CancelledByUser, "operation cancelled"));
}

}  // namespace
}  // namespace vl
