// The HFS+ / HFSX driver: volume header and wrapper, fork mapping, B-trees, catalog records,
// the stale-record indexes, decmpfs decoding and the scan state its passes share.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "domain/block_source.h"
#include "domain/bytes.h"
#include "domain/error.h"
#include "domain/file_kind.h"
#include "domain/records.h"
#include "domain/scan.h"
#include "fs/driver.h"

namespace vl::fs::hfsplus {

inline constexpr std::string_view kEngineTag = "native.hfsplus";
// Path building ends at this id, and the volume label is the name of the folder that has it.
inline constexpr uint32_t kRootFolderId = 2;
inline constexpr uint32_t kExtentsFileId = 3;
inline constexpr uint32_t kCatalogFileId = 4;
inline constexpr uint32_t kAllocationFileId = 6;
inline constexpr uint32_t kAttributesFileId = 8;
inline constexpr uint8_t kDataFork = 0;
// Together with kDataFork this is the second half of the key into HfsExtentIndex.
inline constexpr uint8_t kResourceFork = 0xFF;
inline constexpr size_t kMaxForkExtents = 65'536;
inline constexpr uint32_t kMaxBTreeNodes = 4'194'304;
// Seconds from 1 January 1904, where HFS+ dates begin, to 1 January 1970: 24,107 days of 86,400
// seconds.
inline constexpr uint64_t kHfsEpochOffset = 2'082'844'800;


// ---- volume header, wrapper and forks ----

struct HfsExtentDescriptor {
  // Counted in allocation blocks from the start of the volume, not in bytes or sectors.
  uint32_t start_block = 0;
  uint32_t block_count = 0;
  friend bool operator==(const HfsExtentDescriptor&, const HfsExtentDescriptor&) = default;
};
using HfsExtentRecord = std::array<HfsExtentDescriptor, 8>;

// A fork as stored in a record, with room for its first eight extents. A more fragmented fork
// continues in overflow records, which collect_fork_extents adds.
struct HfsForkData {
  HfsExtentRecord extents{};
  // The fork's length in bytes. It need not fill the last block, so block counts derived from it
  // are rounded up.
  uint64_t logical_size = 0;
  uint32_t clump_size = 0;
  uint32_t total_blocks = 0;
};

enum class HfsVolumeKind : uint8_t { Plus, X };

struct HfsVolumeHeader {
  // Words 6 and 7 serve as the volume's serial number in the probe.
  std::array<uint32_t, 8> finder_info{};
  HfsForkData allocation_file, extents_file, catalog_file, attributes_file, startup_file;
  uint32_t attributes = 0, last_mounted_version = 0, journal_info_block = 0, create_date = 0, modify_date = 0,
           file_count = 0, folder_count = 0, block_size = 0, total_blocks = 0, free_blocks = 0,
           next_catalog_id = 0;
  uint16_t version = 0;
  HfsVolumeKind kind = HfsVolumeKind::Plus;
};

struct HfsVolumeLocation {
  // Set when the volume sits in a wrapper; the probe then reports at least this many bytes.
  std::optional<uint64_t> wrapper_length;
  HfsVolumeHeader header;
  // The base for block addresses. It is kept apart from the partition offset the caller asked
  // about, which goes into candidate ids.
  uint64_t volume_offset = 0;
  bool embedded = false;
};

// What is needed to turn a block number into a source offset: block n starts at volume_offset + n
// * block_size.
struct HfsGeometry {
  uint64_t volume_offset = 0;
  uint32_t block_size = 0;
  uint32_t total_blocks = 0;
};

// One contiguous piece of a fork: length bytes at logical_offset in the fork are found at
// source_offset on the source.
struct HfsForkRun {
  uint64_t logical_offset = 0;
  uint64_t source_offset = 0;
  uint64_t length = 0;
};

struct HfsForkMap {
  std::vector<HfsForkRun> runs;
  // How many bytes of the fork can be reached through the runs. Readers must stay below it, as the
  // bitmap lookup does.
  uint64_t covered = 0;
  // False when the extents could not all be mapped; the emitter then warns and drops the
  // confidence to Low.
  bool complete = false;
};

// Counted reads of one probe or scan; counters saturate.
struct HfsReader {
  // Held by reference, so the source has to outlive the reader.
  const BlockSource& source;
  uint64_t read_errors = 0;
  uint64_t bytes_read = 0;
  uint32_t consecutive_errors = 0;
  uint32_t max_consecutive_errors = 0;
  // Once set, the bitmap lookup stops reading and answers that the state is unknown.
  bool unstable = false;

