/*
 * Reads H.264 and H.265 NAL units bit by bit to judge whether bytes can be a real unit and what
 * part it plays in a picture. add_parameter_set must run first: it fills the SPS and PPS tables of
 * a NalStreamParser, and a PPS is refused until its SPS is stored, a slice until both are.
 * classify_nal then sorts units into slices, openers and inside units, trying parameter sets on a
 * copy so that it changes nothing. The two slice_header_fits functions use the same tables to
 * follow a slice header much further. Escape bytes are removed before bit fields are read, and
 * failure shows as nullopt, false or a default NalInfo.
 */
#include "formats/media/mp4_nal.h"

#include <algorithm>

namespace vl::formats::media {

// Bits are taken from the top of each byte down: position 0 is bit 7 of byte 0, position 9 is bit
// 6 of byte 1. At the end the position stays put, so repeated reads keep failing.
std::optional<uint32_t> BitReader::read_bit() {
  if (pos_ >= bytes_.size() * 8) return std::nullopt;
  const uint32_t bit = (bytes_[static_cast<size_t>(pos_ / 8)] >> (7 - pos_ % 8)) & 1u;
  ++pos_;
  return bit;
}

// Reads up to 32 bits, the first one most significant; a larger n is cut to 32. Zero bits give 0
// even at the end of the data, which read_ue relies on for the code "1".
std::optional<uint32_t> BitReader::read_bits(uint32_t n) {
  n = std::min<uint32_t>(n, 32);
  if (n == 0) return 0u;
  if (bits_left() < n) {
    // A read that runs short uses up what is left, so later reads fail too instead of picking up
    // stray bits. skip() differs: it leaves the position alone when it fails.
    pos_ = bytes_.size() * 8;
    return std::nullopt;
  }
  uint64_t v = 0;
  for (uint32_t i = 0; i < n; ++i) v = (v << 1) | *read_bit();
  return static_cast<uint32_t>(v);
}

// Unsigned Exp-Golomb: n zero bits, a one, then n more bits, giving 2^n - 1 plus those bits. For
// 00101, n is 2 and the last bits are 01, so the value is 3 + 1 = 4.
std::optional<uint32_t> BitReader::read_ue() {
  uint32_t zeros = 0;
  while (true) {
    const auto bit = read_bit();
    if (!bit) return std::nullopt;
    if (*bit == 1) break;
    // At most 31 leading zeros are accepted, which keeps the largest result at 2^32 - 2, inside 32
    // bits. It also ends the loop early on long runs of zero bytes.
    if (++zeros >= 32) return std::nullopt;
  }
  const auto bits = read_bits(zeros);
  if (!bits) return std::nullopt;
  return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + *bits);
}

// Maps the unsigned code to a signed one: 1, 2, 3, 4 become 1, -1, 2, -2. As read_ue gives at most
// 2^32 - 2, both branches stay within int32_t.
std::optional<int32_t> BitReader::read_se() {
  const auto k = read_ue();
  if (!k) return std::nullopt;
  if (*k % 2 == 1) return static_cast<int32_t>((uint64_t{*k} + 1) / 2);
  return -static_cast<int32_t>(*k / 2);
}

bool BitReader::skip(uint64_t bits) {
  if (bits_left() < bits) return false;
  pos_ += bits;
  return true;
}

