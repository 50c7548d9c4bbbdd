// The engine registry: the engines of the process, in run order, with the validator and
// the media probe that copy-out uses. Built once, then only read.
#pragma once

#include <memory>
#include <vector>

#include "engine/engine.h"
#include "engine/verdict_memo.h"

namespace vl::engine {

struct EngineRegistry {
  std::vector<EnginePtr> native_engines;   // native.meta, native.carve
  std::vector<EnginePtr> adapter_engines;  // adapter.photorec, adapter.winfr
  StructureValidatorPtr validator;
  std::shared_ptr<const MediaProbe> media_probe;  // optional
  // The validator's verdicts the engines' scans already gave (optional).
  std::shared_ptr<VerdictMemo> verdicts = nullptr;
};

using EngineRegistryPtr = std::shared_ptr<const EngineRegistry>;

// The registry's own entry: engine id "hybrid", track B, and one detail text
// "<engine id>=true|false" per engine (natives, then adapters).
EngineDescriptor describe_engine_registry(const EngineRegistry& registry);

// The engine whose extract or recover can produce the candidate's bytes, or none.
EnginePtr find_engine_for_candidate(const EngineRegistry& registry, const RecoveryCandidate& candidate);

// A registry of the two native engines (file-system drivers from the fs registry), the
// given structure validator (the placeholder one when none), no adapters and no media probe.
// The carving engine checks its finds with the same validator and keeps the verdicts that
// accept them, for the copies' read-backs.
EngineRegistry build_native_registry(StructureValidatorPtr validator = nullptr);

}  // namespace vl::engine
