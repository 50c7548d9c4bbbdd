// A preview of a damaged or cut JPEG: whatever the decoders draw, with the part that the
// entropy-coded data never reached painted mid grey, as a PNG of at most 4 MiB.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "formats/common.h"

namespace vl::formats {

inline constexpr uint32_t kPreviewMaxEdge = 1600;
inline constexpr uint32_t kPreviewMinEdge = 64;
inline constexpr size_t kMaxPreviewPngBytes = 4'194'304;
inline constexpr uint8_t kPreviewGrey = 128;

std::optional<std::vector<uint8_t>> render_partial_jpeg_preview(Bytes bytes, const CancelFlag& cancel);

}  // namespace vl::formats