// Drops the 03 byte that follows two zero bytes, so 00 00 03 01 becomes 00 00 01. Output stops at
// cap bytes; a caller that needs only a header passes a small cap and treats running out of bits
// as failure.
std::vector<uint8_t> unescape_rbsp(Bytes bytes, size_t cap) {
  std::vector<uint8_t> out;
  out.reserve(std::min(bytes.size(), cap));
  size_t zeros = 0;
  for (size_t i = 0; i < bytes.size() && out.size() < cap; ++i) {
    if (bytes[i] == 0x03 && zeros >= 2) {
      // The byte after an escape is copied without being tested, so 00 00 03 03 keeps its second
      // 03. An escape that ends the input is dropped.
      if (++i >= bytes.size()) break;
      out.push_back(bytes[i]);
      // The zero count starts afresh after an escape, and a zero copied here already counts as the
      // first of the next pair. Thus in 00 00 03 00 00 03 01 both 03 bytes go.
      zeros = bytes[i] == 0 ? 1 : 0;
      continue;
    }
    out.push_back(bytes[i]);
    zeros = bytes[i] == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Walks the SEI messages and accepts only if they end exactly at a single closing 0x80 byte. A
// payload with no message, a message running past the end, or one with no closing byte is refused,
// so random bytes rarely pass.
bool check_sei_rbsp(Bytes bytes) {
  // Longer input is refused outright, because unescaping would cut it at the cap and the closing
  // byte could not be checked.
  if (bytes.size() > kSeiCap) return false;
  const auto rbsp = unescape_rbsp(bytes, kSeiCap);
  size_t pos = 0, messages = 0;
  while (true) {
    if (rbsp.size() - pos == 1 && rbsp[pos] == 0x80) return messages > 0;
    if (messages >= 64) return false;
    // Field 0 is the message type and field 1 its size. Both are coded as a run of FF bytes plus
    // one last byte: FF FF 05 means 255 + 255 + 5 = 515.
    for (int field = 0; field < 2; ++field) {
      uint64_t value = 0;
      while (pos < rbsp.size() && rbsp[pos] == 0xFF) value += 0xFF, ++pos;
      if (pos >= rbsp.size()) return false;
      value += rbsp[pos++];
      if (field == 1) {
        // Compared with the bytes left before pos moves, so pos never passes the end and the
        // unsigned subtraction at the top of the loop cannot wrap.
        if (value > rbsp.size() - pos) return false;
        pos += static_cast<size_t>(value);
      }
    }
    ++messages;
    if (pos >= rbsp.size()) return false;
  }
}

NalStreamParser new_nal_stream_parser(bool hevc, uint32_t length_size, uint64_t max_nal_length) {
  NalStreamParser p;
  p.hevc = hevc;
  p.length_size = length_size;
  p.max_nal_length = max_nal_length;
  // Starts as an empty list rather than null; add_parameter_set replaces the list when it adds a
  // set and does not change it in place.
  p.reference_sets = std::make_shared<const std::vector<std::vector<uint8_t>>>();
  return p;
}

namespace {

// The limit is exclusive, unlike in ue_at_most. Callers use it to keep values in range before they
// index tables or size loops; out is untouched on failure.
bool ue_below(BitReader& r, uint32_t limit, uint32_t& out) {
  const auto v = r.read_ue();
  if (!v || *v >= limit) return false;
  out = *v;
  return true;
}

// Follows an H.264 scaling list without keeping it. Each delta is added to the last nonzero value
// modulo 256; once the result is 0 no further deltas are coded, so reading must stop there or the
// fields after the list would be misread.
bool skip_scaling_list(BitReader& r, int size) {
  int32_t last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      const auto delta = r.read_se();
      if (!delta) return false;
      // The double modulo keeps the result in 0 to 255 for negative sums: 8 + (-10) = -2 becomes
      // 254.
      next = static_cast<int32_t>(((static_cast<int64_t>(last) + *delta) % 256 + 256) % 256);
    }
    if (next != 0) last = next;
  }
  return true;
}

// Reads an H.264 SPS as far as the frame size and files it under its id. The slot is written only
// after every field has been read, so a bad set leaves the earlier one with that id in place.
bool parse_avc_sps(NalStreamParser& p, Bytes nal, std::pair<uint32_t, uint32_t>& size) {
  const auto rbsp = unescape_rbsp(nal.subspan(1), kSpsCap);
  if (rbsp.size() < 3) return false;
  const uint32_t profile = rbsp[0];
  BitReader r(rbsp);
  // The first three bytes are the profile, constraint flags and level; the coded fields begin at
  // bit 24.
  r.seek(24);
  uint32_t id = 0;
  if (!ue_below(r, 32, id)) return false;
  AvcSps sps;
  // Only these profiles carry the chroma, bit depth and scaling fields. Testing the profile
  // wrongly would shift every field after the id.
  static constexpr uint32_t kHigh[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  if (std::find(std::begin(kHigh), std::end(kHigh), profile) != std::end(kHigh)) {
    uint32_t chroma = 0, v = 0, depth = 0;
    if (!ue_below(r, 4, chroma)) return false;
    if (chroma == 3) {
      const auto f = r.read_bit();
      if (!f) return false;
      sps.separate_colour_plane = *f == 1;
    }
    sps.chroma_format = chroma;
    // Depth codes 0 to 6 stand for 8 to 14 bits. Only the luma depth is kept, since the slice QP
    // range depends on it.
    if (!ue_below(r, 7, depth) || !ue_below(r, 7, v)) return false;
    sps.bit_depth_luma = depth + 8;
    if (!r.read_bit()) return false;
    const auto matrix = r.read_bit();
    if (!matrix) return false;
    if (*matrix) {
      // Six 4x4 lists come first, then two 8x8 lists, or six when chroma is 4:4:4.
      const int lists = chroma == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        const auto present = r.read_bit();
        if (!present) return false;
        if (*present && !skip_scaling_list(r, i < 6 ? 16 : 64)) return false;
      }
    }
  }
  uint32_t frame_num = 0, poc_type = 0, poc_lsb = 0, v = 0;
  if (!ue_below(r, 13, frame_num)) return false;
  if (!ue_below(r, 3, poc_type)) return false;
  if (poc_type == 0) {
    if (!ue_below(r, 13, poc_lsb)) return false;
  } else if (poc_type == 1) {
    const auto always_zero = r.read_bit();
    if (!always_zero || !r.read_se() || !r.read_se()) return false;
    sps.delta_pic_order_always_zero = *always_zero == 1;
    uint32_t cycle = 0;
    if (!ue_below(r, 256, cycle)) return false;
    for (uint32_t i = 0; i < cycle; ++i) {
      if (!r.read_se()) return false;
    }
  }
  if (!ue_below(r, 33, v)) return false;
  const auto gaps = r.read_bit();
  uint32_t width_mbs = 0, height_units = 0;
  if (!gaps || !ue_below(r, 1025, width_mbs) || !ue_below(r, 1025, height_units)) return false;
  const auto mbs = r.read_bit();
  if (!mbs) return false;
  // Size in pixels from 16-pixel macroblocks, before cropping. Height is counted in field pairs
  // unless the stream has frames only: 1920x1088 is (119 + 1) * 16 by (67 + 1) * 16, or by (33 +
  // 1) * 16 * 2 when fields are allowed.
  size = {(width_mbs + 1) * 16, (height_units + 1) * 16 * (*mbs == 1 ? 1 : 2)};
  sps.log2_max_frame_num = frame_num + 4;
  sps.poc_type = poc_type;
  sps.log2_max_poc_lsb = poc_type == 0 ? poc_lsb + 4 : 0;
  sps.frame_mbs_only = *mbs == 1;
  // Stored as 0 or 1. Other functions here take 2 in this field to mean that the slot holds no
  // SPS.
  sps.gaps_allowed = static_cast<uint8_t>(*gaps);
  p.avc_sps[id] = sps;
  return true;
}

// Accepts a PPS once its first fields read well and its SPS is stored. The fields after them only
// decide whether known is set; if they cannot be read the PPS is still stored and slices get the
// shorter check.
bool parse_avc_pps(NalStreamParser& p, Bytes nal) {
  const auto rbsp = unescape_rbsp(nal.subspan(1), kPpsCap);
  BitReader r(rbsp);
  uint32_t id = 0, sps = 0;
  if (!ue_below(r, 256, id) || !ue_below(r, 32, sps)) return false;
  const auto cabac = r.read_bit();
  const auto bottom = r.read_bit();
  if (!cabac || !bottom) return false;
  // The id was limited to 31 above, so the index is in range. This makes the order matter: an SPS
  // has to be added before any PPS that names it.
  if (p.avc_sps[sps].gaps_allowed == 2) return false;
  AvcPps pps;
  pps.present = 1;
  pps.sps_id = sps;
  pps.cabac = *cabac == 1;
  pps.bottom_field_pic_order = *bottom == 1;
  // The rest, as far as slice headers need it.
  uint32_t groups = 0, l0 = 0, l1 = 0;
  const bool groups_read = ue_below(r, 8, groups);
  pps.slice_groups = groups_read && groups > 0;
  if (groups_read && ue_below(r, 32, l0) && ue_below(r, 32, l1)) {
    const auto weighted = r.read_bit();
    const auto bipred = r.read_bits(2);
    const auto qp = r.read_se();
    const auto qs = r.read_se();
    const auto chroma_offset = r.read_se();
    const auto deblocking = r.read_bit();
    const auto constrained = r.read_bit();
    const auto redundant = r.read_bit();
    const bool read = weighted && bipred && qp && qs && chroma_offset && deblocking && constrained && redundant;
    // With more than one slice group a map of varying length follows the group count and is not
    // read, so the values read after it would be meaningless. Refusing known here also lets
    // avc_slice_header_fits ignore the extra slice field that some slice group types need.
    if (!pps.slice_groups && read && *bipred < 3) {
      pps.known = true;
      pps.ref_idx_default[0] = l0 + 1;
      pps.ref_idx_default[1] = l1 + 1;
      pps.weighted_pred = *weighted == 1;
      pps.weighted_bipred = *bipred;
      // The stored code is relative to 26, so a code of -3 gives a starting QP of 23.
      pps.pic_init_qp = 26 + *qp;
      pps.deblocking_control = *deblocking == 1;
      pps.redundant_pic_cnt = *redundant == 1;
    }
  }
  p.avc_pps[id] = pps;
  return true;
}

// H.265 scaling_list_data(), read past.
bool skip_hevc_scaling_lists(BitReader& r) {
  for (int size_id = 0; size_id < 4; ++size_id) {
    // The largest size has only two matrices, 0 and 3, hence the step of 3; the smaller sizes have
    // six each.
    for (int matrix = 0; matrix < 6; matrix += size_id == 3 ? 3 : 1) {
      const auto pred_mode = r.read_bit();
      if (!pred_mode) return false;
      if (*pred_mode == 0) {
        // Without explicit coefficients there is just one number, naming the list to copy from.
        if (!r.read_ue()) return false;
        continue;
      }
      // Gives 16 coefficients for size 0 and 64 for sizes 1 to 3; the two largest sizes also code
      // a separate DC value first.
      const int coefs = std::min(64, 1 << (4 + (size_id << 1)));
      if (size_id > 1 && !r.read_se()) return false;
      for (int i = 0; i < coefs; ++i) {
        if (!r.read_se()) return false;
      }
    }
  }
  return true;
}

// st_ref_pic_set(idx) over the sets read before it (count of them in `sets`); gives the set's
// pictures and how many of them the current picture uses. In a slice header idx == sets.
bool read_short_term_set(BitReader& r, uint32_t idx, uint32_t sets, const std::array<uint8_t, 64>& pictures,
                         const std::array<uint8_t, 64>& used, uint32_t& out_pictures, uint32_t& out_used) {
  bool inter = false;
  // Set 0 has no earlier set to build on, so it carries no prediction flag.
  if (idx != 0) {
    const auto f = r.read_bit();
    if (!f) return false;
    inter = *f == 1;
  }
  out_pictures = out_used = 0;
  if (inter) {
    uint32_t delta_idx = 0;
    // The distance to the reference set is coded only in a slice header; within the SPS it is the
    // set just before. Limiting the code to below idx keeps ref from wrapping: idx 5 with code 4
    // gives ref 0, the lowest possible.
    if (idx == sets && !ue_below(r, idx, delta_idx)) return false;
    const uint32_t ref = idx - (delta_idx + 1);
    uint32_t abs_delta = 0;
    if (!r.read_bit() || !ue_below(r, 32768, abs_delta)) return false;
    // One entry for each picture of the reference set and one more for the reference set itself: a
    // set of 3 pictures yields 4 entries. A picture marked as used has no second flag and is
    // always kept.
    for (uint32_t j = 0; j <= pictures[ref]; ++j) {
      const auto used_flag = r.read_bit();
      if (!used_flag) return false;
      bool use_delta = true;
      if (*used_flag == 0) {
        const auto d = r.read_bit();
        if (!d) return false;
        use_delta = *d == 1;
      }
      if (use_delta) {
        ++out_pictures;
        out_used += *used_flag;
      }
    }
    (void)used;
    // A reference set of 32 pictures could grow to 33 here. Refusing that gives predicted sets the
    // same ceiling as explicit ones, 16 + 16.
    return out_pictures <= 32;
  }
  uint32_t negative = 0, positive = 0;
  // Explicit form: at most 16 pictures before and 16 after the current one, each with a distance
  // and a used flag.
  if (!ue_below(r, 17, negative) || !ue_below(r, 17, positive)) return false;
  for (uint32_t i = 0; i < negative + positive; ++i) {
    uint32_t delta = 0;
    const bool read = ue_below(r, 32768, delta);
    const auto used_flag = r.read_bit();
    if (!read || !used_flag) return false;
    out_used += *used_flag;
  }
  out_pictures = negative + positive;
  return true;
}

// The bits a value below n takes (Ceil(Log2(n))).
uint32_t bits_for(uint32_t n) {
  // 5 choices take 3 bits, 8 also take 3, and 1 takes none. The 64-bit shift stays valid for any
  // 32-bit n.
  uint32_t bits = 0;
  while ((uint64_t{1} << bits) < n) ++bits;
  return bits;
}

// The SPS after log2_max_pic_order_cnt_lsb_minus4, as far as slice headers need it.
bool read_hevc_sps_rest(BitReader& r, uint32_t sub_layers, HevcSps& sps) {
  // sub_layers is the coded value, one below the real number of layers. When the flag is 0 the
  // three numbers are sent once, for the top layer only.
  const auto ordering = r.read_bit();
  if (!ordering) return false;
  for (uint32_t i = *ordering ? 0 : sub_layers; i <= sub_layers; ++i) {
    if (!r.read_ue() || !r.read_ue() || !r.read_ue()) return false;
  }
  for (int i = 0; i < 6; ++i) {
    if (!r.read_ue()) return false;
  }
  const auto scaling = r.read_bit();
  if (!scaling) return false;
  if (*scaling) {
    const auto data = r.read_bit();
    if (!data || (*data && !skip_hevc_scaling_lists(r))) return false;
  }
  const auto amp = r.read_bit();
  const auto sao = r.read_bit();
  const auto pcm = r.read_bit();
  if (!amp || !sao || !pcm) return false;
  sps.sao = *sao == 1;
  if (*pcm && (!r.read_bits(8) || !r.read_ue() || !r.read_ue() || !r.read_bit())) return false;
  // At most 64 sets, which is the size of the two arrays the loop below fills.
  if (!ue_below(r, 65, sps.short_term_sets)) return false;
  for (uint32_t i = 0; i < sps.short_term_sets; ++i) {
    uint32_t pictures = 0, used = 0;
    if (!read_short_term_set(r, i, sps.short_term_sets, sps.set_pictures, sps.set_used, pictures, used)) return false;
    // Must be stored before the next set is read, since that set may be predicted from this one
    // and needs its picture count.
    sps.set_pictures[i] = static_cast<uint8_t>(pictures);
    sps.set_used[i] = static_cast<uint8_t>(used);
  }
  const auto long_term = r.read_bit();
  if (!long_term) return false;
  sps.long_term_refs = *long_term == 1;
  if (sps.long_term_refs) {
    if (!ue_below(r, 33, sps.long_term_sps)) return false;
    for (uint32_t i = 0; i < sps.long_term_sps; ++i) {
      // The width comes from log2_max_poc_lsb, so the caller has to set that field before calling.
      const auto lsb = r.read_bits(sps.log2_max_poc_lsb);
      const auto used = r.read_bit();
      if (!lsb || !used) return false;
      // One bit per entry; the count is at most 32, so each entry has its own bit in the mask.
      if (*used) sps.long_term_used |= uint32_t{1} << (i % 32);
    }
  }
  const auto mvp = r.read_bit();
  if (!mvp) return false;
  sps.temporal_mvp = *mvp == 1;
  return true;
}

// Reads an H.265 SPS and files it under its id. Only the part up to the POC length has to be
// readable for success; the outcome of the rest goes into known, and while that is false
// hevc_slice_header_fits stops early and accepts.
bool parse_hevc_sps(NalStreamParser& p, Bytes nal, std::pair<uint32_t, uint32_t>& size) {
  if (nal.size() <= 1) return false;
  const auto rbsp = unescape_rbsp(nal.subspan(2), kSpsCap);
  if (rbsp.size() <= 12) return false;
  const uint32_t sub_layers = (rbsp[0] >> 1) & 7;
  BitReader r(rbsp);
  // Bit 104 is past one byte of ids and layer count, 88 bits of general profile and 8 bits of
  // level. The size test above guarantees that those 13 bytes exist.
  r.seek(104);
  std::vector<std::pair<uint32_t, uint32_t>> flags;
  for (uint32_t i = 0; i < sub_layers; ++i) {
    const auto profile = r.read_bit();
    const auto level = r.read_bit();
    if (!profile || !level) return false;
    flags.emplace_back(*profile, *level);
  }
  // When there are sub-layers, their flag pairs are padded to 16 bits whatever their number: 104 +
  // 16 = 120. The profile (88 bits) and level (8 bits) blocks follow for the layers that flagged
  // them.
  if (sub_layers > 0) r.seek(120);
  for (const auto& [profile, level] : flags) {
    if (profile && !r.skip(88)) return false;
    if (level && !r.skip(8)) return false;
  }
  uint32_t id = 0, chroma = 0, v = 0;
  if (!ue_below(r, 16, id) || !ue_below(r, 4, chroma)) return false;
  HevcSps sps;
  sps.separate_colour_plane = 0;
  if (chroma == 3) {
    const auto f = r.read_bit();
    if (!f) return false;
    sps.separate_colour_plane = static_cast<uint8_t>(*f);
  }
  uint32_t width = 0, height = 0;
  if (!ue_below(r, 16'889, width) || !ue_below(r, 16'889, height)) return false;
  // Width and height as coded; the cropping window is read past and not applied. As later fields
  // can still fail, size counts only when the function returns true.
  size = {width, height};
  const auto window = r.read_bit();
  if (!window) return false;
  if (*window) {
    for (int i = 0; i < 4; ++i) {
      if (!r.read_ue()) return false;
    }
  }
  uint32_t lsb = 0, depth = 0;
  if (!ue_below(r, 9, depth) || !ue_below(r, 9, v) || !ue_below(r, 13, lsb)) return false;
  sps.log2_max_poc_lsb = lsb + 4;
  // With separately coded colour planes each plane is handled like a monochrome picture, so the
  // slice checks must see chroma format 0.
  sps.chroma_format = sps.separate_colour_plane == 1 ? 0 : chroma;
  sps.bit_depth_luma = depth + 8;
  sps.known = read_hevc_sps_rest(r, sub_layers, sps);
  p.hevc_sps[id] = sps;
  return true;
}

// The PPS after num_extra_slice_header_bits, as far as slice headers need it; a PPS with
// extensions is not read (their slice fields are not either).
bool read_hevc_pps_rest(BitReader& r, HevcPps& pps) {
  // The fields are read strictly in stream order, and one read too many or too few would spoil
  // everything after it. On failure pps may be partly filled, which is why the caller keeps the
  // result in known.
  const auto hiding = r.read_bit();
  const auto cabac_init = r.read_bit();
  uint32_t l0 = 0, l1 = 0;
  // Defaults are held to 1 to 15 references, which hevc_weight_entries needs for its 16-entry
  // arrays.
  if (!hiding || !cabac_init || !ue_below(r, 15, l0) || !ue_below(r, 15, l1)) return false;
  pps.cabac_init_present = *cabac_init == 1;
  pps.ref_idx_default[0] = l0 + 1;
  pps.ref_idx_default[1] = l1 + 1;
  const auto qp = r.read_se();
  const auto constrained = r.read_bit();
  const auto skip = r.read_bit();
  const auto cu_qp = r.read_bit();
  if (!qp || !constrained || !skip || !cu_qp) return false;
  pps.init_qp = 26 + *qp;
  if (*cu_qp && !r.read_ue()) return false;
  const auto cb = r.read_se();
  const auto cr = r.read_se();
  const auto chroma_offsets = r.read_bit();
  const auto weighted = r.read_bit();
  const auto bipred = r.read_bit();
  const auto bypass = r.read_bit();
  const auto tiles = r.read_bit();
  const auto sync = r.read_bit();
  if (!cb || !cr || !chroma_offsets || !weighted || !bipred || !bypass || !tiles || !sync) return false;
  pps.slice_chroma_qp_offsets = *chroma_offsets == 1;
  pps.weighted_pred = *weighted == 1;
  pps.weighted_bipred = *bipred == 1;
  pps.entry_points = *tiles == 1 || *sync == 1;
  if (*tiles) {
    uint32_t columns = 0, rows = 0;
    const auto uniform = (ue_below(r, 64, columns) && ue_below(r, 64, rows)) ? r.read_bit() : std::nullopt;
    if (!uniform) return false;
    if (*uniform == 0) {
      // Columns and rows are coded as one less than their number, and the size of the last one is
      // implied, so exactly columns + rows sizes are sent. 4 columns and 2 rows give 3 + 1 = 4
      // numbers.
      for (uint32_t i = 0; i < columns + rows; ++i) {
        if (!r.read_ue()) return false;
      }
    }
    if (!r.read_bit()) return false;
  }
  const auto across = r.read_bit();
  const auto deblocking = r.read_bit();
  if (!across || !deblocking) return false;
  pps.loop_filter_across_slices = *across == 1;
  if (*deblocking) {
    const auto override_enabled = r.read_bit();
    const auto disabled = r.read_bit();
    if (!override_enabled || !disabled) return false;
    pps.deblocking_override = *override_enabled == 1;
    pps.deblocking_disabled = *disabled == 1;
    // The two filter offsets are present only while the filter is on.
    if (!pps.deblocking_disabled && (!r.read_se() || !r.read_se())) return false;
  }
  const auto scaling = r.read_bit();
  if (!scaling || (*scaling && !skip_hevc_scaling_lists(r))) return false;
  const auto lists = r.read_bit();
  const auto merge_level = r.read_ue();
  const auto extension_header = r.read_bit();
  const auto extensions = r.read_bit();
  // Extensions end the reading with false, so such a PPS stays usable for classification but not
  // for the full slice check.
  if (!lists || !merge_level || !extension_header || !extensions || *extensions) return false;
  pps.lists_modification = *lists == 1;
  pps.header_extension = *extension_header == 1;
  return true;
}

bool parse_hevc_pps(NalStreamParser& p, Bytes nal) {
  if (nal.size() <= 1) return false;
  const auto rbsp = unescape_rbsp(nal.subspan(2), kPpsCap);
  BitReader r(rbsp);
  uint32_t id = 0, sps = 0;
  if (!ue_below(r, 64, id) || !ue_below(r, 16, sps)) return false;
  const auto dependent = r.read_bit();
  const auto output = r.read_bit();
  const auto extra = r.read_bits(3);
  if (!dependent || !output || !extra) return false;
  // A colour plane value of 2 marks an empty SPS slot, as parsed sets hold 0 or 1.
  // output_flag_present marks empty PPS slots in the same way.
  if (p.hevc_sps[sps].separate_colour_plane == 2) return false;
  HevcPps pps;
  pps.sps_id = sps;
  pps.num_extra_slice_header_bits = *extra;
  pps.output_flag_present = static_cast<uint8_t>(*output);
  pps.known = read_hevc_pps_rest(r, pps);
  p.hevc_pps[id] = pps;
  return true;
}

// Follows the slice header just far enough to tell pictures apart: slice position, PPS, frame
// number, field flag and POC bits. Any inconsistency returns a default NalInfo.
NalInfo parse_avc_slice(const NalStreamParser& p, Bytes nal, uint8_t ref_idc, uint8_t type) {
  NalInfo info;
  const auto rbsp = unescape_rbsp(nal.subspan(1), kSliceHeaderCap);
  BitReader r(rbsp);
  const auto first_mb = r.read_ue();
  const auto slice_type = r.read_ue();
  const auto pps_id = r.read_ue();
  if (!first_mb || !slice_type || *slice_type >= 10 || !pps_id || *pps_id >= 256) return {};
  // The slice names a PPS and the PPS names an SPS. The SPS is looked up at this moment, so one
  // that has since been replaced under the same id applies here.
  const AvcPps& pps = p.avc_pps[*pps_id];
  if (!pps.present) return {};
  const AvcSps& sps = p.avc_sps[pps.sps_id];
  if (sps.gaps_allowed == 2) return {};
  if (sps.separate_colour_plane && !r.read_bits(2)) return {};
  const auto frame_num = r.read_bits(sps.log2_max_frame_num);
  if (!frame_num) return {};
  if (!sps.frame_mbs_only) {
    const auto field = r.read_bit();
    if (!field) return {};
    info.field_pic = *field == 1;
    if (*field && !r.read_bit()) return {};
  }
  if (type == 5) {
    // An IDR picture restarts numbering, so a nonzero frame number shows that these bytes are not
    // a real IDR slice.
    if (!r.read_ue() || *frame_num != 0) return {};
  }
  if (sps.poc_type == 0) {
    const auto lsb = r.read_bits(sps.log2_max_poc_lsb);
    if (!lsb) return {};
    info.poc_lsb = *lsb;
    info.has_poc_lsb = true;
  }
  info.nal_class = NalClass::Slice;
  info.pps_id = *pps_id;
  info.frame_num = *frame_num;
  info.first_slice = *first_mb == 0;
  info.idr = type == 5;
  info.nal_ref_idc = ref_idc;
  info.nal_type = type;
  return info;
}

// Sorts an H.264 unit by its header byte and then tests its body by type. Header 0x65 splits into
// reference value 3 and type 5; a set top bit is refused.
NalInfo classify_avc(const NalStreamParser& p, Bytes nal) {
  if (nal.empty()) return {};
  const uint8_t h = nal[0];
  if (h & 0x80) return {};
  const auto ref_idc = static_cast<uint8_t>((h >> 5) & 3);
  const auto type = static_cast<uint8_t>(h & 0x1F);
  // An opener may stand before the first slice of a picture and so can begin a new one; an inside
  // unit belongs to the picture already under way.
  NalInfo opener, inside;
  opener.nal_class = NalClass::Opener;
  opener.nal_type = type;
  inside.nal_class = NalClass::Inside;
  inside.nal_type = type;
  switch (type) {
    case 1:
    case 5:
      if (type == 5 && ref_idc == 0) return {};
      return parse_avc_slice(p, nal, ref_idc, type);
    case 6: return ref_idc == 0 && check_sei_rbsp(nal.subspan(1)) ? opener : NalInfo{};
    case 7:
    // The set is parsed on a copy, so classifying it does not store it; the caller must use
    // add_parameter_set for that.
    case 8: return ref_idc != 0 && try_parameter_set(p, nal) ? opener : NalInfo{};
    // A delimiter is exactly two bytes: three bits of picture type, then the stop bit and four
    // zeros, so the low five bits must be 0x10.
    case 9: return ref_idc == 0 && nal.size() == 2 && (nal[1] & 0x1F) == 0x10 ? opener : NalInfo{};
    case 10:
    case 11: return ref_idc == 0 && nal.size() == 1 ? inside : NalInfo{};
    case 12:
      if (ref_idc != 0) return {};
      // Filler must be FF throughout. The loop stops before the last byte, which is the place of
      // the closing bits.
      for (size_t i = 1; i + 1 < nal.size(); ++i) {
        if (nal[i] != 0xFF) return {};
      }
      return inside;
    default: return {};
  }
}

}  // namespace

