// The deep scan for lost directories: a quick format leaves the old directory clusters in
// the cluster heap. Every entry set with a valid checksum outside the walked directories
// is collected, the old tree rebuilt as far as the sets describe it, and the files offered
// as deleted files of lost directories.
#include <algorithm>
#include <map>

#include "domain/bytes.h"
#include "domain/kind_lookup.h"
#include "fs/common/fat_core.h"
#include "fs/exfat/scan.h"

namespace vl::fs::exfat {

namespace {

inline constexpr uint64_t kMaxOwnedClusters = 4'096;
inline constexpr uint32_t kMaxPathDepth = 64;

struct FoundSet {
  ExfatEntrySet set;
  uint64_t slot = 0;
  uint32_t cluster = 0;
};

struct FoundDirectory {
  std::string name;
  uint32_t found_in = 0;
  int priority = 0;
};

// Clusters owned by found directories, kept as disjoint sorted intervals so that the
// memory grows with the number of directories, not with the clusters they claim.
class OwnerMap {
 public:
  // Claims [begin, end) for owner, leaving clusters that already have an owner alone.
  void claim(uint64_t begin, uint64_t end, uint32_t owner) {
    uint64_t pos = begin;
    auto it = map_.upper_bound(pos);
    if (it != map_.begin() && std::prev(it)->second.end > pos) pos = std::prev(it)->second.end;
    while (pos < end) {
      it = map_.lower_bound(pos);
      const uint64_t gap_end = it == map_.end() ? end : std::min(end, it->first);
      if (pos < gap_end) map_.emplace(pos, Piece{gap_end, owner});
      if (it == map_.end() || it->first >= end) break;
      pos = it->second.end;
    }
  }
  std::optional<uint32_t> owner(uint64_t c) const {
    auto it = map_.upper_bound(c);
    if (it == map_.begin()) return std::nullopt;
    --it;
    if (c < it->second.end) return it->second.owner;
    return std::nullopt;
  }

 private:
  struct Piece {
    uint64_t end;
    uint32_t owner;
  };
  std::map<uint64_t, Piece> map_;
};

class DeepScan {
 public:
  explicit DeepScan(ExfatScanState& st) : st_(st), l_(st.layout) {}

  void run() {
    scan();
    if (st_.summary.cancelled || found_.empty()) return;
    rebuild();
  }

 private:
  ExfatScanState& st_;
  const ExfatLayout& l_;
  std::vector<FoundSet> found_;
  std::unordered_map<uint64_t, FoundDirectory, SeededHash> directories_;
  OwnerMap owner_;
  std::unordered_map<uint64_t, uint64_t, SeededHash> group_;
  std::unordered_map<uint64_t, std::string, SeededHash> paths_;
  uint32_t lost_counter_ = 0;

  // The last cluster of the heap that lies inside the source (the heap of a truncated
  // image ends early); 1 when none does.
  uint64_t last_cluster_in_source() const {
    uint64_t last = uint64_t{l_.cluster_count} + 1;
    auto first = l_.cluster_abs_offset(st_.partition_offset, 2);
    if (!first || *first >= st_.reader.source_len) return 1;
    const uint64_t in_source = (st_.reader.source_len - *first) / l_.bytes_per_cluster;
    return std::min(last, in_source + 1);
  }

  void scan() {
    const uint64_t cs = l_.bytes_per_cluster;
    const uint64_t heap_last = uint64_t{l_.cluster_count} + 1;
    const uint64_t last = last_cluster_in_source();
    if (last < heap_last) {
      st_.reader.truncated = true;
      st_.warn("volume_truncated");
    }
    auto heap_end = l_.cluster_abs_offset(st_.partition_offset, heap_last);
    // The variant's part of the shared cluster sweep: an entry set may cross into the
    // cluster after the chunk, so a chunk is read with up to one set's bytes more.
    struct Hooks {
      DeepScan& d;
      uint64_t heap_end_abs;
      uint64_t vol_bytes;
      uint64_t hit_clusters = 0;
      uint64_t extra(uint64_t chunk_end) const {
        const uint64_t more =
            chunk_end < heap_end_abs ? std::min<uint64_t>(kMaxEntrySetBytes, heap_end_abs - chunk_end) : 0;
        return d.st_.reader.available(chunk_end, more);
      }
      bool examine(std::span<const uint8_t> buf, uint64_t i, uint64_t cluster) {
        const uint64_t cs = d.l_.bytes_per_cluster;
        if (d.st_.directory_clusters.count(cluster) != 0) return true;
        if (d.collect_sets(buf, static_cast<size_t>(i * cs), cluster, vol_bytes)) ++hit_clusters;
        return hit_clusters < d.st_.limits.directory_cap && d.found_.size() < d.st_.limits.entry_cap;
      }
      void unreadable() {}
      void progress() { report_exfat_progress(d.st_); }
    } hooks{*this, heap_end ? sat_add(*heap_end, cs) : UINT64_MAX, l_.volume_bytes()};
    ClusterSweep sweep;
    sweep.geometry = l_.geometry(st_.partition_offset);
    sweep.end = last + 1;
    sweep.scan_cap = st_.limits.scan_cap;
    sweep.time_limit = st_.limits.time_limit;
    sweep_clusters(st_, st_.reader, sweep, hooks);
  }

