// PNG thumbnails, decoded progressively by libpng within a memory limit.
#include "formats/thumbnail.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <memory>

#include "formats/thumbnail/formats.h"
#include "formats/thumbnail/png_errors.h"

namespace vl::formats {

namespace {

// 67,108,864 bytes, applied both to libpng's chunk allocations and to the interlaced frame. An
// interlaced 4000 x 4000 RGBA image needs 64,000,000 and fits; 4100 x 4100 needs 67,240,000 and is
// refused.
constexpr uint64_t kPngMemoryLimit = 64u << 20;

// Read progressively, so that a file cut off inside its image data still hands out the rows
// before the cut.
struct PngRead {
  uint32_t m = 0;
  const CancelFlag* cancel = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  bool refused = false;  // a limit, a cancellation: no thumbnail whatever was read
  bool interlaced = false;
  // Set by png_on_end alone, so it stays false for a file that is cut off or fails midway.
  bool complete = false;
  uint32_t width = 0, height = 0, channels = 0;
  uint64_t rowbytes = 0;
  // One past the last row sampled; stays 0 for interlaced images, whose rows go to frame.
  uint32_t rows_read = 0;
  std::optional<Downscaler> scaler;
  std::vector<uint8_t> frame;  // interlaced images only

  // Widens a decoded row to RGBA: one channel is grey, two are grey with alpha, three are RGB, and
  // missing alpha becomes 255. A pixel that would reach past rowbytes reads as transparent.
  void sample(uint32_t y, const uint8_t* row) {
    scaler->add_row(y, [&](uint32_t x) -> std::array<uint8_t, 4> {
      const uint64_t at = uint64_t{x} * channels;
      if (at + channels > rowbytes) return {0, 0, 0, 0};
      const uint8_t* p = row + at;
      switch (channels) {
        case 1: return {p[0], p[0], p[0], 255};
        case 2: return {p[0], p[0], p[0], p[1]};
        case 3: return {p[0], p[1], p[2], 255};
        default: return {p[0], p[1], p[2], p[3]};
      }
    });
  }
};

// The flag must be set first, since png_error jumps to the setjmp in png_thumbnail and doesn't
// return. It tells a refusal from damaged data, after which rows already read may still be used.
void png_refuse(PngRead* r) {
  r->refused = true;
  png_error(r->png, "refused");
}

void png_on_info(png_structp png, png_infop info) {
  auto* r = static_cast<PngRead*>(png_get_progressive_ptr(png));
  r->width = png_get_image_width(png, info);
  r->height = png_get_image_height(png, info);
  if (r->width == 0 || r->height == 0 || uint64_t{r->width} * r->height > kMaxDecodedPixels) png_refuse(r);
  // Expanding turns palettes into RGB, small grey depths into 8 bits and tRNS into alpha; strip_16
  // cuts 16-bit samples to 8. Together they give the one byte per channel that sample relies on.
  png_set_expand(png);
  png_set_strip_16(png);
  r->interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  if (r->interlaced) png_set_interlace_handling(png);
  // Has to follow the transformations and precede the two queries below, which then describe the
  // converted rows and not those stored in the file.
  png_read_update_info(png, info);
  r->channels = png_get_channels(png, info);
  r->rowbytes = png_get_rowbytes(png, info);
  if (r->channels < 1 || r->channels > 4) png_refuse(r);
  if (r->interlaced) {
    if (r->rowbytes * r->height > kPngMemoryLimit) png_refuse(r);
    r->frame.assign(r->rowbytes * r->height, 0);
  }
  const auto [tw, th] = fit_thumbnail_size(r->width, r->height, r->m);
  r->scaler.emplace(new_downscaler(r->width, r->height, tw, th));
}

void png_on_row(png_structp png, png_bytep row, png_uint_32 y, int) {
  auto* r = static_cast<PngRead*>(png_get_progressive_ptr(png));
  // libpng passes a null row when an interlace pass brings nothing new for it.
  if (row == nullptr || y >= r->height) return;
  if (r->interlaced) {
    // Each pass fills in some of the pixels, so rows are merged into frame and sampled once all
    // passes are done.
    png_progressive_combine_row(png, r->frame.data() + uint64_t{y} * r->rowbytes, row);
    return;
  }
  if (y % 64 == 0 && r->cancel->is_cancelled()) png_refuse(r);
  r->sample(y, row);
  r->rows_read = y + 1;
}

void png_on_end(png_structp png, png_infop) { static_cast<PngRead*>(png_get_progressive_ptr(png))->complete = true; }

}  // namespace

namespace thumbs {

std::optional<DownscaledImage> png_thumbnail(std::span<const uint8_t> bytes, uint32_t m, const CancelFlag& cancel) {
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) return std::nullopt;
  const auto r = std::make_unique<PngRead>();  // reached only through the pointer after the jump point
  r->m = m;
  r->cancel = &cancel;
  r->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, thumbs::png_fail, thumbs::png_quiet);
  if (!r->png) return std::nullopt;
  r->info = png_create_info_struct(r->png);
  // An error inside png_process_data lands here with a nonzero value and skips the block; clean-up
  // and the checks below then run as after a normal return.
  if (r->info && setjmp(png_jmpbuf(r->png)) == 0) {
    png_set_chunk_malloc_max(r->png, kPngMemoryLimit);
    png_set_progressive_read_fn(r->png, r.get(), png_on_info, png_on_row, png_on_end);
    png_process_data(r->png, r->info, const_cast<png_bytep>(bytes.data()), bytes.size());
  }
  png_destroy_read_struct(&r->png, &r->info, nullptr);
  // Without a scaler the header was never fully accepted, so there is nothing to finish.
  if (r->refused || !r->scaler) return std::nullopt;
  // An interlaced image needs its end marker, while a plain one is accepted from its first decoded
  // row on.
  if (r->interlaced) {
    if (!r->complete) return std::nullopt;
    for (uint32_t y = 0; y < r->height; ++y) r->sample(y, r->frame.data() + uint64_t{y} * r->rowbytes);
  } else if (r->rows_read == 0) {
    return std::nullopt;
  }
  return finish_downscaler(std::move(*r->scaler));
}

}  // namespace thumbs

}  // namespace vl::formats
