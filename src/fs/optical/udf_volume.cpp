// UDF volume recognition: anchor, volume descriptor sequence, partitions and partition maps
// (physical, sparable, virtual with its allocation tables, metadata with its mirror).
#include <algorithm>
#include <cstring>

#include "domain/bytes.h"
#include "fs/driver.h"
#include "fs/optical/optical.h"

namespace vl::fs::optical {

namespace {

// Locates a UDF volume and builds the tables that turn a partition reference and block number into
// a position in the source. read_udf_partitions probes block sizes for an anchor, has read_udf_vds
// collect the partition and logical volume descriptors, then decodes the partition maps in table
// order. The partitions must be in place before the maps, because a map stores an index into them
// and the virtual and metadata kinds read their own tables relative to the partition start.
// Afterwards block_to_source_block does the translation and read_udf_block adds the read, with a
// second try through the metadata mirror.
constexpr uint64_t kBlockSizes[] = {2048, 512, 4096, 1024};
constexpr uint32_t kMaxVdsBlocks = 512;
constexpr uint32_t kMaxVdsPointers = 8;
constexpr size_t kMaxPartitionMaps = 64;
constexpr size_t kMaxVatEntries = 8'388'608;
// Room for kMaxVatEntries four-byte entries (33,554,432 bytes) plus 4,096 bytes for the table's
// header or trailer.
constexpr uint64_t kMaxSmallFile = 33'558'528;
constexpr uint64_t kVatTailSearch = 1'024;
constexpr uint64_t kVatStride = 256;
// 8,192 strides of 256 blocks reach back 2,097,152 blocks, which is 4 GiB at 2,048 bytes per
// block.
constexpr int kMaxVatStrides = 8'192;
constexpr size_t kMaxEarlierVats = 16;

bool has_ident(std::span<const uint8_t> entry, size_t at, std::string_view id) {
  return entry.size() >= at + id.size() && std::memcmp(entry.data() + at, id.data(), id.size()) == 0;
}

uint64_t block_offset(const OpticalScanContext& ctx, uint64_t block, uint64_t block_size) {
  return sat_add(ctx.volume_offset, sat_mul(block, block_size));
}

// The buffer is resized and cleared before the read, so after a failure the caller's previous
// block is gone. Quiet reads are for probing places that may well hold nothing.
bool read_block(OpticalScanContext& ctx, uint64_t block, uint64_t block_size, std::vector<uint8_t>& buf, bool quiet) {
  buf.assign(block_size, 0);
  const uint64_t off = block_offset(ctx, block, block_size);
  return quiet ? ctx.reader.read_quiet(off, buf) : ctx.reader.read_strict(off, buf);
}

// Maps name a partition by the number in its descriptor; the result is the position in the vector,
// which is what UdfPartitionMap::partition holds.
std::optional<size_t> partition_index(const std::vector<UdfPartition>& parts, uint16_t number) {
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].number == number) return i;
  }
  return std::nullopt;
}

uint32_t sequence_number(std::span<const uint8_t> d) { return le32(d, 16); }

// The virtual allocation table of a sequentially written partition: near the end of the
// recorded area, else below it in 256-block strides; then the chain of older tables.
void find_vat(OpticalScanContext& ctx, UdfVolume& vol, UdfPartitionMap& map, uint64_t n) {
  const uint32_t s = vol.partitions[map.partition].start;
  const uint64_t bs = vol.block_size;
  std::optional<std::pair<std::vector<uint32_t>, uint32_t>> found;
  // Clamped to the partition start so that b - s cannot wrap. With n = 5000 and s = 257 the tail
  // search covers blocks 4999 down to 3976.
  const uint64_t lowest = std::max<uint64_t>(n > kVatTailSearch ? n - kVatTailSearch : 0, s);
  bool give_up = false;
  for (uint64_t b = n; b-- > lowest && !found;) {
    if (b - s > 0xFFFFFFFFull) {
      give_up = true;
      break;
    }
    found = read_udf_vat(ctx, bs, s, b - s, true);
  }
  if (!found && !give_up) {
    uint64_t pos = lowest;
    std::vector<uint8_t> buf;
    for (int k = 0; k < kMaxVatStrides && pos > s; ++k) {
      // The last step is shortened to land on the partition start, which then ends the loop: with
      // s = 257, position 600 goes to 344 and then to 257.
      pos = pos - s > kVatStride ? pos - kVatStride : s;
      // An unreadable or all-zero block is taken as unrecorded space, so the search moves down
      // another stride.
      if (!read_block(ctx, pos, bs, buf, true) ||
          std::all_of(buf.begin(), buf.end(), [](uint8_t x) { return x == 0; })) {
        continue;
      }
      // The first block with data puts the end of the recorded area within this stride. Only this
      // one window is searched, from its top down, so the newest table is met first.
      for (uint64_t b = std::min(pos + kVatStride, n); b-- > pos && !found;) {
        if (b - s > 0xFFFFFFFFull) break;
        found = read_udf_vat(ctx, bs, s, b - s, true);
      }
      break;
    }
  }
  if (!found) push_warning_capped(vol.warnings, "udf_vat_not_found");
  push_warning_capped(vol.warnings, "udf_vat_used");
  // The map keeps an empty table, so block_to_source_block finds no block through it.
  if (!found) return;
  map.vat = std::move(found->first);
  uint32_t loc = found->second;
  // Older tables are stored newest first. A table that names itself as its predecessor ends the
  // chain below, and the cap bounds longer loops.
  while (loc != kNoBlock && vol.earlier_vats.size() < kMaxEarlierVats) {
    auto older = read_udf_vat(ctx, bs, s, loc, false);
    if (!older) break;
    vol.earlier_vats.push_back(std::move(older->first));
    if (older->second == loc) break;
    loc = older->second;
  }
}

