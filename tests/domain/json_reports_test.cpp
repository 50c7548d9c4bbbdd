/*
 * Pins the exact JSON that report structures are written as, and the messages given when a list of
 * selected items is refused. Some functions build a nlohmann document, whose keys are printed in
 * byte order by to_compact or to_pretty; others stream through a Writer, where keys keep the order
 * of the calls. Each test builds its own values and compares text or parsed documents, so no state
 * passes between tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "domain/json/reader.h"
#include "domain/json/report_json.h"
#include "domain/json/writer.h"

namespace vl::json {
namespace {

// Stops when next_member returns false or sets done, so a read that ends early gives a shorter
// list and the callers' checks of the names or their count fail.
std::vector<std::string> keys_of(const nlohmann::json& object) {
  std::vector<std::string> keys;
  // Key order as written, read back from the text (not from nlohmann's own ordering).
  const std::string text = to_compact(object);
  Reader r(text);
  std::string_view key;
  bool done = false;
  r.begin_object();
  while (r.next_member(key, done) && !done) {
    keys.emplace_back(key);
    r.skip_value();
  }
  return keys;
}

TEST(JsonJobReportTest, SurfaceReport) {
  EXPECT_EQ(to_compact(write_surface_report(std::nullopt)), "null");
  SurfaceReport s;
  s.engine_id = "surface";
  s.media = SurfaceMedia::Ssd;
  s.buckets.error = 3;
  s.heatmap = {6, kHeatmapNotRead};
  s.slow_regions = {{4096, 8192, 2, 40000, 12.0}};
  // JSON has no NaN, so this factor is expected as null, while the finite 12.0 above stays a
  // number.
  s.ssd_slow_read_regions = {{0, 512, 1, 9, std::nan("")}};
  s.unreadable = {{512, 1024}};
  const nlohmann::json v = write_surface_report(s);
  // The extra parentheses are needed because the preprocessor does not treat braces as grouping:
  // without them the commas in the list would split the macro's arguments.
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{
                            "abort_reason", "abort_recommended", "block_size", "blocks_read", "blocks_total",
                            "buckets", "bytes_read", "cancelled", "elapsed_ms", "engine_id", "heatmap",
                            "max_latency_us", "media", "median_latency_us", "notes", "p99_latency_us",
                            "recommendations", "slow_regions", "source_bytes", "source_id",
                            "ssd_slow_read_regions", "stride", "time_limit_reached", "unreadable",
                            "unreadable_blocks"}));
  EXPECT_TRUE(v["abort_reason"].is_null());
  EXPECT_TRUE(v["median_latency_us"].is_null());
  EXPECT_TRUE(v["p99_latency_us"].is_null());
  EXPECT_TRUE(v["max_latency_us"].is_null());
  EXPECT_EQ(v["media"], "ssd");
  // Byte order places the names, not numeric order: lt_150ms comes before lt_20ms because '1'
  // sorts before '2', and lt_500ms before lt_50ms because '0' sorts before 'm'.
  EXPECT_EQ(to_compact(v["buckets"]),
            R"({"error":3,"ge_500ms":0,"lt_150ms":0,"lt_20ms":0,"lt_500ms":0,"lt_50ms":0,"lt_5ms":0})");
  EXPECT_EQ(to_compact(v["slow_regions"]),
            R"([{"blocks":2,"factor":12.0,"length":8192,"median_latency_us":40000,"offset":4096}])");
  EXPECT_EQ(to_compact(v["ssd_slow_read_regions"][0]["factor"]), "null");
  EXPECT_EQ(to_compact(v["unreadable"]), R"([{"length":1024,"offset":512}])");
  EXPECT_EQ(to_compact(v["heatmap"]), "[6,255]");

  nlohmann::json doc;
  write_slow_regions(doc, "slow_regions", {{0, 1, 1, 1, std::numeric_limits<double>::max()}});
  EXPECT_EQ(to_compact(doc["slow_regions"][0]["factor"]), "1.7976931348623157e+308");
  write_abort_reason(doc, SurfaceAbort::ErrorRate);
  EXPECT_EQ(doc["abort_reason"], "error_rate");
}

TEST(JsonJobReportTest, ImagingAdviceHistoryAndSmallForms) {
  EXPECT_EQ(to_compact(write_imaging_report(std::nullopt)), "null");
  // The fields are set by position, so the text below also checks their order: 100 must land in
  // bytesTotal, 90 in bytesCopied, 10 in bytesUnreadable and 4 in bytesReverse.
  ImagingReport m{"/img/disk.img", "/img/disk.img.map", 100, 90, 10, 4, true, std::nullopt};
  EXPECT_EQ(to_pretty(write_imaging_report(m)),
            "{\n  \"bytesCopied\": 90,\n  \"bytesReverse\": 4,\n  \"bytesTotal\": 100,\n"
            "  \"bytesUnreadable\": 10,\n  \"imagePath\": \"/img/disk.img\",\n"
            "  \"mapPath\": \"/img/disk.img.map\",\n  \"resumed\": true,\n  \"sha256\": null\n}");
  EXPECT_EQ(to_compact(write_recommendations({{"advice.backup_now", AdvicePriority::Critical, {"r1"}}})),
            R"([{"key":"advice.backup_now","priority":"critical","reasons":["r1"]}])");
  HistoryRow h;
  h.duration_seconds = -3;
  h.origin = "this_session";
  const nlohmann::json rows = write_history_row({h, HistoryRow{}});
  EXPECT_EQ(keys_of(rows[0]).size(), 15u);
  EXPECT_EQ(to_compact(rows[0]["duration_seconds"]), "-3");
  EXPECT_TRUE(rows[1]["duration_seconds"].is_null());
  EXPECT_TRUE(rows[1]["files_saved"].is_null());
  // A default-constructed nlohmann value is null, so a function that merely appended elements
  // would print null for an empty list instead of [].
  for (const nlohmann::json& empty :
       {write_recommendations({}), write_history_row({}), json_str_list({})})
    EXPECT_EQ(to_pretty(empty), "[]");
  EXPECT_EQ(to_pretty(write_count_map({})), "{}");
  EXPECT_EQ(to_compact(write_count_map({{"b", 2}, {"B", 1}, {"a", 3}})), R"({"B":1,"a":3,"b":2})");
  EXPECT_EQ(to_compact(json_str_list({"x", "y"})), R"(["x","y"])");
  EXPECT_EQ(to_compact(json_str_value("q\"")), R"("q\"")");
}

// Gives "ok" or the reader's error text, so one string comparison covers both outcomes. The items
// go into a local list first and reach out only after finish succeeds, which leaves out untouched
// on a refusal.
std::string read_items(std::string_view text, std::vector<SelectionItem>* out = nullptr) {
  Reader r(text);
  std::vector<SelectionItem> items;
  if (!read_selection_items(r, items) || !r.finish()) return r.error();
  if (out != nullptr) *out = items;
  return "ok";
}

TEST(JsonJobReportTest, SelectionItems) {
  std::vector<SelectionItem> items;
  // Mixes both accepted forms: objects, with keys in any order and the unknown x skipped, and an
  // array, whose five places are id, name, path, size and type.
  ASSERT_EQ(read_items(R"([{"type":"jpg","name":"a.jpg","id":"c1","x":[1]},["c2","b",null,null,"png"],)"
                       R"({"id":"c3","name":"c","path":"/p","size":5,"type":"txt"}])",
                       &items),
            "ok");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], (SelectionItem{"c1", "a.jpg", std::nullopt, std::nullopt, "jpg"}));
  EXPECT_EQ(items[1], (SelectionItem{"c2", "b", std::nullopt, std::nullopt, "png"}));
  EXPECT_EQ(items[2], (SelectionItem{"c3", "c", "/p", 5, "txt"}));
  struct Case {
    std::string text;
    std::string message;
  };
  // Columns count from 1. In the first case -1 fills columns 30 and 31 and the error is put at its
  // last character, 31. A missing field is noticed at the item's closing brace, column 22, and a
  // wrong container at its opening character.
  const Case cases[] = {
      {R"([{"id":"a","name":"b","size":-1,"type":"t"}])", "invalid value: integer `-1`, expected u64 at line 1 column 31"},
      {R"([{"id":"a","name":"b","size":1.5,"type":"t"}])",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 32"},
      {R"([{"id":"a","name":"b"}])", "missing field `type` at line 1 column 22"},
      {R"([["a","b",null,null]])", "invalid length 4, expected struct SelectionItem with 5 elements at line 1 column 20"},
      {R"([5])", "invalid type: integer `5`, expected struct SelectionItem at line 1 column 2"},
      {R"({"id":"a"})", "invalid type: map, expected a sequence at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_items(c.text), c.message) << c.text;
}

TEST(JsonReportEntryTest, EntriesEnginesAndCounts) {
  RecoveryCandidate cand = new_candidate("ntfs:1:2", "native.meta", FileKind::Jpeg, DiscoveryMethod::FilesystemMetadata);
  // The candidate already holds one source, so this makes two. discovery_texts gives one
  // engine:method string for each, in this order, and leaves out the id carve:9.
  cand.sources.push_back({"native.carve", DiscoveryMethod::SignatureCarving, "carve:9"});
  ReportEntry listed;
  listed.candidate_id = "ntfs:1:2";
  listed.name = "a.jpg";
  listed.detected_type = FileKind::Jpeg;
  listed.discovery = discovery_texts(cand);
  EXPECT_EQ(listed.discovery,
            (std::vector<std::string>{"native.meta:FilesystemMetadata", "native.carve:SignatureCarving"}));
  ReportEntry recovered = listed;
  recovered.detected_type = FileKind::Unknown;
  recovered.outcome = RecoveryOutcome::PartiallyRecovered;
  recovered.extraction_ok = true;
  recovered.validation = IntegrityStatus::PartiallyValid;
  recovered.validator = "jpeg";
  recovered.sha256 = "00ff";
  recovered.output_path = "/out/a.jpg";
  Writer listed_w;
  write_report_entry(listed_w, listed);
  // With no value, sha256 loses its key, while fields such as size and outcome stay as null; the
  // second text below shows sha256 once it is set.
  EXPECT_EQ(listed_w.take(),
            R"({"candidate_id":"ntfs:1:2","name":"a.jpg","original_path":null,"detected_type":"jpeg",)"
            R"("size":null,"discovery":["native.meta:FilesystemMetadata","native.carve:SignatureCarving"],)"
            R"("confidence":"Unknown","outcome":null,"extraction_ok":null,"validation":null,"validator":null,)"
            R"("output_path":null,"warnings":[]})");
  Writer w;
  write_report_entry(w, recovered);
  EXPECT_EQ(w.take(),
            R"({"candidate_id":"ntfs:1:2","name":"a.jpg","original_path":null,"detected_type":"unknown",)"
            R"("size":null,"discovery":["native.meta:FilesystemMetadata","native.carve:SignatureCarving"],)"
            R"("confidence":"Unknown","outcome":"PartiallyRecovered","extraction_ok":true,)"
            R"("validation":"PartiallyValid","validator":"jpeg","sha256":"00ff","output_path":"/out/a.jpg",)"
            R"("warnings":[]})");

  // The descriptors are written as bare elements, so the caller opens and closes the array.
  // Parsing the result before comparing makes the check independent of key order.
  Writer engines;
  engines.begin_array();
  write_engine_descriptor(engines, {"adapter.photorec", "7.2", false, EngineTrack::A, "GPL", {"not found"}});
  write_engine_descriptor(engines, {"native.meta", "1", true, static_cast<EngineTrack>(7), "MIT", {}});
  engines.end_array();
  const auto engine_list = nlohmann::json::parse(engines.take());
  EXPECT_EQ(engine_list[0], nlohmann::json::parse(R"({"available":false,"detail":["not found"],"engine_id":"adapter.photorec",)"
                                                  R"("license":"GPL","track":"A","version":"7.2"})"));
  EXPECT_EQ(engine_list[1]["track"], "C");
  nlohmann::json doc = nlohmann::json::object();

  write_candidates_by_method(doc, {{"EngineAdapter", 1}, {"FilesystemMetadata", 2}, {"SignatureCarving", 3}});
  EXPECT_EQ(to_compact(doc["candidates_by_method"]),
            R"([["EngineAdapter",1],["FilesystemMetadata",2],["SignatureCarving",3]])");
  // A second write replaces the earlier pairs with an empty array; it neither adds to them nor
  // leaves them in place.
  write_candidates_by_method(doc, {});
  EXPECT_EQ(to_compact(doc["candidates_by_method"]), "[]");

  std::vector<uint8_t> cells(1024, kHeatmapNotRead);
  cells[0] = 3;
  write_heatmap(doc, cells);
  EXPECT_EQ(doc["heatmap"].size(), 1024u);
  EXPECT_EQ(doc["heatmap"][0], 3);
  EXPECT_EQ(doc["heatmap"][1023], 255);
}

}  // namespace
}  // namespace vl::json
