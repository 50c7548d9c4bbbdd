#include "formats/validate/archive.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <lzma.h>

#include "domain/byte_match.h"
#include "domain/bytes.h"
#include "domain/text.h"
#include "formats/validate/report.h"
#include "storage/inflate.h"

namespace vl::formats {


namespace {

constexpr std::string_view kTar = "tar-headers";
constexpr std::string_view kXz = "xz-header+footer";
constexpr std::string_view kCab = "cab-header";
constexpr std::string_view kIso = "iso9660-pvd";
constexpr std::string_view kVhd = "vhd-footer";

// The ones' complement of the sum of the 512 footer bytes, the checksum field left out.
bool vhd_footer_ok(Bytes footer) {
  // The caller must pass at least 512 bytes, as both calls in validate_vhd do.
  if (!bytes_equal(footer, 0, "conectix")) return false;
  uint32_t sum = 0;
  for (size_t i = 0; i < 512; ++i)
    if (i < 64 || i >= 68) sum += footer[i];
  // The stored value is big-endian. A byte sum of 0x1234 needs 0xFFFFEDCB in the field.
  return ~sum == be32(footer, 64);
}

}  // namespace

// Blank fields read as 0, while malformed or overflowing ones give nothing, so callers can tell
// the two apart. The octal text "0000644" gives 6 * 64 + 4 * 8 + 4 = 420.
std::optional<uint64_t> parse_tar_number(Bytes field) {
  if (field.empty()) return 0;
  if (field[0] & 0x80) {
    uint64_t value = field[0] & 0x7F;
    for (size_t i = 1; i < field.size(); ++i) {
      // Tested before the shift: if any of the top 8 bits were set, they would be lost and a huge
      // number would come out small.
      if (value > (UINT64_MAX >> 8)) return std::nullopt;
      value = (value << 8) | field[i];
    }
    return value;
  }
  if (!is_valid_utf8(as_text(field))) return std::nullopt;
  std::string_view text = as_text(field);
  auto pad = [](char c) { return c == '\0' || c == ' '; };
  while (!text.empty() && pad(text.front())) text.remove_prefix(1);
  while (!text.empty() && pad(text.back())) text.remove_suffix(1);
  if (text.empty()) return 0;
  // Digits end at the first inner NUL or space, so "644", NUL, "7" reads as 644 octal. When
  // neither is found, both searches give npos and the text is kept whole.
  text = text.substr(0, std::min(text.find('\0'), text.find(' ')));
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '7' || value > (UINT64_MAX >> 3)) return std::nullopt;
    value = (value << 3) | static_cast<uint64_t>(c - '0');
  }
  return value;
}

ValidationReport validate_tar(Bytes b, const CancelFlag& cancel) {
  const uint64_t n = b.size();
  // 262 is 257 + 5, the end of "ustar". Only the first header is tested for it; later ones are
  // recognised by their checksum.
  if (n < 262 || !bytes_equal(b, 257, "ustar")) return invalid_report(kTar, "tar.bad_signature");
  uint64_t pos = 0, entries = 0;
  while (true) {
    // Polls once per 256 entries, first at 255 and then at 511.
    if (entries >= 255 && (entries - 255) % 256 == 0 && cancel.is_cancelled()) return cancelled_report(kTar);
    // A member's declared size can carry pos past the end of the file, so that is tested first to
    // keep n - pos from wrapping.
    if (pos > n || n - pos < 512) return finish_walk_report(kTar, n, pos + 512, false, {"tar.end_marker_missing"});
    const Bytes header = b.subspan(pos, 512);
    // A tar archive ends with two zero blocks. The first one stops the walk, and pos + 1024 counts
    // both into the expected length.
    if (std::all_of(header.begin(), header.end(), [](uint8_t c) { return c == 0; })) {
      return finish_walk_report(kTar, n, pos + 1'024, false,
                                {fmt::format("{} entr{}", entries, entries == 1 ? "y" : "ies")});
    }
    // The checksum is defined with its own 8 bytes taken as spaces: 8 * 32 = 256.
    uint64_t sum = 256;
    for (size_t i = 0; i < 512; ++i)
      if (i < 148 || i >= 156) sum += header[i];
    const auto stored = parse_tar_number(header.subspan(148, 8));
    if (!stored || *stored != sum) {
      // A bad first header means nothing was recognised; after at least one good entry the walk is
      // reported as ending at pos.
      if (entries == 0) return invalid_report(kTar, "tar.header_checksum_mismatch");
      return finish_walk_report(kTar, n, pos, true, {fmt::format("tar.bad_checksum_at {}", pos)});
    }
    const uint8_t type = header[156];
    // Types '1' to '6' are links, devices, directories and FIFOs, which have no data blocks, so
    // their size field is ignored. An unreadable size counts as 0, and the next block is then
    // tried as a header.
    const uint64_t size = (type >= '1' && type <= '6') ? 0 : parse_tar_number(header.subspan(124, 12)).value_or(0);
    // Data is padded to whole blocks: 1000 bytes give 1511 / 512 * 512 = 1024, so from pos 0 the
    // next header is at 1536. The checked additions stop a huge size from wrapping pos backwards,
    // which could make the walk loop.
    const auto rounded = checked_add(size, 511);
    const auto next = rounded ? checked_add(pos + 512, *rounded / 512 * 512) : std::nullopt;
    if (!next) return invalid_report(kTar, "tar.bad_size");
    pos = *next;
    ++entries;
  }
}

