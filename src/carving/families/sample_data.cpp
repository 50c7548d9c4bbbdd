#include <algorithm>

#include "carving/families/families.h"
#include "carving/families/walk_helpers.h"

namespace vl::carving {

namespace {

using ByteRange = std::pair<uint64_t, uint64_t>;

// The image data section of a PSD: after the colour data, the resources (a thumbnail may be
// there) and the layers (smart objects may hold whole files), only the merged picture.
std::optional<ByteRange> psd_image_data(BoundedReader& reader, uint64_t length) {
  auto version = reader.read_u16_be(4);
  auto colour = reader.read_u32_be(26);
  if (!version || !colour) return std::nullopt;
  auto resources = reader.read_u32_be(30 + uint64_t{*colour});
  if (!resources) return std::nullopt;
  const uint64_t p = 34 + uint64_t{*colour} + *resources;
  std::optional<uint64_t> layers;
  if (*version == 2) {
    layers = reader.read_u64_be(p);
  } else if (auto v = reader.read_u32_be(p)) {
    layers = *v;
  }
  if (!layers) return std::nullopt;
  const auto start = walk::checked_add(p + (*version == 2 ? 8 : 4), *layers);
  if (!start || *start >= length) return std::nullopt;
  return ByteRange{*start, length};
}

// The first bitstream chunk of a WebP, or the first sample chunk of a WAVE file whose samples
// are plain PCM or floating point (compressed audio in a WAVE file is another format's frames).
std::optional<ByteRange> riff_samples(BoundedReader& reader, uint64_t length, bool webp) {
  uint64_t pos = 12;
  bool pcm = false;
  for (int n = 0; n < 64 && pos + 8 <= length; ++n) {
    auto id = reader.read_bytes(pos, 4);
    auto len = reader.read_u32_le(pos + 4);
    if (!id || !len) return std::nullopt;
    const uint64_t body = pos + 8;
    const uint64_t end = std::min(length, body + *len);
    if (webp && (walk::bytes_equal(*id, 0, "VP8 ") || walk::bytes_equal(*id, 0, "VP8L"))) return ByteRange{body, end};
    if (!webp && walk::bytes_equal(*id, 0, "fmt ")) {
      auto tag = reader.read_u16_le(body);
      pcm = tag && (*tag == 1 || *tag == 3);
    }
    if (!webp && walk::bytes_equal(*id, 0, "data")) {
      if (!pcm) return std::nullopt;
      return ByteRange{body, end};
    }
    pos = body + *len + (*len % 2);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::pair<uint64_t, uint64_t>> sample_data_span(FileKind kind, BoundedReader& reader, uint64_t length) {
  switch (kind) {
    case FileKind::Bmp: {
      // Pixels stored as themselves, run-length coded or masked; not a JPEG or PNG inside.
      auto offset = reader.read_u32_le(10);
      auto compression = reader.read_u32_le(30);
      if (!offset || !compression || *compression == 4 || *compression == 5 || *offset >= length) return std::nullopt;
      return ByteRange{*offset, length};
    }
    case FileKind::Psd: return psd_image_data(reader, length);
    case FileKind::Webp: return riff_samples(reader, length, true);
    case FileKind::Wav: return riff_samples(reader, length, false);
    default: return std::nullopt;
  }
}

}  // namespace vl::carving
