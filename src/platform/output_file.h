// Writing the files the core makes: created exclusively without following a link, written in
// full (partial writes continue, interrupted ones are retried), flushed, and removed again when
// anything fails, so that no half-written file is left behind under a name. A call that answers
// a Result fails with the I/O error of the error number (kept as os_code) and the operation and
// path as its context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "domain/error.h"
#include "platform/unique_fd.h"

namespace vl::platform {

// A failed write of an output: DestinationInvalid with the operating system's text and number.
DomainError destination_error_from_errno(int err);

// A fault reading the bytes an output is written from (EFAULT on a mapped input, a failed
// read of the input in a copy): SourceReadError with the operating system's text and number.
DomainError source_error_from_errno(int err);

// The same two for a failed call's error: its number's text, keeping where it happened.
DomainError destination_error(const DomainError& failure);
DomainError source_error(const DomainError& failure);

// What write_fully answers when a write accepted nothing (no error number names that case).
inline constexpr int kWriteAcceptedNothing = -1;

// Writes all of bytes at the file's position (or at offset). The failure keeps the error number
// of the write that failed, or kWriteAcceptedNothing, as os_code; *written, when given, receives
// the bytes the file accepted before that.
[[nodiscard]] Status write_fully(int fd, std::span<const uint8_t> bytes, size_t* written = nullptr);
[[nodiscard]] Status write_fully_at(int fd, uint64_t offset, std::span<const uint8_t> bytes);
[[nodiscard]] inline Status write_fully(int fd, std::string_view text, size_t* written = nullptr) {
  return write_fully(fd, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), written);
}

// A failure of write_fully as a failed write of an output: a destination error (a write that
// accepted nothing counts as a full device, ENOSPC), except EFAULT, the bytes themselves
// unreadable, which is a source error. The one text of a failed write.
[[nodiscard]] DomainError output_write_error(const DomainError& failure);

// The same as write_fully with the failure told by output_write_error.
[[nodiscard]] Status write_all(int fd, std::span<const uint8_t> bytes);
[[nodiscard]] Status write_all_at(int fd, uint64_t offset, std::span<const uint8_t> bytes);
// The parts one after another at the file's position, as few writes as the system takes: a
// file written from many short parts gets them in large writes.
[[nodiscard]] Status write_all_gathered(int fd, std::span<const std::span<const uint8_t>> parts);
[[nodiscard]] inline Status write_all(int fd, std::string_view text) {
  return write_all(fd, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Flushes the file to the device (unless `flush` is false) and closes it; the first failure.
// The descriptor is closed in every case.
[[nodiscard]] Status flush_and_close(UniqueFd& fd, bool flush = true);

// Flushes a folder, so that a name just given inside it survives a crash.
[[nodiscard]] Status flush_folder(const std::string& folder);

// Creates a new file exclusively (never replacing a file, never following a link), retried
// while interrupted: inside the open folder `dir` when it is valid, else at path. Write-only
// unless read_write. The error number on failure.
[[nodiscard]] Result<UniqueFd> create_exclusive(const std::string& path, uint32_t mode, bool read_write = false);
[[nodiscard]] Result<UniqueFd> create_exclusive_at(int dir, const std::string& name, uint32_t mode);

// Gives the file system a start on writing [offset, offset + length) of the file to the device,
// so that the flush at the end finds little left to do. Only a hint: nothing is reported.
void start_writeback(int fd, uint64_t offset, uint64_t length);

// Flushes an open file or folder to the device.
[[nodiscard]] Status flush_fd(int fd);

// Opens a folder for the *_at calls below; the error number on failure.
[[nodiscard]] Result<UniqueFd> open_folder(const std::string& path);
// Opens the folder `name` inside `dir`, made first when missing, never following a link.
[[nodiscard]] Result<UniqueFd> open_subfolder(int dir, const std::string& name);
// Moves `from` to `to` inside the folder unless `to` exists (EEXIST then).
[[nodiscard]] Status rename_no_replace(int dir, const std::string& from, const std::string& to);
// Makes the new folder `name` inside `dir` (EEXIST when the name is taken).
[[nodiscard]] Status make_folder_at(int dir, const std::string& name);
// Removes the file `name` inside the folder, if it is there.
void remove_at(int dir, const std::string& name);

// Opens an existing output file to continue writing it: read-write, never following a link,
// never created; the error number on failure.
[[nodiscard]] Result<UniqueFd> open_existing_output(const std::string& path);

// Cuts the file, or extends it with zeros, to length bytes.
[[nodiscard]] Status set_file_length(int fd, uint64_t length);

// Sets an open file's access and modification times to the given second since 1970 (UTC).
[[nodiscard]] Status set_file_times(int fd, int64_t unix_seconds);

// Copies up to length bytes of the file `from`, starting at from_offset, to the file `to` at its
// position, inside the kernel (interrupted copies are retried): the bytes copied, 0 at the end
// of `from`, or the error number (EXDEV and EINVAL, among others, when the two files cannot be
// copied between this way).
[[nodiscard]] Result<size_t> copy_file_range_to(int to, int from, uint64_t from_offset, size_t length);

// A new output file that is removed again unless finish() succeeds.
class OutputFile {
 public:
  [[nodiscard]] static Result<OutputFile> create(const std::string& path, uint32_t mode = 0644);
  OutputFile(OutputFile&& other) noexcept
      : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)), keep_(other.keep_) {}
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { discard(); }

  [[nodiscard]] Status write(std::span<const uint8_t> bytes) { return write_all(fd_.get(), bytes); }
  [[nodiscard]] Status write(std::string_view text) { return write_all(fd_.get(), text); }
  // Flushes and closes the file, which then stays; on failure it is removed.
  [[nodiscard]] Status finish();
  // Closes and removes the file (also what destruction does before finish()).
  void discard();
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  OutputFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  UniqueFd fd_;
  bool keep_ = false;
};

}  // namespace vl::platform
