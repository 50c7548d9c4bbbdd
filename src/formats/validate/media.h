// Structure validators of MPEG audio, RIFF (AVI, WAVE) and ISO base media files.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "formats/common.h"

namespace vl::formats {

// The length of the MPEG audio frame whose header starts at offset, or nothing.
std::optional<uint32_t> parse_mpeg_audio_header(Bytes bytes, size_t offset);
ValidationReport validate_mp3(Bytes bytes, const CancelFlag& cancel);
// form: "AVI " or "WAVE"; required: the two chunk ids or LIST types the form must hold.
ValidationReport validate_riff(Bytes bytes, std::string_view form, std::array<std::string_view, 2> required,
                               const CancelFlag& cancel);

struct IsoBox {
  std::array<char, 4> type{};
  uint64_t payload = 0;
  uint64_t end = 0;  // clipped to the range
};
inline constexpr size_t kMaxListedBoxes = 100'000;
// The boxes directly inside [start, end), in file order, at most kMaxListedBoxes.
std::vector<IsoBox> list_isobmff_boxes(Bytes bytes, uint64_t start, uint64_t end);
// The method validate_isobmff's reports name.
inline constexpr std::string_view kIsobmffMethod = "isobmff-boxes+sample-tables";
ValidationReport validate_isobmff(Bytes bytes, const CancelFlag& cancel);

}  // namespace vl::formats
