#include "repair/jpeg/scan_rebuild.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "domain/byte_match.h"
#include "domain/bytes.h"
#include "formats/jpeg/jpeg.h"

namespace vl::repair {

using formats::Bytes;
using formats::collect_header_segments;
using formats::HuffmanDecodeTable;
using formats::JpegSegment;
using formats::kMaxBlocksPerMcu;
using formats::next_jpeg_marker_in_scan;
using formats::read_scan_layout;
using formats::ScanDamage;
using formats::ScanLayout;

namespace {

// How far into the surviving data the decodings that look for the first MCU boundary start,
// how many MCUs each follows before it must have joined the decoding that reaches the end,
// how many starts may be tried for that decoding, and the MCUs all of them may decode.
constexpr uint64_t kTailSearchBits = 8192;
constexpr uint64_t kTailSyncMcus = 16;
constexpr uint64_t kTailPathTries = 64;
constexpr uint64_t kTailWorkFactor = 16;
constexpr size_t kTailSyncMargin = 3;

// Entropy-coded bits with the byte stuffing undone.
struct RawBitReader {
  const std::vector<uint8_t>* bytes = nullptr;
  uint64_t size = 0;  // in bits
  uint64_t pos = 0;

  int bit() {
    if (pos >= size) return -1;
    const int b = ((*bytes)[pos >> 3] >> (7 - (pos & 7))) & 1;
    ++pos;
    return b;
  }
};

enum class Step : uint8_t { Ok, Invalid, OutOfData };

Step raw_symbol(const HuffmanDecodeTable& t, RawBitReader& r, uint8_t& symbol) {
  int bit = r.bit();
  if (bit < 0) return Step::OutOfData;
  int32_t code = bit;
  uint32_t l = 1;
  while (code > t.max_code[l]) {
    if (l == 16) return Step::Invalid;
    bit = r.bit();
    if (bit < 0) return Step::OutOfData;
    code = (code << 1) | bit;
    ++l;
  }
  const int64_t index = int64_t{t.first_value[l]} + code - t.min_code[l];
  if (index < 0 || static_cast<uint64_t>(index) >= t.values.size()) return Step::Invalid;
  symbol = t.values[static_cast<size_t>(index)];
  return Step::Ok;
}

Step raw_bits(RawBitReader& r, uint32_t n, uint32_t& value) {
  value = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const int bit = r.bit();
    if (bit < 0) return Step::OutOfData;
    value = (value << 1) | static_cast<uint32_t>(bit);
  }
  return Step::Ok;
}

int32_t extend(uint32_t value, uint32_t size) {
  if (size == 0) return 0;
  return value < (1u << (size - 1)) ? static_cast<int32_t>(value) - static_cast<int32_t>((1u << size) - 1)
                                    : static_cast<int32_t>(value);
}

// One block: its DC difference, where its AC part begins, and into `ac_values` (zig-zag order,
// zeros where nothing was coded) its AC coefficients.
Step raw_block(const HuffmanDecodeTable& dc, const HuffmanDecodeTable& ac, RawBitReader& r, int32_t& diff,
               uint64_t& ac_begin, std::array<int32_t, 64>& ac_values) {
  ac_values.fill(0);
  uint8_t s = 0;
  if (const Step st = raw_symbol(dc, r, s); st != Step::Ok) return st;
  if (s > 11) return Step::Invalid;
  uint32_t v = 0;
  if (const Step st = raw_bits(r, s, v); st != Step::Ok) return st;
  diff = extend(v, s);
  ac_begin = r.pos;
  uint32_t k = 1;
  while (k < 64) {
    uint8_t rs = 0;
    if (const Step st = raw_symbol(ac, r, rs); st != Step::Ok) return st;
    const uint32_t run = rs >> 4;
    const uint32_t size = rs & 0x0F;
    if (size == 0) {
      if (run != 15) break;
      k += 16;
      continue;
    }
    if (size > 10) return Step::Invalid;
    k += run;
    if (k > 63) return Step::Invalid;
    if (const Step st = raw_bits(r, size, v); st != Step::Ok) return st;
    ac_values[k] = extend(v, size);
    k += 1;
  }
  return k > 64 ? Step::Invalid : Step::Ok;
}

struct BlockSpan {
  size_t component = 0;  // index into the scan's plan
  int32_t diff = 0;
  uint64_t ac_begin = 0;
  uint64_t end = 0;
  std::array<int32_t, 64> ac{};  // zig-zag order
};

// One MCU; each block's DC difference goes to `on_block`.
template <typename OnBlock>
Step raw_mcu(const ScanLayout& p, RawBitReader& r, OnBlock&& on_block) {
  for (size_t c = 0; c < p.plan.size(); ++c) {
    const ScanLayout::Planned& planned = p.plan[c];
    for (uint32_t b = 0; b < planned.blocks; ++b) {
      BlockSpan span{c};
      if (const Step st =
              raw_block(*p.dc_tables[planned.dc], *p.ac_tables[planned.ac], r, span.diff, span.ac_begin, span.ac);
          st != Step::Ok) {
        return st;
      }
      span.end = r.pos;
      on_block(span);
    }
  }
  return Step::Ok;
}

// The code of one symbol in a decoding table; nothing when the table has no code for it.
std::optional<std::pair<uint32_t, uint32_t>> code_of(const HuffmanDecodeTable& t, uint8_t symbol) {
  const auto at = std::find(t.values.begin(), t.values.end(), symbol);
  if (at == t.values.end()) return std::nullopt;
  const auto i = static_cast<int32_t>(at - t.values.begin());
  for (uint32_t l = 1; l <= 16; ++l) {
    if (t.max_code[l] < 0) continue;
    const int32_t count = t.max_code[l] - t.min_code[l] + 1;
    if (i >= t.first_value[l] && i < t.first_value[l] + count) {
      return std::make_pair(static_cast<uint32_t>(t.min_code[l] + (i - t.first_value[l])), l);
    }
  }
  return std::nullopt;
}

// Entropy-coded output: bits most significant first, an FF followed by a stuffed zero.
struct BitWriter {
  std::vector<uint8_t> out;
  uint64_t acc = 0;
  uint32_t count = 0;

