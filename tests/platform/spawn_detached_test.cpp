#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/executor.h"
#include "platform/process.h"

namespace vl::platform {
namespace {

// The program runs with its arguments as given, without a shell in between.
TEST(SpawnDetachedTest, StartsTheProgramAndReportsAMissingOne) {
  const std::filesystem::path out =
      std::filesystem::temp_directory_path() / ("vl-spawn-" + std::to_string(::getpid()) + " $(x);");
  std::filesystem::remove(out);
  Executor executor(2);
  ASSERT_TRUE(spawn_detached(executor, "/usr/bin/touch", {out.string()}));
  for (int i = 0; i < 6000 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(std::filesystem::exists(out));
  std::filesystem::remove(out);
  auto missing = spawn_detached(executor, "/nonexistent/vl-opener", {"x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::Internal);
  EXPECT_FALSE(missing.error().message.empty());
}

}  // namespace
}  // namespace vl::platform
