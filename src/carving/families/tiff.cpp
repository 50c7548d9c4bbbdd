// TIFF-structured files (TIFF and the raw photo formats built on it): the furthest byte any
// reachable directory, value, strip, tile or preview uses; and RAF by its section table.
#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "carving/families/families.h"
#include "carving/families/walk_helpers.h"
#include "carving/families/walkers.h"

namespace vl::carving {

namespace {

// Finds the end of a file that has no total length by taking the furthest byte its offsets reach.
// For TIFF, a stack of directory offsets starts with the one in the header and grows with
// sub-directories and next links, while every directory visited adds its own bytes, its
// out-of-line values and its image data to a running extent. The make and DNG tags met on the way
// then refine the file kind. RAF needs no walk: its fixed header lists the sections. The limits
// below bound the work that damaged counts or looping offsets could cause.
inline constexpr size_t kTiffMaxIfds = 64;
inline constexpr uint16_t kTiffMaxEntries = 1000;
inline constexpr uint64_t kTiffMaxValues = 1'048'576;
inline constexpr size_t kTiffMaxSubIfds = 64;
inline constexpr size_t kTiffMakeBytes = 32;

// Unit sizes of field types 1..18 (0 = invalid type).
constexpr std::array<uint8_t, 19> kTypeSize = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};

// Types past the table count as invalid, like the zero entries in it. Callers use 0 to mean that
// the entry cannot be measured.
uint8_t type_size(uint16_t type) { return type < kTypeSize.size() ? kTypeSize[type] : 0; }

}  // namespace

uint32_t u32_at(std::span<const uint8_t> bytes, size_t pos, bool le) {
  return le ? walk::le32(bytes, pos) : walk::be32(bytes, pos);
}
uint32_t be_u32_at(std::span<const uint8_t> bytes, size_t pos) { return walk::be32(bytes, pos); }

// Returns a field's integers widened to 64 bits. Only the integer types 3, 4, 13 and 16 are taken;
// another type, too large a count or a failed read gives nothing, which callers treat as if the
// tag were absent.
std::optional<std::vector<uint64_t>> read_tiff_values(BoundedReader& reader, bool le, uint16_t type, uint32_t count,
                                                      uint64_t value_field) {
  if ((type != 3 && type != 4 && type != 13 && type != 16) || count > kTiffMaxValues) return std::nullopt;
  const uint64_t unit = type_size(type);
  uint64_t at = value_field;
  // Values of up to 4 bytes stand in the entry itself, and longer ones at the offset stored there.
  // Two 2-byte values are inline, while two 4-byte values need 8 bytes and are read elsewhere.
  if (unit * count > 4) {
    auto off = le ? reader.read_u32_le(value_field) : reader.read_u32_be(value_field);
    if (!off) return std::nullopt;
    at = *off;
  }
  auto bytes = reader.read_bytes(at, unit * count);
  if (!bytes) return std::nullopt;
  std::vector<uint64_t> out(count);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t p = static_cast<size_t>(i * unit);
    if (unit == 2) out[i] = le ? walk::le16(*bytes, p) : walk::be16(*bytes, p);
    else if (unit == 4) out[i] = u32_at(*bytes, p, le);
    else out[i] = le ? walk::le64(*bytes, p) : walk::be64(*bytes, p);
  }
  return out;
}

