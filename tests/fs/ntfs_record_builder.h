// Hand-built FILE records for the NTFS tests: attribute by attribute, with the update
// sequence applied on request.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vl::test {

// Values are stored low byte first, whatever the host's byte order. The buffer must already reach
// past the last byte written, as these helpers do not grow it.
inline void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v & 0xFF);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A FILE record built attribute by attribute (no update sequence applied).
struct RecordBuilder {
  std::vector<uint8_t> b;
  // Attributes start at 56: the array at 0x30 has 3 entries of 2 bytes and ends at 54, which is
  // rounded up to a multiple of 8.
  size_t pos = 56;
  explicit RecordBuilder(size_t size = 1024, uint16_t flags = 1) : b(size, 0) {
    std::memcpy(b.data(), "FILE", 4);
    put16(b, 4, 0x30);
    put16(b, 6, 3);
    put16(b, 0x10, 5);
    put16(b, 0x14, 56);
    put16(b, 0x16, flags);
    put32(b, 0x2C, 77);
  }
  // Writes the header that both attribute forms share and moves pos on by len, so the next
  // attribute follows directly. The returned offset lets the caller fill in the fields of its own
  // form.
  size_t begin(uint32_t type, uint32_t len, bool non_resident, const std::u16string& name = u"") {
    const size_t at = pos;
    put32(b, at, type);
    put32(b, at + 4, len);
    b[at + 8] = non_resident ? 1 : 0;
    // Counted in UTF-16 units, not in bytes.
    b[at + 9] = static_cast<uint8_t>(name.size());
    if (!name.empty()) {
      const size_t name_off = non_resident ? 64 : 24;
      put16(b, at + 0x0A, static_cast<uint16_t>(name_off));
      for (size_t i = 0; i < name.size(); ++i) put16(b, at + name_off + 2 * i, name[i]);
    }
    pos += len;
    return at;
  }
  size_t resident(uint32_t type, const std::vector<uint8_t>& value, const std::u16string& name = u"") {
    // The value follows the name, rounded up to 8. For the name "stream", 12 bytes become 16 and
    // off is 40; a one-byte value then gives a len of 48.
    const size_t off = 24 + ((2 * name.size() + 7) & ~size_t{7});
    const uint32_t len = static_cast<uint32_t>((off + value.size() + 7) & ~size_t{7});
    const size_t at = begin(type, len, false, name);
    put32(b, at + 0x10, static_cast<uint32_t>(value.size()));
    put16(b, at + 0x14, static_cast<uint16_t>(off));
    std::copy(value.begin(), value.end(), b.begin() + static_cast<long>(at + off));
    return at;
  }
  size_t non_resident(uint32_t type, const std::vector<uint8_t>& runs, uint64_t size, const std::u16string& name = u"",
                    uint64_t start_vcn = 0) {
    // The same rounding after a 64-byte header: three run bytes without a name start at 64 and
    // give a len of 72.
    const size_t off = 64 + ((2 * name.size() + 7) & ~size_t{7});
    const uint32_t len = static_cast<uint32_t>((off + runs.size() + 7) & ~size_t{7});
    const size_t at = begin(type, len, true, name);
    put64(b, at + 0x10, start_vcn);
    put16(b, at + 0x20, static_cast<uint16_t>(off));
    put64(b, at + 0x28, size);
    put64(b, at + 0x30, size);
    put64(b, at + 0x38, size);
    std::copy(runs.begin(), runs.end(), b.begin() + static_cast<long>(at + off));
    return at;
  }
  std::vector<uint8_t> done() {
    put32(b, pos, 0xFFFFFFFF);
    // The size in use takes in the end marker and the 4 bytes after it.
    put32(b, 0x18, static_cast<uint32_t>(pos + 8));
    // This is a copy, so a test can damage the bytes and leave the builder as it was.
    return b;
  }
};

inline std::vector<uint8_t> file_name_value(const std::u16string& name, uint64_t parent, uint8_t ns = 1) {
  // The fixed part takes 66 bytes and the name starts right behind it, at 0x42.
  std::vector<uint8_t> v(66 + 2 * name.size(), 0);
  put64(v, 0, parent);
  put64(v, 0x30, 1234);
  v[0x40] = static_cast<uint8_t>(name.size());
  v[0x41] = ns;
  for (size_t i = 0; i < name.size(); ++i) put16(v, 0x42 + 2 * i, name[i]);
  return v;
}

// Applies the update sequence over 512-byte sectors (the array at 0x30, as the builder lays it out).
inline std::vector<uint8_t> protect_record(std::vector<uint8_t> r) {
  const size_t sectors = r.size() / 512;
  put16(r, 4, 0x30);
  put16(r, 6, static_cast<uint16_t>(sectors + 1));
  put16(r, 0x30, 0x0707);
  for (size_t i = 1; i <= sectors; ++i) {
    // The sector's real last two bytes must reach slot i of the array before the stamp overwrites
    // them, or they would be lost. For 1024 bytes the slots are at 0x32 and 0x34.
    r[0x30 + 2 * i] = r[i * 512 - 2];
    r[0x30 + 2 * i + 1] = r[i * 512 - 1];
    put16(r, i * 512 - 2, 0x0707);
  }
  return r;
}

}  // namespace vl::test
