// The deep scan for lost directories: after a quick format the old directory clusters stay
// in the data area. Clusters that look like directory data are grouped into lost
// directories, linked to their parents where the entries allow, and their files offered.
#include <algorithm>

#include "domain/bytes.h"
#include "domain/kind_lookup.h"
#include "fs/common/fat_core.h"
#include "fs/fat/scan.h"

namespace vl::fs::fat {

namespace {

// Marks a ".." that names no usable cluster. It must differ from 0, which in ".." means the root.
inline constexpr uint32_t kNoParent = 0xFFFFFFFF;
inline constexpr uint32_t kMaxLostDirectoryClusters = 1'024;
inline constexpr size_t kMaxPathDepth = 64;

// A run of adjacent clusters still being gathered during the sweep. parent_cluster means something
// only with has_dot_entries; otherwise its 0 is a filler and not the root.
struct LostDirectory {
  std::vector<uint8_t> data;
  bool has_dot_entries = false;
  uint32_t parent_cluster = 0;
  uint32_t first_cluster = 0;
  uint32_t last_cluster = 0;
  // Set once an end entry was seen: no later cluster may be appended.
  bool ended = false;
};

// One parsed entry. A subdirectory keeps only its name, deleted mark and first cluster, which is
// enough for linking; a file keeps its whole entry, and its cluster is read from there.
struct LostEntry {
  bool is_directory = false;
  std::string name;
  uint32_t first_cluster = 0;  // subdirectories
  bool deleted = false;
  size_t slot = 0;  // files
  FatDirEntry entry;
  bool lfn_used = false;
};

// What is left of a LostDirectory once its bytes are parsed. Its index in records_ identifies it
// in the maps of DeepScan.
struct LostDirectoryRecord {
  std::vector<LostEntry> entries;
  bool has_dot_entries = false;
  uint32_t parent_cluster = 0;
  uint32_t first_cluster = 0;
};

// The best claim found so far that some record lists this directory: the name it gives, the index
// of that record, and how well the claim is backed.
struct ParentLink {
  std::string name;
  size_t index = 0;
  int score = 0;
};

// A first byte of 0x00 means that this slot and those after it were never used, so the directory
// ends here.
bool holds_end_entry(std::span<const uint8_t> cluster) {
  for (size_t at = 0; at + kDirEntrySize <= cluster.size(); at += kDirEntrySize) {
    if (cluster[at] == 0x00) return true;
  }
  return false;
}

// Zero means no date was stored and passes. Months 0 and 13 to 15 fit the four bits but are
// refused.
bool plausible_date(uint16_t date) {
  if (date == 0) return true;
  const unsigned day = date & 0x1F;
  const unsigned month = (date >> 5) & 0x0F;
  return day != 0 && month >= 1 && month <= 12;
}

// Runs in three steps that depend on each other: scan fills records_, link needs them all to find
// parents, and emit builds paths from the links. Indexes into records_ serve as keys throughout,
// so records must not be moved or removed after the scan.
class DeepScan {
 public:
  explicit DeepScan(FatScanState& st) : st_(st), l_(st.layout) {
    // One past the last valid cluster, computed in 64 bits and clamped so that it fits the 32-bit
    // field.
    const uint64_t e = uint64_t{l_.cluster_count} + 2;
    end_ = e > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(e);
  }

  void run() {
    scan();
    if (st_.summary.cancelled) return;
    link();
    emit();
  }

 private:
  FatScanState& st_;
  const FatLayout& l_;
  uint32_t end_ = 0;
  uint64_t lost_entries_ = 0;
  uint32_t lost_counter_ = 0;
  // The directory being gathered, if any. It reaches records_ only through flush.
  std::optional<LostDirectory> open_;
  std::vector<LostDirectoryRecord> records_;
  // First cluster to record index.
  std::unordered_map<uint64_t, size_t, SeededHash> by_first_;
  // Child record index to its best parent claim.
  std::unordered_map<size_t, ParentLink> links_;
  std::unordered_map<size_t, std::string> memo_;
  std::unordered_map<size_t, bool> anchored_;  // the path leads to a directory the walk read
  std::unordered_map<size_t, uint32_t> owner_;  // continuation record -> its directory's first cluster
  // Records whose paths are being worked out right now, outermost first; path_of uses it to notice
  // cycles.
  std::vector<size_t> resolving_;
  bool root_dropped_ = false;  // a lost directory whose parent is the root: the root lost it

  bool at_cap() const { return records_.size() >= st_.limits.directory_cap || lost_entries_ >= st_.limits.entry_cap; }

