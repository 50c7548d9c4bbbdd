#include "repair/media/mp3.h"

#include <algorithm>
#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <fmt/format.h>

#include "domain/bytes.h"
#include "domain/cpu.h"
#include "formats/media/media_common.h"
#include "formats/validate/media.h"
#include "repair/piece_builder.h"
#include "storage/inflate.h"

namespace vl::repair::media {

using formats::Bytes;
using formats::validate_mp3;
using formats::media::Buffer;
using formats::media::check_media_input_size;
using formats::media::check_vbr_header;
using formats::media::first_mp3_frame;
using formats::media::for_each_mp3_frame;
using formats::media::Id3v2Problem;
using formats::media::locate_vbr_header;
using formats::media::vbr_frames_missing;
using formats::media::WalkWindow;
using formats::media::Mp3Frame;
using formats::media::Mp3Layout;
using formats::media::scan_mp3_frames;
using formats::media::store_be32;
using formats::media::sum_range_lengths;
using formats::media::total_frame_length;
using formats::media::VbrCheck;

namespace {
struct Analysis {
  std::vector<InspectIssue> issues;
  bool repairable = false;
  VbrCheck vbr = VbrCheck::NoHeader;
};

Analysis analyze_mp3(Bytes b, const Mp3Layout& l) {
  Analysis a;
  auto& issues = a.issues;
  if (l.frame_count < 3) {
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
  a.vbr = check_vbr_header(b, l);
  if (a.vbr == VbrCheck::WrongRepairable || a.vbr == VbrCheck::WrongRemove) {
    issues.push_back(new_inspect_issue_str(IssueSeverity::Warning, "mp3.vbr_header_wrong",
                                           "VBR header (Xing/Info/VBRI) frame count or size does not match the audio",
                                           l.runs.front().offset));
  }
  a.repairable = !issues.empty();
  return a;
}


// Rewrites the Xing/Info fields of a copy of the first frame to match the frames that follow.
void correct_xing(Bytes b, Buffer& frame, uint64_t v, const Mp3Layout& l) {
  const uint64_t length = frame.size();
  if (v + 8 > length) return;
  const uint32_t flags = be32(frame.data() + v + 4);
  const uint64_t count = l.frame_count;
  const uint64_t total = total_frame_length(l);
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
    // Entry k: how far into the audio frame k * (count - 1) / 100 ends, in 256ths. The frames
    // are walked once; the frames the entries name come in order.
    uint64_t k = 0, j = 0, through = 0;
    for_each_mp3_frame(b, l, [&](const Mp3Frame& f) {
      through += f.length;
      for (; k < 100 && k * (count - 1) / 100 == j; ++k) {
        frame[*toc_at + k] = static_cast<uint8_t>(std::min<uint64_t>(255, through * 256 / std::max<uint64_t>(total, 1)));
      }
      ++j;
    });
  }
  if (lame) {
    store_be32(frame, h + 28, static_cast<uint32_t>(total));
    // Over the frames after the first, in order: each run's bytes follow on as its frames do.
    uint16_t music = 0;
    const uint64_t first_end = l.runs.front().offset + first_mp3_frame(b, l)->length;
    WalkWindow window(b);
    for (size_t r = 0; r < l.runs.size(); ++r) {
      // In steps, so that the pages behind the sum can go.
      for (uint64_t from = r == 0 ? first_end : l.runs[r].offset; from < l.runs[r].end;) {
        window.at(from);
        const uint64_t n = std::min(WalkWindow::kStep, l.runs[r].end - from);
        music = crc16_arc(b.subspan(static_cast<size_t>(from), static_cast<size_t>(n)), music);
        from += n;
      }
    }
    frame[h + 32] = static_cast<uint8_t>(music >> 8);
    frame[h + 33] = static_cast<uint8_t>(music);
    const uint16_t info = crc16_arc(Bytes(frame.data(), h + 34));
    frame[h + 34] = static_cast<uint8_t>(info >> 8);
    frame[h + 35] = static_cast<uint8_t>(info);
  }
}

}  // namespace

namespace {

// The CRC of each byte value, and of it followed by 1 to 7 zero bytes: table k carries a byte
// over the k bytes after it, so that eight bytes cost eight independent look-ups (the LAME CRC
// runs over all the audio).
constexpr std::array<std::array<uint16_t, 256>, 8> kCrc16ArcTables = [] {
  std::array<std::array<uint16_t, 256>, 8> tables{};
  for (uint32_t v = 0; v < 256; ++v) {
    uint16_t crc = static_cast<uint16_t>(v);
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    tables[0][v] = crc;
  }
  for (size_t k = 1; k < 8; ++k) {
    for (uint32_t v = 0; v < 256; ++v) {
      const uint16_t before = tables[k - 1][v];
      tables[k][v] = static_cast<uint16_t>((before >> 8) ^ tables[0][before & 0xFF]);
    }
  }
  return tables;
}();

}  // namespace

namespace {

uint16_t crc16_arc_table(const uint8_t* p, size_t n, uint16_t crc) {
  const auto& t = kCrc16ArcTables;
  for (; n >= 8; n -= 8, p += 8) {
    const uint16_t x = static_cast<uint16_t>(crc ^ (p[0] | (p[1] << 8)));
    crc = static_cast<uint16_t>(t[7][x & 0xFF] ^ t[6][x >> 8] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^
                                t[1][p[6]] ^ t[0][p[7]]);
  }
  for (; n > 0; --n, ++p) crc = static_cast<uint16_t>((crc >> 8) ^ t[0][(crc ^ *p) & 0xFF]);
  return crc;
}

#if defined(__x86_64__)
// x^k modulo the CRC's polynomial x^16 + x^15 + x^2 + 1, in the bit order the data comes in
// (the first bit of a byte is its lowest): the coefficient of x^d at bit 63 - d.
constexpr uint64_t crc16_arc_power(unsigned k) {
  uint32_t r = 1;  // bit d: the coefficient of x^d
  for (unsigned i = 0; i < k; ++i) {
    r <<= 1;
    if (r & 0x10000u) r ^= 0x18005u;
  }
  uint64_t out = 0;
  for (unsigned d = 0; d < 16; ++d) {
    if ((r >> d) & 1) out |= uint64_t{1} << (63 - d);
  }
  return out;
}

// The pair of powers that carries 16 bytes held in a register over the d bits after them.
constexpr std::array<uint64_t, 2> crc16_arc_fold(unsigned d) { return {crc16_arc_power(d + 63), crc16_arc_power(d - 1)}; }

constexpr std::array<uint64_t, 2> kCrc16ArcOver16 = crc16_arc_fold(128);
constexpr std::array<uint64_t, 2> kCrc16ArcOver32 = crc16_arc_fold(256);
constexpr std::array<uint64_t, 2> kCrc16ArcOver48 = crc16_arc_fold(384);
constexpr std::array<uint64_t, 2> kCrc16ArcOver64 = crc16_arc_fold(512);

__attribute__((target("pclmul"))) inline __m128i crc16_arc_carry(__m128i x, const std::array<uint64_t, 2>& k) {
  const __m128i powers = _mm_set_epi64x(static_cast<long long>(k[1]), static_cast<long long>(k[0]));
  return _mm_xor_si128(_mm_clmulepi64_si128(x, powers, 0x00), _mm_clmulepi64_si128(x, powers, 0x11));
}

// Sixteen bytes at a time with carry-less products. x stands for the bytes taken so far, as a
// polynomial modulo the CRC's: each next block multiplies it by x^128, which each half of x
// gets from one product with the power of x that moves it there (a product of two values in
// this bit order is one degree short: hence x^191 and x^127, not x^192 and x^128). The CRC of
// the bytes x holds, then of the bytes left over, is the CRC of them all. Long runs keep four
// such registers, each carried over the 64 bytes to its next block, so that the products of
// one do not wait for those of another; at the end each is carried over the bytes the others
// took after it, and their sum goes on as one.
__attribute__((target("pclmul"))) uint16_t crc16_arc_folded(const uint8_t* p, size_t n, uint16_t crc) {
  const auto block = [p](size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)); };
  // The register goes into the first two bytes, as the table's loop takes it.
  __m128i x = _mm_xor_si128(block(0), _mm_cvtsi32_si128(crc));
  size_t at = 16;
  if (n >= 128) {
    __m128i x1 = block(16), x2 = block(32), x3 = block(48);
    for (at = 64; at + 64 <= n; at += 64) {
      x = _mm_xor_si128(crc16_arc_carry(x, kCrc16ArcOver64), block(at));
      x1 = _mm_xor_si128(crc16_arc_carry(x1, kCrc16ArcOver64), block(at + 16));
      x2 = _mm_xor_si128(crc16_arc_carry(x2, kCrc16ArcOver64), block(at + 32));
      x3 = _mm_xor_si128(crc16_arc_carry(x3, kCrc16ArcOver64), block(at + 48));
    }
    x = _mm_xor_si128(_mm_xor_si128(crc16_arc_carry(x, kCrc16ArcOver48), crc16_arc_carry(x1, kCrc16ArcOver32)),
                      _mm_xor_si128(crc16_arc_carry(x2, kCrc16ArcOver16), x3));
  }
  for (; at + 16 <= n; at += 16) x = _mm_xor_si128(crc16_arc_carry(x, kCrc16ArcOver16), block(at));
  alignas(16) uint8_t held[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(held), x);
  return crc16_arc_table(p + at, n - at, crc16_arc_table(held, sizeof held, 0));
}
#endif

}  // namespace

