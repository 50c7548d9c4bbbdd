// Directory index blocks ($I30 INDX): every $FILE_NAME key of a directory in a block, in
// its live part or its slack, found by scanning the block rather than walking its entries.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fs/ntfs/format_error.h"

namespace vl::fs::ntfs {

inline constexpr size_t kMaxKeysPerIndexBlock = 1024;

struct I30Entry {
  bool has_reference = false;
  uint64_t file_reference = 0;
  std::optional<int64_t> created;
  std::optional<int64_t> modified;
  std::string name;
  uint64_t offset = 0;
  uint64_t parent_reference = 0;
  uint64_t data_size = 0;
  bool is_directory = false;
  bool in_slack = false;
  uint8_t name_space = 0;
};

// Fixes the block up in place and returns its keys in position order.
[[nodiscard]]
NtfsResult<std::vector<I30Entry>> read_i30_index(std::span<uint8_t> block, uint64_t directory_record,
                                                 uint64_t record_limit);

}  // namespace vl::fs::ntfs
