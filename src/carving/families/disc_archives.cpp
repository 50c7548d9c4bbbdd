// Archive and disc-image families: ISO 9660 volume sizes, cabinet sizes, bzip2 end-of-stream
// magic found bit by bit, xz stream footers and tar header chains.
#include <algorithm>
#include <cstring>

#include "carving/families/families.h"
#include "carving/families/walk_helpers.h"
#include "carving/families/walkers.h"

namespace vl::carving {

namespace {

// Works out where an ISO 9660 image, cabinet, bzip2, xz or tar file ends, with offset 0 of the
// reader on its first byte. ISO and cabinet sizes come from header fields that are cross-checked
// first. The other three are walked, stream by stream or entry by entry, and each end found is the
// place where the next start is tested. Leading bytes that do not fit the format give no result,
// while data that stops short can give one at the reader's limit. The resolvers share no state
// beyond the reader passed to them.
inline constexpr uint64_t kIsoPvd = 32'768;
// Room for the 32,768 bytes before the descriptors and two descriptors of 2,048 bytes: 32,768 +
// 4,096 = 36,864.
inline constexpr uint64_t kIsoMinSize = 36'864;
inline constexpr uint64_t kIsoMaxDescriptors = 63;
// The 16 fixed bytes of a file entry plus 256 for its name, the terminating zero included.
inline constexpr uint64_t kCabEntryRead = 272;
inline constexpr uint64_t kBzMaxStreams = 4096;
inline constexpr uint64_t kBzBlockMagic = 0x3141'5926'5359ull;
inline constexpr uint64_t kBzEndMagic = 0x1772'4538'5090ull;
inline constexpr uint64_t kMagicMask = 0xFFFF'FFFF'FFFFull;
inline constexpr uint64_t kXzMaxStreams = 4096;
// Each group is four bytes, so at most 4 MiB of padding is crossed between two streams.
inline constexpr uint64_t kXzMaxPaddingGroups = 1'048'576;
inline constexpr uint64_t kTarMaxEntries = 10'000'000;
inline constexpr uint64_t kTarRecord = 10'240;
constexpr uint8_t kXzMagic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};

bool all_zero(std::span<const uint8_t> b) { return std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; }); }

