// Virtual disks: the furthest byte a dynamic VHD, a VHDX or a hosted sparse VMDK uses, from
// its headers and allocation tables.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "carving/families/families.h"
#include "carving/families/walk_helpers.h"

namespace vl::carving {

namespace {

using walk::sat_add;
using walk::sat_mul;

inline constexpr uint64_t kVhdMaxBatEntries = 16'777'216;
// Small enough that adding the 1024 bytes of the dynamic header to an accepted offset cannot wrap.
inline constexpr uint64_t kVhdMaxDataOffset = uint64_t{1} << 40;
inline constexpr uint64_t kVhdMaxLocatorOffset = (uint64_t{1} << 48) - 1;
inline constexpr uint64_t kVhdxHeader1 = 64 * 1024;
inline constexpr uint64_t kVhdxHeader2 = 128 * 1024;
inline constexpr uint64_t kVhdxRegions = 192 * 1024;
// The least length a VHDX can resolve to; the log, regions and blocks only raise it.
inline constexpr uint64_t kVhdxMinEnd = 0x50000;
inline constexpr uint64_t kVhdxMaxEntries = 64;
inline constexpr uint64_t kVhdxMaxBatEntries = 16'777'216;
inline constexpr uint64_t kVmdkMaxGrainTables = 1'048'576;
inline constexpr uint64_t kVmdkGrainTableBudget = 33'554'432;
// A sector number below this can be multiplied by 512 without wrapping 64 bits.
inline constexpr uint64_t kVmdkMaxSector = uint64_t{1} << 55;
inline constexpr uint64_t kVmdkMaxMarkers = 50'000'000;

// GUIDs as stored (the first three fields little-endian).
constexpr std::array<uint8_t, 16> kBatRegion = {0x66, 0x77, 0xC2, 0x2D, 0x23, 0xF6, 0x00, 0x42,
                                                0x9D, 0x64, 0x11, 0x5E, 0x9B, 0xFD, 0x4A, 0x08};
constexpr std::array<uint8_t, 16> kMetadataRegion = {0x06, 0xA2, 0x7C, 0x8B, 0x90, 0x47, 0x9A, 0x4B,
                                                     0xB8, 0xFE, 0x57, 0x5F, 0x05, 0x0F, 0x88, 0x6E};
constexpr std::array<uint8_t, 16> kFileParameters = {0x37, 0x67, 0xA1, 0xCA, 0x36, 0xFA, 0x43, 0x4D,
                                                     0xB3, 0xB6, 0x33, 0xF0, 0xAA, 0x44, 0xE7, 0x6B};
constexpr std::array<uint8_t, 16> kLogicalSectorSize = {0x1D, 0xBF, 0x41, 0x81, 0x6F, 0xA9, 0x09, 0x47,
                                                        0xBA, 0x47, 0xF2, 0x33, 0xA8, 0xFA, 0xAB, 0x5F};

bool is_pow2(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }
bool guid_at(std::span<const uint8_t> b, size_t at, const std::array<uint8_t, 16>& g) {
  return b.size() >= at + 16 && std::memcmp(b.data() + at, g.data(), 16) == 0;
}

}  // namespace

// Works from the footer copy at offset 0. end collects the furthest byte used by the dynamic
// header, the block table, the parent locators and the highest block, and the closing 512-byte
// footer is expected right there.
std::optional<Resolution> resolve_vhd(const SignatureRow&, BoundedReader& reader) {
  auto footer = reader.read_bytes(0, 512);
  if (!footer) return std::nullopt;
  uint32_t sum = 0;
  for (size_t i = 0; i < 512; ++i) {
    // The checksum is the complement of the byte sum with its own four bytes, 64 to 67, left out.
    if (i < 64 || i >= 68) sum += (*footer)[i];
  }
  const uint64_t data_offset = walk::be64(*footer, 16);
  const uint32_t disk_type = walk::be32(*footer, 60);
  if (!((*footer)[11] & 0x02) || walk::be32(*footer, 12) != 0x0001'0000u || ~sum != walk::be32(*footer, 64) ||
      (disk_type != 3 && disk_type != 4) || data_offset < 512 || data_offset >= kVhdMaxDataOffset) {
    return std::nullopt;
  }
  auto dyn = reader.read_bytes(data_offset, 1024);
  if (!dyn || !walk::bytes_equal(*dyn, 0, "cxsparse")) return std::nullopt;
  const uint64_t table = walk::be64(*dyn, 16);
  const uint32_t entries = walk::be32(*dyn, 28);
  const uint32_t block = walk::be32(*dyn, 32);
  // The power of two and the minimum of 4096 keep the bitmap computed below at one whole sector or
  // more.
  if (!is_pow2(block) || block < 4096 || block > 1'073'741'824u || entries > kVhdMaxBatEntries) return std::nullopt;
  // The table is padded to whole sectors: 1000 entries take 4000 bytes, which round up to 4096.
  const uint64_t bat_bytes = (uint64_t{entries} * 4 + 511) / 512 * 512;
  // table comes unchecked from the header, so its sum saturates; a huge value then ends as
  // truncation instead of wrapping to a small end.
  uint64_t end = std::max(data_offset + 1024, sat_add(table, bat_bytes));
  for (size_t i = 0; i < 8; ++i) {
    const size_t e = 576 + i * 24;
    const uint32_t code = walk::be32(*dyn, e);
    const uint32_t space = walk::be32(*dyn, e + 4);
    const uint64_t off = walk::be64(*dyn, e + 16);
    // The bound on off keeps the plain addition of a 32-bit space from wrapping. Unused slots,
    // with a zero code or space, are passed over.
    if (code != 0 && space != 0 && off >= 1 && off <= kVhdMaxLocatorOffset) end = std::max(end, off + space);
  }
  bool found = false;
  uint32_t max = 0;
  if (!reader.max_vhd_bat_entry(table, uint64_t{entries} * 4, found, max)) {
    if (reader.is_aborted()) return std::nullopt;
    return truncated_resolution(reader.limit(), FileKind::Vhd, "bat_beyond_available");
  }
  if (found) {
    // Each block is preceded by a bitmap with one bit per 512-byte sector, padded to a sector. A 2
    // MiB block needs 512 bytes, so a highest entry of 100 puts the end at 51,200 + 512 +
    // 2,097,152 = 2,148,864.
    const uint64_t bitmap = (uint64_t{block} / 4096 + 511) / 512 * 512;
    end = std::max(end, uint64_t{max} * 512 + bitmap + block);
  }
  if (sat_add(end, 512) > reader.limit()) {
    return truncated_resolution(reader.limit(), FileKind::Vhd, "blocks_beyond_available");
  }
  // An identical footer at the computed end confirms the length. Without it the same length is
  // returned, but at Medium and with a warning.
  auto trailing = reader.read_bytes(end, 512);
  if (trailing && *trailing == *footer) {
    Resolution r = new_resolution(end + 512, Confidence::High, FileKind::Vhd, "bat_max_block");
    add_evidence(r, "footer_copy_matches");
    return r;
  }
  Resolution r = new_resolution(end + 512, Confidence::Medium, FileKind::Vhd, "bat_max_block");
  add_warning(r, "footer_missing");
  return r;
}

// Follows the chain from header to region table to metadata, because the block and sector sizes
// found there are needed to read the block table. end grows at each stage, and the block table
// scan has the last word.
std::optional<Resolution> resolve_vhdx(const SignatureRow&, BoundedReader& reader) {
  auto h1 = reader.read_bytes(kVhdxHeader1, 80);
  std::optional<std::vector<uint8_t>> header;
  if (h1 && walk::bytes_equal(*h1, 0, "head")) {
    header = h1;
    auto h2 = reader.read_bytes(kVhdxHeader2, 80);
    // Of two header copies the one with the higher sequence number is current; on a tie the first
    // is kept.
    if (h2 && walk::bytes_equal(*h2, 0, "head") && walk::le64(*h2, 8) > walk::le64(*h1, 8)) header = h2;
  } else {
    auto h2 = reader.read_bytes(kVhdxHeader2, 80);
    if (!h2 || !walk::bytes_equal(*h2, 0, "head")) return std::nullopt;
    header = h2;
  }
  uint64_t end = kVhdxMinEnd;
  const uint32_t log_len = walk::le32(*header, 68);
  const uint64_t log_off = walk::le64(*header, 72);
  if (log_len != 0 && log_off != 0) {
    auto e = walk::checked_add(log_off, log_len);
    if (!e) return std::nullopt;
    end = std::max(end, *e);
  }
  // 2064 bytes are the 16-byte table header plus 64 entries of 32 bytes, so the capped loop below
  // stays inside the buffer.
  auto regions = reader.read_bytes(kVhdxRegions, 2064);
  if (!regions || !walk::bytes_equal(*regions, 0, "regi")) return std::nullopt;
  const uint32_t count = walk::le32(*regions, 8);
  if (count == 0) return std::nullopt;
  std::optional<uint64_t> bat_off, bat_len, meta_off;
  for (uint64_t i = 0; i < std::min<uint64_t>(count, kVhdxMaxEntries); ++i) {
    const size_t e = 16 + static_cast<size_t>(i) * 32;
    const uint64_t off = walk::le64(*regions, e + 16);
    const uint32_t len = walk::le32(*regions, e + 24);
    auto reach = walk::checked_add(off, len);
    if (!reach) return std::nullopt;
    // Every listed region counts towards the end, including those whose GUID is not recognised.
    end = std::max(end, *reach);
    if (guid_at(*regions, e, kBatRegion)) {
      bat_off = off;
      bat_len = len;
    } else if (guid_at(*regions, e, kMetadataRegion)) {
      meta_off = off;
    }
  }
  if (!bat_off || !meta_off) return std::nullopt;
  // Again sized for the cap: 32 header bytes plus 64 entries of 32.
  auto meta = reader.read_bytes(*meta_off, 2080);
  if (!meta || !walk::bytes_equal(*meta, 0, "metadata")) return std::nullopt;
  const uint16_t items = walk::le16(*meta, 10);
  std::optional<uint32_t> block, sector;
  for (uint64_t i = 0; i < std::min<uint64_t>(items, kVhdxMaxEntries); ++i) {
    const size_t e = 32 + static_cast<size_t>(i) * 32;
    // Item offsets are relative to the start of the metadata region, not to the file.
    const uint64_t at = sat_add(*meta_off, walk::le32(*meta, e + 16));
    if (guid_at(*meta, e, kFileParameters)) block = reader.read_u32_le(at);
    else if (guid_at(*meta, e, kLogicalSectorSize)) sector = reader.read_u32_le(at);
  }
  if (!block || !sector || !is_pow2(*block) || *block < (1u << 20) || *block > (256u << 20) ||
      (*sector != 512 && *sector != 4096)) {
    return std::nullopt;
  }
  // The number of payload entries that come before each sector bitmap entry in the table. With
  // 512-byte sectors and 32 MiB blocks it is 2^32 / 2^25 = 128. The size checks above keep it at
  // 16 or more.
  const uint64_t chunk_ratio = (uint64_t{1} << 23) * *sector / *block;
  const uint64_t bat_entries = std::min<uint64_t>(*bat_len / 8, kVhdxMaxBatEntries);
  uint64_t counter = 0;
  // Starts from the extent found so far, which the call receives along with the table.
  uint64_t max_end = end;
  if (!reader.max_vhdx_bat_end(*bat_off, bat_entries * 8, counter, chunk_ratio, *block, max_end)) {
    if (reader.is_aborted()) return std::nullopt;
    return truncated_resolution(reader.limit(), FileKind::Vhdx, "bat_beyond_available");
  }
  end = max_end;
  if (end > reader.limit()) return truncated_resolution(reader.limit(), FileKind::Vhdx, "blocks_beyond_available");
  return new_resolution(end, Confidence::Medium, FileKind::Vhdx, "region_and_bat_max_extent");
}

// Offsets and sizes in the header are in 512-byte sectors, and end stays in sectors until the
// final return. Images with compressed grains and markers are walked marker by marker; others are
// measured from the grain directory and its tables.
std::optional<Resolution> resolve_vmdk(const SignatureRow&, BoundedReader& reader) {
  auto h = reader.read_bytes(0, 79);
  if (!h) return std::nullopt;
  const uint32_t version = walk::le32(*h, 4);
  const uint32_t flags = walk::le32(*h, 8);
  const uint64_t capacity = walk::le64(*h, 12);
  const uint64_t grain = walk::le64(*h, 20);
  const uint64_t desc_off = walk::le64(*h, 28);
  const uint64_t desc_size = walk::le64(*h, 36);
  const uint32_t per_table = walk::le32(*h, 44);
  const uint64_t redundant = walk::le64(*h, 48);
  const uint64_t gd = walk::le64(*h, 56);
  const uint64_t overhead = walk::le64(*h, 64);
  // The four newline bytes no longer match once a text-mode transfer has rewritten line ends, so
  // such a copy is refused. The ranges on grain and per_table keep their product nonzero for the
  // divisions below.
  if (version < 1 || version > 3 || (*h)[73] != 0x0A || (*h)[74] != 0x20 || (*h)[75] != 0x0D || (*h)[76] != 0x0A ||
      !is_pow2(grain) || grain < 8 || grain > 65'536 || per_table < 1 || per_table > 4096 || overhead < 1 ||
      overhead > (uint64_t{1} << 32)) {
    return std::nullopt;
  }
  uint64_t end = overhead;
  if (desc_off != 0 && desc_size != 0) end = std::max(end, sat_add(desc_off, desc_size));

  // Both bits are needed: one says that grains are compressed, the other that markers precede the
  // data.
  if ((flags & 0x30000u) == 0x30000u) {
    uint64_t pos = overhead * 512;
    for (uint64_t n = 0; n < kVmdkMaxMarkers; ++n) {
      auto m = reader.read_bytes(pos, 16);
      if (!m) {
        if (reader.is_aborted()) return std::nullopt;
        return truncated_resolution(reader.limit(), FileKind::Vmdk, "marker_beyond_available");
      }
      const uint64_t value = walk::le64(*m, 0);
      const uint32_t size = walk::le32(*m, 8);
      const uint32_t type = walk::le32(*m, 12);
      if (size != 0) {
        // A grain marker is 12 bytes, directly followed by its data, and the pair is padded to a
        // sector: size 500 advances 512 bytes, size 501 advances 1024.
        pos = sat_add(pos, (uint64_t{size} + 12 + 511) / 512 * 512);
      } else if (type == 0) {
        // The end-of-stream marker takes a full sector, which belongs to the file.
        return new_resolution(pos + 512, Confidence::Medium, FileKind::Vmdk, "stream_markers_to_eos");
      } else if (type >= 1 && type <= 3) {
        if (value >= kVmdkMaxSector) return std::nullopt;
        pos = sat_add(pos, value * 512 + 512);
      } else {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // Zero or all ones in the primary field means that it holds no usable position.
  const uint64_t dir = (gd == 0 || gd == UINT64_MAX) ? redundant : gd;
  const uint64_t span = sat_mul(grain, per_table);
  // Rounds up without adding to capacity, which could wrap. With grains of 128 sectors and 512
  // entries per table, a table spans 65,536 sectors, so a capacity of 1,000,000 needs 16.
  const uint64_t tables = capacity / span + (capacity % span != 0 ? 1 : 0);
  if (dir == 0 || dir >= kVmdkMaxSector || tables < 1 || tables > kVmdkMaxGrainTables) return std::nullopt;
  std::vector<uint32_t> listed;
  if (!reader.collect_grain_entries(dir * 512, tables * 4, listed)) {
    if (reader.is_aborted()) return std::nullopt;
    return truncated_resolution(reader.limit(), FileKind::Vmdk, "grain_directory_beyond_available");
  }
  // A sector holds 128 four-byte directory entries, hence the rounding by 127.
  end = std::max(end, dir + (tables + 127) / 128);
  const uint64_t table_bytes = uint64_t{per_table} * 4;
  const uint64_t table_sectors = (uint64_t{per_table} + 127) / 128;
  uint64_t budget = kVmdkGrainTableBudget;
  uint32_t largest = 0;
  for (uint32_t sector : listed) {
    // The budget bounds the bytes read over all tables together. At 512 entries, or 2048 bytes, it
    // covers 16,384 tables; beyond that the length is given up and the limit is returned at Low
    // confidence.
    if (table_bytes > budget) {
      Resolution r = new_resolution(reader.limit(), Confidence::Low, FileKind::Vmdk, "grain_table_budget");
      add_warning(r, codes::kLengthUnknown);
      return r;
    }
    budget -= table_bytes;
    end = std::max(end, uint64_t{sector} + table_sectors);
    const uint64_t at = uint64_t{sector} * 512;
    if (at + table_bytes > reader.limit()) {
      if (reader.is_aborted()) return std::nullopt;
      return truncated_resolution(reader.limit(), FileKind::Vmdk, "grain_table_beyond_available");
    }
    uint64_t done = 0;
    // A window may end in the middle of an entry, so its bytes are gathered here and carried into
    // the next window.
    uint8_t partial[4];
    size_t have = 0;
    while (done < table_bytes) {
      auto w = reader.window_at(at + done);
      if (!w) {
        if (reader.is_aborted()) return std::nullopt;
        return truncated_resolution(reader.limit(), FileKind::Vmdk, "grain_table_beyond_available");
      }
      const uint64_t n = std::min<uint64_t>(w->size(), table_bytes - done);
      for (uint64_t i = 0; i < n; ++i) {
        partial[have++] = (*w)[static_cast<size_t>(i)];
        if (have == 4) {
          largest = std::max(largest, walk::le32(partial, 0));
          have = 0;
        }
      }
      done += n;
    }
  }
  // Entries 0 and 1 stand for grains with no stored data, so only a larger value is a position.
  // The last grain extends a full grain beyond its start.
  if (largest > 1) end = std::max(end, sat_add(largest, grain));
  // Has to come before the multiplication by 512, which could wrap otherwise.
  if (end >= kVmdkMaxSector) return std::nullopt;
  if (end * 512 > reader.limit()) return truncated_resolution(reader.limit(), FileKind::Vmdk, "grains_beyond_available");
  return new_resolution(end * 512, Confidence::Medium, FileKind::Vmdk, "grain_tables_max_grain");
}

}  // namespace vl::carving
