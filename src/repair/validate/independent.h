// The structure check that copy-out and the carving engine run over recovered bytes:
// the repair layer's format validators behind the engine's StructureValidator interface.
#pragma once

#include "engine/engine.h"

namespace vl::repair {

// Holds no state; forwards every call to validate_structure.
engine::StructureValidatorPtr run_independent_validator();

}  // namespace vl::repair
