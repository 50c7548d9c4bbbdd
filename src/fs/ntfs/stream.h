// Attribute data streams: the summary of a record's $DATA pieces, run lists as extents on
// the source, the stream map that reads any byte range of a stream, and bitmap tests.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "domain/block_source.h"
#include "domain/records.h"
#include "fs/ntfs/record.h"

namespace vl::fs::ntfs {

enum class DataStreamKind : uint8_t { NoData, Resident, Unusable, NonResident };

struct DataStream {
  DataStreamKind kind = DataStreamKind::NoData;
  std::vector<uint8_t> bytes;  // Resident
  std::vector<DataRun> runs;   // NonResident
  uint64_t data_size = 0;
  uint64_t valid_size = 0;
  uint16_t flags = 0;
  bool discontinuous = false;
  uint8_t compression_unit = 0;
};

struct ExtentList {
  std::vector<Extent> extents;
  bool incomplete = false;
};

struct StreamMapEntry {
  uint64_t stream_offset = 0;
  uint64_t source_offset = 0;
  uint64_t length = 0;
  bool sparse = false;
};

struct StreamMap {
  std::vector<StreamMapEntry> entries;
  uint64_t total = 0;

  // The entry holding stream position pos, or nullptr.
  const StreamMapEntry* find(uint64_t pos) const;
};

DataStream summarize_data_attributes(const std::vector<AttributeValue>& values);

ExtentList runs_to_extents(uint64_t partition_offset, uint32_t cluster_size, const std::vector<DataRun>& runs,
                           uint64_t wanted_length, uint64_t valid_length);

std::vector<Extent> allocated_run_extents(const std::vector<DataRun>& runs, uint32_t cluster_size,
                                          uint64_t partition_offset);

StreamMap build_stream_map(const std::vector<Extent>& extents);

// Fills out with out.size() bytes of the stream from stream_offset.
[[nodiscard]]
Status read_stream_range(const StreamMap& map, const BlockSource& source, uint64_t stream_offset,
                         std::span<uint8_t> out);

// True when any bit of [first_bit, first_bit + bit_count) is set (LSB first). The caller
// keeps the range inside bitmap.
bool bitmap_range_any_set(std::span<const uint8_t> bitmap, uint64_t first_bit, uint64_t bit_count);

}  // namespace vl::fs::ntfs
