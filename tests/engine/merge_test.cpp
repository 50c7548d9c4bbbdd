#include "engine/merge.h"

#include <gtest/gtest.h>

#include "engine_doubles.h"

namespace vl::engine {
namespace {

using test::candidate;
constexpr auto Meta = DiscoveryMethod::FilesystemMetadata;
constexpr auto Carve = DiscoveryMethod::SignatureCarving;
constexpr auto Adapter = DiscoveryMethod::EngineAdapter;

RecoveryCandidate ntfs_file(uint64_t offset, uint64_t size) {
  auto c = candidate("ntfs:0:40", "native.ntfs", Meta, {{offset, size, false}}, size);
  c.original_name = "b.jpg";
  c.original_path = "\\Users\\a\\b.jpg";
  c.confidence = Confidence::Medium;
  return c;
}

RecoveryCandidate carved_jpeg(uint64_t offset, uint64_t size, std::string id = "carve:1") {
  auto c = candidate(std::move(id), "native.carve", Carve, {{offset, size, false}}, size);
  c.detected_type = FileKind::Jpeg;
  c.confidence = Confidence::High;
  c.confidence_reasons = {"marker_walk_to_eoi"};
  return c;
}

TEST(Merge, CarvedHitJoinsTheFileSystemEntryAtItsOffset) {
  MergedCandidates set;
  auto file = ntfs_file(4096, 1000);
  file.is_deleted = false;
  EXPECT_EQ(merge_engine_candidates(set, file).merged, false);
  const auto m = merge_engine_candidates(set, carved_jpeg(4096, 1200));
  ASSERT_TRUE(m.merged);
  ASSERT_EQ(set.candidates.size(), 1u);
  const auto& e = set.candidates[0];
  EXPECT_EQ(e.candidate_id, "ntfs:0:40");
  EXPECT_EQ(e.detected_type, FileKind::Jpeg);  // fills the unknown kind
  EXPECT_EQ(e.confidence, Confidence::High);
  EXPECT_EQ(e.confidence_reasons, (std::vector<std::string>{"confirmed_by_native.carve", "marker_walk_to_eoi"}));
  EXPECT_EQ(e.warnings, std::vector<std::string>{"size_conflict:1200"});
  ASSERT_EQ(e.sources.size(), 2u);
  EXPECT_EQ(e.sources[1].engine_id, "native.carve");
  // The file system says the file is live; a carved hit cannot know otherwise.
  EXPECT_FALSE(e.is_deleted);
  EXPECT_EQ(set.by_id.find("carve:1"), 0u);
}

// A deleted file whose clusters its driver found taken by another file keeps the driver's
// low confidence: a carved hit at its offset is the other file's. Without that word the
// higher confidence of the two stands, whichever arrives first.
TEST(Merge, AHitOnReallocatedClustersDoesNotRaiseTheDriversConfidence) {
  struct Case {
    const char* word;
    bool in_reasons;
    bool carved_first;
    Confidence expected;
  };
  const Case cases[] = {
      {"clusters_reallocated", false, false, Confidence::Low}, {"clusters_reallocated", true, false, Confidence::Low},
      {"blocks_reallocated", false, true, Confidence::Low},    {"clusters_reallocated", true, true, Confidence::Low},
      {"assumes_contiguous", false, false, Confidence::High},  {"assumes_contiguous", false, true, Confidence::High},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.word) + (k.in_reasons ? " reason" : " warning") +
                 (k.carved_first ? " carved first" : ""));
    auto file = ntfs_file(4096, 1000);
    file.confidence = Confidence::Low;
    (k.in_reasons ? file.confidence_reasons : file.warnings).push_back(k.word);
    MergedCandidates set;
    if (k.carved_first) merge_engine_candidates(set, carved_jpeg(4096, 1200));
    merge_engine_candidates(set, file);
    if (!k.carved_first) merge_engine_candidates(set, carved_jpeg(4096, 1200));
    ASSERT_EQ(set.candidates.size(), 1u);
    EXPECT_EQ(set.candidates[0].candidate_id, "ntfs:0:40");
    EXPECT_EQ(set.candidates[0].confidence, k.expected);
  }
}

