#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lostwork/copy.h"
#include "platform/storage_host.h"
#include "reporting/rescue.h"
#include "safety/output.h"

namespace vl::reporting {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kBigSource = 1ull << 30;   // sparse: nothing of it is on the disk
constexpr uint64_t kKillAfter = 4ull << 20;  // written when the child is killed

std::vector<std::string> names_without_partials(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (rel.find(std::string(safety::kPartialOutputPrefix)) == std::string::npos) out.push_back(rel);
  }
  return out;
}

bool some_file_reached(const fs::path& dir, uint64_t size) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code sec;
    if (it->is_regular_file(sec) && it->file_size(sec) >= size) return true;
  }
  return false;
}

// The program's writers, each killed with SIGKILL in a child half way through a large output:
// nothing is left under a final name, and the next run into the folder removes the partial.
TEST(KilledWriters, NothingUnderAFinalNameAfterKill) {
  const fs::path root = fs::temp_directory_path() / ("vl_killed_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "src");
  const fs::path big = root / "src" / "big.bin";
  { std::ofstream create(big); }
  fs::resize_file(big, kBigSource);
  // A rescue program as large, for the rescue folder.
  fs::create_directories(root / "bin");
  { std::ofstream create(root / "bin" / std::string(kRescueProgramName)); }
  fs::resize_file(root / "bin" / std::string(kRescueProgramName), kBigSource);

  struct Case {
    std::string writer;
    std::function<void(const std::string& dest)> write;
  };
  const std::vector<Case> cases = {
      {"restore copy", [&](const std::string& dest) { (void)lostwork::copy_item_file(dest, big.string(), "C/big.bin"); }},
      {"rescue folder",
       [&](const std::string& dest) {
         (void)make_rescue_usb_core(platform::system_storage(), dest, {(root / "bin").string()}, std::nullopt);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.writer);
    const fs::path dest = root / "dest";
    fs::remove_all(dest);
    fs::create_directories(dest);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      c.write(dest.string());
      ::_exit(0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!some_file_reached(dest, kKillAfter) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended before it was killed";
    const auto visible = names_without_partials(dest);
    // Folders of the relative path may exist; no file does.
    for (const auto& name : visible) EXPECT_TRUE(fs::is_directory(dest / name)) << name;
    EXPECT_EQ(safety::clean_partial_leftovers(dest.string()), std::string(safety::kRemovedPartialOutputs) + ":1");
    EXPECT_EQ(names_without_partials(dest), visible);
    EXPECT_EQ(safety::clean_partial_leftovers(dest.string()), "");
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace vl::reporting
