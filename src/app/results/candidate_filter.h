// The filter and sort order of a result listing, the filter test shared by the listing, the
// summary and "recover all matching", and the path rules shared with the folder tree.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "domain/error.h"
#include "domain/records.h"

namespace vl::app::results {

// Every field is optional; an absent field imposes nothing, and a boolean imposes its rule
// only when true. Field order is the order of the request's JSON object.
struct CandidateFilter {
  std::optional<std::string> query;               // substring of "name path", case-insensitive
  std::optional<std::vector<std::string>> types;  // FileKind names
  std::optional<std::string> category;            // FileCategory name, exact bytes
  std::optional<bool> deleted_only;
  std::optional<Confidence> min_confidence;
  std::optional<uint64_t> min_size;
  std::optional<uint64_t> max_size;
  std::optional<int64_t> modified_after;   // Unix seconds, inclusive
  std::optional<int64_t> modified_before;  // Unix seconds, inclusive
  std::optional<bool> no_path;
  std::optional<bool> hide_duplicates;
  std::optional<bool> duplicates_only;
  std::optional<bool> hide_low_value;
  std::optional<bool> damaged_only;
  std::optional<std::string> path_prefix;  // a folder of the tree, matched against display_path

  friend bool operator==(const CandidateFilter&, const CandidateFilter&) = default;
};

// Codes in this order; JSON texts "name", "size", "type", "confidence", "modified", "path".
enum class CandidateSort : uint8_t { Name, Size, Type, Confidence, Modified, Path };
inline constexpr size_t kCandidateSortCount = 6;

std::string_view candidate_sort_name(CandidateSort sort);
std::optional<CandidateSort> candidate_sort_from_name(std::string_view text);

using CandidateIdSet = std::unordered_set<std::string>;

// What the filter test needs besides the candidate: the extra-copy ids of the job's last
// duplicate analysis and the job's damaged ids, each absent (null) before its first run.
// They are immutable snapshots shared by pointer, so taking them costs no copy of the sets
// and a later analysis never changes a query that already holds them.
struct FilterSets {
  std::shared_ptr<const CandidateIdSet> duplicate_extras;
  std::shared_ptr<const CandidateIdSet> damaged;
};

// The whole filter test.
bool candidate_matches_filter(const RecoveryCandidate& candidate, const CandidateFilter& filter,
                              const FilterSets& sets);
// Every rule that needs only the candidate (all but hideDuplicates, duplicatesOnly, damagedOnly).
bool candidate_matches_fields(const RecoveryCandidate& candidate, const CandidateFilter& filter);

// Temporary, cache and system files, and files known to be empty.
bool is_low_value(const RecoveryCandidate& candidate);

// The candidate's place in the folder tree: "/" + its path with '/' separators, or
// "/<carved>/<extension>/<output name>" when it has no path (or only white space).
std::string display_path(const RecoveryCandidate& candidate);
// "Users\Demo", "/Users/Demo/" -> "/Users/Demo/"; empty or only slashes -> "/".
std::string normalize_path_prefix(std::string_view prefix);

// True when the path is absent or holds only Unicode white space.
bool is_blank_path(const std::optional<std::string>& path);

// Unicode default lower-casing of a whole text (full mapping, final sigma). Bytes that are
// not valid UTF-8 are kept as they are, so such names still sort and match byte-wise.
std::string unicode_lower(std::string_view text);

}  // namespace vl::app::results
