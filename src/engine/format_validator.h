// The structure check that copy-out and the carving engine run over recovered bytes: the
// format validators behind the engine's StructureValidator interface.
#pragma once

#include "engine/engine.h"

namespace vl::engine {

// Holds no state; forwards every call to validate_structure.
StructureValidatorPtr make_format_validator();

}  // namespace vl::engine
