// Handing bytes to an outside tool and taking its output back: bytes held as an anonymous
// file in memory, which the tool opens by path while the object lives (nothing touches a
// disk), and a private scratch folder for what the tool writes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "domain/error.h"
#include "platform/unique_fd.h"

namespace vl::platform {

class MemoryFile {
 public:
  // The path another process of this user opens the bytes by.
  const std::string& path() const { return path_; }

 private:
  friend Result<MemoryFile> memory_file(std::span<const uint8_t> bytes);
  UniqueFd fd_;
  std::string path_;
};

// A sealed, read-only anonymous file holding bytes. Internal with the system's text on failure.
[[nodiscard]] Result<MemoryFile> memory_file(std::span<const uint8_t> bytes);

// A new private folder (mode 0700) under the system's temporary folder for what an outside
// tool writes; it and the files in it are removed when this object goes.
class ScratchFolder {
 public:
  ScratchFolder() = default;
  ScratchFolder(ScratchFolder&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}
  ScratchFolder& operator=(ScratchFolder&&) = delete;
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder();
  const std::string& path() const { return path_; }

 private:
  friend Result<ScratchFolder> scratch_folder();
  std::string path_;
};
[[nodiscard]] Result<ScratchFolder> scratch_folder();

}  // namespace vl::platform
