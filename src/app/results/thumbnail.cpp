/*
 * Turns picture bytes into PNG bytes, by one of two routes chosen by kind. JPEG, PNG, GIF and BMP
 * go to a formats builder that returns finished PNG data; PSD, WebP and TIFF are decoded to RGBA
 * here, shrunk if still too large, then encoded. A cancel is reported as its own error, apart from
 * a picture that does not decode.
 */
#include "app/results/thumbnail.h"

#include <algorithm>
#include <string>

#include "formats/jpeg/preview.h"
#include "formats/thumbnail.h"
#include "formats/thumbnail/pictures.h"

namespace vl::app::results {
namespace {

DomainError undecodable(std::string_view what) {
  return DomainError(ErrorKind::InvalidData, "thumbnail: " + std::string(what));
}

[[nodiscard]] Result<std::vector<uint8_t>> encode_png(const formats::DownscaledImage& image) {
  auto png = formats::encode_thumbnail_png(image.dst_width, image.dst_height, image.rgba, 6);
  if (!png) return fail(ErrorKind::Internal, "png: encoding failed");
  return std::move(*png);
}

}  // namespace

Result<std::vector<uint8_t>> build_thumbnail(std::span<const uint8_t> bytes, FileKind kind, uint32_t max_edge,
                                             const CancelFlag& cancel) {
  if (cancel.is_cancelled()) return fail(cancelled_error());
  if (kind == FileKind::Jpeg || kind == FileKind::Png || kind == FileKind::Gif || kind == FileKind::Bmp) {
    if (auto png = formats::build_thumbnail(bytes, kind, max_edge, cancel)) return std::move(*png);
    // The builder's empty answer carries no reason, so the flag is read again to tell a cancel
    // from a picture that failed.
    if (cancel.is_cancelled()) return fail(cancelled_error());
    return fail(undecodable("the picture does not decode within the limits"));
  }
  if (bytes.size() > kMaxImageInputBytes) return fail(undecodable("input too large"));
  // An edge of 0 becomes 1 and 5000 becomes 1024; the branch above hands max_edge on unclamped.
  const uint32_t edge = std::clamp<uint32_t>(max_edge, 1, 1024);
  // Starts as a failure, so a kind that no case handles falls through to this error.
  Result<formats::DownscaledImage> image = fail(undecodable("no decoder for this kind"));
  switch (kind) {
    case FileKind::Psd:
      image = formats::psd_thumbnail(bytes, edge);
      break;
    case FileKind::Webp:
      image = formats::webp_thumbnail(bytes, edge);
      break;
    case FileKind::Tiff:
      image = formats::tiff_thumbnail(bytes, edge);
      break;
    default:
      break;
  }
  if (!image) return fail(std::move(image.error()));
  if (cancel.is_cancelled()) return fail(cancelled_error());
  // A decoder may answer with a picture larger than asked: 1500 x 400 with an edge of 1024 is
  // scaled again, 1024 x 400 is not.
  if (image->dst_width > edge || image->dst_height > edge) image = formats::downscale_rgba(*image, edge);
  return encode_png(*image);
}

Result<std::vector<uint8_t>> render_partial_jpeg_preview(std::span<const uint8_t> bytes, const CancelFlag& cancel) {
  if (auto png = formats::render_partial_jpeg_preview(bytes, cancel)) return std::move(*png);
  return fail(undecodable("no partial JPEG preview"));
}

}  // namespace vl::app::results
