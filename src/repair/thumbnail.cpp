/*
 * Turns JPEG, PNG, GIF and BMP bytes into a small PNG and supplies the JPEG decoders that work
 * beside it. build_thumbnail picks a reader by file kind; the reader checks the claimed size, gets
 * the target from fit_thumbnail_size, feeds pixels to a Downscaler and finishes it once, and the
 * averaged RGBA goes to encode_thumbnail_png. Damaged input is expected, so a refusal is an empty
 * optional or an error text, and several readers keep what came before a cut. libjpeg and libpng
 * report errors by longjmp, so state needed after a jump lives in a heap struct made before
 * setjmp.
 */
#include "repair/thumbnail.h"

#include <png.h>
#include <stb_image.h>

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <expected>
#include <cstring>
#include <memory>

#include "carving/families/walk_helpers.h"
#include "domain/bytes.h"
#include "repair/common.h"
#include "repair/jpeg/jpeg.h"
#include "repair/jpeg/jpeg_error_trap.h"

namespace vl::repair {

// ---- Downscaler -----------------------------------------------------------------------

namespace {

// Target sizes past these would not fit an allocation of sums; they are clamped.
constexpr uint32_t kMaxTargetSide = (1u << 30) - 1;

// Keeps a zero side from becoming a divisor in the scaling arithmetic.
uint32_t at_least_one(uint32_t v) { return v == 0 ? 1 : v; }

// Cuts one channel out of a packed pixel and brings it to 8 bits. Narrow channels are stretched so
// that their maximum becomes 255: a 5-bit 16 gives 16 * 255 / 31 = 131. Wider ones keep their top
// 8 bits, so a 10-bit value is shifted right by 2. A channel with no mask reads as 0.
uint8_t scale_channel(uint32_t value, uint32_t mask, BitfieldLayout::Channel c) {
  if (c.width == 0) return 0;
  uint32_t v = (value & mask) >> c.shift;
  if (c.width < 32) v &= (1u << c.width) - 1;  // bits above the lowest run are not part of the channel
  if (c.width < 8) return static_cast<uint8_t>(v * 255 / ((1u << c.width) - 1));
  return static_cast<uint8_t>(v >> (c.width - 8));
}

// Reads pixel x of one stored row as RGBA. A pixel beyond the bytes of the row comes back fully
// transparent, which is how a cut-off file shows its missing part, while a palette index with no
// entry becomes opaque black.
std::array<uint8_t, 4> bmp_sample(const BmpRowInput& in, uint32_t x) {
  constexpr std::array<uint8_t, 4> kNone{0, 0, 0, 0};
  const uint32_t bpp = in.bits_per_pixel;
  const auto& row = in.row;
  if (row.empty() || bpp > 32) return kNone;
  switch (bpp) {
    case 1:
    case 4:
    case 8: {
      const uint64_t bit = uint64_t{x} * bpp;
      if (bit / 8 >= row.size()) return kNone;
      // The leftmost pixel sits in the highest bits of a byte. At 4 bits per pixel, x = 1 starts
      // at bit 4, so the shift is 8 - 4 - 4 = 0 and the low half is taken.
      const uint32_t index = (row[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
      if (index >= in.palette.size()) return {0, 0, 0, 255};
      const auto& c = in.palette[index];
      return {c[0], c[1], c[2], 255};
    }
    case 24: {
      const uint64_t at = uint64_t{x} * 3;
      if (at + 3 > row.size()) return kNone;
      // BMP stores blue first, so the bytes are swapped into red, green, blue order.
      return {row[at + 2], row[at + 1], row[at], 255};
    }
    case 16:
    case 32: {
      const uint64_t n = bpp / 8;
      const uint64_t at = uint64_t{x} * n;
      if (at + n > row.size()) return kNone;
      const uint32_t value = n == 2 ? le16(row, at) : le32(row, at);
      return {scale_channel(value, in.masks.red, in.layout.red), scale_channel(value, in.masks.green, in.layout.green),
              scale_channel(value, in.masks.blue, in.layout.blue), 255};
    }
    default:
      return kNone;
  }
}

// Describes the lowest unbroken run of ones in the mask: 0x7C00 gives shift 10 and width 5. A zero
// mask must leave early, because countr_zero would return 32 and shifting a 32-bit value by 32 is
// undefined.
BitfieldLayout::Channel channel_layout(uint32_t mask) {
  if (mask == 0) return {};
  const auto shift = static_cast<uint32_t>(std::countr_zero(mask));
  return {shift, static_cast<uint32_t>(std::countr_one(mask >> shift))};
}

}  // namespace

// Zero sides are raised to 1 before anything divides by them, and the target is clamped before the
// buffers are sized from it.
Downscaler::Downscaler(uint32_t src_width, uint32_t src_height, uint32_t dst_width, uint32_t dst_height)
    : src_width_(at_least_one(src_width)),
      src_height_(at_least_one(src_height)),
      dst_width_(std::min(at_least_one(dst_width), kMaxTargetSide)),
      dst_height_(std::min(at_least_one(dst_height), kMaxTargetSide)) {
  // The steps grow with the reduction, aiming at about four samples per target pixel along each
  // axis: 4000 source columns into 256 give 4000 / 1024 = 3. When the source is less than four
  // times the target the division gives 0, which is raised to 1.
  step_x_ = static_cast<uint32_t>(std::max<uint64_t>(1, uint64_t{src_width_} / (uint64_t{4} * dst_width_)));
  step_y_ = static_cast<uint32_t>(std::max<uint64_t>(1, uint64_t{src_height_} / (uint64_t{4} * dst_height_)));
  const uint64_t pixels = uint64_t{dst_width_} * dst_height_;
  sums_.assign(pixels * 4, 0);
  counts_.assign(pixels, 0);
}

// Adds one source pixel to the target pixel that covers it. Since x < src_width_, x * dst_width_ /
// src_width_ stays below dst_width_: column 999 of 1000 lands in column 255 of 256. The products
// are 64-bit because two 32-bit sides can overflow.
void Downscaler::add(uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  if (x >= src_width_ || y >= src_height_) return;
  const uint64_t ty = uint64_t{y} * dst_height_ / src_height_;
  const uint64_t tx = uint64_t{x} * dst_width_ / src_width_;
  const uint64_t i = ty * dst_width_ + tx;
  uint32_t* s = &sums_[i * 4];
  // A 32-bit sum has room for about 16.8 million samples of value 255 in one target pixel.
  s[0] += r, s[1] += g, s[2] += b, s[3] += a;
  counts_[i] += 1;
}

Downscaler new_downscaler(uint32_t src_width, uint32_t src_height, uint32_t dst_width, uint32_t dst_height) {
  return Downscaler(src_width, src_height, dst_width, dst_height);
}

void downscale_row(Downscaler& d, uint32_t y, const BmpRowInput& input) {
  d.add_row(y, [&](uint32_t x) { return bmp_sample(input, x); });
}

// Divides each sum by its sample count, rounding down, so 10 and 11 average to 10. Target pixels
// that received no sample stay transparent black, which also avoids a division by zero. The
// buffers are released here, so the downscaler must not be fed afterwards.
DownscaledImage finish_downscaler(Downscaler&& d) {
  DownscaledImage out{d.dst_width_, d.dst_height_, std::vector<uint8_t>(d.sums_.size(), 0)};
  for (size_t i = 0; i < d.counts_.size(); ++i) {
    const uint32_t c = d.counts_[i];
    if (c == 0) continue;
    for (size_t k = 0; k < 4; ++k) out.rgba[i * 4 + k] = static_cast<uint8_t>(d.sums_[i * 4 + k] / c);
  }
  d.sums_ = {};
  d.counts_ = {};
  return out;
}

// Derives shift and width once per image, so scale_channel need not work them out again for each
// pixel.
BitfieldLayout bitfield_layout(const ChannelMasks& masks) {
  return {channel_layout(masks.red), channel_layout(masks.green), channel_layout(masks.blue)};
}


// ---- Target size and PNG encoding -----------------------------------------------------

std::pair<uint32_t, uint32_t> fit_thumbnail_size(uint32_t width, uint32_t height, uint32_t m) {
  // An image that already fits is never enlarged; only a zero side is raised to 1.
  if (width <= m && height <= m) return {std::max<uint32_t>(width, 1), std::max<uint32_t>(height, 1)};
  // The longer side becomes exactly m and the other follows in proportion: 4000x3000 with m = 256
  // gives 256x192. A very thin image, such as 10000x10, would round to 0 and is held at 1.
  if (width < height) return {std::max<uint32_t>(1, static_cast<uint32_t>(uint64_t{width} * m / height)), m};
  return {m, std::max<uint32_t>(1, static_cast<uint32_t>(uint64_t{height} * m / std::max<uint32_t>(width, 1)))};
}

namespace {

// The io pointer is the output vector that encode_thumbnail_png registered with png_set_write_fn.
void png_append(png_structp png, png_bytep data, size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
void png_no_flush(png_structp) {}
// libpng requires that an error handler does not return, so this jumps to the setjmp point of the
// encoder or the PNG reader, whichever created the struct.
[[noreturn]] void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

}  // namespace

// Writes 8-bit pixels as a PNG held in memory. The pixel span must have exactly width * height *
// channels bytes; the row pointers computed later rely on that check.
std::optional<std::vector<uint8_t>> encode_thumbnail_png(uint32_t width, uint32_t height,
                                                         std::span<const uint8_t> pixels, int color_type) {
  if (color_type != 6 && color_type != 2) return std::nullopt;
  // Reached only through the pointer after the jump point is set.
  struct State {
    uint64_t channels = 0;
    std::vector<uint8_t> out;
    png_structp png = nullptr;
    png_infop info = nullptr;
  };
  const auto st = std::make_unique<State>();
  st->channels = color_type == 6 ? 4 : 3;
  if (width == 0 || height == 0 || pixels.size() != uint64_t{width} * height * st->channels) return std::nullopt;
  st->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (!st->png) return std::nullopt;
  st->info = png_create_info_struct(st->png);
  // Reached directly when the info struct could not be made, and again by a jump from any later
  // libpng error. Both cases destroy the write struct here, and the partial output goes away with
  // st.
  if (!st->info || setjmp(png_jmpbuf(st->png))) {
    png_destroy_write_struct(&st->png, &st->info);
    return std::nullopt;
  }
  png_set_write_fn(st->png, &st->out, png_append, png_no_flush);
  png_set_IHDR(st->png, st->info, width, height, 8, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // One fixed filter and the lowest compressing level make encoding fast at the price of a
  // somewhat larger file.
  png_set_filter(st->png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_compression_level(st->png, 1);
  png_write_info(st->png, st->info);
  const size_t stride = size_t{width} * st->channels;
  for (uint32_t y = 0; y < height; ++y) png_write_row(st->png, pixels.data() + size_t{y} * stride);
  png_write_end(st->png, nullptr);
  png_destroy_write_struct(&st->png, &st->info);
  return std::move(st->out);
}

// ---- JPEG -----------------------------------------------------------------------------

bool jpeg_data_suffices(uint64_t pixels, uint64_t input_length) {
  // Weighs the claimed pixel count against the file length, since a few header bytes can announce
  // a huge picture. Up to 65,536 pixels pass with any length; 12,000,000 pixels need at least
  // 12,000,000 / 400 = 30,000 bytes.
  constexpr uint64_t kSmallImagePixels = 65'536;
  constexpr uint64_t kPixelsPerInputByte = 400;
  return pixels <= kSmallImagePixels || sat_mul(kPixelsPerInputByte, input_length) >= pixels;
}

namespace {

constexpr uint64_t kJpegBufferLimit = 400'000'000;

// Applied by both JPEG decoders to the header's size, before the full pixel buffer is allocated.
bool jpeg_size_ok(uint64_t w, uint64_t h, uint64_t input_length) {
  if (w == 0 || h == 0) return false;
  const uint64_t pixels = w * h;
  return pixels <= kMaxDecodedPixels && jpeg_data_suffices(pixels, input_length);
}

}  // namespace

// Decodes to RGB with libjpeg and lets the library shrink the picture while decoding. The returned
// width and height are the shrunk ones and may still exceed largest_edge; full_width and
// full_height keep the size from the header.
std::expected<DecodedJpeg, std::string> decode_jpeg_primary_checked(std::span<const uint8_t> bytes,
                                                                    uint32_t largest_edge) {
  struct State {
    uint32_t m = 0;
    jpeg_decompress_struct cinfo{};
    JpegErrorTrap err{};
    DecodedJpeg out;
    std::vector<uint8_t> row;
    // Tells the error branch whether there is a decompressor to destroy; it is cleared after each
    // normal destroy so that this happens once.
    bool created = false;
  };
  const auto st = std::make_unique<State>();
  st->m = std::clamp<uint32_t>(largest_edge, 1, kMaxThumbnailEdge);
  jpeg_decompress_struct& cinfo = st->cinfo;
  // Must come before jpeg_create_decompress, which can itself raise an error through the handler.
  install_jpeg_error_trap(cinfo, st->err);
  if (setjmp(st->err.jump) != 0) {
    if (st->created) jpeg_destroy_decompress(&st->cinfo);
    return std::unexpected(std::string(st->err.message));
  }
  jpeg_create_decompress(&cinfo);
  st->created = true;
  // The memory manager exists only after creation, and the limit has to be in place before the
  // header is read and buffers are requested.
  cinfo.mem->max_memory_to_use = static_cast<long>(kJpegBufferLimit);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  const uint32_t w = cinfo.image_width, h = cinfo.image_height;
  const int comps = cinfo.num_components;
  const int precision = cinfo.data_precision;
  // Greyscale is accepted only at 2 to 8 bits per sample; three and four components are judged by
  // their count alone.
  const bool grey8 = comps == 1 && precision >= 2 && precision <= 8;
  const bool size_ok = jpeg_size_ok(w, h, bytes.size());
  if (!size_ok || !(grey8 || comps == 3 || comps == 4)) {
    jpeg_destroy_decompress(&cinfo);
    st->created = false;
    return std::unexpected(std::string(size_ok ? "unsupported number of colour components" : "image size not accepted"));
  }
  const uint32_t m = st->m;
  // The same proportional fit as fit_thumbnail_size, used here only to choose how far libjpeg may
  // shrink.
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
  unsigned denom = 1;
  // Tries the strongest reduction first and takes it if either side still reaches the target. For
  // 1000x750 with target 256x192, an eighth gives 125x94 and a quarter 250x188, both too small, so
  // a half is used. Sides are rounded up as libjpeg does for its output size.
  for (const unsigned d : {8u, 4u, 2u}) {
    if ((w + d - 1) / d >= rw || (h + d - 1) / d >= rh) {
      denom = d;
      break;
    }
  }
  cinfo.scale_num = 1;
  cinfo.scale_denom = denom;
  // libjpeg can turn four-component data into CMYK but not into RGB, so that last conversion is
  // done in the row loop.
  cinfo.out_color_space = comps == 1 ? JCS_GRAYSCALE : comps == 3 ? JCS_RGB : JCS_CMYK;
  jpeg_start_decompress(&cinfo);
  // The output size reflects the chosen reduction and is set by jpeg_start_decompress, so it is
  // read only after that call.
  const uint32_t ow = cinfo.output_width, oh = cinfo.output_height;
  const auto oc = static_cast<uint32_t>(cinfo.output_components);
  // Adobe writes CMYK inverted; undo that so the channels read as ink amounts.
  const bool inverted = comps == 4 && cinfo.saw_Adobe_marker;
  st->out.pixels.assign(uint64_t{ow} * oh * 3, 0);
  st->row.resize(uint64_t{ow} * oc);
  while (cinfo.output_scanline < oh) {
    // Taken before the read, because jpeg_read_scanlines advances output_scanline.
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
        // Each colour is the light left by its own ink, scaled by the light left by black. With
        // cyan 64 and black 128, k is 127 and red is 191 * 127 / 255 = 95.
        const auto ink = [&](uint32_t i) { return static_cast<uint32_t>(inverted ? 255 - p[i] : p[i]); };
        const uint32_t k = 255 - ink(3);
        for (uint32_t c = 0; c < 3; ++c) dst[x * 3 + c] = static_cast<uint8_t>((255 - ink(c)) * k / 255);
      }
    }
  }
  const bool complete = cinfo.output_scanline >= oh;
  // libjpeg raises an error if finishing is attempted with rows still unread, so an incomplete
  // decode goes straight to destroy, which is valid at any stage.
  if (complete) jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  st->created = false;
  if (!complete) return std::unexpected(std::string("decoding stopped before the last row"));
  st->out.width = ow;
  st->out.height = oh;
  st->out.full_width = w;
  st->out.full_height = h;
  return std::move(st->out);
}

std::optional<DecodedJpeg> decode_jpeg_primary(std::span<const uint8_t> bytes, uint32_t largest_edge) {
  auto decoded = decode_jpeg_primary_checked(bytes, largest_edge);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

namespace {

// Owns a buffer allocated by stb_image, which has to be released with stbi_image_free.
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
  // True means only that the decoder may be tried: a walk that stops at a damaged or truncated
  // segment also ends in true, provided the scans before it passed.
  const uint64_t n = b.size();
  if (n < 2 || b[0] != 0xFF || b[1] != 0xD8) return true;  // the decoder refuses it on its own
  // One flag for each of the four table slots of either class. A flag stays set once its table is
  // seen, since later scans may reuse it.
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
    // These codes carry no length field, so only the marker itself is stepped over.
    if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      p += 2;
      continue;
    }
    if (n - p < 4) break;
    // The length counts its own two bytes, so 2 is the smallest valid value and the payload is two
    // bytes shorter.
    const uint64_t length = carving::walk::be16(b, p + 2);
    if (length < 2 || n - (p + 2) < length) break;
    const auto payload = b.subspan(p + 4, length - 2);
    // Moves past the segment before it is examined, so that the continue statements below resume
    // at what follows.
    p += 2 + length;
    if (is_jpeg_frame_marker(m)) {
      if (m > 0xC2) return true;  // lossless, hierarchical or arithmetic: the decoder refuses these itself
      progressive = m == 0xC2;
    }
    if (m == 0xC4) {
      // One segment may define several tables, each made of a class and slot byte, 16 counts, and
      // as many values as the counts add up to. With 12 values the next table starts 29 bytes
      // further on. A first byte of 0x11 marks AC slot 1.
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
      // The coefficient range follows the component list. With 3 components the table bytes are at
      // 2, 4 and 6, and the range is at 7 and 8, hence the minimum of 9 bytes checked above.
      const uint8_t ss = payload[1 + 2 * count], se = payload[2 + 2 * count];
      for (uint64_t i = 0; i < count; ++i) {
        const uint8_t tables = payload[2 + 2 * i];
        // DC tables matter only when the scan starts at coefficient 0. AC tables matter in every
        // non-progressive scan, but in a progressive one only if it goes past coefficient 0, so a
        // scan from 0 to 0 needs no AC table.
        const bool needs_dc = ss == 0, needs_ac = !progressive || se > 0;
        if ((tables >> 4) < 4 && needs_dc && !dc[tables >> 4]) return false;
        if ((tables & 0x0F) < 4 && needs_ac && !ac[tables & 0x0F]) return false;
      }
      // p is now at the entropy-coded data, which has no length, so the next marker has to be
      // searched for; without one the walk is over.
      if (auto next = next_jpeg_marker_in_scan(b, p)) p = *next;
      else break;
    }
  }
  return true;
}

// The second decoder's RGB pixels, or its failure text.
std::expected<StbPixels, std::string> decode_with_stb(std::span<const uint8_t> bytes) {
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return std::unexpected(std::string("input too large"));
  if (!huffman_tables_defined(bytes)) return std::unexpected(std::string("scan uses an undefined Huffman table"));
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int len = static_cast<int>(bytes.size());
  const auto failure = [] {
    // Read right after the failing call, since stb_image keeps just the latest reason, and it can
    // be null.
    const char* reason = stbi_failure_reason();
    return std::unexpected(std::string(reason != nullptr ? reason : "decoding failed"));
  };
  int w = 0, h = 0, comps = 0;
  if (!stbi_info_from_memory(data, len, &w, &h, &comps)) return failure();
  if (w > 65'535 || h > 65'535) return std::unexpected(std::string("image too large"));
  if (!jpeg_size_ok(static_cast<uint64_t>(w), static_cast<uint64_t>(h), bytes.size())) {
    return std::unexpected(std::string("image size not accepted"));
  }
  StbPixels out;
  // The final 3 asks for RGB whatever the file holds; comps still receives the file's own count.
  out.pixels.reset(stbi_load_from_memory(data, len, &w, &h, &comps, 3));
  if (!out.pixels) return failure();
  if (w <= 0 || h <= 0) return std::unexpected(std::string("image size not accepted"));
  out.width = static_cast<uint32_t>(w);
  out.height = static_cast<uint32_t>(h);
  return out;
}

}  // namespace

// Copies the pixels into a vector, so the result does not depend on the stb_image buffer, which is
// freed on return.
std::expected<DecodedRgb, std::string> decode_jpeg_secondary_checked(std::span<const uint8_t> bytes) {
  auto decoded = decode_with_stb(bytes);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  DecodedRgb out;
  out.width = decoded->width;
  out.height = decoded->height;
  const stbi_uc* px = decoded->pixels.get();
  out.pixels.assign(px, px + uint64_t{out.width} * out.height * 3);
  return out;
}

// Runs the full decode just for its verdict: an empty result means the decoder accepted the data,
// otherwise the text says why not.
std::optional<std::string> jpeg_secondary_failure(std::span<const uint8_t> bytes) {
  auto decoded = decode_with_stb(bytes);
  if (decoded) return std::nullopt;
  return std::move(decoded.error());
}

std::optional<DecodedRgb> decode_jpeg_secondary(std::span<const uint8_t> bytes) {
  auto decoded = decode_jpeg_secondary_checked(bytes);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// ---- GIF ------------------------------------------------------------------------------

std::vector<std::array<uint8_t, 3>> read_gif_color_table(std::span<const uint8_t> bytes) {
  // One or two bytes left over after the last whole triple are ignored.
  std::vector<std::array<uint8_t, 3>> out(bytes.size() / 3);
  for (size_t i = 0; i < out.size(); ++i) out[i] = {bytes[i * 3], bytes[i * 3 + 1], bytes[i * 3 + 2]};
  return out;
}

// Expands LZW codes into palette indices. It stops at pixel_count, at the end code, when the bits
// run out or at an impossible code, and returns what it has by then, so callers must allow for a
// short result.
std::vector<uint8_t> decode_gif_lzw(std::span<const uint8_t> data, uint32_t min_code_size, uint64_t pixel_count) {
  std::vector<uint8_t> out;
  // At 11 the clear code is 2048 and codes start at 12 bits, the widest this table of 4096 entries
  // can serve.
  if (min_code_size < 1 || min_code_size > 11) return out;
  constexpr uint32_t kTable = 4096;
  const uint32_t clear = 1u << min_code_size;
  const uint32_t end = clear + 1;
  // Each entry stands for the string of its prefix entry followed by its suffix, so strings are
  // stored as chains instead of copies.
  std::vector<uint16_t> prefix(kTable, 0);
  std::vector<uint8_t> suffix(kTable, 0);
  std::vector<uint8_t> first(kTable, 0);  // first index of each entry's string
  for (uint32_t i = 0; i < clear; ++i) suffix[i] = first[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> stack;
  stack.reserve(kTable);
  // The clear and end codes follow the plain indices, which takes one more bit. With a minimum
  // size of 2, clear is 4, end is 5, the first new entry is 6 and codes start at 3 bits.
  uint32_t width = min_code_size + 1;
  uint32_t next = clear + 2;
  // Negative means no code since the last clear, so there is no string yet from which to build an
  // entry.
  int64_t prev = -1;
  uint64_t bitpos = 0;
  const uint64_t total_bits = uint64_t{data.size()} * 8;
  // Appends the string of code to out, up to the pixel count.
  const auto emit = [&](uint32_t code) {
    stack.clear();
    // The chain yields the string from last index to first, so it is stacked and then written in
    // reverse. It ends because a prefix is always an older entry than the one that names it.
    while (code >= clear) {
      stack.push_back(suffix[code]);
      code = prefix[code];
    }
    stack.push_back(static_cast<uint8_t>(code));
    for (auto it = stack.rbegin(); it != stack.rend() && out.size() < pixel_count; ++it) out.push_back(*it);
  };
  while (out.size() < pixel_count && bitpos + width <= total_bits) {
    uint32_t code = 0;
    // Codes are packed from the lowest bit up and may straddle bytes. With 3-bit codes, a first
    // byte of 0x8C gives 4, then 1, and the third code takes its last bit from the next byte.
    for (uint32_t b = 0; b < width; ++b, ++bitpos) code |= ((data[bitpos / 8] >> (bitpos % 8)) & 1u) << b;
    if (code == clear) {
      width = min_code_size + 1;
      next = clear + 2;
      prev = -1;
      continue;
    }
    if (code == end) break;
    if (prev < 0) {
      // Right after a clear no entries exist, so only a plain index makes sense.
      if (code >= clear) break;
      emit(code);
      prev = code;
      continue;
    }
    if (code > next) break;
    const auto p = static_cast<uint32_t>(prev);
    uint8_t head = 0;
    // The code names the entry that this very step creates. Its string must be the previous string
    // plus that string's own first index, so after a lone 1 the new entry reads 1 1. The entry has
    // to be stored before emit can follow it.
    if (code == next) {
      if (next >= kTable) break;
      head = first[p];
      prefix[next] = static_cast<uint16_t>(p);
      suffix[next] = head;
      first[next] = first[p];
      ++next;
      emit(code);
    } else {
      head = first[code];
      emit(code);
      // In the usual case the new entry is the previous string plus the first index of the current
      // one. Once the table is full nothing is added, but existing codes keep working until a
      // clear.
      if (next < kTable) {
        prefix[next] = static_cast<uint16_t>(p);
        suffix[next] = head;
        first[next] = first[p];
        ++next;
      }
    }
    // Codes widen as soon as the next free entry needs another bit: when next reaches 8, reading
    // goes from 3 to 4 bits. 12 bits is the ceiling, matching the table size.
    if (next == (1u << width) && width < 12) ++width;
    prev = code;
  }
  return out;
}

namespace {

constexpr uint32_t kGifExtensionLimit = 10'000;

// Renders the first frame only, placed at its offset on the logical screen, with everything around
// it transparent.
std::optional<DownscaledImage> gif_thumbnail(std::span<const uint8_t> b, uint32_t m, const CancelFlag& cancel) {
  if (b.size() < 11 || (std::memcmp(b.data(), "GIF87a", 6) != 0 && std::memcmp(b.data(), "GIF89a", 6) != 0)) {
    return std::nullopt;
  }
  const uint32_t screen_w = le16(b, 6), screen_h = le16(b, 8);
  const uint8_t flags = b[10];
  // The signature takes 6 bytes and the screen descriptor 7.
  uint64_t pos = 13;
  std::vector<std::array<uint8_t, 3>> global;
  if (flags & 0x80) {
    // The low three bits give the table size as a power of two: 0 means 2 colours or 6 bytes, 7
    // means 256 colours or 768 bytes.
    const uint64_t n = 3ull << ((flags & 7) + 1);
    if (pos + n > b.size()) return std::nullopt;
    global = read_gif_color_table(b.subspan(pos, n));
    pos += n;
  }
  int transparent = -1;  // no transparent index
  uint32_t extensions = 0;
  for (;;) {
    if (!check_cancelled(cancel) || pos >= b.size()) return std::nullopt;
    if (b[pos] == 0x21) {
      if (++extensions > kGifExtensionLimit || pos + 1 >= b.size()) return std::nullopt;
      // A graphic control extension applies to the image after it, so each new one replaces the
      // transparent index of the one before, or clears it if its flag is off.
      if (b[pos + 1] == 0xF9 && pos + 3 < b.size() && b[pos + 2] == 4) {
        transparent = -1;
        if ((b[pos + 3] & 1) && pos + 6 < b.size()) transparent = b[pos + 6];
      }
      // Extension data is a chain of blocks, each led by its length, and a zero length closes it.
      // A chain that runs past the end of the file means no thumbnail.
      uint64_t p = pos + 2;
      for (;;) {
        if (p >= b.size()) return std::nullopt;
        const uint8_t size = b[p++];
        if (size == 0) break;
        p += size;
      }
      pos = p;
      continue;
    }
    if (b[pos] != 0x2C) return std::nullopt;
    break;
  }
  if (pos + 10 > b.size()) return std::nullopt;
  const uint32_t left = le16(b, pos + 1), top = le16(b, pos + 3);
  const uint32_t w = le16(b, pos + 5), h = le16(b, pos + 7);
  const uint8_t packed = b[pos + 9];
  uint64_t p = pos + 10;
  std::vector<std::array<uint8_t, 3>> local;
  const bool has_local = packed & 0x80;
  if (has_local) {
    const uint64_t n = 3ull << ((packed & 7) + 1);
    if (p + n > b.size()) return std::nullopt;
    local = read_gif_color_table(b.subspan(p, n));
    p += n;
  }
  const uint64_t pixels = uint64_t{w} * h;
  if (w == 0 || h == 0 || pixels > kMaxGifFramePixels || p >= b.size()) return std::nullopt;
  const uint8_t min_code_size = b[p++];
  // LZW codes can cross block borders, so the blocks are joined before decoding. A last block cut
  // by the end of the file contributes the bytes it has.
  std::vector<uint8_t> data;
  while (p < b.size()) {
    const uint8_t size = b[p++];
    if (size == 0) break;
    const uint64_t n = std::min<uint64_t>(size, b.size() - p);
    data.insert(data.end(), b.begin() + static_cast<ptrdiff_t>(p), b.begin() + static_cast<ptrdiff_t>(p + n));
    p += n;
  }
  std::vector<uint8_t> indices = decode_gif_lzw(data, min_code_size, pixels);
  const bool interlaced = packed & 0x40;
  // A short decode leaves the later pixels without an index; they are drawn transparent.
  uint64_t usable = std::min<uint64_t>(pixels, indices.size());
  if (interlaced) {
    std::vector<uint8_t> ordered(pixels, 0);
    uint64_t from = 0;
    // Interlaced rows arrive in four passes. For a height of 10 the order is 0, 8, then 4, then 2,
    // 6, then 1, 3, 5, 7, 9.
    for (const auto& [start, step] : {std::pair{0u, 8u}, {4u, 8u}, {2u, 4u}, {1u, 2u}}) {
      for (uint32_t y = start; y < h && from < indices.size(); y += step) {
        const uint64_t n = std::min<uint64_t>(w, indices.size() - from);
        std::copy_n(indices.begin() + static_cast<ptrdiff_t>(from), n,
                    ordered.begin() + static_cast<ptrdiff_t>(uint64_t{y} * w));
        from += n;
      }
    }
    indices = std::move(ordered);
    usable = pixels;
  }
  // If either screen side is zero, the frame's own size serves as the canvas.
  const bool screen = screen_w != 0 && screen_h != 0;
  const uint32_t cw = screen ? screen_w : w, ch = screen ? screen_h : h;
  if (uint64_t{cw} * ch > kMaxDecodedPixels) return std::nullopt;
  const auto& palette = has_local ? local : global;
  const auto [tw, th] = fit_thumbnail_size(cw, ch, m);
  Downscaler d = new_downscaler(cw, ch, tw, th);
  for (uint32_t y = 0; y < ch; ++y) {
    d.add_row(y, [&](uint32_t x) -> std::array<uint8_t, 4> {
      // The comparisons with left and top come first, so the unsigned subtractions after them
      // cannot wrap.
      if (x < left || y < top || x - left >= w || y - top >= h) return {0, 0, 0, 0};
      const uint64_t at = uint64_t{x - left} + uint64_t{y - top} * w;
      if (at >= usable) return {0, 0, 0, 0};
      const uint8_t ci = indices[at];
      // With transparent at -1 this never matches, because ci is between 0 and 255.
      if (ci == transparent) return {0, 0, 0, 0};
      if (ci >= palette.size()) return {0, 0, 0, 255};
      return {palette[ci][0], palette[ci][1], palette[ci][2], 255};
    });
  }
  return finish_downscaler(std::move(d));
}

// ---- BMP ------------------------------------------------------------------------------

std::optional<DownscaledImage> bmp_thumbnail(std::span<const uint8_t> b, uint32_t m, const CancelFlag& cancel) {
  // 18 bytes cover the data offset at 10 and the header size at 14, which decides how the rest is
  // read.
  if (b.size() < 18 || b[0] != 'B' || b[1] != 'M') return std::nullopt;
  const uint64_t data_offset = le32(b, 10);
  const uint32_t header = le32(b, 14);
  int64_t width = 0, height = 0;
  uint32_t bpp = 0, compression = 0, palette_size = 0;
  // These header sizes agree on the fields read here; the 12-byte one has 16-bit sides and no
  // compression or palette count.
  if (header == 40 || header == 52 || header == 56 || header == 64 || header == 108 || header == 124) {
    if (b.size() < 50) return std::nullopt;
    width = static_cast<int32_t>(le32(b, 18));
    height = static_cast<int32_t>(le32(b, 22));
    bpp = le16(b, 28);
    compression = le32(b, 30);
    palette_size = le32(b, 46);
  } else if (header == 12) {
    if (b.size() < 26) return std::nullopt;
    width = le16(b, 18);
    height = le16(b, 20);
    bpp = le16(b, 24);
  } else {
    return std::nullopt;
  }
  // Heights are held in 64 bits, so even the lowest 32-bit value can be negated.
  const uint64_t abs_height = static_cast<uint64_t>(height < 0 ? -height : height);
  if (width < 1 || width > 65'536 || height == 0 || abs_height > 65'536 ||
      static_cast<uint64_t>(width) * abs_height > kMaxDecodedPixels) {
    return std::nullopt;
  }
  const auto w = static_cast<uint32_t>(width);
  const auto h = static_cast<uint32_t>(abs_height);
  ChannelMasks masks;
  std::vector<std::array<uint8_t, 3>> palette;
  if (compression == 3) {
    if ((bpp != 16 && bpp != 32) || b.size() < 66) return std::nullopt;
    // The masks start at 14 + 40 = 54: directly behind a 40-byte header, or at the same place
    // inside a longer one.
    masks = {le32(b, 54), le32(b, 58), le32(b, 62)};
  } else if (compression == 0) {
    if (bpp < 9) {
      // A count of 0 or above 256 falls back to the full palette for the depth, such as 16 colours
      // at 4 bits.
      const uint64_t count = (palette_size >= 1 && palette_size <= 256) ? palette_size : (1ull << bpp);
      const uint64_t entry = header == 12 ? 3 : 4;
      const uint64_t base = 14 + uint64_t{header};
      palette.resize(count, {0, 0, 0});
      for (uint64_t i = 0; i < count; ++i) {
        const uint64_t at = base + i * entry;
        // Entries that lie past the end of the file stay black.
        if (at + entry <= b.size()) palette[i] = {b[at + 2], b[at + 1], b[at]};
      }
    }
    masks = bpp == 16 ? ChannelMasks{0x7C00, 0x03E0, 0x001F} : ChannelMasks{0x00FF0000, 0x0000FF00, 0x000000FF};
  } else {
    return std::nullopt;
  }
  const BitfieldLayout layout = bitfield_layout(masks);
  // Rows are padded to a multiple of 4 bytes. Five pixels at 24 bits give (120 + 31) / 8 = 18,
  // rounded down to 16, which holds the 15 bytes of data.
  const uint64_t stride = ((uint64_t{w} * bpp + 31) / 8) & ~uint64_t{3};
  const auto [tw, th] = fit_thumbnail_size(w, h, m);
  Downscaler d = new_downscaler(w, h, tw, th);
  const bool top_down = height < 0;
  for (uint32_t y = 0; y < h; ++y) {
    if (y % 256 == 0 && cancel.is_cancelled()) return std::nullopt;
    if (!d.samples_row(y)) continue;
    // Rows are normally stored bottom first, so in a 100-row image the top row is stored row 99; a
    // negative height means top first.
    const uint64_t stored = top_down ? y : h - 1 - y;
    const uint64_t start = sat_add(data_offset, sat_mul(stride, stored));
    std::span<const uint8_t> row;
    // A row wholly past the end stays an empty span and a cut one is shortened; bmp_sample makes
    // the missing pixels transparent.
    if (start < b.size()) row = b.subspan(start, std::min<uint64_t>(stride, b.size() - start));
    downscale_row(d, y, BmpRowInput{row, palette, bpp, masks, layout});
  }
  return finish_downscaler(std::move(d));
}

// ---- PNG decoding ---------------------------------------------------------------------

constexpr uint64_t kPngMemoryLimit = 64u << 20;

// Read progressively, so that a file cut off inside its image data still hands out the rows
// before the cut.
struct PngRead {
  uint32_t m = 0;
  const CancelFlag* cancel = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  bool refused = false;  // a limit, a cancellation: no thumbnail whatever was read
  bool interlaced = false;
  bool complete = false;
  uint32_t width = 0, height = 0, channels = 0;
  uint64_t rowbytes = 0;
  uint32_t rows_read = 0;
  // Empty until png_on_info has accepted the header, so its absence later means that there is
  // nothing to show.
  std::optional<Downscaler> scaler;
  std::vector<uint8_t> frame;  // interlaced images only

  void sample(uint32_t y, const uint8_t* row) {
    scaler->add_row(y, [&](uint32_t x) -> std::array<uint8_t, 4> {
      const uint64_t at = uint64_t{x} * channels;
      if (at + channels > rowbytes) return {0, 0, 0, 0};
      const uint8_t* p = row + at;
      // The transforms set in png_on_info leave one byte per channel, so the count alone tells the
      // layout: grey, grey with alpha, RGB or RGBA.
      switch (channels) {
        case 1: return {p[0], p[0], p[0], 255};
        case 2: return {p[0], p[0], p[0], p[1]};
        case 3: return {p[0], p[1], p[2], 255};
        default: return {p[0], p[1], p[2], p[3]};
      }
    });
  }
};

// Does not return: png_error jumps back into png_thumbnail. The flag is set first, since it is
// what separates a refusal from plain damage, after which the rows already read are still used.
void png_refuse(PngRead* r) {
  r->refused = true;
  png_error(r->png, "refused");
}

void png_on_info(png_structp png, png_infop info) {
  auto* r = static_cast<PngRead*>(png_get_progressive_ptr(png));
  r->width = png_get_image_width(png, info);
  r->height = png_get_image_height(png, info);
  if (r->width == 0 || r->height == 0 || uint64_t{r->width} * r->height > kMaxDecodedPixels) png_refuse(r);
  // Palettes become RGB, small grey depths become 8 bits and transparency data becomes an alpha
  // channel. These requests must precede png_read_update_info, and the channel count and row size
  // are right only after it.
  png_set_expand(png);
  png_set_strip_16(png);
  r->interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  if (r->interlaced) png_set_interlace_handling(png);
  png_read_update_info(png, info);
  r->channels = png_get_channels(png, info);
  r->rowbytes = png_get_rowbytes(png, info);
  if (r->channels < 1 || r->channels > 4) png_refuse(r);
  if (r->interlaced) {
    if (r->rowbytes * r->height > kPngMemoryLimit) png_refuse(r);
    r->frame.assign(r->rowbytes * r->height, 0);
  }
  const auto [tw, th] = fit_thumbnail_size(r->width, r->height, r->m);
  r->scaler.emplace(new_downscaler(r->width, r->height, tw, th));
}

void png_on_row(png_structp png, png_bytep row, png_uint_32 y, int) {
  auto* r = static_cast<PngRead*>(png_get_progressive_ptr(png));
  // In interlaced images libpng passes a null row when a pass brings nothing new for it.
  if (row == nullptr || y >= r->height) return;
  if (r->interlaced) {
    // Each pass fills in some pixels of a row, so they are merged into the kept frame, and
    // sampling waits until all passes are in.
    png_progressive_combine_row(png, r->frame.data() + uint64_t{y} * r->rowbytes, row);
    return;
  }
  if (y % 64 == 0 && r->cancel->is_cancelled()) png_refuse(r);
  r->sample(y, row);
  r->rows_read = y + 1;
}

void png_on_end(png_structp png, png_infop) { static_cast<PngRead*>(png_get_progressive_ptr(png))->complete = true; }

std::optional<DownscaledImage> png_thumbnail(std::span<const uint8_t> bytes, uint32_t m, const CancelFlag& cancel) {
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) return std::nullopt;
  const auto r = std::make_unique<PngRead>();  // reached only through the pointer after the jump point
  r->m = m;
  r->cancel = &cancel;
  r->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (!r->png) return std::nullopt;
  r->info = png_create_info_struct(r->png);
  // An error jumps back here with a nonzero value, skips the block and meets the normal path at
  // the destroy call, leaving the rows sampled so far in r.
  if (r->info && setjmp(png_jmpbuf(r->png)) == 0) {
    png_set_chunk_malloc_max(r->png, kPngMemoryLimit);
    png_set_progressive_read_fn(r->png, r.get(), png_on_info, png_on_row, png_on_end);
    png_process_data(r->png, r->info, const_cast<png_bytep>(bytes.data()), bytes.size());
  }
  png_destroy_read_struct(&r->png, &r->info, nullptr);
  if (r->refused || !r->scaler) return std::nullopt;
  if (r->interlaced) {
    // Before the end of the file an interlaced frame can have gaps across its whole area, so
    // unlike a sequential image it is not used when cut off.
    if (!r->complete) return std::nullopt;
    for (uint32_t y = 0; y < r->height; ++y) r->sample(y, r->frame.data() + uint64_t{y} * r->rowbytes);
  } else if (r->rows_read == 0) {
    return std::nullopt;
  }
  // For a cut-off sequential image, target pixels that got no samples come out transparent.
  return finish_downscaler(std::move(*r->scaler));
}

// ---- JPEG thumbnails ------------------------------------------------------------------

std::optional<DownscaledImage> sample_rgb(std::span<const uint8_t> px, uint32_t w, uint32_t h, uint32_t m) {
  const auto [tw, th] = fit_thumbnail_size(w, h, m);
  Downscaler d = new_downscaler(w, h, tw, th);
  for (uint32_t y = 0; y < h; ++y) {
    d.add_row(y, [&](uint32_t x) -> std::array<uint8_t, 4> {
      const uint8_t* p = &px[(uint64_t{y} * w + x) * 3];
      return {p[0], p[1], p[2], 255};
    });
  }
  return finish_downscaler(std::move(d));
}

// Tries the file as it stands with libjpeg, then the stream extracted from it, and last the second
// decoder on that stream. The last one decodes at full size, so sample_rgb does all of the
// shrinking there.
std::optional<DownscaledImage> jpeg_thumbnail(std::span<const uint8_t> bytes, uint32_t m, const CancelFlag& cancel) {
  std::optional<DecodedRgb> rgb;
  if (auto primary = decode_jpeg_primary(bytes, m)) {
    rgb = DecodedRgb{std::move(primary->pixels), primary->width, primary->height};
  } else {
    const auto stream = extract_jpeg_stream(bytes, cancel);
    if (!stream) return std::nullopt;
    if (auto again = decode_jpeg_primary(*stream, m)) {
      rgb = DecodedRgb{std::move(again->pixels), again->width, again->height};
    } else {
      rgb = decode_jpeg_secondary(*stream);
    }
  }
  if (!rgb || cancel.is_cancelled()) return std::nullopt;
  return sample_rgb(rgb->pixels, rgb->width, rgb->height, m);
}

}  // namespace

std::optional<std::vector<uint8_t>> build_thumbnail(std::span<const uint8_t> bytes, FileKind kind,
                                                    uint32_t largest_edge, const CancelFlag& cancel) {
  if (bytes.size() > kMaxRepairInputBytes || cancel.is_cancelled()) return std::nullopt;
  // A limit of at least 1 keeps fit_thumbnail_size from returning a zero side, which the encoder
  // would refuse.
  const uint32_t m = std::clamp<uint32_t>(largest_edge, 1, kMaxThumbnailEdge);
  try {
    std::optional<DownscaledImage> image;
    switch (kind) {
      case FileKind::Jpeg: image = jpeg_thumbnail(bytes, m, cancel); break;
      case FileKind::Png: image = png_thumbnail(bytes, m, cancel); break;
      case FileKind::Gif: image = gif_thumbnail(bytes, m, cancel); break;
      case FileKind::Bmp: image = bmp_thumbnail(bytes, m, cancel); break;
      default: return std::nullopt;
    }
    if (!image) return std::nullopt;
    // Type 6 is RGBA, matching the four channels that finish_downscaler produces.
    auto png = encode_thumbnail_png(image->dst_width, image->dst_height, image->rgba, 6);
    if (!png || png->size() > kMaxThumbnailPngBytes || cancel.is_cancelled()) return std::nullopt;
    return png;
  } catch (...) {
    return std::nullopt;  // an unexpected failure in a decoder is a failed decode
  }
}

}  // namespace vl::repair
