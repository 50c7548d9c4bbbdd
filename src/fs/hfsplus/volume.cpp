/*
 * Finds an HFS+ or HFSX volume and turns its forks into source byte ranges. locate_hfs_volume
 * reads and checks the header, directly or through a classic HFS wrapper; collect_fork_extents
 * gathers a fork's extents, map_hfs_fork turns them into runs and read_hfs_fork reads through
 * those runs. Fork data is read through HfsReader, which keeps the error counts that the scan uses
 * to give up on a failing device.
 */
#include <algorithm>

#include "domain/bytes.h"
#include "fs/hfsplus/hfsplus.h"

namespace vl::fs::hfsplus {

namespace {

constexpr uint64_t kHeaderOffset = 1024;
constexpr size_t kHeaderBytes = 512;

// A field that runs past the end reads as 0, so a cut-off fork record gives zeros instead of a
// read out of range.
uint32_t be32_or0(std::span<const uint8_t> d, size_t at) { return at + 4 <= d.size() ? be32(d, at) : 0; }
uint64_t be64_or0(std::span<const uint8_t> d, size_t at) { return at + 8 <= d.size() ? be64(d, at) : 0; }

// Clearing the lowest set bit leaves nothing for a power of two: 4096 & 4095 is 0, while 6144 &
// 6143 is 4096.
bool is_pow2(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

// A success ends the run of failures but does not clear unstable, which stays set once
// count_consecutive_failure has reported the limit.
bool HfsReader::read(uint64_t offset, std::span<uint8_t> buf) {
  if (read_exact_at(source, offset, buf)) {
    consecutive_errors = 0;
    bytes_read = sat_add(bytes_read, buf.size());
    return true;
  }
  read_errors = sat_add(read_errors, 1);
  if (count_consecutive_failure(consecutive_errors, max_consecutive_errors)) unstable = true;
  return false;
}

HfsForkData parse_hfs_fork_data(std::span<const uint8_t> bytes, size_t offset) {
  HfsForkData f;
  f.logical_size = be64_or0(bytes, offset);
  f.clump_size = be32_or0(bytes, offset + 8);
  f.total_blocks = be32_or0(bytes, offset + 12);
  for (size_t i = 0; i < 8; ++i) {
    f.extents[i].start_block = be32_or0(bytes, offset + 16 + 8 * i);
    f.extents[i].block_count = be32_or0(bytes, offset + 20 + 8 * i);
  }
  return f;
}

std::optional<HfsVolumeHeader> parse_hfs_volume_header(std::span<const uint8_t> b) {
  if (b.size() < kHeaderBytes || b[0] != 'H') return std::nullopt;
  HfsVolumeHeader h;
  h.version = be16(b, 2);
  // Signature and version must agree: H+ goes with 4 and HX with 5.
  if (b[1] == '+' && h.version == 4) {
    h.kind = HfsVolumeKind::Plus;
  } else if (b[1] == 'X' && h.version == 5) {
    h.kind = HfsVolumeKind::X;
  } else {
    return std::nullopt;
  }
  h.attributes = be32(b, 4);
  h.last_mounted_version = be32(b, 8);
  h.journal_info_block = be32(b, 12);
  h.create_date = be32(b, 16);
  h.modify_date = be32(b, 20);
  h.file_count = be32(b, 32);
  h.folder_count = be32(b, 36);
  h.block_size = be32(b, 40);
  h.total_blocks = be32(b, 44);
  h.free_blocks = be32(b, 48);
  h.next_catalog_id = be32(b, 64);
  for (size_t i = 0; i < 8; ++i) h.finder_info[i] = be32(b, 80 + 4 * i);
  h.allocation_file = parse_hfs_fork_data(b, 112);
  h.extents_file = parse_hfs_fork_data(b, 192);
  h.catalog_file = parse_hfs_fork_data(b, 272);
  h.attributes_file = parse_hfs_fork_data(b, 352);
  h.startup_file = parse_hfs_fork_data(b, 432);
  if (!is_pow2(h.block_size) || h.block_size < 512 || h.block_size > 1'048'576) return std::nullopt;
  if (h.total_blocks == 0 || h.total_blocks < h.free_blocks) return std::nullopt;
  const HfsForkData& cat = h.catalog_file;
  // The catalog must have a size and a first extent, since the search for files starts from it.
  if (cat.logical_size == 0 || cat.total_blocks == 0 || cat.extents[0].block_count == 0) return std::nullopt;
  if (h.total_blocks < cat.total_blocks) return std::nullopt;
  if (uint64_t{h.block_size} * cat.total_blocks < cat.logical_size) return std::nullopt;
  return h;
}

std::optional<HfsVolumeLocation> locate_hfs_volume(const BlockSource& source, uint64_t offset) {
  uint64_t at = 0;
  if (!add_ok(offset, kHeaderOffset, at)) return std::nullopt;
  std::vector<uint8_t> buf(kHeaderBytes);
  if (!read_exact_at(source, at, buf)) return std::nullopt;
  if (auto h = parse_hfs_volume_header(buf))
    return HfsVolumeLocation{std::nullopt, std::move(*h), offset, false};
  // A classic HFS volume may wrap an embedded HFS+ volume.
  if (buf[0] != 'B' || buf[1] != 'D' || buf[124] != 'H' || buf[125] != '+') return std::nullopt;
  // These fields must be taken out before buf is filled again with the embedded header.
  const uint16_t nm_al_blks = be16(buf, 18);
  const uint32_t al_blk_siz = be32(buf, 20);
  const uint16_t al_bl_st = be16(buf, 28);
  const uint16_t embed_start = be16(buf, 126);
  const uint16_t embed_count = be16(buf, 128);
  if (embed_count == 0 || al_blk_siz == 0 || al_blk_siz % 512 != 0) return std::nullopt;
  // Allocation blocks count from al_bl_st, which is in 512-byte sectors: with blocks of 4096,
  // embed_start 10 and al_bl_st 16 the volume starts 40,960 + 8,192 = 49,152 bytes in.
  const uint64_t rel = uint64_t{al_blk_siz} * embed_start + uint64_t{al_bl_st} * 512;
  uint64_t start = 0, header_at = 0;
  if (!add_ok(offset, rel, start) || !add_ok(start, kHeaderOffset, header_at)) return std::nullopt;
  if (!read_exact_at(source, header_at, buf)) return std::nullopt;
  auto h = parse_hfs_volume_header(buf);
  if (!h) return std::nullopt;
  const uint64_t wrapper_length = uint64_t{al_bl_st} * 512 + uint64_t{al_blk_siz} * nm_al_blks;
  return HfsVolumeLocation{wrapper_length, std::move(*h), start, true};
}

// The runs follow one another from logical offset 0 without gaps, which the binary search in
// read_hfs_fork relies on. The first empty or out-of-volume extent therefore ends the map instead
// of being skipped, and covered tells how far it got.
HfsForkMap map_hfs_fork(const HfsGeometry& g, std::span<const HfsExtentDescriptor> extents, uint64_t logical_size) {
  HfsForkMap map;
  uint64_t position = 0;
  const size_t n = std::min(extents.size(), kMaxForkExtents);
  for (size_t i = 0; i < n && position < logical_size; ++i) {
    const HfsExtentDescriptor& e = extents[i];
    if (e.block_count == 0 || uint64_t{e.start_block} + e.block_count > g.total_blocks) break;
    uint64_t src = 0;
    if (!add_ok(g.volume_offset, uint64_t{g.block_size} * e.start_block, src)) break;
    // The last run is cut to the logical size: 10,000 bytes in three 4096-byte blocks give a run
    // of 10,000, not 12,288.
    const uint64_t len = std::min(logical_size - position, uint64_t{g.block_size} * e.block_count);
    map.runs.push_back({position, src, len});
    position += len;
  }
  map.covered = position;
  map.complete = position == logical_size;
  return map;
}

bool read_hfs_fork(const HfsForkMap& map, HfsReader& reader, uint64_t logical_offset, std::span<uint8_t> buffer) {
  uint64_t end = 0;
  if (!add_ok(logical_offset, buffer.size(), end) || end > map.covered) return false;
  if (buffer.empty()) return true;
  // Finds the first run that starts after the offset, then steps back: with runs at 0 and 8192,
  // offset 5000 lands in the first.
  auto it = std::upper_bound(map.runs.begin(), map.runs.end(), logical_offset,
                             [](uint64_t v, const HfsForkRun& r) { return v < r.logical_offset; });
  if (it == map.runs.begin()) return false;
  --it;
  uint64_t pos = logical_offset;
  size_t done = 0;
  for (; it != map.runs.end() && done < buffer.size(); ++it) {
    const uint64_t in_run = pos - it->logical_offset;
    if (in_run >= it->length) return false;
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(it->length - in_run, buffer.size() - done));
    if (!reader.read(it->source_offset + in_run, buffer.subspan(done, piece))) return false;
    done += piece;
    pos += piece;
  }
  return done == buffer.size();
}

std::vector<HfsExtentDescriptor> inline_fork_extents(const HfsForkData& fork) {
  std::vector<HfsExtentDescriptor> out;
  for (const auto& e : fork.extents) {
    if (e.block_count == 0) break;
    out.push_back(e);
  }
  return out;
}

// Further extents are looked up by the number of fork blocks already known: 40 inline blocks lead
// to the record at 40, and if that adds 24 the next is at 64. A stale record is used just where
// the live index has none, and complete is set when total_blocks is reached.
HfsCollectedExtents collect_fork_extents(const HfsExtentIndex& live, const HfsExtentIndex* stale, uint32_t file_id,
                                         uint8_t fork_type, const HfsForkData& fork) {
  HfsCollectedExtents out;
  out.extents = inline_fork_extents(fork);
  uint64_t blocks = 0;
  for (const auto& e : out.extents) blocks += e.block_count;
  auto lookup = [&](const HfsExtentIndex& idx) -> const HfsExtentRecord* {
    auto f = idx.find({file_id, fork_type});
    // The index key has 32 bits; a larger count would wrap in the cast and could find a wrong
    // record.
    if (f == idx.end() || blocks > UINT32_MAX) return nullptr;
    auto r = f->second.find(static_cast<uint32_t>(blocks));
    return r == f->second.end() ? nullptr : &r->second;
  };
  while (blocks < fork.total_blocks) {
    if (out.extents.size() > kMaxForkExtents - 1) return out;
    const HfsExtentRecord* rec = lookup(live);
    if (!rec && stale) {
      rec = lookup(*stale);
      if (rec) out.used_stale = true;
    }
    if (!rec) return out;
    uint64_t added = 0;
    for (const auto& e : *rec) {
      if (e.block_count == 0) break;
      out.extents.push_back(e);
      added += e.block_count;
    }
    // A record that adds no blocks would be found again for ever.
    if (added == 0) return out;
    blocks += added;
  }
  out.complete = true;
  return out;
}

bool fork_fits_volume(uint32_t block_size, uint32_t total_blocks, const HfsForkData& fork) {
  if (fork.total_blocks > total_blocks) return false;
  if (uint64_t{block_size} * fork.total_blocks < fork.logical_size) return false;
  if (fork.logical_size != 0 && fork.extents[0].block_count == 0) return false;
  uint64_t used = 0;
  bool after_zero = false;
  for (const auto& e : fork.extents) {
    // Extents fill the eight slots from the front, so a used one after an empty one marks a false
    // record.
    if (after_zero) {
      if (e.block_count != 0) return false;
      continue;
    }
    if (e.block_count == 0) {
      after_zero = true;
      continue;
    }
    if (uint64_t{e.start_block} + e.block_count > total_blocks) return false;
    used += e.block_count;
  }
  // Fewer inline blocks than total_blocks is allowed, as the rest may be in the extents overflow
  // file.
  return fork.total_blocks >= used;
}

}  // namespace vl::fs::hfsplus
