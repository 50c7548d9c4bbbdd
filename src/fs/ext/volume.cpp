/*
 * Turns the raw superblock and group descriptors of an ext volume into checked structures, and
 * reads blocks by volume-relative number. The superblock is parsed first, since its fields give
 * the size and place of the descriptors. Bad or unread descriptors are kept as invalid entries, so
 * a group number stays usable as an index into the list. Only a bad superblock, an oversized inode
 * table or an invalid group 0 rejects the volume.
 */
#include "fs/ext/volume.h"

#include <bit>

#include "domain/bytes.h"
#include "domain/text.h"

namespace vl::fs::ext {

namespace {

constexpr uint16_t kExtMagic = 0xEF53;
constexpr uint32_t kMaxLogBlockSize = 6;  // 64 KiB
// Bounds the shift in the bigalloc check: at most 2^19 bitmap bits shifted by 16 gives 2^35, well
// within 64 bits.
constexpr uint32_t kMaxClusterRatioLog = 16;

// Decodes the character at i and moves i past it; i must stand on the first byte of a sequence.
// For C2 A0, n is 2, C2 & 1F gives 2, and (2 << 6) | 20 gives A0, the no-break space.
uint32_t utf8_code_point_at(std::string_view s, size_t& i) {
  const auto b = static_cast<uint8_t>(s[i]);
  const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  uint32_t c = n == 1 ? b : b & (0x7Fu >> n);
  for (size_t k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
  i += n;
  return c;
}

bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Valid UTF-8 (from utf8_lossy) without Unicode white space at either end.
std::string trim_white_space(const std::string& s) {
  // begin equal to s.size() means that no visible character has been seen. For " ab " the scan
  // ends with begin 1 and end 3; for white space alone end stays 0 and the result is empty.
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    if (!is_white_space(utf8_code_point_at(s, i))) {
      if (begin == s.size()) begin = at;
      end = i;
    }
  }
  return begin < end ? s.substr(begin, end - begin) : std::string();
}

// Tests for base to the power of one or more, so g = 1 gives false. For base 3, 9 matches, while
// 15 is passed by 27 and fails. The division test stops the product before it could wrap.
bool is_power_of(uint64_t g, uint64_t base) {
  uint64_t p = base;
  while (p < g) {
    if (p > UINT64_MAX / base) return false;
    p *= base;
  }
  return p == g;
}

ExtGroupDesc parse_group_desc(std::span<const uint8_t> d, const ExtSuperblock& sb, uint64_t itable_blocks) {
  const uint32_t ds = sb.desc_size;
  // Only 64-byte or larger descriptors carry the upper halves. A low half of 5 with a high half of
  // 1 makes block 4,294,967,301.
  const bool wide = (sb.feature_incompat & kIncompat64bit) && ds >= 64;
  ExtGroupDesc g;
  g.block_bitmap = le32(d, 0);
  if (ds >= 8) g.inode_bitmap = le32(d, 4);
  if (ds >= 12) g.inode_table = le32(d, 8);
  if (ds >= 20) g.flags = le16(d, 0x12);
  if (ds >= 30 || wide) g.itable_unused = le16(d, 0x1C);
  if (wide) {
    g.block_bitmap |= uint64_t{le32(d, 0x20)} << 32;
    g.inode_bitmap |= uint64_t{le32(d, 0x24)} << 32;
    g.inode_table |= uint64_t{le32(d, 0x28)} << 32;
    g.itable_unused |= uint32_t{le16(d, 0x32)} << 16;
  }
  uint64_t table_end = 0;
  // The whole inode table must lie inside the volume, not just its first block; the checked
  // addition keeps a huge start from wrapping into range.
  g.valid = g.inode_table != 0 && add_ok(g.inode_table, itable_blocks, table_end) && table_end <= sb.blocks_count &&
            g.block_bitmap < sb.blocks_count && g.inode_bitmap < sb.blocks_count;
  return g;
}

}  // namespace

std::optional<ExtSuperblock> parse_ext_superblock(std::span<const uint8_t> b) {
  if (b.size() < kSuperblockSize || le16(b, 0x38) != kExtMagic) return std::nullopt;
  const uint32_t log_block = le32(b, 0x18);
  // Must come before the shift that computes block_size: a value of 2 gives 4,096 bytes.
  if (log_block > kMaxLogBlockSize) return std::nullopt;
  ExtSuperblock sb;
  sb.rev_level = le32(b, 0x4C);
  if (sb.rev_level > 1) return std::nullopt;
  sb.block_size = 1024u << log_block;
  sb.feature_compat = le32(b, 0x5C);
  sb.feature_incompat = le32(b, 0x60);
  sb.feature_ro_compat = le32(b, 0x64);
  const bool is64 = sb.feature_incompat & kIncompat64bit;
  sb.blocks_count = le32(b, 0x04);
  if (is64) sb.blocks_count |= uint64_t{le32(b, 0x150)} << 32;
  sb.inodes_count = le32(b, 0x00);
  sb.first_data_block = le32(b, 0x14);
  sb.blocks_per_group = le32(b, 0x20);
  sb.inodes_per_group = le32(b, 0x28);
  const uint64_t bitmap_bits = uint64_t{8} * sb.block_size;
  // On bigalloc volumes a bitmap bit stands for a cluster of 2^(log cluster - log block)
  // blocks, so a group spans that many times more blocks than the bitmap has bits.
  uint64_t group_span_limit = bitmap_bits;
  if (sb.feature_ro_compat & kRoCompatBigalloc) {
    const uint32_t log_cluster = le32(b, 0x1C);
    if (log_cluster < log_block || log_cluster - log_block > kMaxClusterRatioLog) return std::nullopt;
    // With 4 KiB blocks and 64 KiB clusters the logs are 2 and 6, so the limit grows from 32,768
    // to 524,288 blocks.
    group_span_limit <<= log_cluster - log_block;
  }
  if (sb.inodes_per_group == 0 || sb.blocks_per_group < 8 || sb.blocks_per_group > group_span_limit)
    return std::nullopt;
  if (sb.first_data_block > 1 || sb.first_data_block >= sb.blocks_count) return std::nullopt;
  // A group's inode bitmap is one block with a bit per inode, and bigalloc does not widen it.
  if (sb.inodes_per_group > bitmap_bits) return std::nullopt;
  if (sb.rev_level == 1) {
    sb.inode_size = le16(b, 0x58);
    sb.first_ino = le32(b, 0x54);
    if (sb.inode_size < 128) return std::nullopt;
  } else {
    // Revision 0 has a fixed inode size and first usable inode, so the stored fields are not
    // consulted.
    sb.inode_size = 128;
    sb.first_ino = 11;
  }
  if (!std::has_single_bit(sb.inode_size) || sb.inode_size > sb.block_size) return std::nullopt;
  if (sb.first_ino < 3 || sb.first_ino > sb.inodes_count) return std::nullopt;
  if (is64) {
    sb.desc_size = le16(b, 0xFE);
    // The single-bit test also refuses 0, and a power of two no larger than the block lets
    // descriptors fill a block without straddling its end.
    if (!std::has_single_bit(sb.desc_size) || sb.desc_size < 32 || sb.desc_size > 1024 ||
        sb.desc_size > sb.block_size)
      return std::nullopt;
  } else {
    sb.desc_size = 32;
  }
  for (size_t i = 0; i < 16; ++i) sb.uuid[i] = b[0x68 + i];
  // The label field has no terminator when all 16 bytes are used, so the length is bounded here. A
  // label that is blank after trimming stays unset.
  size_t name_len = 0;
  while (name_len < 16 && b[0x78 + name_len] != 0) ++name_len;
  std::string label = trim_white_space(
      utf8_lossy(std::string_view(reinterpret_cast<const char*>(b.data() + 0x78), name_len)));
  if (!label.empty()) sb.label = std::move(label);
  sb.journal_inum = le32(b, 0xE0);
  sb.journal_dev = le32(b, 0xE4);
  sb.first_meta_bg = le32(b, 0x104);
  sb.backup_bgs[0] = le32(b, 0x24C);
  sb.backup_bgs[1] = le32(b, 0x250);
  const uint64_t groups = ext_group_count(sb);
  if (groups < 1 || groups > kMaxGroups) return std::nullopt;
  // Every group has a full inode table, so the total must match exactly: 10 groups of 8,192
  // require 81,920 inodes.
  if (uint64_t{sb.inodes_per_group} * groups != sb.inodes_count) return std::nullopt;
  return sb;
}

uint64_t ext_group_count(const ExtSuperblock& sb) {
  if (sb.blocks_per_group == 0 || sb.blocks_count <= sb.first_data_block) return 0;
  const uint64_t span = sb.blocks_count - sb.first_data_block;
  // Adding one for a remainder avoids the overflow that rounding up by addition could cause. A
  // span of 100,000 blocks at 32,768 per group gives 3 full groups and a partial one, so 4.
  return span / sb.blocks_per_group + (span % sb.blocks_per_group != 0 ? 1 : 0);
}

bool has_superblock_backup(const ExtSuperblock& sb, uint64_t g) {
  if (g == 0) return true;
  // Must come before the test for group 1, which under this feature has a copy only if it is
  // listed.
  if (sb.feature_compat & kCompatSparseSuper2) return g == sb.backup_bgs[0] || g == sb.backup_bgs[1];
  if (g == 1) return true;
  if (sb.feature_ro_compat & kRoCompatSparseSuper) {
    // Powers of 3, 5 and 7 are odd, so even groups are dismissed without the loops. Copies sit in
    // groups such as 3, 5, 7, 9, 25 and 27.
    return (g & 1) != 0 && (is_power_of(g, 3) || is_power_of(g, 5) || is_power_of(g, 7));
  }
  return true;
}

bool ext_read(VolumeReader& reader, uint64_t offset, std::span<uint8_t> buf) {
  if (reader.unstable()) return false;
  return reader.read(offset, buf);
}

std::optional<ExtVolume> read_ext_superblock(VolumeReader& reader, uint64_t o) {
  uint64_t at = 0;
  // The superblock starts 1,024 bytes into the volume, which equals its size, so the same constant
  // serves as the offset.
  if (!add_ok(o, kSuperblockSize, at) || reader.unstable()) return std::nullopt;
  std::vector<uint8_t> raw(kSuperblockSize);
  if (!ext_read(reader, at, raw)) return std::nullopt;
  auto sb = parse_ext_superblock(raw);
  if (!sb) return std::nullopt;

  ExtVolume vol;
  vol.superblock = *sb;
  vol.partition_offset = o;
  const uint64_t table_bytes = uint64_t{sb->inodes_per_group} * sb->inode_size;
  vol.inode_table_blocks = table_bytes / sb->block_size + (table_bytes % sb->block_size != 0 ? 1 : 0);
  if (vol.inode_table_blocks > uint64_t{2} * sb->blocks_per_group) return std::nullopt;

  const uint64_t groups = ext_group_count(*sb);
  const uint64_t per_block = sb->block_size / sb->desc_size;
  // With 4,096-byte blocks and 64-byte descriptors a block holds 64 of them, so 200 groups need 4
  // blocks, the last one partly used.
  const uint64_t desc_blocks = groups / per_block + (groups % per_block != 0 ? 1 : 0);
  for (uint64_t i = 0; i < desc_blocks && vol.groups.size() < groups; ++i) {
    uint64_t block = 0;
    bool located = true;
    if ((sb->feature_incompat & kIncompatMetaBg) && i >= sb->first_meta_bg) {
      // Under meta_bg each descriptor block sits in the first group it describes: with 64 per
      // block, block 3 is in group 192. It is shifted by one block if that group starts with a
      // superblock copy.
      const uint64_t m = i * per_block;
      located = mul_ok(m, sb->blocks_per_group, block) && add_ok(block, sb->first_data_block, block) &&
                add_ok(block, has_superblock_backup(*sb, m) ? 1 : 0, block);
    } else {
      located = add_ok(uint64_t{sb->first_data_block} + 1, i, block);
    }
    std::optional<std::vector<uint8_t>> data;
    if (located) data = read_ext_block(vol, reader, block);
    for (uint64_t j = 0; j < per_block && vol.groups.size() < groups; ++j) {
      ExtGroupDesc g;
      // Without data the default descriptor stays invalid, so an unreadable block costs its own
      // groups and later ones keep their numbers.
      if (data) g = parse_group_desc(std::span(*data).subspan(j * sb->desc_size, sb->desc_size), *sb,
                                     vol.inode_table_blocks);
      if (!g.valid) ++vol.bad_descriptors;
      vol.groups.push_back(g);
    }
    if (i == 0 && !vol.groups.front().valid) return std::nullopt;
    if (reader.unstable()) break;
  }
  // Runs only after the loop broke off on an unstable reader, and restores the rule of one entry
  // per group.
  while (vol.groups.size() < groups) {
    vol.groups.push_back(ExtGroupDesc{});
    ++vol.bad_descriptors;
  }
  return vol;
}

// The block number is checked against the volume before the read, and a failed read returns
// nothing rather than a partly filled buffer.
std::optional<std::vector<uint8_t>> read_ext_block(const ExtVolume& vol, VolumeReader& reader, uint64_t block) {
  const uint32_t bs = vol.superblock.block_size;
  uint64_t at = 0;
  if (block >= vol.superblock.blocks_count || !mul_ok(block, bs, at) || !add_ok(at, vol.partition_offset, at))
    return std::nullopt;
  std::vector<uint8_t> buf(bs, 0);
  if (!ext_read(reader, at, buf)) return std::nullopt;
  return buf;
}

std::string format_ext_uuid(const uint8_t (&uuid)[16]) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Sixteen bytes make 32 digits, and the hyphens before bytes 4, 6, 8 and 10 bring the length to
  // 36.
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[uuid[i] >> 4];
    out += kHex[uuid[i] & 0xF];
  }
  return out;
}

}  // namespace vl::fs::ext
