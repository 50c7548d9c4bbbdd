// The box-filter downscaler that every thumbnail decoder feeds row by row, and the BMP
// row sampling it reads palettes, bit fields and packed pixels with.
#include "formats/thumbnail.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "domain/bytes.h"

namespace vl::formats {

namespace {

// Target sizes past these would not fit an allocation of sums; they are clamped.
constexpr uint32_t kMaxTargetSide = (1u << 30) - 1;

uint32_t at_least_one(uint32_t v) { return v == 0 ? 1 : v; }

// Brings a channel of any width to 8 bits. Narrow ones are stretched so that their maximum becomes
// 255 (5 bits: 31 gives 255, 16 gives 131); wider ones keep their top 8 bits (10 bits: 1023 >> 2 =
// 255).
uint8_t scale_channel(uint32_t value, uint32_t mask, BitfieldLayout::Channel c) {
  if (c.width == 0) return 0;
  uint32_t v = (value & mask) >> c.shift;
  if (c.width < 32) v &= (1u << c.width) - 1;  // bits above the lowest run are not part of the channel
  if (c.width < 8) return static_cast<uint8_t>(v * 255 / ((1u << c.width) - 1));
  return static_cast<uint8_t>(v >> (c.width - 8));
}

// A pixel whose bytes are missing comes back transparent, while one with an index outside the
// palette is opaque black: the pixel exists, only its colour is unknown.
std::array<uint8_t, 4> bmp_sample(const BmpRowInput& in, uint32_t x) {
  constexpr std::array<uint8_t, 4> kNone{0, 0, 0, 0};
  const uint32_t bpp = in.bits_per_pixel;
  const auto& row = in.row;
  if (row.empty() || bpp > 32) return kNone;
  switch (bpp) {
    case 1:
    case 4:
    case 8: {
      const uint64_t bit = uint64_t{x} * bpp;
      if (bit / 8 >= row.size()) return kNone;
      // The leftmost pixel sits in the highest bits: at 4 bits, x = 0 shifts by 4 and x = 1 by 0.
      const uint32_t index = (row[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
      if (index >= in.palette.size()) return {0, 0, 0, 255};
      const auto& c = in.palette[index];
      return {c[0], c[1], c[2], 255};
    }
    case 24: {
      const uint64_t at = uint64_t{x} * 3;
      if (at + 3 > row.size()) return kNone;
      return {row[at + 2], row[at + 1], row[at], 255};
    }
    case 16:
    case 32: {
      const uint64_t n = bpp / 8;
      const uint64_t at = uint64_t{x} * n;
      if (at + n > row.size()) return kNone;
      const uint32_t value = n == 2 ? le16(row, at) : le32(row, at);
      return {scale_channel(value, in.masks.red, in.layout.red), scale_channel(value, in.masks.green, in.layout.green),
              scale_channel(value, in.masks.blue, in.layout.blue), 255};
    }
    default:
      return kNone;
  }
}

BitfieldLayout::Channel channel_layout(uint32_t mask) {
  // Without this, a zero mask would be shifted by 32, which is undefined; width 0 makes
  // scale_channel return 0.
  if (mask == 0) return {};
  const auto shift = static_cast<uint32_t>(std::countr_zero(mask));
  // For 0x03E0 this gives shift 5 and width 5.
  return {shift, static_cast<uint32_t>(std::countr_one(mask >> shift))};
}

}  // namespace

Downscaler::Downscaler(uint32_t src_width, uint32_t src_height, uint32_t dst_width, uint32_t dst_height)
    : src_width_(at_least_one(src_width)),
      src_height_(at_least_one(src_height)),
      dst_width_(std::min(at_least_one(dst_width), kMaxTargetSide)),
      dst_height_(std::min(at_least_one(dst_height), kMaxTargetSide)) {
  // Aims at four samples per target pixel along each axis: 4000 source columns for 100 target
  // columns give step 10, so the 40 columns behind each target pixel are sampled 4 times. The step
  // stays 1 until the source is 8 times the target.
  step_x_ = static_cast<uint32_t>(std::max<uint64_t>(1, uint64_t{src_width_} / (uint64_t{4} * dst_width_)));
  step_y_ = static_cast<uint32_t>(std::max<uint64_t>(1, uint64_t{src_height_} / (uint64_t{4} * dst_height_)));
  const uint64_t pixels = uint64_t{dst_width_} * dst_height_;
  sums_.assign(pixels * 4, 0);
  counts_.assign(pixels, 0);
}

void Downscaler::add(uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  if (x >= src_width_ || y >= src_height_) return;
  // The product is taken in 64 bits before dividing, and y < src_height_ keeps the result below
  // dst_height_. With 4000 rows going to 100, row 39 lands in 0 and row 40 in 1.
  const uint64_t ty = uint64_t{y} * dst_height_ / src_height_;
  const uint64_t tx = uint64_t{x} * dst_width_ / src_width_;
  const uint64_t i = ty * dst_width_ + tx;
  uint32_t* s = &sums_[i * 4];
  s[0] += r, s[1] += g, s[2] += b, s[3] += a;
  counts_[i] += 1;
}

Downscaler new_downscaler(uint32_t src_width, uint32_t src_height, uint32_t dst_width, uint32_t dst_height) {
  return Downscaler(src_width, src_height, dst_width, dst_height);
}

void downscale_row(Downscaler& d, uint32_t y, const BmpRowInput& input) {
  d.add_row(y, [&](uint32_t x) { return bmp_sample(input, x); });
}

// Divides each sum by its sample count, rounding down: alphas 255 and 0 average to 127. Target
// pixels that got no sample stay transparent black. The buffers are released at the end, so d must
// not take samples afterwards.
DownscaledImage finish_downscaler(Downscaler&& d) {
  DownscaledImage out{d.dst_width_, d.dst_height_, std::vector<uint8_t>(d.sums_.size(), 0)};
  for (size_t i = 0; i < d.counts_.size(); ++i) {
    const uint32_t c = d.counts_[i];
    if (c == 0) continue;
    for (size_t k = 0; k < 4; ++k) out.rgba[i * 4 + k] = static_cast<uint8_t>(d.sums_[i * 4 + k] / c);
  }
  d.sums_ = {};
  d.counts_ = {};
  return out;
}

BitfieldLayout bitfield_layout(const ChannelMasks& masks) {
  return {channel_layout(masks.red), channel_layout(masks.green), channel_layout(masks.blue)};
}

}  // namespace vl::formats
