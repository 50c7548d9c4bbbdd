// The outside tool's streams, all served by one loop on the calling thread: a child that writes
// much on both outputs, or reads its input only after writing, never blocks, and a run ends
// when the child does even while something it started still holds its output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/process.h"
#include "support/scratch.h"

namespace vl::platform {
namespace {

constexpr size_t MiB = size_t{1} << 20;

// Writes past the pipe buffer (64 KiB) on stderr and stdout, and only then reads standard
// input: the secret, larger than the pipe buffer too, reaches it whole while both outputs are
// drained, and each output keeps its first kToolCaptureLimit bytes.
TEST(ToolProcess, BothOutputsPastThePipeBufferWithALargeSecret) {
  struct Case {
    const char* name;
    size_t secret_bytes;  // 0: no secret, standard input on the null device
    size_t each_bytes;    // written on stderr, then on stdout
  };
  const Case cases[] = {
      {"no secret, both streams over the cap", 0, 5 * MiB},
      {"secret read after 1 MiB on each stream", 256 << 10, 1 * MiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolExtras extras;
    if (c.secret_bytes != 0) extras.secret = ToolSecret{std::string(c.secret_bytes, 'k'), SecretChannel::StandardInput};
    const std::string n = std::to_string(c.each_bytes);
    auto run = run_tool_process(
        "/bin/sh",
        {"-c", "head -c " + n + " /dev/zero | tr '\\0' e >&2; head -c " + n + " /dev/zero | tr '\\0' o; wc -c"},
        std::nullopt, 120, CancelFlag(), {}, extras);
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->exit_code, 0);
    const size_t kept = std::min(c.each_bytes, kToolCaptureLimit);
    EXPECT_EQ(run->stderr_text, std::string(kept, 'e'));
    std::string expected_out(kept, 'o');
    if (c.each_bytes < kToolCaptureLimit) expected_out += std::to_string(c.secret_bytes) + "\n";
    EXPECT_EQ(run->stdout_text.size(), expected_out.size());
    EXPECT_TRUE(run->stdout_text == expected_out) << run->stdout_text.substr(run->stdout_text.size() - 16);
  }
}

// Variables the extras name are set in the child's environment, over an inherited one of the
// same name; the rest of the environment is inherited.
TEST(ToolProcess, EnvironmentVariablesSetForTheChild) {
  ::setenv("VL_TOOL_TEST_KEPT", "kept", 1);
  ::setenv("VL_TOOL_TEST_SET", "inherited", 1);
  ToolExtras extras;
  extras.environment = {{"VL_TOOL_TEST_SET", "1"}, {"VL_TOOL_TEST_NEW", "new"}};
  auto run = run_tool_process("/bin/sh", {"-c", "echo \"$VL_TOOL_TEST_SET $VL_TOOL_TEST_NEW $VL_TOOL_TEST_KEPT\"; env | grep -c '^VL_TOOL_TEST_SET='"},
                              std::nullopt, 60, CancelFlag(), {}, extras);
  ::unsetenv("VL_TOOL_TEST_KEPT");
  ::unsetenv("VL_TOOL_TEST_SET");
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->stdout_text, "1 new kept\n1\n");
}

// A child that exits while a process it left in its group holds the output open: the group
// is ended with it, and the run ends with the child's exit code.
TEST(ToolProcess, ExitEndsTheRunWhileAGrandchildHoldsTheOutput) {
  auto run = run_tool_process("/bin/sh", {"-c", "sleep 600 & echo done; exit 4"}, std::nullopt, 60, CancelFlag());
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->exit_code, 4);
  EXPECT_FALSE(run->timed_out || run->cancelled);
  EXPECT_EQ(run->stdout_text, "done\n");
}

// One that left the group (a session of its own) outlives the group's end and may hold the
// output for ever: the time limit still ends the run, with what was printed.
TEST(ToolProcess, TimeLimitEndsTheWaitForAnOutputHeldOutsideTheGroup) {
  if (::access("/usr/bin/setsid", X_OK) != 0) GTEST_SKIP() << "setsid missing";
  test::Scratch dir;
  const std::string pid_file = (dir.dir / "escaped").string();
  // The escaped process names itself once it is in its own session; the child waits for that.
  const std::string script =
      "/usr/bin/setsid /bin/sh -c 'echo $$ >\"$1\"; exec sleep 600' sh \"$1\" & "
      "while [ ! -s \"$1\" ]; do sleep 0.01; done; echo done";
  auto run = run_tool_process("/bin/sh", {"-c", script, "sh", pid_file}, std::nullopt, 1, CancelFlag());
  pid_t escaped = 0;
  std::ifstream(pid_file) >> escaped;
  if (escaped > 0) ::kill(escaped, SIGKILL);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_TRUE(run->timed_out);
  EXPECT_FALSE(run->exit_code.has_value() || run->cancelled);
  EXPECT_EQ(run->stdout_text, "done\n");
}

