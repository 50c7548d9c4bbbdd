#pragma once

// The classifier's label vocabulary as the rest of the system reads it.

#include <string_view>

#include "domain/file_kind.h"

namespace vl::engine::classifier {

// The kind a label names; Unknown for every label outside the table (compared byte for
// byte, case-sensitively; the empty label included).
// The label of what the model knows as none of its kinds (programs, fonts, random bytes).
inline constexpr std::string_view kNoKindLabel = "other";

FileKind kind_from_model_label(std::string_view label);

// True when the label names text or source code.
bool is_text_model_label(std::string_view label);

}  // namespace vl::engine::classifier
