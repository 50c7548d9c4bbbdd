#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/block_device.h"

namespace vl::platform {
namespace {

namespace fs = std::filesystem;

// Requests on what is not a device or a mounted folder fail with where they failed: at the
// open (missing path, a file given for a folder) or at the request itself (a regular file).
TEST(BlockDeviceTest, ReportsWhereARequestFailed) {
  const fs::path dir = fs::temp_directory_path() / ("vl_block_device_test_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path file = dir / "plain.bin";
  std::ofstream(file) << "not a device";

  auto missing = block_device_length((dir / "nothing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().operation(), "open");
  EXPECT_EQ(missing.error().os_code, ENOENT);

  auto plain = block_device_length(file.string());
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().operation(), "ioctl");
  EXPECT_EQ(plain.error().os_code, ENOTTY);

  auto not_folder = trim_free_space(file.string());
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error().operation(), "open");
  EXPECT_EQ(not_folder.error().os_code, ENOTDIR);

  fs::remove_all(dir);
}

}  // namespace
}  // namespace vl::platform
