#include "shell/startup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "app/data_dir.h"
#include "app/events.h"
#include "app/job_json.h"
#include "app/jobs.h"
#include "domain/json/report_json.h"
#include "engine/registry.h"

namespace vl::shell {

namespace {

// Forwards job reports to the shell as the page's job events.
class ShellEventSink final : public app::JobEventSink {
 public:
  explicit ShellEventSink(EventEmitter emit) : emit_(std::move(emit)) {}
  void progress(const std::string& job_id, const JobProgress& progress, uint64_t candidates_found) override {
    json::Writer w;
    w.begin_object();
    w.member("jobId", std::string_view(job_id));
    w.key("progress");
    app::write_job_progress(w, progress);
    w.member("candidatesFound", candidates_found);
    w.end_object();
    emit_("job://progress", w.take());
  }
  void done(const app::JobStatus& status) override { emit_("job://done", app::job_status_json(status)); }
  void paused(const app::JobStatus& status) override { emit_("job://paused", app::job_status_json(status)); }

 private:
  EventEmitter emit_;
};

}  // namespace

app::AppPtr setup_app(EventEmitter emit) {
  auto data_dir = app::resolve_data_dir();
  auto registry = std::make_shared<const engine::EngineRegistry>(engine::build_native_registry());
  return app::new_app(std::move(registry), std::move(data_dir), std::make_shared<ShellEventSink>(std::move(emit)));
}

Result<int> acquire_instance_lock(const std::string& data_dir) {
  if (auto made = app::create_private_dirs(data_dir); !made) return fail(made.error());
  const std::string path = data_dir + "/instance.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(ErrorKind::DestinationInvalid, path + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return fail(ErrorKind::LimitExceeded, std::string(kProductName) + " is already running for " + data_dir);
  }
  return fd;
}

void cancel_running_jobs(const app::App& app) {
  for (const auto& status : app::list_jobs_sorted(app)) {
    if (status.state == app::JobState::Running) (void)app::cancel_job(app, status.job_id);
  }
  // Jobs check their cancel flag between blocks and clean up their partial outputs themselves.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    bool running = false;
    for (const auto& status : app::list_jobs_sorted(app)) running |= status.state == app::JobState::Running;
    if (!running) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

CommandHandler core_command_handler(app::AppPtr app) {
  // Until the full command layer is linked in, the shell answers app_info from the core and
  // every other command with "not available".
  return [app](std::string name, std::optional<nlohmann::json>, std::function<void(CommandReply)> reply) {
    if (name == "app_info") {
      const auto info = app::app_info_core(*app);
      nlohmann::json engines = nlohmann::json::array();
      for (const auto& engine : info.engines) engines.push_back(json::engine_descriptor_value(engine));
      nlohmann::json value{{"version", info.version}, {"platform", info.platform}, {"engines", engines},
                           {"isElevated", ::geteuid() == 0},
                           {"build", {{"signed", info.build.signed_build ? nlohmann::json(*info.build.signed_build) : nlohmann::json()},
                                      {"commit", info.build.commit}}}};
      reply({true, value.dump()});
      return true;
    }
    if (name.empty()) return false;
    reply({false, nlohmann::json{{"code", "NOT_SUPPORTED"}, {"detail", "not available"}}.dump()});
    return true;
  };
}

}  // namespace vl::shell