  // One counted read of buf.size() bytes at a source offset.
  bool read(uint64_t offset, std::span<uint8_t> buf);
};

// (file_id, fork_type) -> start_block -> one overflow record.
using HfsExtentIndex = std::map<std::pair<uint32_t, uint8_t>, std::map<uint32_t, HfsExtentRecord>>;

std::optional<HfsVolumeHeader> parse_hfs_volume_header(std::span<const uint8_t> bytes);
HfsForkData parse_hfs_fork_data(std::span<const uint8_t> bytes, size_t offset);
std::optional<HfsVolumeLocation> locate_hfs_volume(const BlockSource& source, uint64_t offset);
HfsForkMap map_hfs_fork(const HfsGeometry& geometry, std::span<const HfsExtentDescriptor> extents,
                        uint64_t logical_size);
bool read_hfs_fork(const HfsForkMap& map, HfsReader& reader, uint64_t logical_offset, std::span<uint8_t> buffer);
std::vector<HfsExtentDescriptor> inline_fork_extents(const HfsForkData& fork);
bool fork_fits_volume(uint32_t block_size, uint32_t total_blocks, const HfsForkData& fork);

struct HfsCollectedExtents {
  std::vector<HfsExtentDescriptor> extents;
  // False when the extents do not account for the whole fork, which costs the candidate its
  // confidence.
  bool complete = false;
  bool used_stale = false;
};
// The stale index may be null, and is for live data, so that old overflow records cannot fill gaps
// in a live fork.
HfsCollectedExtents collect_fork_extents(const HfsExtentIndex& live, const HfsExtentIndex* stale, uint32_t file_id,
                                         uint8_t fork_type, const HfsForkData& fork);

// ---- B-trees ----

struct HfsBTree {
  HfsForkMap fork;
  uint32_t node_size = 0;
  uint32_t root_node = 0, leaf_records = 0, first_leaf_node = 0, last_leaf_node = 0, total_nodes = 0,
           free_nodes = 0, attributes = 0;
  uint16_t tree_depth = 0;
  uint16_t max_key_length = 0;
  uint8_t key_compare_type = 0;
  uint32_t node_count = 0;
  std::vector<uint8_t> node_bitmap;

