// Greyscale JPEG of more than 8 bits per sample, which the two 8-bit decoders cannot read:
// sequential Huffman-coded DCT streams of 12 bits (SOF1, or SOF0 marked 12-bit) and lossless
// streams (SOF3, 2 to 16 bits, predictors 1 to 7), of one component. Decoded at a reduced
// scale where asked, so that memory follows the output, not the image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/error.h"
#include "formats/common.h"

namespace vl::formats {

struct HighPrecisionGrey {
  // Rows top to bottom, width x height; at a reduced scale each sample is the mean of the
  // scale x scale samples it stands for. Values are of `precision` bits.
  std::vector<uint16_t> samples;
  uint32_t width = 0, height = 0;
  uint32_t full_width = 0, full_height = 0;
  // Rows decoded from the top: height, or fewer when the data is damaged or cut short (the
  // rows below hold what could be read of the damaged band, then zero); `damage` then says
  // what stopped the decode.
  uint32_t rows = 0;
  std::optional<std::string> damage;
  uint8_t precision = 0;
  bool lossless = false;
};

// The first frame header of bytes (a stream from its SOI) when it is one of those above.
struct HighPrecisionFrame {
  uint32_t width = 0, height = 0;  // height 0: given after the scan, which is not decoded
  uint8_t precision = 0;
  bool lossless = false;
};
std::optional<HighPrecisionFrame> high_precision_grey_frame(Bytes bytes);

// Decodes such a stream at 1/scale of its size (scale 1, 2, 4 or 8). Fails (InvalidData) for
// any other stream, a damaged header, an image over the decoded-pixel cap, damage before the
// first row is done, or when cancelled; damage later keeps the rows before it.
[[nodiscard]] Result<HighPrecisionGrey> decode_high_precision_grey(Bytes bytes, uint32_t scale,
                                                                   const CancelFlag& cancel = CancelFlag());

}  // namespace vl::formats
