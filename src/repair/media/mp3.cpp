#include "repair/media/mp3.h"

#include <algorithm>

#include <fmt/format.h>

#include "domain/bytes.h"
#include "formats/media/media_common.h"
#include "formats/validate/media.h"

namespace vl::repair::media {

using formats::Bytes;
using formats::media::Buffer;
using formats::media::ByteRange;
using formats::media::CancelPoll;
using formats::media::check_media_input_size;
using formats::media::put_bytes;
using formats::media::store_be32;
using formats::parse_mpeg_audio_header;
using formats::validate_mp3;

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

struct Analysis {
  std::vector<InspectIssue> issues;
  bool repairable = false;
  VbrCheck vbr = VbrCheck::NoHeader;
};

Analysis analyze_mp3(Bytes b, const Mp3Layout& l) {
  Analysis a;
  auto& issues = a.issues;
  if (l.frames.size() < 3) {
    issues.push_back(new_inspect_issue_str(IssueSeverity::Critical, "mp3.no_frames", "no chain of MPEG audio frames found",
                                           std::nullopt));
    return a;
  }
  if (l.id3v2_problem != Id3v2Problem::None) {
    issues.push_back(new_inspect_issue_str(IssueSeverity::Error, "mp3.id3v2_bad_size",
                                           l.id3v2_problem == Id3v2Problem::SizeWrong
                                               ? "ID3v2 tag size is wrong (can be corrected)"
                                               : "ID3v2 tag is damaged (will be removed)",
                                           6));
  }
  if (l.leading_garbage) {
    const auto& g = *l.leading_garbage;
    issues.push_back(new_inspect_issue(IssueSeverity::Error, "mp3.leading_garbage",
                                       fmt::format("{} bytes of unrecognized data before the first frame", g.end - g.start),
                                       g.start));
  }
  for (const auto& g : l.gaps) {
    issues.push_back(new_inspect_issue(IssueSeverity::Error, "mp3.garbage_between_frames",
                                       fmt::format("{} bytes of unrecognized or zeroed data between frames", g.end - g.start),
                                       g.start));
  }
  if (l.truncated_frame) {
    issues.push_back(new_inspect_issue_str(IssueSeverity::Warning, "mp3.last_frame_truncated", "the last frame is cut off",
                                           *l.truncated_frame));
  }
  if (l.trailing_garbage) {
    const auto& g = *l.trailing_garbage;
    issues.push_back(new_inspect_issue(IssueSeverity::Warning, "mp3.trailing_garbage",
                                       fmt::format("{} bytes of unrecognized data after the last frame", g.end - g.start),
                                       g.start));
  }
  if (l.ape_tag_broken) {
    issues.push_back(new_inspect_issue_str(IssueSeverity::Warning, "mp3.ape_tag_broken",
                                           "APEv2 tag at the end is damaged (will be removed)", std::nullopt));
  }
  a.vbr = check_vbr_header(b, l.frames);
  if (a.vbr == VbrCheck::WrongRepairable || a.vbr == VbrCheck::WrongRemove) {
    issues.push_back(new_inspect_issue_str(IssueSeverity::Warning, "mp3.vbr_header_wrong",
                                           "VBR header (Xing/Info/VBRI) frame count or size does not match the audio",
                                           l.frames.front().offset));
  }
  a.repairable = !issues.empty();
  return a;
}

uint64_t total_length(const std::vector<Mp3Frame>& frames) {
  uint64_t total = 0;
  for (const auto& f : frames) total += f.length;
  return total;
}

// Rewrites the Xing/Info fields of a copy of the first frame to match the frames that follow.
void correct_xing(Bytes b, Buffer& frame, uint64_t v, const std::vector<Mp3Frame>& frames) {
  const uint64_t length = frame.size();
  if (v + 8 > length) return;
  const uint32_t flags = be32(frame.data() + v + 4);
  const uint64_t count = frames.size();
  const uint64_t total = total_length(frames);
  uint64_t cursor = v + 8;
  auto fits = [&](uint64_t at, uint64_t n) { return at + n <= length; };
  std::optional<uint64_t> frames_at, bytes_at, toc_at;
  if (flags & 1) frames_at = cursor, cursor += 4;
  if (flags & 2) bytes_at = cursor, cursor += 4;
  if (flags & 4) toc_at = cursor, cursor += 100;
  if (flags & 8) cursor += 4;
  const uint64_t h = cursor;
  const bool lame = h + 36 <= length && be16(frame.data() + h + 34) == crc16_arc(Bytes(frame.data(), h + 34));
  if (frames_at && fits(*frames_at, 4)) store_be32(frame, *frames_at, static_cast<uint32_t>(count - 1));
  if (bytes_at && fits(*bytes_at, 4)) store_be32(frame, *bytes_at, static_cast<uint32_t>(total));
  if (toc_at && fits(*toc_at, 100) && count - 1 != 0) {
    std::vector<uint64_t> start(count + 1);
    uint64_t run = 0;
    for (uint64_t j = 0; j < count; ++j) {
      start[j] = run;
      run += frames[j].length;
    }
    start[count] = total;
    for (uint64_t k = 0; k < 100; ++k) {
      const uint64_t i = k * (count - 1) / 100;
      frame[*toc_at + k] = static_cast<uint8_t>(std::min<uint64_t>(255, start[i + 1] * 256 / std::max<uint64_t>(total, 1)));
    }
  }
  if (lame) {
    store_be32(frame, h + 28, static_cast<uint32_t>(total));
    uint16_t music = 0;
    for (size_t j = 1; j < frames.size(); ++j) {
      music = crc16_arc(b.subspan(static_cast<size_t>(frames[j].offset), static_cast<size_t>(frames[j].length)), music);
    }
    frame[h + 32] = static_cast<uint8_t>(music >> 8);
    frame[h + 33] = static_cast<uint8_t>(music);
    const uint16_t info = crc16_arc(Bytes(frame.data(), h + 34));
    frame[h + 34] = static_cast<uint8_t>(info >> 8);
    frame[h + 35] = static_cast<uint8_t>(info);
  }
}

}  // namespace

