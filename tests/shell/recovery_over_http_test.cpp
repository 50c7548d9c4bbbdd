// The whole recovery the way the page does it, against the real `vellarn --serve` process: scan a
// FAT image with a deleted picture, follow the job over the event stream, list the results,
// check the destination, recover, and compare every recovered file with its original. Then a
// SIGTERM in the middle of a recovery: a clean exit, no half-written output, no child left.
#include <dirent.h>
#include <sys/prctl.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "domain/sha256.h"
#include "fs/fs_fixture_util.h"
#include "shell/serve_support.h"
#include "support/proc_files.h"

namespace {

namespace fs = std::filesystem;

std::string file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  vl::Sha256 hash;
  std::vector<uint8_t> block(1 << 20);
  while (in) {
    in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size()));
    hash.update(std::span<const uint8_t>(block.data(), static_cast<size_t>(in.gcount())));
  }
  return hash.hex_digest();
}

// One served process, its HTTP client and a reader of its event stream.
class Served {
 public:
  explicit Served(const fs::path& home) : process_(vl::test::start_serve(home)) {
    if (!process_.ready.is_object()) return;
    port_ = process_.ready["port"].get<int>();
    token_ = process_.ready["token"].get<std::string>();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(300);
    stream_client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    stream_client_->set_read_timeout(300);
    reader_ = std::thread([this] {
      stream_client_->Get("/events", headers(), [this](const char* data, size_t len) {
        std::lock_guard lock(mutex_);
        buffer_.append(data, len);
        size_t end;
        while ((end = buffer_.find("\n\n")) != std::string::npos) {
          parse_block(buffer_.substr(0, end));
          buffer_.erase(0, end + 2);
        }
        changed_.notify_all();
        return true;
      });
      std::lock_guard lock(mutex_);
      stream_ended_ = true;
      changed_.notify_all();
    });
    // The stream is open once its first keep-alive or event could arrive; a call made before
    // that is still seen, as the server keeps a backlog from the moment the stream starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ~Served() {
    end(SIGTERM);
  }

  bool ready() const { return port_ > 0; }
  pid_t pid() const { return process_.pid; }

  // Ends the process with sig; its exit code. The event reader ends with the stream.
  int end(int sig) {
    const int code = vl::test::stop(process_, sig);
    if (stream_client_) stream_client_->stop();
    if (reader_.joinable()) reader_.join();
    return code;
  }

  httplib::Headers headers() const { return {{"X-Vellarn-Token", token_}}; }

  nlohmann::json ok(const std::string& name, const nlohmann::json& req) {
    auto res = client_->Post(("/invoke/" + name).c_str(), headers(), nlohmann::json{{"req", req}}.dump(),
                             "application/json");
    EXPECT_TRUE(res) << name;
    if (!res) return nullptr;
    const auto answer = nlohmann::json::parse(res->body, nullptr, false);
    EXPECT_TRUE(answer.is_object() && answer.contains("ok")) << name << ": " << res->body;
    return answer.is_object() && answer.contains("ok") ? answer["ok"] : nlohmann::json();
  }

  // The first event of that name for the job; waits until it arrived or the stream ended.
  std::optional<nlohmann::json> wait_event(const std::string& name, const std::string& job_id) {
    std::unique_lock lock(mutex_);
    std::optional<nlohmann::json> found;
    // Bounded, so that an event that never comes fails the test instead of hanging it.
    changed_.wait_for(lock, std::chrono::minutes(2), [&] {
      for (const auto& [n, payload] : events_) {
        if (n == name && (payload.value("job_id", nlohmann::json()) == job_id ||
                          payload.value("jobId", nlohmann::json()) == job_id)) {
          found = payload;
          return true;
        }
      }
      return stream_ended_;
    });
    return found;
  }

  std::vector<std::pair<std::string, nlohmann::json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  void parse_block(const std::string& block) {
    std::string name, data;
    size_t at = 0;
    while (at < block.size()) {
      size_t end = block.find('\n', at);
      if (end == std::string::npos) end = block.size();
      const std::string line = block.substr(at, end - at);
      if (line.starts_with("event: ")) name = line.substr(7);
      if (line.starts_with("data: ")) data = line.substr(6);
      at = end + 1;
    }
    if (!name.empty()) events_.emplace_back(name, nlohmann::json::parse(data, nullptr, false));
  }

  vl::test::Served process_;
  int port_ = 0;
  std::string token_;
  std::unique_ptr<httplib::Client> client_;
  std::unique_ptr<httplib::Client> stream_client_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string buffer_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  bool stream_ended_ = false;
};

class RecoveryOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("vl-http-recover-" + std::to_string(getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_ / "out");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  fs::path home_;
};

