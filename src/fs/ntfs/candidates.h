// FILE records as recovery candidates, and the cluster-bitmap check of deleted files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/records.h"
#include "domain/scan.h"
#include "fs/ntfs/record.h"
#include "fs/ntfs/stream.h"
#include "fs/ntfs/volume.h"

namespace vl::fs::ntfs {

inline constexpr const char* kNtfsEngineId = "native.ntfs";
// Records 0..23 are the volume's own metadata files.
inline constexpr uint64_t kFirstUserRecord = 24;
inline constexpr uint64_t kExtendRecord = 11;
// Compressed files up to this size are decompressed in the emission pass.
inline constexpr uint64_t kMaxCompressedFileSize = 0x4000000;
// A bitmap up to this size is held in memory; a larger one is read in pieces.
inline constexpr uint64_t kMaxInMemoryBitmap = 0x4000000;
inline constexpr size_t kBitmapPieceSize = 65'536;

struct PendingCandidate {
  RecoveryCandidate candidate;
  bool has_parent = false;
  uint64_t parent_reference = 0;
  bool from_mft = false;
  uint64_t record_number = 0;
  uint16_t sequence_number = 0;
  std::optional<std::string> name;
  std::optional<std::vector<DataRun>> compressed_runs;
  uint64_t data_size = 0;
  uint64_t valid_size = 0;
  uint8_t compression_unit = 0;
};

// FNV-1a 64 of the parent's record number (8 bytes LE) followed by the name's UTF-8 bytes.
uint64_t name_key(uint64_t parent_reference, std::string_view name);

// Win32 and Win32&DOS 0, POSIX 1, other 2, DOS 3.
int namespace_rank(uint8_t name_space);
// The first name of the lowest rank, or nullptr for an empty list.
const FileNameAttr* choose_file_name(const std::vector<FileNameAttr>& names);

RecoveryCandidate new_ntfs_candidate(std::string candidate_id, FileKind kind);

enum class BitmapKind : uint8_t { InMemory, OnDemand, Unavailable };

struct ClusterBitmap {
  BitmapKind kind = BitmapKind::Unavailable;
  std::vector<uint8_t> bytes;  // InMemory
  StreamMap map;               // OnDemand
  uint64_t length = 0;         // bytes of the bitmap
};

ClusterBitmap load_cluster_bitmap(const NtfsVolume& volume);

// Adds at most one bitmap reason to the candidate and may lower its confidence.
void check_cluster_bitmap(const std::vector<Extent>& extents, uint32_t cluster_size, uint64_t partition_offset,
                          const ClusterBitmap& bitmap, const BlockSource& source, RecoveryCandidate& candidate);

// Base record, not a directory, number above 23, and deleted or (include_live) in use.
bool qualifies_for_candidate(const ParsedFileRecord& record, uint64_t record_number, const ScanOptions& options);

// The candidate step for a qualifying record (its attribute lists are taken over).
std::optional<PendingCandidate> make_record_candidate(ParsedFileRecord&& record, uint64_t record_number,
                                                      const NtfsVolume& volume, const ScanOptions& options,
                                                      const ClusterBitmap& bitmap);

// Confidence only ever goes down through these.
void set_confidence(RecoveryCandidate& c, Confidence level);
void lower_confidence_to(RecoveryCandidate& c, Confidence at_most);

}  // namespace vl::fs::ntfs