namespace {

// A multibyte integer of the xz format: seven bits a byte, lowest first, at most nine bytes,
// and no needless zero byte at its end.
std::optional<uint64_t> xz_number(Bytes b, uint64_t& pos, uint64_t end) {
  uint64_t value = 0;
  for (unsigned i = 0; i < 9 && pos < end; ++i) {
    const uint8_t c = b[pos++];
    value |= static_cast<uint64_t>(c & 0x7F) << (7 * i);
    if ((c & 0x80) == 0) return (c == 0 && i > 0) ? std::nullopt : std::optional<uint64_t>(value);
  }
  return std::nullopt;
}

uint64_t xz_check_size(uint8_t flags) {
  static constexpr uint8_t kSizes[16] = {0, 4, 4, 4, 8, 8, 8, 16, 16, 16, 32, 32, 32, 64, 64, 64};
  return kSizes[flags & 0x0F];
}

struct XzStream {
  std::optional<std::string_view> fault;
  uint64_t start = 0;  // of its header
};

// The stream whose 12-byte footer (its CRC already checked) begins at `footer`, read back from
// its index as the format lays it out: the index the footer's backward size names, with its
// records, zero padding and CRC; then the blocks the records size, which must fill the space
// between the stream's header and the index, each beginning with a header whose CRC holds.
XzStream walk_xz_stream(Bytes b, uint64_t footer) {
  const uint64_t index_size = (static_cast<uint64_t>(le32(b, footer + 4)) + 1) * 4;
  if (index_size < 8 || index_size > footer) return {"xz.index_damaged"};
  const uint64_t index = footer - index_size;
  const uint64_t list_end = footer - 4;
  if (b[index] != 0 || storage::crc32_of(b.subspan(index, index_size - 4)) != le32(b, list_end)) {
    return {"xz.index_damaged"};
  }
  const uint64_t check = xz_check_size(b[footer + 9]);
  uint64_t pos = index + 1;
  const auto count = xz_number(b, pos, list_end);
  if (!count) return {"xz.index_damaged"};
  const uint64_t records_at = pos;
  uint64_t blocks = 0;
  for (uint64_t i = 0; i < *count; ++i) {
    const auto unpadded = xz_number(b, pos, list_end);
    const auto uncompressed = xz_number(b, pos, list_end);
    if (!unpadded || !uncompressed || *unpadded < 5 + check || *unpadded > footer) return {"xz.index_damaged"};
    blocks += (*unpadded + 3) / 4 * 4;
    if (blocks > footer) return {"xz.blocks_damaged"};
  }
  if (list_end - pos > 3 ||
      std::any_of(b.begin() + static_cast<std::ptrdiff_t>(pos), b.begin() + static_cast<std::ptrdiff_t>(list_end),
                  [](uint8_t c) { return c; })) {
    return {"xz.index_damaged"};
  }
  static constexpr uint8_t kMagic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
  if (blocks + 12 > index) return {"xz.blocks_damaged"};
  const uint64_t start = index - blocks - 12;
  if (!std::equal(std::begin(kMagic), std::end(kMagic), b.begin() + static_cast<std::ptrdiff_t>(start)) ||
      b[start + 6] != b[footer + 8] || b[start + 7] != b[footer + 9] ||
      storage::crc32_of(b.subspan(start + 6, 2)) != le32(b, start + 8)) {
    return {"xz.blocks_damaged"};
  }
  pos = records_at;
  for (uint64_t i = 0, at = start + 12; i < *count; ++i) {
    const uint64_t unpadded = *xz_number(b, pos, list_end);
    (void)xz_number(b, pos, list_end);
    const uint64_t header = (static_cast<uint64_t>(b[at]) + 1) * 4;
    if (b[at] == 0 || header + check >= unpadded ||
        storage::crc32_of(b.subspan(at, header - 4)) != le32(b, at + header - 4)) {
      return {"xz.blocks_damaged"};
    }
    at += (unpadded + 3) / 4 * 4;
  }
  return {std::nullopt, start};
}

// The decoder's memory at most: room for the largest dictionary of xz's presets (64 MiB, -9),
// which the decoder holds while it decompresses.
constexpr uint64_t kXzDecoderMemory = uint64_t{128} << 20;

enum class XzContent : uint8_t { Sound, Damaged, Unproven, Cancelled };

// Decompresses every stream of the file to nowhere, each block's check verified by the decoder:
// Sound once the last stream (and its padding) ends whole; Damaged where the data does not
// decompress or fails its check; Unproven where the decoder cannot tell (a check it does not
// know, more memory than allowed, more content than kMaxXzCheckedBytes).
XzContent decompress_xz(Bytes b, const CancelFlag& cancel) {
  lzma_stream z = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&z, kXzDecoderMemory, LZMA_CONCATENATED | LZMA_TELL_UNSUPPORTED_CHECK) != LZMA_OK) {
    return XzContent::Unproven;
  }
  std::vector<uint8_t> out(size_t{1} << 16);
  z.next_in = b.data();
  z.avail_in = b.size();
  XzContent result = XzContent::Unproven;
  for (uint64_t round = 0;; ++round) {
    if (round % 64 == 0 && cancel.is_cancelled()) {
      result = XzContent::Cancelled;
      break;
    }
    z.next_out = out.data();
    z.avail_out = out.size();
    const lzma_ret rc = lzma_code(&z, LZMA_FINISH);
    if (rc == LZMA_OK && z.total_out <= kMaxXzCheckedBytes) continue;
    if (rc == LZMA_STREAM_END) result = XzContent::Sound;
    if (rc == LZMA_DATA_ERROR || rc == LZMA_BUF_ERROR || rc == LZMA_FORMAT_ERROR) result = XzContent::Damaged;
    break;
  }
  lzma_end(&z);
  return result;
}

