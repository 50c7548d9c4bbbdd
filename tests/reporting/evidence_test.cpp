// The evidence report of a real recovery: its hash list checked by sha256sum, its digest
// recomputed by an independent canonicalisation, and the files changed, deleted or replaced
// by a link after the recovery reported as such.
#include <gtest/gtest.h>

#include <fstream>

#include <sys/mount.h>

#include <nlohmann/json.hpp>

#include "reporting/evidence.h"
#include "reporting/reporting_support.h"
#include "reporting/verify_report.h"

namespace vl::reporting {
namespace {

namespace fsys = std::filesystem;

using J = nlohmann::json;

// The rules follow from the list's form, one relative path per line: absolute paths, backslashes,
// colons, empty or dot components and control characters are refused. The limit counts bytes: 4096
// pass, 4097 do not. U+0085 (C2 85) is a control character and is refused, while U+00A0 (C2 A0)
// just past that range is allowed.
TEST(EvidenceHashList, PathRulesAndLines) {
  const std::pair<std::string, bool> paths[] = {
      {"a.jpg", true},        {"B/x.jpg", true},  {"사진/a.jpg", true},    {"", false},
      {"/abs", false},        {"a\\b", false},    {"c:d", false},          {"a//b", false},
      {"./a", false},         {"a/..", false},    {"a\nb", false},         {"a\x7f", false},
      {"a\xC2\x85", false},   {"a\xC2\xA0", true}, {std::string(4097, 'a'), false}, {std::string(4096, 'a'), true},
  };
  for (const auto& [path, ok] : paths) EXPECT_EQ(is_safe_hash_list_path(path), ok) << path;
  const std::string digest(64, 'a');
  // Two spaces separate digest and path, as sha256sum writes and reads them. The digest must be
  // exactly 64 lowercase hex digits, so the uppercase one and the one of 63 digits below give no
  // line at all.
  EXPECT_EQ(hash_list_line(digest, "x/y.jpg"), digest + "  x/y.jpg\n");
  EXPECT_FALSE(hash_list_line(std::string(64, 'A'), "x"));
  EXPECT_FALSE(hash_list_line(std::string(63, 'a'), "x"));
  // The escapes keep a value that contains </script> from ending the script element that holds the
  // data, and a JSON parser still reads back the same text.
  EXPECT_EQ(json_for_html(J{{"a", "</script><b>&"}}), R"({"a":"\u003c/script\u003e\u003cb\u003e\u0026"})");
}

// A recovery and the checks made on its reports. job.make() has to succeed before export_to(),
// which dereferences job.app and uses the id of the finished recover job.
struct Evidence {
  test::RecoveredImage job;
  std::string oracle = test::quoted(test::source_dir() + "/tests/reporting/c14n_oracle.py");

