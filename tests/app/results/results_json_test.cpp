/*
 * Pins the JSON text that the result writers produce, so that key order, zero values and empty
 * arrays count as much as the data. Most checks fill a struct, run its writer through one small
 * capture helper and compare the whole string. Candidate records are longer, so they are matched
 * by their opening or parsed and checked by key.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/results/results_fixtures.h"
#include "app/results/results_json.h"

namespace vl::app::results {
namespace {

template <typename F>
std::string text(F&& write) {
  // The writer is fresh for each call and is emptied only after the callback returns, so checks
  // share no state.
  json::Writer w;
  write(w);
  return w.take();
}

TEST(ResultsJson, RepliesInThePagesKeyOrder) {
  ResultSummary s;
  s.total = 1;
  s.by_category = {{"image", 1, 5}};
  EXPECT_EQ(text([&](auto& w) { write_result_summary(w, s); }),
            R"({"total":1,"bytes":0,"byCategory":[{"key":"image","count":1,"bytes":5}],"byConfidence":[],)"
            R"("deleted":0,"existing":0,"withPath":0,"carved":0,"timeline":[],"undated":0})");
  // The key is left out while the optional is unset; once set it comes last, even with zero
  // counts.
  s.duplicate_extra = SummaryBucket{"duplicates", 0, 0};
  EXPECT_TRUE(text([&](auto& w) { write_result_summary(w, s); })
                  .ends_with(R"("undated":0,"duplicateExtra":{"key":"duplicates","count":0,"bytes":0}})"));

  DuplicateAnalysis a;
  a.groups = 1;
  // The extras must keep the order given, c10 before c2.
  a.top_groups = {{"jpg", "k", {"c10", "c2"}, 10}};
  EXPECT_EQ(text([&](auto& w) { write_duplicate_report(w, a); }),
            R"({"groups":1,"extraCount":0,"extraBytes":0,"examined":0,"skipped":0,"capped":false,)"
            R"("topGroups":[{"size":10,"fileType":"jpg","keep":"k","extras":["c10","c2"]}]})");

  // The byte FF is not valid UTF-8 and must come out as U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(text([&](auto& w) { write_damage_summary(w, DamageSummary{1, 1, 1, {{"i", "n\xff", 3, 1}}}); }),
            "{\"unreadableBytes\":1,\"affectedCount\":1,\"affectedBytes\":1,\"top\":[{\"id\":\"i\",\"name\":\"n\xEF\xBF\xBD\","
            "\"size\":3,\"damagedBytes\":1}]}");
  EXPECT_EQ(text([&](auto& w) { write_folder_entries(w, {{"/a", 1, 2}}); }), R"([{"path":"/a","count":1,"bytes":2}])");
  EXPECT_EQ(text([&](auto& w) { write_hex_view(w, HexView{0, 0, 9, {}}); }),
            R"({"offset":0,"length":0,"total":9,"lines":[]})");
  EXPECT_EQ(text([&](auto& w) { write_preview_payload(w, PreviewPayload{"text/plain", "YQ==", true, "preview_truncated"}); }),
            R"({"mime":"text/plain","base64":"YQ==","truncated":true,"note":"preview_truncated"})");
  const auto page = text([&](auto& w) { write_candidate_page(w, CandidatePage{7, {test::make({.id = "x"})}}); });
  EXPECT_TRUE(page.starts_with(R"({"total":7,"items":[{"candidate_id":"x")")) << page;
}

// A listed candidate tells where it stands in the content check; one outside it says nothing,
// and the compact and pretty writers give the same record.
TEST(ResultsJson, ListedCandidatesCarryTheirContentCheckState) {
  CandidatePage page{3, {test::make({.id = "a"}), test::make({.id = "b"}), test::make({.id = "c"})}, {}};
  // States pair with items by index, so b gets None.
  page.checks = {ContentCheckState::Pending, ContentCheckState::None, ContentCheckState::Checked};
  const auto compact = nlohmann::json::parse(text([&](auto& w) { write_candidate_page(w, page); }));
  json::Writer pretty(json::Style::Pretty);
  write_candidate_page(pretty, page);
  // Comparing parsed values ignores whitespace.
  EXPECT_EQ(nlohmann::json::parse(pretty.take()), compact);
  const auto& items = compact.at("items");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].at("content_check"), "pending");
  // None drops the key instead of writing a value for it.
  EXPECT_FALSE(items[1].contains("content_check"));
  EXPECT_EQ(items[2].at("content_check"), "checked");
  EXPECT_EQ(items[2].at("candidate_id"), "c");
}

}  // namespace
}  // namespace vl::app::results
