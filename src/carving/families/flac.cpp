// FLAC streams: the metadata blocks, then the audio frames walked to the last sample that
// STREAMINFO counts. Frames declare no length: a frame ends where its CRC-16 closes and the
// next frame's header (with its CRC-8 and the expected frame or sample number) begins; the
// last one ends where its subframes end, found by reading them bit by bit.
#include <algorithm>
#include <array>
#include <vector>

#include "carving/families/families.h"
#include "carving/families/walk_helpers.h"

namespace vl::carving {

namespace {

inline constexpr uint64_t kFlacMaxMetadataBlocks = 1024;
inline constexpr uint64_t kFlacMaxFrames = 50'000'000;
// The longest frame looked for when STREAMINFO gives no maximum: 65,535 samples of 8
// channels of 32 bits, stored verbatim, and its headers.
inline constexpr uint64_t kFlacLongestFrame = (uint64_t{65535} * 8 * 4) + 64;
inline constexpr uint64_t kFlacHeaderMax = 16;
inline constexpr uint64_t kFlacFirstPiece = 16384;

constexpr std::array<uint8_t, 256> make_crc8() {
  std::array<uint8_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint8_t r = static_cast<uint8_t>(i);
    for (int k = 0; k < 8; ++k) r = static_cast<uint8_t>((r & 0x80) ? (r << 1) ^ 0x07 : r << 1);
    t[i] = r;
  }
  return t;
}
constexpr std::array<uint16_t, 256> make_crc16() {
  std::array<uint16_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t r = static_cast<uint16_t>(i << 8);
    for (int k = 0; k < 8; ++k) r = static_cast<uint16_t>((r & 0x8000) ? (r << 1) ^ 0x8005 : r << 1);
    t[i] = r;
  }
  return t;
}
constexpr auto kCrc8 = make_crc8();
constexpr auto kCrc16 = make_crc16();

uint16_t crc16_step(uint16_t crc, uint8_t b) { return static_cast<uint16_t>((crc << 8) ^ kCrc16[(crc >> 8) ^ b]); }

struct StreamInfo {
  uint32_t max_frame = 0;
  uint32_t bits = 0;
  uint64_t total_samples = 0;
};

struct FrameHeader {
  uint64_t length = 0;   // bytes of the header, its CRC-8 included
  uint64_t number = 0;   // frame number (fixed block size) or first sample number
  uint32_t block = 0;    // samples per channel
  uint32_t channels = 0;
  uint8_t assignment = 0;
  uint32_t bits = 0;     // sample size; 0: the one STREAMINFO gives
};

// The frame header at the start of `b`, checked by its CRC-8; none when it is not one.
std::optional<FrameHeader> parse_frame_header(std::span<const uint8_t> b) {
  if (b.size() < 6 || b[0] != 0xFF || (b[1] & 0xFE) != 0xF8) return std::nullopt;
  const uint8_t bs_code = b[2] >> 4;
  const uint8_t sr_code = b[2] & 0x0F;
  const uint8_t assignment = b[3] >> 4;
  const uint8_t ss_code = (b[3] >> 1) & 7;
  if (bs_code == 0 || sr_code == 15 || assignment > 10 || ss_code == 3 || (b[3] & 1) != 0) return std::nullopt;
  size_t p = 4;
  const uint8_t lead = b[p++];
  int more = 0;
  uint64_t number = 0;
  if (lead < 0x80) number = lead;
  else if ((lead & 0xE0) == 0xC0) { more = 1; number = lead & 0x1F; }
  else if ((lead & 0xF0) == 0xE0) { more = 2; number = lead & 0x0F; }
  else if ((lead & 0xF8) == 0xF0) { more = 3; number = lead & 0x07; }
  else if ((lead & 0xFC) == 0xF8) { more = 4; number = lead & 0x03; }
  else if ((lead & 0xFE) == 0xFC) { more = 5; number = lead & 0x01; }
  else if (lead == 0xFE) { more = 6; number = 0; }
  else return std::nullopt;
  for (int i = 0; i < more; ++i) {
    if (p >= b.size() || (b[p] & 0xC0) != 0x80) return std::nullopt;
    number = (number << 6) | (b[p++] & 0x3F);
  }
  uint32_t block = 0;
  if (bs_code == 1) block = 192;
  else if (bs_code <= 5) block = 576u << (bs_code - 2);
  else if (bs_code == 6) {
    if (p + 1 > b.size()) return std::nullopt;
    block = uint32_t{b[p]} + 1;
    p += 1;
  } else if (bs_code == 7) {
    if (p + 2 > b.size()) return std::nullopt;
    block = ((uint32_t{b[p]} << 8) | b[p + 1]) + 1;
    p += 2;
  } else {
    block = 256u << (bs_code - 8);
  }
  if (sr_code == 12) p += 1;
  else if (sr_code == 13 || sr_code == 14) p += 2;
  if (p + 1 > b.size()) return std::nullopt;
  uint8_t crc = 0;
  for (size_t i = 0; i < p; ++i) crc = kCrc8[crc ^ b[i]];
  if (crc != b[p]) return std::nullopt;
  static constexpr uint32_t kBits[8] = {0, 8, 12, 0, 16, 20, 24, 32};
  FrameHeader h;
  h.length = p + 1;
  h.number = number;
  h.block = block;
  h.assignment = assignment;
  h.channels = assignment < 8 ? assignment + 1u : 2u;
  h.bits = kBits[ss_code];
  return h;
}

