/*
 * Drives the command layer by its text: a command name and JSON arguments go in, and the reply
 * JSON is checked, often byte for byte. Tests that need an App build a Fixture, which registers
 * the commands on a Dispatcher and records the events they send. Its call expects any answer
 * before dispatch_command returns, while call_and_wait blocks on a future for answers from the
 * pool. The other tests use the command table, the error mapping and the payload builder directly,
 * or a Dispatcher without an App.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/jobs.h"
#include "domain/json/writer.h"
#include "ipc/commands/registry.h"
#include "ipc/ipc_fixture.h"

namespace vl::ipc {
namespace {

TEST(CommandTableTest, HoldsEveryCommandOnceWithItsKind) {
  std::set<std::string_view> names;
  size_t sync = 0;
  EXPECT_TRUE(duplicate_declarations().empty());
  for (const auto& c : command_table()) {
    names.insert(c.name);
    sync += c.kind == CommandKind::Sync;
    // The shortest length is already in use: app_info has exactly 8 characters.
    EXPECT_GE(c.name.size(), 8u);
    EXPECT_LE(c.name.size(), 25u);
    // Compares addresses, so the lookup must return the table's own entry and not a copy. Two
    // entries sharing a name could not both pass.
    EXPECT_EQ(find_command(c.name), &c);
  }
  // The set drops repeats, so 59 here and 59 from command_count together mean that no name occurs
  // twice. Adding a command changes both numbers, and a synchronous one also changes the 24 below.
  EXPECT_EQ(names.size(), 59u);
  EXPECT_EQ(command_count(), 59u);
  EXPECT_EQ(sync, 24u);
}

TEST(DispatcherTest, NamesMatchExactly) {
  Fixture f;
  // Near misses in case, spaces and spelling, then lengths outside the table's 8 to 25: the empty
  // name, 1 character and 28 characters.
  for (const char* name : {"App_info", " app_info", "app_info ", "app_inf", "appinfo", "", "x", "list_jobs_sorted_by_the_time"}) {
    // An empty optional means that no reply was sent at all, which differs from a reply with ok
    // false. The fixture's call also checks that dispatch_command returned false.
    EXPECT_FALSE(f.call(name, std::nullopt)) << name;
  }
  EXPECT_EQ(command_not_found_text("App_info"), R"("Command App_info not found")");
  // The quote inside the name has to be escaped, or the reply would end early and stop being valid
  // JSON.
  EXPECT_EQ(command_not_found_text("a\"b"), R"("Command a\"b not found")");
}

// Every command answers exactly once: none stays silent, whether built yet or not.
TEST(DispatcherTest, EveryCommandAnswersOnce) {
  Fixture f;
  for (const auto& c : command_table()) {
    if (c.name == "cancel_job") continue;  // covered with a real job below
    // The branch below matters because call returns an empty optional if the reply comes after
    // dispatch. The remaining asynchronous commands are expected to answer this incomplete request
    // before dispatch returns.
    std::optional<Answer> answer;
    // An asynchronous command whose request may be empty answers later, from the pool.
    if (c.kind == CommandKind::Async && (c.request.empty() || c.name == "find_unsaved_files" || c.name == "thumbcache_list"))
      answer = f.call_and_wait(std::string(c.name), nlohmann::json::parse(R"({"req": {}})"));
    else
      answer = f.call(std::string(c.name), R"({"req": {}})");
    ASSERT_TRUE(answer) << c.name;
    if (!answer->ok) {
      // A refusal has one of two shapes: a plain JSON string, as for bad arguments, or an object
      // of two members, one of them code.
      auto rejection = nlohmann::json::parse(answer->json);
      EXPECT_TRUE(rejection.is_string() || (rejection.is_object() && rejection.size() == 2 && rejection.contains("code")))
          << c.name << " " << answer->json;
    }
  }
}

TEST(DispatcherTest, CommandsWithoutRequestIgnoreTheirArguments) {
  Fixture f;
  // No arguments, a req of the wrong type, and an array in place of the object: none of them may
  // turn into an argument error.
  for (auto args : {std::optional<nlohmann::json>{}, std::optional<nlohmann::json>{nlohmann::json::parse(R"({"req":5})")},
                    std::optional<nlohmann::json>{nlohmann::json::parse("[1,2]")}}) {
    for (const char* name : {"app_info", "list_jobs", "get_settings"}) {
      auto answer = f.call(name, args);
      ASSERT_TRUE(answer);
      EXPECT_TRUE(answer->ok) << name << answer->json;
    }
  }
  // Compared as raw text because the order of members counts too. The prefix fixes the version and
  // platform, so both must follow the build under test.
  const std::string text = f.call("app_info", std::nullopt)->json;
  EXPECT_TRUE(text.starts_with(R"({"version":"1.0.13","platform":"linux-x86_64","engines":[)")) << text;
  EXPECT_NE(text.find(R"("build":{"signed":null,"commit":"dev"}})"), std::string::npos) << text;
}

TEST(DispatcherTest, MissingAppRejectsCoreCommandsOnly) {
  Dispatcher bare{nullptr};
  register_sync_commands(bare);
  std::optional<Answer> answer;
  // The callback captures a local by reference, which works because a synchronous command replies
  // before dispatch_command returns.
  bare.dispatch_command(Invocation{"list_jobs", std::nullopt, [&](Answer a) { answer = std::move(a); }});
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_NE(answer->json.find("`app`"), std::string::npos);
  // Reuses the same variable: without a new reply it would still hold the error about `app`, and
  // the prefix check below would fail.
  bare.dispatch_command(Invocation{"relaunch_as_admin", std::nullopt, [&](Answer a) { answer = std::move(a); }});
  // Answered without the App: outside the desktop window, how to start the program as root.
  EXPECT_EQ(answer->json.find(R"({"code":"NOT_SUPPORTED","detail":"run_as_root: sudo )"), 0u) << answer->json;
  EXPECT_NE(answer->json.find(" --serve\"}"), std::string::npos) << answer->json;
}

TEST(DispatcherTest, RegisteringKeepsEachKindInItsPlace) {
  Fixture f;
  // Registration is refused when the kind differs from the table's or the name is not in it. The
  // handlers can be empty because they are not meant to be stored.
  EXPECT_FALSE(f.dispatcher.register_sync("list_targets", {}));
  EXPECT_FALSE(f.dispatcher.register_async("app_info", {}));
  EXPECT_FALSE(f.dispatcher.register_sync("no_such_command", {}));
  std::vector<Invocation> taken;
  // The Fixture has already registered this name, so success here means that a later registration
  // replaces the earlier handler.
  EXPECT_TRUE(f.dispatcher.register_async("list_targets", [&](const app::AppPtr&, Invocation call) { taken.push_back(std::move(call)); }));
  bool answered = false;
  // True means that a handler took the call, not that it has answered. Moving the Invocation out
  // keeps its reply usable after dispatch returns.
  EXPECT_TRUE(f.dispatcher.dispatch_command(Invocation{"list_targets", std::nullopt, [&](Answer) { answered = true; }}));
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_FALSE(answered);  // the task answers later
  taken[0].reply(Answer{true, "[]"});
  EXPECT_TRUE(answered);
}

TEST(ErrorReplyTest, KeepsTheMessageAndUsesOneCodePerKind) {
  std::set<std::string> codes;
  // The cast relies on the kinds being numbered from 0 without gaps. Two kinds sharing a code
  // would collapse in the set and leave it smaller than kErrorKindCount.
  for (size_t k = 0; k < kErrorKindCount; ++k)
    codes.insert(map_error_code(DomainError(static_cast<ErrorKind>(k), ""))["code"].get<std::string>());
  EXPECT_EQ(codes.size(), kErrorKindCount);
  struct Case {
    DomainError error;
    std::string text;
  };
  // The last two details cover encoding: the bytes C3 A9 are one letter, U+00E9, while a lone FF
  // is invalid UTF-8 and comes out as U+FFFD, the bytes EF BF BD.
  const std::vector<Case> cases = {
      {DomainError(ErrorKind::Internal, "unknown job"), R"({"code":"INTERNAL","detail":"unknown job"})"},
      {DomainError(ErrorKind::LimitExceeded, ""), R"({"code":"LIMIT_EXCEEDED","detail":""})"},
      {cancelled_error(), R"({"code":"CANCELLED_BY_USER","detail":"operation cancelled"})"},
      {DomainError(ErrorKind::InvalidData, "a \"q\"\\\n\xc3\xa9"), R"({"code":"INVALID_DATA","detail":"a \"q\"\\\n\u00e9"})"},
      {DomainError(ErrorKind::SourceReadError, "bad \xff"), "{\"code\":\"SOURCE_READ_ERROR\",\"detail\":\"bad \xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) {
    std::string text = json::to_compact(map_error_code(c.error));
    // The non-ASCII letter may be written as itself or escaped: compare parsed where it occurs.
    if (c.text.find("\\u00e9") != std::string::npos)
      EXPECT_EQ(nlohmann::json::parse(text), nlohmann::json::parse(c.text));
    else
      EXPECT_EQ(text, c.text);
  }
}

TEST(JobCommandTest, StatusPauseCancelAndTheirEvents) {
  Fixture f;
  const std::string scan = f.add_job(app::JobKind::Scan);
  const std::string surface = f.add_job(app::JobKind::Surface);

  auto status = f.call("job_status", nlohmann::json{{"req", {{"jobId", scan}}}});
  ASSERT_TRUE(status->ok);
  EXPECT_EQ(nlohmann::json::parse(status->json)["state"], "running");

  EXPECT_EQ(f.call("pause_job", nlohmann::json{{"req", {{"jobId", scan}, {"paused", true}}}})->json, "true");
  // The request may also be an array, read by position: jobId first, then paused.
  EXPECT_EQ(f.call("pause_job", nlohmann::json{{"req", nlohmann::json::array({scan, false})}})->json, "true");
  ASSERT_EQ(f.events->sent.size(), 2u);
  EXPECT_EQ(f.events->sent[0].first, "job://paused");
  EXPECT_EQ(nlohmann::json::parse(f.events->sent[0].second)["paused"], true);
  EXPECT_EQ(nlohmann::json::parse(f.events->sent[1].second)["paused"], false);

  // A surface scan never looks at the pause flag: no pause is promised and no event sent.
  EXPECT_EQ(f.call("pause_job", nlohmann::json{{"req", {{"jobId", surface}, {"paused", true}}}})->json, "false");
  // Still the two events from the scan job, so the refused pause added none.
  EXPECT_EQ(f.events->sent.size(), 2u);

  EXPECT_EQ(f.call("cancel_job", nlohmann::json{{"req", {{"jobId", scan}}}})->json, "null");
  // Looks at the job itself, since the null reply does not show that its cancel flag was set.
  EXPECT_TRUE((*app::find_job(*f.app, scan))->cancel.is_cancelled());

  for (const char* name : {"job_status", "cancel_job", "pause_job"}) {
    // One request serves all three commands, so job_status and cancel_job must also tolerate the
    // extra paused member.
    auto unknown = f.call(name, R"({"req": {"jobId": "nope", "paused": true}})");
    EXPECT_EQ(unknown->json, R"({"code":"INTERNAL","detail":"unknown job"})") << name;
  }
  auto jobs = nlohmann::json::parse(f.call("list_jobs", std::nullopt)->json);
  // The cancelled scan is still listed beside the surface job, and the unknown id created nothing.
  EXPECT_EQ(jobs.size(), 2u);
}

TEST(SettingsCommandTest, StoresAndReadsBack) {
  Fixture f;
  // Sends telemetry as true and a member the record does not have. The call succeeds, but
  // telemetry is stored as false, as checked below.
  auto stored = f.call("set_settings", R"({"req":{"settings":{"language":"en","theme":"dark","verboseLogs":true,
      "telemetry":true,"advancedMaintenance":false,"advancedSmart":false,"extra":1}}})");
  ASSERT_TRUE(stored->ok) << stored->json;
  auto value = nlohmann::json::parse(stored->json);
  EXPECT_EQ(value["language"], "en");
  EXPECT_EQ(value["telemetry"], false);
  EXPECT_EQ(f.call("get_settings", std::nullopt)->json, stored->json);

  auto bad = f.call("set_settings", R"({"req":{"settings":{"language":"en"}}})");
  // Three required members are absent, yet the message names just the first of them, theme.
  EXPECT_EQ(bad->json, R"("invalid args `req` for command `set_settings`: missing field `theme`")");

  // The four-member form is a whole record: the advanced switches are off.
  auto four = f.call("set_settings", R"({"req":{"settings":{"language":"de","theme":"light","verboseLogs":false,"telemetry":false}}})");
  ASSERT_TRUE(four->ok) << four->json;
  EXPECT_EQ(four->json, R"({"language":"de","theme":"light","verboseLogs":false,"telemetry":false,"advancedMaintenance":false,"advancedSmart":false})");
  // Null is not treated as absent: the advanced switches may be left out, but a null verboseLogs
  // rejects the whole record.
  auto null_flag = f.call("set_settings", R"({"req":{"settings":{"language":"de","theme":"light","verboseLogs":null,"telemetry":false}}})");
  EXPECT_FALSE(null_flag->ok) << null_flag->json;
}

TEST(EventPayloadTest, ProgressMembersInByteOrder) {
  JobProgress progress;
  progress.phase = JobPhase::Done;
  // Whole strings are compared, so the order is fixed at both levels, as in candidatesFound,
  // jobId, progress.
  EXPECT_EQ(job_progress_payload("j1", progress, 0),
            R"({"candidatesFound":0,"jobId":"j1","progress":{"bytes_done":0,"bytes_total":0,"engine_id":"","items_found":0,"phase":"done","read_errors":0}})");
  // A content check's report carries its counts beside the record.
  EXPECT_EQ(job_progress_payload("j1", progress, 5, app::ContentCheckCounts{5, 2, 0}),
            R"({"candidatesFound":5,"contentCheck":{"checked":2,"pending":0,"selected":5},"jobId":"j1","progress":{"bytes_done":0,"bytes_total":0,"engine_id":"","items_found":0,"phase":"done","read_errors":0}})");
  // A double has 53 bits of precision and would round 2^60 + 1 to 2^60, so this value survives
  // only if it is written as an integer.
  progress.bytes_done = (uint64_t{1} << 60) + 1;
  progress.engine_id = std::string("bad\xff");
  // Parsing would throw if the invalid byte in the job id or engine id reached the text unchanged.
  auto payload = nlohmann::json::parse(job_progress_payload("j\xfe", progress, 3));
  EXPECT_EQ(payload["progress"]["bytes_done"].get<uint64_t>(), (uint64_t{1} << 60) + 1);
  EXPECT_EQ(payload["progress"]["engine_id"], "bad\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vl::ipc

namespace vl::ipc {
namespace {

TEST(ScanCommandTest, ReadsTheRequestBeforeTheCore) {
  Fixture f;
  struct Case {
    const char* args;
    const char* answer;
  };
  // A missing req, an unknown mode and an engines value of the wrong type. Each is answered with a
  // string about the arguments, although /x is no prepared source.
  const std::vector<Case> cases = {
      {R"({})", R"("invalid args `req` for command `start_scan`: command start_scan missing required key req")"},
      {R"({"req":{"path":"/x","mode":"fast"}})",
       R"("invalid args `req` for command `start_scan`: unknown variant `fast`, expected one of `Recommended`, `MetadataFirst`, `DeepSignature`")"},
      {R"({"req":{"path":"/x","engines":1}})",
       R"("invalid args `req` for command `start_scan`: invalid type: integer `1`, expected string or map")"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.call("start_scan", c.args)->json, c.answer) << c.args;
  // A failure of the core is an error record, not a string.
  auto missing = nlohmann::json::parse(f.call("start_scan", R"({"req":{"path":"/nonexistent/vl-image.img"}})")->json);
  ASSERT_TRUE(missing.is_object());
  EXPECT_TRUE(missing["code"].is_string());
  // Covers all four calls above: neither a rejected request nor a failed start leaves a job
  // behind.
  EXPECT_EQ(f.app->job_count(), 0u);
}

TEST(DestinationCommandTest, RefusalIsAVerdictNotAnError) {
  Fixture f;
  auto answer = f.call("check_destination", R"({"req":{"sourcePath":"/nonexistent/a.img","destDir":"/proc"}})");
  // Two different flags: the answer's ok says that the command ran, while the ok inside the JSON
  // is the verdict on the destination.
  ASSERT_TRUE(answer->ok) << answer->json;
  auto v = nlohmann::json::parse(answer->json);
  EXPECT_EQ(v["ok"], false);
  EXPECT_TRUE(v["warnings"].is_array());
  EXPECT_TRUE(answer->json.starts_with(R"({"ok":false,"code":)")) << answer->json;
}

}  // namespace
}  // namespace vl::ipc
