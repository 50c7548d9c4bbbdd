// The host's name, the kernel's and the process user's, against what the system's own tools and
// files say.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/system_info.h"
#include "platform/this_process.h"
#include "support/fixtures.h"

namespace vl::platform {
namespace {

// A file that cannot be opened gives an empty string, because the stream fails without throwing;
// getline drops the newline.
std::string first_line_of_file(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Output without a newline is kept whole, since find then gives npos; no output gives an empty
// string, which the user test takes as its sign to skip.
std::string first_line_of_command(const char* command) {
  const std::string out = vl::test::command_output(command);
  return out.substr(0, out.find('\n'));
}

TEST(SystemInfoTest, MatchesTheKernelsOwnAnswers) {
  const auto host = host_name();
  ASSERT_TRUE(host);
  EXPECT_EQ(*host, first_line_of_file("/proc/sys/kernel/hostname"));

  const auto kernel = kernel_info();
  ASSERT_TRUE(kernel);
  EXPECT_EQ(kernel->name, first_line_of_file("/proc/sys/kernel/ostype"));
  EXPECT_EQ(kernel->release, first_line_of_file("/proc/sys/kernel/osrelease"));
  EXPECT_EQ(kernel->version, first_line_of_file("/proc/sys/kernel/version"));
  EXPECT_EQ(kernel->machine, first_line_of_command("uname -m"));
}

TEST(SystemInfoTest, NamesTheProcessUser) {
  // The -r asks for the real user id, so the expected name does not follow the effective user
  // where the two differ.
  const std::string expected = first_line_of_command("id -run 2>/dev/null");
  if (expected.empty()) GTEST_SKIP() << "the user has no name in the user database";
  const auto user = current_user_name();
  ASSERT_TRUE(user);
  EXPECT_EQ(*user, expected);
}

}  // namespace
}  // namespace vl::platform
