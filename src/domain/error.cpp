/*
 * Turns error values into text and sorts operating system error numbers into the shared IoCategory
 * values. Two switches map errno and Windows codes to a category; error_from_io then makes a
 * DomainError from a failure that carries such a category, and format_domain_error renders a
 * DomainError as one line. The text tables are indexed by the enumerators' numeric values, so
 * their order has to follow the enums. The last two functions give cancellation a single form of
 * error.
 */
#include "domain/error.h"

#include <cstring>

#include <array>
#include <cerrno>

namespace vl {

namespace {
// An entry's position is the ErrorKind value. Too many entries fail to compile, but too few leave
// empty names at the end without any message, so a new kind needs its entry here and in kKindCodes
// at the same position.
constexpr std::array<std::string_view, kErrorKindCount> kKindNames = {
    "TargetAccessDenied",    "TargetUnstable",        "SourceReadError",
    "DestinationSamePhysicalDisk", "DestinationSameVolume", "DestinationInvalid",
    "UnsupportedFilesystem", "EngineUnavailable",     "OutputValidationFailed",
    "CancelledByUser",       "NotSupported",          "InvalidData",
    "LimitExceeded",         "Internal",
};
constexpr std::array<std::string_view, kErrorKindCount> kKindCodes = {
    "TARGET_ACCESS_DENIED",   "TARGET_UNSTABLE",         "SOURCE_READ_ERROR",
    "DESTINATION_SAME_PHYSICAL_DISK", "DESTINATION_SAME_VOLUME", "DESTINATION_INVALID",
    "UNSUPPORTED_FILESYSTEM", "ENGINE_UNAVAILABLE",      "OUTPUT_VALIDATION_FAILED",
    "CANCELLED_BY_USER",      "NOT_SUPPORTED",           "INVALID_DATA",
    "LIMIT_EXCEEDED",         "INTERNAL",
};

// Indexed by IoCategory, so inserting a category in the middle of the enum means inserting its
// text at the same place here.
constexpr std::array<std::string_view, 42> kCategoryTexts = {
    "entity not found",
    "permission denied",
    "connection refused",
    "connection reset",
    "host unreachable",
    "network unreachable",
    "connection aborted",
    "not connected",
    "address in use",
    "address not available",
    "network down",
    "broken pipe",
    "entity already exists",
    "operation would block",
    "not a directory",
    "is a directory",
    "directory not empty",
    "read-only filesystem or storage medium",
    "filesystem loop or indirection limit (e.g. symlink loop)",
    "stale network file handle",
    "invalid input parameter",
    "invalid data",
    "timed out",
    "write zero",
    "no storage space",
    "seek on unseekable file",
    "quota exceeded",
    "file too large",
    "resource busy",
    "executable file busy",
    "deadlock",
    "cross-device link or rename",
    "too many links",
    "invalid filename",
    "argument list too long",
    "operation interrupted",
    "unsupported",
    "unexpected end of file",
    "out of memory",
    "in progress",
    "other error",
    "uncategorized error",
};
// Ties the table's size to the enum, which works as long as Uncategorized stays the last
// enumerator: its value 41 plus 1 is 42. It checks the size alone, not the order or whether a text
// was left out.
static_assert(kCategoryTexts.size() == static_cast<size_t>(IoCategory::Uncategorized) + 1);
}  // namespace

// at throws std::out_of_range for a value outside the enum, where plain indexing would read past
// the table.
std::string_view error_kind_name(ErrorKind kind) { return kKindNames.at(static_cast<size_t>(kind)); }
std::string_view error_kind_code(ErrorKind kind) { return kKindCodes.at(static_cast<size_t>(kind)); }

// Joins the entries in their stored order, leaving out the quotes where there is no path: open
// with path /mnt/a followed by read without one gives "open '/mnt/a'; read". No context gives an
// empty string.
std::string describe_error_context(const DomainError& error) {
  std::string out;
  for (const auto& c : error.context) {
    if (!out.empty()) out += "; ";
    out += c.operation;
    if (!c.path.empty()) {
      out += " '";
      out += c.path;
      out += '\'';
    }
  }
  return out;
}

// Gives "Kind: message", with the context in brackets if there is one, as in "SourceReadError:
// timed out (open '/mnt/a')". The emptiness test keeps a bare " ()" from being added.
std::string format_domain_error(const DomainError& error) {
  std::string out(error_kind_name(error.kind));
  out += ": ";
  out += error.message;
  if (!error.context.empty()) {
    out += " (";
    out += describe_error_context(error);
    out += ')';
  }
  return out;
}

// The text from strerror is copied into a string at once, since a later call may overwrite its
// buffer. The number is added because the wording varies with platform and locale.
std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::string_view io_category_description(IoCategory category) {
  return kCategoryTexts.at(static_cast<size_t>(category));
}

// Uses the macro names because errno numbers differ between systems. Codes without a case, EIO
// among them, come out as Uncategorized, so the caller needs the original number to tell them
// apart.
IoCategory io_category_from_errno(int err) {
  switch (err) {
    case E2BIG: return IoCategory::ArgumentListTooLong;
    case EADDRINUSE: return IoCategory::AddrInUse;
    case EADDRNOTAVAIL: return IoCategory::AddrNotAvailable;
    case EBUSY: return IoCategory::ResourceBusy;
    case ECONNABORTED: return IoCategory::ConnectionAborted;
    case ECONNREFUSED: return IoCategory::ConnectionRefused;
    case ECONNRESET: return IoCategory::ConnectionReset;
    case EDEADLK: return IoCategory::Deadlock;
    case EDQUOT: return IoCategory::FilesystemQuotaExceeded;
    case EEXIST: return IoCategory::AlreadyExists;
    case EFBIG: return IoCategory::FileTooLarge;
    case EHOSTUNREACH: return IoCategory::HostUnreachable;
    case EINTR: return IoCategory::Interrupted;
    case EINVAL: return IoCategory::InvalidInput;
    case EISDIR: return IoCategory::IsADirectory;
    case ELOOP: return IoCategory::FilesystemLoop;
    case ENOENT: return IoCategory::NotFound;
    case ENOMEM: return IoCategory::OutOfMemory;
    case ENOSPC: return IoCategory::StorageFull;
    case ENOSYS: return IoCategory::Unsupported;
    case EMLINK: return IoCategory::TooManyLinks;
    case ENAMETOOLONG: return IoCategory::InvalidFilename;
    case ENETDOWN: return IoCategory::NetworkDown;
    case ENETUNREACH: return IoCategory::NetworkUnreachable;
    case ENOTCONN: return IoCategory::NotConnected;
    case ENOTDIR: return IoCategory::NotADirectory;
    case ENOTEMPTY: return IoCategory::DirectoryNotEmpty;
    case EPIPE: return IoCategory::BrokenPipe;
    case EROFS: return IoCategory::ReadOnlyFilesystem;
    case ESPIPE: return IoCategory::NotSeekable;
    case ESTALE: return IoCategory::StaleNetworkFileHandle;
    case ETIMEDOUT: return IoCategory::TimedOut;
    case ETXTBSY: return IoCategory::ExecutableFileBusy;
    case EXDEV: return IoCategory::CrossesDevices;
    case EACCES:
    case EPERM: return IoCategory::PermissionDenied;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so this case covers both, and a second
    // label for it would not compile there.
    case EAGAIN: return IoCategory::WouldBlock;
    case EINPROGRESS: return IoCategory::InProgress;
    default: return IoCategory::Uncategorized;
  }
}

// Takes plain Win32 and Winsock numbers, which share one range without clashing: 5 and 10013 both
// mean PermissionDenied. The literals let it build without Windows headers. An HRESULT that wraps
// a code, such as 0x80070005, is not unwrapped and falls to Uncategorized.
IoCategory io_category_from_windows_code(uint32_t code) {
  switch (code) {
    case 2: case 3: case 15: case 53: case 67: return IoCategory::NotFound;
    case 5: case 10013: return IoCategory::PermissionDenied;
    case 8: case 14: return IoCategory::OutOfMemory;
    case 17: return IoCategory::CrossesDevices;
    case 19: return IoCategory::ReadOnlyFilesystem;
    case 39: case 112: return IoCategory::StorageFull;
    case 80: case 183: return IoCategory::AlreadyExists;
    case 87: case 10022: return IoCategory::InvalidInput;
    case 109: case 232: case 10058: return IoCategory::BrokenPipe;
    case 120: return IoCategory::Unsupported;
    case 121: case 258: case 594: case 995: case 1053: case 1121: case 1460: case 5910:
    case 7012: case 7040: case 8014: case 8226: case 9705: case 10060: case 13805:
    case 15402: case 15403: return IoCategory::TimedOut;
    case 123: case 161: case 206: return IoCategory::InvalidFilename;
    case 132: return IoCategory::NotSeekable;
    case 145: return IoCategory::DirectoryNotEmpty;
    case 170: return IoCategory::ResourceBusy;
    case 223: return IoCategory::FileTooLarge;
    case 267: return IoCategory::NotADirectory;
    case 336: return IoCategory::IsADirectory;
    case 1131: return IoCategory::Deadlock;
    case 1142: return IoCategory::TooManyLinks;
    case 1231: case 10051: return IoCategory::NetworkUnreachable;
    case 1232: case 10065: return IoCategory::HostUnreachable;
    case 1295: case 10069: return IoCategory::FilesystemQuotaExceeded;
    case 1921: return IoCategory::FilesystemLoop;
    case 10035: return IoCategory::WouldBlock;
    case 10048: return IoCategory::AddrInUse;
    case 10049: return IoCategory::AddrNotAvailable;
    case 10050: return IoCategory::NetworkDown;
    case 10053: return IoCategory::ConnectionAborted;
    case 10054: return IoCategory::ConnectionReset;
    case 10057: return IoCategory::NotConnected;
    case 10061: return IoCategory::ConnectionRefused;
    default: return IoCategory::Uncategorized;
  }
}

// Only PermissionDenied becomes TargetAccessDenied; every other category, NotFound included,
// counts as SourceReadError. The message is the fixed category text, so the system's own number
// survives just in os_code. EACCES, once sorted as PermissionDenied, gives TargetAccessDenied with
// "permission denied".
DomainError error_from_io(const IoFailure& failure) {
  ErrorKind kind = failure.category == IoCategory::PermissionDenied ? ErrorKind::TargetAccessDenied
                                                                    : ErrorKind::SourceReadError;
  DomainError error(kind, std::string(io_category_description(failure.category)));
  error.os_code = failure.os_code;
  return error;
}

// Building the error in one place gives callers the same kind and message for a cancellation,
// whichever step notices it.
DomainError cancelled_error() { return DomainError(ErrorKind::CancelledByUser, "operation cancelled"); }

// Looks at the flag once and does not wait, so long work has to call it repeatedly; a cancel
// raised just after the look is seen at the next call. The empty return value means carry on.
Status check_cancelled(const CancelFlag& flag) {
  if (flag.is_cancelled()) return fail(cancelled_error());
  return {};
}

}  // namespace vl
