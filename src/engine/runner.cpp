/*
 * Runs recovery engines one after another over a source and gathers their summaries, failures and
 * candidates in one result. The engine list is fixed first, natives before usable adapters; then
 * each engine streams candidates through one locked sink, which either merges them into the result
 * or hands them to the caller. An exception from an engine's run or probe is caught, so it costs
 * that engine's outcome but not the others'. Cancellation or an unstable device ends the run early
 * and keeps what was gathered. The probe and validation helpers rely on the same kind of guard.
 */
#include "engine/runner.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <string>

#include "storage/source_end.h"

namespace vl::engine {

namespace {

// Stands in where no engine summary exists, so its counters keep their defaults.
ScanSummary cancelled_summary(std::string engine_id) {
  ScanSummary s;
  s.engine_id = std::move(engine_id);
  s.cancelled = true;
  return s;
}

// A source that ended before its opened length while the engine read it: the reads past its
// new end failed (and count as read errors); the summary says so and counts as scanned only
// the bytes that were still there.
void note_source_end(const BlockSource& source, ScanSummary& summary) {
  // An empty end means no shrinking was found, and the summary stays as the engine wrote it.
  const auto end = storage::shrunk_end(source);
  if (!end) return;
  summary.warnings.push_back(std::string(storage::kSourceLengthChanged) + std::to_string(*end));
  // Only ever lowers the count: with a new end of 800, a count of 1000 becomes 800 and a count of
  // 500 stays.
  summary.bytes_scanned = std::min(summary.bytes_scanned, *end);
}

// Runs one engine under the isolation guard; candidates stream into the run's set.
void run_one(const RecoveryEngine& engine, const BlockSource& source, const ScanOptions& options,
             ProgressSink& progress, const CancelFlag& cancel, const CandidateSink& merge_sink,
             HybridScanResult& result, bool& stop) {
  std::string id(engine.id());
  // Three outcomes must stay apart: empty when the engine threw, an error it returned itself, or a
  // summary.
  std::optional<Result<ScanSummary>> outcome;
  try {
    outcome = engine.run(source, options, progress, cancel, merge_sink);
  } catch (...) {
    outcome.reset();
  }
  if (!outcome) {
    // The stop flag stays false, so the next engine still runs. Candidates sent before the
    // exception remain in the result.
    result.failures.emplace_back(id, DomainError(ErrorKind::Internal, std::string(kEnginePanicked)));
    return;
  }
  if (!*outcome) {
    // Cancellation is the user's choice and no engine failure, so it is recorded as a summary and
    // stops the run.
    if (outcome->error().kind == ErrorKind::CancelledByUser) {
      result.summaries.push_back(cancelled_summary(id));
      stop = true;
      return;
    }
    result.failures.emplace_back(id, std::move(outcome->error()));
    return;
  }
  result.summaries.push_back(std::move(**outcome));
  // Has to follow the push, because it edits the stored summary in place.
  note_source_end(source, result.summaries.back());
  // The summary is kept, but no further engine gets to read a device that this one reported as
  // unstable.
  if (result.summaries.back().unstable_device) stop = true;
}

// Runs the engines in order; every candidate they send goes to take, one at a time, with
// the source named.
HybridScanResult run_list(std::span<const EnginePtr> engines, const BlockSource& source, const ScanOptions& options,
                          ProgressSink& progress, const CancelFlag& cancel,
                          const std::function<void(RecoveryCandidate&&, HybridScanResult&)>& take) {
  HybridScanResult result;
  const std::string description = source.description();
  std::mutex set_lock;  // engines hand over one candidate at a time; this keeps it so
  const CandidateSink engine_sink = [&](RecoveryCandidate&& candidate) {
    // The lock is held while take runs, so merging and the caller's callbacks need no lock of
    // their own. The mutex is not recursive: a callback that sends a candidate back into this sink
    // would block itself.
    std::lock_guard lock(set_lock);
    // Fills the name only where the engine left it empty.
    if (candidate.source_target_id.empty()) candidate.source_target_id = description;
    take(std::move(candidate), result);
  };
  bool stop = false;
  for (const auto& engine : engines) {
    if (cancel.is_cancelled()) break;
    run_one(*engine, source, options, progress, cancel, engine_sink, result, stop);
    if (stop) break;
  }
  // The flag may be set between engines, or an engine may finish normally despite it. One summary
  // under the hybrid id is then added, unless an engine's own summary already says cancelled, so
  // the cancellation shows in the result.
  if (cancel.is_cancelled()) {
    const bool recorded = std::any_of(result.summaries.begin(), result.summaries.end(),
                                      [](const ScanSummary& s) { return s.cancelled; });
    if (!recorded) result.summaries.push_back(cancelled_summary(std::string(kHybridEngineId)));
  }
  return result;
}

std::vector<EnginePtr> engines_to_run(const EngineRegistry& registry, bool include_adapters,
                                      const BlockSource& source, const ScanOptions& options,
                                      const CancelFlag& cancel) {
  std::vector<EnginePtr> usable;
  // Shared by the calls below, so each continues behind the adapter returned last. Adapters are
  // probed here, before the first engine starts; natives are taken without a probe.
  size_t cursor = 0;
  while (auto adapter = next_usable_adapter(registry, cursor, source, options, cancel)) usable.push_back(adapter);
  std::vector<EnginePtr> engines = registry.native_engines;
  if (include_adapters) engines.insert(engines.end(), usable.begin(), usable.end());
  return engines;
}

// Empty means that fn threw. When fn returns a Result, callers have two layers to test: the
// optional for an exception, then the Result for an error.
template <typename Fn>
auto guarded(Fn&& fn) -> std::optional<decltype(fn())> {
  try {
    return fn();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

EnginePtr next_usable_adapter(const EngineRegistry& registry, size_t& cursor, const BlockSource& source,
                              const ScanOptions& options, const CancelFlag& cancel) {
  while (cursor < registry.adapter_engines.size()) {
    // The cursor moves on before the adapter is tried, so one that fails is not tried again. If
    // adapter 0 is unavailable and adapter 1 usable, the first call returns 1 and leaves the
    // cursor at 2.
    const EnginePtr& adapter = registry.adapter_engines[cursor++];
    auto usable = guarded([&] {
      // Tested first, so an unavailable adapter is not probed.
      if (!adapter->describe().available) return false;
      auto report = adapter->probe(source, options, cancel);
      return report.has_value() && report->supported;
    });
    // An adapter that threw counts as unusable.
    if (usable.value_or(false)) return adapter;
  }
  return nullptr;
}

HybridScanResult run_engines(const EngineRegistry& registry, const BlockSource& source, const ScanOptions& options,
                             ProgressSink& progress, const CancelFlag& cancel, const RunnerOptions& run) {
  const auto engines = engines_to_run(registry, run.include_adapters, source, options, cancel);
  // In this mode candidates bypass merging: the result's merged set stays empty and the merged
  // callback is not called.
  if (run.unmerged) {
    return run_list(engines, source, options, progress, cancel,
                    [&](RecoveryCandidate&& candidate, HybridScanResult&) { run.unmerged(std::move(candidate)); });
  }
  return run_list(engines, source, options, progress, cancel, [&](RecoveryCandidate&& candidate, HybridScanResult& r) {
    const MergeOutcome m = merge_engine_candidates(r.merged, candidate);
    // The entry is looked up by index after the merge, so the callback sees it in its merged
    // state.
    if (run.merged) run.merged(m.merged, m.index, r.merged.candidates[m.index]);
  });
}

ProbeReport probe_with_all_engines(const EngineRegistry& registry, const BlockSource& source,
                                   const ScanOptions& options, const CancelFlag& cancel,
                                   const ProbeProgress& progress) {
  ProbeReport united;
  bool have_partitions = false;
  auto unite = [&](const EnginePtr& engine) {
    auto report = guarded([&] { return engine->probe_with_progress(source, options, cancel, progress); });
    // An engine that threw or returned an error adds nothing to the united report.
    if (!report || !*report) return;
    ProbeReport& r = **report;
    for (auto& v : r.filesystems) {
      // Keeps the first of equal file systems, in engine order.
      if (std::find(united.filesystems.begin(), united.filesystems.end(), v) == united.filesystems.end()) {
        united.filesystems.push_back(std::move(v));
      }
    }
    // Partitions come whole from the first engine that lists some, so tables of different engines
    // are not mixed. Natives are asked first and so take precedence.
    if (!have_partitions && !r.partitions.empty()) {
      united.partitions = std::move(r.partitions);
      have_partitions = true;
    }
    for (RiskFlag f : r.risk_flags) add_risk_flag(united, f);
    for (auto& n : r.notes) united.notes.push_back(std::move(n));
    united.supported = united.supported || r.supported;
  };
  for (const auto& e : registry.native_engines) unite(e);
  for (const auto& e : registry.adapter_engines) unite(e);
  return united;
}

std::optional<ValidationReport> validate_isolated(const StructureValidator& validator, std::span<const uint8_t> data,
                                                  FileKind kind, const CancelFlag& cancel) {
  // A validator that throws yields no report, which lets the caller tell a failed check from a
  // verdict on the data.
  return guarded([&] { return validator.validate(data, kind, cancel); });
}

std::optional<ValidationReport> validate_isolated(const MediaProbe& probe, const std::string& path, FileKind kind,
                                                  const CancelFlag& cancel) {
  auto report = guarded([&] { return probe(path, kind, cancel); });
  if (!report) return std::nullopt;
  return std::move(*report);
}

// The status is Unknown because the issue says nothing about whether the data is intact.
ValidationReport independent_report(std::string issue) {
  return ValidationReport{"independent", {std::move(issue)}, IntegrityStatus::Unknown};
}

ValidationReport validator_failure_report() { return independent_report(std::string(kValidatorPanicked)); }

}  // namespace vl::engine
