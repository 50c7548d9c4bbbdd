#include "formats/validate/image.h"

#include <algorithm>

#include <fmt/format.h>

#include "domain/byte_match.h"
#include "domain/bytes.h"
#include "formats/validate/report.h"
#include "formats/validate/tiff_strips.h"
#include "storage/inflate.h"

namespace vl::formats {


namespace {

constexpr std::string_view kTiff = "tiff-ifd";
constexpr std::string_view kRaf = "raf-header";
constexpr std::string_view kPsd = "psd-sections";
constexpr std::string_view kIco = "ico-directory";
// The bytes an icon image's header takes: a bitmap information header, or a PNG's signature
// and IHDR chunk.
constexpr uint64_t kIcoBitmapHeader = 40;
constexpr uint64_t kIcoPngHeader = 33;

// A view of the file together with its byte order, so the TIFF code is written once for both.
// Callers establish the range, with fits or a size test, before they read.
struct Order {
  Bytes b;
  bool little;
  uint16_t u16(uint64_t at) const { return little ? le16(b, at) : be16(b, at); }
  uint32_t u32(uint64_t at) const { return little ? le32(b, at) : be32(b, at); }
  // The first test keeps the unsigned subtraction in the second from wrapping when at lies past
  // the end.
  bool fits(uint64_t at, uint64_t len) const { return at <= b.size() && b.size() - at >= len; }
};

// Bytes per value of a TIFF field type. The 0 for an unknown type makes validate_tiff skip the
// entry, since its extent can't be computed.
uint64_t field_size(uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    case 5: case 10: case 12: case 16: case 17: case 18: return 8;
    default: return 0;
  }
}

// The values of a pointer entry (SubIFDs, Exif): LONG or IFD, at most 64 of them.
std::vector<uint64_t> pointer_values(const Order& o, size_t entry) {
  const uint16_t type = o.u16(entry + 2);
  if (type != 4 && type != 13 && type != 3) return {};
  const uint64_t size = type == 3 ? 2 : 4;
  const uint64_t count = std::min<uint64_t>(o.u32(entry + 4), kMaxTiffPointers);
  // Values that take 4 bytes or less sit in the entry itself; otherwise the same field holds their
  // offset. Two SHORTs (4 bytes) are inline, two LONGs (8 bytes) are elsewhere.
  const uint64_t at = count * size <= 4 ? entry + 8 : o.u32(entry + 8);
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t p = at + i * size;
    // Pointers read before the end of the file are kept, unlike in read_tiff_values, which gives
    // all values or none.
    if (!o.fits(p, size)) break;
    out.push_back(size == 2 ? o.u16(p) : o.u32(p));
  }
  return out;
}

// Whether the image-resources section is filled exactly by its blocks: a signature ("8BIM",
// or one of the others writers use), a 16-bit id, a Pascal name padded to an even length, a
// 32-bit data size and the data padded to an even length. Nothing when cancelled.
std::optional<bool> psd_resource_blocks_fill(Bytes section, const CancelFlag& cancel) {
  static constexpr std::string_view kSignatures[] = {"8BIM", "8B64", "MeSa", "PHUT", "AgHg", "DCSR"};
  uint64_t pos = 0, blocks = 0;
  while (pos < section.size()) {
    if (++blocks % 256 == 0 && cancel.is_cancelled()) return std::nullopt;
    if (section.size() - pos < 7) return false;
    if (std::none_of(std::begin(kSignatures), std::end(kSignatures),
                     [&](std::string_view sig) { return bytes_equal(section, pos, sig); })) {
      return false;
    }
    const uint64_t name = (uint64_t{section[pos + 6]} + 2) & ~uint64_t{1};  // the length byte included
    const uint64_t size_at = pos + 6 + name;
    if (size_at > section.size() || section.size() - size_at < 4) return false;
    const uint64_t size = be32(section, size_at);
    const uint64_t end = sat_add(size_at + 4, sat_add(size, 1) & ~uint64_t{1});
    if (end > section.size()) return false;
    pos = end;
  }
  return true;
}

// The bytes that PackBits codes unpack to, counting no further than past limit (a count of
// limit + 1 means more than limit); codes cut off by the end of the input count as too few.
uint64_t packbits_length(Bytes codes, uint64_t limit) {
  uint64_t out = 0, pos = 0;
  while (pos < codes.size() && out <= limit) {
    const auto header = static_cast<int8_t>(codes[pos++]);
    if (header >= 0) {  // header + 1 bytes taken as they are
      const uint64_t literal = static_cast<uint64_t>(header) + 1;
      if (codes.size() - pos < literal) return 0;
      out += literal;
      pos += literal;
    } else if (header != -128) {  // the next byte 1 - header times
      if (pos >= codes.size()) return 0;
      out += static_cast<uint64_t>(1 - header);
      pos += 1;
    }
  }
  return std::min(out, limit + 1);
}

