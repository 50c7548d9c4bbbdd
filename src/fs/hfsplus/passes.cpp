/*
 * Runs the collecting passes over an HFS+ volume and then the emission of files, on one shared
 * HfsScanState. The extents pass comes first because the allocation and catalog passes look up
 * further extents in live_extents; the catalog pass sorts records into live and stale maps, and
 * the journal pass adds what it finds to the stale ones. hfs_checkpoint stands between passes and
 * inside the long loops, and once it has answered false the remaining passes are skipped. Problems
 * such as missing extents are recorded as warnings while the scan goes on with what it has.
 */
#include <algorithm>

#include "domain/bytes.h"
#include "fs/common/codes.h"
#include "fs/hfsplus/hfsplus.h"

namespace vl::fs::hfsplus {

namespace {

constexpr uint32_t kAttrUnmounted = 0x0100;
constexpr uint32_t kAttrJournaled = 0x2000;
constexpr uint32_t kCheckpointEvery = 256;
constexpr uint64_t kMaxExtentRecords = 4'000'000;
constexpr uint64_t kJournalCap = 1'073'741'824;
constexpr uint64_t kJournalChunk = 1'048'576;
// The longest key takes 2 + 6 + 510 bytes and a file record 248, 766 together, so a record cut by
// the end of one chunk lies whole in the next.
constexpr uint64_t kJournalOverlap = 1'024;
constexpr std::string_view kUnstable = kDeviceUnstableConsecutiveReadErrors;

void opening_checks(HfsScanState& st) {
  const HfsVolumeHeader& h = st.header();
  if (st.volume.embedded) push_hfs_warning(st, "hfs_wrapper_embedded_volume");
  if ((h.attributes & (kAttrJournaled | kAttrUnmounted)) == kAttrJournaled)
    push_hfs_warning(st, "journal_not_replayed_metadata_may_be_stale");
  const uint64_t end = sat_add(st.geometry.volume_offset, sat_mul(h.block_size, h.total_blocks));
  if (st.reader.source.len() < end) push_hfs_warning(st, "volume_truncated");
}

std::optional<HfsBTree> open_tree(HfsScanState& st, const HfsForkMap& map, std::string_view prefix) {
  auto tree = read_btree_header(st.reader, map);
  if (auto* code = std::get_if<std::string>(&tree)) {
    push_hfs_warning(st, std::string(prefix) + *code);
    return std::nullopt;
  }
  return std::move(std::get<HfsBTree>(tree));
}

// Goes through the nodes by number instead of following the leaf chain, so leaves the walk did not
// reach are found as well; their records go to stale_extents.
void extents_pass(HfsScanState& st) {
  const HfsForkData& fork = st.header().extents_file;
  if (fork.logical_size == 0) return;
  const auto extents = inline_fork_extents(fork);
  const HfsForkMap map = map_hfs_fork(st.geometry, extents, fork.logical_size);
  if (!map.complete) push_hfs_warning(st, "extents_overflow_file_incomplete");
  auto tree = open_tree(st, map, "extents_overflow_");
  if (!tree) return;
  const HfsBTreeWalk walk = walk_btree_leaves(*tree, st.reader, st.cancel);
  uint64_t counted = 0;
  // Node 0 is the tree's header node and holds no leaf records.
  for (uint32_t n = 1; n < tree->node_count; ++n) {
    if (n % kCheckpointEvery == 0 && !hfs_checkpoint(st)) return;
    auto node = read_btree_node(*tree, st.reader, n);
    if (!node || (*node)[8] != kNodeLeaf) continue;
    HfsExtentIndex& index = walk.leaf_nodes.contains(n) ? st.live_extents : st.stale_extents;
    const std::span<const uint8_t> bytes(*node);
    for (auto [start, end] : btree_record_ranges(bytes)) {
      // A record is a 2-byte key length, a 10-byte key and eight 8-byte descriptors: 12 + 64 = 76.
      if (end - start < 76) continue;
      const auto r = bytes.subspan(start, end - start);
      const uint8_t fork_type = r[2];
      if (be16(r, 0) != 10 || (fork_type != kDataFork && fork_type != kResourceFork)) continue;
      if (counted >= kMaxExtentRecords) {
        push_hfs_warning(st, "max_extent_records_reached");
        return;
      }
      ++counted;
      HfsExtentRecord rec{};
      for (size_t i = 0; i < 8; ++i) rec[i] = {be32(r, 12 + 8 * i), be32(r, 16 + 8 * i)};
      // Filed under file id and fork type, then by the fork block at which the record starts,
      // which is what collect_fork_extents looks up. For a duplicate start block the first record
      // met stays.
      index[{be32(r, 4), fork_type}].try_emplace(be32(r, 8), rec);
    }
  }
}

void allocation_pass(HfsScanState& st) {
  const HfsForkData& fork = st.header().allocation_file;
  if (fork.logical_size == 0) {
    push_hfs_warning(st, "allocation_file_missing");
    return;
  }
  const auto got = collect_fork_extents(st.live_extents, nullptr, kAllocationFileId, kDataFork, fork);
  HfsForkMap map = map_hfs_fork(st.geometry, got.extents, fork.logical_size);
  // The bitmap has one bit per block, rounded up to whole bytes: 1001 blocks need 126.
  if (map.covered < (uint64_t{st.geometry.total_blocks} + 7) / 8) push_hfs_warning(st, "allocation_file_incomplete");
  st.allocation = std::move(map);
  st.bitmap_pages.clear();
}

void store_live_record(HfsScanState& st, std::span<const uint8_t> range) {
  if (range.size() < 2) return;
  auto key = parse_catalog_key(range);
  if (!key) return;
  auto record = parse_catalog_record(range.subspan(std::min(key->data_offset, range.size())));
  if (!record) return;
  if (st.catalog_records >= kMaxCatalogRecords) {
    push_hfs_warning(st, "max_catalog_records_reached");
    return;
  }
  ++st.catalog_records;
  if (auto* folder = std::get_if<HfsFolderRecord>(&*record)) {
    // Assignment replaces an earlier entry, so for a duplicate id the record met last stays.
    st.catalog.live_folders[folder->folder_id] =
        HfsFolderEntry{std::move(key->name), key->parent_id, folder->content_mod_date};
  } else if (auto* file = std::get_if<HfsFileRecord>(&*record)) {
    const uint32_t id = file->file_id;
    st.catalog.live_files[id] = HfsFileEntry{std::move(key->name), key->parent_id, std::move(*file),
                                             HfsRecordOrigin::Live};
  } else {
    auto& thread = std::get<HfsThreadRecord>(*record);
    st.catalog.threads[key->parent_id] = HfsThreadEntry{std::move(thread.name), thread.parent_id, thread.is_folder};
  }
}

void scan_free_space(HfsScanState& st, std::span<const uint8_t> node) {
  if (auto free = btree_free_space(node))
    scan_catalog_slack(st, node.subspan(free->first, free->second - free->first), HfsRecordOrigin::Slack);
}

// Treats a node by what the walk found: a linked leaf gives live records and its free space is
// searched for leftovers, an index node is skipped, and the rest can yield stale records only.
void catalog_pass(HfsScanState& st) {
  const HfsForkData& fork = st.header().catalog_file;
  const auto got = collect_fork_extents(st.live_extents, nullptr, kCatalogFileId, kDataFork, fork);
  if (!got.complete) push_hfs_warning(st, "catalog_extents_incomplete");
  const HfsForkMap map = map_hfs_fork(st.geometry, got.extents, fork.logical_size);
  auto tree = open_tree(st, map, "catalog_");
  if (!tree) return;
  st.progress_total = uint64_t{tree->node_size} * tree->node_count;
  const HfsBTreeWalk walk = walk_btree_leaves(*tree, st.reader, st.cancel);
  for (const auto& w : walk.warnings) push_hfs_warning(st, "catalog_" + w);
  if (walk.leaf_nodes.empty()) push_hfs_warning(st, "catalog_no_live_leaves");
  uint64_t unreadable = 0, unlinked = 0;
  for (uint32_t n = 1; n < tree->node_count; ++n) {
    if (n % kCheckpointEvery == 0) {
      if (!hfs_checkpoint(st)) return;
      report_hfs_progress(st, uint64_t{n} * tree->node_size);
    }
    auto node = read_btree_node(*tree, st.reader, n);
    if (!node) {
      ++unreadable;
      continue;
    }
    const std::span<const uint8_t> bytes(*node);
    if (walk.leaf_nodes.contains(n)) {
      for (auto [start, end] : btree_record_ranges(bytes)) store_live_record(st, bytes.subspan(start, end - start));
      scan_free_space(st, bytes);
      continue;
    }
    if (walk.index_nodes.contains(n)) continue;
    const bool leaf_kind = bytes[8] == kNodeLeaf;
    // Counts leaves that the tree marks as used though the walk did not reach them.
    if (leaf_kind && tree->node_in_use(n)) ++unlinked;
    // Leaves have height 1, so this byte is a second test before the record offsets of an unlinked
    // node are relied on.
    if (leaf_kind && bytes[9] == 1) {
      bool any = false;
      for (auto [start, end] : btree_record_ranges(bytes)) {
        const auto range = bytes.subspan(start, end - start);
        auto key = parse_catalog_key(range);
        if (!key) continue;
        auto record = parse_catalog_record(range.subspan(std::min(key->data_offset, range.size())));
        if (!record) continue;
        // The call stands left of || so that it runs for each parsed record; the other way round,
        // the first success would skip the rest.
        any = admit_stale_record(st, std::move(*key), std::move(*record), HfsRecordOrigin::StaleLeaf) || any;
      }
      if (any) {
        // Once the offsets have given a record, what remains is the free space. Without one, the
        // whole node after its 14-byte descriptor is searched at 2-byte steps.
        scan_free_space(st, bytes);
        continue;
      }
    }
    scan_catalog_slack(st, bytes.subspan(14), HfsRecordOrigin::Slack);
  }
  if (unreadable > 0) push_hfs_warning(st, "catalog_nodes_unreadable:" + std::to_string(unreadable));
  if (unlinked > 0) push_hfs_warning(st, "catalog_unlinked_leaf_nodes:" + std::to_string(unlinked));
}

// Searches the journal as plain bytes for catalog records, without replaying it or reading its
// transaction structure. What it finds goes through admit_stale_record like other slack.
void journal_pass(HfsScanState& st) {
  const HfsVolumeHeader& h = st.header();
  if ((h.attributes & kAttrJournaled) == 0) return;
  if (h.journal_info_block == 0 || h.journal_info_block >= h.total_blocks) {
    push_hfs_warning(st, "journal_info_block_invalid");
    return;
  }
  uint64_t info_at = 0;
  if (!add_ok(st.geometry.volume_offset, uint64_t{h.journal_info_block} * h.block_size, info_at)) return;
  // The fields used end at byte 52: flags at 0, the journal's offset at 36 and its size at 44, the
  // last two 8 bytes long.
  std::vector<uint8_t> info(52);
  if (!st.reader.read(info_at, info)) {
    push_hfs_warning(st, "journal_info_block_unreadable");
    return;
  }
  if ((be32(info, 0) & 0x1) == 0) {
    push_hfs_warning(st, "journal_external_not_scanned");
    return;
  }
  const uint64_t offset = be64(info, 36);
  const uint64_t size = std::min(be64(info, 44), kJournalCap);
  if (size == 0) {
    push_hfs_warning(st, "journal_location_invalid");
    return;
  }
  uint64_t end = 0;
  if (!add_ok(offset, size, end) || end > uint64_t{h.block_size} * h.total_blocks) {
    push_hfs_warning(st, "journal_location_invalid");
    return;
  }
  uint64_t base = 0;
  if (!add_ok(st.geometry.volume_offset, offset, base)) return;
  st.progress_total = sat_add(st.progress_total, size);
  std::vector<uint8_t> chunk;
  uint64_t pos = 0;
  while (true) {
    if (!hfs_checkpoint(st)) return;
    const uint64_t len = std::min(size - pos, kJournalChunk);
    chunk.resize(static_cast<size_t>(len));
    // A chunk that cannot be read is passed over; the checkpoint ends the loop when failures make
    // the reader unstable.
    if (st.reader.read(base + pos, chunk)) scan_catalog_slack(st, chunk, HfsRecordOrigin::Journal);
    // This must come before the step back by the overlap, or the loop would not end. With a size
    // of 2,000,000 the chunks start at 0 and 1,047,552, and the second ends exactly at the size.
    if (pos + len >= size) return;
    pos = pos + len - kJournalOverlap;
  }
}

}  // namespace

// geometry reads the volume member, as vol has been moved from by then; members initialise in
// declaration order, so volume must stay declared before geometry.
HfsScanState::HfsScanState(const BlockSource& src, HfsVolumeLocation vol, const ScanOptions& opts,
                           ProgressSink& prog, const CancelFlag& cf, const CandidateSink& sk, uint64_t part_offset)
    : started(std::chrono::steady_clock::now()),
      volume(std::move(vol)),
      reader{src, 0, 0, 0, opts.max_consecutive_read_errors, false},
      options(opts),
      progress(prog),
      cancel(cf),
      sink(sk),
      partition_offset(part_offset),
      geometry{volume.volume_offset, volume.header.block_size, volume.header.total_blocks} {
  summary.engine_id = std::string(kEngineTag);
}

void push_hfs_warning(HfsScanState& st, std::string_view code) { push_warning_capped(st.summary.warnings, code); }

void report_hfs_progress(HfsScanState& st, uint64_t bytes_done) {
  JobProgress p;
  p.phase = JobPhase::Metadata;
  p.engine_id = std::string(kEngineTag);
  p.bytes_done = std::min(bytes_done, st.progress_total);
  p.bytes_total = st.progress_total;
  p.items_found = st.candidates_emitted;
  p.read_errors = st.reader.read_errors;
  st.progress.report(p);
}

// A stop is final: later calls return false at once, so the instability warning is pushed here a
// single time. Cancelling is tested first, so a scan both cancelled and unstable is marked
// cancelled.
bool hfs_checkpoint(HfsScanState& st) {
  if (st.stopped) return false;
  if (st.cancel.is_cancelled()) {
    st.summary.cancelled = true;
    st.stopped = true;
  } else if (st.reader.unstable) {
    st.summary.unstable_device = true;
    st.stopped = true;
    push_hfs_warning(st, kUnstable);
  }
  return !st.stopped;
}

void run_collection_passes(HfsScanState& st) {
  opening_checks(st);
  if (hfs_checkpoint(st)) extents_pass(st);
  if (hfs_checkpoint(st)) allocation_pass(st);
  if (hfs_checkpoint(st)) catalog_pass(st);
  if (hfs_checkpoint(st)) journal_pass(st);
}

// Emission is called even after a stop, on whatever the passes collected. The counters are copied
// afterwards, so that they take in its work as well.
ScanSummary scan_hfsplus_volume(HfsScanState& st) {
  run_collection_passes(st);
  emit_hfsplus_files(st);
  st.summary.candidates_found = st.candidates_emitted;
  st.summary.bytes_scanned = st.reader.bytes_read;
  st.summary.read_errors = st.reader.read_errors;
  // The reader may have turned unstable since the last checkpoint, so its own flag is taken in
  // too.
  st.summary.unstable_device = st.summary.unstable_device || st.reader.unstable;
  st.summary.elapsed_ms = elapsed_ms_since(st.started);
  report_hfs_progress(st, st.progress_total);
  return st.summary;
}

}  // namespace vl::fs::hfsplus
