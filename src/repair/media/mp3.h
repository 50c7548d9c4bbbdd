// The MP3 repair engine: the diagnosis of a walked chain of MPEG audio frames, and a clean copy
// without what breaks the chain.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "formats/media/mp3_frames.h"
#include "repair/engine.h"

namespace vl::repair::media {

// CRC-16/ARC: reflected polynomial 0xA001, initial value 0.
uint16_t crc16_arc(formats::Bytes bytes, uint16_t crc = 0);

[[nodiscard]] Result<InspectReport> inspect_mp3(formats::Bytes bytes, const CancelFlag& cancel);
[[nodiscard]] Result<RepairOutput> repair_mp3(formats::Bytes bytes, const CancelFlag& cancel);
// The same copy as pieces of the input and the copy's own bytes.
[[nodiscard]] Result<SplicedOutput> repair_mp3_pieces(formats::Bytes bytes, const CancelFlag& cancel);

class Mp3RepairEngine final : public RepairEngine {
 public:
  std::string_view id() const override { return "repair.mp3"; }
  EngineProbe probe(formats::Bytes bytes, std::optional<std::string_view> name) const override;
  [[nodiscard]]
  Result<InspectReport> inspect(formats::Bytes bytes, const CancelFlag& cancel) const override { return inspect_mp3(bytes, cancel); }
  [[nodiscard]]
  Result<RepairOutput> repair(formats::Bytes bytes, const CancelFlag& cancel) const override { return repair_mp3(bytes, cancel); }
  ValidationReport check_structure(formats::Bytes bytes, const CancelFlag& cancel) const override;
  bool writes_pieces() const override { return true; }
  [[nodiscard]] Result<SplicedOutput> repair_pieces(formats::Bytes bytes, const CancelFlag& cancel) const override {
    return repair_mp3_pieces(bytes, cancel);
  }
};

}  // namespace vl::repair::media