// A run-length channel of `rows` rows: its table of row lengths at b[table, table + rows *
// entry), which the caller has found inside b, and each row's PackBits codes after it. Gives
// the end the lengths add up to, and how many of the rows that b holds whole do not unpack to
// exactly row_bytes. Nothing when cancelled.
struct RleRows {
  uint64_t end = 0;
  uint64_t bad = 0;
};
std::optional<RleRows> rle_rows(Bytes b, uint64_t table, uint64_t rows, uint64_t entry, uint64_t row_bytes,
                                const CancelFlag& cancel) {
  RleRows out{sat_add(table, sat_mul(rows, entry)), 0};
  for (uint64_t i = 0; i < rows; ++i) {
    if (i >= 255 && (i - 255) % 256 == 0 && !check_cancelled(cancel)) return std::nullopt;
    const uint64_t at = table + i * entry;
    const uint64_t length = entry == 4 ? be32(b, at) : be16(b, at);
    if (out.end <= b.size() && length <= b.size() - out.end &&
        packbits_length(b.subspan(out.end, length), row_bytes) != row_bytes) {
      ++out.bad;
    }
    out.end = sat_add(out.end, length);
  }
  return out;
}

// Whether the layer information of a layer-and-mask section (b[at, end)) holds together: its
// layer records (bounds, channels, blend signature, extra data) and after them each channel's
// image data, of the length its record gives; the raw, run-length and zlib data of the colour
// and transparency channels must also make exactly the layer's rows (masks, sized by their own
// records, are only stepped over). Nothing when cancelled.
std::optional<bool> psd_layers_hold(Bytes b, uint64_t at, uint64_t end, bool big, uint64_t depth,
                                    const CancelFlag& cancel) {
  const uint64_t wide = big ? 8 : 4;  // lengths in a PSB are 64-bit
  auto length_at = [&](uint64_t p) { return big ? be64(b, p) : uint64_t{be32(b, p)}; };
  if (end - at < wide) return true;  // no layer information
  const uint64_t info = length_at(at);
  const uint64_t info_start = at + wide;
  if (info == 0) return true;
  if (info > end - info_start || info < 2) return false;
  const uint64_t info_end = info_start + info;
  const auto count = static_cast<int16_t>(be16(b, info_start));
  const uint64_t layers = static_cast<uint64_t>(count < 0 ? -int32_t{count} : count);
  struct Channel {
    int16_t id;
    uint64_t length;
  };
  struct Layer {
    uint64_t rows, width;
    std::vector<Channel> channels;
  };
  std::vector<Layer> records;
  uint64_t pos = info_start + 2;
  for (uint64_t i = 0; i < layers; ++i) {
    if (i % 64 == 63 && cancel.is_cancelled()) return std::nullopt;
    if (info_end - pos < 18) return false;
    const auto top = static_cast<int32_t>(be32(b, pos)), left = static_cast<int32_t>(be32(b, pos + 4));
    const auto bottom = static_cast<int32_t>(be32(b, pos + 8)), right = static_cast<int32_t>(be32(b, pos + 12));
    if (bottom < top || right < left) return false;
    const uint64_t channels = be16(b, pos + 16);
    pos += 18;
    if (channels > 56 || (info_end - pos) / (2 + wide) < channels) return false;
    Layer layer{static_cast<uint64_t>(int64_t{bottom} - top), static_cast<uint64_t>(int64_t{right} - left), {}};
    for (uint64_t c = 0; c < channels; ++c, pos += 2 + wide)
      layer.channels.push_back({static_cast<int16_t>(be16(b, pos)), length_at(pos + 2)});
    if (info_end - pos < 16 || !(bytes_equal(b, pos, "8BIM") || bytes_equal(b, pos, "8B64"))) return false;
    const uint64_t extra = be32(b, pos + 12);
    pos += 16;
    if (extra > info_end - pos) return false;
    pos += extra;
    records.push_back(std::move(layer));
  }
  for (const Layer& layer : records) {
    const uint64_t row = sat_add(sat_mul(layer.width, depth), 7) / 8;
    for (const Channel& c : layer.channels) {
      if (cancel.is_cancelled()) return std::nullopt;
      if (c.length < 2 || c.length > info_end - pos) return false;
      const uint64_t data = pos + 2, data_end = pos + c.length;
      const uint16_t compression = be16(b, pos);
      pos = data_end;
      if (c.id < -1 || layer.rows == 0 || layer.width == 0) continue;  // a mask, or an empty layer
      if (compression == 0) {
        if (data_end - data != sat_mul(layer.rows, row)) return false;
      } else if (compression == 1) {
        const uint64_t entry = big ? 4 : 2;
        if ((data_end - data) / entry < layer.rows) return false;
        const auto rle = rle_rows(b.first(data_end), data, layer.rows, entry, row, cancel);
        if (!rle) return std::nullopt;
        if (rle->end != data_end || rle->bad > 0) return false;
      } else if (compression == 2 || compression == 3) {  // a zlib stream, with or without prediction
        const uint64_t want = sat_mul(layer.rows, row);
        if (want > kMaxDecodedPixels * 16) continue;  // larger than any layer decoded here
        auto out = storage::inflate_tolerant(b.subspan(data, data_end - data), true, want, false, cancel);
        if (!out) return std::nullopt;
        if (!out->finished || out->limit_hit || out->produced != want) return false;
      }
    }
  }
  return true;
}

}  // namespace

