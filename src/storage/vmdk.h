// VMware virtual disks, read-only: text descriptors listing flat, sparse and zero
// extents, and monolithic sparse disks. open_vmdk is declared in storage/formats.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "storage/formats.h"

namespace vl::storage {

// A descriptor file is read whole: at most this many bytes (a disk split into 2 GiB extents
// of the format's largest size lists some 31,000 of them in well under 16 MiB).
inline constexpr uint64_t kVmdkMaxDescriptorBytes = 16 * 1024 * 1024;
// Extent files are opened when read, a few at a time; at most this many extent lines are
// accepted.
inline constexpr size_t kVmdkMaxExtents = 32768;
// At most this many extent files of one disk are open at once.
inline constexpr size_t kVmdkMaxOpenExtentFiles = 64;

struct VmdkExtentLine {
  std::string type;  // ASCII upper case
  std::optional<std::string> file_name;
  uint64_t size = 0;    // sectors
  uint64_t offset = 0;  // sectors
};

// Opens the extents a descriptor lists, each beside the descriptor in `folder`; sparse extents
// decode ahead on tasks of `executor`.
[[nodiscard]]
Result<std::unique_ptr<BlockSource>> parse_vmdk_descriptor(std::string_view text, const std::string& folder,
                                                           platform::Executor& executor);

// A monolithic sparse disk: one sparse extent over the whole file.
[[nodiscard]] Result<std::unique_ptr<BlockSource>> open_vmdk_sparse_disk(std::unique_ptr<BlockSource> file,
                                                                       platform::Executor& executor);

// Accepts only plain file names in the descriptor's own folder (no separators, drive
// colons, control characters or Windows device names).
[[nodiscard]] Result<std::string> check_vmdk_extent_path(std::string_view name);

}  // namespace vl::storage
