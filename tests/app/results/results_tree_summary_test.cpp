/*
 * Holds folder listings and result summaries to two standards: figures written out by hand, and
 * plain functions that work from the candidates alone. The indexed functions take a CandidateIndex
 * and a view of the set. Within a test one index usually serves many calls, so an answer wrongly
 * carried over from an earlier prefix, filter or round shows up as a difference from the plain
 * one. Two tests also append to and replace entries in the set between calls to the same index.
 */
#include <gtest/gtest.h>

#include <map>

#include "app/results/folder_tree.h"
#include "app/results/query.h"
#include "app/results/results_fixtures.h"
#include "app/results/summary.h"

namespace vl::app::results {
namespace {

using test::make;

// Entry 4 has no path and entry 7 only blanks, so both are listed under /<carved>, with 7 + 0
// bytes. Entries 1, 2 and 3 give /Users three files and 10 + 0 + 5 = 15 bytes; an unset size adds
// nothing. Entry 5 lies at the root and so belongs to no folder row.
std::vector<RecoveryCandidate> tree_set() {
  return {make({.id = "1", .path = "Users/Demo/a.jpg", .size = 10}), make({.id = "2", .path = "Users/Demo/b.jpg"}),
          make({.id = "3", .path = "Users/c.txt", .kind = FileKind::Txt, .size = 5}),
          make({.id = "4", .kind = FileKind::Jpeg, .size = 7}), make({.id = "5", .path = "x.jpg", .size = 1}),
          make({.id = "6", .path = "a//b", .size = 2}), make({.id = "7", .path = "  ", .kind = FileKind::Tiff})};
}

TEST(ResultsTree, LevelsCountsAndPrefixForms) {
  const auto set = tree_set();
  CandidateIndex index;
  const CandidateSetView view{set, 1, std::nullopt};
  using E = std::vector<FolderEntry>;
  struct Case {
    const char* prefix;
    E expect;
  };
  // Each row is a direct subfolder with the count and bytes of everything below it. c.txt
  // therefore counts in /Users but gets no row under it. Prefixes match by case, and a folder
  // without subfolders gives the same empty list as an unknown one. Under <carved> the rows are
  // file kinds instead of path segments.
  const std::vector<Case> cases = {
      {"", {{"/<carved>", 2, 7}, {"/Users", 3, 15}, {"/a", 1, 2}}},
      {"/", {{"/<carved>", 2, 7}, {"/Users", 3, 15}, {"/a", 1, 2}}},
      {"\\", {{"/<carved>", 2, 7}, {"/Users", 3, 15}, {"/a", 1, 2}}},
      {"Users", {{"/Users/Demo", 2, 10}}},
      {"/Users/", {{"/Users/Demo", 2, 10}}},
      {"users", {}},
      {"/Users/Demo", {}},
      {"<carved>", {{"/<carved>/jpg", 1, 7}, {"/<carved>/tif", 1, 0}}},
      {"a", {{"/a/", 1, 2}}},  // the empty segment of a//b
      {"nowhere/at/all", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(folder_children(index, view, c.prefix), c.expect) << c.prefix;
    EXPECT_EQ(folder_children_plain(set, c.prefix), c.expect) << c.prefix;
  }
  // With no candidates even the root is empty: there is no /<carved> row with a count of zero.
  std::vector<RecoveryCandidate> none;
  CandidateIndex empty;
  EXPECT_TRUE(folder_children(empty, {none, 0, std::nullopt}, "").empty());
}

TEST(ResultsTree, FollowsAppendsAndReplacements) {
  for (bool track : {true, false}) {
    test::TestSet set;
    set.track = track;
    CandidateIndex index;
    const auto pool = test::generated(600, 3);
    for (size_t round = 0; round < 4; ++round) {
      for (size_t i = 0; i < 150; ++i) set.add(pool[round * 150 + i]);
      // Positions 0, 11, 22 and 33 are replaced; from the second round on they were already listed
      // through this index. From then on two entries of UINT64_MAX bytes share a folder, so the
      // byte sums pass the range of the type and both functions must treat that alike.
      set.replace(round * 11, make({.id = "r", .path = "Users/Demo/deep/er/r.jpg", .size = UINT64_MAX}));
      // The literal is split after \xfe because a hex escape takes in every hex digit that
      // follows, and the d of dir is one.
      for (const char* p : {"", "Users", "Users/Demo", "<carved>", "a", "Ünïcode", "bad\xfe" "dir", "users/demo"}) {
        ASSERT_EQ(folder_children(index, set.view(), p), folder_children_plain(set.candidates, p))
            << "track " << track << " round " << round << " prefix " << p;
      }
    }
  }
}

TEST(ResultsSummary, CountsBucketsAndInvariants) {
  const std::vector<RecoveryCandidate> set = {
      make({.id = "1", .path = "a/b.jpg", .size = UINT64_MAX, .confidence = Confidence::High, .deleted = true,
            .modified = 0}),
      make({.id = "2", .kind = FileKind::Zip, .size = UINT64_MAX, .modified = 253'402'300'799}),
      make({.id = "3", .path = "   ", .kind = FileKind::Zip, .modified = 253'402'300'800}),
      make({.id = "4", .path = "p/q.png", .kind = FileKind::Png, .modified = -1}),
      make({.id = "5", .kind = FileKind::Unknown, .size = 4, .modified = 951'782'400}),
  };
  const FilterSets sets{std::make_shared<const CandidateIdSet>(CandidateIdSet{"2", "5"}), nullptr};
  CandidateIndex index;
  const auto s = summarize_results(index, {set, 1, std::nullopt}, sets, {});
  EXPECT_EQ(s, summarize_results_plain(set, sets, {}));
  EXPECT_EQ(s.total, 5u);
  // The sum stops at the maximum: two sizes of UINT64_MAX and one of 4 would wrap round to 2.
  EXPECT_EQ(s.bytes, UINT64_MAX);
  EXPECT_EQ(s.by_category, (std::vector<SummaryBucket>{{"archive", 2, UINT64_MAX}, {"image", 2, UINT64_MAX},
                                                       {"other", 1, 4}}));
  // Buckets are compared in order, so medium with four entries has to come before high with one.
  EXPECT_EQ(s.by_confidence, (std::vector<SummaryBucket>{{"medium", 4, UINT64_MAX}, {"high", 1, UINT64_MAX}}));
  EXPECT_EQ(s.deleted, 1u);
  EXPECT_EQ(s.existing, 4u);
  EXPECT_EQ(s.with_path, 2u);
  // The blank path of entry 3 counts as no path, which puts it with entries 2 and 5.
  EXPECT_EQ(s.carved, 3u);
  EXPECT_EQ(s.timeline, (std::vector<SummaryBucket>{{"1970-01", 1, UINT64_MAX}, {"2000-02", 1, 4},
                                                    {"9999-12", 1, UINT64_MAX}}));
  // Entry 3 is one second past the last month that has a key and entry 4 one second before 1970.
  // Dated and undated entries together make up the total: 3 + 2 = 5.
  EXPECT_EQ(s.undated, 2u);
  EXPECT_EQ(s.duplicate_extra, (SummaryBucket{"duplicates", 2, UINT64_MAX}));

  // A filter that leaves out an extra copy leaves it out of the duplicate bucket too.
  const auto only_archives = summarize_results(index, {set, 1, std::nullopt}, sets, {.category = "archive"});
  EXPECT_EQ(only_archives.duplicate_extra, (SummaryBucket{"duplicates", 1, UINT64_MAX}));
  // Without a duplicate set the bucket is absent; with an empty set, as below, it is present and
  // zero.
  EXPECT_FALSE(summarize_results(index, {set, 1, std::nullopt}, {}, {}).duplicate_extra.has_value());
  const FilterSets no_dups{std::make_shared<const CandidateIdSet>(), nullptr};
  const auto none = summarize_results(index, {set, 1, std::nullopt}, no_dups, {.query = "nothing matches"});
  EXPECT_EQ(none.total, 0u);
  EXPECT_TRUE(none.by_category.empty() && none.timeline.empty());
  EXPECT_EQ(none.duplicate_extra, (SummaryBucket{"duplicates", 0, 0}));
}

TEST(ResultsSummary, MonthKeys) {
  struct Case {
    int64_t t;
    std::optional<std::string> key;
  };
  // The two times in 2000 are one day apart, 29 February and 1 March, so a missed leap day would
  // give both the same month.
  for (const auto& c : {Case{0, "1970-01"}, Case{951'782'400, "2000-02"}, Case{951'868'800, "2000-03"},
                        Case{253'402'300'799, "9999-12"}, Case{253'402'300'800, std::nullopt},
                        Case{-1, std::nullopt}, Case{INT64_MIN, std::nullopt}, Case{1'577'836'799, "2019-12"}}) {
    EXPECT_EQ(month_key(c.t), c.key) << c.t;
  }
}

// The timeline of a summary puts each time in the month month_key names, at the ends of every
// range the counting treats apart (before 1970, leap days, the last day of 2119 and the first
// of 2120, the last representable second).
TEST(ResultsSummary, TimelineAgreesWithMonthKeys) {
  // 2100 has no 29 February: 4'107'542'399 is the last second of its February and the next value
  // already belongs to March.
  const std::vector<int64_t> times = {
      -86'400,        0,          86'399,         951'782'399,    951'782'400,   951'868'800,   4'107'542'399,
      4'107'542'400,  4'107'628'800, 4'733'510'399, 4'733'510'400, 4'733'596'800, 253'402'300'799, 1'709'251'199};
  std::vector<RecoveryCandidate> set;
  std::map<std::string, uint64_t> expect;
  uint64_t undated = 0;
  for (size_t i = 0; i < times.size(); ++i) {
    set.push_back(make({.id = std::to_string(i), .size = i + 1, .modified = times[i]}));
    if (auto key = month_key(times[i])) {
      expect[*key] += 1;
    } else {
      ++undated;
    }
  }
  CandidateIndex index;
  const auto s = summarize_results(index, {set, 1, std::nullopt}, {}, {});
  std::map<std::string, uint64_t> got;
  // Adding instead of assigning keeps the counts right if a month came twice; the strict order
  // checked at the end rules such a repeat out.
  for (const auto& bucket : s.timeline) got[bucket.key] += bucket.count;
  EXPECT_EQ(got, expect);
  EXPECT_EQ(s.undated, undated);
  for (size_t i = 1; i < s.timeline.size(); ++i) EXPECT_LT(s.timeline[i - 1].key, s.timeline[i].key);
}

// Summaries and pages of the same filters share their kept matches while the set grows and
// entries are replaced: every answer equals a plain count over the whole set.
TEST(ResultsSummary, FollowsAppendsAndReplacementsBesidePages) {
  test::TestSet set;
  CandidateIndex index;
  const auto pool = test::generated(800, 5);
  const std::vector<CandidateFilter> filters = {{}, {.query = "ä"}, {.hide_low_value = true}, {.path_prefix = "Users"}};
  for (size_t round = 0; round < 4; ++round) {
    for (size_t i = 0; i < 200; ++i) set.add(pool[round * 200 + i]);
    // The new entry has a path under Users and a modified time, so replacing changes the prefix
    // filter's matches and the timeline as well as the totals.
    set.replace(round * 13, make({.id = "r", .path = "Users/r.jpg", .size = 3, .modified = 1'700'000'000}));
    for (const auto& f : filters) {
      (void)list_candidates_page(index, set.view(), {}, 0, 10, f, CandidateSort::Name);
      ASSERT_EQ(summarize_results(index, set.view(), {}, f), summarize_results_plain(set.candidates, {}, f))
          << "round " << round;
    }
  }
}

TEST(ResultsSummary, MatchesPlainCountOnGeneratedSets) {
  const auto set = test::generated(700, 11);
  CandidateIndex index;
  const FilterSets sets{std::make_shared<const CandidateIdSet>(CandidateIdSet{"c1", "c2", "c600"}), nullptr};
  // One index answers all four filters in turn, so matches kept for one must not serve another.
  for (const CandidateFilter& f : std::vector<CandidateFilter>{{}, {.query = "ä"}, {.hide_low_value = true},
                                                               {.path_prefix = "Users"}}) {
    EXPECT_EQ(summarize_results(index, {set, 1, std::nullopt}, sets, f), summarize_results_plain(set, sets, f));
  }
}

}  // namespace
}  // namespace vl::app::results
