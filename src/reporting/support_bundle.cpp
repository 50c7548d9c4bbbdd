/*
 * Builds a zip archive of two entries: a JSON description of the app, its engines, jobs, settings
 * and storage targets, and a short text explaining it. build_support_bundle checks the output
 * folder, lists the targets, lets support_info_json join the per-target and per-job summaries into
 * one document, then packs and writes it. Warning keys and detail texts first pass through
 * filter_warning or mask_detail_words, which replace what looks like a path or holds this
 * machine's login or host name. A failed target listing does not stop the bundle; it is recorded
 * in it.
 */
#include "reporting/support_bundle.h"

#include "reporting/contact.h"
#include "reporting/job_error.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>

#include "app/destination.h"
#include "app/jobs.h"
#include "app/settings_commands.h"
#include "app/targets.h"
#include "domain/json/report_json.h"
#include "domain/path_text.h"
#include "domain/text.h"
#include "formats/zip/writer.h"
#include "platform/system_info.h"
#include "platform/this_process.h"
#include "reporting/output.h"
#include "reporting/recovery_report.h"
#include "safety/destination.h"
#include "safety/output.h"
#include "storage/source.h"

namespace vl::reporting {
namespace {

using J = nlohmann::json;

// The operations of an error's context ("open", "read", ...), innermost first, each as a
// warning key is kept.
J error_operations(const DomainError& error) {
  J out = J::array();
  for (const ErrorContext& c : error.context) out.push_back(filter_warning(c.operation));
  return out;
}

// Shorter user or host names are matched as whole tokens only.
constexpr size_t kMinIdentitySubstring = 3;

// The login and host names of this machine, lower-cased.
std::vector<std::string> identity_names() {
  // Nothing is kept between calls: the environment, the account and the host name are read again
  // each time.
  return [] {
    std::vector<std::string> out;
    auto add = [&](std::string name) {
      for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      // An empty name has to stay out, since holds_identity_name would find it in the empty word
      // and in words that begin or end with a sign. Duplicates are common, as USER, LOGNAME and
      // the account name usually agree.
      if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
    };
    for (const char* var : {"USER", "LOGNAME"}) {
      if (auto v = platform::environment_variable(var)) add(std::move(*v));
    }
    if (auto user = platform::current_user_name()) add(*user);
    if (auto host = platform::host_name()) {
      add(*host);
      // Adds the part before the first dot, so that "pc1.lan" is also recognised where only "pc1"
      // is written. Without a dot this is the full name again, and add drops it.
      add(host->substr(0, host->find('.')));
    }
    return out;
  }();
}

// A name of three bytes or more anywhere in the word, a shorter one as a whole token
// between characters that are not letters or digits ("host=vm").
bool holds_identity_name(std::string_view word) {
  // Lower-cased by the same ASCII rule as the names, so that the two can be compared byte by byte;
  // bytes of other scripts stay as they are.
  std::string lower(word);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (const std::string& name : identity_names()) {
    if (name.size() >= kMinIdentitySubstring) {
      if (lower.find(name) != std::string::npos) return true;
      continue;
    }
    // Moves on one byte after a failed match, because a later one may stand alone. For the name
    // "vm" in "vmx=vm", the match at 0 is followed by a letter, while the one at 4 lies between
    // "=" and the end and counts.
    for (size_t at = lower.find(name); at != std::string::npos; at = lower.find(name, at + 1)) {
      const bool starts = at == 0 || !alnum(lower[at - 1]);
      const bool ends = at + name.size() == lower.size() || !alnum(lower[at + name.size()]);
      if (starts && ends) return true;
    }
  }
  return false;
}

std::string_view source_kind_text(storage::SourcePathKind kind) {
  switch (kind) {
    case storage::SourcePathKind::Volume: return "Volume";
    case storage::SourcePathKind::PhysicalDrive: return "PhysicalDisk";
    case storage::SourcePathKind::OpticalDrive: return "OpticalDrive";
    case storage::SourcePathKind::FileOrFolder: break;
  }
  return "ImageFile";
}

// Gives two shapes a reader must expect: a plain string for a known kind, and an object with the
// key "Other" for the rest, whose free text is masked.
J filesystem_value(const FilesystemKind& kind) {
  if (kind.id == FilesystemKind::Id::Other) return J{{"Other", mask_detail_words(kind.other_text)}};
  return std::string(filesystem_kind_variant_name(kind));
}

}  // namespace

// Works word by word, so the rest of a message stays readable: in "open /home/x failed" only the
// middle word goes to mask_path. Words are split at spaces alone, and repeated spaces are kept.
std::string mask_detail_words(std::string_view text) {
  std::string out;
  size_t start = 0;
  // Runs one step past the end, so the last word is handled without a space after it.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ' ') continue;
    const std::string_view word = text.substr(start, i - start);
    if (word.find_first_of("/\\@") != std::string_view::npos || holds_identity_name(word)) out += mask_path(word);
    else out += word;
    if (i < text.size()) out += ' ';
    start = i + 1;
  }
  return out;
}

