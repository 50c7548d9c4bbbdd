/*
 * Finds the files of an exFAT volume by walking its directory tree from the root, then leaves the
 * final flush and the search for lost directories to finish_scan. The layout comes from the boot
 * region or is reconstructed, and one ExfatScanState carries reader, FAT, bitmap and counters
 * through all steps. Each directory is turned into cluster runs, read into memory and parsed slot
 * by slot; subdirectories go back on a stack and files go to emit_or_queue_entry. The root has to
 * come first, because it holds the allocation bitmap entry that the rating of deleted files needs.
 */
#include "fs/exfat/scan.h"

#include <algorithm>

#include "domain/bytes.h"
#include "domain/kind_lookup.h"

namespace vl::fs::exfat {

void report_exfat_progress(ExfatScanState& st) {
  st.report_progress(st.reader, st.layout.volume_bytes(), st.candidates_emitted);
}

namespace {

// A directory still to be read. Size 0 stands for the root, whose length is not recorded in an
// entry set; subdirectories are pushed only with a non-zero length. in_deleted_tree is inherited
// by everything below a deleted directory.
struct DirectoryWorkItem {
  std::string path;
  uint64_t size = 0;
  uint32_t first_cluster = 0;
  uint32_t depth = 0;
  bool no_fat_chain = false;
  bool in_deleted_tree = false;
};

// Follows the root's FAT chain to its end mark, as there is no length to stop at. Damage on the
// way gives a warning, and the clusters gathered so far are still returned.
ClusterRuns root_runs(ExfatScanState& st, uint32_t first) {
  const ExfatLayout& l = st.layout;
  ClusterRuns runs;
  if (!l.valid_cluster(first)) {
    st.warn("root_cluster_invalid");
    return runs;
  }
  // The byte limit in clusters, rounded up: 8 MiB with 32 KiB clusters gives 256. It bounds the
  // loop even if the chain does not end.
  const uint64_t cap = (kMaxDirectoryBytes + l.bytes_per_cluster - 1) / l.bytes_per_cluster;
  std::unordered_set<uint64_t, SeededHash> seen;
  uint32_t c = first;
  for (uint64_t n = 0;; ++n) {
    if (n >= cap) {
      st.warn("directory_truncated_at_cap");
      break;
    }
    // Tested before the cluster is appended, so that a chain leading back into itself does not
    // list a cluster twice.
    if (!seen.insert(c).second) {
      st.warn("directory_chain_cycle");
      break;
    }
    append_cluster(runs, c, kMaxChainRuns);
    const auto e = read_fat_entry(st.fat, st.reader, l, c);
    if (!e) {
      st.warn("fat_unreadable");
      break;
    }
    if (e->kind == FatEntryKind::EndOfChain) break;
    if (e->kind != FatEntryKind::Next) {
      st.warn("directory_chain_broken");
      break;
    }
    c = e->next;
  }
  return runs;
}

// Joins the clusters into one buffer and stops at the first that cannot be read. Leaving a hole
// out instead would shift the slots behind it, and slot numbers are part of candidate ids.
std::vector<uint8_t> read_directory(ExfatScanState& st, const ClusterRuns& runs, uint64_t cap) {
  const ExfatLayout& l = st.layout;
  std::vector<uint8_t> data;
  std::vector<uint8_t> cluster(l.bytes_per_cluster);
  for (const auto& [first, count] : runs) {
    for (uint64_t i = 0; i < count && data.size() < cap; ++i) {
      const uint64_t c = uint64_t{first} + i;
      auto at = l.cluster_abs_offset(st.partition_offset, c);
      if (!at) return data;
      if (st.reader.available(*at, cluster.size()) < cluster.size()) {
        st.reader.truncated = true;
        st.warn("volume_truncated");
        return data;
      }
      if (!st.reader.read(*at, cluster)) {
        st.warn("directory_cluster_unreadable");
        return data;
      }
      // Recorded only after a successful read. cluster_use later consults these clusters when it
      // judges the plan of a deleted file.
      st.add_directory_cluster(static_cast<uint32_t>(c));
      data.insert(data.end(), cluster.begin(), cluster.end());
    }
  }
  if (data.size() > cap) data.resize(static_cast<size_t>(cap));
  return data;
}

// Looks through the root's entries for the bitmap that belongs to the active FAT. On failure
// st.bitmap stays null, and deleted files are then reported with allocation_unknown.
void find_bitmap(ExfatScanState& st, std::span<const uint8_t> data) {
  const ExfatLayout& l = st.layout;
  const uint8_t active = (l.number_of_fats == 2 && (l.volume_flags & 1)) ? 1 : 0;
  for (size_t at = 0; at + kEntrySize <= data.size(); at += kEntrySize) {
    const uint8_t type = data[at];
    if (type == 0x00) break;
    if (type != 0x81 || (data[at + 1] & 1) != active) continue;
    const uint32_t first = le32(data, at + 20);
    const uint64_t len = le32(data, at + 24) | (uint64_t{le32(data, at + 28)} << 32);
    // One bit for each cluster, rounded up to bytes: 1001 clusters need 126 bytes. Only this much
    // is mapped, even if the entry claims more.
    const uint64_t need = (uint64_t{l.cluster_count} + 7) / 8;
    if (!l.valid_cluster(first) || len < need) {
      st.warn("allocation_bitmap_invalid");
      return;
    }
    auto chain = follow_cluster_chain(st.fat, st.reader, l, st.cancel, first, need, false, false);
    // A partial bitmap is refused as a whole, since clusters past its end would have no bit to
    // read.
    if (!chain.complete) {
      st.warn("allocation_bitmap_unreadable");
      return;
    }
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    uint64_t left = need;
    for (const auto& [c, n] : chain.runs) {
      auto off = l.cluster_abs_offset(st.partition_offset, c);
      if (!off) return;
      const uint64_t len_run = std::min(left, uint64_t{n} * l.bytes_per_cluster);
      runs.emplace_back(*off, len_run);
      left -= len_run;
    }
    st.bitmap = std::make_unique<LazyFile>(runs);
    return;
  }
  st.warn("allocation_bitmap_missing");
}

// Walks depth first with its own stack, so that deep nesting on the volume does not use up the
// call stack.
void walk(ExfatScanState& st) {
  const ExfatLayout& l = st.layout;
  std::vector<DirectoryWorkItem> stack;
  stack.push_back(DirectoryWorkItem{"", 0, l.root_cluster, 0, false, false});
  bool first_dir = true;
  while (!stack.empty()) {
    DirectoryWorkItem item = std::move(stack.back());
    stack.pop_back();
    const auto enter = st.enter_directory(st.reader, item.first_cluster);
    if (enter == ExfatScanState::Enter::Stop) break;
    if (enter == ExfatScanState::Enter::Skip) continue;
    ClusterRuns runs;
    uint64_t cap = kMaxDirectoryBytes;
    if (item.size > 0) {
      if (item.size > kMaxDirectoryBytes) st.warn("directory_truncated_at_cap");
      cap = std::min(item.size, kMaxDirectoryBytes);
      runs = follow_cluster_chain(st.fat, st.reader, l, st.cancel, item.first_cluster, cap, item.no_fat_chain,
                                  item.in_deleted_tree)
                 .runs;
    } else {
      runs = root_runs(st, item.first_cluster);
    }
    const std::vector<uint8_t> data = read_directory(st, runs, cap);
    if (data.empty()) continue;
    // No end entry was found in what could be read of a deleted directory, so more entries may lie
    // elsewhere. A directory that reached the size limit is left out, because there the limit
    // itself may have made the cut.
    if (item.in_deleted_tree && data.size() < kMaxDirectoryBytes) {
      bool ended = false;
      for (size_t at = 0; at < data.size() && !ended; at += kEntrySize) ended = data[at] == 0x00;
      if (!ended) st.deleted_directory_cut = true;
    }
    // The root is the sole item at first, so the first data read is its own, and the bitmap is in
    // place before any file is handed on.
    if (first_dir) {
      first_dir = false;
      find_bitmap(st, data);
    }
    size_t slot = 0;
    const size_t slots = data.size() / kEntrySize;
    while (slot < slots) {
      if (st.check_stop()) break;
      // The old value is compared, so exactly kMaxEntriesExamined steps pass: the last one sees
      // 49,999,999 and the next one stops. An entry set counts as one step.
      if (st.entries_examined++ > kMaxEntriesExamined - 1) {
        st.warn("max_entries_reached");
        st.stopped = true;
        break;
      }
      const uint8_t type = data[slot * kEntrySize];
      if (type == 0x00) break;
      // 0x85 starts a file's entry set; 0x05 is the same type with its in-use bit cleared, as
      // deletion leaves it.
      if (type != 0x85 && type != 0x05) {
        ++slot;
        continue;
      }
      auto set = parse_exfat_entry_set(std::span(data).subspan(slot * kEntrySize));
      if (!set) {
        // Moves on by one slot and not by the claimed entry count, so that an intact set starting
        // shortly after a damaged one is still found.
        ++slot;
        continue;
      }
      const size_t this_slot = slot;
      slot += static_cast<size_t>(set->entry_count);
      if (item.depth == 0) ++st.root_sets;
      // Noted before the filters below, so files that are not offered are known as well.
      if (!set->is_directory() && set->data_length != 0) st.add_known_file(set->first_cluster, set->data_length);
      // The clusters of a deleted directory may have been reused, so a bad checksum there rules
      // the set out. In a live directory the set is kept and merely rated lower.
      if (item.in_deleted_tree && !set->checksum_ok) continue;
      const bool deleted_here = set->deleted || item.in_deleted_tree;
      std::string path = item.path + "/" + set->name;
      if (set->is_directory()) {
        if (l.valid_cluster(set->first_cluster) && set->data_length != 0) {
          if (item.depth + 1 <= kMaxDirectoryDepth) {
            stack.push_back(DirectoryWorkItem{std::move(path), set->data_length, set->first_cluster, item.depth + 1,
                                              set->no_fat_chain(), deleted_here});
          } else {
            st.warn("max_directory_depth_reached");
          }
        }
        continue;
      }
      // Noted whether or not live files are to be listed.
      if (!deleted_here && set->data_length != 0 && st.wants_live_extents() && l.valid_cluster(set->first_cluster)) {
        if (auto at = l.cluster_abs_offset(st.partition_offset, set->first_cluster)) st.note_live_extent(*at);
      }
      if (!(deleted_here || st.options.include_live) || set->data_length == 0) continue;
      const FileKind kind = kind_from_extension(set->name);
      if (!st.options.selects(kind)) continue;
      // Tested after the filters, so files that would not be offered cannot trigger the limit.
      if (st.at_candidate_limit()) {
        st.warn("max_candidates_reached");
        st.stopped = true;
        break;
      }
      PendingEntry e;
      e.set = std::move(*set);
      e.path = std::move(path);
      e.slot = this_slot;
      e.directory_cluster = item.first_cluster;
      e.queue_as_deleted = deleted_here;
      e.kind = kind;
      emit_or_queue_entry(st, std::move(e));
    }
    report_exfat_progress(st);
  }
}

}  // namespace

// Fails only if neither the boot region nor a reconstruction yields a layout, or if the FAT's
// position overflows. Other trouble is reported as warnings in the summary.
Result<ScanSummary> scan_exfat_volume(const BlockSource& source, uint64_t partition_offset, const ScanOptions& options,
                                      ProgressSink& progress, const CancelFlag& cancel, const CandidateSink& sink,
                                      const DeepScanLimits& limits) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> warnings;
  ExfatLayout layout;
  bool reconstructed = false;
  if (auto boot = read_exfat_boot_region(source, partition_offset)) {
    layout = boot->layout;
    warnings = std::move(boot->warnings);
  } else {
    auto rebuilt = reconstruct_exfat_layout(source, partition_offset, bytes_to_end(source, partition_offset));
    if (!rebuilt) return fail(ErrorKind::UnsupportedFilesystem, "not an exFAT volume at given offset");
    layout = *rebuilt;
    warnings.emplace_back("boot_sector_reconstructed");
    reconstructed = true;
  }
  uint64_t fat_start;
  const uint64_t fat_bytes = uint64_t{layout.fat_length} * layout.bytes_per_sector;
  // With two FATs and volume flag bit 0 set, the second one is active and lies one FAT length
  // further on. A partition at 1048576 with a FAT offset of 128 sectors of 512 bytes starts its
  // FAT at 1114112; a FAT length of 1024 sectors puts the second at 1638400.
  if (!add_ok(partition_offset, uint64_t{layout.fat_offset} * layout.bytes_per_sector, fat_start) ||
      ((layout.volume_flags & 1) && layout.number_of_fats == 2 && !add_ok(fat_start, fat_bytes, fat_start))) {
    return fail(ErrorKind::InvalidData, "exFAT layout offsets overflow");
  }
  ExfatScanState st(source, layout, partition_offset, options, progress, cancel, sink, limits, fat_start);
  st.start = start;
  st.reconstructed = reconstructed;
  st.summary.engine_id = std::string(kEngineTag);
  // These were collected before the state existed, so they are handed over now.
  for (const auto& w : warnings) st.warn(w);

  walk(st);
  // The deep search is asked for when the root held no entry set at all, or when a deleted
  // directory was cut short.
  st.finish_scan(
      st.reader, st.root_sets == 0 || st.deleted_directory_cut, [&] { flush_deleted_entries(st); }, [&] { deep_scan_exfat(st); },
      [&] { report_exfat_progress(st); });
  return std::move(st.summary);
}

}  // namespace vl::fs::exfat
