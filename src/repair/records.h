// What a repair answers: the outcome, the files it wrote, and the summary and outputs of
// document salvage.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/file_kind.h"
#include "domain/recovery_report.h"
#include "formats/common.h"

namespace vl::repair {

struct RepairOutputFile {
  std::string path;
  std::string kind;  // "repaired", or the salvage output's kind
  FileKind file_type = FileKind::Unknown;
  uint64_t size = 0;
  std::optional<ValidationReport> validation;
  std::vector<std::string> details;
};

struct SalvageSummary {
  std::string mode;
  uint64_t sheets = 0, rows = 0, cells = 0, paragraphs = 0, characters = 0, parts_lost = 0;
  std::vector<std::string> notes;
};

struct RepairOutcome {
  std::string engine_id;
  std::optional<std::string> output_path;
  uint64_t output_size = 0;
  std::vector<std::string> actions;
  IntegrityStatus before = IntegrityStatus::Unknown;
  ValidationReport after;
  RecoveryOutcome outcome = RecoveryOutcome::ExtractedUnverified;
  std::vector<RepairOutputFile> outputs;
  std::optional<SalvageSummary> salvage;
};

// Hands one piece of a streamed output to the file being written.
using SalvagePieceWriter = std::function<Status(std::string_view)>;
// Produces a streamed output piece by piece as it is written; the notes it adds (a cut at a
// size limit, ...) go into the summary's notes.
using SalvageProducer = std::function<Status(const SalvagePieceWriter& write, std::vector<std::string>& notes)>;

struct SalvageOutput {
  std::string suffix;  // appended to the input's stem: ".values.xlsx", ".text.docx", ...
  std::vector<uint8_t> bytes;
  std::vector<std::string> details;
  std::string kind;
  FileKind file_type = FileKind::Unknown;
  // Set for an output made as it is written (bytes stay empty): nothing of it is held whole.
  SalvageProducer stream;
};

struct SalvageResult {
  std::vector<SalvageOutput> outputs;
  SalvageSummary summary;
  std::string engine_id;
};

}  // namespace vl::repair
