// MPEG audio frame headers (MPEG-1, MPEG-2 and MPEG-2.5, layers I to III): validity and frame
// length from the bitrate and sample-rate tables of the MPEG audio standard.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace vl::carving {

struct MpegAudioHeader {
  uint8_t version_bits = 0;   // 0 MPEG-2.5, 2 MPEG-2, 3 MPEG-1
  uint8_t layer_bits = 0;     // 1 layer III, 2 layer II, 3 layer I
  uint8_t sample_rate_index = 0;
  uint32_t bitrate_kbps = 0;
  uint32_t sample_rate = 0;
  bool padding = false;
  uint32_t frame_length = 0;
};

// The header in the big-endian word, or nothing when the sync, version, layer, bitrate index
// (free format and 15 are refused) or sample-rate index is not valid.
std::optional<MpegAudioHeader> parse_mpeg_audio_header(uint32_t word);

// The longest frame the tables allow (MPEG-2.5 layer II, 160 kbit/s at 8 kHz, padded).
inline constexpr uint64_t kMaxMpegFrameLength = 2881;

// True when the bytes before a frame header (`before` ends where it begins) end with a frame
// of the same stream, one whose header has the same version, layer and sample rate and whose
// length reaches exactly to it: the header is then in the middle of a stream of frames, not
// the start of a file.
bool follows_mpeg_frame(std::span<const uint8_t> before, const MpegAudioHeader& header);

}  // namespace vl::carving
