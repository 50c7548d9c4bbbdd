#pragma once

// The content-type classifier as the application uses it: one lazily created session per
// process, the gate that decides whether it may be created, the call that classifies a
// buffer, and the verdict that compares a prediction with the kind a file claims.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/error.h"
#include "domain/file_kind.h"
#include "domain/for_each.h"
#include "engine/classifier/labels.h"

namespace vl::engine::classifier {

inline constexpr std::string_view kModelText = "filetype-model-1.1 (onnx, on-device)";
inline constexpr size_t kClassifierInputLimit = 65'536;
inline constexpr size_t kClassifierInputHalf = 32'768;
// The confidence threshold, as the 32-bit float nearest to 0.9.
inline constexpr float kConfidentScore = 0.9f;

inline constexpr std::string_view kAiTypePrefix = "ai_type:";
inline constexpr std::string_view kMismatchPrefix = "ai_content_mismatch:";
inline constexpr std::string_view kOverwritePrefix = "ai_content_mismatch_overwrite_likely:";

struct ContentPrediction {
  std::string label;
  std::string model;
  float score = 0;
  FileKind kind = FileKind::Unknown;
};

struct ContentVerdict {
  std::string ai_type;  // empty only where a structural match set the guess aside (content_verdict)
  std::optional<FileKind> adopt_kind;
  std::optional<std::string> mismatch;
};

// ---- the classifier component -------------------------------------------------------

struct ClassifierSettings {
  std::optional<int> inter_op_threads;
  std::optional<int> intra_op_threads;
  std::optional<int> execution_mode;      // 0 sequential, 1 parallel
  std::optional<int> optimization_level;  // 0, 1, 2 or 99 (all)
};

// What one identification settled on.
struct ContentType {
  std::string label;
  float score = 0;
  bool rule_decided = false;  // one of the classifier's own rules, not the model, decided
};

class ClassifierSession {
 public:
  virtual ~ClassifierSession() = default;
  [[nodiscard]] virtual Result<ContentType> identify(std::span<const uint8_t> bytes) = 0;
  using ForEach = ForEachIndex;
  // One answer per input, in order; the default asks identify() for each. A session that can
  // judge many inputs in one pass overrides it, and may prepare the inputs through for_each.
  [[nodiscard]] virtual std::vector<Result<ContentType>> identify_batch(
      std::span<const std::span<const uint8_t>> inputs, const ForEach& for_each = nullptr);
};

class Classifier {
 public:
  virtual ~Classifier() = default;
  // The gate: whether the runtime the sessions need is present.
  virtual bool available() = 0;
  [[nodiscard]]
  virtual Result<std::unique_ptr<ClassifierSession>> create_session(std::span<const uint8_t> model,
                                                                    const ClassifierSettings& settings) = 0;
};

// The classifier of this build: ONNX Runtime from the system, the embedded model.
std::shared_ptr<Classifier> onnx_classifier();

// ---- the application's model --------------------------------------------------------

// Moves one way only: from not prepared to ready (session present) or to failed, and stays.
class ContentModel {
 public:
  // The default: this build's classifier and its embedded model.
  ContentModel();
  ContentModel(std::shared_ptr<Classifier> classifier, std::span<const uint8_t> model);

  bool failed() const;
  bool ready() const;

 private:
  friend bool content_model_available(ContentModel&);
  friend bool prepare_content_model(ContentModel&);
  friend std::optional<ContentPrediction> identify_content(ContentModel&, std::span<const uint8_t>);
  friend std::vector<std::optional<ContentPrediction>> identify_contents(ContentModel&,
                                                                         std::span<const std::span<const uint8_t>>,
                                                                         const ClassifierSession::ForEach&);
  // Runs with model_mutex_ held and no session; true when a session is now present.
  bool create_locked();
  void set_failed();

  std::shared_ptr<Classifier> classifier_;
  std::span<const uint8_t> model_bytes_;
  mutable std::mutex model_mutex_;
  std::unique_ptr<ClassifierSession> session_;
  mutable std::mutex status_mutex_;
  bool failed_ = false;
};

// The embedded model, handed to the classifier when the session is created.
std::span<const uint8_t> embedded_content_model();

// Whether a session can be asked for: the classifier's runtime is present. Creates no
// session (and so starts none of the runtime's threads); false, once answered, stays false.
bool content_model_available(ContentModel& model);

// True when a session is ready (created now or earlier).
bool prepare_content_model(ContentModel& model);

// The buffer the classifier receives: unchanged up to 64 KiB, else its first and last 32 KiB.
std::span<const uint8_t> classifier_input(std::span<const uint8_t> bytes, std::vector<uint8_t>& storage);

// Absent when the buffer is empty, the classifier is unavailable, or classification failed.
std::optional<ContentPrediction> identify_content(ContentModel& model, std::span<const uint8_t> bytes);

// identify_content for many buffers at once: one pass of the model over all of them, one
// answer per buffer in order (absent where identify_content would answer nothing).
std::vector<std::optional<ContentPrediction>> identify_contents(ContentModel& model,
                                                                std::span<const std::span<const uint8_t>> inputs,
                                                                const ClassifierSession::ForEach& for_each = nullptr);

ContentVerdict content_mismatch_verdict(FileKind claimed, const ContentPrediction& prediction);

// Whether the bytes' own structure names the claimed kind: the ZIP members or compound-file
// streams where they can be read, else the leading signature of the kind or of the container
// it is kept in (a compound file for a Word document whose streams lie past the bytes given).
// Plain text has no structure to match; nor has an unknown kind.
bool structure_confirms_kind(FileKind claimed, std::span<const uint8_t> bytes);

// The verdict on a file whose bytes are at hand. A structural match outranks the model: when
// the bytes' structure confirms the claimed kind, the guess neither lowers the file nor gives
// it another kind, and a guess of another kind is no reason for confidence (`ai_type` is then
// left empty). Otherwise as content_mismatch_verdict.
ContentVerdict content_verdict(FileKind claimed, std::span<const uint8_t> bytes, const ContentPrediction& prediction);

}  // namespace vl::engine::classifier
