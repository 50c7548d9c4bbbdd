/*
 * Builds ZIP archives in memory, runs validate_zip on them and compares the status, the method and
 * the issue texts of its report. Most tests follow one path: zip_of deflates name and data pairs
 * into an archive, the test may then flip or cut bytes at offsets that nth finds, and check passes
 * the result to the validator with a file kind. Where the archive can be listed, the report opens
 * with the tally of entries, so the findings themselves are looked up from index 1 or at the back.
 */
#include "formats/zip/validate.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "formats/walk_window.h"
#include "formats/zip/entries.h"
#include "formats/zip/member_facts.h"
#include "formats/zip/records.h"
#include "formats/zip/writer.h"
#include "repair/repair_support.h"

namespace vl::formats::zip {
namespace {

using test::ByteVec;
using Items = std::vector<std::pair<std::string, ByteVec>>;

// Each entry gets the same fixed DOS stamp, time 0 and date 0x21 (year field 0, month 1, day 1),
// so equal items give equal header fields whenever the test runs.
ByteVec zip_of(const Items& items, std::string_view comment = {}) {
  std::vector<ZipWriteEntry> entries;
  for (const auto& [name, data] : items) entries.push_back(*deflate_zip_entry(test::bytes_of(name), data, 0, 0x21));
  return *write_zip_archive(entries, as_bytes(comment));
}

const ByteVec kXml = test::bytes_of("<?xml version=\"1.0\"?><a x=\"1\"><b/>text</a>");

// The order matters to the tests that edit this list: they drop the last item to lose the core
// properties and address index 1 to reach the main document part.
Items docx_items() {
  return {{"[Content_Types].xml", kXml}, {"word/document.xml", kXml}, {"docProps/core.xml", kXml}};
}

// Position of the n-th (0-based) occurrence of a signature.
size_t nth(const ByteVec& bytes, std::string_view sig, int n) {
  size_t at = 0;
  // Each later pass starts one byte past the last hit, or it would find the same one again. For n
  // = 1 the first pass searches from 0 and the second from hit + 1. A signature that does not
  // occur makes value() throw, which fails the test instead of giving a wrong offset.
  for (int i = 0; i <= n; ++i) at = find_bytes(bytes, sig, i == 0 ? 0 : at + 1).value();
  return at;
}

ValidationReport check(const ByteVec& bytes, FileKind kind = FileKind::Zip) {
  return validate_zip(bytes, kind, CancelFlag());
}

// The compressed bytes of each member: [start, end) in the archive.
std::vector<std::pair<uint64_t, uint64_t>> member_data(const ByteVec& archive) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  const auto end = find_end_of_central_directory(archive);
  auto dir = read_central_directory(archive, *end, CancelFlag());
  for (const auto& e : std::get<ZipCentralDirectory>(*dir).entries) {
    // The start of the data has to come from the local header, since its name and extra field
    // lengths decide where the data begins; the central entry supplies only the compressed size.
    const auto local = read_local_header(archive, e.local_header_offset);
    out.emplace_back(local->data_start, local->data_start + e.compressed_size);
  }
  return out;
}

// Whether the ranges handed back cover [start, end).
bool handed_back(const std::vector<std::pair<uint64_t, uint64_t>>& given, uint64_t start, uint64_t end) {
  // The given pairs are (offset, length) while start and end are bounds, hence the sum. One range
  // must cover the whole member: two adjacent ranges that cover it together do not count.
  return std::any_of(given.begin(), given.end(), [&](const auto& g) { return g.first <= start && end <= g.first + g.second; });
}

// A check that reads a member's bytes under a scope over the archive hands them back to it once
// read; the check of a copy that takes a member's verdict from the archive the copy was made
// from, by comparing the two, hands back the bytes of both.
TEST(ZipValidator, MembersReadAreHandedBackToTheirHolder) {
  Items items;
  uint32_t seed = 7;
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    ByteVec data(300'000);
    // The top byte of a wrapping 32-bit generator gives noise that deflate can hardly shrink, so
    // each member stays near 300,000 bytes in the archive. The seed runs on across members, so
    // their contents differ.
    for (auto& b : data) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 24);
    items.emplace_back(name, std::move(data));
  }
  const ByteVec archive = zip_of(items);
  const auto members = member_data(archive);
  ASSERT_EQ(members.size(), 3u);
  std::vector<std::pair<uint64_t, uint64_t>> from_archive, from_copy;
  const auto recorder = [](std::vector<std::pair<uint64_t, uint64_t>>& into) {
    return [&into](uint64_t offset, uint64_t length) { into.emplace_back(offset, length); };
  };
  // Both scopes stay open to the end of the test, so they are still in force when the copy is
  // checked further down.
  const MemberFactsScope facts(archive);
  const WalkedScope archive_scope(archive, recorder(from_archive));
  EXPECT_EQ(check(archive).status, IntegrityStatus::Validated);
  for (const auto& [start, end] : members) EXPECT_TRUE(handed_back(from_archive, start, end)) << start;

