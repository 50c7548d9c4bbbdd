// The repair entry points: inspect a file, identify it, repair it into a new copy next to
// (never over) the original, and rebuild it from a healthy reference file. The format
// engines, document salvage and the content model plug in through RepairServices; a kind
// whose engine is not registered answers as a kind without an engine.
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
#include "repair/common.h"
#include "repair/spliced_output.h"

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

struct SalvageOutput {
  std::string suffix;  // appended to the input's stem: ".values.xlsx", ".text.docx", ...
  std::vector<uint8_t> bytes;
  std::vector<std::string> details;
  std::string kind;
  FileKind file_type = FileKind::Unknown;
};

struct SalvageResult {
  std::vector<SalvageOutput> outputs;
  SalvageSummary summary;
  std::string engine_id;
};

// What the content classifier answers; the repair entry points take its predictions as they are.
using ContentPrediction = engine::classifier::ContentPrediction;

struct ContentVerdict {
  std::string ai_type;
  FileKind adopt = FileKind::Unknown;
  std::optional<std::string> mismatch;
};

// The on-device content model, guarded by its owner.
class ContentModel {
 public:
  virtual ~ContentModel() = default;
  virtual std::optional<ContentPrediction> identify(Bytes bytes) = 0;
  virtual ContentVerdict verdict(FileKind expected, const ContentPrediction& prediction) = 0;
};

// The application's content classifier seen through the repair seam: predictions as it gives
// them and its mismatch verdict. The classifier must outlive this view.
class ClassifierContentModel final : public ContentModel {
 public:
  explicit ClassifierContentModel(engine::classifier::ContentModel& model) : model_(model) {}
  std::optional<ContentPrediction> identify(Bytes bytes) override;
  ContentVerdict verdict(FileKind expected, const ContentPrediction& prediction) override;

 private:
  engine::classifier::ContentModel& model_;
};

using ReferenceRoutine = std::function<Result<RepairOutput>(Bytes damaged, Bytes reference, const CancelFlag&)>;

// What the format subsystems contribute; every member may be left empty.
struct RepairServices {
  std::map<FileKind, std::shared_ptr<const RepairEngine>> engines;
  std::function<Result<SalvageResult>(Bytes, FileKind, const CancelFlag&)> salvage_document;
  std::function<std::vector<std::string>(Bytes, FileKind, const CancelFlag&)> check_ooxml_structure;
  ReferenceRoutine jpeg_reference;  // called (damaged, reference); the routine orders them itself
  ReferenceRoutine mp4_reference;
  // The MP4/MOV rebuild as pieces, written straight from the damaged file; used instead of
  // mp4_reference when set.
  SplicedReferenceRoutine mp4_reference_spliced;
  ReferenceRoutine wav_reference;
  // A decode of a media file by a real decoder, outside this process (path, kind); nothing
  // when it has nothing to say. Its verdict joins the structure check's.
  std::function<std::optional<ValidationReport>(const std::string&, FileKind, const CancelFlag&)> media_decode;
  ContentModel* content_model = nullptr;
};

// The services of this build: the engines and routines that exist so far.
const RepairServices& default_repair_services();
// The same services with the given content model (which must outlive them).
RepairServices repair_services_with(ContentModel& model);

// The kinds the engine table assigns an engine (doc and xls are salvage only).
bool kind_has_engine_slot(FileKind kind);
const RepairEngine* engine_for_kind(const RepairServices& services, FileKind kind);

struct IdentifyReport {
  std::vector<carving::SignatureHit> matches;
  std::vector<std::string> warnings;
  std::optional<ContentPrediction> prediction;
  uint64_t file_size = 0;
  FileKind extension_kind = FileKind::Unknown;
};

[[nodiscard]] Result<std::vector<uint8_t>> read_repair_input(const std::string& path);
// Creates the file exclusively in the destination under the safe-name rules, writes and
// flushes it. A file that could not be written or flushed whole is removed.
[[nodiscard]]
Result<std::string> write_repair_output(const std::string& destination, const std::optional<std::string>& canonical_input,
                                        const std::string& name, Bytes bytes);
// The platform's final path of an existing file, or nothing.
std::optional<std::string> canonical_path(const std::string& path);

RecoveryOutcome outcome_of(IntegrityStatus after);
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