void read_sparing_table(OpticalScanContext& ctx, const UdfVolume& vol, std::span<const uint8_t> e,
                        UdfPartitionMap& map) {
  map.packet_length = le16(e, 40);
  // The 64-byte map has room for four table locations, at bytes 48 to 63.
  const size_t tables = std::min<size_t>(e[42], 4);
  std::vector<uint8_t> buf;
  for (size_t t = 0; t < tables; ++t) {
    // The locations are volume blocks, so no partition start is added. The copies are tried in
    // order and the first one that reads and carries the identifier is used alone.
    if (!read_block(ctx, le32(e, 48 + 4 * t), vol.block_size, buf, false)) continue;
    if (!has_ident(buf, 17, "*UDF Sparing Table")) continue;
    const size_t count = le16(buf, 48);
    for (size_t i = 0; i < count; ++i) {
      const size_t at = 56 + 8 * i;
      // Only the first block of the table is read: at 2,048 bytes it holds (2048 - 56) / 8 = 249
      // entries.
      if (at + 8 > buf.size()) break;
      const uint32_t original = le32(buf, at);
      // Original addresses from 0xFFFFFFF0 up are markers for unused or defective packets, not
      // packets that were moved.
      if (original <= 0xFFFFFFEF) map.sparing.emplace_back(original, le32(buf, at + 4));
    }
    return;
  }
}

}  // namespace

// Collects descriptors from one sequence extent, following pointers to further extents. For
// descriptors that describe the same thing, the highest sequence number wins, and on a tie the
// later one. The result may be incomplete, so the caller must check for a logical volume
// descriptor and partitions.
UdfVds read_udf_vds(OpticalScanContext& ctx, uint64_t block_size, uint32_t location, uint32_t length) {
  UdfVds vds;
  std::optional<uint32_t> primary_seq, lvd_seq;
  std::vector<uint32_t> part_seq;
  uint64_t loc = location;
  uint64_t blocks = length / block_size;
  uint32_t pointers = 0;
  std::vector<uint8_t> buf;
  for (uint64_t i = 0; i < std::min<uint64_t>(blocks, kMaxVdsBlocks); ++i) {
    // An unreadable block is skipped, but a block with a bad tag or one recorded for another
    // location ends the sequence.
    if (!read_block(ctx, loc + i, block_size, buf, false)) continue;
    const uint16_t id = valid_tag_identifier(buf);
    if (id == 0 || le32(buf, 12) != loc + i) break;
    const std::span<const uint8_t> d(buf);
    const uint32_t seq = sequence_number(d);
    if (id == 1) {
      if (!primary_seq || seq >= *primary_seq) {
        primary_seq = seq;
        vds.primary_label = decode_dstring(d.subspan(24, 32));
      }
    } else if (id == 3) {
      // The cap stops extents that point at each other from being followed forever.
      if (++pointers > kMaxVdsPointers) break;
      loc = le32(d, 24);
      blocks = le32(d, 20) / block_size;
      i = static_cast<uint64_t>(-1);  // the loop's increment starts the new extent at 0
    } else if (id == 5) {
      UdfPartition p;
      p.number = le16(d, 22);
      // The bitmap fields are read only when the contents identifier says the partition header
      // follows the UDF layout. The pair is position, then length, the reverse of their order on
      // disc.
      if (has_ident(d, 25, "+NSR02") || has_ident(d, 25, "+NSR03")) {
        const uint32_t bl = le32(d, 64);
        if (bl != 0) p.unallocated_bitmap = std::pair{le32(d, 68), bl};
      }
      p.start = le32(d, 188);
      p.length = le32(d, 192);
      auto idx = partition_index(vds.partitions, p.number);
      if (!idx) {
        vds.partitions.push_back(p);
        part_seq.push_back(seq);
      } else if (seq >= part_seq[*idx]) {
        // Replaced in place, so part_seq stays parallel to the partitions and indexes do not move.
        vds.partitions[*idx] = p;
        part_seq[*idx] = seq;
      }
    } else if (id == 6) {
      if (!lvd_seq || seq >= *lvd_seq) {
        lvd_seq = seq;
        vds.lvd = buf;
      }
    } else if (id == 8) {
      break;
    }
  }
  return vds;
}

