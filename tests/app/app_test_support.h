// Shared pieces of the application-core tests: a private temporary folder and a recording
// event sink.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/events.h"
#include "domain/sha256.h"
#include "support/gate.h"

namespace vl::app::test {

// Records every event in order; tests wait for done events without timing anything.
class RecordingSink final : public JobEventSink {
 public:
  struct Event {
    std::string name;  // "progress", "done", "paused"
    std::string job_id;
    std::optional<JobProgress> progress;
    uint64_t candidates = 0;
    std::optional<JobStatus> status;
    std::optional<ContentCheckCounts> content_check;  // a content check's progress only
  };

  void progress(const std::string& job_id, const JobProgress& p, uint64_t candidates) override {
    push({"progress", job_id, p, candidates, std::nullopt, std::nullopt});
  }
  void content_check(const std::string& job_id, const JobProgress& p, const ContentCheckCounts& counts) override {
    push({"progress", job_id, p, counts.selected, std::nullopt, counts});
  }
  void done(const JobStatus& status) override { push({"done", status.job_id, std::nullopt, 0, status, std::nullopt}); }
  void paused(const JobStatus& status) override {
    push({"paused", status.job_id, std::nullopt, 0, status, std::nullopt});
  }
  // The safety check's reading, under the source's text, its bytes in the progress.
  void check_progress(const std::string& source, uint64_t done, uint64_t total) override {
    JobProgress p;
    p.bytes_done = done;
    p.bytes_total = total;
    push({"check_progress", source, p, 0, std::nullopt, std::nullopt});
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Event> events_of(const std::string& job_id) const {
    std::vector<Event> out;
    for (auto& e : events())
      if (e.job_id == job_id) out.push_back(e);
    return out;
  }
  size_t count(const std::string& name, const std::string& job_id = {}) const {
    size_t n = 0;
    for (auto& e : events()) n += e.name == name && (job_id.empty() || e.job_id == job_id);
    return n;
  }
  // Blocks until the job's done event arrived; returns its status.
  JobStatus wait_done(const std::string& job_id) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      for (auto& e : events_)
        if (e.name == "done" && e.job_id == job_id) return true;
      return false;
    });
    for (auto& e : events_)
      if (e.name == "done" && e.job_id == job_id) return *e.status;
    return {};
  }
  // Waits (a minute at most) until the job's content check has reported that nothing waits
  // (it is through, stopped or withdrawn); that report's counts, none when it never came.
  std::optional<ContentCheckCounts> wait_check_settled(const std::string& job_id) {
    std::unique_lock lock(mu_);
    std::optional<ContentCheckCounts> found;
    cv_.wait_for(lock, std::chrono::minutes(1), [&] {
      for (auto& e : events_) {
        if (e.job_id == job_id && e.content_check && e.content_check->pending == 0) {
          found = e.content_check;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  void push(Event e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

using vl::test::Gate;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vl-app-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }

 private:
  std::string path_;
};

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}
inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The SHA-256 of a file's bytes, in hex.
inline std::string sha256_of_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  Sha256 s;
  s.update(bytes);
  return s.hex_digest();
}

}  // namespace vl::app::test
