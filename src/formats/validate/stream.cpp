/*
 * Walks the framing of each stream format from the start, stepping by sync marks and length fields
 * without decoding a payload. A validator refuses input whose opening bytes do not fit, then moves
 * a position forward one record at a time until the data ends or a record does not fit. Most hand
 * that position to finish_walk_report with the input size and a flag for broken structure; a
 * position beyond the size means the last record claims more bytes than exist. Ogg builds its own
 * reports, since its checksums decide the outcome. The validators keep no state between calls,
 * apart from the checksum table that ogg_crc builds once.
 */
#include "formats/validate/stream.h"

#include <array>

#include <fmt/format.h>

#include "domain/byte_match.h"
#include "domain/bytes.h"
#include "formats/validate/report.h"

namespace vl::formats {


namespace {

// The walks poll before record 255 and every 256th record after it.
bool poll_due(uint64_t index) { return index >= 255 && (index - 255) % 256 == 0; }

constexpr uint8_t kAsfHeader[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                    0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
// Differs from kAsfHeader in the first byte alone, 0x36 against 0x30, so a comparison has to
// include that byte.
constexpr uint8_t kAsfData[16] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                  0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};

bool raw_equal(Bytes b, uint64_t at, const uint8_t (&want)[16]) {
  // The test of at comes first so that the subtraction cannot wrap; after it, sixteen readable
  // bytes are certain.
  return at <= b.size() && b.size() - at >= 16 && std::equal(std::begin(want), std::end(want), b.begin() + static_cast<ptrdiff_t>(at));
}

}  // namespace

// Passing an earlier result as crc continues the sum, which lets validate_ogg feed one page in
// three pieces.
uint32_t ogg_crc(Bytes bytes, uint32_t crc) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 24;
      // Eight shifts reduce one byte from its top bit. For i = 1 the bit reaches the top after
      // seven shifts, and the eighth leaves 0x04C11DB7 as the entry.
      for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
      t[i] = r;
    }
    return t;
  }();
  for (uint8_t b : bytes) crc = (crc << 8) ^ table[((crc >> 24) ^ b) & 0xFF];
  return crc;
}

ValidationReport validate_mpeg_ts(Bytes b, const CancelFlag& cancel) {
  constexpr std::string_view kMethod = "mpeg-ts-sync";
  const uint64_t n = b.size();
  uint64_t size = 0, sync = 0;
  // A second sync byte one packet later is required, so a single packet is not enough: 189 bytes
  // are needed to read b[188], and 197 to read b[196]. In the 192-byte form four bytes precede
  // each sync byte.
  if (n >= 189 && b[0] == 0x47 && b[188] == 0x47) size = 188;
  else if (n >= 197 && b[4] == 0x47 && b[196] == 0x47) size = 192, sync = 4;
  else return invalid_report(kMethod, "ts.no_packet_sync");
  const uint64_t packets = n / size;
  for (uint64_t k = 0; k < packets; ++k) {
    if (poll_due(k) && cancel.is_cancelled()) return cancelled_report(kMethod);
    if (b[k * size + sync] != 0x47) {
      // The position reported is the start of the packet, which in the 192-byte form lies four
      // bytes before the missing sync byte.
      return finish_walk_report(kMethod, n, k * size, true, {fmt::format("ts.lost_sync_at_packet {}", k)});
    }
  }
  std::vector<std::string> issues{fmt::format("{} packet(s) of {} bytes", packets, size)};
  if (n % size == 0) return finish_walk_report(kMethod, n, n, false, std::move(issues));
  issues.push_back("ts.partial_last_packet");
  // The end the cut packet would have had is reported, so it lies beyond n. With 400 bytes in
  // packets of 188, two are whole, 24 bytes remain and the end is 564.
  return finish_walk_report(kMethod, n, (packets + 1) * size, false, std::move(issues));
}

