// Rates a JPEG held in memory from four independent checks: the marker structure, full
// decodes by two unrelated decoders whose verdicts are compared, and the count of MCUs that
// the first scan's entropy data yields.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/error.h"
#include "formats/common.h"

namespace vl::formats {

inline constexpr std::string_view kJpegMethod = "jpeg-structure+decoder-a+decoder-b+mcu-count";

// {kJpegMethod, [issue], Invalid}.
ValidationReport jpeg_invalid_report(std::string_view issue);

// Never fails; the cancel flag is read by the two walks only.
ValidationReport validate_jpeg(Bytes bytes, const CancelFlag& cancel);

// Whether one JPEG picture (an MJPEG frame) decodes whole in the first decoder without a
// warning about its data; nothing when it does, else the decoder's text.
std::optional<std::string> jpeg_picture_failure(Bytes bytes);

}  // namespace vl::formats
