// The driver against The Sleuth Kit on a volume made by mkntfs and filled and emptied
// through ntfs-3g: every file fls lists is found under its path, and its bytes equal icat's.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "fs/ntfs/driver.h"
#include "fs_test_support.h"

namespace vl::test {
namespace {

struct FlsEntry {
  std::string path;
  std::string inode;  // "N-T-I" or "N"
  uint64_t record = 0;
  bool deleted = false;
  bool directory = false;
  bool stream = false;  // an alternate data stream (type id other than the default)
};

std::vector<FlsEntry> parse_fls(const std::string& text) {
  std::vector<FlsEntry> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t tab = line.find(":\t");
    if (tab == std::string::npos) continue;
    std::istringstream head(line.substr(0, tab));
    FlsEntry e;
    std::string type, tok;
    head >> type >> tok;
    if (tok == "*") {
      e.deleted = true;
      head >> tok;
    }
    e.inode = tok;
    e.record = std::stoull(tok);
    e.directory = type.size() == 3 && (type[2] == 'd' || type[2] == 'v' || type[2] == 'V');
    e.path = line.substr(tab + 2);
    const size_t realloc = e.path.find(" (realloc)");
    if (realloc != std::string::npos) e.path.resize(realloc);
    const size_t dash = tok.rfind('-');
    const size_t name_colon = e.path.rfind(':');
    e.stream = dash != std::string::npos && tok.find('-') != dash && name_colon != std::string::npos &&
               e.path.find('/', name_colon) == std::string::npos;
    out.push_back(e);
  }
  return out;
}

// The path the driver gives a file that fls lists.
std::string our_path(const std::string& fls_path) {
  const std::string orphans = "$OrphanFiles/";
  if (fls_path.starts_with(orphans)) return "<orphan>/" + fls_path.substr(orphans.size());
  return fls_path;
}

class NtfsOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_tool("fls") || !have_tool("icat")) GTEST_SKIP() << "The Sleuth Kit (fls, icat) is not installed";
    ASSERT_FALSE(ntfs_fixture("basic.img").empty()) << "fixture basic.img.gz missing";
  }
};

struct OracleCounts {
  size_t files = 0, deleted = 0, streams = 0;
  std::set<std::string> paths;
};

// Every regular file fls lists on the image is a candidate under the same path, deleted
// exactly when fls says so, with icat's bytes.
OracleCounts compare_with_fls(const std::string& name) {
  SCOPED_TRACE(name);
  OracleCounts n;
  const std::string image = ntfs_fixture_file(name);
  MemorySource source(ntfs_fixture(name));
  ScanOptions options;
  options.include_live = true;
  const ScanRun run = scan_volume(source, 0, options);
  EXPECT_TRUE(run.summary);
  if (!run.summary) return n;
  EXPECT_TRUE(run.summary->warnings.empty());

  const auto entries = parse_fls(command_output("fls -r -p -f ntfs '" + image + "'"));
  const auto deleted_only = parse_fls(command_output("fls -r -d -p -f ntfs '" + image + "'"));
  std::set<std::string> deleted_paths;
  for (const auto& e : deleted_only) deleted_paths.insert(e.path);

  for (const auto& e : entries) {
    // The volume's own metadata files are not recovery candidates.
    if (e.directory || e.record < 24 || (e.path.starts_with("$") && !e.path.starts_with("$OrphanFiles/"))) continue;
    const std::string path = our_path(e.stream ? e.path.substr(0, e.path.rfind(':')) : e.path);
    SCOPED_TRACE(e.path);
    const RecoveryCandidate* c = run.by_path(path);
    EXPECT_NE(c, nullptr) << "no candidate for " << path;
    if (c == nullptr) continue;
    if (e.stream) {
      ++n.streams;  // the file that carries the stream is found; its main data is compared below
      continue;
    }
    ++n.files;
    n.paths.insert(path);
    EXPECT_EQ(c->is_deleted, e.deleted);
    EXPECT_EQ(e.deleted, deleted_paths.count(e.path) == 1);
    if (e.deleted) ++n.deleted;
    // The 60 live one-line files of the large folder are alike: their paths are checked,
    // the bytes of a few of them.
    if (path.starts_with("many/") && !e.deleted && !path.ends_with("_7.txt")) continue;
    const std::string icat = command_output("icat -f ntfs '" + image + "' " + std::to_string(e.record));
    const auto ours = candidate_bytes(*c, source);
    EXPECT_EQ(ours.size(), icat.size());
    EXPECT_TRUE(ours.size() == icat.size() &&
                std::equal(ours.begin(), ours.end(), reinterpret_cast<const uint8_t*>(icat.data())));
  }
  // And nothing is listed twice.
  std::set<std::string> ids;
  for (const auto& c : run.candidates) EXPECT_TRUE(ids.insert(c.candidate_id).second) << c.candidate_id;
  return n;
}

