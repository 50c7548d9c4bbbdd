// Families without a tool that writes them here (RAR, PE, PST, MIDI, AutoCAD), built byte by
// byte, and the inflate limit of a gzip hit spread over several members.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "carving/catalog.h"
#include "carving/families/families.h"
#include "carving/families/walk_helpers.h"
#include "carving/families/walkers.h"
#include "carving_support.h"
#include "support/memory_source.h"

namespace vl::carving {
namespace {

using test::Bytes;
using Texts = std::vector<std::string>;

// The catalogue is built once and kept static, so the returned reference stays valid between
// calls. An unknown name throws, which fails the test instead of resolving with a wrong row.
const SignatureRow& row(const char* name) {
  static const SignatureCatalog cat = build_signature_catalog();
  for (const auto& r : cat) {
    if (r.name == name) return r;
  }
  throw std::runtime_error(name);
}

// The reader starts at the hit and ends at the smaller of the data size and limit, so a test can
// hide the tail of its bytes without copying them.
std::optional<Resolution> resolve(const char* row_name, const Bytes& bytes, uint64_t limit = UINT64_MAX) {
  vl::test::MemorySource src(bytes);
  BoundedReader reader(src, 0, std::min<uint64_t>(bytes.size(), limit), CancelFlag{});
  return resolve_candidate(row(row_name), reader);
}

// Grows the buffer with zeros when the field reaches past its end, so the same call patches a
// field or, with at equal to the size, appends one. 0x8000 in two bytes is written as 00 80.
void put_le(Bytes& b, size_t at, uint64_t v, size_t n) {
  if (b.size() < at + n) b.resize(at + n);
  for (size_t i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// The same growth rule with the highest byte first: 6 in four bytes is written as 00 00 00 06.
void put_be(Bytes& b, size_t at, uint64_t v, size_t n) {
  if (b.size() < at + n) b.resize(at + n);
  for (size_t i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}
// resize + copy rather than insert: GCC 12 misreads insert into a small vector as an overflow.
void append(Bytes& b, std::string_view s) {
  const size_t at = b.size();
  b.resize(at + s.size());
  std::copy(s.begin(), s.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

// RAR 5: CRC32, size vint, then type, flags and the optional sizes.
void rar5_header(Bytes& out, uint8_t type, uint8_t flags, std::optional<uint8_t> data_size, bool damage_crc = false) {
  Bytes body{type, flags};
  if (data_size) body.push_back(*data_size);
  body.push_back(0);  // the type's own flags field
  // One byte is a complete vint only below 128, so the body and the data size must stay under
  // that.
  Bytes sized{static_cast<uint8_t>(body.size())};
  sized.insert(sized.end(), body.begin(), body.end());
  // The CRC covers the size byte and the body but not the data that follows, so it has to be taken
  // after both are complete.
  uint32_t crc = walk::crc32_of(sized);
  if (damage_crc) crc ^= 1;
  Bytes h(4);
  put_le(h, 0, crc, 4);
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), sized.begin(), sized.end());
  if (data_size) out.insert(out.end(), *data_size, 0x5A);
}

// The signature and the three headers make 8 + 8 + 29 + 8 = 53 bytes; the middle header takes 9
// bytes and carries 20 bytes of data. Damage goes to that middle header, since a bad CRC in the
// first one rejects the hit altogether.
Bytes rar5(bool damage_second) {
  Bytes b;
  append(b, std::string_view("Rar!\x1a\x07\x01\x00", 8));
  rar5_header(b, 1, 0, std::nullopt);
  rar5_header(b, 2, 2, 20, damage_second);
  rar5_header(b, 5, 0, std::nullopt);
  return b;
}

// RAR 4: HEAD_CRC, HEAD_TYPE, HEAD_FLAGS, HEAD_SIZE and for file blocks ADD_SIZE.
void rar4_block(Bytes& out, uint8_t type, uint16_t flags, std::optional<uint32_t> add) {
  Bytes h(7);
  h[2] = type;
  put_le(h, 3, flags, 2);
  if (add) put_le(h, 7, *add, 4);
  // Written after the optional ADD_SIZE, because that field grows the header from 7 to 11 bytes.
  // The CRC comes last, as it covers everything from byte 2 on, this size included.
  put_le(h, 5, h.size(), 2);
  put_le(h, 0, walk::crc32_of(std::span(h).subspan(2)) & 0xFFFF, 2);
  out.insert(out.end(), h.begin(), h.end());
  if (add) out.insert(out.end(), *add, 0x33);
}

TEST(FamilyEdgesTest, RarBlockChains) {
  const Bytes five = rar5(false);
  auto r = resolve("rar", five);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->length, five.size());
  EXPECT_EQ(r->confidence, Confidence::High);
  EXPECT_EQ(r->evidence, (Texts{"rar5_block_walk_to_end", "header_crc_ok"}));
  Bytes padded = five;
  padded.resize(five.size() + 100, 0x41);
  // The walk stops at the end header, so the 100 bytes after it do not count.
  EXPECT_EQ(resolve("rar", padded)->length, five.size());
  r = resolve("rar", rar5(true));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->confidence, Confidence::Medium);
  EXPECT_EQ(r->evidence, Texts{"rar5_block_walk_to_end"});
  // Cut inside the file's data: the limit, truncated.
  r = resolve("rar", Bytes(five.begin(), five.end() - 12));
  // The 12 bytes cut off are the 8-byte end header and the last 4 of the 20 data bytes.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->evidence, Texts{"rar5_end_not_found"});
  EXPECT_EQ(r->warnings, Texts{"truncated"});

  Bytes four;
  append(four, std::string_view("Rar!\x1a\x07\x00", 7));
  rar4_block(four, 0x73, 0, std::nullopt);
  rar4_block(four, 0x74, 0x8000, 40);
  const size_t before_end = four.size();
  rar4_block(four, 0x7B, 0, std::nullopt);
  r = resolve("rar", four);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->length, four.size());
  EXPECT_EQ(r->confidence, Confidence::High);
  EXPECT_EQ(r->evidence, (Texts{"rar4_block_walk_to_end", "header_crc_ok"}));
  // Without its end block, data that simply stops after complete blocks.
  Bytes no_end(four.begin(), four.begin() + static_cast<std::ptrdiff_t>(before_end));
  // Zeros form no valid block, so the length falls back to the end of the last complete one: 7 + 7
  // + 51 = 65 bytes.
  no_end.resize(before_end + 64, 0);
  r = resolve("rar", no_end);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->length, before_end);
  EXPECT_EQ(r->confidence, Confidence::Medium);
  EXPECT_EQ(r->evidence, (Texts{"rar4_block_walk", "no_end_block"}));

