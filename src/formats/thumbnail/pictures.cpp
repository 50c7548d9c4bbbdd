/*
 * Turns PSD, WebP and TIFF bytes into small RGBA pictures that fit a given edge. Each decoder
 * reads the declared size first and passes it through check_dimensions before it allocates pixel
 * memory. PSD and TIFF are then decoded whole and reduced by downscale_rgba, while WebP is scaled
 * inside its own decoder. A failure comes back as an error result, and the library's buffers and
 * handles are released on those paths too.
 */
#include "formats/thumbnail/pictures.h"

#include <stb_image.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "formats/tiff_memory.h"

namespace vl::formats {
namespace {

// Pictures decoded whole before scaling (PSD, TIFF) are held as RGBA: this many pixels at
// most (128 MiB).
constexpr uint64_t kMaxFullDecodePixels = 32'000'000;

DomainError undecodable(std::string_view what) {
  return DomainError(ErrorKind::InvalidData, "thumbnail: " + std::string(what));
}

// The sides are tested before the product, so w * h is at most 65,535 x 65,535 and cannot overflow
// 64 bits. The limit itself is accepted: with 32,000,000 pixels allowed, 8,000 x 4,000 passes and
// 8,000 x 4,001 does not.
[[nodiscard]] Status check_dimensions(uint64_t w, uint64_t h, uint64_t max_pixels) {
  if (w == 0 || h == 0) return fail(undecodable("empty picture"));
  if (w > kMaxImageSide || h > kMaxImageSide || w * h > max_pixels) return fail(undecodable("picture too large"));
  return {};
}

}  // namespace

// Here dst_width and dst_height of the input are the source size. Its rgba must hold width x
// height x 4 bytes without row padding, and the rows are fed to the downscaler from the top down.
DownscaledImage downscale_rgba(const DownscaledImage& in, uint32_t edge) {
  const auto [tw, th] = fit_thumbnail_size(in.dst_width, in.dst_height, edge);
  Downscaler d = new_downscaler(in.dst_width, in.dst_height, tw, th);
  for (uint32_t y = 0; y < in.dst_height; ++y) {
    const uint8_t* row = &in.rgba[size_t{y} * in.dst_width * 4];
    d.add_row(y, [&](uint32_t x) { return std::array<uint8_t, 4>{row[x * 4], row[x * 4 + 1], row[x * 4 + 2], row[x * 4 + 3]}; });
  }
  return finish_downscaler(std::move(d));
}

// ---- PSD (stb) -----------------------------------------------------------

Result<DownscaledImage> psd_thumbnail(std::span<const uint8_t> bytes, uint32_t edge) {
  // stb takes the length as an int, so a longer input has to be refused before the cast.
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return fail(undecodable("input too large"));
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int len = static_cast<int>(bytes.size());
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(data, len, &w, &h, &channels)) return fail(undecodable("not a picture"));
  // A negative side would become a huge unsigned value in the cast and fail the side limit.
  VL_TRY_STATUS(check_dimensions(static_cast<uint64_t>(w), static_cast<uint64_t>(h), kMaxFullDecodePixels));
  // The last argument asks for four channels whatever the file holds; channels receives the file's
  // own count and is not used for the buffer size.
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(stbi_load_from_memory(data, len, &w, &h, &channels, 4),
                                                    stbi_image_free);
  if (!pixels) return fail(undecodable("damaged picture data"));
  // Scaled straight from the decoder's buffer: no second copy of the full picture.
  const DownscaledImage whole{static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                    std::vector<uint8_t>(pixels.get(), pixels.get() + size_t(w) * size_t(h) * 4)};
  return downscale_rgba(whole, edge);
}

// ---- WebP -----------------------------------------------------------------------------

Result<DownscaledImage> webp_thumbnail(std::span<const uint8_t> bytes, uint32_t edge) {
  WebPDecoderConfig config;
  // Fails when the WebP header and library disagree on their interface version. The input is not
  // at fault, hence Internal instead of InvalidData.
  if (!WebPInitDecoderConfig(&config)) return fail(ErrorKind::Internal, "webp: version mismatch");
  if (WebPGetFeatures(bytes.data(), bytes.size(), &config.input) != VP8_STATUS_OK) {
    return fail(undecodable("not a WebP picture"));
  }
  const auto w = static_cast<uint32_t>(config.input.width);
  const auto h = static_cast<uint32_t>(config.input.height);
  // The limit is higher than for PSD and TIFF: 9,000 x 9,000 is 81,000,000 pixels, accepted here
  // but above their 32,000,000.
  VL_TRY_STATUS(check_dimensions(w, h, kMaxImagePixels));
  const auto [tw, th] = fit_thumbnail_size(w, h, edge);
  // The decoder scales while it decodes, so only the small picture is ever held.
  config.options.use_scaling = (tw != w || th != h) ? 1 : 0;
  config.options.scaled_width = static_cast<int>(tw);
  config.options.scaled_height = static_cast<int>(th);
  DownscaledImage image{tw, th, std::vector<uint8_t>(size_t{tw} * th * 4)};
  config.output.colorspace = MODE_RGBA;
  // The decoder writes straight into image.rgba, so that vector must keep its size and place until
  // WebPDecode returns.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = image.rgba.data();
  config.output.u.RGBA.stride = static_cast<int>(tw * 4);
  config.output.u.RGBA.size = image.rgba.size();
  const VP8StatusCode status = WebPDecode(bytes.data(), bytes.size(), &config);
  // Called before the status is looked at, so both outcomes release what the decoder holds;
  // external memory is left alone and image stays valid.
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return fail(undecodable("damaged WebP data"));
  return image;
}

// ---- TIFF -----------------------------------------------------------------------------

Result<DownscaledImage> tiff_thumbnail(std::span<const uint8_t> bytes, uint32_t edge) {
  // Declared before the handle, so it is destroyed after it: libtiff may still use the input while
  // closing.
  TiffMemoryInput input{bytes};
  const TiffHandle guard = open_tiff_in_memory("preview", input, kMaxFullDecodePixels * 4 + (1 << 20),
                                               tiff_ignore_message, tiff_ignore_message, nullptr);
  TIFF* tif = guard.get();
  if (!tif) return fail(undecodable("not a TIFF picture"));
  // A tag that is absent leaves its zero in place, which check_dimensions then refuses as an empty
  // picture.
  uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  VL_TRY_STATUS(check_dimensions(w, h, kMaxFullDecodePixels));
  std::vector<uint32_t> raster(size_t{w} * h);
  // Row 0 is asked for at the top, as downscale_rgba expects. The final 0 tells libtiff not to
  // stop at the first read error, so partly damaged data can still give a picture.
  if (!TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0)) {
    return fail(undecodable("damaged TIFF data"));
  }
  DownscaledImage full{w, h, std::vector<uint8_t>(size_t{w} * h * 4)};
  // libtiff packs each pixel into one 32-bit word; its macros pick out the channels independently
  // of the machine's byte order.
  for (size_t i = 0; i < raster.size(); ++i) {
    full.rgba[i * 4 + 0] = static_cast<uint8_t>(TIFFGetR(raster[i]));
    full.rgba[i * 4 + 1] = static_cast<uint8_t>(TIFFGetG(raster[i]));
    full.rgba[i * 4 + 2] = static_cast<uint8_t>(TIFFGetB(raster[i]));
    full.rgba[i * 4 + 3] = static_cast<uint8_t>(TIFFGetA(raster[i]));
  }
  return downscale_rgba(full, edge);
}

}  // namespace vl::formats
