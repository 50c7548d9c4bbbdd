// The optical driver's pieces in memory: names and dates, the accounting reader, the find
// buffer, hostile ISO 9660 directories and damaged UDF structures.
#include <gtest/gtest.h>

#include <cstring>

#include <fmt/format.h>

#include "domain/bytes.h"
#include "fs/fs_fixture_util.h"
#include "fs/optical/driver.h"
#include "fs/optical/optical.h"
#include "support/memory_source.h"

namespace vl::fs::optical {
namespace {

using vl::test::FaultySource;
using vl::test::MemorySource;
using Bytes = std::vector<uint8_t>;

// The view points into the list's backing array, which lives only until the end of the full
// expression holding the call. Use the result directly as an argument and never store it.
std::span<const uint8_t> bs(std::initializer_list<uint8_t> b) { return {b.begin(), b.size()}; }

TEST(OpticalNames, DecodersAndSanitiser) {
  EXPECT_EQ(sanitize_optical_name("a/b\\c"), "a_b_c");
  EXPECT_EQ(sanitize_optical_name("name   "), "name");
  EXPECT_EQ(sanitize_optical_name(" lead"), " lead");
  EXPECT_EQ(sanitize_optical_name("   "), std::nullopt);
  EXPECT_EQ(sanitize_optical_name(".."), std::nullopt);
  EXPECT_EQ(sanitize_optical_name("a\x01z"), "a_z");

  // A zero unit ends the name, so the 0x0042 after it is never reached.
  EXPECT_EQ(decode_utf16be_name(bs({0x00, 0x41, 0x00, 0x00, 0x00, 0x42})), "A");
  // The surrogate pair joins into one character: 0x10000 + (0x3D << 10) + 0x200 = U+1F600, which
  // takes four bytes in UTF-8.
  EXPECT_EQ(decode_utf16be_name(bs({0xD8, 0x3D, 0xDE, 0x00})), "\xF0\x9F\x98\x80");
  // A high surrogate with no low one after it becomes U+FFFD, and the unit that follows is still
  // decoded. The expected literal is split because "\xBDA" would be read as a single hex escape.
  EXPECT_EQ(decode_utf16be_name(bs({0xD8, 0x3D, 0x00, 0x41})), "\xEF\xBF\xBD"
                                                               "A");
  EXPECT_EQ(decode_utf16be_name(bs({0x00, 0x41, 0x00})), "A");

  // The first byte gives the character width, 8 or 16 bits. Bytes that already form valid UTF-8
  // (C3 A9) are taken as UTF-8, while a lone E9 cannot be and is read as code point U+00E9. The
  // 16-bit cases below follow the same split: 00C3 00A9 and 00E9 both give the same letter.
  EXPECT_EQ(decode_osta_cs0(bs({0x08, 0xC3, 0xA9})), "\xC3\xA9");
  EXPECT_EQ(decode_osta_cs0(bs({0x08, 0xE9})), "\xC3\xA9");
  EXPECT_EQ(decode_osta_cs0(bs({0x10, 0x00, 0xC3, 0x00, 0xA9})), "\xC3\xA9");
  EXPECT_EQ(decode_osta_cs0(bs({0x10, 0x00, 0xE9})), "\xC3\xA9");
  EXPECT_EQ(decode_osta_cs0(bs({0x10, 0x4E, 0x2D})), "\xE4\xB8\xAD");
  EXPECT_EQ(decode_osta_cs0({}), "");

  // The last byte of a dstring holds the number of bytes used, counting the leading width byte.
  // Zero means no name, and 32 cannot fit because the count itself takes one of the 32 bytes.
  Bytes field(32, 0);
  EXPECT_EQ(decode_dstring(field), std::nullopt);
  field[31] = 32;
  EXPECT_EQ(decode_dstring(field), std::nullopt);
  // The count of 5 takes in the width byte, the two letters and both blanks; the trailing blanks
  // are then trimmed.
  const uint8_t ab[] = {0x08, 'A', 'B', ' ', ' '};
  std::memcpy(field.data(), ab, 5);
  field[31] = 5;
  EXPECT_EQ(decode_dstring(field), "AB");

  Bytes id(32, ' ');
  std::memcpy(id.data(), "CDROM", 5);
  EXPECT_EQ(iso_identifier_text(id), "CDROM");
  id[1] = 0xE9;
  EXPECT_EQ(iso_identifier_text(id), "C_ROM");
  EXPECT_EQ(iso_identifier_text(Bytes(32, ' ')), std::nullopt);
}

TEST(OpticalNames, DatesAndTags) {
  EXPECT_EQ(unix_time_from_fields(1970, 1, 1, 0, 0, 0, 0), 0);
  EXPECT_EQ(unix_time_from_fields(2000, 2, 29, 12, 0, 0, 0), 951'825'600);
  EXPECT_EQ(unix_time_from_fields(1899, 1, 1, 0, 0, 0, 0), std::nullopt);
  EXPECT_EQ(unix_time_from_fields(2000, 13, 1, 0, 0, 0, 0), std::nullopt);
  // A seconds value of 60 is accepted and rolls into the next minute: 946,684,800 + 60.
  EXPECT_EQ(unix_time_from_fields(2000, 1, 1, 0, 0, 60, 0), 946'684'860);
  // The day is checked against 31 and not against the month, so 31 February 2001 runs three days
  // past the 28th and lands on 3 March.
  EXPECT_EQ(unix_time_from_fields(2001, 2, 31, 0, 0, 0, 0), unix_time_from_fields(2001, 3, 3, 0, 0, 0, 0));

  // The first two bytes are 0x103C: the top four bits are the type, the low twelve the signed
  // offset in minutes. The offset is subtracted from the local time, so 01:00 at +60 becomes
  // midnight UTC.
  Bytes ts = {0x3C, 0x10, 0xD0, 0x07, 1, 1, 1, 0, 0, 0, 0, 0};  // type 1, +60 min, 2000-01-01 01:00
  EXPECT_EQ(udf_timestamp(ts), 946'684'800);
  // The low twelve bits become 0x801, which is -2047 when signed. The clock time is then taken as
  // UTC, giving an hour more than the case above.
  ts[0] = 0x01;  // time zone -2047: none
  ts[1] = 0x18;
  EXPECT_EQ(udf_timestamp(ts), 946'688'400);

  EXPECT_EQ(iso_short_date(Bytes(7, 0)), std::nullopt);
  // The year counts from 1900 and the last byte is an offset in quarter hours. 4 means +1 hour, so
  // the result is 3,600 seconds before the start of 2000.
  EXPECT_EQ(iso_short_date(bs({100, 1, 1, 0, 0, 0, 4})), 946'681'200);

  Bytes tag(16, 0);
  tag[0] = 2;
  // Byte 4 is the sum of the other fifteen bytes modulo 256, so it has to be computed again after
  // each change of version. That way the refusal of version 1 comes from the version and not from
  // a bad sum.
  auto seal = [&](uint16_t version) {
    tag[2] = static_cast<uint8_t>(version);
    uint8_t sum = 0;
    for (size_t i = 0; i < 16; ++i) {
      if (i != 4) sum = static_cast<uint8_t>(sum + tag[i]);
    }
    tag[4] = sum;
  };
  seal(1);
  EXPECT_FALSE(check_descriptor_tag(tag, 2));
  seal(3);
  EXPECT_TRUE(check_descriptor_tag(tag, 2));
  // The third argument is the expected tag location. Bytes 12 to 15 are zero here, so location 0
  // matches and 257 does not.
  EXPECT_TRUE(check_descriptor_tag(tag, 2, 0));
  EXPECT_FALSE(check_descriptor_tag(tag, 2, 257));
  EXPECT_FALSE(check_descriptor_tag(tag, 1));
  const uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(descriptor_crc(text), 0x31C3);  // CRC-16/XMODEM check value
}

// Owns everything a scan context is built from. The context is made in the constructor body, once
// the error limit is set, and as the last member it is destroyed before the options, flag and sink
// it was given.
struct Ctx {
  explicit Ctx(const BlockSource& src, uint32_t max_errors = 32) {
    options.max_consecutive_read_errors = max_errors;
    ctx.emplace(src, options, cancel, progress, 0);
  }
  ScanOptions options;
  CancelFlag cancel;
  NullProgressSink progress;
  std::optional<OpticalScanContext> ctx;
};

TEST(OpticalReaderTest, TolerantReadsInPiecesAndCountsFailures) {
  FaultySource src(Bytes(20'000, 7));
  // The two numbers are start and end. The read of 1000 to 6000 therefore loses exactly 2,048
  // bytes, which is what read_tolerant returns; they are zeroed in the buffer, and the good data
  // after them sets the consecutive count back to zero.
  src.add_bad_range(2048, 4096);
  Ctx c(src);
  OpticalReader& r = c.ctx->reader;
  Bytes buf(5000);
  EXPECT_EQ(r.read_tolerant(1000, buf), 2048u);
  EXPECT_EQ(r.read_errors, 1u);
  EXPECT_EQ(r.bad_ranges, (std::vector<ByteRange>{{2048, 4096}}));
  EXPECT_EQ(r.consecutive_errors, 0u);
  EXPECT_EQ(r.bytes_read, 5000u - 2048u);
  EXPECT_EQ(buf[1048], 0);
  EXPECT_EQ(buf[0], 7);
  EXPECT_EQ(buf[4999], 7);

  MemorySource healthy(Bytes(20'000, 1));
  Ctx h(healthy);
  EXPECT_EQ(h.ctx->reader.read_tolerant(1000, buf), 0u);
  EXPECT_EQ(h.ctx->reader.bytes_read, 5000u);
  // Only 100 bytes remain at 19,900. Running off the end is not a read failure: the rest of the
  // buffer is zeroed and the result stays 0.
  EXPECT_EQ(h.ctx->reader.read_tolerant(19'900, buf), 0u);
  EXPECT_EQ(buf[99], 1);
  EXPECT_EQ(buf[100], 0);
  Bytes small(16);
  // A strict read must be filled completely. Ten of the sixteen bytes exist, so it fails, yet the
  // error count does not move because the medium reported nothing wrong.
  EXPECT_FALSE(h.ctx->reader.read_strict(19'990, small));
  EXPECT_EQ(h.ctx->reader.read_errors, 0u);
}

TEST(OpticalReaderTest, ConsecutiveFailuresMakeTheDeviceUnstable) {
  FaultySource src(Bytes(1 << 20, 0));
  src.add_bad_range(0, 1 << 20);
  Ctx c(src, 32);
  Bytes buf(4096);
  // 32 failures only reach the limit; the reader turns unstable when the next one exceeds it.
  for (int i = 0; i < 32; ++i) c.ctx->reader.read_tolerant(0, buf);
  EXPECT_FALSE(c.ctx->reader.unstable);
  c.ctx->reader.read_tolerant(0, buf);
  EXPECT_TRUE(c.ctx->reader.unstable);
  // Once unstable, a strict read is refused without adding to the error count, and the next walk
  // step stops the scan and leaves the warning.
  const uint64_t errors = c.ctx->reader.read_errors;
  EXPECT_FALSE(c.ctx->reader.read_strict(0, buf));
  EXPECT_EQ(c.ctx->reader.read_errors, errors);
  EXPECT_FALSE(optical_walk_step(*c.ctx));
  EXPECT_TRUE(c.ctx->stopped);
  EXPECT_TRUE(vl::test::contains(c.ctx->warnings, "device_unstable_stopped"));

  // Ranges are half-open and may come in any order. {10, 20} and {20, 30} only touch but still
  // join, and {25, 26} disappears inside the result.
  EXPECT_EQ(merge_bad_ranges({{10, 20}, {0, 5}, {20, 30}, {25, 26}, {40, 50}}),
            (std::vector<ByteRange>{{0, 5}, {10, 30}, {40, 50}}));
}

// Builds a find with one recorded extent, so two calls with the same offset and size describe the
// same data.
OpticalFind find_at(uint64_t offset, uint64_t size, bool deleted, std::string name = "f.bin") {
  OpticalFind f;
  f.name = std::move(name);
  f.size = size;
  f.deleted = deleted;
  f.extents.push_back({offset, size, false});
  return f;
}

TEST(OpticalContext, WarningsKeysCapAndFinalPass) {
  MemorySource src(Bytes(4096));
  Ctx c(src);
  OpticalScanContext& ctx = *c.ctx;
  // Of the 300 different texts only 256 are kept, and the repeated "w0" afterwards adds nothing.
  for (int i = 0; i < 300; ++i) push_optical_warning(ctx, fmt::format("w{}", i));
  push_optical_warning(ctx, "w0");
  EXPECT_EQ(ctx.warnings.size(), 256u);

  record_optical_find(ctx, find_at(100, 10, false));
  // Duplicates are dropped on recording only against keys promoted earlier, so this call has to
  // stand between the two live finds.
  promote_live_keys(ctx);
  record_optical_find(ctx, find_at(100, 10, false));  // repeats a promoted live file
  EXPECT_EQ(ctx.finds.size(), 1u);
  // Deleted finds are both stored at first, repeats included. The repeat is removed only in the
  // final pass below, which remembers in seen what it has already let through; the first of two
  // equal deleted finds wins.
  record_optical_find(ctx, find_at(500, 10, true));
  record_optical_find(ctx, find_at(500, 10, true));
  EXPECT_EQ(ctx.finds.size(), 3u);
  DataKeySet seen;
  std::vector<bool> kept;
  for (const auto& f : ctx.finds) kept.push_back(keep_unique_deleted_find(ctx, seen, f));
  EXPECT_EQ(kept, (std::vector<bool>{true, true, false}));

  ScanOptions capped;
  capped.max_candidates = 10;
  CancelFlag cancel;
  NullProgressSink progress;
  OpticalScanContext cc(src, capped, cancel, progress, 0);
  // The eleventh and twelfth finds are over the cap of 10. They are not stored, the context is
  // marked stopped, and the warning appears once even though two finds were turned away.
  for (uint64_t i = 0; i < 12; ++i) record_optical_find(cc, find_at(i * 100, 5, false));
  EXPECT_EQ(cc.finds.size(), 10u);
  EXPECT_TRUE(cc.stopped);
  EXPECT_EQ(std::count(cc.warnings.begin(), cc.warnings.end(), "max_candidates_reached"), 1);
}

// ---- a small ISO 9660 writer for hostile directories ----

Bytes dir_record(std::string_view id, uint32_t extent, uint32_t length, uint8_t flags, const Bytes& su = {}) {
  // The fixed part is 33 bytes, then the name, a pad byte when the name length is even, and the
  // system use bytes. "UP" gives 33 + 2 + 1 = 36 and "A" gives 34. The total is made even and must
  // stay within 255, because it is stored in one byte.
  const size_t n = id.size();
  size_t len = 33 + n + (n % 2 == 0 ? 1 : 0) + su.size();
  len += len % 2;
  Bytes r(len, 0);
  r[0] = static_cast<uint8_t>(len);
  // Only the little-endian half of the both-endian numbers is written; the big-endian half stays
  // zero.
  for (size_t i = 0; i < 4; ++i) r[2 + i] = static_cast<uint8_t>(extent >> (8 * i));
  for (size_t i = 0; i < 4; ++i) r[10 + i] = static_cast<uint8_t>(length >> (8 * i));
  r[18] = 120;  // 2020-01-01
  r[19] = 1;
  r[20] = 1;
  // 0x02 marks a directory, and 0x80 says that another record of the same file follows.
  r[25] = flags;
  r[32] = static_cast<uint8_t>(n);
  std::memcpy(r.data() + 33, id.data(), n);
  if (!su.empty()) std::memcpy(r.data() + 33 + n + (n % 2 == 0 ? 1 : 0), su.data(), su.size());
  return r;
}

// A 200-sector image with a primary descriptor in sector 16 and the terminator in sector 17. The
// directory sectors stay empty until dir() fills them.
struct IsoImage {
  Bytes bytes = Bytes(200 * 2048, 0);

  IsoImage(uint32_t root = 20, uint32_t root_len = 2048) {
    auto* pvd = bytes.data() + 16 * 2048;
    pvd[0] = 1;
    std::memcpy(pvd + 1, "CD001", 5);
    std::memset(pvd + 40, ' ', 32);
    std::memcpy(pvd + 40, "HOSTILE", 7);
    pvd[80] = 200;
    // The logical block size in little-endian form: 0x0800 = 2048.
    pvd[128] = 0x00;
    pvd[129] = 0x08;
    // The name is a single zero byte, so the string needs an explicit length; a plain literal
    // would come out empty. The record is then exactly 34 bytes, the room the descriptor has for
    // it.
    const Bytes r = dir_record(std::string(1, '\0'), root, root_len, 0x02);
    std::memcpy(pvd + 156, r.data(), r.size());
    auto* term = bytes.data() + 17 * 2048;
    term[0] = 255;
    std::memcpy(term + 1, "CD001", 5);
  }
  // Writes records at the start of a directory's sector, after its "." entry when dot.
  void dir(uint32_t sector, const std::vector<Bytes>& records, bool dot = true) {
    // Nothing checks the space: records that pass 2,048 bytes run into the next sector, so callers
    // must keep their lists short enough.
    size_t p = sector * 2048;
    if (dot) {
      const Bytes self = dir_record(std::string(1, '\0'), sector, 2048, 0x02);
      std::memcpy(bytes.data() + p, self.data(), self.size());
      p += self.size();
    }
    for (const Bytes& r : records) {
      std::memcpy(bytes.data() + p, r.data(), r.size());
      p += r.size();
    }
  }
};

TEST(OpticalIso, CyclesDepthAndSectorPadding) {
  IsoImage img;
  // The child folder names the root again: each directory is read once.
  img.dir(20, {dir_record("A", 21, 2048, 0x02), dir_record("SAME", 21, 2048, 0x02)});
  img.dir(21, {dir_record("UP", 20, 2048, 0x02), dir_record("F.TXT;1", 100, 100, 0)});
  MemorySource src(img.bytes);
  OpticalDriver driver;
  auto run = vl::test::run_scan(driver, src, ScanOptions{});
  ASSERT_TRUE(run.summary);
  ASSERT_EQ(run.candidates.size(), 1u);
  // Both names lead to sector 21, which is read once, so the file appears under whichever name the
  // walk takes first. The ";1" version suffix is gone from the path.
  EXPECT_TRUE(run.candidates[0].original_path == "/A/F.TXT" || run.candidates[0].original_path == "/SAME/F.TXT");
  EXPECT_EQ(run.candidates[0].candidate_id, "iso:0:100:100:0");

  // 130 nested folders: the one 129 levels down is not entered.
  IsoImage deep;
  // Sector 20 + i holds the folder at depth i and names sector 21 + i as its child. The leaf's
  // folder in sector 150 is thus 130 levels below the root, out of reach of the walk.
  for (uint32_t i = 0; i < 130; ++i) deep.dir(20 + i, {dir_record("D", 21 + i, 2048, 0x02)});
  deep.dir(150, {dir_record("LEAF.TXT;1", 190, 10, 0)});
  MemorySource dsrc(deep.bytes);
  auto drun = vl::test::run_scan(driver, dsrc, ScanOptions{});
  ASSERT_TRUE(drun.summary);
  EXPECT_TRUE(drun.candidates.empty());
  EXPECT_TRUE(drun.has_warning("max_directory_depth_reached"));

  // A zero length byte at 1,900 of a two-sector folder: the walk goes on at the next sector.
  IsoImage pad(20, 4096);
  Bytes filler = dir_record("ONE.TXT;1", 100, 10, 0);
  std::vector<Bytes> first{filler};
  for (int i = 0; i < 40; ++i) first.push_back(dir_record(fmt::format("PAD{}.TXT;1", i), 100, 10, 0));
  pad.dir(20, first);
  std::memset(pad.bytes.data() + 20 * 2048 + 1900, 0, 148);
  // This is the second sector of the same folder, so it carries on with records and has no "."
  // entry of its own.
  pad.dir(21, {dir_record("TWO.TXT;1", 101, 10, 0)}, false);
  MemorySource psrc(pad.bytes);
  auto prun = vl::test::run_scan(driver, psrc, ScanOptions{});
  ASSERT_TRUE(prun.summary);
  EXPECT_NE(prun.by_path("/ONE.TXT"), nullptr);
  EXPECT_NE(prun.by_path("/TWO.TXT"), nullptr);
}

TEST(OpticalIso, MultiExtentFilesAndIncompleteChains) {
  IsoImage img;
  // BIG.BIN is a proper chain: two records flagged 0x80 and a last one without the flag, 4096 +
  // 4096 + 100 = 8292 bytes. X.BIN never gets its last record before Y.BIN begins, so it is
  // dropped with a warning while Y.BIN is still delivered.
  img.dir(20, {dir_record("BIG.BIN;1", 100, 4096, 0x80), dir_record("BIG.BIN;1", 110, 4096, 0x80),
               dir_record("BIG.BIN;1", 120, 100, 0), dir_record("X.BIN;1", 130, 2048, 0x80),
               dir_record("X.BIN;1", 131, 2048, 0x80), dir_record("Y.BIN;1", 140, 50, 0)});
  MemorySource src(img.bytes);
  OpticalDriver driver;
  auto run = vl::test::run_scan(driver, src, ScanOptions{});
  ASSERT_TRUE(run.summary);
  const auto* big = run.by_path("/BIG.BIN");
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->size_estimate, 8292u);
  EXPECT_EQ(big->source_extents, (std::vector<Extent>{{100 * 2048, 4096, false}, {110 * 2048, 4096, false},
                                                      {120 * 2048, 100, false}}));
  EXPECT_EQ(big->confidence_reasons,
            (std::vector<std::string>{"iso9660_primary_directory_record", "iso9660_multi_extent"}));
  EXPECT_TRUE(run.has_warning("iso_multi_extent_incomplete"));
  EXPECT_EQ(run.by_path("/X.BIN"), nullptr);
  EXPECT_NE(run.by_path("/Y.BIN"), nullptr);
  EXPECT_EQ(run.candidates.size(), 2u);
}

TEST(OpticalIso, DescriptorSetsAndRecords) {
  IsoImage img;
  img.dir(20, {});
  auto joliet_first = img.bytes;
  // A Joliet descriptor before the primary one; the escape 0x44 is not Joliet.
  std::memcpy(joliet_first.data() + 18 * 2048, joliet_first.data() + 17 * 2048, 2048);  // terminator moves
  // The order of the two copies matters: this one overwrites the terminator's old sector, so the
  // terminator has to be moved first.
  std::memcpy(joliet_first.data() + 17 * 2048, joliet_first.data() + 16 * 2048, 2048);  // primary moves
  // The Joliet descriptor is made from the primary one still lying in sector 16, which keeps its
  // block size and root record valid. Only the type, the escape sequence and the label change.
  auto* svd = joliet_first.data() + 16 * 2048;
  svd[0] = 2;
  svd[88] = 0x25;
  svd[89] = 0x2F;
  svd[90] = 0x45;
  std::memset(svd + 40, 0, 32);
  // The label is big-endian UTF-16, so the letter goes into the second byte of its unit.
  svd[41] = 'J';
  MemorySource src(joliet_first);
  Ctx c(src);
  auto s = read_iso_descriptor_set(*c.ctx, 0, false);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->joliet);
  EXPECT_EQ(s->joliet_label, "J");
  EXPECT_EQ(s->primary_label, "HOSTILE");
  svd[90] = 0x44;
  MemorySource src2(joliet_first);
  Ctx c2(src2);
  EXPECT_FALSE(read_iso_descriptor_set(*c2.ctx, 0, false)->joliet);

  auto big_block = img.bytes;
  // Byte 129 is the high byte of the block size, so the descriptor now claims 0x1000; a size other
  // than 2048 gets the whole set refused here.
  big_block[16 * 2048 + 129] = 0x10;  // 4096
  MemorySource src3(big_block);
  Ctx c3(src3);
  EXPECT_FALSE(read_iso_descriptor_set(*c3.ctx, 0, false));

  Bytes rec(34, 0);
  rec[0] = 34;
  // A one-byte name ends at 33 + 1 = 34, exactly the record's length. A two-byte name would need
  // 35 and reach past the end, so the record is refused.
  rec[32] = 1;
  EXPECT_TRUE(parse_iso_dir_record(rec));
  rec[32] = 2;
  EXPECT_FALSE(parse_iso_dir_record(rec));

  // Neither ISO 9660 nor UDF.
  MemorySource none(Bytes(600 * 2048, 0));
  OpticalDriver driver;
  EXPECT_FALSE(driver.probe(none, 0).is_found());
  auto run = vl::test::run_scan(driver, none, ScanOptions{});
  ASSERT_FALSE(run.summary);
  EXPECT_EQ(run.summary.error().kind, ErrorKind::UnsupportedFilesystem);
  EXPECT_EQ(run.summary.error().message, "no ISO 9660 or UDF volume at given offset");
  // Starting at the very end leaves no bytes to look at, and the scan must report an error and not
  // an empty success.
  auto end = vl::test::run_scan(driver, none, ScanOptions{}, none.len());
  ASSERT_FALSE(end.summary);
}

TEST(OpticalIso, RockRidgeContinuationChainsStopAfterSixteen) {
  // A continuation area that names itself.
  Bytes img(64 * 2048, 0);
  // Bytes 4 to 7 hold the block, 12 to 15 the offset within it and 20 to 23 the length. Since the
  // same 28 bytes are stored at block 10, following the entry finds the entry again.
  Bytes ce = {'C', 'E', 28, 1};
  ce.resize(28, 0);
  ce[4] = 10;  // block 10 (little-endian half)
  ce[20] = 28;  // length
  std::memcpy(img.data() + 10 * 2048, ce.data(), ce.size());
  MemorySource src(img);
  Ctx c(src);
  RockRidgeInfo info;
  uint32_t continuations = 0;
  parse_rock_ridge_entries(*c.ctx, 2048, ce, info, continuations);
  // Each step reads 28 bytes, so the byte count shows how many were followed: 16, and then the
  // chain is cut.
  EXPECT_EQ(c.ctx->reader.bytes_read, 16u * 28u);

  // Names across NM entries, a hidden "." name, a symbolic link's mode.
  Bytes area = {'N', 'M', 7, 1, 0, 'a', 'b', 'N', 'M', 6, 1, 0, 'c', 'P', 'X', 12, 1, 0xFF, 0xA1, 0, 0, 0, 0, 0, 0};
  RockRidgeInfo nm;
  continuations = 0;
  // Flag 1 on the first NM entry says that the name goes on, so "ab" and "c" join. The PX mode is
  // little-endian: FF A1 gives 0xA1FF, a symbolic link with permissions 0777.
  parse_rock_ridge_entries(*c.ctx, 2048, area, nm, continuations);
  ASSERT_TRUE(nm.name);
  EXPECT_EQ(std::string(nm.name->begin(), nm.name->end()), "abc");
  EXPECT_EQ(nm.mode, 0xA1FFu);
  // Flag 0x02 stands for the current directory. The entry carries no text, so it is reported
  // through dot_name.
  Bytes dot = {'N', 'M', 5, 1, 0x02};
  RockRidgeInfo d;
  parse_rock_ridge_entries(*c.ctx, 2048, dot, d, continuations);
  EXPECT_TRUE(d.dot_name);
}

// ---- UDF mapping and allocation in memory ----

UdfVolume physical_volume(uint64_t blocks) {
  // One partition with its start left at zero and one default map, which is a physical one: block
  // n of the partition is block n of the source.
  UdfVolume vol;
  vol.block_size = 2048;
  vol.total_blocks = blocks;
  UdfPartition p;
  p.length = static_cast<uint32_t>(blocks);
  vol.partitions.push_back(p);
  vol.maps.emplace_back();
  return vol;
}

TEST(OpticalUdf, PartitionMapsTranslateBlocks) {
  UdfVolume vol = physical_volume(100);
  vol.partitions[0].start = 1000;
  vol.partitions[0].length = 20'000;
  UdfPartitionMap sparable;
  sparable.kind = UdfMapKind::Sparable;
  sparable.packet_length = 32;
  // Blocks 64 to 95 form one packet that has moved to 9,000. Block 70 becomes 9,000 + 6, without
  // the partition start added, while block 100 lies in an unmoved packet and maps as usual to
  // 1,100.
  sparable.sparing = {{64, 9'000}};
  UdfPartitionMap virt;
  virt.kind = UdfMapKind::Virtual;
  // The table is indexed by virtual block and gives a block within the partition: 0 becomes 5 and
  // then 1,005. Entry 1 is marked as having no block, and entry 2 names a block past the
  // partition's 20,000.
  virt.vat = {5, kNoBlock, 30'000};
  UdfPartitionMap meta;
  meta.kind = UdfMapKind::Metadata;
  // Runs are start and count, laid end to end. Block 3 skips the two blocks of the first run and
  // is the second of the next, 51, so 1,051 in the source; in the mirror it is 70 + 3. Block 5 is
  // past both runs.
  meta.main_runs = UdfRuns{{10, 2}, {50, 3}};
  meta.mirror_runs = UdfRuns{{70, 5}};
  // The position in this list is the partition reference number passed as the second argument
  // below.
  vol.maps = {UdfPartitionMap{}, sparable, virt, meta};
  EXPECT_EQ(block_to_source_block(vol, 0, 7, false), 1007u);
  EXPECT_EQ(block_to_source_block(vol, 0, 20'000, false), std::nullopt);
  EXPECT_EQ(block_to_source_block(vol, 1, 70, false), 9'006u);
  EXPECT_EQ(block_to_source_block(vol, 1, 100, false), 1100u);
  EXPECT_EQ(block_to_source_block(vol, 2, 0, false), 1005u);
  EXPECT_EQ(block_to_source_block(vol, 2, 1, false), std::nullopt);
  EXPECT_EQ(block_to_source_block(vol, 2, 2, false), std::nullopt);  // beyond the partition
  EXPECT_EQ(block_to_source_block(vol, 2, 3, false), std::nullopt);  // beyond the table
  EXPECT_EQ(block_to_source_block(vol, 3, 3, false), 1051u);
  EXPECT_EQ(block_to_source_block(vol, 3, 3, true), 1073u);
  EXPECT_EQ(block_to_source_block(vol, 3, 5, false), std::nullopt);
  EXPECT_EQ(block_to_source_block(vol, 4, 0, false), std::nullopt);

  // Two short descriptors of eight bytes, length then block. The zero length of the second ends
  // the list although it names block 9. Short descriptors carry no partition, so the one passed
  // in, 3, is used.
  const uint8_t shorts[] = {0x10, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0};
  const auto list = parse_allocation_descriptors(shorts, 0, 3);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].length, 16u);
  EXPECT_EQ(list[0].block, 5u);
  EXPECT_EQ(list[0].partition, 3u);
}

TEST(OpticalUdf, AllocationChainsAndShortAllocations) {
  Bytes img(64 * 2048, 0);
  // Block 5: an allocation extent descriptor whose only entry continues at itself.
  uint8_t* aed = img.data() + 5 * 2048;
  aed[0] = 2;  // tag 258
  aed[1] = 1;
  aed[2] = 2;
  // Eight bytes of descriptors follow the 24-byte header, which is room for one short entry.
  aed[20] = 8;
  // The length word is 0xC0000800: the top two bits are the type, 3 for a continuation, and the
  // low thirty bits the length.
  const uint8_t loop[] = {0x00, 0x08, 0x00, 0xC0, 5, 0, 0, 0};  // 2048 bytes, type 3, block 5
  std::memcpy(aed + 24, loop, 8);
  uint8_t sum = 0;
  for (int i = 0; i < 16; ++i) {
    if (i != 4) sum = static_cast<uint8_t>(sum + aed[i]);
  }
  // Stored last, since the sum covers the tag bytes set above.
  aed[4] = sum;
  MemorySource src(img);
  Ctx c(src);
  const UdfVolume vol = physical_volume(64);
  UdfFileEntry e;
  e.alloc_type = 0;
  e.information_length = 10'000;
  e.alloc_descs.assign(loop, loop + 8);
  auto a = read_udf_allocation(*c.ctx, vol, e, 0);
  EXPECT_EQ(a.warnings, (std::vector<std::string>{"allocation_chain_too_long", "allocation_shorter_than_size"}));
  EXPECT_FALSE(a.complete);
  // The chain never yields data, so the whole file size is made up by a hole.
  EXPECT_EQ(a.extents, (std::vector<Extent>{{0, 10'000, true}}));

  // 4,096 recorded bytes for a 5,000-byte file; an unrecorded extent reads nothing.
  const uint8_t two[] = {0x00, 0x10, 0x00, 0x00, 7, 0, 0, 0, 0x00, 0x20, 0x00, 0x40, 0, 0, 0, 0};
  // Only the first descriptor: type 0, 4,096 bytes at block 7. The missing 5,000 - 4,096 = 904
  // bytes become a hole, so the extents still add up to the file size.
  e.alloc_descs.assign(two, two + 8);
  e.information_length = 5'000;
  a = read_udf_allocation(*c.ctx, vol, e, 0);
  EXPECT_EQ(a.extents, (std::vector<Extent>{{7 * 2048, 4096, false}, {0, 904, true}}));
  EXPECT_EQ(a.warnings, std::vector<std::string>{"allocation_shorter_than_size"});
  // The second descriptor's length word is 0x40002000: type 1, allocated but not recorded, 8,192
  // bytes. It reads as zeros and covers the size in full, so the result is complete and not short.
  e.alloc_descs.assign(two + 8, two + 16);
  e.information_length = 8'192;
  a = read_udf_allocation(*c.ctx, vol, e, 0);
  EXPECT_EQ(a.extents, (std::vector<Extent>{{0, 8192, true}}));
  EXPECT_TRUE(a.complete);

  // With type 3 the descriptor area holds the file's data itself, so the 10 bytes are returned as
  // they are, without being filled up to 100.
  e.alloc_type = 3;
  e.alloc_descs.assign(10, 0xAB);
  e.information_length = 100;
  a = read_udf_allocation(*c.ctx, vol, e, 0);
  ASSERT_TRUE(a.inline_data);
  EXPECT_EQ(a.inline_data->size(), 10u);
  EXPECT_EQ(a.warnings, std::vector<std::string>{"inline_data_shorter_than_size"});
}

// ---- UDF: damage made by patching the bridge disc genisoimage writes ----

void retag(Bytes& img, size_t at) {
  // Repairs a tag after its descriptor was patched, so that a test meets the intended damage and
  // not a checksum error. The CRC covers crc_len bytes after the 16-byte tag and must be written
  // first, because its two bytes are part of the tag's sum.
  const uint16_t crc_len = le16(img, at + 10);
  const uint16_t crc = descriptor_crc(std::span<const uint8_t>(img).subspan(at + 16, crc_len));
  img[at + 8] = static_cast<uint8_t>(crc);
  img[at + 9] = static_cast<uint8_t>(crc >> 8);
  uint8_t sum = 0;
  for (size_t i = 0; i < 16; ++i) {
    if (i != 4) sum = static_cast<uint8_t>(sum + img[at + i]);
  }
  img[at + 4] = sum;
}

// Writes little-endian and leaves the checksums alone; call retag afterwards.
void put32(Bytes& img, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) img[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Gives each test its own copy of the bridge image, so patches in one cannot affect another. Tests
// find a structure with fid() or entry_of(), change bytes in img_, usually reseal them with
// retag(), and then scan().
class OpticalUdfDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vl::test::have_tool("genisoimage") || !vl::test::have_tool("mkudffs")) GTEST_SKIP();
    auto dir = vl::test::fixture_folder("make_optical_images.sh", "optical-sets");
    if (!dir) GTEST_FAIL() << dir.error().message();
    img_ = vl::test::read_file(*dir / "bridge.iso");
    // Hide the ISO 9660 side so that only UDF speaks.
    ASSERT_EQ(std::memcmp(img_.data() + 16 * 2048 + 1, "CD001", 5), 0);
    img_[16 * 2048 + 1] = 'X';
    MemorySource src(img_);
    Ctx c(src);
    auto vol = read_udf_partitions(*c.ctx);
    ASSERT_TRUE(vol);
    // Block numbers in file entries count from the partition's start, so entry_of() needs this to
    // turn them into byte positions.
    start_ = vol->partitions[0].start;
  }

  // The byte position of the file identifier descriptor that names name.
  size_t fid(const std::string& name) const {
    // Identifier descriptors are padded to four bytes, so steps of four meet each one. The first
    // match wins.
    for (size_t at = 0; at + 40 < img_.size(); at += 4) {
      if (valid_tag_identifier(std::span<const uint8_t>(img_).subspan(at, 16)) != 257) continue;
      // The name stands after the implementation use field, whose length is at byte 36; byte 19
      // holds the length of the name.
      const size_t liu = le16(img_, at + 36);
      const auto id = std::span<const uint8_t>(img_).subspan(at + 38 + liu, img_[at + 19]);
      if (decode_osta_cs0(id) == name) return at;
    }
    // A missing name marks the test as failed but does not end it; the caller goes on with
    // position 0.
    ADD_FAILURE() << name;
    return 0;
  }
  // The byte position of the file entry a descriptor points at.
  size_t entry_of(size_t fid_at) const { return (start_ + size_t{le32(img_, fid_at + 24)}) * 2048; }

  vl::test::ScanRun scan() const {
    MemorySource src(img_);
    OpticalDriver driver;
    return vl::test::run_scan(driver, src, ScanOptions{});
  }

  Bytes img_;
  uint32_t start_ = 0;
};

TEST_F(OpticalUdfDamage, DeletedDescriptorWithIntactEntry) {
  const size_t f = fid("README.txt");
  // Bit 0x04 of the characteristics byte marks a deleted entry. The file entry it points to is
  // left untouched.
  img_[f + 18] |= 0x04;
  retag(img_, f);
  auto run = scan();
  ASSERT_TRUE(run.summary);
  EXPECT_EQ(run.summary->engine_id, kUdfEngine);
  EXPECT_FALSE(run.has_warning("udf_bridge_iso9660_also_read"));
  const auto* c = run.by_path("/README.txt");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->is_deleted);
  EXPECT_EQ(c->confidence_reasons.front(), "udf_deleted_fid_file_entry_intact");
  // genisoimage writes no space bitmap: the blocks' state is unknown.
  EXPECT_TRUE(vl::test::contains(c->warnings, "allocation_unknown"));
  EXPECT_EQ(c->confidence, Confidence::Medium);
}

TEST_F(OpticalUdfDamage, AllocationsClaimingMoreThanThereIsAreChecked) {
  // An extent far beyond the partition: zeros in its place, not a read of it.
  const size_t readme = entry_of(fid("README.txt"));
  // The two kinds of file entry have different header sizes. Tag 266, the extended one, has its
  // descriptors at 216 plus the attribute length stored at 208; the plain one uses 176 and 168.
  const bool extended = le16(img_, readme) == 266;
  const size_t ad = readme + (extended ? 216 : 176) + le32(img_, readme + (extended ? 208 : 168));
  // The second word of the first descriptor is its block number; the length in front of it stays,
  // so the file keeps its size.
  put32(img_, ad + 4, 0xFFFFFF00);
  retag(img_, readme);
  // A length above what the descriptors cover: the rest is a zero-filled hole.
  const size_t quarterly = entry_of(fid("Quarterly Report.txt"));
  // The file size is the 64-bit number at byte 56, and raising its low half is enough here. The
  // descriptors do not change, so exactly the added 5,000 bytes are left uncovered.
  put32(img_, quarterly + 56, le32(img_, quarterly + 56) + 5000);
  retag(img_, quarterly);
  // A length beyond the medium: skipped.
  const size_t summary = entry_of(fid("summary.txt"));
  // This is byte 5 of the 64-bit size, hence 2 to the power of 8 * 5.
  img_[summary + 61] = 0x01;  // 2^40 bytes
  retag(img_, summary);

  auto run = scan();
  ASSERT_TRUE(run.summary);
  const auto* r = run.by_path("/README.txt");
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(vl::test::contains(r->warnings, "extent_unmapped_zero_filled"));
  EXPECT_EQ(r->confidence, Confidence::Low);
  ASSERT_EQ(r->source_extents.size(), 1u);
  EXPECT_TRUE(r->source_extents[0].sparse);
  const auto* q = run.by_path("/Documents/Quarterly Report.txt");
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(vl::test::contains(q->warnings, "allocation_shorter_than_size"));
  EXPECT_EQ(q->source_extents.back(), (Extent{0, 5000, true}));
  EXPECT_EQ(q->confidence, Confidence::Low);
  EXPECT_EQ(run.by_path("/Documents/Reports/summary.txt"), nullptr);
  EXPECT_TRUE(run.has_warning("udf_file_size_implausible_skipped"));
}

TEST_F(OpticalUdfDamage, DirectoryCyclesAndBrokenEntries) {
  // Documents/Reports names Documents again: a cycle the visited set ends.
  const size_t documents = fid("Documents");
  const size_t reports = fid("Reports");
  // The 16 bytes at 20 say where the entry's file entry lies. After the copy Reports leads to
  // Documents, and its own contents, summary.txt among them, can no longer be reached.
  std::memcpy(img_.data() + reports + 20, img_.data() + documents + 20, 16);
  retag(img_, reports);
  // A file entry whose checksum is broken cannot be read.
  const size_t readme = entry_of(fid("README.txt"));
  // Breaks the stored checksum itself, so there must be no retag after it.
  img_[readme + 4] ^= 0xFF;
  auto run = scan();
  ASSERT_TRUE(run.summary);
  EXPECT_EQ(run.by_path("/Documents/Reports/summary.txt"), nullptr);
  EXPECT_NE(run.by_path("/Documents/Quarterly Report.txt"), nullptr);
  EXPECT_EQ(run.by_path("/README.txt"), nullptr);
  EXPECT_TRUE(run.has_warning("udf_file_entry_unreadable"));
  size_t photos = 0;
  // rfind with position 0 tests for a prefix only, and the comparison adds 1 for each match. The
  // untouched folder shows that the damage elsewhere did not stop the walk.
  for (const auto& c : run.candidates) photos += c.original_path->rfind("/Photos/", 0) == 0;
  EXPECT_EQ(photos, 2u);
}

TEST_F(OpticalUdfDamage, CancelledScanStillDeliversWhatItFound) {
  MemorySource src(img_);
  OpticalDriver driver;
  CancelFlag cancel;
  // Cancelled before the scan begins. The scan must still return a summary and not an error, with
  // a count that agrees with what the callback received.
  cancel.cancel();
  NullProgressSink progress;
  std::vector<RecoveryCandidate> got;
  auto s = driver.scan(src, VolumeRange{0, std::nullopt}, ScanOptions{}, progress, cancel,
                       [&](RecoveryCandidate c) { got.push_back(std::move(c)); });
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->cancelled);
  EXPECT_EQ(s->candidates_found, got.size());
}

}  // namespace
}  // namespace vl::fs::optical