// The first position in [from, to) where magic begins and is_start accepts a stream header. A
// stream cut off before its end marker runs into whatever was written after it, often the next
// file of its kind: an end marker found past that file's header is the other file's.
template <class IsStart>
std::optional<uint64_t> stream_start_between(BoundedReader& reader, std::span<const uint8_t> magic, uint64_t from,
                                             uint64_t to, IsStart is_start) {
  while (from < to) {
    auto p = reader.find_bytes(magic, from, to);
    if (!p) return std::nullopt;
    if (is_start(*p)) return p;
    from = *p + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Resolution> resolve_iso9660(const SignatureRow&, BoundedReader& reader) {
  auto pvd = reader.read_bytes(kIsoPvd, 2048);
  if (!pvd) return std::nullopt;
  const uint32_t blocks = walk::le32(*pvd, 80);
  const uint16_t block = walk::le16(*pvd, 128);
  // ISO 9660 stores these numbers twice, little-endian then big-endian. Requiring both copies to
  // agree rejects chance matches before the size is trusted.
  if (blocks == 0 || blocks != walk::be32(*pvd, 84) || block != walk::be16(*pvd, 130) ||
      (block != 512 && block != 1024 && block != 2048) || (*pvd)[881] != 1) {
    return std::nullopt;
  }
  // Widened before multiplying, since a 32-bit product could wrap: 3,000,000 blocks of 2,048 bytes
  // are 6,144,000,000 bytes.
  const uint64_t size = uint64_t{blocks} * block;
  if (size < kIsoMinSize) return std::nullopt;
  bool terminator = false;
  // Descriptors follow the primary one in 2,048-byte steps. The walk only looks for the terminator
  // (type 255); not finding it lowers the confidence and adds a warning but leaves the size
  // unchanged.
  for (uint64_t n = 1; n <= kIsoMaxDescriptors; ++n) {
    auto d = reader.read_bytes(kIsoPvd + n * 2048, 7);
    if (!d || !walk::bytes_equal(*d, 1, "CD001")) break;
    if ((*d)[0] == 255) {
      terminator = true;
      break;
    }
  }
  if (size > reader.limit()) {
    if (reader.is_aborted()) return std::nullopt;
    return truncated_resolution(reader.limit(), FileKind::Iso, "volume_size_exceeds_available");
  }
  Resolution r = new_resolution(size, terminator ? Confidence::High : Confidence::Medium, FileKind::Iso,
                                "pvd_volume_space_size");
  add_evidence(r, "both_endian_fields_agree");
  if (terminator) add_evidence(r, "descriptor_set_terminator_found");
  else add_warning(r, "descriptor_set_terminator_missing");
  return r;
}

// The name starts at byte 16 and must hold at least one character, so its terminating zero may be
// no earlier than byte 17. Control characters are refused; bytes from 0x80 up pass, as names need
// not be ASCII.
bool cffile_name_valid(std::span<const uint8_t> entry) {
  if (entry.size() <= 16) return false;
  const auto zero = std::find(entry.begin() + 16, entry.end(), 0);
  if (zero == entry.end() || zero - entry.begin() < 17) return false;
  return std::all_of(entry.begin() + 16, zero, [](uint8_t c) { return c >= 0x20; });
}

std::optional<Resolution> resolve_cab(const SignatureRow&, BoundedReader& reader) {
  auto h = reader.read_bytes(0, 36);
  if (!h) return std::nullopt;
  const uint32_t cb = walk::le32(*h, 8);
  const uint32_t files_at = walk::le32(*h, 16);
  const uint16_t folders = walk::le16(*h, 26);
  const uint16_t files = walk::le16(*h, 28);
  const uint16_t flags = walk::le16(*h, 30);
  // The file entries must lie inside the cabinet and after the 36-byte header and 8 bytes per
  // folder: with 2 folders, files_at is at least 52.
  if (walk::le32(*h, 12) != 0 || walk::le32(*h, 20) != 0 || (*h)[24] != 3 || (*h)[25] != 1 || folders == 0 || files == 0 ||
      flags >= 8 || files_at >= cb || files_at < 36 + 8u * folders) {
    return std::nullopt;
  }
  if (cb > reader.limit()) return truncated_resolution(reader.limit(), FileKind::Cab, "cabinet_size_exceeds_available");
  auto entry = reader.read_bytes(files_at, kCabEntryRead);
  // The declared size is used either way; a plausible first entry only raises the confidence from
  // Medium to High.
  const bool valid = entry && cffile_name_valid(*entry);
  Resolution r = new_resolution(cb, valid ? Confidence::High : Confidence::Medium, FileKind::Cab, "cb_cabinet_field");
  if (valid) add_evidence(r, "first_cffile_entry_valid");
  return r;
}

namespace {

// A stream starts with "BZh", a level from 1 to 9 and a 48-bit magic. The end magic is accepted
// there too, because a stream of empty input has no block.
bool bzip2_stream_start(BoundedReader& reader, uint64_t at) {
  auto b = reader.read_bytes(at, 10);
  if (!b || !walk::bytes_equal(*b, 0, "BZh") || (*b)[3] < '1' || (*b)[3] > '9') return false;
  uint64_t magic = 0;
  for (size_t i = 4; i < 10; ++i) magic = (magic << 8) | (*b)[i];
  return magic == kBzBlockMagic || magic == kBzEndMagic;
}

// The end of the stream whose end magic lies wholly at or after from: the magic, its 32-bit CRC,
// up to a whole byte.
std::optional<uint64_t> find_bzip2_end(BoundedReader& reader, uint64_t from) {
  // Holds the last 64 bits read and survives the change of window, so a magic that straddles two
  // windows is still found.
  uint64_t acc = 0;
  uint64_t pos = from;
  for (;;) {
    auto w = reader.window_at(pos);
    if (!w) return std::nullopt;
    for (size_t j = 0; j < w->size(); ++j) {
      acc = (acc << 8) | (*w)[j];
      const uint64_t i = pos + j;
      const uint64_t bits_in = (i - from + 1) * 8;
      for (unsigned k = 0; k < 8; ++k) {
        // Only bits read since from may take part. Without this the zeros acc starts with could
        // stand in for the leading zero bits of the magic.
        if (bits_in < 48 + k) break;
        // k counts the bits of byte i that follow the magic, so the CRC ends at bit 8 * i + 40 -
        // k, rounded up to a byte. With i = 100 and k = 3 that is bit 837, hence an end of 105.
        if (((acc >> k) & kMagicMask) == kBzEndMagic) return (8 * i + 40 - k + 7) / 8;
      }
    }
    pos += w->size();
  }
}

}  // namespace

std::optional<Resolution> resolve_bzip2(const SignatureRow&, BoundedReader& reader) {
  if (!bzip2_stream_start(reader, 0)) return std::nullopt;
  uint64_t start = 0, streams = 0, end = 0;
  for (;;) {
    auto e = find_bzip2_end(reader, start + 4);
    if (!e) {
      if (reader.is_aborted()) return std::nullopt;
      return truncated_resolution(reader.limit(), FileKind::Bz2, "stream_end_not_found");
    }
    if (*e > reader.limit()) return truncated_resolution(reader.limit(), FileKind::Bz2, "stream_end_beyond_available");
    static constexpr uint8_t kBzh[3] = {'B', 'Z', 'h'};
    // The end magic and its CRC take the stream's last 10 bytes.
    const auto other = stream_start_between(reader, kBzh, start + 4, *e >= 10 ? *e - 10 : 0,
                                            [&](uint64_t at) { return bzip2_stream_start(reader, at); });
    if (other) {
      if (reader.is_aborted()) return std::nullopt;
      return truncated_resolution(*other, FileKind::Bz2, "stream_end_not_found");
    }
    end = *e;
    ++streams;
    if (streams >= kBzMaxStreams || !bzip2_stream_start(reader, end)) break;
    start = end;
  }
  Resolution r = new_resolution(end, Confidence::Medium, FileKind::Bz2, "stream_end_magic");
  add_evidence(r, walk::counter("streams:", streams));
  return r;
}

namespace {

// Later streams must repeat the flags of the first one, and the CRC-32 of those two flag bytes
// must match.
bool xz_header_at(BoundedReader& reader, uint64_t at, uint8_t f0, uint8_t f1) {
  auto h = reader.read_bytes(at, 12);
  if (!h || std::memcmp(h->data(), kXzMagic, 6) != 0 || (*h)[6] != f0 || (*h)[7] != f1) return false;
  return walk::crc32_of(std::span(*h).subspan(6, 2)) == walk::le32(*h, 8);
}

}  // namespace

std::optional<Resolution> resolve_xz(const SignatureRow&, BoundedReader& reader) {
  auto h = reader.read_bytes(0, 12);
  if (!h || (*h)[6] != 0 || (*h)[7] > 15 || walk::crc32_of(std::span(*h).subspan(6, 2)) != walk::le32(*h, 8)) {
    return std::nullopt;
  }
  const uint8_t f0 = (*h)[6], f1 = (*h)[7];
  static constexpr uint8_t kYz[2] = {'Y', 'Z'};
  uint64_t start = 0, streams = 0, last_end = 0;
  bool index_ok = true;
  for (;;) {
    std::optional<uint64_t> footer_q;
    uint64_t from = start + 12;
    for (;;) {
      auto q = reader.find_bytes(kYz, from, reader.limit());
      if (!q) break;
      from = *q + 1;
      if (*q < start + 22) continue;
      auto f = reader.read_bytes(*q - 10, 12);
      if (!f) break;
      if ((*f)[8] == f0 && (*f)[9] == f1 && walk::crc32_of(std::span(*f).subspan(4, 6)) == walk::le32(*f, 0)) {
        const uint64_t index = walk::sat_mul(uint64_t{walk::le32(*f, 4)} + 1, 4);
        const uint64_t footer_start = *q - 10;
        if (index > footer_start || footer_start - index < start + 12) {
          index_ok = false;
        } else if (auto b = reader.read_u8(footer_start - index); !b || *b != 0) {
          index_ok = false;
        }
        footer_q = *q;
        break;
      }
    }
    // A footer found past the header of another stream with the same flags belongs to that one:
    // this stream ends, footerless, where the other begins.
    std::optional<uint64_t> cut;
    if (footer_q) {
      cut = stream_start_between(reader, kXzMagic, start + 12, *footer_q - 10,
                                 [&](uint64_t at) { return xz_header_at(reader, at, f0, f1); });
      if (cut) footer_q.reset();
    }
    if (!footer_q) {
      if (reader.is_aborted()) return std::nullopt;
      if (streams > 0) {
        Resolution r = new_resolution(start, Confidence::Medium, FileKind::Xz, "xz_streams");
        add_warning(r, "trailing_damaged_stream");
        return r;
      }
      return truncated_resolution(cut.value_or(reader.limit()), FileKind::Xz, "stream_footer_not_found");
    }
    ++streams;
    last_end = *footer_q + 2;
    uint64_t after = last_end;
    for (uint64_t g = 0; g < kXzMaxPaddingGroups; ++g) {
      auto z = reader.read_bytes(after, 4);
      if (!z || !all_zero(*z)) break;
      after += 4;
    }
    if (streams >= kXzMaxStreams || !xz_header_at(reader, after, f0, f1)) break;
    start = after;
  }
  Resolution r = new_resolution(last_end, index_ok ? Confidence::High : Confidence::Medium, FileKind::Xz,
                                "stream_footer_crc_ok");
  add_evidence(r, walk::counter("streams:", streams));
  if (index_ok) add_evidence(r, "index_indicator_found");
  return r;
}

// Reads both number forms of tar: big-endian binary when the top bit of the first byte is set,
// otherwise octal text ended by a space or zero. Blank fields give 0; a wrong digit or an overflow
// gives none. "00001750" is 1,000.
std::optional<uint64_t> parse_tar_number(std::span<const uint8_t> field) {
  if (field.empty()) return 0;
  if (field[0] & 0x80) {
    uint64_t v = field[0] & 0x7F;
    for (size_t i = 1; i < field.size(); ++i) {
      // Shifting by 8 would push bits out of the top once v reaches 2^56.
      if (v >= (uint64_t{1} << 56)) return std::nullopt;
      v = (v << 8) | field[i];
    }
    return v;
  }
  size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  if (i == field.size() || field[i] == 0) return 0;
  uint64_t v = 0;
  for (; i < field.size() && field[i] != 0 && field[i] != ' '; ++i) {
    if (field[i] < '0' || field[i] > '7') return std::nullopt;
    if (v > (UINT64_MAX >> 3)) return std::nullopt;
    v = (v << 3) | static_cast<uint64_t>(field[i] - '0');
  }
  return v;
}

std::optional<Resolution> resolve_tar(const SignatureRow&, BoundedReader& reader) {
  uint64_t pos = 0, entries = 0;
  for (;;) {
    auto h = reader.read_bytes(pos, 512);
    if (!h) {
      if (reader.is_aborted() || entries == 0) return std::nullopt;
      return truncated_resolution(reader.limit(), FileKind::Tar, "entry_beyond_available");
    }
    if (all_zero(*h)) {
      if (entries == 0) return std::nullopt;
      auto second = reader.read_bytes(pos + 512, 512);
      if (second && all_zero(*second)) {
        pos += 1024;
        // Writers fill up the last 10,240-byte record with zeros. One 1,000-byte file ends at
        // 1,536 and its two zero blocks at 2,560; the zeros up to 10,240 are then taken in,
        // stopping early at any other data.
        while (pos % kTarRecord != 0) {
          auto z = reader.read_bytes(pos, 512);
          if (!z || !all_zero(*z)) break;
          pos += 512;
        }
        Resolution r = new_resolution(pos, Confidence::High, FileKind::Tar, "header_chain_to_end_blocks");
        add_evidence(r, "all_header_checksums_ok");
        add_evidence(r, walk::counter("entries:", entries));
        return r;
      }
      Resolution r = new_resolution(pos + 512, Confidence::Low, FileKind::Tar, "single_zero_block");
      add_warning(r, codes::kTruncatedOrCorrupt);
      return r;
    }
    auto stored = parse_tar_number(std::span(*h).subspan(148, 8));
    uint64_t unsigned_sum = 0;
    int64_t signed_sum = 0;
    for (size_t i = 0; i < 512; ++i) {
      // The checksum is defined with its own field read as eight spaces. Both sums are kept
      // because some old writers added the bytes as signed values.
      const uint8_t b = (i >= 148 && i < 156) ? ' ' : (*h)[i];
      unsigned_sum += b;
      signed_sum += static_cast<int8_t>(b);
    }
    if (!stored || (*stored != unsigned_sum && static_cast<int64_t>(*stored) != signed_sum)) {
      // A bad first header means this is no tar file; a bad later one ends the file at pos, just
      // after the last good entry.
      if (entries == 0) return std::nullopt;
      Resolution r = new_resolution(pos, Confidence::Low, FileKind::Tar, "header_checksum_mismatch");
      add_warning(r, codes::kTruncatedOrCorrupt);
      return r;
    }
    if (entries == 0 && !walk::bytes_equal(*h, 257, "ustar")) return std::nullopt;
    const uint8_t type = (*h)[156];
    uint64_t size = 0;
    // Types '1' to '6' (links, devices, directories, FIFOs) have no data blocks, so their size
    // field must not move the position.
    if (type < '1' || type > '6') {
      auto s = parse_tar_number(std::span(*h).subspan(124, 12));
      if (!s) return std::nullopt;
      size = *s;
    }
    auto rounded = walk::checked_add(size, 511);
    if (!rounded) return std::nullopt;
    // Data is padded to whole 512-byte blocks: 1,000 + 511 = 1,511, which gives 2 blocks or 1,024
    // bytes after the header.
    auto next = walk::checked_add(pos + 512, *rounded / 512 * 512);
    if (!next) return std::nullopt;
    ++entries;
    if (entries > kTarMaxEntries) return std::nullopt;
    pos = *next;
  }
}

}  // namespace vl::carving
