#include "platform/onnx_runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "platform/shared_library.h"

namespace vl::platform {
namespace {

// Each slot of the runtime's table holds a function pointer; read as generic ones and
// cast to the slot's own signature.
using AnyFn = void (*)();

DomainError runtime_error(std::string message) {
  return DomainError(ErrorKind::EngineUnavailable, "onnx runtime: " + std::move(message));
}

// Sessions are made and run only until the process begins to end. A task that outlives main
// (in a process that did not wait for its tasks) would otherwise use the runtime while the
// exit handlers tear its statics down. Ours is registered after the library's first statics
// (at its load, and again after its first session), so it runs before their destructors:
// it waits for a call under way and refuses the ones after.
struct ExitGate {
  std::shared_mutex mutex;
  bool ending = false;
};

ExitGate& exit_gate() {
  static ExitGate* gate = new ExitGate();  // never destroyed: used while the process ends
  return *gate;
}

void close_exit_gate() {
  ExitGate& gate = exit_gate();
  std::unique_lock lock(gate.mutex);
  gate.ending = true;
}

void close_exit_gate_at_exit(std::once_flag& once) {
  std::call_once(once, [] { (void)std::atexit(close_exit_gate); });
}

}  // namespace

template <typename Fn>
Fn OnnxRuntime::entry(ort::Slot slot) const {
  const auto* table = static_cast<const AnyFn*>(api_);
  return reinterpret_cast<Fn>(table[slot]);
}

std::optional<DomainError> OnnxRuntime::take(ort::Status* status) const {
  if (status == nullptr) return std::nullopt;
  const char* text = entry<ort::GetErrorMessageFn>(ort::kGetErrorMessage)(status);
  DomainError error = runtime_error(text ? text : "unknown error");
  entry<ort::ReleaseStatusFn>(ort::kReleaseStatus)(status);
  return error;
}

std::shared_ptr<OnnxRuntime> OnnxRuntime::load(std::span<const std::string> candidates) {
  for (const std::string& path : candidates) {
    if (path.empty()) continue;
    // Its symbols stay out of everyone else's way, and it is never unloaded: the runtime's
    // threads and statics must outlive every session.
    auto library = SharedLibrary::load(path);
    if (!library) continue;
    auto symbol = library->symbol(ort::kGetApiBaseSymbol);
    const ort::ApiBase* base = symbol && *symbol ? reinterpret_cast<ort::GetApiBaseFn>(*symbol)() : nullptr;
    const void* api = base && base->get_api ? base->get_api(ort::kApiVersion) : nullptr;
    if (api == nullptr) continue;
    std::shared_ptr<OnnxRuntime> runtime(new OnnxRuntime());
    runtime->base_ = base;
    runtime->api_ = api;
    static std::once_flag after_load;
    close_exit_gate_at_exit(after_load);
    return runtime;
  }
  return nullptr;
}

// The environment is never released: the library stays loaded for the life of the process,
// and at exit its own statics may already be gone when ours are destroyed.
OnnxRuntime::~OnnxRuntime() = default;

Result<ort::Env*> OnnxRuntime::environment() const {
  std::call_once(env_once_, [this] {
    // Fatal only: the runtime would otherwise write its warnings to standard error.
    ort::Env* env = nullptr;
    env_error_ = take(entry<ort::CreateEnvFn>(ort::kCreateEnv)(ort::LoggingLevel::Fatal, "vellarn", &env));
    if (!env_error_ && env == nullptr) env_error_ = runtime_error("no environment");
    env_ = env_error_ ? nullptr : env;
  });
  if (env_error_) return std::unexpected(*env_error_);
  return env_;
}

std::string OnnxRuntime::version() const {
  const char* text = base_ && base_->get_version_string ? base_->get_version_string() : nullptr;
  return text ? text : "";
}

Result<std::unique_ptr<OnnxSession>> OnnxRuntime::create_session(std::span<const uint8_t> model,
                                                                 const OnnxSessionSettings& settings) const {
  std::shared_lock open(exit_gate().mutex);
  if (exit_gate().ending) return std::unexpected(runtime_error("the process is ending"));
  VL_TRY(ort::Env * env, environment());
  ort::SessionOptions* options = nullptr;
  if (auto error = take(entry<ort::CreateSessionOptionsFn>(ort::kCreateSessionOptions)(&options))) {
    return std::unexpected(*error);
  }
  std::optional<DomainError> error;
  if (!error && settings.inter_op_threads) {
    error = take(entry<ort::SetThreadCountFn>(ort::kSetInterOpNumThreads)(options, *settings.inter_op_threads));
  }
  if (!error && settings.intra_op_threads) {
    error = take(entry<ort::SetThreadCountFn>(ort::kSetIntraOpNumThreads)(options, *settings.intra_op_threads));
  }
  if (!error && settings.execution_mode) {
    error = take(entry<ort::SetSessionExecutionModeFn>(ort::kSetSessionExecutionMode)(options, *settings.execution_mode));
  }
  if (!error && settings.optimization_level) {
    error = take(entry<ort::SetSessionGraphOptimizationLevelFn>(ort::kSetSessionGraphOptimizationLevel)(
        options, *settings.optimization_level));
  }
  if (!error && settings.spin_wait) {
    error = take(entry<ort::AddSessionConfigEntryFn>(ort::kAddSessionConfigEntry)(
        options, "session.intra_op.allow_spinning", *settings.spin_wait ? "1" : "0"));
  }
  ort::Session* session = nullptr;
  if (!error) {
    error = take(entry<ort::CreateSessionFromArrayFn>(ort::kCreateSessionFromArray)(env, model.data(), model.size(),
                                                                                    options, &session));
  }
  entry<ort::ReleaseSessionOptionsFn>(ort::kReleaseSessionOptions)(options);
  if (error) return std::unexpected(*error);
  if (session == nullptr) return std::unexpected(runtime_error("no session"));
  static std::once_flag after_session;
  close_exit_gate_at_exit(after_session);
  return std::unique_ptr<OnnxSession>(new OnnxSession(shared_from_this(), session));
}

OnnxSession::~OnnxSession() { runtime_->entry<ort::ReleaseSessionFn>(ort::kReleaseSession)(session_); }

Result<std::vector<float>> OnnxSession::run(const char* input_name, std::span<const float> input,
                                            std::span<const int64_t> shape, const char* output_name,
                                            size_t expected_outputs) {
  std::shared_lock open(exit_gate().mutex);
  if (exit_gate().ending) return std::unexpected(runtime_error("the process is ending"));
  const OnnxRuntime& rt = *runtime_;
  ort::MemoryInfo* memory = nullptr;
  if (auto error = rt.take(rt.entry<ort::CreateCpuMemoryInfoFn>(ort::kCreateCpuMemoryInfo)(
          ort::AllocatorType::Device, ort::MemType::Default, &memory))) {
    return std::unexpected(*error);
  }
  ort::Value* in = nullptr;
  // The runtime only reads an input tensor; its interface takes a non-const pointer.
  auto error = rt.take(rt.entry<ort::CreateTensorWithDataFn>(ort::kCreateTensorWithDataAsOrtValue)(
      memory, const_cast<float*>(input.data()), input.size_bytes(), shape.data(), shape.size(), ort::ElementType::Float,
      &in));
  rt.entry<ort::ReleaseMemoryInfoFn>(ort::kReleaseMemoryInfo)(memory);
  if (error) return std::unexpected(*error);

  ort::Value* out = nullptr;
  const ort::Value* inputs[] = {in};
  error = rt.take(rt.entry<ort::RunFn>(ort::kRun)(session_, nullptr, &input_name, inputs, 1, &output_name, 1, &out));
  rt.entry<ort::ReleaseValueFn>(ort::kReleaseValue)(in);
  if (error) return std::unexpected(*error);
  if (out == nullptr) return std::unexpected(runtime_error("no output"));

  std::vector<float> result;
  ort::TensorTypeAndShapeInfo* info = nullptr;
  size_t count = 0;
  error = rt.take(rt.entry<ort::GetTensorTypeAndShapeFn>(ort::kGetTensorTypeAndShape)(out, &info));
  if (!error) {
    error = rt.take(rt.entry<ort::GetTensorShapeElementCountFn>(ort::kGetTensorShapeElementCount)(info, &count));
    rt.entry<ort::ReleaseTensorTypeAndShapeInfoFn>(ort::kReleaseTensorTypeAndShapeInfo)(info);
  }
  void* data = nullptr;
  if (!error && count != expected_outputs) error = runtime_error("unexpected output size");
  if (!error) error = rt.take(rt.entry<ort::GetTensorMutableDataFn>(ort::kGetTensorMutableData)(out, &data));
  if (!error && data != nullptr) {
    const auto* values = static_cast<const float*>(data);
    result.assign(values, values + count);
  }
  rt.entry<ort::ReleaseValueFn>(ort::kReleaseValue)(out);
  if (error) return std::unexpected(*error);
  if (data == nullptr) return std::unexpected(runtime_error("no output data"));
  return result;
}

std::vector<std::string> onnx_runtime_candidates() {
  std::vector<std::string> out;
#ifdef VL_ONNXRUNTIME_LIBRARY
  out.emplace_back(VL_ONNXRUNTIME_LIBRARY);
#endif
  // By name only: the dynamic loader's system paths, never the working folder.
  out.emplace_back("libonnxruntime.so.1");
  return out;
}

bool onnx_runtime_file_present(std::span<const std::string> candidates) {
  return std::any_of(candidates.begin(), candidates.end(), [](const std::string& path) {
    struct stat st {};
    return path.find('/') != std::string::npos && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), R_OK) == 0;
  });
}

std::shared_ptr<OnnxRuntime> system_onnx_runtime() {
  static std::once_flag once;
  static std::shared_ptr<OnnxRuntime> runtime;
  std::call_once(once, [] { runtime = OnnxRuntime::load(onnx_runtime_candidates()); });
  return runtime;
}

}  // namespace vl::platform
