// The UDF file-set walk: directories of file identifier descriptors, live and deleted
// files, and the free-space test of a deleted file's blocks.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "domain/bytes.h"
#include "fs/optical/optical.h"

namespace vl::fs::optical {

namespace {

// Walks a UDF directory tree from the file set descriptor and records a find for non-empty files,
// live or deleted. UdfWalk::run keeps pending directories on a stack, gets their bytes from
// directory_data, and passes files to build_find, which grades them with block_state. Deletion is
// inherited, so what lies under a deleted directory counts as deleted too. The free-space bitmaps
// are loaded on first need into a cache owned by the caller.
constexpr uint64_t kMaxDirectoryBytes = 33'554'432;
constexpr uint64_t kMaxBitmapBytes = 33'554'432;
constexpr size_t kMaxVisitedIcbs = 500'000;
constexpr uint64_t kMaxDepth = 256;
// Limits the bitmap test per extent; at 2,048 bytes per block it covers the first 8 GiB.
constexpr uint64_t kMaxCheckedBlocks = 4'194'304;
// Longest possible file identifier: 38 fixed bytes, a 16-bit implementation-use length, an 8-bit
// name length and up to 3 bytes of padding, 65,831 in all.
constexpr uint64_t kMaxFidBytes = 38 + 65'535 + 255 + 3;

using Icb = std::pair<uint16_t, uint32_t>;  // (partition reference, block)

// A directory waiting to be read. Its file entry is carried along so it is not read again, and
// icb.first is needed later to resolve its allocation.
struct DirEntry {
  UdfFileEntry entry;
  std::string path;
  uint64_t depth = 0;
  Icb icb;
  bool deleted = false;
};

// Free means that the tested blocks are all free; Unknown means that the bitmap could not settle
// the question.
enum class BlockState : uint8_t { Free, Reallocated, Unknown };

// Returns the bitmap's bits without its 24-byte header. Physical and sparable maps take it from
// the partition descriptor, metadata maps from a bitmap file, and virtual maps have none.
std::optional<std::vector<uint8_t>> bitmap_bytes(OpticalScanContext& ctx, const UdfVolume& vol,
                                                 const UdfPartitionMap& m) {
  const UdfPartition& part = vol.partitions[m.partition];
  const uint64_t bs = vol.block_size;
  std::vector<uint8_t> bytes;
  if (m.kind == UdfMapKind::Physical || m.kind == UdfMapKind::Sparable) {
    if (!part.unallocated_bitmap) return std::nullopt;
    const auto [position, length] = *part.unallocated_bitmap;
    // At least the header is read, even if the descriptor gives a shorter length.
    bytes.resize(std::min<uint64_t>(std::max<uint64_t>(length, 24), kMaxBitmapBytes));
    const uint64_t off = sat_add(vol.volume_offset, sat_mul(uint64_t{position} + part.start, bs));
    if (!ctx.reader.read_strict(off, bytes)) return std::nullopt;
  } else if (m.kind == UdfMapKind::Metadata) {
    if (m.bitmap_location == kNoBlock) return std::nullopt;
    std::vector<uint8_t> block(bs);
    const uint64_t off = sat_add(vol.volume_offset, sat_mul(uint64_t{m.bitmap_location} + part.start, bs));
    if (!ctx.reader.read_strict(off, block)) return std::nullopt;
    auto entry = parse_udf_file_entry(block, m.bitmap_location);
    if (!entry || entry->file_type != 252 || entry->information_length > kMaxBitmapBytes) return std::nullopt;
    auto content = read_udf_small_file(ctx, *entry, bs, part.start);
    if (!content || content->size() < 16) return std::nullopt;
    bytes = std::move(*content);
  } else {
    return std::nullopt;
  }
  if (bytes.size() < 24 || valid_tag_identifier(bytes) != 264) return std::nullopt;
  // The header's own byte count may be larger than what was read, so the smaller one is used.
  const uint64_t n = std::min<uint64_t>(bytes.size() - 24, le32(bytes, 20));
  return std::vector<uint8_t>(bytes.begin() + 24, bytes.begin() + 24 + static_cast<ptrdiff_t>(n));
}

struct UdfWalk {
  OpticalScanContext& ctx;
  const UdfVolume& vol;
  UdfBitmapCache& bitmaps;
  bool earlier;