ValidationReport validate_mpeg_ps(Bytes b, const CancelFlag& cancel) {
  constexpr std::string_view kMethod = "mpeg-ps-packs";
  const uint64_t n = b.size();
  if (!(n >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] == 0xBA)) return invalid_report(kMethod, "mpeg_ps.bad_signature");
  uint64_t pos = 0, packs = 0, records = 0;
  while (pos < n) {
    // records counts every start code, not just packs, so a long run of packets inside one pack is
    // still polled.
    if (poll_due(records++) && cancel.is_cancelled()) return cancelled_report(kMethod);
    if (pos + 3 > n || b[pos] != 0 || b[pos + 1] != 0 || b[pos + 2] != 1) {
      return finish_walk_report(kMethod, n, pos, true, {fmt::format("mpeg_ps.lost_sync_at {}", pos)});
    }
    // Just the three prefix bytes are left, with no code after them; pos stays in front of them,
    // short of n.
    if (pos + 3 >= n) break;
    const uint8_t id = b[pos + 3];
    if (id == 0xBA) {
      const uint8_t mark = pos + 4 < n ? b[pos + 4] : 0;
      uint64_t length = 0;
      // Top bits 01 mark an MPEG-2 pack header of 14 bytes plus the stuffing counted in the low
      // three bits of its last byte: 0xFB there gives 14 + 3 = 17. If that byte is absent the 14
      // alone already carries pos past n. Top bits 0010 mark the 12-byte MPEG-1 form.
      if ((mark >> 6) == 1) length = 14 + (pos + 13 < n ? (b[pos + 13] & 7u) : 0u);
      else if ((mark >> 4) == 2) length = 12;
      else return finish_walk_report(kMethod, n, pos, true, {"mpeg_ps.bad_pack"});
      ++packs;
      pos += length;
    } else if (id == 0xB9) {
      // The end code closes the stream, so the walk stops right behind it and does not read what
      // follows.
      return finish_walk_report(kMethod, n, pos + 4, false, {fmt::format("{} pack(s)", packs)});
    } else if (id < 0xB9) {
      return finish_walk_report(kMethod, n, pos, true, {"mpeg_ps.bad_start_code"});
    } else {
      if (pos + 6 > n) return finish_walk_report(kMethod, n, pos + 6, false, {});
      const uint64_t length = be16(b, pos + 4);
      // A zero length gives no place for the next start code, so the walk cannot go on and ends
      // after the six header bytes.
      if (length == 0) return finish_walk_report(kMethod, n, pos + 6, false, {});
      pos += 6 + length;
    }
  }
  return finish_walk_report(kMethod, n, pos, false, {fmt::format("{} pack(s)", packs)});
}

ValidationReport validate_adts(Bytes b, const CancelFlag& cancel) {
  constexpr std::string_view kMethod = "adts-frames";
  const uint64_t n = b.size();
  uint64_t pos = 0, frames = 0;
  while (pos < n) {
    if (poll_due(frames) && cancel.is_cancelled()) return cancelled_report(kMethod);
    // An ID3v1 tag fills exactly the last 128 bytes. It has to be recognised before the sync test,
    // which would take it for lost sync.
    if (n - pos == 128 && bytes_equal(b, pos, "TAG")) {
      pos = n;
      break;
    }
    if (n - pos < 7) return finish_walk_report(kMethod, n, pos + 7, false, {});
    // The mask 0xF6 checks the last four sync bits and the two layer bits, which must be zero, and
    // ignores the version and protection bits: 0xF0, 0xF1, 0xF8 and 0xF9 pass. Sampling rate
    // indexes above 12 are refused.
    if (b[pos] != 0xFF || (b[pos + 1] & 0xF6) != 0xF0 || ((b[pos + 2] & 0x3C) >> 2) > 12) {
      if (frames == 0) return invalid_report(kMethod, "adts.bad_sync");
      return finish_walk_report(kMethod, n, pos, true, {fmt::format("adts.lost_sync_at {}", pos)});
    }
    // The 13-bit length is spread over three bytes as 2, 8 and 3 bits. With low bits 0, then 0x2E
    // and 0xE0, it is 46 * 8 + 7 = 375.
    const uint64_t length = (uint64_t{b[pos + 3] & 3u} << 11) | (uint64_t{b[pos + 4]} << 3) | (b[pos + 5] >> 5);
    // The length includes the 7-byte header. Without this check a length of zero would keep the
    // loop on the same frame for ever.
    if (length < 7) return finish_walk_report(kMethod, n, pos, true, {"adts.bad_frame_length"});
    ++frames;
    pos += length;
  }
  return finish_walk_report(kMethod, n, pos, false, {fmt::format("{} frame(s)", frames)});
}

