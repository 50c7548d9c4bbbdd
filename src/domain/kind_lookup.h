// Mapping extensions, names, evidence tags and leading bytes to file kinds, and the
// default name of a recovered file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "domain/file_kind.h"
#include "domain/records.h"

namespace vl {

// The kind of a file name or path by its last extension (ASCII case-insensitive);
// unknown when there is none or it is not one the kind table lists.
FileKind kind_from_extension(std::string_view name);

// The kind whose name equals text after ASCII lower-casing ("JPEG", "SevenZip"); no aliases.
std::optional<FileKind> kind_from_name(std::string_view text);

// The kind of the first tag (in list order) that is one of the evidence tags
// ("kind:ole2:doc", "kind:hwpx", ...); matched exactly.
std::optional<FileKind> kind_from_tags(std::span<const std::string> tags);

// The kind's JSON name.
std::string kind_to_json(FileKind kind);

// The kind of a file by the magic numbers at its start; unknown when nothing matches.
FileKind sniff_file_kind(std::span<const uint8_t> head);

// The original name, else the suggested name, else "recovered_" + the ASCII letters and
// digits of the candidate id + "." + the kind's canonical extension.
std::string recovered_file_name(const RecoveryCandidate& candidate);

}  // namespace vl