  Bytes bad = five;
  // Byte 6 tells the two signatures apart, 0 for RAR 4 and 1 for RAR 5; 2 is neither.
  bad[6] = 0x02;
  EXPECT_FALSE(resolve("rar", bad));
  bad = five;
  bad[8] ^= 0xFF;  // the first header's CRC
  EXPECT_FALSE(resolve("rar", bad));
}

// A raw DEFLATE stream of n MiB of zeros: one flushed block repeated, then the final block.
Bytes zero_deflate(uint64_t mib) {
  z_stream z{};
  // Negative window bits make zlib write raw DEFLATE without its own header and checksum, as a
  // gzip member needs.
  EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes zeros(1 << 20, 0), piece(1 << 20), out;
  // Each call continues the same stream z. A completely filled piece may mean that more output is
  // waiting, so the loop runs until some room is left over.
  auto run = [&](int flush, const uint8_t* in, size_t n) {
    Bytes got;
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = piece.data();
      z.avail_out = static_cast<uInt>(piece.size());
      deflate(&z, flush);
      got.insert(got.end(), piece.begin(), piece.end() - z.avail_out);
    } while (z.avail_out == 0);
    return got;
  };
  const Bytes first = run(Z_FULL_FLUSH, zeros.data(), zeros.size());
  // A full flush ends on a byte boundary and forgets earlier data, so this block refers to nothing
  // before it and can be repeated. Two MiB are compressed, however many the stream inflates to.
  const Bytes again = run(Z_FULL_FLUSH, zeros.data(), zeros.size());
  out = first;
  for (uint64_t i = 1; i < mib; ++i) out.insert(out.end(), again.begin(), again.end());
  const Bytes tail = run(Z_FINISH, nullptr, 0);
  out.insert(out.end(), tail.begin(), tail.end());
  deflateEnd(&z);
  return out;
}