// A cabinet's checksum of a data block: its bytes taken as little-endian 32-bit words and
// XORed together, the last one to three bytes (first byte highest) as one more word.
uint32_t cab_checksum(Bytes data, uint32_t seed) {
  uint32_t sum = seed;
  size_t i = 0;
  for (; i + 4 <= data.size(); i += 4) sum ^= le32(data, i);
  uint32_t rest = 0;
  for (; i < data.size(); ++i) rest = (rest << 8) | data[i];
  return sum ^ rest;
}

struct CabBlocks {
  uint64_t blocks = 0;
  uint64_t checked = 0;  // blocks with a checksum, all of which held
  std::optional<std::string> fault;
};

// Every data block of every folder of the cabinet (its first `size` bytes), each block's
// checksum (over its data, then its two sizes) compared where one is stored (0: none).
CabBlocks walk_cab_blocks(Bytes b) {
  CabBlocks out;
  const uint64_t n = b.size();
  const uint16_t flags = le16(b, 30);
  uint64_t pos = 36;
  uint64_t folder_reserve = 0, data_reserve = 0;
  if (flags & 0x0004) {
    if (n < 40) return {0, 0, "cab.header_truncated"};
    folder_reserve = b[38];
    data_reserve = b[39];
    pos = 40 + uint64_t{le16(b, 36)};
  }
  // The names of the cabinets before and after this one in a set, and of their disks.
  const int names = ((flags & 0x0001) ? 2 : 0) + ((flags & 0x0002) ? 2 : 0);
  for (int i = 0; i < names; ++i) {
    while (pos < n && b[pos] != 0) ++pos;
    if (pos >= n) return {0, 0, "cab.header_truncated"};
    ++pos;
  }
  for (uint64_t folder = 0, folders = le16(b, 26); folder < folders; ++folder) {
    if (pos + 8 + folder_reserve > n) return {out.blocks, out.checked, "cab.folders_truncated"};
    uint64_t at = le32(b, pos);
    const uint64_t count = le16(b, pos + 4);
    pos += 8 + folder_reserve;
    for (uint64_t k = 0; k < count; ++k) {
      if (at + 8 + data_reserve > n) return {out.blocks, out.checked, fmt::format("cab.data_truncated_at {}", at)};
      const uint32_t stored = le32(b, at);
      const uint64_t length = le16(b, at + 4);
      const uint64_t data = at + 8 + data_reserve;
      if (data + length > n) return {out.blocks, out.checked, fmt::format("cab.data_truncated_at {}", at)};
      if (stored != 0) {
        const uint32_t over_data = cab_checksum(b.subspan(data, length), 0);
        // The sizes alone, or (with a reserve in each block) the sizes and the reserve.
        if (cab_checksum(b.subspan(at + 4, 4), over_data) != stored &&
            (data_reserve == 0 || cab_checksum(b.subspan(at + 4, 4 + data_reserve), over_data) != stored)) {
          return {out.blocks, out.checked, fmt::format("cab.data_checksum_mismatch_at {}", at)};
        }
        ++out.checked;
      }
      ++out.blocks;
      at = data + length;
    }
  }
  return out;
}

}  // namespace

