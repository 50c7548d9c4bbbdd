// The AVI repair engine: the diagnosis of a walked RIFF "AVI " form, and a clean copy with the
// surviving media chunks, a new frame index and corrected counts and sizes.
#pragma once

#include <optional>
#include <string_view>

#include "formats/media/avi_walk.h"
#include "repair/engine.h"

namespace vl::repair::media {

[[nodiscard]] Result<InspectReport> inspect_avi(formats::Bytes bytes, const CancelFlag& cancel);
[[nodiscard]] Result<RepairOutput> repair_avi(formats::Bytes bytes, const CancelFlag& cancel);
// The same copy as pieces of the input and the copy's own bytes.
[[nodiscard]] Result<SplicedOutput> repair_avi_pieces(formats::Bytes bytes, const CancelFlag& cancel);

class AviRepairEngine final : public RepairEngine {
 public:
  std::string_view id() const override { return "repair.avi"; }
  EngineProbe probe(formats::Bytes bytes, std::optional<std::string_view> name) const override;
  [[nodiscard]]
  Result<InspectReport> inspect(formats::Bytes bytes, const CancelFlag& cancel) const override { return inspect_avi(bytes, cancel); }
  [[nodiscard]]
  Result<RepairOutput> repair(formats::Bytes bytes, const CancelFlag& cancel) const override { return repair_avi(bytes, cancel); }
  ValidationReport check_structure(formats::Bytes bytes, const CancelFlag& cancel) const override;
  bool writes_pieces() const override { return true; }
  [[nodiscard]] Result<SplicedOutput> repair_pieces(formats::Bytes bytes, const CancelFlag& cancel) const override {
    return repair_avi_pieces(bytes, cancel);
  }
};

}  // namespace vl::repair::media
