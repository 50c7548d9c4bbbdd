// The MFT walk: one pass over every FILE record, then the change journal, the slack of the
// directory indexes, and the emission of the candidates to the sink.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "domain/block_source.h"
#include "domain/records.h"
#include "domain/scan.h"
#include "fs/ntfs/candidates.h"
#include "fs/ntfs/path.h"
#include "fs/ntfs/usn.h"
#include "fs/ntfs/volume.h"

namespace vl::fs::ntfs {

inline constexpr uint64_t kMftBatchBytes = 0x10000;
inline constexpr size_t kMaxDirectoryList = 0x100000;
inline constexpr size_t kMaxKnownNames = 0x1000000;
inline constexpr uint64_t kMaxJournalBytes = 0x4000000;
inline constexpr uint64_t kMaxIndexBytesPerDirectory = 0x10000000;
inline constexpr uint64_t kMaxIndexBytesPerScan = 0x3FFFFFFF;

// Lists the opened volume; always returns the completed summary.
ScanSummary walk_mft(const BlockSource& source, uint64_t partition_offset, const ScanOptions& options,
                     ProgressSink& progress, const CancelFlag& cancel, const NtfsVolume& volume, ScanSummary summary,
                     std::chrono::steady_clock::time_point start, const CandidateSink& sink);

// The part of a journal stream of usable length L that the scan reads: (start, length).
std::pair<uint64_t, uint64_t> journal_read_range(uint64_t usable_length);

// The UsnMap of the journal whose record is usn_record, or nothing when it cannot be read.
std::optional<UsnMap> read_journal_map(const NtfsVolume& volume, uint64_t usn_record);

// Adds the journal's name, parent and delete time to a deleted candidate of the record pass.
void apply_usn_facts(PendingCandidate& pending, const UsnMap& map);

}  // namespace vl::fs::ntfs
