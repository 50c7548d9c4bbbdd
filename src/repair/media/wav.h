// The WAV repair engine: the diagnosis of a walked WAVE file, and a writer of clean RIFF/WAVE
// files that the reference rebuild shares.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "formats/media/wav_walk.h"
#include "repair/engine.h"

namespace vl::repair::media {

struct WavAnalysis {
  std::vector<InspectIssue> issues;
  bool repairable = false;
  bool needs_reference = false;
};
WavAnalysis analyze_wav(formats::Bytes bytes, const formats::media::WavLayout& layout);

void write_riff_chunk(std::vector<uint8_t>& out, const std::array<uint8_t, 4>& code, formats::Bytes bytes);
// (file bytes, bytes dropped from the end of the data to end on a whole frame)
// With `keep_chunks`, the other chunks of `bytes` are written before and after the data as
// they stood; without, the file holds the format and the data only.
[[nodiscard]] Result<std::pair<std::vector<uint8_t>, uint64_t>> build_wav_file(formats::Bytes bytes, formats::Bytes fmt_data,
                                                                              const formats::media::WavFormat& format, bool keep_chunks,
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
