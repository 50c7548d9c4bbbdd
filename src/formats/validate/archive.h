// Validators of xz streams, cabinets, tar archives, ISO 9660 images and VHD images: fixed
// headers, trailers and checksums, the tar header walk, and the decompression of xz blocks.
#pragma once

#include <cstdint>
#include <optional>

#include "formats/common.h"

namespace vl::formats {

// A tar number field: base-256 when the first byte's top bit is set, else octal text.
std::optional<uint64_t> parse_tar_number(Bytes field);

// Once its headers, footers, index and block headers hold, an xz file is decompressed (up to
// kMaxXzCheckedBytes of content) so that every block's own check is verified.
ValidationReport validate_xz(Bytes bytes, const CancelFlag& cancel);

// The most an xz file's check decompresses; a file that holds more keeps its structure's
// verdict only, as not proven.
inline constexpr uint64_t kMaxXzCheckedBytes = uint64_t{256} << 20;
ValidationReport validate_cab(Bytes bytes);
ValidationReport validate_tar(Bytes bytes, const CancelFlag& cancel);
ValidationReport validate_iso9660(Bytes bytes);
ValidationReport validate_vhd(Bytes bytes);

}  // namespace vl::formats
