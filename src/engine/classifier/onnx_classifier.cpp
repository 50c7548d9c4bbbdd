// The classifier component of this build: features from the bytes, the embedded model
// evaluated by ONNX Runtime, and a few rules of its own for inputs the model cannot judge.

#include <algorithm>
#include <array>

#include "engine/classifier/content_model.h"
#include "engine/classifier/features.h"
#include "engine/classifier/model_data.h"
#include "engine/classifier/onnx_classifier.h"
#include "platform/onnx_runtime.h"

namespace vl::engine::classifier {
namespace {

constexpr const char* kInputName = "features";
constexpr const char* kOutputName = "probabilities";
// Below this many bytes the model has too little to go on.
constexpr size_t kMinModelInput = 8;
// At most this many inputs go through the model in one pass. Their features take 22.5 KiB
// each and are held, with the runtime's own buffers for the pass, until it ends: 32 of them
// are 720 KiB (256 were 5.6 MB, most of what a check of a few hundred files held above the
// runtime). Nor is a pass of 32 slower: the runtime's threads spent more time waiting on one
// another over 256 inputs than working.
constexpr size_t kMaxPassInputs = 32;

bool is_text_byte(uint8_t b) { return (b >= 0x20 && b < 0x7f) || b == '\t' || b == '\n' || b == '\r'; }

}  // namespace

std::optional<ContentType> classifier_rule(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  if (bytes.size() < kMinModelInput) {
    const bool text = std::all_of(bytes.begin(), bytes.end(), is_text_byte);
    return ContentType{std::string(text ? "txt" : kUnknownLabel), 1.0f, true};
  }
  // One byte repeated is fill, not content. Zeros across a full-size input may be the two
  // ends of a larger file whose content lies between them (a disc image with empty system
  // areas): there the model decides.
  const bool may_be_empty_ends = bytes.size() >= kClassifierInputLimit && bytes.front() == 0;
  if (!may_be_empty_ends &&
      std::all_of(bytes.begin(), bytes.end(), [&](uint8_t b) { return b == bytes.front(); })) {
    return ContentType{std::string(kUnknownLabel), 1.0f, true};
  }
  return std::nullopt;
}

namespace {

class OnnxContentSession final : public ClassifierSession {
 public:
  OnnxContentSession(std::unique_ptr<platform::OnnxSession> session, std::span<const std::string_view> labels)
      : session_(std::move(session)), labels_(labels) {}

  [[nodiscard]] Result<ContentType> identify(std::span<const uint8_t> bytes) override {
    if (bytes.empty()) return std::unexpected(DomainError(ErrorKind::InvalidData, "empty input"));
    if (auto rule = classifier_rule(bytes)) return *rule;
    const std::vector<float> features = content_features(bytes);
    const std::array<int64_t, 2> shape = {1, static_cast<int64_t>(features.size())};
    VL_TRY(auto scores, session_->run(kInputName, features, shape, kOutputName, labels_.size()));
    const auto best = std::max_element(scores.begin(), scores.end());
    const float score = std::clamp(*best, 0.0f, 1.0f);
    return ContentType{std::string(labels_[static_cast<size_t>(best - scores.begin())]), score, false};
  }

  // The rules answer what they decide; the rest goes through the model together, a pass of
  // at most kMaxPassInputs at a time (the model's runtime spreads each pass over the cores).
  [[nodiscard]] std::vector<Result<ContentType>> identify_batch(std::span<const std::span<const uint8_t>> inputs,
                                                                const ForEach& for_each) override {
    std::vector<Result<ContentType>> out;
    out.reserve(inputs.size());
    std::vector<size_t> modelled;
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (inputs[i].empty()) {
        out.push_back(std::unexpected(DomainError(ErrorKind::InvalidData, "empty input")));
      } else if (auto rule = classifier_rule(inputs[i])) {
        out.push_back(*rule);
      } else {
        out.push_back(std::unexpected(DomainError(ErrorKind::Internal, "not classified")));
        modelled.push_back(i);
      }
    }
    const size_t labels = labels_.size();
    std::vector<float>& features = pass_features_;
    for (size_t start = 0; start < modelled.size(); start += kMaxPassInputs) {
      const size_t count = std::min(kMaxPassInputs, modelled.size() - start);
      features.assign(count * kFeatureCount, 0.0f);
      // Each input's row is filled in place, the rows side by side where the caller gives
      // threads for it.
      const auto fill = [&](size_t k) {
        content_features_into(inputs[modelled[start + k]],
                              std::span<float>(features).subspan(k * kFeatureCount, kFeatureCount));
      };
      if (for_each && count > 1) {
        for_each(count, fill);
      } else {
        for (size_t k = 0; k < count; ++k) fill(k);
      }
      const std::array<int64_t, 2> shape = {static_cast<int64_t>(count), static_cast<int64_t>(kFeatureCount)};
      auto scores = session_->run(kInputName, features, shape, kOutputName, count * labels);
      for (size_t k = 0; k < count; ++k) {
        Result<ContentType>& slot = out[modelled[start + k]];
        if (!scores) {
          slot = std::unexpected(scores.error());
          continue;
        }
        const auto row = std::span<const float>(*scores).subspan(k * labels, labels);
        const auto best = std::max_element(row.begin(), row.end());
        slot = ContentType{std::string(labels_[static_cast<size_t>(best - row.begin())]), std::clamp(*best, 0.0f, 1.0f),
                           false};
      }
    }
    return out;
  }

