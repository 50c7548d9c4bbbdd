/*
 * Checks how errors are named, built from system failures, printed and written as JSON, and how a
 * shared flag turns into a cancellation error. System codes pass through an IoFailure, which
 * error_from_io maps to a kind and a message. Context added to an error shows in its printed and
 * JSON forms but takes no part in comparison.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "domain/block_source.h"
#include "domain/error.h"
#include "domain/json/error_json.h"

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
  // In this table only Windows code 5, EACCES and EPERM give TargetAccessDenied. The other rows
  // become SourceReadError, and the message is then what can tell them apart.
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

// Where an error happened travels beside its message: the message, the error's equality and the
// JSON form without a context stay as they were.
TEST(DomainErrorTest, ContextRidesBesideTheMessage) {
  const DomainError plain = error_from_errno(ENOENT);
  DomainError placed = error_from_errno(ENOENT, "open", "/media/card/a.jpg");
  EXPECT_EQ(placed.message, "entity not found");
  // Holds although placed carries a context and plain has none, because equality leaves the
  // context out.
  EXPECT_EQ(placed, plain);
  // Entries keep the order in which they were added, so this one follows the open entry. With an
  // empty path the printed form shows the operation alone, while the JSON form keeps the path as
  // an empty string.
  placed.with_context("inspect", "");
  EXPECT_EQ(format_domain_error(plain), "SourceReadError: entity not found");
  EXPECT_EQ(format_domain_error(placed), "SourceReadError: entity not found (open '/media/card/a.jpg'; inspect)");

  json::Writer w;
  json::write_domain_error(w, plain);
  // Without a context the member is left out, not written as an empty array.
  EXPECT_EQ(w.take(), R"({"code":"SOURCE_READ_ERROR","detail":"entity not found"})");
  json::Writer w2;
  json::write_domain_error(w2, placed);
  EXPECT_EQ(w2.take(), R"({"code":"SOURCE_READ_ERROR","detail":"entity not found","context":)"
                      R"([{"operation":"open","path":"/media/card/a.jpg"},{"operation":"inspect","path":""}]})");
  EXPECT_EQ(json::domain_error_value(placed)["context"][0]["path"], "/media/card/a.jpg");

  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST(CancelFlagTest, SharedBetweenHandlesAndPolled) {
  CancelFlag a = new_cancel_flag();
  // A copied handle refers to the same flag, so b.cancel() is seen through a.
  CancelFlag b = a;
  // A result with a value means that work may go on; after the cancel the same call returns the
  // CancelledByUser error.
  EXPECT_TRUE(check_cancelled(a).has_value());
  b.cancel();
  ASSERT_FALSE(check_cancelled(a).has_value());
  EXPECT_EQ(check_cancelled(a).error(), DomainError(ErrorKind::CancelledByUser, "operation cancelled"));
}

}  // namespace
}  // namespace vl
