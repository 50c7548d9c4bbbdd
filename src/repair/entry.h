// The repair entry points: inspect a file, identify it, repair it into a new copy next to
// (never over) the original, and rebuild it from a healthy reference file. The format
// engines, document salvage and the content model plug in through RepairServices
// (repair/services.h); a kind whose engine is not registered answers as a kind without an
// engine.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "carving/identify.h"
#include "domain/error.h"
#include "domain/file_kind.h"
#include "domain/recovery_report.h"
#include "engine/classifier/content_model.h"
#include "repair/records.h"
#include "repair/services.h"

namespace vl::repair {

struct IdentifyReport {
  std::vector<carving::SignatureHit> matches;
  std::vector<std::string> warnings;
  std::optional<ContentPrediction> prediction;
  uint64_t file_size = 0;
  FileKind extension_kind = FileKind::Unknown;
};

[[nodiscard]] Result<std::vector<uint8_t>> read_repair_input(const std::string& path);
// Creates the file exclusively in the destination under the safe-name rules, writes and
// flushes it. A file that could not be written or flushed whole, or whose write was cancelled,
// is removed.
[[nodiscard]] Result<std::string> write_repair_output(const std::string& destination,
                                                      const std::optional<std::string>& canonical_input,
                                                      const std::string& name, formats::Bytes bytes,
                                                      const CancelFlag& cancel = CancelFlag());
// The platform's final path of an existing file, or nothing.
std::optional<std::string> canonical_path(const std::string& path);

bool has_degradation_note(const std::vector<std::string>& notes);
std::optional<std::string> matching_extension(const std::optional<std::string>& extension, FileKind rebuild_kind);

[[nodiscard]]
Result<RepairOutcome> repair_file_core(const std::string& path, const std::string& destination,
                                       const RepairServices& services = default_repair_services());
[[nodiscard]]
Result<InspectReport> inspect_file_core(const std::string& path,
                                        const RepairServices& services = default_repair_services());
[[nodiscard]]
Result<IdentifyReport> identify_file_core(const std::string& path,
                                          const RepairServices& services = default_repair_services());
[[nodiscard]]
Result<RepairOutcome> reference_repair(const std::string& damaged_path, const std::string& reference_path,
                                       const std::string& destination,
                                       const RepairServices& services = default_repair_services());

}  // namespace vl::repair
