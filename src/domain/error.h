// The one error value of the core, its kinds and codes, and the shared cancellation flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vl {

enum class ErrorKind : uint8_t {
  TargetAccessDenied,
  TargetUnstable,
  SourceReadError,
  DestinationSamePhysicalDisk,
  DestinationSameVolume,
  DestinationInvalid,
  UnsupportedFilesystem,
  EngineUnavailable,
  OutputValidationFailed,
  CancelledByUser,
  NotSupported,
  InvalidData,
  LimitExceeded,
  Internal,
};

inline constexpr size_t kErrorKindCount = 14;

// "SourceReadError"
std::string_view error_kind_name(ErrorKind kind);
// "SOURCE_READ_ERROR"
std::string_view error_kind_code(ErrorKind kind);

// Where an error happened: the operation that failed and the path it was given.
struct ErrorContext {
  std::string operation;  // "open", "stat", "read", "rename", ...
  std::string path;

  friend bool operator==(const ErrorContext&, const ErrorContext&) = default;
};

struct DomainError {
  std::string message;
  ErrorKind kind = ErrorKind::Internal;
  // Where it happened, innermost first. Shown beside the message (logs, the support bundle,
  // the page's details), never in it: the message keeps its exact text.
  std::vector<ErrorContext> context;
  // The operating system's error number when a system call failed (0 otherwise), so that a
  // caller can tell one failure from another without reading the message.
  int os_code = 0;

  DomainError() = default;
  DomainError(ErrorKind k, std::string msg) : message(std::move(msg)), kind(k) {}

  // Adds where it happened; the message stays as it is.
  DomainError& with_context(std::string operation, std::string path) & {
    context.push_back({std::move(operation), std::move(path)});
    return *this;
  }
  DomainError&& with_context(std::string operation, std::string path) && {
    context.push_back({std::move(operation), std::move(path)});
    return std::move(*this);
  }

  // The same failure told another way: its own kind and message, keeping where it happened
  // and the error number.
  DomainError retold(ErrorKind k, std::string msg) const {
    DomainError e(k, std::move(msg));
    e.context = context;
    e.os_code = os_code;
    return e;
  }

  // The operation of the innermost context ("open", "read", ...); empty without one.
  std::string_view operation() const {
    return context.empty() ? std::string_view() : std::string_view(context.front().operation);
  }

  // The same error: kind and message. Where it happened is detail for people.
  friend bool operator==(const DomainError& a, const DomainError& b) {
    return a.kind == b.kind && a.message == b.message;
  }
};

template <typename T>
using Result = std::expected<T, DomainError>;
using Status = std::expected<void, DomainError>;

inline std::unexpected<DomainError> fail(ErrorKind kind, std::string message) {
  return std::unexpected<DomainError>(DomainError(kind, std::move(message)));
}
inline std::unexpected<DomainError> fail(DomainError error) {
  return std::unexpected<DomainError>(std::move(error));
}

// "Kind: message", then where it happened: "Kind: message (open '/a/b.jpg')".
std::string format_domain_error(const DomainError& error);
// Where it happened, as format_domain_error writes it: "open '/a/b.jpg'; read '/a'"; empty
// without a context.
std::string describe_error_context(const DomainError& error);

// VL_TRY(decl, expr): evaluates expr (a std::expected) once; on an error returns it from the
// enclosing function as std::unexpected, else declares decl from the moved value. The error
// must convert to the enclosing function's error type.
// One VL_TRY per source line.
//   VL_TRY(auto boot, parse_boot_sector(bytes));
#define VL_TRY(decl, expr)                                                  \
  auto VL_TRY_NAME_(vl_try_, __LINE__) = (expr);                            \
  if (!VL_TRY_NAME_(vl_try_, __LINE__).has_value())                         \
    return std::unexpected(std::move(VL_TRY_NAME_(vl_try_, __LINE__)).error()); \
  decl = std::move(VL_TRY_NAME_(vl_try_, __LINE__)).value()
// VL_TRY_STATUS(expr): the same for a step whose value is not wanted (usually a Status):
// evaluates expr once and returns its error from the enclosing function.
//   VL_TRY_STATUS(read_exact_at(file, 0, header));
#define VL_TRY_STATUS(expr)                                                     \
  do {                                                                          \
    if (auto VL_TRY_NAME_(vl_try_, __LINE__) = (expr);                          \
        !VL_TRY_NAME_(vl_try_, __LINE__).has_value())                           \
      return std::unexpected(std::move(VL_TRY_NAME_(vl_try_, __LINE__)).error()); \
  } while (false)
#define VL_TRY_NAME_(a, b) VL_TRY_NAME_JOIN_(a, b)
#define VL_TRY_NAME_JOIN_(a, b) a##b

// The standard I/O error categories, in the platform's order; each has a short
// lower-case description that becomes the message of an I/O failure.
enum class IoCategory : uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  FilesystemQuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  InProgress,
  Other,
  Uncategorized,
};

std::string_view io_category_description(IoCategory category);
IoCategory io_category_from_errno(int err);
IoCategory io_category_from_windows_code(uint32_t code);

// An operating-system I/O failure: its category, and the raw code when there was one.
struct IoFailure {
  IoCategory category = IoCategory::Uncategorized;
  int os_code = 0;

  static IoFailure from_errno(int err) { return IoFailure{io_category_from_errno(err), err}; }
  static IoFailure from_windows(uint32_t code) {
    return IoFailure{io_category_from_windows_code(code), static_cast<int>(code)};
  }
  static IoFailure of(IoCategory category) { return IoFailure{category, 0}; }
};

// The category's description becomes the message; "permission denied" maps to
// TargetAccessDenied, everything else to SourceReadError. The raw code is kept as os_code.
DomainError error_from_io(const IoFailure& failure);
inline DomainError error_from_errno(int err) { return error_from_io(IoFailure::from_errno(err)); }
// The same, with the operation that failed and its path as the error's context.
inline DomainError error_from_errno(int err, std::string operation, std::string path) {
  return error_from_errno(err).with_context(std::move(operation), std::move(path));
}

// The system's text of an error number and the number: "No such file or directory (os error 2)".
// The one place that form is written.
std::string os_error_text(int err);

// A shared flag per job; every copy refers to the same state. Never cleared once set. A wait
// that must end on a cancel waits with token() (a std::condition_variable_any's wait with a
// stop token, a std::stop_callback), which setting the flag wakes.
class CancelFlag {
 public:
  CancelFlag() = default;
  void cancel() const { source_.request_stop(); }
  bool is_cancelled() const { return source_.stop_requested(); }
  std::stop_token token() const { return source_.get_token(); }

 private:
  // Copies share one state; setting it is not a change of the flag's value as callers see it.
  mutable std::stop_source source_;
};

inline CancelFlag new_cancel_flag() { return CancelFlag(); }

DomainError cancelled_error();
[[nodiscard]] Status check_cancelled(const CancelFlag& flag);

// (engine id, the error that ended that engine's run)
using EngineFailure = std::pair<std::string, DomainError>;

}  // namespace vl
