/*
 * Walks the chunks of a PNG held in memory, reads the image header from the first one, and
 * inflates the image data against the size that header implies. The header and inflate steps work
 * on the offsets the walk recorded, so they need the same bytes the walk was given. The walk skips
 * the signature without looking at it, so checking or restoring it belongs before the walk.
 * Nothing is shared between calls, and damage is reported in the results, so callers can still use
 * what was read.
 */
#include "formats/png/png.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "domain/byte_match.h"
#include "domain/bytes.h"
#include "storage/inflate.h"

namespace vl::formats {

namespace {


// Passes count from 1, so a walk of fewer than 256 passes ends without looking at the flag.
constexpr uint64_t kChunkCancelPeriod = 256;

bool is_ascii_letter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

void put_be32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Columns or rows of one Adam7 pass: the positions start, start + step ... below n.
uint64_t pass_count(uint64_t n, uint64_t start, uint64_t step) { return n <= start ? 0 : ceil_div(n - start, step); }

}  // namespace

Result<PngChunkScan> read_png_chunks(Bytes bytes, const CancelFlag& cancel) {
  PngChunkScan scan;
  const uint64_t size = bytes.size();
  uint64_t offset = kPngSignature.size();
  auto stop = [&](std::string_view text, uint64_t at) {
    scan.stop_text = std::string(text);
    scan.stop_offset = at;
  };
  for (uint64_t pass = 1;; ++pass) {
    if (pass % kChunkCancelPeriod == 0 && cancel.is_cancelled()) return std::unexpected(cancelled_error());
    if (scan.chunks.size() > kMaxPngChunks) {
      stop(kPngStopTooManyChunks, offset);
      break;
    }
    // The first test keeps the unsigned subtraction from wrapping. Eight bytes cover length and
    // type, so bytes that end right after a chunk other than IEND also stop here as truncated.
    if (offset > size || size - offset < 8) {
      stop(kPngStopTruncated, offset);
      break;
    }
    const size_t at = static_cast<size_t>(offset);
    const uint32_t length = be32(bytes, at);
    // The next chunk is found only through this length, so an implausible header ends the walk
    // instead of sending it to a meaningless offset.
    if (length >= 0x8000'0000u || !std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(at) + 4,
                                               bytes.begin() + static_cast<std::ptrdiff_t>(at) + 8, is_ascii_letter)) {
      stop(kPngStopCorruptHeader, offset);
      break;
    }
    PngChunk chunk;
    chunk.offset = offset;
    chunk.data_start = offset + 8;
    std::memcpy(chunk.chunk_type.data(), bytes.data() + at + 4, 4);
    const uint64_t crc_end = chunk.data_start + length + 4;  // below 2^33 + size: no overflow
    // A cut chunk is still recorded, with its end clipped, so that inflate_idat can use the part
    // of the image data that is there.
    if (crc_end > size) {
      chunk.data_end = std::min<uint64_t>(chunk.data_start + length, size);
      chunk.truncated = true;
      scan.chunks.push_back(chunk);
      stop(kPngStopTruncated, offset);
      break;
    }
    chunk.data_end = chunk.data_start + length;
    // The CRC runs over type and data but not the length, so the type's CRC seeds the one over the
    // data. A mismatch is only noted and the walk goes on.
    const uint32_t crc = storage::crc32_of(bytes.subspan(static_cast<size_t>(chunk.data_start), length),
                                  storage::crc32_of(bytes.subspan(at + 4, 4)));
    chunk.crc_ok = crc == be32(bytes, static_cast<size_t>(chunk.data_end));
    scan.chunks.push_back(chunk);
    if (chunk.is("IEND")) {
      scan.iend_found = true;
      scan.end_offset = crc_end;
      break;
    }
    offset = crc_end;
  }
  return scan;
}

std::optional<PngHeader> parse_png_header(Bytes bytes, const PngChunkScan& scan) {
  if (scan.chunks.empty()) return std::nullopt;
  const PngChunk& c = scan.chunks.front();
  // The length field is read again because data_end may be clipped: a chunk declaring 500 bytes
  // with just 13 left would pass the first length test. The CRC result is not consulted.
  if (!c.is("IHDR") || c.data_end - c.data_start != 13 || c.offset + 4 > bytes.size() ||
      be32(bytes, static_cast<size_t>(c.offset)) != 13)
    return std::nullopt;
  const Bytes d = bytes.subspan(static_cast<size_t>(c.data_start), 13);
  PngHeader h{be32(d, 0), be32(d, 4), d[8], d[9], d[12]};
  const uint8_t compression = d[10], filter = d[11];
  bool depth_ok = false;
  switch (h.color_type) {
    case 0: depth_ok = h.bit_depth == 1 || h.bit_depth == 2 || h.bit_depth == 4 || h.bit_depth == 8 || h.bit_depth == 16; break;
    case 3: depth_ok = h.bit_depth == 1 || h.bit_depth == 2 || h.bit_depth == 4 || h.bit_depth == 8; break;
    case 2:
    case 4:
    case 6: depth_ok = h.bit_depth == 8 || h.bit_depth == 16; break;
    default: return std::nullopt;
  }
  if (!depth_ok || h.width == 0 || h.height == 0 || h.width >= 0x8000'0000u || h.height >= 0x8000'0000u) return std::nullopt;
  if (compression != 0 || filter != 0 || h.interlace > 1) return std::nullopt;
  return h;
}