// The fixed header has no flags set, so the DEFLATE data starts at byte 10. The trailer holds the
// CRC and the size modulo 2^32, both little-endian.
Bytes gzip_member(const Bytes& deflated, uint64_t size, uint32_t crc) {
  Bytes m(10 + deflated.size());
  const uint8_t header[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
  std::copy(std::begin(header), std::end(header), m.begin());
  std::copy(deflated.begin(), deflated.end(), m.begin() + 10);
  const size_t at = m.size();
  put_le(m, at, crc, 4);
  put_le(m, at + 4, size & 0xFFFF'FFFFu, 4);
  return m;
}

// The inflate work of one gzip hit is bounded over all its members together: two members of
// 600 MiB each stop at the limit, although each alone is below it.
TEST(FamilyEdgesTest, GzipInflateLimitCoversAllMembers) {
  const uint64_t mib = 600;
  const uLong one = crc32(0, Bytes(1 << 20, 0).data(), 1 << 20);
  uLong crc = one;
  // Joins the CRC of 1 MiB of zeros 599 times, which gives the CRC of all 600 MiB without hashing
  // them.
  for (uint64_t i = 1; i < mib; ++i) crc = crc32_combine(crc, one, 1 << 20);
  const Bytes member = gzip_member(zero_deflate(mib), mib << 20, static_cast<uint32_t>(crc));
  auto r = resolve("gzip", member);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->confidence, Confidence::High);
  EXPECT_EQ(r->evidence, (Texts{"inflate_to_stream_end", "crc32_and_isize_ok", "members:1"}));
  Bytes two = member;
  two.insert(two.end(), member.begin(), member.end());
  r = resolve("gzip", two);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->length, two.size());
  EXPECT_EQ(r->confidence, Confidence::Low);
  EXPECT_EQ(r->evidence, Texts{"inflate_limit_reached"});
  // Reaching the limit is not treated as truncation: the length still covers all the data and
  // there is no warning, only Low confidence.
  EXPECT_TRUE(r->warnings.empty());
}

TEST(FamilyEdgesTest, GzipMemberEnds) {
  const Bytes text(5000, 'a');
  uLongf len = compressBound(text.size());
  Bytes z(len);
  ASSERT_EQ(compress2(z.data(), &len, text.data(), text.size(), 9), Z_OK);
  // The buffer keeps its compressBound size, so the end is taken from len, which compress2 has set
  // to the real length. Two header bytes and the four checksum bytes are dropped.
  const Bytes raw(z.begin() + 2, z.begin() + static_cast<std::ptrdiff_t>(len) - 4);  // zlib wrapper off
  const uint32_t crc = static_cast<uint32_t>(crc32(0, text.data(), static_cast<uInt>(text.size())));
  const Bytes m = gzip_member(raw, text.size(), crc);
  Bytes bad_size = m;
  // The lowest byte of the size field. The DEFLATE data still ends properly, so the hit is kept
  // with a warning.
  bad_size[bad_size.size() - 4] ^= 1;
  auto r = resolve("gzip", bad_size);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->evidence, Texts{"deflate_end"});
  EXPECT_EQ(r->warnings, Texts{"crc_or_size_mismatch"});
  // A third member with corrupt data after two good ones.
  Bytes three = m;
  three.insert(three.end(), m.begin(), m.end());
  Bytes corrupt = m;
  corrupt[10] = 0xFF;  // a reserved block type
  three.insert(three.end(), corrupt.begin(), corrupt.end());
  r = resolve("gzip", three);
  ASSERT_TRUE(r);
  // The corrupt member is left out of the length, and the two good ones before it stand.
  EXPECT_EQ(r->length, 2 * m.size());
  EXPECT_EQ(r->confidence, Confidence::Medium);
  EXPECT_EQ(r->warnings, Texts{"trailing_corrupt_member"});
  // A name field without its zero byte for 70,000 bytes.
  Bytes named{0x1F, 0x8B, 8, 0x08, 0, 0, 0, 0, 0, 3};
  named.resize(80'000, 'n');
  EXPECT_FALSE(resolve("gzip", named));
}

