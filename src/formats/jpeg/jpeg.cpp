/*
 * Walks JPEG markers by offset alone, without decoding image data. parse_jpeg_segments runs from
 * SOI towards EOI and leaves each scan's entropy-coded bytes to skip_entropy_data, which moves the
 * shared position on to the next marker. extract_jpeg_stream finds a start, runs that walk and
 * chooses its cut by how the walk ended. collect_header_segments has a stricter loop of its own,
 * which returns nothing at the first flaw.
 */
#include "formats/jpeg/jpeg.h"

#include <cstring>

#include "domain/byte_match.h"
#include "domain/bytes.h"

namespace vl::formats {

namespace {


bool is_restart_marker(uint8_t c) { return c >= 0xD0 && c <= 0xD7; }

// Passes over entropy-coded data from pos to the 0xFF of the next marker. step() runs once
// per stop on an 0xFF and returns false to give up (cancellation).
enum class ScanStop { Marker, OutOfData, Stopped };

// On OutOfData or Stopped, pos stays where the last search began, not at the end of the data.
template <typename Step>
ScanStop skip_entropy_data(Bytes b, uint64_t& pos, Step&& step) {
  const uint64_t n = b.size();
  while (true) {
    if (!step()) return ScanStop::Stopped;
    if (pos >= n) return ScanStop::OutOfData;
    const void* hit = std::memchr(b.data() + pos, 0xFF, n - pos);
    if (hit == nullptr) return ScanStop::OutOfData;
    const auto at = static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - b.data());
    // A final FF cannot be classed without the byte after it.
    if (at + 1 >= n) return ScanStop::OutOfData;
    const uint8_t next = b[at + 1];
    if (next == 0x00 || is_restart_marker(next)) {
      pos = at + 2;
    } else if (next == 0xFF) {
      // Moves one byte only, since the second FF may open the marker: in FF FF D9 the walk stops
      // at the second FF.
      pos = at + 1;  // the first was a fill byte
    } else {
      pos = at;
      return ScanStop::Marker;
    }
  }
}

bool has_soi(Bytes b, uint64_t start) { return start < b.size() && b.size() - start >= 2 && b[start] == 0xFF && b[start + 1] == 0xD8; }

}  // namespace

std::optional<uint64_t> next_jpeg_marker_in_scan(Bytes bytes, uint64_t pos) {
  if (skip_entropy_data(bytes, pos, [] { return true; }) != ScanStop::Marker) return std::nullopt;
  return pos;
}

Result<JpegSegmentWalk> parse_jpeg_segments(Bytes b, uint64_t start, const CancelFlag& cancel) {
  JpegSegmentWalk walk;
  if (!has_soi(b, start)) {
    walk.error = JpegWalkError{start, "missing SOI"};
    return walk;
  }
  const uint64_t n = b.size();
  uint8_t steps = 0;
  bool cancelled = false;
  // Counts one step; every 256th reads the flag.
  const auto step = [&] {
    // The 8-bit counter wraps to 0 on the 256th step. Scans count through the same lambda, so a
    // long one is cancellable too.
    if (++steps == 0 && cancel.is_cancelled()) cancelled = true;
    return !cancelled;
  };
  const auto stop_error = [&](uint64_t at, const char* text) { walk.error = JpegWalkError{at, text}; };
  uint64_t p = start + 2;
  while (true) {
    if (!step()) return fail(cancelled_error());
    if (p >= n) {
      walk.truncated = true;
      break;
    }
    if (b[p] != 0xFF) {
      stop_error(p, "expected marker");
      break;
    }
    // m ends on the marker code, past any fill bytes, so m - 1 is the FF that opens the marker.
    uint64_t m = p;
    while (m < n && b[m] == 0xFF) ++m;
    if (m >= n) {
      walk.truncated = true;
      break;
    }
    const uint8_t c = b[m];
    // TEM and restart markers carry no length field.
    if (c == 0x01 || is_restart_marker(c)) {
      p = m + 1;
      continue;
    }
    if (c == 0x00 || c == 0xD8) {
      stop_error(m - 1, "unexpected marker");
      break;
    }
    if (c == 0xD9) {
      walk.eoi_end = m + 1;
      break;
    }
    if (n - m < 3) {
      walk.truncated = true;
      break;
    }
    const uint64_t length = be16(b, m + 1);
    if (length < 2) {
      stop_error(m - 1, "segment length < 2");
      break;
    }
    // The length counts its own two bytes but not the marker. With the code at 101 and a length of
    // 16, the segment ends at 118.
    if (n - (m + 1) < length) {
      walk.truncated = true;
      break;
    }
    const uint64_t end = m + 1 + length;
    if (is_jpeg_frame_marker(c)) {
      // Eight bytes cover the length, precision, height, width and component count, so the reads
      // up to m + 7 stay inside the segment.
      if (length < 8) {
        stop_error(m - 1, "SOF too short");
        break;
      }
      walk.height = be16(b, m + 4);
      walk.width = be16(b, m + 6);
      walk.sof_seen = true;
      p = end;
      continue;
    }
    if (c == 0xDA) {
      if (!walk.sof_seen) {
        stop_error(m - 1, "SOS before SOF");
        break;
      }
      walk.scan_count += 1;
      p = end;
      // Leaves p on the FF of the next marker, where the loop resumes; a further scan or table is
      // then read as usual.
      const ScanStop stop = skip_entropy_data(b, p, step);
      if (stop == ScanStop::Stopped) return fail(cancelled_error());
      if (stop == ScanStop::OutOfData) {
        walk.truncated = true;
        break;
      }
      continue;
    }
    p = end;
  }
  return walk;
}

