/*
 * Checks ZIP reading on archives made by other tools and on small ones built in memory and then
 * altered byte by byte, along with the scoped store of member facts and the text check. The
 * helpers follow the reader's own path: find the end record, read the central directory, then go
 * through a local header to the entry's data. recover_zip_entries is tested as the whole of that
 * path, including its fallback of scanning for local headers. Damage is expected as a status
 * inside a successful result, while cancellation is expected as an error. ZipReadContext carries
 * budgets that shrink from call to call, so whether a test shares one or makes a new one matters
 * to its result.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "domain/bytes.h"
#include "formats/zip/entries.h"
#include "formats/zip/member_facts.h"
#include "formats/zip/records.h"
#include "formats/zip/writer.h"
#include "repair/repair_support.h"
#include "storage/inflate.h"

namespace vl::formats::zip {
namespace {

using test::ByteVec;
namespace fs = std::filesystem;

// A failed build is recorded as a non-fatal failure and yields empty bytes, so the calling test
// runs on and may report follow-up failures too.
ByteVec archive_of(const std::vector<std::pair<std::string, ByteVec>>& items) {
  auto a = build_zip_archive(items, 0, 0x21);
  EXPECT_TRUE(a);
  return a ? *a : ByteVec{};
}

// Returns an empty list for a missing end record, a hard error and a soft failure alike, as well
// as for an archive with no entries. A test that needs entries must therefore assert that the list
// is not empty.
std::vector<ZipCentralEntry> directory_of(const ByteVec& a) {
  const auto end = find_end_of_central_directory(a);
  if (!end) return {};
  auto dir = read_central_directory(a, *end, CancelFlag());
  if (!dir || !std::holds_alternative<ZipCentralDirectory>(*dir)) return {};
  return std::get<ZipCentralDirectory>(*dir).entries;
}

// Folds the ways a directory read can fail into one text: no end record, a hard error's message,
// or the reason of a soft failure. An empty string means that the directory was read.
std::string soft_failure(const ByteVec& a) {
  const auto end = find_end_of_central_directory(a);
  if (!end) return "no end record";
  auto dir = read_central_directory(a, *end, CancelFlag());
  if (!dir) return dir.error().message;
  if (auto* f = std::get_if<DirectorySoftFailure>(&*dir)) return f->reason;
  return "";
}

std::string name_of(const std::vector<uint8_t>& n) { return std::string(n.begin(), n.end()); }

// Every entry of each archive made by zip, 7z and Python reads back with the same bytes as
// `unzip -p` gives, in directory order.
TEST(ZipReader, ArchivesOfRealToolsReadLikeUnzip) {
  VL_REQUIRE_ZIP_FIXTURES(dir);
  for (const char* name : {"info_deflated.zip", "info_stored.zip", "info_streamed.zip", "info_comment.zip",
                           "info_latin1.zip", "sevenzip.zip", "py_zip64.zip", "py_streamed.zip"}) {
    SCOPED_TRACE(name);
    const ByteVec a = test::read_file(dir / name);
    const auto entries = directory_of(a);
    ASSERT_FALSE(entries.empty());
    // One context serves all entries of an archive, so they draw on a common budget as in a real
    // pass.
    ZipReadContext ctx;
    ByteVec all;
    for (const auto& e : entries) {
      // The data start has to come from the local header, because its name and extra field may
      // differ in length from those in the directory.
      const auto local = read_local_header(a, e.local_header_offset);
      ASSERT_TRUE(local) << name_of(e.name);
      auto read = read_entry_data(a, local->data_start, fields_of(e), ctx, true, CancelFlag());
      ASSERT_TRUE(read);
      ASSERT_EQ(read->status, ZipEntryStatus::of(ZipEntryState::Ok)) << name_of(e.name);
      ASSERT_TRUE(read->data);
      all.insert(all.end(), read->data->begin(), read->data->end());
    }
    // Comparing the joined bytes also catches a missing, repeated or misplaced entry, which
    // separate comparisons by name could hide.
    EXPECT_EQ(all, test::read_file(dir / (std::string(name) + ".unzip")));

    // The same archive goes through the recovering path, which must rely on the directory when it
    // is intact and not fall back to a scan.
    auto listed = recover_zip_entries(a, CancelFlag());
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->end_record_found);
    EXPECT_FALSE(listed->scanned);
    EXPECT_EQ(listed->entries.size(), entries.size());
    for (const auto& e : listed->entries) EXPECT_TRUE(e.status.ok()) << name_of(e.name);
  }
}

TEST(ZipReader, ToolSpecificRecords) {
  VL_REQUIRE_ZIP_FIXTURES(dir);
  // Python's forced ZIP64 puts both sizes in the local header's ZIP64 block.
  const ByteVec z64 = test::read_file(dir / "py_zip64.zip");
  const auto local = read_local_header(z64, 0);
  ASSERT_TRUE(local);
  // 0xFFFFFFFF in the 32-bit field only marks that the size is in the ZIP64 block. Seeing it here
  // would mean that the marker was passed on instead of being replaced.
  EXPECT_NE(local->compressed_size, 0xFFFFFFFFu);
  EXPECT_EQ(local->uncompressed_size, directory_of(z64).at(0).uncompressed_size);

  // A non-UTF-8 name is kept as its raw bytes.
  const auto latin = directory_of(test::read_file(dir / "info_latin1.zip"));
  EXPECT_EQ(name_of(latin.at(0).name), "caf\xE9.txt");

  // The comment holds a false end record; the real one wins because its comment ends at
  // the end of the file.
  const ByteVec commented = test::read_file(dir / "info_comment.zip");
  const auto end = find_end_of_central_directory(commented);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->entry_count, 2u);

  // Encrypted entries are never decompressed.
  auto enc = recover_zip_entries(test::read_file(dir / "info_encrypted.zip"), CancelFlag());
  ASSERT_TRUE(enc);
  ASSERT_EQ(enc->entries.size(), 2u);
  for (const auto& e : enc->entries) EXPECT_EQ(e.status.state, ZipEntryState::Encrypted);
}

TEST(ZipReader, EndRecordSearch) {
  // An end record takes at least 22 bytes, so 21 bytes cannot hold one. An archive without entries
  // is exactly that record and nothing else.
  EXPECT_FALSE(find_end_of_central_directory(ByteVec(21, 0)));
  const ByteVec empty = archive_of({});
  ASSERT_EQ(empty.size(), 22u);
  const auto end = find_end_of_central_directory(empty);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->entry_count, 0u);
  EXPECT_TRUE(directory_of(empty).empty());

  // A later record whose comment runs past the end is skipped.
  ByteVec a = archive_of({{"a.txt", test::bytes_of("abc")}});
  // The written archive has no comment, so its end record is the last 22 bytes.
  const size_t real = a.size() - 22;
  // The last two bytes declare a comment of 255 bytes, but nothing follows the record, so it must
  // be rejected. The real record declares no comment although 22 bytes now follow it. It is still
  // accepted, so a comment has to fit in the file but need not reach its end.
  ByteVec tail = {'P', 'K', 5, 6, 0, 0, 0, 0, 9, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0};
  a.insert(a.end(), tail.begin(), tail.end());
  auto found = find_end_of_central_directory(a);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->record_offset, real);

  // Bytes appended after an archive: the acceptable record nearest the end wins.
  ByteVec appended = archive_of({{"a.txt", test::bytes_of("abc")}});
  appended.insert(appended.end(), 100, 'x');
  EXPECT_TRUE(find_end_of_central_directory(appended));
}

TEST(ZipReader, PrefixedArchiveShiftsEveryOffset) {
  ByteVec a = archive_of({{"a.txt", test::bytes_of("abc")}, {"b.txt", test::text_bytes(5000)}});
  // The offsets written in the archive still count from its old start. The reader must work out
  // the shift of 1000, so the first entry, written at offset 0, is reported at 1000.
  a.insert(a.begin(), 1000, 0x90);
  const auto entries = directory_of(a);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].local_header_offset, 1000u);
  auto listed = recover_zip_entries(a, CancelFlag());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->entries.size(), 2u);
  // The second entry can only be ok if the shift was applied to its local header and data as well.
  EXPECT_TRUE(listed->entries[1].status.ok());
}

TEST(ZipReader, DirectorySoftFailures) {
  ByteVec a = archive_of({{"a", test::bytes_of("1")}, {"b", test::bytes_of("2")}, {"c", test::bytes_of("3")}});
  const size_t eocd = a.size() - 22;
  // In the end record the directory size is at offset 12 and the directory offset at 16, both
  // 32-bit little-endian.
  const uint32_t dir_offset = le32(a, eocd + 16);
  const uint32_t dir_size = le32(a, eocd + 12);
  ByteVec five = a;
  // Raises the total entry count from 3 to 5. The reader looks for a fourth entry right after the
  // third and meets the end record there, so the reported position is the directory's offset plus
  // its size.
  five[eocd + 10] = 5;
  EXPECT_EQ(soft_failure(five), fmt::format("central directory entry signature missing at {}", dir_offset + dir_size));

  ByteVec out_of_range = a;
  // The bytes FF FF FF 00 give 0x00FFFFFF, about 16 million and far past this tiny archive. The
  // top byte stays 0 because four FF bytes would be the ZIP64 marker instead of a plain offset.
  out_of_range[eocd + 16] = 0xFF, out_of_range[eocd + 17] = 0xFF;
  out_of_range[eocd + 18] = 0xFF, out_of_range[eocd + 19] = 0x00;
  EXPECT_EQ(soft_failure(out_of_range), "central directory offset out of range");

  // 0xFFFF entries without a ZIP64 locator are taken literally.
  ByteVec many = a;
  many[eocd + 10] = 0xFF, many[eocd + 11] = 0xFF;
  EXPECT_EQ(find_end_of_central_directory(many)->entry_count, 65'535u);
}

TEST(ZipReader, LocalHeadersAndExtraFields) {
  ByteVec a = archive_of({{"a.txt", test::bytes_of("abc")}});
  EXPECT_TRUE(read_local_header(a, 0));
  ByteVec no_name = a;
  // Offset 26 is the low byte of the name length. Changing it from 5 to 0 leaves an entry without
  // a name, which the reader refuses.
  no_name[26] = 0;
  EXPECT_FALSE(read_local_header(no_name, 0));
  // Only 10 bytes remain from here, fewer than the 30 of a fixed local header.
  EXPECT_FALSE(read_local_header(a, a.size() - 10));

  // A ZIP64 block that lacks the wanted value leaves it absent.
  const ByteVec extra = {0x01, 0x00, 0x08, 0x00, 1, 2, 3, 4, 5, 6, 7, 8};
  // The block has id 1 and length 8, room for a single value. Values are taken in the fixed ZIP64
  // order, so the uncompressed size gets it, read as little-endian, and nothing is left for the
  // compressed size.
  auto z = read_zip64_extra(extra, true, true, false);
  EXPECT_EQ(z.uncompressed.value_or(0), 0x0807060504030201u);
  EXPECT_FALSE(z.compressed);
  // An unrelated block with one byte of content comes first, so the reader must step over 4 + 1
  // bytes to find the ZIP64 block at offset 5. With only the compressed size wanted, the block's
  // first value belongs to it.
  const ByteVec other_first = {0x55, 0x54, 0x01, 0x00, 0xAA, 0x01, 0x00, 0x08, 0x00, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(read_zip64_extra(other_first, false, true, false).compressed.value_or(0), 1u);
}

TEST(ZipReader, DataDescriptorForms) {
  // The form with a signature and 32-bit sizes: 4 bytes each for signature, CRC, compressed size
  // and uncompressed size, 16 in all. The compressed size of 10 agrees with the length passed in.
  ByteVec d = {'P', 'K', 7, 8, 0x11, 0x22, 0x33, 0x44, 10, 0, 0, 0, 20, 0, 0, 0};
  auto r = read_data_descriptor(d, 0, 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->uncompressed_size, 20u);
  EXPECT_EQ(r->end, 16u);
  // The form without a signature and with 64-bit sizes: 4 + 8 + 8 = 20 bytes. Read with 32-bit
  // sizes, the compressed size would be 10 and not the expected 0x1'0000'000A, so the known length
  // is what settles the width.
  ByteVec d64 = {0x11, 0x22, 0x33, 0x44, 10, 0, 0, 0, 1, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0};
  r = read_data_descriptor(d64, 0, 0x1'0000'000Aull);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->end, 20u);
  // The shortest form has 12 bytes. Eleven zero bytes are refused even though the zeros would
  // agree with the expected length of 0.
  EXPECT_FALSE(read_data_descriptor(ByteVec(11, 0), 0, 0));
}

TEST(ZipReader, EntryNames) {
  struct Case {
    std::string name;
    // Whether is_unsafe_entry_name must flag the raw name. It is independent of the next field:
    // "a//./b" is rewritten without being flagged.
    bool unsafe;
    std::string recovered;
  };
  // Parent components are dropped, not resolved: "a/../b" becomes "a/b" and not "b". Backslashes
  // count as separators, and a drive prefix or leading slash is removed. Only a whole ".."
  // component counts, so "..a" and "a.." pass unchanged, and the trailing slash of "dir/" is kept.
  const Case cases[] = {
      {"../a", true, "a"},           {"a/../b", true, "a/b"},        {"a\\..\\b", true, "a/b"},
      {"a/..", true, "a"},           {"/etc/passwd", true, "etc/passwd"}, {"C:\\dir\\..\\file.txt", true, "dir/file.txt"},
      {"a/b", false, "a/b"},         {"..a", false, "..a"},          {"a..", false, "a.."},
      {"dir/", false, "dir/"},       {"a//./b", false, "a/b"},       {"x", false, "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_unsafe_entry_name(test::bytes_of(c.name)), c.unsafe) << c.name;
    EXPECT_EQ(recovered_entry_name(test::bytes_of(c.name), 3), c.recovered) << c.name;
  }
  // When no component is left, the name is made from the index passed in, so the result is not
  // empty.
  EXPECT_EQ(recovered_entry_name(test::bytes_of("../.."), 3), "recovered_3");
  EXPECT_EQ(recovered_entry_name({}, 0), "recovered_0");
}

// One deflated entry with declared sizes, built by hand so the declarations can lie.
struct OneEntry {
  ByteVec archive;
  // The fixed local header is 30 bytes and the name "f" adds one. A longer name in deflated_entry
  // would have to change this too.
  uint64_t data_start = 30 + 1;
  EntryFields fields;
};

// The fields repeat what was written to the archive, so an unaltered copy must read as ok. Tests
// change copies of the fields and leave the archive bytes as they are.
OneEntry deflated_entry(const ByteVec& data) {
  ZipWriteEntry e = *deflate_zip_entry(test::bytes_of("f"), data, 0, 0);
  OneEntry o;
  o.fields = EntryFields{e.compressed_size, e.method, 0, e.crc32, e.uncompressed_size};
  o.archive = *write_zip_archive(std::vector<ZipWriteEntry>{e}, {});
  return o;
}

TEST(ZipReader, EntryStatusesAndLimits) {
  const ByteVec data = test::text_bytes(100'000);
  OneEntry o = deflated_entry(data);
  // A new context for each call keeps the budget used by one case from affecting the next.
  auto read = [&](EntryFields f, bool keep = true) {
    ZipReadContext ctx;
    return *read_entry_data(o.archive, o.data_start, f, ctx, keep, CancelFlag());
  };
  auto good = read(o.fields);
  EXPECT_TRUE(good.status.ok());
  EXPECT_EQ(good.data.value_or(ByteVec{}), data);

  EntryFields f = o.fields;
  f.crc32 ^= 1;
  auto bad_crc = read(f);
  EXPECT_EQ(bad_crc.status.state, ZipEntryState::CrcMismatch);
  EXPECT_FALSE(bad_crc.data) << "a damaged deflated entry gives no data";

  f = o.fields;
  // The stream gives 100,000 bytes. The declared size is first 99,999 and then, after adding 2,
  // 100,001, so output one byte over and one byte under the declaration are both covered.
  f.uncompressed_size -= 1;
  EXPECT_EQ(read(f).status.state, ZipEntryState::SizeMismatch);
  f.uncompressed_size += 2;
  EXPECT_EQ(read(f).status.state, ZipEntryState::SizeMismatch);

  f = o.fields;
  // The length of the whole archive, counted from offset 31, runs 31 bytes past the end.
  f.compressed_size = o.archive.size();
  EXPECT_EQ(read(f).status.state, ZipEntryState::Truncated);
  // Half the length stays inside the archive but cuts the stream before its final block, so this
  // is corruption and not truncation.
  f.compressed_size = o.fields.compressed_size / 2;
  EXPECT_EQ(read(f).status, ZipEntryStatus::corrupt("deflate stream ends early"));

  f = o.fields;
  f.method = 12;
  EXPECT_EQ(zip_entry_status_text(read(f).status), "Unsupported(12)");
  // Method 12 is still set, so this also fixes the order of the checks: encryption is reported
  // ahead of an unsupported method.
  f.flags = kFlagEncrypted;
  EXPECT_EQ(read(f).status.state, ZipEntryState::Encrypted);

  // A declared ratio is no proof of a bomb: the stream is decoded up to the declared size,
  // and a stream that ends short of it is a size mismatch.
  f = o.fields;
  f.uncompressed_size = 300 * std::max<uint64_t>(f.compressed_size, 1);
  // Keeps the declared size at 2 MiB or more, however well the text compressed.
  f.uncompressed_size = std::max<uint64_t>(f.uncompressed_size, 2 << 20);
  EXPECT_EQ(read(f).status.state, ZipEntryState::SizeMismatch);

  // The pass budget: once spent, declared sizes above it are refused.
  ZipReadContext ctx;
  // A budget of 99,999 is one byte less than the declared size, so the entry is refused.
  ctx.budget = data.size() - 1;
  EXPECT_EQ(read_entry_data(o.archive, o.data_start, o.fields, ctx, false, CancelFlag())->status,
            ZipEntryStatus::bomb("total inflate budget exhausted"));
  // With 100,005 the entry fits and leaves 5. The data is not kept in these calls, yet it is still
  // checked and charged to the budget.
  ctx.budget = data.size() + 5;
  EXPECT_TRUE(read_entry_data(o.archive, o.data_start, o.fields, ctx, false, CancelFlag())->status.ok());
  EXPECT_EQ(ctx.budget, 5u);
}

TEST(ZipReader, StoredCrcMismatchKeepsItsBytes) {
  ZipWriteEntry e{test::bytes_of("s"), test::bytes_of("stored"), 6, 6, 0x1234, 0, 0, 0, 0};
  const ByteVec a = *write_zip_archive(std::vector<ZipWriteEntry>{e}, {});
  ZipReadContext ctx;
  // Unlike the damaged deflated entry above, a stored one still returns its bytes when the CRC
  // differs, so both the status and the data are checked. The data starts at 31, after a 30-byte
  // header and a one-byte name.
  auto r = read_entry_data(a, 31, EntryFields{6, 0, 0, 0x1234, 6}, ctx, true, CancelFlag());
  EXPECT_EQ(r->status.state, ZipEntryState::CrcMismatch);
  EXPECT_EQ(r->data.value_or(ByteVec{}), test::bytes_of("stored"));
}

TEST(ZipReader, DamagedArchivesAreListedByScanning) {
  VL_REQUIRE_ZIP_FIXTURES(dir);
  // Python's streamed archive: stored and deflated entries with data descriptors. Without
  // its central directory the stored ends come from the descriptor index.
  const ByteVec streamed = test::read_file(dir / "py_streamed.zip");
  const auto end = find_end_of_central_directory(streamed);
  ASSERT_TRUE(end);
  // Cutting at the directory offset removes the directory and the end record but leaves local
  // headers, data and descriptors whole.
  const ByteVec no_cd(streamed.begin(), streamed.begin() + static_cast<std::ptrdiff_t>(end->directory_offset));
  auto listed = recover_zip_entries(no_cd, CancelFlag());
  ASSERT_TRUE(listed);
  EXPECT_FALSE(listed->end_record_found);
  EXPECT_TRUE(listed->scanned);
  ASSERT_EQ(listed->entries.size(), 4u);
  for (const auto& e : listed->entries) EXPECT_TRUE(e.status.ok()) << name_of(e.name);

  // The first 100 bytes overwritten: still listed from the next local header.
  const ByteVec deflated = test::read_file(dir / "info_deflated.zip");
  // Only the start is wiped. The directory at the other end can still name the first entry, whose
  // local header is gone, hence LocalCorrupt.
  ByteVec head_gone = deflated;
  std::fill(head_gone.begin(), head_gone.begin() + 100, 0);
  listed = recover_zip_entries(head_gone, CancelFlag());
  ASSERT_TRUE(listed);
  EXPECT_FALSE(listed->no_signature);
  ASSERT_FALSE(listed->entries.empty());
  EXPECT_EQ(listed->entries[0].status.state, ZipEntryState::LocalCorrupt);

  // A stored entry without any descriptor is Truncated and the scan resumes after it.
  ByteVec stored = test::read_file(dir / "py_streamed.zip");
  const auto desc = std::search(stored.begin(), stored.end(), std::begin(kDescriptorSigBytes), std::end(kDescriptorSigBytes));
  // The iterator is written through next, so the test must stop here if no signature was found.
  ASSERT_NE(desc, stored.end());
  *desc = 'X';
  // The offset found in the unaltered copy still holds, because changing one byte moved nothing.
  const ByteVec cut(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(end->directory_offset));
  listed = recover_zip_entries(cut, CancelFlag());
  ASSERT_TRUE(listed);
  ASSERT_GE(listed->entries.size(), 2u);
  EXPECT_EQ(listed->entries[0].status.state, ZipEntryState::Truncated);
  EXPECT_TRUE(listed->entries[1].status.ok());

  // Input with no ZIP signature at all is a successful, empty listing with its own flag, not an
  // error.
  auto none = recover_zip_entries(ByteVec(5000, 'a'), CancelFlag());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->no_signature);
  EXPECT_TRUE(none->entries.empty());
}

TEST(ZipReader, LocalHeaderDifferingFromTheDirectoryIsLocalCorrupt) {
  // A reader that trusts the local header reads another name, or decodes the data by
  // another method, than the directory gives.
  const std::pair<size_t, uint8_t> changes[] = {{30, 3} /* the local name */, {8, 8} /* its method */};
  for (const auto& [at, flip] : changes) {
    ByteVec a = archive_of({{"a.txt", test::bytes_of("abc")}});
    // At offset 30, 'a' (0x61) with 3 flipped becomes 'b' (0x62). At offset 8, flipping 8 swaps
    // method 0 (stored) with 8 (deflated), so the change works whichever way the writer packed the
    // entry.
    a[at] ^= flip;
    auto listed = recover_zip_entries(a, CancelFlag());
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->entries.at(0).status.state, ZipEntryState::LocalCorrupt) << at;
  }
}

