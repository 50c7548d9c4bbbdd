// The repair engine interface: one engine per format, stateless, and the records its
// inspect, probe and repair answer with.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/error.h"
#include "domain/file_kind.h"
#include "formats/common.h"
#include "repair/spliced_output.h"

namespace vl::repair {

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

// The one action of a repair that left its input as it was: the copy holds what the input holds.
inline constexpr std::string_view kNoChangesNeeded = "no_changes_needed";

// One repair engine per format; stateless, called through this interface only.
class RepairEngine {
 public:
  virtual ~RepairEngine() = default;
  virtual std::string_view id() const = 0;
  virtual EngineProbe probe(formats::Bytes bytes, std::optional<std::string_view> name) const = 0;
  [[nodiscard]] virtual Result<InspectReport> inspect(formats::Bytes bytes, const CancelFlag& cancel) const = 0;
  [[nodiscard]] virtual Result<RepairOutput> repair(formats::Bytes bytes, const CancelFlag& cancel) const = 0;
  virtual ValidationReport check_structure(formats::Bytes bytes, const CancelFlag& cancel) const = 0;
  // The rebuild of a damaged file from a healthy reference file of its kind; an engine
  // without one answers NotSupported.
  [[nodiscard]] virtual Result<RepairOutput> repair_with_reference(formats::Bytes damaged, formats::Bytes reference,
                                                                   const CancelFlag& cancel) const;
  // The repair as its own bytes and ranges of the input, written straight from the input so
  // that memory does not grow with the file; such an engine takes inputs up to
  // kMaxStreamedMediaBytes. The others answer NotSupported and are handed whole inputs.
  virtual bool writes_pieces() const { return false; }
  // Whether inputs above kMaxRepairInputBytes are taken: by default, by the engines that
  // write their copy in pieces.
  virtual bool takes_large_inputs() const { return writes_pieces(); }
  [[nodiscard]] virtual Result<SplicedOutput> repair_pieces(formats::Bytes bytes, const CancelFlag& cancel) const;
};

// Whether an engine applies: content first, the name's extension only when the content is
// not recognised at all.
EngineProbe probe_engine(formats::Bytes bytes, std::optional<std::string_view> name, std::span<const FileKind> kinds,
                         std::string_view label);

// "no structural problems found", or "{n} issue(s), worst {severity}, repairable: {bool}".
std::string summarize_issues(std::span<const InspectIssue> issues, bool repairable);

// An inspection's status: the structure check's, lowered by the engine's own findings. A file
// with an Error among them is at best partly valid, one with a Critical finding is invalid;
// a lower status from the check stays.
IntegrityStatus status_with_issues(IntegrityStatus checked, std::span<const InspectIssue> issues);

}  // namespace vl::repair
