#include "platform/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/unique_fd.h"

namespace vl::platform {

namespace {

// The first buffer when the size is unknown or not trusted; it grows towards the cap.
constexpr size_t kFirstReadBytes = size_t{64} * 1024;

DomainError too_large(const std::string& path) {
  DomainError error = error_from_errno(EFBIG, "read", path);
  error.kind = ErrorKind::LimitExceeded;
  return error;
}

}  // namespace

Result<size_t> read_retrying(int fd, void* into, size_t len) {
  for (;;) {
    const ssize_t n = ::read(fd, into, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(error_from_errno(errno, "read", ""));
  }
}

namespace {

int read_flags(const ReadFileOptions& options) {
  return O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (options.follow_links ? 0 : O_NOFOLLOW);
}

// The body shared by both ways of naming the file: fd is open, path names it in errors.
Result<std::vector<uint8_t>> read_opened(const UniqueFd& fd, const std::string& path, size_t cap,
                                         const ReadFileOptions& options) {
  size_t expect = kFirstReadBytes;
  struct stat st{};
  if (options.regular_only) {
    if (::fstat(fd.get(), &st) != 0) return fail(error_from_errno(errno, "open", path));
    if (!S_ISREG(st.st_mode)) {
      return fail(error_from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "open", path));
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size > cap && !options.truncate_at_cap) return fail(too_large(path));
    // One more byte than the size, so that the read finding the end needs no second buffer.
    expect = static_cast<size_t>(std::min<uint64_t>(size, cap)) + 1;
  } else if (options.enough != nullptr) {
    expect = kEnoughFirstReadBytes;
  } else if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    // A small regular file read without the check gets a first buffer of its size (never a
    // larger one than the default): many small files (index records) are read one after
    // another, and each would zero the whole default buffer.
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size < kFirstReadBytes) expect = static_cast<size_t>(size) + 1;
  }
  // One byte past the cap tells a larger file from one that fills it exactly.
  const size_t limit = options.truncate_at_cap ? cap : (cap == SIZE_MAX ? cap : cap + 1);
  std::vector<uint8_t> out(std::min(expect, limit));
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() >= limit) break;
      out.resize(std::min(limit, std::max(out.size() * 2, kFirstReadBytes)));
    }
    const auto n = read_retrying(fd.get(), out.data() + got, out.size() - got);
    if (!n) return fail(error_from_errno(n.error().os_code, "read", path));
    if (*n == 0) break;
    got += *n;
    if (options.enough != nullptr && !options.regular_only && options.enough(std::span(out.data(), got))) break;
  }
  if (got > cap) return fail(too_large(path));
  out.resize(got);
  return out;
}

}  // namespace

Result<std::vector<uint8_t>> read_file_capped(const std::string& path, size_t cap, ReadFileOptions options) {
  UniqueFd fd;
  do {
    fd = UniqueFd(::open(path.c_str(), read_flags(options)));
  } while (!fd.valid() && errno == EINTR);
  if (!fd.valid()) return fail(error_from_errno(errno, "open", path));
  return read_opened(fd, path, cap, options);
}

Result<std::vector<uint8_t>> read_file_capped_in(const UniqueFd& folder, const std::string& name, const std::string& path,
                                                 size_t cap, ReadFileOptions options) {
  if (name.empty() || name.find('/') != std::string::npos) return fail(error_from_errno(EINVAL, "open", path));
  UniqueFd fd;
  do {
    fd = UniqueFd(::openat(folder.get(), name.c_str(), read_flags(options)));
  } while (!fd.valid() && errno == EINTR);
  if (!fd.valid()) return fail(error_from_errno(errno, "open", path));
  return read_opened(fd, path, cap, options);
}

}  // namespace vl::platform