  // What the repair keeps of the archive's members, for the check of its copy.
  const auto dir = read_central_directory(archive, *find_end_of_central_directory(archive), CancelFlag());
  const auto& entries = std::get<ZipCentralDirectory>(*dir).entries;
  for (size_t i = 0; i < members.size(); ++i) {
    const auto [start, end] = members[i];
    MemberFacts kept;
    kept.size = entries[i].uncompressed_size;
    // The count of compressed bytes used is the member's whole range, as the deflate data fills
    // it.
    kept.consumed = end - start;
    kept.crc32 = entries[i].crc32;
    // The facts are remembered for the bytes of the archive, not of the copy, so the check of the
    // copy has to compare the two to make use of them.
    ASSERT_TRUE(remember_member_facts(Bytes(archive).subspan(start, end - start), std::move(kept)));
  }
  // Without this the ranges from the first check would still be there and would satisfy the last
  // expectation on their own.
  from_archive.clear();
  // Copying the vector gives equal bytes at another address, which lets the two recorders tell the
  // holders apart.
  const ByteVec copy = archive;
  const WalkedScope copy_scope(copy, recorder(from_copy));
  EXPECT_EQ(check(copy).status, IntegrityStatus::Validated);
  for (const auto& [start, end] : members) {
    EXPECT_TRUE(handed_back(from_copy, start, end)) << start;
    EXPECT_TRUE(handed_back(from_archive, start, end)) << "compared with the archive's: " << start;
  }
}

TEST(ZipValidator, SoundArchivesAndContainers) {
  // The member c has no data and still counts among the three that are ok.
  auto r = check(zip_of({{"a", kXml}, {"b", kXml}, {"c", {}}}));
  EXPECT_EQ(r.issues, std::vector<std::string>{"3 entries: 3 ok, 0 damaged, 0 unverified"});
  EXPECT_EQ(r.status, IntegrityStatus::Validated);
  EXPECT_EQ(r.method, "zip-cd+inflate+crc32");

  Items no_core = docx_items();
  // Removes docProps/core.xml, a part whose absence does not lower the status.
  no_core.pop_back();
  EXPECT_EQ(check(zip_of(no_core), FileKind::Docx).status, IntegrityStatus::Validated);

  Items no_main = docx_items();
  no_main.erase(no_main.begin() + 1);
  r = check(zip_of(no_main), FileKind::Docx);
  EXPECT_EQ(r.issues.back(), "ooxml.main_part_missing: word/document.xml");
  EXPECT_EQ(r.status, IntegrityStatus::PartiallyValid);

  Items bad_xml = docx_items();
  // The body element is never closed. The CRC is computed from these same bytes, so the ZIP layer
  // is sound and only the XML check can object.
  bad_xml[1].second = test::bytes_of("<w:document><w:body></w:document>");
  r = check(zip_of(bad_xml), FileKind::Docx);
  EXPECT_TRUE(r.issues.back().starts_with("ooxml.xml_malformed: word/document.xml: ")) << r.issues.back();
  EXPECT_EQ(r.status, IntegrityStatus::PartiallyValid);
}

