// The disk-image fixtures made by tests/fixtures/make_source_images.sh, built once per build
// tree.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "domain/block_source.h"
#include "domain/sha256.h"
#include "support/fixtures.h"

namespace vl::test {

// The fixture folder, or absent when a tool (qemu-img, ewfacquire, ewfexport) is missing.
inline std::optional<std::filesystem::path> source_fixtures() {
  auto dir = fixture_folder("make_source_images.sh", "source_images");
  return dir ? std::optional(*dir) : std::nullopt;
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
