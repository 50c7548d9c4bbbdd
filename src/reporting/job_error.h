// The kind of error a job ended with, for the reports that show its code.
#pragma once

#include <optional>
#include <string_view>

#include "domain/error.h"

namespace vl::reporting {

// The kind whose code or name begins `text`, followed by a colon: what a job that kept only the
// text of its error tells of its kind.
inline std::optional<ErrorKind> error_kind_named_at_start(std::string_view text) {
  for (size_t k = 0; k < kErrorKindCount; ++k) {
    const auto kind = static_cast<ErrorKind>(k);
    for (std::string_view label : {error_kind_code(kind), error_kind_name(kind)}) {
      if (text.size() > label.size() && text.starts_with(label) && text[label.size()] == ':') return kind;
    }
  }
  return std::nullopt;
}

}  // namespace vl::reporting