TEST(ZipValidator, MimetypeRules) {
  struct Case {
    FileKind kind;
    std::string member;
    std::string mimetype;
    bool ok;
  };
  const Case cases[] = {
      {FileKind::Odf, "content.xml", "application/vnd.oasis.opendocument.text", true},
      {FileKind::Odf, "content.xml", "application/zip", false},
      {FileKind::Epub, "META-INF/container.xml", "  application/epub+zip\r\n", true},
      {FileKind::Epub, "META-INF/container.xml", "application/zip", false},
      {FileKind::Hwpx, "Contents/content.hpf", "application/hwp+zip", true},
  };
  for (const auto& c : cases) {
    const auto r = check(zip_of({{"mimetype", test::bytes_of(c.mimetype)}, {c.member, kXml}}), c.kind);
    // Only the ending of the issue code is compared, so other findings about these two-member
    // containers do not disturb the case. The first Epub row shows that blanks before the type and
    // a line end after it are tolerated.
    const bool bad = std::any_of(r.issues.begin(), r.issues.end(), [](const std::string& i) { return i.ends_with(".bad_mimetype"); });
    EXPECT_EQ(!bad, c.ok) << c.mimetype;
  }
}

TEST(ZipValidator, DamageDecidesTheStatus) {
  ByteVec two = zip_of({{"a", kXml}, {"b", test::text_bytes(1000)}});
  const size_t b_offset = nth(two, "PK\x03\x04", 1);
  // Both CRC fields of b changed alike: the data no longer matches them.
  two[b_offset + 14] ^= 0xFF;
  // The CRC-32 sits 14 bytes into a local header but 16 bytes into a central one. Flipping both
  // with the same mask keeps the headers in agreement with each other.
  two[nth(two, "PK\x01\x02", 1) + 16] ^= 0xFF;
  auto r = check(two);
  EXPECT_EQ(r.issues.at(1), fmt::format("zip.entry_damaged CrcMismatch: b at {}", b_offset));
  EXPECT_EQ(r.status, IntegrityStatus::PartiallyValid);

  ByteVec one = zip_of({{"a", kXml}});
  // The only local header starts at byte 0, so its CRC field begins at byte 14. With no sound
  // entry left the status falls to Invalid, where one sound entry out of two gave PartiallyValid.
  one[14] ^= 0xFF;
  one[nth(one, "PK\x01\x02", 0) + 16] ^= 0xFF;
  EXPECT_EQ(check(one).status, IntegrityStatus::Invalid);

  // A name that climbs out of the target folder is reported, but the data is sound, so the status
  // stays Validated.
  r = check(zip_of({{"../evil.txt", kXml}}));
  EXPECT_EQ(r.issues.at(1), "zip.path_traversal: ../evil.txt");
  EXPECT_EQ(r.status, IntegrityStatus::Validated);

  // The entry itself is sound; the marker in the archive comment alone brings the status down.
  r = check(zip_of({{"a", kXml}}, "Vellarn:partial-reconstruction xml_tags_closed:0 crc_mismatch_kept:1"));
  EXPECT_EQ(r.issues.back(), "zip.contains_reconstructed_parts");
  EXPECT_EQ(r.status, IntegrityStatus::PartiallyValid);

  ByteVec head_gone = zip_of({{"a", kXml}});
  head_gone[0] = 0;
  EXPECT_EQ(check(head_gone), invalid_report("zip-cd+inflate+crc32", "zip.bad_signature"));

  ByteVec no_end = zip_of({{"a", kXml}, {"b", kXml}});
  // An end record without a comment is 22 bytes long, so this cuts exactly that record and leaves
  // the members and the central directory whole.
  no_end.resize(no_end.size() - 22);
  r = check(no_end);
  EXPECT_EQ(r.issues.at(1), "zip.eocd_missing");
  EXPECT_EQ(r.status, IntegrityStatus::PartiallyValid);
}

