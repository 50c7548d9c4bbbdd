// The results commands through the dispatcher: their requests, defaults, limits, the
// candidate form on the wire and the failures of an unknown job or candidate.
#include <gtest/gtest.h>

#include "app/job.h"
#include "ipc/ipc_fixture.h"

namespace vl::ipc {
namespace {

// Builds a candidate without any scan. With no path the original name is not set either, which is
// how the tests below get a carved file.
RecoveryCandidate candidate(std::string id, std::optional<std::string> path, std::optional<uint64_t> size,
                            FileKind kind = FileKind::Jpeg) {
  RecoveryCandidate c = new_candidate(std::move(id), "native.meta", kind, DiscoveryMethod::FilesystemMetadata);
  c.original_path = path;
  // The name is what follows the last slash: "a/b/y.jpg" gives "y.jpg". Without a slash rfind
  // returns npos, and npos + 1 wraps to 0, so the whole path is the name.
  if (path) c.original_name = path->substr(path->rfind('/') + 1);
  c.size_estimate = size;
  return c;
}

// Puts a scan job with the given candidates straight into the app, so that the results commands
// have something to read although nothing was scanned.
struct ResultsFixture : Fixture {
  std::string job_id;
  explicit ResultsFixture(std::vector<RecoveryCandidate> candidates) {
    job_id = app::next_job_id(*app, "scan");
    // The source does not exist. Listing and counting work from the merged candidates alone; a
    // command that has to read the source's bytes fails.
    auto job = app::new_job(job_id, app::JobKind::Scan, "/nonexistent/vl-source.img", std::nullopt);
    // The vector was passed by value, so its elements can be moved out. The job is filled before
    // it is registered and can be found by its id.
    for (auto& c : candidates) app::merge_into_job(*job, std::move(c));
    app::register_job(*app, job);
  }
  // Sends req under the key "req" and returns the parsed answer. A failure is recorded without
  // ending the test, and the caller gets a null JSON value to go on with.
  nlohmann::json ok(const std::string& name, nlohmann::json req) {
    auto answer = call(name, nlohmann::json{{"req", std::move(req)}});
    EXPECT_TRUE(answer && answer->ok) << name << " " << (answer ? answer->json : "unanswered");
    return answer && answer->ok ? nlohmann::json::parse(answer->json) : nlohmann::json();
  }
  // Returns the error as raw text, not parsed, so that callers compare the exact bytes, including
  // the key order and the quotes around a plain string.
  std::string failed(const std::string& name, nlohmann::json req) {
    auto answer = call(name, nlohmann::json{{"req", std::move(req)}});
    EXPECT_TRUE(answer && !answer->ok) << name;
    return answer ? answer->json : "";
  }
};

// Candidate i has the id "c" plus i, a name numbered i and a size of i bytes, so the expected
// place of a candidate under a sort or filter follows from its number.
std::vector<RecoveryCandidate> numbered(size_t count) {
  std::vector<RecoveryCandidate> out;
  for (size_t i = 0; i < count; ++i) {
    char name[32];
    // Padding to five digits makes the order of the names as text equal to their numeric order;
    // without it f10 would sort before f2.
    std::snprintf(name, sizeof name, "Photos/f%05zu.jpg", i);
    out.push_back(candidate(std::string("c").append(std::to_string(i)), std::string(name), i));
  }
  return out;
}

TEST(ListCandidatesCommandTest, DefaultsLimitsAndPaging) {
  // 1200 is more than both the default page of 200 and the largest page of 1000, so each limit
  // shows in the number of items.
  ResultsFixture f(numbered(1'200));
  auto page = f.ok("list_candidates", {{"jobId", f.job_id}});
  EXPECT_EQ(page["total"], 1200);
  ASSERT_EQ(page["items"].size(), 200u);
  EXPECT_EQ(page["items"][0]["original_name"], "f00000.jpg");  // sorted by name
  EXPECT_EQ(page["items"][199]["original_name"], "f00199.jpg");

  struct Case {
    nlohmann::json extra;
    size_t items;
    const char* first;  // original_name of the first item
  };
  // A limit of 5000 is cut to 1000, and an offset at the end gives an empty page, not an error.
  // From offset 1195 with limit 10, five items remain: 1195 to 1199. Sorting by confidence, given
  // here in its map form, puts f00000 first among candidates built alike.
  const std::vector<Case> cases = {
      {{{"limit", 5000}}, 1000, "f00000.jpg"},
      {{{"limit", 0}}, 0, nullptr},
      {{{"offset", 1200}}, 0, nullptr},
      {{{"offset", 1195}, {"limit", 10}}, 5, "f01195.jpg"},
      {{{"sort", "size"}, {"limit", 1}}, 1, "f01199.jpg"},  // largest first
      {{{"sort", {{"confidence", nullptr}}}, {"limit", 1}}, 1, "f00000.jpg"},
      {{{"filter", {{"minSize", 1100}}}, {"limit", 1}}, 1, "f01100.jpg"},
  };
  for (const auto& c : cases) {
    nlohmann::json req = c.extra;
    req["jobId"] = f.job_id;
    auto p = f.ok("list_candidates", req);
    EXPECT_EQ(p["items"].size(), c.items) << req;
    // An empty page has no first item to look at.
    if (c.first) {
      EXPECT_EQ(p["items"][0]["original_name"], c.first) << req;
    }
    // The total counts the candidates that pass the filter, whatever part of them the offset and
    // limit select.
    if (!req.contains("filter")) {
      EXPECT_EQ(p["total"], 1200) << req;
    }
  }
  auto filtered = f.ok("list_candidates", {{"jobId", f.job_id}, {"filter", {{"minSize", 1100}}}});
  // The bound is inclusive: sizes 1100 to 1199 pass, which makes 100.
  EXPECT_EQ(filtered["total"], 100);
  // The positional form: jobId, offset, limit, filter, sort.
  auto positional = f.ok("list_candidates", nlohmann::json::array({f.job_id, 2, 1, nlohmann::json::object(), "name"}));
  // Offset 2 skips f00000 and f00001.
  EXPECT_EQ(positional["items"][0]["original_name"], "f00002.jpg");
}

TEST(ListCandidatesCommandTest, WritesTheCandidateFormWithNullsAndOmissions) {
  ResultsFixture f({candidate("bare", std::nullopt, std::nullopt, FileKind::Png)});
  auto page = f.ok("list_candidates", {{"jobId", f.job_id}});
  ASSERT_EQ(page["items"].size(), 1u);
  const auto& item = page["items"][0];
  // These keys stay in the answer with a null value, so a reader finds them even when nothing is
  // known.
  for (const char* key : {"original_path", "original_name", "size_estimate", "modified", "created"})
    EXPECT_TRUE(item.at(key).is_null()) << key;
  // These keys, in contrast, are left out altogether when they have no value.
  for (const char* key : {"inline_data", "staged_path", "head_hash", "suggested_name"})
    EXPECT_FALSE(item.contains(key)) << key;
  EXPECT_EQ(item["detected_type"], "png");
  std::vector<std::string> keys;
  for (const auto& [key, value] : item.items()) keys.push_back(key);
  // nlohmann sorts keys; the order on the wire is checked on the text.
  const std::string text = f.call("list_candidates", nlohmann::json{{"req", {{"jobId", f.job_id}}}})->json;
  EXPECT_TRUE(text.starts_with(R"({"total":1,"items":[{"candidate_id":"bare","source_target_id":)")) << text;
}

TEST(ListCandidatesCommandTest, RefusesUnreadableRequestsAndUnknownJobs) {
  ResultsFixture f(numbered(3));
  struct Case {
    nlohmann::json req;
    std::string answer;
  };
  // An unreadable request is answered with a JSON string, so the frame opens a quote that each row
  // using it closes. A request that reads but fails later is answered with an object holding code
  // and detail.
  const std::string frame = "\"invalid args `req` for command `list_candidates`: ";
  // The whole filter may be left out but not be null, although its members may be. A bad minSize
  // inside the filter gives the same text as a bad limit, since the reason does not name the
  // field.
  const std::vector<Case> cases = {
      {{{"jobId", f.job_id}, {"sort", "Name"}},
       frame + "unknown variant `Name`, expected one of `name`, `size`, `type`, `confidence`, `modified`, `path`\""},
      {{{"jobId", f.job_id}, {"limit", -1}}, frame + "invalid value: integer `-1`, expected u64\""},
      {{{"jobId", f.job_id}, {"offset", 0.5}}, frame + "invalid type: floating point `0.5`, expected u64\""},
      {{{"jobId", f.job_id}, {"filter", nullptr}}, frame + "invalid type: null, expected struct CandidateFilter\""},
      {{{"jobId", f.job_id}, {"filter", {{"minSize", -1}}}}, frame + "invalid value: integer `-1`, expected u64\""},
      {{{"jobId", "nope"}}, R"({"code":"INTERNAL","detail":"unknown job"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.failed("list_candidates", c.req), c.answer) << c.req;
  EXPECT_EQ(f.failed("result_summary", {{"jobId", "nope"}}), R"({"code":"INTERNAL","detail":"unknown job"})");
  EXPECT_EQ(f.failed("folder_children", {{"jobId", "nope"}}), R"({"code":"INTERNAL","detail":"unknown job"})");
  EXPECT_EQ(f.failed("duplicate_report", {{"jobId", "nope"}}), R"({"code":"INTERNAL","detail":"unknown job"})");
  // Leaving out prefix is accepted, as the folder test below does; an explicit null is not.
  EXPECT_EQ(f.failed("folder_children", {{"jobId", f.job_id}, {"prefix", nullptr}}),
            "\"invalid args `req` for command `folder_children`: invalid type: null, expected a string\"");
}

TEST(ResultSummaryCommandTest, EmptyJobAndFilteredCounts) {
  ResultsFixture empty({});
  // Comparing the text fixes the key order and shows that an empty job gives zeros and empty
  // arrays rather than nulls.
  EXPECT_EQ(empty.call("result_summary", nlohmann::json{{"req", {{"jobId", empty.job_id}}}})->json,
            R"({"total":0,"bytes":0,"byCategory":[],"byConfidence":[],"deleted":0,"existing":0,"withPath":0,)"
            R"("carved":0,"timeline":[],"undated":0})");
  // Candidate b has no path, so it counts as carved and the other two as withPath.
  ResultsFixture f({candidate("a", "x/a.jpg", 10), candidate("b", std::nullopt, 20), candidate("c", "y/c.jpg", 30)});
  auto all = f.ok("result_summary", {{"jobId", f.job_id}});
  EXPECT_EQ(all["total"], 3);
  EXPECT_EQ(all["bytes"], 60);
  EXPECT_EQ(all["withPath"], 2);
  EXPECT_EQ(all["carved"], 1);
  auto big = f.ok("result_summary", {{"jobId", f.job_id}, {"filter", {{"minSize", 15}}}});
  EXPECT_EQ(big["total"], 2);
  // The filter drops the 10 bytes of a and leaves 20 + 30.
  EXPECT_EQ(big["bytes"], 50);
  // No duplicate search has run on this job, and the key is then absent, not zero.
  EXPECT_FALSE(big.contains("duplicateExtra"));
}

TEST(FolderChildrenCommandTest, OneLevelPerCall) {
  ResultsFixture f({candidate("x", "a/x.jpg", 10), candidate("y", "a/b/y.jpg", 20), candidate("z", "a/b/c/z.jpg", 30),
                    candidate("p", std::nullopt, 5, FileKind::Png), candidate("B", "B/q.jpg", std::nullopt)});
  // Folder a sums its whole subtree: 10 + 20 + 30 = 60 bytes in 3 files. B's file has no known
  // size and adds 0 bytes but still counts. The entries are in byte order, with '<' before 'B'
  // before 'a'.
  EXPECT_EQ(f.call("folder_children", nlohmann::json{{"req", {{"jobId", f.job_id}}}})->json,
            R"([{"path":"/<carved>","count":1,"bytes":5},{"path":"/B","count":1,"bytes":0},{"path":"/a","count":3,"bytes":60}])");
  // The prefix sent is \a\\, and it is read as /a: backslashes separate like slashes, and trailing
  // ones are dropped. The file x.jpg lies directly in a and is not listed, as the answer holds
  // folders.
  EXPECT_EQ(f.ok("folder_children", {{"jobId", f.job_id}, {"prefix", "\\a\\\\"}}),
            nlohmann::json::parse(R"([{"path":"/a/b","count":2,"bytes":50}])"));
  EXPECT_EQ(f.ok("folder_children", {{"jobId", f.job_id}, {"prefix", "/a/b/c"}}), nlohmann::json::array());
  // Files without a path are grouped by type below the carved folder.
  EXPECT_EQ(f.ok("folder_children", {{"jobId", f.job_id}, {"prefix", "/<carved>"}}),
            nlohmann::json::parse(R"([{"path":"/<carved>/png","count":1,"bytes":5}])"));
}

TEST(DuplicateReportCommandTest, NullBeforeAnySearch) {
  ResultsFixture f(numbered(2));
  EXPECT_EQ(f.call("duplicate_report", nlohmann::json{{"req", {{"jobId", f.job_id}}}})->json, "null");
}

TEST(StartRecoverCommandTest, RefusalsStartNoJob) {
  ResultsFixture f(numbered(2));
  // An existing folder, so the rows that use it are refused for the reason they are meant to show
  // and not for the destination.
  const std::string dest = ::testing::TempDir();
  const std::string frame = "\"invalid args `req` for command `start_recover`: ";
  struct Case {
    nlohmann::json req;
    std::string answer;
  };
  // The job has c0 and c1, so one unknown id, c9, refuses the whole request although c0 is known.
  const std::vector<Case> cases = {
      {{{"jobId", f.job_id}, {"candidateIds", nlohmann::json::array()}, {"destDir", dest}, {"layout", "flat"}},
       frame + "unknown variant `flat`, expected one of `original`, `byType`, `byDate`\""},
      {{{"jobId", f.job_id}, {"candidateIds", nlohmann::json::array()}, {"destDir", dest}, {"allowSameDisk", nullptr}},
       frame + "invalid type: null, expected a boolean\""},
      {{{"jobId", f.job_id}, {"destDir", dest}}, frame + "missing field `candidateIds`\""},
      {{{"jobId", "nope"}, {"candidateIds", nlohmann::json::array()}, {"destDir", dest}},
       R"({"code":"INTERNAL","detail":"unknown job"})"},
      {{{"jobId", f.job_id}, {"candidateIds", {"c0", "c9"}}, {"destDir", dest}},
       R"({"code":"INVALID_DATA","detail":"unknown candidate c9"})"},
      {{{"jobId", f.job_id}, {"candidateIds", {"c0"}}, {"destDir", "/nonexistent/vl-dest"}},
       R"({"code":"DESTINATION_INVALID","detail":"destination rejected by safety policy: destination_not_a_directory: /nonexistent/vl-dest does not exist"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.failed("start_recover", c.req), c.answer) << c.req;
  // The one job is the fixture's own scan; a refusal that had already registered a recovery would
  // raise the count.
  EXPECT_EQ(f.app->job_count(), 1u);
}

TEST(CandidateDataCommandTest, UnknownCandidateAndUnreadableSource) {
  ResultsFixture f(numbered(1));
  for (const char* name : {"preview_candidate", "hex_candidate"}) {
    Answer a = f.call_and_wait(name, {{"req", {{"jobId", f.job_id}, {"candidateId", "zz"}}}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, R"({"code":"INVALID_DATA","detail":"unknown candidate"})") << name;
    Answer job = f.call_and_wait(name, {{"req", {{"jobId", "nope"}, {"candidateId", "c0"}}}});
    EXPECT_EQ(job.json, R"({"code":"INTERNAL","detail":"unknown job"})") << name;
  }
  // The job's source is gone: the hex view fails with the source's error, never a crash.
  Answer hex = f.call_and_wait("hex_candidate", {{"req", {{"jobId", f.job_id}, {"candidateId", "c0"}}}});
  EXPECT_FALSE(hex.ok);
  // Any error object will do here; the code and wording of the source's failure are left open.
  EXPECT_TRUE(nlohmann::json::parse(hex.json).contains("code")) << hex.json;
  // A search over unreadable candidates skips them and stores an analysis all the same.
  Answer dup = f.call_and_wait("find_duplicates", {{"req", {{"jobId", f.job_id}}}});
  ASSERT_TRUE(dup.ok) << dup.json;
  // The report returns the stored analysis as the same text that the search answered with, where
  // it was null before any search.
  EXPECT_EQ(f.call("duplicate_report", nlohmann::json{{"req", {{"jobId", f.job_id}}}})->json, dup.json);
}

}  // namespace
}  // namespace vl::ipc