TEST(ZipReader, CancellationDuringAScanReturnsOnlyTheError) {
  std::vector<std::pair<std::string, ByteVec>> items;
  for (int i = 0; i < 300; ++i) items.emplace_back(fmt::format("f{}", i), test::bytes_of("x"));
  const ByteVec a = archive_of(items);
  CancelFlag cancel;
  // The flag is raised before the first call, so both ways of listing, by directory and then by
  // scanning, must notice it themselves and return no partial list.
  cancel.cancel();
  auto r = recover_zip_entries(a, cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::CancelledByUser);
  const ByteVec no_cd(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(find_end_of_central_directory(a)->directory_offset));
  r = recover_zip_entries(no_cd, cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "operation cancelled");
}

// Searches for data ends share one bound on the input they run through: headers before a
// long run of empty DEFLATE blocks cannot make a pass quadratic.
TEST(ZipReader, DataEndSearchesShareAnInputBound) {
  // A local header with flag bit 3 set, so its sizes are 0 and would follow in a descriptor. The
  // data end can then be found only by decoding the deflate stream.
  ByteVec a = {'P', 'K', 3, 4, 20, 0, 8, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 'x'};
  for (int i = 0; i < 1000; ++i) a.insert(a.end(), {0x00, 0x00, 0x00, 0xFF, 0xFF});  // empty stored blocks
  const auto header = read_local_header(a, 0);
  ASSERT_TRUE(header);
  ZipReadContext ctx;
  auto span = find_entry_data_end(a, *header, ctx, CancelFlag());
  EXPECT_EQ(span->status, ZipEntryStatus::corrupt("deflate stream ends early"));
  // The 1000 blocks take 5 bytes each and none is marked final, so the search reads all 5000
  // bytes, charges them to the shared bound and finds no end.
  EXPECT_EQ(ctx.input_budget, kMaxPassInputBytes - 5000);
  // With 100 left for 5000 bytes of input, the search stops at the bound and reports that instead
  // of a corrupt stream.
  ctx.input_budget = 100;
  span = find_entry_data_end(a, *header, ctx, CancelFlag());
  EXPECT_EQ(span->status, ZipEntryStatus::bomb("inflate limit reached while locating data end"));
}

