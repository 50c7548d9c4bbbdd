/*
 * Creates, writes, flushes and renames files and folders through Linux system calls, turning errno
 * values into DomainError results. The lower calls report the failed operation as it is;
 * write_all, write_all_at, write_all_gathered and OutputFile restate it as a fault of the
 * destination, or of the source when the bytes themselves could not be read. Writes carry on after
 * a partial transfer until everything is taken or an error stops them. An OutputFile starts with
 * an exclusive create and removes its path on discard unless finish has flushed and closed it
 * first.
 */
#include "platform/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <limits>
#include <vector>

namespace vl::platform {

DomainError destination_error_from_errno(int err) {
  DomainError error(ErrorKind::DestinationInvalid, os_error_text(err));
  error.os_code = err;
  return error;
}

DomainError source_error_from_errno(int err) {
  DomainError error(ErrorKind::SourceReadError, os_error_text(err));
  error.os_code = err;
  return error;
}

// The text is rebuilt from os_code, so that must hold a real errno; output_write_error replaces
// the kWriteAcceptedNothing marker before a failure gets here.
DomainError destination_error(const DomainError& failure) {
  return failure.retold(ErrorKind::DestinationInvalid, os_error_text(failure.os_code));
}

DomainError source_error(const DomainError& failure) {
  return failure.retold(ErrorKind::SourceReadError, os_error_text(failure.os_code));
}

namespace {

template <class WriteOnce>
Status write_loop(size_t size, size_t* written, WriteOnce&& once) {
  size_t done = 0;
  int err = 0;
  while (done < size) {
    const ssize_t n = once(done);
    if (n < 0) {
      // Interrupted before any byte moved, so done still stands and the same range is tried again.
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    // A zero return for a non-empty request would repeat forever; it ends the loop under its own
    // marker, since errno is not set.
    if (n == 0) {
      err = kWriteAcceptedNothing;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Set on failure too, so the caller learns how many bytes went out before the error.
  if (written != nullptr) *written = done;
  if (err != 0) return fail(error_from_errno(err, "write", ""));
  return {};
}

// With O_EXCL a name already taken, even by a dangling symbolic link, fails with EEXIST, so a
// successful open means the file is new.
constexpr int kCreateFlags = O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

Status write_fully(int fd, std::span<const uint8_t> bytes, size_t* written) {
  return write_loop(bytes.size(), written,
                    [&](size_t done) { return ::write(fd, bytes.data() + done, bytes.size() - done); });
}

// pwrite leaves the descriptor's own position alone; after a short write the next call starts at
// offset + done.
Status write_fully_at(int fd, uint64_t offset, std::span<const uint8_t> bytes) {
  return write_loop(bytes.size(), nullptr, [&](size_t done) {
    return ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
  });
}

DomainError output_write_error(const DomainError& failure) {
  // The bytes handed to the write could not be read: they come from a mapped input that
  // shrank or failed, a fault of the source and not of the destination.
  if (failure.os_code == EFAULT) return source_error(failure);
  if (failure.os_code == kWriteAcceptedNothing) {
    DomainError full = failure.retold(ErrorKind::DestinationInvalid, os_error_text(ENOSPC));
    // The marker is replaced in the code as well as in the text, so callers see an ordinary
    // full-disk errno.
    full.os_code = ENOSPC;
    return full;
  }
  return destination_error(failure);
}

namespace {

[[nodiscard]] Status as_destination_status(Status written) {
  if (written) return {};
  return fail(output_write_error(written.error()));
}

}  // namespace

Status write_all(int fd, std::span<const uint8_t> bytes) { return as_destination_status(write_fully(fd, bytes)); }

Status write_all_at(int fd, uint64_t offset, std::span<const uint8_t> bytes) {
  return as_destination_status(write_fully_at(fd, offset, bytes));
}

Status write_all_gathered(int fd, std::span<const std::span<const uint8_t>> parts) {
  // At most IOV_MAX parts a call; a write that takes only some of them goes on from where it
  // stopped, inside a part when it stopped there.
  std::vector<iovec> batch;
  size_t next = 0;
  size_t into = 0;  // of parts[next], already written
  while (next < parts.size()) {
    batch.clear();
    for (size_t i = next; i < parts.size() && batch.size() < static_cast<size_t>(IOV_MAX); ++i) {
      const size_t skip = i == next ? into : 0;
      // Skips empty parts: a batch of nothing but zero-length pieces would make writev return 0,
      // which is taken below as a failure.
      if (parts[i].size() == skip) continue;
      batch.push_back(iovec{const_cast<uint8_t*>(parts[i].data() + skip), parts[i].size() - skip});
    }
    // Only empty parts were left, so everything is written.
    if (batch.empty()) break;
    ssize_t n = ::writev(fd, batch.data(), static_cast<int>(batch.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      DomainError failure = error_from_errno(n < 0 ? errno : kWriteAcceptedNothing, "write", "");
      return as_destination_status(std::unexpected(std::move(failure)));
    }
    // Past the parts the write took whole.
    auto left = static_cast<size_t>(n);
    // With parts of 4, 0 and 6 bytes and a write of 7, the first part leaves 3, the empty one is
    // passed, and into becomes 3 within the last. The next batch then starts with its remaining 3
    // bytes.
    while (next < parts.size() && left >= parts[next].size() - into) {
      left -= parts[next].size() - into;
      ++next;
      into = 0;
    }
    into += left;
  }
  return {};
}

// The descriptor is given up whatever the outcome, so fd is empty on return and must not be used
// again.
Status flush_and_close(UniqueFd& fd, bool flush) {
  int err = 0;
  const char* operation = "flush";
  if (flush && ::fsync(fd.get()) != 0) err = errno;
  // Closes even after a failed flush, and reports the flush error in preference to a close error.
  // release() comes first so that UniqueFd does not close the same number a second time.
  if (::close(fd.release()) != 0 && err == 0) {
    err = errno;
    operation = "close";
  }
  if (err != 0) return fail(error_from_errno(err, operation, ""));
  return {};
}

// Syncing the folder makes its entries durable, such as a new or renamed file; syncing the file
// alone does not promise that.
Status flush_folder(const std::string& folder) {
  VL_TRY(const UniqueFd dir, open_folder(folder));
  if (::fsync(dir.get()) != 0) return fail(error_from_errno(errno, "flush", folder));
  return {};
}

Result<UniqueFd> create_exclusive(const std::string& path, uint32_t mode, bool read_write) {
  const int access = read_write ? O_RDWR : O_WRONLY;
  int fd;
  do {
    fd = ::open(path.c_str(), access | kCreateFlags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(error_from_errno(errno, "create", path));
  return UniqueFd(fd);
}

Result<UniqueFd> create_exclusive_at(int dir, const std::string& name, uint32_t mode) {
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), O_WRONLY | kCreateFlags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(error_from_errno(errno, "create", name));
  return UniqueFd(fd);
}

// Only starts the writing of dirty pages and ignores failure. It gives no durability, so a flush
// is still needed.
void start_writeback(int fd, uint64_t offset, uint64_t length) {
  (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

Status flush_fd(int fd) {
  if (::fsync(fd) != 0) return fail(error_from_errno(errno, "flush", ""));
  return {};
}

Result<UniqueFd> open_folder(const std::string& path) {
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(error_from_errno(errno, "open", path));
  return dir;
}

Result<UniqueFd> open_subfolder(int dir, const std::string& name) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // Opened first, made only when missing: a make, even of a folder that is there, takes the
  // parent folder for itself, and the writers of many files into one folder queued on their
  // common parents for it, once per file.
  UniqueFd next(::openat(dir, name.c_str(), kFlags));
  if (next.valid()) return next;
  if (errno != ENOENT) return fail(error_from_errno(errno, "open", name));
  // EEXIST means another writer made the folder between the open and this call, which serves just
  // as well.
  if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return fail(error_from_errno(errno, "mkdir", name));
  // The same flags apply again, so a symbolic link or plain file that took the name is refused.
  next = UniqueFd(::openat(dir, name.c_str(), kFlags));
  if (!next.valid()) return fail(error_from_errno(errno, "open", name));
  return next;
}

// renameat2 where the file system has it, else a hard link and an unlink (both refuse an
// existing name).
Status rename_no_replace(int dir, const std::string& from, const std::string& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // These errors say the no-replace rename is not available here; others, such as EEXIST for a
  // taken name, are final.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return fail(error_from_errno(errno, "rename", from));
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return fail(error_from_errno(errno, "link", from));
  ::unlinkat(dir, from.c_str(), 0);
  return {};
}

// Unlike open_subfolder, a folder that already exists is an error here.
Status make_folder_at(int dir, const std::string& name) {
  if (::mkdirat(dir, name.c_str(), 0777) != 0) return fail(error_from_errno(errno, "mkdir", name));
  return {};
}

void remove_at(int dir, const std::string& name) { ::unlinkat(dir, name.c_str(), 0); }

// Neither creates nor truncates: the file must exist and its content is kept.
Result<UniqueFd> open_existing_output(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(error_from_errno(errno, "open", path));
  return UniqueFd(fd);
}

Status set_file_length(int fd, uint64_t length) {
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) return fail(error_from_errno(errno, "truncate", ""));
  return {};
}

// Sets both access and modification time; a later write would move the modification time again.
Status set_file_times(int fd, int64_t unix_seconds) {
  const timespec when{static_cast<time_t>(unix_seconds), 0};
  const timespec times[2] = {when, when};
  if (::futimens(fd, times) != 0) return fail(error_from_errno(errno, "set times", ""));
  return {};
}

// Makes one copy and may move fewer bytes than length, with 0 at the source's end, so the caller
// loops. Writing goes on from the position of to and advances it, while the position of from stays
// put.
Result<size_t> copy_file_range_to(int to, int from, uint64_t from_offset, size_t length) {
  // A larger offset would turn negative in the cast to off_t.
  if (from_offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return fail(error_from_errno(EINVAL, "copy", ""));
  for (;;) {
    auto at = static_cast<off_t>(from_offset);
    const ssize_t n = ::copy_file_range(from, &at, to, nullptr, length, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(error_from_errno(errno, "copy", ""));
  }
}

Result<OutputFile> OutputFile::create(const std::string& path, uint32_t mode) {
  auto fd = create_exclusive(path, mode);
  if (!fd) return fail(destination_error(fd.error()));
  return OutputFile(path, std::move(*fd));
}

Status OutputFile::finish() {
  if (auto closed = flush_and_close(fd_); !closed) {
    // The descriptor is already released by now, so this only unlinks the incomplete file.
    discard();
    return fail(destination_error(closed.error()));
  }
  // From here on discard does nothing and the file stays.
  keep_ = true;
  return {};
}

// Can be called repeatedly: the path is cleared after the first removal.
void OutputFile::discard() {
  if (keep_ || path_.empty()) return;
  fd_.reset();
  ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace vl::platform
