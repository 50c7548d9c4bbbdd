// The job-history export: this process's jobs merged with the page's earlier entries, as CSV
// read by Python's csv module and as JSON.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "reporting/history.h"
#include "reporting/recovery_report.h"
#include "reporting/reporting_support.h"

namespace vl::reporting {
namespace {

namespace fsys = std::filesystem;

using J = nlohmann::json;

// Jobs are registered by hand with fixed start and end times, so rows, their order and the
// exported text can be compared with exact values. The fixture owns a temporary folder and an
// application whose data lies inside it. Jobs of this process start in seconds, while the page's
// entries carry milliseconds. Both sides go through merge_history_rows, checked on its rows first,
// and then through export_history, whose written file is read back. A test that changes a
// registered job takes its status_mutex again and lets it go before merging.
struct History {
  // Must stay above app: members are initialised in declaration order, and app takes its data
  // folder from dir.
  test::TempDir dir;
  app::AppPtr app = app::new_app(nullptr, dir / "data", std::make_shared<app::NullEventSink>());

  // Without a finish time the job keeps the state new_job gave it; with one it counts as Done, so
  // a test for a failed job has to set the state afterwards.
  app::JobPtr add(std::string id, app::JobKind kind, int64_t started, std::optional<int64_t> finished,
                  std::string source = "/tmp/disk.img") {
    auto job = app::new_job(std::move(id), kind, std::move(source), std::nullopt);
    std::lock_guard lock(job->status_mutex);
    job->status.started_at = started;
    job->status.finished_at = finished;
    if (finished) job->status.state = app::JobState::Done;
    app::register_job(*app, job);
    return job;
  }
};

HistoryEntry entry(std::string id, std::optional<int64_t> started_ms, std::string kind = "scan") {
  HistoryEntry e;
  e.id = std::move(id);
  e.kind = std::move(kind);
  e.state = "done";
  e.targetPath = "/media/old/disk.img";
  e.startedAt = started_ms;
  return e;
}

TEST(HistoryText, CleaningAndTimes) {
  // The literals are split because a hex escape swallows every hex digit after it: "\x01b" would
  // be one character. Removed here are U+0001, the right-to-left override U+202E, the C1 control
  // U+0085 and the isolate U+2066, so multi-byte controls go as whole characters.
  EXPECT_EQ(sanitize_history_text("a\x01" "b\xE2\x80\xAE" "c\xC2\x85\xE2\x81\xA6" "d"), "abcd");
  EXPECT_EQ(sanitize_history_text(std::string(5000, 'x')).size(), kMaxHistoryTextChars);
  EXPECT_EQ(format_history_time(true, 1700000000), "2023-11-14T22:13:20Z");
  // A zero time counts as no time, not as 1970.
  EXPECT_EQ(format_history_time(true, 0), "");
  EXPECT_EQ(format_history_time(false, 1700000000), "");
  EXPECT_EQ(format_history_time(true, 253402207200), "9999-12-30T22:00:00Z");
  // The limit itself is already out of range, while the value above, late on 9999-12-30, still
  // formats.
  EXPECT_EQ(format_history_time(true, kHistoryTimeLimit), "");
}

TEST(HistoryExport, MergesThePagesEntriesNewestFirst) {
  History h;
  h.add("scan-1-1", app::JobKind::Scan, 2000, 2010);
  // Ends ten seconds before it starts, as after a clock change; the duration must come out as 0,
  // not -10.
  auto recover = h.add("recover-1-2", app::JobKind::Recover, 3000, 2990);
  {
    std::lock_guard lock(recover->status_mutex);
    // failed keeps its defaults. Saved counts both results with extraction_ok, verified only the
    // Recovered one, so the three give 2 saved, 1 verified and 1 failed.
    engine::RecoveryResult ok, verified, failed;
    ok.extraction_ok = true;
    ok.outcome = RecoveryOutcome::ExtractedUnverified;
    verified.extraction_ok = true;
    verified.outcome = RecoveryOutcome::Recovered;
    recover->status.results = std::make_shared<const app::RecoveryResults>(app::RecoveryResults{ok, verified, failed});
    recover->status.warnings = {"w"};
  }
  std::vector<HistoryEntry> previous = {
      entry("scan-1-1", 999000),            // same id as a job of this process: left out
      entry("old-2", 2000500, "Scan"),      // same second as scan-1-1: after it; unknown kind
      entry("", 5000000),                   // empty id: left out
      entry("old-3", std::nullopt),         // no start: last
      entry("old-4", -1500),                // negative key: after the rows without a start
  };
  previous[1].targetPath = "D:\\Photos\\\xE2\x80\xAE" "gpj.exe";
  const auto rows = merge_history_rows(*h.app, previous, false);
  // Two jobs plus five entries, less the repeated id and the empty one.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].job_id, "recover-1-2");
  EXPECT_EQ(rows[0].duration_seconds, 0);
  EXPECT_EQ(rows[0].files_saved, 2u);
  EXPECT_EQ(rows[0].files_verified, 1u);
  EXPECT_EQ(rows[0].files_failed, 1u);
  EXPECT_EQ(rows[1].job_id, "scan-1-1");
  // A scan saves no files, so the count is absent rather than 0; it shows up below as an empty CSV
  // cell and as null in JSON.
  EXPECT_FALSE(rows[1].files_saved.has_value());
  EXPECT_EQ(rows[2].job_id, "old-2");
  EXPECT_EQ(rows[2].kind, "unknown");
  EXPECT_EQ(rows[2].source, "D:\\Photos\\gpj.exe");
  EXPECT_EQ(rows[2].origin, "previous_session");
  EXPECT_EQ(rows[3].job_id, "old-3");
  EXPECT_EQ(rows[4].job_id, "old-4");
  // A start before 1970 still takes part in the sorting but is written as an empty time.
  EXPECT_EQ(rows[4].started_at, "");

  std::vector<HistoryEntry> many;
  for (int i = 0; i < 1200; ++i) many.push_back(entry(fmt::format("p{}", i), 1000));
  // The cap applies to the page's entries alone; the two jobs of this process come on top of it.
  EXPECT_EQ(merge_history_rows(*h.app, many, false).size(), 2u + kMaxPreviousHistoryEntries);

  // CSV, read by Python's csv module; then JSON with masking.
  HistoryExportRequest request{"csv", h.dir / "out/history", false, previous};
  // The destination names a file without extension in this folder; the export adds ".csv" itself.
  fsys::create_directory(h.dir / "out");
  auto csv = export_history(*h.app, request);
  ASSERT_TRUE(csv.has_value()) << csv.error().message;
  EXPECT_EQ(fsys::path(*csv).filename(), "history.csv");
  auto read = test::run_capture("python3 " + test::quoted(test::source_dir() + "/tests/reporting/report_oracles.py") +
                                " csv " + test::quoted(*csv));
  ASSERT_TRUE(read.has_value());
  const J parsed = J::parse(*read);
  ASSERT_FALSE(parsed.contains("error")) << *read;
  ASSERT_EQ(parsed["rows"].size(), 5u);
  EXPECT_EQ(parsed["header"][0], "job_id");
  // Column 8 is files_saved and column 4 started_at, counted from 0 in the header order; 2000
  // seconds is 00:33:20.
  EXPECT_EQ(parsed["rows"][0][8], "2");
  EXPECT_EQ(parsed["rows"][1][8], "");
  EXPECT_EQ(parsed["rows"][1][4], "1970-01-01T00:33:20Z");
  // The same request again must not overwrite the first file, so it gets a numbered name.
  auto again = export_history(*h.app, request);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(fsys::path(*again).filename(), "history (1).csv");

  request.format = "json";
  request.maskPaths = true;
  // A trailing slash names a folder, and the export picks its default file name there.
  request.destPath = h.dir / "out/";
  auto json = export_history(*h.app, request);
  ASSERT_TRUE(json.has_value()) << json.error().message;
  EXPECT_EQ(fsys::path(*json).filename(), "vellarn-history.json");
  const J doc = J::parse(test::read_text(*json));
  EXPECT_EQ(doc["masked"], true);
  ASSERT_EQ(doc["jobs"].size(), 5u);
  EXPECT_EQ(doc["jobs"][0]["source"], mask_path("/tmp/disk.img"));
  EXPECT_EQ(doc["jobs"][1]["files_saved"], nullptr);
  // Searching the raw text covers every field of every row, including the page's entries, whose
  // paths end in the same file name.
  EXPECT_EQ(test::read_text(*json).find("disk.img"), std::string::npos);

  request.format = "xml";
  auto bad = export_history(*h.app, request);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "history_format_csv_or_json");
}

TEST(HistoryExport, ErrorCodeIsTheKindTheJobEndedWith) {
  History h;
  auto decrypt = h.add("decrypt-1-1", app::JobKind::Decrypt, 1000, 1010);
  auto worker = h.add("scan-1-2", app::JobKind::Scan, 900, 905);
  {
    std::lock_guard lock(decrypt->status_mutex);
    decrypt->status.state = app::JobState::Failed;
    // The text starts with a code of its own, yet the row must show the stored kind.
    app::set_job_error(decrypt->status, DomainError(ErrorKind::SourceReadError, "bitlocker.decrypt_failed: the volume could not be read"));
  }
  {
    std::lock_guard lock(worker->status_mutex);
    worker->status.state = app::JobState::Failed;
    worker->status.error = "job worker failed";  // no stored kind: the text decides
  }
  const auto rows = merge_history_rows(*h.app, {}, false);
  ASSERT_EQ(rows.size(), 2u);
  // Newest first: decrypt started at 1000, the scan at 900.
  EXPECT_EQ(rows[0].error, "SOURCE_READ_ERROR");
  EXPECT_EQ(rows[1].error, "INTERNAL");
}

TEST(HistoryExport, EmptyHistoryIsTheHeaderAlone) {
  History h;
  // Even without rows the file opens with the UTF-8 byte order mark, and the header ends in CRLF.
  EXPECT_EQ(history_csv({}),
            "\xEF\xBB\xBF"
            "job_id,kind,state,source,started_at,finished_at,duration_seconds,candidates_found,files_saved,"
            "files_verified,files_failed,warnings,error,parent_job,origin\r\n");
  const J doc = J::parse(history_json({}, false, 5));
  EXPECT_EQ(doc["jobs"], J::array());
  // Compared byte for byte: two-space indent, keys in alphabetical order as nlohmann's default
  // object keeps them, and the version, which has to be changed here whenever the program's
  // version changes.
  EXPECT_EQ(history_json({}, false, 5), "{\n  \"generated_at\": 5,\n  \"jobs\": [],\n  \"masked\": false,\n  \"product\": "
                                        "\"Vellarn Tarnwick\",\n  \"version\": \"1.0.13\"\n}");
}

}  // namespace
}  // namespace vl::reporting
