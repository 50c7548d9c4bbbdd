// Writes Linux md superblocks into member images, from the kernel's on-disk layout, for the
// superblock and RAID detection tests (mdadm --examine checks what this writes).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vl::test {

struct MdHeader {
  std::string version = "1.2";  // "1.2", "1.1", "1.0" or "0.90"
  int32_t level = 5;
  uint32_t layout = 2;
  uint32_t chunk_kib = 64;
  uint32_t raid_disks = 3;
  uint32_t role = 0;
  uint64_t events = 10;
  std::string name = "host:vl";
  uint8_t uuid[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xf0, 0x01};
  uint64_t data_offset_sectors = 2048;  // version 1 only
  uint64_t data_size_sectors = 0;       // version 1; 0: the rest of the member
  uint32_t size_kib = 0;                // 0.90; 0: the rest of the member
  bool big_endian = false;              // 0.90
  bool corrupt_checksum = false;
};

inline void put_le(std::vector<uint8_t>& b, size_t at, uint64_t v, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Writes the superblock into member (whose size is fixed) and returns where it went.
inline size_t write_md_superblock(std::vector<uint8_t>& member, const MdHeader& s) {
  const uint64_t len = member.size();
  if (s.version == "0.90") {
    const size_t at = (len / 65536) * 65536 - 65536;
    std::vector<uint8_t> sb(4096, 0);
    auto word = [&](size_t i, uint32_t v) {
      if (s.big_endian) v = __builtin_bswap32(v);
      put_le(sb, 4 * i, v, 4);
    };
    word(0, 0xA92B4EFC);
    word(1, 0);
    word(2, 90);
    word(3, 0);
    auto uuid_word = [&](int k) {
      return (uint32_t{s.uuid[4 * k]} << 24) | (uint32_t{s.uuid[4 * k + 1]} << 16) | (uint32_t{s.uuid[4 * k + 2]} << 8) |
             s.uuid[4 * k + 3];
    };
    word(5, uuid_word(0));
    word(6, 1700000000);  // ctime
    word(7, static_cast<uint32_t>(s.level));
    word(8, s.size_kib ? s.size_kib : static_cast<uint32_t>(at / 1024));
    word(9, s.raid_disks);   // nr_disks
    word(10, s.raid_disks);  // raid_disks
    word(11, 0);             // md_minor
    word(13, uuid_word(1));
    word(14, uuid_word(2));
    word(15, uuid_word(3));
    word(32, 1700000000);  // utime
    word(33, 1);           // state: clean
    word(34, s.raid_disks);
    word(35, s.raid_disks);
    // events: the low half in word 39 when little-endian (the md 0.90 order).
    word(s.big_endian ? 39 : 40, static_cast<uint32_t>(s.events >> 32));
    word(s.big_endian ? 40 : 39, static_cast<uint32_t>(s.events));
    word(64, s.layout);
    word(65, s.chunk_kib * 1024);
    for (uint32_t d = 0; d < s.raid_disks; ++d) {  // the disk table, 32 words per disk from word 128
      word(128 + 32 * d + 0, d);
      word(128 + 32 * d + 3, d);
      word(128 + 32 * d + 4, 6);  // active, in sync
    }
    for (size_t w = 0; w < 5; ++w) word(992 + w, 0);
    word(992, s.role);   // this disk: number
    word(995, s.role);   // this disk: raid disk
    word(996, 6);
    uint64_t sum = 0;  // checksum: the words in the writer's byte order, field zeroed, folded
    for (size_t i = 0; i < 1024; ++i) {
      uint32_t v;
      std::memcpy(&v, &sb[4 * i], 4);
      if (s.big_endian) v = __builtin_bswap32(v);
      sum += v;
    }
    word(38, static_cast<uint32_t>((sum & 0xFFFFFFFF) + (sum >> 32)) + (s.corrupt_checksum ? 1 : 0));
    std::memcpy(&member[at], sb.data(), sb.size());
    return at;
  }
  size_t at = 4096;
  if (s.version == "1.1") at = 0;
  if (s.version == "1.0") at = (len / 4096) * 4096 - 8192;
  std::vector<uint8_t> sb(1024, 0);
  const uint32_t max_dev = 384;
  put_le(sb, 0, 0xA92B4EFC, 4);
  put_le(sb, 4, 1, 4);
  std::memcpy(&sb[16], s.uuid, 16);
  std::memcpy(&sb[32], s.name.data(), std::min<size_t>(32, s.name.size()));
  put_le(sb, 64, 1700000000, 8);  // ctime
  put_le(sb, 72, static_cast<uint32_t>(s.level), 4);
  put_le(sb, 76, s.layout, 4);
  const uint64_t data_offset = s.version == "1.0" ? 0 : s.data_offset_sectors;
  const uint64_t avail = (s.version == "1.0" ? at / 512 : len / 512 - data_offset);
  const uint64_t data_size = s.data_size_sectors ? s.data_size_sectors : avail;
  put_le(sb, 80, data_size, 8);
  put_le(sb, 88, s.chunk_kib * 2, 4);
  put_le(sb, 92, s.raid_disks, 4);
  put_le(sb, 128, data_offset, 8);
  put_le(sb, 136, data_size, 8);
  put_le(sb, 144, at / 512, 8);
  put_le(sb, 152, ~0ull, 8);  // recovery offset: none
  put_le(sb, 160, s.role, 4);
  for (size_t i = 0; i < 16; ++i) sb[168 + i] = static_cast<uint8_t>(0xA0 + i + s.role);
  put_le(sb, 192, 1700000000, 8);  // utime
  put_le(sb, 200, s.events, 8);
  put_le(sb, 208, ~0ull, 8);       // resync offset: clean
  put_le(sb, 220, max_dev, 4);
  for (uint32_t d = 0; d < max_dev; ++d) put_le(sb, 256 + 2 * d, d < s.raid_disks ? d : 0xFFFF, 2);
  uint64_t sum = 0;
  for (size_t i = 0; i + 4 <= 256 + 2 * max_dev; i += 4) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) v |= uint32_t{sb[i + k]} << (8 * k);
    sum += v;
  }
  uint32_t csum = static_cast<uint32_t>((sum & 0xFFFFFFFF) + (sum >> 32));
  put_le(sb, 216, csum + (s.corrupt_checksum ? 1 : 0), 4);
  std::memcpy(&member[at], sb.data(), sb.size());
  return at;
}

}  // namespace vl::test