  // Closes the open directory and stores its parsed entries. Calling it with nothing open does
  // nothing, so examine can call it at each break in a run.
  void flush() {
    if (!open_) return;
    LostDirectory d = std::move(*open_);
    open_.reset();
    if (records_.size() >= st_.limits.directory_cap) return;
    LostDirectoryRecord rec;
    rec.has_dot_entries = d.has_dot_entries;
    rec.parent_cluster = d.parent_cluster;
    rec.first_cluster = d.first_cluster;
    parse_directory_entries(d.data, SIZE_MAX, [] { return true; }, [&](const ParsedEntry& p) {
      LostEntry e;
      e.name = p.name;
      e.deleted = p.entry_deleted;
      if (p.entry.is_directory()) {
        const uint32_t c = p.entry.first_cluster(l_.fat_type);
        // A subdirectory that points to its own directory or outside the volume can't be linked
        // and is dropped. Files are kept whatever their cluster.
        if (c < 2 || c == d.first_cluster || c >= end_) return;
        e.is_directory = true;
        e.first_cluster = c;
      } else {
        e.slot = p.slot;
        e.entry = p.entry;
        e.lfn_used = p.lfn_used;
      }
      rec.entries.push_back(std::move(e));
    });
    // Counted per directory, so one directory can carry the total past entry_cap before at_cap is
    // asked again.
    lost_entries_ += rec.entries.size();
    records_.push_back(std::move(rec));
  }

  // The cluster begins a directory: "." names the cluster itself, ".." its parent.
  enum class Head { No, Yes, Foreign };
  // With "." = 50 and ".." = 7, cluster 50 gives Yes and parent 7. The same bytes found in cluster
  // 60 give Foreign: they are a directory head, but not of this place.
  Head head_test(std::span<const uint8_t> c, uint32_t cluster, uint32_t& parent) const {
    if (c.size() < 64) return Head::No;
    const auto dot = FatDirEntry::decode(c.first(32));
    const auto dotdot = FatDirEntry::decode(c.subspan(32, 32));
    // Refuses the volume label bit and the two reserved top bits.
    auto ok = [](const FatDirEntry& e) { return e.is_directory() && (e.attributes & 0xC8) == 0; };
    if (!dot.is_dot() || !dotdot.is_dotdot() || !ok(dot) || !ok(dotdot)) return Head::No;
    const uint32_t d = dot.first_cluster(l_.fat_type);
    const uint32_t p = dotdot.first_cluster(l_.fat_type);
    if (d < 2 || d == p) return Head::No;
    if (d != cluster) return Head::Foreign;
    // A parent of 0 is kept, since it stands for the root.
    parent = (p == 1 || p >= end_) ? kNoParent : p;
    return Head::Yes;
  }

  // Accepts a cluster without dot entries only if every entry up to the end mark holds up; one bad
  // entry refuses it. Deleted entries count like live ones.
  bool continuation_test(std::span<const uint8_t> c) const {
    size_t passing = 0;
    for (size_t at = 0; at + kDirEntrySize <= c.size(); at += kDirEntrySize) {
      const auto raw = c.subspan(at, kDirEntrySize);
      if (raw[0] == 0x00) break;
      if (is_lfn_entry(raw)) continue;
      if (!is_valid_short_entry(raw)) return false;
      const auto e = FatDirEntry::decode(raw);
      if (e.is_dot() || e.is_dotdot()) return false;
      // Only the two lower-case bits may be set, and the field covers two seconds in hundredths,
      // so 199 is its highest value.
      if ((e.case_flags & ~0x18) != 0 || e.create_hundredths > 199) return false;
      if (!plausible_date(e.create_date) || !plausible_date(e.modify_date)) return false;
      const uint32_t fc = e.first_cluster(l_.fat_type);
      // Cluster 0 is allowed, because empty files have no cluster.
      if (fc == 1 || fc >= end_) return false;
      if (l_.fat_type != FatType::Fat32 && e.cluster_high != 0) return false;
      if (e.is_directory() && e.size != 0) return false;
      ++passing;
    }
    // Long name parts don't count. Asking for two short entries turns away zero-filled clusters,
    // which stop at once with none, and single chance matches.
    return passing >= 2;
  }

