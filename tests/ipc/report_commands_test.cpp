// export_report_v2, export_job_history, export_support_bundle and make_rescue_usb through the
// dispatcher: their requests, their replies after a real recovery of the FAT32 image, and their
// refusal of a destination on the volume of a device being scanned.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/machine_support.h"
#include "ipc/ipc_fixture.h"
#include "reporting/reporting_support.h"

namespace vl::ipc {
namespace {

namespace fsys = std::filesystem;
using J = nlohmann::json;

Answer call_and_wait(Dispatcher& d, const std::string& name, J req) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answer = promise->get_future();
  EXPECT_TRUE(d.dispatch_command(
      Invocation{name, J{{"req", std::move(req)}}, [promise](Answer a) { promise->set_value(std::move(a)); }}));
  return answer.get();
}

TEST(ReportCommandTest, RequestsAreReadWholeBeforeTheCore) {
  Fixture f;
  struct Case {
    const char* name;
    const char* req;
    const char* reason;  // the reader's text after the command's prefix
  };
  const std::vector<Case> cases = {
      {"export_report_v2", R"({"jobId":"j","format":"html"})", "missing field `destPath`"},
      {"export_report_v2", R"({"jobId":"j","format":"html","destPath":"/x","maskPaths":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {"export_job_history", R"({"destPath":"/x"})", "missing field `format`"},
      {"export_job_history", R"({"format":"csv","destPath":"/x","previous":{"id":"a"}})",
       "invalid type: map, expected a sequence"},
      {"export_job_history", R"({"format":"csv","destPath":"/x","previous":[{"id":"a"},{"kind":"scan"}]})",
       "missing field `id`"},
      {"export_job_history", R"({"format":"csv","destPath":"/x","previous":[{"id":"a","found":-1}]})",
       "invalid value: integer `-1`, expected u64"},
      {"export_job_history", R"({"format":"csv","destPath":"/x","previous":[{"id":"a","startedAt":1.5}]})",
       "invalid type: floating point `1.5`, expected i64"},
      {"export_job_history", R"({"format":"csv","destPath":"/x","previous":[{"id":"a","kind":null}]})",
       "invalid type: null, expected a string"},
      {"export_job_history", R"({"format":"csv","destPath":"/x","previous":[7]})",
       "invalid type: integer `7`, expected struct HistoryEntry"},
      {"export_support_bundle", R"({})", "missing field `destPath`"},
      {"make_rescue_usb", R"({"destDir":3})", "invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) {
    const Answer a = f.call_and_wait(c.name, J{{"req", J::parse(c.req)}});
    EXPECT_FALSE(a.ok) << c.name << " " << c.req;
    EXPECT_EQ(J::parse(a.json), std::string("invalid args `req` for command `") + c.name + "`: " + c.reason)
        << c.req;
  }
}

// The replies of the four commands after the scan and recovery of the FAT32 image.
TEST(ReportCommandTest, RepliesAfterARealRecovery) {
  reporting::test::RecoveredImage rec;
  std::string why;
  if (!rec.make(why)) FAIL() << "fixture: " << why;
  Dispatcher d{nullptr};
  d.set_app(rec.app);
  register_commands(d);

  // The evidence report: its reply names the files it wrote, and the hash list checks.
  Answer v2 = call_and_wait(d, "export_report_v2",
                            {{"jobId", rec.recover.job_id}, {"format", "html"}, {"destPath", rec.out + "/report.html"},
                             {"maskPaths", true}});
  ASSERT_TRUE(v2.ok) << v2.json;
  const J r = J::parse(v2.json);
  EXPECT_EQ(v2.json.find("{\"reportPath\":"), 0u) << v2.json;
  EXPECT_LT(v2.json.find("\"manifestPath\""), v2.json.find("\"digest\""));
  EXPECT_LT(v2.json.find("\"filesListed\""), v2.json.find("\"filesNotListed\""));
  EXPECT_EQ(r["reportPath"], rec.out + "/report.html");
  EXPECT_EQ(r["manifestPath"], rec.out + "/SHA256SUMS");
  EXPECT_EQ(r["filesHashed"], rec.saved_files().size());
  EXPECT_EQ(r["filesNotListed"], 0);
  EXPECT_EQ(r["digest"].get<std::string>().size(), 64u);
  EXPECT_TRUE(
      reporting::test::run_quiet("cd " + reporting::test::quoted(rec.out) + " && sha256sum -c --quiet SHA256SUMS"));

  // Refusals of the core arrive as {code, detail}.
  struct Refusal {
    std::string job, format, detail;
  };
  for (const Refusal& c : {Refusal{rec.recover.job_id, "csv", "report_v2_format_json_or_html"},
                           Refusal{rec.scan.job_id, "json", "report_v2_recover_jobs_only"}}) {
    Answer a = call_and_wait(d, "export_report_v2",
                             {{"jobId", c.job}, {"format", c.format}, {"destPath", rec.dir / "r.json"}});
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(J::parse(a.json)["detail"], c.detail) << a.json;
  }

  // The history: this run's two jobs and the page's earlier ones, merged into one file.
  const J previous = J::array({{{"id", "earlier-scan-1"}, {"kind", "scan"}, {"state", "done"},
                                {"targetPath", "/dev/sdq"}, {"startedAt", 1'600'000'000'000}, {"found", 12}},
                               {{"id", "earlier-bare"}}});
  Answer history = call_and_wait(d, "export_job_history",
                                 {{"format", "json"}, {"destPath", rec.dir / "history.json"}, {"previous", previous}});
  ASSERT_TRUE(history.ok) << history.json;
  EXPECT_EQ(J::parse(history.json), rec.dir / "history.json");
  const std::string text = reporting::test::read_text(rec.dir / "history.json");
  for (const std::string& id : {rec.scan.job_id, rec.recover.job_id, std::string("earlier-scan-1"),
                                std::string("earlier-bare")}) {
    EXPECT_NE(text.find("\"" + id + "\""), std::string::npos) << id;
  }
  EXPECT_NE(text.find("previous_session"), std::string::npos);
  Answer csv_named_json = call_and_wait(d, "export_job_history", {{"format", "xml"}, {"destPath", rec.dir / "h.xml"}});
  ASSERT_FALSE(csv_named_json.ok);
  EXPECT_EQ(J::parse(csv_named_json.json)["detail"], "history_format_csv_or_json");

  // The support bundle: its reply counts the jobs and names the two entries.
  Answer bundle = call_and_wait(d, "export_support_bundle", {{"destPath", rec.dir / "help.zip"}});
  ASSERT_TRUE(bundle.ok) << bundle.json;
  const J b = J::parse(bundle.json);
  EXPECT_EQ(bundle.json.find("{\"path\":"), 0u);
  EXPECT_EQ(b["path"], rec.dir / "help.zip");
  EXPECT_EQ(b["bytes"], fsys::file_size(rec.dir / "help.zip"));
  EXPECT_EQ(b["entries"], J({"support-info.json", "README.txt"}));
  EXPECT_EQ(b["jobs"], 2);
  EXPECT_TRUE(reporting::test::run_quiet("unzip -tq " + reporting::test::quoted(rec.dir / "help.zip")));

  // This test program lies beside no command-line program to copy.
  fsys::create_directory(rec.dir / "stick");
  Answer rescue = call_and_wait(d, "make_rescue_usb", {{"destDir", rec.dir / "stick"}});
  ASSERT_FALSE(rescue.ok);
  EXPECT_TRUE(J::parse(rescue.json)["detail"].get<std::string>().starts_with("rescue_cli_not_bundled")) << rescue.json;
  EXPECT_TRUE(fsys::is_empty(rec.dir / "stick"));
}

// A job reading the device /dev/sdb1 keeps every export off the volume mounted from it, and
// lets them write to another volume's folder.
TEST(ReportCommandTest, NothingIsWrittenOntoTheVolumeOfADeviceInUse) {
  auto host = app::test::scripted_machine();
  auto app = app::new_app(nullptr, std::nullopt, nullptr, app::AppEnvironment{&host, {}});
  app::register_job(*app, app::new_job("scan-sdb1", app::JobKind::Scan, "/dev/sdb1", std::nullopt));
  Dispatcher d{nullptr};
  d.set_app(app);
  register_commands(d);
  struct Case {
    const char* name;
    J req;
    const char* detail;
  };
  const std::vector<Case> cases = {
      {"make_rescue_usb", {{"destDir", "/mnt/usb/out"}}, "rescue destination is on a scanned source volume"},
      {"make_rescue_usb", {{"destDir", "/mnt/usb"}}, "rescue destination is on a scanned source volume"},
      {"export_support_bundle", {{"destPath", "/mnt/usb/out/help.zip"}},
       "support bundle destination is on a scanned source volume"},
      {"export_job_history", {{"format", "csv"}, {"destPath", "/mnt/usb/out/h.csv"}},
       "history destination is on a scanned source volume"},
  };
  for (const Case& c : cases) {
    Answer a = call_and_wait(d, c.name, c.req);
    ASSERT_FALSE(a.ok) << c.name;
    const J e = J::parse(a.json);
    EXPECT_EQ(e["code"], "DESTINATION_SAME_VOLUME") << a.json;
    EXPECT_EQ(e["detail"], c.detail) << a.json;
  }
  // Another volume passes this check (and then fails later for lack of a real folder or program).
  Answer other = call_and_wait(d, "make_rescue_usb", {{"destDir", "/mnt/other/out"}});
  ASSERT_FALSE(other.ok);
  EXPECT_NE(J::parse(other.json)["detail"], "rescue destination is on a scanned source volume") << other.json;
}

}  // namespace
}  // namespace vl::ipc
