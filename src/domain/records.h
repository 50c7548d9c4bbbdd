// The recovery records every producer reports and every consumer reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/file_kind.h"

namespace vl {

// Higher code = more sure; merging keeps the higher, listing sorts by it.
enum class Confidence : uint8_t { Unknown, Low, Medium, High };
// Merging prefers file-system metadata, then adapters, then carving.
enum class DiscoveryMethod : uint8_t { FilesystemMetadata, SignatureCarving, EngineAdapter };
enum class IntegrityStatus : uint8_t { NotChecked, Validated, PartiallyValid, Invalid, Unknown };

// One run of a candidate's bytes; offsets are absolute on the source.
struct Extent {
  uint64_t source_offset = 0;
  uint64_t length = 0;
  bool sparse = false;  // a hole: zeros, never read

  friend bool operator==(const Extent&, const Extent&) = default;
};

struct CandidateSource {
  std::string engine_id;
  DiscoveryMethod method = DiscoveryMethod::FilesystemMetadata;
  std::string native_ref;

  friend bool operator==(const CandidateSource&, const CandidateSource&) = default;
};

// One found file. Field order is the JSON member order.
struct RecoveryCandidate {
  std::string candidate_id;
  std::string source_target_id;
  std::optional<std::string> original_path;
  std::optional<std::string> original_name;
  FileKind detected_type = FileKind::Unknown;
  std::optional<uint64_t> size_estimate;
  std::vector<Extent> source_extents;
  std::optional<std::vector<uint8_t>> inline_data;
  std::optional<std::string> staged_path;
  DiscoveryMethod discovery_method = DiscoveryMethod::FilesystemMetadata;
  std::string engine_id;
  Confidence confidence = Confidence::Unknown;
  std::vector<std::string> confidence_reasons;
  IntegrityStatus integrity_status = IntegrityStatus::NotChecked;
  bool preview_available = false;
  std::vector<std::string> warnings;
  bool is_deleted = true;
  std::optional<int64_t> modified;
  std::optional<int64_t> created;
  uint64_t partition_offset = 0;
  std::vector<CandidateSource> sources;
  std::optional<std::string> head_hash;
  std::optional<std::string> suggested_name;

  friend bool operator==(const RecoveryCandidate&, const RecoveryCandidate&) = default;
};

// A candidate as a producer starts it: the given id, engine tag, kind and method, deleted,
// nothing known yet, and one source entry (tag, method, id as native_ref).
RecoveryCandidate new_candidate(std::string candidate_id, std::string engine_id, FileKind kind,
                                DiscoveryMethod method);

// One engine's account of a run.
struct ScanSummary {
  std::string engine_id;
  uint64_t candidates_found = 0;
  uint64_t bytes_scanned = 0;
  uint64_t read_errors = 0;
  uint64_t elapsed_ms = 0;
  bool cancelled = false;
  std::vector<std::string> warnings;
  bool unstable_device = false;

  friend bool operator==(const ScanSummary&, const ScanSummary&) = default;
};

std::string_view confidence_name(Confidence c);
std::string_view discovery_method_name(DiscoveryMethod m);
std::string_view integrity_status_name(IntegrityStatus s);

}  // namespace vl
