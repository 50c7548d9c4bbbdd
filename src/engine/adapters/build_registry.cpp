/*
 * Assembles the process's engine registry by extending the native set with external tools and a
 * media probe.
 */
#include "engine/adapters/build_registry.h"

#include "engine/adapters/ffprobe.h"
#include "engine/adapters/tools.h"
#include "engine/format_validator.h"

namespace vl::engine::adapters {

EngineRegistry build_engine_registry(StructureValidatorPtr validator) {
  EngineRegistry r = build_native_registry(validator ? std::move(validator) : make_format_validator());
  // Tools that were not found are added too, and report themselves as unavailable.
  for (auto& engine : find_external_tools()) r.adapter_engines.push_back(EnginePtr(std::move(engine)));
  r.media_probe = ffprobe_validator_closure(locate_tool(ffprobe_tool_row()));
  return r;
}

}  // namespace vl::engine::adapters
