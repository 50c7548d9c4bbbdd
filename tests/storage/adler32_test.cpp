// Adler-32 as zlib computes it, for every length around the sizes the fast path works in,
// from unaligned starts and from running values, and over long runs of the largest bytes; and
// zlib's own entry points bound to it.
#include "storage/adler32.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

namespace vl::storage {
namespace {

using AdlerFn = uLong (*)(uLong, const Bytef*, uInt);

// zlib's own sums: the program's stand in for them under their names.
AdlerFn zlib_own_adler32() {
  static const AdlerFn fn = reinterpret_cast<AdlerFn>(dlsym(RTLD_NEXT, "adler32"));
  return fn;
}

uint32_t zlib_adler(std::span<const uint8_t> bytes, uint32_t adler) {
  return static_cast<uint32_t>(zlib_own_adler32()(adler, bytes.data(), static_cast<uInt>(bytes.size())));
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
          const uint32_t expected = zlib_adler(part, running);
          ASSERT_EQ(adler32_of(part, running), expected)
              << "length " << length << ", from " << start << ", running " << running;
          ASSERT_EQ(adler32_portable(part, running), expected)
              << "portable, length " << length << ", from " << start << ", running " << running;
        }
      }
    }
    EXPECT_EQ(adler32_of(*bytes), zlib_adler(*bytes, 1)) << "a whole MiB";
    EXPECT_EQ(adler32_portable(*bytes), zlib_adler(*bytes, 1)) << "a whole MiB, portable";
  }
  // In pieces, as a stream's output comes.
  uint32_t running = 1;
  for (size_t at = 0; at < noise.size(); at += 40'000) {
    running = adler32_of(std::span<const uint8_t>(noise).subspan(at, std::min<size_t>(40'000, noise.size() - at)), running);
  }
  EXPECT_EQ(running, zlib_adler(noise, 1));
}

// zlib's inflate checks a zlib stream's Adler-32 with the sums bound under zlib's names: they
// must be the program's, with zlib's answers (a null buffer gives the starting value).
TEST(Adler32, StandsInForZlibsOwn) {
  ASSERT_NE(zlib_own_adler32(), nullptr);
  const auto bound = reinterpret_cast<AdlerFn>(dlsym(RTLD_DEFAULT, "adler32"));
  EXPECT_EQ(bound, &::adler32);
  EXPECT_NE(bound, zlib_own_adler32()) << "the executable does not export its adler32";
  EXPECT_NE(dlsym(RTLD_DEFAULT, "adler32_z"), dlsym(RTLD_NEXT, "adler32_z"));
  EXPECT_EQ(::adler32(12345, nullptr, 0), 1u);
  EXPECT_EQ(::adler32_z(12345, nullptr, 0), 1u);
  std::vector<uint8_t> text(100'000);
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>("zlib stream "[i % 12]);
  EXPECT_EQ(::adler32_z(1, text.data(), text.size()), zlib_adler(text, 1));

  // A zlib stream, good and with its checksum wrong, through zlib's own inflate.
  std::vector<uint8_t> packed(compressBound(text.size()));
  uLongf packed_size = packed.size();
  ASSERT_EQ(compress(packed.data(), &packed_size, text.data(), text.size()), Z_OK);
  packed.resize(packed_size);
  for (const bool spoil : {false, true}) {
    std::vector<uint8_t> in = packed;
    if (spoil) in.back() ^= 1;
    std::vector<uint8_t> out(text.size());
    uLongf out_size = out.size();
    EXPECT_EQ(uncompress(out.data(), &out_size, in.data(), in.size()), spoil ? Z_DATA_ERROR : Z_OK);
  }
}

}  // namespace
}  // namespace vl::storage
