/*
 * Times reads of evenly spaced blocks and turns them into a report. Block size, stride and heat
 * map size are fixed before the loop, because each offset and cell is computed from them. The loop
 * updates the counters, heat map and unreadable ranges as it goes and keeps one sample per block.
 * Slow regions need the median of the whole run, so they are worked out from those samples
 * afterwards. Recommendations come last, from the finished figures. Time is taken only from the
 * clock passed in, so a caller can supply its own.
 */
#include "diagnostics/surface.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "domain/bytes.h"

namespace vl::diagnostics {

// Compares with the names media_kind_name gives, so both directions share one spelling. The match
// is exact, and any other text gives no value.
std::optional<MediaKind> parse_media_kind(std::string_view name) {
  for (auto k : {MediaKind::Hdd, MediaKind::Ssd, MediaKind::Flash, MediaKind::Unknown})
    if (media_kind_name(k) == name) return k;
  return std::nullopt;
}

SurfaceClock elapsed_clock() {
  const auto start = std::chrono::steady_clock::now();
  return [start] {
    const auto d = std::chrono::steady_clock::now() - start;
    return d.count() < 0 ? std::chrono::nanoseconds(0) : std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  };
}

namespace {

// Nanoseconds since t0. A clock that steps back counts as 0; cast to unsigned, the negative
// difference would become a huge time.
uint64_t since(const SurfaceClock& clock, std::chrono::nanoseconds t0) {
  const auto d = clock() - t0;
  return d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
}

// Rounds up without forming a + b - 1, which could overflow: 10 by 4 gives 2 + 1 = 3. b must not
// be zero.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// The result also indexes the bucket counters in run_surface_scan, so the limits and that array
// must change together. Each limit belongs to the slower band: 4999 us is 0 and 5000 us is 1.
uint8_t heat_of(uint64_t us) {
  if (us < 5000) return 0;
  if (us < 20000) return 1;
  if (us < 50000) return 2;
  if (us < 150000) return 3;
  if (us < 500000) return 4;
  return 5;
}

// The index is the block number in the source, not the position among the samples, so offsets can
// be rebuilt from it when blocks were skipped.
struct Sample {
  uint64_t index;
  uint64_t latency_us;  // unused for a failed sample
  bool ok;
};

// The read buffer: aligned for sources that read with direct I/O, zero-filled.
struct AlignedBuffer {
  static constexpr size_t kAlign = 4096;
  explicit AlignedBuffer(size_t size) {
    // aligned_alloc is given a whole multiple of the alignment, so 512 bytes become 4096. If it
    // fails, data stays null and the scan loop does not start.
    const size_t rounded = (size + kAlign - 1) / kAlign * kAlign;
    data.reset(static_cast<uint8_t*>(std::aligned_alloc(kAlign, rounded)));
    if (data) std::memset(data.get(), 0, rounded);
  }
  std::unique_ptr<uint8_t, decltype(&std::free)> data{nullptr, &std::free};
};

// floor(a * b / c) for c > 0, exact, with a 128-bit intermediate.
uint64_t mul_div(uint64_t a, uint64_t b, uint64_t c) {
  __extension__ using u128 = unsigned __int128;
  return static_cast<uint64_t>(static_cast<u128>(a) * b / c);
}

// Rounds to the nearest rank over count - 1: for 10 values, 0.5 gives 4.5 and so index 5. count
// must be at least 1, or the subtraction wraps.
size_t percentile_at(size_t count, double q) {
  const size_t p = count - 1;
  const auto at = static_cast<size_t>(std::llround(q * static_cast<double>(p)));
  return std::min(p, at);
}

}  // namespace

SurfaceReport run_surface_scan(const BlockSource& source, const SurfaceScanOptions& options, const SurfaceClock& clock,
                               ProgressSink& progress, const CancelFlag& cancel) {
  SurfaceReport r;
  r.engine_id = std::string(kSurfaceEngineId);
  r.source_id = source.description();
  r.media = options.media;
  r.source_bytes = source.len();

  uint32_t block = std::clamp(options.block_size, kSurfaceMinBlock, kSurfaceMaxBlock);
  const uint32_t sector = std::clamp(source.sector_size(), 512u, kSurfaceMaxSector);
  // Rounds up to whole sectors: a 1000-byte request with 512-byte sectors reads 1024 bytes.
  block = static_cast<uint32_t>(ceil_div(block, sector) * sector);
  r.block_size = block;  // at most 16 MiB
  r.blocks_total = ceil_div(r.source_bytes, block);

  uint64_t stride = std::max<uint64_t>(options.stride.value_or(1), 1);
  // Raises the stride until the reads fit the cap: 20,000,000 blocks at stride 1 become stride 3,
  // about 6.7 million reads.
  if (ceil_div(r.blocks_total, stride) > kSurfaceMaxReads) {
    stride = ceil_div(r.blocks_total, kSurfaceMaxReads);
    r.notes.emplace_back("surface.stride_increased_to_sample_cap");
  }
  r.stride = stride;

  // An empty source has no cells, a request for 0 still gives one, and there are never more cells
  // than blocks.
  uint64_t cells = 0;
  if (r.blocks_total != 0)
    cells = options.heatmap_cells == 0 ? 1 : std::min({options.heatmap_cells, r.blocks_total, kSurfaceMaxHeatmapCells});
  r.heatmap.assign(cells, kHeatmapNotRead);

  const auto start = clock();
  AlignedBuffer buffer(block);
  // Counted in reads, not blocks: 10,000 blocks at stride 1 report after every 50 reads. The
  // minimum of 1 keeps the modulo below from dividing by zero.
  const uint64_t interval = std::max<uint64_t>(r.blocks_total / stride / kSurfaceProgressReports, 1);

  JobProgress jp;
  jp.phase = JobPhase::Diagnosing;
  jp.engine_id = std::string(kSurfaceEngineId);
  jp.bytes_total = r.source_bytes;

  std::vector<Sample> samples;
  samples.reserve(static_cast<size_t>(std::min<uint64_t>(ceil_div(r.blocks_total, stride), kSurfaceMaxReads)));
  uint64_t consecutive = 0;
  const uint32_t attempts = uint32_t{options.retries} + 1;

  for (uint64_t i = 0; i < r.blocks_total && buffer.data; i = sat_add(i, stride)) {
    // Cancellation and the time limit are looked at between blocks only, so a read in progress
    // finishes first, along with its retries.
    if (cancel.is_cancelled()) {
      r.cancelled = true;
      break;
    }
    if (options.time_limit && since(clock, start) >= static_cast<uint64_t>(std::chrono::nanoseconds(*options.time_limit).count())) {
      r.time_limit_reached = true;
      break;
    }
    const uint64_t offset = i * block;  // i < blocks_total, so the product stays within the source length
    // The last block may be short: with 1 MiB blocks, a source of 2,500,000 bytes ends with a read
    // of 402,848.
    const uint64_t length = std::min<uint64_t>(block, r.source_bytes - offset);
    std::span<uint8_t> into(buffer.data.get(), static_cast<size_t>(length));

    bool ok = false;
    uint64_t latency_us = 0;
    // Each attempt overwrites the latency, so a block that succeeds on a retry is rated by that
    // attempt alone.
    for (uint32_t a = 0; a < attempts && !ok; ++a) {
      const auto t0 = clock();
      ok = read_exact_at(source, offset, into).has_value();
      latency_us = since(clock, t0) / 1000;
    }

    uint8_t heat;
    if (ok) {
      consecutive = 0;
      r.bytes_read += length;
      heat = heat_of(latency_us);
      uint64_t* counters[] = {&r.buckets.lt_5ms,   &r.buckets.lt_20ms,  &r.buckets.lt_50ms,
                              &r.buckets.lt_150ms, &r.buckets.lt_500ms, &r.buckets.ge_500ms};
      ++*counters[heat];
      samples.push_back({i, latency_us, true});
    } else {
      ++consecutive;
      ++r.buckets.error;
      ++r.unreadable_blocks;
      heat = kHeatmapFailedRead;
      // Failures that touch are joined into one range, even when the list is full. With a stride
      // above 1 the skipped blocks keep them apart. Past the cap a new range is not listed, but
      // still counts in unreadable_blocks.
      if (!r.unreadable.empty() && r.unreadable.back().offset + r.unreadable.back().length == offset)
        r.unreadable.back().length += length;
      else if (r.unreadable.size() < kSurfaceMaxListed)
        r.unreadable.push_back({offset, length});
      samples.push_back({i, 0, false});
    }

    // Scales the block number to the map: block 5000 of 10,000 with 1024 cells falls in cell 512.
    // The cell keeps the larger value, so a slow read is not painted over by faster ones.
    if (cells != 0) {
      // i * cells without overflow: both are below 2^64 and cells is at most 2^20.
      const uint64_t cell = mul_div(i, cells, r.blocks_total);
      uint8_t& c = r.heatmap[static_cast<size_t>(std::min(cell, cells - 1))];
      if (c == kHeatmapNotRead || c < heat) c = heat;
    }
    ++r.blocks_read;

    // The first reason found is kept, even if the scan goes on. With the defaults, the ninth
    // failure in a row triggers it, or from 64 reads on an error share above 5 percent: 4 errors
    // in 64 do, 3 do not.
    if (!r.abort_reason) {
      if (consecutive > options.max_consecutive_errors)
        r.abort_reason = SurfaceAbort::ConsecutiveErrors;
      else if (r.blocks_read >= options.abort_min_reads &&
               static_cast<double>(r.buckets.error) / static_cast<double>(r.blocks_read) > options.abort_error_rate)
        r.abort_reason = SurfaceAbort::ErrorRate;
      if (r.abort_reason) {
        r.abort_recommended = true;
        if (options.stop_on_abort) break;
      }
    }

    if (r.blocks_read % interval == 0) {
      // This is the position reached in the source, skipped blocks included, not the amount read.
      jp.bytes_done = offset + length;
      jp.items_found = r.unreadable_blocks;
      jp.read_errors = r.buckets.error;
      progress.report(jp);
    }
  }

  // Latency statistics over the successful reads.
  std::vector<uint64_t> lat;
  for (const auto& s : samples)
    if (s.ok) lat.push_back(s.latency_us);
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    r.median_latency_us = lat[percentile_at(lat.size(), 0.5)];
    r.p99_latency_us = lat[percentile_at(lat.size(), 0.99)];
    r.max_latency_us = lat.back();

    const double median = static_cast<double>(*r.median_latency_us);
    const double scaled = std::ceil(median * options.slow_factor);
    // Converting a double of 2^64 or more to uint64_t is undefined, so such a product is capped
    // first, and a negative one becomes 0.
    const uint64_t by_factor = scaled >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max()
                                                                 : static_cast<uint64_t>(std::max(scaled, 0.0));
    // The floor stops a fast device from having ordinary jitter called slow: with the defaults, a
    // median of 100 us gives 1000 and the limit is 2000, while 300 us gives 3000.
    const uint64_t threshold = std::max(by_factor, options.slow_floor_us);
    const size_t min_blocks = std::max<uint32_t>(options.slow_region_min_blocks, 1);

    std::vector<const Sample*> run;
    // Closes the current run, recording it if it is long enough and the list has room, and always
    // leaves the run empty for the next one.
    auto flush = [&] {
      if (run.size() >= min_blocks && r.slow_regions.size() < kSurfaceMaxListed) {
        SlowRegion reg;
        reg.offset = run.front()->index * block;
        // Spans from the first block to the end of the last, including blocks the stride skipped:
        // samples 8, 12, 16 and 20 of 1 MiB give 13 MiB but count as 4 blocks.
        reg.length = std::min(r.source_bytes, sat_mul(run.back()->index + 1, block)) - reg.offset;
        reg.blocks = run.size();
        std::vector<uint64_t> v;
        for (const auto* s : run) v.push_back(s->latency_us);
        std::sort(v.begin(), v.end());
        reg.median_latency_us = v[v.size() / 2];
        double f = static_cast<double>(reg.median_latency_us) / median;
        // A median of 0 us would give infinity or NaN, so the largest finite value stands in.
        if (!std::isfinite(f)) f = std::numeric_limits<double>::max();
        reg.factor = f;
        r.slow_regions.push_back(reg);
      }
      run.clear();
    };
    for (const auto& s : samples) {
      if (!s.ok || s.latency_us < threshold) {
        flush();
        continue;
      }
      if (!run.empty() && s.index != sat_add(run.back()->index, stride)) flush();
      run.push_back(&s);
    }
    // A run that lasts to the final sample meets no faster block to close it.
    flush();
  }
  if (r.media == MediaKind::Ssd) r.ssd_slow_read_regions = r.slow_regions;

