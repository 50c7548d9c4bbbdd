// The size a picture's header declares, read without decoding the picture: what a viewer that
// decodes the picture itself would have to hold.
#include "formats/thumbnail.h"

#include <algorithm>
#include <csetjmp>
#include <memory>

#include "domain/bytes.h"
#include "formats/jpeg/jpeg_error_trap.h"

namespace vl::formats {
namespace {

using Size = std::pair<uint32_t, uint32_t>;

uint32_t u16(std::span<const uint8_t> b, size_t at) { return le16(b, at); }
uint32_t le24(std::span<const uint8_t> b, size_t at) { return u16(b, at) | (uint32_t{b[at + 2]} << 16); }

std::optional<Size> png_size(std::span<const uint8_t> b) {
  static constexpr uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (b.size() < 24 || !std::equal(std::begin(kSignature), std::end(kSignature), b.begin())) return std::nullopt;
  if (b[12] != 'I' || b[13] != 'H' || b[14] != 'D' || b[15] != 'R') return std::nullopt;
  return Size{be32(b, 16), be32(b, 20)};
}

// The header as libjpeg reads it: the frame size of the first start-of-frame marker.
std::optional<Size> jpeg_size(std::span<const uint8_t> b) {
  struct State {
    jpeg_decompress_struct cinfo{};
    JpegErrorTrap err{};
    bool created = false;
  };
  const auto st = std::make_unique<State>();
  install_jpeg_error_trap(st->cinfo, st->err);
  if (setjmp(st->err.jump) != 0) {
    if (st->created) jpeg_destroy_decompress(&st->cinfo);
    return std::nullopt;
  }
  jpeg_create_decompress(&st->cinfo);
  st->created = true;
  jpeg_mem_src(&st->cinfo, b.data(), static_cast<unsigned long>(b.size()));
  jpeg_read_header(&st->cinfo, TRUE);
  const Size size{st->cinfo.image_width, st->cinfo.image_height};
  jpeg_destroy_decompress(&st->cinfo);
  st->created = false;
  return size;
}

// The logical screen, or the first image where it is larger: a viewer's canvas holds both.
std::optional<Size> gif_size(std::span<const uint8_t> b) {
  if (b.size() < 13 || !(std::equal(b.begin(), b.begin() + 6, "GIF87a") || std::equal(b.begin(), b.begin() + 6, "GIF89a"))) {
    return std::nullopt;
  }
  Size size{u16(b, 6), u16(b, 8)};
  size_t at = 13;
  if (b[10] & 0x80) at += size_t{3} << ((b[10] & 7) + 1);
  // Extensions are skipped sub-block by sub-block; each step moves on, so the walk ends.
  while (at < b.size()) {
    if (b[at] == 0x2C) {
      if (at + 10 > b.size()) break;
      size.first = std::max(size.first, u16(b, at + 1) + u16(b, at + 5));
      size.second = std::max(size.second, u16(b, at + 3) + u16(b, at + 7));
      break;
    }
    if (b[at] != 0x21 || at + 2 > b.size()) break;
    at += 2;
    while (at < b.size() && b[at] != 0) at += size_t{b[at]} + 1;
    ++at;
  }
  return size;
}

std::optional<Size> bmp_size(std::span<const uint8_t> b) {
  if (b.size() < 26 || b[0] != 'B' || b[1] != 'M') return std::nullopt;
  const uint32_t header = le32(b, 14);
  if (header == 12) return Size{u16(b, 18), u16(b, 20)};
  if (header < 16) return std::nullopt;
  const auto width = static_cast<int32_t>(le32(b, 18));
  const auto height = static_cast<int32_t>(le32(b, 22));
  const auto magnitude = [](int32_t v) { return v < 0 ? uint32_t{0} - static_cast<uint32_t>(v) : static_cast<uint32_t>(v); };
  return Size{magnitude(width), magnitude(height)};
}

// The canvas of an extended file, else the frame of a lossy or lossless one.
std::optional<Size> webp_size(std::span<const uint8_t> b) {
  if (b.size() < 30 || !std::equal(b.begin(), b.begin() + 4, "RIFF") || !std::equal(b.begin() + 8, b.begin() + 12, "WEBP")) {
    return std::nullopt;
  }
  const auto chunk = b.subspan(12, 4);
  if (std::equal(chunk.begin(), chunk.end(), "VP8X")) return Size{le24(b, 24) + 1, le24(b, 27) + 1};
  if (std::equal(chunk.begin(), chunk.end(), "VP8 ")) return Size{u16(b, 26) & 0x3FFF, u16(b, 28) & 0x3FFF};
  if (std::equal(chunk.begin(), chunk.end(), "VP8L") && b[20] == 0x2F) {
    const uint32_t bits = le32(b, 21);
    return Size{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
  }
  return std::nullopt;
}

// The largest picture of the directory: an entry that holds a PNG is as large as that PNG.
std::optional<Size> ico_size(std::span<const uint8_t> b) {
  if (b.size() < 6 || u16(b, 0) != 0 || (u16(b, 2) != 1 && u16(b, 2) != 2)) return std::nullopt;
  const uint32_t count = u16(b, 4);
  if (count == 0) return std::nullopt;
  Size size{0, 0};
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = 6 + size_t{i} * 16;
    if (at + 16 > b.size()) break;
    uint32_t w = b[at] == 0 ? 256 : b[at];
    uint32_t h = b[at + 1] == 0 ? 256 : b[at + 1];
    const uint32_t offset = le32(b, at + 12);
    if (offset < b.size()) {
      if (const auto inner = png_size(b.subspan(offset))) std::tie(w, h) = *inner;
    }
    size.first = std::max(size.first, w);
    size.second = std::max(size.second, h);
  }
  return size;
}

}  // namespace

std::optional<std::pair<uint32_t, uint32_t>> picture_size(std::span<const uint8_t> bytes, FileKind kind) {
  switch (kind) {
    case FileKind::Png: return png_size(bytes);
    case FileKind::Jpeg: return jpeg_size(bytes);
    case FileKind::Gif: return gif_size(bytes);
    case FileKind::Bmp: return bmp_size(bytes);
    case FileKind::Webp: return webp_size(bytes);
    case FileKind::Ico: return ico_size(bytes);
    default: return std::nullopt;
  }
}

}  // namespace vl::formats