  // Bits run from the high end, so node 10 is bit 0x20 of byte 1. A node past the end of the
  // bitmap counts as not in use instead of reading out of bounds.
  bool node_in_use(uint32_t n) const {
    return n / 8 < node_bitmap.size() && (node_bitmap[n / 8] & (0x80u >> (n % 8))) != 0;
  }
};

struct HfsBTreeWalk {
  std::vector<std::string> warnings;
  std::unordered_set<uint32_t> leaf_nodes;
  std::unordered_set<uint32_t> index_nodes;
};

// Node kinds as stored in byte 8 of a node; the leaf kind is -1 as a signed byte, hence 0xFF.
inline constexpr uint8_t kNodeLeaf = 0xFF;
inline constexpr uint8_t kNodeIndex = 0;
inline constexpr uint8_t kNodeHeader = 1;
inline constexpr uint8_t kNodeMap = 2;

// Gives either the tree or a string when it cannot be opened, so callers must test which one they
// hold.
std::variant<HfsBTree, std::string> read_btree_header(HfsReader& reader, const HfsForkMap& fork);
// Callers look at byte 8 of the result without a length check, so a returned node has to contain
// its full descriptor.
std::optional<std::vector<uint8_t>> read_btree_node(const HfsBTree& tree, HfsReader& reader, uint32_t n);
// Pairs of start and end offsets within the node, with the end exclusive; callers subtract them to
// get a record's length.
std::vector<std::pair<size_t, size_t>> btree_record_ranges(std::span<const uint8_t> node);
std::optional<std::pair<size_t, size_t>> btree_free_space(std::span<const uint8_t> node);
HfsBTreeWalk walk_btree_leaves(const HfsBTree& tree, HfsReader& reader, const CancelFlag& cancel);

// ---- catalog records and names ----

struct HfsCatalogKey {
  std::u16string name;
  uint32_t parent_id = 0;
  // Where the record's data begins, counted from the start of the key. Callers compare it with the
  // record size before slicing.
  size_t data_offset = 0;
};

// Besides the forks, this carries what link handling needs: the type and creator codes mark a
// link, and special holds the number of the inode file it leads to.
struct HfsFileRecord {
  HfsForkData data_fork, resource_fork;
  uint32_t file_id = 0, create_date = 0, content_mod_date = 0, special = 0, fd_type = 0, fd_creator = 0;
  uint16_t flags = 0;
  uint16_t file_mode = 0;
  // Bit 0x20 together with an empty data fork marks a compressed file.
  uint8_t owner_flags = 0;
};

struct HfsFolderRecord {
  uint32_t folder_id = 0, valence = 0, create_date = 0, content_mod_date = 0;
};
// The reverse entry of the catalog: found by an object's own id, it gives that object's name and
// parent, which lets paths be built even when the folder record is missing.
struct HfsThreadRecord {
  std::u16string name;
  uint32_t parent_id = 0;
  bool is_folder = false;
};
using HfsCatalogRecord = std::variant<HfsFolderRecord, HfsFileRecord, HfsThreadRecord>;

// Packs four characters with the first in the top byte: "hlnk" becomes 0x686C6E6B. The array of
// five leaves room for the terminator, and the uint8_t casts prevent sign extension.
constexpr uint32_t four_cc(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
         uint32_t(uint8_t(s[3]));
}
inline constexpr uint32_t kTypeHardLink = four_cc("hlnk");
inline constexpr uint32_t kCreatorHfsPlus = four_cc("hfs+");
// Type and creator that together mark a link to a directory. The emitter skips such entries and
// sums them up in one warning.
inline constexpr uint32_t kTypeDirLink = four_cc("fdrp");
inline constexpr uint32_t kCreatorMacs = four_cc("MACS");

std::optional<HfsCatalogKey> parse_catalog_key(std::span<const uint8_t> bytes);
std::optional<HfsCatalogRecord> parse_catalog_record(std::span<const uint8_t> bytes);
bool catalog_name_plausible(std::u16string_view name);
std::string hfs_name_to_utf8(std::u16string_view name);
// Used for single path parts, which are later joined with slashes, whereas hfs_name_to_utf8
// supplies the displayed name.
std::string hfs_name_to_component(std::u16string_view name);

// ---- decmpfs ----

struct DecmpfsError {
  enum class Kind : uint8_t { UnsupportedType, TooLarge, Failed } kind = Kind::Failed;
  uint32_t type = 0;
};
std::string decmpfs_error_code(const DecmpfsError& e);
std::variant<std::vector<uint8_t>, DecmpfsError> decode_decmpfs_inline(std::span<const uint8_t> value, uint64_t cap);
std::variant<std::vector<uint8_t>, DecmpfsError> decode_decmpfs_resource_fork(uint64_t uncompressed_size,
                                                                              uint32_t compression_type,
                                                                              std::span<const uint8_t> fork,
                                                                              uint64_t cap);
bool decompress_decmpfs(std::span<const uint8_t> chunk, uint64_t output_cap, std::vector<uint8_t>& out);

struct HfsAttributeIndex {
  std::unordered_map<uint32_t, std::vector<uint8_t>> live, stale;
  bool loaded = false;
};

// ---- indexes and scan state ----

enum class HfsRecordOrigin : uint8_t { Journal = 0, Slack = 1, StaleLeaf = 2, Live = 3 };

struct HfsFileEntry {
  std::u16string name;
  uint32_t parent_id = 0;
  HfsFileRecord record;
  // For a stale file this chooses the reason and starting confidence: High from a stale leaf node,
  // Medium from the journal or slack.
  HfsRecordOrigin origin = HfsRecordOrigin::Live;
};
struct HfsFolderEntry {
  std::u16string name;
  uint32_t parent_id = 0;
  uint32_t content_mod_date = 0;
};
struct HfsThreadEntry {
  std::u16string name;
  uint32_t parent_id = 0;
  bool is_folder = false;
};

// An id may be in both a live and a stale map, and the emitter then prefers the live entry. The
// file maps are ordered, so candidates come out by ascending id; folders and threads are only
// looked up by id.
struct HfsCatalogIndex {
  std::map<uint32_t, HfsFileEntry> live_files;
  std::unordered_map<uint32_t, HfsFolderEntry> live_folders;
  std::unordered_map<uint32_t, HfsThreadEntry> threads;
  std::map<uint32_t, HfsFileEntry> stale_files;
  std::unordered_map<uint32_t, HfsFolderEntry> stale_folders;
};

// Counted in bitmap byte lookups. One lookup settles up to eight blocks, so aligned extents could
// reach about 2.1 billion blocks.
inline constexpr uint64_t kBitmapBudget = 268'435'456;
inline constexpr uint64_t kMaxStaleRecords = 2'000'000;
inline constexpr uint64_t kMaxCatalogRecords = 10'000'000;

// Everything the passes of one scan share. The source, options, progress, cancel flag and sink are
// references, so they must outlive the state; the driver keeps it on the stack for the length of
// the call.
struct HfsScanState {
  HfsScanState(const BlockSource& src, HfsVolumeLocation vol, const ScanOptions& opts, ProgressSink& prog,
               const CancelFlag& cf, const CandidateSink& sk, uint64_t part_offset);

