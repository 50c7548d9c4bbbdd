// Adler-32 as zlib computes it, for every length around the sizes the fast path works in,
// from unaligned starts and from running values, and over long runs of the largest bytes.
#include "storage/adler32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

namespace vl::storage {
namespace {

uint32_t zlib_adler(std::span<const uint8_t> bytes, uint32_t adler) {
  return static_cast<uint32_t>(::adler32(adler, bytes.data(), static_cast<uInt>(bytes.size())));
}

TEST(Adler32, AsZlibForEveryLengthStartAndRunningValue) {
  std::mt19937 rng(32);
  std::vector<uint8_t> noise(1 << 20);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  const std::vector<uint8_t> ones(1 << 20, 0xFF);  // the sums grow fastest
  const std::vector<uint8_t>* inputs[] = {&noise, &ones};
  for (const std::vector<uint8_t>* bytes : inputs) {
    for (size_t length = 0; length <= 6000; length += length < 300 ? 1 : 97) {
      for (const size_t start : {size_t{0}, size_t{1}, size_t{31}}) {
        for (const uint32_t running : {uint32_t{1}, uint32_t{0xFFF0FFF0}, static_cast<uint32_t>(rng() % 65521) << 16 | 7}) {
          const std::span<const uint8_t> part(bytes->data() + start, length);
          ASSERT_EQ(adler32_of(part, running), zlib_adler(part, running))
              << "length " << length << ", from " << start << ", running " << running;
        }
      }
    }
    EXPECT_EQ(adler32_of(*bytes), zlib_adler(*bytes, 1)) << "a whole MiB";
  }
  // In pieces, as a stream's output comes.
  uint32_t running = 1;
  for (size_t at = 0; at < noise.size(); at += 40'000) {
    running = adler32_of(std::span<const uint8_t>(noise).subspan(at, std::min<size_t>(40'000, noise.size() - at)), running);
  }
  EXPECT_EQ(running, zlib_adler(noise, 1));
}

}  // namespace
}  // namespace vl::storage
