// BMP thumbnails: the headers, palettes and bit fields, rows sampled bottom-up or top-down.
#include "formats/thumbnail.h"

#include <algorithm>
#include <cstring>

#include "domain/bytes.h"
#include "formats/thumbnail/formats.h"

namespace vl::formats {

namespace thumbs {

// Decodes an uncompressed or bit-field BMP straight into a small RGBA image. The header gives
// size, pixel depth and compression, and an unknown header, another compression or a size past the
// limits is refused before any pixel is read. Palette and channel masks are prepared once; then
// the rows on the sampling grid are located in the file and passed to the Downscaler, which
// averages them. Pixel data cut short still gives a picture, with the missing part transparent.
std::optional<DownscaledImage> bmp_thumbnail(std::span<const uint8_t> b, uint32_t m, const CancelFlag& cancel) {
  if (b.size() < 18 || b[0] != 'B' || b[1] != 'M') return std::nullopt;
  const uint64_t data_offset = le32(b, 10);
  const uint32_t header = le32(b, 14);
  int64_t width = 0, height = 0;
  uint32_t bpp = 0, compression = 0, palette_size = 0;
  if (header == 40 || header == 52 || header == 56 || header == 64 || header == 108 || header == 124) {
    if (b.size() < 50) return std::nullopt;
    width = static_cast<int32_t>(le32(b, 18));
    height = static_cast<int32_t>(le32(b, 22));
    bpp = le16(b, 28);
    compression = le32(b, 30);
    palette_size = le32(b, 46);
  } else if (header == 12) {
    if (b.size() < 26) return std::nullopt;
    width = le16(b, 18);
    height = le16(b, 20);
    bpp = le16(b, 24);
  } else {
    return std::nullopt;
  }
  // The height is held in 64 bits, so even the lowest 32-bit value can be negated without
  // overflow.
  const uint64_t abs_height = static_cast<uint64_t>(height < 0 ? -height : height);
  if (width < 1 || width > 65'536 || height == 0 || abs_height > 65'536 ||
      static_cast<uint64_t>(width) * abs_height > kMaxDecodedPixels) {
    return std::nullopt;
  }
  const auto w = static_cast<uint32_t>(width);
  const auto h = static_cast<uint32_t>(abs_height);
  ChannelMasks masks;
  std::vector<std::array<uint8_t, 3>> palette;
  if (compression == 3) {
    if ((bpp != 16 && bpp != 32) || b.size() < 66) return std::nullopt;
    masks = {le32(b, 54), le32(b, 58), le32(b, 62)};
  } else if (compression == 0) {
    if (bpp < 9) {
      // A count of 0 or above 256 falls back to the full table, such as 16 entries at 4 bits.
      // Entries past the end of the file stay black.
      const uint64_t count = (palette_size >= 1 && palette_size <= 256) ? palette_size : (1ull << bpp);
      const uint64_t entry = header == 12 ? 3 : 4;
      const uint64_t base = 14 + uint64_t{header};
      palette.resize(count, {0, 0, 0});
      for (uint64_t i = 0; i < count; ++i) {
        const uint64_t at = base + i * entry;
        if (at + entry <= b.size()) palette[i] = {b[at + 2], b[at + 1], b[at]};
      }
    }
    masks = bpp == 16 ? ChannelMasks{0x7C00, 0x03E0, 0x001F} : ChannelMasks{0x00FF0000, 0x0000FF00, 0x000000FF};
  } else {
    return std::nullopt;
  }
  const BitfieldLayout layout = bitfield_layout(masks);
  // Rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits need 15 bytes and take 16.
  const uint64_t stride = ((uint64_t{w} * bpp + 31) / 8) & ~uint64_t{3};
  const auto [tw, th] = fit_thumbnail_size(w, h, m);
  Downscaler d = new_downscaler(w, h, tw, th);
  const bool top_down = height < 0;
  for (uint32_t y = 0; y < h; ++y) {
    if (y % 256 == 0 && cancel.is_cancelled()) return std::nullopt;
    if (!d.samples_row(y)) continue;
    const uint64_t stored = top_down ? y : h - 1 - y;
    // A saturated offset lies past the end, so the row stays empty instead of wrapping back into
    // the file.
    const uint64_t start = sat_add(data_offset, sat_mul(stride, stored));
    std::span<const uint8_t> row;
    if (start < b.size()) row = b.subspan(start, std::min<uint64_t>(stride, b.size() - start));
    downscale_row(d, y, BmpRowInput{row, palette, bpp, masks, layout});
  }
  return finish_downscaler(std::move(d));
}

}  // namespace thumbs

}  // namespace vl::formats