  void put(uint32_t value, uint32_t length) {
    for (uint32_t left = length; left > 0;) {
      const uint32_t take = std::min<uint32_t>(left, 16);
      left -= take;
      acc = (acc << take) | ((value >> left) & ((1u << take) - 1));
      count += take;
      while (count >= 8) {
        count -= 8;
        const auto byte = static_cast<uint8_t>(acc >> count);
        out.push_back(byte);
        if (byte == 0xFF) out.push_back(0x00);
      }
    }
  }
  void pad() {
    if (count > 0) put((1u << (8 - count)) - 1, 8 - count);
  }
  void copy(RawBitReader& r, uint64_t from, uint64_t to) {
    r.pos = from;
    while (r.pos + 16 <= to) {
      uint32_t v = 0;
      (void)raw_bits(r, 16, v);
      put(v, 16);
    }
    uint32_t v = 0;
    const auto rest = static_cast<uint32_t>(to - r.pos);
    (void)raw_bits(r, rest, v);
    put(v, rest);
  }
};

// The codes of an MCU of neutral grey: in every block a DC difference of zero and an end of block.
std::optional<std::vector<std::pair<uint32_t, uint32_t>>> grey_mcu_codes(const ScanLayout& p) {
  std::vector<std::pair<uint32_t, uint32_t>> codes;
  for (const ScanLayout::Planned& planned : p.plan) {
    const auto dc = code_of(*p.dc_tables[planned.dc], 0);
    const auto eob = code_of(*p.ac_tables[planned.ac], 0);
    if (!dc || !eob) return std::nullopt;
    for (uint32_t b = 0; b < planned.blocks; ++b) {
      codes.push_back(*dc);
      codes.push_back(*eob);
    }
  }
  return codes;
}

void put_grey(BitWriter& w, const std::vector<std::pair<uint32_t, uint32_t>>& codes, uint64_t mcus) {
  for (uint64_t i = 0; i < mcus; ++i)
    for (const auto& [code, length] : codes) w.put(code, length);
}

// The surviving data split at its restart markers: with them, the kept intervals are the last
// ones of the picture, the first kept one starting after the first marker.
std::optional<PlacedScanTail> place_with_restarts(const ScanLayout& p, Bytes data, uint64_t end,
                                                  const std::vector<std::pair<uint32_t, uint32_t>>& grey) {
  const uint64_t total = p.geometry.mcus_total;
  const uint64_t interval = p.restart_interval;
  const uint64_t intervals = (total + interval - 1) / interval;
  std::optional<uint64_t> first;
  uint64_t markers = 0;
  for (uint64_t i = 0; i + 1 < end && markers < intervals; ++i) {
    if (data[i] != 0xFF) continue;
    const uint8_t next = data[i + 1];
    if (next >= 0xD0 && next <= 0xD7) {
      if (!first) first = i;
      ++markers;
    }
    ++i;  // a stuffed zero, a fill byte's successor or a marker code
  }
  if (!first) return std::nullopt;
  PlacedScanTail out;
  out.mcus_total = total;
  if (markers >= intervals) {
    out.fits = false;
    out.mcus_kept = markers * interval;
    return out;
  }
  const uint64_t first_kept = intervals - markers;
  if (static_cast<uint64_t>(data[*first + 1] - 0xD0) != (first_kept - 1) % 8) return std::nullopt;
  out.mcus_lost = first_kept * interval;
  out.mcus_kept = total - out.mcus_lost;
  out.data_offset = *first + 2;
  BitWriter w;
  for (uint64_t i = 0; i < first_kept; ++i) {
    put_grey(w, grey, interval);
    w.pad();
    w.out.push_back(0xFF);
    w.out.push_back(static_cast<uint8_t>(0xD0 + i % 8));
  }
  w.out.insert(w.out.end(), data.begin() + static_cast<std::ptrdiff_t>(out.data_offset),
               data.begin() + static_cast<std::ptrdiff_t>(end));
  out.entropy = std::move(w.out);
  return out;
}

// Where each zig-zag position sits in the 8x8 block (row by row).
constexpr std::array<uint8_t, 64> kNaturalOrder = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The inverse DCT's basis: the sample at (x, y) that one unit of each zig-zag coefficient adds.
struct DctBasis {
  std::array<std::array<float, 64>, 64> at{};
  DctBasis() {
    const double pi = 3.14159265358979323846;
    for (size_t k = 0; k < 64; ++k) {
      const size_t u = kNaturalOrder[k] % 8, v = kNaturalOrder[k] / 8;
      const double cu = u == 0 ? 1 / std::sqrt(2.0) : 1.0, cv = v == 0 ? 1 / std::sqrt(2.0) : 1.0;
      for (size_t y = 0; y < 8; ++y)
        for (size_t x = 0; x < 8; ++x)
          at[k][y * 8 + x] = static_cast<float>(cu * cv / 4 * std::cos(static_cast<double>(2 * x + 1) * static_cast<double>(u) * pi / 16) *
                                                std::cos(static_cast<double>(2 * y + 1) * static_cast<double>(v) * pi / 16));
    }
  }
};

// The lowest and highest sample the AC coefficients of one block make, around its mean.
std::pair<float, float> ac_swing(const std::array<int32_t, 64>& ac, const std::array<uint32_t, 64>& steps) {
  static const DctBasis basis;
  std::array<float, 64> samples{};
  bool any = false;
  for (size_t k = 1; k < 64; ++k) {
    if (ac[k] == 0) continue;
    any = true;
    const float value = static_cast<float>(ac[k]) * static_cast<float>(steps[k]);
    for (size_t i = 0; i < 64; ++i) samples[i] += value * basis.at[k][i];
  }
  if (!any) return {0.0f, 0.0f};
  const auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
  return {*lo, *hi};
}

// The most MCUs the chroma estimate weighs, taken evenly over the kept part, and of them the
// darkest and brightest share always weighed; the step, in samples, of its search.
constexpr uint64_t kMaxChromaMcus = 65536;
constexpr size_t kChromaSampleMcus = 1024;
constexpr size_t kChromaExtremeShare = 100;  // one in this many at each end
constexpr double kChromaStep = 2.0;
constexpr double kGamutSlack = 4.0;
constexpr size_t kChromaExtremeMcus = 256;
constexpr double kLumaLevelsTried = 16;
constexpr double kChromaLevelsTried = 96;
constexpr double kLevelReach = 256;

// An Adobe marker that says the three components are RGB, not YCbCr.
bool adobe_rgb(Bytes header) {
  const auto segments = collect_header_segments(header, 0);
  if (!segments) return false;
  for (const JpegSegment& seg : segments->segments) {
    if (seg.marker != 0xEE || seg.end - seg.start < 16) continue;
    if (std::memcmp(header.data() + seg.start + 4, "Adobe", 5) == 0) return header[seg.start + 15] == 0;
  }
  return false;
}

// The DC levels of a colour picture whose levels were lost, from the picture's gamut: near
// black and near white a colour has little chroma, and no sample leaves the RGB cube, so the
// levels are those at which the MCU means leave it least (their clipping weighed by its
// square); of the levels that clip equally little, the middle. Each stays within the range its
// component's samples allow.
// Nothing when a component's range or table is unset.
Result<std::optional<std::array<int64_t, 3>>> estimate_colour_levels(const ScanLayout& p,
                                                                     const std::vector<std::array<float, 3>>& mcu_dc,
                                                                     const std::vector<double>& lowest,
                                                                     const std::vector<double>& highest,
                                                                     const CancelFlag& cancel) {
  constexpr std::optional<std::array<int64_t, 3>> kNone;
  if (mcu_dc.empty()) return kNone;
  std::array<double, 3> unit{};
  for (size_t c = 0; c < 3; ++c) {
    unit[c] = static_cast<double>(p.quant[p.plan[c].quant][0]) / 8;
    if (unit[c] <= 0 || !(lowest[c] > -1e17 && highest[c] < 1e17)) return kNone;
  }
  // The MCUs weighed, in samples before their levels: the darkest and brightest always.
  std::vector<size_t> order(mcu_dc.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return mcu_dc[a][0] < mcu_dc[b][0]; });
  const size_t extremes = std::min({std::max<size_t>(1, order.size() / kChromaExtremeShare), kChromaExtremeMcus, order.size()});
  std::vector<size_t> picked(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(extremes));
  picked.insert(picked.end(), order.end() - static_cast<std::ptrdiff_t>(extremes), order.end());
  const size_t stride = std::max<size_t>(1, mcu_dc.size() / kChromaSampleMcus);
  for (size_t i = 0; i < mcu_dc.size(); i += stride) picked.push_back(i);
  std::vector<std::array<double, 3>> weighed;
  weighed.reserve(picked.size());
  for (const size_t i : picked) {
    weighed.push_back({mcu_dc[i][0] * unit[0] + 128, mcu_dc[i][1] * unit[1], mcu_dc[i][2] * unit[2]});
  }
  const auto clipped = [](double v) {
    const double under = -kGamutSlack - v, over = v - 255 - kGamutSlack;
    return under > 0 ? under * under : over > 0 ? over * over : 0.0;
  };
  std::array<double, 3> from{}, to{};
  for (size_t c = 0; c < 3; ++c) {
    // Where no level keeps every sample of the component in range, the levels between the
    // two bounds each keep all but the blocks whose quantisation overshoots most.
    // No level moves a sample further than across the range and back.
    const double middle = (lowest[c] + highest[c]) / 2 * unit[c];
    from[c] = std::max(std::min(lowest[c], highest[c]) * unit[c], middle - kLevelReach);
    to[c] = std::min(std::max(lowest[c], highest[c]) * unit[c], middle + kLevelReach);
  }
  const double luma_step = std::max(kChromaStep, (to[0] - from[0]) / kLumaLevelsTried);
  const double cb_step = std::max(kChromaStep, (to[1] - from[1]) / kChromaLevelsTried);
  const double cr_step = std::max(kChromaStep, (to[2] - from[2]) / kChromaLevelsTried);
  double least = 1e300;
  std::array<double, 3> sum{};
  double ties = 0;
  for (double y0 = from[0]; y0 <= to[0]; y0 += luma_step) {
    for (double cb = from[1]; cb <= to[1]; cb += cb_step) {
      VL_TRY_STATUS(check_cancelled(cancel));
      for (double cr = from[2]; cr <= to[2]; cr += cr_step) {
        double cost = 0;
        for (const auto& [y1, b0, r0] : weighed) {
          const double y = y1 + y0, b = b0 + cb, r = r0 + cr;
          cost += clipped(y + 1.402 * r) + clipped(y - 0.344136 * b - 0.714136 * r) + clipped(y + 1.772 * b);
          if (cost > least) break;
        }
        if (cost < least) {
          least = cost;
          sum = {0, 0, 0};
          ties = 0;
        }
        if (cost <= least) {
          sum[0] += y0;
          sum[1] += cb;
          sum[2] += cr;
          ties += 1;
        }
      }
    }
  }
  if (ties == 0) return kNone;
  std::array<int64_t, 3> level{};
  for (size_t c = 0; c < 3; ++c) {
    const auto lo = static_cast<int64_t>(std::ceil(std::min(lowest[c], highest[c])));
    const auto hi = static_cast<int64_t>(std::floor(std::max(lowest[c], highest[c])));
    const auto at = static_cast<int64_t>(std::llround(sum[c] / ties / unit[c]));
    level[c] = lo <= hi ? std::clamp(at, lo, hi) : static_cast<int64_t>(std::llround((lowest[c] + highest[c]) / 2));
  }
  return std::optional<std::array<int64_t, 3>>(level);
}

}  // namespace

