// Internal: the filter test split into a prepared filter and the facts of one candidate, so
// that the indexed listing and the plain test run the same rules.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/results/candidate_filter.h"
#include "domain/file_kind.h"
#include "domain/records.h"

namespace vl::app::results::detail {

// The filter with its texts lowered and its type names resolved once.
struct PreparedFilter {
  const CandidateFilter* filter = nullptr;
  std::optional<std::string> query;                // lowered; absent when empty
  // Searches the lowered texts for the query; shared so that the prepared filter can move.
  std::shared_ptr<const std::function<bool(std::string_view)>> query_in;
  std::optional<std::array<bool, kFileKindCount>> kinds;  // absent when the list is empty
  std::optional<std::array<bool, kFileKindCount>> category;  // kinds of that category; absent when empty
  std::optional<std::string> prefix;               // normalised; absent when it keeps everything
  bool hide_duplicates = false;
  bool duplicates_only = false;
  bool damaged_only = false;
  bool hide_low_value = false;
  bool needs_text = false;  // the query needs the lowered "name path" text
};

PreparedFilter prepare_filter(const CandidateFilter& filter);

// What the field rules read of one candidate.
struct CandidateFacts {
  std::string_view lowered_text;  // lower(name) + ' ' + lower(path or ""), when needed
  FileKind kind = FileKind::Unknown;
  Confidence confidence = Confidence::Unknown;
  bool deleted = false;
  bool has_path = false;  // present and not blank
  bool low_value = false;
  std::optional<uint64_t> size;
  std::optional<int64_t> modified;
};

// Every field rule; the path prefix reads the candidate itself.
// candidate may be null when the filter has no path prefix (the one rule that reads it).
bool facts_match(const PreparedFilter& prepared, const CandidateFacts& facts, const RecoveryCandidate* candidate);
bool sets_match(const PreparedFilter& prepared, bool is_extra, bool is_damaged);

// Whether the candidate's display path starts with the normalised prefix, without building it
// where the path alone decides.
bool display_path_starts_with(const RecoveryCandidate& candidate, bool has_path, std::string_view prefix);

// The low-value rule on the lowered name and path.
bool is_low_value_lowered(std::optional<uint64_t> size, std::string_view lowered_name,
                          std::optional<std::string_view> lowered_path);

// Appends the Unicode lower case of text (bytes that are not UTF-8 kept as they are).
void append_unicode_lower(std::string& out, std::string_view text);

// Appends the lowered "name path" text; returns the bytes of the lowered name.
size_t append_lowered_text(std::string& out, const RecoveryCandidate& candidate);

// The lowered "name path" text (name_len = bytes of the lowered name).
std::string lowered_text(const RecoveryCandidate& candidate, size_t* name_len);

}  // namespace vl::app::results::detail