TEST(FamilyEdgesTest, PeSections) {
  Bytes pe(4096, 0);
  pe[0] = 'M';
  pe[1] = 'Z';
  put_le(pe, 60, 64, 4);
  append(pe, "");
  // The PE header sits at 64, where the field at byte 60 points; the offsets below are counted
  // from there.
  std::memcpy(pe.data() + 64, "PE\0\0", 4);
  put_le(pe, 64 + 6, 1, 2);
  put_le(pe, 64 + 20, 224, 2);
  put_le(pe, 64 + 24, 0x10B, 2);
  put_le(pe, 64 + 84, 512, 4);
  put_le(pe, 64 + 116, 16, 4);  // data directories
  // The section table follows the 4-byte signature, the 20-byte file header and the 224-byte
  // optional header.
  const size_t section = 64 + 24 + 224;
  put_le(pe, section + 16, 1024, 4);
  // 1024 bytes of raw data at offset 512 end at 1536, the expected length.
  put_le(pe, section + 20, 512, 4);
  auto r = resolve("pe", pe);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->length, 1536u);
  EXPECT_EQ(r->confidence, Confidence::Medium);
  EXPECT_EQ(r->warnings, Texts{"overlay_not_detected"});
  // A certificate table within the data extends the file; one past the limit is ignored.
  put_le(pe, 64 + 120 + 32, 2048, 4);
  // The table starts at file offset 2048, so 1000 bytes end at 3048, past the section's end at
  // 1536.
  put_le(pe, 64 + 120 + 36, 1000, 4);
  EXPECT_EQ(resolve("pe", pe)->length, 3048u);
  // 2048 + 3000 = 5048 lies beyond the 4096 bytes of data, so the section end counts again.
  put_le(pe, 64 + 120 + 36, 3000, 4);
  EXPECT_EQ(resolve("pe", pe)->length, 1536u);
  Bytes no_sections = pe;
  put_le(no_sections, 64 + 6, 0, 2);
  EXPECT_FALSE(resolve("pe", no_sections));
  Bytes far = pe;
  // The header offset itself points past the data, so there is nothing to check.
  put_le(far, 60, 4100, 4);
  EXPECT_FALSE(resolve("pe", far));
}

TEST(FamilyEdgesTest, OutlookStoreHeader) {
  Bytes pst(8192, 0);
  std::memcpy(pst.data(), "!BDN", 4);
  pst[8] = 'S';
  pst[9] = 'M';
  put_le(pst, 10, 23, 2);
  // The header gives 4096 as the end of the file, half of the buffer. The CRC covers bytes 8 to
  // 478, so this field and those above must be set before it is computed.
  put_le(pst, 184, 4096, 8);
  // The header CRC: the zlib table from 0 without the final inversion.
  put_le(pst, 4, ~walk::crc32_of(std::span(pst).subspan(8, 471), 0xFFFF'FFFFu), 4);
  auto r = resolve("pst", pst);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->length, 4096u);
  EXPECT_EQ(r->confidence, Confidence::High);
  EXPECT_EQ(r->evidence, (Texts{"header_ib_file_eof", "kind:pst", "unicode", "header_crc_ok"}));
  // Turns the kind into ost and, being inside the covered bytes, also breaks the CRC. The first
  // call below stops at the 2048-byte limit and reports no CRC result; the second sees all the
  // data and warns.
  pst[9] = 'O';
  r = resolve("pst", pst, 2048);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->length, 2048u);
  EXPECT_EQ(r->evidence, (Texts{"file_eof_beyond_available", "kind:ost"}));
  r = resolve("pst", pst);
  EXPECT_EQ(r->warnings, Texts{"header_crc_mismatch"});
  put_le(pst, 10, 20, 2);
  EXPECT_FALSE(resolve("pst", pst));
}

