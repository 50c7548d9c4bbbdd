// Structure validators of xz streams, cabinets, tar archives, ISO 9660 images and VHD
// images: fixed headers, trailers and checksums, and the tar header walk.
#pragma once

#include <cstdint>
#include <optional>

#include "formats/common.h"

namespace vl::formats {

// A tar number field: base-256 when the first byte's top bit is set, else octal text.
std::optional<uint64_t> parse_tar_number(Bytes field);

ValidationReport validate_xz(Bytes bytes);
ValidationReport validate_cab(Bytes bytes);
ValidationReport validate_tar(Bytes bytes, const CancelFlag& cancel);
ValidationReport validate_iso9660(Bytes bytes);
ValidationReport validate_vhd(Bytes bytes);

}  // namespace vl::formats