TEST(Merge, FileSystemEntryArrivingSecondBecomesTheBaseInPlace) {
  MergedCandidates set;
  merge_engine_candidates(set, candidate("x", "other", Meta, {{0, 10, false}}, 10));
  merge_engine_candidates(set, carved_jpeg(8192, 1000));
  const auto m = merge_engine_candidates(set, ntfs_file(8192, 1000));
  EXPECT_TRUE(m.merged);
  EXPECT_EQ(m.index, 1u);
  const auto& e = set.candidates[1];
  EXPECT_EQ(e.candidate_id, "ntfs:0:40");
  EXPECT_EQ(e.original_name, "b.jpg");
  EXPECT_EQ(e.engine_id, "native.ntfs");
  EXPECT_EQ(e.confidence_reasons.front(), "confirmed_by_native.carve");
  EXPECT_EQ(set.by_id.find("carve:1"), 1u);
  EXPECT_EQ(set.by_id.find("ntfs:0:40"), 1u);
}

struct KeepApartCase {
  const char* name;
  RecoveryCandidate first;
  RecoveryCandidate second;
  size_t expected_entries;
};

TEST(Merge, KeyRules) {
  auto with_hash = [](RecoveryCandidate c, std::string hash) {
    c.head_hash = std::move(hash);
    return c;
  };
  auto staged = [](std::string id, std::string engine, std::string name, uint64_t size) {
    auto c = candidate(std::move(id), std::move(engine), Adapter, {}, size);
    c.staged_path = "/stage/" + name;
    c.original_name = std::move(name);
    return c;
  };
  auto inline_data = [](RecoveryCandidate c) {
    c.inline_data = std::vector<uint8_t>{1, 2, 3};
    return c;
  };
  auto named = [](RecoveryCandidate c, std::string name) {
    c.original_name = std::move(name);
    return c;
  };
  const std::vector<KeepApartCase> cases = {
      {"same id twice from one engine merges", carved_jpeg(0, 10, "a"), carved_jpeg(512, 10, "a"), 1},
      {"two carved hits at one offset stay apart", carved_jpeg(0, 10, "a"), carved_jpeg(0, 20, "b"), 2},
      {"same offset, other method merges", candidate("a", "native.fat", Meta, {{512, 9, false}}),
       carved_jpeg(512, 9, "b"), 1},
      {"sparse first extent is not a location", candidate("a", "native.ntfs", Meta, {{512, 9, true}}),
       carved_jpeg(512, 9, "b"), 2},
      {"inline data never uses the offset key", inline_data(candidate("a", "native.ntfs", Meta, {{512, 9, false}})),
       carved_jpeg(512, 9, "b"), 2},
      {"same head hash and size, other engine", with_hash(carved_jpeg(0, 10, "a"), "h"),
       with_hash(candidate("b", "adapter.photorec", Adapter, {}, 10), "h"), 1},
      {"same head hash, other size", with_hash(carved_jpeg(0, 10, "a"), "h"),
       with_hash(candidate("b", "adapter.photorec", Adapter, {}, 11), "h"), 2},
      {"staged file matches a located entry by name and size, letter case ignored",
       named(candidate("a", "native.ntfs", Meta, {{512, 9, false}}, 9), "ÄRGER Photo.JPG"),
       staged("b", "adapter.photorec", "ärger photo.jpg", 9), 1},
      {"same name and size from the same engine stays apart", staged("a", "adapter.photorec", "x.jpg", 9),
       staged("b", "adapter.photorec", "x.jpg", 9), 2},
      {"name match needs a candidate without a data location",
       named(candidate("a", "native.ntfs", Meta, {{512, 9, false}}, 9), "x.jpg"),
       named(carved_jpeg(4096, 9, "b"), "x.jpg"), 2},
  };
  for (const auto& c : cases) {
    MergedCandidates set;
    merge_engine_candidates(set, c.first);
    merge_engine_candidates(set, c.second);
    EXPECT_EQ(set.candidates.size(), c.expected_entries) << c.name;
  }
}

TEST(Merge, KindConflictsAndUnknownKinds) {
  RecoveryCandidate base = carved_jpeg(0, 10, "a");
  auto png = carved_jpeg(0, 10, "b");
  png.detected_type = FileKind::Png;
  merge_candidate_evidence(base, png);
  EXPECT_EQ(base.warnings, std::vector<std::string>{"type_conflict:png"});

  RecoveryCandidate known = carved_jpeg(0, 10, "a");
  merge_candidate_evidence(known, candidate("c", "x", Carve));
  EXPECT_TRUE(known.warnings.empty());
  EXPECT_EQ(known.detected_type, FileKind::Jpeg);
}

