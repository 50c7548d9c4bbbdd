// The WAV repair engine: a tolerant walk of the RIFF chunks of a WAVE file, its diagnosis,
// and a writer of clean RIFF/WAVE files that the reference rebuild shares.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "repair/engine.h"
#include "formats/media/mp4_box.h"

namespace vl::repair::media {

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
  std::optional<formats::media::ByteRange> data;
  // How many other chunks come before and after the first "data" chunk. The chunks themselves
  // are not recorded (a file of empty chunks holds one every 8 bytes): the writer walks them
  // again with for_each_wav_chunk.
  uint64_t chunks_before_data = 0;
  uint64_t chunks_after_data = 0;
  // The first kMaxListedJunk skipped ranges, and the number and length of them all.
  std::vector<formats::media::ByteRange> junk;
  uint64_t junk_ranges = 0;
  uint64_t junk_bytes = 0;
  std::optional<formats::media::ByteRange> trailing_garbage;
  std::optional<formats::media::ByteRange> trailing_tag;
  uint64_t missing_pad_bytes = 0;
  bool riff_wave = false;
  bool rf64 = false;
  bool riff_size_ok = false;
  bool data_size_wrong = false;
  bool truncated_chunk = false;
  std::array<uint8_t, 4> truncated_code{};
};

bool wav_format_is_sane(const WavFormat& format);
// The frame size of PCM-like tags (1, 3, 0xFFFE), else the block align.
uint64_t wav_frame_unit(const WavFormat& format);
[[nodiscard]] Result<WavLayout> walk_wav_chunks(formats::Bytes bytes, const CancelFlag& cancel);
// The same walk, calling `visit` with each other chunk (neither "fmt " nor "data") in file
// order and whether the first "data" chunk came before it.
using WavChunkVisitor = std::function<void(const WavChunkRef& chunk, bool after_data)>;
[[nodiscard]] Status for_each_wav_chunk(formats::Bytes bytes, const CancelFlag& cancel, const WavChunkVisitor& visit);

struct WavAnalysis {
  std::vector<InspectIssue> issues;
  bool repairable = false;
  bool needs_reference = false;
};
WavAnalysis analyze_wav(formats::Bytes bytes, const WavLayout& layout);

void write_riff_chunk(std::vector<uint8_t>& out, const std::array<uint8_t, 4>& code, formats::Bytes bytes);
// (file bytes, bytes dropped from the end of the data to end on a whole frame)
// With `keep_chunks`, the other chunks of `bytes` are written before and after the data as
// they stood; without, the file holds the format and the data only.
[[nodiscard]] Result<std::pair<std::vector<uint8_t>, uint64_t>> build_wav_file(formats::Bytes bytes, formats::Bytes fmt_data,
                                                                              const WavFormat& format, bool keep_chunks,
                                                                              formats::Bytes data, const CancelFlag& cancel);

[[nodiscard]] Result<InspectReport> inspect_wav(formats::Bytes bytes, const CancelFlag& cancel);
[[nodiscard]] Result<RepairOutput> repair_wav(formats::Bytes bytes, const CancelFlag& cancel);

class WavRepairEngine final : public RepairEngine {
 public:
  std::string_view id() const override { return "repair.wav"; }
  EngineProbe probe(formats::Bytes bytes, std::optional<std::string_view> name) const override;
  [[nodiscard]]
  Result<InspectReport> inspect(formats::Bytes bytes, const CancelFlag& cancel) const override { return inspect_wav(bytes, cancel); }
  [[nodiscard]]
  Result<RepairOutput> repair(formats::Bytes bytes, const CancelFlag& cancel) const override { return repair_wav(bytes, cancel); }
  ValidationReport check_structure(formats::Bytes bytes, const CancelFlag& cancel) const override;
  [[nodiscard]]
  Result<RepairOutput> repair_with_reference(formats::Bytes damaged, formats::Bytes reference, const CancelFlag& cancel) const override;
};

// The format of a healthy reference recording applied to a file whose header is lost.
bool looks_like_wav_header(formats::Bytes damaged_prefix, formats::Bytes reference_prefix);
[[nodiscard]] Result<RepairOutput> repair_wav_from_reference(formats::Bytes damaged, formats::Bytes reference, const CancelFlag& cancel);

}  // namespace vl::repair::media