// A directory that names the same stored data again and again: the pass budget ends the
// checking instead of reading the data without end.
TEST(ZipReader, RepeatedStoredDataSpendsTheBudget) {
  const ByteVec data = test::noise_bytes(4 << 20);
  ZipWriteEntry e{test::bytes_of("s"), data, data.size(), data.size(), storage::crc32_of(data), 0, 0, 0, 0};
  // 300 copies of 4 MiB make an archive of about 1.2 GB in memory.
  std::vector<ZipWriteEntry> entries(300, e);
  ByteVec a = *write_zip_archive(entries, {});
  // Every directory entry now points at the first local header.
  const size_t central = find_end_of_central_directory(a)->directory_offset;
  // A directory record is 46 fixed bytes plus the one-byte name, hence the step of 47, and its
  // local header offset is at 42. For i = 2 the zeros go to central + 136. A longer name, an extra
  // field or a comment would change the step.
  for (size_t i = 0; i < 300; ++i) std::fill_n(a.begin() + static_cast<std::ptrdiff_t>(central + i * 47 + 42), 4, 0);
  auto listed = recover_zip_entries(a, CancelFlag());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->entries.size(), 300u);
  EXPECT_TRUE(listed->entries.front().status.ok());
  EXPECT_EQ(listed->entries.back().status, ZipEntryStatus::bomb("total inflate budget exhausted"));
}