  // Collects the entry sets that begin in the cluster at buf[base]; true when there was one.
  bool collect_sets(std::span<const uint8_t> buf, size_t base, uint64_t cluster, uint64_t vol_bytes) {
    const uint64_t cs = l_.bytes_per_cluster;
    bool hit = false;
    for (size_t slot = 0; slot < cs / kEntrySize;) {
      const size_t at_byte = base + slot * kEntrySize;
      if ((buf[at_byte] & 0x7F) != 0x05) {
        ++slot;
        continue;
      }
      auto set = parse_exfat_entry_set(buf.subspan(at_byte));
      const bool keep = set && set->checksum_ok && set->data_length >= set->valid_data_length &&
                        set->data_length <= vol_bytes &&
                        (set->data_length == 0 || (set->allocation_possible() && l_.valid_cluster(set->first_cluster)));
      if (!keep) {
        ++slot;
        continue;
      }
      const uint64_t count = set->entry_count;
      found_.push_back(FoundSet{std::move(*set), slot, static_cast<uint32_t>(cluster)});
      hit = true;
      slot += static_cast<size_t>(count);
      if (found_.size() >= st_.limits.entry_cap) break;
    }
    return hit;
  }

  uint64_t group_of(uint64_t cluster) const {
    auto it = group_.find(cluster);
    return it == group_.end() ? cluster : it->second;
  }

  std::string path_of(uint64_t id, uint32_t depth) {
    if (auto it = paths_.find(id); it != paths_.end()) return it->second;
    std::string path;
    auto d = directories_.find(id);
    bool named = false;
    if (d != directories_.end() && depth <= kMaxPathDepth) {
      const uint64_t parent = group_of(d->second.found_in);
      if (parent != id) {
        const std::string name = d->second.name;
        path = path_of(parent, depth + 1);
        path += '/';
        path += name;
        named = true;
      }
    }
    if (!named) {
      path.assign(1, '/');
      path += next_lost_dir_name(lost_counter_);
    }
    paths_[id] = path;
    return path;
  }

  void rebuild() {
    const uint64_t last = last_cluster_in_source();
    for (const FoundSet& f : found_) {
      if (!f.set.is_directory() || f.set.data_length == 0) continue;
      if (st_.directory_clusters.count(f.set.first_cluster) != 0) continue;
      const int priority = f.set.deleted ? 1 : 2;
      auto [it, inserted] = directories_.try_emplace(f.set.first_cluster, FoundDirectory{f.set.name, f.cluster, priority});
      if (!inserted && priority > it->second.priority) it->second = FoundDirectory{f.set.name, f.cluster, priority};
    }
    for (const FoundSet& f : found_) {
      if (!f.set.is_directory() || f.set.data_length == 0) continue;
      if (st_.directory_clusters.count(f.set.first_cluster) != 0) continue;
      const uint64_t clusters = std::min<uint64_t>(
          f.set.data_length / l_.bytes_per_cluster + (f.set.data_length % l_.bytes_per_cluster != 0), kMaxOwnedClusters);
      // Clusters past the heap or past the end of the source hold nothing to own.
      const uint64_t begin = f.set.first_cluster;
      const uint64_t end = std::min({begin + clusters, uint64_t{l_.cluster_count} + 2, last + 1});
      if (begin < end) owner_.claim(begin, end, f.set.first_cluster);
    }
    std::vector<uint64_t> hit;
    for (const FoundSet& f : found_) hit.push_back(f.cluster);
    std::sort(hit.begin(), hit.end());
    hit.erase(std::unique(hit.begin(), hit.end()), hit.end());
    uint64_t prev = 0;
    bool prev_unowned = false;
    for (uint64_t c : hit) {
      if (auto o = owner_.owner(c)) {
        group_[c] = *o;
        prev_unowned = false;
      } else {
        group_[c] = (prev_unowned && prev + 1 == c) ? group_[prev] : c;
        prev_unowned = true;
      }
      prev = c;
    }
    uint64_t offered = 0;
    for (const FoundSet& f : found_) {
      if (f.set.is_directory() || f.set.data_length == 0) continue;
      if (st_.stopped) return;
      if (st_.check_stop()) return;
      if (!st_.add_known_file(f.set.first_cluster, f.set.data_length)) continue;
      const std::string dir = path_of(group_of(f.cluster), 0);
      const FileKind kind = kind_from_extension(f.set.name);
      if (!st_.options.selects(kind)) continue;
      if (st_.at_candidate_limit()) {
        st_.warn("max_candidates_reached");
        st_.stopped = true;
        return;
      }
      PendingEntry e;
      e.set = f.set;
      e.path = dir + "/" + f.set.name;
      e.slot = f.slot;
      e.directory_cluster = f.cluster;
      e.queue_as_deleted = true;
      e.from_lost_directory = true;
      // exFAT directories name no parent: what shows a format is a root that lists nothing,
      // as a format leaves it. Under a root that still lists the deleted folders, the lost
      // sets are the rest of folders that were deleted.
      e.lost_by_quick_format = st_.root_sets == 0;
      e.kind = kind;
      emit_or_queue_entry(st_, std::move(e));
      if (st_.root_sets == 0) ++offered;
    }
    if (offered > 0) st_.warn("quick_format_lost_directories_found");
  }
};

}  // namespace

void deep_scan_exfat(ExfatScanState& st) { DeepScan(st).run(); }

}  // namespace vl::fs::exfat