uint16_t crc16_arc(Bytes bytes, uint16_t crc) {
#if defined(__x86_64__)
  // The LAME tag's CRC runs over all the audio: long runs take the products.
  if (bytes.size() >= 64 && cpu_has_pclmul()) return crc16_arc_folded(bytes.data(), bytes.size(), crc);
#endif
  return crc16_arc_table(bytes.data(), bytes.size(), crc);
}

namespace {

const char kWalkSlot = 0;

// The walk of the frames of bytes. Inside the repair's memo scope over these very bytes it is
// kept, so that the inspection and the repair of one input walk it once; a walk that fails is
// not kept.
Result<Mp3Layout> walk_frames(Bytes bytes, const CancelFlag& cancel) {
  std::shared_ptr<void>* const slot = storage::InflateMemoScope::slot(bytes, &kWalkSlot);
  if (slot && *slot) return *std::static_pointer_cast<Mp3Layout>(*slot);
  VL_TRY(auto layout, scan_mp3_frames(bytes, cancel));
  if (slot) *slot = std::make_shared<Mp3Layout>(layout);
  return layout;
}

}  // namespace

Result<InspectReport> inspect_mp3(Bytes bytes, const CancelFlag& cancel) {
  VL_TRY_STATUS(check_media_input_size(bytes));
  VL_TRY(auto layout, walk_frames(bytes, cancel));
  Analysis a = analyze_mp3(bytes, layout);
  InspectReport report;
  report.engine_id = "repair.mp3";
  report.detected_type = FileKind::Mp3;
  report.file_size = bytes.size();
  report.status = status_with_issues(validate_mp3(bytes, cancel).status, a.issues);
  report.summary = summarize_issues(a.issues, a.repairable);
  report.issues = std::move(a.issues);
  report.repairable = a.repairable;
  return report;
}