Result<std::optional<PlacedScanTail>> place_scan_tail(Bytes header, Bytes data, const CancelFlag& cancel) {
  constexpr std::optional<PlacedScanTail> kNone;
  const auto prepared = read_scan_layout(header);
  if (!prepared || !prepared->covers_frame) return kNone;
  const ScanLayout& p = *prepared;
  const auto grey = grey_mcu_codes(p);
  if (!grey) return kNone;
  const uint64_t total = p.geometry.mcus_total;

  // The data ends at the EOI; a file cut short has no end to count back from.
  const auto end = next_jpeg_marker_in_scan(data, 0);
  if (!end || *end + 1 >= data.size() || data[*end + 1] != 0xD9) return kNone;
  if (p.restart_interval != 0) return place_with_restarts(p, data, *end, *grey);

  std::vector<uint8_t> raw;
  raw.reserve(static_cast<size_t>(*end));
  for (uint64_t i = 0; i < *end; ++i) {
    raw.push_back(data[i]);
    if (data[i] == 0xFF) {
      if (data[i + 1] != 0x00) return kNone;  // a restart marker the header does not announce
      ++i;
    }
  }
  RawBitReader r{&raw, raw.size() * 8, 0};
  const uint64_t window = std::min<uint64_t>(kTailSearchBits, r.size);
  uint64_t budget = kTailWorkFactor * total + kTailSearchBits * kTailSyncMcus;

  // The decoding that ends with the data: its MCU boundaries, in bits.
  std::vector<uint64_t> path;
  bool found = false;
  for (uint64_t start = 0, tries = 0; start < window && tries < kTailPathTries && !found; ++start) {
    VL_TRY_STATUS(check_cancelled(cancel));
    path.assign(1, start);
    r.pos = start;
    for (;;) {
      if (budget == 0) return kNone;
      --budget;
      const Step st = raw_mcu(p, r, [](const BlockSpan&) {});
      if (st == Step::Invalid) break;
      if (st == Step::OutOfData) {
        // Only the padding of one-bits may follow the last MCU.
        const uint64_t last = path.back();
        bool ones = r.size - last < 8;
        for (uint64_t b = last; ones && b < r.size; ++b) ones = (((raw[b >> 3] >> (7 - (b & 7))) & 1) != 0);
        found = ones;
        break;
      }
      path.push_back(r.pos);
      if (path.size() > total + kTailSearchBits) return kNone;  // no picture of this size
    }
    if (path.size() > 64) ++tries;  // starts that fail at once cost little
  }
  if (!found || path.size() < 2) return kNone;

  // Where every decoding started in the first bits has joined that one: starts are tried in
  // bit order until they lie a few MCUs past the point all earlier ones came to.
  size_t joined = 0;
  for (uint64_t start = 0; start < window; ++start) {
    if (start >= path[std::min(joined + kTailSyncMargin, path.size() - 1)]) break;
    if (start % 1024 == 0) VL_TRY_STATUS(check_cancelled(cancel));
    r.pos = start;
    for (uint64_t m = 0; m <= kTailSyncMcus; ++m) {
      const auto at = std::lower_bound(path.begin(), path.end(), r.pos);
      if (at != path.end() && *at == r.pos) {
        joined = std::max(joined, static_cast<size_t>(at - path.begin()));
        break;
      }
      if (m == kTailSyncMcus || budget == 0 || raw_mcu(p, r, [](const BlockSpan&) {}) != Step::Ok) break;
      --budget;
    }
  }
  const uint64_t kept = path.size() - 1 - joined;
  if (kept == 0) return kNone;
  if (kept > total) {
    PlacedScanTail out;
    out.mcus_total = total;
    out.mcus_kept = kept;
    out.fits = false;
    return std::optional<PlacedScanTail>(std::move(out));
  }

  // The DC level: each component's running DC from the kept part's first block, and the
  // offset that keeps every sample of every kept block within the sample range (each block's
  // mean from its DC, its swing around the mean from its AC coefficients), the middle of the
  // offsets that do.
  const size_t components = p.plan.size();
  std::vector<int64_t> running(components, 0);
  std::vector<double> lowest(components, -1e18), highest(components, 1e18);
  std::vector<BlockSpan> first_mcu;
  // Samples the quantisation may carry past the range in a sound picture.
  constexpr double kOvershoot = 4.0;
  // Per MCU of a colour picture: its luma blocks' mean running DC and each chroma running DC,
  // for the chroma estimate below.
  const bool colour = components == 3 && !adobe_rgb(header);
  std::vector<std::array<float, 3>> mcu_dc;
  if (colour) mcu_dc.reserve(static_cast<size_t>(std::min<uint64_t>(kept, kMaxChromaMcus)));
  const uint64_t mcu_stride = std::max<uint64_t>(1, kept / kMaxChromaMcus + 1);
  std::array<double, 3> luma_sum{};
  r.pos = path[joined];
  for (uint64_t m = 0; m < kept; ++m) {
    if ((m & 0xFFF) == 0) VL_TRY_STATUS(check_cancelled(cancel));
    luma_sum = {0, 0, 0};
    const Step st = raw_mcu(p, r, [&](const BlockSpan& b) {
      const size_t c = b.component;
      running[c] += b.diff;
      if (colour) {
        if (c == 0) {
          luma_sum[0] += static_cast<double>(running[0]);
          luma_sum[1] += 1;
        } else {
          luma_sum[2] = 1;
        }
      }
      const auto& steps = p.quant[p.plan[c].quant];
      if (steps[0] > 0) {
        // mean = (level + running) * step / 8, and -128 <= mean + swing <= 127.
        const auto [lo, hi] = ac_swing(b.ac, steps);
        const double unit = static_cast<double>(steps[0]) / 8;
        lowest[c] = std::max(lowest[c], (-128 - kOvershoot - lo) / unit - static_cast<double>(running[c]));
        highest[c] = std::min(highest[c], (127 + kOvershoot - hi) / unit - static_cast<double>(running[c]));
      }
      if (m == 0) first_mcu.push_back(b);
    });
    if (st != Step::Ok) return kNone;
    if (colour && m % mcu_stride == 0 && luma_sum[1] > 0) {
      mcu_dc.push_back({static_cast<float>(luma_sum[0] / luma_sum[1]), static_cast<float>(running[1]),
                        static_cast<float>(running[2])});
    }
  }
  std::vector<int64_t> level(components, 0);
  for (size_t c = 0; c < components; ++c) {
    if (lowest[c] > -1e17 && highest[c] < 1e17) level[c] = std::llround((lowest[c] + highest[c]) / 2);
  }
  if (colour) {
    VL_TRY(const auto estimated, estimate_colour_levels(p, mcu_dc, lowest, highest, cancel));
    if (estimated) level.assign(estimated->begin(), estimated->end());
  }

  PlacedScanTail out;
  out.mcus_total = total;
  out.mcus_lost = total - kept;
  out.mcus_kept = kept;
  out.data_offset = 0;
  {
    // The byte of `data` holding the first kept bit: raw bytes before it plus the stuffed zeros.
    uint64_t raw_at = 0, at = 0;
    while (raw_at < path[joined] / 8 && at < *end) {
      at += data[at] == 0xFF ? 2u : 1u;
      ++raw_at;
    }
    out.data_offset = at;
  }
  out.dc_level_estimated = true;
  BitWriter w;
  put_grey(w, *grey, out.mcus_lost);
  // The first kept MCU: the first block of each component carries the level.
  std::vector<bool> levelled(components, false);
  for (const BlockSpan& b : first_mcu) {
    const ScanLayout::Planned& planned = p.plan[b.component];
    int64_t diff = b.diff;
    if (!levelled[b.component]) {
      diff = std::clamp<int64_t>(diff + level[b.component], -2047, 2047);
      levelled[b.component] = true;
    }
    const auto magnitude = static_cast<uint32_t>(diff < 0 ? -diff : diff);
    const uint32_t size = magnitude == 0 ? 0 : static_cast<uint32_t>(std::bit_width(magnitude));
    const auto code = code_of(*p.dc_tables[planned.dc], static_cast<uint8_t>(size));
    if (!code) return kNone;
    w.put(code->first, code->second);
    if (size > 0) w.put(static_cast<uint32_t>(diff < 0 ? diff + (int64_t{1} << size) - 1 : diff), size);
    w.copy(r, b.ac_begin, b.end);
  }
  w.copy(r, first_mcu.back().end, path.back());
  w.pad();
  out.entropy = std::move(w.out);
  return std::optional<PlacedScanTail>(std::move(out));
}

