/*
 * Reads a source with error accounting and collects the finds of a scan, dropping those whose data
 * was already seen. The reader keeps byte, error and bad-range counts; a run of failed calls marks
 * it unstable, after which its read methods refuse to touch the source. The walk step turns
 * cancellation or that instability into a stop, and a stopped context accepts no more finds. Live
 * finds leave data keys in a list, which must be promoted to the set before it can suppress later
 * finds.
 */
#include <algorithm>
#include <limits>

#include "domain/bytes.h"
#include "domain/kind_lookup.h"
#include "fs/driver.h"
#include "fs/optical/optical.h"

namespace vl::fs::optical {

namespace {

constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kPiece = 2048;


}  // namespace

void OpticalReader::note_success(uint64_t n) {
  bytes_read = sat_add(bytes_read, n);
  consecutive_errors = 0;
}

void OpticalReader::note_failed_call() {
  if (count_consecutive_failure(consecutive_errors, max_consecutive_errors)) unstable = true;
}

// When the list is full, it is merged to make room; if that frees nothing, the new range is
// dropped, though the caller has already counted the error.
void OpticalReader::record_bad_range(uint64_t start, uint64_t end) {
  if (bad_ranges.size() >= kMaxBadRanges) {
    bad_ranges = merge_bad_ranges(std::move(bad_ranges));
    if (bad_ranges.size() > kMaxBadRanges - 1) return;
  }
  bad_ranges.emplace_back(start, end);
}

void OpticalReader::count_failure(uint64_t offset, uint64_t length) {
  if (read_errors != kMax64) ++read_errors;
  record_bad_range(offset, sat_add(offset, length));
  note_failed_call();
}

// A range that overflows or passes the end of the source, or a reader already unstable, gives
// false without counting as a read error.
bool OpticalReader::read_strict(uint64_t offset, std::span<uint8_t> buf) {
  uint64_t end;
  if (!add_ok(offset, buf.size(), end)) return false;
  if (source.len() < end || unstable) return false;
  if (read_exact_at(source, offset, buf)) {
    note_success(buf.size());
    return true;
  }
  count_failure(offset, buf.size());
  return false;
}

// Leaves every counter alone, so a failure here neither adds a bad range nor brings the reader
// closer to unstable.
bool OpticalReader::read_quiet(uint64_t offset, std::span<uint8_t> buf) const {
  uint64_t end;
  if (!add_ok(offset, buf.size(), end) || source.len() < end || unstable) return false;
  return read_exact_at(source, offset, buf).has_value();
}

// Returns how many bytes inside the source could not be read; those are left as zeros. Zero does
// not prove that data was read: an unstable reader, or an offset past the end, also gives 0 with a
// zeroed buffer.
uint64_t OpticalReader::read_tolerant(uint64_t offset, std::span<uint8_t> buf) {
  std::fill(buf.begin(), buf.end(), uint8_t{0});
  const uint64_t len = source.len();
  if (offset >= len || unstable) return 0;
  const uint64_t m = std::min<uint64_t>(buf.size(), len - offset);
  if (m == 0) return 0;
  if (read_exact_at(source, offset, buf.first(m))) {
    note_success(m);
    return 0;
  }
  std::fill(buf.begin(), buf.end(), uint8_t{0});
  uint64_t unreadable = 0;
  bool any_read = false;
  uint64_t pos = 0;
  while (pos < m) {
    const uint64_t abs = offset + pos;
    // Pieces end on multiples of kPiece in the source, not in the buffer: 3000 bytes from offset
    // 3000 are retried as 1096 bytes up to 4096, then 1904.
    const uint64_t boundary = (abs / kPiece + 1) * kPiece;
    const uint64_t n = std::min(boundary - abs, m - pos);
    auto piece = buf.subspan(pos, n);
    if (read_exact_at(source, abs, piece)) {
      bytes_read = sat_add(bytes_read, n);
      any_read = true;
    } else {
      std::fill(piece.begin(), piece.end(), uint8_t{0});
      if (read_errors != kMax64) ++read_errors;
      record_bad_range(abs, abs + n);
      unreadable += n;
    }
    pos += n;
  }
  // The whole call weighs at most one failure in the consecutive run, however many pieces failed.
  if (any_read) {
    consecutive_errors = 0;
  } else {
    note_failed_call();
  }
  return unreadable;
}

std::vector<ByteRange> merge_bad_ranges(std::vector<ByteRange> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<ByteRange> out;
  out.reserve(ranges.size());
  for (const auto& r : ranges) {
    // Touching ranges join too: (0, 2048) and (2048, 4096) become (0, 4096).
    if (!out.empty() && out.back().second >= r.first) {
      out.back().second = std::max(out.back().second, r.second);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

// Identifies data by where its first non-sparse, non-empty extent starts, plus the size. Inline,
// empty or wholly sparse finds have no key and so are never treated as duplicates.
std::optional<DataKey> find_data_key(const OpticalFind& find) {
  if (find.inline_data) return std::nullopt;
  for (const Extent& e : find.extents) {
    if (!e.sparse && e.length != 0) return DataKey{e.source_offset, find.size};
  }
  return std::nullopt;
}

OpticalScanContext::OpticalScanContext(const BlockSource& source, const ScanOptions& opts, const CancelFlag& flag,
                                       ProgressSink& sink, uint64_t offset)
    : reader{source, {}},
      last_progress(std::chrono::steady_clock::now() - std::chrono::seconds(1)),
      options(opts),
      cancel(flag),
      progress(sink),
      volume_offset(offset) {
  reader.max_consecutive_errors = std::max<uint32_t>(opts.max_consecutive_read_errors, 1);
}

void push_optical_warning(OpticalScanContext& ctx, std::string_view code) { push_warning_capped(ctx.warnings, code); }

void record_optical_find(OpticalScanContext& ctx, OpticalFind find) {
  if (ctx.stopped) return;
  if (auto key = find_data_key(find)) {
    if (ctx.live_key_set.contains(*key)) return;
    // Noted before the kind filter, so a live file that is not listed can still suppress a deleted
    // find of the same data.
    if (!find.deleted && ctx.live_key_list.size() <= kMaxLiveKeys - 1) ctx.live_key_list.push_back(*key);
  }
  if (!ctx.options.file_kinds.empty() && !ctx.options.selects(kind_from_extension(find.name))) return;
  // Reaching the maximum does not stop the scan; the next find that qualifies does. With a maximum
  // of 2, the third is dropped and raises the warning.
  if (ctx.options.max_candidates && ctx.finds.size() >= *ctx.options.max_candidates) {
    push_optical_warning(ctx, "max_candidates_reached");
    ctx.stopped = true;
    return;
  }
  ctx.finds.push_back(std::move(find));
}

void promote_live_keys(OpticalScanContext& ctx) {
  for (const DataKey& k : ctx.live_key_list) {
    if (ctx.live_key_set.size() > kMaxLiveKeys - 1) break;
    ctx.live_key_set.insert(k);
  }
  // Keys that did not fit in the set are discarded as well.
  ctx.live_key_list.clear();
}

// Of deleted finds sharing a key, only the first is kept, so the result depends on the order in
// which the caller passes them with the same seen set.
bool keep_unique_deleted_find(const OpticalScanContext& ctx, DataKeySet& seen, const OpticalFind& find) {
  if (!find.deleted || find.inline_data) return true;
  auto key = find_data_key(find);
  if (!key) return true;
  if (ctx.live_key_set.contains(*key)) return false;
  return seen.insert(*key).second;
}

void report_optical_progress(OpticalScanContext& ctx) {
  JobProgress p;
  p.phase = JobPhase::Metadata;
  p.engine_id = ctx.engine_tag;
  // Capped because repeated reads of the same area can push bytes_read past the total.
  p.bytes_done = std::min(ctx.reader.bytes_read, std::max<uint64_t>(ctx.progress_total, 1));
  p.bytes_total = ctx.progress_total;
  p.items_found = ctx.finds.size();
  p.read_errors = ctx.reader.read_errors;
  ctx.progress.report(p);
}

void maybe_report_optical_progress(OpticalScanContext& ctx) {
  const auto now = std::chrono::steady_clock::now();
  if (now - ctx.last_progress > std::chrono::nanoseconds(199'999'999)) {
    ctx.last_progress = now;
    report_optical_progress(ctx);
  }
}

bool optical_walk_step(OpticalScanContext& ctx) {
  if (ctx.stopped) return false;
  // Checked before instability: when both hold, the scan ends as cancelled, without the device
  // warning.
  if (ctx.cancel.is_cancelled()) {
    ctx.cancelled = true;
    ctx.stopped = true;
    return false;
  }
  if (ctx.reader.unstable) {
    push_optical_warning(ctx, "device_unstable_stopped");
    ctx.stopped = true;
    return false;
  }
  maybe_report_optical_progress(ctx);
  return true;
}

}  // namespace vl::fs::optical