  // Sorts one cluster into the open directory, a new one, or none. Clusters must arrive in rising
  // order, because a continuation has to follow directly on the last one taken.
  void examine(std::span<const uint8_t> c, uint32_t cluster) {
    // These clusters are already known as directory data, so they are not taken again, and they
    // also break a run.
    if (st_.in_directory_clusters(cluster)) {
      flush();
      return;
    }
    uint32_t parent = 0;
    switch (head_test(c, cluster, parent)) {
      case Head::Yes:
        flush();
        open_ = LostDirectory{{c.begin(), c.end()}, true, parent, cluster, cluster, holds_end_entry(c)};
        return;
      case Head::Foreign: flush(); return;
      case Head::No: break;
    }
    if (c.size() < kDirEntrySize || !continuation_test(c)) {
      flush();
      return;
    }
    // Widened to 64 bits so that the + 1 can't wrap. The length test caps a run at 1024 clusters:
    // one that starts at 100 takes 1123 as its last.
    if (open_ && !open_->ended && cluster == uint64_t{open_->last_cluster} + 1 &&
        open_->last_cluster - open_->first_cluster < kMaxLostDirectoryClusters - 1) {
      open_->data.insert(open_->data.end(), c.begin(), c.end());
      open_->last_cluster = cluster;
      open_->ended = holds_end_entry(c);
      return;
    }
    flush();
    // Directory data with no head of its own: link tries to find the directory it belongs to.
    open_ = LostDirectory{{c.begin(), c.end()}, false, 0, cluster, cluster, holds_end_entry(c)};
  }

  void scan() {
    // The variant's part of the shared cluster sweep.
    struct Hooks {
      DeepScan& d;
      uint64_t extra(uint64_t) const { return 0; }
      bool examine(std::span<const uint8_t> buf, uint64_t i, uint64_t cluster) {
        const uint64_t cs = d.l_.cluster_size;
        d.examine(buf.subspan(static_cast<size_t>(i * cs), static_cast<size_t>(cs)), static_cast<uint32_t>(cluster));
        return !d.at_cap();
      }
      // A gap in the data ends the run.
      void unreadable() { d.flush(); }
      void progress() { report_fat_progress(d.st_); }
    } hooks{*this};
    ClusterSweep sweep;
    sweep.geometry = fat_geometry(l_, st_.partition_offset);
    sweep.end = end_;
    sweep.scan_cap = st_.limits.scan_cap;
    sweep.time_limit = st_.limits.time_limit;
    sweep_clusters(st_, st_.reader, sweep, hooks);
    // The sweep can end with a directory still open, which would otherwise be lost.
    flush();
  }

  // A ".." entry names the root as 0 even on FAT32, where the root has a real cluster number; both
  // forms are accepted.
  bool is_root(uint32_t cluster) const {
    return cluster == 0 || (l_.fat_type == FatType::Fat32 && cluster == l_.root_cluster);
  }

  void link() {
    for (size_t i = 0; i < records_.size(); ++i) {
      by_first_.emplace(records_[i].first_cluster, i);
      const auto& r = records_[i];
      if (r.has_dot_entries && is_root(r.parent_cluster)) root_dropped_ = true;
    }
    // A cluster without dot entries continues some directory; when the subdirectories it
    // lists all name one parent in their ".." entries, it is a cluster of that parent.
    for (size_t i = 0; i < records_.size(); ++i) {
      if (records_[i].has_dot_entries) continue;
      std::optional<uint32_t> parent;
      bool agree = true;
      for (const LostEntry& e : records_[i].entries) {
        if (!e.is_directory) continue;
        auto it = by_first_.find(e.first_cluster);
        // A child that was not found, or has no ".." to ask, has no say.
        if (it == by_first_.end() || !records_[it->second].has_dot_entries) continue;
        const uint32_t p = records_[it->second].parent_cluster;
        // One child that names the root, no usable parent or a different parent rules the whole
        // record out.
        if (p == kNoParent || is_root(p) || (parent && *parent != p)) {
          agree = false;
          break;
        }
        parent = p;
      }
      // If a headless record lists directories 90 and 91 and both name 40 in "..", its owner is
      // 40.
      if (agree && parent) owner_.emplace(i, *parent);
    }
    for (size_t i = 0; i < records_.size(); ++i) {
      const auto owner = owner_.find(i);
      // The cluster that the children of this record should name in "..": for a continuation that
      // is its owner's first cluster, not its own.
      const uint32_t holder = owner != owner_.end() ? owner->second : records_[i].first_cluster;
      for (const LostEntry& e : records_[i].entries) {
        if (!e.is_directory) continue;
        auto it = by_first_.find(e.first_cluster);
        if (it == by_first_.end() || it->second == i) continue;
        const size_t j = it->second;
        const LostDirectoryRecord& child = records_[j];
        // Scores: 3 for a live entry whose child names this holder in "..", 2 for a deleted one, 1
        // for a live entry with nothing to confirm it, 0 for a deleted one or a child that names
        // another parent.
        int score = e.deleted ? 0 : 1;
        if (child.has_dot_entries) {
          if (child.parent_cluster == holder) {
            score = e.deleted ? 2 : 3;
          } else if (child.parent_cluster != 0 && child.parent_cluster != kNoParent) {
            score = 0;
          }
        }
        auto link = links_.find(j);
        // A tie keeps the earlier record.
        if (link == links_.end() || link->second.score < score) links_[j] = ParentLink{e.name, i, score};
      }
    }
  }