  BlockState block_state(const UdfAllocation& alloc) {
    // The cache is filled once. A bitmap that fails to load is simply absent and is not tried
    // again, which makes its blocks Unknown.
    if (!bitmaps) {
      bitmaps.emplace();
      for (const UdfPartitionMap& m : vol.maps) {
        // Several maps can lie on one partition; the first bitmap that loads is kept.
        if (bitmaps->contains(m.partition)) continue;
        if (auto b = bitmap_bytes(ctx, vol, m)) bitmaps->emplace(m.partition, std::move(*b));
      }
    }
    const uint64_t bs = vol.block_size;
    // Stays false when there are only sparse or empty extents, so a file without blocks is not
    // reported as Free.
    bool checked = false;
    uint64_t allocated = 0;
    for (const Extent& e : alloc.extents) {
      if (e.sparse || e.length == 0) continue;
      if (e.source_offset < vol.volume_offset) return BlockState::Unknown;
      const uint64_t first = (e.source_offset - vol.volume_offset) / bs;
      const uint64_t count = std::min((e.length + bs - 1) / bs, kMaxCheckedBlocks);
      checked = true;
      for (uint64_t k = first; k < first + count; ++k) {
        std::optional<size_t> idx;
        // Extents hold source positions, so the partition has to be found again from the volume
        // block.
        for (size_t i = 0; i < vol.partitions.size(); ++i) {
          const UdfPartition& p = vol.partitions[i];
          if (p.start <= k && k < uint64_t{p.start} + p.length) {
            idx = i;
            break;
          }
        }
        if (!idx) return BlockState::Unknown;
        auto it = bitmaps->find(*idx);
        if (it == bitmaps->end()) return BlockState::Unknown;
        const uint64_t bit = k - vol.partitions[*idx].start;
        if (bit / 8 >= it->second.size()) return BlockState::Unknown;
        // A set bit means free. For a partition starting at 257, block 270 is bit 13, which is
        // mask 0x20 in byte 1.
        if (!(it->second[bit / 8] & (1u << (bit % 8)))) ++allocated;
      }
    }
    if (!checked) return BlockState::Unknown;
    // One block in use is enough, since part of the content may then belong to another file.
    return allocated > 0 ? BlockState::Reallocated : BlockState::Free;
  }

  void build_find(const UdfFileEntry& entry, const Icb& icb, const std::string& path, const std::string& name,
                  bool deleted, bool fid_deleted) {
    const uint64_t size = entry.information_length;
    if (size == 0) return;
    // The limit is the volume's size but at least 1 MiB, so a damaged length does not become a
    // find.
    if (size > std::max<uint64_t>(1'048'576, sat_mul(vol.total_blocks, vol.block_size))) {
      push_optical_warning(ctx, "udf_file_size_implausible_skipped");
      return;
    }
    UdfAllocation alloc = read_udf_allocation(ctx, vol, entry, icb.first);
    OpticalFind f;
    f.warnings = alloc.warnings;
    // For an older allocation table this takes precedence over deletion, and the bitmap is not
    // consulted.
    if (earlier) {
      f.reasons.emplace_back("earlier_vat_file");
      f.confidence = Confidence::High;
    } else if (deleted) {
      // The flag on the entry itself is told apart from deletion inherited from a parent.
      f.reasons.emplace_back(fid_deleted ? "udf_deleted_fid_file_entry_intact" : "parent_directory_deleted");
      switch (block_state(alloc)) {
        case BlockState::Free:
          f.reasons.emplace_back("blocks_free_in_bitmap");
          f.confidence = Confidence::Medium;
          break;
        case BlockState::Reallocated:
          f.warnings.emplace_back("blocks_reallocated");
          f.confidence = Confidence::Low;
          break;
        case BlockState::Unknown:
          f.warnings.emplace_back("allocation_unknown");
          f.confidence = Confidence::Medium;
          break;
      }
    } else {
      f.reasons.emplace_back("udf_file_entry");
      f.confidence = Confidence::High;
    }
    if (alloc.inline_data) f.reasons.emplace_back("udf_embedded_data");
    if (!entry.crc_ok) {
      f.warnings.emplace_back("descriptor_crc_mismatch");
      // Only High is lowered here, so a Low from reallocated blocks is not raised.
      if (f.confidence == Confidence::High) f.confidence = Confidence::Medium;
    }
    // Comes after the other grading because missing extents outweigh it.
    if (!alloc.complete) f.confidence = Confidence::Low;
    f.modified = entry.modified;
    f.created = entry.created;
    f.native_ref = fmt::format("udf:{}:{}:{}", vol.volume_offset, icb.first, icb.second);
    f.path = path;
    f.name = name;
    // Moved only now, because block_state and the checks above still read the allocation.
    f.extents = std::move(alloc.extents);
    f.inline_data = std::move(alloc.inline_data);
    f.engine = std::string(kUdfEngine);
    f.size = size;
    f.deleted = deleted || earlier;
    record_optical_find(ctx, std::move(f));
  }

