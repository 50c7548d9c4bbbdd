#include "engine/classifier/content_model.h"

#include <algorithm>
#include <charconv>

#include "formats/detect.h"

namespace vl::engine::classifier {

ContentModel::ContentModel() : ContentModel(onnx_classifier(), embedded_content_model()) {}

ContentModel::ContentModel(std::shared_ptr<Classifier> classifier, std::span<const uint8_t> model)
    : classifier_(std::move(classifier)), model_bytes_(model) {}

bool ContentModel::failed() const {
  std::lock_guard lock(status_mutex_);
  return failed_;
}

bool ContentModel::ready() const {
  std::lock_guard lock(model_mutex_);
  return session_ != nullptr;
}

void ContentModel::set_failed() {
  std::lock_guard lock(status_mutex_);
  failed_ = true;
}

bool ContentModel::create_locked() {
  try {
    if (!classifier_ || !classifier_->available()) {
      set_failed();
      return false;
    }
    // None of the four settings is given: the runtime's defaults apply.
    auto session = classifier_->create_session(model_bytes_, ClassifierSettings{});
    if (session && *session) {
      session_ = std::move(*session);
      return true;
    }
  } catch (...) {
    // A failure inside the component while creating counts as a failed creation.
  }
  set_failed();
  return false;
}

bool content_model_available(ContentModel& model) {
  {
    std::lock_guard status(model.status_mutex_);
    if (model.failed_) return false;
  }
  try {
    if (model.classifier_ && model.classifier_->available()) return true;
  } catch (...) {
    // A failure inside the component while looking for its runtime counts as none.
  }
  model.set_failed();
  return false;
}

bool prepare_content_model(ContentModel& model) {
  {
    std::lock_guard status(model.status_mutex_);
    if (model.failed_) return false;
  }
  std::lock_guard lock(model.model_mutex_);
  if (model.session_) return true;
  return model.create_locked();
}

std::span<const uint8_t> classifier_input(std::span<const uint8_t> bytes, std::vector<uint8_t>& storage) {
  if (bytes.size() <= kClassifierInputLimit) return bytes;
  storage.assign(bytes.begin(), bytes.begin() + kClassifierInputHalf);
  const auto tail = bytes.last(kClassifierInputHalf);
  storage.insert(storage.end(), tail.begin(), tail.end());
  return storage;
}

std::vector<Result<ContentType>> ClassifierSession::identify_batch(std::span<const std::span<const uint8_t>> inputs,
                                                                   const ForEach&) {
  std::vector<Result<ContentType>> out;
  out.reserve(inputs.size());
  for (const auto& input : inputs) out.push_back(identify(input));
  return out;
}

namespace {

ContentPrediction prediction_of(ContentType type) {
  ContentPrediction prediction;
  prediction.label = std::move(type.label);
  prediction.model = std::string(kModelText);
  prediction.score = type.rule_decided ? 1.0f : type.score;
  prediction.kind = kind_from_model_label(prediction.label);
  return prediction;
}

}  // namespace

std::vector<std::optional<ContentPrediction>> identify_contents(ContentModel& model,
                                                                std::span<const std::span<const uint8_t>> inputs,
                                                                const ClassifierSession::ForEach& for_each) {
  std::vector<std::optional<ContentPrediction>> out(inputs.size());
  // The buffers the session receives, and where each answer goes.
  std::vector<std::vector<uint8_t>> storage(inputs.size());
  std::vector<std::span<const uint8_t>> cut;
  std::vector<size_t> slot;
  cut.reserve(inputs.size());
  slot.reserve(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].empty()) continue;
    cut.push_back(classifier_input(inputs[i], storage[i]));
    slot.push_back(i);
  }
  if (cut.empty()) return out;
  {
    std::lock_guard status(model.status_mutex_);
    if (model.failed_) return out;
  }
  std::lock_guard lock(model.model_mutex_);
  if (!model.session_ && !model.create_locked()) return out;
  std::vector<Result<ContentType>> results;
  try {
    results = model.session_->identify_batch(cut, for_each);
  } catch (...) {
    // One failed pass: the session and the failed flag stay as they are.
    return out;
  }
  for (size_t k = 0; k < results.size() && k < slot.size(); ++k) {
    if (results[k]) out[slot[k]] = prediction_of(std::move(*results[k]));
  }
  return out;
}

