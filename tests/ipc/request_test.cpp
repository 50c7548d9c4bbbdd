/*
 * Checks how a command's arguments are read into typed values, and the exact error text when they
 * cannot be. Field tables describe the requests; rows of JSON text are parsed, handed to
 * read_request or read_candidate_filter, and compared with success or with an expected reason.
 * Both readers take an object with named members or an array whose elements follow the declared
 * order, so the order of a field table is part of what is tested.
 */
#include <gtest/gtest.h>

#include <array>

#include "ipc/request.h"

namespace vl::ipc {
namespace {

// The order fixes the positions of the array form: ["j","c"] fills jobId and candidateId. Both
// numbers may be left out, but an explicit null is accepted for the Optional length and refused
// for the Defaulted offset.
constexpr std::array kCandFields{FieldSpec{"jobId"}, FieldSpec{"candidateId"},
                                 FieldSpec{"offset", FieldType::U64, Presence::Defaulted},
                                 FieldSpec{"length", FieldType::U64, Presence::Optional}};
const RequestType kCand{"CandReq", kCandFields};
constexpr std::array kListFields{FieldSpec{"ids", FieldType::TextList}};
const RequestType kList{"ListReq", kListFields};
constexpr std::array kPauseFields{FieldSpec{"jobId"}, FieldSpec{"paused", FieldType::Flag}};
const RequestType kPauseReq{"PauseReq", kPauseFields};

struct Case {
  const char* command;
  const RequestType* type;
  const char* args;  // nullptr: no argument object
  const char* reason;  // nullptr: reads
};

TEST(RequestReaderTest, ReadsObjectAndArrayFormsAndExplainsFailures) {
  // A missing req gives the same reason with no argument object, with other keys and with an array
  // in its place. Names are matched by case, so jobid leaves jobId missing. An array may stop
  // before fields that can be left out: two elements do for the four of kCand, while one is too
  // few for PathJobReq. 18446744073709551615 is 2^64-1, the largest u64, and still reads.
  const std::vector<Case> cases = {
      {"start_scan", &kPathReq, nullptr, "command start_scan missing required key req"},
      {"start_scan", &kPathReq, R"({"other":1})", "command start_scan missing required key req"},
      {"start_scan", &kPathReq, "[1]", "command start_scan missing required key req"},
      {"probe_target", &kPathReq, R"({"req":{"path":"/x","extra":[1]}})", nullptr},
      {"probe_target", &kPathReq, R"({"req":"/x"})", R"(invalid type: string "/x", expected struct PathReq)"},
      {"probe_target", &kPathReq, R"({"req":5})", "invalid type: integer `5`, expected struct PathReq"},
      {"cancel_job", &kJobReq, R"({"req":{"jobid":"a"}})", "missing field `jobId`"},
      {"cancel_job", &kJobReq, R"({"req":{"jobId":null}})", "invalid type: null, expected a string"},
      {"pause_job", &kPauseReq, R"({"req":{"jobId":"a"}})", "missing field `paused`"},
      {"pause_job", &kPauseReq, R"({"req":{"jobId":"a","paused":"yes"}})",
       R"(invalid type: string "yes", expected a boolean)"},
      {"damaged_files", &kPathJobReq, R"({"req":["j","/p"]})", nullptr},
      {"damaged_files", &kPathJobReq, R"({"req":["j"]})",
       "invalid length 1, expected struct PathJobReq with 2 elements"},
      {"cancel_job", &kJobReq, R"({"req":[]})", "invalid length 0, expected struct JobReq with 1 element"},
      {"hex_candidate", &kCand, R"({"req":{"jobId":"j","candidateId":"c"}})", nullptr},
      {"hex_candidate", &kCand, R"({"req":["j","c"]})", nullptr},
      {"hex_candidate", &kCand, R"({"req":{"jobId":"j","candidateId":"c","length":null}})", nullptr},
      {"hex_candidate", &kCand, R"({"req":{"jobId":"j","candidateId":"c","offset":null}})",
       "invalid type: null, expected u64"},
      {"hex_candidate", &kCand, R"({"req":{"jobId":"j","candidateId":"c","offset":-1}})",
       "invalid value: integer `-1`, expected u64"},
      {"hex_candidate", &kCand, R"({"req":{"jobId":"j","candidateId":"c","offset":1.5}})",
       "invalid type: floating point `1.5`, expected u64"},
      {"hex_candidate", &kCand, R"({"req":{"jobId":"j","candidateId":"c","offset":18446744073709551615}})", nullptr},
      {"list_x_cmd", &kList, R"({"req":{"ids":["a",true]}})", "invalid type: boolean `true`, expected a string"},
      {"list_x_cmd", &kList, R"({"req":{"ids":{}}})", "invalid type: map, expected a sequence"},
      {"cancel_job", &kJobReq, R"({"req":["a","b"]})", "invalid length 2, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    std::optional<nlohmann::json> args;
    if (c.args) args = nlohmann::json::parse(c.args);
    auto read = read_request(c.command, args ? &*args : nullptr, *c.type);
    if (c.reason == nullptr) {
      // gtest evaluates the streamed text only when the check fails, so error() is not asked of a
      // successful read.
      EXPECT_TRUE(read) << c.args << " " << read.error();
    } else {
      // ASSERT ends the test on an unexpected success, as the next line needs an error to compare.
      ASSERT_FALSE(read) << (c.args ? c.args : "no args");
      EXPECT_EQ(read.error(), std::string("invalid args `req` for command `") + c.command + "`: " + c.reason);
    }
  }
}

TEST(RequestReaderTest, AppliesDefaultsAndKeepsValues) {
  auto args = nlohmann::json::parse(R"({"req":{"candidateId":"c","jobId":"j"}})");
  auto read = read_request("hex_candidate", &args, kCand);
  ASSERT_TRUE(read);
  // Values come back in the order of kCandFields, not in that of the JSON keys, so index 0 is
  // jobId although candidateId is written first.
  EXPECT_EQ((*read)[0], "j");
  EXPECT_EQ((*read)[1], "c");
  // An explicit null for offset is refused, so a null here means that it was left out.
  EXPECT_TRUE((*read)[2].is_null());  // the caller's default applies
  EXPECT_TRUE((*read)[3].is_null());
}

TEST(CandidateFilterReaderTest, ReadsTheWireForms) {
  struct FilterCase {
    const char* json;
    const char* reason;  // nullptr: reads
  };
  // 9223372036854775808 is 2^63, one more than an i64 holds, while a negative time is accepted.
  // The unknown key deletedonly is skipped. A confidence is given by its exact name or by a map
  // with that name as its single key. An array shorter than the fifteen members reads, but sixteen
  // elements are refused even when all are null.
  const std::vector<FilterCase> cases = {
      {"{}", nullptr},
      {R"({"query":null,"types":null,"minSize":null,"damagedOnly":null})", nullptr},
      {R"({"minSize":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"minSize":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"modifiedAfter":-5})", nullptr},
      {R"({"modifiedBefore":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"types":["jpeg",5]})", "invalid type: integer `5`, expected a string"},
      {R"({"deletedonly":true})", nullptr},
      {R"({"minConfidence":"medium"})",
       "unknown variant `medium`, expected one of `Unknown`, `Low`, `Medium`, `High`"},
      {R"({"minConfidence":{"Medium":null}})", nullptr},
      {R"({"minConfidence":{"Medium":null,"Low":null}})", "invalid value: map, expected map with a single key"},
      {"[null,null,null,true]", nullptr},
      {"[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]",
       "invalid length 16, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct CandidateFilter"},
  };
  for (const auto& c : cases) {
    auto read = read_candidate_filter(nlohmann::json::parse(c.json));
    if (c.reason == nullptr)
      EXPECT_TRUE(read) << c.json << " " << read.error();
    else
      EXPECT_EQ(read ? std::string("read") : read.error(), c.reason) << c.json;
  }
  // All fifteen members are set, and the flags from noPath on alternate, so a value read into a
  // neighbouring flag shows.
  auto full = read_candidate_filter(nlohmann::json::parse(
      R"({"query":"a","types":["jpeg"],"category":"image","deletedOnly":true,"minConfidence":"Medium","minSize":1,
          "maxSize":2,"modifiedAfter":-3,"modifiedBefore":4,"pathPrefix":"/x","noPath":false,"hideDuplicates":true,
          "duplicatesOnly":false,"hideLowValue":true,"damagedOnly":false})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->query, "a");
  EXPECT_EQ(full->types, std::vector<std::string>{"jpeg"});
  EXPECT_EQ(full->category, "image");
  EXPECT_EQ(full->deleted_only, true);
  EXPECT_EQ(full->min_confidence, Confidence::Medium);
  EXPECT_EQ(full->min_size, 1u);
  EXPECT_EQ(full->max_size, 2u);
  EXPECT_EQ(full->modified_after, -3);
  EXPECT_EQ(full->modified_before, 4);
  EXPECT_EQ(full->path_prefix, "/x");
  EXPECT_EQ(full->no_path, false);
  EXPECT_EQ(full->hide_duplicates, true);
  EXPECT_EQ(full->duplicates_only, false);
  EXPECT_EQ(full->hide_low_value, true);
  EXPECT_EQ(full->damaged_only, false);
  // The positional form reads the same members.
  auto positional = read_candidate_filter(nlohmann::json::parse(
      R"(["a",["jpeg"],"image",true,"Medium",1,2,-3,4,"/x",false,true,false,true,false])"));
  ASSERT_TRUE(positional);
  // The members of full were checked one by one above, so a single comparison covers the
  // positional form.
  EXPECT_EQ(*positional, *full);
}

TEST(RequestReaderTest, SignedNonNegativeCountsAsUnsigned) {
  // Parsing text would store 7 as unsigned; int64_t makes nlohmann store a signed number, which a
  // u64 field must still take when it is not negative.
  nlohmann::json args{{"req", {{"jobId", "j"}, {"candidateId", "c"}, {"offset", int64_t{7}}}}};
  auto read = read_request("hex_candidate", &args, kCand);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)[2].get<uint64_t>(), 7u);
}

}  // namespace
}  // namespace vl::ipc
