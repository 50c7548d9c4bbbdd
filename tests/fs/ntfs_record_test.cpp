/*
 * Feeds hand-built bytes to the NTFS record parser and checks the restored sector ends, the names,
 * times and data attributes, the decoded cluster runs and the attribute list entries. Two kinds of
 * failure are kept apart: damage inside a usable record still gives a result, with codes in
 * corruption, while a buffer that cannot be taken as a record gives an error. RecordBuilder
 * supplies well-formed records, which the tests then damage in one chosen place.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "fs/ntfs/record.h"
#include "ntfs_record_builder.h"

namespace vl::fs::ntfs {
namespace {

using test::file_name_value;
using test::put16;
using test::put32;
using test::put64;
using test::RecordBuilder;

// The array count includes the sequence number itself, so 3 means two saved entries, and 1024
// bytes split over them give a stride of 512. Both stride ends must hold 0xABCD before the saved
// values replace them.
TEST(NtfsFixup, StrideComesFromTheBufferAndTheArray) {
  std::vector<uint8_t> rec(1024, 0);
  put16(rec, 4, 0x30);
  put16(rec, 6, 3);
  put16(rec, 0x30, 0xABCD);
  put16(rec, 0x32, 0x1111);
  put16(rec, 0x34, 0x2222);
  put16(rec, 510, 0xABCD);
  put16(rec, 1022, 0xABCD);
  auto ok = rec;
  ASSERT_TRUE(apply_fixup(ok));
  EXPECT_EQ(ok[510], 0x11);
  EXPECT_EQ(ok[1023], 0x22);

  // A mismatch in the second sector changes nothing, not even the first sector.
  auto torn = rec;
  // 0xCD becomes 0xCC, so the check fails at stride 1, counted from 0. The first stride matched,
  // yet its bytes stay stamped, because nothing is written until the whole record has been
  // checked.
  torn[1022] ^= 1;
  auto r = apply_fixup(torn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), NtfsFormatError::mismatch(1));
  EXPECT_EQ(torn[510], 0xCD);

  // Two entries: one 1024-byte stride, only its last two bytes are checked.
  auto two = rec;
  put16(two, 6, 2);
  // Clearing the bytes at 510 shows that they are no longer looked at: with one stride the stamp
  // is expected at 1022 alone, and the first saved entry goes there.
  put16(two, 510, 0);
  ASSERT_TRUE(apply_fixup(two));
  EXPECT_EQ(two[1022], 0x11);

  auto four = rec;
  // A count of 4 means three strides, and 1024 is not divisible by 3.
  put16(four, 6, 4);
  EXPECT_EQ(apply_fixup(four).error(), NtfsFormatError::invalid_field("usa_count"));
  auto one = rec;
  // A count of 1 holds the sequence number and no saved entry, so no stride can be worked out.
  put16(one, 6, 1);
  EXPECT_EQ(apply_fixup(one).error(), NtfsFormatError::invalid_field("usa_count"));
  auto off = rec;
  // Three entries at 508 would fill 508 to 513 and so cover the stamped bytes at 510.
  put16(off, 4, 508);
  EXPECT_EQ(apply_fixup(off).error(), NtfsFormatError::invalid_field("usa_offset"));
  std::vector<uint8_t> tiny(7, 0);
  EXPECT_EQ(apply_fixup(tiny).error(), NtfsFormatError::too_short());
}

TEST(NtfsRecord, HeaderNamesTimesAndData) {
  RecordBuilder rb;
  std::vector<uint8_t> si(72, 0);
  put64(si, 0, 116'444'736'000'000'000ull);  // 1970-01-01
  // Times count units of 100 ns. This one is 10,000,000 units after the line above, so it reads as
  // Unix second 1.
  put64(si, 8, 116'444'736'010'000'000ull);
  put32(si, 0x20, 0x20);
  rb.resident(0x10, si);
  rb.resident(0x10, std::vector<uint8_t>(72, 0xFF));  // a second one is not taken
  rb.resident(0x30, file_name_value(u"a.txt", 0x0002000000000005ull, 2));
  rb.resident(0x30, file_name_value(u"long name.txt", 5, 1));
  rb.non_resident(0x30, {0x11, 0x01, 0x01}, 10);  // non-resident names are skipped silently
  rb.resident(0x80, {1, 2, 3});
  rb.resident(0x80, {9}, u"stream");
  auto rec = parse_file_record(rb.done(), 1000);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->record_number, 77u);
  EXPECT_EQ(rec->sequence_number, 5);
  ASSERT_TRUE(rec->standard_info);
  EXPECT_EQ(rec->standard_info->created, 0);
  EXPECT_EQ(rec->standard_info->modified, 1);
  EXPECT_EQ(rec->standard_info->file_attributes, 0x20u);
  ASSERT_EQ(rec->file_names.size(), 2u);
  EXPECT_EQ(rec->file_names[1].name, "long name.txt");
  // The reference is kept whole, with the sequence 2 still in its top 16 bits.
  EXPECT_EQ(rec->file_names[0].parent_reference, 0x0002000000000005ull);
  // The unnamed data attribute and the one called "stream" land in separate lists.
  ASSERT_EQ(rec->data_attributes.size(), 1u);
  EXPECT_EQ(rec->data_attributes[0].resident, (std::vector<uint8_t>{1, 2, 3}));
  ASSERT_EQ(rec->named_attributes.size(), 1u);
  EXPECT_EQ(rec->named_attributes[0].name, "stream");
  // Neither the repeated 0x10 attribute nor the skipped name counts as damage.
  EXPECT_TRUE(rec->corruption.empty());
  EXPECT_EQ(named_attribute_values(rec->named_attributes, 0x80, "stream").size(), 1u);
  // The lookup compares names exactly, so a different case finds nothing.
  EXPECT_TRUE(named_attribute_values(rec->named_attributes, 0x80, "Stream").empty());

  // A stored time of 0 means no time, not the year 1601.
  EXPECT_FALSE(ntfs_time_to_unix(0).has_value());
  // 32 bytes end just before the attributes field at 0x20. The four times are still taken and the
  // missing field reads as 0.
  std::vector<uint8_t> short_si(32, 0);
  RecordBuilder rb2;
  rb2.resident(0x10, short_si);
  EXPECT_EQ(parse_file_record(rb2.done(), 10)->standard_info->file_attributes, 0u);
}

TEST(NtfsRecord, DamageBecomesCodes) {
  {  // an attribute of length 8 stops the walk; what came before stays
    RecordBuilder rb;
    rb.resident(0x30, file_name_value(u"x", 5));
    put32(rb.b, rb.pos, 0x80);
    put32(rb.b, rb.pos + 4, 8);
    // Moving pos by hand puts the end marker behind the bad attribute, so the bad length is what
    // stops the walk.
    rb.pos += 8;
    auto rec = parse_file_record(rb.done(), 10);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->file_names.size(), 1u);
    EXPECT_EQ(rec->corruption, (std::vector<std::string_view>{"attribute_walk_corrupt"}));
  }
  {  // a name value that is too short, and bytes in use beyond the buffer
    RecordBuilder rb;
    // 60 bytes are fewer than the 66 of the fixed part of a name value.
    rb.resident(0x30, std::vector<uint8_t>(60, 0));
    auto bytes = rb.done();
    put32(bytes, 0x18, 4096);
    auto rec = parse_file_record(bytes, 10);
    ASSERT_TRUE(rec);
    // The oversized length is reported first and the walk still goes on, since the bad name is
    // found after it.
    EXPECT_EQ(rec->corruption, (std::vector<std::string_view>{"bytes_used_exceeds_record", "file_name_corrupt"}));
  }
  {  // invalid runs: each $DATA kept as Corrupt, the code once
    RecordBuilder rb;
    // The high half of 0x90 asks for a 9-byte offset and the low half for a length of no bytes.
    rb.non_resident(0x80, {0x90, 0, 0}, 100);
    rb.non_resident(0x80, {0x11, 0x05, 0x7F}, 100, u"", 5);  // runs past total_clusters
    auto rec = parse_file_record(rb.done(), 50);
    ASSERT_TRUE(rec);
    ASSERT_EQ(rec->data_attributes.size(), 2u);
    EXPECT_EQ(rec->data_attributes[0].content, AttributeContent::Corrupt);
    EXPECT_EQ(rec->data_attributes[1].content, AttributeContent::Corrupt);
    EXPECT_EQ(rec->data_attributes[1].starting_vcn, 5u);
    EXPECT_EQ(rec->corruption, (std::vector<std::string_view>{"data_runs_invalid"}));
  }
  {  // 33 named attributes: the first 32 are kept
    // Each of these attributes takes 40 bytes, so 33 need 1320 and would not fit the default 1024.
    RecordBuilder rb(4096);
    for (int i = 0; i < 33; ++i) rb.resident(0x80, {1}, u"s");
    auto rec = parse_file_record(rb.done(), 10);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->named_attributes.size(), 32u);
    EXPECT_EQ(rec->corruption, (std::vector<std::string_view>{"named_attribute_limit_reached"}));
  }
  {  // exactly 256 attributes before the end marker
    // 256 attributes of 16 bytes take 4096 bytes after the first 56, hence the larger buffer. The
    // limit code appears even though the end marker comes right behind the last one.
    RecordBuilder rb(8192);
    for (int i = 0; i < 256; ++i) {
      put32(rb.b, rb.pos, 0x40);
      put32(rb.b, rb.pos + 4, 16);
      rb.pos += 16;
    }
    auto rec = parse_file_record(rb.done(), 10);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->corruption, (std::vector<std::string_view>{"attribute_limit_reached"}));
  }
  {  // not a record at all
    RecordBuilder rb;
    auto bytes = rb.done();
    put16(bytes, 0x14, 20);
    EXPECT_EQ(parse_file_record(bytes, 10).error(), NtfsFormatError::invalid_field("first_attribute_offset"));
    // The bad offset of 20 is still in place, so this also shows that the signature is checked
    // first; the 47-byte call below shows that the length comes before both.
    bytes[0] = 'X';
    EXPECT_EQ(parse_file_record(bytes, 10).error(), NtfsFormatError::bad_signature());
    EXPECT_EQ(parse_file_record(std::span(bytes).first(47), 10).error(), NtfsFormatError::too_short());
  }
}

TEST(NtfsRuns, DecodeTable) {
  // In a header byte the low half gives the number of length bytes and the high half the number of
  // offset bytes. 0x21 reads length 16 and offset 256; 0x11 reads length 8 and a signed step of
  // -16, giving 240; 0x01 has no offset, so its 4 clusters are sparse. The first run ends exactly
  // at the total of 272.
  const std::vector<uint8_t> three = {0x21, 0x10, 0x00, 0x01, 0x11, 0x08, 0xF0, 0x01, 0x04, 0x00};
  auto runs = decode_data_runs(three, 272);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 3u);
  EXPECT_EQ((*runs)[0], (DataRun{256, 16}));
  EXPECT_EQ((*runs)[1], (DataRun{240, 8}));
  EXPECT_EQ((*runs)[2], (DataRun{std::nullopt, 4}));

  struct Case {
    std::vector<uint8_t> bytes;
    uint64_t total;
    std::string expect;
  };
  // The volume edge is exact: 16 clusters from 0x50 end at 0x60 and pass, while a start of 0x51
  // goes one too far. In the negative case the second run steps from 5 by -16 to -11.
  const std::vector<Case> cases = {
      {{0x90, 1}, 100, "invalid data run: header"},
      {{0x10, 1}, 100, "invalid data run: header"},
      {{0x21, 0x10}, 100, "invalid data run: truncated"},
      {{0x11, 0x00, 0x05}, 100, "invalid data run: length"},
      {{0x11, 0x10, 0x50}, 0x60, "ok"},                             // ends exactly at total_clusters
      {{0x11, 0x10, 0x51}, 0x60, "invalid data run: lcn out of volume"},
      {{0x11, 0x01, 0x05, 0x11, 0x01, 0xF0}, 100, "invalid data run: negative lcn"},
      {{0x11, 0x01, 0x05}, 100, "ok"},                              // no closing 0 byte
      {{0x01, 0x05, 0x00, 0xFF}, 100, "ok"},                        // sparse, then the end
  };
  for (const auto& c : cases) {
    auto r = decode_data_runs(c.bytes, c.total);
    EXPECT_EQ(r ? "ok" : r.error().text(), c.expect);
  }
}

TEST(NtfsRuns, AttributeListEntries) {
  std::vector<uint8_t> list(64, 0);
  put32(list, 0, 0x80);
  put16(list, 4, 32);
  put64(list, 8, 7);
  put64(list, 16, 0x0001000000000042ull);
  put32(list, 32, 0x30);
  put16(list, 36, 20);  // too short an entry ends the list
  // The parser returns a plain list without an error, so a damaged tail shows up as fewer entries.
  auto entries = parse_attribute_list(list);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].type_code, 0x80u);
  EXPECT_EQ(entries[0].starting_vcn, 7u);
  EXPECT_EQ(entries[0].reference, 0x0001000000000042ull);
}

}  // namespace
}  // namespace vl::fs::ntfs
