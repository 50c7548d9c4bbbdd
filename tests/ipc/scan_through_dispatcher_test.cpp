// A real scan and recovery driven only through the dispatcher, on a FAT volume made by the
// real tools with one picture deleted: the page's whole road from the scan to the files.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "domain/sha256.h"
#include "engine/registry.h"
#include "fs/fs_fixture_util.h"
#include "ipc/dispatcher.h"
#include "ipc/events.h"

namespace vl::ipc {
namespace {

struct Recorded {
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> events;
};

std::string file_sha256(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Sha256 hash;
  hash.update(bytes);
  return hash.hex_digest();
}

class ThroughDispatcher {
 public:
  ThroughDispatcher()
      : recorded_(std::make_shared<Recorded>()),
        app_(app::new_app(std::make_shared<const engine::EngineRegistry>(engine::build_native_registry()),
                          std::nullopt,
                          std::make_shared<WindowEventSink>([r = recorded_](std::string_view name, const std::string& payload) {
                            std::lock_guard lock(r->mutex);
                            r->events.emplace_back(std::string(name), nlohmann::json::parse(payload));
                          }))),
        dispatcher_(app_) {
    register_sync_commands(dispatcher_);
  }

  Answer call(const std::string& name, nlohmann::json req) {
    Answer answer;
    dispatcher_.dispatch_command(
        Invocation{name, nlohmann::json{{"req", std::move(req)}}, [&](Answer a) { answer = std::move(a); }});
    return answer;
  }
  nlohmann::json ok(const std::string& name, nlohmann::json req) {
    Answer a = call(name, std::move(req));
    EXPECT_TRUE(a.ok) << name << " " << a.json;
    return a.ok ? nlohmann::json::parse(a.json) : nlohmann::json();
  }