  // The bytes of a directory; unreadable parts are zeros.
  std::vector<uint8_t> directory_data(const DirEntry& dir) {
    UdfAllocation alloc = read_udf_allocation(ctx, vol, dir.entry, dir.icb.first);
    if (alloc.inline_data) return std::move(*alloc.inline_data);
    std::vector<uint8_t> data;
    bool unreadable = false;
    const uint64_t bs = vol.block_size;
    const uint16_t p = dir.icb.first;
    // With a mirror available, the data is read block by block through read_udf_block, so a bad
    // block can be replaced from the mirror.
    if (p < vol.maps.size() && vol.maps[p].kind == UdfMapKind::Metadata && vol.maps[p].mirror_runs) {
      for (const UdfRawExtent& r : alloc.raw) {
        uint64_t len = r.length;
        if (data.size() + len > kMaxDirectoryBytes) {
          push_optical_warning(ctx, "udf_directory_too_large_truncated");
          // The loop stops once the cap is reached, so this subtraction cannot wrap.
          len = kMaxDirectoryBytes - data.size();
        }
        if (!r.recorded) {
          data.resize(data.size() + len, 0);
        } else {
          for (uint64_t k = 0; len > 0; ++k) {
            // The last block is cut to the extent: 5,000 bytes at 2,048 per block are taken as
            // 2048, 2048 and 904.
            const uint64_t n = std::min(bs, len);
            auto block = read_udf_block(ctx, vol, r.partition, static_cast<uint32_t>(r.block + k));
            if (block) {
              data.insert(data.end(), block->begin(), block->begin() + static_cast<ptrdiff_t>(n));
            } else {
              // Zeros keep the later descriptors at their right positions.
              data.resize(data.size() + n, 0);
              unreadable = true;
            }
            len -= n;
          }
        }
        if (data.size() >= kMaxDirectoryBytes) break;
      }
    } else {
      uint64_t total = 0;
      for (const Extent& e : alloc.extents) total = sat_add(total, e.length);
      if (total > kMaxDirectoryBytes) {
        push_optical_warning(ctx, "udf_directory_too_large_truncated");
        total = kMaxDirectoryBytes;
      }
      // Zeros after the last recorded byte hold no descriptor start; keep only enough of
      // them for the longest descriptor that starts before them.
      uint64_t recorded_end = 0, pos = 0;
      for (const Extent& e : alloc.extents) {
        pos = sat_add(pos, e.length);
        if (!e.sparse) recorded_end = pos;
      }
      // With recorded data ending at 4,096 and a long sparse tail, at most 4,096 + 65,831 = 69,927
      // bytes are allocated.
      data.resize(std::min(total, sat_add(recorded_end, kMaxFidBytes)), 0);
      total = data.size();
      uint64_t at = 0;
      for (const Extent& e : alloc.extents) {
        if (at >= total) break;
        const uint64_t n = std::min(e.length, total - at);
        if (!e.sparse && ctx.reader.read_tolerant(e.source_offset, std::span<uint8_t>(data).subspan(at, n)) != 0) {
          unreadable = true;
        }
        // Sparse and unreadable extents advance the position as well, leaving their zeros in
        // place.
        at += n;
      }
    }
    if (unreadable) push_optical_warning(ctx, "udf_directory_sectors_unreadable");
    return data;
  }

