// A source that is cut short while it is scanned.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "carving/carving_support.h"
#include "engine/native/carve.h"
#include "engine/runner.h"
#include "storage/source.h"

namespace vl::engine {
namespace {

namespace fs = std::filesystem;

// The image file is cut inside its third megabyte when the carving scan reports its first
// file: the reads past the new end are read errors, the files found before and the one still
// inside the file are kept, and the summary says that the source changed and how much of it
// was really there to read.
TEST(ShrinkingSource, AScanOfASourceCutShortSaysSoAndCountsOnlyWhatWasRead) {
  std::mt19937_64 rng(21);
  carving::test::Bytes image = carving::test::make_filler(rng, 3 << 20);
  const uint64_t spots[] = {64 << 10, 1 << 20, (5 << 20) / 2};
  for (uint64_t at : spots) carving::test::place(image, at, carving::test::make_jpeg(rng, {.entropy_bytes = 4000}));
  const fs::path path = fs::path(::testing::TempDir()) / ("vl_shrinking_" + std::to_string(::getpid()) + ".dd");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  const uint64_t cut = (2 << 20) + 1000;

  for (const bool shrink : {false, true}) {
    SCOPED_TRACE(shrink);
    if (!shrink) fs::resize_file(path, image.size());
    auto source = storage::open_image(path.string(), storage::ImageKind::Raw, platform::Executor::process());
    ASSERT_TRUE(source) << source.error().message;
    EngineRegistry registry;
    registry.native_engines.push_back(native::make_carve_engine());
    ScanOptions options;
    options.mode = ScanMode::DeepSignature;
    NullProgressSink progress;
    std::vector<uint64_t> found;
    RunnerOptions runner;
    runner.merged = [&](bool, size_t, const RecoveryCandidate& c) {
      if (shrink && found.empty()) fs::resize_file(path, cut);
      found.push_back(c.source_extents.at(0).source_offset);
    };
    const auto result = run_engines(registry, **source, options, progress, CancelFlag(), runner);
    ASSERT_EQ(result.summaries.size(), 1u);
    const ScanSummary& s = result.summaries[0];
    EXPECT_FALSE(s.cancelled);
    EXPECT_FALSE(s.unstable_device);
    const bool changed = std::find(s.warnings.begin(), s.warnings.end(),
                                   "source_length_changed:" + std::to_string(cut)) != s.warnings.end();
    if (shrink) {
      EXPECT_EQ(found, (std::vector<uint64_t>{64 << 10, 1 << 20}));
      EXPECT_TRUE(changed);
      EXPECT_EQ(s.bytes_scanned, cut);
      EXPECT_GT(s.read_errors, 0u);
    } else {
      EXPECT_EQ(found, (std::vector<uint64_t>{spots[0], spots[1], spots[2]}));
      EXPECT_FALSE(changed);
      EXPECT_EQ(s.bytes_scanned, image.size());
      EXPECT_EQ(s.read_errors, 0u);
    }
  }
  fs::remove(path);
}

}  // namespace
}  // namespace vl::engine