TEST(Merge, DataLocationsOfTwoFindersAreNeverCombined) {
  RecoveryCandidate staged_only = candidate("a", "adapter.photorec", Adapter);
  staged_only.staged_path = "/stage/a";
  merge_candidate_evidence(staged_only, carved_jpeg(4096, 10, "b"));
  ASSERT_EQ(staged_only.source_extents.size(), 1u);  // takes the other's location

  RecoveryCandidate located = carved_jpeg(0, 10, "a");
  merge_candidate_evidence(located, carved_jpeg(4096, 10, "b"));
  EXPECT_EQ(located.source_extents, (std::vector<Extent>{{0, 10, false}}));
}

// One engine's entries are keyed only once another finder arrives, and then under the keys
// they had when they arrived: a later resend of the same id that adds a location does not
// make that location a key, exactly as when every entry is keyed on arrival.
TEST(Merge, EntriesOfOneEngineKeepTheKeysTheyArrivedWith) {
  MergedCandidates set;
  auto unplaced = candidate("ntfs:0:1", "native.ntfs", Meta, {}, 1200);
  unplaced.original_name = "a.jpg";
  ASSERT_FALSE(merge_engine_candidates(set, unplaced).merged);
  ASSERT_FALSE(merge_engine_candidates(set, ntfs_file(8192, 1000)).merged);  // id ntfs:0:40
  auto resent = candidate("ntfs:0:1", "native.ntfs", Meta, {{4096, 1200, false}}, 1200);
  const auto again = merge_engine_candidates(set, resent);
  ASSERT_TRUE(again.merged);
  EXPECT_EQ(again.index, 0u);
  EXPECT_EQ(set.candidates[0].source_extents, (std::vector<Extent>{{4096, 1200, false}}));

  EXPECT_FALSE(merge_engine_candidates(set, carved_jpeg(4096, 1200, "carve:1")).merged);
  const auto joined = merge_engine_candidates(set, carved_jpeg(8192, 1000, "carve:2"));
  ASSERT_TRUE(joined.merged);
  EXPECT_EQ(joined.index, 1u);
  auto by_name = candidate("photorec:1", "adapter.photorec", Adapter, {}, 1200);
  by_name.original_name = "A.JPG";
  const auto named = merge_engine_candidates(set, by_name);
  ASSERT_TRUE(named.merged);
  EXPECT_EQ(named.index, 0u);
  EXPECT_EQ(set.candidates.size(), 3u);
  EXPECT_EQ(set.by_id.find("carve:2"), 1u);
  EXPECT_EQ(set.by_id.find("photorec:1"), 0u);
}

// A scan that does not list existing files still knows where their data starts: a carved
// hit there (and the thumbnail carved out of it) is that file and is dropped, while a hit
// elsewhere, a hit some listed entry takes, and the file systems' own entries stay.
TEST(Merge, CarvedCopiesOfExistingFilesAreDropped) {
  LiveExtentSet live;
  for (uint64_t at : {40960u, 8192u, 40960u, 1u << 20}) live.add(at);
  LiveCopyFilter filter;
  filter.live = &live;
  MergedCandidates set;

  // Held keys (every entry from one engine by one method) take the same test.
  EXPECT_TRUE(merge_engine_candidates(set, carved_jpeg(8192, 500, "carve:8192"), filter).dropped);
  EXPECT_TRUE(merge_engine_candidates(set, carved_jpeg(8704, 60, "carve:8192:thumb"), filter).dropped);
  EXPECT_FALSE(merge_engine_candidates(set, carved_jpeg(12288, 500, "carve:12288"), filter).dropped);
  EXPECT_FALSE(merge_engine_candidates(set, carved_jpeg(12800, 60, "carve:12288:thumb"), filter).dropped);

  // A deleted file listed by the file system at a place an existing file now holds keeps
  // its carved confirmation; the file system's entries are never dropped.
  auto deleted = ntfs_file(1u << 20, 900);
  EXPECT_FALSE(merge_engine_candidates(set, deleted, filter).dropped);
  const auto confirmed = merge_engine_candidates(set, carved_jpeg(1u << 20, 900, "carve:1048576"), filter);
  EXPECT_TRUE(confirmed.merged);
  EXPECT_FALSE(confirmed.dropped);

  auto adapter_hit = candidate("photorec:7", "photorec", Adapter, {{40960, 300, false}}, 300);
  EXPECT_TRUE(merge_engine_candidates(set, adapter_hit, filter).dropped);
  // Another hit's thumbnail, or an id that only begins alike, is not the dropped one's.
  EXPECT_FALSE(merge_engine_candidates(set, carved_jpeg(65536, 60, "carve:12288:thumb2"), filter).dropped);
  EXPECT_FALSE(merge_engine_candidates(set, carved_jpeg(4096, 60, "carve:1:thumb"), filter).dropped);

  std::vector<std::string> ids;
  for (const auto& c : set.candidates) ids.push_back(c.candidate_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"carve:12288", "carve:12288:thumb", "ntfs:0:40", "carve:12288:thumb2",
                                           "carve:1:thumb"}));
  EXPECT_EQ(set.by_id.find("carve:8192"), std::nullopt);

  // Without the filter nothing is dropped.
  MergedCandidates plain;
  EXPECT_FALSE(merge_engine_candidates(plain, carved_jpeg(8192, 500, "carve:8192")).dropped);
  EXPECT_EQ(plain.candidates.size(), 1u);
}

