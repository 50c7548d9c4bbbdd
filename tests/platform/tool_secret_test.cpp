// Secrets reach a child only on its standard input or its terminal, and files a tool must only
// read are refused to it for writing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process.h"

namespace vl::platform {
namespace {

class ToolSecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vl-tool-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
  CancelFlag never_;
};

TEST_F(ToolSecretTest, StandardInputCarriesTheSecretAndNothingElseDoes) {
  ToolExtras extras;
  extras.secret = ToolSecret{"s3cret", SecretChannel::StandardInput};
  // The child reports what it read and whether the secret is in its arguments or environment.
  auto run = run_tool_process(
      "/bin/sh",
      // (the pattern is split in the script so that the script's own text does not hold it)
      {"-c", "read -r x; echo \"in:$x\"; tr '\\0' '\\n' </proc/$$/cmdline | grep -c s3''cret; env | grep -c s3''cret"},
      std::nullopt, 30, never_, {}, extras);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->stdout_text, "in:s3cret\n0\n0\n");
}

TEST_F(ToolSecretTest, TerminalSecretIsTypedAtThePromptAndItsLineDropped) {
  ToolExtras extras;
  extras.secret = ToolSecret{"123456-654321", SecretChannel::Terminal};
  // Like a tool that echoes what it reads on the prompt's line.
  auto run = run_tool_process("/bin/sh",
                              {"-c", "test -t 0 || exit 3; printf 'Enter the key: '; read -r k; printf '%s\\n' \"$k\"; "
                                     "echo \"got ${#k} characters\""},
                              std::nullopt, 30, never_, {}, extras);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->stdout_text.find("123456"), std::string::npos) << run->stdout_text;
  EXPECT_NE(run->stdout_text.find("got 13 characters"), std::string::npos) << run->stdout_text;
}

TEST_F(ToolSecretTest, ReadOnlyFilesCannotBeOpenedForWriting) {
  const std::string file = dir_ + "/volume.img";
  std::ofstream(file) << "original";
  ToolExtras extras;
  extras.read_only_files.push_back(file);
  auto run = run_tool_process("/bin/sh", {"-c", "cat \"$1\"; exec 3<>\"$1\" && echo writable", "sh", file},
                              std::nullopt, 30, never_, {}, extras);
  ASSERT_TRUE(run);
  EXPECT_NE(run->exit_code, 0);
  EXPECT_EQ(run->stdout_text, "original");
  // Outside the child nothing changed: the file is still writable here.
  EXPECT_EQ(::access(file.c_str(), W_OK), 0);
}

TEST_F(ToolSecretTest, ReadOnlyLoopRefusesWrites) {
  const std::string file = dir_ + "/backing.img";
  ASSERT_EQ(::truncate((std::ofstream(file), file.c_str()), 1 << 20), 0);
  auto loop = open_read_only_loop(file);
  if (!loop && ::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "this system has no loop devices";
  ASSERT_TRUE(loop) << loop.error().message;
  // The kernel refuses every write to the device (an open for writing may still succeed).
  auto run = run_tool_process("/bin/sh", {"-c", "head -c 4 \"$1\" >/dev/null && printf x 1<>\"$1\"", "sh", loop->path()},
                              std::nullopt, 30, never_);
  ASSERT_TRUE(run);
  EXPECT_NE(run->exit_code, 0);
}

}  // namespace
}  // namespace vl::platform