TEST(ZipReader, MeasureEntryData) {
  OneEntry o = deflated_entry(test::text_bytes(5000));
  ZipReadContext ctx;
  auto m = measure_entry_data(o.archive, o.data_start, o.fields.compressed_size, kMethodDeflated, ctx, CancelFlag());
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->complete);
  EXPECT_EQ(m->size, 5000u);
  EXPECT_EQ(m->crc32, o.fields.crc32);
  // From offset 31 this length passes the end of the archive, so the range itself is invalid.
  m = measure_entry_data(o.archive, o.data_start, o.archive.size(), kMethodDeflated, ctx, CancelFlag());
  EXPECT_FALSE(m->valid);
  // The three extra bytes exist in the archive, since the directory follows the data. The range is
  // valid, but the stream finishes without using all of it.
  m = measure_entry_data(o.archive, o.data_start, o.fields.compressed_size + 3, kMethodDeflated, ctx, CancelFlag());
  EXPECT_TRUE(m->valid);
  EXPECT_FALSE(m->complete) << "the stream ends before the given length";
}


TEST(MemberFacts, FoundOnlyForTheSameBytesWhileTheScopeLives) {
  const ByteVec source = test::noise_bytes(3 * kMemberFactsMinBytes);
  // A view into the source itself, 10 bytes above the minimum size. Facts can be stored only for
  // bytes that lie inside the scope's source.
  const Bytes member = Bytes(source).subspan(100, kMemberFactsMinBytes + 10);
  ByteVec copy(member.begin(), member.end());
  EXPECT_EQ(remember_member_facts(member, MemberFacts{}), nullptr) << "no scope";
  {
    const MemberFactsScope scope(source);
    EXPECT_EQ(find_member_facts(copy), nullptr);
    MemberFacts facts;
    facts.size = 77;
    ASSERT_NE(remember_member_facts(member, facts), nullptr);
    // Stores through the copy, which must reach the facts already held for the member and add to
    // them without losing the size.
    remember_relationship_refs(copy, {"rId3"});
    const MemberFacts* found = find_member_facts(copy);
    ASSERT_NE(found, nullptr) << "a copy of the bytes elsewhere is the same member";
    EXPECT_EQ(found->size, 77u);
    EXPECT_EQ(found->relationship_refs, std::set<std::string>{"rId3"});
    copy[copy.size() / 2] ^= 1;  // the edges the lookup hashes stay the same
    EXPECT_EQ(find_member_facts(copy), nullptr);
    // One byte less is another member, even though every remaining byte agrees.
    EXPECT_EQ(find_member_facts(member.first(member.size() - 1)), nullptr);
    EXPECT_EQ(remember_member_facts(copy, MemberFacts{}), nullptr) << "bytes outside the source";
    // One byte below the minimum size, so nothing is stored although the bytes lie inside the
    // source.
    const Bytes short_member = Bytes(source).first(kMemberFactsMinBytes - 1);
    EXPECT_EQ(remember_member_facts(short_member, MemberFacts{}), nullptr);
  }
  EXPECT_EQ(find_member_facts(member), nullptr) << "gone with the scope";
}

TEST(MemberFacts, TextVerdict) {
  EXPECT_TRUE(member_text_ok(test::bytes_of("plain <a>caf\xC3\xA9 \xF0\x9F\x98\x80</a> and more ASCII after it")));
  EXPECT_TRUE(member_text_ok(test::bytes_of("\xFF\xFE<\x00a\x00")));  // marked UTF-16
  // In order: a lead byte followed by no continuation byte, '/' spread over two bytes, U+D800,
  // U+110000, and a three-byte sequence missing its last byte. The first comes after 16 plain
  // ASCII bytes, so a good start must not settle the verdict.
  for (const char* bad : {"0123456789abcdef\xC3(", "\xC0\xAF overlong", "\xED\xA0\x80 surrogate",
                          "\xF4\x90\x80\x80 past U+10FFFF", "cut at the end \xE2\x82"}) {
    EXPECT_FALSE(member_text_ok(test::bytes_of(bad))) << bad;
  }
}

}  // namespace
}  // namespace vl::formats::zip