std::optional<std::vector<uint64_t>> read_tiff_values(Bytes b, bool little, size_t entry) {
  const Order o{b, little};
  if (!o.fits(entry, 12)) return std::nullopt;
  const uint16_t type = o.u16(entry + 2);
  if (type != 3 && type != 4) return std::nullopt;
  const uint64_t size = type == 3 ? 2 : 4;
  const uint64_t count = o.u32(entry + 4);
  const uint64_t total = sat_mul(count, size);
  const uint64_t at = total <= 4 ? entry + 8 : o.u32(entry + 8);
  // This must come before the reserve: it bounds count by the file's size, so a huge declared
  // count allocates nothing. A count of 0 passes and gives an empty vector.
  if (!o.fits(at, total)) return std::nullopt;
  std::vector<uint64_t> out;
  out.reserve(count);
  for (uint64_t i = 0; i < count; ++i) out.push_back(size == 2 ? o.u16(at + i * 2) : o.u32(at + i * 4));
  return out;
}

ValidationReport validate_tiff(Bytes b, FileKind kind, const CancelFlag& cancel) {
  const uint64_t n = b.size();
  if (n < 4 || !((b[0] == 'I' && b[1] == 'I') || (b[0] == 'M' && b[1] == 'M'))) {
    return invalid_report(kTiff, "tiff.bad_signature");
  }
  const Order o{b, b[0] == 'I'};
  const uint16_t magic = o.u16(2);
  if (magic != 42 && magic != 85 && magic != 0x4F52 && magic != 0x5352) return invalid_report(kTiff, "tiff.bad_signature");
  bool suits = magic == 42;
  if (kind == FileKind::Cr2) suits = magic == 42 && n >= 10 && bytes_equal(b, 8, "CR");
  if (kind == FileKind::Orf) suits = magic == 0x4F52 || magic == 0x5352;
  if (kind == FileKind::Rw2) suits = magic == 85;
  if (!suits) return invalid_report(kTiff, "tiff.subtype_signature_mismatch");
  if (n < 8) return invalid_report(kTiff, "tiff.truncated_header");

  std::vector<uint64_t> stack{o.u32(4)};
  std::vector<uint64_t> visited;
  uint64_t walked = 8, taken = 0, with_data = 0;
  bool damaged = false, dng = false;
  while (!stack.empty()) {
    const uint64_t ifd = stack.back();
    stack.pop_back();
    if (++taken % 256 == 0 && cancel.is_cancelled()) return cancelled_report(kTiff);
    if (visited.size() >= kMaxTiffIfds || std::find(visited.begin(), visited.end(), ifd) != visited.end()) continue;
    visited.push_back(ifd);
    const bool first = visited.size() == 1;
    if (!o.fits(ifd, 2)) {
      if (first) return invalid_report(kTiff, "tiff.ifd0_out_of_range");
      damaged = true;
      continue;
    }
    const uint64_t count = o.u16(ifd);
    const uint64_t ifd_end = ifd + 2 + 12 * count + 4;
    if (count == 0 || count > kMaxTiffEntries || ifd_end > n) {
      if (first) return invalid_report(kTiff, "tiff.bad_ifd0");
      damaged = true;
      continue;
    }
    walked = std::max(walked, ifd_end);
    std::optional<size_t> offsets_entry, counts_entry;
    for (uint64_t i = 0; i < count; ++i) {
      const size_t e = static_cast<size_t>(ifd + 2 + 12 * i);
      const uint16_t tag = o.u16(e);
      const uint64_t size = field_size(o.u16(e + 2));
      if (size == 0) continue;
      const uint64_t total = sat_mul(o.u32(e + 4), size);
      if (total > 4) walked = std::max(walked, sat_add(o.u32(e + 8), total));
      if (tag == 273 || tag == 324) offsets_entry = e;
      if (tag == 279 || tag == 325) counts_entry = e;
      if (tag == 330 || tag == 34665) {
        for (uint64_t p : pointer_values(o, e))
          if (p > 7) stack.push_back(p);
      }
      if (tag == 50706) dng = true;
    }
    const auto offsets = offsets_entry ? read_tiff_values(b, o.little, *offsets_entry) : std::nullopt;
    const auto sizes = counts_entry ? read_tiff_values(b, o.little, *counts_entry) : std::nullopt;
    if (offsets && !offsets->empty()) {
      ++with_data;
      for (size_t i = 0; i < offsets->size(); ++i) {
        const uint64_t len = sizes && i < sizes->size() ? (*sizes)[i] : 0;
        walked = std::max(walked, sat_add((*offsets)[i], len));
      }
    }
    const uint64_t next = o.u32(ifd + 2 + 12 * count);
    if (next < n && next > 7) {
      stack.push_back(next);
    } else if (next >= n) {
      // A next directory named beyond the end was cut off with its page: the walk needs at
      // least its entry count.
      walked = std::max(walked, sat_add(next, 2));
    }
  }
  if (with_data == 0) return invalid_report(kTiff, "tiff.no_image_data");
  if (kind == FileKind::Dng && !dng) return invalid_report(kTiff, "dng.version_tag_missing");
  std::vector<std::string> issues{fmt::format("{} IFD(s)", visited.size())};
  // A sound walk of a plain TIFF: its strips must also decode (raw photo kinds carry codecs of
  // their own makers, which libtiff does not know).
  if (kind == FileKind::Tiff && !damaged && walked <= n) {
    if (const auto strips = decode_tiff_strips(b, cancel); strips && strips->damaged > 0) {
      issues.push_back(fmt::format("tiff.strip_data_damaged: {}/{}", strips->damaged, strips->strips));
      damaged = true;
    }
    if (cancel.is_cancelled()) return cancelled_report(kTiff);
  }
  return finish_walk_report(kTiff, n, walked, damaged, std::move(issues));
}

