// The marker walks that every JPEG operation starts with: the whole segment structure from
// SOI to EOI, the header segments up to the first scan, and cutting a self-contained JPEG out
// of a buffer with garbage around it. Pure functions of the bytes; only the cut copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/error.h"
#include "formats/common.h"

namespace vl::formats {

// The most segments collect_header_segments records, the SOS included.
inline constexpr size_t kMaxHeaderSegments = 4096;

struct JpegWalkError {
  uint64_t offset = 0;
  std::string text;  // "missing SOI", "expected marker", "unexpected marker", ...

  friend bool operator==(const JpegWalkError&, const JpegWalkError&) = default;
};

// How a walk over the marker segments ended. Exactly one ending holds: EOI reached
// (eoi_end set), a structural error (error set), or out of data (truncated).
struct JpegSegmentWalk {
  std::optional<uint64_t> eoi_end;  // just past the D9 of the EOI
  uint64_t scan_count = 0;          // SOS segments passed after a frame header
  std::optional<JpegWalkError> error;
  uint16_t width = 0;   // of the last frame header read
  uint16_t height = 0;
  bool sof_seen = false;
  bool truncated = false;
};

struct JpegSegment {
  uint64_t start = 0;  // the 0xFF that opens the segment
  uint64_t end = 0;    // just past its payload
  uint8_t marker = 0;

  friend bool operator==(const JpegSegment&, const JpegSegment&) = default;
};

struct JpegHeaderSegments {
  std::vector<JpegSegment> segments;  // file order, ending with the first SOS
  uint64_t scan_data_start = 0;       // the end of that SOS segment
};

// Frame headers: C0 to CF except DHT (C4), JPG (C8) and DAC (CC).
constexpr bool is_jpeg_frame_marker(uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Walks from the SOI at `start` to the EOI, passing over each scan's entropy-coded data.
// Fails only when cancelled.
[[nodiscard]] Result<JpegSegmentWalk> parse_jpeg_segments(Bytes bytes, uint64_t start, const CancelFlag& cancel);

// The header segments from the SOI at `start` up to and including the first SOS; nothing
// when the header is damaged, reaches EOI first or holds more than kMaxHeaderSegments.
std::optional<JpegHeaderSegments> collect_header_segments(Bytes bytes, uint64_t start);

// A JPEG that begins with FF D8 and ends with FF D9, cut from the first FF D8 FF in bytes:
// up to its EOI, or up to where its structure ends with an EOI appended. Nothing when there
// is no start, no scan, or the walk was cancelled.
std::optional<std::vector<uint8_t>> extract_jpeg_stream(Bytes bytes, const CancelFlag& cancel);

// Offset of the 0xFF that opens the next marker in entropy-coded data at or after `pos`,
// passing over stuffed bytes (FF 00), restart markers and fill bytes; nothing when the data
// ends first.
std::optional<uint64_t> next_jpeg_marker_in_scan(Bytes bytes, uint64_t pos);

}  // namespace vl::formats
