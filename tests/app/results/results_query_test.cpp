/*
 * Checks how recovered candidates get display paths and how they are filtered, sorted and cut into
 * pages. Small hand-written sets pin down single rules, while generated sets compare the indexed
 * listing with query_candidates_plain, which takes no index and serves as the reference. Data runs
 * from a set through a CandidateSetView into a CandidateIndex, and results are reduced to
 * candidate ids so that content and order are compared together. The growing-set test keeps one
 * index alive across changes, since a fresh index could not show stale entries.
 */
#include <gtest/gtest.h>

#include <span>

#include <nlohmann/json.hpp>

#include "app/results/candidate_filter.h"
#include "app/results/query.h"
#include "app/results/results_fixtures.h"

namespace vl::app::results {
namespace {

using test::make;
using test::Row;

std::vector<std::string> ids(const std::vector<RecoveryCandidate>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.candidate_id);
  return out;
}

// Lists through an index made for this one call, so nothing kept from an earlier filter or sort
// can affect the answer. Tests about reusing an index must not go through this helper.
std::vector<std::string> listed(std::span<const RecoveryCandidate> set, const CandidateFilter& f,
                                CandidateSort sort = CandidateSort::Name, FilterSets sets = {}) {
  CandidateIndex index;
  return ids(query_candidates(index, CandidateSetView{set, 1, std::nullopt}, sets, f, sort));
}

// A path of blanks counts as none, and such an entry is placed under /<carved>/ by its kind. An
// Unknown entry with id c-7 and no name becomes bin/recovered_c7.bin, without the hyphen of its
// id.
TEST(ResultsPaths, DisplayPathAndPrefix) {
  EXPECT_EQ(display_path(make({.id = "1", .path = "Users\\Demo\\a.jpg"})), "/Users/Demo/a.jpg");
  EXPECT_EQ(display_path(make({.id = "1", .path = "//Users/a.jpg"})), "/Users/a.jpg");
  EXPECT_EQ(display_path(make({.id = "1", .path = " \t", .name = "x.jpg"})), "/<carved>/jpg/x.jpg");
  EXPECT_EQ(display_path(make({.id = "c-7", .kind = FileKind::Unknown})), "/<carved>/bin/recovered_c7.bin");
  for (const char* p : {"Users/Demo", "/Users/Demo/", "\\Users\\Demo"}) EXPECT_EQ(normalize_path_prefix(p), "/Users/Demo/");
  for (const char* p : {"", "/", "///", "\\"}) EXPECT_EQ(normalize_path_prefix(p), "/");
}

TEST(ResultsPaths, UnicodeLowerKeepsBytesThatAreNotText) {
  EXPECT_EQ(unicode_lower("ÄRGER"), "ärger");
  EXPECT_EQ(unicode_lower("ΟΔΟΣ"), "οδος");  // final sigma
  // The same capital sigma becomes σ here because a letter follows it, so lowering depends on the
  // place in the word.
  EXPECT_EQ(unicode_lower("ΣΑ"), "σα");
  // The byte 0xff never occurs in UTF-8 and passes through while its neighbours are lowered. The
  // literal is split because B is a hex digit and would be read as part of the escape.
  EXPECT_EQ(unicode_lower("A\xff" "B"), "a\xff" "b");
  EXPECT_EQ(unicode_lower("\xc3"), "\xc3");  // a truncated sequence stays as it is
}

TEST(ResultsQuery, PagingLimits) {
  std::vector<RecoveryCandidate> set;
  for (int i = 0; i < 1500; ++i) set.push_back(make({.id = std::string("c").append(std::to_string(i)), .name = "f.jpg"}));
  CandidateIndex index;
  const CandidateSetView view{set, 1, std::nullopt};
  struct Case {
    uint64_t offset, limit, items;
  };
  // A page holds at most 1,000 items, so a limit of 5,000 gives 1,000 of the 1,500. Offset 1495
  // leaves 5. In the last case offset plus limit would wrap around, and the page must still be
  // empty.
  for (const Case& c : {Case{0, 0, 0}, Case{0, 5000, 1000}, Case{1500, 10, 0}, Case{1495, 10, 5}, Case{0, 200, 200},
                        Case{UINT64_MAX, UINT64_MAX, 0}}) {
    const auto page = list_candidates_page(index, view, {}, c.offset, c.limit, {}, CandidateSort::Name);
    EXPECT_EQ(page.total, 1500u);
    EXPECT_EQ(page.items.size(), c.items) << c.offset << " " << c.limit;
  }
  const auto page = list_candidates_page(index, view, {}, 1495, 10, {}, CandidateSort::Name);
  EXPECT_EQ(page.items.front().candidate_id, "c1495");  // equal names keep stored order
  std::vector<RecoveryCandidate> none;
  CandidateIndex empty;
  EXPECT_EQ(list_candidates_page(empty, {none, 0, std::nullopt}, {}, 0, 200, {}, CandidateSort::Size).total, 0u);
}

TEST(ResultsQuery, FieldRules) {
  // Some rows differ only in fine points: photo has size 0 but carved has no size, and blank has a
  // path of spaces. Rows without a kind count as JPEG.
  const std::vector<RecoveryCandidate> set = {
      make({.id = "dsc", .name = "dsc_0001.jpg", .size = 10, .modified = 100}),
      make({.id = "photo", .path = "Photos/dsc/x.png", .kind = FileKind::Png, .size = 0, .modified = 200}),
      make({.id = "budget", .name = "~$Budget.xlsx", .kind = FileKind::Xlsx, .size = 5, .deleted = true}),
      make({.id = "thumbs", .name = "Thumbs.db", .kind = FileKind::Unknown, .size = 5}),
      make({.id = "setup", .name = "setup.TMP", .kind = FileKind::Unknown, .size = 5}),
      make({.id = "temp", .path = "Users\\A\\AppData\\Local\\Temp\\report.docx", .kind = FileKind::Docx, .size = 9}),
      make({.id = "carved", .kind = FileKind::Jpeg, .confidence = Confidence::High}),
      make({.id = "blank", .path = "   ", .name = "b.jpg", .size = 3, .modified = 300}),
  };
  struct Case {
    const char* what;
    CandidateFilter filter;
    std::vector<std::string> expect;  // in stored order (sorted by type then stored order below)
  };
  // Type names ignore case but category names do not, and a type list with only unknown names
  // matches nothing. A missing size counts as 0 for both bounds, so min_size 1 drops photo and
  // carved while max_size 0 keeps just those two. Undated rows fail either date bound. The low
  // value case hides photo, of size 0, but keeps carved, of unknown size.
  const std::vector<Case> cases = {
      {"space matches all", {.query = " "}, {"dsc", "photo", "budget", "thumbs", "setup", "temp", "carved", "blank"}},
      {"query in name or path", {.query = "DSC"}, {"dsc", "photo"}},
      {"types by name", {.types = std::vector<std::string>{"JPEG"}}, {"dsc", "carved", "blank"}},
      {"extension is no type", {.types = std::vector<std::string>{"jpg"}}, {}},
      {"unknown names ignored", {.types = std::vector<std::string>{"jpeg", "nonsense"}}, {"dsc", "carved", "blank"}},
      {"category exact", {.category = "image"}, {"dsc", "photo", "carved", "blank"}},
      {"category case", {.category = "Image"}, {}},
      {"min size drops sizeless", {.min_size = 1}, {"dsc", "budget", "thumbs", "setup", "temp", "blank"}},
      {"max size 0 keeps sizeless", {.max_size = 0}, {"photo", "carved"}},
      {"after inclusive", {.modified_after = 200}, {"photo", "blank"}},
      {"before inclusive", {.modified_before = 200}, {"dsc", "photo"}},
      {"no path", {.no_path = true}, {"dsc", "budget", "thumbs", "setup", "carved", "blank"}},
      {"low value", {.hide_low_value = true}, {"dsc", "carved", "blank"}},
      {"deleted", {.deleted_only = true}, {"budget"}},
      {"confidence", {.min_confidence = Confidence::High}, {"carved"}},
      {"prefix", {.path_prefix = "Photos"}, {"photo"}},
      {"prefix carved", {.path_prefix = "<carved>/jpg"}, {"dsc", "carved", "blank"}},
      {"prefix slashes", {.path_prefix = "//"}, {"dsc", "photo", "budget", "thumbs", "setup", "temp", "carved", "blank"}},
      {"false is absent", {.deleted_only = false, .no_path = false}, {"dsc", "photo", "budget", "thumbs", "setup", "temp", "carved", "blank"}},
  };
  for (const auto& c : cases) {
    // Sorting by type and then stored order: the kinds above are in stored order except
    // unknown, so compare as sets through the plain oracle too.
    auto got = listed(set, c.filter, CandidateSort::Type);
    auto plain = ids(query_candidates_plain(set, {}, c.filter, CandidateSort::Type));
    // Order is compared here, before got is sorted; the hand-written list below checks membership
    // only.
    EXPECT_EQ(got, plain) << c.what;
    std::sort(got.begin(), got.end());
    auto want = c.expect;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.what;
  }
}

TEST(ResultsQuery, PrefixMatchesWholeFoldersWithCase) {
  const std::vector<RecoveryCandidate> set = {
      make({.id = "1", .path = "/Users/Demo/a.jpg"}), make({.id = "2", .path = "Users\\Demo\\x\\b.jpg"}),
      make({.id = "3", .path = "Users/DemoX/c.jpg"}), make({.id = "4", .path = "users/demo/a.jpg"})};
  // The prefix becomes /Users/Demo/, whose closing slash keeps out DemoX. Case counts, so
  // users/demo fails too, while entry 2 matches despite its backslashes.
  EXPECT_EQ(listed(set, {.path_prefix = "Users/Demo"}), (std::vector<std::string>{"1", "2"}));
}

TEST(ResultsQuery, SortOrders) {
  const std::vector<RecoveryCandidate> set = {
      make({.id = "1", .path = "b/z.jpg", .name = "A.jpg", .size = 5, .confidence = Confidence::Low}),
      make({.id = "2", .name = "a.jpg", .kind = FileKind::Png, .confidence = Confidence::High, .modified = 10}),
      make({.id = "3", .path = "A/y.jpg", .name = "b.jpg", .size = 0, .modified = 20}),
      make({.id = "4", .name = "Ä.jpg", .kind = FileKind::Unknown, .size = 9, .confidence = Confidence::High}),
  };
  struct Case {
    CandidateSort sort;
    std::vector<std::string> expect;
  };
  // Size, confidence and date run from high to low. By size, 4 has 9 and 1 has 5, then 2 without a
  // size ties with 3 at 0 and stored order decides. By path, 2 and 4 have none and come first in
  // stored order, before A/y.jpg and b/z.jpg.
  for (const auto& c : {Case{CandidateSort::Name, {"1", "2", "3", "4"}},   // A.jpg = a.jpg: stored order
                        Case{CandidateSort::Size, {"4", "1", "2", "3"}},   // sizeless with the zero sizes
                        Case{CandidateSort::Type, {"1", "3", "2", "4"}},
                        Case{CandidateSort::Confidence, {"2", "4", "3", "1"}},
                        Case{CandidateSort::Modified, {"3", "2", "1", "4"}},  // undated last, stored order
                        Case{CandidateSort::Path, {"2", "4", "3", "1"}}}) {
    EXPECT_EQ(listed(set, {}, c.sort), c.expect) << candidate_sort_name(c.sort);
    EXPECT_EQ(ids(query_candidates_plain(set, {}, {}, c.sort)), c.expect) << candidate_sort_name(c.sort);
  }
}

TEST(ResultsQuery, DuplicateAndDamageSets) {
  const std::vector<RecoveryCandidate> set = {make({.id = "a"}), make({.id = "b"}), make({.id = "c"})};
  const FilterSets none;
  const FilterSets sets{std::make_shared<const CandidateIdSet>(CandidateIdSet{"b"}),
                        std::make_shared<const CandidateIdSet>(CandidateIdSet{"c"})};
  // These pointers lead to empty sets, whereas those in none are null. Both must make the "only"
  // filters match nothing rather than fall back to the full list.
  const FilterSets empty{std::make_shared<const CandidateIdSet>(), std::make_shared<const CandidateIdSet>()};
  using V = std::vector<std::string>;
  EXPECT_EQ(listed(set, {.hide_duplicates = true}, CandidateSort::Name, sets), (V{"a", "c"}));
  EXPECT_EQ(listed(set, {.duplicates_only = true}, CandidateSort::Name, sets), (V{"b"}));
  EXPECT_EQ(listed(set, {.duplicates_only = true}, CandidateSort::Name, none), V{});
  EXPECT_EQ(listed(set, {.duplicates_only = true}, CandidateSort::Name, empty), V{});
  EXPECT_EQ(listed(set, {.damaged_only = true}, CandidateSort::Name, sets), (V{"c"}));
  EXPECT_EQ(listed(set, {.damaged_only = true}, CandidateSort::Name, none), V{});
  EXPECT_EQ(listed(set, {.damaged_only = true}, CandidateSort::Name, empty), V{});
}

TEST(ResultsQuery, ListedWithoutInlineData) {
  auto c = make({.id = "i"});
  c.inline_data = std::vector<uint8_t>{1, 2, 3};
  const std::vector<RecoveryCandidate> set = {c};
  CandidateIndex index;
  const auto page = list_candidates_page(index, {set, 1, std::nullopt}, {}, 0, 10, {}, CandidateSort::Name);
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_FALSE(page.items[0].inline_data.has_value());
}

// The indexes must give exactly what filtering and sorting the current set gives, while a
// scan appends and merges replace entries, with and without the replacement log.
TEST(ResultsQuery, IndexFollowsAGrowingSet) {
  const std::vector<CandidateFilter> filters = {
      {},
      {.query = "jpg"},
      {.query = "ä"},
      {.min_size = 1, .hide_low_value = true},
      {.path_prefix = "Users/Demo"},
      {.deleted_only = true, .no_path = true},
      {.min_confidence = Confidence::Medium, .modified_after = 1'602'000'000},
      {.hide_duplicates = true},
      {.category = "image", .damaged_only = true},
  };
  for (bool track : {true, false}) {
    test::TestSet set;
    set.track = track;
    CandidateIndex index;
    // Six rounds of 150 use up exactly these 900 entries, so more rounds need a larger pool.
    const auto pool = test::generated(900, 7);
    const FilterSets sets{std::make_shared<const CandidateIdSet>(CandidateIdSet{"c3", "c10", "c400", "c899"}),
                          std::make_shared<const CandidateIdSet>(CandidateIdSet{"c5", "c77", "c401"})};
    size_t next = 0;
    const CandidateFilter paged = {.query = "a", .hide_duplicates = true, .path_prefix = "Users"};
    for (size_t round = 0; round < 6; ++round) {
      // Runs before the set changes, so that the index has already answered this filter when
      // entries are added and replaced. In round 0 the set is still empty.
      list_candidates_page(index, set.view(), sets, 0, 10, paged, CandidateSort::Size);
      for (int i = 0; i < 150; ++i) set.add(pool[next++]);
      // A merge replaces an earlier entry: new name, path, size and id.
      set.replace(round * 7, pool[(round * 131) % 900]);
      // In round 5 this puts pool[85] at position 26, and the call above puts pool[655] at 35.
      // Both were added earlier, so the set also comes to hold repeated entries.
      set.replace(round * 5 + 1, pool[(round * 17) % 900]);
      // The same filter paging on sees exactly the grown set.
      const auto again = list_candidates_page(index, set.view(), sets, 0, 1000, paged, CandidateSort::Size);
      // The set never exceeds 900 entries, below the limit of 1,000, so one page holds the whole
      // result and total must equal its size.
      ASSERT_EQ(ids(again.items), ids(query_candidates_plain(set.candidates, sets, paged, CandidateSort::Size)));
      ASSERT_EQ(again.total, again.items.size());
      for (const auto& f : filters) {
        for (size_t s = 0; s < kCandidateSortCount; ++s) {
          // The cast relies on the enumerators running from 0 to kCandidateSortCount - 1 without
          // gaps.
          const auto sort = static_cast<CandidateSort>(s);
          const auto want = ids(query_candidates_plain(set.candidates, sets, f, sort));
          const auto page = list_candidates_page(index, set.view(), sets, 3, 50, f, sort);
          ASSERT_EQ(page.total, want.size()) << round << " " << s;
          // Both ends are clamped for short results: with 2 matches the window is 2 to 2 and
          // empty, with 10 it is 3 to 10 and has 7 ids.
          const size_t from = std::min<size_t>(3, want.size()), to = std::min<size_t>(53, want.size());
          const auto cut = std::span(want).subspan(from, to - from);
          std::vector<std::string> window(cut.begin(), cut.end());
          ASSERT_EQ(ids(page.items), window) << "track " << track << " round " << round << " sort " << s;
        }
      }
    }
    EXPECT_GT(index.memory_bytes(), 0u);
  }
}

// A first sync this large lowers the texts in parallel slices, and a set this large is
// tested against a new filter in parallel slices too; the slices must join up.
TEST(ResultsQuery, LargeFirstBuildMatchesThePlainListing) {
  const auto set = test::generated(270'000, 5);
  CandidateIndex index;
  const CandidateSetView view{set, 1, std::nullopt};
  for (const CandidateFilter& f : std::vector<CandidateFilter>{{.query = "pfel"}, {.path_prefix = "Users/Demo"}}) {
    for (CandidateSort sort : {CandidateSort::Name, CandidateSort::Path}) {
      const auto want = ids(query_candidates_plain(set, {}, f, sort));
      const auto page = list_candidates_page(index, view, {}, 1000, 100, f, sort);
      ASSERT_EQ(page.total, want.size());
      // The expected window is cut without clamping, so each filter must match at least 1,100
      // generated entries.
      ASSERT_EQ(ids(page.items), std::vector<std::string>(want.begin() + 1000, want.begin() + 1100));
    }
  }
}

TEST(ResultsQuery, SortNames) {
  EXPECT_EQ(candidate_sort_from_name("modified"), CandidateSort::Modified);
  // Names are matched with case, and an unknown one gives no value instead of a default order.
  EXPECT_FALSE(candidate_sort_from_name("Name").has_value());
}

}  // namespace
}  // namespace vl::app::results
