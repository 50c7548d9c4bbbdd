// Virtual-disk fixtures made by qemu-img at test time (tests/fixtures/make_containers.sh),
// cached in the build tree, and the checks that compare a reader with qemu-img.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "domain/block_source.h"
#include "support/fixtures.h"

namespace vl {
inline void PrintTo(const DomainError& e, std::ostream* os) {
  *os << "DomainError(" << static_cast<int>(e.kind) << ", \"" << e.message << "\")";
}
}  // namespace vl

namespace vl::test {

// The folder of the generated images, or nothing when qemu-img is not installed (the tests
// skip then); a script that failed otherwise is a failure of the test that first asked.
inline std::optional<std::filesystem::path> container_fixtures() {
  static const std::optional<std::filesystem::path> dir = []() -> std::optional<std::filesystem::path> {
    if (!have_tool("qemu-img")) return std::nullopt;
    auto made = fixture_folder("make_containers.sh", "containers");
    if (!made) {
      ADD_FAILURE() << made.error().message();
      return std::nullopt;
    }
    return *made / "img";
  }();
  return dir;
}

#define VL_REQUIRE_CONTAINER_FIXTURES(dir)                                         \
  const auto dir##_opt = ::vl::test::container_fixtures();                         \
  if (!dir##_opt) GTEST_SKIP() << "container fixtures unavailable (is qemu-img installed?)"; \
  const std::filesystem::path dir = *dir##_opt

inline std::vector<uint8_t> read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline nlohmann::json read_json(const std::filesystem::path& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in);
}

// Reads the whole source in pieces of `chunk` bytes; fails the test on an error or a
// short read.
inline std::vector<uint8_t> read_all(const BlockSource& src, size_t chunk) {
  std::vector<uint8_t> out(src.len());
  for (uint64_t at = 0; at < out.size();) {
    const size_t n = std::min<uint64_t>(chunk, out.size() - at);
    auto r = src.read_at(at, std::span(out).subspan(at, n));
    if (!r) {
      ADD_FAILURE() << "read at " << at << " failed: " << r.error().message;
      return {};
    }
    if (*r != n) {
      ADD_FAILURE() << "short read at " << at << ": " << *r << " of " << n;
      return {};
    }
    at += n;
  }
  return out;
}

// The source agrees with qemu-img on the image at `image`: its length is qemu-img's
// virtual size, its bytes (read in aligned and in odd-sized pieces) equal the raw disk,
// and every range that `qemu-img map` calls zero reads as zeros.
inline void expect_matches_qemu(const BlockSource& src, const std::filesystem::path& image,
                                const std::vector<uint8_t>& raw) {
  const auto info = read_json(image.string() + ".info.json");
  ASSERT_EQ(src.len(), info.at("virtual-size").get<uint64_t>());
  std::vector<uint8_t> tail(1000);
  ASSERT_EQ(src.read_at(src.len(), tail).value_or(1), 0u);
  ASSERT_EQ(src.read_at(src.len() - 100, tail).value_or(0), 100u) << "a read straddling the end";
  ASSERT_TRUE(std::equal(tail.begin(), tail.begin() + 100, raw.end() - 100));
  for (size_t chunk : {size_t{262'144}, size_t{100'003}}) {
    const auto bytes = read_all(src, chunk);
    ASSERT_EQ(bytes.size(), raw.size()) << "chunk " << chunk;
    size_t first_diff = 0;
    while (first_diff < raw.size() && bytes[first_diff] == raw[first_diff]) ++first_diff;
    ASSERT_EQ(first_diff, raw.size()) << "first differing byte, chunk " << chunk;
    for (const auto& range : read_json(image.string() + ".map.json")) {
      if (!range.at("zero").get<bool>()) continue;
      const uint64_t start = range.at("start").get<uint64_t>();
      const uint64_t end = start + range.at("length").get<uint64_t>();
      for (uint64_t i = start; i < end && i < bytes.size(); ++i) {
        ASSERT_EQ(bytes[i], 0) << "qemu-img maps " << start << ".." << end << " as zero";
      }
    }
  }
}

}  // namespace vl::test
