#pragma once

// ONNX Runtime, loaded with dlopen at the first need. The library is not part of the
// distribution's packages: it is looked for at the path the build was configured with and
// then by its name in the system's library path. A library that is missing, or too old to
// hand out the table version we declare, leaves the runtime unavailable.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "domain/error.h"
#include "platform/onnx_api.h"

namespace vl::platform {

// The four session settings; an absent one keeps the runtime's default.
struct OnnxSessionSettings {
  std::optional<int> inter_op_threads;
  std::optional<int> intra_op_threads;
  std::optional<ort::ExecutionMode> execution_mode;
  std::optional<ort::GraphOptimizationLevel> optimization_level;
  // Whether the threads of a run wait for their next piece of work spinning on their cores
  // (the runtime's default) rather than asleep; absent: the default.
  std::optional<bool> spin_wait;
};

class OnnxRuntime;

// One model, ready to run. Not safe for concurrent runs: the caller serialises them.
class OnnxSession {
 public:
  ~OnnxSession();
  OnnxSession(const OnnxSession&) = delete;
  OnnxSession& operator=(const OnnxSession&) = delete;

  // Runs the model's one float input (shape given) and returns its one float output, which
  // must hold exactly expected_outputs values.
  [[nodiscard]]
  Result<std::vector<float>> run(const char* input_name, std::span<const float> input,
                                 std::span<const int64_t> shape, const char* output_name, size_t expected_outputs);

 private:
  friend class OnnxRuntime;
  OnnxSession(std::shared_ptr<const OnnxRuntime> runtime, ort::Session* session)
      : runtime_(std::move(runtime)), session_(session) {}
  std::shared_ptr<const OnnxRuntime> runtime_;
  ort::Session* session_;
};

class OnnxRuntime : public std::enable_shared_from_this<OnnxRuntime> {
 public:
  ~OnnxRuntime();
  OnnxRuntime(const OnnxRuntime&) = delete;
  OnnxRuntime& operator=(const OnnxRuntime&) = delete;

  // Loads the first candidate that opens and hands out our table version; null when none
  // does. The library stays loaded for the life of the process.
  static std::shared_ptr<OnnxRuntime> load(std::span<const std::string> candidates);

  // The runtime's own version text ("1.22.0").
  std::string version() const;

  // A session from model bytes held in memory (the runtime copies what it needs). The first
  // one makes the runtime's environment, which a runtime only loaded (to know that it is
  // there) does without: making it holds some 8 MB (its tables, 4.5 MB, and the pages of
  // the library it runs through).
  [[nodiscard]]
  Result<std::unique_ptr<OnnxSession>> create_session(std::span<const uint8_t> model,
                                                      const OnnxSessionSettings& settings) const;

 private:
  friend class OnnxSession;
  OnnxRuntime() = default;
  template <typename Fn>
  Fn entry(ort::Slot slot) const;
  // Turns a returned status into an error (and releases it); null status: success.
  std::optional<DomainError> take(ort::Status* status) const;
  // The environment, made at the first ask; a failure to make it stays the answer.
  Result<ort::Env*> environment() const;

  const ort::ApiBase* base_ = nullptr;
  const void* api_ = nullptr;
  mutable std::once_flag env_once_;
  mutable ort::Env* env_ = nullptr;
  mutable std::optional<DomainError> env_error_;
};

// Where this build looks for the library, in order.
std::vector<std::string> onnx_runtime_candidates();

// Whether one of the candidates given by its path (not by name alone) is a file this process
// can read: the library is there, without loading it. Whether it is the runtime is only
// known once it is loaded.
bool onnx_runtime_file_present(std::span<const std::string> candidates);

// The process's runtime from onnx_runtime_candidates(), loaded once at the first call;
// null when unavailable (the answer is then kept too).
std::shared_ptr<OnnxRuntime> system_onnx_runtime();

}  // namespace vl::platform
