#include "formats/media/mp3_frames.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "domain/bytes.h"
#include "formats/media/media_common.h"
#include "formats/validate/media.h"

namespace vl::formats::media {
namespace {

struct Header {
  uint64_t length = 0;
  FrameParams params;
};

std::optional<Header> header_at(Bytes b, uint64_t p) {
  if (p > b.size() || b.size() - p < 4) return std::nullopt;
  const auto length = parse_mpeg_audio_header(b, static_cast<size_t>(p));
  if (!length) return std::nullopt;
  const uint32_t h = be32(b, static_cast<size_t>(p));
  return Header{*length, FrameParams{static_cast<uint8_t>((h >> 19) & 3), static_cast<uint8_t>((h >> 17) & 3),
                                     static_cast<uint8_t>((h >> 10) & 3)}};
}

// Whether the ID3v2 frames from offset 10 end exactly at p (zero padding allowed).
bool id3v2_frames_end_at(Bytes b, uint64_t p) {
  const uint8_t major = b.size() > 3 ? b[3] : 0;
  const uint64_t id_len = major == 2 ? 3 : 4;
  if (p < 10 + 2 * id_len) return false;
  uint64_t q = 10, read = 0;
  while (q + 2 * id_len <= p) {
    if (b[q] == 0) {
      return read > 0 && std::all_of(b.begin() + static_cast<std::ptrdiff_t>(q), b.begin() + static_cast<std::ptrdiff_t>(p),
                                     [](uint8_t c) { return c == 0; });
    }
    for (uint64_t i = 0; i < id_len; ++i) {
      const uint8_t c = b[q + i];
      if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    uint64_t header = 10, size = 0;
    if (major == 4) {
      if (q + 10 > p) return false;
      for (uint64_t i = 0; i < 4; ++i) {
        if (b[q + 4 + i] >= 0x80) return false;
        size = (size << 7) | b[q + 4 + i];
      }
    } else if (major == 2) {
      header = 6;
      if (q + 6 > p) return false;
      size = (uint64_t{b[q + 3]} << 16) | (uint64_t{b[q + 4]} << 8) | b[q + 5];
    } else {
      if (q + 10 > p) return false;
      size = be32(b, static_cast<size_t>(q + 4));
    }
    const uint64_t next = sat_add(q, header + size);
    if (next > p) return false;
    q = next;
    ++read;
  }
  return read > 0 && q == p;
}


}  // namespace

std::optional<FrameParams> check_frame_chain(Bytes b, uint64_t p, uint64_t limit, std::optional<FrameParams> expected) {
  const auto first = header_at(b, p);
  if (!first || (expected && first->params != *expected)) return std::nullopt;
  const uint64_t e1 = p + first->length;
  if (e1 > limit) return std::nullopt;
  if (e1 == limit) return first->params;
  const auto second = header_at(b, e1);
  if (!second || second->params != first->params) return std::nullopt;
  const uint64_t e2 = e1 + second->length;
  if (e2 > limit) return std::nullopt;
  if (e2 == limit) return first->params;
  const auto third = header_at(b, e2);
  if (!third || third->params != first->params || e2 + third->length > limit) return std::nullopt;
  return first->params;
}

namespace {

// A run of zero bytes begins at `pos` while the byte before it is not zero: the fill starts
// exactly where the frame before it ends.
bool zero_fill_starts_at(Bytes b, uint64_t pos) {
  constexpr uint64_t kRun = 4;
  if (pos == 0 || pos + kRun > b.size() || b[pos - 1] == 0) return false;
  for (uint64_t i = 0; i < kRun; ++i) {
    if (b[pos + i] != 0) return false;
  }
  return true;
}

// Tags fill [from, to) exactly, one after another: ID3v1, and ID3v2 with its footer when it
// has one. Files joined end to end leave them between the last frame of one and the first of
// the next, which were both written whole.
bool tags_fill(Bytes b, uint64_t from, uint64_t to) {
  uint64_t p = from;
  while (p < to) {
    const auto tag_end = p + 10 <= to && b[p + 3] != 0xFF && b[p + 4] != 0xFF ? id3v2_tag_end(b, p) : std::nullopt;
    if (tag_end) {
      if (*tag_end > to) return false;
      p = *tag_end;
    } else if (p + 128 <= to && bytes_equal(b, p, "TAG")) {
      p += 128;
    } else {
      return false;
    }
  }
  return p == to && to > from;
}

// The searches for the next frame look at most this many bytes between two cancel polls.
constexpr uint64_t kSyncWindow = 65'536;

// Every frame header starts with a 0xFF byte: the first offset from `from` on (looking at
// most kSyncWindow bytes, and before `end`) that holds one, else the offset after the bytes
// looked at.
uint64_t skip_to_sync(Bytes b, uint64_t from, uint64_t end) {
  const uint64_t stop = std::min(end, from + kSyncWindow);
  if (from >= stop) return from + 1;
  const void* hit = std::memchr(b.data() + from, 0xFF, static_cast<size_t>(stop - from));
  return hit ? static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - b.data()) : stop;
}

// Adds the frame at [offset, offset + length) to the walk's runs.
void add_frame(Mp3Layout& l, uint64_t offset, uint64_t length) {
  ++l.frame_count;
  if (!l.runs.empty() && l.runs.back().end == offset) {
    Mp3FrameRun& run = l.runs.back();
    run.end = offset + length;
    run.last = offset;
    ++run.count;
    return;
  }
  l.runs.push_back(Mp3FrameRun{offset, offset + length, offset, 1});
}

// Takes the last frame off the walk's runs and gives it.
Mp3Frame drop_last_frame(Bytes b, Mp3Layout& l) {
  Mp3FrameRun& run = l.runs.back();
  const Mp3Frame dropped{run.last, run.end - run.last};
  --l.frame_count;
  if (--run.count == 0) {
    l.runs.pop_back();
    return dropped;
  }
  run.end = run.last;
  // The frame before it, found again from the run's start (a run loses a frame at most once).
  uint64_t at = run.offset;
  ReadAhead ahead(b);
  for (uint64_t i = 1; i < run.count; ++i) {
    ahead.at(at);
    at += mp3_frame_length(b, at);
  }
  run.last = at;
  return dropped;
}

// Whether [from, to) is padding before the first frame: a run of zeros, then nothing or tags
// that end exactly at `to`, where the frames begin.
bool leading_padding_fills(Bytes b, uint64_t from, uint64_t to) {
  uint64_t zeros_end = from;
  while (zeros_end < to && b[zeros_end] == 0) ++zeros_end;
  return zeros_end > from && (zeros_end == to || tags_fill(b, zeros_end, to));
}

}  // namespace

std::optional<uint64_t> id3v2_tag_end(Bytes b, uint64_t at) {
  if (at > b.size() || b.size() - at < 10 || !bytes_equal(b, at, "ID3")) return std::nullopt;
  const uint8_t* h = b.data() + at;
  if (h[6] >= 0x80 || h[7] >= 0x80 || h[8] >= 0x80 || h[9] >= 0x80) return std::nullopt;
  const uint64_t size = (uint64_t{h[6]} << 21) | (uint64_t{h[7]} << 14) | (uint64_t{h[8]} << 7) | h[9];
  return at + 10 + size + ((h[5] & 0x10) ? 10 : 0);
}

uint64_t mp3_frame_length(Bytes b, uint64_t offset) {
  const auto h = header_at(b, offset);
  return h ? h->length : 0;
}

Result<Mp3Layout> scan_mp3_frames(Bytes b, const CancelFlag& cancel) {
  Mp3Layout l;
  const uint64_t length = b.size();
  CancelPoll poll(cancel);
  l.audio_end = length;
  if (length >= 128 && bytes_equal(b, length - 128, "TAG")) {
    l.id3v1_tag = length - 128;
    l.audio_end = length - 128;
  }
  if (l.audio_end >= 32 && bytes_equal(b, l.audio_end - 32, "APETAGEX")) {
    const uint64_t size = le32(b, static_cast<size_t>(l.audio_end - 20));
    const uint32_t flags = le32(b, static_cast<size_t>(l.audio_end - 12));
    const uint64_t header = (flags & 0x80000000u) ? 32 : 0;
    const bool fits = size + header <= l.audio_end;
    const uint64_t start = fits ? l.audio_end - size - header : 0;
    if (fits && size >= 32 && (!(flags & 0x80000000u) || bytes_equal(b, start, "APETAGEX"))) {
      l.ape_tag = ByteRange{start, l.audio_end};
      l.audio_end = start;
    } else {
      l.ape_tag_broken = true;
    }
  }
  uint64_t scan_from = 0;
  if (bytes_equal(b, 0, "ID3")) {
    bool done = false;
    if (const auto end = id3v2_tag_end(b, 0);
        end && *end <= l.audio_end && check_frame_chain(b, *end, l.audio_end, std::nullopt)) {
      l.id3v2_tag = ByteRange{0, *end};
      scan_from = *end;
      done = true;
    }
    if (!done) {
      std::optional<uint64_t> found;
      for (uint64_t p = 10; p + 4 <= l.audio_end;) {
        VL_TRY_STATUS(poll.step());
        if (b[p] != 0xFF) {
          p = skip_to_sync(b, p, l.audio_end - 3);
          continue;
        }
        if (check_frame_chain(b, p, l.audio_end, std::nullopt)) {
          found = p;
          break;
        }
        ++p;
      }
      const auto declared_end = id3v2_tag_end(b, 0);
      if (!found) {
        l.id3v2_problem = Id3v2Problem::Damaged;
      } else if (declared_end && *declared_end < *found && leading_padding_fills(b, *declared_end, *found)) {
        // Zeros after the tag's declared end: the tag is whole, and the zeros are padding.
        l.id3v2_tag = ByteRange{0, *declared_end};
        l.leading_padding = ByteRange{*declared_end, *found};
        scan_from = *found;
      } else {
        if (id3v2_frames_end_at(b, *found)) {
          l.id3v2_problem = Id3v2Problem::SizeWrong;
          l.id3v2_real_end = *found;
          l.id3v2_tag = ByteRange{0, *found};
        } else {
          l.id3v2_problem = Id3v2Problem::Damaged;
        }
        scan_from = *found;
      }
    }
  }
  uint64_t pos = scan_from;
  std::optional<FrameParams> locked;
  ReadAhead ahead(b);
  while (true) {
    VL_TRY_STATUS(poll.step());
    if (locked) {
      ahead.at(pos);
      const auto h = header_at(b, pos);
      if (h && h->params == *locked) {
        if (pos + h->length > l.audio_end) {
          l.truncated_frame = pos;
          break;
        }
        if (l.frame_count >= kMaxMp3Frames) {
          return fail(ErrorKind::LimitExceeded, fmt::format("mp3.too_many_frames: more than {} frames", kMaxMp3Frames));
        }
        add_frame(l, pos, h->length);
        pos += h->length;
        continue;
      }
    }
    std::optional<uint64_t> found;
    std::optional<FrameParams> params;
    for (uint64_t q = pos; q + 4 <= l.audio_end;) {
      VL_TRY_STATUS(poll.step());
      ahead.at(q);
      if (b[q] != 0xFF) {
        q = skip_to_sync(b, q, l.audio_end - 3);
        continue;
      }
      if ((params = check_frame_chain(b, q, l.audio_end, locked))) {
        found = q;
        break;
      }
      ++q;
    }
    if (found) {
      locked = params;
      if (*found > pos) {
        if (l.frame_count == 0 && !l.leading_padding && leading_padding_fills(b, pos, *found)) {
          l.leading_padding = ByteRange{pos, *found};
        } else if (l.frame_count == 0) {
          l.leading_garbage = ByteRange{pos, *found};
        } else if (zero_fill_starts_at(b, pos) || tags_fill(b, pos, *found)) {
          // Zeros inserted or written from the frame's end on, or the tags of a file joined on
          // from there: the frame before them is whole.
          l.gaps.push_back(ByteRange{pos, *found});
        } else {
          // Garbage written over the data: it may begin inside the frame before it, whose
          // header promises bytes that are not its own. That frame goes with the garbage.
          const Mp3Frame overlapped = drop_last_frame(b, l);
          ++l.frames_before_garbage_dropped;
          l.gaps.push_back(ByteRange{overlapped.offset, *found});
        }
      }
      pos = *found;
      continue;
    }
    const auto h = header_at(b, pos);
    if (locked && h && h->params == *locked && pos + h->length > l.audio_end) {
      l.truncated_frame = pos;
    } else if (pos < l.audio_end) {
      if (locked) {
        l.trailing_garbage = ByteRange{pos, l.audio_end};
      } else {
        l.leading_garbage = ByteRange{pos, l.audio_end};
      }
    }
    break;
  }
  return l;
}

uint64_t total_frame_length(const Mp3Layout& layout) {
  uint64_t total = 0;
  for (const auto& run : layout.runs) total += run.end - run.offset;
  return total;
}

std::optional<Mp3Frame> first_mp3_frame(Bytes b, const Mp3Layout& layout) {
  if (layout.runs.empty()) return std::nullopt;
  const Mp3FrameRun& run = layout.runs.front();
  return Mp3Frame{run.offset, run.count == 1 ? run.end - run.offset : mp3_frame_length(b, run.offset)};
}

VbrHeader locate_vbr_header(Bytes b, const Mp3Frame& first) {
  if (first.offset + first.length > b.size() || first.length < 17) return {};
  struct Try {
    uint64_t at, min_frame;
  };
  static constexpr Try kXing[] = {{13, 17}, {21, 25}, {36, 40}, {15, 19}, {23, 27}, {38, 42}};
  for (const auto& t : kXing) {
    if (first.length < t.min_frame || t.at + 4 > first.length) continue;
    const uint64_t p = first.offset + t.at;
    if (bytes_equal(b, p, "Xing") || bytes_equal(b, p, "Info")) return VbrHeader{t.at, VbrKind::Xing};
  }
  if (first.length >= 40 && bytes_equal(b, first.offset + 36, "VBRI")) return VbrHeader{36, VbrKind::Vbri};
  return {};
}

namespace {

// The counts a VBR header gives: frames after the header frame and bytes of all frames, each
// when the header lists it (a VBRI header always does) and the field lies inside the bytes.
struct VbrCounts {
  VbrKind kind = VbrKind::None;
  bool flags_ok = true;  // a Xing header's flags name only the fields there are
  bool lists_frames = false, lists_bytes = false;
  std::optional<uint32_t> frames, bytes;
};

VbrCounts read_vbr_counts(Bytes b, const Mp3Frame& first) {
  const VbrHeader v = locate_vbr_header(b, first);
  VbrCounts c;
  c.kind = v.kind;
  const uint64_t pos = first.offset + v.position;
  auto u32_at = [&](uint64_t at) -> std::optional<uint32_t> {
    if (at + 4 > b.size()) return std::nullopt;
    return be32(b, static_cast<size_t>(at));
  };
  if (v.kind == VbrKind::Vbri) {
    c.lists_frames = c.lists_bytes = true;
    c.bytes = u32_at(pos + 10);
    c.frames = u32_at(pos + 14);
  } else if (v.kind == VbrKind::Xing) {
    const auto flags = u32_at(pos + 4);
    if (!flags || *flags > 15) {
      c.flags_ok = false;
      return c;
    }
    uint64_t cursor = pos + 8;
    if (*flags & 1) {
      c.lists_frames = true;
      c.frames = u32_at(cursor);
      cursor += 4;
    }
    if (*flags & 2) {
      c.lists_bytes = true;
      c.bytes = u32_at(cursor);
    }
  }
  return c;
}

}  // namespace

VbrCheck check_vbr_header(Bytes b, const Mp3Layout& layout) {
  const auto first = first_mp3_frame(b, layout);
  if (!first) return VbrCheck::NoHeader;
  const VbrCounts c = read_vbr_counts(b, *first);
  if (c.kind == VbrKind::None) return VbrCheck::NoHeader;
  const auto total = static_cast<uint32_t>(total_frame_length(layout));
  const uint64_t count = layout.frame_count;
  const bool frames_ok = !c.lists_frames || (c.frames && *c.frames == count - 1);
  const bool bytes_ok = !c.lists_bytes || (c.bytes && *c.bytes == total);
  if (c.kind == VbrKind::Vbri) return frames_ok && bytes_ok ? VbrCheck::Consistent : VbrCheck::WrongRemove;
  if (!c.flags_ok) return VbrCheck::WrongRemove;
  return frames_ok && bytes_ok ? VbrCheck::Consistent : VbrCheck::WrongRepairable;
}

namespace {

// Whether a header's byte count over its frame count (the header frame included) is a frame
// length that this stream's version, layer and sample rate allow at some bitrate: a header
// counting 0xFFFFFFFF frames and bytes, one byte a frame, was written by nothing that knew the
// stream, and says nothing of what it lost.
bool vbr_average_possible(Bytes b, const Mp3Frame& first, uint32_t frames, uint32_t bytes) {
  if (first.offset + 4 > b.size()) return false;
  const uint32_t h = be32(b, static_cast<size_t>(first.offset));
  auto length_at = [&](uint32_t rate_index, uint32_t pad) -> uint64_t {
    const uint32_t x = (h & ~0x0000F200u) | (rate_index << 12) | (pad << 9);
    const uint8_t header[4] = {static_cast<uint8_t>(x >> 24), static_cast<uint8_t>(x >> 16), static_cast<uint8_t>(x >> 8),
                               static_cast<uint8_t>(x)};
    return parse_mpeg_audio_header(Bytes(header, 4), 0).value_or(0);
  };
  const uint64_t shortest = length_at(1, 0), longest = length_at(14, 1);
  if (shortest == 0 || longest == 0) return false;
  const uint64_t average = bytes / (uint64_t{frames} + 1);
  return average >= shortest && average <= longest;
}

}  // namespace

std::optional<uint64_t> vbr_frames_missing(Bytes b, const Mp3Layout& layout) {
  const auto first = first_mp3_frame(b, layout);
  if (!first || layout.frame_count == 0) return std::nullopt;
  const VbrCounts c = read_vbr_counts(b, *first);
  if (c.frames && c.bytes && !vbr_average_possible(b, *first, *c.frames, *c.bytes)) return std::nullopt;
  // A last frame cut short is in the stream still, though not whole (it is said so apart).
  const uint64_t after_header = layout.frame_count - 1 + (layout.truncated_frame ? 1 : 0);
  if (!c.frames || *c.frames <= after_header) return std::nullopt;
  if (c.bytes && *c.bytes <= total_frame_length(layout)) return std::nullopt;
  return *c.frames - after_header;
}

}  // namespace vl::formats::media
