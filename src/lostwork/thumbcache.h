// The pictures kept in Windows Explorer's thumbnail-cache databases (thumbcache_*.db). The
// database's own index is not trusted: each file is scanned for "CMMM" entry headers and each
// entry for an embedded JPEG, PNG or BMP. Layout as read (little-endian):
//   file:  "CMMM" at 0, then entries found by their signature
//   entry: 0 "CMMM" | 4 u32 size incl. header (32 .. 32 MiB) | 8 u64 hash | 16 .. size: data;
//          the picture is looked for in entry bytes 24 .. 4,120
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "domain/error.h"
#include "domain/file_kind.h"
#include "domain/json/writer.h"
#include "lostwork/files.h"

namespace vl::lostwork {

inline constexpr size_t kMaxThumbcacheDatabases = 64;
inline constexpr uint64_t kMaxThumbcacheEntriesPerDb = 200'000;
inline constexpr uint64_t kMinThumbEntrySize = 32;
inline constexpr uint64_t kMaxThumbEntrySize = 33'554'432;
inline constexpr size_t kThumbScanBlock = 1'048'576;
inline constexpr size_t kThumbPayloadWindowStart = 24;
inline constexpr size_t kThumbPayloadWindowEnd = 4'120;
inline constexpr uint64_t kMinListedThumbBytes = 65;
inline constexpr uint32_t kMaxBmpEdge = 99'999;
// Profiles looked at under a volume's Users folder, in name order.
inline constexpr size_t kMaxThumbcacheProfiles = 256;

struct ThumbnailPayload {
  FileKind file_type = FileKind::Unknown;
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  uint64_t length = 0;
};

struct ThumbnailEntry {
  std::string id;
  std::string db_path;
  std::string db_name;
  uint64_t offset = 0;
  uint64_t data_offset = 0;
  uint64_t data_len = 0;
  FileKind file_type = FileKind::Unknown;
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  std::string cache_hash;

  friend bool operator==(const ThumbnailEntry&, const ThumbnailEntry&) = default;
};

struct ThumbnailListing {
  std::vector<ThumbnailEntry> thumbnails;
  std::vector<std::pair<std::string, uint64_t>> databases;
  std::vector<std::pair<std::string, std::string>> skipped;
  bool truncated = false;
};

using Deadline = std::chrono::steady_clock::time_point;

std::vector<std::string> find_thumbcache_dbs(const std::vector<FolderEntry>& folder);
std::optional<size_t> find_thumbnail_payload(std::span<const uint8_t> entry);
std::optional<ThumbnailPayload> probe_thumbnail_payload(std::span<const uint8_t> bytes);

[[nodiscard]]
Status read_thumbcache_file(const std::string& path, const CancelFlag& cancel, Deadline deadline,
                            ThumbnailListing& listing);
// Never fails: problems become skipped pairs or set truncated.
ThumbnailListing list_thumbcache(const std::string& folder, const CancelFlag& cancel,
                                 std::chrono::steady_clock::duration budget);
// The same over several cache folders (every user of every mounted volume), one deadline for
// all; the thumbnails sorted once over the whole.
ThumbnailListing list_thumbcache_folders(const std::vector<std::string>& folders, const CancelFlag& cancel,
                                         std::chrono::steady_clock::duration budget);
// The cache folders a named folder stands for: the folder itself, and the Explorer cache folder
// (AppData/Local/Microsoft/Windows/Explorer) of the profile it is, or of every profile under
// its Users folder when it is a volume or system root. Links are not followed below it.
std::vector<std::string> thumbcache_folders_below(const std::string& folder);
// Reads the listed picture back; fails when it is no longer the listed kind.
[[nodiscard]] Result<std::vector<uint8_t>> extract_thumbnail(const ThumbnailEntry& entry);

void write_thumbnail_entry(json::Writer& w, const ThumbnailEntry& entry);
void write_thumbnail_listing(json::Writer& w, const ThumbnailListing& listing);

}  // namespace vl::lostwork
