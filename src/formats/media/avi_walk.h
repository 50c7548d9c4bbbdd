// The tolerant walk of a RIFF "AVI " form that the AVI check and repair share: the header
// list's streams, the movie list's media chunks (resynchronising over damage), the index and
// the other top-level lists.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "domain/error.h"
#include "formats/common.h"

namespace vl::formats::media {

struct AviStream {
  uint64_t strh_offset = 0;
  std::array<uint8_t, 4> type{};
  std::array<uint8_t, 4> codec{};
  uint32_t sample_size = 0;
};

struct AviMediaChunk {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t stream = 0;
};

struct AviLayout {
  std::optional<std::pair<uint64_t, uint64_t>> header_list;  // (offset, end)
  std::optional<uint64_t> main_header;
  std::optional<std::pair<uint64_t, uint64_t>> movie_list;  // (offset, offset of the "movi" code)
  std::optional<std::pair<uint64_t, uint64_t>> index;       // (offset, end)
  std::vector<AviStream> streams;
  // The media chunks and the other top-level lists are counted, not recorded (a file of empty
  // chunks holds one every 8 bytes): for_each_avi_chunk walks them again.
  uint64_t media_chunks = 0;
  std::optional<AviMediaChunk> first_chunk;
  uint64_t other_lists = 0;
  uint64_t garbage_in_movie = 0;
  uint64_t trailing_garbage = 0;
  bool opendml = false;
  bool movie_size_wrong = false;
  bool truncated = false;
  bool index_consistent = false;
  bool riff_size_ok = false;
};

// The stream number of a media chunk id ("00dc", "01wb" ...), or nothing.
std::optional<uint32_t> parse_stream_chunk_id(Bytes id);
// The layout, or nothing when the input is not an AVI file.
[[nodiscard]] Result<std::optional<AviLayout>> walk_avi_chunks(Bytes bytes, const CancelFlag& cancel);
// The same walk, calling `media` with each media chunk and `list` with each other top-level
// list (offset, end), in file order.
struct AviChunkVisitor {
  std::function<void(const AviMediaChunk&)> media;
  std::function<void(uint64_t offset, uint64_t end)> list;
};
[[nodiscard]] Status for_each_avi_chunk(Bytes bytes, const CancelFlag& cancel, const AviChunkVisitor& visit);

}  // namespace vl::formats::media
