// Helpers of the NTFS tests: the committed fixture images, scans that collect their
// candidates, the bytes a candidate stands for, and The Sleuth Kit as an oracle.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "domain/block_source.h"
#include "fs/driver.h"
#include "support/fixtures.h"
#include "support/memory_source.h"
#include "support/scan_run.h"

namespace vl::test {

// The bytes of tests/fixtures/ntfs/<name>.gz, decompressed once per process.
inline const std::vector<uint8_t>& ntfs_fixture(const std::string& name) {
  static std::map<std::string, std::vector<uint8_t>> cache;
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  std::vector<uint8_t> out;
  const std::string path = (source_tree() / "tests/fixtures/ntfs" / (name + ".gz")).string();
  gzFile f = gzopen(path.c_str(), "rb");
  if (f != nullptr) {
    std::array<uint8_t, 65536> buf{};
    int n = 0;
    while ((n = gzread(f, buf.data(), buf.size())) > 0) out.insert(out.end(), buf.begin(), buf.begin() + n);
    gzclose(f);
  }
  return cache.emplace(name, std::move(out)).first->second;
}

// The fixture written out as a plain file in the build tree (for the oracle tools).
inline std::string ntfs_fixture_file(const std::string& name) {
  const std::string dir = (build_tree() / "fixtures/ntfs").string();
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/" + name;
  const auto& bytes = ntfs_fixture(name);
  if (!std::filesystem::exists(path) || std::filesystem::file_size(path) != bytes.size()) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
  }
  return path;
}

// The bytes a candidate stands for: its inline data, or its extents (sparse ones as zeros).
inline std::vector<uint8_t> candidate_bytes(const RecoveryCandidate& c, const BlockSource& source) {
  if (c.inline_data) return *c.inline_data;
  std::vector<uint8_t> out;
  for (const auto& e : c.source_extents) {
    const size_t at = out.size();
    out.resize(at + e.length, 0);
    if (!e.sparse) {
      if (!read_exact_at(source, e.source_offset, std::span(out).subspan(at))) return {};
    }
  }
  return out;
}

inline bool has_reason(const RecoveryCandidate& c, const std::string& r) {
  return std::find(c.confidence_reasons.begin(), c.confidence_reasons.end(), r) != c.confidence_reasons.end();
}

}  // namespace vl::test

namespace vl::test {

// Runs the NTFS driver's scan over a volume at offset (length unknown unless given).
ScanRun scan_volume(const BlockSource& source, uint64_t offset, const ScanOptions& options,
                    std::optional<uint64_t> length = std::nullopt, const CancelFlag& cancel = CancelFlag());

}  // namespace vl::test
