/*
 * Builds the job history export: one row per job, drawn from the jobs the app holds and from the
 * entries the page passes in. export_history checks the format and the folder, lets
 * merge_history_rows turn both sources into sorted rows, renders them as CSV or JSON and writes
 * the text out. Paths and page-supplied text are sanitized before they are masked or compared, and
 * times share one formatter, so both sources give rows of the same shape. Nothing is kept between
 * calls.
 */
#include "reporting/history.h"
#include "domain/version.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "app/destination.h"
#include "app/jobs.h"
#include "app/sessions.h"
#include "domain/json/report_json.h"
#include "domain/json/writer.h"
#include "domain/path_text.h"
#include "reporting/csv.h"
#include "reporting/job_error.h"
#include "reporting/output.h"
#include "reporting/recovery_report.h"
#include "safety/destination.h"
#include "safety/output.h"

namespace vl::reporting {
namespace {

// Carries the numeric start time beside the row, because the row itself holds only formatted text,
// which is empty for times that cannot be written.
struct KeyedRow {
  int64_t key = 0;
  size_t position = 0;  // the order of the merge, which equal keys keep
  HistoryRow row;
};

// Code point at text[i] (valid UTF-8 assumed after lossy conversion) and its length.
uint32_t code_point_at(std::string_view text, size_t i, size_t& length) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    length = 1;
    return b0;
  }
  // The lead byte gives the sequence length; clamping it to the bytes left keeps the loop below
  // from reading past the end of the text.
  length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  length = std::min(length, text.size() - i);
  // The mask drops the length bits of the lead byte, and each further byte adds six bits. For E2
  // 80 AE the length is 3 and the mask 0x0F, so cp goes 0x02, 0x80, 0x202E, which
  // removed_character rejects.
  uint32_t cp = b0 & (0xFFu >> (length + 1));
  for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return cp;
}