// Walks the directories depth first. A fault in the first directory rejects the file, since
// nothing else supports the signature yet; a fault in a later one only skips that directory, and
// sets beyond if its data lies past the limit.
std::optional<Resolution> resolve_tiff(const SignatureRow&, BoundedReader& reader) {
  auto head = reader.read_bytes(0, 16);
  if (!head) return std::nullopt;
  const bool le = (*head)[0] == 'I' && (*head)[1] == 'I';
  const bool be = (*head)[0] == 'M' && (*head)[1] == 'M';
  if (!le && !be) return std::nullopt;
  const uint16_t magic = le ? walk::le16(*head, 2) : walk::be16(*head, 2);
  FileKind kind;
  // A CR2 file is an ordinary little-endian TIFF with "CR" and the version byte 2 straight after
  // the 8-byte header.
  if (magic == 42) kind = le && (*head)[8] == 'C' && (*head)[9] == 'R' && (*head)[10] == 2 ? FileKind::Cr2 : FileKind::Tiff;
  else if (magic == 0x55 && le) kind = FileKind::Rw2;
  else if (magic == 0x4F52 || magic == 0x5352) kind = FileKind::Orf;
  else return std::nullopt;
  const uint32_t first = u32_at(*head, 4, le);
  // Offsets below 8 would point into the header itself. The same lower bound is used for the
  // offsets checked further down.
  if (first <= 7) return std::nullopt;

  auto u16 = [&](uint64_t p) { return le ? reader.read_u16_le(p) : reader.read_u16_be(p); };
  const uint64_t limit = reader.limit();
  std::vector<uint64_t> stack{first};
  std::vector<uint64_t> visited;
  uint64_t extent = 0;
  uint64_t ifds = 0;
  bool beyond = false, size_unknown = false, has_image_data = false, dng = false;
  std::string make;
  // An end that overflowed or passes the limit sets beyond, which outranks the other outcomes at
  // the end.
  auto contribute = [&](std::optional<uint64_t> end) {
    if (!end || *end > limit) {
      beyond = true;
      extent = std::max(extent, limit);
    } else {
      extent = std::max(extent, *end);
    }
  };
  // Pairs each offset with its byte count. Offsets 8 and 1000 with counts 992 and 500 end at 1000
  // and 1500. A missing or zero count leaves the end of that piece unknown, so only its start is
  // counted.
  auto data_extent = [&](const std::optional<std::vector<uint64_t>>& offs, const std::optional<std::vector<uint64_t>>& counts) {
    if (!offs) return;
    has_image_data = true;
    for (size_t i = 0; i < offs->size(); ++i) {
      if (counts && i < counts->size() && (*counts)[i] != 0) {
        contribute(walk::checked_add((*offs)[i], (*counts)[i]));
      } else {
        size_unknown = true;
        contribute((*offs)[i]);
      }
    }
  };
  while (!stack.empty()) {
    const uint64_t off = stack.back();
    stack.pop_back();
    // Directories can link back to one already seen, so without this check a loop would use up the
    // directory allowance.
    if (std::find(visited.begin(), visited.end(), off) != visited.end()) continue;
    if (visited.size() >= kTiffMaxIfds) continue;
    const bool is_first = visited.empty();
    visited.push_back(off);
    auto count = u16(off);
    if (!count) {
      if (is_first) return std::nullopt;
      if (off >= limit) beyond = true;
      continue;
    }
    if (*count == 0 || *count > kTiffMaxEntries) {
      if (is_first) return std::nullopt;
      continue;
    }
    // A directory is a 2-byte count, 12 bytes for each entry and a 4-byte link to the next: 10
    // entries take 126 bytes.
    const uint64_t size = uint64_t{*count} * 12 + 6;
    auto ifd = reader.read_bytes(off, size);
    if (!ifd) {
      if (is_first) return std::nullopt;
      beyond = true;
      continue;
    }
    // Counts entries with an invalid type and tags out of ascending order, to tell a real
    // directory from arbitrary bytes before any of its offsets is used.
    uint32_t invalid = 0, descending = 0;
    for (uint16_t i = 0; i < *count; ++i) {
      const size_t e = 2 + size_t{i} * 12;
      const uint16_t tag = le ? walk::le16(*ifd, e) : walk::be16(*ifd, e);
      if (type_size(le ? walk::le16(*ifd, e + 2) : walk::be16(*ifd, e + 2)) == 0) ++invalid;
      if (i > 0 && tag < (le ? walk::le16(*ifd, e - 12) : walk::be16(*ifd, e - 12))) ++descending;
    }
    // More than a quarter of invalid types fails: of 10 entries, 2 are allowed and 3 are not.
    if (invalid * 4 > *count) {
      if (is_first) return std::nullopt;
      continue;
    }
    // Tags should ascend, but two slips are tolerated.
    if (is_first && descending > 2) return std::nullopt;
    ++ifds;
    contribute(off + size);
    std::optional<std::vector<uint64_t>> strips, strip_counts, tiles, tile_counts, preview, preview_len, sr2, sr2_len;
    for (uint16_t i = 0; i < *count; ++i) {
      const size_t e = 2 + size_t{i} * 12;
      const uint16_t tag = le ? walk::le16(*ifd, e) : walk::be16(*ifd, e);
      const uint16_t type = le ? walk::le16(*ifd, e + 2) : walk::be16(*ifd, e + 2);
      const uint32_t n = u32_at(*ifd, e + 4, le);
      const uint32_t value = u32_at(*ifd, e + 8, le);
      const uint64_t unit = type_size(type);
      if (unit == 0) continue;
      const uint64_t bytes = unit * n;
      // This runs before the tag is looked at, so out-of-line data of tags the switch ignores
      // still counts towards the extent.
      if (bytes > 4 && value > 7) contribute(walk::checked_add(value, bytes));
      const uint64_t field = off + e + 8;
      switch (tag) {
        case 271:
          if (type == 2) {
            const uint64_t take = std::min<uint64_t>(n, kTiffMakeBytes);
            // A make of up to 4 characters is stored in the entry itself, so it is read from the
            // field and not from an offset.
            auto text = reader.read_bytes(bytes > 4 ? value : field, take);
            if (text) make.assign(text->begin(), text->end());
          }
          break;
        case 273: strips = read_tiff_values(reader, le, type, n, field); break;
        case 279: strip_counts = read_tiff_values(reader, le, type, n, field); break;
        case 324: tiles = read_tiff_values(reader, le, type, n, field); break;
        case 325: tile_counts = read_tiff_values(reader, le, type, n, field); break;
        case 513: preview = read_tiff_values(reader, le, type, n, field); break;
        case 514: preview_len = read_tiff_values(reader, le, type, n, field); break;
        case 0x7200: sr2 = read_tiff_values(reader, le, type, n, field); break;
        case 0x7201: sr2_len = read_tiff_values(reader, le, type, n, field); break;
        case 50706: dng = true; break;
        // These tags hold offsets of further directories, such as sub-images, Exif and GPS data.
        // They are queued here and checked like any other directory when popped.
        case 330:
        case 34665:
        case 34853:
        case 40965:
        case 50740:
          if ((type == 4 || type == 13) && n <= kTiffMaxSubIfds) {
            if (auto subs = read_tiff_values(reader, le, type, n, field)) {
              for (uint64_t v : *subs) {
                if (v > 7 && v < limit) stack.push_back(v);
              }
            }
          }
          break;
        default: break;
      }
    }
    const uint32_t next = u32_at(*ifd, static_cast<size_t>(size - 4), le);
    // Zero ends the chain. A link at or past the limit shows that the file had more data than is
    // available.
    if (next > 7 && next < limit) stack.push_back(next);
    else if (next >= limit) beyond = true;
    // Offsets and counts are separate tags, so they can be matched only after all the entries have
    // been read.
    data_extent(strips, strip_counts);
    data_extent(tiles, tile_counts);
    // These tags describe one block by one offset and one length, so only the first values are
    // used. Such a block extends the file but does not count as image data.
    auto pair = [&](const auto& o, const auto& l) {
      if (o && l && !o->empty() && !l->empty() && (*o)[0] > 7 && (*l)[0] != 0) contribute(walk::checked_add((*o)[0], (*l)[0]));
    };
    pair(preview, preview_len);
    pair(sr2, sr2_len);
  }
  // Directories without strips or tiles are not accepted as an image file, however well formed
  // they are.
  if (reader.is_aborted() || !has_image_data) return std::nullopt;
  // Kinds already settled by the header stay as they are. The DNG tag is tested before the make,
  // so a DNG from a NIKON camera is still Dng.
  if (kind == FileKind::Tiff) {
    std::string upper = make;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (dng) kind = FileKind::Dng;
    else if (upper.starts_with("NIKON")) kind = FileKind::Nef;
    else if (upper.starts_with("SONY")) kind = FileKind::Arw;
  }
  Resolution r;
  // The computed extent is trusted only when everything lay within the limit and each strip or
  // tile had a size. Otherwise the limit itself is the answer.
  if (beyond) {
    r = truncated_resolution(limit, kind, "ifd_data_beyond_available");
  } else if (size_unknown) {
    r = new_resolution(limit, Confidence::Low, kind, "strip_size_unknown");
    add_warning(r, codes::kLengthUnknown);
  } else {
    r = new_resolution(extent, Confidence::Medium, kind, "ifd_walk_max_extent");
    add_evidence(r, "no_internal_checksum_in_format");
  }
  add_evidence(r, walk::counter("ifds:", ifds));
  return r;
}

