// The Recycle Bin of one Windows volume, read from its own files: each deleted item is an index
// file ($I...) holding the original path, size and deletion time, and its data ($R..., a file or
// a folder) under the same suffix, in a per-user folder of $Recycle.Bin. Only reads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "domain/error.h"
#include "domain/for_each.h"
#include "domain/json/writer.h"
#include "lostwork/files.h"

namespace vl::lostwork {

inline constexpr size_t kMaxRecycleEntries = 200'000;
inline constexpr size_t kMaxRecycleInfoBytes = 71'680;  // covers 28 + 2 x 32,768
inline constexpr uint32_t kMaxRecyclePathUnits = 32'768;
inline constexpr size_t kRecycleV1PathBytes = 520;
// Version-1 records one byte short of the format (seen on localized Vista): the size field is
// cut to 7 bytes, so the deletion time and the path start one byte earlier and the size is lost.
inline constexpr size_t kRecycleV1ShortRecordBytes = 543;

struct RecycleInfo {
  uint64_t format_version = 0;
  std::optional<uint64_t> original_size;  // none when the record does not hold it
  std::optional<int64_t> deleted_at;  // Unix seconds
  std::string original_path;

  friend bool operator==(const RecycleInfo&, const RecycleInfo&) = default;
};

struct RecycleEntry {
  std::string original_path;
  std::optional<int64_t> deleted_at;
  std::optional<uint64_t> size;  // none when the index record does not hold it
  std::optional<std::string> data_path;
  bool is_directory = false;
  std::string info_path;
  std::string owner_sid;
  uint64_t format_version = 0;

  friend bool operator==(const RecycleEntry&, const RecycleEntry&) = default;
};

using SkippedPlace = std::pair<std::string, std::string>;  // (path, reason)

struct RecycleBinListing {
  std::vector<RecycleEntry> entries;
  std::vector<SkippedPlace> skipped;
};

// The path field of an index file: UTF-16LE up to the first NUL unit. An unpaired surrogate
// (NTFS allows one in a name) becomes U+FFFD, so that the item can still be seen and restored.
[[nodiscard]] Result<std::string> decode_recycle_path(std::span<const uint8_t> field);
[[nodiscard]] Result<RecycleInfo> parse_recycle_info(std::span<const uint8_t> bytes);

// A FILETIME as Unix seconds, when it lies in [1980-01-01, 2200-01-01).
std::optional<int64_t> recycle_time_from_filetime(uint64_t filetime);

// Entries named $recycle.bin in any letter case, in listing order.
std::vector<std::string> find_recycle_roots(const std::vector<FolderEntry>& volume_root);

// Fails only when the volume root itself cannot be listed. for_each, when given, reads the
// index files (the same listing either way).
[[nodiscard]] Result<RecycleBinListing> list_recycle_bin(const std::string& volume_root, const ForEachIndex& for_each = {});

// {"entries": [...], "skipped": [[path, reason], ...]}
void write_recycle_entry(json::Writer& w, const RecycleEntry& entry);
void write_recycle_listing(json::Writer& w, const RecycleBinListing& listing);
// The same text as write_recycle_listing writes (compact), the entries written in parts by
// for_each when given, each part on its own thread.
std::string recycle_listing_text(const RecycleBinListing& listing, const ForEachIndex& for_each = {});
void write_skipped_pairs(json::Writer& w, const std::vector<SkippedPlace>& skipped);

}  // namespace vl::lostwork
