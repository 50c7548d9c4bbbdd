// Whole-block inflation for the image formats: QCOW2 compressed clusters and the compressed
// grains of stream-optimized VMDK extents go through it (on storage/inflate.h's stream).
#pragma once

#include <cstdint>
#include <span>

#include "domain/error.h"

namespace vl::storage {

// Inflates `input` (raw DEFLATE, or DEFLATE inside the zlib wrapper when `zlib_wrapped`)
// into `output` and returns the count of bytes produced; the rest of `output` is zeroed.
// Input after the end of the stream, or beyond what fills the output, is ignored.
// Failures are InvalidData: "deflate: truncated stream" or "deflate: " + the
// decompressor's description.
[[nodiscard]]
Result<size_t> inflate_deflate_block(std::span<const uint8_t> input, std::span<uint8_t> output,
                                     bool zlib_wrapped);

// Whether input begins with a valid zlib (RFC 1950) header: DEFLATE method, a window of at
// most 32 KiB and the header check. Data that carries one is a zlib stream, whatever else it
// might also parse as.
bool starts_with_zlib_header(std::span<const uint8_t> input);

}  // namespace vl::storage
