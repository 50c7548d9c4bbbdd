// Test doubles of the engine interface: an engine whose run is scripted, and candidates
// made in one line.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace vl::test {

// The kind is Unknown whatever the method, so a test that needs another sets it on the returned
// candidate. With the defaults the extents are empty and the size estimate stays unset, which is
// not the same as an estimate of 0.
inline RecoveryCandidate candidate(std::string id, std::string engine, DiscoveryMethod method,
                                   std::vector<Extent> extents = {}, std::optional<uint64_t> size = std::nullopt) {
  RecoveryCandidate c = new_candidate(std::move(id), std::move(engine), FileKind::Unknown, method);
  c.source_extents = std::move(extents);
  c.size_estimate = size;
  return c;
}

// Tests steer probing, running and recovering through closures; the other methods give fixed
// answers or the constructor's values. The interface's methods are const, so the counters are
// mutable to record calls all the same.
class ScriptedEngine : public engine::RecoveryEngine {
 public:
  using RunFn = std::function<Result<ScanSummary>(const CancelFlag&, const CandidateSink&)>;

  ScriptedEngine(std::string id, RunFn run, bool available = true, EngineTrack track = EngineTrack::C)
      : id_(std::move(id)), run_(std::move(run)), available_(available), track_(track) {}

  std::string_view id() const override { return id_; }
  std::string version() const override { return "test"; }
  EngineTrack track() const override { return track_; }
  engine::EngineCapabilities capabilities() const override { return {}; }
  // The count goes up before the hook is tried, so a probe scripted to fail is counted too. With
  // no hook the report says supported and keeps its other fields at their defaults.
  Result<engine::ProbeReport> probe(const BlockSource&, const ScanOptions&, const CancelFlag&) const override {
    ++probes;
    if (probe_fn) return probe_fn();
    engine::ProbeReport r;
    r.supported = true;
    return r;
  }
  // The script gets only the cancel flag and the sink; source, options and progress are dropped.
  // It must hold a callable, since calling an empty std::function throws.
  Result<ScanSummary> run(const BlockSource&, const ScanOptions&, ProgressSink&, const CancelFlag& cancel,
                          const CandidateSink& sink) const override {
    ++runs;
    return run_(cancel, sink);
  }
  Result<uint64_t> extract(const BlockSource&, const RecoveryCandidate&, engine::ByteWriter&,
                           const CancelFlag&) const override {
    return fail(ErrorKind::NotSupported, "test");
  }
  Result<engine::RecoverCopy> recover(const BlockSource& source, const RecoveryCandidate& c, engine::ByteWriter& out,
                                      const CancelFlag& cancel) const override {
    if (recover_fn) return recover_fn(source, c, out, cancel);
    return fail(ErrorKind::NotSupported, "test");
  }
  Status validate() const override { return fail(ErrorKind::NotSupported, "test"); }
  EngineDescriptor describe() const override {
    ++describes;
    EngineDescriptor d;
    d.engine_id = id_;
    d.available = available_;
    d.track = track_;
    return d;
  }

  // Both hooks may stay empty: probing then succeeds and recovering fails with NotSupported.
  std::function<Result<engine::ProbeReport>()> probe_fn;
  std::function<Result<engine::RecoverCopy>(const BlockSource&, const RecoveryCandidate&, engine::ByteWriter&,
                                            const CancelFlag&)>
      recover_fn;
  mutable int probes = 0;
  mutable int runs = 0;
  mutable int describes = 0;

 private:
  std::string id_;
  RunFn run_;
  bool available_;
  EngineTrack track_;
};

inline ScanSummary summary_of(std::string id, uint64_t found = 0) {
  ScanSummary s;
  s.engine_id = std::move(id);
  s.candidates_found = found;
  return s;
}

}  // namespace vl::test
