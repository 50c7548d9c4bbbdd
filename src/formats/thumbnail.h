// Small PNG previews of JPEG, PNG, GIF and BMP images held in memory. The inputs are damaged
// or unknown files: sizes are checked before anything is allocated, decoded pixels are
// sampled straight into the small target, and every failure ends without a thumbnail.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "domain/error.h"
#include "domain/file_kind.h"
#include "formats/common.h"

namespace vl::formats {

inline constexpr uint32_t kMaxThumbnailEdge = 1024;
inline constexpr uint64_t kMaxGifFramePixels = 0x4000000;
inline constexpr size_t kMaxThumbnailPngBytes = 4u << 20;

// ---- Downscaler: a sampling box filter fed row by row ---------------------------------

struct ChannelMasks {
  uint32_t red = 0, green = 0, blue = 0;
};

struct BitfieldLayout {
  struct Channel {
    uint32_t shift = 0, width = 0;
    friend bool operator==(const Channel&, const Channel&) = default;
  };
  Channel red, green, blue;
  friend bool operator==(const BitfieldLayout&, const BitfieldLayout&) = default;
};

BitfieldLayout bitfield_layout(const ChannelMasks& masks);

// One row of an uncompressed bitmap. row is empty when the row lies past the end of the file.
struct BmpRowInput {
  std::span<const uint8_t> row;
  std::span<const std::array<uint8_t, 3>> palette;  // R, G, B
  uint32_t bits_per_pixel = 0;
  ChannelMasks masks;
  BitfieldLayout layout;
};

struct DownscaledImage {
  uint32_t dst_width = 0, dst_height = 0;
  std::vector<uint8_t> rgba;
};

class Downscaler {
 public:
  // Target sizes must stay below 2^30 each; callers derive them from a largest edge.
  Downscaler(uint32_t src_width, uint32_t src_height, uint32_t dst_width, uint32_t dst_height);

  uint32_t step_x() const { return step_x_; }
  uint32_t step_y() const { return step_y_; }
  uint32_t src_width() const { return src_width_; }
  uint32_t src_height() const { return src_height_; }
  // Whether source row y is on the sampling grid.
  bool samples_row(uint32_t y) const { return y < src_height_ && y % step_y_ == 0; }
  // Adds one sample of source pixel (x, y); the caller keeps to the grid.
  void add(uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b, uint8_t a);
  // Samples a row of decoded pixels: `channels` bytes each, given by pixel(x) as RGBA.
  template <typename PixelAt>
  void add_row(uint32_t y, PixelAt&& pixel) {
    if (!samples_row(y)) return;
    for (uint32_t x = 0; x < src_width_; x += step_x_) {
      const std::array<uint8_t, 4> p = pixel(x);
      add(x, y, p[0], p[1], p[2], p[3]);
    }
  }

 private:
  friend void downscale_row(Downscaler& d, uint32_t y, const BmpRowInput& input);
  friend DownscaledImage finish_downscaler(Downscaler&& d);
  std::vector<uint32_t> sums_;
  std::vector<uint32_t> counts_;
  uint32_t src_width_, src_height_, dst_width_, dst_height_;
  uint32_t step_x_, step_y_;
};

Downscaler new_downscaler(uint32_t src_width, uint32_t src_height, uint32_t dst_width, uint32_t dst_height);
void downscale_row(Downscaler& d, uint32_t y, const BmpRowInput& input);
DownscaledImage finish_downscaler(Downscaler&& d);

// ---- Thumbnails ----------------------------------------------------------------------

struct DecodedJpeg {
  std::vector<uint8_t> pixels;  // RGB, rows top to bottom
  uint32_t width = 0, height = 0;
  uint32_t full_width = 0, full_height = 0;
  // Rows decoded from the top: height, or fewer when damage stopped the decode (the rows below
  // are zero and were never read).
  uint32_t rows = 0;
};

struct DecodedRgb {
  std::vector<uint8_t> pixels;
  uint32_t width = 0, height = 0;
};

std::pair<uint32_t, uint32_t> fit_thumbnail_size(uint32_t width, uint32_t height, uint32_t largest_edge);

// An 8-bit RGBA PNG with no edge above largest_edge (1..1,024), at most 4 MiB long.
std::optional<std::vector<uint8_t>> build_thumbnail(std::span<const uint8_t> bytes, FileKind kind,
                                                    uint32_t largest_edge, const CancelFlag& cancel);

// The width and height a JPEG, PNG, GIF, BMP, WebP or ICO header declares (of an icon, its
// largest picture; of a GIF, the canvas its first image needs), read without decoding the
// picture; nothing for other kinds or when the header cannot be read.
std::optional<std::pair<uint32_t, uint32_t>> picture_size(std::span<const uint8_t> bytes, FileKind kind);

// Decodes with libjpeg, at 1/2, 1/4 or 1/8 of the size where that still reaches the edge. Data
// damaged or cut short part-way keeps the rows decoded before the damage (see `rows`); a
// decode that stops before its first row gives nothing.
std::optional<DecodedJpeg> decode_jpeg_primary(std::span<const uint8_t> bytes, uint32_t largest_edge);
// Decodes with a second, independent decoder at full size.
std::optional<DecodedRgb> decode_jpeg_secondary(std::span<const uint8_t> bytes);
// Whether the input can fill an image of this many pixels: small images (65,536 pixels)
// always, larger ones only with at least one input byte per 400 pixels.
bool jpeg_data_suffices(uint64_t pixels, uint64_t input_length);
// The same two decodes, failing (InvalidData) with the decoder's own text of what stopped it;
// the first fails on any damage, also after rows were decoded.
[[nodiscard]] Result<DecodedJpeg> decode_jpeg_primary_checked(std::span<const uint8_t> bytes, uint32_t largest_edge);
[[nodiscard]] Result<DecodedRgb> decode_jpeg_secondary_checked(std::span<const uint8_t> bytes);
// Only the second decoder's verdict, without a copy of the pixels: nothing when it decodes
// the bytes, else its failure text.
std::optional<std::string> jpeg_secondary_failure(std::span<const uint8_t> bytes);

// color_type 6 (RGBA) or 2 (RGB), bit depth 8; pixels must be exactly height x width x channels.
std::optional<std::vector<uint8_t>> encode_thumbnail_png(uint32_t width, uint32_t height,
                                                         std::span<const uint8_t> pixels, int color_type);

// The colour indices of one GIF image, at most pixel_count of them.
std::vector<uint8_t> decode_gif_lzw(std::span<const uint8_t> data, uint32_t min_code_size, uint64_t pixel_count);
std::vector<std::array<uint8_t, 3>> read_gif_color_table(std::span<const uint8_t> bytes);

}  // namespace vl::formats