TEST_F(NtfsOracle, EveryFileFlsListsIsFoundWithIcatsBytes) {
  const OracleCounts n = compare_with_fls("basic.img");
  // The fixture holds each shape at least once.
  EXPECT_GE(n.files, 30u);
  EXPECT_GE(n.deleted, 25u);
  EXPECT_EQ(n.streams, 1u);
  for (const char* p : {"frag.bin", "frag_gone.bin", "sparse.bin", "packed/log.txt", "packed/holey.txt",
                        "packed/gone_packed.txt", "olddir/b.dat", "<orphan>/orphan.dat", "gone_small.txt"}) {
    EXPECT_EQ(n.paths.count(p), 1u) << p;
  }
}

TEST_F(NtfsOracle, OtherGeometriesToo) {
  // 4096-byte sectors and FILE records; 512-byte clusters (records span two clusters).
  for (const char* name : {"big_sectors.img", "small_clusters.img"}) {
    ASSERT_FALSE(ntfs_fixture(name).empty()) << name;
    const OracleCounts n = compare_with_fls(name);
    EXPECT_EQ(n.files, 10u) << name;
    EXPECT_EQ(n.deleted, 4u) << name;
  }
}

TEST_F(NtfsOracle, ShapesCarryTheirReasons) {
  MemorySource source(ntfs_fixture("basic.img"));
  ScanOptions options;
  options.include_live = true;
  const ScanRun run = scan_volume(source, 0, options);
  ASSERT_TRUE(run.summary);

  const RecoveryCandidate* frag = run.by_path("frag.bin");
  ASSERT_NE(frag, nullptr);
  EXPECT_GT(frag->source_extents.size(), 1u);
  EXPECT_EQ(frag->confidence, Confidence::High);

  const RecoveryCandidate* sparse = run.by_path("sparse.bin");
  ASSERT_NE(sparse, nullptr);
  EXPECT_TRUE(has_reason(*sparse, "sparse_runs"));

  const RecoveryCandidate* small = run.by_path("gone_small.txt");
  ASSERT_NE(small, nullptr);
  EXPECT_TRUE(small->inline_data.has_value());
  EXPECT_TRUE(has_reason(*small, "resident_data"));

  const RecoveryCandidate* packed = run.by_path("packed/gone_packed.txt");
  ASSERT_NE(packed, nullptr);
  EXPECT_TRUE(has_reason(*packed, "ntfs_compressed"));
  EXPECT_TRUE(has_reason(*packed, "lznt1_decompressed"));

  // Decompressed data equals what was written (the fixture script's text).
  auto text = [](int lines) {
    std::string t;
    for (int i = 0; i < lines; ++i) t += "line " + std::to_string(i) + " of the quick brown fox jumps over the lazy dog\n";
    return t;
  };
  const std::string log = text(3000);
  ASSERT_TRUE(packed->inline_data);
  EXPECT_EQ(std::string(packed->inline_data->begin(), packed->inline_data->end()), log);
  const RecoveryCandidate* holey = run.by_path("packed/holey.txt");
  ASSERT_NE(holey, nullptr);
  ASSERT_TRUE(holey->inline_data);
  std::string expect_holey(300000, '\0');
  const std::string head = text(100);
  expect_holey.replace(40 * 4096, head.size(), head);
  EXPECT_EQ(std::string(holey->inline_data->begin(), holey->inline_data->end()), expect_holey);

  const RecoveryCandidate* orphan = run.by_path("<orphan>/orphan.dat");
  ASSERT_NE(orphan, nullptr);
  EXPECT_TRUE(has_reason(*orphan, "parent_unknown"));
  EXPECT_EQ(orphan->confidence_reasons.back(), "parent_unknown");

  const RecoveryCandidate* gone = run.by_path("olddir/b.dat");
  ASSERT_NE(gone, nullptr);
  EXPECT_TRUE(has_reason(*gone, "clusters_free_in_bitmap"));
  EXPECT_EQ(gone->candidate_id.rfind("ntfs:0:", 0), 0u);
  ASSERT_EQ(gone->sources.size(), 1u);
  EXPECT_EQ(gone->sources[0].native_ref, gone->candidate_id);
  EXPECT_EQ(gone->engine_id, "native.ntfs");
  EXPECT_EQ(gone->source_target_id, "mem");

  // Without include_live only deleted files come out.
  const ScanRun deleted = scan_volume(source, 0, ScanOptions{});
  ASSERT_TRUE(deleted.summary);
  EXPECT_GT(deleted.candidates.size(), 20u);
  for (const auto& c : deleted.candidates) EXPECT_TRUE(c.is_deleted) << c.candidate_id;
}

}  // namespace
}  // namespace vl::test