TEST_F(RecoveryOverHttp, ScanListRecoverMatchesOriginals) {
  auto fixture = vl::test::fixture_folder("make_engine_images.sh", "engine");
  if (!fixture) GTEST_SKIP() << fixture.error().message();
  const std::string image = (*fixture / "fat.img").string();
  Served served(home_);
  ASSERT_TRUE(served.ready());

  const nlohmann::json scan_id = served.ok("start_scan", {{"path", image}, {"includeLive", true}});
  ASSERT_TRUE(scan_id.is_string());
  const auto scan_done = served.wait_event("job://done", scan_id);
  ASSERT_TRUE(scan_done.has_value());
  EXPECT_EQ((*scan_done)["state"], "done") << scan_done->dump();
  // Progress goes out at most every 100 ms, so a scan this small may finish before its first
  // report; those that were sent came before the end and name the job.
  for (const auto& [name, payload] : served.events()) {
    if (name != "job://progress" || payload.value("jobId", nlohmann::json()) != scan_id) continue;
    EXPECT_TRUE(payload.contains("progress") && payload.contains("candidatesFound")) << payload.dump();
  }

  const nlohmann::json page = served.ok("list_candidates", {{"jobId", scan_id}, {"limit", 1000}});
  std::map<std::string, nlohmann::json> by_name;
  for (const auto& item : page["items"])
    if (item["original_name"].is_string()) by_name.emplace(item["original_name"].get<std::string>(), item);
  const nlohmann::json deleted =
      served.ok("list_candidates", {{"jobId", scan_id}, {"filter", {{"deletedOnly", true}, {"types", {"jpeg"}}}}});
  ASSERT_EQ(deleted["total"], 1) << deleted.dump();
  by_name["gone.jpg"] = deleted["items"][0];
  const std::vector<std::string> wanted = {"sunset.jpg", "clouds.png", "notes.txt", "gone.jpg"};
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& name : wanted) {
    ASSERT_TRUE(by_name.count(name)) << name << " in " << page.dump();
    ids.push_back(by_name[name]["candidate_id"]);
  }

  const fs::path dest = home_ / "out";
  const nlohmann::json verdict = served.ok("check_destination", {{"sourcePath", image}, {"destDir", dest.string()}});
  ASSERT_EQ(verdict["ok"], true) << verdict.dump();
  const nlohmann::json recover_id =
      served.ok("start_recover", {{"jobId", scan_id}, {"candidateIds", ids}, {"destDir", dest.string()}});
  ASSERT_TRUE(recover_id.is_string());
  const auto recover_done = served.wait_event("job://done", recover_id);
  ASSERT_TRUE(recover_done.has_value());
  EXPECT_EQ((*recover_done)["state"], "done");

  const nlohmann::json status = served.ok("job_status", {{"jobId", recover_id}});
  EXPECT_EQ(status["result_counts"]["total"], wanted.size()) << status.dump();
  const nlohmann::json results = served.ok("job_results", {{"jobId", recover_id}});
  ASSERT_EQ(results["items"].size(), wanted.size()) << results.dump();
  for (size_t i = 0; i < wanted.size(); ++i) {
    const auto& result = results["items"][i];
    ASSERT_TRUE(result["output_path"].is_string()) << result.dump();
    EXPECT_EQ(file_sha256(result["output_path"].get<std::string>()), file_sha256(*fixture / "files" / wanted[i]))
        << wanted[i];
  }
  EXPECT_EQ(served.end(SIGTERM), 0);
}

// The processes whose parent is this one.
std::set<pid_t> children_of_this_process() {
  std::set<pid_t> out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
    if (pid <= 0) continue;
    const std::string text = vl::test::read_proc_file(pid, "stat");
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == getpid()) out.insert(pid);
  }
  closedir(proc);
  return out;
}

TEST_F(RecoveryOverHttp, SigtermDuringRecoveryLeavesNoHalfFiles) {
  if (!vl::test::have_tool("mkfs.fat") || !vl::test::have_tool("mcopy")) GTEST_SKIP() << "mtools/dosfstools missing";
  // Large files, so the recovery is still copying when the signal comes.
  const fs::path image = home_ / "big.img";
  const fs::path files = home_ / "files";
  fs::create_directories(files);
  std::string make = "export MTOOLS_SKIP_CHECK=1; mkfs.fat -F 32 -C " + image.string() + " 300000 >/dev/null";
  const std::vector<std::string> names = {"one.bin", "two.bin", "three.bin", "four.bin"};
  for (const auto& name : names) {
    const std::string path = (files / name).string();
    make += " && head -c 50000000 /dev/urandom > " + path + " && mcopy -i " + image.string() + " " + path + " ::/" + name;
  }
  ASSERT_TRUE(vl::test::run_quiet(make));
  std::map<std::string, std::string> originals;
  for (const auto& name : names) originals[name] = file_sha256(files / name);

  // Children the program leaves behind would become ours. Children this process had before
  // (the desktop test's web view helpers, when it ran first) are not the program's.
  const std::set<pid_t> before = children_of_this_process();
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Served served(home_);
  ASSERT_TRUE(served.ready());
  const nlohmann::json scan_id = served.ok("start_scan", {{"path", image.string()}, {"includeLive", true}});
  ASSERT_TRUE(scan_id.is_string());
  ASSERT_TRUE(served.wait_event("job://done", scan_id).has_value());
  const nlohmann::json page = served.ok("list_candidates", {{"jobId", scan_id}, {"limit", 1000}});
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& item : page["items"])
    if (item["original_name"].is_string() && originals.count(item["original_name"].get<std::string>()))
      ids.push_back(item["candidate_id"]);
  ASSERT_EQ(ids.size(), names.size()) << page.dump();

  const fs::path dest = home_ / "out";
  const nlohmann::json recover_id =
      served.ok("start_recover", {{"jobId", scan_id}, {"candidateIds", ids}, {"destDir", dest.string()}});
  ASSERT_TRUE(recover_id.is_string());
  served.wait_event("job://progress", recover_id);
  EXPECT_EQ(served.end(SIGTERM), 0);

  // Whatever is in the destination now is a whole file equal to its original.
  size_t complete = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dest)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    if (!originals.count(name)) {
      ADD_FAILURE() << "unexpected file left behind: " << entry.path();
      continue;
    }
    EXPECT_EQ(file_sha256(entry.path()), originals[name]) << "half-written output: " << entry.path();
    ++complete;
  }
  RecordProperty("complete_outputs", static_cast<int>(complete));
  std::set<pid_t> left = children_of_this_process();
  for (pid_t pid : before) left.erase(pid);
  EXPECT_TRUE(left.empty()) << "a child of the program outlived it";
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
