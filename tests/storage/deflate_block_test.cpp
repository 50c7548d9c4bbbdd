/*
 * Checks that inflate_deflate_block fills a caller's buffer from raw or zlib-wrapped DEFLATE data
 * and returns the number of bytes decoded. Each test packs a generated pattern with compress() and
 * compares the output, or the exact error, with what the pattern and the buffer size call for.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "storage/deflate.h"
#include "support/zlib_streams.h"

namespace vl::storage {
namespace {

// The sign of window_bits picks the format, as in zlib: -15 gives a bare DEFLATE stream, 15 adds
// the zlib header and checksum.
std::vector<uint8_t> compress(const std::vector<uint8_t>& in, int window_bits, const char* dictionary = nullptr) {
  return vl::test::deflate_bytes(in, window_bits, 6, dictionary);
}

// The shifted index changes the pattern every 32 bytes; i * 31 alone would repeat every 256.
std::vector<uint8_t> sample(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 31) ^ (i >> 5));
  return v;
}

TEST(InflateDeflateBlockTest, RawAndZlibStreamsFillTheOutput) {
  const auto plain = sample(65536);
  for (bool zlib : {false, true}) {
    auto packed = compress(plain, zlib ? 15 : -15);
    packed.insert(packed.end(), {1, 2, 3, 4});  // bytes after the end of the stream are ignored
    std::vector<uint8_t> out(plain.size(), 0xEE);
    auto n = inflate_deflate_block(packed, out, zlib);
    ASSERT_TRUE(n.has_value()) << n.error().message;
    EXPECT_EQ(*n, plain.size());
    EXPECT_EQ(out, plain);
  }
}

TEST(InflateDeflateBlockTest, ShortStreamZeroFillsAndLongStreamStopsAtTheOutput) {
  const auto plain = sample(1000);
  const auto packed = compress(plain, -15);
  // The 0xEE fill shows that the 2000 bytes past the stream's 1000 are actively zeroed.
  std::vector<uint8_t> big(3000, 0xEE);
  ASSERT_EQ(inflate_deflate_block(packed, big, false).value(), 1000u);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), big.begin()));
  EXPECT_EQ(std::count(big.begin() + 1000, big.end(), 0), 2000);

  std::vector<uint8_t> small(600);
  ASSERT_EQ(inflate_deflate_block(packed, small, false).value(), 600u);
  EXPECT_TRUE(std::equal(small.begin(), small.end(), plain.begin()));
}

TEST(InflateDeflateBlockTest, Failures) {
  const auto plain = sample(20000);
  auto packed = compress(plain, -15);
  // Room for all 20000 bytes, so the halved stream runs out of input before the output is full,
  // which would count as success.
  std::vector<uint8_t> out(plain.size());
  const auto cut =
      std::vector<uint8_t>(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed.size() / 2));
  EXPECT_EQ(inflate_deflate_block(cut, out, false).error(),
            DomainError(ErrorKind::InvalidData, "deflate: truncated stream"));
  EXPECT_EQ(inflate_deflate_block(std::vector<uint8_t>{}, out, false).error(),
            DomainError(ErrorKind::InvalidData, "deflate: truncated stream"));

  // The low three bits of 0xFF announce a final block of the reserved type 3.
  const std::vector<uint8_t> garbage(64, 0xFF);
  EXPECT_EQ(inflate_deflate_block(garbage, out, false).error(),
            DomainError(ErrorKind::InvalidData, "deflate: deflate decompression error"));
  // A raw stream given as zlib fails on the wrapper.
  EXPECT_EQ(inflate_deflate_block(packed, out, true).error().message, "deflate: deflate decompression error");

  const auto with_dict = compress(plain, 15, "dictionary words");
  EXPECT_EQ(inflate_deflate_block(with_dict, out, true).error(),
            DomainError(ErrorKind::InvalidData, "deflate: deflate decompression error: requires a dictionary"));
}

}  // namespace
}  // namespace vl::storage
