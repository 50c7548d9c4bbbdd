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
    CommandRegistration{pending_command("export_report_v2", A, "ExportReq")},
    CommandRegistration{pending_command("export_job_history", A, "HistoryExportRequest")},
    CommandRegistration{pending_command("start_surface_scan", S, "SurfaceRequest")},
    CommandRegistration{pending_command("check_capacity", A, "PathReq")},
    CommandRegistration{pending_command("maintenance_advice", S, "AdviceRequest")},
    CommandRegistration{pending_command("firmware_reports", A, "")},
    CommandRegistration{pending_command("recycle_bin", A, "VolumeReq")},
    CommandRegistration{pending_command("restore_recycle_items", A, "RecycleRestoreRequest")},
    CommandRegistration{pending_command("find_unsaved_files", A, "FindUnsavedRequest")},
    CommandRegistration{pending_command("preview_unsaved", A, "IdReq")},
    CommandRegistration{pending_command("check_unsaved_destination", A, "UnsavedDestReq")},
    CommandRegistration{pending_command("restore_unsaved_items", A, "UnsavedRestoreRequest")},
    CommandRegistration{pending_command("thumbcache_list", A, "ThumbcacheRequest")},
    CommandRegistration{pending_command("thumbcache_preview", A, "IdReq")},
    CommandRegistration{pending_command("thumbcache_export", A, "ThumbExportRequest")},
    CommandRegistration{pending_command("make_rescue_usb", A, "RescueUsbRequest")},
    CommandRegistration{pending_command("export_support_bundle", A, "SupportBundleRequest")},
};

}  // namespace

}  // namespace vl::ipc
