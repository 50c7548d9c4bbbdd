// The AAC frame finder over arbitrary bytes: the AudioSpecificConfig search of a sample entry,
// the decoder set-up from the first two bytes, and the frame measuring over the rest, with the
// trials decoded ahead.
#include <cstddef>
#include <cstdint>
#include <span>

#include "domain/error.h"
#include "formats/media/mp4_aac.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl::formats::media;
  const std::span<const uint8_t> bytes(data, size);
  (void)find_audio_specific_config(bytes);
  if (size < 2) return 0;
  const std::span<const uint8_t> frames = bytes.subspan(2);
  (void)looks_like_raw_data_block(1, frames, 0);
  (void)looks_like_raw_data_block(2, frames, 0);
  auto probe = open_aac_decoder(bytes.first(2));
  if (!probe) return 0;
  const vl::CancelFlag cancel;
  // The trials decoded ahead in chains and alone, side by side, then the measures that use them.
  const AacChainRange ranges[] = {{0, frames.size(), frames.size()}, {frames.size() / 2, frames.size(), frames.size()}};
  prefetch_aac_chains(*probe, frames, ranges);
  prefetch_aac_first_trials(*probe, frames, ranges);
  (void)scan_aac_frames(*probe, frames, 0, frames.size(), cancel);
  (void)skip_aac_to_video(*probe, frames, 0, frames.size(), [](uint64_t at) { return at % 97 == 0; }, cancel);
  return 0;
}