TEST(ZipValidator, EmptyAndUnverifiable) {
  const ByteVec empty = zip_of({});
  auto r = check(empty);
  EXPECT_EQ(r.issues, (std::vector<std::string>{"0 entries: 0 ok, 0 damaged, 0 unverified", "empty_archive"}));
  EXPECT_EQ(r.status, IntegrityStatus::Validated);
  // The same empty archive that is Validated as a plain ZIP is Invalid as a Docx, because both
  // required parts are missing.
  r = check(empty, FileKind::Docx);
  EXPECT_EQ(r.status, IntegrityStatus::Invalid);
  EXPECT_EQ(r.issues, (std::vector<std::string>{"0 entries: 0 ok, 0 damaged, 0 unverified",
                                                "ooxml.content_types_missing: [Content_Types].xml",
                                                "ooxml.main_part_missing: word/document.xml"}));

  VL_REQUIRE_ZIP_FIXTURES(dir);
  r = check(test::read_file(dir / "info_encrypted.zip"));
  EXPECT_EQ(r.issues.back(), "no entry could be verified");
  EXPECT_EQ(r.issues.at(1), "zip.encrypted: docs/short.txt");
  // Encrypted data can be proved neither sound nor damaged, so the result is Unknown and not
  // Invalid.
  EXPECT_EQ(r.status, IntegrityStatus::Unknown);

  CancelFlag cancel;
  // The flag is raised before the validator starts, and the report is compared as a whole against
  // the one for a cancelled check.
  cancel.cancel();
  std::vector<std::pair<std::string, ByteVec>> many;
  for (int i = 0; i < 300; ++i) many.emplace_back(fmt::format("f{}", i), ByteVec{});
  EXPECT_EQ(validate_zip(zip_of(many), FileKind::Zip, cancel), report_with_issue("zip-cd+inflate+crc32", "cancelled"));
}

// Long sound XML parts that the container check reads twice (once for the CRC-32, once for the
// text, which it does not keep) and the listing once: the listing's inflate budget covers
// them all, the check's does not, and the parts it cannot pay for are said to be unchecked.
TEST(ZipValidator, LongPartsPastTheCheckBudgetAreSaidToBeUnchecked) {
  // 17 MiB of text that deflates about 140:1.
  std::string text = "<notes>";
  uint32_t x = 12345;
  while (text.size() < 17u * 1024 * 1024) {
    std::string block(4096, 'x');
    // Eight scattered letters per 4096-byte block break up the run of x, which would otherwise
    // deflate far better. No markup character is put in, so the text stays well-formed.
    for (int k = 0; k < 8; ++k) {
      x = x * 1103515245u + 12345u;
      block[(x >> 8) % block.size()] = static_cast<char>('a' + (x >> 16) % 26);
    }
    text += block;
  }
  text += "</notes>";
  // Deflated once and copied under forty names below, which works because the data, sizes and CRC
  // do not depend on the name.
  const ZipWriteEntry long_part = *deflate_zip_entry(test::bytes_of("long"), test::bytes_of(text), 0, 0x21);
  constexpr int kLong = 40;
  // These two asserts hold the premise of the test: one pass over the long parts, about 40 x 17 =
  // 680 MiB, fits the budget, and two passes, about 1360 MiB, do not. If the budget changes, the
  // test stops here instead of failing obscurely later.
  ASSERT_LT(kLong * long_part.uncompressed_size, kMaxTotalInflateBytes);
  ASSERT_GT(2 * kLong * long_part.uncompressed_size, kMaxTotalInflateBytes);
  std::vector<ZipWriteEntry> entries;
  for (const auto& [name, data] : docx_items()) entries.push_back(*deflate_zip_entry(test::bytes_of(name), data, 0, 0x21));
  auto long_name = [](int i) { return fmt::format("word/notes{}.xml", i); };
  for (int i = 0; i < kLong; ++i) {
    ZipWriteEntry e = long_part;
    e.name = test::bytes_of(long_name(i));
    entries.push_back(std::move(e));
  }
  const auto r = check(*write_zip_archive(entries, {}), FileKind::Docx);
  EXPECT_EQ(r.status, IntegrityStatus::PartiallyValid);
  ASSERT_GT(r.issues.size(), 1u);
  EXPECT_EQ(r.issues.front(), fmt::format("{} entries: {} ok, 0 damaged, 0 unverified", kLong + 3, kLong + 3));
  // The first parts are judged (and sound); the rest, in order, are not.
  const size_t unchecked = r.issues.size() - 1;
  // At least one long part must have been judged before the budget ran out.
  ASSERT_LT(unchecked, static_cast<size_t>(kLong));
  for (size_t i = 0; i < unchecked; ++i) {
    // The unchecked parts are the tail of the list. With 10 of them, i = 0 expects notes30 (40 -
    // 10 + 0) and i = 9 expects notes39.
    EXPECT_EQ(r.issues[1 + i], "ooxml.part_too_large_to_check: " + long_name(static_cast<int>(kLong - unchecked + i)));
  }
}

}  // namespace
}  // namespace vl::formats::zip
