/*
 * Checks an exported evidence report against the files lying beside it. The report text is read
 * and reduced to one JSON object, whose digest is recomputed and compared with the recorded one.
 * The object also names the hash list, which is then walked line by line, hashing each accepted
 * file in the report's folder. An unreadable report or list ends the check with an error, while a
 * mismatch, an absent file or a malformed line is only noted in the result, so the caller has to
 * ask all_ok() for the verdict.
 */
#include "reporting/verify_report.h"

#include <filesystem>
#include <string_view>
#include <unordered_map>

#include "domain/json/reader.h"
#include "platform/read_file.h"
#include "reporting/canonical.h"
#include "reporting/evidence.h"

namespace vl::reporting {
namespace {

namespace fsys = std::filesystem;
using J = nlohmann::json;

constexpr std::string_view kDataOpen = "<script type=\"application/json\" id=\"vlt-report-data\">";
constexpr std::string_view kDataClose = "</script>";

// Both failures come back as InvalidData; `what` opens the message, as in "hash list too large: "
// followed by the path.
Result<std::string> read_text(const std::string& path, std::string_view what) {
  auto bytes = platform::read_file_capped(path, kMaxVerifiedReportBytes, {.follow_links = true});
  if (!bytes) {
    const char* why = platform::is_too_large(bytes.error()) ? "too large" : "cannot be read";
    return fail(ErrorKind::InvalidData, std::string(what) + " " + why + ": " + path);
  }
  return std::string(bytes->begin(), bytes->end());
}

// The report's data: the JSON form whole, or the data block of the HTML form.
Result<J> report_data(const std::string& text, const std::string& path) {
  std::string_view data = text;
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || text[first] != '{') {
    const size_t open = text.find(kDataOpen);
    // A marker that isn't found passes npos along from open to start to close, so the one test
    // below covers a missing opening and a missing closing tag.
    const size_t start = open == std::string::npos ? open : open + kDataOpen.size();
    const size_t close = start == std::string::npos ? start : text.find(kDataClose, start);
    if (close == std::string::npos) return fail(ErrorKind::InvalidData, "not an evidence report: " + path);
    data = std::string_view(text).substr(start, close - start);
  }
  auto value = json::parse_value(data);
  if (!value || !value->is_object()) return fail(ErrorKind::InvalidData, "not an evidence report: " + path);
  return std::move(*value);
}

// The pointer refers into `object` and is valid only while that lives unchanged; null means the
// member is absent or not a string.
const std::string* text_member(const J& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Digests are compared as text further on, so uppercase hex is refused here.
bool is_lower_hex(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool ReportVerification::all_ok() const {
  if (!digest_ok || !report_line_ok || lines_refused > 0) return false;
  for (const ListedFileCheck& f : files) {
    if (f.status != ListedFileStatus::Ok) return false;
  }
  return true;
}

std::string_view listed_file_status_text(ListedFileStatus status) {
  switch (status) {
    case ListedFileStatus::Ok: return "ok";
    case ListedFileStatus::Changed: return "changed";
    case ListedFileStatus::Missing: return "missing";
  }
  return "missing";
}

Result<ReportVerification> verify_evidence_report(const std::string& report_path) {
  VL_TRY(const std::string text, read_text(report_path, "report"));
  VL_TRY(const J doc, report_data(text, report_path));
  const auto digest_record = doc.find(std::string(kReportDigestKey));
  const std::string* manifest = text_member(doc, "manifest");
  if (digest_record == doc.end() || !digest_record->is_object() || !manifest)
    return fail(ErrorKind::InvalidData, "not an evidence report: " + report_path);
  // The hash list lies beside the report and is named by it; a name with a folder in it is
  // not one the export writes.
  if (!is_safe_hash_list_path(*manifest) || manifest->find('/') != std::string::npos)
    return fail(ErrorKind::InvalidData, "the report names no usable hash list: " + report_path);

  ReportVerification out;
  out.report_path = report_path;
  // For a bare file name the parent is empty, and the joined paths then resolve against the
  // working directory.
  const fsys::path folder = fsys::path(report_path).parent_path();
  out.manifest_path = (folder / *manifest).string();
  if (const std::string* recorded = text_member(*digest_record, "value")) out.recorded_digest = *recorded;
  out.computed_digest = compute_report_digest(doc);
  out.digest_ok = !out.recorded_digest.empty() && out.recorded_digest == out.computed_digest;

  // What the report recorded for each listed file: a file whose list line was changed along
  // with the file is still caught, since the report's data is covered by its digest.
  std::unordered_map<std::string, std::string> recorded;
  if (const auto results = doc.find("results"); results != doc.end() && results->is_array()) {
    for (const J& entry : *results) {
      if (!entry.is_object()) continue;
      const std::string* relative = text_member(entry, "relative_path");
      const std::string* digest = text_member(entry, "sha256");
      const std::string* status = text_member(entry, "hash_status");
      // Only entries hashed with status "ok" are kept; other listed files are judged by their list
      // line alone.
      if (relative && digest && status && *status == "ok") recorded[*relative] = *digest;
    }
  }

  VL_TRY(const std::string list, read_text(out.manifest_path, "hash list"));
  const std::string report_name = fsys::path(report_path).filename().string();
  // This covers the report file's bytes, so an edit to the HTML outside the data block shows here
  // though computed_digest stays the same.
  const auto report_digest = sha256_recovered_file(report_path);
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find('\n', at);
    if (end == std::string::npos) end = list.size();
    const std::string_view line = std::string_view(list).substr(at, end - at);
    at = end + 1;
    // 67 is 64 digest characters, two spaces and at least one path character. The length test must
    // come first, because substr throws when its start lies past the end. A blank line between
    // others counts as refused.
    if (line.size() < 67 || line.substr(64, 2) != "  " || !is_lower_hex(line.substr(0, 64)) ||
        !is_safe_hash_list_path(line.substr(66))) {
      ++out.lines_refused;
      continue;
    }
    const std::string digest(line.substr(0, 64));
    const std::string path(line.substr(66));
    // The report's own line sets a flag instead of joining `files`; without such a line the flag
    // stays false and all_ok() fails.
    if (path == report_name) {
      out.report_line_ok = report_digest && *report_digest == digest;
      continue;
    }
    ListedFileCheck check{path, ListedFileStatus::Missing};
    if (const auto present = sha256_recovered_file((folder / path).string())) {
      const auto expected = recorded.find(path);
      const bool as_recorded = expected == recorded.end() || expected->second == digest;
      check.status = *present == digest && as_recorded ? ListedFileStatus::Ok : ListedFileStatus::Changed;
    }
    out.files.push_back(std::move(check));
  }
  return out;
}

}  // namespace vl::reporting
