/*
 * Decodes raw inodes and turns the block numbers they hold into byte ranges on the source.
 * parse_ext_inode gives the inode; its i_block then goes to the extent walk or the block-map walk,
 * and both add runs to an ExtBlockMap through push_block_run. block_runs_to_extents turns those
 * runs, sorted by logical block, into extents that add up to the file size. Damage met during a
 * walk becomes a warning and the walk goes on where it can, so a map may be partial.
 */
#include "fs/ext/inode.h"

#include <algorithm>
#include <unordered_set>

#include "domain/bytes.h"
#include "domain/seeded_hash.h"
#include "fs/ext/codes.h"

namespace vl::fs::ext {

namespace {

constexpr uint32_t kXattrMagic = 0xEA020000;
constexpr int kMaxXattrEntries = 256;
constexpr uint8_t kXattrSystemIndex = 7;
// Lengths up to 32768 are written blocks; above that the run is unwritten, so 32769 means one
// unwritten block.
constexpr uint32_t kUnwrittenLengthBase = 32'768;

// Seconds are signed 32-bit and two epoch bits extend them: 0x80000000 with epoch 1 gives
// -2147483648 + 4294967296 = 2147483648. The other 30 bits of the extra field are nanoseconds and
// are dropped.
int64_t ext_time(std::span<const uint8_t> raw, size_t at, bool has_extra, size_t extra_at) {
  const int64_t base = static_cast<int32_t>(le32(raw, at));
  const int64_t epoch = has_extra ? (le32(raw, extra_at) & 0x3) : 0;
  return base + (epoch << 32);
}

std::optional<std::vector<uint8_t>> find_inline_attribute(std::span<const uint8_t> area) {
  // area starts just after the magic; value offsets count from here.
  size_t e = 0;
  for (int n = 0; n < kMaxXattrEntries; ++n) {
    if (e + 4 > area.size() || le32(area, e) == 0) return std::nullopt;
    if (e + 16 > area.size()) return std::nullopt;
    const size_t name_len = area[e];
    if (e + 16 + name_len > area.size()) return std::nullopt;
    // The value's inode number at e + 4 must be zero; otherwise the value is not stored in this
    // area.
    const bool is_data = area[e + 1] == kXattrSystemIndex && name_len == 4 &&
                         std::ranges::equal(area.subspan(e + 16, 4), std::string_view("data")) &&
                         le32(area, e + 4) == 0;
    if (is_data) {
      const uint64_t off = le16(area, e + 2);
      const uint64_t size = le32(area, e + 8);
      if (off + size > area.size()) return std::nullopt;
      const auto value = area.subspan(off, size);
      return std::vector<uint8_t>(value.begin(), value.end());
    }
    // Entries are padded to four bytes: a 4-byte name takes 16 + 4 = 20, a 5-byte one 24.
    e += (16 + name_len + 3) & ~size_t{3};
  }
  return std::nullopt;
}

// State of one tree walk, shared by all levels of the recursion. limit is the first logical block
// not wanted, and visited holds the child blocks already taken.
struct ExtentWalk {
  ExtBlockMap& map;
  uint64_t blocks_count;
  uint64_t limit;
  const ExtBlockReader& read;
  std::unordered_set<uint64_t, SeededHash> visited;
  bool ended = false;  // a refused run ends the whole walk

  void walk(std::span<const uint8_t> node, uint16_t expected_depth);
};

void ExtentWalk::walk(std::span<const uint8_t> node, uint16_t expected_depth) {
  if (!extent_header_valid(node)) {
    map.warn(codes::kExtentNodeInvalid);
    return;
  }
  // The depth must drop by exactly one per level, which bounds the recursion by the root's depth.
  if (le16(node, 6) != expected_depth) {
    map.warn(codes::kExtentDepthMismatch);
    return;
  }
  const uint16_t entries = le16(node, 2);
  for (uint16_t k = 0; k < entries && !ended; ++k) {
    const size_t at = 12 + size_t{k} * 12;
    const uint64_t logical = le32(node, at);
    if (expected_depth == 0) {
      uint32_t len = le16(node, at + 4);
      const bool unwritten = len > kUnwrittenLengthBase;
      if (unwritten) len -= kUnwrittenLengthBase;
      if (len == 0) continue;
      // Leaf entries keep the high 16 bits of the 48-bit block number at +6 and the low 32 at +8;
      // the index entries below have the low 32 at +4 and the high 16 at +8.
      const uint64_t start = (uint64_t{le16(node, at + 6)} << 32) | le32(node, at + 8);
      if (start == 0 || start + len > blocks_count) {
        map.warn(codes::kExtentOutOfRange);
        continue;
      }
      if (logical < limit) {
        // Cut at limit: with limit 100, a run of 20 blocks at 90 gives 10.
        if (!push_block_run(map, {logical, start, std::min<uint64_t>(limit - logical, len), unwritten})) {
          ended = true;
          return;
        }
      }
    } else {
      if (logical >= limit) continue;
      const uint64_t child = (uint64_t{le16(node, at + 8)} << 32) | le32(node, at + 4);
      if (child == 0 || child >= blocks_count) {
        map.warn(codes::kExtentIndexOutOfRange);
        continue;
      }
      // A child seen before is not read again, so a node that points back to an ancestor cannot
      // make the walk loop.
      if (!visited.insert(child).second) {
        map.warn(codes::kExtentTreeLoop);
        continue;
      }
      if (visited.size() > kMaxExtentNodes) {
        map.warn(codes::kExtentTreeTooLarge);
        return;
      }
      ++map.blocks_read;
      auto data = read(child);
      if (!data) {
        map.warn(codes::kExtentNodeUnreadable);
        continue;
      }
      walk(*data, expected_depth - 1);
      if (map.full()) return;
    }
  }
}

struct BlockMapWalk {
  ExtBlockMap& map;
  uint64_t blocks_count;
  uint64_t limit;
  uint64_t per_block;
  const ExtBlockReader& read;

