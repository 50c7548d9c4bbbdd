// The kind named by a resolver's evidence tags ("kind:ole2:doc" and the like).
// A private stand-in until the domain model's kind_from_tags is available.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/file_kind.h"

namespace vl::carving::detail {

std::optional<FileKind> kind_from_tags(const std::vector<std::string>& tags);

}  // namespace vl::carving::detail