namespace {

// The longest slice header the full check reads (reference lists and weight tables included).
constexpr size_t kFullSliceHeaderCap = 1'024;

bool ue_at_most(BitReader& r, uint32_t most, uint32_t* out = nullptr) {
  const auto v = r.read_ue();
  if (!v || *v > most) return false;
  if (out) *out = *v;
  return true;
}

bool se_within(BitReader& r, int32_t low, int32_t high) {
  const auto v = r.read_se();
  return v && *v >= low && *v <= high;
}

bool ref_list_modification(BitReader& r) {
  const auto flag = r.read_bit();
  if (!flag) return false;
  if (*flag == 0) return true;
  // A list has at most 32 changes and the closing code 3, hence 33 rounds. Each other code carries
  // one number; if no closing code turns up the header is refused.
  for (int i = 0; i < 33; ++i) {
    uint32_t idc = 0;
    if (!ue_at_most(r, 5, &idc)) return false;
    if (idc == 3) return true;
    if (idc > 5 || !r.read_ue()) return false;
  }
  return false;
}

// H.264 keeps each reference's flags next to its weights, so they are read one reference at a
// time. hevc_weight_entries needs another order because H.265 sends all flags first.
bool weight_entries(BitReader& r, uint32_t refs, bool chroma) {
  for (uint32_t i = 0; i < refs; ++i) {
    const auto luma = r.read_bit();
    if (!luma) return false;
    if (*luma && (!se_within(r, -128, 127) || !se_within(r, -128, 127))) return false;
    if (!chroma) continue;
    const auto c = r.read_bit();
    if (!c) return false;
    for (int j = 0; *c && j < 2; ++j) {
      if (!se_within(r, -128, 127) || !se_within(r, -512, 511)) return false;
    }
  }
  return true;
}

}  // namespace