  void walk(uint64_t block, int level, uint64_t start);
};

// Follows one indirect block: at level 1 its words are data blocks, above that they are further
// indirect blocks. A zero pointer is a hole and adds no run, which leaves a gap in the logical
// numbers.
void BlockMapWalk::walk(uint64_t block, int level, uint64_t start) {
  if (start >= limit || block == 0) return;
  if (block >= blocks_count) {
    map.warn(codes::kBlockPointerOutOfRange);
    return;
  }
  if (map.blocks_read >= kMaxIndirectBlocks) {
    map.warn(codes::kBlockMapTooLarge);
    return;
  }
  ++map.blocks_read;
  auto data = read(block);
  if (!data) {
    map.warn(codes::kIndirectBlockUnreadable);
    return;
  }
  // File blocks covered by one pointer: with 1024 pointers per block, 1 at level 1, 1024 at level
  // 2 and 1048576 at level 3.
  uint64_t span = 1;
  for (int l = 1; l < level; ++l) span = sat_mul(span, per_block);
  const uint64_t words = std::min<uint64_t>(data->size() / 4, per_block);
  for (uint64_t i = 0; i < words; ++i) {
    const uint64_t logical = sat_add(start, sat_mul(span, i));
    if (logical >= limit || map.full() || map.blocks_read >= kMaxIndirectBlocks) return;
    const uint32_t ptr = le32(*data, i * 4);
    if (level == 1) {
      if (ptr == 0) continue;
      if (ptr < blocks_count) {
        if (!push_block_run(map, {logical, ptr, 1, false})) return;
      } else {
        map.warn(codes::kBlockPointerOutOfRange);
      }
    } else {
      walk(ptr, level - 1, logical);
    }
  }
}

// Sparse pieces join whatever their offset; data joins only when it follows on directly in the
// source. The sum cannot wrap, since the caller checks each data extent's end first.
void push_extent(std::vector<Extent>& out, Extent e) {
  if (!out.empty()) {
    Extent& last = out.back();
    if (e.sparse && last.sparse) {
      last.length += e.length;
      return;
    }
    if (!e.sparse && !last.sparse && last.source_offset + last.length == e.source_offset) {
      last.length += e.length;
      return;
    }
  }
  out.push_back(e);
}

}  // namespace

void ExtBlockMap::reset() {
  runs.clear();
  warnings.clear();
  blocks_read = 0;
  complete = true;
}

// Marks the map incomplete even when the code is already listed.
void ExtBlockMap::warn(std::string_view code) {
  complete = false;
  if (std::find(warnings.begin(), warnings.end(), code) == warnings.end()) warnings.emplace_back(code);
}

std::optional<ExtInode> parse_ext_inode(std::span<const uint8_t> raw, uint32_t inode_size, bool large_dir) {
  if (inode_size < 128 || raw.size() < inode_size) return std::nullopt;
  raw = raw.first(inode_size);
  ExtInode in;
  in.mode = le16(raw, 0x00);
  in.size = le32(raw, 0x04);
  // For other directories this field is not the high half of the size, so it must be left out.
  if (in.is_regular() || (in.is_dir() && large_dir)) in.size |= uint64_t{le32(raw, 0x6C)} << 32;
  in.dtime = le32(raw, 0x14);
  in.links_count = le16(raw, 0x1A);
  in.flags = le32(raw, 0x20);
  std::copy_n(raw.begin() + 0x28, kIBlockSize, in.i_block.begin());
  in.generation = le32(raw, 0x64);

  const uint32_t extra = inode_size >= 130 ? le16(raw, 0x80) : 0;
  const bool usable = extra >= 4 && extra % 4 == 0 && 128 + extra <= inode_size;
  // A later field counts only if the extra area reaches its end: the ctime extension ends at 0x88,
  // 8 bytes past 128, and crtime at 0x94, so that one needs 20.
  in.ctime = ext_time(raw, 0x0C, usable && extra >= 8, 0x84);
  in.mtime = ext_time(raw, 0x10, usable && extra >= 12, 0x88);
  if (usable && extra >= 20) {
    in.crtime = ext_time(raw, 0x90, extra >= 24, 0x94);
    in.has_crtime = in.crtime != 0;
    if (!in.has_crtime) in.crtime = 0;
  }
  const size_t area = 128 + extra;
  if (usable && (in.flags & kFlagInlineData) && area + 4 <= inode_size && le32(raw, area) == kXattrMagic) {
    in.inline_xattr = find_inline_attribute(raw.subspan(area + 4));
  }
  return in;
}

// The result is cut to the file size but not padded to it: with no attribute found, a 100-byte
// file yields just the 60 bytes of i_block.
std::vector<uint8_t> inline_data_bytes(const ExtInode& inode) {
  std::vector<uint8_t> out(inode.i_block.begin(), inode.i_block.end());
  if (inode.inline_xattr) out.insert(out.end(), inode.inline_xattr->begin(), inode.inline_xattr->end());
  if (out.size() > inode.size) out.resize(inode.size);
  return out;
}

bool extent_header_valid(std::span<const uint8_t> node) {
  if (node.size() < 12 || le16(node, 0) != kExtentMagic) return false;
  const uint16_t entries = le16(node, 2), max = le16(node, 4), depth = le16(node, 6);
  // Testing max covers entries too, as entries is no larger. In the 60-byte i_block that allows 4
  // entries: 12 + 12 * 4 = 60.
  return entries <= max && depth <= kMaxExtentDepth && 12 + size_t{12} * max <= node.size();
}

uint16_t extent_entries(std::span<const uint8_t> node) { return le16(node, 2); }

bool push_block_run(ExtBlockMap& map, const ExtBlockRun& run) {
  if (!map.runs.empty()) {
    ExtBlockRun& last = map.runs.back();
    uint64_t next_logical = 0, next_physical = 0;
    // Runs join when both numberings continue and the written state matches: 4 blocks at 10 -> 500
    // and 2 at 14 -> 504 become 6 at 10 -> 500. This comes before the test for a full map, so a
    // full map can still extend its last run.
    if (last.unwritten == run.unwritten && add_ok(last.logical_block, last.block_count, next_logical) &&
        add_ok(last.physical_block, last.block_count, next_physical) && next_logical == run.logical_block &&
        next_physical == run.physical_block) {
      last.block_count += run.block_count;
      return true;
    }
  }
  if (map.full()) {
    map.warn(codes::kTooManyExtents);
    return false;
  }
  map.runs.push_back(run);
  return true;
}

ExtBlockMap map_ext_extent_tree(std::span<const uint8_t> i_block, uint64_t blocks_count, uint64_t limit,
                                const ExtBlockReader& read) {
  ExtBlockMap map;
  map_ext_extent_tree(i_block, blocks_count, limit, read, map);
  return map;
}

void map_ext_extent_tree(std::span<const uint8_t> i_block, uint64_t blocks_count, uint64_t limit,
                         const ExtBlockReader& read, ExtBlockMap& map) {
  map.reset();
  i_block = i_block.first(std::min(i_block.size(), kIBlockSize));
  if (!extent_header_valid(i_block)) {
    map.warn(codes::kExtentHeaderInvalid);
    return;
  }
  ExtentWalk walk{map, blocks_count, limit, read, {}, false};
  walk.walk(i_block, le16(i_block, 6));
  // Stable by logical block: runs that start at one block keep the order the tree gave. A
  // sound tree gives them in order already, which the sort would only copy.
  if (std::is_sorted(map.runs.begin(), map.runs.end(),
                     [](const ExtBlockRun& a, const ExtBlockRun& b) { return a.logical_block < b.logical_block; }))
    return;
  std::vector<std::pair<uint64_t, size_t>> order(map.runs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = {map.runs[i].logical_block, i};
  std::sort(order.begin(), order.end());
  std::vector<ExtBlockRun> sorted;
  sorted.reserve(order.size());
  for (const auto& [logical, i] : order) sorted.push_back(map.runs[i]);
  map.runs = std::move(sorted);
}

ExtBlockMap map_ext_block_map(std::span<const uint8_t> i_block, uint32_t block_size, uint64_t blocks_count,
                              uint64_t limit, const ExtBlockReader& read) {
  ExtBlockMap map;
  map_ext_block_map(i_block, block_size, blocks_count, limit, read, map);
  return map;
}

void map_ext_block_map(std::span<const uint8_t> i_block, uint32_t block_size, uint64_t blocks_count, uint64_t limit,
                       const ExtBlockReader& read, ExtBlockMap& map) {
  map.reset();
  if (i_block.size() < kIBlockSize) return;
  for (uint64_t i = 0; i < 12 && i < limit; ++i) {
    const uint32_t ptr = le32(i_block, i * 4);
    if (ptr == 0) continue;
    if (ptr < blocks_count) {
      push_block_run(map, {i, ptr, 1, false});
    } else {
      map.warn(codes::kBlockPointerOutOfRange);
    }
  }
  const uint64_t per_block = block_size / 4;
  BlockMapWalk walk{map, blocks_count, limit, per_block, read};
  // With 4096-byte blocks the three ranges start at 12, 12 + 1024 = 1036 and 1036 + 1048576 =
  // 1049612. start has to move by the old span before span is multiplied.
  uint64_t start = 12, span = per_block;
  for (int level = 1; level <= 3; ++level) {
    // Words 12, 13 and 14 of i_block hold the single, double and triple indirect blocks.
    walk.walk(le32(i_block, static_cast<size_t>(11 + level) * 4), level, start);
    start = sat_add(start, span);
    if (start >= limit) break;
    span = sat_mul(span, per_block);
    if (map.full()) break;
  }
}

std::optional<ExtExtents> block_runs_to_extents(uint64_t partition_offset, uint32_t block_size,
                                                std::span<const ExtBlockRun> runs, uint64_t size) {
  ExtExtents out;
  if (!block_runs_to_extents(partition_offset, block_size, runs, size, out)) return std::nullopt;
  return out;
}

// d is the next file block to emit, so the extents follow one another without gap or overlap,
// provided the runs come sorted by logical block. On false, out keeps the part built so far.
bool block_runs_to_extents(uint64_t partition_offset, uint32_t block_size, std::span<const ExtBlockRun> runs,
                           uint64_t size, ExtExtents& out) {
  out.extents.clear();
  out.has_holes = false;
  out.has_unwritten = false;
  const uint64_t n = ceil_div(size, block_size);
  uint64_t total = 0;
  if (!mul_ok(n, block_size, total)) return false;
  uint64_t d = 0, bytes = 0;
  for (const ExtBlockRun& run : runs) {
    if (run.logical_block >= n) continue;
    uint64_t logical = run.logical_block, physical = run.physical_block, count = run.block_count;
    uint64_t run_end = 0;
    if (!add_ok(logical, count, run_end)) return false;
    if (run_end <= d) continue;
    // An overlapping run loses the part already covered: with d = 10, 5 blocks at 8 -> 100 become
    // 3 at 10 -> 102.
    if (logical < d) {
      const uint64_t skip = d - logical;
      logical = d;
      if (!add_ok(physical, skip, physical)) return false;
      count -= skip;
    }
    if (d < logical) {
      if (!mul_ok(logical - d, block_size, bytes)) return false;
      push_extent(out.extents, {0, bytes, true});
      out.has_holes = true;
      d = logical;
    }
    const uint64_t m = std::min(n - d, count);
    if (!mul_ok(m, block_size, bytes)) return false;
    if (run.unwritten) {
      push_extent(out.extents, {0, bytes, true});
      out.has_unwritten = true;
    } else {
      uint64_t at = 0;
      if (!mul_ok(physical, block_size, at) || !add_ok(at, partition_offset, at)) return false;
      uint64_t end = 0;
      if (!add_ok(at, bytes, end)) return false;
      push_extent(out.extents, {at, bytes, false});
    }
    d += m;
  }
  if (d < n) {
    if (!mul_ok(n - d, block_size, bytes)) return false;
    push_extent(out.extents, {0, bytes, true});
    out.has_holes = true;
  }
  // The extents were built in whole blocks: 10000 bytes in 4096-byte blocks take 3, or 12288, so
  // 2288 come off the end.
  uint64_t excess = total - size;
  while (excess > 0 && !out.extents.empty()) {
    Extent& last = out.extents.back();
    if (last.length <= excess) {
      excess -= last.length;
      out.extents.pop_back();
    } else {
      last.length -= excess;
      excess = 0;
    }
  }
  return true;
}

}  // namespace vl::fs::ext