ValidationReport validate_raf(Bytes b) {
  // 108 bytes hold the last of the three offset and length pairs, which starts at 100.
  if (b.size() < 108 || !bytes_equal(b, 0, "FUJIFILMCCD-RAW ")) return invalid_report(kRaf, "raf.bad_signature");
  uint64_t walked = 108;
  for (size_t at : {84u, 92u, 100u}) {
    const uint64_t offset = be32(b, at), length = be32(b, at + 4);
    if (offset != 0 && length != 0) walked = std::max(walked, offset + length);
  }
  const uint64_t preview = be32(b, 84);
  // A zero offset names no preview, as in a file that carries none.
  if (preview != 0 && preview + 2 <= b.size() && !(b[preview] == 0xFF && b[preview + 1] == 0xD8)) {
    return invalid_report(kRaf, "raf.preview_not_jpeg");
  }
  return finish_walk_report(kRaf, b.size(), walked, false, {});
}

ValidationReport validate_psd(Bytes b, const CancelFlag& cancel) {
  const uint64_t n = b.size();
  if (n < 26 || !bytes_equal(b, 0, "8BPS")) return invalid_report(kPsd, "psd.bad_signature");
  const uint16_t version = be16(b, 4);
  if (version != 1 && version != 2) return invalid_report(kPsd, "psd.bad_version");
  const uint64_t channels = be16(b, 12), height = be32(b, 14), width = be32(b, 18), depth = be16(b, 22);
  if (channels < 1 || channels > 56 || height == 0 || width == 0 || (depth != 1 && depth != 8 && depth != 16 && depth != 32)) {
    return invalid_report(kPsd, "psd.bad_header_fields");
  }
  const auto truncated = [] {
    return new_validation_report(IntegrityStatus::PartiallyValid, kPsd, {"structure_only", "psd.truncated_sections"});
  };
  if (n <= 29) return truncated();
  // Colour-mode data, image resources, then layers and masks; each led by its length.
  uint64_t pos = 26, resources = 0, resources_end = 0, layers = 0, layers_end = 0;
  for (int section = 0; section < 3; ++section) {
    const uint64_t width_of_length = section == 2 && version == 2 ? 8 : 4;
    if (pos + width_of_length > n) return truncated();
    const uint64_t length = width_of_length == 8 ? be64(b, pos) : be32(b, pos);
    const auto next = checked_add(pos + width_of_length, length);
    if (!next) return truncated();
    if (section == 1) resources = pos + 4, resources_end = *next;
    if (section == 2) layers = pos + width_of_length, layers_end = *next;
    pos = *next;
  }
  std::vector<std::string> damage;
  if (resources_end <= n) {
    auto blocks = psd_resource_blocks_fill(b.subspan(resources, resources_end - resources), cancel);
    if (!blocks) return cancelled_report(kPsd);
    if (!*blocks) damage.emplace_back("psd.image_resources_damaged");
  }
  if (layers_end <= n) {
    auto held = psd_layers_hold(b, layers, layers_end, version == 2, depth, cancel);
    if (!held) return cancelled_report(kPsd);
    if (!*held) damage.emplace_back("psd.layer_data_damaged");
  }
  const uint64_t data = pos;
  if (data > n || n - data < 2) return finish_walk_report(kPsd, n, sat_add(data, 2), false, {});
  const uint16_t compression = be16(b, data);
  uint64_t walked = 0;
  if (compression == 0) {
    const uint64_t row = sat_add(sat_mul(width, depth), 7) / 8;
    walked = sat_add(data + 2, sat_mul(sat_mul(channels, height), row));
  } else if (compression == 1) {
    const uint64_t rows = channels * height;
    const uint64_t entry = version == 2 ? 4 : 2;
    const uint64_t table = data + 2;
    const uint64_t table_end = sat_add(table, sat_mul(rows, entry));
    walked = table_end;
    if (table_end <= n) {
      const auto rle = rle_rows(b, table, rows, entry, sat_add(sat_mul(width, depth), 7) / 8, cancel);
      if (!rle) return cancelled_report(kPsd);
      walked = rle->end;
      // Each row's PackBits codes, where the file holds them all, must unpack to exactly one row.
      if (walked <= n && rle->bad > 0) damage.push_back(fmt::format("psd.rle_rows_damaged: {}/{}", rle->bad, rows));
    }
  } else {
    return report_with_issue(kPsd, "psd.zip_compressed_image_data_not_checked");
  }
  const bool damaged = !damage.empty();
  damage.insert(damage.begin(), fmt::format("{}x{} {}ch {}bit", width, height, channels, depth));
  return finish_walk_report(kPsd, n, walked, damaged, std::move(damage));
}

