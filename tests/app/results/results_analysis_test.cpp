/*
 * Tests two analyses over sets of recovered files: which of them lie on unreadable parts of the
 * disk, and which are copies of each other. Damage is tested from an imaging run over a faulty
 * in-memory disk, through the saved map file, to the summary and the set of ids, then on
 * hand-written ranges. Duplicates are found by reading candidates through a reader callback over
 * an in-memory disk whose layout decides the expected groups. Both analyses return a short list
 * for display and a separate set with the ids.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/results/damage.h"
#include "app/results/duplicates.h"
#include "app/results/results_fixtures.h"
#include "domain/scan.h"
#include "safety/output.h"
#include "storage/imaging.h"
#include "support/memory_source.h"

namespace vl::app::results {
namespace {

using test::make;

// Size and extent length agree, so the candidate covers [offset, offset + length) of the source in
// one piece.
RecoveryCandidate at(std::string id, uint64_t offset, uint64_t length, FileKind kind = FileKind::Mp4) {
  auto c = make({.id = std::move(id), .kind = kind, .size = length});
  c.source_extents.push_back(Extent{offset, length, false});
  return c;
}

// Reads a candidate's extents from a source in 4 KiB pieces, as an engine would.
CandidateReader reader_over(const BlockSource& source, std::vector<std::string>* failing = nullptr) {
  // The source is captured by reference and the list by pointer, so both must outlive the reader.
  // An id on the list fails before any byte is written.
  return [&source, failing](const RecoveryCandidate& c, ByteSink& sink) -> Status {
    if (failing && std::find(failing->begin(), failing->end(), c.candidate_id) != failing->end()) {
      return fail(ErrorKind::SourceReadError, "input/output error");
    }
    std::vector<uint8_t> buf(4096);
    for (const auto& e : c.source_extents) {
      for (uint64_t done = 0; done < e.length;) {
        // The last piece of an extent is shorter: 10,000 bytes go out as 4096, 4096 and 1808.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), e.length - done));
        if (auto st = read_exact_at(source, e.source_offset + done, std::span(buf).first(n)); !st) return st;
        if (auto st = sink.write_all(std::span(buf).first(n)); !st) return st;
        done += n;
      }
    }
    return {};
  };
}

class TempDir {
 public:
  TempDir() {
    // The process id keeps parallel test runs apart, the counter the directories made within one
    // run.
    path_ = std::filesystem::temp_directory_path() / ("vl-results-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::string path_string() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

TEST(ResultsDamage, AgainstAMapWrittenByAnImagingRun) {
  // A 1 MiB disk whose sectors [4096, 8192) and [20480, 20992) cannot be read.
  std::vector<uint8_t> bytes(1 << 20, 0x5a);
  vl::test::FaultySource disk(bytes);
  disk.add_bad_range(4096, 8192);
  // One 512-byte sector inside a 4 KiB block. The map must narrow the damage down to that sector:
  // 512 unreadable bytes are expected below, not 4096.
  disk.add_bad_range(20480, 20992);
  TempDir dir;
  auto image = storage::ImagingFile::create(dir.file("disk.img"));
  ASSERT_TRUE(image.has_value());
  auto map = storage::new_imaging_map(disk.len());
  NullProgressSink progress;
  storage::NullImagingCheckpoint checkpoint;
  storage::ImagingOptions options;
  options.block_size = 4096;
  options.skip_size = 4096;
  ASSERT_TRUE(storage::run_imaging(disk, *image, map, options, progress, CancelFlag(), checkpoint,
                                  platform::Executor::process())
                  .has_value());
  storage::ImagingMapSaver saver(dir.file("disk.img.map"), [](const std::string& p, std::string_view t) { return safety::replace_durably(p, t); });
  ASSERT_TRUE(saver.save_now(map, *image).has_value());

  // The ranges come from the saved file, not from the map still in memory, so saving and parsing
  // are covered too.
  auto ranges = load_unreadable_ranges(dir.file("disk.img.map"));
  ASSERT_TRUE(ranges.has_value()) << ranges.error().message;
  auto sparse = at("sparse", 4096, 4096);
  // This extent lies wholly on the first bad range but is marked sparse, so it must not count as
  // damaged.
  sparse.source_extents[0].sparse = true;
  auto two = at("two", 0, 0);
  // [1000, 5000) overlaps the first bad range by 5000 - 4096 = 904 bytes, and [20000, 21000) holds
  // the whole bad sector, which makes 1416 in total.
  two.source_extents = {Extent{1000, 4000, false}, Extent{20000, 1000, false}};  // 904 + 512
  auto inline_only = make({.id = "inline", .size = 10});
  inline_only.inline_data = std::vector<uint8_t>(10);
  const std::vector<RecoveryCandidate> set = {
      at("whole", 4096, 4096), at("before", 0, 4096), at("after", 8192, 100), two, sparse, inline_only,
      at("b-tie", 20480, 512), at("a-tie", 20480, 512)};
  const auto analysis = analyze_damage(set, *ranges);
  EXPECT_EQ(analysis.summary.unreadable_bytes, 4096u + 512u);
  EXPECT_EQ(analysis.summary.affected_count, 4u);
  // Damage is added up per candidate, so a range shared by several counts for each: the bad sector
  // is in "two", "a-tie" and "b-tie". The sum, 6536, therefore exceeds the 4608 bytes that are
  // unreadable on the disk.
  EXPECT_EQ(analysis.summary.affected_bytes, 4096u + 1416u + 512u + 512u);
  std::vector<std::string> order;
  for (const auto& row : analysis.summary.top) order.push_back(row.id);
  // Most damaged first: 4096, 1416, then two with 512 that are ordered by id. The set lists b-tie
  // before a-tie, so input order would fail here.
  EXPECT_EQ(order, (std::vector<std::string>{"whole", "two", "a-tie", "b-tie"}));
  EXPECT_EQ(*analysis.damaged_ids, (CandidateIdSet{"whole", "two", "a-tie", "b-tie"}));
}

TEST(ResultsDamage, RangeArithmetic) {
  const std::vector<UnreadableRange> ranges = {{0, 1500}, {4096, 8192}};
  // Ranges are half-open. "x" covers [1000, 5000) and loses 500 bytes to the first range and 904
  // to the second. "touch-end" starts at 1500, where the first range ends, and "touch-start" ends
  // at 4096, where the second begins; neither is hit.
  const std::vector<RecoveryCandidate> set = {at("x", 1000, 4000), at("touch-end", 1500, 100),
                                              at("touch-start", 3996, 100)};
  const auto a = analyze_damage(set, ranges);
  ASSERT_EQ(a.summary.top.size(), 1u);
  EXPECT_EQ(a.summary.top[0].damaged_bytes, 500u + 904u);
  // Nothing hit still gives an (empty) set, which then matches nothing.
  const auto none = analyze_damage(set, std::vector<UnreadableRange>{});
  ASSERT_NE(none.damaged_ids, nullptr);
  EXPECT_TRUE(none.damaged_ids->empty());
}

TEST(ResultsDamage, TopIsCutButTheSetIsNot) {
  std::vector<RecoveryCandidate> set;
  // The last candidate ends at byte 15,000, well inside the range below, so all 1500 are damaged,
  // and equally so.
  for (uint64_t i = 0; i < 1500; ++i) set.push_back(at(std::string("c").append(std::to_string(i)), i * 10, 10));
  const std::vector<UnreadableRange> ranges = {{0, 1'000'000}};
  const auto a = analyze_damage(set, ranges);
  EXPECT_EQ(a.summary.affected_count, 1500u);
  EXPECT_EQ(a.summary.top.size(), 1000u);
  EXPECT_EQ(a.damaged_ids->size(), 1500u);
}

TEST(ResultsDamage, MapFileErrors) {
  TempDir dir;
  auto missing = load_unreadable_ranges(dir.file("missing.map"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::SourceReadError);

  const auto sized = [&](const std::string& name, uint64_t size) {
    std::ofstream(dir.file(name)).close();
    // Gives the file its size without writing it out; the added bytes read as zeros.
    std::filesystem::resize_file(dir.file(name), size);
    return dir.file(name);
  };
  auto big = load_unreadable_ranges(sized("big.map", kImagingMapMaxBytes + 1));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), DomainError(ErrorKind::InvalidData, "imaging_map_too_large"));
  // At the limit the file is read (and here refused by the map reader, not by its size).
  auto limit = load_unreadable_ranges(sized("limit.map", kImagingMapMaxBytes));
  ASSERT_FALSE(limit.has_value());
  EXPECT_NE(limit.error().message, "imaging_map_too_large");

  // Neither byte can occur in UTF-8 text. Contents that cannot be read as a map give the same
  // error kind as a missing file or, below, a directory.
  std::ofstream(dir.file("bad.map")) << "\xff\xfe";
  EXPECT_EQ(load_unreadable_ranges(dir.file("bad.map")).error().kind, ErrorKind::SourceReadError);
  std::ofstream(dir.file("fresh.map")) << storage::write_imaging_map(storage::new_imaging_map(4096));
  auto fresh = load_unreadable_ranges(dir.file("fresh.map"));
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
  EXPECT_EQ(*fresh, (std::vector<UnreadableRange>{{0, 4096}}));  // nothing tried yet: all unreadable
  EXPECT_EQ(load_unreadable_ranges(dir.path_string()).error().kind, ErrorKind::SourceReadError);
}

TEST(ResultsDuplicates, RealCopiesAndSameHeadDifferentTail) {
  // 100 KiB files: a, b, c identical; d shares their first 64 KiB but not its tail; small
  // files e and f equal; g and h all zeros; i of another kind with a's bytes.
  const uint64_t big = 100 * 1024;
  std::vector<uint8_t> disk(1 << 20, 0);
  auto fill = [&](uint64_t at, uint64_t len, uint8_t seed) {
    // The value depends on the distance from the start of the file and the seed, so equal seeds
    // give equal files at different offsets. It runs from 1 to 251 and is never 0, which leaves
    // the untouched parts of the disk as the all-zero files.
    for (uint64_t k = 0; k < len; ++k) disk[at + k] = static_cast<uint8_t>((k * 31 + seed) % 251 + 1);
  };
  fill(0, big, 1);
  fill(big, big, 1);
  fill(2 * big, big, 1);
  fill(3 * big, big, 1);
  // Flips the last byte, far behind the first 64 KiB: comparing the heads alone would count d as a
  // copy.
  disk[3 * big + big - 1] ^= 0xff;
  fill(4 * big, big, 1);
  fill(5 * big, 10, 7);
  fill(5 * big + 10, 10, 7);
  vl::test::MemorySource source(disk);
  auto a = at("a", 0, big), b = at("b", big, big), c = at("c", 2 * big, big), d = at("d", 3 * big, big);
  b.original_path = "Movies/b.mp4";
  c.confidence = Confidence::High;
  c.is_deleted = true;
  // "i" is the one candidate of its kind and "nosize" has no size to match, so neither has a
  // possible partner, and they appear in neither the examined nor the skipped count.
  const std::vector<RecoveryCandidate> set = {
      a, b, c, d, at("i", 4 * big, big, FileKind::Mov), at("e", 5 * big, 10), at("f", 5 * big + 10, 10),
      at("g", 6 * big, 10), at("h", 6 * big + 10, 10), make({.id = "nosize", .kind = FileKind::Mp4})};
  const auto r = find_duplicates(set, reader_over(source), CancelFlag());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->groups, 2u);
  // The extras are what remains after one file per group is kept: two of a, b, c and one of e, f.
  // Their bytes are 2 x 102,400 + 10 = 204,810.
  EXPECT_EQ(r->extra_count, 3u);
  EXPECT_EQ(r->extra_bytes, 2 * big + 10);
  EXPECT_EQ(r->examined, 6u);  // a b c d e f
  EXPECT_EQ(r->skipped, 2u);   // g h
  EXPECT_FALSE(r->capped);
  ASSERT_EQ(r->top_groups.size(), 2u);
  // c is kept for its high confidence, although it is deleted and b has a path.
  EXPECT_EQ(r->top_groups[0], (DuplicateGroup{"mp4", "c", {"a", "b"}, big}));  // d is not a copy
  EXPECT_EQ(r->top_groups[1], (DuplicateGroup{"mp4", "e", {"f"}, 10}));
  EXPECT_EQ(*r->extra_ids, (CandidateIdSet{"a", "b", "f"}));
}

TEST(ResultsDuplicates, ReadFailuresAreSkippedAndCancelStops) {
  std::vector<uint8_t> disk(4096, 0x41);
  vl::test::MemorySource source(disk);
  std::vector<std::string> failing = {"y"};
  const std::vector<RecoveryCandidate> set = {at("x", 0, 100), at("y", 100, 100), at("z", 200, 100)};
  const auto r = find_duplicates(set, reader_over(source, &failing), CancelFlag());
  ASSERT_TRUE(r.has_value());
  // x and z hold the same bytes and still form a group; the failed read of y costs y alone.
  EXPECT_EQ(r->skipped, 1u);
  EXPECT_EQ(r->examined, 2u);
  EXPECT_EQ(r->top_groups.size(), 1u);

  CancelFlag cancel;
  cancel.cancel();
  const auto stopped = find_duplicates(set, reader_over(source), cancel);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, ErrorKind::CancelledByUser);

  // A single candidate has nothing to be compared with, so it is not even counted as examined, and
  // the id set is empty but not null.
  const auto alone = find_duplicates(std::span(set).first(1), reader_over(source), CancelFlag());
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(alone->groups + alone->examined + alone->skipped, 0u);
  ASSERT_NE(alone->extra_ids, nullptr);
}

TEST(ResultsDuplicates, KeepChoice) {
  auto c = [](Confidence conf, bool path, bool deleted, std::string id) {
    auto x = make({.id = std::move(id), .confidence = conf, .deleted = deleted});
    if (path) x.original_path = "p/x";
    return x;
  };
  // The rules apply in turn, and each case gives the loser the advantage in the later ones.
  // Confidence comes first: high wins without a path and although deleted.
  EXPECT_TRUE(better_keep(c(Confidence::High, false, true, "z"), c(Confidence::Medium, true, false, "a")));
  // At equal confidence a known path outweighs being deleted.
  EXPECT_TRUE(better_keep(c(Confidence::Low, true, true, "z"), c(Confidence::Low, false, false, "a")));
  EXPECT_TRUE(better_keep(c(Confidence::Low, true, false, "z"), c(Confidence::Low, true, true, "a")));
  // The last resort is the id compared as text, where "c10" sorts before "c2" because '1' is less
  // than '2'.
  EXPECT_TRUE(better_keep(c(Confidence::Low, true, false, "c10"), c(Confidence::Low, true, false, "c2")));
}

}  // namespace
}  // namespace vl::app::results
