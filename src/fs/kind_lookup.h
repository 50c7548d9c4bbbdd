// The kind of a file name's extension, for the drivers.
//
// Stand-in until the domain model's kind_from_extension lands: the text after the last
// full stop, ASCII letters lower-cased, looked up in the recognised extensions of the kind
// table; unknown when there is none or nothing matches.
#pragma once

#include <string_view>

#include "domain/file_kind.h"

namespace vl::fs {

FileKind kind_from_file_name(std::string_view name);

}  // namespace vl::fs
