/*
 * Restores files kept with HFS+ transparent compression, whose content sits in an extended
 * attribute or the resource fork instead of the data fork. The entry point for a file loads the
 * attribute index on first use, finds the compression header by file ID and picks a decoder by
 * type. Compressed data of either storage form passes through the same chunk routine, and a result
 * counts only if its length equals the size in the header. The scan state holds the index and a
 * running byte total, which bounds the work of all files together.
 */
#include <algorithm>

#include "domain/bytes.h"
#include "fs/hfsplus/hfsplus.h"
#include "storage/inflate.h"

namespace vl::fs::hfsplus {

namespace {

// 64 MiB for a single file, against 512 MiB for the whole scan.
constexpr uint64_t kFileCap = 67'108'864;
constexpr uint64_t kScanBudget = 536'870'912;
constexpr uint64_t kMaxAttributeRecords = 4'000'000;
constexpr uint64_t kChunkBytes = 65'536;
constexpr uint32_t kInlineDataRecord = 0x10;
constexpr std::u16string_view kDecmpfsName = u"com.apple.decmpfs";

// The magic is a little-endian number, so its letters appear reversed on disk. The 16 bytes
// required here are the full header, which lets callers read the type at 4, the size at 8 and the
// payload from 16.
bool has_magic(std::span<const uint8_t> v) {
  return v.size() >= 16 && v[0] == 'f' && v[1] == 'p' && v[2] == 'm' && v[3] == 'c';
}

DecmpfsError failed() { return DecmpfsError{DecmpfsError::Kind::Failed, 0}; }

}  // namespace

std::string decmpfs_error_code(const DecmpfsError& e) {
  switch (e.kind) {
    case DecmpfsError::Kind::UnsupportedType: return "hfs.decmpfs_type:" + std::to_string(e.type);
    case DecmpfsError::Kind::TooLarge: return "hfs.decmpfs_too_large";
    case DecmpfsError::Kind::Failed: break;
  }
  return "hfs.decompress_failed";
}

bool decompress_decmpfs(std::span<const uint8_t> chunk, uint64_t output_cap, std::vector<uint8_t>& out) {
  if (chunk.empty()) return false;
  // A low nibble of F cannot begin a zlib stream, whose method nibble is 8. It marks a chunk
  // stored raw after this one byte.
  if ((chunk[0] & 0x0F) == 0x0F) {
    if (chunk.size() - 1 > output_cap) return false;
    out.insert(out.end(), chunk.begin() + 1, chunk.end());
    return true;
  }
  storage::InflateStream stream(true);
  // The output may already hold earlier chunks; on failure only the bytes added by this call are
  // removed.
  const size_t base = out.size();
  uint64_t produced = 0;
  size_t used = 0;
  uint8_t buf[16384];
  storage::InflateStatus status = storage::InflateStatus::Progress;
  while (status != storage::InflateStatus::StreamEnd) {
    const storage::InflateStep step = stream.step(std::span(chunk).subspan(used), buf);
    status = step.status;
    used += step.used;
    if (status != storage::InflateStatus::Progress && status != storage::InflateStatus::StreamEnd) break;
    // Checked before appending, so output beyond the cap is never stored, and at most one 16 KiB
    // buffer is inflated in vain.
    if (produced + step.written > output_cap) {
      status = storage::InflateStatus::Failed;
      break;
    }
    produced += step.written;
    out.insert(out.end(), buf, buf + step.written);
    // With the input used up and nothing written, another step would bring no progress. The status
    // is still not StreamEnd, so the chunk is rejected below.
    if (status == storage::InflateStatus::Progress && step.written == 0 && used == chunk.size()) break;  // truncated
  }
  if (status != storage::InflateStatus::StreamEnd) {
    out.resize(base);
    return false;
  }
  return true;
}

std::variant<std::vector<uint8_t>, DecmpfsError> decode_decmpfs_inline(std::span<const uint8_t> value, uint64_t cap) {
  if (!has_magic(value)) return failed();
  const uint32_t type = le32(value, 4);
  const uint64_t size = le64(value, 8);
  if (size > cap) return DecmpfsError{DecmpfsError::Kind::TooLarge, type};
  const auto payload = value.subspan(16);
  std::vector<uint8_t> out;
  if (type == 1) {
    // Type 1 is stored uncompressed. Surplus payload is cut to the stated size, while a short
    // payload fails the length check below.
    out.assign(payload.begin(), payload.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(payload.size(), size)));
  } else if (type == 3) {
    if (!decompress_decmpfs(payload, size, out)) return failed();
  } else {
    return DecmpfsError{DecmpfsError::Kind::UnsupportedType, type};
  }
  if (out.size() != size) return failed();
  return out;
}

