// The disk-image fixtures made by tests/fixtures/make_source_images.sh, built once per build
// tree (under a file lock, as ctest may run several test processes at once).
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>


#include "domain/block_source.h"
#include "domain/sha256.h"

namespace vl::test {

// The fixture folder, or absent when a tool (qemu-img, ewfacquire, ewfexport) is missing.
inline std::optional<std::filesystem::path> source_fixtures() {
  const std::filesystem::path out = std::filesystem::path(VL_BINARY_DIR) / "fixtures" / "source_images";
  std::filesystem::create_directories(out.parent_path());
  const std::string lock_path = out.string() + ".lock";
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  const std::string cmd =
      "sh '" VL_SOURCE_DIR "/tests/fixtures/make_source_images.sh' '" + out.string() + "' >/dev/null 2>&1";
  const int rc = std::system(cmd.c_str());
  if (lock >= 0) ::close(lock);
  if (rc != 0) return std::nullopt;
  return out;
}

inline std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Every byte of a source, read in uneven pieces so that reads cross block boundaries.
inline std::vector<uint8_t> read_all(const BlockSource& source, size_t piece = 300'001) {
  std::vector<uint8_t> out(source.len());
  uint64_t at = 0;
  while (at < out.size()) {
    const size_t want = std::min<uint64_t>(piece, out.size() - at);
    auto got = source.read_at(at, std::span(out).subspan(at, want));
    if (!got || *got == 0) return {};
    at += *got;
  }
  return out;
}

}  // namespace vl::test
