#include "domain/candidate_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vl {
namespace {

RecoveryCandidate plain(std::string id) {
  RecoveryCandidate c;
  c.candidate_id = id;
  c.source_target_id = "image:0123456789abcdef";
  c.engine_id = "native.ext";
  // The single source repeats the candidate's own engine, method and id; full() has two sources
  // with other references instead.
  c.sources = {CandidateSource{c.engine_id, c.discovery_method, id}};
  return c;
}

// Every field set, none matching the shortcuts the store takes.
RecoveryCandidate full() {
  RecoveryCandidate c = plain("carve:7:1048576");
  c.original_path = "/Users/ann/Pictures/2024/holiday.jpg";
  c.original_name = "IMG_0001.JPG";  // not the path's last segment
  c.detected_type = FileKind::Jpeg;
  c.size_estimate = 0;
  // Offset plus length of the first extent passes 2^64, and it still has to come back as given.
  c.source_extents = {{UINT64_MAX - 5, 4096, false}, {0, 1u << 30, true}};
  c.inline_data = std::vector<uint8_t>{0, 1, 0xFF, 0x80};
  c.staged_path = "/data/staging/x.bin";
  c.discovery_method = DiscoveryMethod::EngineAdapter;
  c.engine_id = "adapter.photorec";
  c.confidence = Confidence::Medium;
  // The repeated reason has to survive, since order and duplicates are part of the list.
  c.confidence_reasons = {"signature", "confirmed_by_native.ntfs", "signature"};
  c.integrity_status = IntegrityStatus::Unknown;
  c.preview_available = true;
  c.warnings = {"size_conflict:12", "type_conflict:png"};
  c.is_deleted = false;
  c.modified = -62135596800;
  c.created = INT64_MAX;
  c.partition_offset = 1048576;
  c.sources = {CandidateSource{"adapter.photorec", DiscoveryMethod::EngineAdapter, "f123"},
               CandidateSource{"native.ntfs", DiscoveryMethod::FilesystemMetadata, ""}};
  c.head_hash = std::string(64, 'a');
  c.suggested_name = "f0001.jpg";
  return c;
}

TEST(CandidateStore, EntriesUnpackAsTheyWereStored) {
  std::vector<RecoveryCandidate> cases;
  cases.push_back(plain("ext:0:13"));
  cases.push_back(full());
  RecoveryCandidate leaf = plain("ext:0:14");
  leaf.original_path = "/a/b/report.txt";
  leaf.original_name = "report.txt";  // stored once, as the path's last segment
  cases.push_back(leaf);
  RecoveryCandidate no_slash = plain("fat:1");
  no_slash.original_path = "LOOSE.TXT";
  no_slash.original_name = "LOOSE.TXT";
  cases.push_back(no_slash);
  RecoveryCandidate empty_texts = plain("");
  empty_texts.original_path = "";
  empty_texts.original_name = "";
  empty_texts.head_hash = "";
  empty_texts.sources.clear();
  empty_texts.source_target_id.clear();
  cases.push_back(empty_texts);
  RecoveryCandidate name_only = plain("ntfs:5");
  name_only.original_name = "orphan.doc";
  cases.push_back(name_only);

  CandidateStore store;
  for (const auto& c : cases) store.push_back(c);
  ASSERT_EQ(store.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(store[i], cases[i]) << i;
    EXPECT_EQ(store.candidate_id(i), cases[i].candidate_id) << i;
  }
  EXPECT_TRUE(store == cases);
  // Read one after another into one candidate, each entry replaces every field of the one
  // before (a full entry's texts and lists do not linger in the plain ones after it).
  RecoveryCandidate reused = full();
  for (size_t round = 0; round < 2; ++round) {
    for (size_t k = 0; k < cases.size(); ++k) {
      const size_t i = round == 0 ? k : cases.size() - 1 - k;
      store.read(i, reused);
      EXPECT_EQ(reused, cases[i]) << i;
      CandidateList(store).read(i, reused);
      EXPECT_EQ(reused, cases[i]) << i;
    }
  }
  const CandidateStore copy = store;
  EXPECT_TRUE(copy == store);
  EXPECT_EQ(CandidateList(copy)[1], full());

  // Moved, the entries and the texts they share go along; the store moved from is empty and
  // takes new entries of its own.
  CandidateStore moved = std::move(store);
  EXPECT_TRUE(moved == cases);
  store.push_back(leaf);  // NOLINT(bugprone-use-after-move)
  store.push_back(full());
  moved.push_back(leaf);
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(store[0], leaf);
  EXPECT_EQ(store[1], full());
  EXPECT_EQ(moved[cases.size()], leaf);
  EXPECT_EQ(moved[1], full());
}

// A store emptied for reuse takes new entries as a new store would: none of its texts or
// records from before shows through, a record larger than its block included.
TEST(CandidateStore, ReusedStoreHoldsOnlyItsNewEntries) {
  RecoveryCandidate large = full();
  large.inline_data = std::vector<uint8_t>(size_t{3} << 20, 0x5A);
  RecoveryCandidate other = plain("ext:0:99");
  other.source_target_id = "image:fedcba9876543210";
  other.original_path = "/elsewhere/notes.txt";
  other.confidence_reasons = {"file_in_use"};
  CandidateStore store;
  for (const auto& first : {std::vector<RecoveryCandidate>{plain("a"), full()}, {large, plain("b")}}) {
    store.reuse();
    for (const auto& c : first) store.push_back(c);
    EXPECT_TRUE(store == first);
    store.reuse();
    EXPECT_TRUE(store.empty());
    const std::vector<RecoveryCandidate> second{other, full(), other};
    for (const auto& c : second) store.push_back(c);
    EXPECT_TRUE(store == second);
  }
}

TEST(CandidateStore, ReplacementsKeepPositionsThroughCompaction) {
  CandidateStore store;
  std::vector<RecoveryCandidate> want;
  for (int i = 0; i < 2000; ++i) {
    want.push_back(plain("id" + std::to_string(i)));
    store.push_back(want.back());
  }
  // Enough replacements of large entries that the arena is rewritten several times.
  for (int round = 0; round < 40; ++round) {
    // Round r starts at r % 7 and steps by 7: entries 0, 7, 14 change in round 0, entries 1, 8, 15
    // in round 1. An entry is thus replaced 5 or 6 times over the 40 rounds, with a path 7 bytes
    // longer each time.
    for (size_t i = static_cast<size_t>(round) % 7; i < want.size(); i += 7) {
      want[i].staged_path = std::string(400 + static_cast<size_t>(round), 's');
      want[i].warnings.assign(1, "round" + std::to_string(round));
      // The remainder keeps the cast within 0 to 3, one number for each of the four confidence
      // levels.
      want[i].confidence = static_cast<Confidence>(round % 4);
      store.set(i, want[i]);
    }
  }
  EXPECT_TRUE(store == want);
  EXPECT_LT(store.memory_bytes(), uint64_t{64} << 20);
}

}  // namespace
}  // namespace vl
