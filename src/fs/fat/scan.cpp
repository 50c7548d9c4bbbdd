/*
 * Walks the directory tree of a FAT volume and offers the files it finds as recovery candidates.
 * scan_fat_volume settles the layout and the places of the FAT copies, then builds one
 * FatScanState that the rest of the scan shares. scan_fat_tree pops directories from a stack,
 * reads each as the fixed root, a live or a deleted directory, and lets walk_directory parse the
 * bytes and push subdirectories. The readers return what they could gather, possibly partial, or
 * nothing when the directory is to be skipped. After the walk, even a stopped one, finish_scan
 * receives the callbacks for plans, deep scan and progress.
 */
#include "fs/fat/scan.h"

#include <algorithm>

#include "domain/bytes.h"
#include "domain/kind_lookup.h"

namespace vl::fs::fat {

void report_fat_progress(FatScanState& st) {
  st.report_progress(st.reader, uint64_t{st.layout.total_sectors} * st.layout.bytes_per_sector,
                     st.pending.size() + st.candidates_emitted);
}

namespace {

bool holds_end_entry(std::span<const uint8_t> cluster) {
  for (size_t at = 0; at + kDirEntrySize <= cluster.size(); at += kDirEntrySize) {
    if (cluster[at] == 0x00) return true;
  }
  return false;
}

// A cluster that may continue a deleted directory: an empty first entry, or only long-name
// parts and plausible short entries up to its end entry.
bool looks_like_continuation(std::span<const uint8_t> c) {
  if (c.size() < kDirEntrySize) return false;
  if (std::all_of(c.begin(), c.begin() + kDirEntrySize, [](uint8_t b) { return b == 0; })) return true;
  for (size_t at = 0; at + kDirEntrySize <= c.size(); at += kDirEntrySize) {
    const auto raw = c.subspan(at, kDirEntrySize);
    if (raw[0] == 0x00) break;
    if (is_lfn_entry(raw)) continue;
    if (!is_valid_short_entry(raw)) return false;
    const auto e = FatDirEntry::decode(raw);
    // Dot entries stand at the start of a directory, so one found here means that the cluster
    // begins another directory instead of continuing this one.
    if (e.is_dot() || e.is_dotdot()) return false;
  }
  return true;
}

// Reads one cluster of a directory; a cluster past the end of the source is reported as
// a truncated volume, not as a read error.
enum class ClusterRead { Ok, Failed, PastEnd, Outside };
ClusterRead read_dir_cluster(FatScanState& st, uint32_t c, std::vector<uint8_t>& out) {
  auto at = cluster_offset(st.layout, st.partition_offset, c);
  if (!at) return ClusterRead::Outside;
  if (st.reader.available(*at, st.layout.cluster_size) < st.layout.cluster_size) {
    st.reader.truncated = true;
    st.warn("volume_truncated");
    return ClusterRead::PastEnd;
  }
  out.resize(st.layout.cluster_size);
  return st.reader.read(*at, out) ? ClusterRead::Ok : ClusterRead::Failed;
}

std::optional<std::vector<uint8_t>> read_fixed_root(FatScanState& st) {
  const FatLayout& l = st.layout;
  const uint64_t n = std::min<uint64_t>(l.root_dir_bytes, kMaxDirectoryBytes);
  uint64_t at;
  if (!add_ok(st.partition_offset, l.root_dir_offset, at)) return std::nullopt;
  std::vector<uint8_t> data;
  data.reserve(static_cast<size_t>(n));
  std::vector<uint8_t> piece;
  // Reading sector by sector keeps what lies before a bad spot. data.size() is also the offset of
  // the next piece, so the loop must stop at the first failure: leaving a sector out would shift
  // the slots behind it.
  while (data.size() < n) {
    const uint64_t len = std::min<uint64_t>(l.bytes_per_sector, n - data.size());
    piece.resize(static_cast<size_t>(len));
    if (st.reader.available(at + data.size(), len) < len) {
      st.reader.truncated = true;
      st.warn("volume_truncated");
      break;
    }
    if (!st.reader.read(at + data.size(), piece)) break;
    data.insert(data.end(), piece.begin(), piece.end());
  }
  if (data.size() < n) st.warn("root_directory_partially_unreadable");
  return data;
}

std::optional<std::vector<uint8_t>> read_deleted_directory(FatScanState& st, uint32_t first) {
  const FatLayout& l = st.layout;
  std::vector<uint8_t> cluster;
  if (read_dir_cluster(st, first, cluster) != ClusterRead::Ok) return std::nullopt;
  if (cluster.size() < 64) return std::nullopt;
  const auto dot = FatDirEntry::decode(std::span(cluster).first(32));
  const auto dotdot = FatDirEntry::decode(std::span(cluster).subspan(32, 32));
  if (!dot.is_dot() || !dotdot.is_dotdot() || !dot.is_directory() || !dotdot.is_directory()) return std::nullopt;
  // The dot entry names the directory's own first cluster. A mismatch means that the cluster holds
  // some other directory, whose files must not be listed under this path.
  if (dot.first_cluster(l.fat_type) != first) return std::nullopt;
  st.add_directory_cluster(first);
  // With 4 KiB clusters the byte limit allows 512, so the cap is 256; with 32 KiB clusters it
  // allows 64. A cluster larger than the byte limit still gives a cap of 1.
  const uint64_t cap = std::max<uint64_t>(1, std::min<uint64_t>(kMaxDeletedDirectoryClusters,
                                                                kMaxDirectoryBytes / l.cluster_size));
  bool ended = holds_end_entry(cluster);
  std::vector<uint8_t> data = std::move(cluster);
  uint64_t taken = 1;
  uint64_t c = first;
  while (!ended && taken < cap) {
    // Deletion frees the chain in the FAT, so the continuation is taken to be the next cluster on
    // disk. It must be valid, still Free, readable and shaped like directory entries; the first
    // failure ends the directory with what was gathered.
    const uint64_t next = c + 1;
    if (!l.valid_cluster(next)) break;
    if (st.table.entry(st.reader, static_cast<uint32_t>(next)).cls != FatEntryClass::Free) break;
    std::vector<uint8_t> more;
    if (read_dir_cluster(st, static_cast<uint32_t>(next), more) != ClusterRead::Ok) break;
    if (more.size() < kDirEntrySize || !looks_like_continuation(more)) break;
    ended = holds_end_entry(more);
    data.insert(data.end(), more.begin(), more.end());
    st.add_directory_cluster(static_cast<uint32_t>(next));
    ++taken;
    c = next;
  }
  // Stopping at the cap doesn't count as a cut. Only a directory that broke off earlier without an
  // end entry sets the flag, which scan_fat_tree passes on to finish_scan.
  if (!ended && taken < cap) st.deleted_directory_cut = true;
  return data;
}

std::optional<std::vector<uint8_t>> read_live_directory(FatScanState& st, uint32_t first) {
  const FatLayout& l = st.layout;
  if (!l.valid_cluster(first)) return std::nullopt;
  const uint64_t limit = std::max<uint64_t>(1, kMaxDirectoryBytes / l.cluster_size);
  std::unordered_set<uint64_t, SeededHash> seen;
  std::vector<uint8_t> data;
  std::vector<uint8_t> cluster;
  uint32_t c = first;
  for (;;) {
    // The set is both the cycle guard and the count of clusters visited. A chain 5, 9, 5 stops at
    // the third step, before cluster 5 is appended twice.
    if (!seen.insert(c).second) {
      st.warn("directory_chain_cycle");
      break;
    }
    const ClusterRead r = read_dir_cluster(st, c, cluster);
    // No warning here: read_dir_cluster has already reported the truncated volume.
    if (r == ClusterRead::PastEnd) break;
    if (r != ClusterRead::Ok) {
      st.warn("directory_cluster_unreadable");
      break;
    }
    st.add_directory_cluster(c);
    data.insert(data.end(), cluster.begin(), cluster.end());
    // The end entry is tested before the FAT is asked, so a directory that ends properly raises no
    // warning about a broken link behind it.
    if (holds_end_entry(cluster) || seen.size() >= limit) break;
    const FatTableEntry e = st.table.entry(st.reader, c);
    if (e.cls == FatEntryClass::Next) {
      c = e.next;
      continue;
    }
    if (e.cls == FatEntryClass::Free || e.cls == FatEntryClass::Bad || e.cls == FatEntryClass::Invalid) {
      st.warn("directory_chain_broken");
    }
    break;
  }
  return data;
}

void walk_directory(FatScanState& st, const FatDirectoryItem& item, std::span<const uint8_t> data,
                    std::vector<FatDirectoryItem>& stack) {
  const FatLayout& l = st.layout;
  auto poll = [&] {
    if (st.check_stop()) return false;
    // The counter runs over the whole scan, not one directory: 50,000,000 slots pass and the next
    // one stops the scan.
    if (st.entries_examined++ > kMaxEntriesExamined - 1) {
      st.warn("max_entries_reached");
      st.stopped = true;
      return false;
    }
    return true;
  };
  bool end_dir = false;
  // The entry callback can't stop the parser itself, so it sets end_dir, which is looked at before
  // the next slot.
  parse_directory_entries(data, kMaxDirectorySlots, [&] { return !end_dir && poll(); }, [&](const ParsedEntry& p) {
    if (item.depth == 0) ++st.root_entries;
    // Whatever lies below a deleted directory counts as deleted, even if its own entry carries no
    // deletion mark; entry_deleted keeps that difference for the offer.
    const bool deleted = p.entry_deleted || item.in_deleted_tree;
    std::string path = item.path + "/" + p.name;
    const uint32_t first = p.entry.first_cluster(l.fat_type);
    if (p.entry.is_directory()) {
      if (!l.valid_cluster(first)) return;
      // The root has depth 0, so directories at depth 64 are still walked and those at 65 are
      // dropped, with one warning for the whole scan.
      if (item.depth + 1 <= kMaxDirectoryDepth) {
        stack.push_back(FatDirectoryItem{std::move(path), first, item.depth + 1, deleted});
      } else if (!st.depth_warned) {
        st.depth_warned = true;
        st.warn("max_directory_depth_reached");
      }
      return;
    }
    const uint32_t size = p.entry.size;
    // Known files and live extents are noted before the filters below, so files that are not
    // offered are covered too. The key packs both numbers: cluster 5 and size 4096 give
    // 0x0000000500001000.
    if (size != 0 && st.known_files.size() < kMaxTrackedClusters) {
      st.known_files.insert((uint64_t{first} << 32) | size);
    }
    if (size != 0 && !deleted && st.wants_live_extents() && l.valid_cluster(first)) {
      if (auto at = cluster_offset(l, st.partition_offset, first)) st.note_live_extent(*at);
    }
    if (size == 0 || !(deleted || st.options.include_live)) return;
    const FileKind kind = kind_from_extension(p.name);
    if (!st.options.selects(kind)) return;
    if (st.at_candidate_limit()) {
      st.warn("max_candidates_reached");
      st.stopped = true;
      end_dir = true;
      return;
    }
    FileOffer o;
    o.directory_cluster = item.first_cluster;
    o.slot = p.slot;
    o.entry = p.entry;
    o.name = p.name;
    o.path = std::move(path);
    o.kind = kind;
    o.deleted = deleted;
    o.entry_deleted = p.entry_deleted;
    o.lfn_used = p.lfn_used;
    offer_fat_file(st, o);
  });
}

void scan_fat_tree(FatScanState& st) {
  const FatLayout& l = st.layout;
  std::vector<FatDirectoryItem> stack;
  stack.push_back(FatDirectoryItem{"", l.fat_type == FatType::Fat32 ? l.root_cluster : 0, 0, false});
  while (!stack.empty()) {
    // The item is moved out and popped first because walk_directory pushes onto the same stack,
    // which may reallocate its storage.
    FatDirectoryItem item = std::move(stack.back());
    stack.pop_back();
    const auto enter = st.enter_directory(st.reader, item.first_cluster);
    if (enter == FatScanState::Enter::Stop) break;
    if (enter == FatScanState::Enter::Skip) continue;
    std::optional<std::vector<uint8_t>> data;
    if (item.first_cluster == 0) {
      data = read_fixed_root(st);
    } else if (item.in_deleted_tree) {
      data = read_deleted_directory(st, item.first_cluster);
    } else {
      data = read_live_directory(st, item.first_cluster);
    }
    if (!data) continue;
    if (item.first_cluster != 0 && (st.directory_paths.size() < kMaxTrackedClusters ||
                                    st.directory_paths.count(item.first_cluster) != 0)) {
      st.directory_paths[item.first_cluster] = item.path;
    }
    walk_directory(st, item, *data, stack);
    report_fat_progress(st);
  }

  st.finish_scan(
      st.reader, st.root_entries == 0 || st.deleted_directory_cut, [&] { flush_fat_plans(st); }, [&] { deep_scan_fat(st); },
      [&] { report_fat_progress(st); });
}

}  // namespace

Result<ScanSummary> scan_fat_volume(const BlockSource& source, uint64_t partition_offset, const ScanOptions& options,
                                    ProgressSink& progress, const CancelFlag& cancel, const CandidateSink& sink,
                                    const DeepScanLimits& limits) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> warnings;
  FatLayout layout;
  bool reconstructed = false;
  bool uncertain = false;
  if (auto boot = read_fat_boot_sector(source, partition_offset)) {
    layout = std::move(boot->layout);
    warnings = std::move(boot->warnings);
    uncertain = boot->geometry_uncertain;
  } else {
    auto rebuilt = reconstruct_fat_layout(source, partition_offset, bytes_to_end(source, partition_offset));
    if (!rebuilt) return fail(ErrorKind::UnsupportedFilesystem, "not a FAT volume at given offset");
    layout = std::move(*rebuilt);
    warnings.emplace_back("boot_sector_reconstructed");
    reconstructed = true;
  }
  // Absolute start of each FAT copy. With the partition at 1,048,576, fat_offset 16,384 and
  // fat_bytes 524,288, copy 0 lies at 1,064,960 and copy 1 at 1,589,248. An overflow rejects the
  // layout before any table read can use a wrapped offset.
  std::vector<uint64_t> copies;
  for (uint32_t i = 0; i < layout.fat_count; ++i) {
    uint64_t rel, at;
    if (!mul_ok(i, layout.fat_bytes, rel) || !add_ok(rel, layout.fat_offset, rel) ||
        !add_ok(rel, partition_offset, at)) {
      return fail(ErrorKind::InvalidData, "FAT layout offsets overflow");
    }
    copies.push_back(at);
  }
  FatScanState st(source, layout, partition_offset, options, progress, cancel, sink, limits, std::move(copies));
  st.start = start;
  st.reconstructed = reconstructed;
  st.geometry_uncertain = uncertain;
  st.summary.engine_id = std::string(kEngineTag);
  for (const auto& w : warnings) st.warn(w);
  scan_fat_tree(st);
  return std::move(st.summary);
}

}  // namespace vl::fs::fat
