// The hybrid runner: runs every engine over a source one after another, each isolated so
// that a failing engine costs only its own results, merges their candidates as they stream
// and passes them on; probes a source with every engine; guards validator calls.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/merge.h"
#include "engine/registry.h"

namespace vl::engine {

inline constexpr std::string_view kEnginePanicked = "engine panicked (isolated)";
inline constexpr std::string_view kValidatorPanicked = "validator_panicked";

struct HybridScanResult {
  MergedCandidates merged;
  std::vector<ScanSummary> summaries;   // run order, maybe a closing "hybrid" one
  std::vector<EngineFailure> failures;  // run order
};

// Called once per streamed candidate: merged or appended, its index in the run's set and
// the entry now at that index.
using MergedCandidateSink = std::function<void(bool merged, size_t index, const RecoveryCandidate& entry)>;

// What a run runs and how it hands its candidates on.
struct RunnerOptions {
  // The registry's adapters that describe themselves as available and support the source
  // run after its native engines.
  bool include_adapters = false;
  // Set: for a caller that keeps a merged set of its own, each candidate goes here as its
  // engine sends it (with the source named), one at a time, and the result holds none, so
  // that the run's candidates are held once, by the caller.
  CandidateSink unmerged;
  // Without `unmerged`: the candidates are merged into the result's set, each merge told here.
  MergedCandidateSink merged;
};

// Runs the registry's native engines (then its usable adapters, when asked) over the source;
// never fails as a whole.
HybridScanResult run_engines(const EngineRegistry& registry, const BlockSource& source, const ScanOptions& options,
                             ProgressSink& progress, const CancelFlag& cancel, const RunnerOptions& run = {});

// One report united over every engine's probe; never fails.
// progress: how far the engines' probes have read, where they tell it.
ProbeReport probe_with_all_engines(const EngineRegistry& registry, const BlockSource& source,
                                   const ScanOptions& options, const CancelFlag& cancel,
                                   const ProbeProgress& progress = {});

// Advances cursor over the registry's adapters to the next one that describes itself as
// available and whose probe supports the source; none at the end.
EnginePtr next_usable_adapter(const EngineRegistry& registry, size_t& cursor, const BlockSource& source,
                              const ScanOptions& options, const CancelFlag& cancel);

// The validator's report, or none when it broke down.
std::optional<ValidationReport> validate_isolated(const StructureValidator& validator, std::span<const uint8_t> data,
                                                  FileKind kind, const CancelFlag& cancel);
// The media probe's report, or none when it broke down or had nothing to say.
std::optional<ValidationReport> validate_isolated(const MediaProbe& probe, const std::string& path, FileKind kind,
                                                  const CancelFlag& cancel);

// {"independent", [issue], Unknown}
ValidationReport independent_report(std::string issue);
// independent_report("validator_panicked")
ValidationReport validator_failure_report();

}  // namespace vl::engine
