// The strips and tiles of a TIFF decoded by libtiff, each on its own, to see whether its
// compressed data still decodes; nothing is kept.
#pragma once

#include <cstdint>
#include <optional>

#include "formats/common.h"
#include "formats/validate/image.h"

namespace vl::formats {

// A strip or tile larger than this is not decoded (no verdict is drawn from the data).
inline constexpr uint64_t kMaxTiffStripBytes = 64ull << 20;

struct TiffStripsChecked {
  uint64_t strips = 0;   // strips and tiles decoded, over every directory of the chain
  uint64_t damaged = 0;  // those whose decode failed or reported an error
};

// Nothing when libtiff does not open the file, lacks a directory's codec, meets a strip larger
// than the limit, or the flag is set.
std::optional<TiffStripsChecked> decode_tiff_strips(Bytes bytes, const CancelFlag& cancel);

}  // namespace vl::formats
