/*
 * Checks the JSON forms of candidates, scan summaries, enum names and errors in both directions.
 * Most candidate tests start from the text of one bare candidate, edit a member in it and read the
 * result back, expecting either an equal candidate or an exact refusal. The tests also hold the
 * object form against the array form, and the one-piece writer against the field-by-field one.
 * Lengths and columns in the expectations are counted from the texts written here, so a changed
 * member name or order shifts them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/json/error_json.h"
#include "domain/json/file_kind_json.h"
#include "domain/json/records_json.h"
#include "domain/json/writer.h"

namespace vl::json {
namespace {

// Base text for edited() and for the fixed columns in the refusals, which move if a value here
// changes its length. Clearing the sources makes that member print as an empty array.
RecoveryCandidate bare() {
  RecoveryCandidate c = new_candidate("carve:7", "native.carve", FileKind::Png, DiscoveryMethod::SignatureCarving);
  c.sources.clear();
  return c;
}

std::string text_of(const RecoveryCandidate& c) {
  Writer w;
  write_recovery_candidate(w, c);
  return w.take();
}

// Reads a candidate; "ok" or the refusal.
std::string read_text(std::string_view text, RecoveryCandidate* out = nullptr) {
  Reader r(text);
  RecoveryCandidate c;
  // A record can end before the text does, so finish() has to agree as well. The caller's
  // candidate is assigned only after both succeed.
  if (!read_recovery_candidate(r, c) || !r.finish()) return r.error();
  if (out != nullptr) *out = c;
  return "ok";
}

// The bare candidate's text with `from` replaced by `to`.
std::string edited(std::string_view from, std::string_view to) {
  std::string t = text_of(bare());
  // Only the first match is replaced, so callers pass the member name along with the value. A miss
  // fails the test, and the check below then keeps replace from throwing on npos.
  const size_t at = t.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) t.replace(at, from.size(), to);
  return t;
}

TEST(JsonCandidateTest, AbsentValuesAreNullOrLeftOut) {
  // Absent path, name, size and times are written as null, while inline_data, staged_path,
  // head_hash and suggested_name are left out. That makes 19 of the 23 members.
  EXPECT_EQ(text_of(bare()),
            R"({"candidate_id":"carve:7","source_target_id":"","original_path":null,"original_name":null,)"
            R"("detected_type":"png","size_estimate":null,"source_extents":[],)"
            R"("discovery_method":"SignatureCarving","engine_id":"native.carve","confidence":"Unknown",)"
            R"("confidence_reasons":[],"integrity_status":"NotChecked","preview_available":false,)"
            R"("warnings":[],"is_deleted":true,"modified":null,"created":null,"partition_offset":0,)"
            R"("sources":[]})");
  RecoveryCandidate back;
  ASSERT_EQ(read_text(text_of(bare()), &back), "ok");
  EXPECT_EQ(back, bare());
  // Without "sources" and "partition_offset": their defaults.
  ASSERT_EQ(read_text(edited(R"(,"partition_offset":0,"sources":[])", ""), &back), "ok");
  EXPECT_EQ(back, bare());
}

TEST(JsonCandidateTest, FullCandidateRoundTrips) {
  RecoveryCandidate c = new_candidate("ntfs:5:42", "native.ntfs", FileKind::Jpeg, DiscoveryMethod::FilesystemMetadata);
  c.source_target_id = "disk";
  // The quotes, the backslash and the tab all need an escape in JSON, so the path proves writing
  // and reading of escapes together.
  c.original_path = "/a/\"b\"\\c\td.jpg";
  c.original_name = "d.jpg";
  // 2^64 - 1 has no exact double, so a path through floating point would change it.
  c.size_estimate = UINT64_MAX;
  c.source_extents = {{4096, 512, false}, {0, 1024, true}};
  c.inline_data = std::vector<uint8_t>{0, 255};
  c.staged_path = "/staging/x";
  c.confidence = Confidence::High;
  c.confidence_reasons = {"lfn_checksum_matched"};
  c.integrity_status = IntegrityStatus::PartiallyValid;
  c.preview_available = true;
  c.warnings = {"from_lost_partition", "read_errors:3"};
  c.is_deleted = false;
  c.modified = -86400;
  c.created = INT64_MIN;
  c.partition_offset = 1048576;
  c.sources.push_back({"native.carve", DiscoveryMethod::SignatureCarving, "carve:1"});
  c.head_hash = "ab";
  c.suggested_name = "Holiday.jpg";
  const std::string text = text_of(c);
  // Set optional members do appear, with the bytes as an array of numbers and not as a string.
  EXPECT_NE(text.find(R"("inline_data":[0,255],"staged_path":"/staging/x")"), std::string::npos);
  EXPECT_NE(text.find(R"("modified":-86400)"), std::string::npos);
  RecoveryCandidate back;
  ASSERT_EQ(read_text(text, &back), "ok");
  EXPECT_EQ(back, c);
  // A present but empty byte buffer stays present.
  c.inline_data = std::vector<uint8_t>{};
  ASSERT_EQ(read_text(text_of(c), &back), "ok");
  EXPECT_EQ(back, c);
  // Shows that the empty buffer is written as an empty array; left out, it would read back as
  // absent.
  EXPECT_NE(text_of(back).find(R"("inline_data":[])"), std::string::npos);
}

// A compact writer gets the record in one piece, written into room reserved for it; it is
// the same text as the record written field by field, also when every byte of every text
// needs the longest escape.
TEST(JsonCandidateTest, OnePieceRecordIsTheFieldByFieldRecord) {
  std::vector<RecoveryCandidate> table;
  table.push_back(bare());
  RecoveryCandidate typical = new_candidate("ext:0:123", "native.ext", FileKind::Txt, DiscoveryMethod::FilesystemMetadata);
  typical.source_target_id = "image:969ca593254a6261";
  typical.original_path = "/D000/F110.txt";
  typical.original_name = "F110.txt";
  typical.size_estimate = 23;
  typical.source_extents = {{53825536, 23, false}};
  typical.confidence_reasons = {"file_in_use", "ext.extent_tree"};
  typical.modified = 1797537432;
  typical.created = 1797537444;
  table.push_back(typical);
  // Byte 0x01 has no short escape and takes six characters, so each of these texts grows from 37
  // to 222.
  const std::string controls(37, '\x01');
  // 0xff cannot occur in UTF-8 and the reader refuses it raw, so the writer has to put something
  // valid in its place for the text to read back.
  const std::string invalid(33, '\xff');
  RecoveryCandidate worst = new_candidate(controls, controls, FileKind::Unknown, DiscoveryMethod::EngineAdapter);
  worst.source_target_id = invalid;
  worst.original_path = controls + "\"\\" + invalid;
  // Valid two-byte and three-byte characters, set among fields full of escapes and invalid bytes.
  worst.original_name = "caf\xc3\xa9 \xe2\x82\xac";
  worst.size_estimate = UINT64_MAX;
  worst.source_extents = {{UINT64_MAX, UINT64_MAX, true}, {0, 0, false}, {1, 2, true}};
  // 255 has three digits, the longest a byte value can be in text.
  worst.inline_data = std::vector<uint8_t>(300, 255);
  worst.staged_path = controls;
  worst.confidence_reasons = {controls, "", invalid};
  // Built from a count, because the literal "\0" would give an empty string.
  worst.warnings = {std::string(1, '\0'), controls};
  // With its sign INT64_MIN takes 20 characters, as many as the digits of UINT64_MAX.
  worst.modified = INT64_MIN;
  worst.created = -1;
  worst.partition_offset = UINT64_MAX;
  worst.sources.push_back({controls, DiscoveryMethod::SignatureCarving, invalid});
  worst.head_hash = controls;
  worst.suggested_name = invalid;
  table.push_back(worst);
  RecoveryCandidate empty_data = typical;
  empty_data.inline_data = std::vector<uint8_t>{};
  table.push_back(empty_data);
  for (const RecoveryCandidate& c : table) {
    Writer one_piece, by_fields;
    write_recovery_candidate(one_piece, c);
    write_recovery_candidate_by_fields(by_fields, c);
    EXPECT_EQ(one_piece.text(), by_fields.text());
    RecoveryCandidate back;
    // Only acceptance is checked. The invalid bytes in the worst candidate cannot come back as
    // they were, so comparing the candidates would fail for it.
    ASSERT_EQ(read_text(one_piece.text(), &back), "ok");
  }
}

TEST(JsonCandidateTest, Refusals) {
  const std::string full = text_of(bare());
  // The text is a single line of ASCII, so its size is also the column of the closing brace, where
  // a missing field is reported. Taking out the 14 characters of ,"warnings":[] moves the brace to
  // end - 14, and the candidate_id member with its comma takes 25.
  const size_t end = full.size();
  const std::string col = " at line 1 column ";
  struct Case {
    std::string text;
    std::string message;
  };
  // The confidence value starts at column 232, so "high" ends at 237. With "Low" there instead,
  // the second confidence key ends at 249, where the duplicate is refused. An object in place of
  // an enum name must hold exactly one member, and its value must be null. Rows without a column
  // leave the position unchecked.
  const Case cases[] = {
      {edited(R"(,"warnings":[])", ""), "missing field `warnings`" + col + std::to_string(end - 14)},
      {edited(R"("candidate_id":"carve:7",)", ""), "missing field `candidate_id`" + col + std::to_string(end - 25)},
      {edited(R"("confidence":"Unknown")", R"("confidence":"Low","confidence":"Low")"),
       "duplicate field `confidence`" + col + "249"},
      {edited(R"("original_path":null)", R"("original_path":null,"original_path":null)"),
       "duplicate field `original_path`"},
      {edited(R"("confidence":"Unknown")", R"("confidence":"high")"),
       "unknown variant `high`, expected one of `Unknown`, `Low`, `Medium`, `High`" + col + "237"},
      {edited(R"("confidence":"Unknown")", R"("confidence":3)"),
       "invalid type: integer `3`, expected variant identifier"},
      {edited(R"("confidence":"Unknown")", R"("confidence":{"High":1})"),
       "invalid type: integer `1`, expected unit"},
      {edited(R"("confidence":"Unknown")", R"("confidence":{})"),
       "invalid value: map, expected map with a single key"},
      {edited(R"("confidence":"Unknown")", R"("confidence":{"High":null,"Low":null})"),
       "invalid value: map, expected map with a single key"},
      {edited(R"("size_estimate":null)", R"("size_estimate":-1)"), "invalid value: integer `-1`, expected u64"},
      {edited(R"("size_estimate":null)", R"("size_estimate":1.0)"), "invalid type: floating point `1.0`"},
      {edited(R"("size_estimate":null)", R"("size_estimate":1e3)"), "invalid type: floating point `1000.0`"},
      {edited(R"("size_estimate":null)", R"("size_estimate":"123")"), "invalid type: string \"123\""},
      {edited(R"("sources":[])", R"("inline_data":[256])"), "invalid value: integer `256`, expected u8"},
      {edited(R"("sources":[])", R"("inline_data":[-1])"), "invalid value: integer `-1`, expected u8"},
      {edited(R"("warnings":[])", R"("warnings":null)"), "invalid type: null, expected a sequence"},
      {edited(R"("is_deleted":true)", R"("is_deleted":1)"), "invalid type: integer `1`, expected a boolean"},
      {edited(R"("detected_type":"png")", R"("detected_type":"Jpeg")"), "unknown variant `Jpeg`, expected one of `jpeg`, `png`, `gif`,"},
      {edited(R"("detected_type":"png")", R"("detected_type":7)"), "invalid type: integer `7`, expected variant identifier"},
      {edited(R"("source_extents":[])", R"("source_extents":[[4096]])"),
       "invalid length 1, expected struct Extent with 3 elements"},
      {edited(R"("source_extents":[])", R"("source_extents":[{"length":1}])"), "missing field `source_offset`"},
      {edited(R"("source_extents":[])", R"("source_extents":[1])"),
       "invalid type: integer `1`, expected struct Extent"},
      {edited(R"("sources":[])", R"("sources":[{"engine_id":"x","method":"Nope","native_ref":""}])"),
       "unknown variant `Nope`, expected one of `FilesystemMetadata`, `SignatureCarving`, `EngineAdapter`"},
      {"[]", "invalid length 0, expected struct RecoveryCandidate with 23 elements"},
      {"null", "invalid type: null, expected struct RecoveryCandidate at line 1 column 4"},
  };
  for (const auto& c : cases) {
    const std::string got = read_text(c.text);
    // Cutting the refusal to the length of the expected message lets a row give only its
    // beginning.
    EXPECT_EQ(got.substr(0, c.message.size()), c.message) << c.text;
  }
  // The missing-field refusal names the first missing field in declared order.
  std::string neither = edited(R"("candidate_id":"carve:7",)", "");
  // 27 is the length of the engine_id member with its comma, so the text stays well-formed with
  // both members gone.
  neither.replace(neither.find(R"("engine_id":"native.carve",)"), 27, "");
  EXPECT_EQ(read_text(neither).substr(0, 28), "missing field `candidate_id`");
}

TEST(JsonCandidateTest, UnknownMembersAnywhereAreSkipped) {
  RecoveryCandidate back;
  for (const char* at : {R"("candidate_id")", R"("warnings")", R"("sources")"}) {
    std::string t = text_of(bare());
    // The unknown member goes in front of the first, a middle and the last member in turn. Its
    // value nests an array in an object, so skipping has to find the right closing brace to carry
    // on.
    t.insert(t.find(at), R"("extra":{"a":[1,2]},)");
    ASSERT_EQ(read_text(t, &back), "ok") << t;
    EXPECT_EQ(back, bare());
  }
  // An enum value may also be an object with the name as its key and null as its value.
  ASSERT_EQ(read_text(edited(R"("confidence":"Unknown")", R"("confidence":{"High":null})"), &back), "ok");
  EXPECT_EQ(back.confidence, Confidence::High);
  ASSERT_EQ(read_text(edited(R"("detected_type":"png")", R"("detected_type":{"gif":null})"), &back), "ok");
  EXPECT_EQ(back.detected_type, FileKind::Gif);
}

TEST(JsonCandidateTest, ArrayForm) {
  // 19 values: positions 19 to 22 take their defaults.
  const std::string nineteen =
      R"(["id","src",null,"n","jpeg",10,[[4096,512]],null,null,"SignatureCarving","native.carve",)"
      R"("Low",[],"Validated",true,[],true,null,5])";
  RecoveryCandidate c;
  // Array positions count from 0 and include the members that the object form leaves out: the
  // nulls at 7 and 8 stand for inline_data and staged_path.
  ASSERT_EQ(read_text(nineteen, &c), "ok");
  EXPECT_EQ(c.candidate_id, "id");
  EXPECT_EQ(c.original_name, "n");
  // The extent was given as two of its three values, and the last one takes its default, false.
  EXPECT_EQ(c.source_extents, (std::vector<Extent>{{4096, 512, false}}));
  EXPECT_EQ(c.created, 5);
  EXPECT_EQ(c.partition_offset, 0u);
  EXPECT_TRUE(c.sources.empty());
  // Seven values are given, but positions 7 and 8 may be absent. The length error therefore names
  // 9, the first position after them that has to be there.
  EXPECT_EQ(read_text(R"(["id","src",null,"n","jpeg",10,[]])"),
            "invalid length 9, expected struct RecoveryCandidate with 23 elements at line 1 column 34");
  std::string twenty_four = nineteen;
  // Removes the closing bracket so that five values can be added. That makes 24, one more than the
  // 23 fields, and the last one is refused.
  twenty_four.pop_back();
  twenty_four += R"(,0,[],null,null,null])";
  EXPECT_EQ(read_text(twenty_four).substr(0, 19), "trailing characters");
}

TEST(JsonSummaryTest, FormsAndRefusals) {
  ScanSummary s{"native.meta", 2, 4096, 1, 30, false, {"max_candidates_reached"}, true};
  Writer w;
  write_scan_summary(w, s);
  const std::string text = w.take();
  EXPECT_EQ(text,
            R"({"engine_id":"native.meta","candidates_found":2,"bytes_scanned":4096,"read_errors":1,)"
            R"("elapsed_ms":30,"cancelled":false,"warnings":["max_candidates_reached"],"unstable_device":true})");
  auto read = [](std::string_view t, ScanSummary* out = nullptr) {
    Reader r(t);
    ScanSummary v;
    if (!read_scan_summary(r, v) || !r.finish()) return r.error();
    if (out != nullptr) *out = v;
    // The explicit std::string keeps the lambda's return type the same in both branches; a bare
    // literal would be deduced as a pointer and not compile.
    return std::string("ok");
  };
  ScanSummary back;
  ASSERT_EQ(read(text, &back), "ok");
  EXPECT_EQ(back, s);
  EXPECT_EQ(read(R"(["e",1,2,3,4,false,[],true])", &back), "ok");
  // unstable_device has no default, so seven values are too few here, unlike the candidate's last
  // four positions. The object form below refuses its absence too.
  EXPECT_EQ(read(R"(["e",1,2,3,4,false,[]])"),
            "invalid length 7, expected struct ScanSummary with 8 elements at line 1 column 22");
  std::string no_unstable = text;
  // The counts given to replace are the lengths of the texts searched for, 23 here and 17 for the
  // cancelled member below.
  no_unstable.replace(no_unstable.find(R"(,"unstable_device":true)"), 23, "");
  EXPECT_EQ(read(no_unstable).substr(0, 31), "missing field `unstable_device`");
  std::string zero = text;
  zero.replace(zero.find(R"("cancelled":false)"), 17, R"("cancelled":0)");
  EXPECT_EQ(read(zero).substr(0, 45), "invalid type: integer `0`, expected a boolean");
}

TEST(JsonEnumTest, NamesAndLookups) {
  EXPECT_EQ(*confidence_from_name("Medium"), Confidence::Medium);
  // Names match by exact case, and the refusal lists the accepted ones.
  EXPECT_EQ(confidence_from_name("medium").error().message,
            "unknown variant `medium`, expected one of `Unknown`, `Low`, `Medium`, `High`");
  EXPECT_EQ(*integrity_status_from_name("Invalid"), IntegrityStatus::Invalid);
  EXPECT_FALSE(integrity_status_from_name("Valid"));
}

TEST(JsonFileKindTest, EveryNameReadsBackAndUnknownListsAll) {
  for (FileKind k : all_file_kinds()) {
    std::string text = "\"";
    text += file_kind_name(k);
    text += '"';
    Reader r(text);
    FileKind back = FileKind::Unknown;
    ASSERT_TRUE(deserialize_file_kind(r, back)) << r.error();
    EXPECT_EQ(back, k);
  }
  const std::string msg = unknown_file_kind_error("Jpeg");
  EXPECT_EQ(msg.substr(0, 60), "unknown variant `Jpeg`, expected one of `jpeg`, `png`, `gif`");
  EXPECT_EQ(msg.substr(msg.size() - 25), "`vhdx`, `vmdk`, `unknown`");
  size_t ticks = 0;
  for (char ch : msg) ticks += ch == '`';
  // Names stand between two backticks each: the refused one plus one for each kind gives 2 *
  // (kFileKindCount + 1). A kind missing from the list would lower the count.
  EXPECT_EQ(ticks, 2u * (kFileKindCount + 1));
  EXPECT_FALSE(file_kind_from_json_name("JPEG"));
  // The JSON name starts with a digit, which a C++ enumerator cannot, so the two spellings differ.
  EXPECT_EQ(file_kind_from_json_name("3gp"), FileKind::ThreeGp);
}

TEST(JsonErrorTest, DomainErrorAndEngineFailures) {
  Writer w;
  write_domain_error(w, DomainError(ErrorKind::Internal, ""));
  EXPECT_EQ(w.take(), R"({"code":"INTERNAL","detail":""})");
  const std::vector<EngineFailure> failures = {
      {"native.meta", DomainError(ErrorKind::SourceReadError, "short read")},
      {"adapter.photorec", DomainError(ErrorKind::EngineUnavailable, "engine panicked (isolated)")}};
  Writer rec;
  // write_engine_failure adds one member to an object that the caller has opened and has to close.
  rec.begin_object();
  write_engine_failure(rec, failures);
  rec.end_object();
  // Each failure is a pair of engine id and error. The second raw string needs its x delimiter
  // because a parenthesis followed by a quote occurs inside the text and would end a plain one.
  const std::string expected =
      R"({"engine_failures":[["native.meta",{"code":"SOURCE_READ_ERROR","detail":"short read"}],)"
      R"x(["adapter.photorec",{"code":"ENGINE_UNAVAILABLE","detail":"engine panicked (isolated)"}]]})x";
  EXPECT_EQ(rec.take(), expected);
  Writer none;
  none.begin_object();
  // With no failures the member is still written, as an empty array.
  write_engine_failure(none, {});
  none.end_object();
  EXPECT_EQ(none.take(), R"({"engine_failures":[]})");
}

}  // namespace
}  // namespace vl::json