TEST(FamilyEdgesTest, MidiTracksAndDrawingVersions) {
  // The declared count is separate from the number of tracks written, so a header can promise more
  // than follows. Only the last track can lack its end event.
  auto midi = [](uint16_t format, uint16_t declared, int tracks, bool last_ends) {
    Bytes b;
    append(b, "MThd");
    put_be(b, 4, 6, 4);
    put_be(b, 8, format, 2);
    put_be(b, 10, declared, 2);
    put_be(b, 12, 96, 2);
    for (int t = 0; t < tracks; ++t) {
      append(b, "MTrk");
      const bool end = t + 1 < tracks || last_ends;
      // FF 2F 00 is the end-of-track event; the shorter list stops after a single note-on.
      const Bytes events = end ? Bytes{0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00} : Bytes{0x00, 0x90, 0x3C, 0x40};
      put_be(b, b.size(), events.size(), 4);
      b.insert(b.end(), events.begin(), events.end());
    }
    return b;
  };
  Bytes m = midi(1, 3, 3, true);
  auto r = resolve("midi", m);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->length, m.size());
  EXPECT_EQ(r->confidence, Confidence::High);
  EXPECT_EQ(r->evidence, (Texts{"track_chunk_walk", "tracks:3", "end_of_track_events_ok"}));
  r = resolve("midi", midi(1, 3, 3, false));
  EXPECT_EQ(r->confidence, Confidence::Medium);
  // Format 0 holds a single track, so declaring two rejects the hit.
  EXPECT_FALSE(resolve("midi", midi(0, 2, 2, true)));
  Bytes missing = midi(1, 3, 2, true);
  // Eight bytes with the shape of a chunk header but no MTrk tag stand where the third track is
  // due.
  missing.insert(missing.end(), {'1', '2', '3', '4', 0, 0, 0, 0});
  r = resolve("midi", missing);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->evidence, Texts{"tracks_missing"});

  Bytes dwg(5000, 0);
  append(dwg, "");
  // The version tag decides: AC1018 is accepted with all the data as its guessed length, while
  // AC1013 is rejected.
  std::memcpy(dwg.data(), "AC1018", 6);
  r = resolve("dwg", dwg);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->length, dwg.size());
  EXPECT_EQ(r->evidence, (Texts{"max_size_guess", "dwg_length_not_resolved", "kind:dwg:AC1018"}));
  std::memcpy(dwg.data(), "AC1013", 6);
  EXPECT_FALSE(resolve("dwg", dwg));
}

TEST(FamilyEdgesTest, FormatHelpers) {
  struct Tar {
    Bytes field;
    std::optional<uint64_t> value;
  };
  // Octal 175 is 64 + 56 + 5 = 125 after the leading spaces, and 8 is no octal digit. A first byte
  // of 0x80 marks a binary number, here 0x0100 = 256. A field of only a zero byte counts as 0, and
  // one filled with 0xFF gives no value.
  const Tar kTar[] = {
      {{' ', ' ', '1', '7', '5', 0}, 125},
      {{'0', '0', '0', '8', 0}, std::nullopt},
      {{0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00}, 256},
      {{0}, 0},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt},
  };
  for (const Tar& t : kTar) EXPECT_EQ(parse_tar_number(t.field), t.value);
  const auto obj = [](std::string_view s) { return looks_like_pdf_object(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())); };
  EXPECT_TRUE(obj("12 0 obj"));
  EXPECT_TRUE(obj("xref"));
  // An object needs two numbers before obj, and spaces between the parts.
  EXPECT_FALSE(obj("12 obj"));
  EXPECT_FALSE(obj("120obj"));
  Bytes entry(16, 0);
  // The 16 bytes are the fixed part of the entry; the name would start right after them.
  EXPECT_FALSE(cffile_name_valid(entry));
  append(entry, std::string_view("a.txt\0", 6));
  EXPECT_TRUE(cffile_name_valid(entry));
  // Replaces the dot of a.txt with a control character, which a name may not hold.
  entry[17] = 0x1F;
  EXPECT_FALSE(cffile_name_valid(entry));
}

}  // namespace
}  // namespace vl::carving
