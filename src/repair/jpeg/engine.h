// The JPEG repair engine: diagnoses a damaged JPEG from its marker walk and the JPEG validator,
// and repairs what the walk can mend on its own (garbage around the image, a broken marker,
// a missing end marker). A JPEG without its header needs a reference file instead.
#pragma once

#include <optional>
#include <string_view>

#include "domain/error.h"
#include "repair/engine.h"

namespace vl::repair {

inline constexpr std::string_view kJpegEngineId = "repair.jpeg";

std::string_view jpeg_engine_id();
EngineProbe probe_jpeg_engine(formats::Bytes bytes, std::optional<std::string_view> name);
[[nodiscard]] Result<InspectReport> inspect_jpeg(formats::Bytes bytes, const CancelFlag& cancel);
[[nodiscard]] Result<RepairOutput> repair_jpeg(formats::Bytes bytes, const CancelFlag& cancel);
ValidationReport check_jpeg_structure(formats::Bytes bytes, const CancelFlag& cancel);

class JpegRepairEngine final : public RepairEngine {
 public:
  std::string_view id() const override { return jpeg_engine_id(); }
  EngineProbe probe(formats::Bytes bytes, std::optional<std::string_view> name) const override {
    return probe_jpeg_engine(bytes, name);
  }
  [[nodiscard]] Result<InspectReport> inspect(formats::Bytes bytes, const CancelFlag& cancel) const override {
    return inspect_jpeg(bytes, cancel);
  }
  [[nodiscard]] Result<RepairOutput> repair(formats::Bytes bytes, const CancelFlag& cancel) const override {
    return repair_jpeg(bytes, cancel);
  }
  ValidationReport check_structure(formats::Bytes bytes, const CancelFlag& cancel) const override {
    return check_jpeg_structure(bytes, cancel);
  }
  [[nodiscard]] Result<RepairOutput> repair_with_reference(formats::Bytes damaged, formats::Bytes reference,
                                                           const CancelFlag& cancel) const override;
};

}  // namespace vl::repair
