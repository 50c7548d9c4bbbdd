// The optical-media driver's parts: the accounting sector reader and scan context, on-disc
// names and dates, ISO 9660 (with Joliet and Rock Ridge) and UDF (ECMA-167) structures.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "domain/block_source.h"
#include "domain/error.h"
#include "domain/records.h"
#include "domain/scan.h"

namespace vl::fs::optical {

// A new scan context starts with this tag in engine_tag.
inline constexpr std::string_view kUdfEngine = "native.udf";
inline constexpr std::string_view kIsoEngine = "native.iso9660";

using ByteRange = std::pair<uint64_t, uint64_t>;  // [start, end) on the source

// ---- reader and scan context ----

inline constexpr size_t kMaxBadRanges = 200'000;
inline constexpr size_t kMaxLiveKeys = 4'000'000;

// Every byte the driver reads goes through this: counters saturate, failed ranges are kept.
struct OpticalReader {
  // Held by reference, so the source must outlive the reader.
  const BlockSource& source;
  std::vector<ByteRange> bad_ranges;
  uint64_t read_errors = 0;
  uint64_t bytes_read = 0;
  uint32_t consecutive_errors = 0;
  uint32_t max_consecutive_errors = 1;
  bool unstable = false;

  // Fills the whole buffer or answers false (a failure of the source is counted).
  bool read_strict(uint64_t offset, std::span<uint8_t> buf);
  // Fills what can be read, zeroes the rest; returns the count of unreadable bytes.
  uint64_t read_tolerant(uint64_t offset, std::span<uint8_t> buf);
  // An uncounted read for probing: only when the source reaches the end of the range.
  bool read_quiet(uint64_t offset, std::span<uint8_t> buf) const;
  // A counted failure of one range (read error, bad range, consecutive count).
  void count_failure(uint64_t offset, uint64_t length);
  // Takes a start and an end, whereas count_failure takes an offset and a length; mixing the two
  // gives a wrong range without any compile error.
  void record_bad_range(uint64_t start, uint64_t end);
  void note_success(uint64_t n);
  void note_failed_call();
};

std::vector<ByteRange> merge_bad_ranges(std::vector<ByteRange> ranges);

using DataKey = std::pair<uint64_t, uint64_t>;  // (source offset of first data extent, size)
// The offset is multiplied, with 64-bit wrap-around, before the size is mixed in. A plain XOR
// would send every key whose offset equals its size, such as (4096, 4096), to the same value 0.
struct DataKeyHash {
  size_t operator()(const DataKey& k) const noexcept {
    return std::hash<uint64_t>()(k.first * 0x9E3779B97F4A7C15ull ^ k.second);
  }
};
using DataKeySet = std::unordered_set<DataKey, DataKeyHash>;

// One file as found on the disc. Its content is described by source extents or, for a small file
// stored within its own metadata, by inline_data. The defaults describe a live file of high
// confidence, so code that adds a deleted one must set both fields itself.
struct OpticalFind {
  std::optional<int64_t> modified;
  std::optional<int64_t> created;
  std::string native_ref;
  std::string path;
  std::string name;
  std::vector<Extent> extents;
  std::vector<std::string> reasons;
  std::vector<std::string> warnings;
  std::optional<std::vector<uint8_t>> inline_data;
  std::string engine;
  uint64_t size = 0;
  bool deleted = false;
  Confidence confidence = Confidence::High;
};

// The result is optional, so callers must handle a find that has no key.
std::optional<DataKey> find_data_key(const OpticalFind& find);

// State shared by the functions of one scan, which take it by reference. It holds references to
// the options, the cancel flag and the progress sink, so those must outlive it, and it cannot be
// reassigned.
struct OpticalScanContext {
  OpticalScanContext(const BlockSource& source, const ScanOptions& options, const CancelFlag& cancel,
                     ProgressSink& progress, uint64_t volume_offset);