  if (r.abort_reason) r.recommendations.emplace_back("surface.abort_recommended_image_now");
  if (r.unreadable_blocks > 0) r.recommendations.emplace_back("surface.unreadable_blocks_found");
  if (!r.ssd_slow_read_regions.empty())
    r.recommendations.emplace_back("surface.ssd_slow_read_regions_detected");
  else if (!r.slow_regions.empty())
    r.recommendations.emplace_back("surface.slow_regions_found");
  if (r.media != MediaKind::Ssd && r.buckets.ge_500ms > 0) r.recommendations.emplace_back("surface.very_slow_blocks_found");
  // Given only when nothing was found, at least one block was read and neither cancellation nor
  // the time limit cut the scan short.
  if (r.recommendations.empty() && !r.cancelled && !r.time_limit_reached && r.blocks_read > 0)
    r.recommendations.emplace_back("surface.no_problems_found");

  if (r.stride != 1) r.notes.emplace_back("surface.sampled_not_full");
  if (r.media == MediaKind::Ssd) r.notes.emplace_back("surface.ssd_detection_only_no_cell_repair");

  r.elapsed_ms = since(clock, start) / 1000000;

  jp.phase = JobPhase::Done;
  // Estimated from the read count and stride and capped at the source size, so a scan that stopped
  // early shows roughly how far it got.
  jp.bytes_done = std::min(r.source_bytes, sat_mul(sat_mul(block, stride), r.blocks_read));
  jp.items_found = r.unreadable_blocks;
  jp.read_errors = r.buckets.error;
  progress.report(jp);
  return r;
}

}  // namespace vl::diagnostics
