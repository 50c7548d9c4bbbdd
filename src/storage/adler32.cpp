#include "storage/adler32.h"

#include <algorithm>

#include "domain/cpu.h"
#include "storage/zlib_sliced.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vl::storage {
namespace {

constexpr uint32_t kBase = 65'521;

#if defined(__x86_64__)
// Chunks of 32 bytes, and blocks of at most this many chunks between two reductions modulo
// kBase, so that no lane of the sums below can pass 32 bits (the running sums of a lane grow
// as the square of the chunks: 2040 per chunk, at most 2040 * 173 * 172 / 2 in all).
constexpr size_t kChunksPerBlock = 173;

uint64_t lane_sum(__m256i v) __attribute__((target("avx2")));
uint64_t lane_sum(__m256i v) {
  alignas(32) uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), v);
  uint64_t sum = 0;
  for (const uint32_t lane : lanes) sum += lane;
  return sum;
}

// Over one chunk of bytes d[0..31] that starts with the sums (a, b), Adler-32 adds d's sum to
// a and 32 * a + sum((32 - i) * d[i]) to b. Over a block the 32 * a terms add up to
// 32 * (chunks * a at the block's start + the sum over chunks of the bytes before each), kept
// as `before` lane by lane.
__attribute__((target("avx2"))) uint32_t adler32_avx2(uint32_t adler, const uint8_t* p, size_t n) {
  uint64_t a = adler & 0xFFFF;
  uint64_t b = adler >> 16;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                                           13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  while (n >= 32) {
    const size_t chunks = std::min(n / 32, kChunksPerBlock);
    __m256i sums = zero;
    __m256i before = zero;
    __m256i weighted = zero;
    for (size_t c = 0; c < chunks; ++c, p += 32) {
      const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      before = _mm256_add_epi32(before, sums);
      sums = _mm256_add_epi32(sums, _mm256_sad_epu8(d, zero));
      weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(d, weights), ones));
    }
    n -= chunks * 32;
    b = (b + chunks * 32 * a + 32 * lane_sum(before) + lane_sum(weighted)) % kBase;
    a = (a + lane_sum(sums)) % kBase;
  }
  for (; n > 0; --n, ++p) {
    a += *p;
    b += a;
  }
  return static_cast<uint32_t>((b % kBase) << 16 | (a % kBase));
}
#endif

}  // namespace

uint32_t adler32_of(std::span<const uint8_t> bytes, uint32_t adler) {
#if defined(__x86_64__)
  if (cpu_has_avx2()) return adler32_avx2(adler, bytes.data(), bytes.size());
#endif
  return zlib_checksum_sliced(::adler32, bytes, adler);
}

}  // namespace vl::storage
