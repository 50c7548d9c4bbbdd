// The chunk scan over arbitrary bytes: the first byte picks the scan mode and whether
// found files are skipped; small chunks so that chunk boundaries and the overlap are met.
#include <cstddef>
#include <cstdint>

#include "carving/carve.h"
#include "carving/sources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (64u << 10)) return 0;
  const uint8_t flags = data[0];
  const vl::carving::SliceSource source(std::span<const uint8_t>(data + 1, size - 1));
  vl::ScanOptions scan;
  scan.mode = (flags & 1) != 0 ? vl::ScanMode::DeepSignature : vl::ScanMode::Recommended;
  if ((flags & 2) != 0) scan.max_candidates = flags >> 4;
  // The options of each mode are made once: building the signature catalogue for every
  // input cost more than scanning it. The fields an input sets are set every time.
  static vl::carving::CarveOptions recommended = vl::carving::default_carve_options(vl::ScanMode::Recommended);
  static vl::carving::CarveOptions deep = vl::carving::default_carve_options(vl::ScanMode::DeepSignature);
  vl::carving::CarveOptions& options = (flags & 1) != 0 ? deep : recommended;
  options.threads = 1;
  options.chunk_size = 4096;
  options.skip_found_files = (flags & 4) != 0;
  vl::NullProgressSink progress;
  uint64_t last = 0;
  uint64_t count = 0;
  const vl::CandidateSink sink = [&](vl::RecoveryCandidate c) {
    const auto& e = c.source_extents.at(0);
    if (e.source_offset < last || e.source_offset + e.length > source.len()) __builtin_trap();
    last = e.source_offset;
    ++count;
  };
  const auto summary = vl::carving::carve_source(options, source, 0, source.len(), scan, "native.carve", {}, progress,
                                                 vl::CancelFlag(), sink);
  if (summary.candidates_found != count || summary.bytes_scanned > source.len()) __builtin_trap();
  return 0;
}
