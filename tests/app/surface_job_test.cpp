/*
 * Runs surface scans and capacity checks through the app layer on image files and compares the
 * results with exact values. Each test that needs an app builds its own Harness, so no job is
 * shared between tests. A scan goes from a SurfaceRequest to start_surface_scan_job, and the
 * recording sink's wait_done then gives the final JobStatus for the returned id. The capacity
 * checks are direct calls that make no use of the sink, on images built by a fixture script.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/app_test_support.h"
#include "app/jobs.h"
#include "app/maintenance.h"
#include "app/surface_job.h"
#include "engine/registry.h"
#include "fs/fs_fixture_util.h"

namespace vl::app {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// Member order matters: the initializer of app uses data and sink, so both must be declared before
// it.
struct Harness {
  test::TempDir data;
  std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
  AppPtr app = new_app(std::make_shared<const engine::EngineRegistry>(engine::build_native_registry()), data.path(), sink);

  std::string image(const std::string& name, uint64_t size, bool sparse) {
    const std::string path = data / name;
    std::ofstream out(path, std::ios::binary);
    if (sparse) {
      // Writing only the last byte gives the file its full length without writing the rest. The
      // size must be at least 1, since size - 1 would wrap around at 0.
      out.seekp(static_cast<std::streamoff>(size - 1));
      out.put('\0');
    } else {
      std::vector<char> block(kMiB);
      for (uint64_t done = 0; done < size; done += kMiB) {
        // Each MiB is filled with its own number, counted from 1, so neighbouring blocks differ.
        std::fill(block.begin(), block.end(), static_cast<char>(done / kMiB + 1));
        // The last write is cut to what is left: for 16 MiB + 4096 bytes the 17th write is 4096
        // bytes long.
        out.write(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(kMiB, size - done)));
      }
    }
    return path;
  }
};

TEST(SurfaceJob, RequestOptions) {
  // One value for each way to fail: 511 is under the minimum, 513 is no multiple of 512, 16777217
  // is one byte over 16 MiB, and 1000000 lies well inside the range but leaves 64 when divided by
  // 512.
  for (uint64_t bad : {511ull, 513ull, 16777217ull, 1000000ull}) {
    SurfaceRequest r;
    r.blockSize = bad;
    auto o = surface_scan_options(r);
    ASSERT_FALSE(o) << bad;
    EXPECT_EQ(o.error().message, "block size must be 512 B..16 MiB, multiple of 512");
    EXPECT_EQ(o.error().kind, ErrorKind::InvalidData);
  }
  // Both limits are themselves accepted; 16777216 is exactly 16 MiB.
  for (uint64_t good : {512ull, 4096ull, 16777216ull}) {
    SurfaceRequest r;
    r.blockSize = good;
    EXPECT_EQ(surface_scan_options(r)->block_size, good);
  }
  SurfaceRequest plain;
  auto o = surface_scan_options(plain);
  EXPECT_EQ(o->block_size, kMiB);
  EXPECT_FALSE(o->stride);
  EXPECT_FALSE(o->time_limit);
  EXPECT_EQ(o->heatmap_cells, 1024u);
  // A stride of 0 or 1 comes out as no stride at all, while the 4 set below is kept.
  for (uint64_t s : {0ull, 1ull}) {
    plain.stride = s;
    EXPECT_FALSE(surface_scan_options(plain)->stride);
  }
  plain.stride = 4;
  plain.maxSeconds = 30;
  plain.media = diagnostics::MediaKind::Ssd;
  o = surface_scan_options(plain);
  EXPECT_EQ(o->stride, 4u);
  EXPECT_EQ(o->time_limit, std::chrono::seconds(30));
  EXPECT_EQ(o->media, diagnostics::MediaKind::Ssd);
}

TEST(SurfaceJob, ScansAnImageAndStoresReportAndAdvice) {
  Harness h;
  SurfaceRequest r;
  // With the default block of 1 MiB this size makes 16 full blocks and a short one of 4096 bytes,
  // hence the 17 blocks expected below.
  r.path = h.image("disk.img", 16 * kMiB + 4096, false);
  auto id = start_surface_scan_job(h.app, r);
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_TRUE(id->starts_with("surface-"));
  const JobStatus s = h.sink->wait_done(*id);
  EXPECT_EQ(s.kind, JobKind::Surface);
  EXPECT_EQ(s.state, JobState::Done);
  ASSERT_TRUE(s.surface);
  EXPECT_EQ(s.surface->blocks_read, 17u);
  EXPECT_EQ(s.surface->bytes_read, 16 * kMiB + 4096);
  // The verdict comes from read times: on a machine loaded enough to stall a 1 MiB read of a
  // cached file, the scan rightly reports slow blocks, so the clean verdict is checked only when
  // no read was slow.
  if (s.surface->slow_regions.empty() && s.surface->buckets.ge_500ms == 0) {
    EXPECT_EQ(s.surface->recommendations, std::vector<std::string>{"surface.no_problems_found"});
    ASSERT_EQ(s.advice.size(), 1u);
    EXPECT_EQ(s.advice[0].key, "advice.no_action_needed");
  }
  EXPECT_TRUE(s.warnings.empty());
  EXPECT_TRUE(s.finished_at);
  // Progress reaches the job's status; events are throttled to one per interval, so a scan
  // this short may end before the first one is due.
  ASSERT_TRUE(s.progress);
  EXPECT_GT(s.progress->bytes_done, 0u);

  SurfaceRequest missing;
  missing.path = h.data / "absent.img";
  EXPECT_FALSE(start_surface_scan_job(h.app, missing));
  SurfaceRequest bad = r;
  bad.blockSize = 1000;
  EXPECT_FALSE(start_surface_scan_job(h.app, bad));
  // The one job listed is the finished scan, which stays in the list after its end.
  EXPECT_EQ(list_jobs_sorted(*h.app).size(), 1u);  // refusals register nothing
}

TEST(SurfaceJob, CancelKeepsTheReportReadSoFar) {
  Harness h;
  SurfaceRequest r;
  // 4 GiB in blocks of 512 bytes is 8388608 blocks, long enough for the cancellation to arrive
  // while the scan still runs.
  r.path = h.image("big.img", 4096 * kMiB, true);
  r.blockSize = 512;
  auto id = start_surface_scan_job(h.app, r);
  ASSERT_TRUE(id);
  ASSERT_TRUE(cancel_job(*h.app, *id));
  const JobStatus s = h.sink->wait_done(*id);
  EXPECT_EQ(s.state, JobState::Cancelled);
  ASSERT_TRUE(s.surface);
  EXPECT_TRUE(s.surface->cancelled);
  EXPECT_LT(s.surface->blocks_read, s.surface->blocks_total);
  // A cancelled scan keeps its counts but gives no recommendation, so a partly read disk is not
  // reported as free of problems.
  EXPECT_TRUE(s.surface->recommendations.empty());
}

TEST(CapacityCheck, ImagesBuiltToLookCounterfeit) {
  auto dir = vl::test::fixture_folder("make_capacity_images.sh", "capacity", {"mkfs.fat", "python3"});
  // Only a missing tool skips the test; if the script fails for another reason, the assertion
  // below reports it.
  if (!dir && !dir.error().missing_tool.empty()) GTEST_SKIP() << dir.error().message();
  ASSERT_TRUE(dir) << dir.error().message();
  Harness h;
  auto wrap = check_source_capacity(*h.app, (*dir / "wrap.img").string(), vl::CancelFlag());
  ASSERT_TRUE(wrap) << wrap.error().message;
  EXPECT_EQ(wrap->verdict, diagnostics::CapacityVerdict::LikelyFake);
  // The suspected size equals the wraparound period named in the evidence: 4 * 1048576 = 4194304.
  EXPECT_EQ(wrap->suspected_real_bytes, 4 * kMiB);
  EXPECT_EQ(wrap->evidence.front(), "address_wraparound_period:4194304");

  auto honest = check_source_capacity(*h.app, (*dir / "honest.img").string(), vl::CancelFlag());
  ASSERT_TRUE(honest);
  EXPECT_EQ(honest->verdict, diagnostics::CapacityVerdict::NoEvidenceOfFake);
  EXPECT_TRUE(honest->evidence.empty());

  auto small = check_source_capacity(*h.app, (*dir / "smallfs.img").string(), vl::CancelFlag());
  ASSERT_TRUE(small);
  EXPECT_EQ(small->verdict, diagnostics::CapacityVerdict::Suspicious);
  // Here the 4 MiB come from the size the file system declares, and the verdict is the weaker
  // Suspicious.
  EXPECT_EQ(small->declared_fs_bytes, 4 * kMiB);
  EXPECT_EQ(small->suspected_real_bytes, 4 * kMiB);

  // The advice the page asks for with that verdict.
  diagnostics::AdviceRequest q;
  q.media = diagnostics::MediaKind::Flash;
  // The summary is filled in by hand with the values the wrap.img check gave above.
  q.capacity = diagnostics::CapacitySummary{.suspected_real_bytes = 4 * kMiB,
                                            .verdict = diagnostics::CapacityVerdict::LikelyFake};
  const auto advice = maintenance_advice_core(*h.app, q, (*dir / "wrap.img").string());
  ASSERT_FALSE(advice.empty());
  // The order is part of the result: the backup advice must come first.
  EXPECT_EQ(advice.front().key, "advice.backup_first");
  EXPECT_EQ(advice.front().reasons.front(), "capacity.verdict:LikelyFake");
  EXPECT_FALSE(recovery_pending_for_source(*h.app, (*dir / "wrap.img").string()));
}

}  // namespace
}  // namespace vl::app
