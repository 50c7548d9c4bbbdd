/*
 * Works out how much of each recovered candidate lies in source ranges that an imaging run left
 * unread. The map file's text is read and checked, its unfinished extents become ranges, and the
 * analysis intersects those with each candidate's extents. Its search needs the ranges sorted and
 * disjoint. The totals and the id set cover every hit, while the list of rows is sorted and then
 * cut.
 */
#include "app/results/damage.h"

#include <algorithm>
#include <cerrno>

#include "app/results/codes.h"
#include "domain/kind_lookup.h"
#include "domain/text.h"
#include "platform/read_file.h"
#include "platform/unique_fd.h"
#include "storage/imaging_map.h"

namespace vl::app::results {
namespace {

uint64_t add_saturating(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// Unreadable for any reason, permission included: a source read error.
DomainError read_error(const DomainError& error) { return error.retold(ErrorKind::SourceReadError, error.message); }

}  // namespace

Result<std::string> read_map_text(const std::string& map_path) {
  // Read to the end but never past the limit, even when the file grows meanwhile.
  auto bytes = platform::read_file_capped(map_path, kImagingMapMaxBytes, {.follow_links = true});
  // Only the size limit has a code of its own; other failures keep their message but become a
  // source read error.
  if (!bytes) {
    if (platform::is_too_large(bytes.error())) {
      return fail(ErrorKind::InvalidData, std::string(kImagingMapTooLarge));
    }
    return fail(read_error(bytes.error()));
  }
  std::string text(bytes->begin(), bytes->end());
  if (!is_valid_utf8(text)) return fail(ErrorKind::SourceReadError, "stream did not contain valid UTF-8");
  return text;
}

Result<std::vector<UnreadableRange>> load_unreadable_ranges(const std::string& map_path) {
  VL_TRY(auto text, read_map_text(map_path));
  VL_TRY(auto map, storage::read_imaging_map(text));
  std::vector<UnreadableRange> ranges;
  for (const auto& e : map.extents()) {
    if (e.status == storage::MapStatus::Finished || e.len == 0) continue;
    // Saturating keeps end at or above start, so the subtraction in analyze_damage cannot wrap.
    ranges.push_back(UnreadableRange{e.pos, add_saturating(e.pos, e.len)});
  }
  return ranges;
}

void sort_damaged_files(std::vector<DamagedFile>& files) {
  // Stable: rows that tie on both keys keep their order (the position breaks the tie).
  std::vector<size_t> order(files.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indexes rather than rows, so each row is moved just once, into its final place.
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    const DamagedFile& a = files[x];
    const DamagedFile& b = files[y];
    if (a.damaged_bytes != b.damaged_bytes) return a.damaged_bytes > b.damaged_bytes;
    if (a.id != b.id) return a.id < b.id;
    return x < y;
  });
  std::vector<DamagedFile> sorted;
  sorted.reserve(files.size());
  for (size_t i : order) sorted.push_back(std::move(files[i]));
  files = std::move(sorted);
}

DamageAnalysis analyze_damage(const CandidateList& candidates, std::span<const UnreadableRange> ranges) {
  DamageAnalysis out;
  auto ids = std::make_shared<CandidateIdSet>();
  for (const auto& r : ranges) out.summary.unreadable_bytes = add_saturating(out.summary.unreadable_bytes, r.end - r.start);
  std::vector<DamagedFile> rows;
  for (const auto& c : candidates) {
    uint64_t damaged = 0;
    for (const auto& e : c.source_extents) {
      if (e.sparse) continue;
      const uint64_t a = e.source_offset;
      const uint64_t b = add_saturating(a, e.length);
      if (a >= b) continue;
      // Finds the first range that ends after a. Ends are exclusive, so a range ending exactly at
      // a is passed over.
      auto it = std::upper_bound(ranges.begin(), ranges.end(), a,
                                 [](uint64_t value, const UnreadableRange& r) { return value < r.end; });
      for (; it != ranges.end() && it->start < b; ++it) {
        // Adds the overlap alone: an extent 100 to 200 against ranges 50 to 120 and 180 to 300
        // gives 20 + 20 = 40.
        damaged = add_saturating(damaged, std::min(b, it->end) - std::max(a, it->start));
      }
    }
    if (damaged == 0) continue;
    ids->insert(c.candidate_id);
    out.summary.affected_count += 1;
    // Unreadable bytes shared by two candidates count for both, so this sum can exceed
    // unreadable_bytes.
    out.summary.affected_bytes = add_saturating(out.summary.affected_bytes, damaged);
    rows.push_back(DamagedFile{c.candidate_id, recovered_file_name(c), c.size_estimate.value_or(0), damaged});
  }
  sort_damaged_files(rows);
  if (rows.size() > kDamagedTopLimit) rows.resize(kDamagedTopLimit);
  out.summary.top = std::move(rows);
  out.damaged_ids = std::move(ids);
  return out;
}

}  // namespace vl::app::results
