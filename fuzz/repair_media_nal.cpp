// H.264/H.265 NAL classification, parameter sets and the access-unit reader over arbitrary
// bytes. The first byte chooses the codec (bit 0) and the length-prefix size (bits 1-2); the
// rest is a stream of length-prefixed NAL units, parameter sets first.
#include <cstddef>
#include <cstdint>
#include <span>

#include "domain/error.h"
#include "formats/media/mp4_access_units.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using namespace vl::formats::media;
  static constexpr uint32_t kLengths[4] = {1, 2, 4, 4};
  const std::span<const uint8_t> stream(data + 1, size - 1);
  NalStreamParser parser = new_nal_stream_parser((data[0] & 1) != 0, kLengths[(data[0] >> 1) & 3], 1 << 20);
  (void)classify_nal(parser, stream);
  (void)check_sei_rbsp(stream);
  (void)unescape_rbsp(stream, kSpsCap);
  const vl::CancelFlag cancel;
  const SampleStartProbe probe{&parser, stream, stream.size(), 65'536, &cancel};
  for (uint64_t pos = 0; pos < stream.size() && pos < 64; ++pos) {
    if (can_start_sample(parser, stream, pos, stream.size())) {
      NalStreamParser copy = parser;
      const AccessUnitRun run = parse_access_units(copy, stream, pos, stream.size());
      if (!run.units.empty()) parser = copy;
    }
    // The whole slice header against the sets read so far: the unit's bytes after its prefix.
    const uint64_t prefix = parser.length_size;
    if (pos + prefix < stream.size()) {
      (void)avc_slice_header_fits(parser, stream.subspan(pos + prefix));
      (void)hevc_slice_header_fits(parser, stream.subspan(pos + prefix));
    }
    (void)is_sample_start(probe, pos);
  }
  return 0;
}
