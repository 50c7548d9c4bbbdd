// Raw AAC frames between the video samples of a damaged recording: the reference's
// AudioSpecificConfig, a decoder set up for its AAC-LC core (libfaad), and frame lengths
// measured by trial decodes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "domain/error.h"
#include "formats/common.h"

namespace vl::formats::media {

// The longest trial packet, the extra lengths tried after the shortest decodable one, the
// padding after a trial, and the most frames skipped in one search for a video sample.
inline constexpr uint64_t kAacTrialWindow = 6'144;
inline constexpr uint64_t kAacExtraLengths = 256;
inline constexpr size_t kAacPadding = 16;
inline constexpr uint64_t kAacMaxSkippedFrames = 65'536;

struct DescriptorHeader {
  uint64_t header_end = 0;
  uint8_t tag = 0;
  uint64_t end = 0;
};

// The decoder config descriptor of a sample entry's esds box, with the box's bytes (the
// entry up to the box's end); nothing when the box or its ES descriptor is unreadable.
struct EsdsDecoderConfig {
  Bytes box;
  DescriptorHeader config;
  uint8_t object_type = 0;  // the first byte of the decoder config
};
std::optional<EsdsDecoderConfig> find_esds_decoder_config(Bytes entry);
class BitReader;
// Skips a data stream element of a raw data block, its id already read; false when it runs
// past the data.
bool skip_aac_dse(BitReader& r);
std::optional<std::vector<uint8_t>> find_audio_specific_config(Bytes entry);
std::optional<DescriptorHeader> read_descriptor_header(Bytes bytes, uint64_t pos);

// The decoder set-up of one rebuild and the verdicts of its trial decodes; movable, not copyable.
class AacFrameProbe {
 public:
  AacFrameProbe();
  ~AacFrameProbe();
  AacFrameProbe(AacFrameProbe&&) noexcept;
  AacFrameProbe& operator=(AacFrameProbe&&) noexcept;
  AacFrameProbe(const AacFrameProbe&) = delete;
  AacFrameProbe& operator=(const AacFrameProbe&) = delete;

  uint32_t channel_config = 1;
  // Whether the bytes decode as one raw data block, on a decoder of its own.
  bool decodes(Bytes frame);
  // The same for [pos, pos + len) of bytes, with the bytes the decoder consumed; the verdicts
  // of one buffer are kept, so the buffer must not change while the probe is used on it.
  struct Trial {
    bool ok = false;
    uint64_t consumed = 0;
  };
  Trial trial(Bytes bytes, uint64_t pos, uint64_t len);

  struct State;
  std::unique_ptr<State> state;
};

std::optional<AacFrameProbe> open_aac_decoder(Bytes audio_specific_config);
// Whether the first trial a measure of the frame at pos in [pos, end) makes is decided already.
bool aac_frame_trial_known(const AacFrameProbe& probe, Bytes bytes, uint64_t pos, uint64_t end);
// Decodes ahead, side by side, the trials the measures of frames that follow one another from
// each range's start will make (frames measured in [start, end), followed up to stop), as far
// as each frame's own length leads, and keeps their verdicts, so that the measures that follow
// find them: the same verdicts, asked in a few exchanges. Ranges whose first trial is decided
// already are passed over.
struct AacChainRange {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t stop = 0;  // no frame is followed from here on
};
void prefetch_aac_chains(AacFrameProbe& probe, Bytes bytes, std::span<const AacChainRange> ranges);
// Decodes ahead, side by side, only the first trial the measure of the frame at each range's
// start (frames measured in [start, end)) makes, and keeps its verdict: for ranges measured
// again whose later trials are decided already.
void prefetch_aac_first_trials(AacFrameProbe& probe, Bytes bytes, std::span<const AacChainRange> ranges);
bool looks_like_raw_data_block(uint32_t channel_config, Bytes bytes, uint64_t pos);
bool decodes_as_aac_frame(AacFrameProbe& probe, Bytes bytes);

// Alone: the frame decodes to the end the decoder's parse gives, and neither a frame, a video
// sample nor the range's end follows it: a chain ends with it.
enum class AacFrameOutcome : uint8_t { Chained, BeforeVideo, Alone, NotFound };
using NextVideoTest = std::function<bool(uint64_t)>;
std::pair<uint64_t, AacFrameOutcome> measure_aac_frame(AacFrameProbe& probe, Bytes bytes, uint64_t pos, uint64_t end,
                                                       const NextVideoTest& next_video);
struct AacScan {
  std::vector<uint32_t> sizes;
  uint64_t end = 0;
};
[[nodiscard]]
Result<AacScan> scan_aac_frames(AacFrameProbe& probe, Bytes bytes, uint64_t start, uint64_t end, const CancelFlag& cancel);
[[nodiscard]]
Result<std::optional<std::vector<uint32_t>>> exact_aac_run(AacFrameProbe& probe, Bytes bytes, uint64_t start, uint64_t end,
                                                            const CancelFlag& cancel);
[[nodiscard]]
Result<std::optional<uint64_t>> skip_aac_to_video(AacFrameProbe& probe, Bytes bytes, uint64_t pos, uint64_t end,
                                                  const NextVideoTest& is_video, const CancelFlag& cancel);

}  // namespace vl::formats::media
