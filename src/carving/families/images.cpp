// Image families: PNG chunk walk, GIF block walk, BMP header arithmetic, PSD/PSB sections and
// ICO directory extents.
#include <algorithm>
#include <array>

#include "carving/families/families.h"
#include "carving/families/walk_helpers.h"

namespace vl::carving {

namespace {

using walk::checked_add;
using walk::checked_mul;

// These caps bound the work that a damaged or hostile-looking structure can cause; reaching the
// chunk or step cap gives no result.
inline constexpr uint64_t kPngMaxChunks = 1'000'000;
inline constexpr uint64_t kGifMaxSteps = 50'000'000;
// Slightly below the largest count the header checks admit, 56 channels x 300,000 rows =
// 16,800,000.
inline constexpr uint64_t kPsdMaxRleRows = 16'777'216;
inline constexpr uint16_t kIcoMaxImages = 256;

bool is_ascii_letter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

// Follows the chunks from behind the 8-byte signature until IEND. `pos` moves on only once a chunk
// has been read whole with its CRC, so it marks the end of the last complete chunk.
std::optional<Resolution> resolve_png(const SignatureRow&, BoundedReader& reader) {
  uint64_t pos = 8;
  uint64_t completed = 0;
  bool all_crc_ok = true;
  // Salvages a broken walk by ending the file at `pos`, behind the last complete chunk. With no
  // complete chunk, or after an abort, there is no result.
  auto broken = [&]() -> std::optional<Resolution> {
    if (completed == 0 || reader.is_aborted()) return std::nullopt;
    Resolution r = new_resolution(pos, Confidence::Low, FileKind::Png, "iend_not_found");
    add_warning(r, codes::kTruncatedOrCorrupt);
    return r;
  };
  for (uint64_t chunk = 0; chunk < kPngMaxChunks; ++chunk) {
    auto head = reader.read_bytes(pos, 8);
    if (!head) return broken();
    const uint32_t len = walk::be32(*head, 0);
    const auto type = std::span(*head).subspan(4, 4);
    // PNG limits lengths to 31 bits and chunk types to ASCII letters; anything else means the walk
    // has left the chunk structure.
    if (len >= 0x8000'0000u || !std::all_of(type.begin(), type.end(), is_ascii_letter)) return broken();
    const bool ihdr = walk::bytes_equal(*head, 4, "IHDR");
    // The first chunk must be an IHDR of 13 bytes; otherwise this is rejected outright, not
    // reported as broken.
    if (chunk == 0 && (!ihdr || len != 13)) return std::nullopt;
    // The 8 bytes are the length and type fields. IHDR at 8 with 13 data bytes gives 8 + 8 + 13 =
    // 29, and with its 4-byte CRC the next chunk starts at 33.
    const uint64_t data_end = pos + 8 + len;
    if (data_end > reader.limit()) return broken();
    // The stored CRC covers type and data but not the length field, so the type's CRC seeds the
    // one streamed over the data.
    auto crc = walk::crc32_of(type);
    auto body_crc = walk::stream_crc32(reader, pos + 8, len, crc);
    if (!body_crc) return broken();
    auto stored = reader.read_u32_be(data_end);
    if (!stored) return std::nullopt;
    // A wrong CRC does not stop the walk, because the lengths may still lead to IEND; it lowers
    // the confidence there and adds a warning.
    if (*stored != *body_crc) all_crc_ok = false;
    ++completed;
    if (walk::bytes_equal(*head, 4, "IEND")) {
      Resolution r = new_resolution(data_end + 4, all_crc_ok ? Confidence::High : Confidence::Medium, FileKind::Png,
                                    "chunk_walk_to_iend");
      add_evidence(r, all_crc_ok ? "all_chunk_crc_ok" : "crc_mismatch");
      if (!all_crc_ok) add_warning(r, "crc_mismatch");
      return r;
    }
    pos = data_end + 4;
  }
  return std::nullopt;
}

// Walks the blocks behind the screen descriptor up to the trailer. A result needs at least one
// image, and `steps` bounds the total work across blocks and sub-blocks.
std::optional<Resolution> resolve_gif(const SignatureRow&, BoundedReader& reader) {
  auto packed = reader.read_u8(10);
  if (!packed) return std::nullopt;
  // 6 bytes of signature and version plus 7 of screen descriptor.
  uint64_t pos = 13;
  // The top bit announces a colour table of 3-byte entries, and the low three bits n give 2^(n+1)
  // of them: n = 7 means 256 colours, 768 bytes.
  if (*packed & 0x80) pos += 3ull << ((*packed & 7) + 1);
  uint64_t images = 0;
  uint64_t steps = 1;
  auto stop = [&](std::string_view evidence, std::string_view warning) -> std::optional<Resolution> {
    if (images == 0 || reader.is_aborted()) return std::nullopt;
    // `pos` is advanced by declared sizes before anything there is read, so it can lie past the
    // limit and has to be clamped.
    Resolution r = new_resolution(std::min(pos, reader.limit()), Confidence::Low, FileKind::Gif, evidence);
    add_warning(r, warning);
    return r;
  };
  // Data sub-blocks from pos; false when a size byte cannot be read.
  auto skip_sub_blocks = [&]() -> bool {
    // A sub-block is a size byte and that many data bytes; size 0 ends the series and leaves `pos`
    // just behind it. A size that runs past the data shows up as a failed read in the next round.
    for (;;) {
      auto size = reader.read_u8(pos);
      if (!size) return false;
      ++pos;
      ++steps;
      if (*size == 0) return true;
      pos += *size;
    }
  };
  for (;;) {
    if (steps > kGifMaxSteps) return std::nullopt;
    auto intro = reader.read_u8(pos);
    if (!intro) return stop("structure_broken", codes::kTruncatedOrCorrupt);
    if (*intro == 0x21) {
      // Passes the extension introducer and its label; the rest of an extension is sub-blocks,
      // whatever its kind.
      pos += 2;
      steps += 2;
      if (!skip_sub_blocks()) return stop("trailer_not_found", codes::kTruncated);
    } else if (*intro == 0x2C) {
      // The image descriptor takes 10 bytes, with the flags in the last. A local colour table may
      // follow, sized like the global one, and then the LZW minimum code size.
      auto desc = reader.read_u8(pos + 9);
      if (!desc) return std::nullopt;
      pos += 10;
      if (*desc & 0x80) pos += 3ull << ((*desc & 7) + 1);
      auto code_size = reader.read_u8(pos);
      if (!code_size) return std::nullopt;
      if (*code_size < 1 || *code_size > 12) return stop("structure_broken", codes::kTruncatedOrCorrupt);
      ++pos;
      // Counted before the image data is skipped, so a file cut off inside its first image still
      // gets a truncated result.
      ++images;
      steps += 2;
      if (!skip_sub_blocks()) return stop("trailer_not_found", codes::kTruncated);
    } else if (*intro == 0x3B) {
      if (images == 0) return std::nullopt;
      return new_resolution(pos + 1, Confidence::Medium, FileKind::Gif, "block_walk_to_trailer");
    } else {
      return stop("structure_broken", codes::kTruncatedOrCorrupt);
    }
  }
}

// Takes the length from the size field after checking the header, and for uncompressed images
// compares it with the size the dimensions imply.
std::optional<Resolution> resolve_bmp(const SignatureRow&, BoundedReader& reader) {
  // 14 bytes of file header and the first 40 of the information header.
  auto h = reader.read_bytes(0, 54);
  if (!h) return std::nullopt;
  const uint32_t file_size = walk::le32(*h, 2);
  const uint32_t pixel_offset = walk::le32(*h, 10);
  const uint32_t dib = walk::le32(*h, 14);
  const uint32_t width = walk::le32(*h, 18);
  const auto height = static_cast<int32_t>(walk::le32(*h, 22));
  const uint16_t planes = walk::le16(*h, 26);
  const uint16_t bpp = walk::le16(*h, 28);
  const uint32_t compression = walk::le32(*h, 30);
  constexpr std::array kDib{40u, 52u, 56u, 64u, 108u, 124u};
  constexpr std::array kBpp{1, 4, 8, 16, 24, 32};
  // A negative height means rows stored from the top down. It is widened before negation because
  // the lowest 32-bit value has no positive counterpart in 32 bits.
  const uint64_t abs_height = height < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(height)) : static_cast<uint64_t>(height);
  // The last two tests require pixel data to start behind both headers and before the declared end
  // of the file.
  if (walk::le32(*h, 6) != 0 || std::find(kDib.begin(), kDib.end(), dib) == kDib.end() || width < 1 ||
      width > 65'536 || height == 0 || abs_height > 65'536 || planes != 1 ||
      std::find(kBpp.begin(), kBpp.end(), bpp) == kBpp.end() || compression > 6 || file_size <= pixel_offset ||
      14ull + dib > pixel_offset) {
    return std::nullopt;
  }
  Confidence confidence = Confidence::Medium;
  if (compression == 0) {
    // Rows are padded to a multiple of 4 bytes. Width 10 at 24 bits is 240 bits: (240 + 31) / 8 =
    // 33, / 4 = 8, x 4 = 32 bytes for 30 bytes of pixels.
    const uint64_t row = (static_cast<uint64_t>(width) * bpp + 31) / 8 / 4 * 4;
    const uint64_t expected = row * abs_height + pixel_offset;
    if (file_size < expected) return std::nullopt;
    // Two extra bytes after the pixels are also accepted as a match. A larger size is allowed but
    // stays at medium confidence, as do compressed images, whose size the dimensions do not give.
    if (file_size == expected || file_size == expected + 2) confidence = Confidence::High;
  }
  if (file_size > reader.limit()) return truncated_resolution(reader.limit(), FileKind::Bmp, "size_field_exceeds_available");
  Resolution r = new_resolution(file_size, confidence, FileKind::Bmp, "file_size_field");
  if (confidence == Confidence::High) add_evidence(r, "size_matches_pixel_data");
  return r;
}

// Steps over three length-prefixed sections, colour mode data, image resources and layer data, to
// the offset of the image data. With lengths 0, 100 and 50 in a PSD, p is 134 and the result 134 +
// 4 + 50 = 188.
std::optional<uint64_t> psd_image_data_at(BoundedReader& reader, bool psb) {
  auto l1 = reader.read_u32_be(26);
  if (!l1) return std::nullopt;
  auto l2 = reader.read_u32_be(30 + uint64_t{*l1});
  if (!l2) return std::nullopt;
  // Image resources that are not empty must begin with "8BIM", which catches a wrong first length.
  if (*l2 != 0 && !walk::reader_has(reader, 34 + uint64_t{*l1}, "8BIM")) return std::nullopt;
  const uint64_t p = 34 + uint64_t{*l1} + *l2;
  std::optional<uint64_t> l3;
  // The layer section's length takes 8 bytes in a PSB and 4 in a PSD. The 64-bit form is why the
  // final sum is checked for overflow.
  if (psb) {
    l3 = reader.read_u64_be(p);
  } else if (auto v = reader.read_u32_be(p)) {
    l3 = *v;
  }
  if (!l3) return std::nullopt;
  return checked_add(p + (psb ? 8 : 4), *l3);
}

std::optional<Resolution> resolve_psd(const SignatureRow&, BoundedReader& reader) {
  auto h = reader.read_bytes(0, 26);
  if (!h) return std::nullopt;
  const uint16_t version = walk::be16(*h, 4);
  const bool psb = version == 2;
  const uint16_t channels = walk::be16(*h, 12);
  const uint32_t height = walk::be32(*h, 14);
  const uint32_t width = walk::be32(*h, 18);
  const uint16_t depth = walk::be16(*h, 22);
  const uint16_t mode = walk::be16(*h, 24);
  const uint32_t max_side = psb ? 300'000 : 30'000;
  constexpr std::array kModes{0, 1, 2, 3, 4, 7, 8, 9};
  if ((version != 1 && version != 2) || std::any_of(h->begin() + 6, h->begin() + 12, [](uint8_t b) { return b != 0; }) ||
      channels < 1 || channels > 56 || height < 1 || height > max_side || width < 1 || width > max_side ||
      (depth != 1 && depth != 8 && depth != 16 && depth != 32) ||
      std::find(kModes.begin(), kModes.end(), mode) == kModes.end()) {
    return std::nullopt;
  }
  auto q = psd_image_data_at(reader, psb);
  if (!q) return std::nullopt;
  // The second test catches an offset so large that adding 2 wraps to a small number, which the
  // first would let through.
  if (*q + 2 > reader.limit() || *q + 2 < *q) {
    if (reader.is_aborted()) return std::nullopt;
    return truncated_resolution(reader.limit(), FileKind::Psd, "sections_beyond_available");
  }
  auto compression = reader.read_u16_be(*q);
  if (!compression) return std::nullopt;
  // The image data is stored channel by channel, so there is one row per channel and image line. A
  // row is rounded up to whole bytes: 10 pixels of depth 1 take 2.
  const uint64_t rows = uint64_t{channels} * height;
  const uint64_t row_bytes = (uint64_t{depth} * width + 7) / 8;
  std::optional<uint64_t> end;
  std::string_view tail;
  if (*compression == 0) {
    end = checked_add(*q + 2, rows * row_bytes);
    tail = "raw_image_data";
  } else if (*compression == 1) {
    if (rows > kPsdMaxRleRows) return std::nullopt;
    // Run-length data starts with a table holding the packed size of each row, 2 bytes per entry
    // in a PSD and 4 in a PSB. For 3 channels of 100 lines a PSD table takes 600 bytes, and the
    // packed rows follow it.
    const uint64_t entry = psb ? 4 : 2;
    bool over_long = false;
    uint64_t total = 0;
    if (!reader.sum_byte_counts(*q + 2, rows * entry, entry, row_bytes, over_long, total)) {
      if (reader.is_aborted()) return std::nullopt;
      return truncated_resolution(reader.limit(), FileKind::Psd, "rle_table_beyond_available");
    }
    if (over_long) return std::nullopt;
    end = checked_add(*q + 2 + rows * entry, total);
    tail = "rle_image_data";
  } else {
    // Here the header gives no length for the data, so the result runs to the limit and says that
    // the length is unknown.
    Resolution r = new_resolution(reader.limit(), Confidence::Low, FileKind::Psd, "zip_compressed_image_data");
    add_warning(r, codes::kLengthUnknown);
    return r;
  }
  // An end that overflowed is handled like one beyond the limit.
  if (!end || *end > reader.limit()) return truncated_resolution(reader.limit(), FileKind::Psd, "image_data_beyond_available");
  Resolution r = new_resolution(*end, Confidence::Medium, FileKind::Psd, "section_lengths_and_image_data");
  add_evidence(r, tail);
  return r;
}

// The file ends at the furthest end among its images, with the directory as the minimum.
std::optional<Resolution> resolve_ico(const SignatureRow&, BoundedReader& reader) {
  auto count = reader.read_u16_le(4);
  if (!count || *count < 1 || *count > kIcoMaxImages) return std::nullopt;
  // A 6-byte header and 16 bytes per entry: two images give 38, the lowest offset an image may
  // have.
  const uint64_t dir_end = 6 + uint64_t{*count} * 16;
  auto dir = reader.read_bytes(6, uint64_t{*count} * 16);
  if (!dir) return std::nullopt;
  uint64_t extent = dir_end;
  constexpr std::array kBpp{0, 1, 4, 8, 16, 24, 32};
  static constexpr uint8_t kPngSig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  for (uint16_t i = 0; i < *count; ++i) {
    const size_t e = size_t{i} * 16;
    const uint8_t reserved = (*dir)[e + 3];
    const uint16_t planes = walk::le16(*dir, e + 4);
    const uint16_t bpp = walk::le16(*dir, e + 6);
    const uint32_t size = walk::le32(*dir, e + 8);
    const uint32_t offset = walk::le32(*dir, e + 12);
    if ((reserved != 0 && reserved != 255) || planes > 1 || std::find(kBpp.begin(), kBpp.end(), bpp) == kBpp.end() ||
        size < 40 || size > 16'777'216 || offset < dir_end) {
      return std::nullopt;
    }
    auto head = reader.read_bytes(offset, 8);
    if (!head) {
      if (reader.is_aborted()) return std::nullopt;
      return truncated_resolution(reader.limit(), FileKind::Ico, "image_beyond_available");
    }
    // An image is either a PNG, known by its signature, or a bitmap without a file header, which
    // starts with its information header size of 40.
    if (!std::equal(head->begin(), head->end(), kPngSig) && walk::le32(*head, 0) != 40) return std::nullopt;
    // A maximum, because entries need not be in file order. Images of 1000 bytes at 38 and 500 at
    // 1038 give 1538.
    extent = std::max(extent, uint64_t{offset} + size);
  }
  if (extent > reader.limit()) return truncated_resolution(reader.limit(), FileKind::Ico, "image_beyond_available");
  return new_resolution(extent, Confidence::Medium, FileKind::Ico, "directory_max_extent");
}

}  // namespace vl::carving
