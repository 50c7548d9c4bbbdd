#include "ipc/dispatcher.h"

#include <fmt/format.h>

#include "domain/json/error_json.h"
#include "domain/json/writer.h"

namespace vl::ipc {

namespace {

constexpr CommandKind S = CommandKind::Sync;
constexpr CommandKind A = CommandKind::Async;

constexpr size_t kShortestName = 8;
constexpr size_t kLongestName = 25;

// Commands that do not use the core, so a missing App does not stop them.
bool needs_app(std::string_view name) {
  return name != "open_path" && name != "open_link" && name != "relaunch_as_admin";
}

std::string app_missing_text(std::string_view command) {
  return fmt::format("state not managed for field `app` on command `{}`", command);
}

DomainError not_available() { return DomainError(ErrorKind::NotSupported, "not available"); }

std::string rejection_text(const Rejection& rejection) { return json::to_compact(rejection); }

}  // namespace

const std::array<CommandInfo, kCommandCount> kCommands{{
    {"app_info", S, ""},
    {"list_targets", A, ""},
    {"probe_target", A, "PathReq"},
    {"disk_health", A, ""},
    {"disk_health_detailed", A, ""},
    {"bitlocker_unlock", A, "UnlockRequest"},
    {"start_bitlocker_decrypt", S, "DecryptRequest"},
    {"start_scan", S, "ScanRequest"},
    {"pause_job", S, "PauseReq"},
    {"cancel_job", S, "JobReq"},
    {"job_status", S, "JobReq"},
    {"list_jobs", S, ""},
    {"list_candidates", S, "ListReq"},
    {"result_summary", S, "SummaryReq"},
    {"folder_children", S, "FolderReq"},
    {"find_duplicates", A, "JobReq"},
    {"duplicate_report", S, "JobReq"},
    {"save_selection", A, "SaveSelReq"},
    {"load_selection", A, "PathJobReq"},
    {"damaged_files", A, "PathJobReq"},
    {"preview_candidate", A, "CandReq"},
    {"hex_candidate", A, "CandReq"},
    {"hex_source", A, "HexSourceReq"},
    {"check_destination", S, "DestReq"},
    {"start_recover", S, "RecoverRequest"},
    {"inspect_file", A, "PathReq"},
    {"repair_file", A, "RepairReq"},
    {"identify_file", A, "PathReq"},
    {"repair_with_reference", A, "RefRepairReq"},
    {"export_report", A, "ExportReq"},
    {"export_report_v2", A, "ExportReq"},
    {"export_job_history", A, "HistoryExportRequest"},
    {"start_surface_scan", S, "SurfaceRequest"},
    {"check_capacity", A, "PathReq"},
    {"maintenance_advice", S, "AdviceRequest"},
    {"firmware_reports", A, ""},
    {"ssd_retrim", A, "RetrimReq"},
    {"start_imaging", S, "ImagingRequest"},
    {"raid_detect", A, "RaidDetectReq"},
    {"raid_define", A, "RaidDefineReq"},
    {"recycle_bin", A, "VolumeReq"},
    {"restore_recycle_items", A, "RecycleRestoreRequest"},
    {"find_unsaved_files", A, "FindUnsavedRequest"},
    {"preview_unsaved", A, "IdReq"},
    {"check_unsaved_destination", A, "UnsavedDestReq"},
    {"restore_unsaved_items", A, "UnsavedRestoreRequest"},
    {"thumbcache_list", A, "ThumbcacheRequest"},
    {"thumbcache_preview", A, "IdReq"},
    {"thumbcache_export", A, "ThumbExportRequest"},
    {"make_rescue_usb", A, "RescueUsbRequest"},
    {"export_support_bundle", A, "SupportBundleRequest"},
    {"get_settings", S, ""},
    {"set_settings", S, "SettingsReq"},
    {"load_session", S, "PathReq"},
    {"save_session", S, "SaveSessionReq"},
    {"open_path", S, "PathReq"},
    {"open_link", S, "LinkReq"},
    {"relaunch_as_admin", S, ""},
}};

const CommandInfo* find_command(std::string_view name) {
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  for (const CommandInfo& info : kCommands)
    if (info.name == name) return &info;
  return nullptr;
}

nlohmann::json map_error_code(DomainError error) { return json::domain_error_value(error); }

std::string command_not_found_text(std::string_view name) {
  std::string out;
  json::append_string(out, fmt::format("Command {} not found", name));
  return out;
}

Dispatcher::Dispatcher(app::AppPtr app) : app_(std::move(app)) {}

bool Dispatcher::register_sync(std::string_view name, SyncBody body) {
  const CommandInfo* info = find_command(name);
  if (info == nullptr || info->kind != CommandKind::Sync) return false;
  sync_[info->name] = std::move(body);
  return true;
}

bool Dispatcher::register_async(std::string_view name, AsyncStarter starter) {
  const CommandInfo* info = find_command(name);
  if (info == nullptr || info->kind != CommandKind::Async) return false;
  async_[info->name] = std::move(starter);
  return true;
}

bool Dispatcher::dispatch_command(Invocation call) const {
  const CommandInfo* info = find_command(call.name);
  if (info == nullptr) return false;
  auto reject = [&](const Rejection& rejection) { call.reply(Answer{false, rejection_text(rejection)}); };
  if (needs_app(info->name) && !app_) {
    reject(app_missing_text(info->name));
    return true;
  }
  if (info->kind == CommandKind::Async) {
    auto it = async_.find(info->name);
    if (it == async_.end()) {
      reject(map_error_code(not_available()));
      return true;
    }
    it->second(app_, std::move(call));
    return true;
  }
  auto it = sync_.find(info->name);
  if (it == sync_.end()) {
    reject(map_error_code(not_available()));
    return true;
  }
  // A body that throws (a library failure) still answers the call once.
  std::expected<std::string, Rejection> answer;
  try {
    answer = it->second(app_, call);
  } catch (const std::exception& e) {
    answer = std::unexpected(map_error_code(DomainError(ErrorKind::Internal, e.what())));
  }
  if (answer)
    call.reply(Answer{true, std::move(*answer)});
  else
    reject(answer.error());
  return true;
}

}  // namespace vl::ipc
