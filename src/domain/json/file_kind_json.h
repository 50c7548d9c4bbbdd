// Reading a FileKind from its JSON name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/file_kind.h"
#include "domain/json/reader.h"

namespace vl::json {

// The kind whose name is exactly `name` (case-sensitive, no aliases).
std::optional<FileKind> file_kind_from_json_name(std::string_view name);
// "unknown variant `name`, expected one of `jpeg`, `png`, ..., `unknown`" (all 71 names).
std::string unknown_file_kind_error(std::string_view name);
// A kind given as a JSON string holding its name.
bool deserialize_file_kind(Reader& r, FileKind& out);
// The `detected_type` member: the name as a string, or {"name": null}.
bool read_file_kind_field(Reader& r, FileKind& out);

}  // namespace vl::json
