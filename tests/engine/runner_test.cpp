/*
 * Checks what run_engines and probe_with_all_engines make of engines that fail, cancel, report an
 * unstable device or only get probed. Each engine is a ScriptedEngine whose run is a lambda and
 * which counts its calls. Candidates travel from that lambda through the sink into the runner,
 * which hands them to a RunnerOptions callback; with the unmerged callback set, its own merged set
 * stays empty. Engines run one after another in registry order, so the tests can compare exact
 * sequences. The last tests cover the union of probe reports and a validator that throws.
 */
#include "engine/runner.h"

#include <gtest/gtest.h>

#include "engine_doubles.h"
#include "support/memory_source.h"

namespace vl::engine {
namespace {

using test::ScriptedEngine;
using test::summary_of;

RecoveryCandidate found(std::string id) {
  return test::candidate(std::move(id), "native.test", DiscoveryMethod::FilesystemMetadata);
}

// One scan's surroundings. The cancel flag and the streamed list live as long as the harness, so a
// second go() adds to the same list, and a flag once cancelled stays set for it.
struct ScanHarness {
  test::MemorySource source{std::vector<uint8_t>(4096), 512, "disk0"};
  NullProgressSink progress;
  CancelFlag cancel;
  std::vector<std::string> streamed;

  HybridScanResult go(const EngineRegistry& r, bool adapters = false) {
    RunnerOptions runner;
    runner.include_adapters = adapters;
    runner.merged = [&](bool, size_t, const RecoveryCandidate& c) {
      // Joins both ids, so one string comparison checks the order of arrival and the source each
      // candidate was given: "t1" from "disk0" becomes "t1@disk0".
      streamed.push_back(c.candidate_id + "@" + c.source_target_id);
    };
    return run_engines(r, source, ScanOptions{}, progress, cancel, runner);
  }
};

// An engine that sends its ids in order and then succeeds. The lambda keeps its own copies of id
// and ids, since it runs long after this function has returned.
std::shared_ptr<ScriptedEngine> streaming(std::string id, std::vector<std::string> ids) {
  return std::make_shared<ScriptedEngine>(id, [id, ids](const CancelFlag&, const CandidateSink& sink) -> Result<ScanSummary> {
    for (const auto& c : ids) sink(found(c));
    return summary_of(id, ids.size());
  });
}

TEST(Runner, FailingEnginesCostOnlyTheirOwnResults) {
  EngineRegistry r;
  r.native_engines.push_back(std::make_shared<ScriptedEngine>(
      "throws", [](const CancelFlag&, const CandidateSink& sink) -> Result<ScanSummary> {
        sink(found("t1"));
        // The exception's text does not reach the result: the failure expected below carries a
        // fixed message of kind Internal, while a returned error comes through unchanged.
        throw std::runtime_error("boom");
      }));
  r.native_engines.push_back(std::make_shared<ScriptedEngine>(
      "errs", [](const CancelFlag&, const CandidateSink& sink) -> Result<ScanSummary> {
        sink(found("e1"));
        return fail(ErrorKind::SourceReadError, "bad sector");
      }));
  r.native_engines.push_back(streaming("fine", {"f1", "f2"}));
  ScanHarness run;
  const auto result = run.go(r);
  ASSERT_EQ(result.failures.size(), 2u);
  EXPECT_EQ(result.failures[0],
            EngineFailure("throws", DomainError(ErrorKind::Internal, "engine panicked (isolated)")));
  EXPECT_EQ(result.failures[1], EngineFailure("errs", DomainError(ErrorKind::SourceReadError, "bad sector")));
  ASSERT_EQ(result.summaries.size(), 1u);
  EXPECT_EQ(result.summaries[0].engine_id, "fine");
  // What the failing engines streamed before failing stays; the source names the entries.
  EXPECT_EQ(run.streamed, (std::vector<std::string>{"t1@disk0", "e1@disk0", "f1@disk0", "f2@disk0"}));
  // All four ids differ, so nothing merges, and the two from failed engines count as well.
  EXPECT_EQ(result.merged.candidates.size(), 4u);
}

// A caller keeping its own merged set gets each candidate as sent and merging them itself
// gives the runner's own set.
TEST(Runner, UnmergedRunLeavesTheMergingToTheCaller) {
  EngineRegistry r;
  r.native_engines.push_back(streaming("one", {"a", "b"}));
  // Both engines send "b", so the caller must see it twice, while the merged set has to deal with
  // the repeat.
  r.native_engines.push_back(streaming("two", {"b", "c"}));
  ScanHarness run;
  MergedCandidates own;
  std::vector<std::string> sent;
  RunnerOptions runner;
  runner.unmerged = [&](RecoveryCandidate c) {
    sent.push_back(c.candidate_id + "@" + c.source_target_id);
    merge_engine_candidates(own, std::move(c));
  };
  const auto result = run_engines(r, run.source, ScanOptions{}, run.progress, run.cancel, runner);
  EXPECT_EQ(sent, (std::vector<std::string>{"a@disk0", "b@disk0", "b@disk0", "c@disk0"}));
  EXPECT_TRUE(result.merged.candidates.empty());
  EXPECT_EQ(result.summaries.size(), 2u);
  // Runs the same engines again, this time with the runner merging. The comparison includes order,
  // so both merges must see the candidates in the same sequence.
  EXPECT_EQ(own.candidates, run.go(r).merged.candidates);
}

TEST(Runner, UnstableDeviceStopsTheRemainingEngines) {
  EngineRegistry r;
  r.native_engines.push_back(std::make_shared<ScriptedEngine>("meta", [](const CancelFlag&, const CandidateSink&) {
    auto s = summary_of("meta");
    // The run itself succeeds; this flag in its summary is what stops the scan.
    s.unstable_device = true;
    return Result<ScanSummary>(s);
  }));
  auto second = streaming("carve", {"c"});
  r.native_engines.push_back(second);
  ScanHarness run;
  EXPECT_EQ(run.go(r).summaries.size(), 1u);
  // The missing summary alone could also mean a failed run; the counter shows that the engine was
  // never started.
  EXPECT_EQ(second->runs, 0);
}

TEST(Runner, Cancellation) {
  // An engine answering the flag with CancelledByUser leaves its own cancelled summary.
  {
    EngineRegistry r;
    ScanHarness run;
    r.native_engines.push_back(std::make_shared<ScriptedEngine>("meta", [&](const CancelFlag& c, const CandidateSink&) {
      c.cancel();
      return Result<ScanSummary>(fail(ErrorKind::CancelledByUser, "operation cancelled"));
    }));
    r.native_engines.push_back(streaming("carve", {"c"}));
    const auto result = run.go(r);
    // The error turns into a summary under the engine's own id, and no "hybrid" entry is added
    // beside it.
    ASSERT_EQ(result.summaries.size(), 1u);
    EXPECT_EQ(result.summaries[0].engine_id, "meta");
    EXPECT_TRUE(result.summaries[0].cancelled);
  }
  // Cancelled after an engine returned normally: the next one does not start and the
  // runner records the cancellation itself.
  {
    EngineRegistry r;
    ScanHarness run;
    r.native_engines.push_back(std::make_shared<ScriptedEngine>("meta", [&](const CancelFlag& c, const CandidateSink&) {
      c.cancel();
      return Result<ScanSummary>(summary_of("meta"));
    }));
    auto carve = streaming("carve", {"c"});
    r.native_engines.push_back(carve);
    const auto result = run.go(r);
    // The finished engine keeps its normal summary, and the runner's own entry follows it.
    ASSERT_EQ(result.summaries.size(), 2u);
    EXPECT_EQ(result.summaries[1].engine_id, "hybrid");
    EXPECT_TRUE(result.summaries[1].cancelled);
    EXPECT_EQ(carve->runs, 0);
  }
}

TEST(Runner, AdaptersAreDescribedAndProbedEvenWhenNotRun) {
  EngineRegistry r;
  r.native_engines.push_back(streaming("meta", {}));
  // Has no run lambda and is set up as not available, so it may be described but neither probed
  // nor run.
  auto unavailable = std::make_shared<ScriptedEngine>("adapter.photorec", nullptr, false, EngineTrack::A);
  auto usable = std::make_shared<ScriptedEngine>(
      "adapter.winfr", [](const CancelFlag&, const CandidateSink&) { return Result<ScanSummary>(summary_of("adapter.winfr")); },
      true, EngineTrack::A);
  r.adapter_engines = {unavailable, usable};
  ScanHarness run;
  EXPECT_EQ(run.go(r, false).summaries.size(), 1u);
  EXPECT_EQ(unavailable->describes, 1);
  EXPECT_EQ(unavailable->probes, 0);
  EXPECT_EQ(usable->probes, 1);
  EXPECT_EQ(usable->runs, 0);
  // The counters belong to the engines, not the harness, so they carry over from the first scan.
  // The single run expected below must therefore come from this one.
  ScanHarness with;
  EXPECT_EQ(with.go(r, true).summaries.size(), 2u);
  EXPECT_EQ(usable->runs, 1);
}

TEST(Runner, ProbesAreUnited) {
  fs::VolumeProbe ntfs;
  ntfs.kind = FilesystemKind::Ntfs;
  storage::PartitionEntry part;
  part.scheme = "GPT";
  // Builds an engine that is only good for probing: it returns the given report or throws instead.
  auto engine = [&](std::string id, ProbeReport report, bool throws = false) {
    auto e = std::make_shared<ScriptedEngine>(id, nullptr);
    e->probe_fn = [report, throws]() -> Result<ProbeReport> {
      if (throws) throw std::runtime_error("x");
      return report;
    };
    return e;
  };
  ProbeReport a;
  a.filesystems = {ntfs};
  a.risk_flags = {RiskFlag::UnknownFilesystem};
  a.notes = {"n"};
  // b repeats everything in a, which shows for each field whether the union drops duplicates.
  ProbeReport b = a;
  b.partitions = {part};
  b.supported = true;
  EngineRegistry r;
  // The throwing engine sits in the middle, so the partitions and the supported flag, which only
  // b's report brings, prove that probing went on after it.
  r.native_engines = {engine("a", a), engine("broken", b, true), engine("b", b)};
  test::MemorySource source(std::vector<uint8_t>(512));
  const auto united = probe_with_all_engines(r, source, {}, {});
  EXPECT_EQ(united.filesystems.size(), 1u);
  EXPECT_EQ(united.partitions.size(), 1u);
  EXPECT_EQ(united.risk_flags.size(), 1u);
  // Notes are joined without dropping repeats: one "n" from a and one from b. A third would mean
  // the broken engine's report had got in.
  EXPECT_EQ(united.notes, (std::vector<std::string>{"n", "n"}));
  EXPECT_TRUE(united.supported);
}

TEST(Runner, ValidatorBreakdownIsContained) {
  struct Throwing : StructureValidator {
    ValidationReport validate(std::span<const uint8_t>, FileKind, const CancelFlag&) const override {
      throw std::runtime_error("x");
    }
  };
  EXPECT_FALSE(validate_isolated(Throwing{}, {}, FileKind::Jpeg, {}).has_value());
  // The status is Unknown because a validator that broke down has said nothing about the file.
  EXPECT_EQ(validator_failure_report(),
            (ValidationReport{"independent", {"validator_panicked"}, IntegrityStatus::Unknown}));
}

}  // namespace
}  // namespace vl::engine