ValidationReport validate_xz(Bytes b, const CancelFlag& cancel) {
  const uint64_t n = b.size();
  static constexpr uint8_t kMagic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
  if (n < 24 || !std::equal(std::begin(kMagic), std::end(kMagic), b.begin())) return invalid_report(kXz, "xz.bad_signature");
  if (storage::crc32_of(b.subspan(6, 2)) != le32(b, 8)) return invalid_report(kXz, "xz.header_crc_mismatch");
  uint64_t end = n;
  while (end >= 4 && b[end - 1] == 0 && b[end - 2] == 0 && b[end - 3] == 0 && b[end - 4] == 0) end -= 4;
  if (end < 24 || !bytes_equal(b, end - 2, "YZ")) {
    return new_validation_report(IntegrityStatus::PartiallyValid, kXz, {"structure_only", "xz.footer_missing"});
  }
  const uint64_t footer = end - 12;
  if (storage::crc32_of(b.subspan(footer + 4, 6)) != le32(b, footer))
    return invalid_report(kXz, "xz.footer_crc_mismatch");
  // The last footer's flags are those of the header of its own stream: the first header's
  // only when that stream is the first (streams joined end to end may use other checks).
  const bool flags_differ = b[footer + 8] != b[6] || b[footer + 9] != b[7];
  // Each stream from the last back to the first: its index and blocks, then the padding and
  // footer of the one before it. Bytes cut out, put in or overwritten there throw the sizes
  // out of step; damage inside a block's compressed data is not seen without decoding it.
  for (uint64_t at = footer;;) {
    const XzStream stream = walk_xz_stream(b, at);
    if (flags_differ && at == footer && (stream.fault || stream.start == 0)) {
      return invalid_report(kXz, "xz.footer_crc_mismatch");
    }
    if (stream.fault)
      return new_validation_report(IntegrityStatus::PartiallyValid, kXz,
                                   {"structure_only", std::string(*stream.fault)});
    if (stream.start == 0) break;
    uint64_t before = stream.start;
    while (before >= 4 && le32(b, before - 4) == 0) before -= 4;
    if (before < 24 || !bytes_equal(b, before - 2, "YZ")) {
      return new_validation_report(IntegrityStatus::PartiallyValid, kXz, {"structure_only", "xz.blocks_damaged"});
    }
    at = before - 12;
    if (storage::crc32_of(b.subspan(at + 4, 6)) != le32(b, at)) {
      return new_validation_report(IntegrityStatus::PartiallyValid, kXz, {"structure_only", "xz.blocks_damaged"});
    }
  }
  // Damage inside a block's compressed data leaves every size and CRC above as it was: only the
  // block's own check, once it is decompressed, shows it.
  switch (decompress_xz(b, cancel)) {
    case XzContent::Sound:
      return new_validation_report(IntegrityStatus::Validated, kXz, {"header_and_footer_crc_ok", "xz.blocks_checked"});
    case XzContent::Damaged:
      return new_validation_report(IntegrityStatus::PartiallyValid, kXz, {"xz.block_data_damaged"});
    case XzContent::Cancelled: return cancelled_report(kXz);
    case XzContent::Unproven: break;
  }
  return new_validation_report(IntegrityStatus::Unknown, kXz,
                               {"structure_only", "header_and_footer_crc_ok", "xz.blocks_not_checked"});
}