std::optional<UdfVolume> read_udf_partitions(OpticalScanContext& ctx) {
  const uint64_t len = ctx.reader.source.len();
  if (len < ctx.volume_offset) return std::nullopt;
  std::vector<uint8_t> anchor;
  uint64_t bs = 0, n = 0;
  std::vector<uint8_t> buf;
  for (uint64_t size : kBlockSizes) {
    n = (len - ctx.volume_offset) / size;
    // The smallest volume that can hold an anchor at block 256 has 257 blocks.
    if (n < 257) continue;
    std::vector<uint64_t> candidates{256};
    // At 512 blocks or fewer, n - 256 would repeat block 256 or fall below it.
    if (n > 512) candidates.push_back(n - 256);
    candidates.push_back(n - 1);
    candidates.push_back(512);
    for (uint64_t c : candidates) {
      if (c >= n || c > 0xFFFFFFFFull) continue;
      // The tag is checked against the block number c, which ties a match to the block size being
      // tried.
      if (read_block(ctx, c, size, buf, c != 256) && check_descriptor_tag(buf, 2, static_cast<uint32_t>(c))) {
        anchor = buf;
        break;
      }
    }
    if (!anchor.empty()) {
      bs = size;
      break;
    }
  }
  if (anchor.empty()) return std::nullopt;

  UdfVolume vol;
  vol.volume_offset = ctx.volume_offset;
  vol.block_size = bs;
  vol.total_blocks = n;
  UdfVds vds = read_udf_vds(ctx, bs, le32(anchor, 20), le32(anchor, 16));
  if (!vds.lvd || vds.partitions.empty()) {
    // The reserve sequence replaces the main result as a whole; the two are not merged.
    vds = read_udf_vds(ctx, bs, le32(anchor, 28), le32(anchor, 24));
    push_warning_capped(vol.warnings, "udf_reserve_vds_used");
  }
  if (!vds.lvd || vds.partitions.empty()) return std::nullopt;
  const std::span<const uint8_t> lvd(*vds.lvd);
  // The logical block size in the descriptor must equal the size at which the anchor was found, or
  // later block arithmetic would be off.
  if ((lvd.size() >= 216 ? le32(lvd, 212) : 0) != bs) return std::nullopt;
  vol.partitions = vds.partitions;
  if (lvd.size() >= 258) vol.fsd = UdfLongAd{le32(lvd, 248), le32(lvd, 252), le16(lvd, 256)};
  vol.label = lvd.size() >= 212 ? decode_dstring(lvd.subspan(84, 128)) : std::nullopt;
  if (!vol.label) vol.label = vds.primary_label;

  if (lvd.size() < 440) return std::nullopt;
  const size_t count = std::min<size_t>(le32(lvd, 268), kMaxPartitionMaps);
  // The map table is cut to what the descriptor's block really holds, whatever length it claims.
  const auto table = lvd.subspan(440, std::min<uint64_t>(lvd.size() - 440, le32(lvd, 264)));
  size_t examined = 0;
  for (size_t p = 0; examined < count && p + 1 < table.size(); ++examined) {
    const size_t l = table[p + 1];
    // A length below 2 cannot cover the type and length bytes, and a length of 0 would leave p
    // where it is.
    if (l < 2 || p + l > table.size()) break;
    const auto e = table.subspan(p, l);
    p += l;
    if (e[0] == 1 && l == 6) {
      auto idx = partition_index(vol.partitions, le16(e, 4));
      if (!idx) return std::nullopt;
      UdfPartitionMap map;
      map.partition = *idx;
      // A map's position in this vector is the partition reference that block_to_source_block
      // receives, so the order must be kept.
      vol.maps.push_back(std::move(map));
    } else if (e[0] == 2 && l == 64) {
      auto idx = partition_index(vol.partitions, le16(e, 38));
      if (!idx) return std::nullopt;
      UdfPartitionMap map;
      map.partition = *idx;
      const uint32_t start = vol.partitions[*idx].start;
      if (has_ident(e, 5, "*UDF Virtual Partition")) {
        map.kind = UdfMapKind::Virtual;
        find_vat(ctx, vol, map, n);
      } else if (has_ident(e, 5, "*UDF Sparable Partition")) {
        map.kind = UdfMapKind::Sparable;
        read_sparing_table(ctx, vol, e, map);
      } else if (has_ident(e, 5, "*UDF Metadata Partition")) {
        map.kind = UdfMapKind::Metadata;
        map.main_runs = read_udf_metadata_runs(ctx, bs, start, le32(e, 40), 250);
        const uint32_t mirror = le32(e, 44);
        if (mirror != kNoBlock) map.mirror_runs = read_udf_metadata_runs(ctx, bs, start, mirror, 251);
        map.bitmap_location = le32(e, 48);
        // The mirror stands in for a damaged main file; the volume is given up only if both are
        // unusable.
        if (!map.main_runs) {
          push_warning_capped(vol.warnings, "udf_metadata_file_damaged_mirror_used");
          if (!map.mirror_runs) return std::nullopt;
        }
      } else {
        push_warning_capped(vol.warnings, "udf_unknown_partition_map");
      }
      vol.maps.push_back(std::move(map));
    } else {
      push_warning_capped(vol.warnings, "udf_unknown_partition_map");
    }
  }
  if (vol.maps.empty()) return std::nullopt;
  return vol;
}