uint16_t crc16_arc(Bytes bytes, uint16_t crc) {
  for (uint8_t byte : bytes) {
    crc ^= byte;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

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
    if (length >= 10 && b[6] < 0x80 && b[7] < 0x80 && b[8] < 0x80 && b[9] < 0x80) {
      uint64_t end = ((uint64_t{b[6]} << 21) | (uint64_t{b[7]} << 14) | (uint64_t{b[8]} << 7) | b[9]) + 10;
      if (b[5] & 0x10) end += 10;
      if (end <= l.audio_end && check_frame_chain(b, end, l.audio_end, std::nullopt)) {
        l.id3v2_tag = ByteRange{0, end};
        scan_from = end;
        done = true;
      }
    }
    if (!done) {
      std::optional<uint64_t> found;
      for (uint64_t p = 10; p + 4 <= l.audio_end; ++p) {
        VL_TRY_STATUS(poll.step());
        if (check_frame_chain(b, p, l.audio_end, std::nullopt)) {
          found = p;
          break;
        }
      }
      if (!found) {
        l.id3v2_problem = Id3v2Problem::Damaged;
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
  while (true) {
    VL_TRY_STATUS(poll.step());
    if (locked) {
      const auto h = header_at(b, pos);
      if (h && h->params == *locked) {
        if (pos + h->length > l.audio_end) {
          l.truncated_frame = pos;
          break;
        }
        l.frames.push_back(Mp3Frame{pos, h->length});
        pos += h->length;
        continue;
      }
    }
    std::optional<uint64_t> found;
    std::optional<FrameParams> params;
    for (uint64_t q = pos; q + 4 <= l.audio_end; ++q) {
      VL_TRY_STATUS(poll.step());
      if ((params = check_frame_chain(b, q, l.audio_end, locked))) {
        found = q;
        break;
      }
    }
    if (found) {
      locked = params;
      if (*found > pos) {
        if (l.frames.empty()) {
          l.leading_garbage = ByteRange{pos, *found};
        } else if (zero_fill_starts_at(b, pos)) {
          // Zeros inserted or written from the frame's end on: the frame before them is whole.
          l.gaps.push_back(ByteRange{pos, *found});
        } else {
          // Garbage written over the data: it may begin inside the frame before it, whose
          // header promises bytes that are not its own. That frame goes with the garbage.
          const Mp3Frame overlapped = l.frames.back();
          l.frames.pop_back();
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

VbrCheck check_vbr_header(Bytes b, const std::vector<Mp3Frame>& frames) {
  if (frames.empty()) return VbrCheck::NoHeader;
  const VbrHeader v = locate_vbr_header(b, frames.front());
  if (v.kind == VbrKind::None) return VbrCheck::NoHeader;
  const uint64_t total = total_length(frames);
  const uint64_t count = frames.size();
  const uint64_t pos = frames.front().offset + v.position;
  auto u32_at = [&](uint64_t at) -> std::optional<uint32_t> {
    if (at + 4 > b.size()) return std::nullopt;
    return be32(b, static_cast<size_t>(at));
  };
  if (v.kind == VbrKind::Vbri) {
    const auto bytes = u32_at(pos + 10);
    const auto nframes = u32_at(pos + 14);
    return bytes && nframes && *bytes == static_cast<uint32_t>(total) && *nframes == count - 1 ? VbrCheck::Consistent
                                                                                                : VbrCheck::WrongRemove;
  }
  const auto flags = u32_at(pos + 4);
  if (!flags || *flags > 15) return VbrCheck::WrongRemove;
  uint64_t cursor = pos + 8;
  bool ok = true;
  if (*flags & 1) {
    const auto n = u32_at(cursor);
    ok = ok && n && *n == count - 1;
    cursor += 4;
  }
  if (*flags & 2) {
    const auto n = u32_at(cursor);
    ok = ok && n && *n == static_cast<uint32_t>(total);
  }
  return ok ? VbrCheck::Consistent : VbrCheck::WrongRepairable;
}

Result<InspectReport> inspect_mp3(Bytes bytes, const CancelFlag& cancel) {
  VL_TRY_STATUS(check_media_input_size(bytes));
  VL_TRY(auto layout, scan_mp3_frames(bytes, cancel));
  Analysis a = analyze_mp3(bytes, layout);
  InspectReport report;
  report.engine_id = "repair.mp3";
  report.detected_type = FileKind::Mp3;
  report.file_size = bytes.size();
  report.status = validate_mp3(bytes, cancel).status;
  report.summary = summarize_issues(a.issues, a.repairable);
  report.issues = std::move(a.issues);
  report.repairable = a.repairable;
  return report;
}

Result<RepairOutput> repair_mp3(Bytes b, const CancelFlag& cancel) {
  VL_TRY_STATUS(check_media_input_size(b));
  VL_TRY(auto scanned, scan_mp3_frames(b, cancel));
  const Mp3Layout& l = scanned;
  const Analysis a = analyze_mp3(b, l);
  if (a.issues.empty()) return RepairOutput{std::vector<uint8_t>(b.begin(), b.end()), {"no_changes_needed"}};
  if (!a.repairable || l.frames.size() < 3) {
    return fail(ErrorKind::InvalidData, "mp3.no_frames: no chain of MPEG audio frames found");
  }
  Buffer out;
  out.reserve(b.size());
  std::vector<std::string> actions;
  if (l.id3v2_problem == Id3v2Problem::SizeWrong) {
    const uint64_t end = l.id3v2_real_end;
    out.assign(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(end));
    out[5] = static_cast<uint8_t>(out[5] & ~0x10);
    const uint64_t size = end - 10;
    for (size_t i = 0; i < 4; ++i) out[6 + i] = static_cast<uint8_t>((size >> (7 * (3 - i))) & 0x7F);
    actions.emplace_back("mp3.id3v2_size_fixed");
  } else if (l.id3v2_tag) {
    put_bytes(out, b.subspan(0, static_cast<size_t>(l.id3v2_tag->end)));
  } else if (l.id3v2_problem == Id3v2Problem::Damaged) {
    actions.emplace_back("mp3.id3v2_removed");
  }
  size_t first_kept = 0;
  if (a.vbr == VbrCheck::WrongRepairable) {
    const auto& f = l.frames.front();
    Buffer frame(b.begin() + static_cast<std::ptrdiff_t>(f.offset), b.begin() + static_cast<std::ptrdiff_t>(f.offset + f.length));
    correct_xing(b, frame, locate_vbr_header(b, f).position, l.frames);
    put_bytes(out, frame);
    first_kept = 1;
    actions.emplace_back("mp3.vbr_header_fixed");
  } else if (a.vbr == VbrCheck::WrongRemove) {
    first_kept = 1;
    actions.emplace_back("mp3.vbr_header_removed");
  }
  for (size_t i = first_kept; i < l.frames.size(); ++i) {
    put_bytes(out, b.subspan(static_cast<size_t>(l.frames[i].offset), static_cast<size_t>(l.frames[i].length)));
  }
  if (l.ape_tag) {
    put_bytes(out, b.subspan(static_cast<size_t>(l.ape_tag->start), static_cast<size_t>(l.ape_tag->end - l.ape_tag->start)));
  }
  if (l.ape_tag_broken) actions.emplace_back("mp3.ape_tag_removed");
  if (l.id3v1_tag) put_bytes(out, b.subspan(static_cast<size_t>(*l.id3v1_tag), 128));
  if (l.leading_garbage) {
    actions.push_back(fmt::format("mp3.leading_garbage_removed:{}", l.leading_garbage->end - l.leading_garbage->start));
  }
  if (const uint64_t gaps = sum_range_lengths(l.gaps); gaps > 0) {
    actions.push_back(fmt::format("mp3.garbage_removed:{} ({} region(s))", gaps, l.gaps.size()));
  }
  if (l.frames_before_garbage_dropped > 0) {
    actions.push_back(fmt::format("mp3.frames_before_garbage_dropped:{}", l.frames_before_garbage_dropped));
  }
  if (l.truncated_frame) actions.emplace_back("mp3.truncated_last_frame_dropped");
  if (l.trailing_garbage) {
    actions.push_back(fmt::format("mp3.trailing_garbage_removed:{}", l.trailing_garbage->end - l.trailing_garbage->start));
  }
  actions.push_back(fmt::format("mp3.frames_kept:{}", l.frames.size()));
  return RepairOutput{std::move(out), std::move(actions)};
}

EngineProbe Mp3RepairEngine::probe(Bytes bytes, std::optional<std::string_view> name) const {
  static constexpr FileKind kKinds[] = {FileKind::Mp3};
  return probe_engine(bytes, name, kKinds, "mp3");
}

ValidationReport Mp3RepairEngine::check_structure(Bytes bytes, const CancelFlag& cancel) const {
  return validate_mp3(bytes, cancel);
}

}  // namespace vl::repair::media
