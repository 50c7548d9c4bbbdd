// The registry the program builds at start-up carves with the format validators behind the
// carver's two-piece search, so a photo stored in two pieces is found whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "carving/sources.h"
#include "engine/adapters/build_registry.h"
#include "support/memory_source.h"

namespace vl::engine {
namespace {

namespace fsys = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Random bytes without 0xFF, so that none of them reads as a JPEG marker.
Bytes filler(std::mt19937_64& rng, size_t n) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng() % 255);
  return out;
}

TEST(ProgramRegistry, CarvesAPhotoStoredInTwoPieces) {
  if (std::system("command -v convert > /dev/null 2>&1") != 0) GTEST_SKIP() << "ImageMagick is not installed";
  const fsys::path dir = fsys::path(VL_BINARY_DIR) / "fixtures" / "engine-split-photo";
  fsys::create_directories(dir);
  const fsys::path file = dir / "photo.jpg";
  const std::string make = "convert -seed 11 -size 480x360 plasma:fractal -quality 90 '" + file.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  std::ifstream in(file, std::ios::binary);
  const Bytes photo{std::istreambuf_iterator<char>(in), {}};
  ASSERT_GT(photo.size(), 40'000u);

  // The photo's first half, 8 KiB of something else, then its second half.
  std::mt19937_64 rng(13);
  const uint64_t at = 1 << 20;
  const uint64_t split = photo.size() / 2 / 4096 * 4096;
  Bytes foreign = filler(rng, 8192);
  foreign[0] = 0xFF;
  foreign[1] = 0x01;
  Bytes image = filler(rng, at);
  image.insert(image.end(), photo.begin(), photo.begin() + static_cast<std::ptrdiff_t>(split));
  image.insert(image.end(), foreign.begin(), foreign.end());
  image.insert(image.end(), photo.begin() + static_cast<std::ptrdiff_t>(split), photo.end());
  const Bytes tail = filler(rng, 1 << 20);
  image.insert(image.end(), tail.begin(), tail.end());
  const test::MemorySource source(image);

  const EngineRegistry registry = adapters::build_engine_registry();
  EnginePtr carve;
  for (const auto& e : registry.native_engines) {
    if (e->id() == "native.carve") carve = e;
  }
  ASSERT_NE(carve, nullptr);
  std::vector<RecoveryCandidate> found;
  NullProgressSink progress;
  const auto summary =
      carve->run(source, ScanOptions{}, progress, CancelFlag(), [&](RecoveryCandidate&& c) { found.push_back(std::move(c)); });
  ASSERT_TRUE(summary.has_value()) << summary.error().message;

  const auto c = std::find_if(found.begin(), found.end(),
                              [&](const RecoveryCandidate& x) { return x.candidate_id == "carve:" + std::to_string(at); });
  ASSERT_NE(c, found.end());
  EXPECT_EQ(c->warnings, std::vector<std::string>{"reassembled_fragmented"});
  EXPECT_EQ(c->size_estimate, photo.size());
  ASSERT_EQ(c->source_extents.size(), 2u);
  const auto mapped = carving::ExtentMappedSource::from_extents(c->source_extents, source);
  Bytes rebuilt(photo.size());
  ASSERT_TRUE(read_exact_at(mapped, 0, rebuilt).has_value());
  EXPECT_EQ(rebuilt, photo);
}

}  // namespace
}  // namespace vl::engine
