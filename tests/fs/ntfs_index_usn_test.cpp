/*
 * Builds NTFS directory index blocks and change journal records byte by byte and checks what the
 * readers make of them. IndexBlock holds a plain INDX block, protect() adds the update sequence to
 * a copy, and keys() passes that to read_i30_index. Tests spoil keys and sizes before protect(),
 * and the block's own checks after it. usn_v2 and cat supply read_usn_journal in the same way. The
 * last test goes on from parsed records to build_usn_map and apply_usn_facts, which carry names
 * and deletions over to a candidate.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "fs/ntfs/index.h"
#include "fs/ntfs/usn.h"
#include "fs/ntfs/walk.h"
#include "ntfs_record_builder.h"

namespace vl::fs::ntfs {
namespace {

using test::put16;
using test::put32;
using test::put64;

// Windows file times count 100 ns steps from 1601, so 2000-01-01 is (946684800 + 11644473600) *
// 10^7. The 1980 and 2100 values are the edges of the accepted dates.
constexpr uint64_t kTime1980 = 119'600'064'000'000'000ull;
constexpr uint64_t kTime2000 = 125'911'584'000'000'000ull;
constexpr uint64_t kTime2100 = 157'469'184'000'000'000ull;
constexpr uint64_t kDir = 40;

// An INDX block with the update sequence applied over strides of `stride` bytes.
struct IndexBlock {
  std::vector<uint8_t> b;
  size_t stride;
  explicit IndexBlock(size_t size = 4096, size_t stride_ = 512) : b(size, 0), stride(stride_) {
    std::memcpy(b.data(), "INDX", 4);
    put16(b, 4, 0x28);
    // One slot for the check value and one per stride: 4096 / 512 + 1 = 9.
    put16(b, 6, static_cast<uint16_t>(size / stride + 1));
    put32(b, 0x18, 0x28);  // first entry at 0x40, its key at 0x50
    // These offsets count from 0x18. The live part ends at 0x18 + 0x100 = 0x118 and the allocated
    // part at the block's end; the slack lies between them.
    put32(b, 0x1C, 0x100);
    put32(b, 0x20, static_cast<uint32_t>(size - 24));
  }
  // A key at p with its entry header in front of it.
  void key(size_t p, const std::u16string& name, uint64_t ref = 0x0003000000000050ull, uint64_t created = kTime2000,
           uint64_t parent = 0x0001000000000000ull | kDir, bool header = true) {
    const size_t n = name.size();
    if (header) {
      put64(b, p - 16, ref);
      // 16 header bytes and 66 + 2n key bytes, rounded up to 8: "alive" needs 92 and gets 96,
      // while the key length below stays at 76.
      put16(b, p - 8, static_cast<uint16_t>((82 + 2 * n + 7) & ~size_t{7}));
      put16(b, p - 6, static_cast<uint16_t>(66 + 2 * n));
    }
    put64(b, p, parent);
    put64(b, p + 8, created);
    put64(b, p + 16, created);
    put64(b, p + 0x28, 4096);
    put64(b, p + 0x30, 1000);
    b[p + 0x40] = static_cast<uint8_t>(n);
    b[p + 0x41] = 1;
    for (size_t i = 0; i < n; ++i) put16(b, p + 0x42 + 2 * i, name[i]);
  }
  // Works on a copy, so b stays plain and can be edited and protected again. The last two bytes of
  // each stride must be saved in the array from 0x2A on before 0x4242 replaces them, or the reader
  // could not restore them.
  std::vector<uint8_t> protect() const {
    auto out = b;
    const size_t sectors = out.size() / stride;
    put16(out, 0x28, 0x4242);
    for (size_t i = 1; i <= sectors; ++i) {
      out[0x28 + 2 * i] = out[i * stride - 2];
      out[0x28 + 2 * i + 1] = out[i * stride - 1];
      put16(out, i * stride - 2, 0x4242);
    }
    return out;
  }
};

// A read error fails the test here, so an empty result means a readable block with no accepted
// key. The limit is the number of $MFT records that a reference may point into.
std::vector<I30Entry> keys(const IndexBlock& blk, uint64_t limit = 1000) {
  auto bytes = blk.protect();
  auto r = read_i30_index(bytes, kDir, limit);
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r ? *r : std::vector<I30Entry>{};
}

TEST(NtfsIndex, LiveAndSlackKeys) {
  IndexBlock blk;
  blk.key(0x50, u"alive");               // live: in use ends at 0x118
  // 66 + 10 = 76: the next position tested is +80 (a key there has no room for a header).
  blk.key(0x50 + 80, u"next", 0, kTime2000, 0x0001000000000000ull | kDir, false);
  blk.key(0x200, u"alive", 0x0003000000000050ull, kTime1980);  // a copy in the slack, dated 1980-01-01
  // The parent's sequence number is 9 here and 1 in the other keys, yet the key counts: the folder
  // is matched on the low 48 bits, the record number.
  blk.key(0x300, u"seqdiffers", 0x0003000000000051ull, kTime2000, 0x0009000000000000ull | kDir);
  const auto found = keys(blk);
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].name, "alive");
  EXPECT_TRUE(found[0].has_reference);
  EXPECT_FALSE(found[0].in_slack);
  EXPECT_EQ(found[0].data_size, 1000u);
  EXPECT_EQ(found[1].offset, 0x50u + 80);
  // The 16 bytes before this key hold the length, namespace and letters of "alive", which do not
  // pass for an entry header.
  EXPECT_FALSE(found[1].has_reference);
  EXPECT_TRUE(found[2].in_slack);
  EXPECT_EQ(found[2].created, 315532800);
  EXPECT_EQ(found[3].name, "seqdiffers");
}

TEST(NtfsIndex, ImplausibleKeysAreNotTaken) {
  struct Case {
    const char* what;
    std::u16string name;
    uint64_t created;
    uint64_t parent;
  };
  // Each case breaks one property of a good key. The dates form a half-open range: 1980-01-01
  // itself is accepted in the test above, while one day earlier and 2100-01-01 exactly are
  // refused.
  const std::vector<Case> cases = {
      {"1979-12-31", u"old", kTime1980 - 864'000'000'000ull, kDir},
      {"2100-01-01", u"future", kTime2100, kDir},
      {"colon", u"a:b", kTime2000, kDir},
      {"control", u"a\x01", kTime2000, kDir},
      {"lone surrogate", std::u16string(u"a") + char16_t(0xD800), kTime2000, kDir},
      {"other folder", u"x", kTime2000, kDir + 1},
  };
  for (const auto& c : cases) {
    IndexBlock blk;
    blk.key(0x50, c.name, 0x0003000000000050ull, c.created, c.parent);
    EXPECT_TRUE(keys(blk).empty()) << c.what;
  }
}

TEST(NtfsIndex, OverwrittenHeadersLimitsAndBadBlocks) {
  IndexBlock blk;
  blk.key(0x50, u"noref", 0);
  blk.key(0x100, u"badlen");
  put16(blk.b, 0x100 - 8, 0x5B);  // entry length not a multiple of 8
  blk.key(0x200, u"beyond", 0x0003000000001000ull);  // record number past the $MFT
  const auto found = keys(blk, 0x800);
  // A bad header costs a key its reference, not its place in the result.
  ASSERT_EQ(found.size(), 3u);
  for (const auto& e : found) EXPECT_FALSE(e.has_reference) << e.name;

  // Bytes allocated beyond the buffer: scanned to the buffer's end only.
  IndexBlock big;
  put32(big.b, 0x20, 1 << 20);
  // The key takes 66 + 6 = 72 bytes and ends at 4088, inside the buffer and clear of the check
  // value in its last two bytes.
  big.key(4096 - 80, u"end");
  EXPECT_EQ(keys(big).size(), 1u);

  // A block full of copies of one key gives at most 1024.
  IndexBlock full(131072, 4096);
  put32(full.b, 0x20, 131072 - 24);
  // A one-letter key takes 68 bytes, 72 when rounded up to 8. That gives 1,819 positions, and the
  // test below drops at most two at each of the 31 inner stride ends, which leaves far more than
  // 1,024.
  for (size_t p = 0x50; p + 72 <= 131072; p += 72) {
    if ((p + 0x42) / 4096 != (p - 16) / 4096) continue;  // keep keys off the stride ends
    full.key(p, u"k", 0, kTime2000, kDir, false);
  }
  EXPECT_EQ(keys(full).size(), 1024u);

  auto bytes = blk.protect();
  // Byte 4095 belongs to the check value of the last stride; the error carries its index counted
  // from zero, 4095 / 512 = 7.
  bytes[4095] ^= 1;
  EXPECT_EQ(read_i30_index(bytes, kDir, 100).error(), NtfsFormatError::mismatch(7));
  bytes = blk.protect();
  put32(bytes, 0x18, 8);
  EXPECT_EQ(read_i30_index(bytes, kDir, 100).error(), NtfsFormatError::invalid_field("index_entries_offset"));
  // The bad entries offset is still in place, so this also shows that the signature is checked
  // first.
  bytes[0] = 'X';
  EXPECT_EQ(read_i30_index(bytes, kDir, 100).error(), NtfsFormatError::bad_signature());
}

// Writes a version 2 record. The defaults make a valid one, and callers pass a bad offset or
// position, or patch the bytes, to spoil it.
std::vector<uint8_t> usn_v2(uint32_t len, const std::u16string& name, uint64_t ref, uint32_t reason,
                            uint64_t ts = kTime2000, uint16_t name_off = 0x3C, int64_t usn = 1) {
  std::vector<uint8_t> r(len, 0);
  put32(r, 0, len);
  put16(r, 4, 2);
  put64(r, 0x08, ref);
  put64(r, 0x10, 0x0001000000000005ull);
  put64(r, 0x18, static_cast<uint64_t>(usn));
  put64(r, 0x20, ts);
  put32(r, 0x28, reason);
  put16(r, 0x38, static_cast<uint16_t>(2 * name.size()));
  put16(r, 0x3A, name_off);
  // Stops at the end of the record, so a short len cuts the name instead of writing past the
  // buffer.
  for (size_t i = 0; i < name.size() && name_off + 2 * i + 1 < len; ++i) put16(r, name_off + 2 * i, name[i]);
  return r;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(NtfsUsn, RecordsAreFoundAndDamagedOnesSkipped) {
  const auto a = usn_v2(0x58, u"report.docx", 70, kUsnReasonFileDelete);
  const auto b = usn_v2(0x50, u"b", 71, 0, 0);
  auto recs = read_usn_journal(cat({a, b}), kMaxUsnRecords);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].name, "report.docx");
  EXPECT_EQ(recs[0].timestamp, 946684800);
  // A zero time leaves the timestamp empty but does not cost the record.
  EXPECT_FALSE(recs[1].timestamp.has_value());
  EXPECT_EQ(read_usn_journal(cat({a, b}), 1).size(), 1u);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // Version 3 references take 16 bytes instead of 8, so the later fields sit 16 bytes further on:
  // the name length at 0x48 instead of 0x38.
  auto v3 = std::vector<uint8_t>(0x60, 0);
  put32(v3, 0, 0x60);
  put16(v3, 4, 3);
  put64(v3, 0x10, 1);  // high half of the file reference
  put16(v3, 0x48, 2);
  put16(v3, 0x4A, 0x4C);
  const std::vector<Case> skipped = {
      {"odd name length", [] { auto r = usn_v2(0x58, u"x", 1, 0); put16(r, 0x38, 3); return r; }()},
      {"name offset 0x30", usn_v2(0x58, u"x", 1, 0, kTime2000, 0x30)},
      {"negative usn", usn_v2(0x58, u"x", 1, 0, kTime2000, 0x3C, -5)},
      {"length 60", [] { auto r = usn_v2(0x58, u"x", 1, 0); put32(r, 0, 60); return r; }()},
      {"length 4104", [] { auto r = usn_v2(4104, u"x", 1, 0); return r; }()},
      {"v3 with a high half", v3},
  };
  for (const auto& c : skipped) EXPECT_TRUE(read_usn_journal(c.bytes, 10).empty()) << c.what;
  // Both ends of the length range, 64 and 4096, are accepted; 60 and 4104 were refused above.
  EXPECT_EQ(read_usn_journal(usn_v2(64, u"x", 1, 0), 10).size(), 1u);
  EXPECT_EQ(read_usn_journal(usn_v2(4096, u"x", 1, 0), 10).size(), 1u);
  // A record hidden 8 bytes into a skipped one is still found.
  auto bad = usn_v2(0x58, u"x", 1, 0);
  put16(bad, 0x38, 3);
  const auto inner = usn_v2(0x48, u"in", 9, 0);
  // The inner record fills bytes 8 to 79 of the outer 88. Skipping the refused record by its
  // stated length would jump over it.
  std::copy(inner.begin(), inner.end(), bad.begin() + 8);
  const auto found = read_usn_journal(bad, 10);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "in");
}

TEST(NtfsUsn, MapKeepsNamesDeletesAndRenames) {
  std::vector<UsnRecord> recs(4);
  recs[0] = {std::nullopt, "old.txt", 7, 5, 1, kUsnReasonRenameOld, 2};
  recs[1] = {std::nullopt, "new.txt", 7, 40, 2, kUsnReasonRenameNew, 2};
  // The old name of a rename must not replace the new one, even when it comes later in the
  // journal.
  recs[2] = {std::nullopt, "older.txt", 7, 41, 3, kUsnReasonRenameOld, 2};
  recs[3] = {1000, "new.txt", 7, 40, 4, kUsnReasonFileDelete, 2};
  const UsnMap map = build_usn_map(recs);
  ASSERT_EQ(map.count(7), 1u);
  EXPECT_EQ(map.at(7).name, "new.txt");
  EXPECT_EQ(map.at(7).parent_reference, 40u);
  EXPECT_EQ(map.at(7).delete_time, 1000);

  // A deleted record without a name takes the journal's (looked up with the sequence one lower).
  UsnMap m2;
  m2[(uint64_t{4} << 48) | 90] = UsnEntry{1234, "lost.jpg", 0x0001000000000005ull};
  PendingCandidate pc;
  pc.from_mft = true;
  pc.candidate.is_deleted = true;
  pc.record_number = 90;
  // NTFS raises the sequence number when it frees a record, so 5 on disk belongs to the journal's
  // 4.
  pc.sequence_number = 5;
  apply_usn_facts(pc, m2);
  EXPECT_EQ(pc.name, "lost.jpg");
  EXPECT_TRUE(pc.has_parent);
  // The candidate has no data here, so the type follows from the .jpg ending.
  EXPECT_EQ(pc.candidate.detected_type, FileKind::Jpeg);
  EXPECT_EQ(pc.candidate.confidence_reasons,
            (std::vector<std::string>{"name_from_usn_journal", "usn_delete_event", "usn_deleted_at:1234"}));
  PendingCandidate other = pc;
  // A name that differs from the journal's keeps the facts out: neither the delete event nor its
  // time is added.
  other.name = "different.jpg";
  other.candidate.confidence_reasons.clear();
  apply_usn_facts(other, m2);
  EXPECT_TRUE(other.candidate.confidence_reasons.empty());

  // The pair is start and length. Of 100 MiB the last 64 are read, starting at 36 MiB; a short
  // journal is read whole.
  EXPECT_EQ(journal_read_range(100ull << 20), (std::pair<uint64_t, uint64_t>(36ull << 20, 64ull << 20)));
  EXPECT_EQ(journal_read_range(1000), (std::pair<uint64_t, uint64_t>(0, 1000)));
}

}  // namespace
}  // namespace vl::fs::ntfs
