// The tolerant walk of the RIFF chunks of a WAVE file that the WAV check, repair and header
// rebuild share: the format, the first audio data chunk, the other chunks, and the damage
// between and after them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "domain/error.h"
#include "formats/common.h"
#include "formats/media/mp4_box.h"

namespace vl::formats::media {

struct WavFormat {
  uint16_t format_tag = 0;
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint32_t byte_rate = 0;
  uint16_t block_align = 0;
  uint16_t bits_per_sample = 0;
};

// Skipped ranges listed one by one (each an issue of its own); past these only their number
// and length are kept.
inline constexpr size_t kMaxListedJunk = 64;

struct WavFormatChunk {
  uint64_t data_start = 0;
  uint64_t end = 0;
  WavFormat format;
};

struct WavChunkRef {
  uint64_t data_start = 0;
  uint64_t data_end = 0;
  std::array<uint8_t, 4> code{};
};

struct WavLayout {
  std::optional<WavFormatChunk> format;
  std::optional<ByteRange> data;
  // How many other chunks come before and after the first "data" chunk. The chunks themselves
  // are not recorded (a file of empty chunks holds one every 8 bytes): the writer walks them
  // again with for_each_wav_chunk.
  uint64_t chunks_before_data = 0;
  uint64_t chunks_after_data = 0;
  // The first kMaxListedJunk skipped ranges, and the number and length of them all.
  std::vector<ByteRange> junk;
  uint64_t junk_ranges = 0;
  uint64_t junk_bytes = 0;
  std::optional<ByteRange> trailing_garbage;
  std::optional<ByteRange> trailing_tag;
  uint64_t missing_pad_bytes = 0;
  bool riff_wave = false;
  bool rf64 = false;
  bool riff_size_ok = false;
  bool data_size_wrong = false;
  // Bytes of audio the file lost at its end: the data chunk's size and the RIFF form's both
  // reach past the file (a finished recording cut short later). Size fields left unset by an
  // interrupted recording (0, all ones) say nothing of what is missing.
  uint64_t data_missing_bytes = 0;
  bool truncated_chunk = false;
  std::array<uint8_t, 4> truncated_code{};
};

bool wav_format_is_sane(const WavFormat& format);
// Whether the format tag is PCM-like (integer or float PCM, or an extensible format).
bool wav_pcm_like(uint16_t tag);
// channels x whole bytes per sample.
uint64_t wav_pcm_frame(const WavFormat& format);
// The frame size of PCM-like tags (1, 3, 0xFFFE), else the block align.
uint64_t wav_frame_unit(const WavFormat& format);
[[nodiscard]] Result<WavLayout> walk_wav_chunks(Bytes bytes, const CancelFlag& cancel);
// The same walk, calling `visit` with each other chunk (neither "fmt " nor "data") in file
// order and whether the first "data" chunk came before it.
using WavChunkVisitor = std::function<void(const WavChunkRef& chunk, bool after_data)>;
[[nodiscard]] Status for_each_wav_chunk(Bytes bytes, const CancelFlag& cancel, const WavChunkVisitor& visit);

}  // namespace vl::formats::media