// Unlike mask_detail_words, this replaces the whole text once anything in it is out of place. The
// permitted characters include neither spaces nor slashes, so "read_errors:12" can pass while
// "open failed" and any path with a slash cannot. Empty and overlong texts are replaced too.
std::string filter_warning(std::string_view warning) {
  if (warning.empty() || warning.size() > kSupportMaxWarningBytes) return std::string(kMaskedWarning);
  for (char c : warning) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ',' ||
                    c == '-' || c == '.' || c == ':' || c == '=' || c == '_';
    if (!ok) return std::string(kMaskedWarning);
  }
  // Needed after the character test, as a login or host name can consist entirely of permitted
  // characters.
  if (holds_identity_name(warning)) return std::string(kMaskedWarning);
  return std::string(warning);
}

std::string os_version_text() {
  const auto kernel = platform::kernel_info();
  if (!kernel) return "linux";
  std::string text = kernel->name + " " + kernel->release + " " + kernel->version + " " + kernel->machine;
  // Masking comes before the length cut, because a name sliced by the cut would no longer be
  // recognised. Invalid bytes are replaced even earlier, as the counting below relies on
  // well-formed UTF-8.
  text = mask_detail_words(trim_white_space(utf8_lossy(text)));
  // At most 200 characters (code points).
  size_t chars = 0, i = 0;
  for (; i < text.size() && chars < kOsVersionMaxChars; ++i) {
    // Counts only bytes that start a character, so the three bytes EA B0 80 count once. The loop
    // can stop right after such a first byte; the step that follows takes in the remaining bytes,
    // and the resize never splits a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++chars;
  }
  while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  text.resize(i);
  return text.empty() ? "linux" : text;
}

