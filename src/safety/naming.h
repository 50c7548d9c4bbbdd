// Safe output names: any name read from a damaged file system or another program's output
// becomes a valid, bounded file name inside the chosen folder, and output files are created
// exclusively, numbered when the name is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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
[[nodiscard]] Result<CreatedFile> safe_output_path(const std::string& destination, const std::string& wanted);

// Outputs are written under a hidden temporary name beside their final place and named only
// once complete, so that an interrupted run never leaves a truncated file under a real name.
// Leftovers of such a run carry this prefix.
inline constexpr std::string_view kPartialOutputPrefix = ".vellarn-partial-";
// The most entries remove_partial_leftovers looks at.
inline constexpr uint64_t kMaxLeftoverScanEntries = 1'000'000;

struct PartialOutput {
  std::string path;  // the temporary file; the final path once committed
  platform::UniqueFd file;  // new, empty, open for writing
  platform::UniqueFd folder;
  std::string folder_path;
  std::string temp_name;
  std::string name;  // the sanitized final name wanted
};

bool is_partial_output_name(std::string_view name);
// A hidden partial name of this process for a file or folder: kPartialOutputPrefix, the process
// id, a counter, and ext.
std::string new_partial_name(std::string_view ext);
// name itself for n = 0, else "stem (n).ext".
std::string numbered_name(const std::string& name, unsigned n);

// Creates the folders of safe_relative_path(wanted) as safe_output_path does, and in the
// innermost one a new hidden temporary file (exclusive, never through a link).
[[nodiscard]] Result<PartialOutput> create_partial_output(const std::string& destination, const std::string& wanted,
                                                          uint32_t mode = 0666);
// Gives the complete temporary file its final name, "stem (n).ext" while the name is taken;
// an existing file is never replaced. With sync_folder the new name is flushed to the device.
// Returns the final path.
[[nodiscard]] Result<std::string> commit_partial_output(PartialOutput& partial, bool sync_folder);
// Closes and removes the temporary file.
void discard_partial_output(PartialOutput& partial);
// Where remove_partial_leftovers looks: the whole tree below a run's destination, or only the
// folder itself, where documents and the program's own files are written among other files.
enum class LeftoverScope : uint8_t { Tree, Folder };
// Removes the partial files and folders that an interrupted run left below destination
// (symbolic links are not followed); returns how many. A partial of this process or of any
// other live one (by the process id in its name) is not a leftover.
uint64_t remove_partial_leftovers(const std::string& destination, LeftoverScope scope = LeftoverScope::Tree);

}  // namespace vl::safety
