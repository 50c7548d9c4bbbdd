/*
 * Turns a damaged JPEG into a PNG in one pass: extract the stream, walk its scan to learn how many
 * MCUs arrived, decode it, grey out the missing part, then encode. The walk and the decoders run
 * independently, so the walk's MCU position has to be scaled to decoded pixels before painting.
 * Painting comes before encoding, since every encode attempt reads the same finished picture.
 */
#include "formats/jpeg/preview.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "formats/jpeg/jpeg.h"
#include "formats/jpeg/jpeg_scan.h"
#include "formats/thumbnail.h"

namespace vl::formats {
namespace {

// Pixels are packed RGB, three bytes each with no row padding; the row arithmetic below relies on
// that.
struct Picture {
  std::vector<uint8_t> rgb;
  uint32_t width = 0, height = 0;            // decoded
  uint32_t full_width = 0, full_height = 0;  // of the frame
};

// Paints grey where the data stopped: the rest of the MCU row the walk ended in, and every
// row below it, scaled from frame pixels to decoded pixels.
void paint_missing(Picture& p, const ScanWalk& walk) {
  const uint64_t per_row = walk.mcus_per_row == 0 ? 1 : walk.mcus_per_row;
  const uint64_t r = walk.mcus_done / per_row;
  const uint64_t c = walk.mcus_done % per_row;
  const uint64_t w = p.width, h = p.height;
  const uint64_t full_w = p.full_width == 0 ? 1 : p.full_width;
  const uint64_t full_h = p.full_height == 0 ? 1 : p.full_height;
  // With 16x16 MCUs, 100 per row, 250 done and a 1600x1200 frame decoded to 800x600: r = 2, c =
  // 50, so rows 16 to 23 turn grey from x = 400 and rows from 24 on turn grey entirely.
  const uint64_t y0 = r * walk.mcu_height * h / full_h;
  const uint64_t y1 = (r + 1) * walk.mcu_height * h / full_h;
  const uint64_t x0 = c * walk.mcu_width * w / full_w;
  const auto grey = [&](uint64_t y, uint64_t from) {
    uint8_t* row = p.rgb.data() + y * w * 3;
    std::memset(row + from * 3, kPreviewGrey, (w - from) * 3);
  };
  if (y0 < std::min(y1, h)) {
    // Clamping x0 to w keeps the unsigned w - from in the fill from wrapping.
    for (uint64_t y = std::min(y0, h); y < std::min(y1, h); ++y) grey(y, std::min(x0, w));
  }
  for (uint64_t y = y1; y < h; ++y) grey(y, 0);
}

std::optional<std::vector<uint8_t>> encode_at(const Picture& p, uint32_t edge) {
  const uint32_t w = p.width, h = p.height;
  uint32_t tw = w, th = h;
  if (std::max(w, h) > edge) {
    if (w >= h) {
      tw = edge;
      // 4000x3000 at edge 1600 gives 1600x1200; a very thin picture would round to 0, so the short
      // side is held at 1.
      th = static_cast<uint32_t>(std::max<uint64_t>(1, uint64_t{edge} * h / w));
    } else {
      th = edge;
      tw = static_cast<uint32_t>(std::max<uint64_t>(1, uint64_t{edge} * w / h));
    }
  }
  if (tw == w && th == h) return encode_thumbnail_png(w, h, p.rgb, 2);
  Downscaler d = new_downscaler(w, h, tw, th);
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = p.rgb.data() + uint64_t{y} * w * 3;
    d.add_row(y, [row](uint32_t x) { return std::array<uint8_t, 4>{row[x * 3], row[x * 3 + 1], row[x * 3 + 2], 255}; });
  }
  const DownscaledImage small = finish_downscaler(std::move(d));
  std::vector<uint8_t> rgb;
  rgb.reserve(small.rgba.size() / 4 * 3);
  for (size_t i = 0; i + 3 < small.rgba.size(); i += 4) rgb.insert(rgb.end(), {small.rgba[i], small.rgba[i + 1], small.rgba[i + 2]});
  return encode_thumbnail_png(small.dst_width, small.dst_height, rgb, 2);
}

}  // namespace

std::optional<std::vector<uint8_t>> render_partial_jpeg_preview(Bytes bytes, const CancelFlag& cancel) {
  if (bytes.size() > kMaxRepairInputBytes) return std::nullopt;
  const auto stream = extract_jpeg_stream(bytes, cancel);
  if (!stream) return std::nullopt;
  const auto walked = walk_jpeg_scan(*stream, cancel);
  ScanWalk walk{};
  bool partial = false;
  // A walk that fails or finds no scan leaves partial false; the decoder's row count then decides
  // what is grey.
  if (walked && *walked) {
    walk = **walked;
    partial = walk.mcus_done < walk.mcus_total;
  }

  Picture picture;
  uint32_t rows = 0;  // decoded from the top
  if (auto a = decode_jpeg_primary(*stream, kPreviewMaxEdge)) {
    rows = a->rows;
    picture = Picture{std::move(a->pixels), a->width, a->height, a->full_width, a->full_height};
  } else if (auto b = decode_jpeg_secondary(*stream)) {
    rows = b->height;
    // This decoder's size stands for the frame too, so MCU positions map 1:1.
    picture = Picture{std::move(b->pixels), b->width, b->height, b->width, b->height};
  } else {
    return std::nullopt;
  }
  // Painting and encoding index rgb by width and height unchecked, so the buffer must match
  // exactly.
  if (picture.width == 0 || picture.height == 0 ||
      picture.rgb.size() != uint64_t{picture.width} * picture.height * 3) {
    return std::nullopt;
  }
  if (partial) paint_missing(picture, walk);
  // Rows the decoder stopped before are missing too, wherever the scan walk ended; a damaged
  // row band the decoder went on over is the walk's to paint.
  if (!partial) {
    for (uint32_t y = rows; y < picture.height; ++y) {
      std::memset(picture.rgb.data() + uint64_t{y} * picture.width * 3, kPreviewGrey, uint64_t{picture.width} * 3);
    }
  }

  // Edges run 1600, 800, 400, 200, 100, 50, each scaled from the full picture; 50 is still tried
  // before giving up.
  for (uint32_t edge = kPreviewMaxEdge;; edge /= 2) {
    auto png = encode_at(picture, edge);
    if (!png) return std::nullopt;
    if (png->size() <= kMaxPreviewPngBytes) return png;
    if (edge <= kPreviewMinEdge) return std::nullopt;
  }
}

}  // namespace vl::formats
