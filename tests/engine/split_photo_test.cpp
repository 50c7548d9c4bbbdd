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
#include "domain/sha256.h"
#include "engine/adapters/build_registry.h"
#include "engine/copy_out.h"
#include "support/fixtures.h"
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

// Made under a name of the caller's: tests run side by side, and one must not read a photo
// another is still writing.
Bytes made_photo(const char* name, const char* seed) {
  const fsys::path dir = fsys::path(VL_BINARY_DIR) / "fixtures" / "engine-split-photo";
  fsys::create_directories(dir);
  const fsys::path file = dir / name;
  const std::string make =
      std::string("convert -seed ") + seed + " -size 480x360 plasma:fractal -quality 90 '" + file.string() + "'";
  if (!vl::test::run_quiet(make)) return {};
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Random bytes, the photo's first half, 8 KiB of something else, then its second half, and
// the second photo whole after more random bytes.
struct SplitImage {
  Bytes bytes;
  uint64_t split_at = 1 << 20;
  uint64_t whole_at = 0;
};

SplitImage split_image(const Bytes& photo, const Bytes& second) {
  std::mt19937_64 rng(13);
  SplitImage out;
  const uint64_t split = photo.size() / 2 / 4096 * 4096;
  Bytes foreign = filler(rng, 8192);
  foreign[0] = 0xFF;
  foreign[1] = 0x01;
  Bytes& image = out.bytes;
  image = filler(rng, out.split_at);
  image.insert(image.end(), photo.begin(), photo.begin() + static_cast<std::ptrdiff_t>(split));
  image.insert(image.end(), foreign.begin(), foreign.end());
  image.insert(image.end(), photo.begin() + static_cast<std::ptrdiff_t>(split), photo.end());
  const Bytes gap = filler(rng, (1 << 20) - image.size() % 4096);
  image.insert(image.end(), gap.begin(), gap.end());
  out.whole_at = image.size();
  image.insert(image.end(), second.begin(), second.end());
  const Bytes tail = filler(rng, 1 << 20);
  image.insert(image.end(), tail.begin(), tail.end());
  return out;
}

std::vector<RecoveryCandidate> carve_with(const EngineRegistry& registry, const BlockSource& source) {
  EnginePtr carve;
  for (const auto& e : registry.native_engines) {
    if (e->id() == "native.carve") carve = e;
  }
  std::vector<RecoveryCandidate> found;
  if (carve == nullptr) return found;
  NullProgressSink progress;
  const auto summary =
      carve->run(source, ScanOptions{}, progress, CancelFlag(), [&](RecoveryCandidate&& c) { found.push_back(std::move(c)); });
  EXPECT_TRUE(summary.has_value());
  return found;
}

TEST(ProgramRegistry, CarvesAPhotoStoredInTwoPieces) {
  if (!vl::test::have_tool("convert")) GTEST_SKIP() << "ImageMagick is not installed";
  const Bytes photo = made_photo("photo.jpg", "11");
  const Bytes second = made_photo("second.jpg", "12");
  ASSERT_GT(photo.size(), 40'000u);
  const SplitImage image = split_image(photo, second);
  const uint64_t at = image.split_at;
  const test::MemorySource source(image.bytes);

  const EngineRegistry registry = adapters::build_engine_registry();
  const std::vector<RecoveryCandidate> found = carve_with(registry, source);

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

// The scan keeps the verdicts that accepted its photos, the one found whole and the one put
// together from two pieces; their copies' read-backs take them, and end exactly as copies
// checked afresh.
TEST(ProgramRegistry, TheReadBackOfACarvedPhotoEndsAsAFreshCheckEnds) {
  if (!vl::test::have_tool("convert")) GTEST_SKIP() << "ImageMagick is not installed";
  const Bytes photo = made_photo("readback-photo.jpg", "11");
  const Bytes second = made_photo("readback-second.jpg", "12");
  ASSERT_GT(photo.size(), 40'000u);
  const SplitImage image = split_image(photo, second);
  const test::MemorySource source(image.bytes);
  const auto registry = std::make_shared<EngineRegistry>(adapters::build_engine_registry());
  ASSERT_NE(registry->verdicts, nullptr);
  std::vector<RecoveryCandidate> photos;
  for (RecoveryCandidate& c : carve_with(*registry, source)) {
    if (c.candidate_id == "carve:" + std::to_string(image.split_at) ||
        c.candidate_id == "carve:" + std::to_string(image.whole_at)) {
      photos.push_back(std::move(c));
    }
  }
  ASSERT_EQ(photos.size(), 2u);
  for (const Bytes* p : {&photo, &second}) {
    const auto kept = registry->verdicts->recall(sha256_hex(*p), p->size(), FileKind::Jpeg);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, registry->validator->validate(*p, FileKind::Jpeg, CancelFlag()));
    EXPECT_EQ(kept->status, IntegrityStatus::Validated);
  }

  const fsys::path dir = fsys::temp_directory_path() / ("vl-split-photo-" + std::to_string(::getpid()));
  auto copies = [&](bool with_verdicts) {
    fsys::remove_all(dir);
    fsys::create_directories(dir);
    RecoverContext context;
    context.registry = registry;
    context.validator = registry->validator;
    if (with_verdicts) context.verdicts = registry->verdicts;
    std::vector<RecoveryResult> results;
    for (const RecoveryCandidate& c : photos) {
      results.push_back(copy_out_candidate(context, source, c, dir.string(), CancelFlag()));
    }
    return results;
  };
  const auto fresh = copies(false);
  const auto carried = copies(true);
  fsys::remove_all(dir);
  EXPECT_EQ(carried, fresh);
  for (const RecoveryResult& r : carried) EXPECT_EQ(r.outcome, RecoveryOutcome::Recovered);
}

}  // namespace
}  // namespace vl::engine
