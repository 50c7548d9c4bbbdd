#include "formats/media/frame_checks.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "formats/media/mp4_aac.h"
#include "formats/media/mp4_nal.h"
#include "formats/validate/media.h"

namespace vl::formats::media {

namespace {

// Scale-factor bands of a long and of a short window, by sampling-frequency index (96 kHz
// down to 7.35 kHz).
constexpr std::array<uint32_t, 13> kLongBands = {41, 41, 47, 49, 49, 51, 47, 47, 43, 43, 43, 40, 40};
constexpr std::array<uint32_t, 13> kShortBands = {12, 12, 12, 14, 14, 14, 15, 15, 15, 15, 15, 15, 15};

enum : uint32_t { kSce = 0, kCpe = 1, kCce = 2, kLfe = 3, kDse = 4, kPce = 5, kFil = 6, kEnd = 7 };
constexpr uint32_t kEightShort = 2;
constexpr uint32_t kReservedCodebook = 12;

struct IcsInfo {
  uint32_t max_sfb = 0;
  uint32_t groups = 1;
  bool eight_short = false;
};

std::optional<IcsInfo> read_ics_info(BitReader& r, uint32_t sampling_index) {
  const auto reserved = r.read_bit();
  const auto sequence = r.read_bits(2);
  if (!reserved || *reserved != 0 || !sequence || !r.read_bit()) return std::nullopt;
  IcsInfo info;
  info.eight_short = *sequence == kEightShort;
  if (info.eight_short) {
    const auto max_sfb = r.read_bits(4);
    const auto grouping = r.read_bits(7);
    if (!max_sfb || !grouping || *max_sfb > kShortBands[sampling_index]) return std::nullopt;
    info.max_sfb = *max_sfb;
    for (uint32_t bit = 0; bit < 7; ++bit)
      if (((*grouping >> (6 - bit)) & 1u) == 0) ++info.groups;
  } else {
    const auto max_sfb = r.read_bits(6);
    const auto predictor = r.read_bit();
    // AAC-LC carries no prediction.
    if (!max_sfb || !predictor || *max_sfb > kLongBands[sampling_index] || *predictor != 0) return std::nullopt;
    info.max_sfb = *max_sfb;
  }
  return info;
}

// The section data of one channel: per window group, codebook runs that cover exactly the
// bands in use, none with the reserved codebook.
bool read_sections(BitReader& r, const IcsInfo& info) {
  const uint32_t bits = info.eight_short ? 3 : 5;
  const uint32_t escape = (1u << bits) - 1;
  for (uint32_t g = 0; g < info.groups; ++g) {
    uint32_t band = 0;
    while (band < info.max_sfb) {
      const auto codebook = r.read_bits(4);
      if (!codebook || *codebook == kReservedCodebook) return false;
      uint32_t length = 0;
      while (true) {
        const auto step = r.read_bits(bits);
        if (!step) return false;
        length += *step;
        if (*step != escape) break;
        if (length > info.max_sfb) return false;
      }
      if (length == 0 || band + length > info.max_sfb) return false;
      band += length;
    }
  }
  return true;
}

// One channel's stream up to its sections: the global gain, its own stream info unless the
// pair shares one, and the sections.
bool read_channel(BitReader& r, uint32_t sampling_index, const std::optional<IcsInfo>& shared) {
  if (!r.read_bits(8)) return false;
  std::optional<IcsInfo> info = shared;
  if (!info) info = read_ics_info(r, sampling_index);
  return info && read_sections(r, *info);
}

bool skip_fil(BitReader& r) {
  auto count = r.read_bits(4);
  if (!count) return false;
  if (*count == 15) {
    const auto esc = r.read_bits(8);
    if (!esc) return false;
    *count = 14 + *esc;
  }
  return r.skip(uint64_t{*count} * 8);
}

}  // namespace

std::optional<AacCoreConfig> aac_core_config(Bytes asc) {
  BitReader r(asc);
  auto type = r.read_bits(5);
  auto index = r.read_bits(4);
  const auto channels = r.read_bits(4);
  if (!type || !index || !channels) return std::nullopt;
  // SBR and PS wrap an AAC-LC core that runs at the first rate given.
  const bool ps = *type == 29;
  if (*type == 5 || *type == 29) {
    const auto extension_index = r.read_bits(4);
    if (!extension_index || *extension_index == 15) return std::nullopt;
    type = r.read_bits(5);
    if (!type) return std::nullopt;
  }
  if (*type != 2 || *index >= kLongBands.size() || *channels == 0 || *channels > 7) return std::nullopt;
  return AacCoreConfig{*index, *channels, ps};
}

bool aac_frame_sound(const AacCoreConfig& config, Bytes frame) {
  if (frame.empty()) return false;
  BitReader r(frame);
  // Data, fill and program elements may come first; the first channel element is the one the
  // channel configuration puts first: a pair for stereo, a single channel otherwise.
  for (int skipped = 0; skipped <= 8; ++skipped) {
    const auto id = r.read_bits(3);
    if (!id) return false;
    switch (*id) {
      case kDse:
        if (!skip_aac_dse(r)) return false;
        continue;
      case kFil:
        if (!skip_fil(r)) return false;
        continue;
      case kPce:
      case kCce:
        // Not checked further; rare in recordings.
        return true;
      case kEnd:
        return false;
      default: break;
    }
    const uint32_t expected = config.channel_config == 2 ? kCpe : kSce;
    if (*id != expected && !(config.parametric_stereo && (*id == kSce || *id == kCpe))) return false;
    if (!r.read_bits(4)) return false;  // element instance tag
    if (*id == kSce) return read_channel(r, config.sampling_index, std::nullopt);
    const auto common = r.read_bit();
    if (!common) return false;
    std::optional<IcsInfo> shared;
    if (*common) {
      shared = read_ics_info(r, config.sampling_index);
      if (!shared) return false;
      const auto mask = r.read_bits(2);
      if (!mask || *mask == 3) return false;
      if (*mask == 1 && !r.skip(uint64_t{shared->groups} * shared->max_sfb)) return false;
    }
    // The second channel's sections come after the first one's scale factors and spectrum,
    // which take a Huffman decode: only the first channel is read.
    return read_channel(r, config.sampling_index, shared);
  }
  return false;
}

AnnexbH264Stream::AnnexbH264Stream() : parser_(new_nal_stream_parser(false, 4, UINT32_MAX)) {}

bool AnnexbH264Stream::frame_sound(Bytes f) {
  const size_t n = f.size();
  size_t p = 0;
  while (p < n && f[p] == 0) ++p;
  if (p < 2 || p > 3 || p >= n || f[p] != 1) return false;
  ++p;
  bool slice = false;
  while (p < n) {
    // The unit runs to the next start code (00 00 01, perhaps after more zero bytes); inside a
    // unit, emulation prevention keeps 00 00 from being followed by 00, 01 or 02.
    size_t end = n, next = n;
    for (size_t q = p; q + 2 < n; ++q) {
      if (f[q] != 0 || f[q + 1] != 0) continue;
      if (f[q + 2] == 1) {
        end = q;
        next = q + 3;
        break;
      }
      if (f[q + 2] == 2) return false;
      if (f[q + 2] == 0) {
        size_t z = q;
        while (z < n && f[z] == 0) ++z;
        if (z >= n || f[z] != 1) return false;  // zeros that no start code ends
        end = q;
        next = z + 1;
        break;
      }
    }
    const Bytes nal = f.subspan(p, end - p);
    // A unit ends with its stop bit (a trailing cabac_zero_word is followed by 03).
    if (nal.empty() || (nal[0] & 0x80) || nal.back() == 0) return false;
    const auto type = static_cast<uint8_t>(nal[0] & 0x1F);
    if (type == 1 || type == 5) {
      if (sets_ && classify_nal(parser_, nal).nal_class != NalClass::Slice) return false;
      slice = true;
    } else if (type == 7 || type == 8) {
      if (add_parameter_set(parser_, nal, true) && type == 8) sets_ = true;
    }
    p = next;
  }
  return slice;
}

std::optional<uint8_t> esds_object_type(Bytes entry) {
  const auto found = find_esds_decoder_config(entry);
  if (!found) return std::nullopt;
  return found->object_type;
}

bool mpeg_audio_sample_sound(Bytes sample) {
  if (sample.empty()) return false;
  uint64_t pos = 0;
  while (pos < sample.size()) {
    const auto length = parse_mpeg_audio_header(sample, static_cast<size_t>(pos));
    if (!length) return false;
    pos += *length;
  }
  return pos == sample.size();
}

void MpegAudioChain::feed(Bytes piece) {
  size_t pos = 0;
  // A piece that starts while the chain is lost is broken too, even if it finds it again.
  bool broke = !synced_ && frames_ > 0;
  while (pos < piece.size()) {
    if (left_in_frame_ > 0) {
      const uint64_t take = std::min<uint64_t>(left_in_frame_, piece.size() - pos);
      pos += static_cast<size_t>(take);
      left_in_frame_ -= take;
      continue;
    }
    // A header that the chain expects, cut by the end of a piece, is completed from the next
    // one; while the chain is lost, the search stays inside each piece.
    if (synced_ && (head_len_ > 0 || piece.size() - pos < 4)) {
      const size_t from = pos;
      while (head_len_ < 4 && pos < piece.size()) head_[head_len_++] = piece[pos++];
      if (head_len_ < 4) break;
      head_len_ = 0;
      if (const auto length = parse_mpeg_audio_header(Bytes(head_, 4), 0)) {
        ++frames_;
        left_in_frame_ = *length - 4;
      } else {
        broke = true;
        synced_ = false;
        pos = from;  // this piece's bytes are searched again
      }
      continue;
    }
    if (piece.size() - pos < 4) break;
    if (const auto length = parse_mpeg_audio_header(piece, pos)) {
      ++frames_;
      left_in_frame_ = *length - 4;
      pos += 4;
      synced_ = true;
      continue;
    }
    // Lost: the next header is looked for byte by byte; one break per loss.
    if (synced_) broke = true;
    synced_ = false;
    ++pos;
  }
  if (broke) ++broken_pieces_;
}

bool mpeg4_visual_sample_sound(Bytes s) {
  if (s.size() < 4 || s[0] != 0 || s[1] != 0 || s[2] != 1) return false;
  bool vop = false;
  size_t zeros = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const uint8_t c = s[i];
    if (c == 0) {
      ++zeros;
      continue;
    }
    if (zeros >= 2 && c == 1) {
      // A start code: its value must be one a visual stream uses.
      if (i + 1 >= s.size()) return false;
      const uint8_t code = s[i + 1];
      if (code == 0xB6) vop = true;
      else if (!(code <= 0x5F || (code >= 0xB0 && code <= 0xC5))) return false;
    } else if (zeros >= 3) {
      // Three zero bytes come only before a start code.
      return false;
    }
    zeros = 0;
  }
  return vop && zeros < 3;
}

}  // namespace vl::formats::media