  OpticalReader reader;
  std::vector<OpticalFind> finds;
  std::vector<std::string> warnings;
  // The list can hold the same key twice and keeps insertion order; the set is for quick lookup.
  std::vector<DataKey> live_key_list;
  DataKeySet live_key_set;
  std::chrono::steady_clock::time_point last_progress;
  const ScanOptions& options;
  const CancelFlag& cancel;
  ProgressSink& progress;
  std::string engine_tag{kUdfEngine};
  uint64_t volume_offset = 0;
  uint64_t progress_total = 0;
  bool stopped = false;
  bool cancelled = false;
};

void push_optical_warning(OpticalScanContext& ctx, std::string_view code);
void record_optical_find(OpticalScanContext& ctx, OpticalFind find);
void promote_live_keys(OpticalScanContext& ctx);
// The context is const here, so `seen` is the state that carries over from call to call; how long
// the caller keeps it decides how far duplicates are matched.
bool keep_unique_deleted_find(const OpticalScanContext& ctx, DataKeySet& seen, const OpticalFind& find);
// The check before each unit of walk work: false means stop.
bool optical_walk_step(OpticalScanContext& ctx);
void report_optical_progress(OpticalScanContext& ctx);
// Reports progress when 200 ms have passed since the last report.
void maybe_report_optical_progress(OpticalScanContext& ctx);

// ---- names, dates, descriptor tags ----

std::optional<std::string> sanitize_optical_name(std::string_view text);
std::string decode_utf16be_name(std::span<const uint8_t> bytes);
std::string decode_osta_cs0(std::span<const uint8_t> bytes);
std::optional<std::string> decode_dstring(std::span<const uint8_t> field);
std::optional<std::string> iso_identifier_text(std::span<const uint8_t> bytes);
// A Joliet volume label: big-endian UTF-16, trimmed of white space, absent when empty.
std::optional<std::string> joliet_label_text(std::span<const uint8_t> bytes);
// The offset is local time minus UTC in seconds, positive to the east, and is subtracted: 01:00
// with an offset of 3600 is midnight UTC.
std::optional<int64_t> unix_time_from_fields(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                                             int64_t second, int64_t offset_seconds);
std::optional<int64_t> udf_timestamp(std::span<const uint8_t> bytes);
std::optional<int64_t> iso_short_date(std::span<const uint8_t> bytes);
// Without a location the tag's own block number is not compared, as when read_udf_allocation
// checks a continuation block.
bool check_descriptor_tag(std::span<const uint8_t> bytes, uint16_t identifier,
                          std::optional<uint32_t> location = std::nullopt);
// The tag's identifier when its checksum and version hold (0 otherwise).
uint16_t valid_tag_identifier(std::span<const uint8_t> bytes);
// The caller picks the range: parse_udf_file_entry passes the bytes after the 16-byte tag, for the
// length which the tag states.
uint16_t descriptor_crc(std::span<const uint8_t> bytes);

// ---- ISO 9660 ----

inline constexpr uint64_t kIsoSector = 2048;

// One recorded session of a disc. Rock Ridge and plain names hang off the primary root, while
// Joliet has a directory tree of its own, hence the second pair of root fields.
struct IsoSession {
  std::optional<std::string> primary_label;
  std::optional<std::string> joliet_label;
  uint64_t start_sector = 0;
  // Kept apart from kIsoSector because ISO 9660 allows logical blocks smaller than a sector, and
  // extent numbers count logical blocks.
  uint64_t block_size = 2048;
  uint32_t volume_space_size = 0;
  uint32_t root_extent = 0, root_length = 0;
  bool joliet = false;
  uint32_t joliet_root_extent = 0, joliet_root_length = 0;

