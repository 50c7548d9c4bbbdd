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

// An opener that ends at once is judged by its exit; one still running when the settle time
// is over counts as started.
TEST(SpawnDetachedTest, ASettleTimeTellsAFailedExit) {
  Executor executor(2);
  using std::chrono::milliseconds;
  EXPECT_TRUE(spawn_detached(executor, "/bin/sh", {"-c", "exit 0"}, milliseconds(5000)));
  auto failed = spawn_detached(executor, "/bin/sh", {"-c", "exit 3"}, milliseconds(5000));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::Internal);
  EXPECT_NE(failed.error().message.find("exit status 3"), std::string::npos) << failed.error().message;
  auto killed = spawn_detached(executor, "/bin/sh", {"-c", "kill -9 $$"}, milliseconds(5000));
  ASSERT_FALSE(killed);
  EXPECT_NE(killed.error().message.find("signal 9"), std::string::npos) << killed.error().message;
  EXPECT_TRUE(spawn_detached(executor, "/bin/sh", {"-c", "sleep 1; exit 3"}, milliseconds(100)));
}

}  // namespace
}  // namespace vl::platform
