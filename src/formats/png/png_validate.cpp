// The PNG structure validator and the guarded decode it ends with.
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>

#include <fmt/format.h>

#include "formats/png/png.h"
#include "formats/thumbnail.h"

namespace vl::formats {

namespace {

constexpr uint32_t kPngLargestEdge = 0x7FFF'FFFF;

// What one decode holds; released on every way out, a decoder error included.
struct PngDecode {
  Bytes input;
  size_t pos = 0;
  std::string error;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<uint8_t> row;
  uint64_t rows_done = 0, rows = 0;  // rows the decoder handed out, of the rows stored

  PngDecode() = default;
  PngDecode(const PngDecode&) = delete;
  PngDecode& operator=(const PngDecode&) = delete;
  ~PngDecode() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

[[noreturn]] void on_decoder_error(png_structp png, png_const_charp message) {
  auto* d = static_cast<PngDecode*>(png_get_error_ptr(png));
  d->error = message ? message : "decoder error";
  png_longjmp(png, 1);
}
void on_decoder_warning(png_structp, png_const_charp) {}

void read_input(png_structp png, png_bytep out, size_t length) {
  auto* d = static_cast<PngDecode*>(png_get_io_ptr(png));
  if (length > d->input.size() - d->pos) png_error(png, "read past the end of the data");
  std::memcpy(out, d->input.data() + d->pos, length);
  d->pos += length;
}

// Rows libpng hands out one by one: without its interlace handling an Adam7 image comes as
// the rows of its seven reduced images, passes without columns or rows left out.
uint64_t stored_rows(uint32_t width, uint32_t height, bool interlaced) {
  if (!interlaced) return height;
  uint64_t rows = 0;
  for (size_t pass = 0; pass < 7; ++pass) {
    const auto [cols, pass_rows] = png_adam7_pass(width, height, pass);
    if (cols != 0) rows += pass_rows;
  }
  return rows;
}

// Every libpng call sits in this frame, below its jump point; d lives in the caller.
std::optional<std::string> run_decode(PngDecode& d) {
  d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &d, on_decoder_error, on_decoder_warning);
  if (!d.png) return "out of memory";
  d.info = png_create_info_struct(d.png);
  if (!d.info) return "out of memory";
  if (setjmp(png_jmpbuf(d.png))) return d.error;
  png_set_read_fn(d.png, &d, read_input);
  png_set_chunk_malloc_max(d.png, kMaxPngImageBytes);
  // The pixel and byte caps bound the decode; libpng's own edge limit of one million would
  // only fail sound images.
  png_set_user_limits(d.png, kPngLargestEdge, kPngLargestEdge);
  png_read_info(d.png, d.info);
  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, color_type = 0, interlace = 0;
  png_get_IHDR(d.png, d.info, &width, &height, &bit_depth, &color_type, &interlace, nullptr, nullptr);
  const PngHeader header{width, height, static_cast<uint8_t>(bit_depth), static_cast<uint8_t>(color_type), 0};
  const uint64_t row_bytes = png_row_bytes(header, width);
  if (row_bytes * height > kMaxPngImageBytes) return "output too large";
  // Rows go through one buffer: the pixels are thrown away, so the whole image is never held.
  d.row.assign(static_cast<size_t>(std::max<uint64_t>(row_bytes, png_get_rowbytes(d.png, d.info))), 0);
  d.rows = stored_rows(width, height, interlace != PNG_INTERLACE_NONE);
  for (d.rows_done = 0; d.rows_done < d.rows; ++d.rows_done) png_read_row(d.png, d.row.data(), nullptr);
  // The end of the image data: a stream that does not end where the last row does, or whose
  // check value is wrong, is damaged although every row came out.
  png_read_end(d.png, nullptr);
  return std::nullopt;
}

}  // namespace

ValidationReport png_failure_report(std::string_view code) { return invalid_report(kPngMethod, code); }

std::optional<std::string> decode_png_capped(Bytes bytes) {
  try {
    PngDecode d;
    d.input = bytes;
    return run_decode(d);
  } catch (...) {
    return "decoder panicked";
  }
}

namespace {

// The decode of decode_png_capped with how far it came: rows handed out of the rows stored.
std::optional<std::string> decode_png_counted(Bytes bytes, uint64_t& rows_done, uint64_t& rows) {
  try {
    PngDecode d;
    d.input = bytes;
    auto failure = run_decode(d);
    rows_done = d.rows_done;
    rows = d.rows;
    return failure;
  } catch (...) {
    return "decoder panicked";
  }
}

}  // namespace

ValidationReport validate_png(Bytes bytes, const CancelFlag& cancel) {
  if (bytes.size() < kPngSignature.size() || !std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin()))
    return png_failure_report("png.bad_signature");
  auto walked = read_png_chunks(bytes, cancel);
  if (!walked) return report_with_issue(kPngMethod, "cancelled");
  const PngChunkScan& scan = *walked;
  if (scan.chunks.empty() || !scan.chunks.front().is("IHDR") || scan.chunks.front().truncated)
    return png_failure_report("png.ihdr_missing");
  const auto header = parse_png_header(bytes, scan);
  if (!header) return png_failure_report("png.ihdr_invalid");
  if (uint64_t{header->width} * header->height > kMaxDecodedPixels)
    return report_with_issue(kPngMethod, "png.dimensions_exceed_limit");
  const uint64_t expected = expected_raw_len(*header);
  if (expected > kMaxPngImageBytes) return report_with_issue(kPngMethod, "png.too_large_to_decode");

  std::vector<std::string> issues{fmt::format("dimensions {}x{}", header->width, header->height)};
  for (const PngChunk& c : scan.chunks)
    if (!c.crc_ok && !c.truncated) issues.push_back(fmt::format("png.crc_mismatch {} at {}", c.type_name(), c.offset));
  if (scan.stop_text) issues.push_back(fmt::format("png.structure_break: {} at {}", *scan.stop_text, scan.stop_offset));
  if (!scan.iend_found) issues.emplace_back("png.missing_iend");
  if (header->color_type == 3 && std::none_of(scan.chunks.begin(), scan.chunks.end(),
                                              [](const PngChunk& c) { return c.is("PLTE"); }))
    issues.emplace_back("png.missing_plte");

  const auto idat = inflate_idat(bytes, scan.chunks, expected, false, cancel);
  if (!idat) return report_with_issue(kPngMethod, "cancelled");
  if (!idat->complete) issues.push_back(fmt::format("png.truncated_idat: {} of {} bytes", idat->produced, expected));

  if (issues.size() == 1) {
    uint64_t rows_done = 0, rows = 0;
    if (const auto failure = decode_png_counted(bytes, rows_done, rows)) {
      // How far the decode came: the rows it handed out before it stopped.
      issues.push_back(fmt::format("png.decode_error: {} (rows decoded {}/{})", *failure, std::min(rows_done, rows), rows));
      return new_validation_report(IntegrityStatus::PartiallyValid, kPngMethod, std::move(issues));
    }
    return new_validation_report(IntegrityStatus::Validated, kPngMethod, std::move(issues));
  }
  // Not one complete row of pixels: nothing of the picture survives.
  const bool nothing_left = idat->produced <= png_row_bytes(*header, header->width);
  return new_validation_report(nothing_left ? IntegrityStatus::Invalid : IntegrityStatus::PartiallyValid, kPngMethod,
                               std::move(issues));
}

}  // namespace vl::formats
