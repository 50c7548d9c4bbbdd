/*
 * Answers two questions about a byte range: whether an HFS+ volume starts there, and which files
 * it holds. Both entry points first locate the volume header and give up if there is none. The
 * probe then fills in size, label and serial from that header and from one leaf of the catalog,
 * while the scan moves the located volume into a scan state and hands it to the shared scan
 * routine.
 */
#include "fs/hfsplus/driver.h"

#include <fmt/format.h>

#include "domain/bytes.h"
#include "fs/hfsplus/hfsplus.h"

namespace vl::fs::hfsplus {

namespace {

constexpr uint32_t kProbeMaxConsecutiveErrors = 4;

// The root folder's name, from its record in the first leaf of the catalog.
std::optional<std::string> volume_label(const BlockSource& source, const HfsVolumeLocation& loc) {
  // The label is optional, so this reader has its own counters and a limit of four consecutive
  // errors, apart from those of a real scan.
  HfsReader reader{source, 0, 0, 0, kProbeMaxConsecutiveErrors, false};
  const HfsVolumeHeader& h = loc.header;
  const HfsGeometry geometry{loc.volume_offset, h.block_size, h.total_blocks};
  // Only the extents stored in the header are mapped, without the overflow records, as just the
  // header node and first leaf are needed.
  const auto map = map_hfs_fork(geometry, inline_fork_extents(h.catalog_file), h.catalog_file.logical_size);
  auto opened = read_btree_header(reader, map);
  auto* tree = std::get_if<HfsBTree>(&opened);
  if (!tree) return std::nullopt;
  auto node = read_btree_node(*tree, reader, tree->first_leaf_node);
  if (!node || (*node)[8] != kNodeLeaf) return std::nullopt;
  const std::span<const uint8_t> bytes(*node);
  for (auto [start, end] : btree_record_ranges(bytes)) {
    const auto r = bytes.subspan(start, end - start);
    auto key = parse_catalog_key(r);
    if (!key || key->data_offset > r.size()) continue;
    auto rec = parse_catalog_record(r.subspan(key->data_offset));
    auto* folder = rec ? std::get_if<HfsFolderRecord>(&*rec) : nullptr;
    if (!folder || folder->folder_id != kRootFolderId) continue;
    std::string label = hfs_name_to_utf8(key->name);
    if (label.empty()) return std::nullopt;
    return label;
  }
  return std::nullopt;
}

}  // namespace

ProbeOutcome HfsPlusDriver::probe(const BlockSource& source, uint64_t offset) const {
  auto loc = locate_hfs_volume(source, offset);
  if (!loc) return ProbeOutcome::not_this_filesystem();
  const HfsVolumeHeader& h = loc->header;
  VolumeProbe p;
  p.total_bytes = sat_mul(h.block_size, h.total_blocks);
  // A wrapped volume reports the larger of its own size and the wrapper's, so the range covers
  // both.
  if (loc->wrapper_length) p.total_bytes = std::max(p.total_bytes, *loc->wrapper_length);
  p.volume_label = volume_label(source, *loc);
  // The last two Finder info words form one 64-bit number: words 1 and 2 give "0000000100000002".
  // Zero counts as no serial.
  const uint64_t serial = (uint64_t{h.finder_info[6]} << 32) | h.finder_info[7];
  if (serial != 0) p.serial = fmt::format("{:016X}", serial);
  p.kind = FilesystemKind::HfsPlus;
  p.partition_offset = offset;
  p.cluster_size = h.block_size;
  return ProbeOutcome::found(std::move(p));
}

Result<ScanSummary> HfsPlusDriver::scan(const BlockSource& source, const VolumeRange& volume,
                                        const ScanOptions& options, ProgressSink& progress,
                                        const CancelFlag& cancel, const CandidateSink& sink) const {
  auto loc = locate_hfs_volume(source, volume.offset);
  if (!loc) return fail(ErrorKind::UnsupportedFilesystem, "not an HFS+ volume at given offset");
  HfsScanState st(source, std::move(*loc), options, progress, cancel, sink, volume.offset);
  return scan_hfsplus_volume(st);
}

}  // namespace vl::fs::hfsplus