std::variant<std::vector<uint8_t>, DecmpfsError> decode_decmpfs_resource_fork(uint64_t uncompressed_size,
                                                                              uint32_t compression_type,
                                                                              std::span<const uint8_t> fork,
                                                                              uint64_t cap) {
  if (compression_type != 4) return DecmpfsError{DecmpfsError::Kind::UnsupportedType, compression_type};
  if (uncompressed_size > cap) return DecmpfsError{DecmpfsError::Kind::TooLarge, compression_type};
  if (fork.size() < 4) return failed();
  // The resource fork header is big-endian, but the chunk table it leads to is little-endian.
  // Offsets are held in 64 bits so that the sums below cannot wrap.
  const uint64_t data_offset = be32(fork, 0);
  if (fork.size() < data_offset + 8) return failed();
  const uint64_t count = le32(fork, static_cast<size_t>(data_offset + 4));
  // Rounded up to whole chunks: 150,000 bytes need 3. An empty file may have no chunk or a single
  // one.
  const uint64_t expected = uncompressed_size / kChunkBytes + (uncompressed_size % kChunkBytes != 0);
  if (count != expected && !(uncompressed_size == 0 && count <= 1)) return failed();
  std::vector<uint8_t> out;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t entry = data_offset + 8 + 8 * i;
    if (entry + 8 > fork.size()) return failed();
    // Chunk offsets count from the chunk count field, not from the start of the fork. With
    // data_offset 256 and 3 chunks, the count is at 260 and the table at 264; a first offset of 28
    // leads to 288, just behind the table.
    const uint64_t start = data_offset + 4 + le32(fork, static_cast<size_t>(entry));
    const uint64_t len = le32(fork, static_cast<size_t>(entry + 4));
    if (start + len > fork.size()) return failed();
    const size_t before = out.size();
    // For 150,000 bytes the limits are 65,536, 65,536 and 18,928. A chunk that yields less is
    // noticed by the final length check.
    const uint64_t want = std::min<uint64_t>(uncompressed_size - out.size(), kChunkBytes);
    if (!decompress_decmpfs(fork.subspan(static_cast<size_t>(start), static_cast<size_t>(len)), want, out))
      return failed();
    if (out.size() == before && out.size() < uncompressed_size) return failed();
  }
  if (out.size() != uncompressed_size) return failed();
  return out;
}

void load_attribute_index(HfsScanState& st) {
  if (st.attributes.loaded) return;
  // Set before the work starts, so a load that fails or is interrupted is not repeated for each
  // file; later lookups use what was gathered.
  st.attributes.loaded = true;
  const HfsForkData& fork = st.header().attributes_file;
  if (fork.logical_size == 0) return;
  const auto got = collect_fork_extents(st.live_extents, nullptr, kAttributesFileId, kDataFork, fork);
  if (!got.complete) push_hfs_warning(st, "attributes_extents_incomplete");
  const HfsForkMap map = map_hfs_fork(st.geometry, got.extents, fork.logical_size);
  auto opened = read_btree_header(st.reader, map);
  if (auto* code = std::get_if<std::string>(&opened)) {
    push_hfs_warning(st, "attributes_" + *code);
    return;
  }
  const HfsBTree& tree = std::get<HfsBTree>(opened);
  const HfsBTreeWalk walk = walk_btree_leaves(tree, st.reader, st.cancel);
  uint64_t counted = 0;
  // Every node after the header is read, not just the leaves the walk reached. Leaf nodes outside
  // the live tree can still hold attributes of deleted files, and these go to the stale map.
  for (uint32_t n = 1; n < tree.node_count; ++n) {
    if (n % 256 == 0 && !hfs_checkpoint(st)) return;
    auto node = read_btree_node(tree, st.reader, n);
    if (!node || (*node)[8] != kNodeLeaf) continue;
    auto& target = walk.leaf_nodes.contains(n) ? st.attributes.live : st.attributes.stale;
    const std::span<const uint8_t> bytes(*node);
    for (auto [start, end] : btree_record_ranges(bytes)) {
      const auto r = bytes.subspan(start, end - start);
      if (r.size() < 14) continue;
      const size_t key_len = be16(r, 0);
      const size_t name_len = be16(r, 12);
      // The name starts at byte 14 of the record and must end within the key, whose length leaves
      // out its own two bytes.
      if (key_len < 12 || r.size() < key_len + 2 || name_len > 127 || key_len + 2 < 2 * name_len + 14) continue;
      const size_t data_at = (key_len + 2 + 1) & ~size_t{1};
      if (data_at > r.size()) continue;
      const auto data = r.subspan(data_at);
      if (data.size() <= 3 || be32(data, 0) != kInlineDataRecord) continue;
      const uint64_t attr_size = data.size() >= 16 ? be32(data, 12) : 0;
      // Values begin 16 bytes into the data, after the size at 12. Data shorter than that got size
      // 0 above and is dropped here.
      if (data.size() < attr_size + 16) continue;
      if (name_len != kDecmpfsName.size()) continue;
      bool same = true;
      for (size_t i = 0; i < name_len && same; ++i) same = be16(r, 14 + 2 * i) == kDecmpfsName[i];
      if (!same) continue;
      // Only compression attributes count towards the limit, since other names were skipped
      // before.
      if (counted >= kMaxAttributeRecords) continue;
      ++counted;
      const auto value = data.subspan(16, static_cast<size_t>(attr_size));
      // The first record for a file ID wins; a later node with the same ID does not replace it.
      target.try_emplace(be32(r, 4), value.begin(), value.end());
    }
  }
}

