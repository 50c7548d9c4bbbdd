/*
 * Decodes 32-bit MPEG audio header words into frame lengths, and uses those lengths to tell
 * whether a header sits in the middle of a stream. The parser picks a bitrate table by version and
 * layer and derives the sample rate and length from it. The backward check runs the same parser on
 * earlier positions, so both agree on what a valid frame is. Nothing is kept between calls.
 */
#include "carving/families/mpeg_audio.h"

#include <algorithm>

namespace vl::carving {

namespace {

// Bitrates in kbit/s by bitrate index 0..14 (index 0 is free format, refused by the caller).
constexpr uint16_t kMpeg1Layer1[15] = {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448};
constexpr uint16_t kMpeg1Layer2[15] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
constexpr uint16_t kMpeg1Layer3[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
constexpr uint16_t kMpeg2Layer1[15] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256};
constexpr uint16_t kMpeg2Layer23[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};

// Lower versions reuse these rates divided by 2 or 4, so 44,100 becomes 22,050 for MPEG-2 and
// 11,025 for MPEG-2.5.
constexpr uint32_t kMpeg1Rates[3] = {44'100, 48'000, 32'000};

}  // namespace

std::optional<MpegAudioHeader> parse_mpeg_audio_header(uint32_t word) {
  if ((word & 0xFFE0'0000u) != 0xFFE0'0000u) return std::nullopt;
  MpegAudioHeader h;
  h.version_bits = static_cast<uint8_t>((word >> 19) & 3);
  h.layer_bits = static_cast<uint8_t>((word >> 17) & 3);
  const uint32_t bitrate_index = (word >> 12) & 0xF;
  h.sample_rate_index = static_cast<uint8_t>((word >> 10) & 3);
  h.padding = ((word >> 9) & 1) != 0;
  // These refusals must come before the lookups: bitrate index 15 and rate index 3 lie outside the
  // tables, and index 0 would give a bitrate of zero.
  if (h.version_bits == 1 || h.layer_bits == 0 || bitrate_index == 0 || bitrate_index == 15 || h.sample_rate_index == 3) {
    return std::nullopt;
  }
  const bool mpeg1 = h.version_bits == 3;
  const uint16_t* table = nullptr;
  if (mpeg1) table = h.layer_bits == 3 ? kMpeg1Layer1 : h.layer_bits == 2 ? kMpeg1Layer2 : kMpeg1Layer3;
  else table = h.layer_bits == 3 ? kMpeg2Layer1 : kMpeg2Layer23;
  h.bitrate_kbps = table[bitrate_index];
  h.sample_rate = kMpeg1Rates[h.sample_rate_index] / (mpeg1 ? 1 : h.version_bits == 2 ? 2 : 4);
  const uint32_t bps = h.bitrate_kbps * 1000;
  const uint32_t pad = h.padding ? 1 : 0;
  if (h.layer_bits == 3) {
    h.frame_length = (12 * bps / h.sample_rate + pad) * 4;
  } else if (h.layer_bits == 2 || mpeg1) {
    // At 128 kbit/s and 44,100 Hz this gives 417 bytes, or 418 with padding.
    h.frame_length = 144 * bps / h.sample_rate + pad;
  } else {
    h.frame_length = 72 * bps / h.sample_rate + pad;
  }
  return h;
}

bool follows_mpeg_frame(std::span<const uint8_t> before, const MpegAudioHeader& header) {
  const uint64_t reach = std::min<uint64_t>(before.size(), kMaxMpegFrameLength);
  // Tries each distance back from the header, starting at 4, the size of a header. A candidate
  // counts only if its own frame length equals that distance. With fewer than 4 bytes before, the
  // answer is false.
  for (uint64_t d = 4; d <= reach; ++d) {
    const uint8_t* p = before.data() + before.size() - d;
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) continue;
    const uint32_t word = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    auto h = parse_mpeg_audio_header(word);
    if (h && h->frame_length == d && h->version_bits == header.version_bits && h->layer_bits == header.layer_bits &&
        h->sample_rate_index == header.sample_rate_index) {
      return true;
    }
  }
  return false;
}

}  // namespace vl::carving
