/*
 * Pins the exact JSON text that job statuses and progress records become. The assertions compare
 * raw characters, not parsed values, so key order, null against absent keys and enum spellings all
 * count. The JSON tests fill plain records by hand and pass them straight to the writer, so no
 * worker runs. The last test instead builds an application around the native engine registry and
 * checks what it reports about itself.
 */
#include <gtest/gtest.h>

#include <limits>

#include "app/app.h"
#include "app/job_json.h"
#include "engine/registry.h"

namespace vl::app {
namespace {

TEST(JobJsonTest, ProgressKeysInOrderWithThePhaseAsText) {
  json::Writer w;
  write_job_progress(w, JobProgress{JobPhase::Validating, "content", 5, 10, 2, 1});
  EXPECT_EQ(w.text(),
            R"({"phase":"validating","engine_id":"content","bytes_done":5,"bytes_total":10,"items_found":2,)"
            R"("read_errors":1})");
}

TEST(JobJsonTest, StatusKeysAndOptionalMembers) {
  // Only three members are set, so the full comparison also pins the defaults: which empty members
  // still go out as null or [], and which are left out. A new member that is written by default
  // has to be added here.
  JobStatus s;
  s.job_id = "scan-7-1";
  s.started_at = 7;
  s.source_path = "/dev/sdb";
  EXPECT_EQ(job_status_json(s),
            R"({"job_id":"scan-7-1","kind":"scan","state":"running","progress":null,"candidates_found":0,)"
            R"("summaries":[],"engine_failures":[],"results":null,"error":null,"started_at":7,"finished_at":null,)"
            R"("source_path":"/dev/sdb","parent_job":null,"warnings":[],"paused":false})");

  s.kind = JobKind::Image;
  s.state = JobState::Failed;
  s.error = "short write";
  s.finished_at = 9;
  // Each failure goes out as a two-element array of engine id and error, not as an object. An
  // error without context has no context key.
  s.engine_failures = {{"native.carve", DomainError(ErrorKind::Internal, "engine panicked (isolated)")}};
  s.output_path = "/out/disk.img";
  s.advice = {AdviceItem{"advice.backup_now", AdvicePriority::High, {}}};
  const std::string text = job_status_json(s);
  // The x delimiter is needed because the text itself contains a parenthesis followed by a quote,
  // which would end a plain raw string.
  EXPECT_NE(text.find(R"x("engine_failures":[["native.carve",{"code":"INTERNAL","detail":"engine panicked (isolated)"}]])x"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("error":"short write","started_at":7,"finished_at":9)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("advice":[)"), std::string::npos);
  // Since the text must end with these two members, advice has to come before paused.
  EXPECT_TRUE(text.ends_with(R"("paused":false,"output_path":"/out/disk.img"})")) << text;
  EXPECT_EQ(text.find("surface"), std::string::npos);
  EXPECT_EQ(text.find("imaging"), std::string::npos);
  EXPECT_EQ(text.find(R"("failure":)"), std::string::npos);  // the job knew only a text
  EXPECT_EQ(text.find("content_check"), std::string::npos);

  // A job that kept its error: the same text, and the error itself with where it happened.
  set_job_error(s, DomainError(ErrorKind::DestinationInvalid, "No space left on device (os error 28)")
                       .with_context("write", "/out/disk.img"));
  // The failure sits between error and started_at, and its detail repeats the error text.
  EXPECT_NE(job_status_json(s).find(
                R"x("error":"No space left on device (os error 28)","failure":{"code":"DESTINATION_INVALID",)x"
                R"x("detail":"No space left on device (os error 28)","context":[{"operation":"write","path":"/out/disk.img"}]},)x"
                R"x("started_at":7)x"),
            std::string::npos)
      << job_status_json(s);

  // A scan whose content check goes on after its end tells what is still waiting.
  JobStatus checking;
  // The three numbers are selected, checked and pending, here 300 - 256 = 44.
  checking.content_check = ContentCheckCounts{300, 256, 44};
  EXPECT_TRUE(job_status_json(checking).ends_with(R"("content_check":{"selected":300,"checked":256,"pending":44}})"))
      << job_status_json(checking);
}

// A surface job's report and an imaging job's progress go out in the order of their records,
// as the page's tables list them, not in byte order of the names.
TEST(JobJsonTest, SurfaceAndImagingRecordsInTheirOwnMemberOrder) {
  JobStatus s;
  s.job_id = "surface-1-1";
  s.kind = JobKind::Surface;
  SurfaceReport r;
  r.engine_id = "media.surface";
  r.source_id = "disk";
  r.heatmap = {0, 7};
  r.median_latency_us = 120;
  // JSON has no infinity, so this factor must come out as null.
  r.slow_regions = {SlowRegion{4096, 512, 1, 900, std::numeric_limits<double>::infinity()}};
  s.surface = r;
  const std::string text = job_status_json(s);
  // Inside the report, unset optionals such as p99_latency_us are written as null, while the
  // status leaves out a whole report that is unset.
  EXPECT_NE(text.find(R"("surface":{"engine_id":"media.surface","source_id":"disk","media":"unknown","source_bytes":0,)"
                      R"("block_size":0,"blocks_total":0,"stride":0,"blocks_read":0,"bytes_read":0,"buckets":{"lt_5ms":0,)"
                      R"("lt_20ms":0,"lt_50ms":0,"lt_150ms":0,"lt_500ms":0,"ge_500ms":0,"error":0},"unreadable_blocks":0,)"
                      R"("unreadable":[],"heatmap":[0,7],"median_latency_us":120,"p99_latency_us":null,"max_latency_us":null,)"
                      R"("slow_regions":[{"offset":4096,"length":512,"blocks":1,"median_latency_us":900,"factor":null}],)"
                      R"("ssd_slow_read_regions":[],"abort_recommended":false,"abort_reason":null,"cancelled":false,)"
                      R"("time_limit_reached":false,"elapsed_ms":0,"recommendations":[],"notes":[]})"),
            std::string::npos)
      << text;

  JobStatus i;
  i.job_id = "image-1-1";
  i.kind = JobKind::Image;
  // The initializer is positional: 10 bytes in total, 8 copied, 2 unreadable, 1 reverse. This
  // record's keys are camelCase, unlike those of the status around it.
  i.imaging = ImagingReport{"/out/d.img", "/out/d.map", 10, 8, 2, 1, true, std::nullopt};
  EXPECT_NE(job_status_json(i).find(R"("imaging":{"imagePath":"/out/d.img","mapPath":"/out/d.map","bytesTotal":10,)"
                                    R"("bytesCopied":8,"bytesUnreadable":2,"bytesReverse":1,"resumed":true,"sha256":null})"),
            std::string::npos);
}

TEST(JobJsonTest, PathsThatAreNotUtf8AreWrittenLossily) {
  JobStatus s;
  s.job_id = "scan-1-1";
  // In UTF-8, E9 opens a three-byte sequence, but a dot follows. Only that byte becomes U+FFFD (EF
  // BF BD), and ".img" survives.
  s.source_path = "/media/u/caf\xE9.img";  // a Latin-1 file name
  s.warnings = {"bad\xFF"};
  const std::string text = job_status_json(s);
  EXPECT_NE(text.find("\"source_path\":\"/media/u/caf\xEF\xBF\xBD.img\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"warnings\":[\"bad\xEF\xBF\xBD\"]"), std::string::npos) << text;
  json::Writer w;
  // C3 opens a two-byte sequence that the end of the string cuts short, which also gives one
  // U+FFFD.
  write_job_progress(w, JobProgress{JobPhase::Carving, "x\xC3", 0, 0, 0, 0});
  EXPECT_NE(w.text().find("\"engine_id\":\"x\xEF\xBF\xBD\""), std::string::npos);
}

TEST(AppInfoTest, VersionPlatformAndEnginesInRegistryOrder) {
  auto app = new_app(std::make_shared<const engine::EngineRegistry>(engine::build_native_registry()), std::nullopt,
                     nullptr);
  const AppInfo info = app_info_core(*app);
  // The version is a literal, so raising it means changing this line too.
  EXPECT_EQ(info.version, "1.0.13");
  EXPECT_EQ(info.platform, "linux-x86_64");
  EXPECT_FALSE(info.is_elevated);
  EXPECT_EQ(info.build.commit, "dev");
  EXPECT_FALSE(info.build.signed_build);
  std::vector<std::string> ids;
  for (const auto& d : info.engines) ids.push_back(d.engine_id);
  // Comparing vectors makes the order count, not just which engines are present.
  EXPECT_EQ(ids, (std::vector<std::string>{"native.meta", "native.carve", "hybrid"}));
}

}  // namespace
}  // namespace vl::app
