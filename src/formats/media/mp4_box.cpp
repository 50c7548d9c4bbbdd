/*
 * Splits a media file, even a damaged one, into its top-level boxes, the unreadable gaps between
 * them and an unreadable tail. The walk trusts each box's size field while the type and size are
 * plausible, and otherwise scans byte by byte for the next believable box start. When a media data
 * box has no usable end, a backward search for a movie box supplies it. If the walk meets no movie
 * box at all, the layout is rebuilt around one found by searching from the end of the data.
 * Offsets are absolute positions in the data, ranges exclude their end, and sums of untrusted
 * sizes mostly saturate so that a huge declared size cannot wrap.
 */
#include "formats/media/mp4_box.h"

#include <algorithm>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "domain/bytes.h"
#include "domain/cpu.h"
#include "formats/media/media_common.h"

namespace vl::formats::media {
namespace {

constexpr std::array<FourCC, 15> kTopLevelTypes = {
    fourcc("ftyp"), fourcc("styp"), fourcc("moov"), fourcc("mdat"), fourcc("moof"),
    fourcc("mfra"), fourcc("free"), fourcc("skip"), fourcc("wide"), fourcc("uuid"),
    fourcc("meta"), fourcc("pdin"), fourcc("sidx"), fourcc("pnot"), fourcc("prfl")};

// Table entries and queried types are both packed here, first byte lowest, so comparing words
// equals comparing the four characters whatever the machine's byte order. "ftyp" becomes
// 0x70797466.
constexpr uint32_t type_word(const FourCC& t) {
  return uint32_t{t[0]} | (uint32_t{t[1]} << 8) | (uint32_t{t[2]} << 16) | (uint32_t{t[3]} << 24);
}

// As words: the resynchronising scan asks at every position of a damaged stretch.
constexpr std::array<uint32_t, kTopLevelTypes.size()> kTopLevelWords = [] {
  std::array<uint32_t, kTopLevelTypes.size()> words{};
  for (size_t i = 0; i < kTopLevelTypes.size(); ++i) words[i] = type_word(kTopLevelTypes[i]);
  return words;
}();

bool is_top_level_type(const FourCC& t) {
  return std::find(kTopLevelWords.begin(), kTopLevelWords.end(), type_word(t)) != kTopLevelWords.end();
}

// A box's size field at p in a range ending at q: the declared size and header length, or
// nothing when the field is impossible.
struct SizeField {
  uint64_t size = 0;
  uint64_t header = 8;
  // Set when the size word was 0; size is then computed from the range and not declared by the
  // box.
  bool to_end = false;
};

// A size word of 0 means the rest of the range, 1 means a 64-bit size follows the type, and 2 to 7
// cannot cover the header. With p = 100 and q = 500, a zero word gives size 400. A declared size
// is not clamped to q, so the caller must compare the two.
std::optional<SizeField> read_size_field(Bytes data, uint64_t p, uint64_t q) {
  const uint32_t size32 = be32(data, static_cast<size_t>(p));
  if (size32 == 0) {
    if (q - p < 8) return std::nullopt;
    return SizeField{q - p, 8, true};
  }
  if (size32 == 1) {
    if (p + 16 > data.size()) return std::nullopt;
    const uint64_t size64 = be64(data, static_cast<size_t>(p + 8));
    if (size64 < 16) return std::nullopt;
    return SizeField{size64, 16, false};
  }
  if (size32 < 8) return std::nullopt;
  return SizeField{size32, 8, false};
}

}  // namespace

bool is_valid_box_type(const FourCC& type) {
  return std::all_of(type.begin(), type.end(), [](uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ' ' || c == '-' ||
           c == '_' || c == 0xA9;
  });
}

// Makes no bounds check: the caller must know that at + 4 lies within the data.
FourCC fourcc_at(Bytes data, uint64_t at) {
  FourCC t{};
  std::memcpy(t.data(), data.data() + at, 4);
  return t;
}

// Stops quietly at the first header that makes no sense and returns the boxes read so far, so an
// empty list can mean an empty range or a damaged one. An accepted size is at least 8, so each
// step moves forward.
std::vector<Mp4Box> read_child_boxes(Bytes data, uint64_t start, uint64_t end, size_t max_boxes) {
  std::vector<Mp4Box> boxes;
  const uint64_t limit = std::min<uint64_t>(end, data.size());
  uint64_t pos = start;
  // A caller can lower the cap but not raise it above kMaxChildBoxes.
  max_boxes = std::min(max_boxes, kMaxChildBoxes);
  while (boxes.size() < max_boxes) {
    if (pos > limit || limit - pos < 8) break;
    const FourCC type = fourcc_at(data, pos + 4);
    if (!is_valid_box_type(type)) break;
    const uint32_t size32 = be32(data, static_cast<size_t>(pos));
    uint64_t size = 0, header = 8;
    if (size32 == 0) {
      size = limit - pos;
    } else if (size32 == 1) {
      if (pos + 16 > data.size()) break;
      size = be64(data, static_cast<size_t>(pos + 8));
      if (size < 16) break;
      header = 16;
    } else {
      if (size32 < 8) break;
      size = size32;
    }
    const uint64_t declared_end = sat_add(pos, size);
    const uint64_t box_end = std::min(limit, declared_end);
    // The 64-bit size was checked against the data, not the range. With 12 bytes left in the range
    // and a 16-byte header, box_end is pos + 12, which would put the payload start past the box's
    // end.
    if (box_end < pos + header) break;
    const bool truncated = declared_end > limit;
    boxes.push_back(Mp4Box{pos, pos + header, box_end, type, truncated});
    // A child running past the limit is kept, cut to the limit, but nothing can follow it.
    if (truncated) break;
    pos = box_end;
  }
  return boxes;
}

std::optional<Mp4Box> first_child(const std::vector<Mp4Box>& children, const FourCC& type) {
  for (const auto& box : children) {
    if (box.fourcc == type) return box;
  }
  return std::nullopt;
}

// Four matching letters turn up by chance in media data, so a movie box must also hold an
// untruncated mvhd with at least 100 payload bytes and a trak, in either order. Only the first
// kMaxMoovTestChildren children are looked at.
bool looks_like_moov(Bytes data, uint64_t start, uint64_t end) {
  if (start + 8 > data.size()) return false;
  const uint64_t header = be32(data, static_cast<size_t>(start)) == 1 ? 16 : 8;
  bool mvhd = false, trak = false;
  for (const auto& child : read_child_boxes(data, start + header, end, kMaxMoovTestChildren)) {
    if (!mvhd && child.fourcc == fourcc("mvhd") && !child.truncated && child.end - child.payload_start >= 100) {
      mvhd = true;
    }
    if (child.fourcc == fourcc("trak")) trak = true;
    if (mvhd && trak) return true;
  }
  return false;
}

namespace {

// Where a backward search that found nothing stopped: the candidates above resume_at were all
// examined, seen of them looked at closely. A search of a wider range with the same end goes on
// from there and finds what a search from the end would find, without reading the bytes again.
struct MoovSearchTrace {
  // True only after a search that found nothing; the other fields mean nothing without it.
  bool valid = false;
  uint64_t to = 0;
  uint64_t resume_at = 0;  // the next candidate position down
  size_t seen = 0;
  bool exhausted = false;  // the most candidates were examined
};

// The highest q in [floor, top] where the bytes read "moov" (top + 4 within the data), found
// from the top down.
std::optional<uint64_t> last_moov_scalar(const uint8_t* d, uint64_t floor, uint64_t top) {
  uint64_t p = top;
  while (true) {
    const void* m = ::memrchr(d + floor, 'm', static_cast<size_t>(p - floor + 1));
    if (m == nullptr) return std::nullopt;
    p = static_cast<uint64_t>(static_cast<const uint8_t*>(m) - d);
    if (std::memcmp(d + p, "moov", 4) == 0) return p;
    // p is unsigned and the range includes floor, so the search has to end here before the
    // decrement steps out of it.
    if (p == floor) return std::nullopt;
    --p;
  }
}

#if defined(__x86_64__)
// Thirty-two positions at a time, kept only when both the 'm' and the 'v' are where they would
// be: in media data an 'm' alone turns up every few hundred bytes, the pair almost never.
__attribute__((target("avx2"))) std::optional<uint64_t> last_moov_avx2(const uint8_t* d, uint64_t floor, uint64_t top) {
  const __m256i ms = _mm256_set1_epi8('m');
  const __m256i vs = _mm256_set1_epi8('v');
  uint64_t end = top + 1;  // the positions below end are left
  while (end - floor >= 32) {
    const uint64_t b = end - 32;
    // The second load ends at b + 34 = top + 3, the type's last byte.
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + b));
    const __m256i last = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + b + 3));
    auto mask = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(first, ms), _mm256_cmpeq_epi8(last, vs))));
    while (mask != 0) {
      // The highest set bit is the highest position in the block, which keeps the top-down order
      // that makes the result the last match.
      const int bit = 31 - __builtin_clz(mask);
      const uint64_t q = b + static_cast<uint64_t>(bit);
      if (d[q + 1] == 'o' && d[q + 2] == 'o') return q;
      mask &= ~(uint32_t{1} << bit);
    }
    end = b;
  }
  // Fewer than 32 positions are left for the scalar search. With floor 0 and top 99, the blocks
  // start at 68, 36 and 4, and positions 0 to 3 remain.
  if (end == floor) return std::nullopt;
  return last_moov_scalar(d, floor, end - 1);
}
#endif