ValidationReport validate_cab(Bytes b) {
  if (b.size() < 36 || !bytes_equal(b, 0, std::string_view("MSCF\0\0\0\0", 8))) return invalid_report(kCab, "cab.bad_signature");
  if (b[24] != 3 || b[25] != 1) return invalid_report(kCab, "cab.bad_version");
  const uint64_t size = le32(b, 8), first_file = le32(b, 16);
  if (first_file == 0 || first_file >= size) return invalid_report(kCab, "cab.bad_file_table_offset");
  ValidationReport report = finish_walk_report(kCab, b.size(), size, false,
                                               {fmt::format("{} folder(s), {} file(s)", le16(b, 26), le16(b, 28))});
  if (report.status != IntegrityStatus::Validated) return report;
  // The header says nothing of the data: a changed byte of a block leaves every size as it
  // was. Each block's checksum, where the writer stored one, shows it.
  const CabBlocks blocks = walk_cab_blocks(b.first(static_cast<size_t>(size)));
  std::erase(report.issues, std::string("structure_only"));
  if (blocks.fault) {
    report.status = IntegrityStatus::PartiallyValid;
    report.issues.push_back(*blocks.fault);
  } else if (blocks.checked == blocks.blocks) {
    report.issues.emplace_back("cab.data_blocks_checked");
  } else {
    report.status = IntegrityStatus::Unknown;
    report.issues.insert(report.issues.begin(), "structure_only");
    report.issues.push_back(
        fmt::format("cab.data_blocks_without_checksum: {} of {}", blocks.blocks - blocks.checked, blocks.blocks));
  }
  return report;
}

ValidationReport validate_iso9660(Bytes b) {
  constexpr size_t kPvd = 32'768;
  const uint64_t n = b.size();
  // The primary descriptor is in sector 16, and 16 * 2048 = 32768. Its type, "CD001" and version
  // take 7 bytes, hence 32775.
  if (n < 32'775 || b[kPvd] != 1 || !bytes_equal(b, kPvd + 1, "CD001") || b[kPvd + 6] != 1) {
    return invalid_report(kIso, "iso.pvd_missing");
  }
  if (n < 32'900) return invalid_report(kIso, "iso.both_endian_mismatch");
  const uint64_t blocks = le32(b, kPvd + 80), block_size = le16(b, kPvd + 128);
  // ISO 9660 stores these numbers twice, little-endian and then big-endian, and the two copies
  // must agree.
  if (blocks == 0 || blocks != be32(b, kPvd + 84) || block_size != be16(b, kPvd + 130)) {
    return invalid_report(kIso, "iso.both_endian_mismatch");
  }
  // Looks at no more than 64 further descriptors for the terminator, type 255, and gives up at the
  // first sector without "CD001".
  for (uint64_t sector = 17; sector <= 80; ++sector) {
    const uint64_t at = sector * 2'048;
    if (at > n || n - at < 6 || !bytes_equal(b, at + 1, "CD001")) break;
    if (b[at] == 255) {
      return finish_walk_report(kIso, n, blocks * block_size, false, {fmt::format("{} blocks of {}", blocks, block_size)});
    }
  }
  return new_validation_report(IntegrityStatus::PartiallyValid, kIso, {"iso.descriptor_terminator_missing"});
}

ValidationReport validate_vhd(Bytes b) {
  if (b.size() < 512) return invalid_report(kVhd, "vhd.too_small");
  // Dynamic images keep a copy of the footer at the start, but fixed ones begin with disk data, so
  // a missing copy is no damage.
  const bool copy_present = bytes_equal(b, 0, "conectix");
  const bool copy_ok = copy_present && vhd_footer_ok(b.first(512));
  if (vhd_footer_ok(b.last(512))) {
    if (copy_present && !copy_ok) {
      return new_validation_report(IntegrityStatus::PartiallyValid, kVhd,
                                   {"structure_only", "footer_checksum_ok", "vhd.header_copy_damaged"});
    }
    return new_validation_report(IntegrityStatus::Validated, kVhd, {"structure_only", "footer_checksum_ok"});
  }
  // With the trailing footer unusable, an intact copy still identifies the image, so it is rated
  // partially valid.
  if (copy_ok) {
    return new_validation_report(IntegrityStatus::PartiallyValid, kVhd, {"structure_only", "vhd.footer_missing_or_truncated"});
  }
  return invalid_report(kVhd, "vhd.bad_footer");
}

}  // namespace vl::formats
