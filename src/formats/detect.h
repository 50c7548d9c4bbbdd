// The kind of a file held in memory, for repair: by content first, ZIP and compound-file
// containers told apart by their member and stream names, the name's extension last.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/file_kind.h"

namespace vl::formats {

inline constexpr size_t kMaxDetectMemberNames = 64;
inline constexpr size_t kMaxClassifyMemberNames = 4'096;
inline constexpr size_t kTextWindow = 4'096;
inline constexpr size_t kMailHeadWindow = 8'192;
inline constexpr size_t kMinTextBytes = 16;

// The kind by content alone; never a compound-file document kind nor txt.
FileKind detect_file_type(std::span<const uint8_t> bytes);
// The content kind, refined or stood in for by the path's extension, or txt for plain text.
FileKind detect_type_with_extension(std::span<const uint8_t> bytes, std::optional<std::string_view> path);
// The kind under which a file is inspected, repaired and validated.
FileKind classify_container(std::span<const uint8_t> bytes, std::optional<std::string_view> path);
// zip and the ZIP-based documents (docx, xlsx, pptx, odf, hwpx, epub).
bool is_zip_family(FileKind kind);
// docx/xlsx/pptx/hwpx/epub/odf from ZIP member names, or nothing.
std::optional<FileKind> kind_from_member_names(std::span<const std::string_view> names);

}  // namespace vl::formats