Result<RepairOutput> repair_mp3(Bytes b, const CancelFlag& cancel) {
  VL_TRY(auto pieces, repair_mp3_pieces(b, cancel));
  return RepairOutput{assemble_spliced(pieces, b), std::move(pieces.actions)};
}

Result<SplicedOutput> repair_mp3_pieces(Bytes b, const CancelFlag& cancel) {
  VL_TRY_STATUS(check_media_input_size(b));
  VL_TRY(auto scanned, walk_frames(b, cancel));
  const Mp3Layout& l = scanned;
  const Analysis a = analyze_mp3(b, l);
  SplicedOutput out;
  if (a.issues.empty()) {
    out.pieces.push_back(SplicedPiece{true, 0, b.size()});
    out.actions = {std::string(kNoChangesNeeded)};
    return out;
  }
  if (!a.repairable || l.frame_count < 3) {
    return fail(ErrorKind::InvalidData, "mp3.no_frames: no chain of MPEG audio frames found");
  }
  // The frames and tags are copied from the input as they lie; only a corrected tag header
  // and VBR frame are the copy's own.
  PieceBuilder w(out);
  std::vector<std::string> actions;
  if (l.id3v2_problem == Id3v2Problem::SizeWrong) {
    const uint64_t end = l.id3v2_real_end;
    Buffer header(b.begin(), b.begin() + 10);
    header[5] = static_cast<uint8_t>(header[5] & ~0x10);
    const uint64_t size = end - 10;
    for (size_t i = 0; i < 4; ++i) header[6 + i] = static_cast<uint8_t>((size >> (7 * (3 - i))) & 0x7F);
    w.own(header);
    w.input(10, end - 10);
    actions.emplace_back("mp3.id3v2_size_fixed");
  } else if (l.id3v2_tag) {
    w.input(0, l.id3v2_tag->end);
  } else if (l.id3v2_problem == Id3v2Problem::Damaged) {
    actions.emplace_back("mp3.id3v2_removed");
  }
  size_t first_kept = 0;
  if (a.vbr == VbrCheck::WrongRepairable) {
    const Mp3Frame f = *first_mp3_frame(b, l);
    Buffer frame(b.begin() + static_cast<std::ptrdiff_t>(f.offset), b.begin() + static_cast<std::ptrdiff_t>(f.offset + f.length));
    correct_xing(b, frame, locate_vbr_header(b, f).position, l);
    w.own(frame);
    first_kept = 1;
    actions.emplace_back("mp3.vbr_header_fixed");
  } else if (a.vbr == VbrCheck::WrongRemove) {
    first_kept = 1;
    actions.emplace_back("mp3.vbr_header_removed");
  }
  // A header written when the stream was whole that counts more frames than are left.
  if (a.vbr == VbrCheck::WrongRepairable || a.vbr == VbrCheck::WrongRemove) {
    if (const auto missing = vbr_frames_missing(b, l)) actions.push_back(fmt::format("mp3.frames_missing:{}", *missing));
  }
  // Each run of frames is one range of the input, the first without a frame left out.
  for (size_t r = 0; r < l.runs.size(); ++r) {
    const uint64_t from = r == 0 && first_kept == 1 ? l.runs[0].offset + first_mp3_frame(b, l)->length : l.runs[r].offset;
    w.input(from, l.runs[r].end - from);
  }
  if (l.ape_tag) w.input(l.ape_tag->start, l.ape_tag->end - l.ape_tag->start);
  if (l.ape_tag_broken) actions.emplace_back("mp3.ape_tag_removed");
  if (l.id3v1_tag) w.input(*l.id3v1_tag, 128);
  if (l.leading_garbage) {
    actions.push_back(fmt::format("mp3.leading_garbage_removed:{}", l.leading_garbage->end - l.leading_garbage->start));
    // Bytes before the first frame are junk put in front of a whole stream, or what is left of
    // frames written over: only a VBR header that counts the frames found, which a stream
    // carries in its first frame, shows that the stream begins where the copy does.
    if (a.vbr != VbrCheck::Consistent) actions.emplace_back("mp3.stream_start_unknown");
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
  if (w.full()) return std::unexpected(piece_tables_too_large("mp3"));
  actions.push_back(fmt::format("mp3.frames_kept:{}", l.frame_count));
  out.actions = std::move(actions);
  // The walk read a header in every page of the frames (a frame is shorter than a page).
  out.input_pages_read = true;
  return out;
}

EngineProbe Mp3RepairEngine::probe(Bytes bytes, std::optional<std::string_view> name) const {
  static constexpr FileKind kKinds[] = {FileKind::Mp3};
  return probe_engine(bytes, name, kKinds, "mp3");
}

ValidationReport Mp3RepairEngine::check_structure(Bytes bytes, const CancelFlag& cancel) const {
  return validate_mp3(bytes, cancel);
}

}  // namespace vl::repair::media
