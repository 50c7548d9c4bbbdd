#include "app/results/summary.h"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cassert>

#include "app/results/index_state.h"

namespace vl::app::results {
namespace {

constexpr uint64_t kFirstUndatable = 253'402'300'800;  // 10000-01-01T00:00:00Z

// (year * 12 + month - 1) of a Unix time, or none outside the dated range.
std::optional<int64_t> month_index(int64_t unix_seconds) {
  // The cast turns negative times into huge values, so the one comparison below rejects both ends
  // of the range: -1 becomes 2^64 - 1.
  const auto t = static_cast<uint64_t>(unix_seconds);
  if (t >= kFirstUndatable) return std::nullopt;
  // Days to the proleptic Gregorian date, counted from 0000-03-01 in eras of 400 years.
  const int64_t z = static_cast<int64_t>(t / 86'400) + 719'468;
  // An era is 146,097 days, and its years start in March so that a leap day falls at the year's
  // end. For time 0, z is 719,468, era 4 and the day of the era 135,080.
  const int64_t era = z / 146'097;
  const int64_t doe = z - era * 146'097;
  // Takes the leap days out before dividing by 365. For time 0 this gives year 369 of the era and,
  // on the next line, day 306 counted from 1 March.
  const int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and every five of them span 153 days. Day 306 gives 10, which is
  // January.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, hence the 1 added: 369 + 1600 + 1
  // = 1970, so time 0 yields index 23,640.
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return year * 12 + month - 1;
}

// The remainder is zero-based, hence the + 1: index 24,254 gives "2021-03".
std::string month_text(int64_t index) { return fmt::format("{:04}-{:02}", index / 12, index % 12 + 1); }

struct Tally {
  uint64_t count = 0;
  ByteSum bytes = 0;
  void add(uint64_t size) {
    count += 1;
    bytes += size;
  }
};

// Months counted in a flat table rather than the ordered map: most times fall in these years.
constexpr int64_t kFlatFirstMonth = 1970 * 12;
// 1,800 slots, January 1970 to December 2119. This must cover the same years as kFlatDays, since
// add uses the day table's offsets as slots without a check.
constexpr size_t kFlatMonths = 150 * 12;
// The month of each day in those years, as an offset from kFlatFirstMonth: one load per time
// instead of the calendar arithmetic.
constexpr uint64_t kFlatDays = 54'786;  // 1970-01-01 up to (not including) 2120-01-01
// Built on first use; initialisation of a local static is thread-safe in C++, and the table is
// only read afterwards, so slices can share it.
const std::vector<uint16_t>& flat_month_of_day() {
  static const std::vector<uint16_t> table = [] {
    std::vector<uint16_t> t(kFlatDays);
    for (uint64_t day = 0; day < kFlatDays; ++day) {
      // The month always exists here, as these days lie far below kFirstUndatable, and the largest
      // offset, 1,799, fits 16 bits.
      t[day] = static_cast<uint16_t>(*month_index(static_cast<int64_t>(day * 86'400)) - kFlatFirstMonth);
    }
    assert(t.back() < kFlatMonths);
    return t;
  }();
  return table;
}

// The running counts of one summary; keys stay numeric until the end.
struct Counter {
  Tally all;
  // Both arrays are indexed by the enum's numeric value without a bounds check, so their sizes
  // must grow with FileCategory and Confidence.
  std::array<Tally, 6> categories;
  std::array<Tally, 4> confidences;
  std::map<int64_t, Tally> months;
  std::vector<Tally> flat_months;  // from kFlatFirstMonth, sized when first used
  const std::vector<uint16_t>& month_of_day = flat_month_of_day();
  Tally duplicates;
  uint64_t deleted = 0, existing = 0, with_path = 0, carved = 0, undated = 0;

  // Each month has one home, the flat table or the map, never both; finish relies on that.
  Tally& month_tally(int64_t month) {
    const int64_t at = month - kFlatFirstMonth;
    if (at < 0 || at >= static_cast<int64_t>(kFlatMonths)) return months[month];
    if (flat_months.empty()) flat_months.resize(kFlatMonths);
    return flat_months[static_cast<size_t>(at)];
  }

  // Adds another slice's counts (sums, so the order of slices changes nothing).
  void merge(const Counter& other) {
    const auto add = [](Tally& to, const Tally& from) {
      to.count += from.count;
      to.bytes += from.bytes;
    };
    add(all, other.all);
    for (size_t i = 0; i < categories.size(); ++i) add(categories[i], other.categories[i]);
    for (size_t i = 0; i < confidences.size(); ++i) add(confidences[i], other.confidences[i]);
    for (const auto& [month, tally] : other.months) add(months[month], tally);
    for (size_t i = 0; i < other.flat_months.size(); ++i) {
      // Skipping empty slots avoids needless work; month_tally sizes this counter's table if it
      // has seen no flat month yet.
      if (other.flat_months[i].count != 0) add(month_tally(kFlatFirstMonth + static_cast<int64_t>(i)), other.flat_months[i]);
    }
    add(duplicates, other.duplicates);
    deleted += other.deleted;
    existing += other.existing;
    with_path += other.with_path;
    carved += other.carved;
    undated += other.undated;
  }

  // Each call raises one of deleted and existing, one of with_path and carved, and either one
  // month or undated, so each of these sets sums to the total.
  void add(FileKind kind, Confidence confidence, bool is_deleted, bool has_path, uint64_t size,
           std::optional<int64_t> modified, bool is_extra) {
    all.add(size);
    categories[static_cast<size_t>(category_of_kind(kind))].add(size);
    confidences[static_cast<size_t>(confidence)].add(size);
    (is_deleted ? deleted : existing) += 1;
    (has_path ? with_path : carved) += 1;
    if (is_extra) duplicates.add(size);
    // The unsigned cast sends negative times past this branch too. 1,614,556,800 is day 18,687,
    // which maps to slot 614, March 2021.
    if (modified && static_cast<uint64_t>(*modified) < kFlatDays * 86'400) {
      if (flat_months.empty()) flat_months.resize(kFlatMonths);
      flat_months[month_of_day[static_cast<uint64_t>(*modified) / 86'400]].add(size);
      return;
    }
    // Reached without a time, with a negative one or with one from 2120 on. Years up to 9999 still
    // get a month; the rest count as undated.
    const auto month = modified ? month_index(*modified) : std::nullopt;
    if (month) {
      month_tally(*month).add(size);
    } else {
      undated += 1;
    }
  }

  ResultSummary finish(bool has_duplicate_analysis) {
    for (size_t i = 0; i < flat_months.size(); ++i) {
      // Plain assignment is enough, because the map never holds a month of the flat range before
      // this point.
      if (flat_months[i].count != 0) months[kFlatFirstMonth + static_cast<int64_t>(i)] = flat_months[i];
    }
    flat_months.clear();
    ResultSummary s;
    s.total = all.count;
    s.bytes = saturate(all.bytes);
    BucketMap cats, confs;
    for (size_t i = 0; i < categories.size(); ++i) {
      // Empty categories are left out instead of being listed with 0; confidences are treated
      // alike below.
      if (categories[i].count == 0) continue;
      cats[std::string(file_category_name(static_cast<FileCategory>(i)))] = {categories[i].count,
                                                                            saturate(categories[i].bytes)};
    }
    for (size_t i = 0; i < confidences.size(); ++i) {
      if (confidences[i].count == 0) continue;
      std::string key(confidence_name(static_cast<Confidence>(i)));
      // Lowers ASCII letters only; category names are used as they are.
      std::transform(key.begin(), key.end(), key.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
      confs[key] = {confidences[i].count, saturate(confidences[i].bytes)};
    }
    s.by_category = summarize_buckets(cats);
    s.by_confidence = summarize_buckets(confs);
    s.deleted = deleted;
    s.existing = existing;
    s.with_path = with_path;
    s.carved = carved;
    // The map runs in ascending month order, so the timeline is chronological and must not go
    // through summarize_buckets, which orders by count. Months without candidates are absent.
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
  // Held through the parallel counting, so that no other call changes the entries or the cached
  // matches meanwhile.
  std::lock_guard lock(st.mutex);
  // Must come before anything that reads entries by position, so that they line up with the view.
  st.sync(view);
  const std::vector<uint8_t>* extras =
      sets.duplicate_extras ? &st.membership(st.extras, sets.duplicate_extras, view.candidates) : nullptr;
  // The filter's matches are shared with the listings (and kept up to date the same way); the
  // counting runs in slices side by side, each with counts of its own, added up at the end.
  const MatchCache& matches = current_matches(st, view, sets, filter);
  const size_t n = st.entries.size();
  // counters[0] is used even for an empty set, so at least one part is needed.
  const size_t parts = parts_for(n, 262'144);
  std::vector<Counter> counters(parts);
  run_parts(st.executor, parts, [&](size_t part) {
    Counter& counter = counters[part];
    // Neighbouring slices share their bound, so no position is missed or counted twice: 10 entries
    // in 3 parts give 0-2, 3-5 and 6-9.
    for (size_t pos = n * part / parts; pos < n * (part + 1) / parts; ++pos) {
      if (!matches.match[pos]) continue;
      const IndexEntry& e = st.entries[pos];
      counter.add(e.kind, e.confidence, e.flags & kDeleted, e.flags & kHasPath, e.size,
                  (e.flags & kHasModified) ? std::optional<int64_t>(e.modified) : std::nullopt,
                  extras && (*extras)[pos]);
    }
  });
  // Runs once the slices are done. The first counter collects the others, so the loop starts at 1.
  for (size_t part = 1; part < parts; ++part) counters[0].merge(counters[part]);
  return counters[0].finish(sets.duplicate_extras != nullptr);
}

ResultSummary summarize_results_plain(std::span<const RecoveryCandidate> candidates, const FilterSets& sets,
                                      const CandidateFilter& filter) {
  Counter counter;
  for (const auto& c : candidates) {
    if (!candidate_matches_filter(c, filter, sets)) continue;
    // Supplies the same facts the index entries carry: a blank path counts as none and a missing
    // size as 0. Duplicates are looked up by id here, not by position.
    counter.add(c.detected_type, c.confidence, c.is_deleted, !is_blank_path(c.original_path),
                c.size_estimate.value_or(0), c.modified,
                sets.duplicate_extras && sets.duplicate_extras->contains(c.candidate_id));
  }
  return counter.finish(sets.duplicate_extras != nullptr);
}

}  // namespace vl::app::results
