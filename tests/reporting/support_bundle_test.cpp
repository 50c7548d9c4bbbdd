// The support bundle: a ZIP that unzip accepts, whose information holds none of the paths,
// serials, labels, user or host names planted in the jobs, targets and engines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "engine/engine_doubles.h"
#include "reporting/recovery_report.h"
#include "reporting/reporting_support.h"
#include "reporting/support_bundle.h"

namespace vl::reporting {
namespace {

namespace fsys = std::filesystem;

using J = nlohmann::json;

// Plants recognisable private strings in everything a support bundle is built from, then unpacks
// the finished ZIP and searches it for them. An engine's detail, two targets and 53 jobs carry
// them as paths, labels, serials, owner and host names, in plain text and inside structured
// errors. The first test pins the small masking, drive and DOS time helpers by exact result. The
// second sets up the app, its target lister and its jobs before building, because the bundle is
// made from what the app holds at that moment. It then reads the archive through unzip, first as
// one lower-case text and then as JSON.
class PlantedEngine final : public vl::test::ScriptedEngine {
 public:
  PlantedEngine() : ScriptedEngine("adapter.planted", {}, true, EngineTrack::A) {}
  EngineDescriptor describe() const override {
    EngineDescriptor d = ScriptedEngine::describe();
    d.detail = {"detected /home/plantuser/bin/photorec  at C:\\Tools\\PlantDir\\tool.exe", "mail plantuser@planthost",
                "built-on-" + host_name()};
    return d;
  }
  static std::string host_name() {
    // The zeroed buffer and the length of one byte less keep the last byte null, so a host name
    // that is cut short still ends properly. If the call fails, the name is empty.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
  }
};

TEST(SupportBundle, HelpersFollowTheirRules) {
  // Runs of spaces survive and plain words stay. Cutting five characters off mask_path's result
  // and putting "/dir-" back makes the folder's mask part of the check, not just the agreement of
  // the two functions.
  EXPECT_EQ(mask_detail_words("a  b /x/y.exe c@d"), "a  b /dir-" + mask_path("/x/y.exe").substr(5) + " " + mask_path("c@d"));
  EXPECT_EQ(filter_warning("read_errors:12"), "read_errors:12");
  EXPECT_EQ(filter_warning("has space"), "<masked>");
  EXPECT_EQ(filter_warning(""), "<masked>");
  // The limit is 120 characters inclusive: 121 are masked whole, not shortened.
  EXPECT_EQ(filter_warning(std::string(121, 'a')), "<masked>");
  EXPECT_EQ(filter_warning(std::string(120, 'a')), std::string(120, 'a'));
  // The "\\?\" prefix is skipped and the letter is made upper case. The colon is what makes a
  // drive, so "\\?\C" further down gives none.
  EXPECT_EQ(drive_of_path("\\\\?\\e:\\x"), "E:");
  EXPECT_EQ(drive_of_path("C:"), "C:");
  EXPECT_FALSE(drive_of_path("/media/stick"));
  EXPECT_FALSE(drive_of_path("\\\\?\\C"));
  // A DOS date holds the years since 1980 above bit 9, the month above bit 5 and the day below.
  // Unix time 0 lies before 1980 and is raised to the first date there is: (0 << 9) | (1 << 5) | 1
  // = 33.
  EXPECT_EQ(dos_time_of(0).date, 33);
  EXPECT_EQ(dos_time_of(0).time, 0);
  const DosTime t = dos_time_of(1700000000);  // 2023-11-14 22:13:20
  EXPECT_EQ(t.date, ((2023 - 1980) << 9) | (11 << 5) | 14);
  // DOS time counts seconds in steps of two, so 20 seconds are stored as 10.
  EXPECT_EQ(t.time, (22 << 11) | (13 << 5) | 10);
  const std::string readme = support_readme_text();
  // The underline is as long as the title, 36 characters, so a changed title needs a changed count
  // here.
  EXPECT_TRUE(readme.starts_with("Vellarn Tarnwick support information\r\n" + std::string(36, '=') + "\r\n\r\n"));
  EXPECT_TRUE(readme.ends_with("\r\n"));
}

TEST(SupportBundle, ArchivePassesUnzipAndHoldsNoPlantedSecret) {
  ASSERT_TRUE(test::have_tool("unzip")) << "unzip is not installed";
  ::setenv("USER", "plantuser", 1);
  test::TempDir dir;
  auto registry = std::make_shared<engine::EngineRegistry>(engine::build_native_registry());
  registry->adapter_engines.push_back(std::make_shared<PlantedEngine>());
  app::AppPtr app = app::new_app(registry, dir / "data", std::make_shared<app::NullEventSink>());
  // Fixed targets replace the machine's own disks, so the counts and positions checked below hold
  // on every host. Volume and disk share the physical disk id "sdz", which is what puts them in
  // one disk group.
  app->overview_lister = [] {
    diagnostics::Target volume;
    volume.target_id = "vol:/media/plantuser/PLANTLABEL";
    volume.target_type = diagnostics::TargetType::Volume;
    volume.display_name = "PLANTLABEL (/media/plantuser/PLANTLABEL)";
    volume.path = "/dev/sdz1";
    volume.volume_label = "PLANTLABEL";
    volume.physical_disk_id = "sdz";
    volume.file_system = FilesystemKind::other("plantfs");
    volume.risk_flags = {engine::RiskFlag::RemovableMedia, engine::RiskFlag::ElevationRequired};
    diagnostics::Target disk;
    disk.target_id = "disk:sdz";
    disk.target_type = diagnostics::TargetType::PhysicalDisk;
    disk.display_name = "PlantModel SN-PLANT-4711 — sdz";
    disk.path = "/dev/sdz";
    disk.physical_disk_id = "sdz";
    return Result<std::vector<diagnostics::Target>>(std::vector{volume, disk});
  };
  // 53 jobs are three more than the bundle takes. Their start times run from 1000 to 1052, so the
  // order of the jobs kept can be told from the numbers.
  for (int i = 0; i < 53; ++i) {
    auto job = app::new_job("scan-" + std::to_string(i), app::JobKind::Scan,
                            "/home/plantuser/Secret Plans/disk-" + std::to_string(i) + ".img", std::nullopt);
    std::lock_guard lock(job->status_mutex);
    job->status.started_at = 1000 + i;
    // Just the first of these may come out as it is. The second has spaces, while the owner and
    // host entries have none and must be caught by what they contain.
    job->status.warnings = {"read_errors:3", "cannot open /home/plantuser/PlantDir", "owner=plantuser",
                            "host=" + PlantedEngine::host_name()};
    job->status.summaries.push_back({"native.meta", 1, 2, 0, 3, false, {"C:\\PlantDir\\x", "ok_key"}, false});
    job->status.engine_failures.push_back(
        {"native.carve",
         DomainError(ErrorKind::SourceReadError, "/dev/sdz PlantDir").with_context("read", "/home/plantuser/PlantDir/a.img")});
    job->status.error = "SourceReadError: reading /home/plantuser/PlantDir failed";
    // The newest job kept its error itself, with where it happened; the others only a text.
    if (i == 52) {
      app::set_job_error(job->status, DomainError(ErrorKind::TargetAccessDenied, "reading /home/plantuser/PlantDir failed")
                                          .with_context("open", "/home/plantuser/PlantDir/b.img"));
    }
    app::register_job(*app, job);
  }
  const std::string dest = dir / "out";
  fsys::create_directory(dest);
  // The destination has blanks around it and no extension: the blanks are trimmed and ".zip" is
  // added.
  auto bundle = build_support_bundle(*app, "  " + dest + "/bundle \t", true);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().message;
  EXPECT_EQ(fsys::path(bundle->path).filename(), "bundle.zip");
  EXPECT_EQ(bundle->bytes, fsys::file_size(bundle->path));
  EXPECT_EQ(bundle->jobs, kSupportMaxJobs);
  EXPECT_EQ(bundle->targets, 2u);
  EXPECT_TRUE(test::run_quiet("unzip -tq " + test::quoted(bundle->path)));

  auto listing = test::run_capture("unzip -Z1 " + test::quoted(bundle->path));
  EXPECT_EQ(*listing, "support-info.json\nREADME.txt\n");
  // Without an entry name, unzip -p prints both files one after the other, so the README is
  // searched along with the JSON.
  auto content = test::run_capture("unzip -p " + test::quoted(bundle->path));
  ASSERT_TRUE(content.has_value());
  std::string lower = *content;
  // The cast matters because tolower is undefined for negative values, which the bytes of UTF-8
  // text can be where char is signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string host = PlantedEngine::host_name();
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // "/home/" and "/media/" are looked for too, so a path whose names were masked but whose start
  // was left would still fail. A host called "pc" is searched as =pc", the way the planted warning
  // would end in JSON.
  for (std::string secret : {std::string("plantuser"), std::string("planthost"), std::string("plantlabel"),
                             std::string("plantdir"), std::string("sn-plant"), std::string("plantmodel"),
                             std::string("secret plans"), std::string("/home/"), std::string("/media/"),
                             host}) {
    // A short host name is looked for as a whole word.
    if (secret.size() < 3) secret = "=" + secret + "\"";
    EXPECT_EQ(lower.find(secret), std::string::npos) << secret;
  }
  auto info_text = test::run_capture("unzip -p " + test::quoted(bundle->path) + " support-info.json");
  const J info = J::parse(*info_text);
  EXPECT_EQ(info["format"], "vellarn-support-bundle/1");
  EXPECT_EQ(info["is_elevated"], true);
  EXPECT_EQ(info["jobs"].size(), 50u);
  EXPECT_EQ(info["jobs"][0]["started_at"], 1052);  // newest first
  // Four warnings become two: the three masked ones fall together into a single "<masked>", and
  // the list is sorted.
  EXPECT_EQ(info["jobs"][0]["warnings"], J({"<masked>", "read_errors:3"}));
  EXPECT_EQ(info["jobs"][0]["error"], "TARGET_ACCESS_DENIED");
  EXPECT_EQ(info["jobs"][0]["error_operations"], J({"open"}));
  // Job 51 has just the text "SourceReadError: reading ...". Its kind is turned into the code, the
  // rest is dropped, and with no operation known the key is absent, not empty.
  EXPECT_EQ(info["jobs"][1]["error"], "SOURCE_READ_ERROR");
  EXPECT_FALSE(info["jobs"][1].contains("error_operations"));
  // Where an engine failed, by its operations only: the path stays out (checked above).
  EXPECT_EQ(info["jobs"][0]["engine_failures"][0]["operations"], J({"read"}));
  EXPECT_EQ(info["jobs"][0]["summaries"][0]["warnings"], J({"<masked>", "ok_key"}));
  EXPECT_EQ(info["targets_report_elevation_required"], true);
  EXPECT_EQ(info["targets"][1]["disk_number"], "sdz");
  EXPECT_EQ(info["targets"][0]["same_disk_group"], true);
  EXPECT_EQ(info["targets"][0]["drive"], nullptr);
  EXPECT_EQ(info["privacy"]["excluded"].size(), 8u);
  // Position 1 is right after the opening brace, so "build" is the first key. The raw text is
  // needed for this, since the parsed object sorts its keys.
  EXPECT_EQ(info_text->find("\n  \"build\": {"), 1u);

  // The extension is recognised in either case, so no second ".zip" is added.
  auto second = build_support_bundle(*app, dest + "/bundle.ZIP", false);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(fsys::path(second->path).filename(), "bundle.ZIP");
  // A missing parent folder is an error; it is not created.
  auto refused = build_support_bundle(*app, dir / "missing/x.zip", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::DestinationInvalid);
}

}  // namespace
}  // namespace vl::reporting
