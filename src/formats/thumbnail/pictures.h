// Thumbnails of PSD (through stb), WebP and TIFF pictures: sizes are checked before anything
// is allocated and the result fits the edge. Errors are InvalidData with a "thumbnail: "
// text of what stopped the decode.
#pragma once

#include <cstdint>
#include <span>

#include "domain/error.h"
#include "formats/thumbnail.h"

namespace vl::formats {

inline constexpr uint64_t kMaxImagePixels = 100'000'000;  // width x height accepted
inline constexpr uint32_t kMaxImageSide = 65'535;

// An RGBA picture box-filtered to no side above the edge.
DownscaledImage downscale_rgba(const DownscaledImage& in, uint32_t edge);

[[nodiscard]] Result<DownscaledImage> psd_thumbnail(std::span<const uint8_t> bytes, uint32_t edge);
[[nodiscard]] Result<DownscaledImage> webp_thumbnail(std::span<const uint8_t> bytes, uint32_t edge);
[[nodiscard]] Result<DownscaledImage> tiff_thumbnail(std::span<const uint8_t> bytes, uint32_t edge);

}  // namespace vl::formats
