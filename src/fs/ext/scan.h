// The state of one ext scan and the operations its passes share: counted block and inode
// reads, the journal-aware metadata reader, directory reads, candidate building, naming
// and emission.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "domain/block_source.h"
#include "domain/error.h"
#include "domain/records.h"
#include "domain/scan.h"
#include "domain/seeded_hash.h"
#include "fs/ext/dir.h"
#include "fs/ext/inode.h"
#include "fs/ext/journal.h"
#include "fs/ext/prefetch.h"
#include "fs/ext/volume.h"
#include "fs/volume_reader.h"
#include "storage/cached.h"

namespace vl::fs::ext {

inline constexpr std::string_view kEngineTag = "native.ext";
inline constexpr uint32_t kRootInode = 2;

// Limits of one scan.
inline constexpr size_t kMaxItableCacheBlocks = 4096;
inline constexpr size_t kMaxBitmapCacheGroups = 4096;
inline constexpr uint64_t kMetadataReadBudget = 8'388'608;
inline constexpr size_t kMaxJournalCopiesTried = 16;
inline constexpr uint64_t kDirectoryCap = 67'108'864;
inline constexpr size_t kMaxDirBlocks = 4'194'304;
inline constexpr size_t kMaxNameMapEntries = 16'777'216;
inline constexpr size_t kMaxDirectoriesWalked = 4'194'304;
inline constexpr uint32_t kMaxDirectoryDepth = 128;
inline constexpr size_t kMaxPathComponents = 128;
inline constexpr size_t kMaxDeletedDirectories = 1'048'576;
inline constexpr uint64_t kMaxInodeSlots = 536'870'912;
inline constexpr uint64_t kInodeChunkBytes = 1'048'576;
// Directory blocks read in one scan, as a multiple of the blocks the source holds: the live
// walk reads each directory block once and the deleted-directory pass at most once more,
// so only directories that share their blocks (a crafted volume) reach it.
inline constexpr uint64_t kDirBlockReadsPerSourceBlock = 2;
// Consecutive blocks fetched in one request by the long metadata reads.
inline constexpr uint64_t kBlockRunBytes = 262'144;

// One name as a name map hands it out: the text lives in the map and stays valid until the
// map's next insert.
struct ExtNameEntry {
  std::string_view name;
  std::string_view evidence;  // "name_from_directory_slack", ...; empty for live names
  uint32_t parent = 0;
};

// Inode numbers to non-zero values in one open-addressed table, at most half full, hashed with
// the process's seed (the keys come from the volume): no node of its own for every key.
class ExtInodeIndex {
 public:
  // The inode's value, 0 without one.
  uint32_t find(uint32_t inode) const;
  // Stores value (not 0) for the inode unless it has one; false when it had.
  bool insert(uint32_t inode, uint32_t value);
  size_t size() const { return size_; }
  template <class F>
  void for_each(F&& f) const {
    for (const Slot& slot : slots_) {
      if (slot.value != 0) f(slot.inode, slot.value);
    }
  }

 private:
  struct Slot {
    uint32_t inode = 0;
    uint32_t value = 0;  // 0: free
  };
  void grow();

  std::vector<Slot> slots_;  // a power of two of them, or none
  size_t size_ = 0;
};

// Names by inode number, the first name of an inode kept. The texts sit end to end in
// fixed-size arena blocks and the entries in fixed-size blocks too, so that neither is ever
// copied as the map grows; the index starts as a hash map and becomes an inode-indexed
// table once it holds many names, when such a table is small beside the source (a real
// volume spends at least 128 bytes of inode table on every inode it counts).
class ExtNameMap {
 public:
  ExtNameMap(uint32_t inodes_count, uint64_t source_len);
  // Stores the name (raw directory bytes, kept as lossy UTF-8) unless the inode has one.
  void insert(uint32_t inode, std::string_view raw_name, std::string_view evidence, uint32_t parent);
  // Stores an already converted name unless the inode has one.
  void insert_text(uint32_t inode, std::string_view name, std::string_view evidence, uint32_t parent);
  std::optional<ExtNameEntry> find(uint32_t inode) const;
  bool contains(uint32_t inode) const { return index_of(inode) != 0; }
  size_t size() const { return size_; }

