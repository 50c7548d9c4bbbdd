// The PNG repair engine: diagnoses a damaged PNG chunk by chunk, and writes a new PNG that
// keeps every chunk that can be trusted with a fresh CRC, restores the signature, and when
// the image data is cut short keeps the complete rows and fills the rest with zero rows.
#pragma once

#include <optional>
#include <string_view>

#include "domain/error.h"
#include "repair/engine.h"

namespace vl::repair {

inline constexpr std::string_view kPngEngineId = "repair.png";
// Partial recovery inflates the image data into memory only up to this size.
inline constexpr uint64_t kMaxPartialPngImageBytes = 67'108'864;
// Compressed image data per rewritten IDAT chunk.
inline constexpr size_t kRepairedIdatChunkBytes = 1'048'576;

EngineProbe probe_png_engine(formats::Bytes bytes, std::optional<std::string_view> name);
[[nodiscard]] Result<InspectReport> inspect_png(formats::Bytes bytes, const CancelFlag& cancel);
[[nodiscard]] Result<RepairOutput> repair_png(formats::Bytes bytes, const CancelFlag& cancel);
ValidationReport check_png_structure(formats::Bytes bytes, const CancelFlag& cancel);

class PngRepairEngine final : public RepairEngine {
 public:
  std::string_view id() const override { return kPngEngineId; }
  EngineProbe probe(formats::Bytes bytes, std::optional<std::string_view> name) const override {
    return probe_png_engine(bytes, name);
  }
  [[nodiscard]] Result<InspectReport> inspect(formats::Bytes bytes, const CancelFlag& cancel) const override {
    return inspect_png(bytes, cancel);
  }
  [[nodiscard]] Result<RepairOutput> repair(formats::Bytes bytes, const CancelFlag& cancel) const override {
    return repair_png(bytes, cancel);
  }
  ValidationReport check_structure(formats::Bytes bytes, const CancelFlag& cancel) const override {
    return check_png_structure(bytes, cancel);
  }
};

}  // namespace vl::repair