ValidationReport validate_ogg(Bytes b, const CancelFlag& cancel) {
  constexpr std::string_view kMethod = "ogg-pages+crc";
  const uint64_t n = b.size();
  if (!bytes_equal(b, 0, "OggS")) return invalid_report(kMethod, "ogg.bad_signature");
  uint64_t pos = 0, pages = 0;
  bool eos = false;
  while (pos < n) {
    if (poll_due(pages) && cancel.is_cancelled()) return cancelled_report(kMethod);
    if (!bytes_equal(b, pos, "OggS") || pos + 4 >= n || b[pos + 4] != 0) {
      return new_validation_report(IntegrityStatus::PartiallyValid, kMethod,
                                   {fmt::format("ogg.bad_page_at {}", pos), fmt::format("{} page(s) ok", pages)});
    }
    // This break and the two below mean a page cut off by the end of the input. They leave pos
    // short of n, which rules out Validated at the end.
    if (n - pos < 27) break;
    const uint64_t segments = b[pos + 26];
    if (n - pos - 27 < segments) break;
    uint64_t body = 0;
    for (uint64_t i = 0; i < segments; ++i) body += b[pos + 27 + i];
    const uint64_t page = 27 + segments + body;
    if (n - pos < page) break;
    // The checksum is defined over the page with its own field as zeros, so the 22 bytes before
    // the field, four zeros and everything from byte 26 on are summed in that order.
    uint32_t crc = ogg_crc(b.subspan(pos, 22));
    static constexpr uint8_t kZero[4] = {0, 0, 0, 0};
    crc = ogg_crc(Bytes(kZero), crc);
    crc = ogg_crc(b.subspan(pos + 26, page - 26), crc);
    if (crc != le32(b, pos + 22)) {
      return new_validation_report(pages == 0 ? IntegrityStatus::Invalid : IntegrityStatus::PartiallyValid, kMethod,
                                   {fmt::format("ogg.crc_mismatch_at {}", pos)});
    }
    ++pages;
    // Overwritten by each page, so just the last page's end-of-stream flag counts; one set
    // earlier, as in chained streams, does not.
    eos = (b[pos + 5] & 0x04) != 0;
    pos += page;
  }
  std::vector<std::string> issues{"structure_only", fmt::format("{} page(s)", pages)};
  if (eos && pos == n) return new_validation_report(IntegrityStatus::Validated, kMethod, std::move(issues));
  issues.push_back("ogg.truncated_or_no_eos");
  return new_validation_report(IntegrityStatus::PartiallyValid, kMethod, std::move(issues));
}

ValidationReport validate_flv(Bytes b, const CancelFlag& cancel) {
  constexpr std::string_view kMethod = "flv-tags";
  const uint64_t n = b.size();
  if (!(n >= 4 && bytes_equal(b, 0, "FLV") && b[3] == 1)) return invalid_report(kMethod, "flv.bad_signature");
  if (n < 9) return invalid_report(kMethod, "flv.truncated_header");
  // The header states its own length, and a 4-byte size field stands before the first tag: a
  // length of 9 puts the first tag at 13. The sum is made in 64 bits and cannot wrap.
  uint64_t pos = uint64_t{be32(b, 5)} + 4, tags = 0;
  if (pos >= n) return invalid_report(kMethod, "flv.no_tags");
  while (true) {
    if (n - pos < 4) {
      if (tags == 0) return invalid_report(kMethod, "flv.no_tags");
      break;
    }
    if (poll_due(tags) && cancel.is_cancelled()) return cancelled_report(kMethod);
    const uint8_t type = b[pos] & 0x1F;
    if (type != 8 && type != 9 && type != 18) {
      return finish_walk_report(kMethod, n, pos, true, {fmt::format("flv.bad_tag_at {}", pos)});
    }
    const uint64_t data = (uint64_t{b[pos + 1]} << 16) | (uint64_t{b[pos + 2]} << 8) | b[pos + 3];
    // A tag is an 11-byte header, its data and a 4-byte trailer repeating header plus data. For
    // 100 data bytes the end is pos + 115 and the trailer must read 111.
    const uint64_t end = pos + 11 + data + 4;
    if (end > n) return finish_walk_report(kMethod, n, end, false, {});
    if (be32(b, end - 4) != data + 11) {
      return finish_walk_report(kMethod, n, pos, true, {fmt::format("flv.bad_tag_size_at {}", pos)});
    }
    ++tags;
    pos = end;
  }
  return finish_walk_report(kMethod, n, pos, false, {fmt::format("{} tag(s)", tags)});
}