class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> bytes, uint64_t bit) : bytes_(bytes), bit_(bit) {}
  bool read(uint32_t n, uint64_t& value) {
    value = 0;
    if (n > 0 && (bit_ + n + 7) / 8 > bytes_.size()) return false;
    for (uint32_t i = 0; i < n; ++i) {
      value = (value << 1) | ((bytes_[bit_ / 8] >> (7 - bit_ % 8)) & 1);
      ++bit_;
    }
    return true;
  }
  bool skip(uint64_t n) {
    if (n > bytes_.size() * 8 || bit_ > bytes_.size() * 8 - n) return false;
    bit_ += n;
    return true;
  }
  // The zero bits before the next one bit, and that bit.
  bool unary() {
    for (;;) {
      if (bit_ >= bytes_.size() * 8) return false;
      if (bit_ % 8 == 0) {
        while (bit_ / 8 < bytes_.size() && bytes_[bit_ / 8] == 0) bit_ += 8;
        if (bit_ / 8 >= bytes_.size()) return false;
      }
      const bool one = (bytes_[bit_ / 8] >> (7 - bit_ % 8)) & 1;
      ++bit_;
      if (one) return true;
    }
  }
  uint64_t byte_end() const { return (bit_ + 7) / 8; }

 private:
  std::span<const uint8_t> bytes_;
  uint64_t bit_;
};

bool skip_residual(BitReader& in, uint32_t block, uint32_t order) {
  uint64_t method = 0;
  uint64_t partition_order = 0;
  if (!in.read(2, method) || method > 1 || !in.read(4, partition_order)) return false;
  const uint32_t param_bits = method == 0 ? 4 : 5;
  const uint64_t escape = method == 0 ? 15 : 31;
  const uint64_t partitions = uint64_t{1} << partition_order;
  if ((block % partitions) != 0 || (block >> partition_order) < order) return false;
  for (uint64_t i = 0; i < partitions; ++i) {
    const uint64_t n = (block >> partition_order) - (i == 0 ? order : 0);
    uint64_t param = 0;
    if (!in.read(param_bits, param)) return false;
    if (param == escape) {
      uint64_t raw = 0;
      if (!in.read(5, raw) || !in.skip(n * raw)) return false;
      continue;
    }
    for (uint64_t s = 0; s < n; ++s) {
      if (!in.unary() || !in.skip(param)) return false;
    }
  }
  return true;
}

