#include "formats/media/mp4_nal.h"

#include <algorithm>

namespace vl::formats::media {

std::optional<uint32_t> BitReader::read_bit() {
  if (pos_ >= bytes_.size() * 8) return std::nullopt;
  const uint32_t bit = (bytes_[static_cast<size_t>(pos_ / 8)] >> (7 - pos_ % 8)) & 1u;
  ++pos_;
  return bit;
}

std::optional<uint32_t> BitReader::read_bits(uint32_t n) {
  n = std::min<uint32_t>(n, 32);
  if (n == 0) return 0u;
  if (bits_left() < n) {
    pos_ = bytes_.size() * 8;
    return std::nullopt;
  }
  uint64_t v = 0;
  for (uint32_t i = 0; i < n; ++i) v = (v << 1) | *read_bit();
  return static_cast<uint32_t>(v);
}

std::optional<uint32_t> BitReader::read_ue() {
  uint32_t zeros = 0;
  while (true) {
    const auto bit = read_bit();
    if (!bit) return std::nullopt;
    if (*bit == 1) break;
    if (++zeros >= 32) return std::nullopt;
  }
  const auto bits = read_bits(zeros);
  if (!bits) return std::nullopt;
  return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + *bits);
}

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

std::vector<uint8_t> unescape_rbsp(Bytes bytes, size_t cap) {
  std::vector<uint8_t> out;
  out.reserve(std::min(bytes.size(), cap));
  size_t zeros = 0;
  for (size_t i = 0; i < bytes.size() && out.size() < cap; ++i) {
    if (bytes[i] == 0x03 && zeros >= 2) {
      if (++i >= bytes.size()) break;
      out.push_back(bytes[i]);
      zeros = bytes[i] == 0 ? 1 : 0;
      continue;
    }
    out.push_back(bytes[i]);
    zeros = bytes[i] == 0 ? zeros + 1 : 0;
  }
  return out;
}