// Both versions give the same answer; the processor is asked at run time because the AVX2 one
// cannot run everywhere.
std::optional<uint64_t> last_moov_at_or_below(Bytes data, uint64_t floor, uint64_t top) {
#if defined(__x86_64__)
  if (cpu_has_avx2()) return last_moov_avx2(data.data(), floor, top);
#endif
  return last_moov_scalar(data.data(), floor, top);
}

std::optional<uint64_t> search_moov_backwards(Bytes data, uint64_t from, uint64_t to, uint64_t p, size_t seen,
                                              MoovSearchTrace* trace) {
  // Candidates are positions of the type field, four bytes after the box start: a search from 8
  // has 12 as its lowest candidate. Being at least 4, p - 4 and the later decrement cannot wrap.
  const uint64_t low = std::max<uint64_t>(4, sat_add(from, 4));  // the lowest candidate
  auto stop = [&](uint64_t resume_at, bool exhausted) -> std::optional<uint64_t> {
    if (trace) *trace = MoovSearchTrace{true, to, resume_at, seen, exhausted};
    return std::nullopt;
  };
  BackwardWalkWindow window(data);
  for (; seen < kMaxMoovCandidates; ++seen) {
    while (true) {
      if (p < low) return stop(p, false);
      window.at(p);
      // The last "moov" at or below p, at most a step of the walk at once.
      const uint64_t floor = p - low >= WalkWindow::kStep ? p + 1 - WalkWindow::kStep : low;
      const auto hit = last_moov_at_or_below(data, floor, p);
      if (!hit) {
        // Everything down to low has been examined, so a wider search picks up directly below it.
        if (floor == low) return stop(low - 1, false);
        p = floor - 1;
        continue;
      }
      p = *hit;
      break;
    }
    const uint64_t start = p - 4;
    uint64_t size = be32(data, static_cast<size_t>(start));
    // The 64-bit size sits after the four type bytes at p. A size word of 0 stays 0 and fails the
    // next test, so a movie box that runs to the end of the file is not found by this search.
    if (size == 1 && p + 12 <= data.size()) size = be64(data, static_cast<size_t>(p + 4));
    if (size >= 8 && sat_add(start, size) <= to && looks_like_moov(data, start, start + size)) {
      if (trace) trace->valid = false;
      return start;
    }
    --p;
  }
  return stop(p, true);
}