  std::string lost_dir_name() { return next_lost_dir_name(lost_counter_); }
  std::string root_name() {
    std::string path(1, '/');
    path += lost_dir_name();
    return path;
  }

  // Tries the sources from best to weakest: an entry that lists the directory, the owner of a
  // continuation, the directory's own "..", and last a made-up name under the root. Results are
  // kept in memo_, so a made-up name stays the same for a record.
  std::string path_of(size_t i) {
    if (auto it = memo_.find(i); it != memo_.end()) return it->second;
    std::string path;
    // Two directories can list each other, and chains can be very long; both end here with a
    // made-up folder under the root.
    if (std::find(resolving_.begin(), resolving_.end(), i) != resolving_.end() || resolving_.size() > kMaxPathDepth) {
      path = root_name();
    } else {
      resolving_.push_back(i);
      const LostDirectoryRecord& r = records_[i];
      const auto owner = owner_.find(i);
      if (auto link = links_.find(i); link != links_.end()) {
        path = path_of(link->second.index) + "/" + link->second.name;
        // Must follow the path_of call, which fills in the parent's flag. A missing flag reads as
        // false.
        anchored_[i] = anchored_[link->second.index];
      } else if (owner != owner_.end() && by_first_.count(owner->second) != 0) {
        const size_t j = by_first_.at(owner->second);
        // A continuation shares its owner's path, with no folder of its own.
        path = path_of(j);
        anchored_[i] = anchored_[j];
      } else if (auto known = owner != owner_.end() ? st_.directory_paths.find(owner->second)
                                                    : st_.directory_paths.end();
                 known != st_.directory_paths.end()) {
        path = known->second;
        anchored_[i] = true;
      } else if (r.has_dot_entries && r.parent_cluster != 0 && r.parent_cluster != kNoParent) {
        if (auto j = by_first_.find(r.parent_cluster); j != by_first_.end()) {
          // The parent is known but no entry gives this directory's name, so only the last part is
          // made up.
          path = path_of(j->second) + "/" + lost_dir_name();
          anchored_[i] = anchored_[j->second];
        } else if (auto walked = st_.directory_paths.find(r.parent_cluster); walked != st_.directory_paths.end()) {
          path = walked->second + "/" + lost_dir_name();
          anchored_[i] = true;
        } else {
          path = root_name();
        }
      } else {
        path = root_name();
      }
      resolving_.pop_back();
    }
    memo_.emplace(i, path);
    // In a cycle the inner call has already stored a path for this record, and emplace keeps it.
    // Returning the stored one keeps it in line with the paths built on it.
    return memo_.at(i);
  }

  void emit() {
    uint64_t offered = 0;
    for (size_t i = 0; i < records_.size(); ++i) {
      const std::string dir_path = path_of(i);
      for (const LostEntry& e : records_[i].entries) {
        if (e.is_directory) continue;
        if (st_.check_stop()) return;
        if (e.entry.size == 0) continue;
        // First cluster in the upper half, size in the lower: two entries that agree in both count
        // as one file, and only the first is offered. The key is stored before the kind is
        // checked, so files of unselected kinds are remembered too.
        const uint64_t key = (uint64_t{e.entry.first_cluster(l_.fat_type)} << 32) | e.entry.size;
        if (!st_.known_files.insert(key).second) continue;
        const FileKind kind = kind_from_extension(e.name);
        if (!st_.options.selects(kind)) continue;
        if (st_.at_candidate_limit()) {
          st_.warn("max_candidates_reached");
          st_.stopped = true;
          return;
        }
        FileOffer o;
        o.directory_cluster = records_[i].first_cluster;
        o.slot = e.slot;
        o.entry = e.entry;
        o.name = e.name;
        o.path = dir_path + "/" + e.name;
        o.kind = kind;
        // Set even for entries without a deleted mark, since their directory is lost;
        // entry_deleted keeps the entry's own state.
        o.deleted = true;
        o.entry_deleted = e.deleted;
        o.lfn_used = e.lfn_used;
        o.from_lost_directory = true;
        // A folder under a directory the walk read was lost by deleting it, not by a format.
        o.lost_by_quick_format = root_dropped_ && !anchored_[i];
        offer_fat_file(st_, o);
        if (o.lost_by_quick_format) ++offered;
      }
    }
    // Only a top-level folder that the root no longer lists shows a format: deleting leaves
    // the entries of a folder's own parent in place, which the walk follows.
    if (offered > 0) st_.warn("quick_format_lost_directories_found");
  }
};

}  // namespace

void deep_scan_fat(FatScanState& st) { DeepScan(st).run(); }

}  // namespace vl::fs::fat
