// The core shared by the FAT and exFAT drivers: chain walks, the survey and skip plan of a
// deleted file's clusters, cluster offsets and extents, and the deep scan's cluster sweep.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fs/common/fat_core.h"
#include "support/memory_source.h"

namespace vl::fs {
namespace {

// Checks the cluster arithmetic and walks against small tables, maps and images whose right
// answers can be worked out by hand. Chain walks and surveys get their view of the volume through
// a callback, so those tests need no disk image; the sweeps read a memory source in which the
// first byte of a cluster or sector carries its number, which exposes a wrong offset. Tests that
// reuse a cancel flag set it last, because the flag stays set for the calls after it.
struct ChainCase {
  const char* what;
  std::map<uint32_t, ChainLink> table;  // absent clusters read as Unreadable
  uint64_t needed;
  bool read_last;
  ChainEnd end;
  bool longer;
  ClusterRuns runs;
};

// The walks start at cluster 5 and differ in the table, the clusters needed and whether the last
// link is read. In the first case cluster 6 has no entry, so Complete proves that its link was not
// looked up. With read_last set, a broken last link is reported even though every needed cluster
// was found.
TEST(FatCore, ChainWalkEndsAsTheTableSays) {
  using enum LinkKind;
  const std::vector<ChainCase> cases = {
      {"complete without reading the last link", {{5, {Next, 6}}}, 2, false, ChainEnd::Complete, false, {{5, 2}}},
      {"end of chain at the last cluster", {{5, {Next, 9}}, {9, {EndOfChain, 0}}}, 2, true, ChainEnd::Complete,
       false, {{5, 1}, {9, 1}}},
      {"chain goes on past the size", {{5, {Next, 6}}, {6, {Next, 7}}}, 2, true, ChainEnd::Complete, true, {{5, 2}}},
      {"end of chain too early", {{5, {EndOfChain, 0}}}, 3, true, ChainEnd::EndedEarly, false, {{5, 1}}},
      {"free or bad link", {{5, {Next, 6}}, {6, {Broken, 0}}}, 3, false, ChainEnd::Broken, false, {{5, 2}}},
      {"bad link at the last cluster", {{5, {Broken, 0}}}, 1, true, ChainEnd::Broken, false, {{5, 1}}},
      {"unreadable table", {{5, {Next, 6}}}, 4, false, ChainEnd::Unreadable, false, {{5, 2}}},
      {"loop", {{5, {Next, 6}}, {6, {Next, 5}}}, 10, false, ChainEnd::Cycle, false, {{5, 2}}},
      {"nothing needed", {}, 0, true, ChainEnd::Complete, false, {}},
  };
  CancelFlag cancel;
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.what);
    const ChainWalk w = walk_cluster_chain(5, c.needed, cancel, c.read_last, [&](uint32_t k) {
      auto it = c.table.find(k);
      return it == c.table.end() ? ChainLink{Unreadable, 0} : it->second;
    });
    EXPECT_EQ(w.end, c.end);
    EXPECT_EQ(w.longer, c.longer);
    EXPECT_EQ(w.runs, c.runs);
  }

  // A cancelled walk stops at once.
  cancel.cancel();
  // The callback would supply links without end, so the empty runs show that the flag is checked
  // before the first cluster is taken.
  const ChainWalk cancelled = walk_cluster_chain(5, 3, cancel, false, [](uint32_t k) { return ChainLink{Next, k + 1}; });
  EXPECT_EQ(cancelled.end, ChainEnd::Cancelled);
  EXPECT_TRUE(cancelled.runs.empty());
  // Cancelling says nothing about the file, so it has no code; an early end has the one candidates
  // carry as a warning.
  EXPECT_EQ(chain_end_code(ChainEnd::Cancelled), nullptr);
  EXPECT_STREQ(chain_end_code(ChainEnd::EndedEarly), "chain_shorter_than_size");
}

