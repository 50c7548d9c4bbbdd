// Safe output names: any name read from a damaged file system or another program's output
// becomes a valid, bounded file name inside the chosen folder, and output files are created
// exclusively, numbered when the name is taken.
#pragma once

#include <cstddef>
#include <string>

#include "domain/error.h"
#include "platform/unique_fd.h"

namespace vl::safety {

inline constexpr size_t kMaxNameChars = 180;
inline constexpr size_t kMaxNameUtf16Units = 240;
// Linux file names are at most 255 bytes; a name keeps room for the longest collision
// suffix, " (9999)".
inline constexpr size_t kMaxNameBytes = 255;
inline constexpr size_t kCollisionSuffixRoom = 7;
inline constexpr size_t kMaxKeptExtensionChars = 16;
inline constexpr size_t kMaxRelativeDepth = 32;
inline constexpr unsigned kMaxCollisionNumber = 9999;
inline constexpr const char* kFallbackName = "recovered.bin";

std::string sanitize_file_name(const std::string& name);

// One or more sanitized components joined by '/'; never absolute, never with "." or "..".
std::string safe_relative_path(const std::string& original);

struct CreatedFile {
  std::string path;
  platform::UniqueFd file;  // new, empty, open for writing
};

// Creates destination/safe_relative_path(wanted) exclusively (its folders too), numbering the
// name "stem (n).ext" while it is taken. Folders below the destination are never followed
// through symbolic links. Failures are DestinationInvalid.
Result<CreatedFile> safe_output_path(const std::string& destination, const std::string& wanted);

}  // namespace vl::safety
