/*
 * Turns a page's request for a media check into work on a resolved source. A surface scan is split
 * in two: the path and the options are checked on the caller's side, then a worker scans, derives
 * drive advice from the finished report and closes the job with both. The capacity check and the
 * advice request run directly and return their results to the caller.
 */
#include "app/surface_job.h"

#include "app/maintenance.h"

#include <nlohmann/json.hpp>

#include "app/jobs.h"
#include "app/progress.h"
#include "app/sources.h"
#include "platform/direct_read.h"
#include "platform/file_system.h"

namespace vl::app {

namespace {

// A block device is read with direct I/O so that a cached block never hides a bad one;
// images, volumes of images and RAID sets are read through their own readers.
[[nodiscard]] Result<BlockSourcePtr> open_surface_source(const App& app, const std::string& path) {
  VL_TRY(auto resolved, resolve_source(app, path));
  if (const auto info = platform::path_info(path); info && info->is_block_device()) {
    // Direct reads are used only when both sources agree on the length. If the direct open fails
    // or the lengths differ, the resolved source is scanned and no error is raised.
    if (auto direct = platform::open_direct_source(path); direct && direct->source->len() == resolved->len())
      return BlockSourcePtr(std::move(direct->source));
  }
  return resolved;
}

void surface_worker(const AppPtr& app, const JobPtr& job, const BlockSource& source,
                    const diagnostics::SurfaceScanOptions& options) {
  const auto clock = diagnostics::elapsed_clock();
  auto reporter = job_progress_callback(*app, *job);
  SurfaceReport report = diagnostics::run_surface_scan(source, options, clock, *reporter, job->cancel);

  diagnostics::AdviceRequest advice_request;
  advice_request.media = options.media;
  advice_request.recovery_pending = recovery_pending_for_source(*app, job->source_path);
  // The advice needs the report's summary, so it is built before the report is moved into the job
  // status below.
  advice_request.surface = diagnostics::summarize_surface(report);
  auto advice = diagnostics::build_drive_advice(advice_request);

  const JobState state = report.cancelled ? JobState::Cancelled : JobState::Done;
  finish_job(*app, *job, state, [&](JobStatus& s) {
    // The abort flag must be read before the next line moves the report away.
    if (report.abort_recommended) s.warnings.emplace_back(kSurfaceAbortWarning);
    s.surface = std::move(report);
    s.advice = std::move(advice);
  });
}

}  // namespace

Result<diagnostics::SurfaceScanOptions> surface_scan_options(const SurfaceRequest& request) {
  diagnostics::SurfaceScanOptions o;
  if (request.blockSize) {
    const uint64_t b = *request.blockSize;
    // The check comes before the narrowing to 32 bits. For example, 4096 passes, while 1000 is
    // refused because 1000 % 512 is 488.
    if (b < diagnostics::kSurfaceMinBlock || b > diagnostics::kSurfaceMaxBlock || b % 512 != 0)
      return fail(ErrorKind::InvalidData, std::string(kSurfaceBlockSizeRefusal));
    o.block_size = static_cast<uint32_t>(b);
  }
  // A stride of 0 or 1 is not refused; it leaves the default of the options in place.
  if (request.stride && *request.stride >= 2) o.stride = *request.stride;
  if (request.maxSeconds) {
    // Far beyond any scan; keeps the conversion to nanoseconds from overflowing.
    constexpr uint64_t kLongest = uint64_t{1} << 32;
    // 2^32 seconds are about 4.3e18 ns, below the 9.2e18 that a signed 64-bit count can hold.
    o.time_limit = std::chrono::seconds(static_cast<int64_t>(std::min(*request.maxSeconds, kLongest)));
  }
  o.media = request.media;
  return o;
}

Result<std::string> start_surface_scan_job(const AppPtr& app, const SurfaceRequest& request) {
  // Both steps can fail, and they come before start_job so that a refused request leaves no job
  // behind. The lambda keeps its own copies of the source pointer and the options, as the worker
  // uses them after this function's locals are gone.
  VL_TRY(BlockSourcePtr source, open_surface_source(*app, request.path));
  VL_TRY(auto options, surface_scan_options(request));
  return start_job(app, JobKind::Surface, request.path, std::nullopt,
                   [source, options](const AppPtr& a, const JobPtr& j) { surface_worker(a, j, *source, options); });
}

Result<diagnostics::CapacityReport> check_source_capacity(const App& app, const std::string& path,
                                                          const CancelFlag& cancel) {
  VL_TRY(BlockSourcePtr source, resolve_source(app, path));
  diagnostics::CapacityCheckOptions options;  // no declared size, 48 + 128 samples, the fixed seed
  return diagnostics::check_capacity_heuristic(*source, options, cancel);
}

std::vector<AdviceItem> maintenance_advice_core(const App& app, diagnostics::AdviceRequest request,
                                                const std::optional<std::string>& path) {
  // The path can only raise the flag, never clear it; when the caller has already set it, the
  // lookup is skipped.
  if (path) request.recovery_pending = request.recovery_pending || recovery_pending_for_source(app, *path);
  return diagnostics::build_drive_advice(request);
}

}  // namespace vl::app
