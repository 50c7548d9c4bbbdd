// Audio families: Ogg page chains with page CRCs, AAC ADTS frame chains, AIFF form sizes and
// MIDI track chunks.
#include <algorithm>
#include <array>
#include <vector>

#include "carving/families/families.h"
#include "carving/families/walk_helpers.h"
#include "carving/families/walkers.h"

namespace vl::carving {

namespace {

inline constexpr uint64_t kOggMaxPages = 50'000'000;
inline constexpr size_t kOggMaxOpenStreams = 256;
inline constexpr uint64_t kAdtsMaxFrames = 50'000'001;
inline constexpr uint64_t kAiffMaxChunks = 100'000;
inline constexpr uint64_t kMidiMaxChunks = 70'000;

// The Ogg CRC: polynomial 0x04C11DB7, not reflected, initial 0, no final inversion.
constexpr std::array<uint32_t, 256> make_ogg_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i << 24;
    // A set top bit is shifted out and replaced by the polynomial, the form a CRC that is not
    // reflected needs.
    for (int k = 0; k < 8; ++k) r = (r & 0x8000'0000u) ? (r << 1) ^ 0x04C1'1DB7u : r << 1;
    t[i] = r;
  }
  return t;
}
constexpr auto kOggTable = make_ogg_table();

// The header values that resolve_adts compares between frames, and the frame length that leads to
// the next one.
struct Adts {
  uint8_t byte1 = 0;
  uint8_t profile = 0;
  uint8_t frequency = 0;
  uint8_t channels = 0;
  uint32_t length = 0;
};

std::optional<Adts> parse_adts(std::span<const uint8_t> h) {
  // The mask leaves two bits free, the MPEG version and the CRC flag, so F0, F1, F8 and F9 pass as
  // the second byte. The layer bits must be zero.
  if (h.size() < 7 || h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) return std::nullopt;
  Adts a;
  a.byte1 = h[1];
  a.profile = h[2] >> 6;
  a.frequency = (h[2] >> 2) & 0xF;
  a.channels = static_cast<uint8_t>(((h[2] & 1) << 2) | (h[3] >> 6));
  // The 13-bit length counts the header too and spans three bytes: low bits 0, then 0x2E and 0x60,
  // give 0 + 46 * 8 + 3 = 371.
  a.length = (uint32_t{h[3] & 3u} << 11) | (uint32_t{h[4]} << 3) | (h[5] >> 5);
  // A set low bit means no CRC and a 7-byte header; otherwise two CRC bytes make it 9. Refusing
  // shorter lengths also ensures that the frame walk moves forward.
  const uint32_t min = (h[1] & 1) ? 7 : 9;
  if (a.frequency > 12 || a.length < min) return std::nullopt;
  return a;
}

}  // namespace

uint32_t ogg_crc(std::span<const uint8_t> page) {
  uint32_t crc = 0;
  for (size_t i = 0; i < page.size(); ++i) {
    // The page's CRC was computed with its own field, bytes 22 to 25, set to zero, so those bytes
    // are read as zero here.
    const uint8_t b = (i >= 22 && i < 26) ? 0 : page[i];
    crc = (crc << 8) ^ kOggTable[((crc >> 24) ^ b) & 0xFF];
  }
  return crc;
}

