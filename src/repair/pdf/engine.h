// The PDF repair engine: a diagnosis from the PDF validator's findings, and a rebuild that
// keeps every complete object, drops what is broken at the end, and appends a new
// cross-reference section (a classic table, or a stream when objects live in object streams)
// with a trailer naming the catalog. The rebuilt copy is loaded once by the object parser as a check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/error.h"
#include "formats/pdf/objects.h"
#include "repair/engine.h"

namespace vl::repair::pdf {

inline constexpr std::string_view kPdfEngineId = "repair.pdf";
// The highest object number must stay below this for a rebuilt section.
inline constexpr uint64_t kMaxRebuiltObjectNumber = 10'000'000;
// Above this highest number, fewer than highest / 16 objects is too sparse to list.
inline constexpr uint64_t kSparseNumberingFloor = 100'000;
inline constexpr size_t kPdfHeaderSearchBytes = 1024;
// The parser's writer holds a stream whole while it writes it: a rebuild with a stream larger
// than this is written as it was rebuilt.
inline constexpr uint64_t kWriterStreamWindow = uint64_t{16} << 20;

struct XrefRecord {
  uint8_t type = 0;
  uint64_t field2 = 0;
  uint64_t field3 = 0;
};

EngineProbe probe_pdf_engine(formats::Bytes bytes, std::optional<std::string_view> name);
[[nodiscard]] Result<InspectReport> inspect_pdf(formats::Bytes bytes, const CancelFlag& cancel);
[[nodiscard]] Result<RepairOutput> repair_pdf(formats::Bytes bytes, const CancelFlag& cancel);
// The same rebuild as the file's own bytes and ranges of the input, with the reload by the
// object parser as its check of the written file.
[[nodiscard]] Result<SplicedOutput> repair_pdf_pieces(formats::Bytes bytes, const CancelFlag& cancel);
ValidationReport check_pdf_structure(formats::Bytes bytes, const CancelFlag& cancel);

// The bytes of a cross-reference stream object with W [1 4 4], no filter.
std::vector<uint8_t> write_xref_stream(uint64_t number, const std::vector<XrefRecord>& records, std::string_view extra);

class PdfRepairEngine final : public RepairEngine {
 public:
  std::string_view id() const override { return kPdfEngineId; }
  EngineProbe probe(formats::Bytes bytes, std::optional<std::string_view> name) const override {
    return probe_pdf_engine(bytes, name);
  }
  [[nodiscard]] Result<InspectReport> inspect(formats::Bytes bytes, const CancelFlag& cancel) const override {
    return inspect_pdf(bytes, cancel);
  }
  [[nodiscard]] Result<RepairOutput> repair(formats::Bytes bytes, const CancelFlag& cancel) const override {
    return repair_pdf(bytes, cancel);
  }
  ValidationReport check_structure(formats::Bytes bytes, const CancelFlag& cancel) const override {
    return check_pdf_structure(bytes, cancel);
  }
  bool writes_pieces() const override { return true; }
  // The object scan and the reload still hold the whole file's objects: the limit of inputs
  // held whole stays.
  bool takes_large_inputs() const override { return false; }
  [[nodiscard]] Result<SplicedOutput> repair_pieces(formats::Bytes bytes, const CancelFlag& cancel) const override {
    return repair_pdf_pieces(bytes, cancel);
  }
};

}  // namespace vl::repair::pdf
