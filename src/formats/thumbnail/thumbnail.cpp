// A thumbnail of an image held in memory: the decoder for its kind, then the PNG encoding.
#include "formats/thumbnail.h"

#include <algorithm>

#include "formats/jpeg/jpeg.h"
#include "formats/thumbnail/formats.h"

namespace vl::formats {

namespace {

// Rows from `rows` on were never decoded: they stay transparent.
std::optional<DownscaledImage> sample_rgb(std::span<const uint8_t> px, uint32_t w, uint32_t h, uint32_t rows,
                                          uint32_t m) {
  // px holds tightly packed RGB, three bytes per pixel. The target size comes from the full height
  // h even when fewer rows were decoded, so a partial picture keeps its proportions.
  const auto [tw, th] = fit_thumbnail_size(w, h, m);
  Downscaler d = new_downscaler(w, h, tw, th);
  for (uint32_t y = 0; y < std::min(h, rows); ++y) {
    d.add_row(y, [&](uint32_t x) -> std::array<uint8_t, 4> {
      const uint8_t* p = &px[(uint64_t{y} * w + x) * 3];
      return {p[0], p[1], p[2], 255};
    });
  }
  return finish_downscaler(std::move(d));
}

// Tries the primary decoder on the bytes as given, then on the stream extract_jpeg_stream finds in
// them, and last the secondary decoder on that same stream. The first success wins.
std::optional<DownscaledImage> jpeg_thumbnail(std::span<const uint8_t> bytes, uint32_t m, const CancelFlag& cancel) {
  std::optional<DecodedRgb> rgb;
  uint32_t rows = 0;
  const auto take = [&](DecodedJpeg&& d) {
    // d.rows may be less than d.height; sample_rgb stops there.
    rows = d.rows;
    rgb = DecodedRgb{std::move(d.pixels), d.width, d.height};
  };
  if (auto primary = decode_jpeg_primary(bytes, m)) {
    take(std::move(*primary));
  } else {
    const auto stream = extract_jpeg_stream(bytes, cancel);
    if (!stream) return std::nullopt;
    if (auto again = decode_jpeg_primary(*stream, m)) {
      take(std::move(*again));
    } else {
      rgb = decode_jpeg_secondary(*stream);
      // The secondary result carries no row count, so its full height is taken as decoded.
      if (rgb) rows = rgb->height;
    }
  }
  if (!rgb || cancel.is_cancelled()) return std::nullopt;
  return sample_rgb(rgb->pixels, rgb->width, rgb->height, rows, m);
}

}  // namespace

// Returns finished PNG bytes, or nullopt for a kind without a case here, a failed decode, a
// cancellation or a result over the size limit; callers can't tell these apart.
std::optional<std::vector<uint8_t>> build_thumbnail(std::span<const uint8_t> bytes, FileKind kind,
                                                    uint32_t largest_edge, const CancelFlag& cancel) {
  if (bytes.size() > kMaxRepairInputBytes || cancel.is_cancelled()) return std::nullopt;
  // The lower bound of 1 keeps fit_thumbnail_size from returning a zero side, which the encoder
  // would refuse.
  const uint32_t m = std::clamp<uint32_t>(largest_edge, 1, kMaxThumbnailEdge);
  try {
    std::optional<DownscaledImage> image;
    switch (kind) {
      case FileKind::Jpeg: image = jpeg_thumbnail(bytes, m, cancel); break;
      case FileKind::Png: image = thumbs::png_thumbnail(bytes, m, cancel); break;
      case FileKind::Gif: image = thumbs::gif_thumbnail(bytes, m, cancel); break;
      case FileKind::Bmp: image = thumbs::bmp_thumbnail(bytes, m, cancel); break;
      default: return std::nullopt;
    }
    if (!image) return std::nullopt;
    // Colour type 6 matches the four bytes per pixel of the RGBA image.
    auto png = encode_thumbnail_png(image->dst_width, image->dst_height, image->rgba, 6);
    // Cancellation is checked again because decoding and encoding may have taken a while since the
    // first check.
    if (!png || png->size() > kMaxThumbnailPngBytes || cancel.is_cancelled()) return std::nullopt;
    return png;
  } catch (...) {
    return std::nullopt;  // an unexpected failure in a decoder is a failed decode
  }
}

}  // namespace vl::formats
