// A tolerant reader of compound files (the structured-storage container of DOC, XLS, PPT,
// MSG and HWP 5 documents): allocation tables and a flat directory rebuilt as far as the
// damage allows, streams read by name. Broken chains continue with the next physical sector,
// loops are cut, every count is bounded; damage is a flag, never an error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vl::formats::cfb {

using Bytes = std::span<const uint8_t>;

inline constexpr uint32_t kFreeSect = 0xFFFFFFFF;
inline constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
inline constexpr uint32_t kMaxRegSect = 0xFFFFFFFD;
inline constexpr uint64_t kMaxStreamBytes = 67'108'864;
inline constexpr size_t kMaxDirectoryEntries = 100'000;
inline constexpr uint64_t kMaxMiniCutoff = 4'096;
inline constexpr size_t kHeaderDifatEntries = 109;
inline constexpr size_t kDirEntrySize = 128;
inline constexpr size_t kMiniSectorSize = 64;

inline constexpr uint8_t kTypeStorage = 1;
inline constexpr uint8_t kTypeStream = 2;
inline constexpr uint8_t kTypeRoot = 5;

struct CfbDirEntry {
  std::string name;
  uint64_t stream_size = 0;
  uint32_t starting_sector = 0;
  uint8_t object_type = 0;
};

struct CompoundFile {
  std::vector<uint32_t> fat;
  std::vector<uint32_t> mini_fat;
  std::vector<CfbDirEntry> entries;
  std::vector<uint8_t> mini_stream;
  Bytes file;  // the bytes it was opened on; the caller keeps them alive
  uint64_t sector_size = 512;
  uint64_t sector_count = 0;
  uint64_t mini_cutoff = 4'096;
  bool damaged = false;
};

struct CfbStream {
  std::vector<uint8_t> bytes;
  bool truncated = false;
};

struct SectorChain {
  std::vector<uint32_t> sectors;
  bool irregular = false;
};

// Nothing when the bytes are not a compound file.
std::optional<CompoundFile> open_compound_file(Bytes file);
SectorChain follow_sector_chain(uint64_t bound, std::span<const uint32_t> table, uint32_t start, uint64_t max_length,
                                bool fallback);
// `max_bytes` bounds the copy; document salvage, which must read a long document to its end,
// passes its own input limit.
CfbStream read_regular_stream(const CompoundFile& cf, uint32_t start, uint64_t size,
                              uint64_t max_bytes = kMaxStreamBytes);
// The first stream entry of that name (ASCII letters compared without case).
std::optional<CfbStream> read_stream_by_name(const CompoundFile& cf, std::string_view name,
                                            uint64_t max_bytes = kMaxStreamBytes);
bool has_hwp_header_stream(std::span<const CfbDirEntry> entries);

}  // namespace vl::formats::cfb
