// ISO base media (MP4/MOV) boxes: the child-box reader and the tolerant walk of a file's top
// level that turns unknown bytes into gaps and a tail and finds a movie box hidden behind a
// damaged media data box.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "domain/error.h"
#include "formats/common.h"

namespace vl::formats::media {

using FourCC = std::array<uint8_t, 4>;

inline constexpr FourCC fourcc(const char (&t)[5]) {
  return FourCC{static_cast<uint8_t>(t[0]), static_cast<uint8_t>(t[1]), static_cast<uint8_t>(t[2]),
                static_cast<uint8_t>(t[3])};
}

// Boxes read from one child list at most.
inline constexpr size_t kMaxChildBoxes = 100'000;
// "moov" occurrences a backward search examines at most.
inline constexpr size_t kMaxMoovCandidates = 64;
// Children a movie-box test looks at: a real movie box has its mvhd and a trak among its
// first few children, and the test runs at every "moov" candidate of a damaged file.
inline constexpr size_t kMaxMoovTestChildren = 64;
// The largest non-media box the resynchronisation accepts (64 MiB).
inline constexpr uint64_t kMaxResyncBoxBytes = 0x4000000;

struct Mp4Box {
  uint64_t start = 0;
  uint64_t payload_start = 0;
  uint64_t end = 0;
  FourCC fourcc{};
  bool truncated = false;
};

struct TopLevelBox {
  uint64_t start = 0;
  uint64_t header_len = 8;
  uint64_t end = 0;
  FourCC fourcc{};
  bool truncated = false;
  bool end_at_moov = false;
};

struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct Mp4Layout {
  std::optional<ByteRange> tail;
  std::vector<TopLevelBox> boxes;
  std::vector<ByteRange> gaps;
};

bool is_valid_box_type(const FourCC& type);
FourCC fourcc_at(Bytes data, uint64_t at);  // the caller checks at + 4 <= size
std::vector<Mp4Box> read_child_boxes(Bytes data, uint64_t start, uint64_t end, size_t max_boxes = kMaxChildBoxes);
// The first child of the given type, or nothing.
std::optional<Mp4Box> first_child(const std::vector<Mp4Box>& children, const FourCC& type);
bool looks_like_moov(Bytes data, uint64_t start, uint64_t end);
std::optional<uint64_t> find_moov_backwards(Bytes data, uint64_t from, uint64_t to);
[[nodiscard]]
Status walk_top_level_boxes(Bytes data, uint64_t start, uint64_t end, Mp4Layout& layout, const CancelFlag& cancel);
[[nodiscard]] Result<Mp4Layout> build_mp4_layout(Bytes data, const CancelFlag& cancel);

uint64_t sum_range_lengths(const std::vector<ByteRange>& ranges);

}  // namespace vl::formats::media
