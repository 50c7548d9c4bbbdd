#include "reporting/output.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <filesystem>

#include "app/jobs.h"
#include "app/sources.h"
#include "domain/text.h"
#include "platform/output_file.h"
#include "safety/output.h"

namespace vl::reporting {
namespace {

std::string_view io_kind_text(int code) {
  switch (code) {
    case ENOENT: return "entity not found";
    case EACCES:
    case EPERM: return "permission denied";
    case ENOSPC:
    case EDQUOT: return "no storage space";
    case EEXIST: return "entity already exists";
    case EROFS: return "read-only filesystem or storage medium";
    case EINTR: return "operation interrupted";
    case EISDIR: return "is a directory";
    case ENOTDIR: return "not a directory";
    case EFBIG: return "file too large";
    case ENAMETOOLONG: return "filename too long";
    case EINVAL: return "invalid input parameter";
    case ENOMEM: return "out of memory";
    case EIO: return "uncategorized error";
    default: return "other error";
  }
}

// Marks the "write zero" failure, which no errno names.
class WriteZeroCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "vl-write"; }
  std::string message(int) const override { return "write zero"; }
};

const WriteZeroCategory& write_zero_category() {
  static const WriteZeroCategory category;
  return category;
}

}  // namespace

std::error_code write_zero_error() { return {1, write_zero_category()}; }

DomainError io_error_to_destination_error(std::error_code error) {
  if (error.category() == write_zero_category()) return {ErrorKind::DestinationInvalid, "write zero"};
  return {ErrorKind::DestinationInvalid, std::string(io_kind_text(error.value()))};
}

std::string path_to_text(std::string_view path) { return utf8_lossy(path); }

std::string trim_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

std::string destination_folder(std::string_view dest_path) {
  const std::filesystem::path parent = std::filesystem::path(std::string(dest_path)).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

std::string destination_name(std::string_view dest_path) {
  return std::filesystem::path(std::string(dest_path)).filename().string();
}

std::error_code write_all(int fd, std::string_view bytes) {
  const Status written = platform::write_fully(fd, bytes);
  if (written) return {};
  const int err = written.error().os_code;
  if (err == platform::kWriteAcceptedNothing) return write_zero_error();
  return {err, std::generic_category()};
}

Result<std::string> write_new_document(const std::string& folder, const std::string& name, std::string_view bytes,
                                       bool flush) {
  VL_TRY(auto out, safety::PendingOutput::create(folder, name));
  if (const std::error_code error = write_all(out.fd(), bytes)) return std::unexpected(io_error_to_destination_error(error));
  return out.commit(flush);
}

}  // namespace vl::reporting
