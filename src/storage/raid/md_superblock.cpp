/*
 * Finds and decodes the Linux md superblock of one RAID member. read_mdadm_superblock tries the
 * three version 1 locations in turn, then the 0.90 one, and the first block that decodes wins.
 * Both decoders fill the same MdSuperblock, with sizes and offsets turned into bytes, and keep the
 * raw level and layout beside the mapped ones because the mapping can be empty. A version 1 block
 * with a bad checksum is still returned, with a warning.
 */
#include "storage/raid/md_superblock.h"

#include <array>
#include <limits>

#include "domain/text.h"
#include "storage/partition/boot_sector.h"

namespace vl::storage {

namespace {

constexpr uint64_t kV090MinLen = 131072;

// 2^55 sectors of 512 bytes are 2^64 bytes, so counts from there on saturate instead of wrapping
// round to a small value.
uint64_t sectors_to_bytes(uint64_t sectors) {
  return sectors >= (uint64_t{1} << 55) ? std::numeric_limits<uint64_t>::max() : sectors * 512;
}

uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }

}  // namespace

std::string hex_string(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::optional<RaidLevel> md_level(int32_t raw) {
  switch (raw) {
    case -1: return RaidLevel::Jbod;
    case 0: return RaidLevel::Raid0;
    case 1: return RaidLevel::Raid1;
    case 5: return RaidLevel::Raid5;
    case 6: return RaidLevel::Raid6;
    case 10: return RaidLevel::Raid10;
    default: return std::nullopt;
  }
}

// RAID 10 encodes its layout differently: raw 0x102 gives nullopt here, and md_suggestions takes
// the copy count from rawLayout.
std::optional<RaidLayout> md_layout(uint32_t raw) {
  switch (raw) {
    case 0: return RaidLayout::LeftAsymmetric;
    case 1: return RaidLayout::RightAsymmetric;
    case 2: return RaidLayout::LeftSymmetric;
    case 3: return RaidLayout::RightSymmetric;
    default: return std::nullopt;
  }
}

std::optional<MdSuperblock> decode_md_v1(std::span<const uint8_t, 1024> block, const char* version) {
  const uint8_t* b = block.data();
  if (le32(b) != kMdMagic || le32(b + 4) != 1) return std::nullopt;
  MdSuperblock sb;
  sb.version = version;
  const uint32_t max_dev = le32(b + 220);
  if (max_dev > kMdMaxRoleEntries) {
    // The role table would run past the block (256 + 2 * 384 = 1,024 bytes), so the checksum
    // cannot be computed and is not compared.
    sb.warnings.push_back("mdadm_too_many_devices");
  } else {
    const size_t size = 256 + 2 * static_cast<size_t>(max_dev);
    uint64_t sum = 0;
    for (size_t at = 0; at + 4 <= size; at += 4) {
      if (at != 216) sum += le32(b + at);
    }
    // With 5 entries size is 266: the loop stops at 264 and the last two bytes are added here.
    if (max_dev % 2 == 1) sum += le16(b + size - 2);
    const uint32_t csum = static_cast<uint32_t>((sum & 0xFFFFFFFFu) + (sum >> 32));
    if (csum != le32(b + 216)) sb.warnings.push_back("mdadm_checksum_mismatch");
  }
  if (le32(b + 8) & 4) sb.warnings.push_back("mdadm_reshape_in_progress");
  const uint32_t dev_number = le32(b + 160);
  // The bound keeps the role inside the block: the last one allowed is entry 383, at byte 256 +
  // 766 = 1,022.
  if (dev_number < std::min(max_dev, kMdMaxRoleEntries)) {
    const uint16_t role = le16(b + 256 + 2 * dev_number);
    if (role < 0xFFFE) sb.role = role;
  }
  sb.arrayUuid = hex_string(block.subspan(16, 16));
  size_t name_len = 0;
  while (name_len < 32 && b[32 + name_len] != 0) ++name_len;
  sb.name = utf8_lossy(std::string_view(reinterpret_cast<const char*>(b + 32), name_len));
  sb.rawLevel = static_cast<int32_t>(le32(b + 72));
  sb.rawLayout = le32(b + 76);
  sb.level = md_level(sb.rawLevel);
  sb.layout = md_layout(sb.rawLayout);
  sb.chunkBytes = static_cast<uint64_t>(le32(b + 88)) * 512;
  sb.raidDisks = le32(b + 92);
  sb.dataOffset = sectors_to_bytes(le64(b + 128));
  const uint64_t data_sectors = le64(b + 136);
  if (data_sectors != 0) sb.dataSize = sectors_to_bytes(data_sectors);
  sb.events = le64(b + 200);
  return sb;
}

std::optional<MdSuperblock> decode_md_v090(std::span<const uint8_t, 4096> block) {
  const uint8_t* b = block.data();
  // Version 0.90 is stored in the byte order of the host that wrote it, so both orders of the
  // magic are accepted and word() swaps where needed.
  bool big;
  if (le32(b) == kMdMagic && le32(b + 4) == 0 && le32(b + 8) == 90) {
    big = false;
  } else if (le32(b) == 0xFC4E2BA9 && le32(b + 4) == 0 && le32(b + 8) == 0x5A000000) {
    big = true;
  } else {
    return std::nullopt;
  }
  auto word = [&](size_t i) { return big ? swap32(le32(b + 4 * i)) : le32(b + 4 * i); };
  MdSuperblock sb;
  sb.version = "0.90";
  std::array<uint8_t, 16> uuid{};
  const size_t uuid_words[4] = {5, 13, 14, 15};
  for (size_t k = 0; k < 4; ++k) {
    const uint32_t w = word(uuid_words[k]);
    for (size_t j = 0; j < 4; ++j) uuid[4 * k + j] = static_cast<uint8_t>(w >> (24 - 8 * j));
  }
  sb.arrayUuid = hex_string(uuid);
  sb.rawLevel = static_cast<int32_t>(word(7));
  sb.level = md_level(sb.rawLevel);
  const uint64_t kib = word(8);
  if (kib != 0) sb.dataSize = kib * 1024;
  sb.raidDisks = word(10);
  // The halves of the 64-bit count also change places with the byte order, which swapping each
  // word does not undo.
  sb.events = big ? (static_cast<uint64_t>(word(39)) << 32) | word(40)
                  : (static_cast<uint64_t>(word(40)) << 32) | word(39);
  sb.rawLayout = word(64);
  sb.layout = md_layout(sb.rawLayout);
  sb.chunkBytes = word(65);
  const uint32_t this_disk = word(995);
  if (this_disk < sb.raidDisks) sb.role = this_disk;
  sb.dataOffset = 0;
  return sb;
}

std::optional<MdSuperblock> read_mdadm_superblock(const BlockSource& member) {
  const uint64_t len = member.len();
  struct Location {
    uint64_t at;
    const char* version;
    bool fits;
  };
  // Version 1.0 lies 8 KiB before the end, rounded down to 4 KiB: a member of 1,000,000 bytes
  // gives 999,424 and then 991,232.
  const uint64_t end_location = (len / 4096) * 4096;
  const Location locations[] = {
      {4096, "1.2", len >= 4096 + 1024},
      {0, "1.1", len >= 1024},
      {end_location >= 8192 ? end_location - 8192 : 0, "1.0", len >= 8192 && end_location >= 8192},
  };
  std::array<uint8_t, 1024> block{};
  for (const auto& loc : locations) {
    if (!loc.fits || len - loc.at < 1024) continue;
    if (!read_exact_at(member, loc.at, block)) continue;
    if (auto sb = decode_md_v1(block, loc.version)) return sb;
  }
  if (len < kV090MinLen) return std::nullopt;
  std::array<uint8_t, 4096> old{};
  // The start of the last whole 64 KiB unit: 200,000 bytes give 196,608 - 65,536 = 131,072. The
  // length check above keeps this from going below zero.
  if (!read_exact_at(member, (len / 65536) * 65536 - 65536, old)) return std::nullopt;
  return decode_md_v090(old);
}

}  // namespace vl::storage