// Takes the furthest end among the embedded JPEG and two optional sections, all given as
// big-endian offset and length pairs in the 108-byte header.
std::optional<Resolution> resolve_raf(const SignatureRow&, BoundedReader& reader) {
  auto h = reader.read_bytes(0, 108);
  if (!h) return std::nullopt;
  // The four bytes after the 16-byte signature must be digits, a cheap check on the header before
  // its offsets are used.
  for (size_t i = 16; i < 20; ++i) {
    if ((*h)[i] < '0' || (*h)[i] > '9') return std::nullopt;
  }
  const uint32_t jpeg_off = walk::be32(*h, 84);
  const uint32_t jpeg_len = walk::be32(*h, 88);
  // The JPEG is required and has to start after the header, at 108 or later.
  if (jpeg_off <= 107 || jpeg_len == 0) return std::nullopt;
  auto soi = reader.read_bytes(jpeg_off, 3);
  if (!soi || (*soi)[0] != 0xFF || (*soi)[1] != 0xD8 || (*soi)[2] != 0xFF) return std::nullopt;
  // Widened to 64 bits before adding, since two 32-bit values can exceed 32 bits.
  uint64_t end = uint64_t{jpeg_off} + jpeg_len;
  for (size_t at : {92u, 100u}) {
    const uint32_t o = walk::be32(*h, at);
    const uint32_t l = walk::be32(*h, at + 4);
    // A zero offset or length marks a section that is not there. With a JPEG ending at 5000 and a
    // section at 6000 of length 2000, the file ends at 8000.
    if (o != 0 && l != 0) end = std::max(end, uint64_t{o} + l);
  }
  if (end > reader.limit()) return truncated_resolution(reader.limit(), FileKind::Raf, "raf_sections_beyond_available");
  return new_resolution(end, Confidence::Medium, FileKind::Raf, "raf_directory_max_extent");
}

}  // namespace vl::carving