std::optional<JpegHeaderSegments> collect_header_segments(Bytes b, uint64_t start) {
  if (!has_soi(b, start)) return std::nullopt;
  const uint64_t n = b.size();
  JpegHeaderSegments out;
  uint64_t p = start + 2;
  while (true) {
    if (p >= n || b[p] != 0xFF) return std::nullopt;
    uint64_t m = p;
    while (m < n && b[m] == 0xFF) ++m;
    if (m >= n) return std::nullopt;
    const uint8_t c = b[m];
    if (c == 0x01 || is_restart_marker(c)) {
      p = m + 1;
      continue;
    }
    if (c == 0x00 || c == 0xD8 || c == 0xD9) return std::nullopt;
    if (n - m < 3) return std::nullopt;
    const uint64_t length = be16(b, m + 1);
    if (length < 2 || n - (m + 1) < length) return std::nullopt;
    const uint64_t end = m + 1 + length;
    out.segments.push_back(JpegSegment{m - 1, end, c});
    if (c == 0xDA) {
      out.scan_data_start = end;
      return out;
    }
    // Tested after the SOS return, so an SOS may be the last entry allowed, while any other
    // segment in that place fails.
    if (out.segments.size() >= kMaxHeaderSegments) return std::nullopt;
    p = end;
  }
}

std::optional<std::vector<uint8_t>> extract_jpeg_stream(Bytes b, const CancelFlag& cancel) {
  static constexpr uint8_t kStart[] = {0xFF, 0xD8, 0xFF};
  const auto s = find_bytes(b, Bytes(kStart, sizeof kStart), 0);
  if (!s) return std::nullopt;
  const auto walk = parse_jpeg_segments(b, *s, cancel);
  if (!walk || walk->scan_count == 0) return std::nullopt;
  if (walk->eoi_end) return std::vector<uint8_t>(b.begin() + static_cast<ptrdiff_t>(*s), b.begin() + static_cast<ptrdiff_t>(*walk->eoi_end));
  // Without an EOI, the cut falls at the structural error or the end of the buffer. Trailing FF
  // bytes are dropped before the EOI is appended: 12 FF FF becomes 12 FF D9.
  uint64_t e = walk->error ? walk->error->offset : b.size();
  while (e > *s && b[e - 1] == 0xFF) --e;
  std::vector<uint8_t> out;
  out.reserve(e - *s + 2);
  out.assign(b.begin() + static_cast<ptrdiff_t>(*s), b.begin() + static_cast<ptrdiff_t>(e));
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

}  // namespace vl::formats
