#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/sessions.h"
#include "app/settings.h"
#include "app/settings_commands.h"
#include "app/sources.h"
#include "lostwork/copy.h"
#include "platform/storage_host.h"
#include "reporting/evidence.h"
#include "reporting/history.h"
#include "reporting/job_report.h"
#include "reporting/reporting_support.h"
#include "reporting/rescue.h"
#include "safety/output.h"
#include "support/killed_writer.h"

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
      {"restore copy",
       [&](const std::string& dest) { (void)lostwork::copy_item_file(dest, big.string(), "C/big.bin"); }},
      {"rescue folder",
       [&](const std::string& dest) {
         (void)make_rescue_usb_core(platform::system_storage(), dest, {(root / "bin").string()}, std::nullopt,
                                    vl::CancelFlag());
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

// Bytes the process has read so far (its read calls), or 0 when it cannot be told.
uint64_t bytes_read_by(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

std::vector<std::string> sorted_names_without_partials(const fs::path& dir) {
  auto names = names_without_partials(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// The evidence report killed while it hashes the recovered files (one of them made large):
// neither the report nor its hash list is there under a final name, and the next export gets
// the plain names, not numbered ones beside empty files.
TEST(KilledWriters, EvidenceExportKilledWhileHashingLeavesNoFile) {
  test::RecoveredImage e;
  std::string why;
  if (!e.make(why)) GTEST_SKIP() << why;
  const auto saved = e.saved_files();
  ASSERT_FALSE(saved.empty());
  const fs::path big = saved.front();
  const fs::path kept = e.dir / "kept";
  fs::copy_file(big, kept);
  fs::resize_file(big, 4ull << 30);  // sparse: hashing it takes a while, the disk holds nothing
  const auto before = sorted_names_without_partials(e.out);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto written = export_report_v2_core(*e.app, e.recover.job_id, "json", e.out + "/evidence", false);
    ::_exit(written ? 0 : 1);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  bool ended = false;
  while (bytes_read_by(child) < kKillAfter * 16 && std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(child, &status, WNOHANG) == child) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(WIFSIGNALED(status)) << "the export ended before it was killed";
  EXPECT_EQ(sorted_names_without_partials(e.out), before);

  fs::remove(big);
  fs::copy_file(kept, big);
  auto again = export_report_v2_core(*e.app, e.recover.job_id, "json", e.out + "/evidence", false);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(fs::path(again->report_path).filename(), "evidence.json");
  EXPECT_EQ(fs::path(again->manifest_path).filename(), "SHA256SUMS");
  for (const auto& entry : fs::directory_iterator(e.out)) {
    EXPECT_FALSE(safety::is_partial_output_name(entry.path().filename().string())) << entry.path();
  }
}

// Leaves in folder what a writer of the output home killed half way leaves there: a partial
// of a process that no longer runs. own_file: the durable replace of the program's own files.
void leave_killed_partial(const fs::path& folder, bool own_file) {
  ::vl::test::kill_mid_write([&](int ready) {
    const std::string half(1 << 16, 'a');
    if (own_file) {
      (void)safety::replace_durably((folder / "own.json").string(), [&](const safety::PieceWriter& piece) -> Status {
        VL_TRY_STATUS(piece(half));
        ::vl::test::signal_and_wait(ready);
      });
    } else if (auto out = safety::PendingOutput::create(folder.string(), "doc.txt"); out && out->write(half)) {
      ::vl::test::signal_and_wait(ready);
    }
  });
}

size_t partials_in(const fs::path& folder) {
  size_t n = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    n += safety::is_partial_output_name(entry.path().filename().string());
  }
  return n;
}

// After a save or an export is killed, the next one into the same folder removes what it left.
TEST(KilledWriters, NextSaveOrExportRemovesWhatAKilledOneLeft) {
  test::RecoveredImage e;
  std::string why;
  if (!e.make(why)) GTEST_SKIP() << why;
  const fs::path data = e.dir / "data";
  const fs::path docs = e.dir / "docs";
  fs::create_directories(docs);
  auto scan = app::find_job(*e.app, e.scan.job_id);
  ASSERT_TRUE(scan.has_value());
  const std::string autosave = app::autosave_session_path(*e.app, **scan);
  fs::create_directories(fs::path(autosave).parent_path());

  struct Case {
    std::string writer;
    fs::path folder;
    bool own_file;
    std::function<Status()> write;
  };
  const auto done = [](const auto& result) -> Status {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const std::vector<Case> cases = {
      {"settings", data, true,
       [&] { return app::write_settings_file(app::current_settings(*e.app), data.string()); }},
      {"session autosave", fs::path(autosave).parent_path(), true,
       [&]() -> Status {
         VL_TRY(auto source, app::resolve_source(*e.app, e.image));
         return app::autosave_session(*e.app, **scan, *source, autosave);
       }},
      {"save_session", docs, false,
       [&] { return done(app::save_session_file(e.app, e.scan.job_id, (docs / "scan.json").string())); }},
      {"CSV report", docs, false,
       [&] { return done(export_job_report(*e.app, e.recover.job_id, "csv", (docs / "r.csv").string(), false)); }},
      {"history export", docs, false,
       [&] {
         HistoryExportRequest request;
         request.format = "csv";
         request.destPath = (docs / "history.csv").string();
         return done(export_history(*e.app, request));
       }},
      {"evidence report", docs, false,
       [&] { return done(export_report_v2_core(*e.app, e.recover.job_id, "json", (docs / "e").string(), false)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.writer);
    leave_killed_partial(c.folder, c.own_file);
    ASSERT_EQ(partials_in(c.folder), 1u);
    const Status written = c.write();
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_EQ(partials_in(c.folder), 0u);
  }
}

}  // namespace
}  // namespace vl::reporting
