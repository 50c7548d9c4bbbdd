// How the FAT, exFAT and NTFS scans stop early: at the candidate limit, and when cancelled
// before they start or once they have reported progress. One table over the three drivers,
// each on a volume its fixture made.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fs/exfat/driver.h"
#include "fs/fat/driver.h"
#include "fs/fs_fixture_util.h"
#include "fs/ntfs/driver.h"
#include "fs_test_support.h"
#include "support/memory_source.h"

namespace vl::test {
namespace {

// The volume's bytes, or why they could not be had (a missing tool skips the test).
using VolumeBytes = ToolResult<std::vector<uint8_t>>;

VolumeBytes image_of(const ToolResult<std::filesystem::path>& dir, const char* image) {
  if (!dir) return std::unexpected(dir.error());
  return read_file(*dir / image);
}

struct StopCase {
  const char* name;
  const char* engine_id;
  std::function<VolumeBytes()> volume;
  std::function<std::unique_ptr<fs::FileSystemDriver>()> driver;
  size_t limit;      // below the volume's candidate count
  bool limit_live;   // whether the limited scan lists live files too
  bool cancel_late;  // whether a cancel at the first progress report hands over nothing (NTFS
                     // lists its records first and emits after; FAT and exFAT emit as they go)
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

const StopCase kCases[] = {
    {"Fat", "native.fat",
     [] {
       return image_of(
           fixture_folder("make_fat_images.sh", "fat", {"mkfs.fat", "mcopy", "mdeltree", "fls", "icat", "convert"}),
           "fat16.img");
     },
     [] { return std::make_unique<fs::fat::FatDriver>(); }, 3, true, false},
    {"Exfat", "native.exfat",
     [] {
       return image_of(
           fixture_folder("make_exfat_images.sh", "exfat", {"mkfs.exfat", "python3", "fls", "icat", "convert"}),
           "exfat.img");
     },
     [] { return std::make_unique<fs::exfat::ExfatDriver>(); }, 3, true, false},
    {"Ntfs", "native.ntfs", [] { return VolumeBytes(ntfs_fixture("basic.img")); },
     [] { return std::make_unique<fs::ntfs::NtfsDriver>(); }, 2, false, true},
};

class ScanStop : public ::testing::TestWithParam<StopCase> {
 protected:
  void SetUp() override {
    auto bytes = GetParam().volume();
    if (!bytes) {
      if (!bytes.error().missing_tool.empty()) GTEST_SKIP() << bytes.error().message();
      GTEST_FAIL() << bytes.error().message();
    }
    ASSERT_GT(bytes->size(), 1u << 20) << "the fixture volume is missing";
    source_ = std::make_unique<MemorySource>(std::move(*bytes));
    driver_ = GetParam().driver();
  }

  // A scan of the whole volume, cancelled by `cancel`, its progress told to `progress`.
  ScanRun scan(const ScanOptions& options, ProgressSink& progress, const CancelFlag& cancel) const {
    return collect([&](const CandidateSink& sink) {
      return driver_->scan(*source_, fs::VolumeRange{0, std::nullopt}, options, progress, cancel, sink);
    });
  }

  std::unique_ptr<MemorySource> source_;
  std::unique_ptr<fs::FileSystemDriver> driver_;
};

TEST_P(ScanStop, CandidateLimitAndCancel) {
  const StopCase& c = GetParam();
  NullProgressSink quiet;

  // The limit: exactly that many candidates, counted as found, and the warning that says so.
  ScanOptions limited;
  limited.include_live = c.limit_live;
  limited.max_candidates = c.limit;
  const ScanRun capped = scan(limited, quiet, CancelFlag());
  ASSERT_TRUE(capped.summary) << capped.summary.error().message;
  EXPECT_EQ(capped.candidates.size(), c.limit);
  EXPECT_EQ(capped.summary->candidates_found, c.limit);
  EXPECT_TRUE(capped.has_warning("max_candidates_reached"));

  // Cancelled before it starts: a summary that says so, no candidate and no warning.
  ScanOptions everything;
  everything.include_live = true;
  CancelFlag cancel;
  cancel.cancel();
  const ScanRun cancelled = scan(everything, quiet, cancel);
  ASSERT_TRUE(cancelled.summary) << cancelled.summary.error().message;
  EXPECT_TRUE(cancelled.summary->cancelled);
  EXPECT_TRUE(cancelled.candidates.empty());
  EXPECT_TRUE(cancelled.summary->warnings.empty());
  EXPECT_EQ(cancelled.summary->engine_id, c.engine_id);

  if (!c.cancel_late) return;
  // Cancelled once the record pass has reported its only batch: the later passes stop and
  // no candidate is handed over, but the summary keeps its counts.
  struct CancelOnReport final : ProgressSink {
    CancelFlag flag;
    void report(const JobProgress&) override { flag.cancel(); }
  } canceller;
  const ScanRun late = scan(everything, canceller, canceller.flag);
  ASSERT_TRUE(late.summary) << late.summary.error().message;
  EXPECT_TRUE(late.summary->cancelled);
  EXPECT_TRUE(late.candidates.empty());
  EXPECT_GT(late.summary->bytes_scanned, 0u);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, ScanStop, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StopCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace vl::test