// Replays the H.264 slice header field by field and reports whether it is consistent with its
// parameter sets. Units that are not slices pass, as nothing here applies to them.
bool avc_slice_header_fits(const NalStreamParser& p, Bytes nal) {
  if (nal.size() < 2) return false;
  const auto ref_idc = static_cast<uint8_t>((nal[0] >> 5) & 3);
  const auto type = static_cast<uint8_t>(nal[0] & 0x1F);
  if (type != 1 && type != 5) return true;
  const auto rbsp = unescape_rbsp(nal.subspan(1), kFullSliceHeaderCap);
  BitReader r(rbsp);
  uint32_t slice_type = 0, pps_id = 0;
  if (!r.read_ue() || !ue_at_most(r, 9, &slice_type) || !ue_at_most(r, 255, &pps_id)) return false;
  const AvcPps& pps = p.avc_pps[pps_id];
  if (!pps.present) return false;
  const AvcSps& sps = p.avc_sps[pps.sps_id];
  if (sps.gaps_allowed == 2) return false;
  // Without the later PPS fields the layout from here on is unknown, so the slice gets the benefit
  // of the doubt.
  if (!pps.known) return true;
  slice_type %= 5;
  const bool p_like = slice_type == 0 || slice_type == 3, b = slice_type == 1;
  if (sps.separate_colour_plane && !r.read_bits(2)) return false;
  if (!r.read_bits(sps.log2_max_frame_num)) return false;
  bool field = false;
  if (!sps.frame_mbs_only) {
    const auto f = r.read_bit();
    if (!f) return false;
    field = *f == 1;
    if (field && !r.read_bit()) return false;
  }
  if (type == 5 && !r.read_ue()) return false;
  if (sps.poc_type == 0) {
    if (!r.read_bits(sps.log2_max_poc_lsb)) return false;
    if (pps.bottom_field_pic_order && !field && !r.read_se()) return false;
  } else if (sps.poc_type == 1 && !sps.delta_pic_order_always_zero) {
    if (!r.read_se()) return false;
    if (pps.bottom_field_pic_order && !field && !r.read_se()) return false;
  }
  if (pps.redundant_pic_cnt && !ue_at_most(r, 127)) return false;
  if (b && !r.read_bit()) return false;
  // The PPS defaults hold unless the slice overrides them. The code is one less than the count,
  // hence the increments; the counts decide how many weight entries are read below.
  uint32_t refs[2] = {pps.ref_idx_default[0], pps.ref_idx_default[1]};
  if (p_like || b) {
    const auto override_flag = r.read_bit();
    if (!override_flag) return false;
    if (*override_flag) {
      if (!ue_at_most(r, 31, &refs[0])) return false;
      ++refs[0];
      if (b) {
        if (!ue_at_most(r, 31, &refs[1])) return false;
        ++refs[1];
      }
    }
    if (!ref_list_modification(r)) return false;
    if (b && !ref_list_modification(r)) return false;
  }
  // A B slice has a weight table only in mode 1; mode 2 derives its weights and sends none.
  if ((pps.weighted_pred && p_like) || (pps.weighted_bipred == 1 && b)) {
    const bool chroma = !sps.separate_colour_plane && sps.chroma_format != 0;
    if (!ue_at_most(r, 7)) return false;
    if (chroma && !ue_at_most(r, 7)) return false;
    if (!weight_entries(r, refs[0], chroma)) return false;
    if (b && !weight_entries(r, refs[1], chroma)) return false;
  }
  if (ref_idc != 0) {
    if (type == 5) {
      if (!r.read_bits(2)) return false;
    } else {
      const auto adaptive = r.read_bit();
      if (!adaptive) return false;
      bool ended = *adaptive == 0;
      // Marking commands run until code 0. Code 3 takes two numbers, codes 1, 2, 4 and 6 one, and
      // code 5 none; the order of these tests makes code 3 read its two in turn. The round limit
      // ends a list that never closes.
      for (int i = 0; !ended && i < 66; ++i) {
        uint32_t op = 0;
        if (!ue_at_most(r, 6, &op)) return false;
        if (op == 0) ended = true;
        if ((op == 1 || op == 3) && !r.read_ue()) return false;
        if (op == 2 && !r.read_ue()) return false;
        if ((op == 3 || op == 6) && !r.read_ue()) return false;
        if (op == 4 && !r.read_ue()) return false;
      }
      if (!ended) return false;
    }
  }
  if (pps.cabac && slice_type != 2 && slice_type != 4 && !ue_at_most(r, 2)) return false;
  const auto qp_delta = r.read_se();
  if (!qp_delta) return false;
  const int64_t qp = int64_t{pps.pic_init_qp} + *qp_delta;
  // The lower bound falls by 6 for each luma bit above 8: the QP may be 0 to 51 at 8 bits and -12
  // to 51 at 10 bits. The 64-bit sum keeps an extreme delta from overflowing.
  if (qp < -6 * (int64_t{sps.bit_depth_luma} - 8) || qp > 51) return false;
  if (slice_type == 3 && !r.read_bit()) return false;
  if ((slice_type == 3 || slice_type == 4) && !r.read_se()) return false;
  if (pps.deblocking_control) {
    uint32_t idc = 0;
    if (!ue_at_most(r, 2, &idc)) return false;
    if (idc != 1 && (!se_within(r, -6, 6) || !se_within(r, -6, 6))) return false;
  }
  // CABAC data starts on a byte boundary after filler ones, which makes a strong final test: a
  // misread header seldom ends on them. Without CABAC the slice data follows directly and there is
  // nothing to test.
  if (pps.cabac) {
    while (r.position() % 8 != 0) {
      const auto one = r.read_bit();
      if (!one || *one != 1) return false;
    }
  }
  return true;
}

