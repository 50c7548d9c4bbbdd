// The process runner and tool discovery, driven by small fake tools written at test time.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/adapters/photorec.h"
#include "engine/adapters/tools.h"
#include "platform/process.h"
#include "support/environment.h"
#include "support/proc_files.h"

namespace vl {
namespace {
namespace fsys = std::filesystem;
using platform::run_tool_process;

// Owns one temporary folder for the length of a test and removes it with everything in it. Declare
// it before whatever uses its paths.
class ScratchDir {
 public:
  ScratchDir() {
    std::string t = (fsys::temp_directory_path() / "vl-adapters-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the writable buffer of t, and
    // path_ copies the name before t goes away.
    path_ = ::mkdtemp(t.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of a destructor, which would
    // end the whole test program.
    fsys::remove_all(path_, ec);
  }
  const fsys::path& path() const { return path_; }
  fsys::path script(const std::string& name, const std::string& body) const {
    fsys::path p = path_ / name;
    // The temporary stream is closed at the end of this statement. Linux refuses to execute a file
    // that is still open for writing, so the script must be closed before a test runs it.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fsys::permissions(p, fsys::perms::owner_all);
    return p;
  }

 private:
  fsys::path path_;
};

using test::EnvGuard;

TEST(ToolRunner, CapturesCappedOutputAndExitCode) {
  ScratchDir dir;
  // 10 MiB of 'x' on stdout, a note on stderr, exit 3.
  auto tool = dir.script("loud", "head -c 10485760 /dev/zero | tr '\\0' x; echo oops >&2; exit 3");
  auto run = run_tool_process(tool.string(), {}, std::nullopt, 600, CancelFlag());
  ASSERT_TRUE(run.has_value()) << run.error().message;
  // Output beyond the limit is dropped but still has to be read: with a full pipe left unread, tr
  // would block and the script would never reach its note on stderr or exit 3.
  EXPECT_EQ(run->stdout_text.size(), platform::kToolCaptureLimit);
  EXPECT_EQ(run->stdout_text.find_first_not_of('x'), std::string::npos);
  EXPECT_EQ(run->stderr_text, "oops\n");
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_FALSE(run->timed_out || run->cancelled);
}

TEST(ToolRunner, PassesArgumentsVerbatimWithoutAShellAndUsesWorkingDir) {
  ScratchDir dir;
  // With nothing on stdin, read fails and the echo is skipped. The closing exit 0 hides the status
  // of that failed read.
  auto tool = dir.script("args", "pwd; for a in \"$@\"; do printf '[%s]' \"$a\"; done; read x && echo stdin-had-data; exit 0");
  auto run = run_tool_process(tool.string(), {"a b", "", "$(touch pwned);*"}, dir.path().string(), 600, CancelFlag());
  ASSERT_TRUE(run.has_value());
  // The brackets make the empty argument visible as []. A shell in between would have split "a b"
  // and run the touch.
  EXPECT_EQ(run->stdout_text, dir.path().string() + "\n[a b][][$(touch pwned);*]");
  EXPECT_FALSE(fsys::exists(dir.path() / "pwned"));
  EXPECT_EQ(run->exit_code, 0);
}

TEST(ToolRunner, TimeOutEndsTheWholeProcessGroup) {
  ScratchDir dir;
  // The tool leaves a grandchild behind that would outlive a kill of one pid.
  auto tool = dir.script("slow", "echo started; sleep 600 & echo $! > " + (dir.path() / "child").string() +
                                     "; wait");
  auto run = run_tool_process(tool.string(), {}, std::nullopt, 1, CancelFlag());
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->timed_out);
  EXPECT_FALSE(run->cancelled);
  // A run that was killed has no exit code, so a caller must look at timed_out and cancelled
  // before using it.
  EXPECT_FALSE(run->exit_code.has_value());
  EXPECT_EQ(run->stdout_text, "started\n");
  // Starting from 0 lets the assertion catch a missing or empty file. Without it, kill(0, 0) below
  // would probe the test's own process group.
  pid_t child = 0;
  std::ifstream(dir.path() / "child") >> child;
  ASSERT_GT(child, 0);
  // The grandchild was killed with the group; it may linger as a zombie for a moment
  // until init reaps it, so look at its state rather than its existence.
  for (int i = 0; i < 200 && ::kill(child, 0) == 0; ++i) {
    // The stat line begins with the pid, the command name in parentheses and the state letter. The
    // name here has no spaces, so plain word reads find the state.
    std::istringstream stat(vl::test::read_proc_file(child, "stat"));
    std::string pid_text, comm, state;
    if (!(stat >> pid_text >> comm >> state) || state == "Z") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::istringstream stat(vl::test::read_proc_file(child, "stat"));
  std::string pid_text, comm, state;
  // A stat that can't be read means the process is already gone, which is as good as a zombie.
  if (stat >> pid_text >> comm >> state) {
    EXPECT_EQ(state, "Z");
  }
}

TEST(ToolRunner, CancelKillsAndKeepsWhatWasPrinted) {
  ScratchDir dir;
  // The script ignores SIGTERM, so a polite request alone would leave it looping.
  auto tool = dir.script("hang", "trap '' TERM; echo partial; while :; do sleep 1; done");
  CancelFlag cancel;
  int polls = 0;
  // The runner calls this function once in each polling cycle, so the third call raises the flag
  // while the tool is still running.
  auto run = run_tool_process(tool.string(), {}, std::nullopt, 600, cancel, [&] {
    if (++polls == 3) cancel.cancel();
  });
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->cancelled);
  EXPECT_FALSE(run->timed_out);
  EXPECT_FALSE(run->exit_code.has_value());
  EXPECT_EQ(polls, 3);  // killed in the cycle after the flag was set
}

TEST(ToolRunner, MissingProgramIsASpawnFailure) {
  // A program that can't be started gives an error, not a result with an exit code, so callers can
  // tell it from a tool that ran and failed.
  auto run = run_tool_process("/nonexistent/vl-tool", {}, std::nullopt, 10, CancelFlag());
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error(), DomainError(ErrorKind::EngineUnavailable, "spawn failed: entity not found"));
  ScratchDir dir;
  std::ofstream(dir.path() / "plain") << "not executable";
  // The file was created without execute permission, so it exists but can't be started, and the
  // message differs from that of a missing one.
  auto denied = run_tool_process((dir.path() / "plain").string(), {}, std::nullopt, 10, CancelFlag());
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error(), DomainError(ErrorKind::EngineUnavailable, "spawn failed: permission denied"));
}

TEST(ToolRunner, InvalidUtf8IsReplaced) {
  ScratchDir dir;
  auto tool = dir.script("bytes", "printf 'a\\377b'");
  auto run = run_tool_process(tool.string(), {}, std::nullopt, 60, CancelFlag());
  ASSERT_TRUE(run.has_value());
  // Octal 377 is the byte 0xFF, which UTF-8 never uses, so it becomes U+FFFD. The literal is split
  // because the b would otherwise be read as another hex digit.
  EXPECT_EQ(run->stdout_text, "a\xEF\xBF\xBD" "b");
}

TEST(ToolDiscovery, EnvironmentThenPathFolderOrderThenExtraFolders) {
  using engine::adapters::locate_tool_executable;
  ScratchDir dir;
  const fsys::path a = dir.path() / "a", b = dir.path() / "b", quoted = dir.path() / "with:colon";
  for (const auto& d : {a, b, quoted}) fsys::create_directories(d);
  // Empty files without execute permission are enough, as the lookup asks only whether a candidate
  // is there.
  std::ofstream(a / "photorec.exe") << "";
  std::ofstream(b / "photorec_win.exe") << "";
  std::ofstream(quoted / "ffprobe") << "";
  const std::vector<std::string> pr = {"photorec_win.exe", "photorec.exe", "photorec"};

  EnvGuard path("PATH", a.string() + ":" + b.string());
  {
    // A variable naming a folder is ignored; the first PATH folder wins over name order.
    EnvGuard env("VL_TEST_TOOL", dir.path().string());
    EXPECT_EQ(locate_tool_executable("VL_TEST_TOOL", pr, {}), (a / "photorec.exe").string());
  }
  {
    EnvGuard env("VL_TEST_TOOL", (b / "photorec_win.exe").string());
    EXPECT_EQ(locate_tool_executable("VL_TEST_TOOL", pr, {}), (b / "photorec_win.exe").string());
  }
  EnvGuard env("VL_TEST_TOOL", std::nullopt);
  {
    // The quotes protect the colon inside the folder name. Splitting at each colon would cut that
    // folder in two and miss ffprobe; the empty entry between the double colons names no folder to
    // find it in.
    EnvGuard quoted_path("PATH", "\"" + quoted.string() + "\"::" + a.string());
    EXPECT_EQ(locate_tool_executable("VL_TEST_TOOL", {"ffprobe"}, {}), (quoted / "ffprobe").string());
  }
  {
    EnvGuard no_path("PATH", std::nullopt);
    EXPECT_EQ(locate_tool_executable("VL_TEST_TOOL", pr, {}), std::nullopt);
    // Extra folders are searched even when there is no PATH at all.
    EXPECT_EQ(locate_tool_executable("VL_TEST_TOOL", pr, {b.string()}), (b / "photorec_win.exe").string());
  }
}

TEST(ToolDiscovery, OnlyTheTestdiskFolderUnderProgramFiles) {
  ScratchDir dir;
  fsys::create_directories(dir.path() / "testdisk-7.2");
  std::ofstream(dir.path() / "testdisk-7.2" / "photorec_win.exe") << "";
  EnvGuard pf("ProgramFiles", dir.path().string());
  EnvGuard path("PATH", std::nullopt);
  EnvGuard var("VELLARN_PHOTOREC_PATH", std::nullopt);
  // The versioned folder holds a matching program but has the wrong name, so it must not be found.
  // The second lookup below succeeds, which shows that a miss isn't remembered.
  EXPECT_EQ(engine::adapters::locate_tool(engine::adapters::photorec_tool_row()), std::nullopt);
  fsys::create_directories(dir.path() / "testdisk");
  std::ofstream(dir.path() / "testdisk" / "photorec") << "";
  EXPECT_EQ(engine::adapters::locate_tool(engine::adapters::photorec_tool_row()),
            (dir.path() / "testdisk" / "photorec").string());
}

TEST(PhotorecVersion, LineRules) {
  using engine::adapters::parse_photorec_version;
  struct Case {
    std::string output;
    std::optional<std::string> version;
  } cases[] = {
      {"PhotoRec 7.2, Data Recovery Utility\r\nVersion: 7.2 \r\nOS: Linux\n", "7.2"},
      {"  PhotoRec something  \nmore\n", "PhotoRec something"},
      {"", std::nullopt},
      {"\n", ""},
      {"Version:7.2\n", "Version:7.2"},  // no space after the colon: not the version line
  };
  // A line starting with "Version: " wins, trimmed of spaces and the carriage return; otherwise
  // the first line is used, trimmed. No output gives no version, while a lone line break gives an
  // empty one.
  for (const auto& c : cases) EXPECT_EQ(parse_photorec_version(c.output), c.version) << c.output;
}

TEST(PhotorecVersion, QueriedFromTheProgram) {
  ScratchDir dir;
  // The fake exits with 9 unless its first argument is /version, so getting 9.1 also proves how
  // the adapter asked.
  auto tool = dir.script("photorec", "[ \"$1\" = /version ] || exit 9; echo 'PhotoRec 9'; echo 'Version: 9.1'");
  auto a = engine::adapters::new_photorec_adapter(tool.string());
  EXPECT_EQ(a.version, "9.1");
  EXPECT_EQ(engine::adapters::new_photorec_adapter(std::nullopt).version, std::nullopt);
}

}  // namespace
}  // namespace vl
