// exFAT boot sectors, entry sets, timestamps and cluster chains on hand-made bytes, and the
// plan registry the FAT and exFAT scans share.
#include <gtest/gtest.h>

#include <cstring>

#include "fs/common/plan_registry.h"
#include "fs/exfat/boot.h"
#include "fs/exfat/chain.h"
#include "fs/exfat/driver.h"
#include "fs/exfat/entryset.h"
#include "support/memory_source.h"

namespace vl::fs::exfat {
namespace {

using vl::test::MemorySource;

// Stores the low byte first, so 0xABCD becomes CD AB. The caller must leave room for the whole
// value, since nothing here checks the index against the vector's size.
void put16(std::vector<uint8_t>& s, size_t at, uint16_t v) {
  s[at] = static_cast<uint8_t>(v);
  s[at + 1] = static_cast<uint8_t>(v >> 8);
}
// Built from two put16 calls, low half first, which keeps the whole value little-endian; put64 is
// stacked on this one in the same way.
void put32(std::vector<uint8_t>& s, size_t at, uint32_t v) {
  put16(s, at, static_cast<uint16_t>(v));
  put16(s, at + 2, static_cast<uint16_t>(v >> 16));
}
void put64(std::vector<uint8_t>& s, size_t at, uint64_t v) {
  put32(s, at, static_cast<uint32_t>(v));
  put32(s, at + 4, static_cast<uint32_t>(v >> 32));
}

// A boot sector of a 4 MiB volume with 4 KiB clusters for the given sector shift.
std::vector<uint8_t> boot_sector(uint8_t bps_shift = 9) {
  // The sector is as long as the shift says, 512 bytes for 9 and 4096 for 12. The shift must be at
  // least 9, because the signature is written at bytes 510 and 511 whatever the sector size.
  std::vector<uint8_t> s(size_t{1} << bps_shift, 0);
  s[0] = 0xEB;
  s[1] = 0x76;
  s[2] = 0x90;
  std::memcpy(s.data() + 3, "EXFAT   ", 8);
  const uint64_t sectors = (4ull << 20) >> bps_shift;
  // The two shifts add up to 12, which keeps clusters at 4 KiB: shift 9 gives 8 sectors per
  // cluster, shift 12 gives 1.
  const uint8_t spc_shift = static_cast<uint8_t>(12 - bps_shift);
  put64(s, 72, sectors);
  // The FAT starts at sector 24, right after the main and backup boot regions of 12 sectors each.
  // The candidate test computes its FAT position from the same number.
  put32(s, 80, 24);
  // FAT length in sectors for 900 clusters plus the two reserved entries, 4 bytes each. The shift
  // applies to the whole product: 3608 >> 9 is 7, plus 1 makes 8 sectors; with 4096-byte sectors
  // it is 0 + 1.
  put32(s, 84, static_cast<uint32_t>(((900 + 2) * 4 >> bps_shift) + 1));
  // The cluster heap starts at 128 KiB for every sector size: sector 256 with shift 9, sector 32
  // with shift 12. Tests that place clusters by byte offset depend on this.
  put32(s, 88, static_cast<uint32_t>((128 * 1024) >> bps_shift));
  // 900 clusters of 4 KiB after the 128 KiB offset end at byte 3,817,472, inside the 4 MiB image.
  put32(s, 92, 900);
  put32(s, 96, 4);
  put32(s, 100, 0x0000ABCD);
  s[105] = 1;
  s[108] = bps_shift;
  s[109] = spc_shift;
  s[110] = 1;
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

// A 4 MiB image with a proper boot region at `at` (checksum sector included).
std::vector<uint8_t> image_with_region(uint8_t bps_shift, size_t at) {
  std::vector<uint8_t> img(4 << 20, 0);
  const size_t bps = size_t{1} << bps_shift;
  auto s = boot_sector(bps_shift);
  std::copy(s.begin(), s.end(), img.begin() + static_cast<std::ptrdiff_t>(at));
  // The sum covers the first 11 sectors of the region, so the boot sector has to be in place
  // before it is taken. The other ten sectors stay zero but still count.
  const uint32_t sum = exfat_boot_checksum(std::span(img).subspan(at, 11 * bps));
  // The twelfth sector holds nothing but the 32-bit sum, repeated 128 times in a 512-byte sector
  // and 1024 times in a 4096-byte one.
  for (size_t k = 0; k < bps; k += 4) {
    std::vector<uint8_t> w(4);
    put32(w, 0, sum);
    std::copy(w.begin(), w.end(), img.begin() + static_cast<std::ptrdiff_t>(at + 11 * bps + k));
  }
  return img;
}

TEST(ExfatBoot, Validation) {
  // The unchanged sector must pass first; otherwise the refusals below could come from the helper
  // and not from the one field each case changes.
  EXPECT_TRUE(validate_exfat_boot_sector(boot_sector()));
  // Each refusal names the field that refused the sector.
  struct Case {
    size_t at;
    uint32_t value;
    int width;
    const char* reason;
  };
  // Each row breaks one field of a valid sector, often just past its limit: FAT offset 23 overlaps
  // the 24 boot sectors, root cluster 1 lies below the first data cluster 2, and sector shift 13
  // would mean 8 KiB sectors. The cluster count is tried both at zero and far too large.
  for (const Case& c : {Case{40, 1, 1, "exfat: bytes 11-63 are not zero"},
                        Case{112, 101, 1, "exfat: percent in use invalid (byte 112)"},
                        Case{105, 2, 1, "exfat: major revision is not 1 (byte 105)"},
                        Case{92, 0, 4, "exfat: cluster count invalid (byte 92)"},
                        Case{92, 0xFFFFFFF6, 4, "exfat: cluster count invalid (byte 92)"},
                        Case{80, 23, 4, "exfat: FAT offset invalid (byte 80)"},
                        Case{110, 3, 1, "exfat: number of FATs invalid (byte 110)"},
                        Case{96, 1, 4, "exfat: root directory cluster invalid (byte 96)"},
                        Case{108, 13, 1, "exfat: bytes per sector shift invalid (byte 108)"},
                        Case{510, 0, 1, "exfat: no boot signature (byte 510)"},
                        Case{3, 0, 1, "exfat: no exFAT jump and name (bytes 0-10)"}}) {
    SCOPED_TRACE(c.reason);
    auto s = boot_sector();
    // One-byte fields are written alone because put32 would also clear the three bytes after them,
    // and another check might then refuse the sector first.
    if (c.width == 1) s[c.at] = static_cast<uint8_t>(c.value);
    else put32(s, c.at, c.value);
    const auto layout = validate_exfat_boot_sector(s);
    ASSERT_FALSE(layout);
    EXPECT_EQ(layout.error().kind, ErrorKind::InvalidData);
    EXPECT_EQ(layout.error().message, c.reason);
  }
  auto full = boot_sector();
  // 0xFF stands for an unknown percentage and is accepted, although 101 is refused above. A plain
  // upper limit of 100 would break this.
  full[112] = 0xFF;
  EXPECT_TRUE(validate_exfat_boot_sector(full));
}

TEST(ExfatBoot, BackupChecksumLabelAndSerial) {
  // A 4096-byte-sector volume whose main boot region is gone: its backup at 12 x 4096.
  auto img = image_with_region(12, 12 * 4096);
  MemorySource src(img);
  auto r = read_exfat_boot_region(src, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->warnings, std::vector<std::string>{"used_backup_boot_sector"});
  EXPECT_EQ(format_exfat_serial(r->layout.volume_serial), "0000-ABCD");

  // VolumeFlags and PercentInUse are outside the checksum; any other byte is inside.
  auto main = image_with_region(9, 0);
  // The stored sum is left as it was, so the empty warning list shows that these two bytes are
  // skipped when the sum is checked.
  main[106] = 1;
  main[112] = 50;
  EXPECT_TRUE(read_exfat_boot_region(MemorySource(main), 0)->warnings.empty());
  // Byte 300 belongs to no field that validation looks at, so only the checksum can notice the
  // change. This image has no backup region, and the main one must still be used.
  main[300] = 7;
  auto changed = read_exfat_boot_region(MemorySource(main), 0);
  ASSERT_TRUE(changed) << "a checksum mismatch does not reject the volume";
  EXPECT_EQ(changed->warnings, std::vector<std::string>{"boot_checksum_mismatch"});

  // A VolumeLength of 2^64 - 1 sectors (checksum recomputed): read, but said to be wrong.
  auto huge = image_with_region(9, 0);
  put64(huge, 72, ~0ull);
  // Without a new sum the list would also hold boot_checksum_mismatch, and the exact comparison
  // below would fail. The length is chosen so that multiplying it by 512 does not fit in 64 bits.
  const uint32_t sum = exfat_boot_checksum(std::span(huge).first(11 * 512));
  for (size_t k = 0; k < 512; k += 4) put32(huge, 11 * 512 + k, sum);
  auto long_volume = read_exfat_boot_region(MemorySource(huge), 0);
  ASSERT_TRUE(long_volume);
  EXPECT_EQ(long_volume->warnings, std::vector<std::string>{"volume_length_exceeds_source"});

  // Label: at most 11 characters from a count of 15.
  auto labelled = image_with_region(9, 0);
  const size_t root = 128 * 1024 + 2 * 4096;  // cluster 4
  // The label entry is the first one in the root. No FAT is written in this image, so the probe
  // has to find the label in the root's first cluster without a valid chain entry.
  labelled[root] = 0x83;
  labelled[root + 1] = 15;
  // Fifteen UTF-16 units fill bytes 2 to 31 of the entry exactly; their high bytes are already
  // zero. The text beyond the eleventh letter is there to show that the count is capped.
  for (size_t i = 0; i < 15; ++i) labelled[root + 2 + 2 * i] = static_cast<uint8_t>('A' + i);
  const auto probe = probe_exfat(MemorySource(labelled), 0);
  ASSERT_TRUE(probe.is_found());
  EXPECT_EQ(probe.volume().volume_label, std::optional<std::string>("ABCDEFGHIJK"));
}

// An entry set: File, Stream, name entries, then `extra` further secondary types.
std::vector<uint8_t> entry_set(std::u16string_view name, bool deleted = false, std::vector<uint8_t> extra = {}) {
  // Rounds up to 15 units per name entry: 10 units need 1 entry, 15 need 1, and 16 need 2.
  const size_t names = (name.size() + 14) / 15;
  const size_t secondary = 1 + names + extra.size();
  std::vector<uint8_t> s(32 * (secondary + 1), 0);
  s[0] = 0x85;
  s[1] = static_cast<uint8_t>(secondary);
  s[32] = 0xC0;
  s[33] = 0x01;
  s[35] = static_cast<uint8_t>(name.size());
  // Offsets from here are those of the Stream entry at byte 32: first cluster at +20, data length
  // at +24, valid data length at +8. Callers that overwrite them must store a new checksum
  // afterwards.
  put32(s, 52, 5);
  put64(s, 56, 100);
  put64(s, 40, 100);
  for (size_t k = 0; k < names; ++k) {
    s[64 + 32 * k] = 0xC1;
    for (size_t u = 0; u < 15 && 15 * k + u < name.size(); ++u) put16(s, 64 + 32 * k + 2 + 2 * u, name[15 * k + u]);
  }
  for (size_t k = 0; k < extra.size(); ++k) s[32 * (2 + names + k)] = extra[k];
  // Taken last, once names and extra entries are in place, and while the type bytes still carry
  // their in-use bit.
  put16(s, 2, exfat_entry_set_checksum(s, false));
  if (deleted) {
    // Deleting clears bit 7 of each entry's type, turning 0x85 into 0x05 and 0xC1 into 0x41. The
    // checksum is deliberately not taken again, since it has to describe the set as it was in use.
    for (size_t at = 0; at < s.size(); at += 32) s[at] &= 0x7F;
  }
  return s;
}

TEST(ExfatEntrySets, Parsing) {
  auto live = parse_exfat_entry_set(entry_set(u"report.txt"));
  ASSERT_TRUE(live);
  EXPECT_EQ(live->name, "report.txt");
  EXPECT_TRUE(live->checksum_ok);
  auto gone = parse_exfat_entry_set(entry_set(u"report.txt", true));
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->deleted);
  EXPECT_TRUE(gone->checksum_ok) << "the checksum written while in use still matches";
  EXPECT_TRUE(parse_exfat_entry_set(entry_set(u"fifteen units!!")));
  // Four entries: File, Stream and two name entries, the second holding a single unit.
  EXPECT_EQ(parse_exfat_entry_set(entry_set(u"sixteen units!!!"))->entry_count, 4u);
  // The type bits decide what an unknown extra entry does. 0xE0 is a benign secondary and can be
  // skipped; 0xC0 lacks the benign bit and 0xA0 lacks the secondary bit, so both make the set
  // invalid.
  EXPECT_TRUE(parse_exfat_entry_set(entry_set(u"vendor.txt", false, {0xE0})));
  EXPECT_FALSE(parse_exfat_entry_set(entry_set(u"critical.txt", false, {0xC0})));
  EXPECT_FALSE(parse_exfat_entry_set(entry_set(u"primary.txt", false, {0xA0})));
  for (std::u16string_view bad : {std::u16string_view(u"a:b"), std::u16string_view(u"."), std::u16string_view(u"..")}) {
    EXPECT_FALSE(parse_exfat_entry_set(entry_set(bad)));
  }
  // A surrogate without its partner does not cost the file its name: it becomes U+FFFD, which is
  // EF BF BD in UTF-8.
  auto lone = parse_exfat_entry_set(entry_set(std::u16string_view(u"x\xD800y", 3)));
  ASSERT_TRUE(lone);
  EXPECT_EQ(lone->name, "x\xEF\xBF\xBDy");
  auto many = entry_set(u"a.txt");
  many[1] = 19;
  // Grown to 20 entries so that the buffer agrees with a count of 19 secondaries, one above the
  // format's limit of 18; a short buffer is then not the cause of the refusal.
  many.resize(32 * 20);
  EXPECT_FALSE(parse_exfat_entry_set(many));
  auto stream_deleted = entry_set(u"a.txt");
  // The File entry is still in use while its Stream entry is marked deleted. A set must be wholly
  // one or the other.
  stream_deleted[32] = 0x40;
  EXPECT_FALSE(parse_exfat_entry_set(stream_deleted));
  auto two_names_short = entry_set(u"sixteen units!!!");
  two_names_short[1] = 2;  // two name entries are not fewer than two secondaries
  EXPECT_FALSE(parse_exfat_entry_set(two_names_short));
}

TEST(ExfatEntrySets, Timestamps) {
  const uint32_t ts = (46u << 25) | (1u << 21) | (1u << 16);  // 2026-01-01 00:00:00
  EXPECT_EQ(decode_exfat_timestamp(ts, 0, 0), 1'767'225'600);
  // Zero means month 0 and day 0, which is no date, so the result is empty and not the start of
  // 1980. Month 13 below is refused for the same reason.
  EXPECT_EQ(decode_exfat_timestamp(0, 0, 0), std::nullopt);
  EXPECT_EQ(decode_exfat_timestamp((46u << 25) | (13u << 21) | (1u << 16), 0, 0), std::nullopt);
  // The second argument counts 10 ms steps: 150 is 1.5 s, and the half second is dropped.
  EXPECT_EQ(decode_exfat_timestamp(ts, 150, 0), 1'767'225'601);
  // Bit 7 marks the offset as valid and the low seven bits are signed quarter hours. 0xA4 gives
  // 36, or 9 hours ahead of UTC, which is subtracted. 0xFC gives -4, one hour behind, so an hour
  // is added.
  EXPECT_EQ(decode_exfat_timestamp(ts, 0, 0xA4), 1'767'225'600 - 32'400);
  EXPECT_EQ(decode_exfat_timestamp(ts, 0, 0xFC), 1'767'225'600 + 3'600);
}

// One row of the chain table. Each pair in runs is a first cluster and a number of clusters, and
// complete tells whether the runs cover the whole length.
struct ChainCase {
  const char* what;
  std::vector<uint32_t> fat;  // entries from cluster 0
  uint32_t first;
  uint64_t length;
  bool fallback;
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  std::vector<std::string> warnings;
  bool complete;
  ChainKind kind;
};

TEST(ExfatChains, FollowingTheFat) {
  constexpr uint32_t kEnd = 0xFFFFFFFF;
  // Entries 0 and 1 are reserved, so chains start at cluster 2. In the cycle, 2 leads to 3 and 3
  // back to 2, so the walk keeps two clusters of the four needed; with fallback the same table
  // gives clusters 2 to 5 as one run and no warning. 0xFFFFFFF8 does not end a chain here as it
  // would on FAT32. A chain longer than the size is cut and still counts as complete.
  const std::vector<ChainCase> cases = {
      {"ends where the size ends", {0, 0, 3, 4, kEnd}, 2, 3 * 512, false, {{2, 3}}, {}, true, ChainKind::FatChain},
      {"longer than the size", {0, 0, 3, 4, kEnd}, 2, 2 * 512, false, {{2, 2}}, {"chain_longer_than_size"}, true,
       ChainKind::FatChain},
      {"shorter than the size", {0, 0, 3, kEnd}, 2, 3 * 512, false, {{2, 2}}, {"chain_shorter_than_size"}, false,
       ChainKind::FatChain},
      {"cycle", {0, 0, 3, 2}, 2, 4 * 512, false, {{2, 2}}, {"fat_chain_cycle"}, false, ChainKind::FatChain},
      {"cycle with fallback", {0, 0, 3, 2, 0, 0}, 2, 4 * 512, true, {{2, 4}}, {}, true,
       ChainKind::ContiguousFallback},
      {"F8 in mid-chain", {0, 0, 0xFFFFFFF8, 0}, 2, 2 * 512, false, {{2, 1}}, {"fat_chain_broken"}, false,
       ChainKind::FatChain},
      {"intact after delete", {0, 0, 3, kEnd}, 2, 2 * 512, true, {{2, 2}}, {}, true, ChainKind::FatChainIntact},
      {"length 0", {0, 0, 3, kEnd}, 2, 0, false, {}, {}, true, ChainKind::FatChain},
  };
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A table of 128 entries; those a row does not list stay 0, the value of a free cluster.
    std::vector<uint8_t> fat(512, 0);
    for (size_t i = 0; i < c.fat.size(); ++i) put32(fat, 4 * i, c.fat[i]);
    MemorySource src(fat);
    ExfatLayout l;
    // Clusters of 512 bytes make a length of 3 * 512 mean three clusters. With a count of 10, the
    // valid cluster numbers are 2 to 11.
    l.bytes_per_cluster = 512;
    l.cluster_count = 10;
    VolumeReader reader(src, 32);
    LazyFile table({{0, 512}});
    CancelFlag cancel;
    const auto r = follow_cluster_chain(table, reader, l, cancel, c.first, c.length, false, c.fallback);
    EXPECT_EQ(r.runs, c.runs);
    EXPECT_EQ(r.warnings, c.warnings);
    EXPECT_EQ(r.complete, c.complete);
    EXPECT_EQ(r.kind, c.kind);
  }
  // NoFatChain: 10 clusters from 4 clusters before the end of the heap.
  MemorySource src(std::vector<uint8_t>(512, 0));
  ExfatLayout l;
  l.bytes_per_cluster = 4096;
  l.cluster_count = 100;
  VolumeReader reader(src, 32);
  LazyFile table({{0, 512}});
  // Numbering starts at 2, so 100 clusters end at 101 and a file starting at 98 has 98, 99, 100
  // and 101. The zeroed FAT would break any chain, which shows it is not consulted here.
  const auto r = follow_cluster_chain(table, reader, l, CancelFlag(), 98, 10 * 4096, true, false);
  EXPECT_EQ(r.runs, (ClusterRuns{{98, 4}}));
  EXPECT_EQ(r.warnings, std::vector<std::string>{"extends_past_volume"});
  EXPECT_FALSE(r.complete);
}

TEST(ExfatChains, UnstableReaderStopsReadingPages) {
  vl::test::FaultySource src(std::vector<uint8_t>(65'536 * 40, 0));
  src.add_bad_range(0, 65'536 * 40);
  // The limit is 2 consecutive errors, so the third failed page is the one that makes the reader
  // unstable.
  VolumeReader reader(src, 2);
  LazyFile file({{0, 65'536 * 40}});
  for (uint64_t page = 0; page < 3; ++page) EXPECT_EQ(file.read_byte(reader, page * 65'536), std::nullopt);
  EXPECT_TRUE(reader.unstable());
  const size_t reads = src.reads();
  // Page 10 was not asked for before, so an unchanged read count comes from the unstable state and
  // not from a page remembered as bad.
  EXPECT_EQ(file.read_byte(reader, 10 * 65'536), std::nullopt);
  EXPECT_EQ(src.reads(), reads) << "no new page is read once unstable";
}

// The rating of candidates on a hand-made volume (4 KiB clusters, heap at 128 KiB, root in
// cluster 4, allocation bitmap in cluster 2): one row per file, live and deleted.
TEST(ExfatCandidates, RatingOfHandMadeSets) {
  // vdl is the valid data length and dl the full data length. An expected extent is a source
  // offset, a length and a sparse flag; zero-filled parts have offset 0.
  struct FileCase {
    const char* name;
    bool deleted;
    uint8_t flags;  // GeneralSecondaryFlags: 1 AllocationPossible, 2 NoFatChain
    uint32_t first;
    uint64_t vdl, dl;
    bool bad_sum;
    std::vector<std::pair<uint32_t, uint32_t>> chain;  // FAT: cluster -> next (0xFFFFFFFF ends)
    Confidence confidence;
    std::vector<std::string> reasons, warnings;
    std::vector<Extent> extents;
  };
  constexpr uint32_t kEnd = 0xFFFFFFFF;
  // Byte offset of a cluster, counted from 2 at the start of the heap: at(10) is 131072 + 8 * 4096
  // = 163840.
  auto at = [](uint64_t c) { return 128 * 1024 + (c - 2) * 4096; };
  // Reasons, warnings and extents are compared in order. nofat.bin has 4096 valid bytes of 10000,
  // leaving 5904 as zeros. short_vdl.bin maps only the cluster with valid data, so its
  // three-cluster chain counts as longer than the size. badsum_vdl.bin is cut to the smaller
  // length, 100, and its two faults lower it to Low. noalloc.bin names cluster 30, but without the
  // allocation flag that start is not used.
  const std::vector<FileCase> cases = {
      {"exact.bin", false, 1, 10, 8192, 8192, false, {{10, 11}, {11, kEnd}}, Confidence::High,
       {"set_checksum_ok", "fat_chain_followed"}, {}, {{at(10), 8192, false}}},
      {"badsum.bin", false, 1, 12, 4096, 4096, true, {{12, kEnd}}, Confidence::Medium,
       {"fat_chain_followed"}, {"set_checksum_mismatch"}, {{at(12), 4096, false}}},
      {"badsum_vdl.bin", false, 1, 13, 200, 100, true, {{13, kEnd}}, Confidence::Low,
       {"fat_chain_followed"}, {"valid_data_length_exceeds_data_length", "set_checksum_mismatch"},
       {{at(13), 100, false}}},
      {"nofat.bin", false, 3, 20, 4096, 10000, false, {}, Confidence::High,
       {"set_checksum_ok", "no_fat_chain_contiguous"}, {"zero_filled_beyond_valid_data_length"},
       {{at(20), 4096, false}, {0, 5904, true}}},
      {"noalloc.bin", false, 0, 30, 100, 100, false, {}, Confidence::Unknown, {"set_checksum_ok"},
       {"start_cluster_invalid"}, {}},
      {"short_vdl.bin", false, 1, 40, 4096, 12288, false, {{40, 41}, {41, 42}, {42, kEnd}}, Confidence::High,
       {"set_checksum_ok", "fat_chain_followed"},
       {"chain_longer_than_size", "zero_filled_beyond_valid_data_length"}, {{at(40), 4096, false}, {0, 8192, true}}},
      // One flipped high bit in DataLength: the 4 MiB volume cannot hold it, so the valid
      // data length and the chain decide the size and nothing is zero-filled.
      {"flipped.bin", false, 1, 70, 4096, 4096 + (uint64_t{1} << 42), false, {{70, kEnd}}, Confidence::Medium,
       {"set_checksum_ok", "fat_chain_followed"}, {"data_length_exceeds_volume"}, {{at(70), 4096, false}}},
      {"flipped_nofat.bin", false, 3, 72, 4000, 4000 + (uint64_t{1} << 32), false, {}, Confidence::Medium,
       {"set_checksum_ok", "no_fat_chain_contiguous"}, {"data_length_exceeds_volume"}, {{at(72), 4000, false}}},
      // A size the volume could hold but the chain, which ends after the valid data, does not.
      {"alloc_short.bin", false, 1, 74, 4096, 4096 * 100, false, {{74, kEnd}}, Confidence::Medium,
       {"set_checksum_ok", "fat_chain_followed"}, {"data_length_exceeds_allocation"}, {{at(74), 4096, false}}},
      {"gone.bin", true, 3, 50, 8192, 8192, false, {}, Confidence::High,
       {"set_checksum_ok", "no_fat_chain_contiguous", "clusters_free_in_bitmap"}, {}, {{at(50), 8192, false}}},
      {"twin1.bin", true, 3, 60, 4096, 4096, false, {}, Confidence::Low,
       {"set_checksum_ok", "no_fat_chain_contiguous", "clusters_free_in_bitmap"},
       {"exfat.deleted_plan_overlap", "exfat.shared_start_cluster"}, {{at(60), 4096, false}}},
      {"twin2.bin", true, 3, 60, 4096, 4096, false, {}, Confidence::Low,
       {"set_checksum_ok", "no_fat_chain_contiguous", "clusters_free_in_bitmap"},
       {"exfat.deleted_plan_overlap", "exfat.shared_start_cluster"}, {{at(60), 4096, false}}},
  };

  auto img = image_with_region(9, 0);
  // Must match the FAT offset written by boot_sector, sector 24 of 512 bytes. The entry for
  // cluster 10 is then at 12288 + 40.
  const size_t fat = 24 * 512;
  auto link = [&](uint32_t c, uint32_t next) {
    for (size_t i = 0; i < 4; ++i) img[fat + 4 * c + i] = static_cast<uint8_t>(next >> (8 * i));
  };
  link(2, kEnd);  // bitmap
  link(4, kEnd);  // root
  const size_t bitmap = at(2);
  // Bit 0 is cluster 2, so bits 0 and 2 are set. The clusters of the live files are not marked, so
  // a deleted row placed on one of them would still be reported as free in the bitmap.
  img[bitmap] = 0b101;  // clusters 2 and 4 in use
  size_t slot = at(4);
  img[slot] = 0x81;
  std::vector<uint8_t> e(32, 0);
  put32(e, 20, 2);
  // One bit per cluster rounded up to whole bytes: 900 clusters need 113.
  put64(e, 24, (900 + 7) / 8);
  // Only bytes 20 to 31 are copied, which leaves the type byte set just above in place.
  std::copy(e.begin() + 20, e.end(), img.begin() + static_cast<std::ptrdiff_t>(slot + 20));
  slot += 32;
  // Sets are packed one after another into the root's single cluster, which holds 128 entries
  // including the bitmap's. More rows than fit would run into cluster 5, which the root's chain
  // does not reach.
  for (const FileCase& f : cases) {
    for (const auto& [c, next] : f.chain) link(c, next);
    const std::string ascii(f.name);
    auto s = entry_set(std::u16string(ascii.begin(), ascii.end()));
    s[33] = f.flags;
    put32(s, 52, f.first);
    put64(s, 40, f.vdl);
    put64(s, 56, f.dl);
    // Taken again because the flags, cluster and lengths have changed since entry_set stored its
    // sum. Adding 1 makes it wrong for certain, even when 0xFFFF wraps to 0.
    put16(s, 2, static_cast<uint16_t>(exfat_entry_set_checksum(s, false) + (f.bad_sum ? 1 : 0)));
    if (f.deleted) {
      // Comes after the checksum, in the same order as in entry_set, so deleted rows still earn
      // set_checksum_ok.
      for (size_t k = 0; k < s.size(); k += 32) s[k] &= 0x7F;
    }
    std::copy(s.begin(), s.end(), img.begin() + static_cast<std::ptrdiff_t>(slot));
    slot += s.size();
  }

  MemorySource src(img);
  ScanOptions opt;
  opt.include_live = true;
  std::vector<RecoveryCandidate> found;
  NullProgressSink progress;
  const auto summary = ExfatDriver().scan(src, VolumeRange{0, std::nullopt}, opt, progress, CancelFlag(),
                                          [&](RecoveryCandidate c) { found.push_back(std::move(c)); });
  ASSERT_TRUE(summary) << summary.error().message;
  // An exact count, so the root folder and the allocation bitmap must not appear as candidates.
  ASSERT_EQ(found.size(), cases.size());
  for (const FileCase& f : cases) {
    SCOPED_TRACE(f.name);
    // Looked up by path, which leaves the order in which the driver reports files open.
    auto it = std::find_if(found.begin(), found.end(), [&](const RecoveryCandidate& c) {
      return c.original_path == std::optional<std::string>(std::string("/") + f.name);
    });
    ASSERT_NE(it, found.end());
    EXPECT_EQ(it->is_deleted, f.deleted);
    EXPECT_EQ(it->confidence, f.confidence);
    EXPECT_EQ(it->confidence_reasons, f.reasons);
    EXPECT_EQ(it->warnings, f.warnings);
    EXPECT_EQ(it->source_extents, f.extents);
    EXPECT_EQ(it->preview_available, !f.extents.empty());
    uint64_t total = 0;
    // Zero-filled extents count too: nofat.bin adds 4096 and 5904 to reach 10000. A row without
    // extents has no total to compare and is left out.
    for (const Extent& x : it->source_extents) total += x.length;
    if (!f.extents.empty()) {
      EXPECT_EQ(it->size_estimate, std::optional<uint64_t>(total));
    }
  }
}

TEST(PlanRegistry, OverlapsAndSharedStarts) {
  // The registry keeps earlier plans between calls, so the three batches build on each other and
  // their order matters. Flags come back in the order of the batch.
  PlanRegistry reg;
  // Two plans of one batch with the same first cluster.
  auto flags = register_deleted_plans(reg, std::vector<RecoveryPlan>{{{{10, 3}}, 10, false}, {{{10, 2}}, 10, false}});
  EXPECT_TRUE(flags[0].shared_start && flags[0].overlap);
  EXPECT_TRUE(flags[1].shared_start && flags[1].overlap);
  // A later batch: a firm plan that starts inside an earlier unverified range.
  flags = register_deleted_plans(reg, std::vector<RecoveryPlan>{{{{11, 1}}, 11, true}, {{{50, 5}}, 50, false}});
  EXPECT_TRUE(flags[0].overlap);
  EXPECT_FALSE(flags[0].overlap_firm);
  EXPECT_FALSE(flags[0].shared_start);
  EXPECT_EQ(flags[1], PlanFlags{});
  // A plan whose run holds the first cluster of the earlier firm plan.
  flags = register_deleted_plans(reg, std::vector<RecoveryPlan>{{{{5, 7}}, 5, false}});
  EXPECT_TRUE(flags[0].overlap_firm);
}

}  // namespace
}  // namespace vl::fs::exfat