// Follows the pages, checking each CRC, until every logical stream that was opened has also ended.
// Pages of several streams may be interleaved, so one end-of-stream flag does not always end the
// file.
std::optional<Resolution> resolve_ogg(const SignatureRow&, BoundedReader& reader) {
  uint64_t pos = 0, pages = 0;
  std::vector<uint32_t> open;
  // Ends the walk at the last good page. With no page accepted, or after an abort, there is
  // nothing to report.
  auto early = [&](uint64_t at) -> std::optional<Resolution> {
    if (reader.is_aborted() || pages == 0) return std::nullopt;
    Resolution r = new_resolution(at, Confidence::Low, FileKind::Ogg, "eos_not_found");
    add_evidence(r, walk::counter("pages:", pages));
    add_warning(r, codes::kTruncatedOrCorrupt);
    return r;
  };
  for (;;) {
    auto h = reader.read_bytes(pos, 27);
    if (!h || !walk::bytes_equal(*h, 0, "OggS") || (*h)[4] != 0 || (*h)[5] > 7) return early(pos);
    const uint8_t segments = (*h)[26];
    auto table = reader.read_bytes(pos + 27, segments);
    if (!table) return early(pos);
    uint64_t body = 0;
    for (uint8_t l : *table) body += l;
    // The segment table holds the body length in pieces of up to 255 bytes, so a page is at most
    // 27 + 255 + 255 * 255 = 65,307 bytes and can be read whole.
    const uint64_t end = pos + 27 + segments + body;
    if (end > reader.limit()) {
      if (reader.is_aborted() || pages == 0) return std::nullopt;
      return truncated_resolution(reader.limit(), FileKind::Ogg, "page_beyond_available");
    }
    auto page = reader.read_bytes(pos, end - pos);
    if (!page) return std::nullopt;
    if (ogg_crc(*page) != walk::le32(*page, 22)) {
      // A first page with a bad CRC rejects the hit; a later one closes the file before itself.
      if (pages == 0) return std::nullopt;
      return early(pos);
    }
    const uint8_t type = (*h)[5];
    const uint32_t serial = walk::le32(*h, 14);
    // Flag 0x02 marks the first page of a stream. A hit without it lies in the middle of some
    // file.
    if (pages == 0 && !(type & 0x02)) return std::nullopt;
    // A serial is entered once even if its start flag repeats, because the end flag below removes
    // a single entry.
    if ((type & 0x02) && std::find(open.begin(), open.end(), serial) == open.end() && open.size() < kOggMaxOpenStreams) {
      open.push_back(serial);
    }
    ++pages;
    if (type & 0x04) {
      const auto it = std::find(open.begin(), open.end(), serial);
      if (it != open.end()) open.erase(it);
      // With streams A and B open, the end of A leaves B in the list and the walk goes on; the end
      // of B empties it and fixes the file's end.
      if (open.empty()) {
        if (reader.is_aborted()) return std::nullopt;
        Resolution r = new_resolution(end, Confidence::High, FileKind::Ogg, "page_chain_to_eos");
        add_evidence(r, "all_page_crc_ok");
        add_evidence(r, walk::counter("pages:", pages));
        return r;
      }
    }
    if (pages > kOggMaxPages) return early(end);
    pos = end;
  }
}

// The sync pattern is short and turns up by chance, so a hit counts only when each frame's length
// leads to another header with the same settings, at least 16 times in a row.
std::optional<Resolution> resolve_adts(const SignatureRow&, BoundedReader& reader) {
  auto h = reader.read_bytes(0, 7);
  if (!h) return std::nullopt;
  auto first = parse_adts(*h);
  if (!first || first->length > reader.limit()) return std::nullopt;
  uint64_t pos = first->length;
  if (!reader.read_bytes(pos, 7)) return std::nullopt;
  uint64_t frames = 1;
  while (frames < kAdtsMaxFrames) {
    auto n = reader.read_bytes(pos, 7);
    if (!n) break;
    auto a = parse_adts(*n);
    // These values stay constant within one stream; a change means that pos has left it. A last
    // frame cut off by the limit is not counted.
    if (!a || a->byte1 != first->byte1 || a->profile != first->profile || a->frequency != first->frequency ||
        a->channels != first->channels || pos + a->length > reader.limit()) {
      break;
    }
    pos += a->length;
    ++frames;
  }
  if (frames < 16 || reader.is_aborted()) return std::nullopt;
  // An ID3v1 tag is 128 bytes long, starts with TAG and follows the last frame, so it belongs to
  // the file.
  if (walk::reader_has(reader, pos, "TAG") && pos + 128 <= reader.limit()) pos += 128;
  Resolution r = new_resolution(pos, frames >= 64 ? Confidence::Medium : Confidence::Low, FileKind::Aac, "adts_frame_chain");
  add_evidence(r, walk::counter("frames:", frames));
  return r;
}

