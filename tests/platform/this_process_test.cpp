#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/this_process.h"

namespace vl::platform {
namespace {

// The one elevation answer follows the effective user; a reaped child and ids that cannot
// name a process are not alive.
TEST(ThisProcessTest, AnswersForItselfAndOthers) {
  EXPECT_EQ(process_is_elevated(), ::geteuid() == 0);
  EXPECT_EQ(current_process_id(), static_cast<int64_t>(::getpid()));
  EXPECT_TRUE(process_is_alive(current_process_id()));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(process_is_alive(child));
  for (int64_t bad : {int64_t{0}, int64_t{-1}, int64_t{1} << 40}) EXPECT_FALSE(process_is_alive(bad)) << bad;
}

// The program's own file is this test binary.
TEST(ThisProcessTest, NamesItsOwnProgramFile) {
  const auto program = executable_path();
  ASSERT_TRUE(program.has_value());
  EXPECT_EQ(program->front(), '/');
  EXPECT_NE(program->find("vl_test_platform"), std::string::npos) << *program;
}

}  // namespace
}  // namespace vl::platform
