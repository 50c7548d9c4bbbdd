// The repair engine of ZIP archives and ZIP-based documents: the damage diagnosis, and a
// rebuild that keeps every entry whose data checks out, copied without recompression.
#pragma once

#include "repair/engine.h"

namespace vl::repair::zip {

class ZipRepairEngine final : public RepairEngine {
 public:
  std::string_view id() const override { return "repair.zip"; }
  EngineProbe probe(formats::Bytes bytes, std::optional<std::string_view> name) const override;
  [[nodiscard]] Result<InspectReport> inspect(formats::Bytes bytes, const CancelFlag& cancel) const override;
  [[nodiscard]] Result<RepairOutput> repair(formats::Bytes bytes, const CancelFlag& cancel) const override;
  ValidationReport check_structure(formats::Bytes bytes, const CancelFlag& cancel) const override;
};

[[nodiscard]] Result<InspectReport> inspect_zip(formats::Bytes bytes, const CancelFlag& cancel);
[[nodiscard]] Result<RepairOutput> repair_zip(formats::Bytes bytes, const CancelFlag& cancel);

}  // namespace vl::repair::zip
