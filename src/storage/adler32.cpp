#include "storage/adler32.h"

#include <algorithm>

#include <zlib.h>

#include "domain/cpu.h"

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

// The most bytes whose sums can be kept in 32 bits from sums below kBase before they must
// be reduced: 255 n (n + 1) / 2 + (n + 1) (kBase - 1) < 2^32.
constexpr size_t kScalarBlock = 5'552;

}  // namespace

uint32_t adler32_portable(std::span<const uint8_t> bytes, uint32_t adler) {
  uint32_t a = (adler & 0xFFFF) % kBase;
  uint32_t b = (adler >> 16) % kBase;
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  while (n > 0) {
    size_t block = std::min(n, kScalarBlock);
    n -= block;
    for (; block >= 8; block -= 8, p += 8) {
      a += p[0]; b += a; a += p[1]; b += a; a += p[2]; b += a; a += p[3]; b += a;
      a += p[4]; b += a; a += p[5]; b += a; a += p[6]; b += a; a += p[7]; b += a;
    }
    for (; block > 0; --block, ++p) {
      a += *p;
      b += a;
    }
    a %= kBase;
    b %= kBase;
  }
  return b << 16 | a;
}

uint32_t adler32_of(std::span<const uint8_t> bytes, uint32_t adler) {
#if defined(__x86_64__)
  if (cpu_has_avx2()) return adler32_avx2(adler, bytes.data(), bytes.size());
#endif
  return adler32_portable(bytes, adler);
}

}  // namespace vl::storage

// zlib's own checksum entry points, defined by the program: zlib, whether it inflates for the
// program itself or for a library (qpdf, libpng), checks every zlib stream with these rather than
// its own byte-at-a-time sums. The executables export them (storage's link options), so the
// dynamic linker binds zlib's calls here. Same answers as zlib's for every input, a null buffer
// asking for the starting value.
extern "C" {

uLong adler32_z(uLong adler, const Bytef* buf, z_size_t len) {
  if (buf == nullptr) return 1;
  return vl::storage::adler32_of(std::span<const uint8_t>(buf, len), static_cast<uint32_t>(adler));
}

uLong adler32(uLong adler, const Bytef* buf, uInt len) { return adler32_z(adler, buf, len); }

}  // extern "C"
