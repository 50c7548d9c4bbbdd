/*
 * Declares the saved form of a selection, the result of matching one to a job, and the functions
 * between them. export_selection builds a SelectionFile and writes it as JSON; import_selection
 * parses one and returns a SelectionMatch, which write_selection_match turns into JSON.
 */
#pragma once

// Selection files: the ticked candidates of a scan, saved and matched back to a scan.

#include <cstdint>
#include <string>
#include <vector>

#include "app/app.h"
#include "domain/error.h"
#include "domain/job_reports.h"
#include "domain/json/writer.h"

namespace vl::app {

// Compared exactly on reading, so changing it makes files saved earlier invalid.
inline constexpr std::string_view kSelectionFormat = "vellarn-selection/1";
// 64 MiB, inclusive; it also bounds the memory import takes for the raw bytes.
inline constexpr uint64_t kSelectionMaxFileBytes = 0x4000000;

namespace codes {
inline constexpr std::string_view kSelectionEmpty = "selection_empty";
inline constexpr std::string_view kSelectionTooLarge = "selection_file_too_large";
inline constexpr std::string_view kSelectionInvalid = "selection_file_invalid";
}  // namespace codes

struct SelectionFile {
  std::string format;
  int64_t created = 0;
  std::string source;
  std::vector<SelectionItem> items;

  friend bool operator==(const SelectionFile&, const SelectionFile&) = default;
};

struct SelectionMatch {
  // Parallel to sizes: sizes[i] belongs to ids[i]. Ids are unique and keep the order of the file's
  // items.
  std::vector<std::string> ids;
  std::vector<uint64_t> sizes;
  // Counts items, including those dropped because their candidate was already taken.
  uint64_t matchedByName = 0;
  uint64_t missing = 0;
  // The source recorded in the file, which may differ from that of the job matched against.
  std::string source;

  friend bool operator==(const SelectionMatch&, const SelectionMatch&) = default;
};

std::string write_selection_file(const SelectionFile& file);
[[nodiscard]]
Result<SelectionFile> read_selection_file(std::string_view text);  // "selection_file_invalid" on any fault

[[nodiscard]]
Result<std::string> export_selection(const AppPtr& app, const std::string& job_id,
                                     const std::vector<std::string>& candidate_ids, const std::string& dest_path);
// {ids, sizes, matchedByName, missing, source}
void write_selection_match(json::Writer& w, const SelectionMatch& match);

[[nodiscard]]
Result<SelectionMatch> import_selection(const AppPtr& app, const std::string& job_id, const std::string& path);

}  // namespace vl::app
