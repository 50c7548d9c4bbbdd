// One saved scan: its source, the engines' summaries, every candidate, and the RAID
// definition when the source was a virtual RAID set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/raid_config.h"
#include "domain/records.h"

namespace vl {

inline constexpr uint32_t kSessionVersion = 1;

struct Session {
  uint32_t version = kSessionVersion;
  std::string source_path;
  uint64_t source_len = 0;
  std::string source_head_sha;  // opaque fingerprint of the source, compared whole
  int64_t saved_at = 0;         // Unix seconds
  std::vector<ScanSummary> summaries;
  std::vector<RecoveryCandidate> candidates;
  std::optional<RaidConfig> virtual_source;

  friend bool operator==(const Session&, const Session&) = default;
};

}  // namespace vl