// Returns the table and the block of its predecessor. Blocks are addressed from the partition
// start without using any map, so this works while the maps are still being built.
std::optional<std::pair<std::vector<uint32_t>, uint32_t>> read_udf_vat(OpticalScanContext& ctx, uint64_t block_size,
                                                                       uint32_t partition_start, uint64_t relative,
                                                                       bool quiet) {
  if (relative > 0xFFFFFFFFull) return std::nullopt;
  std::vector<uint8_t> buf;
  if (!read_block(ctx, partition_start + relative, block_size, buf, quiet)) return std::nullopt;
  auto entry = parse_udf_file_entry(buf, static_cast<uint32_t>(relative));
  if (!entry || (entry->file_type != 0 && entry->file_type != 248)) return std::nullopt;
  auto content = read_udf_small_file(ctx, *entry, block_size, partition_start);
  if (!content) return std::nullopt;
  const std::span<const uint8_t> c(*content);
  size_t from = 0, to = 0;
  uint32_t previous = 0;
  // Type 248 has a header in front of the entries, while type 0 has a 36-byte trailer behind them.
  // A type 0 file of 2,084 bytes therefore yields 2048 / 4 = 512 entries.
  if (entry->file_type == 248) {
    if (c.size() < 2) return std::nullopt;
    const size_t header = le16(c, 0);
    if (header <= 151 || header > c.size()) return std::nullopt;
    previous = le32(c, 132);
    from = header;
    to = c.size();
  } else {
    if (c.size() <= 35 || !has_ident(c, c.size() - 35, "*UDF Virtual Alloc Tbl")) return std::nullopt;
    previous = le32(c, c.size() - 4);
    to = c.size() - 36;
  }
  std::vector<uint32_t> table;
  const size_t entries = std::min((to - from) / 4, kMaxVatEntries);
  table.reserve(entries);
  for (size_t i = 0; i < entries; ++i) table.push_back(le32(c, from + 4 * i));
  return std::pair{std::move(table), previous};
}

std::optional<std::vector<uint8_t>> read_udf_small_file(OpticalScanContext& ctx, const UdfFileEntry& entry,
                                                        uint64_t block_size, uint32_t partition_start) {
  const uint64_t info = entry.information_length;
  // With type 3 the file's data sits in the descriptor area itself, so no further read is needed.
  if (entry.alloc_type == 3) {
    const size_t n = std::min<uint64_t>(entry.alloc_descs.size(), info);
    return std::vector<uint8_t>(entry.alloc_descs.begin(), entry.alloc_descs.begin() + static_cast<ptrdiff_t>(n));
  }
  if (info > kMaxSmallFile) return std::nullopt;
  auto runs = udf_recorded_runs(entry, block_size);
  if (!runs) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(info);
  for (const auto& [start, count] : *runs) {
    if (out.size() >= info) break;
    const uint64_t want = std::min<uint64_t>(info - out.size(), uint64_t{count} * block_size);
    std::vector<uint8_t> piece(want);
    if (!ctx.reader.read_strict(block_offset(ctx, uint64_t{partition_start} + start, block_size), piece)) {
      return std::nullopt;
    }
    out.insert(out.end(), piece.begin(), piece.end());
  }
  // Runs that add up to less than the stated length fail the read, so no partial content is
  // returned.
  if (out.size() != info) return std::nullopt;
  return out;
}

