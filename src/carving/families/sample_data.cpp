#include <algorithm>

#include "carving/families/families.h"
#include "carving/families/walk_helpers.h"
#include "carving/families/walkers.h"

namespace vl::carving {

namespace {

using ByteRange = std::pair<uint64_t, uint64_t>;

// The image data section of a PSD: after the colour data, the resources (a thumbnail may be
// there) and the layers (smart objects may hold whole files), only the merged picture.
std::optional<ByteRange> psd_image_data(BoundedReader& reader, uint64_t length) {
  auto version = reader.read_u16_be(4);
  if (!version) return std::nullopt;
  const auto start = psd_image_data_at(reader, *version == 2);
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

// The strips or tiles of a TIFF's first image, from the first to the end of the last: coded
// pixels, unless they are JPEG streams (which may be whole files).
std::optional<ByteRange> tiff_pixels(BoundedReader& reader, uint64_t length) {
  auto head = reader.read_bytes(0, 8);
  if (!head) return std::nullopt;
  const bool le = (*head)[0] == 'I';
  const uint64_t ifd = u32_at(*head, 4, le);
  auto entries = le ? reader.read_u16_le(ifd) : reader.read_u16_be(ifd);
  if (!entries) return std::nullopt;
  auto table = reader.read_bytes(ifd + 2, 12ull * *entries);
  if (!table) return std::nullopt;
  uint64_t compression = 1;
  std::optional<std::vector<uint64_t>> offsets, counts;
  for (uint16_t i = 0; i < *entries; ++i) {
    const size_t e = 12 * size_t{i};
    const uint16_t tag = le ? walk::le16(*table, e) : walk::be16(*table, e);
    const uint16_t type = le ? walk::le16(*table, e + 2) : walk::be16(*table, e + 2);
    const uint32_t count = u32_at(*table, e + 4, le);
    const uint64_t field = ifd + 2 + e + 8;
    if (tag == 259) {
      auto v = read_tiff_values(reader, le, type, count, field);
      if (!v || v->empty()) return std::nullopt;
      compression = v->front();
    } else if (tag == 273 || tag == 324) {
      offsets = read_tiff_values(reader, le, type, count, field);
    } else if (tag == 279 || tag == 325) {
      counts = read_tiff_values(reader, le, type, count, field);
    }
  }
  if (compression == 6 || compression == 7 || !offsets || !counts || offsets->empty() ||
      offsets->size() != counts->size()) {
    return std::nullopt;
  }
  uint64_t first = UINT64_MAX, last = 0;
  for (size_t i = 0; i < offsets->size(); ++i) {
    first = std::min(first, (*offsets)[i]);
    last = std::max(last, walk::sat_add((*offsets)[i], (*counts)[i]));
  }
  if (first >= std::min(last, length)) return std::nullopt;
  return ByteRange{first, std::min(last, length)};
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
    case FileKind::Tiff: return tiff_pixels(reader, length);
    // A bzip2 stream is coded blocks after its four header bytes: no byte of the data it
    // holds stands in it as it was (unlike the stored chunks of other compressors).
    case FileKind::Bz2: return length > 4 ? std::optional<ByteRange>(ByteRange{4, length}) : std::nullopt;
    case FileKind::Webp: return riff_samples(reader, length, true);
    case FileKind::Wav: return riff_samples(reader, length, false);
    default: return std::nullopt;
  }
}

}  // namespace vl::carving
