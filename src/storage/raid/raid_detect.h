// Works out the layout of a RAID set from its members: from their md superblocks when they
// carry them, else by a bounded search over levels, stripe sizes, parity rotations and
// member orders, each candidate scored by what it shows when read through.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/block_source.h"
#include "domain/error.h"
#include "domain/raid_config.h"
#include "storage/raid/md_superblock.h"
#include "storage/raid/raid_source.h"

namespace vl::storage {

struct RaidDetectOptions {
  std::chrono::nanoseconds time_budget = std::chrono::seconds(60);
  uint64_t max_permuted_members = 5;
  uint64_t max_suggestions = 8;
  uint32_t max_tries = 20'000;
};

struct RaidMemberInfo {
  std::optional<MdSuperblock> mdadm;
  std::optional<std::string> startSignature;
  uint64_t index = 0;
  uint64_t size = 0;
};

struct RaidSuggestion {
  RaidGeometry config;
  std::vector<std::optional<uint64_t>> members;  // by RAID position: an index into the given list
  std::vector<std::string> evidence;
  std::string method;  // "mdadm" or "scan"
  std::optional<std::string> filesystem;
  uint32_t score = 0;
};

struct RaidDetection {
  std::vector<RaidMemberInfo> members;
  std::vector<RaidSuggestion> suggestions;
  uint32_t tried = 0;
  bool truncated = false;
  bool cancelled = false;
};

inline constexpr uint32_t kMinScanScore = 20;
inline constexpr uint32_t kMdBonus = 100;
inline constexpr uint32_t kMirrorBonus = 30;
inline constexpr uint64_t kParitySampleBlock = 4096;
inline constexpr uint64_t kSignatureScanLimit = 134'217'728;
inline constexpr uint64_t kSignatureScanBlock = 262'144;
inline constexpr size_t kMaxSignatureHits = 2047;
inline constexpr std::chrono::seconds kSignatureScanTime{31};

RaidDetection detect_raid_layout(const std::vector<BlockSourcePtr>& members, const RaidDetectOptions& options,
                                 const CancelFlag& cancel);

// The members named by positions (absent: missing), assembled; nothing when refused.
std::unique_ptr<RaidSource> assemble_raid_candidate(const std::vector<BlockSourcePtr>& members,
                                                    const std::vector<std::optional<uint64_t>>& positions,
                                                    const RaidGeometry& geometry,
                                                    std::vector<std::optional<uint64_t>> member_limits = {});

// Every order of 0 … n − 1, sorted lexicographically (the given order first).
std::vector<std::vector<size_t>> permute_member_orders(size_t n);

}  // namespace vl::storage