  ScanSummary summary;
  std::chrono::steady_clock::time_point started;
  HfsVolumeLocation volume;
  HfsReader reader;
  const ScanOptions& options;
  ProgressSink& progress;
  const CancelFlag& cancel;
  const CandidateSink& sink;
  uint64_t partition_offset = 0;
  HfsGeometry geometry;
  HfsExtentIndex live_extents, stale_extents;
  HfsCatalogIndex catalog;
  // Empty when there is no usable allocation file; stale files are then reported with unknown
  // allocation.
  std::optional<HfsForkMap> allocation;
  // Keyed by page number. A present key with an empty value is a read that failed and is not tried
  // again.
  std::unordered_map<uint64_t, std::optional<std::vector<uint8_t>>> bitmap_pages;
  // Shared by all files and not reset between them. At zero, later stale files whose blocks need
  // testing get an unknown result.
  uint64_t bitmap_budget = kBitmapBudget;
  uint64_t decompressed_total = 0;
  HfsAttributeIndex attributes;
  uint64_t candidates_emitted = 0, progress_total = 0, catalog_records = 0, stale_records = 0;
  // Ends the loops of the scan. Emission clears it for a while to hand over what was collected,
  // then restores it.
  bool stopped = false;

  const HfsVolumeHeader& header() const { return volume.header; }
};

void push_hfs_warning(HfsScanState& st, std::string_view code);
void report_hfs_progress(HfsScanState& st, uint64_t bytes_done);
// The between-steps test: false when the scan is (now) stopped.
bool hfs_checkpoint(HfsScanState& st);

bool admit_stale_record(HfsScanState& st, HfsCatalogKey key, HfsCatalogRecord record, HfsRecordOrigin origin);
void scan_catalog_slack(HfsScanState& st, std::span<const uint8_t> bytes, HfsRecordOrigin origin);
std::optional<uint32_t> find_private_folder(const HfsScanState& st, std::u16string_view name);
// Each returned id must exist in stale_files, because the emitter fetches it with at(), which
// throws for a missing key.
std::vector<uint32_t> stale_only_files(const HfsScanState& st);

void load_attribute_index(HfsScanState& st);
// The code becomes a warning on the candidate, and the size, if known, its size estimate.
struct HfsDecodeFailure {
  std::string code;
  std::optional<uint64_t> uncompressed_size;
};
std::variant<std::vector<uint8_t>, HfsDecodeFailure> decode_compressed_file(HfsScanState& st,
                                                                             const HfsFileRecord& record,
                                                                             const HfsForkMap& resource_map,
                                                                             bool from_stale);

struct HfsLinkTarget {
  // Points into the catalog's file maps, so those entries must not be erased while a target is in
  // use.
  const HfsFileEntry* entry = nullptr;
  bool from_stale = false;
};
struct HfsPathInfo {
  std::string path;
  bool parent_deleted = false;
  // Takes precedence over parent_deleted: the emitter reports an unknown parent and leaves the
  // other unmentioned.
  bool not_rooted = false;
};

std::optional<RecoveryCandidate> emit_hfsplus_file(HfsScanState& st, uint32_t file_id, const HfsFileEntry& entry,
                                                   std::optional<HfsLinkTarget> link, bool link_unresolved,
                                                   bool stale, const HfsPathInfo& path, FileKind kind);
HfsPathInfo build_hfs_path(const HfsScanState& st, const HfsFileEntry& entry);

void run_collection_passes(HfsScanState& st);
// Must run after the collection passes, as it reads the catalog and extent indexes without filling
// them.
void emit_hfsplus_files(HfsScanState& st);
ScanSummary scan_hfsplus_volume(HfsScanState& st);

}  // namespace vl::fs::hfsplus
