// The drive diagnostics commands through the dispatcher: request checks, the reply forms, and
// the health reports of this machine's own disks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/jobs.h"
#include "fs/fs_fixture_util.h"
#include "ipc/ipc_fixture.h"

namespace vl::ipc {
namespace {

namespace fs = std::filesystem;

// Keys come out in alphabetical order, because the default nlohmann object is sorted. A list
// compared with the result must be sorted too, such as key, priority, reasons.
std::vector<std::string> keys_of(const nlohmann::json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

std::string invalid(std::string_view command, std::string_view reason) {
  // dump turns the message into a JSON string, the form in which the reply carries it: quotes
  // inside the reason, as in string "x", are escaped and the whole is quoted.
  return nlohmann::json("invalid args `req` for command `" + std::string(command) + "`: " + std::string(reason)).dump();
}

// An image of 8 MiB whose blocks read normally.
struct ImageFixture : Fixture {
  // The process id keeps test processes running side by side apart. image is built from dir, so
  // dir has to stay declared before it.
  fs::path dir = fs::temp_directory_path() / ("vl-diag-cmd-" + std::to_string(::getpid()));
  fs::path image = dir / "disk.img";
  ImageFixture() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream out(image, std::ios::binary);
    // One block is 1 MiB (1 << 20), written eight times with the byte values 1 to 8. That makes
    // 8388608 bytes, from which the block counts in the tests follow.
    std::vector<char> block(1 << 20);
    for (int i = 0; i < 8; ++i) {
      std::fill(block.begin(), block.end(), static_cast<char>(i + 1));
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  // Runs before the Fixture base is destroyed, so the image goes while the app still exists; the
  // tests wait for their jobs to end first.
  ~ImageFixture() { fs::remove_all(dir); }
  nlohmann::json wait_ended(const std::string& id) {
    // Polls every 20 ms and returns at the first state other than running. The loop sets no time
    // limit and does not judge the outcome, so callers check the state themselves.
    for (;;) {
      auto status = nlohmann::json::parse(call("job_status", nlohmann::json{{"req", {{"jobId", id}}}})->json);
      if (status["state"] != "running") return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

TEST(DiskHealthCommandTest, ReportsOfThisMachineNeverCallADiskHealthyWithoutData) {
  Fixture f;
  nlohmann::json reports, details;
  // The two calls list the machine's disks at two moments, and tests beside this one attach
  // and detach loop devices: a pair is taken again while the two lists differ in length.
  for (int attempt = 0; attempt < 5; ++attempt) {
    Answer plain = f.call_and_wait("disk_health", nlohmann::json{{"req", "ignored"}});
    ASSERT_TRUE(plain.ok) << plain.json;
    Answer detailed = f.call_and_wait("disk_health_detailed", nullptr);
    ASSERT_TRUE(detailed.ok) << detailed.json;
    reports = nlohmann::json::parse(plain.json);
    details = nlohmann::json::parse(detailed.json);
    ASSERT_TRUE(reports.is_array());
    ASSERT_TRUE(details.is_array());
    // Equal lengths end the retries. After a fifth unequal pair the loop runs out and the
    // comparison below fails on that last pair.
    if (reports.size() == details.size()) break;
  }
  EXPECT_EQ(reports.size(), details.size());
  const std::vector<std::string> detail_keys = {"report", "explanations", "overall_reason_key", "overall_action_key",
                                                "attributes", "sources"};
  for (const auto& d : details) {
    // nlohmann sorts keys; the set is what is checked here, the order by the writer's own tests.
    auto keys = keys_of(d);
    // An equal count plus each expected name present proves the exact set, since an object holds a
    // key once.
    EXPECT_EQ(keys.size(), detail_keys.size()) << d.dump();
    for (const auto& k : detail_keys) EXPECT_TRUE(d.contains(k)) << k;
    const auto& report = d["report"];
    for (const auto& k : {"device", "overall", "indicators", "recommendations", "checked_at"})
      EXPECT_TRUE(report.contains(k)) << k;
    // A disk that gave no health data (a virtio disk, a loop device) is never healthy.
    if (d["sources"].empty()) {
      EXPECT_EQ(report["overall"], "Unknown") << d.dump();
      EXPECT_EQ(d["overall_reason_key"], "explain.overall.insufficient_evidence");
    }
    for (const auto& a : d["attributes"]) EXPECT_TRUE(a["threshold"].is_null() || a["threshold"].is_number());
  }
  // An empty list passes here, as on a machine where no disk is listed.
  for (const auto& r : reports) EXPECT_TRUE(r["overall"].is_string());
}

TEST(SurfaceScanCommandTest, StartsASamplingScanAndRefusesBadRequests) {
  ImageFixture f;
  const std::string path = f.image.string();
  Answer started = *f.call("start_surface_scan",
                           nlohmann::json{{"req", {{"path", path}, {"blockSize", 4096}, {"stride", 16}, {"media", "hdd"}}}});
  ASSERT_TRUE(started.ok) << started.json;
  // The reply is a bare JSON string, so parsing it gives the job id without its quotes.
  const std::string id = nlohmann::json::parse(started.json);
  const auto status = f.wait_ended(id);
  EXPECT_EQ(status["state"], "done") << status.dump();
  EXPECT_EQ(status["kind"], "surface");
  const auto& surface = status["surface"];
  EXPECT_EQ(surface["block_size"], 4096);
  EXPECT_EQ(surface["stride"], 16);
  // 8388608 bytes / 4096 = 2048 blocks; with a stride of 16 one block in sixteen is read, 2048 /
  // 16 = 128.
  EXPECT_EQ(surface["blocks_total"], 2048);
  EXPECT_EQ(surface["blocks_read"], 128);
  EXPECT_EQ(surface["unreadable_blocks"], 0);
  EXPECT_FALSE(status["advice"].empty());

  // Stride 1 and no media read every block as "unknown" media.
  Answer every = *f.call("start_surface_scan", nlohmann::json{{"req", {{"path", path}, {"stride", 1}}}});
  ASSERT_TRUE(every.ok) << every.json;
  const auto all = f.wait_ended(nlohmann::json::parse(every.json));
  // No block size was sent, and eight blocks cover the 8 MiB image, so the default is 1 MiB.
  EXPECT_EQ(all["surface"]["blocks_read"], 8);
  EXPECT_EQ(all["surface"]["media"], "unknown");

  struct Case {
    nlohmann::json req;
    std::string answer;
  };
  const std::string block_refusal = R"({"code":"INVALID_DATA","detail":"block size must be 512 B..16 MiB, multiple of 512"})";
  // 1000 is not a multiple of 512 and 33554432 (32 MiB) exceeds 16 MiB, so both fail the size
  // check. 4294967296 is 2^32, one more than a u32 holds, and is refused earlier, while the
  // request is read. A null media is refused although an absent one counts as unknown.
  const std::vector<Case> cases = {
      {{{"path", path}, {"blockSize", 1000}}, block_refusal},
      {{{"path", path}, {"blockSize", 33554432}}, block_refusal},
      {{{"path", path}, {"blockSize", 4294967296}},
       invalid("start_surface_scan", "invalid value: integer `4294967296`, expected u32")},
      {{{"path", path}, {"media", "SSD"}},
       invalid("start_surface_scan",
               "unknown variant `SSD`, expected one of `hdd`, `ssd`, `flash`, `unknown`")},
      {{{"path", path}, {"media", nullptr}}, invalid("start_surface_scan", "invalid type: null, expected string or map")},
      {{{"blockSize", 4096}}, invalid("start_surface_scan", "missing field `path`")},
  };
  // Taken after the two successful scans, so that a difference at the end comes from the refused
  // requests.
  const size_t jobs_before = f.app->job_count();
  for (const auto& c : cases) EXPECT_EQ(f.call("start_surface_scan", nlohmann::json{{"req", c.req}})->json, c.answer) << c.req;
  // This request is well formed, so the argument checks let it through. The absent file must still
  // be refused in the reply itself, without a job being registered for it.
  const auto missing = nlohmann::json::parse(
      f.call("start_surface_scan", nlohmann::json{{"req", {{"path", (f.dir / "absent.img").string()}}}})->json);
  EXPECT_TRUE(missing.contains("code")) << missing.dump();
  EXPECT_EQ(f.app->job_count(), jobs_before);
}

TEST(SurfaceScanCommandTest, CancelEndsTheJobWithAPartialReport) {
  ImageFixture f;
  // A sparse 4 GiB image read in 512-byte blocks: far longer than the cancel takes to arrive.
  const fs::path big = f.dir / "big.img";
  std::ofstream(big, std::ios::binary).put('\0');
  // 4 GiB / 512 gives 8388608 blocks. The uint64_t matters, because 4 << 30 does not fit a 32-bit
  // int.
  fs::resize_file(big, uint64_t{4} << 30);
  Answer started = *f.call("start_surface_scan", nlohmann::json{{"req", {{"path", big.string()}, {"blockSize", 512}}}});
  ASSERT_TRUE(started.ok) << started.json;
  const std::string id = nlohmann::json::parse(started.json);
  ASSERT_TRUE(f.call("cancel_job", nlohmann::json{{"req", {{"jobId", id}}}})->ok);
  const auto status = f.wait_ended(id);
  EXPECT_EQ(status["state"], "cancelled") << status.dump();
  ASSERT_TRUE(status["surface"].is_object()) << status.dump();
  EXPECT_EQ(status["surface"]["cancelled"], true);
  // Strictly fewer blocks than the total shows that the scan stopped early; zero blocks read would
  // pass too.
  EXPECT_LT(status["surface"]["blocks_read"].get<uint64_t>(), status["surface"]["blocks_total"].get<uint64_t>());
}

TEST(CheckCapacityCommandTest, CounterfeitAndHonestImages) {
  auto dir = vl::test::fixture_folder("make_capacity_images.sh", "capacity", {"mkfs.fat", "python3"});
  ASSERT_TRUE(dir) << dir.error().message();
  Fixture f;
  auto check = [&](const std::string& name) {
    Answer a = f.call_and_wait("check_capacity", nlohmann::json{{"req", {{"path", (*dir / name).string()}}}});
    EXPECT_TRUE(a.ok) << a.json;
    return a.json;
  };
  const std::string wrap = check("wrap.img");
  // Fields in their order, enumerations as their texts.
  EXPECT_TRUE(wrap.starts_with(R"({"reported_bytes":33554432,"suspected_real_bytes":4194304,"confidence":"High","verdict":"likely_fake","evidence":["address_wraparound_period:4194304",)"))
      << wrap;
  EXPECT_TRUE(wrap.ends_with(
      R"("disclaimer":"capacity.heuristic_only_no_destructive_write_test","recommendations":["capacity.backup_and_recover_first","capacity.do_not_store_beyond_suspected_size","capacity.confirm_with_destructive_test_after_backup"],"cancelled":false})"))
      << wrap;
  const auto honest = nlohmann::json::parse(check("honest.img"));
  EXPECT_EQ(honest["verdict"], "no_evidence_of_fake");
  EXPECT_EQ(honest["recommendations"], nlohmann::json::array({"capacity.backup_and_recover_first"}));
  EXPECT_TRUE(honest["suspected_real_bytes"].is_null());
  const auto small = nlohmann::json::parse(check("smallfs.img"));
  EXPECT_EQ(small["verdict"], "suspicious");
  EXPECT_EQ(small["declared_fs_bytes"], 4194304);

  EXPECT_EQ(f.call_and_wait("check_capacity", nlohmann::json{{"req", "x"}}).json,
            invalid("check_capacity", "invalid type: string \"x\", expected struct PathReq"));
  const auto absent = nlohmann::json::parse(
      f.call_and_wait("check_capacity", nlohmann::json{{"req", {{"path", (*dir / "absent.img").string()}}}}).json);
  EXPECT_TRUE(absent.contains("code")) << absent.dump();
}

TEST(FirmwareReportsCommandTest, EveryReportSaysItIsAnOfflineLookup) {
  Fixture f;
  Answer a = f.call_and_wait("firmware_reports", nlohmann::json{{"req", 1}});
  ASSERT_TRUE(a.ok) << a.json;
  const auto reports = nlohmann::json::parse(a.json);
  ASSERT_TRUE(reports.is_array());
  // The list depends on the machine and may be empty. The key checks inside accept a null value as
  // long as the key is there.
  for (const auto& r : reports) {
    EXPECT_EQ(r["disclaimer_key"], "firmware.advisory.absence_is_not_up_to_date");
    EXPECT_TRUE(r["advisory_db_error"].is_null()) << r.dump();
    for (const auto& k : {"device_id", "model", "serial_masked", "bus_type", "current_revision", "supports_update",
                          "slots", "active_slot", "pending_activate"})
      EXPECT_TRUE(r["info"].contains(k)) << k;
  }
}

TEST(MaintenanceAdviceCommandTest, ReadsItsSnakeCaseRequest) {
  Fixture f;
  auto advise = [&](nlohmann::json req) { return *f.call("maintenance_advice", nlohmann::json{{"req", std::move(req)}}); };

  // media and recovery_pending are the two required members; the refusals below show the error for
  // each when it is left out.
  Answer minimal = advise({{"media", "ssd"}, {"recovery_pending", false}});
  ASSERT_TRUE(minimal.ok) << minimal.json;
  EXPECT_TRUE(nlohmann::json::parse(minimal.json).is_array());

  Answer nulls = advise({{"media", "hdd"}, {"recovery_pending", false}, {"overall", nullptr}, {"trim_supported", nullptr}});
  EXPECT_TRUE(nulls.ok) << nulls.json;

  // A failing drive: the stop-and-image advice comes first, as the core orders it.
  Answer failing = advise({{"media", "hdd"},
                           {"overall", "Danger"},
                           {"recovery_pending", true},
                           {"pending_sectors", 12},
                           {"surface", {3, true, 0, 0, 1}},
                           {"extra", "ignored"}});
  // surface went in as a JSON array, since a brace list without key pairs becomes one: the nested
  // record can be read by position, though the request as a whole cannot. The unknown member extra
  // causes no refusal.
  ASSERT_TRUE(failing.ok) << failing.json;
  const auto items = nlohmann::json::parse(failing.json);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0]["priority"], "critical") << items.dump();
  for (const auto& item : items) EXPECT_EQ(keys_of(item), (std::vector<std::string>{"key", "priority", "reasons"}));

  const Answer counterfeit = advise(
      {{"media", "flash"}, {"recovery_pending", false}, {"capacity", {{"verdict", "likely_fake"}, {"suspected_real_bytes", 4096}}}});
  ASSERT_TRUE(counterfeit.ok) << counterfeit.json;
  EXPECT_NE(counterfeit.json.find("advice.replace_counterfeit_media"), std::string::npos) << counterfeit.json;

  struct Case {
    nlohmann::json req;
    std::string reason;
  };
  // An empty object is spelled out because bare braces would make a null. With both required
  // members absent, media is the one named. 256 is one more than a u8 holds, and -1 is below the
  // range of a u64. Nested records have required members of their own, such as abort_recommended
  // inside surface.
  const std::vector<Case> refused = {
      {nlohmann::json::array({"ssd", false}), "invalid type: sequence, expected struct AdviceRequest"},
      {{{"recovery_pending", false}}, "missing field `media`"},
      {nlohmann::json::object(), "missing field `media`"},
      {{{"media", "ssd"}}, "missing field `recovery_pending`"},
      {{{"media", "ssd"}, {"recovery_pending", nullptr}}, "invalid type: null, expected a boolean"},
      {{{"media", "SSD"}, {"recovery_pending", false}},
       "unknown variant `SSD`, expected one of `hdd`, `ssd`, `flash`, `unknown`"},
      {{{"media", "ssd"}, {"recovery_pending", false}, {"overall", "Good"}},
       "unknown variant `Good`, expected one of `Ok`, `Caution`, `Danger`, `Unknown`"},
      {{{"media", "ssd"}, {"recovery_pending", false}, {"ssd_percent_used", 256}},
       "invalid value: integer `256`, expected u8"},
      {{{"media", "ssd"}, {"recovery_pending", false}, {"surface", {{"unreadable_blocks", 1}}}},
       "missing field `abort_recommended`"},
      {{{"media", "hdd"}, {"recovery_pending", false}, {"pending_sectors", -1}},
       "invalid value: integer `-1`, expected u64"},
      {{{"media", "hdd"}, {"recovery_pending", false}, {"capacity", {{"verdict", "fake"}}}},
       "unknown variant `fake`, expected one of `no_evidence_of_fake`, `suspicious`, `likely_fake`, `inconclusive`"},
  };
  for (const auto& c : refused) EXPECT_EQ(advise(c.req).json, invalid("maintenance_advice", c.reason)) << c.req;
  // 255 is the top of u8 and passes, so the percentage is bounded by its type and not by 100.
  EXPECT_TRUE(advise({{"media", "ssd"}, {"recovery_pending", false}, {"ssd_percent_used", 255}}).ok);
}

TEST(MaintenanceAdviceCommandTest, PendingRecoveryOfThePathIsAdded) {
  Fixture f;
  // No scan runs: the job is registered by hand as finished with three candidates found, which the
  // advice takes for a recovery still pending on that path.
  auto job = app::new_job("scan-1", app::JobKind::Scan, "/dev/sdz1", std::nullopt);
  job->status.candidates_found = 3;
  job->status.state = app::JobState::Done;
  app::register_job(*f.app, job);
  auto advise = [&](const std::string& path) {
    return *f.call("maintenance_advice",
                   nlohmann::json{{"req", {{"media", "hdd"}, {"recovery_pending", false}, {"path", path}}}});
  };
  // The letter case differs from the job's path and must still match, while sdz2 must not.
  // recovery_pending is false in both requests, so the reason comes from the registered job.
  const Answer pending = advise("/DEV/SDZ1");
  const Answer other = advise("/dev/sdz2");
  ASSERT_TRUE(pending.ok && other.ok);
  EXPECT_NE(pending.json.find("recovery.pending"), std::string::npos) << pending.json;
  EXPECT_EQ(other.json.find("recovery.pending"), std::string::npos) << other.json;
}

}  // namespace
}  // namespace vl::ipc
