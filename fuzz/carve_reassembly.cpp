// JPEG fragment reassembly. The streaming JPEG check, fed whole or in two pieces, must reach
// the same verdict; then the bytes are carved for JPEG files with the fragment search on (a
// validator that accepts what the streaming check calls a whole image), in small chunks and a
// small search window, so that inputs holding a JPEG interrupted by foreign data reach the
// split-point search and the rebuilt candidate.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "carving/carve.h"
#include "carving/reassembly.h"
#include "carving/sources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  vl::carving::JpegStreamChecker whole;
  const auto a = vl::carving::feed_jpeg_stream(whole, bytes);
  vl::carving::JpegStreamChecker split;
  const size_t half = size / 2;
  auto b = vl::carving::feed_jpeg_stream(split, bytes.first(half));
  if (b.kind == vl::carving::StreamVerdict::Kind::Incomplete) b = vl::carving::feed_jpeg_stream(split, bytes.subspan(half));
  if (!(a == b)) __builtin_trap();

  const vl::carving::SliceSource source(bytes);
  vl::ScanOptions scan;
  scan.file_kinds = {vl::FileKind::Jpeg};
  scan.max_candidates = 8;
  vl::carving::CarveOptions options = vl::carving::default_carve_options(scan.mode);
  options.threads = 1;
  options.chunk_size = 4096;
  options.reassembly_step = 512;
  options.gap_window = 16 * 1024;
  options.max_gap_steps = 64;
  options.max_validator_tries = 8;
  options.validator = std::make_shared<const vl::carving::CarvedBytesValidator>([](std::span<const uint8_t> carved) {
    vl::carving::JpegStreamChecker c;
    return vl::carving::feed_jpeg_stream(c, carved).kind == vl::carving::StreamVerdict::Kind::EndOfImage;
  });
  vl::NullProgressSink progress;
  uint64_t count = 0;
  const vl::CandidateSink sink = [&](vl::RecoveryCandidate c) {
    for (const auto& e : c.source_extents) {
      if (e.source_offset > source.len() || e.length > source.len() - e.source_offset) __builtin_trap();
    }
    ++count;
  };
  const auto summary = vl::carving::carve_source(options, source, 0, source.len(), scan, "native.carve", {}, progress,
                                                 vl::CancelFlag(), sink);
  if (summary.candidates_found != count) __builtin_trap();
  return 0;
}
