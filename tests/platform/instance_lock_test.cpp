/*
 * Takes the lock on a file in a scratch folder and checks that a failure names the step it came
 * from: "open" when the file cannot be made, "lock" when another descriptor holds it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "platform/file_system.h"
#include "platform/instance_lock.h"
#include "support/scratch.h"

namespace vl::platform {
namespace {

using test::Scratch;

// One holder at a time, even within one process; the lock goes with its descriptor.
TEST(InstanceLockTest, OneHolderUntilItsDescriptorCloses) {
  Scratch s;
  const std::string path = (s.dir / "instance.lock").string();
  auto first = lock_instance_file(path);
  ASSERT_TRUE(first.has_value());
  auto info = path_info(path);
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->is_regular());
  EXPECT_EQ(info->permissions & 0777, 0600u);

  // The first descriptor must still be open here, or this call would succeed.
  auto second = lock_instance_file(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().operation(), "lock");
  EXPECT_EQ(second.error().os_code, EWOULDBLOCK);

  // Closing is the whole release; the file stays on disk and is locked again.
  first->reset();
  auto third = lock_instance_file(path);
  EXPECT_TRUE(third.has_value());
}

TEST(InstanceLockTest, AMissingFolderIsAnOpenFailure) {
  Scratch s;
  auto lock = lock_instance_file((s.dir / "missing" / "instance.lock").string());
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().operation(), "open");
  EXPECT_EQ(lock.error().os_code, ENOENT);
}

}  // namespace
}  // namespace vl::platform
