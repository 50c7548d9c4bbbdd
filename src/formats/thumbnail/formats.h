// The per-format thumbnail decoders behind build_thumbnail: each returns the image downscaled
// to fit m x m, or nothing for a file it cannot decode (or when cancelled).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "domain/error.h"
#include "formats/thumbnail.h"

namespace vl::formats::thumbs {

std::optional<DownscaledImage> gif_thumbnail(std::span<const uint8_t> b, uint32_t m, const CancelFlag& cancel);
std::optional<DownscaledImage> bmp_thumbnail(std::span<const uint8_t> b, uint32_t m, const CancelFlag& cancel);
std::optional<DownscaledImage> png_thumbnail(std::span<const uint8_t> bytes, uint32_t m, const CancelFlag& cancel);

}  // namespace vl::formats::thumbs