// Started, then waited for apart: the wait serves the secret and the output and its time limit
// counts from the wait. A started tool dropped without a wait is ended with its whole group,
// and a second wait is refused.
TEST(ToolProcess, StartAndWaitApart) {
  test::Scratch dir;
  ToolExtras extras;
  extras.secret = ToolSecret{"typed", SecretChannel::StandardInput};
  auto started = start_tool_process("/bin/sh", {"-c", "sleep 1.2; cat"}, std::nullopt, extras);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_TRUE(started->running());
  ::sleep(1);
  auto run = wait_tool_process(*started, 1, CancelFlag());
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->stdout_text, "typed");
  EXPECT_FALSE(started->running());
  EXPECT_FALSE(wait_tool_process(*started, 1, CancelFlag()));

  const std::string pid_file = (dir.dir / "grandchild").string();
  pid_t grandchild = 0;
  {
    auto dropped = start_tool_process("/bin/sh", {"-c", "sleep 600 & echo $! >\"$1\"; wait", "sh", pid_file},
                                      std::nullopt);
    ASSERT_TRUE(dropped) << dropped.error().message;
    for (int i = 0; i < 500 && grandchild == 0; ++i) {
      ::usleep(10000);
      std::ifstream(pid_file) >> grandchild;
    }
  }
  ASSERT_GT(grandchild, 0);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ::kill(grandchild, 0) != 0;  // reaped by init once killed
    if (!gone) ::usleep(10000);
  }
  EXPECT_TRUE(gone);

  auto missing = start_tool_process("/nonexistent/vl-tool", {}, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("spawn failed: ")) << missing.error().message;
}


// A program started to read a fed input waits on it, started long before the wait; the wait
// gives it exactly the bytes of the file's range (past the pipe's size, read by the kernel
// from the file as it then is), then the end of its input. A program that ends without
// reading its input ends the run as usual, and a range the file does not hold fails the run
// with the program ended. A program not started for a fed input is not fed.
TEST(ToolProcess, FedInputGivesTheFileRange) {
  test::Scratch dir;
  const std::string path = (dir.dir / "data").string();
  {
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < 3 * MiB; ++i) out.put(static_cast<char>('a' + (i * 7 + i / 4096) % 26));
  }
  std::string all;
  {
    std::ifstream in(path, std::ios::binary);
    all.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ToolExtras fed;
  fed.piped_input = true;
  struct Case {
    const char* name;
    std::string script;
    uint64_t offset, length;
    bool fails;
  };
  const Case cases[] = {
      {"a range in the middle, past the pipe's size", "cat", 12345, 2 * MiB + 77, false},
      {"an empty range", "cat", 100, 0, false},
      {"a program that reads nothing", "exit 0", 0, 3 * MiB, false},
      {"a range past the file's end", "cat > /dev/null", 3 * MiB - 10, 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = start_tool_process("/bin/sh", {"-c", c.script}, std::nullopt, fed);
    ASSERT_TRUE(started) << started.error().message;
    auto run = wait_tool_process_with_input(*started, ToolInputRange{fd, c.offset, c.length}, 60, CancelFlag());
    EXPECT_FALSE(started->running());
    if (c.fails) {
      ASSERT_FALSE(run);
      EXPECT_TRUE(run.error().message.starts_with("the program's input could not be read")) << run.error().message;
      continue;
    }
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->exit_code, 0);
    if (c.script == "cat") {
      EXPECT_TRUE(run->stdout_text == all.substr(c.offset, c.length));
    }
  }
  auto unfed = start_tool_process("/bin/sh", {"-c", "cat"}, std::nullopt);
  ASSERT_TRUE(unfed);
  EXPECT_FALSE(wait_tool_process_with_input(*unfed, ToolInputRange{fd, 0, 10}, 60, CancelFlag()));
  ToolExtras both = fed;
  both.secret = ToolSecret{"typed", SecretChannel::StandardInput};
  EXPECT_FALSE(start_tool_process("/bin/sh", {"-c", "cat"}, std::nullopt, both));
  ::close(fd);
}

}  // namespace
}  // namespace vl::platform