// The end of the frame at the start of `frame` (after its CRC-16), from its subframes; none
// when they do not parse or the CRC-16 does not close there.
std::optional<uint64_t> frame_end_by_subframes(std::span<const uint8_t> frame, const FrameHeader& h, uint32_t bits) {
  BitReader in(frame, h.length * 8);
  for (uint32_t c = 0; c < h.channels; ++c) {
    uint32_t bps = bits;
    // The side channel of a decorrelated pair has one bit more.
    if ((h.assignment == 8 && c == 1) || (h.assignment == 9 && c == 0) || (h.assignment == 10 && c == 1)) ++bps;
    uint64_t pad = 0;
    uint64_t type = 0;
    uint64_t wasted = 0;
    if (!in.read(1, pad) || pad != 0 || !in.read(6, type) || !in.read(1, wasted)) return std::nullopt;
    if (wasted != 0) {
      uint64_t k = 1;
      for (;;) {
        uint64_t bit = 0;
        if (!in.read(1, bit)) return std::nullopt;
        if (bit) break;
        if (++k >= bps) return std::nullopt;
      }
      bps -= static_cast<uint32_t>(k);
    }
    if (type == 0) {
      if (!in.skip(bps)) return std::nullopt;
    } else if (type == 1) {
      if (!in.skip(uint64_t{h.block} * bps)) return std::nullopt;
    } else if (type >= 8 && type <= 12) {
      const uint32_t order = static_cast<uint32_t>(type - 8);
      if (!in.skip(uint64_t{order} * bps) || !skip_residual(in, h.block, order)) return std::nullopt;
    } else if (type >= 32) {
      const uint32_t order = static_cast<uint32_t>(type - 31);
      uint64_t precision = 0;
      if (!in.skip(uint64_t{order} * bps) || !in.read(4, precision) || precision == 15 || !in.skip(5) ||
          !in.skip(uint64_t{order} * (precision + 1)) || !skip_residual(in, h.block, order)) {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
  }
  const uint64_t end = in.byte_end() + 2;
  if (end > frame.size()) return std::nullopt;
  uint16_t crc = 0;
  for (uint64_t i = 0; i < end; ++i) crc = crc16_step(crc, frame[i]);
  if (crc != 0) return std::nullopt;
  return end;
}

Resolution flac_unknown_end(const SignatureRow& row, BoundedReader& reader, std::string_view why) {
  Resolution r = new_resolution(reader.limit(), Confidence::Low, FileKind::Flac, "max_size_guess");
  add_evidence(r, std::string(codes::kSignaturePrefix) + row.name);
  add_evidence(r, std::string(why));
  add_warning(r, codes::kLengthUnknown);
  return r;
}

}  // namespace

std::optional<Resolution> resolve_flac(const SignatureRow& row, BoundedReader& reader) {
  const uint64_t limit = reader.limit();
  if (limit < 4 + 4 + 34) return std::nullopt;
  // Metadata blocks: STREAMINFO first, then any others, the last one flagged.
  uint64_t pos = 4;
  StreamInfo info;
  bool last = false;
  for (uint64_t n = 0; !last; ++n) {
    if (n >= kFlacMaxMetadataBlocks) return flac_unknown_end(row, reader, "metadata_not_ended");
    auto head = reader.read_bytes(pos, 4);
    if (!head) return reader.is_aborted() ? std::nullopt : std::optional(flac_unknown_end(row, reader, "metadata_beyond_available"));
    const uint8_t type = (*head)[0] & 0x7F;
    last = ((*head)[0] & 0x80) != 0;
    const uint64_t size = (uint64_t{(*head)[1]} << 16) | (uint64_t{(*head)[2]} << 8) | (*head)[3];
    if (n == 0) {
      // Without a STREAMINFO block of 34 bytes first this is not a FLAC stream.
      if (type != 0 || size != 34) return std::nullopt;
      auto si = reader.read_bytes(pos + 4, 34);
      if (!si) return reader.is_aborted() ? std::nullopt : std::optional(flac_unknown_end(row, reader, "metadata_beyond_available"));
      const auto& s = *si;
      info.max_frame = (uint32_t{s[7]} << 16) | (uint32_t{s[8]} << 8) | s[9];
      info.bits = ((uint32_t{s[12]} & 1) << 4 | (s[13] >> 4)) + 1;
      info.total_samples = (uint64_t{s[13]} & 0x0F) << 32 | uint64_t{s[14]} << 24 | uint64_t{s[15]} << 16 |
                           uint64_t{s[16]} << 8 | s[17];
    } else if (type == 127) {
      return std::nullopt;
    }
    auto next = walk::checked_add(pos, 4 + size);
    if (!next) return std::nullopt;
    pos = *next;
  }
  // A stream that does not say how many samples it holds (an encoder that could not seek
  // back to write it) has no end to be found.
  if (info.total_samples == 0) return flac_unknown_end(row, reader, "total_samples_unknown");

  const uint64_t longest = info.max_frame != 0 ? uint64_t{info.max_frame} + kFlacHeaderMax : kFlacLongestFrame;
  uint64_t samples = 0;
  uint64_t frames = 0;
  auto broken = [&](uint64_t at) -> std::optional<Resolution> {
    if (reader.is_aborted()) return std::nullopt;
    if (frames == 0) return flac_unknown_end(row, reader, "first_frame_not_found");
    Resolution r = new_resolution(at, Confidence::Low, FileKind::Flac, "frame_walk_broken");
    add_evidence(r, walk::counter("frames:", frames));
    add_warning(r, codes::kTruncatedOrCorrupt);
    return r;
  };
  while (frames < kFlacMaxFrames) {
    auto head = reader.read_bytes(pos, std::min(kFlacHeaderMax, limit > pos ? limit - pos : 0));
    if (!head) return broken(pos);
    auto h = parse_frame_header(*head);
    const bool variable = head->size() > 1 && ((*head)[1] & 1) != 0;
    if (!h || h->number != (variable ? samples : frames)) return broken(pos);
    const uint32_t bits = h->bits != 0 ? h->bits : info.bits;
    const bool final = samples + h->block >= info.total_samples;
    const uint64_t span = std::min(longest, limit - pos);
    if (final) {
      auto bytes = reader.read_bytes(pos, span);
      if (!bytes) return broken(pos);
      auto end = frame_end_by_subframes(*bytes, *h, bits);
      if (!end) return broken(pos);
      ++frames;
      Resolution r = new_resolution(pos + *end, Confidence::Medium, FileKind::Flac, "frame_walk_to_total_samples");
      add_evidence(r, walk::counter("frames:", frames));
      add_evidence(r, "frame_crc16_ok");
      return r;
    }
    // The frame ends where its CRC-16 closes and the next frame's header begins. Its bytes
    // are read in pieces that double, so that a short frame costs little whatever the longest
    // one STREAMINFO allows.
    uint16_t crc = 0;
    std::optional<uint64_t> next;
    uint64_t scanned = 0;
    for (uint64_t piece = std::min(span, kFlacFirstPiece);; piece = std::min(span, piece * 2)) {
      auto bytes = reader.read_bytes(pos, piece);
      if (!bytes) return broken(pos);
      const std::span<const uint8_t> all(*bytes);
      // A header is looked at whole: the last bytes wait for the next piece, if there is one.
      const uint64_t upto = piece < span && all.size() > kFlacHeaderMax ? all.size() - kFlacHeaderMax : all.size();
      for (; scanned < upto; ++scanned) {
        const uint64_t i = scanned;
        if (crc == 0 && i >= h->length + 2 && all[i] == 0xFF && i + 1 < all.size() && (all[i + 1] & 0xFE) == 0xF8) {
          const std::span<const uint8_t> at = all.subspan(i);
          auto nh = parse_frame_header(at);
          const uint64_t want = (at[1] & 1) != 0 ? samples + h->block : frames + 1;
          if (nh && nh->number == want) {
            next = pos + i;
            break;
          }
        }
        crc = crc16_step(crc, all[i]);
      }
      if (next || piece >= span) break;
    }
    if (!next) return broken(pos);
    samples += h->block;
    ++frames;
    pos = *next;
  }
  return broken(pos);
}

}  // namespace vl::carving
