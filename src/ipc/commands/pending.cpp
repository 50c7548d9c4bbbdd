// Commands the page knows whose bodies are not built yet: each answers NOT_SUPPORTED
// "not available". A command's own registration replaces its line here; remove the line with it.

#include "ipc/commands/registry.h"

namespace vl::ipc {

namespace {

constexpr CommandKind S = CommandKind::Sync;
constexpr CommandKind A = CommandKind::Async;

const CommandRegistration kPending[] = {
    CommandRegistration{pending_command("disk_health", A, "")},
    CommandRegistration{pending_command("disk_health_detailed", A, "")},
    CommandRegistration{pending_command("repair_with_reference", A, "RefRepairReq")},
    CommandRegistration{pending_command("export_report_v2", A, "ExportReq")},
    CommandRegistration{pending_command("export_job_history", A, "HistoryExportRequest")},
    CommandRegistration{pending_command("start_surface_scan", S, "SurfaceRequest")},
    CommandRegistration{pending_command("check_capacity", A, "PathReq")},
    CommandRegistration{pending_command("maintenance_advice", S, "AdviceRequest")},
    CommandRegistration{pending_command("firmware_reports", A, "")},
    CommandRegistration{pending_command("make_rescue_usb", A, "RescueUsbRequest")},
    CommandRegistration{pending_command("export_support_bundle", A, "SupportBundleRequest")},
};

}  // namespace

}  // namespace vl::ipc
