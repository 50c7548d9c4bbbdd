// The thumbnail's target size and its PNG encoding.
#include "formats/thumbnail.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <memory>
#include <vector>

#include "formats/thumbnail/png_errors.h"

namespace vl::formats {

// Scales the longer side to m and the other in proportion, rounding down but not below 1. With m =
// 256, 4000 x 3000 gives 256 x 192, and 10,000 x 10 gives 256 x 1. Smaller pictures aren't
// enlarged. m must be at least 1, as it is returned unchanged as a side.
std::pair<uint32_t, uint32_t> fit_thumbnail_size(uint32_t width, uint32_t height, uint32_t m) {
  if (width <= m && height <= m) return {std::max<uint32_t>(width, 1), std::max<uint32_t>(height, 1)};
  if (width < height) return {std::max<uint32_t>(1, static_cast<uint32_t>(uint64_t{width} * m / height)), m};
  return {m, std::max<uint32_t>(1, static_cast<uint32_t>(uint64_t{height} * m / std::max<uint32_t>(width, 1)))};
}

namespace {

// libpng calls this repeatedly with pieces of the file; the io pointer is the vector set by
// png_set_write_fn.
void png_append(png_structp png, png_bytep data, size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
void png_no_flush(png_structp) {}

}  // namespace

std::optional<std::vector<uint8_t>> encode_thumbnail_png(uint32_t width, uint32_t height,
                                                         std::span<const uint8_t> pixels, int color_type) {
  // PNG colour types: 6 is RGBA, 2 is RGB.
  if (color_type != 6 && color_type != 2) return std::nullopt;
  // Reached only through the pointer after the jump point is set.
  struct State {
    uint64_t channels = 0;
    std::vector<uint8_t> out;
    png_structp png = nullptr;
    png_infop info = nullptr;
  };
  const auto st = std::make_unique<State>();
  st->channels = color_type == 6 ? 4 : 3;
  // The size must match exactly, because png_write_row gets bare row pointers and can't check
  // their length.
  if (width == 0 || height == 0 || pixels.size() != uint64_t{width} * height * st->channels) return std::nullopt;
  st->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, thumbs::png_fail, thumbs::png_quiet);
  if (!st->png) return std::nullopt;
  st->info = png_create_info_struct(st->png);
  // Errors from the write calls below jump back here, and the partial output is dropped along with
  // st.
  if (!st->info || setjmp(png_jmpbuf(st->png))) {
    png_destroy_write_struct(&st->png, &st->info);
    return std::nullopt;
  }
  png_set_write_fn(st->png, &st->out, png_append, png_no_flush);
  png_set_IHDR(st->png, st->info, width, height, 8, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // One fixed filter and zlib's fastest level trade a somewhat larger file for quick encoding.
  png_set_filter(st->png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_compression_level(st->png, 1);
  png_write_info(st->png, st->info);
  const size_t stride = size_t{width} * st->channels;
  for (uint32_t y = 0; y < height; ++y) png_write_row(st->png, pixels.data() + size_t{y} * stride);
  png_write_end(st->png, nullptr);
  png_destroy_write_struct(&st->png, &st->info);
  // out is a member, not a local, so without the move it would be copied.
  return std::move(st->out);
}

}  // namespace vl::formats
