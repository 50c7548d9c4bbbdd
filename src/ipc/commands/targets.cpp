// The scan-target list and the probe of one source.

#include "app/targets.h"
#include "ipc/commands/shared_requests.h"

namespace vl::ipc {

namespace {

// VL_TRY leaves with the core's failure, so the writer runs only on a list that was obtained.
[[nodiscard]] Result<std::string> list_targets(const app::AppPtr& app) {
  VL_TRY(auto targets, app::list_targets_core(*app));
  return written([&](json::Writer& w) { diagnostics::write_target_list(w, targets); });
}

[[nodiscard]] Result<std::string> probe_target(const app::AppPtr& app, const PathReq& req, const CancelFlag& cancel) {
  VL_TRY(auto reply, app::probe_target_core(*app, req.path, cancel));
  return written([&](json::Writer& w) { app::write_target_probe_reply(w, reply); });
}

const CommandRegistration kListTargets{async_command("list_targets", list_targets)};
// probe_target takes a PathReq, so its registration names the record to read; list_targets reads
// no request and names none.
const CommandRegistration kProbeTarget{async_command("probe_target", kPathRecord, probe_target)};

}  // namespace

}  // namespace vl::ipc