 private:
  static constexpr size_t kEntryBlock = 4096;
  static constexpr size_t kArenaBlock = 65'536;
  struct Stored {
    uint32_t arena_block = 0;
    uint32_t name_at = 0;   // within the arena block
    uint32_t parent = 0;
    uint16_t name_len = 0;  // at most 255 bytes, each at most 3 once made valid UTF-8
    uint8_t evidence = 0;   // index into evidences_
  };
  // entries_ index + 1 of the inode's name, 0 without one.
  uint32_t index_of(uint32_t inode) const;
  // Claims the inode's slot for a new entry; false when it already has a name.
  bool claim(uint32_t inode);

  const Stored& entry(uint32_t index) const { return entries_[index / kEntryBlock][index % kEntryBlock]; }

  std::vector<std::vector<Stored>> entries_;  // blocks of kEntryBlock, each reserved in full
  size_t size_ = 0;
  std::vector<std::string_view> evidences_;  // the few distinct evidence codes, "" first
  std::vector<std::string> arena_;           // blocks reserved in full, never grown past it
  std::vector<uint32_t> dense_;
  ExtInodeIndex sparse_;
  uint32_t inodes_count_ = 0;
  bool dense_allowed_ = false;
};

struct ExtDirBlockInfo {
  uint32_t dir_inode = 0;
  bool htree_root = false;
  bool htree_node = false;
};

// The journal inode's runs (sorted by logical block) and the index of its copies.
struct ExtJournalView {
  std::vector<ExtBlockRun> runs;
  ExtJournalIndex index;
};

enum class ExtOriginKind : uint8_t { Live, Deleted, JournalCopy };

struct ExtInodeOrigin {
  ExtOriginKind kind = ExtOriginKind::Live;
  uint32_t sequence = 0;                  // JournalCopy only
  bool committed = false;                 // JournalCopy only
  const ExtJournalView* journal = nullptr;  // JournalCopy only
};

enum class ExtNodeKind : uint8_t { ExtentNode, BlockMapBlock };

template <class V>
using InodeMap = std::unordered_map<uint32_t, V, SeededHash>;

// A set of inode numbers: one bit per inode when the bitmap is small beside the source (a
// real volume's inode tables take at least 128 bytes per inode), else a seeded hash set.
class InodeSet {
 public:
  InodeSet(uint32_t inodes_count, uint64_t source_len);
  void insert(uint32_t inode);
  bool contains(uint32_t inode) const;

 private:
  std::vector<uint64_t> bits_;
  std::unordered_set<uint32_t, SeededHash> hashed_;
  bool use_bits_ = false;
};

// The path of a directory as the parent walk found it, kept for the next file of the same
// folder until a name map changes.
struct ExtPathMemo {
  uint32_t parent = 0;
  size_t live_names = 0;
  size_t deleted_dir_names = 0;
  bool valid = false;
  bool reached_root = false;
  std::string path;
};

// A deleted file's candidate while it waits for the names the later passes find. Thousands
// wait at once, so only what a freshly built candidate does not share with every other one
// is kept (the whole candidate is several times larger): the engine, source, method,
// partition and source entry come back from the scan when it is handed out.
struct ExtPendingCandidate {
  std::string candidate_id;
  std::vector<Extent> source_extents;
  std::unique_ptr<std::vector<uint8_t>> inline_data;
  std::optional<uint64_t> size_estimate;
  std::optional<int64_t> modified;
  std::optional<int64_t> created;
  uint32_t inode = 0;
  uint32_t code_set = 0;  // its reasons and warnings, in the list's code sets
  Confidence confidence = Confidence::Unknown;
  IntegrityStatus integrity_status = IntegrityStatus::NotChecked;
  bool preview_available = false;
  bool is_deleted = true;
};

// The waiting candidates in the order they were found, in blocks that never move or grow
// (a vector would move every one of them each time it grows, a deque allocates one or two
// at a time). Most of them give the same reasons and warnings: each distinct set is kept
// once.
class ExtPendingList {
 public:
  static constexpr size_t kBlock = 256;
  // Sets compared before a new one is kept: a bounded search that finds the few sets a
  // scan gives again and again.
  static constexpr size_t kRecentCodeSets = 8;

  // The candidate as build_ext_candidate left it, in its waiting form.
  void push(RecoveryCandidate&& candidate, uint32_t inode);
  // The candidate back, whole.
  RecoveryCandidate release(ExtPendingCandidate&& pending, std::string_view source_description,
                            uint64_t partition_offset) const;
  // The same into out, as start_ext_candidate leaves it.
  void release(ExtPendingCandidate&& pending, std::string_view source_description, uint64_t partition_offset,
               RecoveryCandidate& out) const;
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Calls f on each candidate in order until it returns false.
  template <class F>
  void for_each(F&& f) {
    for (auto& block : blocks_) {
      for (auto& candidate : block) {
        if (!f(candidate)) return;
      }
    }
  }
  template <class F>
  void for_each(F&& f) const {
    for (const auto& block : blocks_) {
      for (const auto& candidate : block) {
        if (!f(candidate)) return;
      }
    }
  }