std::optional<std::vector<uint8_t>> grey_tail_after_sound_prefix(Bytes bytes, const ScanDamage& damage) {
  if (!damage.sound_prefix) return std::nullopt;
  const auto prepared = read_scan_layout(bytes);
  if (!prepared || !prepared->covers_frame) return std::nullopt;
  const ScanLayout& p = *prepared;
  const ScanDamage::SoundPrefix& cut = *damage.sound_prefix;
  const uint64_t total = p.geometry.mcus_total;
  if (total != damage.geometry.mcus_total || cut.mcu > total || cut.end < p.scan_data_start || cut.end > bytes.size()) {
    return std::nullopt;
  }
  // A decoder refuses a scan whose quantisation tables were never defined.
  for (const ScanLayout::Planned& planned : p.plan)
    if (!p.quant_defined[planned.quant]) return std::nullopt;
  const auto grey = grey_mcu_codes(p);  // per block: a DC difference of zero, an end of block
  if (!grey) return std::nullopt;
  const uint64_t interval = p.restart_interval;

  BitWriter w;
  w.out.reserve(static_cast<size_t>((total - cut.mcu) * grey->size() / 4) + 16);
  if (cut.bits > 0) w.put(static_cast<uint32_t>(cut.byte) >> (8 - cut.bits), cut.bits);
  std::array<int64_t, 4> dc{};
  for (size_t c = 0; c < p.plan.size(); ++c) dc[c] = cut.dc[c];
  bool levelled = std::all_of(dc.begin(), dc.end(), [](int64_t v) { return v == 0; });
  for (uint64_t m = cut.mcu; m < total; ++m) {
    if (interval != 0 && m > 0 && m % interval == 0) {
      w.pad();
      w.out.push_back(0xFF);
      w.out.push_back(static_cast<uint8_t>(0xD0 + (m / interval - 1) % 8));
      dc.fill(0);
      levelled = true;
    }
    if (levelled) {
      put_grey(w, *grey, 1);
      continue;
    }
    // The first grey MCU brings each component's DC value from the last kept one to zero.
    size_t code = 0;
    for (size_t c = 0; c < p.plan.size(); ++c) {
      for (uint32_t b = 0; b < p.plan[c].blocks; ++b, code += 2) {
        const int64_t diff = -dc[c];
        dc[c] = 0;
        if (diff == 0) {
          w.put((*grey)[code].first, (*grey)[code].second);
        } else {
          const auto magnitude = static_cast<uint64_t>(diff < 0 ? -diff : diff);
          const auto size = static_cast<uint32_t>(std::bit_width(magnitude));
          if (size > 11) return std::nullopt;
          const auto dc_code = code_of(*p.dc_tables[p.plan[c].dc], static_cast<uint8_t>(size));
          if (!dc_code) return std::nullopt;
          w.put(dc_code->first, dc_code->second);
          w.put(static_cast<uint32_t>(diff < 0 ? diff + (int64_t{1} << size) - 1 : diff), size);
        }
        w.put((*grey)[code + 1].first, (*grey)[code + 1].second);
      }
    }
    levelled = true;
  }
  w.pad();
  w.out.push_back(0xFF);
  w.out.push_back(0xD9);
  return std::move(w.out);
}