std::variant<std::vector<uint8_t>, HfsDecodeFailure> decode_compressed_file(HfsScanState& st,
                                                                             const HfsFileRecord& record,
                                                                             const HfsForkMap& resource_map,
                                                                             bool from_stale) {
  load_attribute_index(st);
  const std::vector<uint8_t>* value = nullptr;
  // The live attribute takes precedence even for a stale record. Stale ones are used only on
  // request, as they may belong to an earlier state of the file.
  if (auto it = st.attributes.live.find(record.file_id); it != st.attributes.live.end()) {
    value = &it->second;
  } else if (from_stale) {
    if (auto s = st.attributes.stale.find(record.file_id); s != st.attributes.stale.end()) value = &s->second;
  }
  if (!value) return HfsDecodeFailure{"hfs.decmpfs_attribute_missing", std::nullopt};
  if (!has_magic(*value)) return HfsDecodeFailure{"hfs.decmpfs_header_invalid", std::nullopt};
  const uint32_t type = le32(*value, 4);
  const uint64_t size = le64(*value, 8);
  // The stated size is tested before any decoding. The saturating sum keeps a huge size from
  // wrapping to a small total: 500 MiB spent plus 20 MiB stated exceeds 512 MiB and is refused.
  if (sat_add(st.decompressed_total, size) > kScanBudget) return HfsDecodeFailure{"decompression_budget_exhausted", size};
  auto finish = [&](std::variant<std::vector<uint8_t>, DecmpfsError> r)
      -> std::variant<std::vector<uint8_t>, HfsDecodeFailure> {
    if (auto* e = std::get_if<DecmpfsError>(&r)) return HfsDecodeFailure{decmpfs_error_code(*e), size};
    auto& bytes = std::get<std::vector<uint8_t>>(r);
    // Only successful output is charged, by its real length.
    st.decompressed_total = sat_add(st.decompressed_total, bytes.size());
    return std::move(bytes);
  };
  if (type == 1 || type == 3) return finish(decode_decmpfs_inline(*value, kFileCap));
  if (type == 4) {
    // Tested here as well as in the decoder, so that an oversized file does not cost a read of its
    // resource fork.
    if (size > kFileCap) return HfsDecodeFailure{"hfs.decmpfs_too_large", size};
    if (!resource_map.complete || resource_map.covered > kFileCap)
      return HfsDecodeFailure{"hfs.resource_fork_unreadable", size};
    if (sat_add(sat_add(st.decompressed_total, size), resource_map.covered) > kScanBudget)
      return HfsDecodeFailure{"decompression_budget_exhausted", size};
    // The fork is charged on top of the output and before the read, so a failed read also uses up
    // budget.
    st.decompressed_total = sat_add(st.decompressed_total, resource_map.covered);
    std::vector<uint8_t> fork(static_cast<size_t>(resource_map.covered));
    if (!read_hfs_fork(resource_map, st.reader, 0, fork)) return HfsDecodeFailure{"hfs.resource_fork_unreadable", size};
    return finish(decode_decmpfs_resource_fork(size, 4, fork, kFileCap));
  }
  return HfsDecodeFailure{"hfs.decmpfs_type:" + std::to_string(type), size};
}

}  // namespace vl::fs::hfsplus
