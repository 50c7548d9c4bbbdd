// Content check of the planned bytes of a deleted file whose cluster chain was lost, and
// the choice between the contiguous plan and the plan that skips allocated clusters.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/block_source.h"
#include "domain/file_kind.h"

namespace vl::fs {

// One run of a plan, in the order of the file's bytes.
struct ClusterRun {
  uint64_t offset = 0;  // byte position on the source
  uint64_t length = 0;

  friend bool operator==(const ClusterRun&, const ClusterRun&) = default;
};

// A scan's source together with its read counters (all saturating).
struct CountingReader {
  explicit CountingReader(const BlockSource& src, uint32_t max_consecutive = 0)
      : source(&src), max_consecutive_errors(max_consecutive) {}

  const BlockSource* source;
  uint64_t read_errors = 0;
  uint64_t bytes_read = 0;
  uint32_t consecutive_errors = 0;
  uint32_t max_consecutive_errors = 0;
  bool unstable = false;  // set once consecutive_errors exceeds the limit; never cleared here
};

// The planned bytes that were read: the head of the file and, for a file larger than the
// head, a tail that ends exactly at the planned end.
struct PlanSample {
  std::vector<uint8_t> head;
  std::vector<uint8_t> tail;  // empty when the head holds the whole file
  uint64_t total_size = 0;
  uint64_t cluster_size = 0;
};

// Ordered from worst to best; compare with < and >.
enum class PlanVerdict : uint8_t { Contradicted, Inconclusive, Validated };
std::string_view plan_verdict_name(PlanVerdict verdict);

struct PlanCheck {
  std::string_view check = "none";  // "jpeg", "png", "gif", "pdf", "zip", "text" or "none"
  uint32_t foreign_headers = 0;     // clusters in the head that begin with a known header
  PlanVerdict verdict = PlanVerdict::Inconclusive;

  friend bool operator==(const PlanCheck&, const PlanCheck&) = default;
};

// The tags written into a candidate's reasons and warnings; all but the first two are
// written behind the area prefix and a full stop ("fat.skip_plan_validated").
enum class PlanStatus : uint8_t {
  ContiguousAssumed,
  ClustersReallocated,
  ContiguousPlanValidated,
  FragmentedSkipAllocated,
  SkipPlanValidated,
  ContiguousPlanRejected,
  FragmentedUnverified,
  SkipPlanFailedContentCheck,
  SkipPlanForeignHeader,
};
std::string_view plan_status_tag(PlanStatus status);

struct PlanNotes {
  std::vector<std::string> reasons;
  std::vector<std::string> warnings;
  bool use_skip_plan = false;
  bool skip_plan_validated = false;

  friend bool operator==(const PlanNotes&, const PlanNotes&) = default;
};

// A plan sample holds the whole file up to this size; above it, the head and tail sizes below.
inline constexpr uint64_t kPlanWholeFileLimit = 16ull * 1024 * 1024;
inline constexpr uint64_t kPlanHeadBytes = 4ull * 1024 * 1024;
inline constexpr uint64_t kPlanTailBytes = 256ull * 1024;
// Bytes at a cluster start that the foreign-header test looks at.
inline constexpr size_t kClusterHeaderProbe = 64;

// The bytes [offset, offset + length) of the file laid out by runs; nothing when the runs
// do not cover the range, the range is larger than a whole-file sample, or a read fails
// (the failure is counted in the reader, not returned).
std::optional<std::vector<uint8_t>> read_run_list_range(std::span<const ClusterRun> runs, CountingReader& reader,
                                                        uint64_t offset, uint64_t length);

// Reads a plan's sample: the runs' total (limited to file_size) up to 16 MiB as the head,
// else the first 4 MiB and the last 256 KiB. Nothing when a read gives nothing.
std::optional<PlanSample> read_plan_sample(std::span<const ClusterRun> runs, CountingReader& reader,
                                           uint64_t file_size, uint64_t cluster_size);

// The held bytes [offset, offset + length) of the planned file, or nothing.
std::optional<std::span<const uint8_t>> plan_bytes_at(const PlanSample& sample, uint64_t offset,
                                                      uint64_t length);

// jpeg, png, gif, pdf or zip by the first bytes; nothing otherwise.
std::optional<FileKind> sniff_plan_kind(std::span<const uint8_t> head);

// Whether a cluster beginning with these bytes (at most 64 are looked at) starts another
// file or is a FAT directory cluster. zip_is_own: ZIP local headers belong to the file.
bool has_known_header(std::span<const uint8_t> bytes, bool zip_is_own);

// Digits, one blank, digits, one blank, "obj" at the start.
bool looks_like_pdf_object(std::span<const uint8_t> text);

// Checks the sample against the structure of its kind; never fails.
PlanCheck check_fragment_plan(FileKind kind, const PlanSample& sample);

// Chooses between the contiguous and the skip plan (either check absent when its sample
// could not be read) and words the outcome for the candidate.
PlanNotes build_plan_notes(std::string_view prefix, const std::optional<PlanCheck>& contiguous,
                           const std::optional<PlanCheck>& skip);

}  // namespace vl::fs
