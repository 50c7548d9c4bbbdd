// Decoding pictures for previews, with limits on size and pixels before anything is
// allocated, downscaled while decoding, and encoded as PNG.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "domain/error.h"
#include "domain/file_kind.h"
#include "formats/thumbnail/pictures.h"

namespace vl::app::results {

inline constexpr uint64_t kMaxImageInputBytes = 64ull << 20;       // encoded bytes accepted
using formats::kMaxImagePixels;  // width x height accepted
using formats::kMaxImageSide;

// A PNG of the picture with neither side above max_edge (clamped to 1..1,024); JPEG, PNG, GIF
// and BMP go through the formats thumbnail builder and its limits, PSD, WebP and TIFF through
// the decoders of formats/thumbnail/pictures.h. Fails with
// "operation cancelled" when the flag is set, and InvalidData when the bytes do not decode
// as a picture of that kind (or exceed the limits above).
[[nodiscard]]
Result<std::vector<uint8_t>> build_thumbnail(std::span<const uint8_t> bytes, FileKind kind, uint32_t max_edge,
                                             const CancelFlag& cancel);

// The JPEG stream from its start-of-image marker decoded as far as it goes, rows that did
// not decode filled grey, downscaled and encoded as PNG.
[[nodiscard]] Result<std::vector<uint8_t>> render_partial_jpeg_preview(std::span<const uint8_t> bytes,
                                                                       const CancelFlag& cancel);

}  // namespace vl::app::results
