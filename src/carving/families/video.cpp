// Video containers: ASF object chains, FLV tag chains with back-pointers, MPEG program
// stream pack chains and the sync-byte recurrence of MPEG and BDAV transport streams.
#include <algorithm>
#include <array>
#include <cstring>

#include "carving/families/families.h"
#include "carving/families/walk_helpers.h"

namespace vl::carving {

namespace {

using Guid = std::array<uint8_t, 16>;

constexpr Guid kAsfHeader = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr Guid kAsfFileProperties = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11, 0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr Guid kAsfStreamProperties = {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11, 0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr Guid kAsfAudioMedia = {0x40, 0x9E, 0x69, 0xF8, 0x4D, 0x5B, 0xCF, 0x11, 0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};
constexpr Guid kAsfVideoMedia = {0xC0, 0xEF, 0x19, 0xBC, 0x4D, 0x5B, 0xCF, 0x11, 0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};
constexpr Guid kAsfData = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
// The data object's GUID has to stay first: resolve_asf tells it from the other accepted GUIDs by
// comparing the search result with begin().
constexpr std::array<Guid, 5> kAsfTopLevel = {
    kAsfData,
    Guid{0x90, 0x08, 0x00, 0x33, 0xB1, 0xE5, 0xCF, 0x11, 0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB},
    Guid{0xD3, 0x29, 0xE2, 0xD6, 0xDA, 0x35, 0xD1, 0x11, 0x90, 0x34, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xBE},
    Guid{0xF8, 0x03, 0xB1, 0xFE, 0xAD, 0x12, 0x64, 0x4C, 0x84, 0x0F, 0x2A, 0x1D, 0x2F, 0x7A, 0xD4, 0x8C},
    Guid{0xD0, 0x3F, 0xB7, 0x3C, 0x4A, 0x0C, 0x03, 0x48, 0x95, 0x3D, 0xED, 0xF7, 0xB6, 0x22, 0x8F, 0x0C},
};

inline constexpr uint64_t kAsfMaxHeader = 67'108'864;
inline constexpr uint32_t kAsfMaxObjects = 1024;
inline constexpr uint64_t kFlvMaxTags = 50'000'000;
inline constexpr uint64_t kPsMaxUnits = 50'000'000;
inline constexpr uint64_t kTsMaxPackets = 50'000'001;
inline constexpr uint64_t kTsPidWindow = 64;
inline constexpr uint64_t kTsMinPackets = 32;

// A span shorter than at + 16 compares as false, so callers need no length check of their own.
bool guid_is(std::span<const uint8_t> bytes, size_t at, const Guid& g) {
  return bytes.size() >= at + 16 && std::memcmp(bytes.data() + at, g.data(), 16) == 0;
}

}  // namespace

// Two walks share pos. The first steps through the objects inside the header to learn the declared
// file size and the stream types. The second steps over recognised top-level objects, and the end
// of the last one becomes the resolved length. A walk that ends without having passed a data
// object gives no result.
std::optional<Resolution> resolve_asf(const SignatureRow&, BoundedReader& reader) {
  auto h = reader.read_bytes(0, 30);
  if (!h || !guid_is(*h, 0, kAsfHeader) || (*h)[28] != 0x01 || (*h)[29] != 0x02) return std::nullopt;
  const uint64_t header_size = walk::le64(*h, 16);
  const uint32_t objects = walk::le32(*h, 24);
  // 54 is the 30-byte fixed part plus one 24-byte object header, the least that a header with one
  // object can take.
  if (header_size < 54 || header_size > kAsfMaxHeader || objects < 1 || objects > kAsfMaxObjects) return std::nullopt;
  std::optional<uint64_t> file_size;
  bool audio = false, video = false;
  uint64_t pos = 30;
  for (uint32_t n = 0; n < objects && pos + 24 <= header_size; ++n) {
    auto oh = reader.read_bytes(pos, 24);
    if (!oh) return std::nullopt;
    const uint64_t size = walk::le64(*oh, 16);
    // The loop condition keeps pos below header_size, so the subtraction cannot wrap. The minimum
    // of 24 makes each step move forward.
    if (size < 24 || size > header_size - pos) return std::nullopt;
    if (guid_is(*oh, 0, kAsfFileProperties) && size >= 104) {
      // A failed read leaves file_size empty and does not stop this walk, but without the value
      // the result cannot reach High.
      file_size = reader.read_u64_le(pos + 40);
    } else if (guid_is(*oh, 0, kAsfStreamProperties) && size >= 78) {
      auto type = reader.read_bytes(pos + 24, 16);
      if (!type) return std::nullopt;
      if (guid_is(*type, 0, kAsfAudioMedia)) audio = true;
      if (guid_is(*type, 0, kAsfVideoMedia)) video = true;
    }
    pos += size;
  }
  // Only audio without video gives Wma; both, or neither, give Wmv.
  const FileKind kind = audio && !video ? FileKind::Wma : FileKind::Wmv;
  // Restarts from the declared header size, not from where the first loop stopped, so leftover
  // bytes after the counted objects are skipped.
  pos = header_size;
  bool data = false;
  for (uint32_t n = 0; n < kAsfMaxObjects; ++n) {
    auto g = reader.read_bytes(pos, 16);
    if (!g) break;
    const auto top = std::find_if(kAsfTopLevel.begin(), kAsfTopLevel.end(), [&](const Guid& t) { return guid_is(*g, 0, t); });
    // An unknown GUID ends the walk without failing it, as bytes of something else may follow the
    // last object.
    if (top == kAsfTopLevel.end()) break;
    auto size = reader.read_u64_le(pos + 16);
    if (!size) return std::nullopt;
    auto end = walk::checked_add(pos, *size);
    if (*size < 24 || !end) break;
    if (*end > reader.limit()) return truncated_resolution(reader.limit(), kind, "asf_object_beyond_available");
    if (top == kAsfTopLevel.begin()) data = true;
    pos = *end;
  }
  if (!data || reader.is_aborted()) return std::nullopt;
  const bool matches = file_size && *file_size == pos;
  Resolution r = new_resolution(pos, matches ? Confidence::High : Confidence::Medium, kind, "asf_object_walk");
  if (matches) add_evidence(r, "file_properties_size_matches");
  return r;
}

// Each tag is followed by a four-byte back-pointer holding the tag's length, and a tag counts only
// when the two agree. A 100-byte payload in a tag at 13 puts the back-pointer at 124, where it
// must read 111, and the next tag starts at 128.
std::optional<Resolution> resolve_flv(const SignatureRow&, BoundedReader& reader) {
  auto h = reader.read_bytes(0, 13);
  if (!h) return std::nullopt;
  const uint8_t flags = (*h)[4];
  const uint32_t data_offset = walk::be32(*h, 5);
  // Bits 0 and 2 are the only flags allowed, and at least one of them must be set.
  if (flags == 0 || (flags & ~0x05) != 0 || data_offset < 9 || data_offset > 1024) return std::nullopt;
  auto prev0 = reader.read_u32_be(data_offset);
  if (!prev0 || *prev0 != 0) return std::nullopt;
  uint64_t pos = uint64_t{data_offset} + 4;
  uint64_t tags = 0;
  while (tags < kFlvMaxTags) {
    auto t = reader.read_bytes(pos, 11);
    if (!t) break;
    const uint8_t type = (*t)[0];
    const uint8_t low = type & 0x1F;
    // Bit 0x20 may be set, but not the two bits above it. The low five bits must say audio (8),
    // video (9) or script data (18), and the three stream ID bytes must be zero.
    if ((type & 0xC0) != 0 || (low != 8 && low != 9 && low != 18) || (*t)[8] != 0 || (*t)[9] != 0 || (*t)[10] != 0) break;
    const uint64_t size = (uint64_t{(*t)[1]} << 16) | (uint64_t{(*t)[2]} << 8) | (*t)[3];
    auto back = reader.read_u32_be(pos + 11 + size);
    if (!back) {
      // If the whole tag would have fitted under the limit, the failed read does not mean a cut
      // file, so the chain ends at the last complete tag.
      if (pos + size + 15 <= reader.limit() || reader.is_aborted()) break;
      return truncated_resolution(reader.limit(), FileKind::Flv, "flv_tag_beyond_available");
    }
    if (*back != size + 11) break;
    ++tags;
    pos += size + 15;
  }
  if (tags == 0 || reader.is_aborted()) return std::nullopt;
  Resolution r = new_resolution(pos, tags >= 2 ? Confidence::Medium : Confidence::Low, FileKind::Flv, "flv_tag_chain");
  add_evidence(r, walk::counter("tags:", tags));
  return r;
}

// pos moves from start code to start code, with each unit's length taken from its own header. An
// end code closes the file once one pack was seen; without it the chain needs two packs and a
// packet, and carries a warning.
std::optional<Resolution> resolve_mpeg_ps(const SignatureRow&, BoundedReader& reader) {
  uint64_t packs = 0, packets = 0, pos = 0;
  for (uint64_t units = 0; units < kPsMaxUnits; ++units) {
    auto u = reader.read_bytes(pos, 4);
    if (!u || (*u)[0] != 0 || (*u)[1] != 0 || (*u)[2] != 1) break;
    const uint8_t code = (*u)[3];
    uint64_t unit = 0;
    if (code == 0xBA) {
      auto b = reader.read_u8(pos + 4);
      if (!b) break;
      if ((*b & 0xC0) == 0x40) {
        auto stuffing = reader.read_u8(pos + 13);
        if (!(*b & 0x04) || !stuffing) break;
        // The low three bits of byte 13 count the stuffing bytes after the 14-byte header: 0xFA
        // gives 2, hence a unit of 16.
        unit = 14 + (*stuffing & 7);
      } else if ((*b & 0xF0) == 0x20) {
        unit = 12;
      } else {
        break;
      }
      ++packs;
    } else if (code == 0xB9) {
      if (packs == 0) return std::nullopt;
      Resolution r = new_resolution(pos + 4, Confidence::Medium, FileKind::Mpg, "pack_chain_to_end_code");
      add_evidence(r, walk::counter("packs:", packs));
      return r;
    } else if (code >= 0xBB) {
      auto len = reader.read_u16_be(pos + 4);
      if (!len || *len == 0) break;
      // The length counts only what follows it, so the start code and the field itself add 6: a
      // value of 2042 makes a 2048-byte unit. A zero length gives no way to step on and ends the
      // chain above.
      unit = uint64_t{*len} + 6;
      ++packets;
    } else {
      break;
    }
    if (pos + unit > reader.limit()) {
      if (reader.is_aborted() || packs < 2) return std::nullopt;
      return truncated_resolution(reader.limit(), FileKind::Mpg, "pack_beyond_available");
    }
    pos += unit;
  }
  if (packs < 2 || packets == 0 || reader.is_aborted()) return std::nullopt;
  Resolution r = new_resolution(pos, packs >= 8 ? Confidence::Medium : Confidence::Low, FileKind::Mpg, "pack_chain");
  add_evidence(r, walk::counter("packs:", packs));
  add_warning(r, "end_code_missing");
  return r;
}

namespace {

// s is the number of bytes ahead of the sync byte in each packet: 0 for 188, and 4 for 192, which
// puts the sync bytes at 4, 196 and 388. Testing the second and third first lets a chance match
// drop out after two reads.
std::optional<Resolution> resolve_transport(BoundedReader& reader, uint64_t packet) {
  const uint64_t s = packet - 188;
  auto a = reader.read_u8(s + packet);
  auto b = reader.read_u8(s + 2 * packet);
  if (!a || !b || *a != 0x47 || *b != 0x47) return std::nullopt;
  uint64_t n = 0;
  bool pid0 = false, two_pids = false;
  uint16_t first_pid = 0;
  for (uint64_t k = 0; n < kTsMaxPackets; ++k) {
    auto p = reader.read_bytes(s + k * packet, 4);
    if (!p || (*p)[0] != 0x47) break;
    // The PID is 13 bits wide: bytes 0x41 0x00 give 0x0100, as the top three bits are flags.
    const uint16_t pid = static_cast<uint16_t>(((*p)[1] & 0x1F) << 8 | (*p)[2]);
    if (k < kTsPidWindow) {
      if (k == 0) first_pid = pid;
      if (pid == 0) pid0 = true;
      if (pid != first_pid) two_pids = true;
    }
    // The value 0 is reserved for this field, so such a packet ends the run and is not counted.
    if ((((*p)[3] >> 4) & 3) == 0) break;
    ++n;
  }
  if (reader.is_aborted() || n < kTsMinPackets || !pid0 || !two_pids) return std::nullopt;
  // Only four bytes of each packet are read, so the last one counted may have a body that passes
  // the limit.
  if (n * packet > reader.limit()) return truncated_resolution(reader.limit(), FileKind::Mts, "packet_beyond_available");
  Resolution r = new_resolution(n * packet, Confidence::Medium, FileKind::Mts, packet == 188 ? "ts_packet_sync" : "m2ts_packet_sync");
  add_evidence(r, walk::counter("packets:", n));
  return r;
}

}  // namespace

std::optional<Resolution> resolve_mpeg_ts(const SignatureRow&, BoundedReader& reader) { return resolve_transport(reader, 188); }
std::optional<Resolution> resolve_m2ts(const SignatureRow&, BoundedReader& reader) { return resolve_transport(reader, 192); }

}  // namespace vl::carving
