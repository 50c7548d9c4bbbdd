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

class AviRepairEngine final : public RepairEngine {
 public:
  std::string_view id() const override { return "repair.avi"; }
  EngineProbe probe(formats::Bytes bytes, std::optional<std::string_view> name) const override;
  [[nodiscard]]
  Result<InspectReport> inspect(formats::Bytes bytes, const CancelFlag& cancel) const override { return inspect_avi(bytes, cancel); }
  [[nodiscard]]
  Result<RepairOutput> repair(formats::Bytes bytes, const CancelFlag& cancel) const override { return repair_avi(bytes, cancel); }
  ValidationReport check_structure(formats::Bytes bytes, const CancelFlag& cancel) const override;
};

}  // namespace vl::repair::media