  // Polls job_status as the page does until the job has ended, then waits for its done
  // event, which follows the final state.
  nlohmann::json wait_ended(const std::string& id) {
    nlohmann::json status;
    for (;;) {
      status = ok("job_status", {{"jobId", id}});
      if (status.is_null() || status["state"] != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (;;) {
      {
        std::lock_guard lock(recorded_->mutex);
        for (const auto& [name, payload] : recorded_->events)
          if (name == "job://done" && payload["job_id"] == id) return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::vector<std::pair<std::string, nlohmann::json>> events() {
    std::lock_guard lock(recorded_->mutex);
    return recorded_->events;
  }

 private:
  std::shared_ptr<Recorded> recorded_;
  app::AppPtr app_;
  Dispatcher dispatcher_;
};

// Each job's events: progress reports naming it, then exactly one done event; after it only
// the content check of a scan, which goes on after the scan's end, reports.
void expect_job_events_in_order(const std::vector<std::pair<std::string, nlohmann::json>>& events,
                                const std::string& id) {
  size_t done = 0;
  for (const auto& [name, payload] : events) {
    if (name == "job://progress" && payload["jobId"] == id) {
      const bool content_check =
          payload["progress"]["phase"] == "validating" && payload["progress"]["engine_id"] == "ai.filetype";
      if (!content_check) {
        EXPECT_EQ(done, 0u) << "progress after done of " << id;
      }
      EXPECT_TRUE(payload["progress"]["phase"].is_string());
    } else if (name == "job://done" && payload["job_id"] == id) {
      ++done;
    }
  }
  EXPECT_EQ(done, 1u) << id;
}

TEST(ScanThroughDispatcherTest, ScanListRecoverAndCancel) {
  auto dir = vl::test::fixture_folder("make_engine_images.sh", "engine");
  if (!dir) GTEST_SKIP() << dir.error().message();
  ThroughDispatcher d;
  const std::string source = (*dir / "fat.img").string();

  const nlohmann::json scan_id = d.ok("start_scan", {{"path", source}, {"includeLive", true}});
  ASSERT_TRUE(scan_id.is_string());
  const nlohmann::json scan = d.wait_ended(scan_id);
  EXPECT_EQ(scan["state"], "done");
  EXPECT_GT(scan["candidates_found"].get<uint64_t>(), 0u);

  // The listing names the live pictures and the deleted one by their original paths.
  const nlohmann::json page = d.ok("list_candidates", {{"jobId", scan_id}, {"limit", 1000}, {"sort", "path"}});
  std::map<std::string, nlohmann::json> by_name;
  for (const auto& item : page["items"])
    if (item["original_name"].is_string()) by_name.emplace(item["original_name"].get<std::string>(), item);
  const std::vector<std::string> wanted = {"sunset.jpg", "meadow.jpg", "clouds.png", "notes.txt", "gone.jpg"};
  for (size_t i = 0; i + 1 < wanted.size(); ++i) {
    ASSERT_TRUE(by_name.count(wanted[i])) << wanted[i] << " in " << page.dump();
    EXPECT_EQ(by_name[wanted[i]]["is_deleted"], false);
  }
  // The deleted picture: its directory entry lost the first letter of its name.
  const nlohmann::json deleted =
      d.ok("list_candidates", {{"jobId", scan_id}, {"filter", {{"deletedOnly", true}, {"types", {"jpeg"}}}}});
  ASSERT_EQ(deleted["total"], 1) << deleted.dump();
  EXPECT_EQ(deleted["items"][0]["is_deleted"], true);
  by_name["gone.jpg"] = deleted["items"][0];

  const nlohmann::json summary = d.ok("result_summary", {{"jobId", scan_id}});
  EXPECT_EQ(summary["total"], page["total"]);
  EXPECT_GE(summary["deleted"].get<uint64_t>(), 1u);
  const nlohmann::json root = d.ok("folder_children", {{"jobId", scan_id}, {"prefix", ""}});
  ASSERT_TRUE(root.is_array());
  uint64_t below_root = 0;
  for (const auto& entry : root) below_root += entry["count"].get<uint64_t>();
  EXPECT_LE(below_root, page["total"].get<uint64_t>());

  const std::filesystem::path dest = std::filesystem::temp_directory_path() /
                                     ("vl-dispatch-recover-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dest);
  std::filesystem::create_directories(dest);
  const nlohmann::json verdict = d.ok("check_destination", {{"sourcePath", source}, {"destDir", dest.string()}});
  ASSERT_EQ(verdict["ok"], true) << verdict.dump();

  nlohmann::json ids = nlohmann::json::array();
  for (const auto& name : wanted) ids.push_back(by_name[name]["candidate_id"]);
  const nlohmann::json recover_id =
      d.ok("start_recover", {{"jobId", scan_id}, {"candidateIds", ids}, {"destDir", dest.string()}, {"layout", "byType"}});
  ASSERT_TRUE(recover_id.is_string());
  const nlohmann::json recovered = d.wait_ended(recover_id);
  EXPECT_EQ(recovered["state"], "done");
  EXPECT_EQ(recovered["parent_job"], scan_id);
  // The status counts the results and lists none; they come a page at a time.
  EXPECT_TRUE(recovered["results"].is_null());
  const nlohmann::json& counts = recovered["result_counts"];
  EXPECT_EQ(counts["total"], wanted.size()) << counts.dump();
  EXPECT_EQ(counts["written"], wanted.size()) << counts.dump();
  const nlohmann::json all = d.ok("job_results", {{"jobId", recover_id}});
  ASSERT_EQ(all["total"], wanted.size());
  ASSERT_EQ(all["items"].size(), wanted.size());
  uint64_t bytes = 0, recovered_count = 0;
  for (const auto& r : all["items"]) {
    bytes += r["bytes_written"].get<uint64_t>();
    recovered_count += r["outcome"] == "Recovered" ? 1u : 0u;
  }
  EXPECT_EQ(counts["bytes_written"], bytes);
  EXPECT_EQ(counts["outcomes"]["Recovered"], recovered_count);
  // A page past the first keeps the job's order; an outcome filter counts only its own.
  const nlohmann::json second = d.ok("job_results", {{"jobId", recover_id}, {"offset", 1}, {"limit", 2}});
  EXPECT_EQ(second["total"], wanted.size());
  ASSERT_EQ(second["items"].size(), 2u);
  EXPECT_EQ(second["items"][0], all["items"][1]);
  const nlohmann::json failed = d.ok("job_results", {{"jobId", recover_id}, {"outcome", "Failed"}});
  EXPECT_EQ(failed["total"], counts["outcomes"]["Failed"]);
  EXPECT_FALSE(d.call("job_results", {{"jobId", recover_id}, {"outcome", "Lost"}}).ok);
  EXPECT_FALSE(d.call("job_results", {{"jobId", "recover-0-0"}}).ok);

  // Every recovered file holds exactly the bytes of its original.
  for (size_t i = 0; i < wanted.size(); ++i) {
    const auto& result = all["items"][i];
    EXPECT_EQ(result["candidate_id"], ids[i]);
    ASSERT_TRUE(result["output_path"].is_string()) << result.dump();
    const std::filesystem::path out = result["output_path"].get<std::string>();
    EXPECT_TRUE(out.string().starts_with(dest.string())) << out;
    const std::string original = file_sha256(*dir / "files" / wanted[i]);
    EXPECT_EQ(file_sha256(out), original) << wanted[i];
    EXPECT_EQ(result["sha256"], original) << wanted[i];
  }

  // Cancelling a job that has ended answers null and keeps its final state.
  EXPECT_TRUE(d.ok("cancel_job", {{"jobId", recover_id}}).is_null());
  EXPECT_EQ(d.ok("job_status", {{"jobId", recover_id}})["state"], "done");

  const auto events = d.events();
  expect_job_events_in_order(events, scan_id);
  expect_job_events_in_order(events, recover_id);
  // The recovery's events all come after the scan's done event.
  size_t scan_done = events.size(), first_recover = events.size();
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& [name, payload] = events[i];
    if (name == "job://done" && payload["job_id"] == scan_id) scan_done = i;
    const bool of_recover = payload.value("jobId", nlohmann::json()) == recover_id || payload.value("job_id", nlohmann::json()) == recover_id;
    if (of_recover && first_recover == events.size()) first_recover = i;
  }
  EXPECT_LT(scan_done, first_recover);
  std::filesystem::remove_all(dest);
}

}  // namespace
}  // namespace vl::ipc