 private:
  std::unique_ptr<platform::OnnxSession> session_;
  std::span<const std::string_view> labels_;
  // The input of a pass, kept from pass to pass (720 KiB for a full one): a fresh one would
  // be cleared and faulted in again on every pass, which cost more than the features of
  // small files. Runs are serialised by the caller, so one buffer serves them all.
  std::vector<float> pass_features_;
};

class OnnxClassifier final : public Classifier {
 public:
  explicit OnnxClassifier(std::optional<std::vector<std::string>> candidates) : candidates_(std::move(candidates)) {}

  // The library is looked for where this build knows its place, and loaded only where it is
  // known by name alone (only the dynamic loader knows where that one is). Loading it held
  // 5 MB more of a process that never went on to make a session, such as a scan whose check
  // is called off. A file there that is not the runtime fails the session's making, which
  // then says the classifier is unavailable.
  bool available() override {
    {
      std::lock_guard lock(mutex_);
      if (loaded_) return runtime_ != nullptr;
    }
    if (platform::onnx_runtime_file_present(candidates_ ? *candidates_ : platform::onnx_runtime_candidates())) {
      return true;
    }
    return runtime() != nullptr;
  }

  [[nodiscard]]
  Result<std::unique_ptr<ClassifierSession>> create_session(std::span<const uint8_t> model,
                                                            const ClassifierSettings& settings) override {
    auto rt = runtime();
    if (!rt) return std::unexpected(DomainError(ErrorKind::EngineUnavailable, "onnx runtime not available"));
    platform::OnnxSessionSettings options;
    options.inter_op_threads = settings.inter_op_threads;
    options.intra_op_threads = settings.intra_op_threads;
    if (settings.execution_mode) options.execution_mode = static_cast<platform::ort::ExecutionMode>(*settings.execution_mode);
    if (settings.optimization_level) {
      options.optimization_level = static_cast<platform::ort::GraphOptimizationLevel>(*settings.optimization_level);
    }
    // The runtime's threads sleep between their pieces of work instead of spinning. A pass of
    // the model is a few milliseconds of work, and the check reads and prepares the next
    // inputs between passes: with spinning, one thread on every core of the machine (the
    // runtime places them itself, outside the process's own choice of cores) stayed busy
    // waiting through all of it, took the cores from the check's and the copies' own work
    // and made each pass five times slower (the check of 10,000 small files: 9 s of CPU for
    // 0.04 s of the model's work).
    options.spin_wait = false;
    VL_TRY(auto session, rt->create_session(model, options));
    return std::unique_ptr<ClassifierSession>(
        std::make_unique<OnnxContentSession>(std::move(session), embedded_model_labels()));
  }

 private:
  // The runtime found at the first ask is kept: a session made later (after a scan's end,
  // perhaps as the process ends) uses it, not the process's own copy.
  std::shared_ptr<platform::OnnxRuntime> runtime() {
    std::lock_guard lock(mutex_);
    if (!loaded_) {
      loaded_ = true;
      runtime_ = candidates_ ? platform::OnnxRuntime::load(*candidates_) : platform::system_onnx_runtime();
    }
    return runtime_;
  }

  std::optional<std::vector<std::string>> candidates_;
  std::mutex mutex_;
  bool loaded_ = false;
  std::shared_ptr<platform::OnnxRuntime> runtime_;
};

}  // namespace

std::shared_ptr<Classifier> onnx_classifier() { return std::make_shared<OnnxClassifier>(std::nullopt); }

std::shared_ptr<Classifier> onnx_classifier(std::vector<std::string> library_candidates) {
  return std::make_shared<OnnxClassifier>(std::move(library_candidates));
}

std::span<const uint8_t> embedded_content_model() { return embedded_model_bytes(); }

}  // namespace vl::engine::classifier
