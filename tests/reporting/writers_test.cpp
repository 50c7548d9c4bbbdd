// The recovery report's record, masking and its three writers: edge cases on a record made
// here, and each writer on the report of a real recovery read back by the users' tools.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "reporting/csv.h"
#include "reporting/evidence.h"
#include "reporting/html.h"
#include "reporting/job_report.h"
#include "reporting/recovery_report.h"
#include "reporting/reporting_support.h"

namespace vl::reporting {
namespace {

namespace fsys = std::filesystem;

using J = nlohmann::json;

// Checks the recovery report from its record to the finished file. Most tests start from
// sample_report, whose two entries are one full and one nearly empty, and compare the masking and
// the JSON, CSV and HTML writers' output as strings. Two tests then hand a page or sheet full of
// hostile text to LibreOffice and Chromium, since how a real reader takes it is what counts.
// Another exports the job of a real recovery in each format and reads the files back. The last
// covers ReportRows, which joins a recovery's results to the scan's candidates in batches.
RecoveryReport sample_report() {
  RecoveryReport r;
  r.product = std::string(kProductName);
  r.version = "1.0.13";
  r.generated_at = 1700000000;
  r.source = {"/img/<disk>.img", "ImageFile", 0, {}, {}};
  r.scan_summaries.push_back({"native.meta", 3, 4096, 1, 5, false, {}, false});
  // The values 2, 8192 and 0 return in the HTML list as candidates, bytes and read errors, and the
  // true adds ", cancelled" there.
  r.scan_summaries.push_back({"native.carve", 2, 8192, 0, 9, true, {}, false});
  r.engine_failures.push_back({"adapter.photorec", DomainError(ErrorKind::Internal, "engine panicked (isolated)")});
  r.candidates_total = 2;
  r.candidates_by_method = {{"FilesystemMetadata", 1}, {"SignatureCarving", 1}};
  ReportEntry a;
  a.candidate_id = "c1";
  // One name serves two writers: the leading "=" would start a formula in a spreadsheet, and the
  // quotes, "&" and angle brackets would break HTML.
  a.name = "=cmd|' /C calc'!A0 <b>&\"x\"'.jpg";
  a.original_path = "C:\\Users\\abc\\photo.jpeg";
  a.detected_type = FileKind::Jpeg;
  a.size = 1234;
  a.discovery = {"native.meta:FilesystemMetadata", "native.carve:SignatureCarving"};
  a.confidence = Confidence::High;
  a.outcome = RecoveryOutcome::Recovered;
  a.extraction_ok = true;
  a.validation = IntegrityStatus::Validated;
  a.validator = "jpeg-structure+independent";
  // The comma forces the CSV writer to quote this cell.
  a.output_path = "/out/a,b.jpg";
  a.warnings = {"-neg", "w2"};
  ReportEntry b;
  // The second entry begins its id with a carriage return and its name with a tab, both of which
  // the CSV guard must handle. Its outcome, output path and type stay unset, so each writer has to
  // show missing values.
  b.candidate_id = "\rc2";
  b.name = "\tfile.txt";
  b.confidence = Confidence::Low;
  b.validation = IntegrityStatus::Unknown;  // a validation without validator text
  r.results = {a, b};
  r.limitations = report_limitations();
  return r;
}

TEST(RecoveryReport, MaskPathRules) {
  // Each folder, the drive included, becomes a "dir-" token, and the file name becomes "****" plus
  // its extension in its own case. An extension of seven characters is kept (".profile"), one of
  // nine is dropped ("x.123456789"). A path with no parts, empty or separators alone, gives a bare
  // "****" with no slash.
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\Users\\abc\\photo.jpeg", "/dir-8cda/dir-06b4/dir-1a47/****.jpeg"},
      {"IMG_0001.JPG", "/****.JPG"},
      {"D:\\backup\\archive.backup2024", "/dir-0ece/dir-32af/****"},
      {"", "****"},
      {"\\//", "****"},
      {".profile", "/****.profile"},
      {"name.", "/****."},
      {"x.123456789", "/****"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mask_path(in), out) << in;
  // Both separators split a path, so one path written two ways masks to the same text.
  EXPECT_EQ(mask_path("a/b\\c.txt"), mask_path("a\\b\\c.txt"));

  const RecoveryReport masked = mask_recovery_report(sample_report());
  // The source is hidden whole. mask_path would have left its ".img" extension showing.
  EXPECT_EQ(masked.source.display, "****");
  EXPECT_EQ(masked.results[0].original_path, "/dir-8cda/dir-06b4/dir-1a47/****.jpeg");
  EXPECT_EQ(masked.results[0].candidate_id, "c1");
  // Ids and warnings are not masked, so a masked report can still be matched to its job.
  EXPECT_EQ(masked.results[0].warnings, sample_report().results[0].warnings);
  // An absent path stays absent. Passing it through mask_path as an empty text would have given
  // "****", which reads as if a file had been written.
  EXPECT_FALSE(masked.results[1].output_path.has_value());
}

TEST(RecoveryReport, JsonFormKeepsDeclaredOrderAndNulls) {
  RecoveryReport r = sample_report();
  const std::string text = write_json_report(r);
  EXPECT_EQ(text.find("{\n  \"product\": \"Vellarn Tarnwick\",\n  \"version\""), 0u);
  // Each engine failure is a pair in an array, the engine id and then the error. The check is on
  // the raw text, because parsing would lose the order of the keys.
  EXPECT_NE(text.find("  \"engine_failures\": [\n    [\n      \"adapter.photorec\",\n      {\n        \"code\": "
                      "\"INTERNAL\",\n        \"detail\": \"engine panicked (isolated)\"\n      }\n    ]\n  ],"),
            std::string::npos);
  EXPECT_NE(text.back(), '\n');
  const J doc = J::parse(text);
  // An unset value is written as null, so a reader finds the same keys in each result. The hash is
  // different: without one there is no key at all, and contains is used because a const object
  // must not be indexed by a missing key.
  EXPECT_EQ(doc["results"][1]["outcome"], nullptr);
  EXPECT_EQ(doc["results"][1]["output_path"], nullptr);
  EXPECT_FALSE(doc["results"][1].contains("sha256"));
  EXPECT_EQ(doc["limitations"].size(), 7u);
  r.results.clear();
  r.candidates_by_method.clear();
  EXPECT_NE(write_json_report(r).find("\"results\": [],"), std::string::npos);
}

TEST(RecoveryReportCsv, GuardsFormulasAndQuotes) {
  // A cell that starts with "=", "@", "-", "+", a tab or a carriage return gets an apostrophe in
  // front. Quoting is a separate step: "\rx" needs both, while "\tx" needs just the apostrophe.
  // With a space before it, "=x" is left alone, as are the " | " that joins lists and text outside
  // ASCII.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},          {"=SUM(A1)", "'=SUM(A1)"}, {"@x", "'@x"},         {"-1", "'-1"},
      {"+1", "'+1"},     {"\tx", "'\tx"},           {"\rx", "\"'\rx\""},   {"a,b", "\"a,b\""},
      {"a\"b", "\"a\"\"b\""}, {" =x", " =x"},       {"a | b", "a | b"},    {"사진.jpg", "사진.jpg"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(csv_field(in), out) << in;

  const std::string text = write_csv_report(sample_report());
  // The UTF-8 byte order mark comes first, so that spreadsheets do not take the file for a local
  // code page.
  EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_NE(text.find("\r\n\"'\rc2\",'\tfile.txt,"), std::string::npos);
  // The empty cells are outcome and extraction_ok before "Unknown", then validator, output_path
  // and warnings after it.
  EXPECT_NE(text.find(",Low,,,Unknown,,,\r\n"), std::string::npos);  // no recovery, validation without text
  EXPECT_NE(text.find("native.meta:FilesystemMetadata | native.carve:SignatureCarving"), std::string::npos);
  RecoveryReport empty = sample_report();
  empty.results.clear();
  // With no results the header row is still written, so a reader finds the columns.
  EXPECT_EQ(write_csv_report(empty),
            "\xEF\xBB\xBF"
            "candidate_id,name,original_path,type,size,discovery,confidence,outcome,extraction_ok,validation,validator,"
            "output_path,warnings\r\n");
}

// LibreOffice, told to evaluate formulas, reads every guarded cell as text.
TEST(RecoveryReportCsv, LibreOfficeReadsNoFormula) {
  ASSERT_TRUE(test::have_tool("soffice")) << "LibreOffice is not installed";
  test::TempDir dir;
  RecoveryReport r = sample_report();
  r.results[1].name = "+SUM(1,2)";
  // The two warnings share one cell, "@cmd | -2+3", so the guard on the first character covers
  // both.
  r.results[1].warnings = {"@cmd", "-2+3"};
  test::write_text(dir / "report.csv", write_csv_report(r));
  // A profile inside the temporary folder keeps the user's own LibreOffice settings out of the
  // result. The output is flat XML, so it can be searched as text.
  const auto converted = test::run_capture(
      "cd " + test::quoted(dir.path()) + " && timeout 180 soffice --headless " + "-env:UserInstallation=file://" +
      dir / "lo" + " --infilter=CSV:44,34,76,1,,0,false,true,false,false,false,-1 " + "--convert-to fods report.csv");
  ASSERT_TRUE(converted) << converted.error().message();
  const std::string sheet = test::read_text(dir / "report.fods");
  // Shows that the sheet was really read. Without it, an empty conversion would pass the search
  // for formulas.
  ASSERT_NE(sheet.find("candidate_id"), std::string::npos);
  EXPECT_EQ(sheet.find("table:formula="), std::string::npos);
  // The apostrophe arrives as part of the cell's text, which is the cost of the guard.
  EXPECT_NE(sheet.find("&apos;=cmd|"), std::string::npos);
}

TEST(RecoveryReportHtml, EscapesEverythingAndPicksTexts) {
  const RecoveryReport r = sample_report();
  // The tag keeps its case in the lang attribute, yet "EN" still finds the English texts.
  const std::string page = write_html_report(r, "EN", std::nullopt);
  EXPECT_EQ(page.find("<!doctype html><html lang=\"EN\">"), 0u);
  EXPECT_NE(page.find("content=\"default-src 'none'; style-src 'unsafe-inline'\""), std::string::npos);
  EXPECT_NE(page.find("<title>Vellarn Tarnwick \xE2\x80\x94 Recovery report</title>"), std::string::npos);
  EXPECT_NE(page.find("=cmd|&#39; /C calc&#39;!A0 &lt;b&gt;&amp;&quot;x&quot;&#39;.jpg"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_NE(page.find("&quot;Recovered&quot; means"), std::string::npos);
  EXPECT_NE(page.find("<li>native.carve: 2 candidates, 8192 bytes, 0 read errors, cancelled</li>"), std::string::npos);
  EXPECT_NE(page.find("<h3>Engine failures (isolated)</h3><ul><li>adapter.photorec: INTERNAL</li></ul>"),
            std::string::npos);
  EXPECT_NE(page.find("<td>Unknown ()</td>"), std::string::npos);
  EXPECT_NE(page.find("<td>High</td><td>Recovered \xC2\xB7 independently verified</td>"), std::string::npos);
  // A missing outcome shows as "-", and a validation without a validator leaves empty brackets.
  EXPECT_NE(page.find("<td>Low</td><td>-</td><td>Unknown ()</td></tr>"), std::string::npos);
  // The hash column appears when evidence extras are given, as the second page shows.
  EXPECT_EQ(page.find("<th>SHA-256</th>"), std::string::npos);
  EXPECT_TRUE(page.ends_with("</tbody></table></body></html>"));

  EvidenceHtmlExtras extras{"ab", "SHA256SUMS", "{}", 3};
  // The two text tables are looked up by different rules. For "de-LU" the evidence texts fall back
  // to German, while the report texts know no such tag and stay English, so one page holds both
  // languages.
  const std::string evidence = write_html_report(r, "de-LU", extras);
  EXPECT_NE(evidence.find("<title>Vellarn Tarnwick \xE2\x80\x94 Wiederherstellungsbericht v2"), std::string::npos);
  EXPECT_NE(evidence.find("<th>SHA-256</th>"), std::string::npos);
  EXPECT_NE(evidence.find("<th>Name</th><th>Original path</th>"), std::string::npos);  // English report texts
  EXPECT_NE(evidence.find("&lt;Bericht&gt;"), std::string::npos);
  EXPECT_TRUE(evidence.ends_with("<script type=\"application/json\" id=\"vlt-report-data\">{}</script></body></html>"));

  EXPECT_EQ(report_texts_for_language("pt_BR")[0], "Relatório de recuperação");
  // The underscore is accepted on input, but the page gets the hyphen that HTML language tags use.
  EXPECT_NE(write_html_report(r, "pt_BR", std::nullopt).find("lang=\"pt-BR\""), std::string::npos);
  EXPECT_EQ(report_texts_for_language("")[0], "Recovery report");
  EXPECT_EQ(report_texts_for_language("zh-Hant")[0], "復原報告");
  EXPECT_EQ(evidence_texts_for_language("zh-hant-tw")[0], "復原報告 v2（業務證明）");
  // The same tag finds Traditional Chinese among the evidence texts just above and falls back to
  // English here.
  EXPECT_EQ(report_texts_for_language("zh-hant-tw")[0], "Recovery report");
  EXPECT_EQ(evidence_texts_for_language("in")[1], "Integritas");
  for (const char* tag : {"ko", "en", "ja", "zh-CN", "zh-TW", "es", "fr", "de", "pt-BR", "ru", "vi", "id"}) {
    for (std::string_view text : report_texts_for_language(tag)) EXPECT_FALSE(text.empty()) << tag;
    // Texts are picked by position. An entry left out or added in one language would shift this
    // fixed one, so it stands as a check on the order too.
    EXPECT_EQ(report_texts_for_language(tag)[18], "SHA-256") << tag;
  }
}

// Loaded in Chromium, a page whose texts try to load a resource and run a script does neither:
// every text is escaped, and the policy would stop what escaping missed.
TEST(RecoveryReportHtml, ChromiumMakesNoRequestAndRunsNoScript) {
  ASSERT_TRUE(test::have_tool("chromium")) << "chromium is not installed";
  test::TempDir dir;
  // The text first closes a script element, which would break out of the embedded JSON block, and
  // then brings a script and an image of its own. Each would leave a trace: an attribute on the
  // body or a request in the network log.
  const std::string hostile =
      "</script><script>document.body.setAttribute('data-ran','1')</script><img src=\"http://127.0.0.1:9/x.png\">";
  RecoveryReport r = sample_report();
  r.results[0].name = hostile;
  r.results[0].original_path = hostile;
  r.scan_summaries[0].engine_id = hostile;
  // The hostile text also goes into an evidence field and, through json_for_html, into the data
  // block, where HTML escaping does not apply.
  const EvidenceHtmlExtras extras{"ab", hostile, json_for_html(J{{"name", hostile}}), 1};
  test::write_text(dir / "report.html", write_html_report(r, "ko", extras));
  const std::string net_log = dir / "net.json";
  // The DOM is dumped after the page has loaded, so whatever a script changed would be in it.
  auto dom = test::run_capture(
      "timeout 120 chromium --headless=new --no-sandbox --disable-gpu --no-first-run --disable-extensions "
      "--disable-background-networking --disable-component-update --disable-sync --disable-default-apps "
      "--user-data-dir=" + test::quoted(dir / "profile") + " --log-net-log=" + test::quoted(net_log) +
      " --dump-dom " + test::quoted("file://" + dir / "report.html") + " 2>/dev/null");
  ASSERT_TRUE(dom.has_value());
  // The data block must be there first, or the absences checked next would also hold for a page
  // that never loaded.
  ASSERT_NE(dom->find("vlt-report-data"), std::string::npos) << *dom;
  // The hostile text itself writes the name and value with single quotes and a comma, so this form
  // can come just from the attribute having been set.
  EXPECT_EQ(dom->find("data-ran=\"1\""), std::string::npos);
  // Script contents are dumped unescaped, so this also shows that the JSON block holds no raw
  // "<img".
  EXPECT_EQ(dom->find("<img"), std::string::npos);
  // Chromium's own services may show up in its log; nothing else may.
  const J log = J::parse(test::read_text(net_log));
  for (const J& event : log["events"]) {
    if (!event.contains("params") || !event["params"].contains("url")) continue;
    const std::string url = event["params"]["url"];
    if (url.starts_with("file://")) continue;
    // The host runs from after "://" to the next slash, colon or question mark, which cuts off a
    // port. If none follows, substr stops at the end of the text.
    const size_t host_start = url.find("://") + 3;
    std::string host = url.substr(host_start, url.find_first_of("/:?", host_start) - host_start);
    const bool chromium_service = host.ends_with("google.com") || host.ends_with("googleapis.com") ||
                                  host.ends_with("gvt1.com") || host.ends_with("gstatic.com");
    EXPECT_TRUE(chromium_service) << url;
  }
}

// The report of a real recovery, written by each writer and read back by the users' tools.
TEST(RecoveryReportOnRealJob, EachWriterReadsBack) {
  test::RecoveredImage job;
  std::string why;
  if (!job.make(why)) GTEST_SKIP() << why;
  ASSERT_EQ(job.recover.state, app::JobState::Done);
  const size_t rows = job.recover.results->size();
  // With no rows, the comparisons of counts below would prove nothing.
  ASSERT_GT(rows, 0u);
  // A separate Python script reads the CSV and HTML files, so a mistake in the writers is not
  // repeated by the reader.
  const std::string oracle = test::quoted(test::source_dir() + "/tests/reporting/report_oracles.py");

  auto json_path = export_job_report(*job.app, job.recover.job_id, "json", job.dir / "r", false);
  ASSERT_TRUE(json_path.has_value()) << json_path.error().message;
  const J doc = J::parse(test::read_text(*json_path));
  EXPECT_EQ(doc["results"].size(), rows);
  EXPECT_EQ(doc["source"]["display"], job.image);
  // The source as it is: its size and the file system the scan read.
  EXPECT_EQ(doc["source"]["size_bytes"], fsys::file_size(job.image));
  EXPECT_EQ(doc["source"]["filesystems"], J::array({"Fat32"}));

  for (bool mask : {false, true}) {
    auto csv = export_job_report(*job.app, job.recover.job_id, "csv", job.dir / "r", mask);
    ASSERT_TRUE(csv.has_value()) << csv.error().message;
    auto read = test::run_capture("python3 " + oracle + " csv " + test::quoted(*csv));
    ASSERT_TRUE(read.has_value());
    const J parsed = J::parse(*read);
    ASSERT_FALSE(parsed.contains("error")) << *read;
    ASSERT_EQ(parsed["rows"].size(), rows);
    EXPECT_EQ(parsed["header"].size(), 13u);
    for (const J& row : parsed["rows"]) {
      // Column 11, counted from zero, is output_path. Unmasked it must begin with the output
      // folder; masked, the folder may not appear anywhere in it.
      const std::string output = row[11];
      EXPECT_EQ(output.find(job.out), mask ? std::string::npos : 0u) << output;
    }
  }

  for (const char* language : {"ko", "fr"}) {
    {
      // The export takes no language argument: it follows the app's settings, so they are stored
      // before each HTML export.
      auto settings = job.app->settings_snapshot();
      settings.language = language;
      job.app->store_settings(settings, false);
    }
    auto html = export_job_report(*job.app, job.recover.job_id, "html", job.dir / "r", false);
    ASSERT_TRUE(html.has_value()) << html.error().message;
    auto read = test::run_capture("python3 " + oracle + " html " + test::quoted(*html));
    ASSERT_TRUE(read.has_value());
    const J page = J::parse(*read);
    ASSERT_FALSE(page.contains("error")) << *read;
    EXPECT_EQ(page["lang"], language);
    EXPECT_EQ(page["rows"], rows);
    // The page shows eight columns where the CSV has thirteen.
    EXPECT_EQ(page["th"].size(), 8u);
    EXPECT_EQ(page["csp"], "default-src 'none'; style-src 'unsafe-inline'");
    EXPECT_EQ(page["title"], std::string("Vellarn Tarnwick \xE2\x80\x94 ") +
                                 std::string(report_texts_for_language(language)[0]));
  }
}

// The rows of a report are read from the jobs a few at a time: every walk gives the same rows
// in the results' order, however many it takes at once, results whose candidate the scan does
// not hold are left out of the rows and of their count, and candidates the scan adds later are
// not rows of a report already begun.
TEST(RecoveryReportRows, WalksGiveTheRowsTheCountSays) {
  auto scan = app::new_job("scan-1", app::JobKind::Scan, "/img/a.img", std::nullopt);
  for (int i = 0; i < 600; ++i) {
    RecoveryCandidate c =
        new_candidate("c" + std::to_string(i), "native.carve", FileKind::Jpeg, DiscoveryMethod::SignatureCarving);
    // Each candidate gets a block of its own, 4096 bytes long: c1 starts at 4096, where c0 ends.
    // No two overlap, so merging has no reason to join them.
    c.source_extents.push_back(Extent{uint64_t(i) << 12, 4096});
    c.size_estimate = 4096;
    app::merge_into_job(*scan, c);
  }
  auto recover = app::new_job("recover-1", app::JobKind::Recover, "/img/a.img", scan->id);
  std::vector<std::string> expected;
  {
    std::vector<engine::RecoveryResult> results;
    // Counting down from 599 by twos gives 300 odd ids in the reverse of the scan's order, each
    // followed by a "gone" id that the scan does not hold. Of 600 results, 300 are expected as
    // rows.
    for (int i = 599; i >= 0; i -= 2) {
      for (const std::string& id : {"c" + std::to_string(i), "gone" + std::to_string(i)}) {
        engine::RecoveryResult r;
        r.candidate_id = id;
        r.output_path = "/out/" + id;
        r.outcome = RecoveryOutcome::Recovered;
        if (id.starts_with("c")) expected.push_back(id);
        results.push_back(r);
      }
    }
    std::lock_guard lock(recover->status_mutex);
    recover->status.results = std::make_shared<const app::RecoveryResults>(std::move(results));
  }
  const ReportRows rows(recover.get(), *scan);
  EXPECT_EQ(rows.count(), expected.size());
  // The sizes cover single rows, a size that does not divide the 300 rows, the normal batch, and
  // one larger than the whole report.
  for (const size_t most : {size_t{1}, size_t{7}, kReportRowBatch, size_t{1000}}) {
    std::vector<std::string> seen;
    std::vector<ReportRow> batch;
    ReportRows::Cursor cursor = rows.walk();
    // The same vector is filled again each time, so next must replace its contents. Rows left from
    // the last batch would break the size limit or show up twice in seen.
    while (cursor.next(batch, most)) {
      // A batch may be shorter than asked for, so the limit is checked, not an exact size.
      EXPECT_LE(batch.size(), most);
      for (const ReportRow& row : batch) {
        ASSERT_TRUE(row.result.has_value());
        EXPECT_EQ(row.entry.candidate_id, row.result->candidate_id);
        EXPECT_EQ(row.entry.output_path, row.result->output_path);
        seen.push_back(row.entry.candidate_id);
      }
    }
    EXPECT_EQ(seen, expected) << most;
  }

  // Without a recovery job the rows are the scan's candidates themselves, and none has a result.
  const ReportRows candidates(nullptr, *scan);
  app::merge_into_job(*scan, new_candidate("late", "native.carve", FileKind::Png, DiscoveryMethod::SignatureCarving));
  std::vector<ReportRow> batch;
  // The walk begins after "late" was merged, so the set of rows must be fixed when ReportRows is
  // made, not when a cursor starts.
  ReportRows::Cursor cursor = candidates.walk();
  uint64_t walked = 0;
  while (cursor.next(batch, 100)) {
    for (const ReportRow& row : batch) {
      EXPECT_FALSE(row.result.has_value());
      // The counter also gives the expected id, so this checks that candidates come in the order
      // they were added, with none missing or repeated.
      EXPECT_EQ(row.entry.candidate_id, "c" + std::to_string(walked++));
    }
  }
  EXPECT_EQ(walked, 600u);
  // The count leaves out "late" as well, so it still agrees with the walk.
  EXPECT_EQ(candidates.count(), 600u);
}

}  // namespace
}  // namespace vl::reporting