  void run() {
    auto fsd = read_udf_block(ctx, vol, vol.fsd.partition, vol.fsd.block);
    if (!fsd) {
      push_optical_warning(ctx, "udf_fsd_unreadable");
      return;
    }
    if (!check_descriptor_tag(*fsd, 256, vol.fsd.block) || fsd->size() < 410) {
      push_optical_warning(ctx, "udf_fsd_invalid");
      return;
    }
    const Icb root_icb{le16(*fsd, 408), le32(*fsd, 404)};
    auto root = read_udf_file_entry(ctx, vol, root_icb.first, root_icb.second);
    if (!root) {
      push_optical_warning(ctx, "udf_root_unreadable");
      return;
    }
    // Starting with the root keeps an entry that leads back to it from being walked again.
    std::set<Icb> visited{root_icb};
    std::vector<DirEntry> stack;
    stack.push_back({std::move(*root), std::string(), 0, root_icb, false});
    while (!stack.empty()) {
      DirEntry dir = std::move(stack.back());
      stack.pop_back();
      if (!optical_walk_step(ctx)) return;
      const std::vector<uint8_t> data = directory_data(dir);
      const std::span<const uint8_t> d(data);
      bool damaged = false;
      for (size_t pos = 0; pos + 38 <= d.size();) {
        const auto fid = d.subspan(pos);
        size_t whole = 0;
        if (check_descriptor_tag(fid, 257)) {
          // Descriptors are padded to four bytes: a 9-byte name without implementation use gives
          // (38 + 9 + 3) / 4 * 4 = 48.
          whole = (38 + size_t{le16(fid, 36)} + fid[19] + 3) / 4 * 4;
          // A descriptor running past the data is handled like a bad tag.
          if (whole > fid.size()) whole = 0;
        }
        if (whole == 0) {
          // Without a valid descriptor the scan moves on by four bytes, the padding unit, until
          // one fits. Only non-zero bytes count as damage, since zeros also come from holes and
          // unreadable blocks.
          for (size_t k = 0; k < 4 && pos + k < d.size(); ++k) damaged |= d[pos + k] != 0;
          pos += 4;
          continue;
        }
        if (!optical_walk_step(ctx)) return;
        // Advanced before the checks below, so each continue goes on with the next descriptor.
        pos += whole;
        const uint8_t chars = fid[18];
        // Bit 0x08 marks the link to the parent directory.
        if (chars & 0x08) continue;
        const size_t name_at = 38 + size_t{le16(fid, 36)};
        auto name = sanitize_optical_name(decode_osta_cs0(fid.subspan(name_at, fid[19])));
        if (!name) continue;
        const bool fid_deleted = (chars & 0x04) != 0;
        const bool deleted = fid_deleted || dir.deleted;
        // The top two bits of the length hold the extent type.
        const uint32_t icb_len = le32(fid, 20) & 0x3FFFFFFF;
        const Icb icb{le16(fid, 28), le32(fid, 24)};
        if (icb_len == 0 && icb.second == 0) {
          if (deleted) push_optical_warning(ctx, "udf_deleted_entries_without_icb");
          continue;
        }
        auto entry = read_udf_file_entry(ctx, vol, icb.first, icb.second);
        if (!entry) {
          // For a deleted entry a failed read is expected, as its block may have been reused, so
          // it gets its own warning.
          push_optical_warning(ctx, deleted ? "udf_deleted_entries_icb_reused_or_unreadable"
                                            : "udf_file_entry_unreadable");
          continue;
        }
        std::string path = dir.path + "/" + *name;
        if (entry->file_type == 4 || (chars & 0x02)) {
          if (dir.depth + 1 > kMaxDepth) {
            push_optical_warning(ctx, "max_directory_depth_reached");
          } else if (visited.size() < kMaxVisitedIcbs && visited.insert(icb).second) {
            stack.push_back({std::move(*entry), std::move(path), dir.depth + 1, icb, deleted});
          }
        } else if (entry->file_type == 0 || entry->file_type == 5) {
          build_find(*entry, icb, path, *name, deleted, fid_deleted);
        }
      }
      if (damaged) push_optical_warning(ctx, "udf_directory_damaged_resynced");
    }
  }
};

}  // namespace

// The flag only changes how finds are graded and labelled; the allocation table in use is the one
// in the volume's maps. Passing the same cache to several walks avoids reading the bitmaps again.
void walk_udf_tree(OpticalScanContext& ctx, const UdfVolume& volume, UdfBitmapCache& bitmaps, bool earlier_table) {
  UdfWalk walk{ctx, volume, bitmaps, earlier_table};
  walk.run();
}

}  // namespace vl::fs::optical
