// The engine set of the process, built once at start-up.
#pragma once

#include "engine/registry.h"

namespace vl::engine::adapters {

// native.meta (ntfs, exfat, fat, ext, hfsplus, optical) and native.carve, then the two
// adapters found by tool discovery, the given validator (the format validators when null), and
// the media probe bound to the ffprobe found now.
EngineRegistry build_engine_registry(StructureValidatorPtr validator = nullptr);

}  // namespace vl::engine::adapters
