// The byte search every parser leans on: the same first hit as a plain search, from any start,
// near the haystack's end, with partial matches all around.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "formats/common.h"

namespace vl::formats {
namespace {

std::optional<size_t> plain_search(const std::vector<uint8_t>& h, const std::vector<uint8_t>& n, size_t start) {
  if (n.empty() || start >= h.size()) return std::nullopt;
  const auto it = std::search(h.begin() + static_cast<std::ptrdiff_t>(start), h.end(), n.begin(), n.end());
  if (it == h.end()) return std::nullopt;
  return static_cast<size_t>(it - h.begin());
}

TEST(FindBytes, FirstHitAsAPlainSearchFromEveryStart) {
  std::mt19937 rng(67);
  // Three letters: needles match in part, or whole, every few bytes.
  auto letters = [&](size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>('a' + rng() % 3);
    return v;
  };
  for (const size_t size : {size_t{0}, size_t{1}, size_t{31}, size_t{32}, size_t{33}, size_t{64}, size_t{100}, size_t{1000}}) {
    const std::vector<uint8_t> hay = letters(size);
    for (const size_t length : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{9}, size_t{40}}) {
      for (int trial = 0; trial < 4; ++trial) {
        std::vector<uint8_t> needle = letters(length);
        // Some needles are taken from the haystack, the last ones from its very end.
        if (trial >= 2 && length <= size) {
          const size_t at = trial == 3 ? size - length : rng() % (size - length + 1);
          needle.assign(hay.begin() + static_cast<std::ptrdiff_t>(at), hay.begin() + static_cast<std::ptrdiff_t>(at + length));
        }
        for (size_t start = 0; start <= size + 1; ++start) {
          ASSERT_EQ(find_bytes(Bytes(hay), Bytes(needle), start), plain_search(hay, needle, start))
              << "size " << size << ", needle length " << length << ", trial " << trial << ", from " << start;
        }
      }
    }
  }
  const std::vector<uint8_t> hay = letters(100);
  EXPECT_EQ(find_bytes(Bytes(hay), Bytes(), 0), std::nullopt) << "an empty needle is never found";
}

}  // namespace
}  // namespace vl::formats
