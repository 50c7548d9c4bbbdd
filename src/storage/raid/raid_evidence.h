// What a candidate RAID layout shows when read through: the first recognisable structure at
// its start, and a score built from partition and file-system cross-references that only
// line up when stripe size, member order and parity rotation are all right.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "domain/block_source.h"

namespace vl::storage {

struct CandidateScore {
  std::vector<std::string> evidence;
  std::optional<std::string> filesystem;  // "ntfs", "ext", "exfat" or "fat"
  uint32_t score = 0;

  friend bool operator==(const CandidateScore&, const CandidateScore&) = default;
};

// "ntfs", "exfat", "ext", "fat", "gpt", "mbr" or nothing.
std::optional<std::string> detect_start_signature(const BlockSource& source);

CandidateScore score_raid_candidate(const BlockSource& raid);

enum class SignatureVerdict { Match, Mismatch, NoVerdict };
// entry: a 32-byte 8.3 directory entry; head: the file's first bytes.
SignatureVerdict fat_file_signature_matches(std::span<const uint8_t> entry, std::span<const uint8_t> head);

// A zero-filled buffer of length filled from offset, or nothing when the read fails.
std::optional<std::vector<uint8_t>> read_bytes_or_none(const BlockSource& source, uint64_t offset, size_t length);

inline constexpr int kMaxFatDirectoryReads = 24;
inline constexpr size_t kMaxFatDirectoryStack = 64;
inline constexpr uint32_t kMaxFatSignatureMatches = 32;
inline constexpr size_t kMaxFatDirectoryBytes = 16384;
// NTFS: the MFT records followed to their data, and how many folders and files are checked.
inline constexpr uint64_t kNtfsRecordsFollowed = 128;
inline constexpr uint32_t kNtfsTargetsChecked = 32;

}  // namespace vl::storage
