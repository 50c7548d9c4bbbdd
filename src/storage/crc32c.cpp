/*
 * Computes CRC-32C checksums, with the SSE4.2 instruction where the CPU has it and with lookup
 * tables elsewhere. The raw functions work on the bare register; the public ones invert it on the
 * way in and out, so the result of one call can be passed as crc to the next.
 */
#include "storage/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

#include "domain/cpu.h"

namespace vl::storage {
namespace {

constexpr uint32_t kPoly = 0x82F63B78u;  // reflected Castagnoli polynomial

// Slicing-by-8 tables: table[0] is the classic byte table, table[k] advances k more bytes.
struct Tables {
  std::array<std::array<uint32_t, 256>, 8> t{};
  constexpr Tables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
      t[0][i] = c;
    }
    // Needs t[0] complete, since the steps look up there. t[k][i] is t[k - 1][i] with one more
    // zero byte pushed through, so t[7][i] is byte i followed by seven zeros.
    for (uint32_t i = 0; i < 256; ++i) {
      for (size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
  }
};
constexpr Tables kTables;

uint32_t raw_table(uint32_t c, const uint8_t* p, size_t n) {
  const auto& t = kTables.t;
  while (n >= 8) {
    uint32_t lo;
    uint32_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= c;  // little-endian host assumed below, as on every platform we build for
    // The register is 32 bits wide, so it mixes into the first four bytes alone. The earliest byte
    // has seven more behind it and uses t[7]; the last has none and uses t[0].
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
        t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
  return c;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t raw_sse42(uint32_t c, const uint8_t* p, size_t n) {
  uint64_t c64 = c;
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c64 = _mm_crc32_u64(c64, v);
    p += 8;
    n -= 8;
  }
  uint32_t c32 = static_cast<uint32_t>(c64);
  while (n-- > 0) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}
#endif

uint32_t raw(uint32_t c, const uint8_t* p, size_t n) {
#if defined(__x86_64__)
  if (cpu_has_sse42()) return raw_sse42(c, p, n);
#endif
  return raw_table(c, p, n);
}

constexpr std::array<uint8_t, 4096> kZeros{};

}  // namespace

uint32_t crc32c_extend(uint32_t crc, std::span<const uint8_t> bytes) {
  return ~raw(~crc, bytes.data(), bytes.size());
}

uint32_t crc32c_extend_portable(uint32_t crc, std::span<const uint8_t> bytes) {
  return ~raw_table(~crc, bytes.data(), bytes.size());
}

uint32_t crc32c_extend_zeros(uint32_t crc, uint64_t count) {
  uint32_t c = ~crc;
  while (count > 0) {
    const size_t n = count < kZeros.size() ? static_cast<size_t>(count) : kZeros.size();
    c = raw(c, kZeros.data(), n);
    count -= n;
  }
  return ~c;
}

uint32_t crc32c_update(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) return crc32c(bytes);
  uint32_t c = crc32c_extend(0, bytes.first(4));
  // Four zeros stand in for bytes 4 to 7; with exactly 8 bytes the part after them is empty and
  // leaves c unchanged.
  c = crc32c_extend_zeros(c, 4);
  return crc32c_extend(c, bytes.subspan(8));
}

}  // namespace vl::storage
