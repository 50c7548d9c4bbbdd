// What the format subsystems contribute to the repair entry: the engine of each kind, document
// salvage, the OOXML structure check, the reference rebuilds and the content model.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/error.h"
#include "domain/file_kind.h"
#include "engine/classifier/content_model.h"
#include "repair/engine.h"
#include "repair/records.h"
#include "repair/spliced_output.h"

namespace vl::repair {

// What the content classifier answers; the repair entry points take its predictions as they are.
using ContentPrediction = engine::classifier::ContentPrediction;

struct ContentVerdict {
  std::string ai_type;
  FileKind adopt = FileKind::Unknown;
  std::optional<std::string> mismatch;
};

// What repair asks of the on-device content model (engine::classifier::ContentModel, which
// its owner guards): a prediction of some bytes and its verdict against the expected kind.
class ContentModelPort {
 public:
  virtual ~ContentModelPort() = default;
  virtual std::optional<ContentPrediction> identify(formats::Bytes bytes) = 0;
  virtual ContentVerdict verdict(FileKind expected, const ContentPrediction& prediction) = 0;
};

// The port on the application's content model: predictions as it gives them and its mismatch
// verdict. The model must outlive this view.
class ClassifierContentPort final : public ContentModelPort {
 public:
  explicit ClassifierContentPort(engine::classifier::ContentModel& model) : model_(model) {}
  std::optional<ContentPrediction> identify(formats::Bytes bytes) override;
  ContentVerdict verdict(FileKind expected, const ContentPrediction& prediction) override;

 private:
  engine::classifier::ContentModel& model_;
};

using ReferenceRoutine =
    std::function<Result<RepairOutput>(formats::Bytes damaged, formats::Bytes reference, const CancelFlag&)>;

// A media copy's decode check made ready before the copy is written (its decoders started and
// waiting), so that the check of the written copy does not wait for their start: decode() is
// the check media_decode makes of the copy at path, called at most once. Destruction ends and
// reaps whatever it started and did not use.
class PreparedMediaDecode {
 public:
  virtual ~PreparedMediaDecode() = default;
  virtual std::optional<ValidationReport> decode(const std::string& path, const CancelFlag& cancel) = 0;
};

// What the format subsystems contribute; every member may be left empty.
struct RepairServices {
  std::map<FileKind, std::shared_ptr<const RepairEngine>> engines;
  std::function<Result<SalvageResult>(formats::Bytes, FileKind, const CancelFlag&)> salvage_document;
  std::function<std::vector<std::string>(formats::Bytes, FileKind, const CancelFlag&)> check_ooxml_structure;
  // The reference rebuilds, each called (damaged, reference).
  ReferenceRoutine jpeg_reference;
  ReferenceRoutine mp4_reference;
  // The MP4/MOV rebuild as pieces, written straight from the damaged file; used instead of
  // mp4_reference when set.
  SplicedReferenceRoutine mp4_reference_spliced;
  ReferenceRoutine wav_reference;
  // The WAV rebuild as pieces, written straight from the damaged file; used instead of
  // wav_reference when set.
  SplicedReferenceRoutine wav_reference_spliced;
  // A decode of a media file by a real decoder, outside this process (path, kind); nothing
  // when it has nothing to say. Its verdict joins the structure check's.
  std::function<std::optional<ValidationReport>(const std::string&, FileKind, const CancelFlag&)> media_decode;
  // When set, called for a repair that writes its copy in pieces before its input is inspected,
  // with the input's kind and size (bytes; the copy's is not known yet), so that the copy's
  // decoders start while it is. Nothing when nothing is made ready for it (media_decode then
  // checks the copy).
  std::function<std::unique_ptr<PreparedMediaDecode>(FileKind, uint64_t)> prepare_media_decode;
  ContentModelPort* content_model = nullptr;
};

// The services of this build: the engines and routines that exist so far.
const RepairServices& default_repair_services();
// The same services with the given content model (which must outlive them).
RepairServices repair_services_with(ContentModelPort& model);

// The kinds the engine table assigns an engine (doc and xls are salvage only).
bool kind_has_engine_slot(FileKind kind);
// The kinds whose contents document salvage may recover into files of their own.
bool is_salvage_kind(FileKind kind);
const RepairEngine* engine_for_kind(const RepairServices& services, FileKind kind);
// The answer for a file whose kind has no engine (nor salvage, nor a rebuild) in the services.
DomainError no_engine_error();

}  // namespace vl::repair
