#include "app/results/summary.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "app/results/index_state.h"

namespace vl::app::results {
namespace {

constexpr uint64_t kFirstUndatable = 253'402'300'800;  // 10000-01-01T00:00:00Z

// (year * 12 + month - 1) of a Unix time, or none outside the dated range.
std::optional<int64_t> month_index(int64_t unix_seconds) {
  const auto t = static_cast<uint64_t>(unix_seconds);
  if (t >= kFirstUndatable) return std::nullopt;
  // Days to the proleptic Gregorian date, counted from 0000-03-01 in eras of 400 years.
  const int64_t z = static_cast<int64_t>(t / 86'400) + 719'468;
  const int64_t era = z / 146'097;
  const int64_t doe = z - era * 146'097;
  const int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return year * 12 + month - 1;
}

std::string month_text(int64_t index) { return fmt::format("{:04}-{:02}", index / 12, index % 12 + 1); }

struct Tally {
  uint64_t count = 0;
  ByteSum bytes = 0;
  void add(uint64_t size) {
    count += 1;
    bytes += size;
  }
};

// The running counts of one summary; keys stay numeric until the end.
struct Counter {
  Tally all;
  std::array<Tally, 6> categories;
  std::array<Tally, 4> confidences;
  std::map<int64_t, Tally> months;
  Tally duplicates;
  uint64_t deleted = 0, existing = 0, with_path = 0, carved = 0, undated = 0;

  void add(FileKind kind, Confidence confidence, bool is_deleted, bool has_path, uint64_t size,
           std::optional<int64_t> modified, bool is_extra) {
    all.add(size);
    categories[static_cast<size_t>(category_of_kind(kind))].add(size);
    confidences[static_cast<size_t>(confidence)].add(size);
    (is_deleted ? deleted : existing) += 1;
    (has_path ? with_path : carved) += 1;
    if (is_extra) duplicates.add(size);
    const auto month = modified ? month_index(*modified) : std::nullopt;
    if (month) {
      months[*month].add(size);
    } else {
      undated += 1;
    }
  }

  ResultSummary finish(bool has_duplicate_analysis) const {
    ResultSummary s;
    s.total = all.count;
    s.bytes = saturate(all.bytes);
    BucketMap cats, confs;
    for (size_t i = 0; i < categories.size(); ++i) {
      if (categories[i].count == 0) continue;
      cats[std::string(file_category_name(static_cast<FileCategory>(i)))] = {categories[i].count,
                                                                            saturate(categories[i].bytes)};
    }
    for (size_t i = 0; i < confidences.size(); ++i) {
      if (confidences[i].count == 0) continue;
      std::string key(confidence_name(static_cast<Confidence>(i)));
      std::transform(key.begin(), key.end(), key.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
      confs[key] = {confidences[i].count, saturate(confidences[i].bytes)};
    }
    s.by_category = summarize_buckets(cats);
    s.by_confidence = summarize_buckets(confs);
    s.deleted = deleted;
    s.existing = existing;
    s.with_path = with_path;
    s.carved = carved;
    for (const auto& [month, tally] : months) {
      s.timeline.push_back(SummaryBucket{month_text(month), tally.count, saturate(tally.bytes)});
    }
    s.undated = undated;
    if (has_duplicate_analysis) {
      s.duplicate_extra = SummaryBucket{"duplicates", duplicates.count, saturate(duplicates.bytes)};
    }
    return s;
  }
};

}  // namespace

std::optional<std::string> month_key(int64_t unix_seconds) {
  const auto month = month_index(unix_seconds);
  if (!month) return std::nullopt;
  return month_text(*month);
}

std::vector<SummaryBucket> summarize_buckets(const BucketMap& buckets) {
  std::vector<SummaryBucket> out;
  for (const auto& [key, value] : buckets) out.push_back(SummaryBucket{key, value.first, value.second});
  std::sort(out.begin(), out.end(), [](const SummaryBucket& a, const SummaryBucket& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.key < b.key;  // the keys are unique: map order
  });
  return out;
}

ResultSummary summarize_results(CandidateIndex& index, const CandidateSetView& view, const FilterSets& sets,
                                const CandidateFilter& filter) {
  IndexState& st = IndexAccess::state(index);
  std::lock_guard lock(st.mutex);
  st.sync(view);
  const std::vector<uint8_t>* extras =
      sets.duplicate_extras ? &st.membership(st.extras, sets.duplicate_extras, view.candidates) : nullptr;
  Counter counter;
  uint64_t total = 0;
  match_positions(st, view, sets, detail::prepare_filter(filter), &total, [&](uint32_t pos) {
    const IndexEntry& e = st.entries[pos];
    counter.add(e.kind, e.confidence, e.flags & kDeleted, e.flags & kHasPath, e.size,
                (e.flags & kHasModified) ? std::optional<int64_t>(e.modified) : std::nullopt,
                extras && (*extras)[pos]);
  });
  return counter.finish(sets.duplicate_extras != nullptr);
}

ResultSummary summarize_results_plain(std::span<const RecoveryCandidate> candidates, const FilterSets& sets,
                                      const CandidateFilter& filter) {
  Counter counter;
  for (const auto& c : candidates) {
    if (!candidate_matches_filter(c, filter, sets)) continue;
    counter.add(c.detected_type, c.confidence, c.is_deleted, !is_blank_path(c.original_path),
                c.size_estimate.value_or(0), c.modified,
                sets.duplicate_extras && sets.duplicate_extras->contains(c.candidate_id));
  }
  return counter.finish(sets.duplicate_extras != nullptr);
}

}  // namespace vl::app::results
