// UDF file entries, indirect entries, allocation descriptors and the resolution of a
// file's allocation into byte extents of the source.
#include <algorithm>

#include "domain/bytes.h"
#include "fs/optical/optical.h"

namespace vl::fs::optical {

namespace {

// Bounds a chain of entries that loops through several blocks; the self-reference test in
// read_udf_file_entry catches just a loop of one.
constexpr int kMaxEntryChain = 32;
constexpr uint32_t kMaxAllocationChain = 4'096;
constexpr size_t kMaxExtents = 1'000'000;
constexpr uint16_t kTagFileEntry = 261;
constexpr uint16_t kTagExtendedFileEntry = 266;

bool is_metadata_with_mirror(const UdfVolume& vol, uint16_t partition) {
  // The index test must come first, since partition numbers come from the disc and may exceed the
  // map count.
  return partition < vol.maps.size() && vol.maps[partition].kind == UdfMapKind::Metadata &&
         vol.maps[partition].mirror_runs.has_value();
}

// Maps one recorded descriptor's L bytes to source extents; false when a block does not map.
bool map_recorded(const UdfVolume& vol, const UdfAllocDesc& d, uint64_t length, std::vector<Extent>& out) {
  const uint64_t bs = vol.block_size;
  // Rounds up: 5000 bytes in blocks of 2048 take 3. The length must not be zero, or `blocks - 1`
  // below would wrap.
  const uint64_t blocks = (length + bs - 1) / bs;
  const bool physical = d.partition < vol.maps.size() && vol.maps[d.partition].kind == UdfMapKind::Physical;
  // Keeps the last block number within 32 bits, so the casts below cannot cut it short.
  if (uint64_t{d.block} + blocks - 1 > 0xFFFFFFFFull) return false;
  if (physical) {
    // Blocks of a physical partition lie in one row, so testing both ends covers those between and
    // one extent is enough.
    auto first = block_to_source_block(vol, d.partition, d.block, false);
    auto last = block_to_source_block(vol, d.partition, static_cast<uint32_t>(d.block + blocks - 1), false);
    if (!first || !last) return false;
    out.push_back({sat_add(sat_mul(*first, bs), vol.volume_offset), length, false});
    return true;
  }
  // Other kinds can scatter neighbouring blocks, so each is mapped alone. The pieces are collected
  // apart from `out`, so a failure halfway adds nothing and the caller can zero-fill the whole
  // length.
  std::vector<Extent> pieces;
  uint64_t left = length;
  for (uint64_t k = 0; k < blocks; ++k) {
    auto mapped = block_to_source_block(vol, d.partition, static_cast<uint32_t>(d.block + k), false);
    if (!mapped) return false;
    const uint64_t off = sat_add(sat_mul(*mapped, bs), vol.volume_offset);
    const uint64_t n = std::min(bs, left);
    left -= n;
    // Joins a block that directly follows the previous piece, so a contiguous file stays one
    // extent.
    if (!pieces.empty() && pieces.back().source_offset + pieces.back().length == off) {
      pieces.back().length += n;
    } else {
      if (pieces.size() >= kMaxExtents) return false;
      pieces.push_back({off, n, false});
    }
  }
  out.insert(out.end(), pieces.begin(), pieces.end());
  return true;
}

}  // namespace

std::optional<UdfFileEntry> parse_udf_file_entry(std::span<const uint8_t> b, std::optional<uint32_t> location) {
  bool extended;
  if (check_descriptor_tag(b, kTagFileEntry, location)) {
    extended = false;
  } else if (check_descriptor_tag(b, kTagExtendedFileEntry, location)) {
    extended = true;
  } else {
    return std::nullopt;
  }
  // The extended layout has 40 more bytes before its variable part. The extended attributes come
  // first there, and the allocation descriptors follow them.
  const size_t ea_at = extended ? 208 : 168;
  const size_t ad_at = extended ? 212 : 172;
  const size_t base = extended ? 216 : 176;
  const uint64_t lea = b.size() >= ea_at + 4 ? le32(b, ea_at) : 0;
  const uint64_t lad = b.size() >= ad_at + 4 ? le32(b, ad_at) : 0;
  const uint64_t start = base + lea;
  // The variable part starts at 176 or 216, so passing this test also proves that the block is
  // long enough for the fixed offsets read below.
  if (start + lad > b.size()) return std::nullopt;
  UdfFileEntry e;
  const uint64_t crc_len = le16(b, 10);
  if (16 + crc_len <= b.size()) e.crc_ok = descriptor_crc(b.subspan(16, crc_len)) == le16(b, 8);
  e.strategy = le16(b, 20);
  e.file_type = b[27];
  e.alloc_type = static_cast<uint8_t>(le16(b, 34) & 7);
  e.information_length = le64(b, 56);
  e.modified = udf_timestamp(b.subspan(extended ? 92 : 84, 12));
  // The plain layout carries no creation time, so it stays empty there.
  if (extended) e.created = udf_timestamp(b.subspan(104, 12));
  e.alloc_descs.assign(b.begin() + static_cast<ptrdiff_t>(start), b.begin() + static_cast<ptrdiff_t>(start + lad));
  return e;
}

std::vector<UdfAllocDesc> parse_allocation_descriptors(std::span<const uint8_t> b, uint8_t form,
                                                       uint16_t own_partition) {
  size_t size;
  switch (form) {
    case 0:
      size = 8;
      break;
    case 1:
      size = 16;
      break;
    case 2:
      size = 20;
      break;
    default:
      return {};
  }
  std::vector<UdfAllocDesc> out;
  // An incomplete descriptor at the end is ignored.
  for (size_t at = 0; at + size <= b.size(); at += size) {
    const uint32_t word = le32(b, at);
    UdfAllocDesc d;
    // The low 30 bits are the length and the top two the type: 0x40000800 is 2048 bytes of type 1.
    // A zero length ends the list, whatever follows.
    d.length = word & 0x3FFFFFFF;
    if (d.length == 0) break;
    d.extent_type = static_cast<uint8_t>(word >> 30);
    // The 20-byte form has further length fields before the address, so block and partition sit 8
    // bytes later than in the 16-byte form.
    d.block = le32(b, at + (form == 2 ? 12 : 4));
    d.partition = form == 0 ? own_partition : le16(b, at + (form == 2 ? 16 : 8));
    out.push_back(d);
  }
  return out;
}

std::optional<UdfFileEntry> read_udf_file_entry(OpticalScanContext& ctx, const UdfVolume& vol, uint16_t partition,
                                                uint32_t block) {
  // Holds the newest entry that parsed, so a chain that breaks later still yields the last good
  // one.
  std::optional<UdfFileEntry> result;
  for (int reads = 0; reads < kMaxEntryChain; ++reads) {
    std::optional<UdfFileEntry> entry;
    if (auto bytes = read_udf_block(ctx, vol, partition, block)) entry = parse_udf_file_entry(*bytes, block);
    // The main copy may fail to read or fail its tag check; both lead to the mirror.
    if (!entry && is_metadata_with_mirror(vol, partition)) {
      if (auto mirror = block_to_source_block(vol, partition, block, true)) {
        std::vector<uint8_t> buf(vol.block_size);
        if (ctx.reader.read_strict(sat_add(vol.volume_offset, sat_mul(*mirror, vol.block_size)), buf)) {
          entry = parse_udf_file_entry(buf, block);
        }
      }
    }
    if (!entry) return result;
    result = std::move(entry);
    // Strategy 4096 keeps a pointer to a newer entry in the next block. The kNoBlock test stops
    // `block + 1` from wrapping to 0.
    if (result->strategy != 4096 || block == kNoBlock) return result;
    auto next = read_udf_block(ctx, vol, partition, block + 1);
    // 46 bytes reach the end of the partition number at offset 44, the last field read here.
    if (!next || next->size() < 46 || !check_descriptor_tag(*next, 259, block + 1)) return result;
    const uint32_t len = le32(*next, 36) & 0x3FFFFFFF;
    const uint32_t nb = le32(*next, 40);
    const uint16_t np = le16(*next, 44);
    if (len == 0 || (nb == block && np == partition)) return result;
    partition = np;
    block = nb;
  }
  return result;
}

UdfAllocation read_udf_allocation(OpticalScanContext& ctx, const UdfVolume& vol, const UdfFileEntry& entry,
                                  uint16_t own_partition) {
  UdfAllocation a;
  const uint64_t size = entry.information_length;
  if (entry.alloc_type == 3) {
    // Stored bytes beyond the file size are dropped; if there are fewer than the size, the data is
    // returned short with a warning.
    const size_t n = std::min<uint64_t>(entry.alloc_descs.size(), size);
    a.inline_data.emplace(entry.alloc_descs.begin(), entry.alloc_descs.begin() + static_cast<ptrdiff_t>(n));
    if (entry.alloc_descs.size() < size) a.warnings.emplace_back("inline_data_shorter_than_size");
    a.complete = a.warnings.empty();
    return a;
  }
  auto list = parse_allocation_descriptors(entry.alloc_descs, entry.alloc_type, own_partition);
  uint64_t covered = 0;
  uint32_t continuations = 0;
  uint16_t last_partition = 0;
  uint32_t last_block = 0;
  const uint64_t bs = vol.block_size;
  for (size_t i = 0; covered < size && i < list.size();) {
    // A copy, because a continuation replaces `list` while `d` is in use.
    const UdfAllocDesc d = list[i];
    if (d.extent_type == 3) {
      // Continuations do not advance `covered`, so blocks that point to each other would otherwise
      // loop forever.
      if (++continuations > kMaxAllocationChain) {
        a.warnings.emplace_back("allocation_chain_too_long");
        break;
      }
      auto block = read_udf_block(ctx, vol, d.partition, d.block);
      if (!block) {
        a.warnings.emplace_back("allocation_extent_unreadable");
        break;
      }
      if (!check_descriptor_tag(*block, 258)) {
        a.warnings.emplace_back("allocation_extent_invalid");
        break;
      }
      // The header takes 24 bytes, and the stated length is clamped so the subspan stays within
      // the block.
      const uint64_t n = std::min<uint64_t>(bs - 24, le32(*block, 20));
      // The new list replaces the old one, so descriptors behind a continuation are not used.
      list = parse_allocation_descriptors(std::span<const uint8_t>(*block).subspan(24, n), entry.alloc_type,
                                          own_partition);
      i = 0;
      continue;
    }
    ++i;
    if (a.extents.size() > kMaxExtents) {
      a.warnings.emplace_back("too_many_extents_truncated");
      break;
    }
    // Clips the last extent to the file size: for 5000 bytes in two extents of 4096, the second
    // gives 904.
    const uint64_t len = std::min<uint64_t>(size - covered, d.length);
    if (d.extent_type == 0) {
      a.raw.push_back({true, d.partition, d.block, len});
      last_partition = d.partition;
      last_block = d.block;
      if (!map_recorded(vol, d, len, a.extents)) {
        if (std::find(a.warnings.begin(), a.warnings.end(), "extent_unmapped_zero_filled") == a.warnings.end()) {
          a.warnings.emplace_back("extent_unmapped_zero_filled");
        }
        // A zero extent of equal length keeps later data at its right file offset.
        a.extents.push_back({0, len, true});
      }
    } else {
      a.raw.push_back({false, last_partition, last_block, len});
      a.extents.push_back({0, len, true});
    }
    covered += len;
  }
  // Also reached when the loop broke off early, so the extents still add up to the full size.
  if (covered < size) {
    a.warnings.emplace_back("allocation_shorter_than_size");
    a.extents.push_back({0, size - covered, true});
  }
  a.complete = a.warnings.empty();
  return a;
}

}  // namespace vl::fs::optical
