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

// The copy as pieces (the RIFF header, the format chunk, the data chunk over the input's
// `data` range, ended on a whole frame) and the bytes dropped from the end of the data to end
// on a whole frame. The format chunk's content is `fmt_data`, which lies at `fmt_offset` in
// `bytes` when given (else it is copied into the copy's own bytes). With `keep_chunks`, the
// other chunks of `bytes` are written before and after the data as they stood; without, the
// file holds the format and the data only.
[[nodiscard]] Result<std::pair<SplicedOutput, uint64_t>> build_wav_pieces(formats::Bytes bytes, formats::Bytes fmt_data,
                                                                          std::optional<uint64_t> fmt_offset,
                                                                          const formats::media::WavFormat& format,
                                                                          bool keep_chunks, formats::media::ByteRange data,
                                                                          const CancelFlag& cancel);

[[nodiscard]] Result<InspectReport> inspect_wav(formats::Bytes bytes, const CancelFlag& cancel);
[[nodiscard]] Result<RepairOutput> repair_wav(formats::Bytes bytes, const CancelFlag& cancel);
// The same copy as pieces of the input and the copy's own bytes.
[[nodiscard]] Result<SplicedOutput> repair_wav_pieces(formats::Bytes bytes, const CancelFlag& cancel);

class WavRepairEngine final : public RepairEngine {
 public:
  std::string_view id() const override { return "repair.wav"; }
  EngineProbe probe(formats::Bytes bytes, std::optional<std::string_view> name) const override;
  [[nodiscard]]
  Result<InspectReport> inspect(formats::Bytes bytes, const CancelFlag& cancel) const override { return inspect_wav(bytes, cancel); }
  [[nodiscard]]
  Result<RepairOutput> repair(formats::Bytes bytes, const CancelFlag& cancel) const override { return repair_wav(bytes, cancel); }
  ValidationReport check_structure(formats::Bytes bytes, const CancelFlag& cancel) const override;
  bool writes_pieces() const override { return true; }
  [[nodiscard]] Result<SplicedOutput> repair_pieces(formats::Bytes bytes, const CancelFlag& cancel) const override {
    return repair_wav_pieces(bytes, cancel);
  }
  [[nodiscard]]
  Result<RepairOutput> repair_with_reference(formats::Bytes damaged, formats::Bytes reference, const CancelFlag& cancel) const override;
};

// The format of a healthy reference recording applied to a file whose header is lost.
bool looks_like_wav_header(formats::Bytes damaged_prefix, formats::Bytes reference_prefix);
[[nodiscard]] Result<RepairOutput> repair_wav_from_reference(formats::Bytes damaged, formats::Bytes reference, const CancelFlag& cancel);
// The same copy as pieces of the damaged file and the copy's own bytes (the reference's format
// chunk among them).
[[nodiscard]] Result<SplicedOutput> repair_wav_from_reference_pieces(formats::Bytes damaged, formats::Bytes reference,
                                                                     const CancelFlag& cancel);

}  // namespace vl::repair::media
