// The evidence report: a recovery report (JSON or HTML) with the state of every recovered
// file and a digest of its own data, and beside it the hash list "SHA256SUMS" that
// `sha256sum -c` checks in the report's folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/app.h"
#include "app/job.h"
#include "domain/error.h"
#include "domain/json/writer.h"

namespace vl::reporting {

inline constexpr std::string_view kHashListName = "SHA256SUMS";
inline constexpr size_t kMaxHashListPathBytes = 4096;

namespace codes {
inline constexpr std::string_view kReportV2Format = "report_v2_format_json_or_html";
inline constexpr std::string_view kReportV2RecoverOnly = "report_v2_recover_jobs_only";
inline constexpr std::string_view kReportV2Running = "report_v2_job_running";
inline constexpr std::string_view kReportV2UnsafeName = "report_v2_unsafe_report_name";
inline constexpr std::string_view kReportOnSourceVolume = "report destination is on the source volume";
}  // namespace codes

// The state of one report entry's recovered file.
enum class HashStatus : uint8_t { Ok, ChangedSinceRecovery, Missing, NotSaved, OutsideReportFolder };
// "ok", "changed_since_recovery", "missing", "not_saved", "outside_report_folder"
std::string_view hash_status_text(HashStatus status);

struct EvidenceReportResult {
  std::string report_path;
  std::string manifest_path;
  std::string digest;
  uint64_t files_hashed = 0;
  uint64_t files_listed = 0;
  uint64_t files_not_listed = 0;

  friend bool operator==(const EvidenceReportResult&, const EvidenceReportResult&) = default;
};

// {reportPath, manifestPath, digest, filesHashed, filesListed, filesNotListed}
void write_evidence_report_result(json::Writer& w, const EvidenceReportResult& result);

// Writes the evidence report of a finished recover job into the folder of dest_path.
[[nodiscard]]
Result<EvidenceReportResult> export_report_v2_core(const app::App& app, const std::string& job_id,
                                                   const std::string& format, const std::string& dest_path,
                                                   bool mask_paths);

// A relative path the hash list may hold: 1 to 4096 bytes, not absolute, no backslash, colon
// or control character, no empty, "." or ".." segment.
bool is_safe_hash_list_path(std::string_view path);

// The digest of the regular file at path, opened without following a link at its end; none
// when it cannot be opened, is not a regular file or cannot be read.
std::optional<std::string> sha256_recovered_file(const std::string& path);
std::optional<std::string> sha256_recovered_file(const std::string& path, std::span<uint8_t> buffer);
// "<64 lower-case hex digits>  <path>\n", or nothing when either part is not acceptable.
std::optional<std::string> hash_list_line(std::string_view digest, std::string_view path);
// Each file's path below the folder with '/' separators, the folder resolved and the file's
// own name taken as it is (never through a link), or nothing; the folder is resolved once and
// each parent folder once.
class RelativePathResolver {
 public:
  explicit RelativePathResolver(const std::string& folder);
  std::optional<std::string> of(const std::string& file);

 private:
  std::optional<std::filesystem::path> base_;
  std::unordered_map<std::string, std::optional<std::filesystem::path>> parents_;
};

// Recovered files hashed by one task of the evidence report's parallel loop.
inline constexpr size_t kHashFilesPerTask = 16;
// Compact JSON with <, > and & written as \u003c, \u003e, \u0026: safe inside a script element.
std::string json_for_html(const nlohmann::json& value);

}  // namespace vl::reporting