std::optional<uint64_t> find_moov_backwards_traced(Bytes data, uint64_t from, uint64_t to, MoovSearchTrace* trace) {
  to = std::min<uint64_t>(to, data.size());
  if (trace) trace->valid = false;
  // A box header needs eight bytes, and the first candidate, to - 4, would wrap for a smaller end.
  if (to < 8) return std::nullopt;
  return search_moov_backwards(data, from, to, to - 4, 0, trace);  // p: a candidate type field
}

}  // namespace

std::optional<uint64_t> find_moov_backwards(Bytes data, uint64_t from, uint64_t to) {
  return find_moov_backwards_traced(data, from, to, nullptr);
}

namespace {

// Appends to the layout without clearing it, so two walks can fill one layout in turn. The trace,
// when given, describes only the latest backward search.
[[nodiscard]] Status walk_boxes(Bytes data, uint64_t start, uint64_t end, Mp4Layout& layout, const CancelFlag& cancel,
                                MoovSearchTrace* trace) {
  uint64_t p = start;
  const uint64_t q = std::min<uint64_t>(end, data.size());
  uint64_t boxes_seen = 0;
  WalkWindow window(data);
  while (true) {
    if ((++boxes_seen & 0xFFu) == 0) {
      if (auto st = check_cancelled(cancel); !st) return st;
    }
    window.at(p);
    if (p >= q || q - p < 8) {
      if (p < q) layout.tail = ByteRange{p, q};
      return {};
    }
    const FourCC type = fourcc_at(data, p + 4);
    const auto field = read_size_field(data, p, q);
    const bool media_or_movie = type == fourcc("moov") || type == fourcc("mdat");
    // Only moov and mdat may run past the end of the range, as in a recording that was cut off;
    // for another type an overrun counts as damage and starts the resynchronising scan.
    bool accepted = is_top_level_type(type) && field && field->size >= field->header &&
                    (sat_add(p, field->size) <= q || media_or_movie);
    if (!accepted) {
      // Resynchronise on the next plausible box start.
      uint64_t c = p + 1;
      uint64_t tries = 0;
      std::optional<uint64_t> found;
      while (c + 8 <= q) {
        if ((++tries & 0xFFu) == 0) {
          if (auto st = check_cancelled(cancel); !st) return st;
        }
        window.at(c);
        const FourCC ct = fourcc_at(data, c + 4);
        if (is_top_level_type(ct)) {
          if (const auto cf = read_size_field(data, c, q)) {
            const uint64_t cend = sat_add(c, cf->size);
            bool ok = false;
            if (ct == fourcc("ftyp")) {
              // The bytes after the header, where the major brand stands, must also look like a
              // four-character code.
              ok = cf->size >= 16 && cf->size <= 1024 && cend <= q && is_valid_box_type(fourcc_at(data, c + 8));
            } else if (ct == fourcc("mdat")) {
              // The size needs no further test, since a media data box that overruns the range is
              // given its end further down.
              ok = true;
            } else if (ct == fourcc("moov")) {
              ok = cend <= q && looks_like_moov(data, c, cend);
            } else {
              ok = cf->header == 8 && cf->size <= kMaxResyncBoxBytes && cend <= q;
            }
            if (ok) {
              found = c;
              break;
            }
          }
        }
        ++c;
      }
      if (!found) {
        layout.tail = ByteRange{p, q};
        return {};
      }
      layout.gaps.push_back(ByteRange{p, *found});
      // Whatever passes the scan's tests also passes the acceptance test on the next turn, so the
      // same position is not scanned from twice.
      p = *found;
      continue;
    }
    TopLevelBox box{p, field->header, std::min(q, sat_add(p, field->size)), type, false, false};
    box.truncated = sat_add(p, field->size) > q;
    // A media data box that is open-ended or overruns would swallow a movie box behind it. With
    // mdat at 0, size word 0, 1000 bytes of data and a movie box at 900, the box becomes [0, 900)
    // and the walk goes on at 900.
    if (type == fourcc("mdat") && (field->to_end || box.truncated)) {
      if (const auto m = find_moov_backwards_traced(data, p + field->header, q, trace)) {
        box.end = *m;
        box.truncated = false;
        box.end_at_moov = true;
      }
    }
    layout.boxes.push_back(box);
    if (box.end <= p) return {};
    p = box.end;
  }
}

}  // namespace

