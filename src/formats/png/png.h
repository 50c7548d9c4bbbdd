// PNG files held in memory: the chunk walk with its CRC check, the header rule, the size the
// image data must inflate to, the signature check, the chunk writer, and the structure
// validator with its guarded, size-capped decode. Nothing here opens a file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/error.h"
#include "formats/common.h"

namespace vl::formats {

inline constexpr std::array<uint8_t, 8> kPngSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
inline constexpr std::string_view kPngMethod = "png-crc+inflate+png-decoder";
// The walk records at most one chunk more than this.
inline constexpr size_t kMaxPngChunks = 1'000'000;
// Largest inflated image data, decoder output and decoder allocation that are accepted.
inline constexpr uint64_t kMaxPngImageBytes = 536'870'912;

// Stop texts of the chunk walk.
inline constexpr std::string_view kPngStopTruncated = "truncated";
inline constexpr std::string_view kPngStopCorruptHeader = "corrupt chunk header";
inline constexpr std::string_view kPngStopTooManyChunks = "too many chunks";

using PngChunkType = std::array<char, 4>;

// One chunk as found; offsets into the walked bytes, never a copy of the data.
struct PngChunk {
  uint64_t data_start = 0;  // offset + 8
  uint64_t data_end = 0;    // data_start + length, limited to the end of the bytes
  uint64_t offset = 0;      // offset of the length field
  PngChunkType chunk_type{};
  bool crc_ok = false;      // always false for a truncated chunk
  bool truncated = false;   // the data or the CRC runs past the end of the bytes

  bool is(std::string_view type) const { return type == std::string_view(chunk_type.data(), chunk_type.size()); }
  std::string_view type_name() const { return std::string_view(chunk_type.data(), chunk_type.size()); }
  friend bool operator==(const PngChunk&, const PngChunk&) = default;
};

struct PngChunkScan {
  std::vector<PngChunk> chunks;
  uint64_t end_offset = 0;   // just past the CRC of IEND; 0 when no IEND was read
  uint64_t stop_offset = 0;  // where the walk stopped early (with stop_text)
  std::optional<std::string> stop_text;
  bool iend_found = false;
};

struct PngHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t bit_depth = 0;
  uint8_t color_type = 0;
  uint8_t interlace = 0;  // 0 none, 1 Adam7

  friend bool operator==(const PngHeader&, const PngHeader&) = default;
};

struct IdatData {
  std::vector<uint8_t> data;  // empty unless kept
  uint64_t produced = 0;      // at most the expected size
  bool complete = false;
  bool damaged = false;       // the decompressor found the stream damaged (its data or its checksum)
};

// The bytes to work on after the signature check: the input, a tail of it, or a new file.
struct SignatureFix {
  Bytes view;                                // the input or a tail of it, when no copy was made
  std::optional<std::vector<uint8_t>> copy;  // a new file with the signature put back
  std::optional<std::string> action;

  Bytes bytes() const { return copy ? Bytes(*copy) : view; }
};

// Walks the chunks from offset 8; damage shows in the scan, only cancellation fails.
[[nodiscard]] Result<PngChunkScan> read_png_chunks(Bytes bytes, const CancelFlag& cancel);
// The first chunk read as a sane IHDR, or nothing.
std::optional<PngHeader> parse_png_header(Bytes bytes, const PngChunkScan& scan);
// Samples per pixel of a colour type (1 for an unknown one).
uint32_t png_samples_per_pixel(uint8_t color_type);
// Bytes of one row of w pixels without the filter byte.
uint64_t png_row_bytes(const PngHeader& header, uint64_t w);
// Columns and rows of Adam7 pass 0..6 of a width x height image.
std::pair<uint64_t, uint64_t> png_adam7_pass(uint64_t width, uint64_t height, size_t pass);
// The size the concatenated IDAT data inflates to; only for a sane header of at most
// 100,000,000 pixels.
uint64_t expected_raw_len(const PngHeader& header);
// Inflates the IDAT chunks of the list as one zlib stream, at most `expected` bytes.
[[nodiscard]]
Result<IdatData> inflate_idat(Bytes bytes, const std::vector<PngChunk>& chunks, uint64_t expected, bool keep,
                              const CancelFlag& cancel);
std::optional<SignatureFix> restore_png_signature(Bytes bytes);
// Appends one chunk with a freshly computed CRC; data must stay below 2^31 bytes.
void write_png_chunk(std::vector<uint8_t>& out, std::string_view chunk_type, Bytes data);

// {kPngMethod, [code], Invalid}.
ValidationReport png_failure_report(std::string_view code);
// Never fails: every finding, limit and cancellation comes back as a report.
ValidationReport validate_png(Bytes bytes, const CancelFlag& cancel);
// Decodes the first frame under the size caps and throws the pixels away: nothing on
// success, else the decoder's failure text.
std::optional<std::string> decode_png_capped(Bytes bytes);

}  // namespace vl::formats