std::optional<std::string> drive_of_path(std::string_view text) {
  if (text.size() >= 4 && text.substr(0, 4) == "\\\\?\\") {
    text.remove_prefix(4);
    if (text.size() < 2) return std::nullopt;
  }
  if (text.size() < 2) return std::nullopt;
  const char letter = text[0];
  if (!((letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z')) || text[1] != ':') return std::nullopt;
  return std::string(1, static_cast<char>(letter >= 'a' ? letter - 'a' + 'A' : letter)) + ":";
}

// Packs the UTC time into the two 16-bit fields zip entries use, in steps of two seconds.
// 2024-03-05 10:20:31 gives the date 44*512 + 3*32 + 5 = 22629 and the time 10*2048 + 20*32 + 15 =
// 21135. Years before 1980 cannot be expressed and give a default DosTime; the year part is capped
// at 127, the largest its seven bits hold.
DosTime dos_time_of(int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds t{seconds{unix_seconds}};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const int year = static_cast<int>(ymd.year());
  if (year < 1980) return {};
  const hh_mm_ss hms{t - day};
  DosTime out;
  out.date = static_cast<uint16_t>((std::min(year - 1980, 127) << 9) | (static_cast<int>(unsigned(ymd.month())) << 5) |
                                   static_cast<int>(unsigned(ymd.day())));
  out.time = static_cast<uint16_t>((hms.hours().count() << 11) | (hms.minutes().count() << 5) |
                                   (hms.seconds().count() / 2));
  return out;
}

// Tells the user what the JSON holds and leaves out, so a new kind of data in support_info_json
// calls for a change here, in both languages.
std::string support_readme_text() {
  const std::string lines[] = {
      "Vellarn Tarnwick support information",
      std::string(36, '='),
      "",
      "support-info.json lists: app version and build, system version, whether the app ran as administrator,",
      "engine availability, the drive list (type, drive letter, file system, size, flags - no volume names,",
      "serial numbers or disk models), a summary of recent jobs (counts, states, error codes and warning keys -",
      "no file names or paths) and the app settings.",
      "",
      "No file contents, file names, folder paths, user or computer names are included. You can open the JSON",
      "file with a text editor to check before sending it to " + std::string(support_email()) + ".",
      "",
      "지원 요청 정보: 앱 버전·빌드, 시스템 버전, 관리자 권한 여부, 엔진 상태, 드라이브 목록(종류·문자·파일 시스템·",
      "크기·표시 — 볼륨 이름·일련번호·모델 제외), 최근 작업 요약(개수·상태·오류 코드·경고 키 — 파일 이름·경로 제외),",
      "설정만 들어 있습니다. 보내기 전에 텍스트 편집기로 support-info.json 을 열어 확인할 수 있습니다.",
  };
  std::string out;
  for (const std::string& line : lines) out += line + "\r\n";
  return out;
}

J target_support_summary(const diagnostics::Target& t) {
  J o = J::object();
  // Unknown values are written as null rather than left out, so each target has the same keys.
  o["capacity_bytes"] = t.capacity_bytes ? J(*t.capacity_bytes) : J(nullptr);
  // Only a physical disk shows its id, masked. A volume merely tells, through same_disk_group
  // below, that an id is known.
  o["disk_number"] = t.target_type == diagnostics::TargetType::PhysicalDisk && t.physical_disk_id
                         ? J(mask_detail_words(*t.physical_disk_id))
                         : J(nullptr);
  J drive = nullptr;
  // A volume path such as "\\.\C:" loses its device prefix and gives "C:". A path without a drive
  // letter leaves the value null, and the path itself is not written.
  if (t.target_type == diagnostics::TargetType::Volume) {
    std::string_view path = t.path;
    while (path.starts_with("\\\\.\\")) path.remove_prefix(4);
    if (auto d = drive_of_path(path)) drive = *d;
  }
  o["drive"] = drive;
  o["file_system"] = filesystem_value(t.file_system);
  o["is_encrypted"] = t.is_encrypted ? J(*t.is_encrypted) : J(nullptr);
  o["is_system_volume"] = t.is_system_volume;
  J flags = J::array();
  for (engine::RiskFlag f : t.risk_flags) flags.push_back(std::string(risk_flag_name(f)));
  o["risk_flags"] = std::move(flags);
  o["same_disk_group"] = t.physical_disk_id.has_value();
  o["type"] = std::string(diagnostics::target_type_name(t.target_type));
  return o;
}

J job_support_summary(const app::JobStatus& s) {
  J o = J::object();
  uint64_t bytes_written = 0;
  std::map<std::string, uint64_t> results, item_errors;
  // A job without results keeps 0 bytes and two empty count maps. Each result adds one to the
  // count of its outcome and, if it has an error, one to that error's code, so files appear as
  // numbers only.
  if (s.results) {
    for (const engine::RecoveryResult& r : *s.results) {
      ++results[std::string(recovery_outcome_text(r.outcome))];
      if (r.error) ++item_errors[std::string(error_kind_code(*r.error))];
      bytes_written += r.bytes_written;
    }
  }
  o["bytes_written"] = bytes_written;
  o["candidates_found"] = s.candidates_found;
  // A clock set back during the job can put the end before the start. Without the lower bound, a
  // difference of -10 would turn into a huge unsigned number; with it the duration is 0. An
  // unfinished job gives null.
  o["duration_s"] = s.finished_at ? J(static_cast<uint64_t>(std::max<int64_t>(*s.finished_at - s.started_at, 0)))
                                  : J(nullptr);
  J failures = J::array();
  for (const auto& [engine_id, error] : s.engine_failures) {
    J failure{{"code", std::string(error_kind_code(error.kind))}, {"engine", mask_detail_words(engine_id)}};
    // Where it failed, by the operations only: the bundle holds no paths.
    if (!error.context.empty()) failure["operations"] = error_operations(error);
    failures.push_back(std::move(failure));
  }
  o["engine_failures"] = std::move(failures);
  // The code of the error the job kept, with where it failed by the operations only; a job
  // that kept only a text gives the kind named at its start.
  J error = nullptr;
  if (s.failure) {
    error = std::string(error_kind_code(s.failure->kind));
    if (!s.failure->context.empty()) o["error_operations"] = error_operations(*s.failure);
  } else if (s.error) {
    // A text that names no known kind at its start is reported as Internal, and the text itself is
    // not written.
    error = std::string(error_kind_code(error_kind_named_at_start(*s.error).value_or(ErrorKind::Internal)));
  }
  o["error"] = error;
  o["item_errors"] = json::write_count_map(item_errors);
  o["kind"] = std::string(app::job_kind_name(s.kind));
  o["progress_phase"] = s.progress ? J(std::string(job_phase_name(s.progress->phase))) : J(nullptr);
  o["read_errors"] = s.progress ? J(s.progress->read_errors) : J(nullptr);
  o["results"] = json::write_count_map(results);
  // Only the class of the source is written, since the path could hold user or file names.
  o["source_kind"] = std::string(source_kind_text(storage::classify_source_path(s.source_path)));
  o["started_at"] = s.started_at;
  o["state"] = std::string(app::job_state_name(s.state));
  J summaries = J::array();
  for (const ScanSummary& summary : s.summaries) {
    J warnings = J::array();
    for (const std::string& w : summary.warnings) warnings.push_back(filter_warning(w));
    summaries.push_back(J{{"bytes_scanned", summary.bytes_scanned},
                          {"cancelled", summary.cancelled},
                          {"candidates_found", summary.candidates_found},
                          {"elapsed_ms", summary.elapsed_ms},
                          {"engine", mask_detail_words(summary.engine_id)},
                          {"read_errors", summary.read_errors},
                          {"unstable_device", summary.unstable_device},
                          {"warnings", std::move(warnings)}});
  }
  o["summaries"] = std::move(summaries);
  o["surface"] = s.surface ? J{{"abort_recommended", s.surface->abort_recommended}} : J(nullptr);
  std::vector<std::string> warnings;
  for (const std::string& w : s.warnings) warnings.push_back(filter_warning(w));
  // Sorting brings equal texts together, which std::unique needs. Filtering has to come first: two
  // different warnings that were both masked are then equal and appear once.
  std::sort(warnings.begin(), warnings.end());
  warnings.erase(std::unique(warnings.begin(), warnings.end()), warnings.end());
  o["warnings"] = warnings;
  return o;
}

// Takes the target listing as a result, not as a plain list, so that a failure can be described
// too: the targets are then an empty array and targets_error holds the code. Otherwise
// targets_error is null.
J support_info_json(const app::App& app, bool elevated, const Result<std::vector<diagnostics::Target>>& targets) {
  const app::AppInfo info = app::app_info_core(app);
  // nlohmann::json keeps object keys sorted, so the order of the assignments below does not show
  // in the output.
  J doc = J::object();
  doc["build"] = J{{"commit", info.build.commit},
                   {"signed", info.build.signed_build ? J(*info.build.signed_build) : J(nullptr)}};
  J engines = J::array();
  for (const EngineDescriptor& e : info.engines) {
    J detail = J::array();
    for (const std::string& d : e.detail) detail.push_back(mask_detail_words(d));
    engines.push_back(J{{"available", e.available},
                        {"detail", std::move(detail)},
                        {"engine_id", e.engine_id},
                        {"license", e.license},
                        {"track", e.track == EngineTrack::A ? "A" : e.track == EngineTrack::B ? "B" : "C"},
                        {"version", e.version}});
  }
  doc["engines"] = std::move(engines);
  doc["format"] = std::string(kSupportFormat);
  doc["is_elevated"] = elevated;
  J jobs = J::array();
  const std::vector<app::JobStatus> statuses = app::list_jobs_sorted(app);
  // Takes the jobs from the front in the order list_jobs_sorted gives, and leaves out those beyond
  // the limit.
  for (size_t i = 0; i < statuses.size() && i < kSupportMaxJobs; ++i) jobs.push_back(job_support_summary(statuses[i]));
  doc["jobs"] = std::move(jobs);
  doc["os_version"] = os_version_text();
  doc["platform"] = info.platform;
  doc["privacy"] = J{{"excluded", {"file_names", "paths", "volume_labels", "serial_numbers", "disk_models", "user_name",
                                   "computer_name", "file_contents"}},
                     {"note", "Counts, states, error codes and warning keys only."}};
  doc["product"] = std::string(kProductName);
  J settings = J::object();
  // The settings are copied one by one, so a setting added to the app stays out of the bundle
  // until it is listed here.
  const app::Settings s = app::current_settings(app);
  settings["advancedMaintenance"] = s.advancedMaintenance;
  settings["advancedSmart"] = s.advancedSmart;
  settings["language"] = s.language;
  settings["telemetry"] = s.telemetry;
  settings["theme"] = s.theme;
  settings["verboseLogs"] = s.verboseLogs;
  for (const char* key : {"language", "theme"}) {
    // An overlong value is dropped with its key instead of being cut. get_ref throws for a value
    // that is not a string, so only text settings belong in this loop.
    if (settings[key].get_ref<const std::string&>().size() > kSupportMaxSettingBytes) settings.erase(key);
  }
  doc["settings"] = std::move(settings);
  J target_list = J::array();
  bool elevation_required = false;
  if (targets) {
    for (const diagnostics::Target& t : *targets) {
      target_list.push_back(target_support_summary(t));
      // One answer for the whole list: a single target with the flag sets it, and later ones
      // cannot clear it. It stays false when the listing failed.
      elevation_required = elevation_required || std::find(t.risk_flags.begin(), t.risk_flags.end(),
                                                           engine::RiskFlag::ElevationRequired) != t.risk_flags.end();
    }
  }
  doc["targets"] = std::move(target_list);
  doc["targets_error"] = targets ? J(nullptr) : J(std::string(error_kind_code(targets.error().kind)));
  if (!targets && !targets.error().context.empty()) doc["targets_error_operations"] = error_operations(targets.error());
  doc["targets_report_elevation_required"] = elevation_required;
  doc["version"] = info.version;
  // A clock set before 1970 gives 0, because a negative value would not survive the unsigned type.
  doc["generated_at"] = static_cast<uint64_t>(std::max<int64_t>(app::unix_now_secs(), 0));
  return doc;
}

void write_support_bundle_result(json::Writer& w, const SupportBundleResult& r) {
  w.begin_object();
  w.member("path", r.path);
  w.member("bytes", r.bytes);
  w.key("entries");
  w.begin_array();
  for (const std::string& e : r.entries) w.string(e);
  w.end_array();
  w.member("targets", r.targets);
  w.member("jobs", r.jobs);
  w.end_object();
}

// The folder check comes first, so a refused destination costs neither a target listing nor an
// archive. The caller says whether the program runs elevated; this is only passed on into the
// document.
Result<SupportBundleResult> build_support_bundle(app::App& app, const std::string& dest_path, bool elevated) {
  const std::string dest = trim_white_space(dest_path);
  const std::string folder = parent_folder_of(dest);
  VL_TRY_STATUS(app::check_output_folder_all_jobs(app, folder, {.on_source_message = codes::kSupportOnSource}));
  // Not returned on failure: a machine whose drives cannot be listed may be the very reason for
  // the bundle, and the error goes into the JSON instead.
  const auto targets = app::list_targets_core(app);
  const J info = support_info_json(app, elevated, targets);
  const std::string info_text = json::to_pretty(info);
  const std::string readme = support_readme_text();
  const DosTime when = dos_time_of(app::unix_now_secs());
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> items = {
      {std::string(kSupportInfoEntry), std::vector<uint8_t>(info_text.begin(), info_text.end())},
      {std::string(kSupportReadmeEntry), std::vector<uint8_t>(readme.begin(), readme.end())},
  };
  // The archive is complete in memory before anything is written, and both entries carry the same
  // time.
  VL_TRY(auto archive, formats::zip::build_zip_archive(items, when.time, when.date));
  std::string name = path_to_text(destination_name(dest));
  if (name.empty()) name = std::string(kSupportBundleName);
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // The ending is compared in lower case, so "Help.ZIP" stays as it is and "help" becomes
  // "help.zip". A bare ".zip" has nothing before its ending and becomes ".zip.zip".
  if (lower.size() <= 4 || !lower.ends_with(".zip")) name += ".zip";
  auto written = safety::write_output(folder, name, archive, false);
  if (!written) return fail(document_write_error(written.error()));
  SupportBundleResult result;
  // Taken from what write_output returned, not put together from folder and name, so it tells
  // where the file was really written.
  result.path = path_to_text(*written);
  result.bytes = archive.size();
  result.entries = {std::string(kSupportInfoEntry), std::string(kSupportReadmeEntry)};
  result.targets = targets ? targets->size() : 0;
  // Counts the jobs in the document, so it never exceeds the limit applied there. The target count
  // is 0 after a failed listing.
  result.jobs = info["jobs"].size();
  return result;
}

}  // namespace vl::reporting
