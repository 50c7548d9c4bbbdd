#include "storage/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "storage/imaging.h"

namespace vl::storage {

namespace {

std::atomic<uint64_t> g_temp_counter{0};

Status write_all(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(destination_error_from_errno(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Status replace_file_durably(const std::string& path, std::string_view text, uint32_t mode) {
  return replace_file_durably(path, [text](const PieceWriter& write) { return write(text); }, mode);
}

Status replace_file_durably(const std::string& path, const std::function<Status(const PieceWriter&)>& produce,
                            uint32_t mode) {
  const std::string temp = fmt::format("{}.{}.{}.tmp", path, static_cast<long>(::getpid()), ++g_temp_counter);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fail(destination_error_from_errno(errno));
  Status st = produce([fd](std::string_view piece) { return write_all(fd, piece); });
  if (st && ::fsync(fd) != 0) st = fail(destination_error_from_errno(errno));
  if (::close(fd) != 0 && st) st = fail(destination_error_from_errno(errno));
  if (st && ::rename(temp.c_str(), path.c_str()) != 0) st = fail(destination_error_from_errno(errno));
  if (!st) {
    ::unlink(temp.c_str());
    return st;
  }
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = std::filesystem::path(".");
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail(destination_error_from_errno(errno));
  const int rc = ::fsync(dir);
  const int err = errno;
  ::close(dir);
  if (rc != 0) return fail(destination_error_from_errno(err));
  return {};
}

}  // namespace vl::storage
