// Audio and video families: RIFF (WAV, AVI, WebP), ISO base media boxes, MPEG audio frame
// chains after an optional ID3v2 tag, and EBML (Matroska, WebM) segment sizes.
#include <algorithm>
#include <array>
#include <string_view>

#include "carving/families/families.h"
#include "carving/families/mpeg_audio.h"
#include "carving/families/walk_helpers.h"
#include "carving/families/walkers.h"
#include "formats/media/mp3_frames.h"

namespace vl::carving {

namespace {

// Each resolver reads a header through the bounded reader, works out where the file ends, and
// returns that end with a confidence and the evidence for it, or nothing when the header fails its
// checks. RIFF and EBML take the end from a stored size, while ISO media and MP3 walk from box to
// box or frame to frame until the chain stops. Where a stored size runs past the reader's limit,
// the answer is a truncated resolution ending at that limit. Both MP3 entry points share one
// walker that differs by whether an ID3v2 tag comes first.
inline constexpr uint64_t kRiffMaxChunks = 1'000'000;
inline constexpr uint64_t kBoxMaxCount = 100'000;
inline constexpr uint64_t kMp3MaxFrames = 50'000'001;
inline constexpr uint64_t kId3MaxPadding = 65'536;
inline constexpr uint64_t kEbmlMaxHeader = 4097;
// An APEv2 tag's header: "APETAGEX", version, size (items and footer, u32 LE at 12), count,
// flags (u32 LE at 20; bit 29 marks the header); the largest tag taken after an MP3's frames.
inline constexpr uint64_t kApeHeader = 32;
inline constexpr uint32_t kApeIsHeader = 1u << 29;
inline constexpr uint64_t kApeMaxSize = 16ull << 20;
inline constexpr uint64_t kId3v1Size = 128;

// A box whose type is not listed here ends the walk in resolve_isobmff, so leaving out a valid
// top-level type would cut files short at that box.
constexpr std::array<std::string_view, 16> kTopLevelBoxes = {"ftyp", "moov", "mdat", "free", "skip", "wide",
                                                             "uuid", "meta", "pdin", "moof", "mfra", "styp",
                                                             "sidx", "ssix", "prft", "emsg"};

// Brands are four characters with their padding spaces, so "qt  " needs both. The 3GPP brands are
// matched by prefix because their last character varies, as in "3gp5". A brand not named here
// falls through to Mp4.
FileKind brand_kind(std::string_view brand) {
  if (brand == "F4A " || brand == "M4A " || brand == "M4B " || brand == "M4P ") return FileKind::M4a;
  if (brand == "crx ") return FileKind::Cr3;
  for (std::string_view h : {"heic", "heim", "heis", "heix", "hevc", "mif1", "msf1"}) {
    if (brand == h) return FileKind::Heic;
  }
  if (brand == "qt  ") return FileKind::Mov;
  if (brand.starts_with("3gp") || brand.starts_with("3g2") || brand.starts_with("3ge")) return FileKind::ThreeGp;
  return FileKind::Mp4;
}

bool brand_char_ok(uint8_t c) { return c == ' ' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

// The size field alone sets the end. The chunk walk only decides the confidence, so a damaged
// chunk list lowers it to Medium without moving the end.
std::optional<Resolution> resolve_riff(const SignatureRow&, BoundedReader& reader) {
  auto size = reader.read_u32_le(4);
  auto form = reader.read_bytes(8, 4);
  if (!size || !form) return std::nullopt;
  FileKind kind;
  if (walk::bytes_equal(*form, 0, "AVI ")) kind = FileKind::Avi;
  else if (walk::bytes_equal(*form, 0, "WAVE")) kind = FileKind::Wav;
  else if (walk::bytes_equal(*form, 0, "WEBP")) kind = FileKind::Webp;
  else return std::nullopt;
  // The size counts from byte 8, so 12 is the form type plus one chunk header, the least a file
  // with a chunk can have.
  if (*size <= 11) return std::nullopt;
  const uint64_t total = uint64_t{*size} + 8;
  if (total > reader.limit()) return truncated_resolution(reader.limit(), kind, "riff_size_exceeds_available");
  uint64_t pos = 12;
  // With total = size + 8, pos <= size means that a whole 8-byte chunk header still fits before
  // total. A size of 100 gives a total of 108, and the last header may start at 100.
  for (uint64_t n = 0; pos <= *size && n < kRiffMaxChunks; ++n) {
    auto id = reader.read_bytes(pos, 4);
    if (!id) return std::nullopt;
    if (!std::all_of(id->begin(), id->end(), [](uint8_t c) { return c >= 0x20 && c <= 0x7E; })) break;
    auto len = reader.read_u32_le(pos + 4);
    if (!len) return std::nullopt;
    // Chunk bodies are padded to an even length and the pad byte is not in the chunk's own length:
    // a length of 5 moves pos by 8 + 5 + 1 = 14.
    pos += 8 + uint64_t{*len} + (*len % 2);
  }
  // A writer may leave the last chunk's pad byte out of the RIFF size, in which case the walk
  // lands one past total.
  const bool exact = pos == total || pos == total + 1;
  Resolution r = new_resolution(total, exact ? Confidence::High : Confidence::Medium, kind, "riff_size_field");
  if (exact) add_evidence(r, "subchunks_fill_exactly");
  return r;
}

// Walks the top-level boxes by their sizes and ends the file where the next box is not recognised
// or no data is left. The first box must be 16 to 4096 bytes long, and its brand must be made of
// letters, digits and spaces.
std::optional<Resolution> resolve_isobmff(const SignatureRow&, BoundedReader& reader) {
  auto first = reader.read_u32_be(0);
  auto brand = reader.read_bytes(8, 4);
  if (!first || *first < 16 || *first > 4096 || !brand || !std::all_of(brand->begin(), brand->end(), brand_char_ok)) {
    return std::nullopt;
  }
  const FileKind kind = brand_kind(std::string_view(reinterpret_cast<const char*>(brand->data()), 4));
  bool has_mdat = false, has_movie = false;
  uint64_t pos = 0;
  std::string_view reason;
  for (uint64_t n = 0;; ++n) {
    auto size32 = reader.read_u32_be(pos);
    auto type = reader.read_bytes(pos + 4, 4);
    if (!size32 || !type) {
      reason = "end_of_available_data";
      break;
    }
    const std::string_view t(reinterpret_cast<const char*>(type->data()), 4);
    // Sizes 2 to 7 cannot hold the 8-byte box header. Sizes 0 and 1 have special meanings and are
    // handled below.
    if (n >= kBoxMaxCount || std::find(kTopLevelBoxes.begin(), kTopLevelBoxes.end(), t) == kTopLevelBoxes.end() ||
        (*size32 >= 2 && *size32 <= 7)) {
      reason = "unknown_box_type";
      break;
    }
    uint64_t size = *size32;
    // Size 1 means that the real size is a 64-bit number after the type. It counts the 16 bytes of
    // header, so a smaller value is refused.
    if (size == 1) {
      auto big = reader.read_u64_be(pos + 8);
      if (!big || *big < 16) {
        reason = "unknown_box_type";
        break;
      }
      size = *big;
    }
    // Size 0 means that the box runs to the end of the file, which cannot be known here, so the
    // limit is used with a warning.
    if (size == 0) {
      Resolution r = new_resolution(reader.limit(), Confidence::Low, kind, "box_extends_to_end");
      add_warning(r, codes::kLengthUnknown);
      return r;
    }
    // The sum is checked because a 64-bit size could wrap it round to an earlier position.
    auto end = walk::checked_add(pos, size);
    if (!end || *end > reader.limit()) return truncated_resolution(reader.limit(), kind, "box_exceeds_available");
    if (t == "mdat") has_mdat = true;
    if (t == "moov" || t == "moof") has_movie = true;
    pos = *end;
  }
  // An aborted reader also makes reads fail, which the loop takes for the end of the data, so the
  // result must be dropped here.
  if (reader.is_aborted()) return std::nullopt;
  Resolution r = new_resolution(pos, has_mdat && has_movie ? Confidence::Medium : Confidence::Low, kind,
                                "top_level_box_walk");
  add_evidence(r, reason);
  if (!has_movie) add_warning(r, "moov_missing");
  return r;
}

// The frames after the first that its VBR header (Xing, Info or VBRI) counts, when it has one
// that counts them.
std::optional<uint64_t> vbr_header_frames(BoundedReader& reader, uint64_t pos, uint64_t frame_length) {
  // The whole frame is read so that the header search and the field reads below work on offsets
  // relative to the frame.
  auto frame = reader.read_bytes(pos, frame_length);
  if (!frame) return std::nullopt;
  const std::span<const uint8_t> bytes(*frame);
  const auto v = formats::media::locate_vbr_header(bytes, formats::media::Mp3Frame{0, frame_length});
  auto u32_at = [&](uint64_t at) -> std::optional<uint64_t> {
    if (at + 4 > bytes.size()) return std::nullopt;
    return walk::be32(bytes, static_cast<size_t>(at));
  };
  if (v.kind == formats::media::VbrKind::Vbri) return u32_at(v.position + 14);
  if (v.kind != formats::media::VbrKind::Xing) return std::nullopt;
  auto flags = u32_at(v.position + 4);
  // Bit 0 of the Xing flags says that the frame count is present. Only the low four bits are
  // defined, so a value above 15 is not taken for a real header.
  if (!flags || *flags > 15 || (*flags & 1) == 0) return std::nullopt;
  return u32_at(v.position + 8);
}

// Follows frames from the first header, each frame's length giving the place of the next, and then
// takes in trailing tags. The chain ends at the first word that is not a frame header of the same
// version, layer and sample rate. Bitrate may differ from frame to frame.
std::optional<Resolution> resolve_mp3(BoundedReader& reader, bool has_id3) {
  uint64_t pos = 0;
  if (has_id3) {
    auto h = reader.read_bytes(0, 10);
    if (!h || (*h)[3] > 4) return std::nullopt;
    uint64_t size = 0;
    for (size_t i = 6; i < 10; ++i) {
      if ((*h)[i] >= 0x80) return std::nullopt;
      // Each size byte carries 7 bits, which is why a set high bit is refused above. Bytes 00 00
      // 02 01 give 2 * 128 + 1 = 257.
      size = (size << 7) | (*h)[i];
    }
    // The stored size leaves out the 10-byte header and the optional 10-byte footer that flag 0x10
    // announces.
    pos = size + 10 + (((*h)[5] & 0x10) ? 10 : 0);
    for (uint64_t skipped = 0; skipped < kId3MaxPadding; ++skipped) {
      auto b = reader.read_u8(pos);
      if (!b || *b != 0) break;
      ++pos;
    }
  }
  auto word = reader.read_u32_be(pos);
  if (!word) return std::nullopt;
  auto first = parse_mpeg_audio_header(*word);
  if (!first || first->frame_length <= 3 || pos + first->frame_length > reader.limit()) return std::nullopt;
  // A VBR header says how many frames the stream has: the chain ends there (what follows is
  // another stream's, unless it begins with a VBR header of its own: recordings joined into
  // one file), and one that ends sooner lost its tail.
  const auto declared = vbr_header_frames(reader, pos, first->frame_length);
  // The count leaves out the frame that holds the VBR header, hence the + 1: a count of 100 makes
  // a chain of 101. A missing or zero count leaves only the general cap.
  uint64_t want = declared && *declared > 0 ? std::min<uint64_t>(*declared + 1, kMp3MaxFrames) : kMp3MaxFrames;
  bool joined = false;
  pos += first->frame_length;
  uint64_t frames = 1;
  bool past_limit = false;
  while (frames < kMp3MaxFrames) {
    auto w = reader.read_u32_be(pos);
    if (!w) {
      past_limit = pos >= reader.limit();
      break;
    }
    auto h = parse_mpeg_audio_header(*w);
    if (!h || h->frame_length < 4 || h->version_bits != first->version_bits || h->layer_bits != first->layer_bits ||
        h->sample_rate_index != first->sample_rate_index) {
      break;
    }
    if (pos + h->frame_length > reader.limit()) {
      past_limit = true;
      break;
    }
    // This test comes after the next frame has been found valid and within the limit, so it is
    // reached only when another frame follows the declared ones. If that frame has its own VBR
    // header the walk goes on without a target, since the first count no longer covers the whole
    // file.
    if (frames == want) {
      if (!vbr_header_frames(reader, pos, h->frame_length)) break;
      joined = true;
      want = kMp3MaxFrames;
    }
    pos += h->frame_length;
    ++frames;
  }
  // A chance sync pattern can look like a few frames, so a start without an ID3 tag has to show 16
  // of them, and one with a tag only 4.
  if (frames < (has_id3 ? 4u : 16u) || reader.is_aborted()) return std::nullopt;
  if (declared && *declared > 0 && !joined && frames < want) {
    // Fewer frames than its header counts: the stream was cut or broken off here.
    Resolution r = new_resolution(pos, Confidence::Low, FileKind::Mp3, "frame_chain");
    add_evidence(r, walk::counter("frames:", frames));
    add_evidence(r, walk::counter("vbr_header_frames:", *declared));
    add_warning(r, past_limit ? codes::kTruncated : codes::kTruncatedOrCorrupt);
    return r;
  }
  // The tags a writer puts after the frames: an APEv2 tag that begins with its header, then
  // an ID3v1 tag. What follows them is not the stream's.
  if (walk::reader_has(reader, pos, "APETAGEX")) {
    auto size = reader.read_u32_le(pos + 12);
    auto flags = reader.read_u32_le(pos + 20);
    // The size includes the 32-byte footer but not the header, so it is at least 32 and the header
    // is added separately.
    if (size && flags && (*flags & kApeIsHeader) != 0 && *size >= kApeHeader && *size <= kApeMaxSize &&
        pos + kApeHeader + *size <= reader.limit()) {
      pos += kApeHeader + *size;
    }
  }
  if (walk::reader_has(reader, pos, "TAG") && pos + kId3v1Size <= reader.limit()) pos += kId3v1Size;
  const bool counted = declared && *declared > 0 && !joined;
  // A chain that meets its declared count gets High. Otherwise an ID3 tag or at least 64 frames
  // gives Medium. Joined recordings fall under the second rule.
  Resolution r = new_resolution(pos, counted ? Confidence::High : has_id3 || frames > 63 ? Confidence::Medium : Confidence::Low,
                                FileKind::Mp3, "frame_chain");
  add_evidence(r, walk::counter("frames:", frames));
  if (counted) add_evidence(r, "frame_count_matches_vbr_header");
  return r;
}

std::optional<Resolution> resolve_mp3_id3(const SignatureRow&, BoundedReader& reader) { return resolve_mp3(reader, true); }
std::optional<Resolution> resolve_mp3_sync(const SignatureRow&, BoundedReader& reader) { return resolve_mp3(reader, false); }

// Reads a variable-length integer whose first byte gives its length by the number of leading zero
// bits. For 0x42 0x86 the length is 2, the marker bit is masked off, and the value is 0x0286 =
// 646.
std::optional<EbmlVint> read_ebml_vint(BoundedReader& reader, uint64_t pos) {
  auto first = reader.read_u8(pos);
  // A zero byte would mean more than 8 bytes, and __builtin_clz is undefined for 0.
  if (!first || *first == 0) return std::nullopt;
  const uint8_t length = static_cast<uint8_t>(__builtin_clz(*first) - 23);
  EbmlVint v;
  v.length = length;
  v.value = *first & (0xFFu >> length);
  for (uint8_t i = 1; i < length; ++i) {
    auto b = reader.read_u8(pos + i);
    if (!b) return std::nullopt;
    v.value = (v.value << 8) | *b;
  }
  // All value bits set is the reserved form for an unknown size: a single 0xFF gives 127, which
  // equals (1 << 7) - 1.
  const uint64_t all_ones = (uint64_t{1} << (7 * length)) - 1;
  v.unknown = v.value == all_ones;
  return v;
}

// The header's size leads to the segment, and the segment's size gives the end of the file. With
// 0x9F at byte 4 the header body is 31 bytes from byte 5, so the segment ID must stand at 36.
std::optional<Resolution> resolve_ebml(const SignatureRow&, BoundedReader& reader) {
  auto header = read_ebml_vint(reader, 4);
  if (!header || header->unknown || header->value >= kEbmlMaxHeader) return std::nullopt;
  const uint64_t body_at = 4 + header->length;
  auto body = reader.read_bytes(body_at, header->value);
  if (!body) return std::nullopt;
  const std::string_view body_text(reinterpret_cast<const char*>(body->data()), body->size());
  // The header body is searched as text instead of being parsed by element. Both types resolve to
  // FileKind::Mkv, so this evidence is what tells them apart.
  const std::string tag = body_text.find("webm") != std::string_view::npos ? "kind:webm" : "kind:matroska";
  const uint64_t seg = body_at + header->value;
  static constexpr uint8_t kSegment[4] = {0x18, 0x53, 0x80, 0x67};
  if (!reader.tag_at(seg, kSegment)) return std::nullopt;
  auto size = read_ebml_vint(reader, seg + 4);
  if (!size) return std::nullopt;
  if (size->unknown) {
    Resolution r = new_resolution(reader.limit(), Confidence::Low, FileKind::Mkv, "segment_size_unknown");
    add_evidence(r, tag);
    add_warning(r, codes::kLengthUnknown);
    return r;
  }
  // The saturating sum keeps a huge size from wrapping; it stays above the limit and is reported
  // as truncated.
  const uint64_t end = walk::sat_add(seg + 4 + size->length, size->value);
  if (end > reader.limit()) {
    Resolution r = truncated_resolution(reader.limit(), FileKind::Mkv, "segment_exceeds_available");
    add_evidence(r, tag);
    return r;
  }
  Resolution r = new_resolution(end, Confidence::Medium, FileKind::Mkv, "ebml_segment_size");
  add_evidence(r, tag);
  return r;
}

}  // namespace vl::carving
