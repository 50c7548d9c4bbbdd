// A deleted-only scan (existing files not listed) over volumes made by the real tools: the
// carver's copies of existing files are not listed as deleted, while deleted files, named or
// found by their data alone, are; every listed file is copied out and compared by SHA-256.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "app/app_test_support.h"
#include "app/jobs.h"
#include "app/recover_job.h"
#include "app/scan_job.h"
#include "domain/sha256.h"
#include "fs/fs_fixture_util.h"

namespace vl::app {
namespace {

namespace fsys = std::filesystem;

// File name by SHA-256, for every file of a folder of the fixture.
std::map<std::string, std::string> shas_in(const fsys::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fsys::directory_iterator(dir)) out[test::sha256_of_file(e.path())] = e.path().filename().string();
  return out;
}

struct LiveCopyCase {
  const char* image;
  size_t data_only_deleted;  // deleted files whose name and inode are gone: found by carving alone
};

void PrintTo(const LiveCopyCase& c, std::ostream* os) { *os << c.image; }

class DeletedOnlyScan : public ::testing::TestWithParam<LiveCopyCase> {};

TEST_P(DeletedOnlyScan, ListsLostFilesAndNoCarvedCopyOfAnExistingOne) {
  auto dir = vl::test::fixture_folder("make_live_copy_images.sh", "live_copy",
                                      {"convert", "exiftool", "mcopy", "mkfs.fat", "mke2fs", "debugfs"});
  if (!dir) {
    if (!dir.error().missing_tool.empty()) GTEST_SKIP() << dir.error().message();
    GTEST_FAIL() << dir.error().message();
  }
  test::TempDir data;
  auto sink = std::make_shared<test::RecordingSink>();
  AppPtr app = new_app(std::make_shared<const engine::EngineRegistry>(engine::build_native_registry()), data.path(),
                       sink);
  ScanRequest scan_request;
  scan_request.path = (*dir / GetParam().image).string();
  scan_request.includeLive = false;
  auto scan_id = start_scan_job(app, scan_request, default_content_checker());
  ASSERT_TRUE(scan_id.has_value()) << scan_id.error().message;
  const JobStatus scan = sink->wait_done(*scan_id);
  ASSERT_EQ(scan.state, JobState::Done);

  auto job = find_job(*app, scan.job_id);
  ASSERT_TRUE(job.has_value());
  size_t nameless = 0;
  bool carver_confirmed = false;
  for (const auto& c : job_candidates_snapshot(**job)) {
    EXPECT_TRUE(c.is_deleted) << c.candidate_id;
    if (!c.original_name) ++nameless;
    for (const auto& s : c.sources) carver_confirmed = carver_confirmed || s.engine_id == "native.carve";
  }
  // Every nameless entry is a deleted file found by its data alone: the carved copies of the
  // existing files (and the EXIF thumbnail inside one of them) are gone.
  EXPECT_EQ(nameless, GetParam().data_only_deleted);
  EXPECT_TRUE(carver_confirmed);

  test::TempDir out;
  RecoverRequest recover_request;
  recover_request.jobId = scan.job_id;
  recover_request.destDir = out.path();
  recover_request.allMatching = true;
  auto recover_id = start_recover_job(app, recover_request);
  ASSERT_TRUE(recover_id.has_value()) << recover_id.error().message;
  const JobStatus rec = sink->wait_done(*recover_id);
  ASSERT_NE(rec.results, nullptr);
  std::set<std::string> written;
  for (const auto& r : *rec.results) {
    if (r.output_path) written.insert(test::sha256_of_file(*r.output_path));
  }
  for (const auto& [sha, name] : shas_in(*dir / "live")) EXPECT_FALSE(written.contains(sha)) << name;
  for (const auto& [sha, name] : shas_in(*dir / "deleted")) EXPECT_TRUE(written.contains(sha)) << name;
}

INSTANTIATE_TEST_SUITE_P(Volumes, DeletedOnlyScan,
                         ::testing::Values(LiveCopyCase{"fat.img", 0}, LiveCopyCase{"ext4.img", 2}),
                         [](const auto& p) {
                           const std::string name = p.param.image;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace
}  // namespace vl::app
