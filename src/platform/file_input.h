// A file read in pieces for the JSON reader, so that a large file (a saved session) is never
// held whole in memory.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "domain/error.h"
#include "domain/json/reader.h"
#include "platform/unique_fd.h"

namespace vl::platform {

// Reads a file in pieces of kChunk bytes; a read failure ends the text and is kept.
class FileInput final : public json::Input {
 public:
  static constexpr size_t kChunk = size_t{1} << 20;
  // Opens path read-only; the failure carries the operating system's text.
  [[nodiscard]] static Result<std::unique_ptr<FileInput>> open(const std::string& path);
  FileInput(const FileInput&) = delete;
  FileInput& operator=(const FileInput&) = delete;
  std::string_view next() override;
  // The read failure that ended the text early, if any.
  const Status& status() const { return status_; }

 private:
  explicit FileInput(UniqueFd fd);
  UniqueFd fd_;
  std::vector<char> buffer_;
  Status status_;
};

}  // namespace vl::platform