uint32_t png_samples_per_pixel(uint8_t color_type) {
  switch (color_type) {
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 1;
  }
}

// Rows are padded to whole bytes: 10 pixels of 1-bit grey take 10 bits, so 2 bytes.
uint64_t png_row_bytes(const PngHeader& header, uint64_t w) {
  return ceil_div(w * png_samples_per_pixel(header.color_type) * header.bit_depth, 8);
}

std::pair<uint64_t, uint64_t> png_adam7_pass(uint64_t width, uint64_t height, size_t pass) {
  // Column start and step, row start and step of each pass.
  struct Pass {
    uint64_t x0, dx, y0, dy;
  };
  static constexpr Pass kPasses[7] = {{0, 8, 0, 8}, {4, 8, 0, 8}, {0, 4, 4, 8}, {2, 4, 0, 4},
                                      {0, 2, 2, 4}, {1, 2, 0, 2}, {0, 1, 1, 2}};
  // A pass can be empty: at width 4, pass 1 starts at column 4 and gets 0 columns, while width 5
  // gives it 1.
  if (pass >= 7) return {0, 0};
  const Pass& p = kPasses[pass];
  return {pass_count(width, p.x0, p.dx), pass_count(height, p.y0, p.dy)};
}

uint64_t expected_raw_len(const PngHeader& h) {
  if (h.interlace == 0) return uint64_t{h.height} * (1 + png_row_bytes(h, h.width));
  uint64_t total = 0;
  for (size_t pass = 0; pass < 7; ++pass) {
    const auto [cols, rows] = png_adam7_pass(h.width, h.height, pass);
    // Each stored row has one filter byte, but an empty pass stores no rows. In a 3x3 image pass 1
    // has 1 row and 0 columns, and counting it would add a stray byte. With 8-bit grey the total
    // is 15, against 12 without interlacing.
    if (cols != 0 && rows != 0) total += rows * (1 + png_row_bytes(h, cols));
  }
  return total;
}

Result<IdatData> inflate_idat(Bytes bytes, const std::vector<PngChunk>& chunks, uint64_t expected, bool keep,
                              const CancelFlag& cancel) {
  std::vector<Bytes> pieces;
  for (const PngChunk& c : chunks) {
    if (!c.is("IDAT")) continue;
    // Clamping both ends keeps the subtraction from wrapping if a chunk lies past the end of the
    // bytes. The pieces are views in list order, and chunks with a wrong CRC are included.
    const uint64_t end = std::min<uint64_t>(c.data_end, bytes.size());
    const uint64_t start = std::min(c.data_start, end);
    pieces.push_back(bytes.subspan(static_cast<size_t>(start), static_cast<size_t>(end - start)));
  }
  VL_TRY(auto outcome, storage::inflate_tolerant(pieces, true, expected, keep, cancel));
  IdatData out;
  out.data = std::move(outcome.data);
  out.produced = std::min(expected, outcome.produced);
  // Compares the unclamped count, so a stream that yields more or less than expected is not
  // complete, even though produced never shows more than expected.
  out.complete = outcome.finished && !outcome.limit_hit && outcome.produced == expected;
  out.damaged = outcome.error.has_value();
  return out;
}

// Tries the cheapest repair first: the input as it is, then a tail starting at a later signature,
// then a rebuilt copy. The first two results point into the input, which must outlive them.
std::optional<SignatureFix> restore_png_signature(Bytes bytes) {
  const Bytes signature(kPngSignature);
  if (bytes.size() >= signature.size() && std::equal(signature.begin(), signature.end(), bytes.begin()))
    return SignatureFix{bytes, std::nullopt, std::nullopt};
  if (const auto k = find_bytes(bytes, signature, 0))
    return SignatureFix{bytes.subspan(*k), std::nullopt, "png.strip_garbage_before_signature:" + std::to_string(*k)};
  const auto p = find_bytes(bytes, "IHDR", 0);
  // The chunk's length field sits in the four bytes before its type, so a match nearer the start
  // than that cannot be used.
  if (!p || *p < 4) return std::nullopt;
  std::vector<uint8_t> fixed(signature.begin(), signature.end());
  // Everything before that length field is dropped, so the chunk lands at offset 8, where the walk
  // begins.
  fixed.insert(fixed.end(), bytes.begin() + static_cast<std::ptrdiff_t>(*p - 4), bytes.end());
  return SignatureFix{Bytes{}, std::move(fixed), std::string("png.restore_signature")};
}

// The length field counts the data alone, so a chunk without data still adds 12 bytes: length,
// type and CRC. A longer type name is cut to four characters.
void write_png_chunk(std::vector<uint8_t>& out, std::string_view chunk_type, Bytes data) {
  const Bytes type = as_bytes(chunk_type.substr(0, 4));
  put_be32(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  put_be32(out, storage::crc32_of(data, storage::crc32_of(type)));
}

}  // namespace vl::formats