// The length comes from the form size alone. The chunk walk only decides whether the hit is
// accepted and how much the result is trusted.
std::optional<Resolution> resolve_aiff(const SignatureRow&, BoundedReader& reader) {
  auto size = reader.read_u32_be(4);
  auto type = reader.read_bytes(8, 4);
  // A size of 30 is the smallest that holds the form type (4 bytes) and a COMM chunk (8 + 18
  // bytes).
  if (!size || !type || !(walk::bytes_equal(*type, 0, "AIFF") || walk::bytes_equal(*type, 0, "AIFC")) || *size < 30) {
    return std::nullopt;
  }
  const uint64_t total = uint64_t{*size} + 8;
  if (total > reader.limit()) return truncated_resolution(reader.limit(), FileKind::Aiff, "form_size_exceeds_available");
  bool comm = false, ssnd = false;
  uint64_t pos = 12;
  // The form ends at size + 8, so pos <= size means that a full eight-byte chunk header still
  // fits.
  for (uint64_t n = 0; pos <= *size && n < kAiffMaxChunks; ++n) {
    auto id = reader.read_bytes(pos, 4);
    if (!id) return std::nullopt;
    if (!std::all_of(id->begin(), id->end(), [](uint8_t c) { return c >= 32 && c <= 126; })) break;
    if (walk::bytes_equal(*id, 0, "COMM")) comm = true;
    if (walk::bytes_equal(*id, 0, "SSND")) ssnd = true;
    auto len = reader.read_u32_be(pos + 4);
    if (!len) return std::nullopt;
    // Chunks are padded to even lengths and the pad byte is not in the stored length: a length of
    // 5 takes 8 + 5 + 1 = 14 bytes.
    pos += 8 + uint64_t{*len} + (*len & 1);
  }
  if (!comm) return std::nullopt;
  const bool exact = pos == total && ssnd;
  Resolution r = new_resolution(total, exact ? Confidence::High : Confidence::Medium, FileKind::Aiff, "form_size_field");
  if (exact) add_evidence(r, "chunks_fill_exactly");
  return r;
}

// MIDI stores no total length, so the chunks are followed until the declared number of tracks has
// been seen.
std::optional<Resolution> resolve_midi(const SignatureRow&, BoundedReader& reader) {
  auto h = reader.read_bytes(8, 6);
  if (!h) return std::nullopt;
  const uint16_t format = walk::be16(*h, 0);
  const uint16_t declared = walk::be16(*h, 2);
  // Format 0 holds exactly one track, so any other count is refused.
  if (format > 2 || declared == 0 || (format == 0 && declared != 1)) return std::nullopt;
  uint64_t pos = 14, tracks = 0, chunks = 0;
  bool end_events_ok = true, complete = false;
  auto is_letter = [](uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  for (;;) {
    // Tested before the next chunk is read, so whatever follows the last track has no effect on
    // the result.
    if (tracks >= declared) {
      complete = true;
      break;
    }
    if (chunks >= kMidiMaxChunks) break;
    auto type = reader.read_bytes(pos, 4);
    if (!type || !std::all_of(type->begin(), type->end(), is_letter)) break;
    auto len = reader.read_u32_be(pos + 4);
    if (!len) break;
    const uint64_t next = pos + 8 + *len;
    if (next > reader.limit()) {
      if (reader.is_aborted() || tracks == 0) return std::nullopt;
      return truncated_resolution(reader.limit(), FileKind::Mid, "track_beyond_available");
    }
    // Chunks of other types are stepped over and do not count as tracks.
    if (walk::bytes_equal(*type, 0, "MTrk")) {
      ++tracks;
      // A track must close with the end-of-track event FF 2F 00. One that is missing or too short
      // to hold it lowers the confidence, not the length.
      auto tail = *len >= 3 ? reader.read_bytes(next - 3, 3) : std::nullopt;
      if (!tail || (*tail)[0] != 0xFF || (*tail)[1] != 0x2F || (*tail)[2] != 0x00) end_events_ok = false;
    }
    ++chunks;
    pos = next;
  }
  if (tracks == 0 || reader.is_aborted()) return std::nullopt;
  // The walk stopped before the declared count, so the end is only that of the last whole chunk.
  if (!complete) {
    Resolution r = new_resolution(pos, Confidence::Low, FileKind::Mid, "tracks_missing");
    add_warning(r, codes::kTruncatedOrCorrupt);
    return r;
  }
  Resolution r = new_resolution(pos, end_events_ok ? Confidence::High : Confidence::Medium, FileKind::Mid, "track_chunk_walk");
  add_evidence(r, walk::counter("tracks:", declared));
  if (end_events_ok) add_evidence(r, "end_of_track_events_ok");
  return r;
}

}  // namespace vl::carving
