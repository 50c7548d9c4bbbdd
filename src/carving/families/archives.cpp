// Compressed archives: gzip members inflated to their trailers, 7z by its signature header,
// RAR 4 and RAR 5 by their CRC-checked block chains.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "carving/families/families.h"
#include "carving/families/walk_helpers.h"
#include "carving/families/walkers.h"
#include "storage/inflate.h"

namespace vl::carving {

namespace {

// Inflate work for one gzip hit, over all its members together: a hit of many small
// members cannot demand more than one large member would.
inline constexpr uint64_t kGzipMaxInflatedPerHit = 1'073'741'824;
inline constexpr uint64_t kGzipMaxMembers = 1024;
inline constexpr uint64_t kGzipMaxFieldBytes = 65'536;
inline constexpr size_t kGzipOutBuffer = 65'536;
inline constexpr uint64_t kRarMaxHeaders = 1'000'000;
inline constexpr uint64_t kRar5MaxHeader = 2'097'152;

// Where a zero-terminated header field ends (after its zero), or nothing.
std::optional<uint64_t> skip_zero_terminated(BoundedReader& reader, uint64_t pos) {
  const uint64_t start = pos;
  for (;;) {
    auto w = reader.window_at(pos);
    if (!w) return std::nullopt;
    const auto* z = static_cast<const uint8_t*>(std::memchr(w->data(), 0, w->size()));
    const uint64_t scanned = z ? static_cast<uint64_t>(z - w->data()) : w->size();
    // The limit applies to the field without its zero: 65,536 bytes before the zero pass, one more
    // does not.
    if (pos + scanned - start > kGzipMaxFieldBytes) return std::nullopt;
    if (z) return pos + scanned + 1;
    pos += scanned;
  }
}

enum class MemberEnd { Done, Corrupt, Truncated, Budget };

}  // namespace

// Walks the members one after another from the hit at position 0. Each is inflated only to find
// where its deflate stream ends and to compute its CRC and length; the output itself is
// overwritten. start moves on only once a member's trailer matches.
std::optional<Resolution> resolve_gzip(const SignatureRow&, BoundedReader& reader) {
  uint64_t start = 0;
  uint64_t members = 0;
  uint64_t inflated_total = 0;
  std::vector<uint8_t> out(kGzipOutBuffer);
  for (;;) {
    auto h = reader.read_bytes(start, 10);
    if (!h || (*h)[0] != 0x1F || (*h)[1] != 0x8B || (*h)[2] != 8 || ((*h)[3] & 0xE0) != 0) return std::nullopt;
    const uint8_t flg = (*h)[3];
    uint64_t pos = start + 10;
    // Optional fields must be skipped in the order the gzip format stores them: extra field, name,
    // comment, header CRC. An extra length of 6 moves pos by 8, its own two bytes included.
    if (flg & 0x04) {
      auto xlen = reader.read_u16_le(pos);
      if (!xlen) return std::nullopt;
      pos += 2 + uint64_t{*xlen};
    }
    for (uint8_t bit : {uint8_t{0x08}, uint8_t{0x10}}) {
      if (flg & bit) {
        auto after = skip_zero_terminated(reader, pos);
        if (!after) return std::nullopt;
        pos = *after;
      }
    }
    if (flg & 0x02) pos += 2;

    storage::InflateStream s(false);
    if (!s.ready()) return std::nullopt;
    uint32_t crc = 0;
    uint64_t size = 0;
    MemberEnd how = MemberEnd::Truncated;
    uint64_t consumed_to = pos;
    for (bool done = false; !done;) {
      auto w = reader.window_at(pos);
      if (!w) break;
      const auto fed = w->first(std::min<size_t>(w->size(), 1u << 30));
      size_t used = 0;
      bool any_progress = false;
      // A full output buffer can end a step with input left, so the same window is fed again until
      // it is used up, a verdict is reached or a step neither reads nor writes.
      for (;;) {
        const storage::InflateStep step = s.step(fed.subspan(used), out);
        used += step.used;
        const size_t produced = step.written;
        crc = walk::crc32_of(std::span(out).first(produced), crc);
        size += produced;
        inflated_total += produced;
        const bool progress = produced > 0 || step.used > 0;
        any_progress = any_progress || progress;
        if (step.status == storage::InflateStatus::StreamEnd) {
          how = MemberEnd::Done;
          done = true;
          break;
        }
        if (step.status == storage::InflateStatus::Failed || step.status == storage::InflateStatus::NeedsDictionary) {
          how = MemberEnd::Corrupt;
          done = true;
          break;
        }
        if (inflated_total > kGzipMaxInflatedPerHit) {
          how = MemberEnd::Budget;
          done = true;
          break;
        }
        if (used == fed.size() || !progress) break;
      }
      // The trailer follows the last byte the inflater took, which may lie in the middle of the
      // window, so the position is kept for a finished member too.
      consumed_to = pos + used;
      if (done) break;
      if (!any_progress) break;
      pos = consumed_to;
    }
    if (how == MemberEnd::Budget) {
      return new_resolution(reader.limit(), Confidence::Low, FileKind::Gzip, "inflate_limit_reached");
    }
    if (how == MemberEnd::Corrupt) {
      // A bad first member means no gzip file at this hit. After good ones, start still points at
      // the bad member's header, which is where the file is taken to end.
      if (members == 0) return std::nullopt;
      Resolution r = new_resolution(start, Confidence::Medium, FileKind::Gzip, "gzip_members");
      add_warning(r, "trailing_corrupt_member");
      return r;
    }
    if (how == MemberEnd::Truncated) {
      if (reader.is_aborted()) return std::nullopt;
      return truncated_resolution(std::min(consumed_to, reader.limit()), FileKind::Gzip, "deflate_end_not_found");
    }
    const uint64_t trailer = consumed_to;
    auto stored_crc = reader.read_u32_le(trailer);
    auto stored_size = reader.read_u32_le(trailer + 4);
    if (!stored_crc || !stored_size || *stored_crc != static_cast<uint32_t>(crc) ||
        *stored_size != static_cast<uint32_t>(size)) {
      Resolution r = new_resolution(std::min(reader.limit(), trailer + 8), Confidence::Low, FileKind::Gzip, "deflate_end");
      add_warning(r, "crc_or_size_mismatch");
      return r;
    }
    ++members;
    const uint64_t end = trailer + 8;
    auto next = reader.read_bytes(end, 3);
    if (members >= kGzipMaxMembers || !next || (*next)[0] != 0x1F || (*next)[1] != 0x8B || (*next)[2] != 8) {
      Resolution r = new_resolution(end, Confidence::High, FileKind::Gzip, "inflate_to_stream_end");
      add_evidence(r, "crc32_and_isize_ok");
      add_evidence(r, walk::counter("members:", members));
      return r;
    }
    start = end;
  }
}

// The 32-byte start header holds at 8 a CRC of bytes 12 to 31, at 12 the next header's offset
// counted from byte 32, at 20 its size and at 28 its CRC. An offset of 1000 and a size of 200
// place the end at 1232.
std::optional<Resolution> resolve_7z(const SignatureRow&, BoundedReader& reader) {
  auto h = reader.read_bytes(0, 32);
  if (!h || (*h)[6] != 0) return std::nullopt;
  if (walk::crc32_of(std::span(*h).subspan(12, 20)) != walk::le32(*h, 8)) return std::nullopt;
  const uint64_t offset = walk::le64(*h, 12);
  const uint64_t size = walk::le64(*h, 20);
  if (offset > UINT64_MAX - 32) return std::nullopt;
  auto end = walk::checked_add(32 + offset, size);
  if (!end) return std::nullopt;
  if (*end > reader.limit()) return truncated_resolution(reader.limit(), FileKind::SevenZip, "next_header_beyond_available");
  auto crc = walk::stream_crc32(reader, 32 + offset, size);
  // The end comes from fields the start header's CRC covers, so a next header that is unreadable
  // or fails its own CRC lowers the confidence but does not move the end.
  const bool ok = crc && *crc == walk::le32(*h, 28);
  Resolution r = new_resolution(*end, ok ? Confidence::High : Confidence::Medium, FileKind::SevenZip, "start_header_crc_ok");
  if (ok) add_evidence(r, "next_header_crc_ok");
  else add_warning(r, "next_header_crc_mismatch");
  return r;
}

// Reads seven value bits per byte, lowest group first, while the top bit says that more follow;
// returns the value and its length in bytes. 0x85 0x01 gives 5 + (1 << 7) = 133 and length 2. A
// tenth byte that still asks for more is refused.
std::optional<std::pair<uint64_t, uint64_t>> read_vint(BoundedReader& reader, uint64_t pos) {
  uint64_t value = 0;
  for (uint64_t i = 0; i < 10; ++i) {
    auto b = reader.read_u8(pos + i);
    if (!b) return std::nullopt;
    if (i < 10 && 7 * i < 64) value |= static_cast<uint64_t>(*b & 0x7F) << (7 * i);
    if ((*b & 0x80) == 0) return std::pair{value, i + 1};
  }
  return std::nullopt;
}

namespace {

// Follows the blocks from the end of the 8-byte signature. At pos 8 with a one-byte size of 13,
// the fields start at 13, the header ends at 26 and the CRC covers bytes 12 to 25; 1000 data bytes
// then put the next block at 1026.
std::optional<Resolution> resolve_rar5(BoundedReader& reader) {
  uint64_t pos = 8;
  bool all_crc_ok = true;
  for (uint64_t n = 0; n < kRarMaxHeaders; ++n) {
    auto stored = reader.read_u32_le(pos);
    auto size = read_vint(reader, pos + 4);
    if (!stored || !size || size->first < 1 || size->first > kRar5MaxHeader) return std::nullopt;
    const uint64_t fields = pos + 4 + size->second;
    const uint64_t header_end = fields + size->first;
    if (header_end > reader.limit()) return std::nullopt;
    auto crc = walk::stream_crc32(reader, pos + 4, size->second + size->first);
    if (!crc) return std::nullopt;
    if (*crc != *stored) {
      if (n == 0) return std::nullopt;
      // A later mismatch costs only the High confidence; the walk goes on with the sizes read from
      // that header.
      all_crc_ok = false;
    }
    auto type = read_vint(reader, fields);
    if (!type) return std::nullopt;
    auto flags = read_vint(reader, fields + type->second);
    if (!flags) return std::nullopt;
    uint64_t at = fields + type->second + flags->second;
    // The extra area lies inside the header, so only its size field is stepped over, to reach the
    // data size behind it.
    if (flags->first & 1) {
      auto extra = read_vint(reader, at);
      if (!extra) return std::nullopt;
      at += extra->second;
    }
    uint64_t data = 0;
    if (flags->first & 2) {
      auto d = read_vint(reader, at);
      if (!d) return std::nullopt;
      data = d->first;
    }
    // Saturation keeps a huge data size from wrapping to an earlier position and sending the walk
    // backwards.
    const uint64_t next = walk::sat_add(header_end, data);
    if (type->first == 5) {
      Resolution r = new_resolution(next, all_crc_ok ? Confidence::High : Confidence::Medium, FileKind::Rar,
                                    "rar5_block_walk_to_end");
      if (all_crc_ok) add_evidence(r, "header_crc_ok");
      return r;
    }
    if (next > reader.limit()) return truncated_resolution(reader.limit(), FileKind::Rar, "rar5_end_not_found");
    pos = next;
  }
  return std::nullopt;
}

std::optional<Resolution> resolve_rar4(BoundedReader& reader) {
  uint64_t pos = 7;
  bool all_crc_ok = true;
  uint64_t blocks = 0;
  for (; blocks < kRarMaxHeaders; ++blocks) {
    auto h = reader.read_bytes(pos, 7);
    if (!h) break;
    const uint8_t type = (*h)[2];
    const uint16_t flags = walk::le16(*h, 3);
    const uint16_t head_size = walk::le16(*h, 5);
    // A header size of at least 7 keeps head_size - 2 from going negative and makes each block
    // move pos forward. After the first block, a header out of range only ends the chain.
    if (type < 0x72 || type > 0x7B || head_size < 7) {
      if (blocks == 0) return std::nullopt;
      break;
    }
    auto crc = walk::stream_crc32(reader, pos + 2, head_size - 2u);
    if (!crc) return std::nullopt;
    // The stored value is the low half of a CRC-32 over the header from its type byte on: a header
    // of 13 bytes is checked over 11.
    if ((*crc & 0xFFFF) != walk::le16(*h, 0)) {
      if (blocks == 0) return std::nullopt;
      all_crc_ok = false;
    }
    uint64_t length = head_size;
    // These blocks carry a 32-bit count of the bytes that follow the header: a header of 32 and a
    // count of 1000 give a length of 1032.
    if ((flags & 0x8000) || type == 0x74 || type == 0x7A) {
      auto add = reader.read_u32_le(pos + 7);
      if (!add) return std::nullopt;
      length += *add;
    }
    const uint64_t end = pos + length;
    if (type == 0x7B) {
      Resolution r = new_resolution(end, all_crc_ok ? Confidence::High : Confidence::Medium, FileKind::Rar,
                                    "rar4_block_walk_to_end");
      if (all_crc_ok) add_evidence(r, "header_crc_ok");
      return r;
    }
    if (end > reader.limit()) return truncated_resolution(reader.limit(), FileKind::Rar, "rar4_end_not_found");
    pos = end;
  }
  // The loop also ends when bytes cannot be read, so an aborted read must be told apart from a
  // chain that stops without an end block.
  if (reader.is_aborted()) return std::nullopt;
  Resolution r = new_resolution(pos, Confidence::Medium, FileKind::Rar, "rar4_block_walk");
  add_evidence(r, "no_end_block");
  return r;
}

}  // namespace

// Both formats share the first six signature bytes. RAR 4 ends its signature with 0x00 at byte 6,
// RAR 5 with 0x01 0x00 at bytes 6 and 7, hence the walks start at 7 and 8.
std::optional<Resolution> resolve_rar(const SignatureRow&, BoundedReader& reader) {
  auto b6 = reader.read_u8(6);
  if (!b6) return std::nullopt;
  if (*b6 == 0x01) {
    auto b7 = reader.read_u8(7);
    if (!b7 || *b7 != 0) return std::nullopt;
    return resolve_rar5(reader);
  }
  if (*b6 == 0x00) return resolve_rar4(reader);
  return std::nullopt;
}

}  // namespace vl::carving
