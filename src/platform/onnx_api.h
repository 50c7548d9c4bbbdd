#pragma once

// The few entry points of ONNX Runtime's C interface that the content classifier uses,
// declared here from the runtime's documented ABI: the library exports one function that
// returns a small base table, and the base table hands out a versioned table of function
// pointers. Each entry keeps its place in that table for good once a version has shipped
// it, so the entries are reached by their slot number.

#include <cstddef>
#include <cstdint>

namespace vl::platform::ort {

struct Env;
struct Status;
struct SessionOptions;
struct Session;
struct MemoryInfo;
struct Value;
struct RunOptions;
struct TensorTypeAndShapeInfo;

// The table version this program asks for; a library that cannot hand it out is refused.
inline constexpr uint32_t kApiVersion = 16;

// The exported entry point: "OrtGetApiBase".
inline constexpr const char* kGetApiBaseSymbol = "OrtGetApiBase";

struct ApiBase {
  const void* (*get_api)(uint32_t version);
  const char* (*get_version_string)();
};
using GetApiBaseFn = const ApiBase* (*)();

enum class LoggingLevel : int { Verbose = 0, Info = 1, Warning = 2, Error = 3, Fatal = 4 };
enum class AllocatorType : int { Device = 0, Arena = 1 };
enum class MemType : int { Default = 0 };
enum class ElementType : int { Float = 1 };
enum class ExecutionMode : int { Sequential = 0, Parallel = 1 };
enum class GraphOptimizationLevel : int { DisableAll = 0, Basic = 1, Extended = 2, All = 99 };

// Slot numbers in the function table (each slot holds one function pointer).
enum Slot : size_t {
  kGetErrorMessage = 2,
  kCreateEnv = 3,
  kCreateSessionFromArray = 8,
  kRun = 9,
  kCreateSessionOptions = 10,
  kSetSessionExecutionMode = 13,
  kSetSessionGraphOptimizationLevel = 23,
  kSetIntraOpNumThreads = 24,
  kSetInterOpNumThreads = 25,
  kCreateTensorWithDataAsOrtValue = 49,
  kGetTensorMutableData = 51,
  kGetTensorShapeElementCount = 64,
  kGetTensorTypeAndShape = 65,
  kCreateCpuMemoryInfo = 69,
  kReleaseEnv = 92,
  kReleaseStatus = 93,
  kReleaseMemoryInfo = 94,
  kReleaseSession = 95,
  kReleaseValue = 96,
  kReleaseTensorTypeAndShapeInfo = 99,
  kReleaseSessionOptions = 100,
  kAddSessionConfigEntry = 130,
};

// The signature of each slot used.
using GetErrorMessageFn = const char* (*)(const Status*);
using CreateEnvFn = Status* (*)(LoggingLevel, const char* log_id, Env** out);
using CreateSessionFromArrayFn = Status* (*)(const Env*, const void* model, size_t model_len, const SessionOptions*,
                                             Session** out);
using RunFn = Status* (*)(Session*, const RunOptions*, const char* const* input_names, const Value* const* inputs,
                          size_t input_count, const char* const* output_names, size_t output_count, Value** outputs);
using CreateSessionOptionsFn = Status* (*)(SessionOptions** out);
using SetSessionExecutionModeFn = Status* (*)(SessionOptions*, ExecutionMode);
using SetSessionGraphOptimizationLevelFn = Status* (*)(SessionOptions*, GraphOptimizationLevel);
using SetThreadCountFn = Status* (*)(SessionOptions*, int);
using CreateTensorWithDataFn = Status* (*)(const MemoryInfo*, void* data, size_t data_len, const int64_t* shape,
                                           size_t shape_len, ElementType, Value** out);
using GetTensorMutableDataFn = Status* (*)(Value*, void** out);
using GetTensorShapeElementCountFn = Status* (*)(const TensorTypeAndShapeInfo*, size_t* out);
using GetTensorTypeAndShapeFn = Status* (*)(const Value*, TensorTypeAndShapeInfo** out);
using CreateCpuMemoryInfoFn = Status* (*)(AllocatorType, MemType, MemoryInfo** out);
using ReleaseEnvFn = void (*)(Env*);
using ReleaseStatusFn = void (*)(Status*);
using ReleaseMemoryInfoFn = void (*)(MemoryInfo*);
using ReleaseSessionFn = void (*)(Session*);
using ReleaseValueFn = void (*)(Value*);
using ReleaseTensorTypeAndShapeInfoFn = void (*)(TensorTypeAndShapeInfo*);
using ReleaseSessionOptionsFn = void (*)(SessionOptions*);
using AddSessionConfigEntryFn = Status* (*)(SessionOptions*, const char* key, const char* value);

}  // namespace vl::platform::ort