ValidationReport validate_asf(Bytes b, const CancelFlag& cancel) {
  constexpr std::string_view kMethod = "asf-objects";
  const uint64_t n = b.size();
  if (!raw_equal(b, 0, kAsfHeader)) return invalid_report(kMethod, "asf.bad_signature");
  uint64_t pos = 0, objects = 0;
  bool data = false;
  while (pos < n) {
    if (poll_due(objects) && cancel.is_cancelled()) return cancelled_report(kMethod);
    if (n - pos < 24) return finish_walk_report(kMethod, n, pos + 24, false, {});
    const uint64_t size = le64(b, pos + 16);
    // The size includes the 24 bytes of identifier and size field, so a smaller one is damage, and
    // zero would stop the walk from advancing.
    if (size < 24) return finish_walk_report(kMethod, n, pos, true, {fmt::format("asf.bad_object_size_at {}", pos)});
    if (raw_equal(b, pos, kAsfData)) data = true;
    ++objects;
    // A 64-bit size can come close to the limit, where a plain sum could wrap back to bytes
    // already walked.
    pos = sat_add(pos, size);
  }
  if (!data) {
    // If the last object runs past the end, the data object may have been lost with the tail, so
    // the input still counts as partially valid; a walk that ended exactly at n proves it absent.
    return new_validation_report(pos > n ? IntegrityStatus::PartiallyValid : IntegrityStatus::Invalid, kMethod,
                                 {"asf.data_object_missing"});
  }
  return finish_walk_report(kMethod, n, pos, false, {fmt::format("{} top-level object(s)", objects)});
}

ValidationReport validate_aiff(Bytes b, const CancelFlag& cancel) {
  constexpr std::string_view kMethod = "aiff-chunks";
  const uint64_t n = b.size();
  if (!(n >= 12 && bytes_equal(b, 0, "FORM") && (bytes_equal(b, 8, "AIFF") || bytes_equal(b, 8, "AIFC")))) {
    return invalid_report(kMethod, "aiff.bad_signature");
  }
  const uint64_t declared = uint64_t{be32(b, 4)} + 8;
  const uint64_t limit = std::min(declared, n);
  uint64_t pos = 12, chunks = 0;
  bool comm = false, ssnd = false;
  while (pos + 8 <= limit) {
    if (poll_due(chunks++) && cancel.is_cancelled()) return cancelled_report(kMethod);
    if (bytes_equal(b, pos, "COMM")) comm = true;
    if (bytes_equal(b, pos, "SSND")) ssnd = true;
    const uint64_t size = be32(b, pos + 4);
    // Chunks are padded to an even length that the size field leaves out: size 5 advances by 8 + 5
    // + 1 = 14.
    pos += 8 + size + (size & 1);
  }
  if (!comm) return invalid_report(kMethod, "aiff.comm_missing");
  std::vector<std::string> issues;
  if (!ssnd) issues.push_back("aiff.ssnd_missing");
  // One byte of overrun is allowed, for a final pad byte that the FORM size did not count: with
  // declared at 100, a walk ending at 101 passes.
  return finish_walk_report(kMethod, n, declared, pos > declared + 1, std::move(issues));
}

ValidationReport validate_midi(Bytes b) {
  constexpr std::string_view kMethod = "midi-chunks";
  const uint64_t n = b.size();
  if (!(n >= 8 && bytes_equal(b, 0, "MThd") && be32(b, 4) == 6)) return invalid_report(kMethod, "midi.bad_signature");
  if (n < 12) return finish_walk_report(kMethod, n, 14, false, {});
  const uint64_t declared = be16(b, 10);
  if (declared == 0) return invalid_report(kMethod, "midi.no_tracks");
  uint64_t pos = 14, tracks = 0;
  bool marked = false;
  while (tracks < declared) {
    // pos starts at 14 while n may be 12 or 13, so pos > n has to be tested before the
    // subtraction.
    if (pos > n || n - pos < 8) return finish_walk_report(kMethod, n, pos + 8, false, {"midi.tracks_missing"});
    const uint64_t end = sat_add(pos + 8, be32(b, pos + 4));
    if (bytes_equal(b, pos, "MTrk")) {
      ++tracks;
      if (end <= n) {
        const uint64_t size = end - pos - 8;
        // The last three bytes of a track must be the end-of-track event FF 2F 00. The size test
        // keeps these reads from reaching back into the chunk header.
        if (size < 3 || !(b[end - 3] == 0xFF && b[end - 2] == 0x2F && b[end - 1] == 0x00)) marked = true;
      }
    }
    if (end > n) return finish_walk_report(kMethod, n, end, false, {});
    // Chunks of another type are stepped over without counting towards the declared tracks.
    pos = end;
  }
  std::vector<std::string> issues{fmt::format("{} track(s)", declared)};
  if (marked) issues.push_back("midi.end_of_track_missing");
  return finish_walk_report(kMethod, n, pos, marked, std::move(issues));
}

}  // namespace vl::formats
