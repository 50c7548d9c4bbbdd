/*
 * Checks finished ZIP archives at three levels: header fields read at fixed byte offsets, a pass
 * back through the entry recovery code, and the external programs unzip and 7z. build_zip_archive
 * starts from pairs of name and data, while write_zip_archive takes prepared entries, such as
 * those from deflate_zip_entry, plus an archive comment. The tests share no state.
 */
#include "formats/zip/writer.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "domain/bytes.h"
#include "formats/zip/entries.h"
#include "formats/zip/records.h"
#include "repair/repair_support.h"
#include "storage/inflate.h"

namespace vl::formats::zip {
namespace {

using test::ByteVec;

TEST(ZipWriter, OneEntryRecordsAreExact) {
  const auto a = build_zip_archive(std::vector<std::pair<std::string, ByteVec>>{{"a.txt", test::bytes_of("abc")}}, 0, 0x21);
  ASSERT_TRUE(a);
  const ByteVec& z = *a;
  EXPECT_EQ(le32(z, 0), kLocalHeaderSig);
  EXPECT_EQ(le16(z, 4), 20);
  EXPECT_EQ(le16(z, 6), 0x0800);
  EXPECT_EQ(le16(z, 8), 8);
  EXPECT_EQ(le16(z, 10), 0);
  EXPECT_EQ(le16(z, 12), 0x21);
  EXPECT_EQ(le32(z, 14), 0x352441C2u);  // CRC-32 of "abc"
  const uint32_t csize = le32(z, 18);
  EXPECT_EQ(le32(z, 22), 3u);
  // The central directory starts right after the only entry: a 30-byte local header, the 5 bytes
  // of "a.txt" and the compressed data, with no extra field or data descriptor between.
  const size_t central = 30 + 5 + csize;
  EXPECT_EQ(le32(z, central), kCentralHeaderSig);
  EXPECT_EQ(le32(z, central + 42), 0u);
  const size_t eocd = z.size() - 22;
  EXPECT_EQ(le32(z, eocd), kEndRecordSig);
  EXPECT_EQ(le16(z, eocd + 10), 1);
  EXPECT_EQ(le32(z, eocd + 16), central);

  auto listed = recover_zip_entries(z, CancelFlag());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->entries.size(), 1u);
  EXPECT_TRUE(listed->entries[0].status.ok());
}

TEST(ZipWriter, NamesFlagsAndComment) {
  const auto a = build_zip_archive(std::vector<std::pair<std::string, ByteVec>>{{"dir\\file.txt", {}}}, 0, 0);
  // Building from pairs turns the backslash into a slash; the 12 name bytes follow the 30-byte
  // local header. deflate_zip_entry, checked next, keeps the name's bytes as given.
  EXPECT_EQ(std::string(a->begin() + 30, a->begin() + 42), "dir/file.txt");
  auto e = deflate_zip_entry(test::bytes_of("dir\\file.txt"), {}, 0, 0);
  EXPECT_EQ(std::string(e->name.begin(), e->name.end()), "dir\\file.txt");
  // Bits 0, 3 and 11 are set. Only bit 11, the UTF-8 flag, may reach the header, hence 0x0800
  // below.
  e->flags = 0x0809;
  const ByteVec comment(70'000, 'c');
  const auto z = write_zip_archive(std::vector<ZipWriteEntry>{*e}, comment);
  ASSERT_TRUE(z);
  EXPECT_EQ(le16(*z, 6), 0x0800);
  // The comment's length field has 16 bits, so 70,000 bytes are cut to 65,535, and the end record
  // starts 22 bytes before that.
  const size_t eocd = z->size() - 22 - 65'535;
  EXPECT_EQ(le32(*z, eocd), kEndRecordSig);
  EXPECT_EQ(le16(*z, eocd + 20), 65'535);

  const auto empty = write_zip_archive({}, test::bytes_of("hi"));
  EXPECT_EQ(empty->size(), 24u);
}

TEST(ZipWriter, EntryCountLimit) {
  // In the 16-bit count field 65,535 is the ZIP64 marker, so 65,534 entries is the most a plain
  // archive can hold and one more is refused.
  std::vector<ZipWriteEntry> entries(65'534, ZipWriteEntry{test::bytes_of("n"), {}, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_TRUE(write_zip_archive(entries, {}));
  entries.push_back(entries.back());
  const auto refused = write_zip_archive(entries, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), DomainError(ErrorKind::LimitExceeded, "zip.output_requires_zip64"));
}

// What we write, the archive tools accept, and read back to the same bytes.
TEST(ZipWriter, ArchivesPassUnzipAnd7z) {
  if (!test::have_tool("unzip") || !test::have_tool("7z")) GTEST_SKIP() << "unzip or 7z missing";
  test::ScratchDir dir;
  const std::vector<std::pair<std::string, ByteVec>> items = {
      {"empty.txt", {}}, {"text.txt", test::text_bytes(300'000)}, {"noise.bin", test::noise_bytes(100'000)},
      {"sub\\dir\\n\u00e9.txt", test::bytes_of("utf-8 name")}};
  // DOS time and date fields: 12:30:00 on 17 May 2024, with years counted from 1980.
  auto built = build_zip_archive(items, (12 << 11) | (30 << 5), ((2024 - 1980) << 9) | (5 << 5) | 17);
  ASSERT_TRUE(built);
  // A stored entry too, written through the entry interface.
  std::vector<ZipWriteEntry> entries;
  const ByteVec stored = test::bytes_of("stored bytes");
  entries.push_back(ZipWriteEntry{test::bytes_of("stored.txt"), stored, stored.size(), stored.size(),
                                  storage::crc32_of(stored), 0, kFlagUtf8, 0, 0x21});
  auto with_stored = write_zip_archive(entries, test::bytes_of("comment"));
  ASSERT_TRUE(with_stored);
  for (const auto& [name, bytes] : {std::pair{"built.zip", *built}, std::pair{"stored.zip", *with_stored}}) {
    const auto path = dir / name;
    test::write_file(path, bytes);
    EXPECT_TRUE(test::run_quiet(fmt::format("unzip -tq {}", test::quoted(path)))) << name;
    EXPECT_TRUE(test::run_quiet(fmt::format("7z t {}", test::quoted(path)))) << name;
  }
  // unzip -p writes the members one after another without separators, so the expected output is
  // the items' data joined in archive order.
  ByteVec expected;
  for (const auto& [name, data] : items) expected.insert(expected.end(), data.begin(), data.end());
  const std::string extract = fmt::format("unzip -p {} > {}", test::quoted(dir / "built.zip"), test::quoted(dir / "out"));
  ASSERT_TRUE(vl::test::run_quiet(extract));
  EXPECT_EQ(test::read_file(dir / "out"), expected);
}

}  // namespace
}  // namespace vl::formats::zip
