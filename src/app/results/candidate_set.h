// The read-only view of a job's merged candidate set that every results query works on.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "domain/candidate_store.h"
#include "domain/records.h"

namespace vl::app::results {

// Where a candidate stands in the scan's content check: not part of it, waiting for it (the
// check goes on after the scan has ended), or checked (its verdict, if any, applied).
enum class ContentCheckState : uint8_t { None, Pending, Checked };

// "pending", "checked"; empty for None.
constexpr std::string_view content_check_state_name(ContentCheckState state) {
  switch (state) {
    case ContentCheckState::Pending: return "pending";
    case ContentCheckState::Checked: return "checked";
    case ContentCheckState::None: break;
  }
  return {};
}

// The owner (the job) builds a view under its results read lock and keeps that lock while a
// query runs. Entries are never removed or reordered; a merge may replace one in place.
struct CandidateSetView {
  CandidateList candidates;  // stored order
  // Changes whenever the set changes (an append or a replacement).
  uint64_t version = 0;
  // Every position replaced in place since the set began, in the order of the replacements
  // (an append-only log). With it, the indexes follow a running scan incrementally; without
  // it (nullopt), any change of version makes them start again from scratch.
  std::optional<std::span<const uint32_t>> replaced;
};

}  // namespace vl::app::results
