// The program's own files never land in the source image, whatever name the image is given
// (a hard link, a path through a bind mount) and however its file system is mounted (read
// and write, or read-only): every writer refuses such a folder as the source, the settings
// are held, the scan warns and saves no session, and the image's bytes stay as they were.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/app_test_support.h"
#include "app/jobs.h"
#include "app/recover_job.h"
#include "app/scan_job.h"
#include "app/selections.h"
#include "app/sessions.h"
#include "app/settings_commands.h"
#include "engine/registry.h"
#include "reporting/evidence.h"
#include "reporting/history.h"
#include "reporting/job_report.h"
#include "reporting/rescue.h"
#include "reporting/support_bundle.h"
#include "support/loop_mounts.h"

namespace vl::reporting {
namespace {

namespace fsys = std::filesystem;

bool empty_folder(const fsys::path& folder) { return fsys::is_empty(folder); }

TEST(WritersOnTheSource, RefusedOnEveryFileSystemMountedFromTheImage) {
  if (const auto why = vl::test::LoopMounts::unavailable(); !why.empty()) GTEST_SKIP() << why;
  app::test::TempDir dir;
  vl::test::LoopMounts lab;  // unmounted and detached before the folder goes
  const fsys::path image = dir / "imgs/disk.img";
  ASSERT_TRUE(lab.make_ext4(image, 16)) << "mke2fs";
  const auto loop = lab.attach(image);
  if (!loop || !lab.mount(*loop, dir / "mnt", "noatime")) GTEST_SKIP() << "loop mounts are not permitted here";
  fsys::create_hard_link(image, dir / "imgs/hard.img");
  ASSERT_TRUE(lab.bind(dir / "imgs", dir / "view"));
  for (const char* folder : {"mnt/out", "mnt/data", "mnt/ro"}) fsys::create_directories(dir / folder);
  ASSERT_TRUE(lab.bind(dir / "mnt/ro", dir / "romnt", true));
  fsys::create_directories(dir / "beside");

  // The data folder lies in the image's file system; the jobs name the image by a hard link.
  auto sink = std::make_shared<app::test::RecordingSink>();
  app::AppPtr app = app::new_app(std::make_shared<const engine::EngineRegistry>(engine::build_native_registry()),
                                 dir / "mnt/data", sink);
  const std::string hard = dir / "imgs/hard.img";
  app::JobPtr scan = app::new_job(app::next_job_id(*app, "scan"), app::JobKind::Scan, hard, std::nullopt);
  RecoveryCandidate c = new_candidate("c0", "native.carve", FileKind::Jpeg, DiscoveryMethod::SignatureCarving);
  c.source_extents.push_back(Extent{1 << 20, 4096});
  c.size_estimate = 4096;
  app::merge_into_job(*scan, c);
  app::register_job(*app, scan);  // left running: it still reads the image
  app::JobPtr recover = app::new_job(app::next_job_id(*app, "recover"), app::JobKind::Recover, hard, scan->id);
  app::register_job(*app, recover);
  app::finish_job(*app, *recover, app::JobState::Done);

  const std::string before = vl::test::flushed_file_sha256(image);
  for (const fsys::path folder : {dir / "mnt/out", dir / "romnt"}) {
    struct Writer {
      std::string what;
      Result<std::string> written;
    };
    auto path_of = [](auto r) -> Result<std::string> {
      if (!r) return std::unexpected(r.error());
      return std::string("written");
    };
    const std::vector<Writer> writers = {
        {"save_session", app::save_session_file(app, scan->id, folder / "s.json")},
        {"save_selection", app::export_selection(app, scan->id, {"c0"}, folder / "sel.json")},
        {"export_report", export_job_report(*app, scan->id, "json", folder / "r", false)},
        {"export_report_v2", path_of(export_report_v2_core(*app, recover->id, "json", folder / "e", false))},
        {"history", export_history(*app, {"csv", folder / "h.csv", false, {}})},
        {"support bundle", path_of(build_support_bundle(*app, folder / "b.zip", false))},
        {"rescue", path_of(create_rescue_usb(*app, folder.string(), {}, vl::CancelFlag()))},
    };
    for (const auto& w : writers) {
      ASSERT_FALSE(w.written) << w.what << " wrote into " << folder;
      EXPECT_EQ(w.written.error().kind, ErrorKind::DestinationSameVolume) << w.what << ": " << w.written.error().message;
    }
    app::RecoverRequest request;
    request.jobId = scan->id;
    request.candidateIds = {"c0"};
    request.destDir = folder.string();
    auto recovery = app::start_recover_job(app, request);
    ASSERT_FALSE(recovery);
    EXPECT_EQ(recovery.error().kind, ErrorKind::DestinationSameVolume);
    EXPECT_TRUE(empty_folder(folder)) << folder;
  }
  // Beside the image nothing is in the way.
  EXPECT_TRUE(export_history(*app, {"csv", dir / "beside/h.csv", false, {}})) << "history beside the image";

  // The settings wait while the scan reads the image.
  EXPECT_TRUE(app::app_data_on_scanned_volume(*app));
  auto settings = app::update_settings(*app, app::current_settings(*app));
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->held);
  // A scan of the image through the bind mount says so and saves no session there.
  app::ScanRequest scan_request;
  scan_request.path = dir / "view/disk.img";
  auto started = app::start_scan_job(app, scan_request);
  ASSERT_TRUE(started) << started.error().message;
  const app::JobStatus done = sink->wait_done(*started);
  EXPECT_NE(std::find(done.warnings.begin(), done.warnings.end(), app::codes::kAppDataOnSourceVolume),
            done.warnings.end());
  EXPECT_TRUE(empty_folder(dir / "mnt/data")) << "settings or a session were written into the image";

  EXPECT_EQ(vl::test::flushed_file_sha256(image), before) << "the image changed";
}

}  // namespace
}  // namespace vl::reporting
