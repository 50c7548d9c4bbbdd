/*
 * Turns options, a source and a requested range into the state a run shares, and counts the
 * candidates that leave it. make_carve_context works in dependent steps: the range is clamped,
 * step and chunk size follow from the options, and the span size is built from both. Catalogue
 * rows that pass the kind filter are stored as indices in buckets by first header byte, split by
 * header offset. CandidateGate later enforces the maximum on delivered candidates.
 */
#include "carving/context.h"

#include <algorithm>

#include <oneapi/tbb/info.h>

#include "platform/file_system.h"
#include "storage/image_file.h"

namespace vl::carving {

CarveOptions default_carve_options(ScanMode mode) {
  CarveOptions o;
  o.align_to_sectors = mode != ScanMode::DeepSignature;
  o.skip_found_files = true;
  return o;
}

// A row names one kind, but its family can turn out as several, so the filter tests the whole
// list: with only Docx wanted, a row of kFamilyZip is still kept.
std::vector<FileKind> family_kinds(uint8_t family, FileKind row_kind) {
  using K = FileKind;
  switch (family) {
    case kFamilyZip: return {K::Zip, K::Docx, K::Xlsx, K::Pptx, K::Odf, K::Hwpx, K::Epub};
    case kFamilyRiff: return {K::Wav, K::Avi, K::Webp};
    case kFamilyIsoBmff: return {K::Mp4, K::Mov, K::Heic, K::Cr3, K::ThreeGp, K::M4a};
    case kFamilyOle2: return {K::Unknown, K::Hwp, K::Doc, K::Xls, K::Ppt, K::Msg};
    case kFamilyTiff: return {K::Tiff, K::Cr2, K::Nef, K::Arw, K::Dng, K::Orf, K::Rw2};
    case kFamilyPostscript: return {K::Ps, K::Eps};
    case kFamilyAsf: return {K::Wmv, K::Wma};
    default: return {row_kind};
  }
}

std::vector<ByteRange> merge_excluded_ranges(std::span<const ByteRange> ranges) {
  std::vector<ByteRange> sorted;
  for (const auto& r : ranges) {
    if (r.first < r.second) sorted.push_back(r);
  }
  // Sorted by start, a range can only meet the last merged one: {25,28}, {10,20}, {20,30} become
  // {10,30}.
  std::sort(sorted.begin(), sorted.end());
  std::vector<ByteRange> merged;
  for (const auto& r : sorted) {
    if (!merged.empty() && r.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

uint64_t round_up_to_step(uint64_t x, uint64_t step) {
  if (step <= 1) return x;
  const uint64_t rem = x % step;
  if (rem == 0) return x;
  // For x = 1000 and step = 512, rem is 488 and add is 24, which gives 1024. A sum that would pass
  // UINT64_MAX becomes UINT64_MAX, which need not be a multiple of step.
  const uint64_t add = step - rem;
  return x > UINT64_MAX - add ? UINT64_MAX : x + add;
}

std::unique_ptr<CarveContext> make_carve_context(const CarveOptions& options, const BlockSource& source,
                                                 uint64_t start, uint64_t end, const ScanOptions& scan_options,
                                                 std::string engine_id, std::span<const ByteRange> excluded,
                                                 ProgressSink& progress, CancelFlag cancel) {
  auto ctx = std::make_unique<CarveContext>();
  ctx->options = &options;
  ctx->source = &source;
  ctx->scan_options = &scan_options;
  ctx->engine_id = std::move(engine_id);
  ctx->cancel = std::move(cancel);

  // Range.
  ctx->source_len = source.len();
  // The end is clamped first and the start to it, so range_start never exceeds range_end and the
  // subtractions below cannot wrap. A start beyond the source gives an empty range.
  ctx->range_end = std::min(end, ctx->source_len);
  ctx->range_start = std::min(start, ctx->range_end);

  // Chunk geometry.
  ctx->step = options.align_to_sectors && options.sector_size >= 2 ? options.sector_size : 1;
  uint64_t chunk = std::max(options.chunk_size, kMinChunkSize);
  if (ctx->step > 1) chunk = round_up_to_step(chunk, ctx->step);
  ctx->chunk = std::max(chunk, ctx->step);

  for (const SignatureRow& row : options.catalogue) ctx->overlap = std::max(ctx->overlap, row.header_end());

  // Kind filter and index. Each offset table is large (a bucket per byte value): room for
  // all of them is made at once instead of moving the tables as their list grows.
  {
    std::vector<uint64_t> offsets;
    for (const SignatureRow& row : options.catalogue) {
      if (!row.header.empty() && row.header_offset != 0) offsets.push_back(row.header_offset);
    }
    std::sort(offsets.begin(), offsets.end());
    // The distinct offsets are counted before the kind filter, so the count is an upper bound and
    // no later emplace_back reallocates. std::unique needs the sorted list to find every
    // duplicate.
    ctx->offset_tables.reserve(static_cast<size_t>(std::unique(offsets.begin(), offsets.end()) - offsets.begin()));
  }
  const auto& kinds = scan_options.file_kinds;
  for (size_t i = 0; i < options.catalogue.size(); ++i) {
    const SignatureRow& row = options.catalogue[i];
    if (row.header.empty()) continue;
    if (!kinds.empty()) {
      const auto produced = family_kinds(row.family, row.kind);
      const bool selected = std::any_of(produced.begin(), produced.end(), [&](FileKind k) {
        return std::find(kinds.begin(), kinds.end(), k) != kinds.end();
      });
      if (!selected) continue;
    }
    const auto index = static_cast<uint32_t>(i);
    if (row.header_offset == 0) {
      ctx->first_byte_index.buckets[row.header[0]].push_back(index);
      continue;
    }
    auto table = std::find_if(ctx->offset_tables.begin(), ctx->offset_tables.end(),
                              [&](const OffsetTable& t) { return t.header_offset == row.header_offset; });
    if (table == ctx->offset_tables.end()) {
      ctx->offset_tables.emplace_back();
      table = std::prev(ctx->offset_tables.end());
      table->header_offset = row.header_offset;
    }
    table->buckets[row.header[0]].push_back(index);
    // One custom row, or one of another family, clears the flag for the whole table, and no later
    // row sets it again.
    if (row.custom || (row.family != kFamilyIso9660 && row.family != kFamilyTar)) table->aligned_only = false;
  }

  ctx->excluded = merge_excluded_ranges(excluded);

  // May lie past range_end: a range of [1000, 1010) with a step of 512 gives 1024, so it holds no
  // position to scan.
  ctx->first_position = round_up_to_step(ctx->range_start, ctx->step);
  // The cores, not the size of the caller's arena: jobs run in the executor's arena for
  // blocking work, which has room for far more tasks than there are cores.
  ctx->threads = options.threads ? *options.threads
                                 : static_cast<uint64_t>(std::max(1, tbb::info::default_concurrency()));
  // A range of few spans is cut finer, so that every thread has several to take: four spans
  // of a 128 MiB image kept two of six cores idle and the others waiting for the slowest.
  // Spans are whole chunks, so that a span's chunks are those a sequential scan reads.
  const uint64_t range_len = ctx->range_end - ctx->range_start;
  const uint64_t spans_wanted =
      ctx->threads > UINT64_MAX / kSpansPerThread ? UINT64_MAX : ctx->threads * kSpansPerThread;
  const uint64_t fine_span = std::max(range_len / spans_wanted, ctx->chunk);
  // For 128 MiB, six threads and the default sizes, 24 spans are wanted, so fine_span is about 5.3
  // MiB; it is below the 32 MiB task span and is rounded up to two chunks of 4 MiB.
  ctx->task_span = round_up_to_step(
      round_up_to_step(std::max({std::min(options.task_span, fine_span), ctx->chunk, kMinTaskSpan}), ctx->step),
      ctx->chunk);

  ctx->progress.progress = &progress;
  ctx->progress.bytes_total = ctx->range_end - ctx->range_start;
  ctx->mapping = storage::map_plain_image(source);
  ctx->plain_file = storage::plain_file_descriptor(source).value_or(-1);
  if (ctx->plain_file >= 0 && ctx->range_end > ctx->range_start) {
    for (const auto& hole :
         platform::file_holes(ctx->plain_file, ctx->range_start, ctx->range_end, kMaxHolesLookedAt)) {
      if (hole.second - hole.first >= kMinKeptHole) ctx->holes.push_back(hole);
    }
  }
  return ctx;
}

// The maximum is tested before each candidate and again after the list, so the call that exactly
// fills it already returns false. The counters have no lock here, so calls on one gate must not
// overlap.
bool CandidateGate::deliver(std::vector<RecoveryCandidate> candidates) {
  for (auto& c : candidates) {
    if (delivered_ >= max_) {
      reached_ = true;
      return false;
    }
    (*sink_)(std::move(c));
    ++delivered_;
  }
  if (delivered_ >= max_) {
    reached_ = true;
    return false;
  }
  return true;
}

}  // namespace vl::carving