std::optional<UdfRuns> udf_recorded_runs(const UdfFileEntry& entry, uint64_t block_size) {
  if (entry.alloc_type > 1) return std::nullopt;
  UdfRuns runs;
  for (const UdfAllocDesc& d : parse_allocation_descriptors(entry.alloc_descs, entry.alloc_type, 0)) {
    // Extents that are not both recorded and allocated are dropped, leaving no gap in the run
    // list.
    if (d.extent_type != 0) continue;
    // Rounded up to whole blocks: 5,000 bytes at 2,048 per block gives 3.
    const uint64_t count = (uint64_t{d.length} + block_size - 1) / block_size;
    if (count > 0xFFFFFFFFull) return std::nullopt;
    runs.emplace_back(d.block, static_cast<uint32_t>(count));
  }
  return runs;
}

std::optional<UdfRuns> read_udf_metadata_runs(OpticalScanContext& ctx, uint64_t block_size, uint32_t partition_start,
                                              uint32_t location, uint8_t file_type) {
  std::vector<uint8_t> buf;
  if (!read_block(ctx, uint64_t{partition_start} + location, block_size, buf, false)) return std::nullopt;
  auto entry = parse_udf_file_entry(buf, location);
  if (!entry || entry->file_type != file_type) return std::nullopt;
  return udf_recorded_runs(*entry, block_size);
}

// The result counts blocks from the volume start, so the volume offset is still to be added. No
// value means the address is outside the map or has no block assigned.
std::optional<uint64_t> block_to_source_block(const UdfVolume& vol, uint16_t partition, uint32_t block,
                                              bool use_mirror) {
  if (partition >= vol.maps.size()) return std::nullopt;
  const UdfPartitionMap& m = vol.maps[partition];
  if (m.partition >= vol.partitions.size()) return std::nullopt;
  const uint64_t start = vol.partitions[m.partition].start;
  const uint64_t n = vol.partitions[m.partition].length;
  auto physical = [&](uint64_t b) -> std::optional<uint64_t> {
    // The zero test comes first because n - 1 would wrap for an empty partition.
    if (n == 0 || b > n - 1) return std::nullopt;
    return start + b;
  };
  switch (m.kind) {
    case UdfMapKind::Physical:
      return physical(block);
    case UdfMapKind::Sparable: {
      const uint32_t k = m.packet_length == 0 ? 1 : m.packet_length;
      // Whole packets are remapped, so the offset inside the packet is kept: with k = 32, block 70
      // has base 64 and lands at mapped + 6.
      const uint32_t base = block - block % k;
      for (const auto& [original, mapped] : m.sparing) {
        // Replacement packets are volume addresses, so neither the partition start nor its length
        // applies.
        if (original == base) return uint64_t{mapped} + block % k;
      }
      return physical(block);
    }
    case UdfMapKind::Virtual: {
      if (block >= m.vat.size()) return std::nullopt;
      const uint32_t v = m.vat[block];
      if (v == kNoBlock) return std::nullopt;
      return physical(v);
    }
    case UdfMapKind::Metadata: {
      const auto& runs = use_mirror || !m.main_runs ? m.mirror_runs : m.main_runs;
      if (!runs) return std::nullopt;
      uint64_t b = block;
      // The runs are laid end to end: with runs of 32 blocks at 100 and 64 at 500, block 40 passes
      // the first and becomes 508 within the partition.
      for (const auto& [run_start, count] : *runs) {
        if (b < count) return physical(run_start + b);
        b -= count;
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> read_udf_block(OpticalScanContext& ctx, const UdfVolume& vol,
                                                   uint16_t partition, uint32_t block) {
  std::vector<uint8_t> buf;
  if (auto b = block_to_source_block(vol, partition, block, false)) {
    if (read_block(ctx, *b, vol.block_size, buf, false)) return buf;
  }
  // The mirror is tried both when the main translation fails and when the translated block cannot
  // be read.
  if (partition < vol.maps.size() && vol.maps[partition].kind == UdfMapKind::Metadata &&
      vol.maps[partition].mirror_runs) {
    if (auto b = block_to_source_block(vol, partition, block, true)) {
      if (read_block(ctx, *b, vol.block_size, buf, false)) return buf;
    }
  }
  return std::nullopt;
}

}  // namespace vl::fs::optical