namespace {

// The longest H.265 slice segment header the full check reads (entry points included).
constexpr size_t kHevcSliceHeaderCap = 16'384;

// All luma flags come first, then all chroma flags, then the values, so the flags have to be
// remembered. refs must not exceed 16; both the PPS defaults and the slice override stop at 15.
bool hevc_weight_entries(BitReader& r, uint32_t refs, bool chroma) {
  std::array<uint8_t, 16> luma{}, chroma_flags{};
  for (uint32_t i = 0; i < refs; ++i) {
    const auto f = r.read_bit();
    if (!f) return false;
    luma[i] = static_cast<uint8_t>(*f);
  }
  for (uint32_t i = 0; chroma && i < refs; ++i) {
    const auto f = r.read_bit();
    if (!f) return false;
    chroma_flags[i] = static_cast<uint8_t>(*f);
  }
  for (uint32_t i = 0; i < refs; ++i) {
    if (luma[i] && (!se_within(r, -128, 127) || !se_within(r, -128, 127))) return false;
    for (int j = 0; chroma_flags[i] && j < 2; ++j) {
      if (!se_within(r, -128, 127) || !se_within(r, -512, 511)) return false;
    }
  }
  return true;
}

}  // namespace

// Replays the header of a picture's first H.265 slice segment down to its alignment bits. It
// returns true where no judgement is possible: other unit types, or parameter sets that were only
// partly read.
bool hevc_slice_header_fits(const NalStreamParser& p, Bytes nal) {
  if (nal.size() < 3) return false;
  const auto type = static_cast<uint8_t>((nal[0] >> 1) & 0x3F);
  if (type > 21 || (type > 9 && type < 16)) return true;
  const auto rbsp = unescape_rbsp(nal.subspan(2), kHevcSliceHeaderCap);
  BitReader r(rbsp);
  const auto first = r.read_bit();
  if (!first) return false;
  if (*first == 0) return true;  // a later segment: its picture's first one is checked
  if (type >= 16 && !r.read_bit()) return false;
  uint32_t pps_id = 0;
  if (!ue_at_most(r, 63, &pps_id)) return false;
  const HevcPps& pps = p.hevc_pps[pps_id];
  if (pps.output_flag_present == 2) return false;
  const HevcSps& sps = p.hevc_sps[pps.sps_id];
  if (sps.separate_colour_plane == 2) return false;
  if (!pps.known || !sps.known) return true;
  uint32_t slice_type = 0;
  if (!r.skip(pps.num_extra_slice_header_bits) || !ue_at_most(r, 2, &slice_type)) return false;
  // Slice types are 0 for B, 1 for P and 2 for I, unlike in H.264.
  const bool b = slice_type == 0, pb = slice_type < 2;
  if (pps.output_flag_present == 1 && !r.read_bit()) return false;
  if (sps.separate_colour_plane == 1 && !r.read_bits(2)) return false;
  // Counts the pictures that the current one may refer to, over the short-term and long-term sets.
  // It later sets the width of the list entries, so a wrong count would misalign the rest.
  uint32_t current = 0;  // NumPicTotalCurr
  bool temporal_mvp = false;
  // IDR pictures (types 19 and 20) refer to nothing and send neither POC bits nor reference sets.
  if (type != 19 && type != 20) {
    if (!r.read_bits(sps.log2_max_poc_lsb)) return false;
    const auto from_sps = r.read_bit();
    if (!from_sps) return false;
    if (*from_sps == 0) {
      uint32_t pictures = 0, used = 0;
      // Passing the set count as idx tells read_short_term_set that it is in a slice header, where
      // the set may be predicted from any set of the SPS.
      if (!read_short_term_set(r, sps.short_term_sets, sps.short_term_sets, sps.set_pictures, sps.set_used, pictures,
                               used)) {
        return false;
      }
      current += used;
    } else {
      if (sps.short_term_sets == 0) return false;
      uint32_t idx = 0;
      if (sps.short_term_sets > 1) {
        // With 5 sets the index takes 3 bits, and 5 to 7 are refused. With a single set no bits
        // are sent and the index is 0.
        const auto v = r.read_bits(bits_for(sps.short_term_sets));
        if (!v || *v >= sps.short_term_sets) return false;
        idx = *v;
      }
      current += sps.set_used[idx];
    }
    if (sps.long_term_refs) {
      uint32_t from_list = 0, pictures = 0;
      if (sps.long_term_sps > 0 && !ue_at_most(r, sps.long_term_sps, &from_list)) return false;
      // The sum is limited to 32 as well, since it drives the loop below. The first from_list
      // entries point into the SPS list; the others carry their own POC bits and used flag.
      if (!ue_at_most(r, 32, &pictures) || from_list + pictures > 32) return false;
      for (uint32_t i = 0; i < from_list + pictures; ++i) {
        if (i < from_list) {
          uint32_t idx = 0;
          if (sps.long_term_sps > 1) {
            const auto v = r.read_bits(bits_for(sps.long_term_sps));
            if (!v || *v >= sps.long_term_sps) return false;
            idx = *v;
          }
          current += (sps.long_term_used >> (idx % 32)) & 1u;
        } else {
          const auto lsb = r.read_bits(sps.log2_max_poc_lsb);
          const auto used = r.read_bit();
          if (!lsb || !used) return false;
          current += *used;
        }
        const auto msb = r.read_bit();
        if (!msb || (*msb && !r.read_ue())) return false;
      }
    }
    if (sps.temporal_mvp) {
      const auto f = r.read_bit();
      if (!f) return false;
      temporal_mvp = *f == 1;
    }
  }
  bool sao_luma = false, sao_chroma = false;
  if (sps.sao) {
    const auto l = r.read_bit();
    if (!l) return false;
    sao_luma = *l == 1;
    if (sps.chroma_format != 0) {
      const auto c = r.read_bit();
      if (!c) return false;
      sao_chroma = *c == 1;
    }
  }
  if (pb) {
    uint32_t refs[2] = {pps.ref_idx_default[0], b ? pps.ref_idx_default[1] : 0};
    const auto override_flag = r.read_bit();
    if (!override_flag) return false;
    if (*override_flag) {
      if (!ue_at_most(r, 14, &refs[0])) return false;
      ++refs[0];
      if (b) {
        if (!ue_at_most(r, 14, &refs[1])) return false;
        ++refs[1];
      }
    }
    // A predicted picture refers to pictures its sets name.
    if (current == 0) return false;
    // Entries are sent only when there is a choice. With 3 pictures each takes 2 bits, and the
    // value 3 is refused.
    if (pps.lists_modification && current > 1) {
      for (int list = 0; list < (b ? 2 : 1); ++list) {
        const auto f = r.read_bit();
        if (!f) return false;
        for (uint32_t i = 0; *f && i < refs[list]; ++i) {
          const auto entry = r.read_bits(bits_for(current));
          if (!entry || *entry >= current) return false;
        }
      }
    }
    if (b && !r.read_bit()) return false;
    if (pps.cabac_init_present && !r.read_bit()) return false;
    if (temporal_mvp) {
      bool from_l0 = true;
      if (b) {
        const auto f = r.read_bit();
        if (!f) return false;
        from_l0 = *f == 1;
      }
      // The index of the picture supplying motion data is sent only if its list has more than one
      // entry, and it must lie inside that list.
      const uint32_t n = from_l0 ? refs[0] : refs[1];
      if (n > 1 && !ue_at_most(r, n - 1)) return false;
    }
    if ((pps.weighted_pred && !b) || (pps.weighted_bipred && b)) {
      const bool chroma = sps.chroma_format != 0;
      uint32_t denom = 0;
      if (!ue_at_most(r, 7, &denom)) return false;
      if (chroma) {
        const auto delta = r.read_se();
        // The chroma denominator is coded as a difference from the luma one, and the sum must stay
        // in 0 to 7: luma 6 allows -6 to 1.
        if (!delta || int64_t{denom} + *delta < 0 || int64_t{denom} + *delta > 7) return false;
      }
      if (!hevc_weight_entries(r, refs[0], chroma)) return false;
      if (b && !hevc_weight_entries(r, refs[1], chroma)) return false;
    }
    if (!ue_at_most(r, 4)) return false;  // five_minus_max_num_merge_cand
  }
  const auto qp_delta = r.read_se();
  if (!qp_delta) return false;
  const int64_t qp = int64_t{pps.init_qp} + *qp_delta;
  if (qp < -6 * (int64_t{sps.bit_depth_luma} - 8) || qp > 51) return false;
  if (pps.slice_chroma_qp_offsets && (!se_within(r, -12, 12) || !se_within(r, -12, 12))) return false;
  bool deblocking_disabled = pps.deblocking_disabled;
  if (pps.deblocking_override) {
    const auto f = r.read_bit();
    if (!f) return false;
    if (*f) {
      const auto d = r.read_bit();
      if (!d) return false;
      // The slice's own choice replaces the PPS setting, and the loop filter test below depends on
      // the final value.
      deblocking_disabled = *d == 1;
      if (!deblocking_disabled && (!se_within(r, -6, 6) || !se_within(r, -6, 6))) return false;
    }
  }
  // This flag is sent only if some filter runs in the slice. Skipping the test would consume a bit
  // of the next field.
  if (pps.loop_filter_across_slices && (sao_luma || sao_chroma || !deblocking_disabled) && !r.read_bit()) return false;
  if (pps.entry_points) {
    uint32_t offsets = 0, length = 0;
    if (!ue_at_most(r, 4'096, &offsets)) return false;
    if (offsets > 0) {
      if (!ue_at_most(r, 31, &length)) return false;
      // The offsets are only stepped over: 3 offsets with length code 15 take 3 * 16 = 48 bits. If
      // they do not fit in the bytes read, the header is refused.
      if (!r.skip(uint64_t{offsets} * (length + 1))) return false;
    }
  }
  if (pps.header_extension) {
    uint32_t length = 0;
    if (!ue_at_most(r, 256, &length) || !r.skip(uint64_t{length} * 8)) return false;
  }
  // The header must close with a one and then zeros up to the byte boundary. As one misread field
  // earlier would usually break this, it backs up all the checks before it.
  const auto one = r.read_bit();
  if (!one || *one != 1) return false;
  while (r.position() % 8 != 0) {
    const auto zero = r.read_bit();
    if (!zero || *zero != 0) return false;
  }
  return true;
}

// The H.265 counterpart of parse_avc_slice, reading up to the POC bits. It needs a valid temporal
// id in the second header byte, which classify_nal checks before calling.
NalInfo parse_hevc_slice_header(const NalStreamParser& p, Bytes nal) {
  if (nal.size() < 3) return {};
  const auto type = static_cast<uint8_t>((nal[0] >> 1) & 0x3F);
  const auto rbsp = unescape_rbsp(nal.subspan(2), kSliceHeaderCap);
  BitReader r(rbsp);
  const auto first = r.read_bit();
  if (!first) return {};
  if (type >= 16 && type <= 23 && !r.read_bit()) return {};
  uint32_t pps_id = 0;
  if (!ue_below(r, 64, pps_id)) return {};
  const HevcPps& pps = p.hevc_pps[pps_id];
  if (pps.output_flag_present == 2) return {};
  const HevcSps& sps = p.hevc_sps[pps.sps_id];
  if (sps.separate_colour_plane == 2) return {};
  NalInfo info;
  info.nal_class = NalClass::Slice;
  info.pps_id = pps_id;
  info.first_slice = *first == 1;
  info.idr = type == 19 || type == 20;
  // H.265 has no such field in its unit header, so every slice gets 1.
  info.nal_ref_idc = 1;
  info.nal_type = type;
  info.temporal_id = static_cast<uint8_t>((nal[1] & 7) - 1);
  // Later segments carry extra address fields before the slice type, which are not read here; they
  // are returned without POC bits.
  if (!info.first_slice) return info;
  if (!r.skip(pps.num_extra_slice_header_bits)) return {};
  uint32_t slice_type = 0;
  if (!ue_below(r, 3, slice_type)) return {};
  if (pps.output_flag_present == 1 && !r.read_bit()) return {};
  if (sps.separate_colour_plane == 1 && !r.read_bits(2)) return {};
  if (type != 19 && type != 20) {
    const auto lsb = r.read_bits(sps.log2_max_poc_lsb);
    if (!lsb) return {};
    info.poc_lsb = *lsb;
    info.has_poc_lsb = true;
  }
  return info;
}

// Entry point for both codecs: H.264 goes to classify_avc, and H.265 is sorted here by its
// two-byte header. The bytes 40 01 give type 32, layer 0 and temporal code 1.
NalInfo classify_nal(const NalStreamParser& p, Bytes nal) {
  if (!p.hevc) return classify_avc(p, nal);
  if (nal.size() < 3) return {};
  if (nal[0] & 0x80) return {};
  // The layer id spans both header bytes, its top bit being the last bit of the first. Only the
  // base layer is accepted, and a temporal code of 0 is invalid.
  const uint32_t layer = ((nal[0] & 1u) << 5) | (nal[1] >> 3);
  const uint32_t tid_plus1 = nal[1] & 7u;
  if (layer != 0 || tid_plus1 == 0) return {};
  const auto type = static_cast<uint8_t>((nal[0] >> 1) & 0x3F);
  NalInfo opener, inside;
  opener.nal_class = NalClass::Opener;
  opener.nal_type = type;
  inside.nal_class = NalClass::Inside;
  inside.nal_type = type;
  if (type <= 9) return parse_hevc_slice_header(p, nal);
  // Random access pictures must lie in the lowest temporal layer, and so must the parameter sets
  // below.
  if (type >= 16 && type <= 21) return tid_plus1 == 1 ? parse_hevc_slice_header(p, nal) : NalInfo{};
  switch (type) {
    case 32:
    case 33:
    case 34: return tid_plus1 == 1 && try_parameter_set(p, nal) ? opener : NalInfo{};
    case 35: return nal.size() == 3 && (nal[2] & 0x1F) == 0x10 ? opener : NalInfo{};
    case 38: return inside;
    // SEI before the slices can open a picture; type 40 comes after them and so stays inside.
    case 39: return check_sei_rbsp(nal.subspan(2)) ? opener : NalInfo{};
    case 40: return check_sei_rbsp(nal.subspan(2)) ? inside : NalInfo{};
    default: return {};
  }
}

// Parses a set into the tables, replacing any with the same id, and returns false if it does not
// parse. Sets given with from_stream false become the reference list; those from the stream are
// compared with that list, and differences raise flags that are not lowered here.
bool add_parameter_set(NalStreamParser& p, Bytes nal, bool from_stream) {
  if (nal.empty()) return false;
  bool ok = false;
  std::optional<std::pair<uint32_t, uint32_t>> size;
  std::pair<uint32_t, uint32_t> sps_size{0, 0};
  if (!p.hevc) {
    const uint8_t type = nal[0] & 0x1F;
    if (type == 7 && (ok = parse_avc_sps(p, nal, sps_size))) size = sps_size;
    else if (type == 8) ok = parse_avc_pps(p, nal);
  } else {
    const uint8_t type = (nal[0] >> 1) & 0x3F;
    // A VPS is not parsed; it only has to be longer than three bytes.
    if (type == 32) ok = nal.size() > 3;
    else if (type == 33 && (ok = parse_hevc_sps(p, nal, sps_size))) size = sps_size;
    else if (type == 34) ok = parse_hevc_pps(p, nal);
  }
  if (!ok) return false;
  if (!from_stream) {
    // The list is copied, extended and then swapped in, because copies of the parser may share the
    // old one and must not see it change.
    auto sets = std::make_shared<std::vector<std::vector<uint8_t>>>(p.reference_sets ? *p.reference_sets
                                                                                     : std::vector<std::vector<uint8_t>>{});
    sets->emplace_back(nal.begin(), nal.end());
    p.reference_sets = std::move(sets);
    if (size) {
      auto sizes = std::make_shared<std::vector<std::pair<uint32_t, uint32_t>>>(
          p.reference_sizes ? *p.reference_sizes : std::vector<std::pair<uint32_t, uint32_t>>{});
      sizes->push_back(*size);
      p.reference_sizes = std::move(sizes);
    }
  } else {
    // Raised only when there are reference sizes to compare with and none of them matches this
    // SPS.
    if (size && p.reference_sizes && !p.reference_sizes->empty() &&
        std::find(p.reference_sizes->begin(), p.reference_sizes->end(), *size) == p.reference_sizes->end()) {
      p.size_differs = true;
    }
    // Compared byte for byte, so a set with the same meaning but another encoding still counts as
    // different.
    const bool known = p.reference_sets && std::any_of(p.reference_sets->begin(), p.reference_sets->end(), [&](const auto& s) {
                         return s.size() == nal.size() && std::equal(s.begin(), s.end(), nal.begin());
                       });
    if (!known) p.sets_differ = true;
  }
  return true;
}

bool try_parameter_set(const NalStreamParser& parser, Bytes nal) {
  // Parsing overwrites tables and may raise the difference flags, so it works on a copy that is
  // thrown away. Passing true also avoids rebuilding the reference lists.
  NalStreamParser copy = parser;
  return add_parameter_set(copy, nal, true);
}

}  // namespace vl::formats::media
