/*
 * Checks the record of how far the copying of a source has come: an ordered list of extents, each
 * with a status and a retry count, that covers the source from 0 to its length. Marks are applied
 * in memory first and compared with hand-written extents and with a simple per-byte model. The
 * text form is then read, refused and written back, and finally saved to disk through the writer
 * callback. Most expectations rest on two rules: a later mark replaces an earlier one where they
 * overlap, and neighbours with equal status and retries become one extent.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "safety/output.h"
#include "storage/imaging.h"
#include "storage/imaging_map.h"

namespace vl::storage {
namespace {

// The map is the program's own file: written whole through the output home.
const MapFileWriter kWriter = [](const std::string& path, std::string_view text) {
  return safety::replace_durably(path, text);
};

// Drops the header by finding the source_len line and cutting after its newline, so a test
// compares extent lines alone.
std::string body(const ImagingMap& map) {
  std::string text = write_imaging_map(map);
  return text.substr(text.find('\n', text.find("source_len")) + 1);
}

TEST(ImagingMap, MarkSplitsAndMerges) {
  auto map = new_imaging_map(1000);
  // The 7 retries given here are not kept: a finished range is stored with 0, which lets it join
  // finished neighbours whatever it took to read them.
  mark_map_range(map, 100, 100, MapStatus::Finished, 7);
  EXPECT_EQ(map.extents(), (std::vector<MapExtent>{{0, 100, 0, MapStatus::Untried},
                                                   {100, 100, 0, MapStatus::Finished},
                                                   {200, 800, 0, MapStatus::Untried}}));
  mark_map_range(map, 0, 100, MapStatus::Finished, 0);
  mark_map_range(map, 200, 800, MapStatus::Finished, 0);
  EXPECT_EQ(map.extents(), (std::vector<MapExtent>{{0, 1000, 0, MapStatus::Finished}}));
  // A mark that starts at the source's length and a mark of length 0 both leave the map as it was.
  mark_map_range(map, 1000, 5, MapStatus::Bad, 1);
  mark_map_range(map, 10, 0, MapStatus::Bad, 1);
  mark_map_range(map, 990, UINT64_MAX, MapStatus::Bad, 1);  // saturates, then cut at the end
  EXPECT_EQ(body(map), "0 990 +\n990 10 - 1\n");
  EXPECT_EQ(imaging_map_bytes_with_status(map, MapStatus::Bad), 10u);
  EXPECT_EQ(imaging_map_bytes_with_status(map, MapStatus::Finished), 990u);
}

// The ordered set against a byte-per-position model, over random marks.
TEST(ImagingMap, MatchesByteModelUnderRandomMarks) {
  // The fixed seed repeats the same marks on each run, so the op number in a failure message is
  // enough to reproduce it.
  std::mt19937_64 rng(42);
  const uint64_t len = 300;
  auto map = new_imaging_map(len);
  std::vector<std::pair<MapStatus, uint32_t>> model(len, {MapStatus::Untried, 0});
  for (int op = 0; op < 3000; ++op) {
    // Positions run up to 309 on a 300-byte source and lengths from 0 to 39, so some marks cross
    // the end, start past it or are empty.
    const uint64_t pos = rng() % (len + 10), n = rng() % 40;
    const auto status = static_cast<MapStatus>(rng() % 4);
    const uint32_t retries = static_cast<uint32_t>(rng() % 3);
    mark_map_range(map, pos, n, status, retries);
    for (uint64_t i = pos; i < std::min(len, pos + n); ++i) {
      model[i] = {status, status == MapStatus::Finished ? 0 : retries};
    }
    // Extents are rebuilt from the model by joining equal neighbours, so the comparison also fails
    // if the map leaves two extents side by side that should be one.
    std::vector<MapExtent> expected;
    std::array<uint64_t, 4> totals{};
    for (uint64_t i = 0; i < len; ++i) {
      totals[static_cast<size_t>(model[i].first)]++;
      if (!expected.empty() && expected.back().status == model[i].first && expected.back().retries == model[i].second) {
        expected.back().len++;
      } else {
        expected.push_back({i, 1, model[i].second, model[i].first});
      }
    }
    ASSERT_EQ(map.extents(), expected) << "op " << op;
    for (size_t s = 0; s < 4; ++s) ASSERT_EQ(map.total(static_cast<MapStatus>(s)), totals[s]);
  }
}

TEST(ImagingMap, ReaderAcceptsTheWiderForm) {
  // Ranges may come before source_len and are cut to it: "5 10 +" ends at 8. It also overrides the
  // second byte of "4 2 * 3", leaving one failed byte at 4. The last line lies inside a finished
  // range and its 7 retries are dropped, so it changes nothing.
  auto map = read_imaging_map("\r\n# comment\r\n  0 4 + \r\n\n4 2 * 3\r\n  # x\n5 10 +\n6 0 -\nsource_len +8\n0 2 + 7\n");
  ASSERT_TRUE(map.has_value()) << map.error().message;
  EXPECT_EQ(map->source_len(), 8u);
  EXPECT_EQ(body(*map), "0 4 +\n4 1 * 3\n5 3 +\n");
  EXPECT_EQ(map->extents(), (std::vector<MapExtent>{{0, 4, 0, MapStatus::Finished},
                                                    {4, 1, 3, MapStatus::Failed},
                                                    {5, 3, 0, MapStatus::Finished}}));
  // Gaps stay untried; a written map reads back equal.
  auto gaps = read_imaging_map("source_len 100\n10 10 -\n").value();
  EXPECT_EQ(body(gaps), "0 10 ?\n10 10 -\n20 80 ?\n");
  EXPECT_EQ(read_imaging_map(write_imaging_map(gaps)).value(), gaps);
}

TEST(ImagingMap, ReaderRefusals) {
  // The two large numbers are 2^64 and 2^32, one more than the offset and retry types can hold.
  // The line with both a bad offset and bad retries expects the retries message, which fixes the
  // order of the checks. A second source_len that cannot be read is refused even after a good one.
  const std::pair<const char*, const char*> cases[] = {
      {"source_len 8\n0 1 + 0 9\n", "bad map line"},
      {"source_len 8\n0 1\n", "bad map line"},
      {"source_len 8\n0 1 x\n", "bad state"},
      {"source_len 8\n0 1 ++\n", "bad state"},
      {"source_len 8\na 1 +\n", "bad offset"},
      {"source_len 8\n- 1 +\n", "bad offset"},
      {"source_len 8\n0 -1 +\n", "bad length"},
      {"source_len 8\n0 18446744073709551616 +\n", "bad length"},
      {"source_len 8\na 1 + 4294967296\n", "bad retries"},
      {"source_len x\n0 1 +\n", "missing source_len"},
      {"source_len 8\nsource_len +\n", "missing source_len"},
      {"", "missing source_len"},
  };
  for (auto [text, message] : cases) {
    auto r = read_imaging_map(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), DomainError(ErrorKind::InvalidData, message)) << text;
  }
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(ImagingMap, SaveReplacesTheFileAndReportsFailure) {
  const auto dir = std::filesystem::temp_directory_path() / ("vl_map_save_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = imaging_map_path((dir / "disk.img").string());
  EXPECT_EQ(path, (dir / "disk.img.map").string());
  auto map = new_imaging_map(4096);
  ASSERT_TRUE(save_imaging_map(map, path, kWriter));
  mark_map_range(map, 0, 512, MapStatus::Finished, 0);
  ASSERT_TRUE(save_imaging_map(map, path, kWriter));
  const std::string text = read_text(path);
  EXPECT_EQ(text, "# vellarn imaging map v1\nsource_len 4096\n0 512 +\n512 3584 ?\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // no temporary left

  // The checkpoint saves again only an interval after the last save, the job's own included.
  auto image = ImagingFile::create((dir / "disk.img").string()).value();
  ImagingMapSaver saver(path, kWriter, std::chrono::hours(1));
  ASSERT_TRUE(saver.save_now(map, image));
  mark_map_range(map, 512, 512, MapStatus::Finished, 0);
  saver.checkpoint(map, image);
  // The map in memory has 1024 finished bytes by now; 512 on disk shows that the checkpoint wrote
  // nothing within the hour.
  EXPECT_EQ(read_imaging_map(read_text(path)).value().total(MapStatus::Finished), 512u);
  std::filesystem::remove(dir / "disk.img");

  // The parent folder does not exist, so the save has to fail with the system's error 2, no such
  // file or directory, kept in the message.
  auto missing = save_imaging_map(map, (dir / "gone" / "x.map").string(), kWriter);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::DestinationInvalid);
  EXPECT_NE(missing.error().message.find("(os error 2)"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vl::storage
