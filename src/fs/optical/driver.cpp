/*
 * Recognises an optical volume at an offset and turns the files described by its directory trees
 * into recovery candidates. Probing and scanning each build their own OpticalScanContext, which
 * carries the reader's counters, the finds, the warnings and the stop flags from step to step. A
 * scan walks UDF first, then the ISO sessions from newest to oldest, then optionally reads the
 * file data. Candidates are built last, because the bad ranges must be complete before a find's
 * extents can be compared with them.
 */
#include "fs/optical/driver.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "domain/bytes.h"
#include "domain/kind_lookup.h"
#include "fs/common/size_evidence.h"
#include "fs/optical/optical.h"

namespace vl::fs::optical {

namespace {

constexpr uint32_t kProbeMaxConsecutiveErrors = 32;
// Size of one checking read. Cancellation and device state are tested between pieces, so this
// bounds how much is requested before a stop is noticed.
constexpr uint64_t kCheckPiece = 1'048'576;

// Reads the data of every found file once so that unreadable sectors end up in the
// reader's bad ranges; the bytes are thrown away.
void check_sectors(OpticalScanContext& ctx) {
  std::vector<ByteRange> ranges;
  for (const OpticalFind& f : ctx.finds) {
    for (const Extent& e : f.extents) {
      // Sparse extents have no bytes on the disc to test. The saturating end keeps a huge length
      // from wrapping below its start.
      if (!e.sparse && e.length != 0) ranges.emplace_back(e.source_offset, sat_add(e.source_offset, e.length));
    }
  }
  // The furthest mark below relies on ascending starts: a later range can then overlap only what
  // has already been read. With [0, 100) and [50, 150), the second range resumes at 100.
  std::sort(ranges.begin(), ranges.end());
  ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
  std::vector<uint8_t> scratch(kCheckPiece);
  uint64_t furthest = 0;
  for (const auto& [start, end] : ranges) {
    for (uint64_t pos = std::max(start, furthest); pos < end;) {
      if (ctx.cancel.is_cancelled()) {
        // Cancelling sets both flags, while an unstable device sets only stopped, so the summary
        // can tell the two apart.
        ctx.cancelled = true;
        ctx.stopped = true;
        return;
      }
      if (ctx.reader.unstable) {
        push_optical_warning(ctx, "device_unstable_stopped");
        ctx.stopped = true;
        return;
      }
      maybe_report_optical_progress(ctx);
      const uint64_t n = std::min(end - pos, kCheckPiece);
      ctx.reader.read_tolerant(pos, std::span<uint8_t>(scratch).first(n));
      pos += n;
      furthest = std::max(furthest, pos);
    }
  }
}

// Bytes of [start, end) that lie inside the merged, sorted bad ranges.
uint64_t unreadable_bytes(const std::vector<ByteRange>& bad, uint64_t start, uint64_t end) {
  // Finds the first bad range ending after start, which works because merged ranges have ascending
  // ends as well as starts. With bad ranges [0, 2048) and [4096, 6144), the query [1024, 5120)
  // gives 1024 + 1024 = 2048.
  auto it = std::upper_bound(bad.begin(), bad.end(), start,
                             [](uint64_t s, const ByteRange& r) { return s < r.second; });
  uint64_t sum = 0;
  for (; it != bad.end() && it->first < end; ++it) sum += std::min(end, it->second) - std::max(start, it->first);
  return sum;
}

}  // namespace

// UDF is tried before ISO 9660, so a disc carrying both is reported as UDF. The cancel flag is
// local and nothing sets it here; the fixed error limit is what bounds a probe on a failing
// device.
ProbeOutcome OpticalDriver::probe(const BlockSource& source, uint64_t offset) const {
  if (offset >= source.len()) return ProbeOutcome::not_this_filesystem();
  ScanOptions options;
  options.max_consecutive_read_errors = kProbeMaxConsecutiveErrors;
  CancelFlag cancel;
  NullProgressSink progress;
  OpticalScanContext ctx(source, options, cancel, progress, offset);
  VolumeProbe p;
  p.partition_offset = offset;
  if (auto udf = read_udf_partitions(ctx)) {
    p.volume_label = udf->label;
    p.kind = FilesystemKind::Udf;
    p.total_bytes = sat_mul(udf->block_size, udf->total_blocks);
    p.cluster_size = static_cast<uint32_t>(udf->block_size);
    return ProbeOutcome::found(std::move(p));
  }
  if (auto sessions = find_iso_sessions(ctx)) {
    // The last session is the newest, and its label and size describe the volume as it now stands.
    const IsoSession& s = sessions->back();
    p.volume_label = s.joliet_label ? s.joliet_label : s.primary_label;
    p.kind = FilesystemKind::Iso9660;
    p.total_bytes = sat_mul(s.volume_space_size, s.block_size);
    p.cluster_size = static_cast<uint32_t>(s.block_size);
    return ProbeOutcome::found(std::move(p));
  }
  return ProbeOutcome::not_this_filesystem();
}

Result<ScanSummary> OpticalDriver::scan(const BlockSource& source, const VolumeRange& volume,
                                        const ScanOptions& options, ProgressSink& progress,
                                        const CancelFlag& cancel, const CandidateSink& sink) const {
  const auto start = std::chrono::steady_clock::now();
  const uint64_t offset = volume.offset;
  OpticalScanContext ctx(source, options, cancel, progress, offset);
  std::optional<UdfVolume> udf;
  std::optional<std::vector<IsoSession>> sessions;
  // Both formats are read, unlike in probe, because a bridge disc can describe files in either
  // one. An offset at or past the end leaves both empty and fails below, so the later subtraction
  // from the source length cannot wrap.
  if (offset < source.len()) {
    udf = read_udf_partitions(ctx);
    sessions = find_iso_sessions(ctx);
  }
  if (!udf && !sessions) return fail(ErrorKind::UnsupportedFilesystem, "no ISO 9660 or UDF volume at given offset");

  const uint64_t v = udf ? sat_mul(udf->block_size, udf->total_blocks)
                         : sat_mul(sessions->back().volume_space_size, sessions->back().block_size);
  ctx.progress_total = std::min(source.len() - offset, v);
  const uint64_t volume_bytes = v;

  if (udf) {
    for (const auto& w : udf->warnings) push_optical_warning(ctx, w);
    UdfBitmapCache bitmaps;
    walk_udf_tree(ctx, *udf, bitmaps, false);
    promote_live_keys(ctx);
    for (const auto& table : udf->earlier_vats) {
      if (ctx.stopped) break;
      // Each older table is put into a copy, leaving the current volume description intact for the
      // next round. The bitmap cache is shared by all these walks.
      UdfVolume copy = *udf;
      for (auto& m : copy.maps) {
        if (m.kind == UdfMapKind::Virtual) m.vat = table;
      }
      walk_udf_tree(ctx, copy, bitmaps, true);
      promote_live_keys(ctx);
    }
  }
  if (sessions && !ctx.stopped) {
    if (udf) push_optical_warning(ctx, "udf_bridge_iso9660_also_read");
    ctx.engine_tag = std::string(kIsoEngine);
    uint64_t interleaved = 0;
    // Counts down without wrapping the unsigned index. The last session goes first and is the only
    // one passed as not earlier.
    for (size_t i = sessions->size(); i-- > 0;) {
      if (ctx.stopped) break;
      interleaved = std::max(interleaved, walk_iso_session(ctx, (*sessions)[i], i + 1 != sessions->size()));
    }
    if (sessions->size() > 1) push_optical_warning(ctx, "iso_multisession");
    if (interleaved > 0) push_optical_warning(ctx, "iso_interleaved_files_skipped");
  }
  // Must run before the bad ranges are merged, since its only result is what the reader records
  // there.
  if (options.mode == ScanMode::DeepSignature && !ctx.stopped) check_sectors(ctx);
  report_optical_progress(ctx);

  const auto bad = merge_bad_ranges(ctx.reader.bad_ranges);
  DataKeySet seen;
  uint64_t found = 0, damaged_files = 0;
  for (OpticalFind& f : ctx.finds) {
    if (!keep_unique_deleted_find(ctx, seen, f)) continue;
    // The running number keeps ids distinct even when two finds share a native reference.
    RecoveryCandidate c = new_candidate(fmt::format("{}:{}", f.native_ref, found), f.engine,
                                        kind_from_extension(f.name), DiscoveryMethod::FilesystemMetadata);
    c.sources.front().native_ref = f.native_ref;
    c.original_path = f.path;
    c.original_name = f.name;
    c.size_estimate = f.size;
    c.preview_available = f.inline_data.has_value() || !f.extents.empty();
    c.confidence = f.confidence;
    c.confidence_reasons = std::move(f.reasons);
    c.warnings = std::move(f.warnings);
    c.is_deleted = f.deleted;
    c.modified = f.modified;
    c.created = f.created;
    c.partition_offset = offset;
    bool beyond = false;
    uint64_t unreadable = 0;
    for (const Extent& e : f.extents) {
      // Sparse parts occupy no media, so they can be neither beyond its end nor unreadable.
      if (e.sparse) continue;
      const uint64_t end = sat_add(e.source_offset, e.length);
      if (end > source.len()) beyond = true;
      unreadable += unreadable_bytes(bad, e.source_offset, end);
    }
    if (beyond) {
      push_warning_unique(c.warnings, "extent_beyond_end_of_media");
      c.confidence = Confidence::Low;
    }
    if (unreadable != 0) {
      push_warning_unique(c.warnings, "unreadable_sectors_on_disc");
      c.confidence = Confidence::Low;
      ++damaged_files;
    }
    c.source_extents = std::move(f.extents);
    // A recorded size past the allocation and the whole disc is damage, not zeros to write.
    if (drop_zero_fill_beyond_volume(c, std::max<uint64_t>(volume_bytes, source.len()))) {
      c.confidence = Confidence::Low;
    }
    c.inline_data = std::move(f.inline_data);
    sink(std::move(c));
    ++found;
  }
  if (damaged_files > 0) push_optical_warning(ctx, "files_with_unreadable_sectors");

  ScanSummary s;
  // On a bridge disc the summary names the UDF engine, although candidates from the ISO trees
  // carry their own.
  s.engine_id = std::string(udf ? kUdfEngine : kIsoEngine);
  s.candidates_found = found;
  s.bytes_scanned = ctx.reader.bytes_read;
  s.read_errors = ctx.reader.read_errors;
  s.elapsed_ms = elapsed_ms_since(start);
  s.cancelled = ctx.cancelled;
  s.warnings = std::move(ctx.warnings);
  s.unstable_device = ctx.reader.unstable;
  return s;
}

}  // namespace vl::fs::optical
