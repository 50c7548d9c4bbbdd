// The two independent JPEG decoders behind thumbnails, previews and the repair checks:
// libjpeg-turbo (primary) and stb_image (secondary), each with its size limits.
#include "formats/thumbnail.h"

#include <stb_image.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <expected>
#include <memory>

#include "domain/bytes.h"
#include "formats/jpeg/high_precision.h"
#include "formats/jpeg/jpeg.h"
#include "formats/jpeg/jpeg_error_trap.h"

namespace vl::formats {

bool jpeg_data_suffices(uint64_t pixels, uint64_t input_length) {
  constexpr uint64_t kSmallImagePixels = 65'536;
  constexpr uint64_t kPixelsPerInputByte = 400;
  return pixels <= kSmallImagePixels || sat_mul(kPixelsPerInputByte, input_length) >= pixels;
}

namespace {

constexpr uint64_t kJpegBufferLimit = 400'000'000;

bool jpeg_size_ok(uint64_t w, uint64_t h, uint64_t input_length) {
  if (w == 0 || h == 0) return false;
  const uint64_t pixels = w * h;
  return pixels <= kMaxDecodedPixels && jpeg_data_suffices(pixels, input_length);
}

}  // namespace

namespace {

// The scale 1/denominator at which a w x h image is decoded for an edge of m (1..1,024): the
// smallest of 1/8, 1/4 and 1/2 at which the width or the height still reaches the size asked
// for, else 1.
unsigned primary_denominator(uint32_t w, uint32_t h, uint32_t m) {
  uint32_t rw = w, rh = h;
  if (w > m || h > m) {
    if (w < h) {
      rw = static_cast<uint32_t>(std::min<uint64_t>(65'535, std::max<uint64_t>(1, uint64_t{w} * m / h)));
      rh = m;
    } else {
      rw = m;
      rh = static_cast<uint32_t>(std::min<uint64_t>(65'535, std::max<uint64_t>(1, uint64_t{h} * m / w)));
    }
  }
  for (const unsigned d : {8u, 4u, 2u}) {
    if ((w + d - 1) / d >= rw || (h + d - 1) / d >= rh) return d;
  }
  return 1;
}

// Greyscale of 9 to 16 bits (and lossless of fewer), which libjpeg here cannot read: our own
// decoder, each sample scaled to 8 bits.
Result<DecodedJpeg> decode_high_precision_primary(std::span<const uint8_t> bytes, const HighPrecisionFrame& frame,
                                                  uint32_t m, bool keep_rows) {
  if (!jpeg_size_ok(frame.width, frame.height, bytes.size())) return fail(ErrorKind::InvalidData, "image size not accepted");
  VL_TRY(auto grey, decode_high_precision_grey(bytes, primary_denominator(frame.width, frame.height, m)));
  if (grey.damage && !keep_rows) return fail(ErrorKind::InvalidData, *grey.damage);
  DecodedJpeg out;
  out.width = grey.width;
  out.height = grey.height;
  out.full_width = grey.full_width;
  out.full_height = grey.full_height;
  out.rows = grey.rows;
  out.pixels.resize(uint64_t{grey.width} * grey.height * 3);
  const uint32_t top = (1u << grey.precision) - 1;
  for (uint64_t i = 0; i < grey.samples.size(); ++i) {
    const auto g = static_cast<uint8_t>((uint32_t{grey.samples[i]} * 255 + top / 2) / top);
    out.pixels[i * 3] = out.pixels[i * 3 + 1] = out.pixels[i * 3 + 2] = g;
  }
  return out;
}

// With keep_rows, damage met after the first rows keeps the rows decoded before it: the decode
// goes on over the damage (so that the damaged row band holds what could be read of it, as the
// partial preview shows it) and `rows` says where the damage came.
Result<DecodedJpeg> decode_primary(std::span<const uint8_t> bytes, uint32_t largest_edge, bool keep_rows) {
  struct State {
    uint32_t m = 0;
    jpeg_decompress_struct cinfo{};
    JpegErrorTrap err{};
    DecodedJpeg out;
    std::vector<uint8_t> row;
    bool created = false;
  };
  if (const auto frame = high_precision_grey_frame(bytes)) {
    return decode_high_precision_primary(bytes, *frame, std::clamp<uint32_t>(largest_edge, 1, kMaxThumbnailEdge),
                                         keep_rows);
  }
  const auto st = std::make_unique<State>();
  st->m = std::clamp<uint32_t>(largest_edge, 1, kMaxThumbnailEdge);
  jpeg_decompress_struct& cinfo = st->cinfo;
  install_jpeg_error_trap(cinfo, st->err);
  st->err.tolerate_damage = keep_rows;
  if (setjmp(st->err.jump) != 0) {
    if (st->created) jpeg_destroy_decompress(&st->cinfo);
    if (keep_rows && st->err.damaged) st->out.rows = std::min(st->out.rows, st->err.damage_row);
    if (keep_rows && st->out.rows > 0) return std::move(st->out);
    return fail(ErrorKind::InvalidData, st->err.message);
  }
  jpeg_create_decompress(&cinfo);
  st->created = true;
  cinfo.mem->max_memory_to_use = static_cast<long>(kJpegBufferLimit);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  const uint32_t w = cinfo.image_width, h = cinfo.image_height;
  const int comps = cinfo.num_components;
  const int precision = cinfo.data_precision;
  const bool grey8 = comps == 1 && precision >= 2 && precision <= 8;
  const bool size_ok = jpeg_size_ok(w, h, bytes.size());
  if (!size_ok || !(grey8 || comps == 3 || comps == 4)) {
    jpeg_destroy_decompress(&cinfo);
    st->created = false;
    return fail(ErrorKind::InvalidData, size_ok ? "unsupported number of colour components" : "image size not accepted");
  }
  cinfo.scale_num = 1;
  cinfo.scale_denom = primary_denominator(w, h, st->m);
  cinfo.out_color_space = comps == 1 ? JCS_GRAYSCALE : comps == 3 ? JCS_RGB : JCS_CMYK;
  jpeg_start_decompress(&cinfo);
  const uint32_t ow = cinfo.output_width, oh = cinfo.output_height;
  const auto oc = static_cast<uint32_t>(cinfo.output_components);
  // Adobe writes CMYK inverted; undo that so the channels read as ink amounts.
  const bool inverted = comps == 4 && cinfo.saw_Adobe_marker;
  st->out.pixels.assign(uint64_t{ow} * oh * 3, 0);
  st->out.width = ow;
  st->out.height = oh;
  st->out.full_width = w;
  st->out.full_height = h;
  st->row.resize(uint64_t{ow} * oc);
  while (cinfo.output_scanline < oh) {
    const uint32_t y = cinfo.output_scanline;
    JSAMPROW rows[1] = {st->row.data()};
    if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) break;
    uint8_t* dst = &st->out.pixels[uint64_t{y} * ow * 3];
    for (uint32_t x = 0; x < ow; ++x) {
      const uint8_t* p = &st->row[uint64_t{x} * oc];
      if (oc == 1) {
        dst[x * 3] = dst[x * 3 + 1] = dst[x * 3 + 2] = p[0];
      } else if (oc == 3) {
        std::memcpy(dst + x * 3, p, 3);
      } else {
        const auto ink = [&](uint32_t i) { return static_cast<uint32_t>(inverted ? 255 - p[i] : p[i]); };
        const uint32_t k = 255 - ink(3);
        for (uint32_t c = 0; c < 3; ++c) dst[x * 3 + c] = static_cast<uint8_t>((255 - ink(c)) * k / 255);
      }
    }
    st->out.rows = y + 1;
  }
  const bool complete = cinfo.output_scanline >= oh;
  if (complete) jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  st->created = false;
  if (st->err.damaged) st->out.rows = std::min(st->out.rows, st->err.damage_row);
  if (st->out.rows == 0 || (!complete && !keep_rows)) {
    return fail(ErrorKind::InvalidData, st->err.damaged ? st->err.message : "decoding stopped before the last row");
  }
  return std::move(st->out);
}

}  // namespace

Result<DecodedJpeg> decode_jpeg_primary_checked(std::span<const uint8_t> bytes, uint32_t largest_edge) {
  return decode_primary(bytes, largest_edge, false);
}

std::optional<DecodedJpeg> decode_jpeg_primary(std::span<const uint8_t> bytes, uint32_t largest_edge) {
  auto decoded = decode_primary(bytes, largest_edge, true);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

namespace {

struct StbPixels {
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels{nullptr, stbi_image_free};
  uint32_t width = 0, height = 0;
};

// Whether every scan names only Huffman tables that a DHT before it defined. The second
// decoder reads a table that was never defined from uninitialised memory, and its build of
// the library aborts the process on what it finds there, so such files never reach it. The
// walk follows the markers the way that decoder does: stray bytes between segments are
// passed over, not an end.
bool huffman_tables_defined(std::span<const uint8_t> b) {
  const uint64_t n = b.size();
  if (n < 2 || b[0] != 0xFF || b[1] != 0xD8) return true;  // the decoder refuses it on its own
  std::array<bool, 4> dc{}, ac{};
  bool progressive = false;
  uint64_t p = 2;
  while (p + 1 < n) {
    if (b[p] != 0xFF) {
      ++p;
      continue;
    }
    while (p + 1 < n && b[p + 1] == 0xFF) ++p;
    if (p + 1 >= n) break;
    const uint8_t m = b[p + 1];
    if (m == 0xD9) break;
    if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      p += 2;
      continue;
    }
    if (n - p < 4) break;
    const uint64_t length = be16(b, p + 2);
    if (length < 2 || n - (p + 2) < length) break;
    const auto payload = b.subspan(p + 4, length - 2);
    p += 2 + length;
    if (is_jpeg_frame_marker(m)) {
      if (m > 0xC2) return true;  // lossless, hierarchical or arithmetic: the decoder refuses these itself
      progressive = m == 0xC2;
    }
    if (m == 0xC4) {
      for (uint64_t at = 0; at + 17 <= payload.size();) {
        const uint8_t class_id = payload[at];
        uint64_t values = 0;
        for (uint64_t l = 1; l <= 16; ++l) values += payload[at + l];
        if ((class_id & 0x0F) < 4) ((class_id >> 4) == 0 ? dc : ac)[class_id & 0x0F] = true;
        at += 17 + values;
      }
    } else if (m == 0xDA) {
      if (payload.empty()) continue;
      const uint64_t count = payload[0];
      if (payload.size() < 1 + 2 * count + 2) continue;
      const uint8_t ss = payload[1 + 2 * count], se = payload[2 + 2 * count];
      for (uint64_t i = 0; i < count; ++i) {
        const uint8_t tables = payload[2 + 2 * i];
        const bool needs_dc = ss == 0, needs_ac = !progressive || se > 0;
        if ((tables >> 4) < 4 && needs_dc && !dc[tables >> 4]) return false;
        if ((tables & 0x0F) < 4 && needs_ac && !ac[tables & 0x0F]) return false;
      }
      if (auto next = next_jpeg_marker_in_scan(b, p)) p = *next;
      else break;
    }
  }
  return true;
}

// The second decoder's RGB pixels, or its failure text.
[[nodiscard]] Result<StbPixels> decode_with_stb(std::span<const uint8_t> bytes) {
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return fail(ErrorKind::InvalidData, "input too large");
  if (!huffman_tables_defined(bytes)) return fail(ErrorKind::InvalidData, "scan uses an undefined Huffman table");
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int len = static_cast<int>(bytes.size());
  const auto failure = [] {
    const char* reason = stbi_failure_reason();
    return fail(ErrorKind::InvalidData, reason != nullptr ? reason : "decoding failed");
  };
  int w = 0, h = 0, comps = 0;
  if (!stbi_info_from_memory(data, len, &w, &h, &comps)) return failure();
  if (w > 65'535 || h > 65'535) return fail(ErrorKind::InvalidData, "image too large");
  if (!jpeg_size_ok(static_cast<uint64_t>(w), static_cast<uint64_t>(h), bytes.size())) {
    return fail(ErrorKind::InvalidData, "image size not accepted");
  }
  StbPixels out;
  out.pixels.reset(stbi_load_from_memory(data, len, &w, &h, &comps, 3));
  if (!out.pixels) return failure();
  if (w <= 0 || h <= 0) return fail(ErrorKind::InvalidData, "image size not accepted");
  out.width = static_cast<uint32_t>(w);
  out.height = static_cast<uint32_t>(h);
  return out;
}

}  // namespace

Result<DecodedRgb> decode_jpeg_secondary_checked(std::span<const uint8_t> bytes) {
  VL_TRY(auto decoded, decode_with_stb(bytes));
  DecodedRgb out;
  out.width = decoded.width;
  out.height = decoded.height;
  const stbi_uc* px = decoded.pixels.get();
  out.pixels.assign(px, px + uint64_t{out.width} * out.height * 3);
  return out;
}

std::optional<std::string> jpeg_secondary_failure(std::span<const uint8_t> bytes) {
  auto decoded = decode_with_stb(bytes);
  if (decoded) return std::nullopt;
  return std::move(decoded.error().message);
}

std::optional<DecodedRgb> decode_jpeg_secondary(std::span<const uint8_t> bytes) {
  auto decoded = decode_jpeg_secondary_checked(bytes);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace vl::formats