 private:
  struct CodeSet {
    std::vector<std::string> reasons;
    std::vector<std::string> warnings;
  };
  uint32_t code_set_of(RecoveryCandidate& candidate);

  std::vector<std::vector<ExtPendingCandidate>> blocks_;
  std::vector<CodeSet> code_sets_;
  size_t size_ = 0;
};

// The storage of a path and a name that a handed-out candidate left behind, for the next.
struct ExtCandidateSpares {
  std::string path;
  std::string name;
};

struct ExtScanState {
  ExtScanState(const BlockSource& source, ExtVolume vol, const ScanOptions& opts, ProgressSink& progress_sink,
               const CancelFlag& cancel_flag, const CandidateSink& candidate_sink);

  ExtVolume volume;
  ScanSummary summary;
  std::vector<std::pair<uint32_t, ExtInode>> deleted_dirs;
  ExtPendingList pending;
  std::chrono::steady_clock::time_point started;
  VolumeReader reader;
  // The source read around its block cache, for long sequential metadata reads that the
  // cache would only copy twice.
  storage::UncachedView direct;
  std::vector<uint8_t> run_buffer;  // reused by the long directory reads
  ExtBlockMap file_map;             // reused by candidate building, one file at a time
  ExtExtents file_extents;          // the same
  // What file_map holds when the note of a live file's first block has just mapped it without
  // reading a block: that inode's map up to `limit` blocks. Building the same inode's candidate to
  // the same limit takes it as it stands (the same inode, limit and no read give the same map).
  struct MapMade {
    uint32_t inode = 0;
    uint64_t limit = 0;
    bool valid = false;
  } file_map_made;
  // The candidate being built and handed out, one file at a time: the sink reads it, and
  // the storage its texts and lists keep is filled again for the next file.
  RecoveryCandidate out;
  ExtCandidateSpares spare;
  // The kind of the last name extension looked up (a folder's files mostly share one).
  struct KindMemo {
    std::string extension;
    FileKind kind = FileKind::Unknown;
    bool valid = false;
  } kind_memo;
  const ScanOptions& options;
  ProgressSink& progress;
  const CancelFlag& cancel;
  const CandidateSink& sink;
  std::string source_description;
  uint64_t source_len = 0;

  ExtNameMap live_names;
  ExtNameMap slack_names;
  ExtNameMap deleted_entry_names;
  ExtNameMap deleted_dir_names;
  std::unordered_map<uint64_t, ExtDirBlockInfo, SeededHash> dir_blocks;
  InodeSet handled;
  ExtPathMemo path_memo;
  std::unordered_map<uint64_t, std::vector<uint8_t>, SeededHash> itable_cache;
  std::unordered_map<uint64_t, std::optional<std::vector<uint8_t>>, SeededHash> bitmap_cache;

  uint64_t emitted = 0;
  uint64_t inodes_visited = 0;
  uint64_t metadata_reads = 0;
  uint64_t dir_block_reads = 0;
  bool stop = false;
  bool file_type_feature = false;
  bool large_dir = false;