// Tab, CR and LF fall below 0x20 and go too, so a sanitized value stays on one line.
bool removed_character(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// The match is exact and case-sensitive: "scan" passes, while "Scan" or an empty text becomes
// "unknown". Page-supplied values thus cannot put new words into the kind and state columns.
std::string known_or_unknown(const std::string& text, std::initializer_list<std::string_view> known) {
  for (std::string_view k : known) {
    if (text == k) return text;
  }
  return "unknown";
}

// The code of a job's error: the kind the job ended with where it stored one; otherwise a
// text that begins with an error kind's code or name followed by a colon gives that kind, a
// cancelled job CANCELLED_BY_USER, any other error INTERNAL.
std::string job_error_code(const app::JobStatus& status) {
  if (!status.error) return status.state == app::JobState::Cancelled ? "CANCELLED_BY_USER" : "";
  // The stored kind counts only when an error text is set too, since the line above has already
  // returned otherwise.
  if (status.failure) return std::string(error_kind_code(status.failure->kind));
  const auto named = error_kind_named_at_start(*status.error);
  return std::string(error_kind_code(named.value_or(ErrorKind::Internal)));
}

// Expects times in seconds, unlike row_of_entry, which converts from milliseconds first.
HistoryRow row_of_job(const app::JobStatus& s, bool mask) {
  HistoryRow r;
  r.job_id = s.job_id;
  r.kind = std::string(app::job_kind_name(s.kind));
  r.state = std::string(app::job_state_name(s.state));
  r.source = sanitize_history_text(s.source_path);
  if (mask && !r.source.empty()) r.source = mask_path(r.source);
  r.started_at = format_history_time(true, s.started_at);
  r.finished_at = format_history_time(s.finished_at.has_value(), s.finished_at.value_or(0));
  // A clock set back during the job would give a negative span; it is written as 0. An unfinished
  // job leaves the duration unset.
  if (s.finished_at) r.duration_seconds = std::max<int64_t>(*s.finished_at - s.started_at, 0);
  r.candidates_found = s.candidates_found;
  // Without results the three file counts stay unset and export as empty, which keeps "not
  // applicable" apart from a real 0.
  if (s.results) {
    uint64_t saved = 0, verified = 0, failed = 0;
    for (const engine::RecoveryResult& result : *s.results) {
      saved += result.extraction_ok;
      failed += !result.extraction_ok;
      // Verified follows the outcome alone, whereas saved and failed split the results by
      // extraction_ok and so add up to their number.
      verified += result.outcome == RecoveryOutcome::Recovered;
    }
    r.files_saved = saved;
    r.files_verified = verified;
    r.files_failed = failed;
  }
  r.warnings = s.warnings.size();
  for (const ScanSummary& summary : s.summaries) r.warnings += summary.warnings.size();
  r.error = job_error_code(s);
  r.parent_job = s.parent_job.value_or("");
  r.origin = "this_session";
  return r;
}

std::optional<int64_t> seconds_of(const std::optional<int64_t>& millis) {
  if (!millis) return std::nullopt;
  return *millis / 1000;  // truncated toward zero
}

// The id arrives already sanitized by the caller. An entry carries no file counts, so those stay
// unset in the row.
HistoryRow row_of_entry(const HistoryEntry& e, const std::string& id, bool mask) {
  HistoryRow r;
  r.job_id = id;
  r.kind = known_or_unknown(sanitize_history_text(e.kind), {"scan", "recover", "surface", "decrypt", "image"});
  r.state = known_or_unknown(sanitize_history_text(e.state), {"running", "done", "cancelled", "failed"});
  r.source = sanitize_history_text(e.targetPath);
  if (mask && !r.source.empty()) r.source = mask_path(r.source);
  const auto start = seconds_of(e.startedAt);
  const auto finish = seconds_of(e.finishedAt);
  r.started_at = format_history_time(start.has_value(), start.value_or(0));
  r.finished_at = format_history_time(finish.has_value(), finish.value_or(0));
  // Both ends are cut to whole seconds before subtracting, so 1999 ms to 2000 ms counts as 1
  // second. The division also keeps the difference of extreme page values within int64_t.
  if (start && finish) r.duration_seconds = std::max<int64_t>(*finish - *start, 0);
  // An entry without a count becomes 0, because this column is not optional.
  r.candidates_found = e.found.value_or(0);
  r.origin = "previous_session";
  return r;
}

std::string optional_number(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : ""; }
std::string optional_number(const std::optional<uint64_t>& v) { return v ? std::to_string(*v) : ""; }

}  // namespace

// Converts to text first, since the decoding relies on valid UTF-8. The limit counts characters
// that are kept, not bytes: removed ones cost nothing, and 4096 four-byte characters give 16384
// bytes.
std::string sanitize_history_text(std::string_view input) {
  const std::string text = path_to_text(input);
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < text.size() && kept < kMaxHistoryTextChars;) {
    size_t length = 1;
    const uint32_t cp = code_point_at(text, i, length);
    if (!removed_character(cp)) {
      out.append(text, i, length);
      ++kept;
    }
    i += length;
  }
  return out;
}

// Out-of-range values are turned away before any calendar arithmetic, which also holds the year to
// four digits and the result to 20 characters, well within the buffer. For example, 90061 is one
// day plus 3661 seconds and gives 1970-01-02T01:01:01Z.
std::string format_history_time(bool present, int64_t unix_seconds) {
  if (!present || unix_seconds <= 0 || unix_seconds >= kHistoryTimeLimit) return {};
  using namespace std::chrono;
  const sys_seconds t{seconds{unix_seconds}};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()));
  return buf;
}