  uint64_t end_sector() const;
};

// A directory record copied out of its sector, so it stays valid after the sector buffer is
// reused. The identifier stays as raw bytes because its encoding depends on the tree: a Joliet
// name is big-endian UTF-16.
struct IsoDirRecord {
  std::optional<int64_t> recorded;
  std::vector<uint8_t> identifier;
  std::vector<uint8_t> system_use;
  uint8_t record_length = 0;
  uint32_t extent = 0;
  uint32_t data_length = 0;
  bool interleaved = false;
  uint8_t ext_attr_length = 0;
  uint8_t flags = 0;
};

// Attributes gathered from the system use area of one record. An empty optional means that no such
// value was found, which differs from a value of zero.
struct RockRidgeInfo {
  std::optional<int64_t> modified, created;
  std::optional<std::vector<uint8_t>> name;
  std::optional<uint32_t> mode;
  std::optional<uint32_t> child_link;
  std::optional<uint8_t> skip_length;
  bool dot_name = false;
  bool relocated = false;
};

enum class IsoTreeKind : uint8_t { RockRidge, Joliet, Primary };
std::string_view iso_tree_name(IsoTreeKind kind);

std::optional<IsoSession> read_iso_descriptor_set(OpticalScanContext& ctx, uint64_t start_sector, bool quiet);
std::optional<std::vector<IsoSession>> find_iso_sessions(OpticalScanContext& ctx);
std::optional<IsoDirRecord> parse_iso_dir_record(std::span<const uint8_t> bytes);
// `info` and `continuations` are passed by reference, so results and the count can build up over
// several areas; the caller must start the count itself.
void parse_rock_ridge_entries(OpticalScanContext& ctx, uint64_t block_size, std::span<const uint8_t> area,
                              RockRidgeInfo& info, uint32_t& continuations);
uint64_t walk_iso_tree(OpticalScanContext& ctx, const IsoSession& session, IsoTreeKind kind, uint8_t skip_length,
                       bool earlier_session);
uint64_t walk_iso_session(OpticalScanContext& ctx, const IsoSession& session, bool earlier_session);

// ---- UDF ----

inline constexpr uint32_t kNoBlock = 0xFFFFFFFF;

// Start and length are counted in blocks. `number` is the identity the disc gives the partition,
// not its position in UdfVolume::partitions.
struct UdfPartition {
  std::optional<std::pair<uint32_t, uint32_t>> unallocated_bitmap;  // (position, length)
  uint32_t start = 0;
  uint32_t length = 0;
  uint16_t number = 0;
};

using UdfRuns = std::vector<std::pair<uint32_t, uint32_t>>;  // (start, block count)

enum class UdfMapKind : uint8_t { Physical, Sparable, Virtual, Metadata };

// How one logical partition reaches the source. Partition references in descriptors index
// UdfVolume::maps, and the map then points to the physical partition. Which other fields matter
// depends on the kind: `sparing` for Sparable, `vat` for Virtual, the runs for Metadata.
struct UdfPartitionMap {
  UdfMapKind kind = UdfMapKind::Physical;
  size_t partition = 0;  // index into UdfVolume::partitions
  uint16_t packet_length = 0;
  std::vector<std::pair<uint32_t, uint32_t>> sparing;  // (original, mapped)
  std::vector<uint32_t> vat;
  // Without mirror runs, read_udf_file_entry has no second copy to try when a metadata block is
  // bad.
  std::optional<UdfRuns> main_runs, mirror_runs;
  uint32_t bitmap_location = kNoBlock;
};

struct UdfLongAd {
  uint32_t length = 0;
  uint32_t block = 0;
  uint16_t partition = 0;
};

struct UdfVolume {
  std::vector<UdfPartition> partitions;
  std::vector<UdfPartitionMap> maps;
  std::vector<std::string> warnings;
  std::vector<std::vector<uint32_t>> earlier_vats;  // newest first
  std::optional<std::string> label;
  // In bytes, and added after a block number has been multiplied by block_size.
  uint64_t volume_offset = 0;
  // In bytes. It must be set before any extent is mapped, since map_recorded divides by it.
  uint64_t block_size = 0;
  uint64_t total_blocks = 0;
  UdfLongAd fsd;
};

struct UdfVds {
  std::optional<std::string> primary_label;
  std::vector<UdfPartition> partitions;
  std::optional<std::vector<uint8_t>> lvd;
};

// The parts of a file entry needed to locate and date its content. alloc_descs holds either packed
// descriptors or, when alloc_type is 3, the file's own bytes.
struct UdfFileEntry {
  std::optional<int64_t> modified, created;
  std::vector<uint8_t> alloc_descs;
  uint64_t information_length = 0;
  uint16_t strategy = 0;
  // False when the stored CRC was computed and differs; the entry is still returned. It stays true
  // when the CRC range runs past the block.
  bool crc_ok = true;
  uint8_t file_type = 0;
  uint8_t alloc_type = 0;
};

// Type 0 is recorded data, 3 points to a block with more descriptors, and 1 and 2 are space
// without recorded data, which reads as zeros.
struct UdfAllocDesc {
  uint32_t length = 0;
  uint32_t block = 0;
  uint16_t partition = 0;
  uint8_t extent_type = 0;
};

// An extent by its address in the volume, before mapping to the source. Lengths are clipped to the
// file size; an unrecorded extent carries the address of the last recorded one, or zeros if none
// came before.
struct UdfRawExtent {
  bool recorded = false;
  uint16_t partition = 0;
  uint32_t block = 0;
  uint64_t length = 0;
};

// The resolved content of a file. Unless inline_data is set, the extent lengths add up to the file
// size, because gaps and missing tails become zero-filled extents; `complete` is true exactly when
// there are no warnings.
struct UdfAllocation {
  std::vector<Extent> extents;
  std::vector<std::string> warnings;
  std::vector<UdfRawExtent> raw;
  std::optional<std::vector<uint8_t>> inline_data;
  bool complete = true;
};

std::optional<UdfVolume> read_udf_partitions(OpticalScanContext& ctx);
UdfVds read_udf_vds(OpticalScanContext& ctx, uint64_t block_size, uint32_t location, uint32_t length);
std::optional<std::pair<std::vector<uint32_t>, uint32_t>> read_udf_vat(OpticalScanContext& ctx, uint64_t block_size,
                                                                       uint32_t partition_start, uint64_t relative,
                                                                       bool quiet);
std::optional<std::vector<uint8_t>> read_udf_small_file(OpticalScanContext& ctx, const UdfFileEntry& entry,
                                                        uint64_t block_size, uint32_t partition_start);
std::optional<UdfRuns> udf_recorded_runs(const UdfFileEntry& entry, uint64_t block_size);
std::optional<UdfRuns> read_udf_metadata_runs(OpticalScanContext& ctx, uint64_t block_size, uint32_t partition_start,
                                              uint32_t location, uint8_t file_type);
// Returns a block number relative to the volume start, not a byte offset: callers multiply by
// block_size and add volume_offset. An empty result means the block has no place on the source.
std::optional<uint64_t> block_to_source_block(const UdfVolume& volume, uint16_t partition, uint32_t block,
                                              bool use_mirror);
std::optional<std::vector<uint8_t>> read_udf_block(OpticalScanContext& ctx, const UdfVolume& volume,
                                                   uint16_t partition, uint32_t block);

std::optional<UdfFileEntry> parse_udf_file_entry(std::span<const uint8_t> bytes, std::optional<uint32_t> location);
// `form` is UdfFileEntry::alloc_type. A form other than 0, 1 or 2 gives an empty list.
std::vector<UdfAllocDesc> parse_allocation_descriptors(std::span<const uint8_t> bytes, uint8_t form,
                                                       uint16_t own_partition);
std::optional<UdfFileEntry> read_udf_file_entry(OpticalScanContext& ctx, const UdfVolume& volume,
                                                uint16_t partition, uint32_t block);
// `own_partition` is the partition of the file entry itself, needed because short descriptors
// store a block number alone.
UdfAllocation read_udf_allocation(OpticalScanContext& ctx, const UdfVolume& volume, const UdfFileEntry& entry,
                                  uint16_t own_partition);

using UdfBitmapCache = std::optional<std::map<size_t, std::vector<uint8_t>>>;
// The bitmap cache belongs to the caller and is passed by reference, so it can serve more than one
// walk.
void walk_udf_tree(OpticalScanContext& ctx, const UdfVolume& volume, UdfBitmapCache& bitmaps, bool earlier_table);

}  // namespace vl::fs::optical