std::optional<ContentPrediction> identify_content(ContentModel& model, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  std::vector<uint8_t> storage;
  const std::span<const uint8_t> input = classifier_input(bytes, storage);
  {
    std::lock_guard status(model.status_mutex_);
    if (model.failed_) return std::nullopt;
  }
  std::lock_guard lock(model.model_mutex_);
  if (!model.session_ && !model.create_locked()) return std::nullopt;
  Result<ContentType> result = std::unexpected(DomainError());
  try {
    result = model.session_->identify(input);
  } catch (...) {
    // One failed call: the session and the failed flag stay as they are.
    return std::nullopt;
  }
  if (!result) return std::nullopt;
  return prediction_of(std::move(*result));
}

ContentVerdict content_mismatch_verdict(FileKind claimed, const ContentPrediction& prediction) {
  ContentVerdict verdict;
  // "None of the kinds I know" says nothing for or against a kind: no reason, no change.
  if (prediction.label == kNoKindLabel) return verdict;
  // Two decimals whatever the process locale says.
  char score[64];
  const auto printed = std::to_chars(score, score + sizeof score, static_cast<double>(prediction.score),
                                     std::chars_format::fixed, 2);
  verdict.ai_type = std::string(kAiTypePrefix) + prediction.label + ":" + std::string(score, printed.ptr);
  // A score that is not a number fails this comparison and so counts as below.
  const bool confident = prediction.score >= kConfidentScore;
  if (!confident || prediction.kind == claimed) return verdict;
  if (claimed == FileKind::Unknown) {
    verdict.adopt_kind = prediction.kind;
  } else if (claimed != FileKind::Txt && is_text_model_label(prediction.label)) {
    verdict.mismatch = std::string(kOverwritePrefix) + prediction.label;
  } else if (prediction.kind != FileKind::Unknown) {
    verdict.mismatch = std::string(kMismatchPrefix) + prediction.label;
  }
  return verdict;
}

}  // namespace vl::engine::classifier

namespace vl::engine::classifier {
namespace {

// Kinds kept in one container format, whose structure is told apart only by what lies inside.
enum class Family { None, Zip, CompoundFile, IsoMedia, PostScript };

Family family_of(FileKind kind) {
  if (formats::is_zip_family(kind)) return Family::Zip;
  switch (kind) {
    case FileKind::Doc:
    case FileKind::Xls:
    case FileKind::Ppt:
    case FileKind::Msg:
    case FileKind::Hwp: return Family::CompoundFile;
    case FileKind::Mp4:
    case FileKind::Mov:
    case FileKind::ThreeGp:
    case FileKind::M4a:
    case FileKind::Heic: return Family::IsoMedia;
    case FileKind::Ps:
    case FileKind::Eps: return Family::PostScript;
    default: return Family::None;
  }
}

bool has_compound_file_signature(std::span<const uint8_t> bytes) {
  static constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  return bytes.size() >= sizeof kSignature && std::equal(std::begin(kSignature), std::end(kSignature), bytes.begin());
}

// Whether a guess names the claimed kind, the container it is kept in (a ZIP for a DOCX), or
// a kind that differs from it only by a brand (MP4 for M4A, PostScript for EPS).
bool guess_agrees(FileKind claimed, FileKind guessed) {
  if (guessed == claimed) return true;
  const Family f = family_of(claimed);
  if (guessed == FileKind::Zip) return f == Family::Zip;
  return (f == Family::IsoMedia || f == Family::PostScript) && f == family_of(guessed);
}

}  // namespace

bool structure_confirms_kind(FileKind claimed, std::span<const uint8_t> bytes) {
  if (claimed == FileKind::Unknown || claimed == FileKind::Txt || bytes.empty()) return false;
  const FileKind found = formats::classify_container(bytes, std::nullopt);
  if (found == claimed) return true;
  switch (family_of(claimed)) {
    case Family::Zip:
      // The members could not be read from these bytes: the ZIP signature is what there is.
      return found == FileKind::Zip;
    case Family::CompoundFile:
      // Streams of another document kind contradict; none readable leaves the signature.
      return has_compound_file_signature(bytes) && family_of(found) != Family::CompoundFile;
    case Family::IsoMedia:
    case Family::PostScript: return family_of(found) == family_of(claimed);
    case Family::None: return false;
  }
  return false;
}

ContentVerdict content_verdict(FileKind claimed, std::span<const uint8_t> bytes, const ContentPrediction& prediction) {
  ContentVerdict verdict = content_mismatch_verdict(claimed, prediction);
  if (!structure_confirms_kind(claimed, bytes)) return verdict;
  verdict.adopt_kind.reset();
  verdict.mismatch.reset();
  if (!guess_agrees(claimed, prediction.kind)) verdict.ai_type.clear();
  return verdict;
}

}  // namespace vl::engine::classifier