ValidationReport validate_ico(Bytes b) {
  const uint64_t n = b.size();
  if (n < 4 || !(b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] == 0)) return invalid_report(kIco, "ico.bad_signature");
  if (n < 6 || le16(b, 4) < 1 || le16(b, 4) > 256) return invalid_report(kIco, "ico.bad_count");
  const uint64_t count = le16(b, 4);
  bool damaged = false;
  uint64_t walked = 6 + 16 * count;
  std::vector<std::string> issues{fmt::format("{} image(s)", count)};
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t e = 6 + 16 * i;
    if (e + 16 > n) return invalid_report(kIco, "ico.truncated_directory");
    const uint64_t size = le32(b, e + 8), offset = le32(b, e + 12);
    if (offset + 8 <= n) {
      static constexpr uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
      const bool png = std::equal(std::begin(kPng), std::end(kPng), b.begin() + static_cast<ptrdiff_t>(offset));
      if (!png && le32(b, offset) != kIcoBitmapHeader) return invalid_report(kIco, "ico.bad_image_header");
      // The entry must describe the image it names: its size holds at least the image's header
      // (a PNG's signature and IHDR chunk, or the bitmap information header), and its width and
      // height (0 standing for 256, or for more in a PNG) are the image's own. Readers size the
      // image from the entry; one that disagrees has lost the image's bytes or its description.
      const uint64_t header = png ? kIcoPngHeader : kIcoBitmapHeader;
      const uint64_t width = b[e] == 0 ? 256 : b[e], height = b[e + 1] == 0 ? 256 : b[e + 1];
      bool agrees = size >= header;
      if (agrees && offset + header <= n) {
        const uint64_t own_width = png ? be32(b, offset + 16) : le32(b, offset + 4);
        const uint64_t own_height = png ? be32(b, offset + 20) : le32(b, offset + 8) / 2;
        const auto same = [&](uint64_t listed, uint64_t own) {
          return own == listed || (png && listed == 256 && own > 256);
        };
        agrees = same(width, own_width) && same(height, own_height);
      }
      if (!agrees) {
        issues.push_back(fmt::format("ico.directory_entry_mismatch: {}", i));
        damaged = true;
      }
    }
    walked = std::max(walked, offset + size);
  }
  return finish_walk_report(kIco, n, walked, damaged, std::move(issues));
}

}  // namespace vl::formats
