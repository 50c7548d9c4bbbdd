#pragma once

// Turns the core's job reports into the page's job events. Each report is written and handed to
// the shell's emitter at once on the caller's thread; the core calls the sink only after it has
// released its job locks.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/events.h"

namespace vl::ipc {

inline constexpr std::string_view kProgressEvent = "job://progress";
inline constexpr std::string_view kDoneEvent = "job://done";
inline constexpr std::string_view kPausedEvent = "job://paused";
inline constexpr std::string_view kCheckProgressEvent = "probe://progress";

// Sends one event (name, payload JSON text) to the page; failures are the emitter's to ignore.
using EventEmitter = std::function<void(std::string_view name, const std::string& payload)>;

// {"candidatesFound", "jobId", "progress"}; a scan's content check adds "contentCheck"
// {"checked", "pending", "selected"}, its counts.
std::string job_progress_payload(const std::string& job_id, const JobProgress& progress,
                                 uint64_t candidates_found,
                                 const std::optional<app::ContentCheckCounts>& content_check = std::nullopt);

class WindowEventSink final : public app::JobEventSink {
 public:
  explicit WindowEventSink(EventEmitter emit) : emit_(std::move(emit)) {}

  void progress(const std::string& job_id, const JobProgress& progress, uint64_t candidates_found) override;
  void content_check(const std::string& job_id, const JobProgress& progress,
                     const app::ContentCheckCounts& counts) override;
  void done(const app::JobStatus& status) override;
  void paused(const app::JobStatus& status) override;
  // {"bytesDone", "bytesTotal", "path"}
  void check_progress(const std::string& source, uint64_t done, uint64_t total) override;

 private:
  EventEmitter emit_;
};

}  // namespace vl::ipc