  Result<EvidenceReportResult> export_to(const std::string& dest, const std::string& format, bool mask = false) {
    return export_report_v2_core(*job.app, job.recover.job_id, format, dest, mask);
  }
  // Paths in the list are relative to the folder it lies in, hence the cd. With --strict a
  // malformed line also fails the check, not just a wrong digest.
  bool sha256sum_holds(const std::string& manifest) {
    return test::run_quiet("cd " + test::quoted(fsys::path(manifest).parent_path().string()) +
                           " && sha256sum --quiet --strict -c " + test::quoted(fsys::path(manifest).filename()));
  }
  bool digest_holds(const std::string& report) {
    return test::run_quiet("python3 " + oracle + " " + test::quoted(report));
  }
};

// Exports twice into the recovered folder: once with the files as they were saved, once after
// three of them were altered on disk, so the second report has to tell the three cases apart.
TEST(EvidenceReport, HashListAndDigestHoldForTheRecoveredFolder) {
  Evidence e;
  std::string why;
  if (!e.job.make(why)) GTEST_SKIP() << why;
  const auto saved = e.job.saved_files();
  // The second half uses up three different files: one changed, one deleted, one replaced by a
  // link.
  ASSERT_GE(saved.size(), 3u);

  // The destination has no extension, so the format supplies it: evidence becomes evidence.json
  // here and evidence.html in the second export.
  auto first = e.export_to(e.job.out + "/evidence", "json");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(fsys::path(first->report_path).filename(), "evidence.json");
  EXPECT_EQ(fsys::path(first->manifest_path).filename(), "SHA256SUMS");
  EXPECT_EQ(first->files_hashed, saved.size());
  EXPECT_EQ(first->files_listed, saved.size());
  EXPECT_EQ(first->files_not_listed, 0u);
  EXPECT_TRUE(e.sha256sum_holds(first->manifest_path));
  EXPECT_TRUE(e.digest_holds(first->report_path));
  const J doc = J::parse(test::read_text(first->report_path));
  EXPECT_EQ(doc["report_digest"]["value"], first->digest);
  EXPECT_EQ(doc["report_version"], 2);
  EXPECT_EQ(doc["masked"], false);
  for (const J& entry : doc["results"]) {
    // A row without an output path stands for a result with no saved file, so it has no hash
    // verdict to check.
    if (entry["output_path"].is_null()) continue;
    EXPECT_EQ(entry["hash_status"], "ok");
    EXPECT_EQ(test::read_text(first->manifest_path).find(entry["relative_path"].get<std::string>()) != std::string::npos,
              true);
  }
  // A changed byte of the report's data breaks both checks.
  std::string text = test::read_text(first->report_path);
  // 16 is the length of the key with its quotes, colon and space, so the 9 lands at the front of
  // the value. The hash list fails too because it has a line for the report itself.
  text.insert(text.find("\"generated_at\": ") + 16, "9");
  test::write_text(first->report_path, text);
  EXPECT_FALSE(e.sha256sum_holds(first->manifest_path));
  EXPECT_FALSE(e.digest_holds(first->report_path));

  // Changed, deleted, and replaced by a link to another recovered file.
  const std::string changed = saved[0], deleted = saved[1], linked = saved[2];
  test::write_text(changed, test::read_text(changed) + "x");
  fsys::remove(deleted);
  fsys::remove(linked);
  // The link resolves to an existing file on purpose: a check that followed links would find
  // content there and not notice the replacement.
  fsys::create_symlink(saved.size() > 3 ? saved[3] : changed, linked);
  auto second = e.export_to(e.job.out + "/evidence", "html");
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(fsys::path(second->report_path).filename(), "evidence.html");
  // The list of the first export is still in the folder, so the second gets a numbered name
  // instead of overwriting it.
  EXPECT_EQ(fsys::path(second->manifest_path).filename(), "SHA256SUMS (1)");
  EXPECT_TRUE(e.digest_holds(second->report_path));
  // The changed file is still read and hashed; only the deleted one and the link drop out. With 5
  // saved files that makes 3.
  EXPECT_EQ(second->files_hashed, saved.size() - 2);
  const std::string manifest = test::read_text(second->manifest_path);
  // The list keeps the digest from the recovery for the changed file, not that of its present
  // content, which is why sha256sum must fail here. A non-zero exit arrives as the error, with the
  // output in it.
  const auto checked = test::run_capture("cd " + test::quoted(e.job.out) + " && sha256sum -c " +
                                         test::quoted(fsys::path(second->manifest_path).filename()));
  ASSERT_FALSE(checked.has_value()) << "sha256sum -c passed a changed file";
  const std::string* failing = &checked.error().out;
  const std::string changed_rel = fsys::path(changed).lexically_relative(e.job.out).string();
  EXPECT_NE(failing->find(changed_rel + ": FAILED"), std::string::npos) << *failing;
  EXPECT_EQ(failing->find("FAILED", failing->find("FAILED") + 1), std::string::npos) << *failing;  // that one only
  // The newline ties the match to the end of a line, so a longer name that merely begins with this
  // one does not count.
  EXPECT_EQ(manifest.find(fsys::path(deleted).filename().string() + "\n"), std::string::npos);
  EXPECT_EQ(manifest.find(fsys::path(linked).filename().string() + "\n"), std::string::npos);
  // The page's own data block carries the verdicts.
  const std::string page = test::read_text(second->report_path);
  // 21 is the length of the searched text itself, so start is the first byte of the JSON. The
  // block is taken to end at the next </script>, which works only while no value contains that
  // text unescaped.
  const size_t start = page.find("id=\"vlt-report-data\">") + 21;
  const J data = J::parse(page.substr(start, page.find("</script>", start) - start));
  std::map<std::string, std::string> status;
  for (const J& entry : data["results"]) {
    if (!entry["output_path"].is_null()) status[entry["output_path"]] = entry["hash_status"];
  }
  EXPECT_EQ(status[changed], "changed_since_recovery");
  EXPECT_EQ(status[deleted], "missing");
  EXPECT_EQ(status[linked], "missing");
}

TEST(EvidenceReport, MaskedReportHidesNamesAndStillChecksEveryFile) {
  Evidence e;
  std::string why;
  if (!e.job.make(why)) GTEST_SKIP() << why;
  const auto saved = e.job.saved_files();
  auto masked = e.export_to(e.job.out + "/masked.json", "json", true);
  ASSERT_TRUE(masked.has_value()) << masked.error().message;
  EXPECT_EQ(masked->files_listed, saved.size());
  EXPECT_TRUE(e.sha256sum_holds(masked->manifest_path));
  EXPECT_TRUE(e.digest_holds(masked->report_path));
  const std::string manifest = test::read_text(masked->manifest_path);
  // One line for each saved file and one more for the report, which the next check expects to be
  // the last.
  EXPECT_EQ(std::count(manifest.begin(), manifest.end(), '\n'), static_cast<long>(saved.size()) + 1);
  EXPECT_TRUE(manifest.ends_with("  masked.json\n")) << manifest;
  const std::string report = test::read_text(masked->report_path);
  EXPECT_EQ(report.find(e.job.out), std::string::npos);
  const J doc = J::parse(report);
  EXPECT_EQ(doc["masked"], true);
  EXPECT_EQ(doc["files_listed"], saved.size());
  size_t listed = 0;
  for (const J& entry : doc["results"]) {
    for (const char* member : {"name", "original_path", "output_path"}) {
      if (!entry[member].is_string()) continue;
      const std::string text = entry[member];
      // Compares the stem, so a masked text that drops only the extension would still be caught.
      for (const std::string& file : saved) EXPECT_EQ(text.find(fsys::path(file).stem().string()), std::string::npos) << text;
    }
    if (entry["hash_status"] == "ok") {
      // The real relative path, as the hash list names it.
      const std::string relative = entry["relative_path"];
      EXPECT_NE(manifest.find("  " + relative + "\n"), std::string::npos) << relative;
      ++listed;
    }
  }
  // Without this count the test would also pass if no row had the status ok and the loop checked
  // nothing.
  EXPECT_EQ(listed, saved.size());
}

TEST(EvidenceReport, VerifyReportChecksTheDigestAndEveryListedFile) {
  Evidence e;
  std::string why;
  if (!e.job.make(why)) GTEST_SKIP() << why;
  const auto saved = e.job.saved_files();
  ASSERT_GE(saved.size(), 2u);
  auto json = e.export_to(e.job.out + "/evidence.json", "json", true);
  auto html = e.export_to(e.job.out + "/evidence.html", "html");
  ASSERT_TRUE(json.has_value() && html.has_value());
  for (const auto* exported : {&*json, &*html}) {
    auto checked = verify_evidence_report(exported->report_path);
    ASSERT_TRUE(checked.has_value()) << checked.error().message;
    EXPECT_TRUE(checked->all_ok()) << exported->report_path;
    // The report's own line in the hash list is not among these files; its verdict is
    // report_line_ok.
    EXPECT_EQ(checked->files.size(), saved.size());
  }

  // A recovered file changed, and its hash-list line changed to match: the report's own
  // record still catches it, and sha256sum alone would not.
  const std::string victim = saved[0];
  { std::ofstream(victim, std::ios::app) << "x"; }
  const std::string fresh = *sha256_recovered_file(victim);
  std::string list = test::read_text(json->manifest_path);
  const std::string rel = fsys::path(victim).lexically_relative(e.job.out).generic_string();
  // find() gives the first of the two spaces, and the 64 digits of the digest stand right before
  // it. The new digest has the same length, so the rest of the list stays in place.
  const size_t line = list.find("  " + rel + "\n") - 64;
  list.replace(line, 64, fresh);
  { std::ofstream(json->manifest_path, std::ios::trunc) << list; }
  auto changed = verify_evidence_report(json->report_path);
  ASSERT_TRUE(changed.has_value());
  EXPECT_FALSE(changed->all_ok());
  // The report was not touched, so its digest holds; the failure comes from the file's verdict
  // alone.
  EXPECT_TRUE(changed->digest_ok);
  size_t bad = 0;
  for (const auto& f : changed->files) bad += f.status == ListedFileStatus::Changed && f.path == rel ? 1u : 0u;
  EXPECT_EQ(bad, 1u);

  // One byte of the report's data changed: the digest no longer holds.
  std::string text = test::read_text(html->report_path);
  // The page holds its JSON without a space after the colon, unlike the exported JSON file.
  const size_t at = text.find("\"hash_algorithm\":\"sha256\"");
  ASSERT_NE(at, std::string::npos);
  // 18 skips the quoted key, the colon and the opening quote. Both names have six characters, so
  // the JSON still parses and only the digest can tell.
  text.replace(at + 18, 6, "sha512");
  { std::ofstream(html->report_path, std::ios::trunc) << text; }
  auto tampered = verify_evidence_report(html->report_path);
  ASSERT_TRUE(tampered.has_value());
  EXPECT_FALSE(tampered->digest_ok);
  EXPECT_FALSE(tampered->report_line_ok);

  auto not_report = verify_evidence_report(victim);
  EXPECT_FALSE(not_report.has_value());
}

TEST(EvidenceReport, RefusalsAndFilesOutsideTheFolder) {
  Evidence e;
  std::string why;
  if (!e.job.make(why)) GTEST_SKIP() << why;
  // Lies beside the recovered folder, not in it, so no recovered file has a relative path below it
  // that the list could use.
  const std::string dest = e.job.dir / "reports";
  fsys::create_directory(dest);
  auto format = e.export_to(dest + "/r", "JSON");
  ASSERT_FALSE(format.has_value());
  EXPECT_EQ(format.error().message, "report_v2_format_json_or_html");
  auto scan = export_report_v2_core(*e.job.app, e.job.scan.job_id, "json", dest + "/r", false);
  ASSERT_FALSE(scan.has_value());
  EXPECT_EQ(scan.error().message, "report_v2_recover_jobs_only");
  // Registered by hand and not started, so the export finds a recover job that has not finished.
  auto running = app::new_job(app::next_job_id(*e.job.app, "recover"), app::JobKind::Recover, e.job.image,
                              e.job.scan.job_id);
  app::register_job(*e.job.app, running);
  auto refused = export_report_v2_core(*e.job.app, running->id, "json", dest + "/r", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "report_v2_job_running");
  auto missing = e.export_to(e.job.dir / "nowhere/r", "json");
  ASSERT_FALSE(missing.has_value());
  // Checked before the export that succeeds, since that one writes to the same folder.
  EXPECT_TRUE(fsys::is_empty(dest));

  auto outside = e.export_to(dest + "/r", "json");
  ASSERT_TRUE(outside.has_value()) << outside.error().message;
  // Files outside the report's folder are still hashed for the report but get no line. The
  // sha256sum check below can hold because the list is not empty: sha256sum rejects one without
  // any valid line.
  EXPECT_EQ(outside->files_listed, 0u);
  EXPECT_EQ(outside->files_not_listed, outside->files_hashed);
  EXPECT_TRUE(e.sha256sum_holds(outside->manifest_path));
}

// A recovery asked for the same file twice saved two copies: each row tells of its own copy,
// and the hash list names both, once each.
TEST(EvidenceReport, EachCopyOfAFileRecoveredTwiceHasItsOwnRow) {
  Evidence e;
  std::string why;
  if (!e.job.make(why)) GTEST_SKIP() << why;
  const app::RecoveryResults first = e.job.recover.results ? *e.job.recover.results : app::RecoveryResults{};
  ASSERT_FALSE(first.empty());
  const std::string twice = e.job.dir / "twice";
  fsys::create_directory(twice);
  app::RecoverRequest r;
  r.jobId = e.job.scan.job_id;
  r.destDir = twice;
  // The same candidate twice in one request; the assertions below make sure that it gave two
  // results with different paths.
  r.candidateIds = {first[0].candidate_id, first[0].candidate_id};
  auto id = app::start_recover_job(e.job.app, r);
  ASSERT_TRUE(id.has_value()) << id.error().message;
  const app::JobStatus done = e.job.sink->wait_done(*id);
  ASSERT_TRUE(done.results && done.results->size() == 2);
  ASSERT_TRUE((*done.results)[0].output_path && (*done.results)[1].output_path);
  ASSERT_NE(*(*done.results)[0].output_path, *(*done.results)[1].output_path);

  auto report = export_report_v2_core(*e.job.app, *id, "json", twice + "/evidence", false);
  ASSERT_TRUE(report.has_value()) << report.error().message;
  EXPECT_EQ(report->files_hashed, 2u);
  EXPECT_EQ(report->files_listed, 2u);
  EXPECT_TRUE(e.sha256sum_holds(report->manifest_path));
  const J doc = J::parse(test::read_text(report->report_path));
  ASSERT_EQ(doc["results"].size(), 2u);
  const std::string manifest = test::read_text(report->manifest_path);
  for (size_t i = 0; i < 2; ++i) {
    const J& entry = doc["results"][i];
    // Row i has to describe result i: both rows share one candidate, so only the output path tells
    // them apart.
    EXPECT_EQ(entry["output_path"], *(*done.results)[i].output_path);
    const std::string relative = fsys::path(*(*done.results)[i].output_path).lexically_relative(twice).string();
    EXPECT_EQ(entry["relative_path"], relative);
    const size_t at = manifest.find("  " + relative + "\n");
    ASSERT_NE(at, std::string::npos) << manifest;
    // Searching again from one byte past the first match shows that the path has no second line.
    EXPECT_EQ(manifest.find("  " + relative + "\n", at + 1), std::string::npos) << manifest;
  }
}

// A destination that is full: the export fails with the short text of the error ("no storage
// space") and leaves neither file, not even under a hidden name.
TEST(EvidenceReport, FullDestinationLeavesNothing) {
  Evidence e;
  std::string why;
  if (!e.job.make(why)) GTEST_SKIP() << why;
  const fsys::path full = e.job.dir / "full";
  fsys::create_directory(full);
  if (::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "a small tmpfs cannot be mounted here (needs root)";
  }
  // Unmounts on every way out of the test, also when an ASSERT returns early. Declared after e, it
  // is destroyed first, so the mount is gone before the job is torn down.
  struct Unmount {
    fsys::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{full};
  // dd has no count and writes until the space runs out, so its failure is the wanted result and
  // filler keeps the space taken.
  ASSERT_FALSE(test::run_quiet("dd if=/dev/zero of=" + test::quoted(full / "filler") + " bs=4k"));
  auto written = e.export_to(full / "evidence", "json");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, ErrorKind::DestinationInvalid);
  EXPECT_EQ(written.error().message, "no storage space");
  std::vector<std::string> names;
  // directory_iterator also returns names that start with a dot, so a leftover temporary file
  // would show up here.
  for (const auto& entry : fsys::directory_iterator(full)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"filler"});
}

}  // namespace
}  // namespace vl::reporting
