// The records every repair engine returns, the engine interface, and the small helpers that
// engines, validators and the container readers share.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/error.h"
#include "domain/file_kind.h"
#include "domain/records.h"
#include "domain/validation.h"

namespace vl::formats {

// The largest input that is read, validated or repaired (512 MiB).
inline constexpr uint64_t kMaxRepairInputBytes = 536'870'912;
// The largest width x height that any image decode or scan walk here accepts.
inline constexpr uint64_t kMaxDecodedPixels = 100'000'000;

using Bytes = std::span<const uint8_t>;

// What a structure check found: the checks made ("zip-cd+inflate+crc32"), the findings in
// order, and the verdict (the engine's record, shared by every checker).
using ValidationReport = vl::ValidationReport;

ValidationReport new_validation_report(IntegrityStatus status, std::string_view method,
                                       std::vector<std::string> issues);
ValidationReport push_validation_issue(ValidationReport report, std::string issue);
// {method, [issue], Unknown}: early exits such as "cancelled".
ValidationReport report_with_issue(std::string_view method, std::string_view issue);
// {method, [issue], Invalid}.
ValidationReport invalid_report(std::string_view method, std::string_view issue);
// {"salvage", ["structure_validator_not_available"], Unknown}.
ValidationReport salvage_only_report();

enum class IssueSeverity : uint8_t { Info, Warning, Error, Critical };
std::string_view issue_severity_name(IssueSeverity severity);

struct InspectIssue {
  std::optional<uint64_t> offset;
  std::string code;
  std::string message;
  IssueSeverity severity = IssueSeverity::Info;

  friend bool operator==(const InspectIssue&, const InspectIssue&) = default;
};

InspectIssue new_inspect_issue(IssueSeverity severity, std::string_view code, std::string message,
                               std::optional<uint64_t> offset);
inline InspectIssue new_inspect_issue_str(IssueSeverity severity, std::string_view code, std::string_view message,
                                          std::optional<uint64_t> offset) {
  return new_inspect_issue(severity, code, std::string(message), offset);
}

struct InspectReport {
  std::string engine_id;
  std::vector<InspectIssue> issues;
  std::string summary;
  uint64_t file_size = 0;
  bool repairable = false;
  IntegrityStatus status = IntegrityStatus::Unknown;
  FileKind detected_type = FileKind::Unknown;

  friend bool operator==(const InspectReport&, const InspectReport&) = default;
};

struct EngineProbe {
  std::string message;
  uint8_t level = 2;  // 0: the engine applies; 2: it does not
  FileKind kind = FileKind::Unknown;

  friend bool operator==(const EngineProbe&, const EngineProbe&) = default;
};

struct RepairOutput {
  std::vector<uint8_t> data;
  std::vector<std::string> actions;
};

// One repair engine per format; stateless, called through this interface only.
class RepairEngine {
 public:
  virtual ~RepairEngine() = default;
  virtual std::string_view id() const = 0;
  virtual EngineProbe probe(Bytes bytes, std::optional<std::string_view> name) const = 0;
  [[nodiscard]] virtual Result<InspectReport> inspect(Bytes bytes, const CancelFlag& cancel) const = 0;
  [[nodiscard]] virtual Result<RepairOutput> repair(Bytes bytes, const CancelFlag& cancel) const = 0;
  virtual ValidationReport check_structure(Bytes bytes, const CancelFlag& cancel) const = 0;
};

// Whether an engine applies: content first, the name's extension only when the content is
// not recognised at all.
EngineProbe probe_engine(Bytes bytes, std::optional<std::string_view> name, std::span<const FileKind> kinds,
                         std::string_view label);

// "no structural problems found", or "{n} issue(s), worst {severity}, repairable: {bool}".
std::string summarize_issues(std::span<const InspectIssue> issues, bool repairable);

// The first offset at or after start where needle occurs in full.
std::optional<size_t> find_bytes(Bytes haystack, Bytes needle, size_t start);
inline std::optional<size_t> find_bytes(Bytes haystack, std::string_view needle, size_t start) {
  return find_bytes(haystack, Bytes(reinterpret_cast<const uint8_t*>(needle.data()), needle.size()), start);
}

inline Bytes as_bytes(std::string_view text) {
  return Bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}
inline std::string_view as_text(Bytes bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace vl::formats

// Transitional: these readers lived in vl::repair before they moved here, and the repair
// engines (and a few callers) still name them from there.
namespace vl::formats::cfb {}
namespace vl::formats::media {}
namespace vl::formats::ooxml {}
namespace vl::formats::pdf {}
namespace vl::formats::thumbs {}
namespace vl::formats::xml {}
namespace vl::formats::zip {}
namespace vl::repair {
using namespace vl::formats;
}
namespace vl::repair::cfb {
using namespace vl::formats::cfb;
}
namespace vl::repair::media {
using namespace vl::formats::media;
}
namespace vl::repair::ooxml {
using namespace vl::formats::ooxml;
}
namespace vl::repair::pdf {
using namespace vl::formats::pdf;
}
namespace vl::repair::thumbs {
using namespace vl::formats::thumbs;
}
namespace vl::repair::xml {
using namespace vl::formats::xml;
}
namespace vl::repair::zip {
using namespace vl::formats::zip;
}