Status walk_top_level_boxes(Bytes data, uint64_t start, uint64_t end, Mp4Layout& layout, const CancelFlag& cancel) {
  return walk_boxes(data, start, end, layout, cancel, nullptr);
}

Result<Mp4Layout> build_mp4_layout(Bytes data, const CancelFlag& cancel) {
  Mp4Layout first;
  MoovSearchTrace trace;
  VL_TRY_STATUS(walk_boxes(data, 0, data.size(), first, cancel, &trace));
  auto has_moov = [](const Mp4Layout& l) {
    return std::any_of(l.boxes.begin(), l.boxes.end(), [](const TopLevelBox& b) { return b.fourcc == fourcc("moov"); });
  };
  if (has_moov(first)) return first;
  // The whole file from its end; the first walk's search of a damaged media data box to the
  // file's end already read the top of it.
  std::optional<uint64_t> m;
  if (trace.valid && trace.to == data.size()) {
    // The earlier search used up its candidates from the same end, and a fresh one would stop at
    // the same place.
    if (trace.exhausted) return first;
    // Passing on the count already seen keeps both searches together under one candidate limit, as
    // if a single search had run.
    m = search_moov_backwards(data, 8, data.size(), trace.resume_at, trace.seen, nullptr);
  } else {
    m = find_moov_backwards(data, 8, data.size());
  }
  if (!m) return first;
  Mp4Layout second;
  VL_TRY_STATUS(walk_top_level_boxes(data, 0, *m, second, cancel));
  // The walk was given m as its end, so a media data box reaching past m was marked truncated; it
  // is now recorded as bounded by the movie box.
  if (!second.boxes.empty() && second.boxes.back().fourcc == fourcc("mdat")) {
    second.boxes.back().truncated = false;
    second.boxes.back().end_at_moov = true;
  }
  // The unreadable stretch before m is no longer at the end once the second walk appends what
  // follows, so it becomes a gap. This must come before that walk, which may set a tail of its
  // own.
  if (second.tail) {
    second.gaps.push_back(*second.tail);
    second.tail.reset();
  }
  VL_TRY_STATUS(walk_top_level_boxes(data, *m, data.size(), second, cancel));
  // The walk applies its own size test at m; if no movie box was recorded after all, the plain
  // first layout stands.
  if (has_moov(second)) return second;
  return first;
}

// Expects end not below start in each range, as the subtraction is unsigned; overlapping ranges
// are counted twice.
uint64_t sum_range_lengths(const std::vector<ByteRange>& ranges) {
  uint64_t total = 0;
  for (const auto& r : ranges) total = sat_add(total, r.end - r.start);
  return total;
}

}  // namespace vl::formats::media
