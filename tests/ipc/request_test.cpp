#include <gtest/gtest.h>

#include <array>

#include "ipc/request.h"

namespace vl::ipc {
namespace {

constexpr std::array kCandFields{FieldSpec{"jobId"}, FieldSpec{"candidateId"},
                                 FieldSpec{"offset", FieldType::U64, Presence::Defaulted},
                                 FieldSpec{"length", FieldType::U64, Presence::Optional}};
const RequestType kCand{"CandReq", kCandFields};
constexpr std::array kListFields{FieldSpec{"ids", FieldType::TextList}};
const RequestType kList{"ListReq", kListFields};

struct Case {
  const char* command;
  const RequestType* type;
  const char* args;  // nullptr: no argument object
  const char* reason;  // nullptr: reads
};

TEST(RequestReaderTest, ReadsObjectAndArrayFormsAndExplainsFailures) {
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
  };
  for (const auto& c : cases) {
    std::optional<nlohmann::json> args;
    if (c.args) args = nlohmann::json::parse(c.args);
    auto read = read_request(c.command, args ? &*args : nullptr, *c.type);
    if (c.reason == nullptr) {
      EXPECT_TRUE(read) << c.args << " " << read.error();
    } else {
      ASSERT_FALSE(read) << (c.args ? c.args : "no args");
      EXPECT_EQ(read.error(), std::string("invalid args `req` for command `") + c.command + "`: " + c.reason);
    }
  }
}

TEST(RequestReaderTest, AppliesDefaultsAndKeepsValues) {
  auto args = nlohmann::json::parse(R"({"req":{"candidateId":"c","jobId":"j"}})");
  auto read = read_request("hex_candidate", &args, kCand);
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)[0], "j");
  EXPECT_EQ((*read)[1], "c");
  EXPECT_TRUE((*read)[2].is_null());  // the caller's default applies
  EXPECT_TRUE((*read)[3].is_null());
}

}  // namespace
}  // namespace vl::ipc
