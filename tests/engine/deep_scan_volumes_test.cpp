// The deep signature scan of volumes made by the real tools and formatted again: every file
// that was on them is found once, at its start, with its own bytes, and nothing inside a
// file found to its end (an MP3's frames, a package's members, a document's pictures) is
// offered as a file of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "domain/sha256.h"
#include "engine/native/carve.h"
#include "fs/fs_fixture_util.h"
#include "storage/source.h"

namespace vl::engine {
namespace {

namespace fsys = std::filesystem;

std::string sha_of(std::span<const uint8_t> bytes) {
  Sha256 s;
  s.update(bytes);
  return s.hex_digest();
}

class DeepScanVolumes : public ::testing::TestWithParam<const char*> {};

TEST_P(DeepScanVolumes, EveryFileIsFoundOnceWithItsOwnBytes) {
  const auto dir =
      vl::test::fixture_folder("make_deep_scan_volumes.sh", "deep-scan",
                               {"mkntfs", "ntfscp", "mkfs.fat", "mcopy", "ffmpeg", "convert", "gs", "qpdf"});
  if (!dir) {
    if (!dir.error().missing_tool.empty()) GTEST_SKIP() << dir.error().message();
    FAIL() << dir.error().message();
  }
  std::map<std::string, std::string> originals;  // hash -> name
  for (const auto& e : fsys::directory_iterator(*dir / "files")) {
    std::ifstream in(e.path(), std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    originals[sha_of(bytes)] = e.path().filename().string();
  }
  auto source = storage::open_source((*dir / GetParam()).string());
  ASSERT_TRUE(source.has_value());

  ScanOptions options;
  options.mode = ScanMode::DeepSignature;
  std::vector<RecoveryCandidate> found;
  NullProgressSink progress;
  const auto summary = native::make_carve_engine()->run(**source, options, progress, {}, [&](RecoveryCandidate&& c) {
    found.push_back(std::move(c));
  });
  ASSERT_TRUE(summary.has_value());

  std::map<std::string, int> times;
  std::vector<std::string> foreign;
  for (const RecoveryCandidate& c : found) {
    ASSERT_EQ(c.source_extents.size(), 1u) << c.candidate_id;
    std::vector<uint8_t> bytes(c.source_extents[0].length);
    size_t got = 0;
    while (got < bytes.size()) {
      auto n = (*source)->read_at(c.source_extents[0].source_offset + got, std::span(bytes).subspan(got));
      ASSERT_TRUE(n.has_value() && *n > 0);
      got += *n;
    }
    const auto it = originals.find(sha_of(bytes));
    if (it == originals.end()) {
      foreign.push_back(c.candidate_id + " " + std::string(file_kind_name(c.detected_type)));
    } else {
      ++times[it->second];
    }
  }
  EXPECT_EQ(foreign, std::vector<std::string>{});
  for (const auto& [hash, name] : originals) EXPECT_EQ(times[name], 1) << name;
}

INSTANTIATE_TEST_SUITE_P(Volumes, DeepScanVolumes, ::testing::Values("ntfs.img", "fat.img"),
                         [](const auto& p) { return std::string(p.param).substr(0, std::string(p.param).find('.')); });

}  // namespace
}  // namespace vl::engine
