#include "engine/registry.h"
#include "domain/version.h"

#include <algorithm>

#include "engine/native/carve.h"
#include "engine/native/meta.h"

namespace vl::engine {

EngineDescriptor describe_engine_registry(const EngineRegistry& registry) {
  EngineDescriptor d;
  d.engine_id = std::string(kHybridEngineId);
  d.version = std::string(vl::kVersion);
  d.license = std::string(kProjectLicense);
  d.available = true;
  d.track = EngineTrack::B;
  auto add = [&](const std::vector<EnginePtr>& engines) {
    for (const auto& e : engines) {
      // Each member as its id and version; whether it can run is its own descriptor's to say.
      d.detail.push_back(std::string(e->id()) + "=" + e->describe().version);
    }
  };
  add(registry.native_engines);
  add(registry.adapter_engines);
  return d;
}

EnginePtr find_engine_for_candidate(const EngineRegistry& registry, const RecoveryCandidate& candidate) {
  std::vector<std::string_view> names;
  names.reserve(candidate.sources.size() + 1);
  names.push_back(candidate.engine_id);
  for (const auto& s : candidate.sources) names.push_back(s.engine_id);
  auto named = [&](std::string_view id) { return std::find(names.begin(), names.end(), id) != names.end(); };

  // A candidate an adapter produced is its staged file: the extents it carries are evidence
  // of where the file lay (PhotoRec may have reassembled a fragmented file), not a recipe
  // for reading it from the source.
  if (candidate.staged_path) {
    for (const auto& a : registry.adapter_engines) {
      if (a->id() == candidate.engine_id) return a;
    }
  }
  const bool has_data = candidate.inline_data.has_value() || !candidate.source_extents.empty();
  if (has_data && !registry.native_engines.empty()) {
    for (const auto& e : registry.native_engines) {
      if (named(e->id())) return e;
    }
    return registry.native_engines.front();
  }
  if (candidate.staged_path) {
    for (std::string_view name : names) {
      for (const auto& a : registry.adapter_engines) {
        if (a->id() == name) return a;
      }
    }
  }
  return nullptr;
}

EngineRegistry build_native_registry(StructureValidatorPtr validator) {
  EngineRegistry r;
  r.validator = validator ? std::move(validator) : make_default_validator();
  r.native_engines.push_back(native::make_meta_engine());
  r.verdicts = std::make_shared<VerdictMemo>(r.validator);
  r.native_engines.push_back(native::make_carve_engine(std::nullopt, r.validator, r.verdicts));
  return r;
}

}  // namespace vl::engine