std::optional<std::vector<uint8_t>> splice_restart_intervals(Bytes bytes, const ScanDamage& damage) {
  const auto prepared = read_scan_layout(bytes);
  if (!prepared || !prepared->covers_frame || prepared->restart_interval == 0) return std::nullopt;
  const ScanLayout& p = *prepared;
  const uint64_t total = p.geometry.mcus_total;
  if (total != damage.geometry.mcus_total) return std::nullopt;
  for (const ScanLayout::Planned& planned : p.plan)
    if (!p.quant_defined[planned.quant]) return std::nullopt;
  const auto grey = grey_mcu_codes(p);
  if (!grey) return std::nullopt;
  const uint64_t interval = p.restart_interval;
  const uint64_t intervals = (total + interval - 1) / interval;

  std::vector<uint8_t> out(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(p.scan_data_start));
  auto kept = damage.kept_intervals.begin();
  for (uint64_t i = 0; i < intervals; ++i) {
    while (kept != damage.kept_intervals.end() && kept->interval < i) ++kept;
    if (kept != damage.kept_intervals.end() && kept->interval == i && kept->begin <= kept->end &&
        kept->end <= bytes.size()) {
      uint64_t end = kept->end;
      while (end > kept->begin && bytes[end - 1] == 0xFF) --end;  // fill bytes before the marker
      out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(kept->begin),
                 bytes.begin() + static_cast<std::ptrdiff_t>(end));
    } else {
      BitWriter w;
      put_grey(w, *grey, std::min(interval, total - i * interval));
      w.pad();
      out.insert(out.end(), w.out.begin(), w.out.end());
    }
    if (i + 1 < intervals) {
      out.push_back(0xFF);
      out.push_back(static_cast<uint8_t>(0xD0 + i % 8));
    }
  }
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

}  // namespace vl::repair
