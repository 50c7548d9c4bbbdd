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
  // The copy is written straight from the input; inputs stay bounded by kMaxRepairInputBytes,
  // since the package repair may hold parts of them.
  bool writes_pieces() const override { return true; }
  bool takes_large_inputs() const override { return false; }
  [[nodiscard]] Result<SplicedOutput> repair_pieces(formats::Bytes bytes, const CancelFlag& cancel) const override;
};

[[nodiscard]] Result<InspectReport> inspect_zip(formats::Bytes bytes, const CancelFlag& cancel);
[[nodiscard]] Result<RepairOutput> repair_zip(formats::Bytes bytes, const CancelFlag& cancel);
// The same rebuild as repair_zip, as the input's ranges and the copy's own bytes.
[[nodiscard]] Result<SplicedOutput> repair_zip_pieces(formats::Bytes bytes, const CancelFlag& cancel);

}  // namespace vl::repair::zip
