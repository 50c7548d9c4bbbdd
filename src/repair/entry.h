// The repair entry points: inspect a file, identify it, repair it into a new copy next to
// (never over) the original, and rebuild it from a healthy reference file. The format
// engines, document salvage and the content model plug in through RepairServices
// (repair/services.h); a kind whose engine is not registered answers as a kind without an
// engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "carving/identify.h"
#include "domain/error.h"
#include "domain/file_kind.h"
#include "domain/recovery_report.h"
#include "platform/executor.h"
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

// What a repair runs under, handed down from where its task begins: the task's cancel flag,
// which stops the call (and the copy it writes) between its steps, and the executor on which
// the work beside a copy's checks runs (its flush, the decoders' check of a media copy).
struct RepairCall {
  platform::Executor& executor;
  CancelFlag cancel;
};

[[nodiscard]] Result<RepairOutcome> repair_file_core(const std::string& path, const std::string& destination,
                                                     const RepairCall& call,
                                                     const RepairServices& services = default_repair_services());
[[nodiscard]] Result<InspectReport> inspect_file_core(const std::string& path, const CancelFlag& cancel,
                                                      const RepairServices& services = default_repair_services());
// Reads only what detection touches and writes nothing, so it takes an input of any size the
// mapping takes.
[[nodiscard]]
Result<IdentifyReport> identify_file_core(const std::string& path,
                                          const RepairServices& services = default_repair_services());
[[nodiscard]] Result<RepairOutcome> reference_repair(const std::string& damaged_path, const std::string& reference_path,
                                                     const std::string& destination, const RepairCall& call,
                                                     const RepairServices& services = default_repair_services());

}  // namespace vl::repair
