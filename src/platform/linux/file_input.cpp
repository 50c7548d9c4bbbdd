/*
 * Reads a file front to back in chunks, refilling one buffer on each call to next.
 */
#include "platform/file_input.h"

#include <cerrno>

#include "platform/file_system.h"
#include "platform/read_file.h"

namespace vl::platform {

Result<std::unique_ptr<FileInput>> FileInput::open(const std::string& path) {
  VL_TRY(UniqueFd fd, open_read_only(path));
  return std::unique_ptr<FileInput>(new FileInput(std::move(fd)));
}

FileInput::FileInput(UniqueFd fd) : fd_(std::move(fd)), buffer_(kChunk) {}

// The view points into buffer_, so the next call overwrites it. An empty view means the end or a
// failure; status_ tells which, and a failure is final.
std::string_view FileInput::next() {
  if (!status_) return {};
  const auto n = read_retrying(fd_.get(), buffer_.data(), buffer_.size());
  if (!n) {
    status_ = fail(std::move(n.error()));
    return {};
  }
  return std::string_view(buffer_.data(), *n);
}

}  // namespace vl::platform
