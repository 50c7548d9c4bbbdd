// The synchronous commands whose bodies need only the application core's job table, settings
// and engine list.

#include <unistd.h>

#include "app/job_json.h"
#include "app/destination.h"
#include "app/jobs.h"
#include "app/scan_job.h"
#include "app/sessions.h"
#include "app/settings_commands.h"
#include "domain/json/report_json.h"
#include "domain/json/writer.h"
#include "ipc/command_support.h"
#include "ipc/dispatcher.h"
#include "ipc/request.h"

namespace vl::ipc {

namespace {

// Surface scans and decryption never look at the pause flag: reporting a pause for them would
// show the user a pause that never happens.
bool can_pause(app::JobKind kind) { return kind == app::JobKind::Scan || kind == app::JobKind::Recover || kind == app::JobKind::Image; }

// Writes the app_info reply. The nested build.signed has three states: true, false, or null when
// the build record carries no value.
void write_app_info(json::Writer& w, const app::AppInfo& info) {
  w.begin_object();
  w.member("version", std::string_view(info.version));
  w.member("platform", std::string_view(info.platform));
  w.key("engines");
  w.begin_array();
  for (const auto& engine : info.engines) json::write_engine_descriptor(w, engine);
  w.end_array();
  w.member("is_elevated", info.is_elevated);
  w.key("build");
  w.begin_object();
  w.key("signed");
  if (info.build.signed_build)
    w.boolean(*info.build.signed_build);
  else
    w.null();
  w.member("commit", std::string_view(info.build.commit));
  w.end_object();
  w.end_object();
}

// Shared by get_settings and set_settings. The member names are the ones kSettingsFields reads, so
// a record the page received can be edited and sent back whole. A new setting has to be added
// here, in that table and in set_settings together.
void write_settings(json::Writer& w, const app::Settings& s) {
  w.begin_object();
  w.member("language", std::string_view(s.language));
  w.member("theme", std::string_view(s.theme));
  w.member("verboseLogs", s.verboseLogs);
  w.member("telemetry", s.telemetry);
  w.member("advancedMaintenance", s.advancedMaintenance);
  w.member("advancedSmart", s.advancedSmart);
  w.end_object();
}

// The core fills a local record and this layer then overwrites its elevation flag, so the core's
// own value for it does not reach the page.
Reply app_info(const app::AppPtr& app, const Invocation&) {
  app::AppInfo info = app::app_info_core(*app);
  // On Linux the process runs with administrator rights when its effective user is root.
  info.is_elevated = ::geteuid() == 0;
  return written([&](json::Writer& w) { write_app_info(w, info); });
}

// Answers with the JSON text true or false. The job is looked up before its kind is tested, so an
// unknown id is rejected, while a surface scan answers false and is left untouched.
Reply pause_job(const app::AppPtr& app, const Invocation& call) {
  auto req = read_request(call.name, call.args ? &*call.args : nullptr, kPauseReq);
  if (!req) return std::unexpected(nlohmann::json(req.error()));
  const std::string job_id = (*req)[0].get<std::string>();
  auto job = app::find_job(*app, job_id);
  if (!job) return rejected(job.error());
  if (!can_pause((*job)->kind)) return "false";
  // This takes the id and not the job found above, so it can still fail by itself and needs its
  // own error check.
  auto changed = app::set_job_paused(*app, job_id, (*req)[1].get<bool>());
  if (!changed) return rejected(changed.error());
  return *changed ? "true" : "false";
}

// A reply of null only tells that the core reported no error; the job's later state is read
// through job_status.
Reply cancel_job(const app::AppPtr& app, const Invocation& call) {
  auto req = read_request(call.name, call.args ? &*call.args : nullptr, kJobReq);
  if (!req) return std::unexpected(nlohmann::json(req.error()));
  auto done = app::cancel_job(*app, (*req)[0].get<std::string>());
  if (!done) return rejected(done.error());
  return "null";
}

Reply job_status(const app::AppPtr& app, const Invocation& call) {
  auto req = read_request(call.name, call.args ? &*call.args : nullptr, kJobReq);
  if (!req) return std::unexpected(nlohmann::json(req.error()));
  auto status = app::job_status(*app, (*req)[0].get<std::string>());
  if (!status) return rejected(status.error());
  return written([&](json::Writer& w) { app::write_job_status(w, *status); });
}

Reply list_jobs(const app::AppPtr& app, const Invocation&) {
  auto jobs = app::list_jobs_sorted(*app);
  return written([&](json::Writer& w) {
    w.begin_array();
    for (const auto& status : jobs) app::write_job_status(w, status);
    w.end_array();
  });
}

Reply get_settings(const app::AppPtr& app, const Invocation&) {
  app::Settings settings = app::current_settings(*app);
  return written([&](json::Writer& w) { write_settings(w, settings); });
}

// The Settings record: every member is required, as the page always sends the whole record.
constexpr std::array kSettingsFields{FieldSpec{"language"}, FieldSpec{"theme"}, FieldSpec{"verboseLogs", FieldType::Flag},
                                     FieldSpec{"telemetry", FieldType::Flag},
                                     FieldSpec{"advancedMaintenance", FieldType::Flag},
                                     FieldSpec{"advancedSmart", FieldType::Flag}};
// The outer request takes its single member as Any, so the first read does not look inside the
// settings record; the second read in set_settings checks its members against kSettingsRecord.
constexpr std::array kSettingsReqFields{FieldSpec{"settings", FieldType::Any}};
const RequestType kSettingsReq{"SettingsReq", kSettingsReqFields};
const RequestType kSettingsRecord{"Settings", kSettingsFields};

// Reads the request in two passes, stores it through the core and answers with the stored record.
// The core is not called until all six members have passed the reader, so a bad member cannot
// leave half of the settings changed.
Reply set_settings(const app::AppPtr& app, const Invocation& call) {
  auto req = read_request(call.name, call.args ? &*call.args : nullptr, kSettingsReq);
  if (!req) return std::unexpected(nlohmann::json(req.error()));
  // The nested record is read by the same rules, under the same failure text.
  nlohmann::json nested{{"req", (*req)[0]}};
  auto fields = read_request(call.name, &nested, kSettingsRecord);
  if (!fields) return std::unexpected(nlohmann::json(fields.error()));
  app::Settings settings;
  // The indexes are positions in kSettingsFields, from language at 0 to advancedSmart at 5, and
  // each get type must match the field's type there. Reordering the table alone would swap
  // settings silently, as four of them are flags.
  settings.language = (*fields)[0].get<std::string>();
  settings.theme = (*fields)[1].get<std::string>();
  settings.verboseLogs = (*fields)[2].get<bool>();
  settings.telemetry = (*fields)[3].get<bool>();
  settings.advancedMaintenance = (*fields)[4].get<bool>();
  settings.advancedSmart = (*fields)[5].get<bool>();
  auto update = app::update_settings(*app, settings);
  if (!update) return rejected(update.error());
  // A write held back (the data folder lies on a scanned volume) is not reported as stored.
  if (update->held) return rejected(*update->held);
  // The page gets what the core says it stored, not an echo of what it sent.
  return written([&](json::Writer& w) { write_settings(w, update->stored); });
}

// start_scan casts a text's position to ScanMode, so the order here must follow the enumeration's
// values: MetadataFirst is passed on as 1.
constexpr std::array<std::string_view, 3> kModes{"Recommended", "MetadataFirst", "DeepSignature"};
// The same rule holds for EngineChoice, and Auto must stay first because an omitted member also
// gets position 0.
constexpr std::array<std::string_view, 3> kEngineChoices{"Auto", "Compatibility", "Advanced"};
// start_scan reads these by position. Only path has to be sent; the other five may be missing, so
// their values need a type test before use.
constexpr std::array kScanFields{FieldSpec{"path"},
                                 FieldSpec{"mode", FieldType::Enum, Presence::Defaulted, kModes},
                                 FieldSpec{"includeLive", FieldType::Flag, Presence::Defaulted},
                                 FieldSpec{"fileTypes", FieldType::TextList, Presence::Defaulted},
                                 FieldSpec{"engines", FieldType::Enum, Presence::Defaulted, kEngineChoices},
                                 FieldSpec{"stagingDir", FieldType::Text, Presence::Optional}};
const RequestType kScanRequest{"ScanRequest", kScanFields};

// Gives the position of the value's text in choices, for a cast to the matching enumeration. With
// kModes, DeepSignature gives 2, and a member that was not sent gives 0.
template <size_t N>
size_t choice_index(const std::array<std::string_view, N>& choices, const nlohmann::json& value) {
  // The reader hands an enumeration on as its text, whichever form the page sent.
  if (!value.is_string()) return 0;  // not sent: the first choice is the default
  for (size_t i = 0; i < N; ++i)
    if (choices[i] == value.get_ref<const std::string&>()) return i;
  // Text outside the list also ends as the first choice instead of failing here; refusing such
  // text is left to the reader.
  return 0;
}

// Replies with the new job's id, which job_status, pause_job and cancel_job take; the scan's
// findings are not part of this reply.
Reply start_scan(const app::AppPtr& app, const Invocation& call) {
  auto req = read_request(call.name, call.args ? &*call.args : nullptr, kScanRequest);
  if (!req) return std::unexpected(nlohmann::json(req.error()));
  const auto& v = *req;
  app::ScanRequest request;
  request.path = v[0].get<std::string>();
  request.mode = static_cast<ScanMode>(choice_index(kModes, v[1]));
  // The type test comes first because get on a value of another type throws; a flag that was not
  // sent counts as false.
  request.includeLive = v[2].is_boolean() && v[2].get<bool>();
  // Without a list, the fileTypes that app::ScanRequest starts with stay in place; stagingDir
  // below works alike.
  if (v[3].is_array()) request.fileTypes = v[3].get<std::vector<std::string>>();
  request.engines = static_cast<app::EngineChoice>(choice_index(kEngineChoices, v[4]));
  if (v[5].is_string()) request.stagingDir = v[5].get<std::string>();
  auto id = app::start_scan_job(app, request);
  if (!id) return rejected(id.error());
  return json::to_compact(nlohmann::json(*id));
}

constexpr std::array kSaveSessionFields{FieldSpec{"jobId"}, FieldSpec{"path"}};
const RequestType kSaveSessionReq{"SaveSessionReq", kSaveSessionFields};

// The reply is the path the core returned, which need not be the text the page asked for.
Reply save_session(const app::AppPtr& app, const Invocation& call) {
  auto req = read_request(call.name, call.args ? &*call.args : nullptr, kSaveSessionReq);
  if (!req) return std::unexpected(nlohmann::json(req.error()));
  auto path = app::save_session_file(app, (*req)[0].get<std::string>(), (*req)[1].get<std::string>());
  if (!path) return rejected(path.error());
  return json::to_compact(nlohmann::json(*path));
}

Reply load_session(const app::AppPtr& app, const Invocation& call) {
  auto req = read_request(call.name, call.args ? &*call.args : nullptr, kPathReq);
  if (!req) return std::unexpected(nlohmann::json(req.error()));
  auto id = app::load_session_file(app, (*req)[0].get<std::string>());
  if (!id) return rejected(id.error());
  return json::to_compact(nlohmann::json(*id));
}

// Every key is written in every reply. A missing value becomes null, which keeps having no answer
// apart from a plain false and from 0 free bytes.
void write_destination_check(json::Writer& w, const safety::DestinationVerdict& v) {
  w.begin_object();
  w.member("ok", v.ok);
  w.key("code");
  if (v.code)
    w.string(error_kind_code(*v.code));
  else
    w.null();
  auto optional_flag = [&](std::string_view key, const std::optional<bool>& flag) {
    w.key(key);
    if (flag)
      w.boolean(*flag);
    else
      w.null();
  };
  optional_flag("same_volume", v.same_volume);
  optional_flag("same_physical_disk", v.same_physical_disk);
  w.key("free_bytes");
  if (v.free_bytes)
    w.uint(*v.free_bytes);
  else
    w.null();
  w.key("warnings");
  w.begin_array();
  for (const auto& warning : v.warnings) w.string(warning);
  w.end_array();
  w.end_object();
}

constexpr std::array kDestFields{FieldSpec{"sourcePath"}, FieldSpec{"destDir"}};
const RequestType kDestReq{"DestReq", kDestFields};

// A refused destination is part of the reply, never an error.
Reply check_destination(const app::AppPtr& app, const Invocation& call) {
  auto req = read_request(call.name, call.args ? &*call.args : nullptr, kDestReq);
  if (!req) return std::unexpected(nlohmann::json(req.error()));
  auto verdict = app::check_destination_core(*app, (*req)[0].get<std::string>(), (*req)[1].get<std::string>(), false);
  return written([&](json::Writer& w) { write_destination_check(w, verdict); });
}

// A running desktop program cannot raise its own rights on Linux.
Reply relaunch_as_admin(const app::AppPtr&, const Invocation&) {
  return rejected(DomainError(ErrorKind::NotSupported, "not supported on this platform"));
}

}  // namespace

// The names are the ones the page calls, so renaming one breaks its callers. The last two calls
// add the results and shell commands to the same dispatcher; commands declared through
// CommandRegistration are not listed here.
void register_sync_commands(Dispatcher& dispatcher) {
  dispatcher.register_sync("app_info", app_info);
  dispatcher.register_sync("pause_job", pause_job);
  dispatcher.register_sync("cancel_job", cancel_job);
  dispatcher.register_sync("job_status", job_status);
  dispatcher.register_sync("list_jobs", list_jobs);
  dispatcher.register_sync("get_settings", get_settings);
  dispatcher.register_sync("set_settings", set_settings);
  dispatcher.register_sync("relaunch_as_admin", relaunch_as_admin);
  dispatcher.register_sync("start_scan", start_scan);
  dispatcher.register_sync("check_destination", check_destination);
  dispatcher.register_sync("save_session", save_session);
  dispatcher.register_sync("load_session", load_session);
  register_results_commands(dispatcher);
  register_shell_commands(dispatcher);
}

}  // namespace vl::ipc