// This process's jobs go in first, so they win both an id clash and a tie on the start second. The
// own ids must be complete before the second loop tests against them.
std::vector<HistoryRow> merge_history_rows(const app::App& app, const std::vector<HistoryEntry>& previous,
                                           bool mask_paths) {
  std::vector<KeyedRow> rows;
  std::unordered_set<std::string> own_ids;
  for (const app::JobStatus& s : app::list_jobs_sorted(app)) {
    own_ids.insert(s.job_id);
    rows.push_back({s.started_at, rows.size(), row_of_job(s, mask_paths)});
  }
  // The limit applies to the entries looked at, not to those kept: of 1200 entries the last 200
  // are not read, even if some of the first 1000 are skipped.
  const size_t count = std::min(previous.size(), kMaxPreviousHistoryEntries);
  for (size_t i = 0; i < count; ++i) {
    const std::string id = sanitize_history_text(previous[i].id);
    if (id.empty() || own_ids.contains(id)) continue;
    // The key is brought to seconds to compare with the jobs above. An entry without a start time
    // gets 0 and sorts after every row with a positive one.
    rows.push_back({seconds_of(previous[i].startedAt).value_or(0), rows.size(), row_of_entry(previous[i], id, mask_paths)});
  }
  // Newest first; the position as the last key keeps the sort stable.
  std::sort(rows.begin(), rows.end(), [](const KeyedRow& a, const KeyedRow& b) {
    return a.key != b.key ? a.key > b.key : a.position < b.position;
  });
  std::vector<HistoryRow> out;
  out.reserve(rows.size());
  for (KeyedRow& r : rows) out.push_back(std::move(r.row));
  return out;
}

// The order of the fields array must match the header line, as nothing else ties a value to its
// column. Unset numbers become empty fields.
std::string history_csv(const std::vector<HistoryRow>& rows) {
  // The leading bytes are the UTF-8 byte order mark, by which spreadsheet programs recognise the
  // encoding.
  std::string out =
      "\xEF\xBB\xBF"
      "job_id,kind,state,source,started_at,finished_at,duration_seconds,candidates_found,files_saved,files_verified,"
      "files_failed,warnings,error,parent_job,origin\r\n";
  for (const HistoryRow& r : rows) {
    const std::string fields[] = {r.job_id,
                                  r.kind,
                                  r.state,
                                  r.source,
                                  r.started_at,
                                  r.finished_at,
                                  optional_number(r.duration_seconds),
                                  std::to_string(r.candidates_found),
                                  optional_number(r.files_saved),
                                  optional_number(r.files_verified),
                                  optional_number(r.files_failed),
                                  std::to_string(r.warnings),
                                  r.error,
                                  r.parent_job,
                                  r.origin};
    for (size_t i = 0; i < std::size(fields); ++i) {
      if (i) out += ',';
      out += csv_field(fields[i]);
    }
    out += "\r\n";
  }
  return out;
}

// Masks nothing itself: the flag only records what was done when the rows were built, so it must
// be the value given to merge_history_rows.
std::string history_json(const std::vector<HistoryRow>& rows, bool masked, int64_t generated_at) {
  nlohmann::json doc = nlohmann::json::object();
  doc["generated_at"] = generated_at;
  doc["jobs"] = json::write_history_row(rows);
  doc["masked"] = masked;
  doc["product"] = std::string(kProductName);
  doc["version"] = std::string(vl::kVersion);
  return json::to_pretty(doc);
}

Result<std::string> export_history(const app::App& app, const HistoryExportRequest& request) {
  // Checked first because the format later serves as the file extension and any value other than
  // "csv" would select JSON.
  if (request.format != "csv" && request.format != "json") {
    return fail(ErrorKind::InvalidData, std::string(codes::kHistoryFormat));
  }
  const std::string folder = parent_folder_of(request.destPath);
  // Runs before the rows are built and the file is written, so a refused folder ends the export
  // with nothing on disk.
  VL_TRY_STATUS(app::check_output_folder_all_jobs(app, folder, {.on_source_message = codes::kHistoryOnSource}));
  const std::vector<HistoryRow> rows = merge_history_rows(app, request.previous, request.maskPaths);
  const std::string text = request.format == "csv" ? history_csv(rows)
                                                   : history_json(rows, request.maskPaths, app::unix_now_secs());
  std::string name = path_to_text(destination_name(request.destPath));
  // A destination without a file name gets a default one, such as vellarn-history.csv.
  if (name.empty()) name = "vellarn-history." + request.format;
  name = app::ensure_extension(name, request.format);
  auto written = safety::write_output(folder, name, text, false);
  if (!written) return fail(document_write_error(written.error()));
  // Returns the path reported by the write, since the name may have been defaulted or extended and
  // can differ from destPath.
  return path_to_text(*written);
}

}  // namespace vl::reporting
