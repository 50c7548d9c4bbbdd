/*
 * Builds small compound files in memory and checks how the reader opens them, follows their sector
 * chains, reads streams by name and tells the document kind. build_cfb lays out a regular image,
 * and the damage tests then overwrite single fields in a copy of it. Their offsets depend on that
 * layout: the header takes 512 bytes, so sector n starts at 512 * (n + 1), which puts the FAT at
 * 512, the directory at 1024 and the mini FAT at 1536. The last test reads real office documents
 * instead.
 */
#include "formats/cfb/compound_file.h"

#include <gtest/gtest.h>

#include <cstring>

#include "domain/bytes.h"
#include "formats/detect.h"
#include "repair/repair_support.h"

namespace vl::formats::cfb {
namespace {

using test::ByteVec;

struct StreamSpec {
  std::string name;
  ByteVec data;
  uint8_t type = kTypeStream;
};

// Writes little-endian over bytes that already exist; b must hold at least at + 4 bytes, as
// nothing grows or is checked here.
void put32(ByteVec& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(ByteVec& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// A version 3 compound file: sector 0 the FAT, 1 the directory (up to 4 entries), 2 the
// mini FAT, then the mini stream (streams under 4,096 bytes), then the regular streams.
struct Built {
  ByteVec bytes;
  std::vector<uint32_t> starts;  // the first sector of each stream (mini sectors for mini streams)
};

// Small streams are packed first, because the mini stream they form is itself stored as a chain of
// regular sectors. Each table is a single sector of 128 entries, so the image may have at most 128
// sectors and 128 mini sectors, and the directory has room for three streams besides the root.
Built build_cfb(const std::vector<StreamSpec>& streams) {
  std::vector<ByteVec> sectors(3, ByteVec(512, 0));
  std::vector<uint32_t> fat(128, kFreeSect);
  fat[0] = 0xFFFFFFFD;
  fat[1] = kEndOfChain;
  fat[2] = kEndOfChain;
  std::vector<uint32_t> mini_fat(128, kFreeSect);
  ByteVec mini;
  Built out;
  for (const auto& s : streams) {
    if (s.type != kTypeStream || s.data.size() >= 4096) {
      // Holds the place so that starts keeps the same index as streams. Large streams get their
      // real sector further down; storages keep 0.
      out.starts.push_back(0);
      continue;
    }
    const uint32_t first = static_cast<uint32_t>(mini.size() / 64);
    const size_t count = (s.data.size() + 63) / 64;
    // Each mini sector points to the next and the last one ends the chain. A 100-byte stream takes
    // (100 + 63) / 64 = 2 of them: first points to first + 1, which holds the end mark.
    for (size_t i = 0; i < count; ++i) mini_fat[first + i] = i + 1 == count ? kEndOfChain : first + static_cast<uint32_t>(i) + 1;
    mini.insert(mini.end(), s.data.begin(), s.data.end());
    // Pads to a whole mini sector, so that the next stream's first index divides evenly. 33 bytes
    // gain 31; the outer % 64 keeps an exact multiple from gaining 64 more.
    mini.resize(mini.size() + (64 - mini.size() % 64) % 64);
    out.starts.push_back(s.data.empty() ? kEndOfChain : first);
  }
  // Stores data in consecutive new sectors and links them in the FAT. The damage test below relies
  // on each chain being physically in order.
  auto append_chain = [&](const ByteVec& data) -> uint32_t {
    if (data.empty()) return kEndOfChain;
    const uint32_t first = static_cast<uint32_t>(sectors.size());
    for (size_t at = 0; at < data.size(); at += 512) {
      ByteVec sector(512, 0);
      std::memcpy(sector.data(), data.data() + at, std::min<size_t>(512, data.size() - at));
      const uint32_t idx = static_cast<uint32_t>(sectors.size());
      sectors.push_back(sector);
      // For 9,000 bytes the last round has at = 8,704, and 8,704 + 512 reaches past the end, so
      // the 18th sector closes the chain.
      fat[idx] = at + 512 >= data.size() ? kEndOfChain : idx + 1;
    }
    return first;
  };
  const uint32_t mini_start = append_chain(mini);
  for (size_t i = 0; i < streams.size(); ++i) {
    if (streams[i].type == kTypeStream && streams[i].data.size() >= 4096) out.starts[i] = append_chain(streams[i].data);
  }
  // Fills one 128-byte directory slot. Names must be ASCII: each letter goes into the low byte of
  // a UTF-16 unit, and the high byte stays zero from the sector's fill.
  auto dir_entry = [&](size_t slot, std::string_view name, uint8_t type, uint32_t start, uint64_t size) {
    ByteVec& d = sectors[1];
    const size_t at = slot * 128;
    for (size_t i = 0; i < name.size(); ++i) d[at + 2 * i] = static_cast<uint8_t>(name[i]);
    // The length is in bytes and counts the terminating zero unit: "small" gives 2 * 5 + 2 = 12.
    put16(d, at + 64, static_cast<uint16_t>(2 * name.size() + 2));
    d[at + 66] = type;
    put32(d, at + 116, start);
    put32(d, at + 120, static_cast<uint32_t>(size));
  };
  // The root entry's start and size describe the mini stream, which is how a reader finds the
  // small streams' data.
  dir_entry(0, "Root Entry", kTypeRoot, mini_start, mini.size());
  for (size_t i = 0; i < streams.size(); ++i) {
    dir_entry(i + 1, streams[i].name, streams[i].type, out.starts[i], streams[i].data.size());
  }
  // The tables can be written out only now, after every chain has been entered in them.
  for (size_t i = 0; i < 128; ++i) put32(sectors[0], 4 * i, fat[i]);
  for (size_t i = 0; i < 128; ++i) put32(sectors[2], 4 * i, mini_fat[i]);

  ByteVec& b = out.bytes;
  b.assign(512, 0);
  const uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(b.data(), sig, 8);
  put16(b, 24, 0x3E);
  put16(b, 26, 3);
  put16(b, 28, 0xFFFE);
  // Sizes are stored as powers of two: 2^9 = 512 for sectors and, on the next line, 2^6 = 64 for
  // mini sectors.
  put16(b, 30, 9);
  put16(b, 32, 6);
  put32(b, 44, 1);
  put32(b, 48, 1);
  // Must match the 4,096 that sorted the streams above, or a reader would look up a start sector
  // in the wrong table.
  put32(b, 56, 4096);
  put32(b, 60, 2);
  put32(b, 64, 1);
  put32(b, 68, kEndOfChain);
  // The list of FAT sectors: the first slot names sector 0 and the others are unused.
  for (size_t i = 0; i < 109; ++i) put32(b, 76 + 4 * i, i == 0 ? 0 : kFreeSect);
  for (const auto& s : sectors) b.insert(b.end(), s.begin(), s.end());
  return out;
}

// One entry for each route: 9,000 bytes through the FAT, 33 bytes through the mini FAT, and a
// storage without data.
const std::vector<StreamSpec> kStreams = {
    {"WordDocument", test::text_bytes(9000)}, {"small", test::bytes_of("a small stream in the mini stream")},
    {"Sub", {}, kTypeStorage}};

TEST(CompoundFile, ReadsRegularAndMiniStreams) {
  const Built b = build_cfb(kStreams);
  const auto cf = open_compound_file(b.bytes);
  ASSERT_TRUE(cf);
  EXPECT_FALSE(cf->damaged);
  ASSERT_EQ(cf->entries.size(), 4u);
  EXPECT_EQ(cf->entries[1].name, "WordDocument");
  // The lower-case name must still find "WordDocument".
  auto word = read_stream_by_name(*cf, "worddocument");
  ASSERT_TRUE(word);
  EXPECT_FALSE(word->truncated);
  EXPECT_EQ(word->bytes, kStreams[0].data);
  auto small = read_stream_by_name(*cf, "small");
  ASSERT_TRUE(small);
  EXPECT_FALSE(small->truncated);
  EXPECT_EQ(small->bytes, kStreams[1].data);
  EXPECT_FALSE(read_stream_by_name(*cf, "Sub")) << "a storage is not a stream";
  EXPECT_FALSE(read_stream_by_name(*cf, "missing"));
  EXPECT_EQ(classify_container(b.bytes, std::nullopt), FileKind::Doc);
}

TEST(CompoundFile, RefusesWhatIsNotACompoundFile) {
  const ByteVec good = build_cfb(kStreams).bytes;
  // One byte short of a full header.
  EXPECT_FALSE(open_compound_file(ByteVec(good.begin(), good.begin() + 511)));
  auto with = [&](size_t at, uint16_t v) {
    ByteVec b = good;
    put16(b, at, v);
    return b;
  };
  EXPECT_FALSE(open_compound_file(with(0, 0x1234)));
  EXPECT_FALSE(open_compound_file(with(30, 12))) << "version 3 with 4 KiB sectors";
  EXPECT_FALSE(open_compound_file(with(32, 7)));
}

TEST(CompoundFile, DamageIsFlaggedAndBounded) {
  Built b = build_cfb(kStreams);
  // The directory chain loops back on itself.
  ByteVec loop = b.bytes;
  // Entry 1 of the FAT belongs to the directory's only sector. Pointing it at itself must not make
  // the four entries appear twice.
  put32(loop, 512 + 4 * 1, 1);
  auto cf = open_compound_file(loop);
  ASSERT_TRUE(cf);
  EXPECT_TRUE(cf->damaged);
  EXPECT_EQ(cf->entries.size(), 4u);

  // A FAT entry in the middle of a chain pointing past the last sector: the chain goes on
  // with the next physical sector and the stream is marked truncated.
  ByteVec broken = b.bytes;
  const uint32_t first = b.starts[0];
  // The stream starts in sector 4, after the one-sector mini stream, so this breaks the link from
  // sector 5 to 6. The bytes still come out whole because sector 6 is also the next one
  // physically.
  put32(broken, 512 + 4 * (first + 1), 0x00FFFFFF);
  cf = open_compound_file(broken);
  auto word = read_stream_by_name(*cf, "WordDocument");
  EXPECT_TRUE(word->truncated);
  EXPECT_EQ(word->bytes, kStreams[0].data);

  // Cut in the middle of the directory: the entries before the cut remain.
  ByteVec cut(b.bytes.begin(), b.bytes.begin() + 1024 + 200);
  cf = open_compound_file(cut);
  ASSERT_TRUE(cf);
  EXPECT_TRUE(cf->damaged);
  // The cut leaves 200 bytes of directory: the 128-byte root entry is whole, and the 72 bytes of
  // the next one are not enough.
  EXPECT_EQ(cf->entries.size(), 1u);

  // No FAT sectors declared: the directory is read from consecutive sectors.
  ByteVec no_fat = b.bytes;
  put32(no_fat, 44, 0);
  cf = open_compound_file(no_fat);
  ASSERT_TRUE(cf);
  EXPECT_TRUE(cf->damaged);
  ASSERT_GT(cf->entries.size(), 4u) << "every following sector is taken for the directory";
  EXPECT_EQ(cf->entries[1].name, "WordDocument");

  // The version 3 high size word is ignored.
  ByteVec high = b.bytes;
  // Slot 2 is "small", and its size field starts at byte 120 of the slot, so byte 124 is the upper
  // half. If it counted, the size would be 7 * 2^32 + 33.
  put32(high, 1024 + 128 * 2 + 124, 7);
  cf = open_compound_file(high);
  EXPECT_EQ(cf->entries[2].stream_size, kStreams[1].data.size());
}

TEST(CompoundFile, MiniStreamCutoffDecidesTheRoute) {
  Built b = build_cfb(kStreams);
  put32(b.bytes, 56, 16);  // the 33-byte stream now counts as regular
  const auto cf = open_compound_file(b.bytes);
  auto small = read_stream_by_name(*cf, "small");
  ASSERT_TRUE(small);
  // Its start, 0, was meant as a mini sector. Taken as a regular sector it is the FAT itself, so
  // other bytes come back.
  EXPECT_NE(small->bytes, kStreams[1].data) << "read through the FAT from its start sector";
}

TEST(CompoundFile, ChainFollowing) {
  const std::vector<uint32_t> table = {1, 2, kEndOfChain, kFreeSect, 3};
  auto c = follow_sector_chain(5, table, 0, 100, false);
  EXPECT_EQ(c.sectors, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_FALSE(c.irregular);
  c = follow_sector_chain(5, table, 3, 100, true);
  EXPECT_EQ(c.sectors, (std::vector<uint32_t>{3, 4}));
  EXPECT_TRUE(c.irregular) << "free entry: physical successor, then a loop back to 3";
  // Reaching the limit of two sectors ends the chain early without marking it irregular.
  c = follow_sector_chain(5, table, 0, 2, false);
  EXPECT_EQ(c.sectors.size(), 2u);
  EXPECT_FALSE(c.irregular);
  EXPECT_TRUE(follow_sector_chain(5, table, kEndOfChain, 10, true).sectors.empty());
}

TEST(CompoundFile, KindsByStreamNames) {
  struct Case {
    std::vector<std::string> names;
    FileKind kind;
  };
  // The first case shows that WordDocument wins over Workbook. The others show that case is
  // ignored for the workbook and HWP header names but matters for the "__substg1.0_" prefix.
  const Case cases[] = {
      {{"WordDocument", "Workbook"}, FileKind::Doc}, {{"workbook"}, FileKind::Xls},
      {{"Book"}, FileKind::Xls},                     {{"PowerPoint Document"}, FileKind::Ppt},
      {{"FILEHEADER"}, FileKind::Hwp},              {{"__substg1.0_0037001F"}, FileKind::Msg},
      {{"__SUBSTG1.0_0037001F"}, FileKind::Unknown},
  };
  for (const auto& c : cases) {
    std::vector<StreamSpec> streams;
    // The content is the same single byte throughout, so only the names can decide the kind.
    for (const auto& n : c.names) streams.push_back({n, test::bytes_of("x")});
    const Built b = build_cfb(streams);
    EXPECT_EQ(classify_container(b.bytes, std::nullopt), c.kind) << c.names[0];
    const auto cf = open_compound_file(b.bytes);
    EXPECT_EQ(has_hwp_header_stream(cf->entries), c.kind == FileKind::Hwp);
  }
}

// Documents saved by LibreOffice: every stream reads whole, and the main streams begin
// with their format's own marks.
TEST(CompoundFile, OfficeDocuments) {
  const auto dir = test::office_fixtures();
  if (!dir) GTEST_SKIP() << "office fixtures could not be unpacked";
  struct Case {
    const char* file;
    FileKind kind;
    const char* main;
    ByteVec head;
  };
  const Case cases[] = {
      {"doc.doc", FileKind::Doc, "WordDocument", {0xEC, 0xA5}},
      {"sheet.xls", FileKind::Xls, "Workbook", {0x09, 0x08}},
      {"slides.ppt", FileKind::Ppt, "PowerPoint Document", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const ByteVec bytes = test::read_file(*dir / c.file);
    EXPECT_EQ(classify_container(bytes, std::nullopt), c.kind);
    const auto cf = open_compound_file(bytes);
    ASSERT_TRUE(cf);
    EXPECT_FALSE(cf->damaged);
    for (const auto& e : cf->entries) {
      if (e.object_type != kTypeStream) continue;
      auto s = read_stream_by_name(*cf, e.name);
      ASSERT_TRUE(s);
      EXPECT_FALSE(s->truncated) << e.name;
      EXPECT_EQ(s->bytes.size(), e.stream_size) << e.name;
    }
    auto main = read_stream_by_name(*cf, c.main);
    ASSERT_TRUE(main);
    // An empty head, as for the slides, matches trivially; there only the stream's presence is
    // checked.
    EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), main->bytes.begin()));
  }
}

}  // namespace
}  // namespace vl::formats::cfb
