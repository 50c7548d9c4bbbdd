/*
 * Runs surface scans and checks what they report: block counts, latency classes, unreadable and
 * slow areas, reasons to stop, and recommendations. Scan bundles a fake device, its clock, a
 * cancel flag and a progress recorder; faults, delays and cancel points are set on it before
 * run(). Because the fake clock drives the timing, latencies can be compared exactly. The last
 * test uses the real clock on an image file and a loop device, and so checks counts and data but
 * no latencies.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "diagnostics/surface.h"
#include "domain/json/report_json.h"
#include "platform/direct_read.h"
#include "platform/fake/fake_block_device.h"
#include "storage/partition_fixture.h"

namespace vl::diagnostics {
namespace {

using platform::fake::FakeBlockDevice;
using platform::fake::FakeClock;
using namespace std::chrono_literals;

constexpr uint64_t kMiB = 1024 * 1024;

struct Recorder final : ProgressSink {
  std::vector<JobProgress> seen;
  void report(const JobProgress& p) override { seen.push_back(p); }
};

// The device and the scan share one clock, so a delay set on the device is the latency the scan
// measures. The clock is declared before the device and is therefore destroyed after it. Progress
// and the cancel flag persist between runs, so the tests take a fresh Scan for each run.
struct Scan {
  FakeClock clock;
  FakeBlockDevice dev;
  CancelFlag cancel;
  Recorder progress;
  explicit Scan(uint64_t len, uint32_t sector = 512) : dev(len, sector) { dev.set_clock(clock); }
  SurfaceReport run(SurfaceScanOptions o = {}) { return run_surface_scan(dev, o, clock.as_function(), progress, cancel); }
};

TEST(SurfaceScan, CleanDeviceReadsEveryBlockAndFindsNothing) {
  Scan s(64 * kMiB + 512);  // a short last block
  auto r = s.run();
  EXPECT_EQ(r.block_size, kMiB);
  // 64 full blocks plus one of 512 bytes. The short one counts as a block, but adds only its real
  // length to bytes_read.
  EXPECT_EQ(r.blocks_total, 65u);
  EXPECT_EQ(r.blocks_read, 65u);
  EXPECT_EQ(r.bytes_read, 64 * kMiB + 512);
  EXPECT_EQ(r.buckets.lt_5ms, 65u);
  EXPECT_EQ(r.median_latency_us, 100u);
  EXPECT_EQ(r.heatmap, std::vector<uint8_t>(65, 0));
  EXPECT_EQ(r.recommendations, std::vector<std::string>{"surface.no_problems_found"});
  EXPECT_TRUE(r.notes.empty());
  ASSERT_FALSE(s.progress.seen.empty());
  EXPECT_EQ(s.progress.seen.back().phase, JobPhase::Done);
  EXPECT_EQ(s.progress.seen.back().bytes_done, 64 * kMiB + 512);
  EXPECT_EQ(s.progress.seen.front().engine_id, "media.surface");
}

TEST(SurfaceScan, BlockSizeFollowsLimitsAndSectorSize) {
  struct Case {
    uint32_t asked, sector;
    // The cases in turn: exact fit, raised to the sector size, capped at 16 MiB, raised from 100
    // to one sector, and 1000 rounded up to the next multiple of 512.
    uint64_t expected;
  } cases[] = {{4096, 4096, 4096}, {512, 4096, 4096}, {32 * kMiB, 512, 16 * kMiB}, {100, 512, 512}, {1000, 512, 1024}};
  for (const auto& c : cases) {
    Scan s(64 * kMiB, c.sector);
    SurfaceScanOptions o;
    o.block_size = c.asked;
    // Cancelled before it starts: the block size is settled before any reading, so the report
    // carries it anyway.
    s.cancel.cancel();
    EXPECT_EQ(s.run(o).block_size, c.expected) << c.asked << "/" << c.sector;
  }
}

TEST(SurfaceScan, NineFailuresInARowStopTheScan) {
  Scan s(64 * kMiB);
  s.dev.add_bad(10 * kMiB, 30 * kMiB);
  auto r = s.run();
  EXPECT_EQ(r.abort_reason, SurfaceAbort::ConsecutiveErrors);
  EXPECT_TRUE(r.abort_recommended);
  EXPECT_FALSE(r.cancelled);
  // Blocks 0 to 9 succeed and 10 to 18 fail. The ninth failure stops the scan, and failed blocks
  // count as read: 10 + 9 = 19. The neighbouring failures merge into one area of 9 MiB.
  EXPECT_EQ(r.blocks_read, 19u);
  EXPECT_EQ(r.unreadable, (std::vector<UnreadableArea>{{10 * kMiB, 9 * kMiB}}));
  ASSERT_GE(r.recommendations.size(), 2u);
  EXPECT_EQ(r.recommendations[0], "surface.abort_recommended_image_now");
  EXPECT_EQ(r.recommendations[1], "surface.unreadable_blocks_found");
  EXPECT_EQ(r.heatmap[10], kHeatmapFailedRead);
  EXPECT_EQ(r.heatmap[40], kHeatmapNotRead);

  // Without stop_on_abort the scan reads on and keeps the first reason.
  Scan t(64 * kMiB);
  t.dev.add_bad(10 * kMiB, 30 * kMiB);
  SurfaceScanOptions o;
  o.stop_on_abort = false;
  auto all = t.run(o);
  EXPECT_EQ(all.blocks_read, 64u);
  EXPECT_EQ(all.unreadable_blocks, 20u);
  // By block 64 the error rate, 20 of 64, would also be a reason to stop, yet the earlier one
  // stays.
  EXPECT_EQ(all.abort_reason, SurfaceAbort::ConsecutiveErrors);
}

TEST(SurfaceScan, ErrorRateCountsFromTheSixtyFourthBlock) {
  for (int failures : {3, 4}) {
    Scan s(128 * kMiB);
    // Separate failures among the first 64 blocks, the last at block 63.
    for (int k = 0; k < failures; ++k) {
      // Gives blocks 63, 53, 43 and, with four failures, 33. The gaps keep the rule on consecutive
      // errors out of play.
      const uint64_t b = 63 - 10 * static_cast<uint64_t>(k);
      s.dev.add_bad(b * kMiB, (b + 1) * kMiB);
    }
    auto r = s.run();
    if (failures == 4) {
      // 4 of 64 is enough to stop and 3 of 64 is not. The fourth failure falls on the 64th block,
      // the first at which the rate is judged, so the scan ends right there.
      EXPECT_EQ(r.abort_reason, SurfaceAbort::ErrorRate);
      EXPECT_EQ(r.blocks_read, 64u);
    } else {
      EXPECT_FALSE(r.abort_reason);
      EXPECT_EQ(r.blocks_read, 128u);
      EXPECT_EQ(r.unreadable.size(), 3u);
    }
  }
}

TEST(SurfaceScan, EmptySource) {
  Scan s(0);
  auto r = s.run();
  EXPECT_EQ(r.blocks_total, 0u);
  EXPECT_TRUE(r.heatmap.empty());
  // With no samples the median is absent, not 0, and an empty source is not reported as free of
  // problems either.
  EXPECT_FALSE(r.median_latency_us);
  EXPECT_TRUE(r.recommendations.empty());
}

TEST(SurfaceScan, SlowRunsBecomeRegionsFromFourBlocks) {
  for (uint64_t run : {3u, 4u}) {
    Scan s(64 * kMiB);
    s.dev.add_slow(20 * kMiB, (20 + run) * kMiB, 600ms);
    auto r = s.run();
    // Single slow blocks are counted in the buckets whatever the run length; only the region needs
    // four in a row.
    EXPECT_EQ(r.buckets.ge_500ms, run);
    if (run == 3) {
      EXPECT_TRUE(r.slow_regions.empty());
      EXPECT_EQ(r.recommendations, std::vector<std::string>{"surface.very_slow_blocks_found"});
    } else {
      ASSERT_EQ(r.slow_regions.size(), 1u);
      EXPECT_EQ(r.slow_regions[0].offset, 20 * kMiB);
      EXPECT_EQ(r.slow_regions[0].length, 4 * kMiB);
      EXPECT_EQ(r.slow_regions[0].blocks, 4u);
      EXPECT_EQ(r.slow_regions[0].median_latency_us, 600000u);
      // 600000 us against the overall median of 100 us, which four slow blocks out of 64 do not
      // move.
      EXPECT_DOUBLE_EQ(r.slow_regions[0].factor, 6000.0);
      EXPECT_EQ(r.recommendations,
                (std::vector<std::string>{"surface.slow_regions_found", "surface.very_slow_blocks_found"}));
      EXPECT_EQ(r.heatmap[21], 5);
    }
  }
}

TEST(SurfaceScan, SsdRegionsAndSubMicrosecondMedian) {
  Scan s(32 * kMiB);
  // Makes the median 0, so the slowness factor would be a division by zero. The largest finite
  // double is expected in its place.
  s.dev.set_base_latency(0us);
  s.dev.add_slow(4 * kMiB, 8 * kMiB, 3ms);
  SurfaceScanOptions o;
  o.media = MediaKind::Ssd;
  auto r = s.run(o);
  EXPECT_EQ(r.median_latency_us, 0u);
  ASSERT_EQ(r.slow_regions.size(), 1u);
  EXPECT_EQ(r.slow_regions[0].factor, std::numeric_limits<double>::max());
  ASSERT_EQ(r.ssd_slow_read_regions.size(), 1u);
  // The region is in both lists, but only the SSD recommendation is given, not the general one for
  // slow regions.
  EXPECT_EQ(r.recommendations, std::vector<std::string>{"surface.ssd_slow_read_regions_detected"});
  EXPECT_EQ(r.notes, std::vector<std::string>{"surface.ssd_detection_only_no_cell_repair"});
}

TEST(SurfaceScan, CancelHalfWayGivesNoRecommendation) {
  Scan s(64 * kMiB);
  // Copies of a CancelFlag share their state: the callback cancels its own copy, and the scan
  // holding s.cancel stops.
  CancelFlag c = s.cancel;
  s.dev.cancel_after(32, [c] { c.cancel(); });
  auto r = s.run();
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.blocks_read, 32u);
  EXPECT_TRUE(r.recommendations.empty());
}

TEST(SurfaceScan, TimeLimitStopsTheScan) {
  Scan s(64 * kMiB);
  s.dev.set_base_latency(100ms);
  SurfaceScanOptions o;
  o.time_limit = 1s;
  auto r = s.run(o);
  EXPECT_TRUE(r.time_limit_reached);
  // Ten reads of 100 ms use up the second exactly, so an eleventh is not started.
  EXPECT_EQ(r.blocks_read, 10u);
  EXPECT_TRUE(r.recommendations.empty());
  EXPECT_EQ(r.elapsed_ms, 1000u);
}

TEST(SurfaceScan, HugeDiskGetsARaisedStride) {
  Scan s(16ull << 40);
  SurfaceScanOptions o;
  o.block_size = 512;
  s.cancel.cancel();
  auto r = s.run(o);
  // 16 TiB in blocks of 512 bytes is 2^35 blocks; a stride of 4096 brings that down to 2^23 reads.
  // The scan is cancelled beforehand, so none of them takes place.
  EXPECT_EQ(r.stride, 4096u);
  EXPECT_EQ(r.notes, (std::vector<std::string>{"surface.stride_increased_to_sample_cap", "surface.sampled_not_full"}));

  Scan t(64 * kMiB);
  SurfaceScanOptions strided;
  strided.stride = 4;
  auto rs = t.run(strided);
  EXPECT_EQ(rs.blocks_read, 16u);
  // The heatmap keeps a cell for skipped blocks. With stride 4, blocks 0, 4, 8 and so on are read,
  // and block 1 is marked as not read.
  EXPECT_EQ(rs.heatmap[1], kHeatmapNotRead);
  EXPECT_EQ(rs.heatmap[4], 0);
  EXPECT_EQ(rs.notes, std::vector<std::string>{"surface.sampled_not_full"});
}

TEST(SurfaceScan, RecordForm) {
  Scan s(4 * kMiB);
  s.dev.add_bad(kMiB, 2 * kMiB);
  const auto j = json::write_surface_report(s.run());
  EXPECT_EQ(j["engine_id"], "media.surface");
  EXPECT_EQ(j["source_id"], "fake-disk");
  EXPECT_EQ(j["media"], "unknown");
  EXPECT_EQ(j["heatmap"], nlohmann::json::parse("[0,6,0,0]"));
  EXPECT_EQ(j["unreadable"], nlohmann::json::parse(R"([{"offset":1048576,"length":1048576}])"));
  // One failure in four blocks is a high rate, but the rate is not judged before 64 blocks, so
  // there is no reason to stop.
  EXPECT_TRUE(j["abort_reason"].is_null());
}

// An image file read with direct I/O: every block read, nothing found, the bytes as written.
TEST(SurfaceScan, DirectReadsOfAnImageFileAndALoopDevice) {
  // The process id keeps test runs going on at the same time from sharing a file.
  const auto path = std::filesystem::path(VL_BINARY_DIR) / ("surface-" + std::to_string(::getpid()) + ".img");
  {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(kMiB);
    // Block i is filled with the value i + 1, so a byte read back tells which block it came from.
    // The ninth is cut to 1536 bytes, three sectors.
    for (int i = 0; i < 9; ++i) {
      std::fill(block.begin(), block.end(), static_cast<char>(i + 1));
      out.write(block.data(), i == 8 ? 1536 : static_cast<std::streamsize>(kMiB));
    }
  }
  struct Remove {
    std::filesystem::path p;
    ~Remove() { std::filesystem::remove(p); }
  } remove{path};

  auto opened = platform::open_direct_source(path.string());
  ASSERT_TRUE(opened) << opened.error().message;
  std::vector<uint8_t> odd(700);
  // Starts 100 bytes before block 3: bytes 0 to 99 come from block 2, with value 3, the rest from
  // block 3, with value 4. Direct I/O wants aligned offsets and lengths, so the source must handle
  // the alignment itself.
  ASSERT_TRUE(read_exact_at(*opened->source, 3 * kMiB - 100, odd));  // an unaligned read
  EXPECT_EQ(odd[99], 3);
  EXPECT_EQ(odd[100], 4);
  NullProgressSink null;
  CancelFlag cancel;
  auto r = run_surface_scan(*opened->source, {}, elapsed_clock(), null, cancel);
  EXPECT_EQ(r.blocks_read, 9u);
  EXPECT_EQ(r.bytes_read, 8 * kMiB + 1536);
  EXPECT_EQ(r.unreadable_blocks, 0u);

  if (!vl::test::have_tool("losetup")) GTEST_SKIP() << "losetup missing";
  std::string loop = vl::test::command_output("losetup --find --show --read-only '" + path.string() + "' 2>/dev/null");
  while (!loop.empty() && (loop.back() == '\n' || loop.back() == ' ')) loop.pop_back();
  if (loop.empty()) GTEST_SKIP() << "setting up a loop device is not permitted here";
  // Declared after remove and before dev. Destruction runs in reverse, so the source is closed
  // first, then the loop device detached, then the image deleted.
  struct Detach {
    std::string dev;
    ~Detach() { (void)vl::test::run_quiet("losetup -d '" + dev + "' 2>/dev/null"); }
  } detach{loop};
  auto dev = platform::open_direct_source(loop);
  ASSERT_TRUE(dev) << dev.error().message;
  EXPECT_TRUE(dev->direct);
  auto lr = run_surface_scan(*dev->source, {}, elapsed_clock(), null, cancel);
  // A loop device is sized in whole 512-byte sectors. The image length is a multiple of that, so
  // no tail is lost and the sizes agree.
  EXPECT_EQ(lr.source_bytes, 8 * kMiB + 1536);
  EXPECT_EQ(lr.bytes_read, lr.source_bytes);
  EXPECT_EQ(lr.recommendations, std::vector<std::string>{"surface.no_problems_found"});
}

}  // namespace
}  // namespace vl::diagnostics