bool check_sei_rbsp(Bytes bytes) {
  if (bytes.size() > kSeiCap) return false;
  const auto rbsp = unescape_rbsp(bytes, kSeiCap);
  size_t pos = 0, messages = 0;
  while (true) {
    if (rbsp.size() - pos == 1 && rbsp[pos] == 0x80) return messages > 0;
    if (messages >= 64) return false;
    for (int field = 0; field < 2; ++field) {
      uint64_t value = 0;
      while (pos < rbsp.size() && rbsp[pos] == 0xFF) value += 0xFF, ++pos;
      if (pos >= rbsp.size()) return false;
      value += rbsp[pos++];
      if (field == 1) {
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
  p.reference_sets = std::make_shared<const std::vector<std::vector<uint8_t>>>();
  return p;
}

namespace {

bool ue_below(BitReader& r, uint32_t limit, uint32_t& out) {
  const auto v = r.read_ue();
  if (!v || *v >= limit) return false;
  out = *v;
  return true;
}

bool skip_scaling_list(BitReader& r, int size) {
  int32_t last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      const auto delta = r.read_se();
      if (!delta) return false;
      next = static_cast<int32_t>(((static_cast<int64_t>(last) + *delta) % 256 + 256) % 256);
    }
    if (next != 0) last = next;
  }
  return true;
}

bool parse_avc_sps(NalStreamParser& p, Bytes nal, std::pair<uint32_t, uint32_t>& size) {
  const auto rbsp = unescape_rbsp(nal.subspan(1), kSpsCap);
  if (rbsp.size() < 3) return false;
  const uint32_t profile = rbsp[0];
  BitReader r(rbsp);
  r.seek(24);
  uint32_t id = 0;
  if (!ue_below(r, 32, id)) return false;
  AvcSps sps;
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
    if (!ue_below(r, 7, depth) || !ue_below(r, 7, v)) return false;
    sps.bit_depth_luma = depth + 8;
    if (!r.read_bit()) return false;
    const auto matrix = r.read_bit();
    if (!matrix) return false;
    if (*matrix) {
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
  size = {(width_mbs + 1) * 16, (height_units + 1) * 16 * (*mbs == 1 ? 1 : 2)};
  sps.log2_max_frame_num = frame_num + 4;
  sps.poc_type = poc_type;
  sps.log2_max_poc_lsb = poc_type == 0 ? poc_lsb + 4 : 0;
  sps.frame_mbs_only = *mbs == 1;
  sps.gaps_allowed = static_cast<uint8_t>(*gaps);
  p.avc_sps[id] = sps;
  return true;
}

bool parse_avc_pps(NalStreamParser& p, Bytes nal) {
  const auto rbsp = unescape_rbsp(nal.subspan(1), kPpsCap);
  BitReader r(rbsp);
  uint32_t id = 0, sps = 0;
  if (!ue_below(r, 256, id) || !ue_below(r, 32, sps)) return false;
  const auto cabac = r.read_bit();
  const auto bottom = r.read_bit();
  if (!cabac || !bottom) return false;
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
    if (!pps.slice_groups && read && *bipred < 3) {
      pps.known = true;
      pps.ref_idx_default[0] = l0 + 1;
      pps.ref_idx_default[1] = l1 + 1;
      pps.weighted_pred = *weighted == 1;
      pps.weighted_bipred = *bipred;
      pps.pic_init_qp = 26 + *qp;
      pps.deblocking_control = *deblocking == 1;
      pps.redundant_pic_cnt = *redundant == 1;
    }
  }
  p.avc_pps[id] = pps;
  return true;
}

bool parse_hevc_sps(NalStreamParser& p, Bytes nal, std::pair<uint32_t, uint32_t>& size) {
  if (nal.size() <= 1) return false;
  const auto rbsp = unescape_rbsp(nal.subspan(2), kSpsCap);
  if (rbsp.size() <= 12) return false;
  const uint32_t sub_layers = (rbsp[0] >> 1) & 7;
  BitReader r(rbsp);
  r.seek(104);
  std::vector<std::pair<uint32_t, uint32_t>> flags;
  for (uint32_t i = 0; i < sub_layers; ++i) {
    const auto profile = r.read_bit();
    const auto level = r.read_bit();
    if (!profile || !level) return false;
    flags.emplace_back(*profile, *level);
  }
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
  size = {width, height};
  const auto window = r.read_bit();
  if (!window) return false;
  if (*window) {
    for (int i = 0; i < 4; ++i) {
      if (!r.read_ue()) return false;
    }
  }
  uint32_t lsb = 0;
  if (!ue_below(r, 9, v) || !ue_below(r, 9, v) || !ue_below(r, 13, lsb)) return false;
  sps.log2_max_poc_lsb = lsb + 4;
  p.hevc_sps[id] = sps;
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
  if (p.hevc_sps[sps].separate_colour_plane == 2) return false;
  p.hevc_pps[id] = HevcPps{sps, *extra, static_cast<uint8_t>(*output)};
  return true;
}

NalInfo parse_avc_slice(const NalStreamParser& p, Bytes nal, uint8_t ref_idc, uint8_t type) {
  NalInfo info;
  const auto rbsp = unescape_rbsp(nal.subspan(1), kSliceHeaderCap);
  BitReader r(rbsp);
  const auto first_mb = r.read_ue();
  const auto slice_type = r.read_ue();
  const auto pps_id = r.read_ue();
  if (!first_mb || !slice_type || *slice_type >= 10 || !pps_id || *pps_id >= 256) return {};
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

NalInfo classify_avc(const NalStreamParser& p, Bytes nal) {
  if (nal.empty()) return {};
  const uint8_t h = nal[0];
  if (h & 0x80) return {};
  const auto ref_idc = static_cast<uint8_t>((h >> 5) & 3);
  const auto type = static_cast<uint8_t>(h & 0x1F);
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
    case 8: return ref_idc != 0 && try_parameter_set(p, nal) ? opener : NalInfo{};
    case 9: return ref_idc == 0 && nal.size() == 2 && (nal[1] & 0x1F) == 0x10 ? opener : NalInfo{};
    case 10:
    case 11: return ref_idc == 0 && nal.size() == 1 ? inside : NalInfo{};
    case 12:
      if (ref_idc != 0) return {};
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
  for (int i = 0; i < 33; ++i) {
    uint32_t idc = 0;
    if (!ue_at_most(r, 5, &idc)) return false;
    if (idc == 3) return true;
    if (idc > 5 || !r.read_ue()) return false;
  }
  return false;
}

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
  if (qp < -6 * (int64_t{sps.bit_depth_luma} - 8) || qp > 51) return false;
  if (slice_type == 3 && !r.read_bit()) return false;
  if ((slice_type == 3 || slice_type == 4) && !r.read_se()) return false;
  if (pps.deblocking_control) {
    uint32_t idc = 0;
    if (!ue_at_most(r, 2, &idc)) return false;
    if (idc != 1 && (!se_within(r, -6, 6) || !se_within(r, -6, 6))) return false;
  }
  if (pps.cabac) {
    while (r.position() % 8 != 0) {
      const auto one = r.read_bit();
      if (!one || *one != 1) return false;
    }
  }
  return true;
}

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
  info.nal_ref_idc = 1;
  info.nal_type = type;
  info.temporal_id = static_cast<uint8_t>((nal[1] & 7) - 1);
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

NalInfo classify_nal(const NalStreamParser& p, Bytes nal) {
  if (!p.hevc) return classify_avc(p, nal);
  if (nal.size() < 3) return {};
  if (nal[0] & 0x80) return {};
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
  if (type >= 16 && type <= 21) return tid_plus1 == 1 ? parse_hevc_slice_header(p, nal) : NalInfo{};
  switch (type) {
    case 32:
    case 33:
    case 34: return tid_plus1 == 1 && try_parameter_set(p, nal) ? opener : NalInfo{};
    case 35: return nal.size() == 3 && (nal[2] & 0x1F) == 0x10 ? opener : NalInfo{};
    case 38: return inside;
    case 39: return check_sei_rbsp(nal.subspan(2)) ? opener : NalInfo{};
    case 40: return check_sei_rbsp(nal.subspan(2)) ? inside : NalInfo{};
    default: return {};
  }
}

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
    if (type == 32) ok = nal.size() > 3;
    else if (type == 33 && (ok = parse_hevc_sps(p, nal, sps_size))) size = sps_size;
    else if (type == 34) ok = parse_hevc_pps(p, nal);
  }
  if (!ok) return false;
  if (!from_stream) {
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
    if (size && p.reference_sizes && !p.reference_sizes->empty() &&
        std::find(p.reference_sizes->begin(), p.reference_sizes->end(), *size) == p.reference_sizes->end()) {
      p.size_differs = true;
    }
    const bool known = p.reference_sets && std::any_of(p.reference_sets->begin(), p.reference_sets->end(), [&](const auto& s) {
                         return s.size() == nal.size() && std::equal(s.begin(), s.end(), nal.begin());
                       });
    if (!known) p.sets_differ = true;
  }
  return true;
}

bool try_parameter_set(const NalStreamParser& parser, Bytes nal) {
  NalStreamParser copy = parser;
  return add_parameter_set(copy, nal, true);
}

}  // namespace vl::formats::media
