// The job-history export: the jobs of this process and the earlier ones the page remembers,
// one row per job, as CSV or JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "domain/error.h"
#include "domain/job_reports.h"

namespace vl::reporting {

inline constexpr size_t kMaxPreviousHistoryEntries = 1000;
inline constexpr size_t kMaxHistoryTextChars = 4096;
// 9999-12-30T22:00:00Z and later are not written.
inline constexpr int64_t kHistoryTimeLimit = 253402207201;

namespace codes {
inline constexpr std::string_view kHistoryFormat = "history_format_csv_or_json";
inline constexpr std::string_view kHistoryOnSource = "history destination is on a scanned source volume";
}  // namespace codes

// One job of an earlier run, as the page keeps it (times in milliseconds).
struct HistoryEntry {
  std::string id;
  std::string kind;
  std::string state;
  std::string targetPath;
  std::optional<int64_t> startedAt;
  std::optional<int64_t> finishedAt;
  std::optional<uint64_t> found;
};

struct HistoryExportRequest {
  std::string format;  // "csv" or "json"
  std::string destPath;
  bool maskPaths = false;
  std::vector<HistoryEntry> previous;
};

// Removes control characters (C0, DEL, C1) and the bidirectional embedding, override and
// isolate marks; keeps at most 4096 characters.
std::string sanitize_history_text(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ"; empty when absent, 0 or less, or past year 9999.
std::string format_history_time(bool present, int64_t unix_seconds);

// This process's jobs, then up to 1000 earlier entries (ids not empty and not of this
// process), newest start first; rows started in the same second keep that order.
std::vector<HistoryRow> merge_history_rows(const app::App& app, const std::vector<HistoryEntry>& previous,
                                           bool mask_paths);

std::string history_csv(const std::vector<HistoryRow>& rows);
std::string history_json(const std::vector<HistoryRow>& rows, bool masked, int64_t generated_at);

// Writes the history file; returns its full path.
[[nodiscard]] Result<std::string> export_history(const app::App& app, const HistoryExportRequest& request);

}  // namespace vl::reporting