  const ExtSuperblock& sb() const { return volume.superblock; }
  uint32_t block_size() const { return volume.superblock.block_size; }
};

// Scan-level warning: kept once, at most 256 codes.
void push_ext_warning(ExtScanState& st, std::string_view code);
// The stop check run before every pass and inside every loop of the passes.
bool should_stop_ext_scan(ExtScanState& st);
void report_ext_progress(ExtScanState& st);
// True (with "max_candidates_reached" and stop set) when pending + emitted reached the limit.
bool ext_candidate_limit_reached(ExtScanState& st);

std::optional<std::vector<uint8_t>> read_block(ExtScanState& st, uint64_t block);
// Blocks [first, first + count) of the volume into out, in one request around the block
// cache. Nothing is counted when it fails: the caller then reads block by block, so that a
// bad sector is met (and counted) exactly where a single-block read meets it.
bool read_block_run(ExtScanState& st, uint64_t first, uint64_t count, std::vector<uint8_t>& out);

// A counted read that goes around the source's block cache (the rules of ext_read), its bytes
// fetched ahead by the prefetch (see fs/ext/prefetch.h): a view valid until the prefetch's
// next read, or nothing when the read fails. next gives the ranges the pass reads after it.
std::optional<std::span<const uint8_t>> read_direct_ahead(ExtScanState& st, ExtPrefetch& ahead, uint64_t offset,
                                                          uint64_t length, const ExtPrefetch::Next& next);
// read_block_run with the run's bytes from the prefetch (out takes them over); next gives the
// (first block, count) of the runs read after this one.
bool read_block_run_ahead(ExtScanState& st, uint64_t first, uint64_t count, std::vector<uint8_t>& out,
                          ExtPrefetch& ahead,
                          const std::function<std::optional<std::pair<uint64_t, uint64_t>>()>& next);

// Blocks of a mapped file fetched ahead, for walks that ask for ascending blocks.
struct ExtReadAhead {
  uint64_t from = 0;   // first logical block held
  uint64_t count = 0;  // blocks held
  std::vector<uint8_t> bytes;
  uint64_t failed_from = 0;   // logical blocks [failed_from, failed_until) are read alone
  uint64_t failed_until = 0;
  std::vector<uint8_t> single;            // the last block read alone
  std::unique_ptr<ExtPrefetch> prefetch;  // when set, the long reads come through it
};
// read_mapped_block, served from (and refilling) ahead: a view into ahead, valid until its
// next use.
std::optional<std::span<const uint8_t>> read_mapped_block_ahead(ExtScanState& st, const std::vector<ExtBlockRun>& runs,
                                                                uint64_t n, ExtReadAhead& ahead);
std::optional<ExtInode> read_ext_inode(ExtScanState& st, uint64_t inode);
// Logical block n of a file mapped by runs (sorted by logical block); nothing for holes
// and unwritten runs.
std::optional<std::vector<uint8_t>> read_mapped_block(ExtScanState& st, const std::vector<ExtBlockRun>& runs,
                                                      uint64_t n);
// The block reader of every map walk of a scan: counts against the read budget and, with a
// journal view, returns the best-looking of the block and its journal copies.
std::optional<std::vector<uint8_t>> read_metadata_block(ExtScanState& st, const ExtJournalView* view,
                                                        ExtNodeKind kind, uint64_t block);
// The map of an inode's data, limited to limit logical blocks.
ExtBlockMap map_ext_inode(ExtScanState& st, const ExtInode& inode, uint64_t limit, const ExtJournalView* view);
void map_ext_inode(ExtScanState& st, const ExtInode& inode, uint64_t limit, const ExtJournalView* view,
                   ExtBlockMap& out);

// The journal's copies of blocks the directory-block map holds, sorted by block.
std::vector<std::pair<uint64_t, ExtDirBlockInfo>> journal_dir_blocks(const ExtJournalIndex& index,
                                                                     const ExtScanState& st);

// The entries of a directory into out (cleared first, its storage reused).
void read_ext_directory(ExtScanState& st, uint32_t dir_inode, const ExtInode& inode, bool record_blocks,
                        std::vector<ExtDirEntry>& out);

// Makes c what new_candidate(id, "native.ext", Unknown, FilesystemMetadata) makes with an empty
// id, keeping the storage of the texts and lists the last candidate in it left.
void start_ext_candidate(ExtScanState& st, RecoveryCandidate& c);
// The inode's candidate into c (started afresh); false when the inode gives none.
bool build_ext_candidate(ExtScanState& st, uint32_t inode_number, const ExtInode& inode, const ExtInodeOrigin& origin,
                         RecoveryCandidate& c);
FileKind name_ext_candidate(ExtScanState& st, RecoveryCandidate& candidate, uint32_t inode_number,
                            const ExtNameEntry* entry);
FileKind sniff_candidate_kind(ExtScanState& st, const RecoveryCandidate& candidate);
// Names, filters, limits and hands out one candidate; false when the candidate limit
// refused it. at_final_emission: the limit counts emitted candidates only.
bool emit_ext_candidate(ExtScanState& st, RecoveryCandidate&& candidate, uint32_t inode_number,
                        const ExtNameEntry* entry, bool at_final_emission);

// The passes, in the order the scan runs them.
void walk_ext_directories(ExtScanState& st);
void scan_ext_inode_tables(ExtScanState& st);
void name_deleted_directories(ExtScanState& st);
std::optional<ExtJournalView> index_ext_journal(ExtScanState& st);
void recover_journal_inodes(ExtScanState& st, const ExtJournalView& view);
void name_from_journal_directories(ExtScanState& st, const ExtJournalView& view);

ScanSummary scan_ext_volume(ExtScanState& st);

}  // namespace vl::fs::ext