// The set holds each offset once and caps what it keeps.
TEST(Merge, LiveExtentSetFoldsRepeatsAndStopsAtItsCap) {
  LiveExtentSet live;
  for (uint64_t k = 0; k < 1000; ++k) live.add((999 - k) % 100 * 4096);
  EXPECT_TRUE(live.contains(0));
  EXPECT_TRUE(live.contains(99 * 4096));
  EXPECT_FALSE(live.contains(100 * 4096));
  EXPECT_FALSE(live.contains(4095));
  EXPECT_EQ(live.size(), 100u);
  EXPECT_FALSE(live.capped());
  LiveExtentSet full;
  for (size_t k = 0; k <= kMaxLiveExtents; ++k) full.add(k);
  EXPECT_TRUE(full.capped());
  EXPECT_EQ(full.size(), kMaxLiveExtents);
  EXPECT_FALSE(full.contains(kMaxLiveExtents));
}

// The id index grows through many rehashes and keeps every id, including ids that differ only
// past a length prefix's worth of bytes, empty ids, ids holding NUL bytes, ids on both sides
// of where its text storage starts a new chunk, and an id longer than a chunk; entered by
// assign or by a probe and insert; and a copy keeps them all.
TEST(Merge, IdIndexKeepsEveryIdThroughGrowth) {
  CandidateIdIndex index;
  constexpr size_t kCount = 20000;
  for (size_t k = 0; k < kCount; ++k) {
    const std::string id = "ext:0:" + std::to_string(k);
    if (k % 2) {
      index.assign(id, k);
      continue;
    }
    const auto probe = index.probe_for_insert(id);
    ASSERT_EQ(index.found(probe), std::nullopt);
    index.insert(probe, id, k);
  }
  const std::string longest(100'000, 'L');
  index.assign(longest, 3);
  index.assign("after:longest", 4);
  index.assign("", 7);
  index.assign(std::string("a\0b", 3), 8);
  index.assign(std::string("a\0c", 3), 9);
  index.assign("ext:0:5", 42);  // a later mapping of the same id replaces the earlier one
  EXPECT_EQ(index.found(index.probe_for_insert("ext:0:6")), 6u);
  EXPECT_EQ(index.size(), kCount + 5);
  const CandidateIdIndex copy = index;
  for (const CandidateIdIndex* each : {static_cast<const CandidateIdIndex*>(&index), &copy}) {
    for (size_t k = 0; k < kCount; ++k) {
      ASSERT_EQ(each->find("ext:0:" + std::to_string(k)), k == 5 ? 42 : k) << k;
    }
    EXPECT_EQ(each->find(longest), 3u);
    EXPECT_EQ(each->find(longest.substr(1)), std::nullopt);
    EXPECT_EQ(each->find("after:longest"), 4u);
    EXPECT_EQ(each->find(""), 7u);
    EXPECT_EQ(each->find(std::string("a\0b", 3)), 8u);
    EXPECT_EQ(each->find(std::string("a\0c", 3)), 9u);
    EXPECT_EQ(each->find("a"), std::nullopt);
    EXPECT_EQ(each->find("ext:0:" + std::to_string(kCount)), std::nullopt);
  }
  EXPECT_EQ(CandidateIdIndex{}.find("x"), std::nullopt);
}

}  // namespace
}  // namespace vl::engine