TEST(FatCore, SurveyAndSkipPlanPassOverClustersInUse) {
  // Clusters 2..21: F free, A allocated, D walked directory data, ? unknown.
  auto use_of = [](std::string map) {
    // The map is captured by copy because the parameter is gone once use_of returns. Its at()
    // throws for a cluster outside 2..21, so a lookup beyond the volume fails the test.
    return [map](uint64_t c) {
      switch (map.at(static_cast<size_t>(c - 2))) {
        case 'A': return ClusterUse::Allocated;
        case 'D': return ClusterUse::DirectoryData;
        case '?': return ClusterUse::Unknown;
        default: return ClusterUse::Free;
      }
    };
  };
  // Volume offset, data offset, cluster size and cluster count: 20 clusters, one per character of
  // a map.
  const ClusterGeometry g{0, 0, 512, 20};
  CancelFlag cancel;
  struct Case {
    const char* what;
    std::string map;
    uint64_t first, count, budget;
    bool unknown, allocated, directory, first_taken;
    std::optional<ClusterRuns> skip;
  };
  // The skip plan collects free clusters from the first one on and passes over those in use. With
  // cluster 5 allocated, three clusters from 4 become 4, 6 and 7. In "runs off the volume" just 18
  // and 21 are free, so there is no plan; in "budget spent" clusters 5 to 8 are taken, and a
  // budget of 4 ends before cluster 9.
  const std::vector<Case> cases = {
      {"all free", "FFFFFFFFFFFFFFFFFFFF", 4, 3, 100, false, false, false, false, ClusterRuns{{4, 3}}},
      {"allocated inside", "FFFAFFFFFFFFFFFFFFFF", 4, 3, 100, false, true, false, false, ClusterRuns{{4, 1}, {6, 2}}},
      {"directory data inside", "FFFFDDFFFFFFFFFFFFFF", 4, 3, 100, false, false, true, false, ClusterRuns{{4, 2}, {8, 1}}},
      {"first taken", "FFAFFFFFFFFFFFFFFFFF", 4, 3, 100, false, true, false, true, ClusterRuns{{5, 3}}},
      {"unknown use", "FFF?FFFFFFFFFFFFFFFF", 4, 3, 100, true, false, false, false, std::nullopt},
      {"runs off the volume", "FFFFFFFFFFFFFFFFFAAF", 18, 3, 100, false, true, false, false, std::nullopt},
      {"budget spent", "FFFAAAAFFFFFFFFFFFFF", 4, 3, 4, false, true, false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto use = use_of(c.map);
    const RangeSurvey s = survey_clusters(c.first, c.count, cancel, use);
    EXPECT_EQ(s.unknown, c.unknown);
    // Once a cluster's use is unknown the other flags are not compared, since the range cannot be
    // judged as a whole.
    if (!c.unknown) {
      EXPECT_EQ(s.allocated, c.allocated);
      EXPECT_EQ(s.directory, c.directory);
      EXPECT_EQ(s.first_taken, c.first_taken);
    }
    uint64_t budget = c.budget;
    EXPECT_EQ(skip_plan(c.first, c.count, g, budget, cancel, use), c.skip);
    // The budget is unsigned, so counting it below zero would wrap to a value above the starting
    // one and fail here.
    EXPECT_LE(budget, c.budget);
  }
  cancel.cancel();
  // An interrupted survey reports unknown, so it cannot be mistaken for a range found free.
  EXPECT_TRUE(survey_clusters(4, 3, cancel, use_of(cases[0].map)).unknown);
  uint64_t budget = 100;
  EXPECT_FALSE(skip_plan(4, 3, g, budget, cancel, use_of(cases[0].map)));
}

TEST(FatCore, OffsetsAndExtentsStayInsideTheDataArea) {
  const ClusterGeometry g{1'000'000, 4096, 2048, 100};
  EXPECT_EQ(g.offset(2), 1'004'096u);
  // Cluster 101 is the last of 100, as numbering starts at 2; clusters 1 and 102 on either side
  // have no offset.
  EXPECT_EQ(g.offset(101), 1'004'096u + 99u * 2048);
  EXPECT_FALSE(g.offset(1));
  EXPECT_FALSE(g.offset(102));
  const ClusterGeometry huge{UINT64_MAX - 10, 0, 1u << 20, 0xFFFFFFF0u};
  // Cluster 2 would start at UINT64_MAX - 10, and adding one more 1 MiB cluster overflows 64 bits.
  // The result must be empty, not a wrapped offset.
  EXPECT_FALSE(huge.offset(3));  // past the end of the address space

  // Adjacent runs merge, the last extent is cut to the size, a run outside the area ends them.
  EXPECT_EQ(cluster_extents(g, {{2, 2}, {4, 1}, {10, 3}}, 3 * 2048 + 100),
            (std::vector<Extent>{{1'004'096, 3 * 2048, false}, {1'004'096 + 8 * 2048, 100, false}}));
  // Cluster 3 is valid but comes after the bad run. Using it would put its bytes at the wrong
  // position in the file, so the extents stop short of the size.
  EXPECT_EQ(cluster_extents(g, {{2, 1}, {200, 1}, {3, 1}}, 3 * 2048),
            (std::vector<Extent>{{1'004'096, 2048, false}}));
  EXPECT_TRUE(cluster_extents(g, {{2, 1}}, 0).empty());
}

struct SweepRun {
  std::vector<uint64_t> examined;
  std::vector<std::string> warnings;
  bool truncated = false;
};

// Runs one sweep with a fresh context and reader, so warnings and the truncated flag do not carry
// over between calls. The hooks record the clusters examined and end the sweep by returning false
// at the stop_after-th one.
SweepRun sweep(const BlockSource& src, ClusterSweep s, uint64_t stop_after = UINT64_MAX) {
  ScanOptions options;
  NullProgressSink progress;
  CancelFlag cancel;
  CandidateSink sink = [](RecoveryCandidate&&) {};
  VolumeScanContext ctx("test", options, progress, cancel, sink);
  VolumeReader reader(src, 8);
  SweepRun run;
  struct Hooks {
    SweepRun& run;
    uint64_t stop_after;
    uint64_t cluster_size;
    uint64_t extra(uint64_t) const { return 0; }
    bool examine(std::span<const uint8_t> buf, uint64_t i, uint64_t cluster) {
      // buf holds a chunk of several clusters and i is the index within it, so this checks that
      // index and cluster number agree.
      EXPECT_EQ(buf[static_cast<size_t>(i * cluster_size)], static_cast<uint8_t>(cluster));
      run.examined.push_back(cluster);
      return run.examined.size() < stop_after;
    }
    void unreadable() {}
    void progress() {}
  } hooks{run, stop_after, s.geometry.cluster_size};
  sweep_clusters(ctx, reader, s, hooks);
  run.warnings = ctx.summary.warnings;
  run.truncated = reader.truncated;
  return run;
}

TEST(FatCore, ClusterSweepStopsAtTheSourceEndAndItsCaps) {
  // 4 KiB clusters from offset 8192; each cluster's first byte is its number.
  constexpr uint64_t kCluster = 4096;
  std::vector<uint8_t> bytes(8192 + 40 * kCluster);
  for (uint64_t c = 2; c < 42; ++c) bytes[static_cast<size_t>(8192 + (c - 2) * kCluster)] = static_cast<uint8_t>(c);
  // The stages below reuse s and change it step by step, so a cap or end set in one holds until it
  // is reset.
  ClusterSweep s;
  s.geometry = ClusterGeometry{0, 8192, kCluster, 500};
  // The end is exclusive: 500 clusters are numbered 2 to 501.
  s.end = 502;
  // Long enough that the time limit does not end a sweep before the cap under test.
  s.time_limit = std::chrono::hours(1);

  test::MemorySource whole(bytes);
  SweepRun all = sweep(whole, s);
  EXPECT_EQ(all.examined.size(), 40u);  // the volume claims 500 clusters, the source holds 40
  EXPECT_EQ(all.examined.back(), 41u);
  EXPECT_TRUE(all.truncated);
  EXPECT_EQ(all.warnings, std::vector<std::string>{"volume_truncated"});

  // The cap counts bytes, so this allows ten clusters. The sweep stops before the source ends and
  // gives no truncation warning.
  s.scan_cap = 10 * kCluster;
  SweepRun capped = sweep(whole, s);
  EXPECT_EQ(capped.examined.size(), 10u);
  EXPECT_EQ(capped.warnings, std::vector<std::string>{"deep_scan_scan_cap_reached"});

  s.scan_cap = UINT64_MAX;
  // Clusters 2 to 19 all lie inside the source, which leaves the hook's stop as the one reason for
  // a warning.
  s.end = 20;
  SweepRun stopped = sweep(whole, s, 5);
  EXPECT_EQ(stopped.examined.size(), 5u);
  EXPECT_EQ(stopped.warnings, std::vector<std::string>{"deep_scan_directory_cap_reached"});

  test::FaultySource faulty(bytes);
  // One bad byte costs the whole chunk, and all 40 clusters fit in it, so nothing is examined. The
  // end at 42 matches the source, which keeps volume_truncated out of the warnings.
  faulty.add_bad_range(8192, 8193);  // the first chunk (256 clusters at most) cannot be read
  s.end = 42;
  SweepRun bad = sweep(faulty, s);
  EXPECT_TRUE(bad.examined.empty());
  EXPECT_EQ(bad.warnings, std::vector<std::string>{"deep_scan_unreadable_region"});
}

TEST(FatCore, SectorSweepVisitsWholeSectorsUntilTold) {
  // The 700 extra bytes are one whole sector and 188 bytes of a partial one, which must not be
  // visited.
  std::vector<uint8_t> bytes(3 * 1024 * 1024 + 700);
  for (size_t s = 0; s < bytes.size() / 512; ++s) bytes[s * 512] = static_cast<uint8_t>(s);
  test::MemorySource src(bytes);
  std::vector<uint64_t> seen;
  // Offsets count from the base of 512, so offset 1024 is byte 1536, sector 3 of the source. The
  // visit runs from there to sector 6144, which makes 6142 calls.
  for_each_sector(src, 512, 1024, src.len() - 512, 512, [&](uint64_t off, std::span<const uint8_t> s) {
    EXPECT_EQ(s.size(), 512u);
    EXPECT_EQ(s[0], static_cast<uint8_t>((off + 512) / 512));
    seen.push_back(off);
    return true;
  });
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 1024u);
  EXPECT_EQ(seen.size(), (src.len() - 512 - 1024) / 512);
  uint64_t calls = 0;
  // The third call returns false and must be the last.
  for_each_sector(src, 0, 0, src.len(), 512, [&](uint64_t, std::span<const uint8_t>) { return ++calls < 3; });
  EXPECT_EQ(calls, 3u);
}

}  // namespace
}  // namespace vl::fs
