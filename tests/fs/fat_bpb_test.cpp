// FAT boot sector validation, FAT typing by cluster count, the backup boot sector, the
// label rule, FAT entry decoding and extents of cluster runs.
#include <gtest/gtest.h>

#include <cstring>

#include "fs/fat/bpb.h"
#include "fs/fat/driver.h"
#include "fs/fat/table.h"
#include "support/memory_source.h"

namespace vl::fs::fat {
namespace {

using vl::test::MemorySource;

// Builds FAT boot sectors and small volumes in memory and checks what the parser, probe, table
// reader and driver make of them. The helpers write little-endian fields into a zeroed 512-byte
// sector that parses as it stands, so a test can damage one field and know the refusal comes from
// that field. The later tests go further along the path of a scan: from a layout to table entries,
// from cluster runs to byte extents, and from directory entries to rated candidates. Layouts,
// tables and images are local to their test, so the tests can run in any order.
void put16(std::vector<uint8_t>& s, size_t at, uint16_t v) {
  s[at] = static_cast<uint8_t>(v);
  s[at + 1] = static_cast<uint8_t>(v >> 8);
}
// Writes the low half first, as FAT stores its fields little-endian. Going byte by byte needs no
// alignment, which matters for the serial at the odd offsets 39 and 67.
void put32(std::vector<uint8_t>& s, size_t at, uint32_t v) {
  put16(s, at, static_cast<uint16_t>(v));
  put16(s, at + 2, static_cast<uint16_t>(v >> 16));
}

// A FAT12/16 boot sector whose data region holds exactly `clusters` one-sector clusters.
std::vector<uint8_t> fat16_sector(uint32_t clusters) {
  std::vector<uint8_t> s(512, 0);
  s[0] = 0xEB;
  put16(s, 11, 512);
  s[13] = 1;
  put16(s, 14, 1);
  s[16] = 2;
  put16(s, 17, 512);  // 32 root sectors
  s[21] = 0xF8;
  // Two bytes per entry, plus two entries because cluster numbers start at 2. The added sector
  // covers the division's remainder: 5000 clusters need 10004 bytes, 10004 / 512 gives 19, so each
  // FAT gets 20 sectors. An exact division leaves one spare sector, never one too few.
  const uint32_t spf = (clusters + 2) * 2 / 512 + 1;
  put16(s, 22, static_cast<uint16_t>(spf));
  const uint32_t total = 1 + 2 * spf + 32 + clusters;
  // The sector count at byte 19 has 16 bits; a larger total goes to byte 32 and leaves byte 19
  // zero. With 65524 clusters the total is 1 + 512 + 32 + 65524 = 66069, so the upper typing cases
  // take this branch.
  if (total < 0x10000) {
    put16(s, 19, static_cast<uint16_t>(total));
  } else {
    put32(s, 32, total);
  }
  // 0x29 is the extended boot signature, which says that the serial and label after it are
  // present. FAT32 has the same group of fields at byte 66.
  s[38] = 0x29;
  put32(s, 39, 0x00001234);
  std::memcpy(s.data() + 43, "DATA       ", 11);
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

// The root entry count (byte 17) and the 16-bit FAT size (byte 22) stay zero and the FAT size goes
// to byte 36, which is what makes this a FAT32 layout. The result is 512 bytes long even when bps
// is 4096, so the signature stays at 510.
std::vector<uint8_t> fat32_sector(uint32_t clusters, uint16_t bps = 512) {
  std::vector<uint8_t> s(512, 0);
  s[0] = 0xEB;
  put16(s, 11, bps);
  s[13] = 1;
  put16(s, 14, 32);
  s[16] = 2;
  s[21] = 0xF8;
  const uint32_t spf = (clusters + 2) * 4 / bps + 1;
  put32(s, 36, spf);
  put32(s, 32, 32 + 2 * spf + clusters);
  put32(s, 44, 2);
  s[66] = 0x29;
  put32(s, 67, 0xDEADBEEF);
  std::memcpy(s.data() + 71, "NO NAME    ", 11);
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

// The counts sit on both sides of the FAT12/FAT16 limit (4084 and 4085) and of the FAT16 upper
// limit (65524 and 65525). A FAT16 layout with 65525 clusters is refused, not taken as FAT32.
TEST(FatBpb, TypeFollowsTheClusterCount) {
  struct Case {
    uint32_t clusters;
    std::optional<FatType> type;
  };
  for (const Case& c : {Case{4084, FatType::Fat12}, Case{4085, FatType::Fat16}, Case{65524, FatType::Fat16},
                        Case{65525, std::nullopt}}) {
    SCOPED_TRACE(c.clusters);
    auto l = parse_fat_bpb(fat16_sector(c.clusters));
    ASSERT_EQ(l.has_value(), c.type.has_value());
    if (l) {
      EXPECT_EQ(l->fat_type, *c.type);
      EXPECT_EQ(l->cluster_count, c.clusters);
    }
  }
  auto small32 = parse_fat_bpb(fat32_sector(1000));
  ASSERT_TRUE(small32);
  EXPECT_EQ(small32->fat_type, FatType::Fat32) << "the FAT32 layout decides, not the count";
  EXPECT_EQ(small32->volume_label, std::nullopt) << "NO NAME is no label";
}

// Each case overwrites bytes of a sector that is otherwise accepted, and the error message must
// name the offset of the damaged field. Multi-byte values are little-endian: {0x00, 0x20} at byte
// 11 is 0x2000, or 8192.
TEST(FatBpb, RefusedFields) {
  struct Case {
    const char* what;
    size_t at;
    std::vector<uint8_t> bytes;
    const char* reason;  // names the field's byte
  };
  for (const Case& c : {Case{"jump 00", 0, {0x00}, "(byte 0)"},
                        Case{"256 bytes per sector", 11, {0x00, 0x01}, "(byte 11)"},
                        Case{"8192 bytes per sector", 11, {0x00, 0x20}, "(byte 11)"},
                        Case{"3 sectors per cluster", 13, {3}, "(byte 13)"},
                        Case{"0 sectors per cluster", 13, {0}, "(byte 13)"},
                        Case{"255 sectors per cluster", 13, {255}, "(byte 13)"}, Case{"5 FATs", 16, {5}, "(byte 16)"},
                        Case{"media F5", 21, {0xF5}, "(byte 21)"}, Case{"no signature", 510, {0}, "(byte 510)"}}) {
    SCOPED_TRACE(c.what);
    auto s = fat16_sector(5000);
    std::copy(c.bytes.begin(), c.bytes.end(), s.begin() + static_cast<std::ptrdiff_t>(c.at));
    const auto layout = parse_fat_bpb(s);
    ASSERT_FALSE(layout);
    EXPECT_EQ(layout.error().kind, ErrorKind::InvalidData);
    EXPECT_NE(layout.error().message.find(c.reason), std::string::npos) << layout.error().message;
  }
  auto e9 = fat16_sector(5000);
  // Both x86 jump opcodes are accepted: EB, the short one the helpers write, and E9, the near one.
  e9[0] = 0xE9;
  EXPECT_TRUE(parse_fat_bpb(e9));
  auto root = fat32_sector(1000);
  // A FAT32 cluster number has 28 bits, so the top four are masked off and 0xF0000002 means root
  // cluster 2.
  put32(root, 44, 0xF0000002);
  ASSERT_TRUE(parse_fat_bpb(root));
  EXPECT_EQ(parse_fat_bpb(root)->root_cluster, 2u);
}

TEST(FatBpb, LabelRule) {
  // The span is fixed at 11 bytes, so a literal must be padded to at least 11 characters or the
  // call reads past its end.
  auto label = [](std::string_view s) { return fat_volume_label(std::span(reinterpret_cast<const uint8_t*>(s.data()), 11)); };
  EXPECT_EQ(label("NO NAME    "), std::nullopt);
  EXPECT_EQ(label("DATA       "), std::optional<std::string>("DATA"));
  // Trailing padding is trimmed but leading spaces belong to the label.
  EXPECT_EQ(label("  A        "), std::optional<std::string>("  A"));
  EXPECT_EQ(label("A\xB0         "), std::optional<std::string>("A_"));
}

TEST(FatBpb, ProbeAndBackupBootSector) {
  // A FAT32 volume for 4096-byte sectors whose main boot sector is zeroed: the copy at
  // sector 6 (byte 6 x 4096) is found after the 512, 1024 and 2048 positions.
  const uint32_t clusters = 2000;
  auto boot = fat32_sector(clusters, 4096);
  // The helper gives each FAT two sectors here (2002 * 4 / 4096 + 1), and the image allows three.
  // The source is therefore two sectors longer than the volume's 2036.
  std::vector<uint8_t> image(size_t{4096} * (32 + 2 * 3 + clusters), 0);
  std::copy(boot.begin(), boot.end(), image.begin() + 6 * 4096);
  MemorySource src(image);
  auto read = read_fat_boot_sector(src, 0);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->warnings, std::vector<std::string>{"used_backup_boot_sector"});
  const auto probe = probe_fat(src, 0);
  ASSERT_TRUE(probe.is_found());
  EXPECT_EQ(probe.volume().serial, std::optional<std::string>("DEAD-BEEF"));
  // The size must come from the boot sector's 2036 sectors, 8,339,456 bytes, and not from the
  // slightly longer source.
  EXPECT_EQ(probe.volume().total_bytes, uint64_t{read->layout.total_sectors} * 4096);

  // FAT16 has no backup: a damaged main boot sector is not found.
  auto f16 = fat16_sector(5000);
  // 40 sectors per FAT is more than the 20 the boot sector states, so the image is large enough
  // for the volume and its size cannot be what causes the refusal.
  std::vector<uint8_t> img16(size_t{512} * (1 + 2 * 40 + 32 + 5000), 0);
  std::copy(f16.begin(), f16.end(), img16.begin() + 6 * 512);
  EXPECT_FALSE(probe_fat(MemorySource(img16), 0).is_found());
  // A valid boot sector whose data region lies beyond the end of the source is refused.
  std::vector<uint8_t> tiny(f16.begin(), f16.end());
  // The source ends at byte 512, while the data region starts after 1 + 2 * 20 + 32 = 73 sectors,
  // at byte 37376.
  EXPECT_FALSE(probe_fat(MemorySource(tiny), 0).is_found());
}

TEST(FatTable, EntriesOfEachTypeAndTheSecondCopy) {
  // The three blocks share this layout and set only the FAT type and size. With 100 clusters the
  // valid numbers are 2 to 101, so a link to 102 is the first invalid one.
  FatLayout l;
  l.cluster_count = 100;
  l.cluster_size = 4096;
  l.data_offset = 0;
  {  // FAT12: clusters 2 and 3 in bytes 3..5 as 03 40 00
    l.fat_type = FatType::Fat12;
    l.fat_bytes = 512;
    std::vector<uint8_t> fat(512, 0);
    // Two 12-bit entries share three bytes. Cluster 2 takes byte 3 and the low half of byte 4,
    // giving 0x003; cluster 3 takes the high half of byte 4 and byte 5, giving 0x004.
    fat[3] = 0x03;
    fat[4] = 0x40;
    fat[5] = 0x00;
    MemorySource src(fat);
    FatReader reader(src, 32);
    FatTable t({0}, l);
    EXPECT_EQ(t.entry(reader, 2).next, 3u);
    EXPECT_EQ(t.entry(reader, 3).next, 4u);
  }
  {  // FAT16 classes; the first copy unreadable, the second used
    l.fat_type = FatType::Fat16;
    l.fat_bytes = 512;
    std::vector<uint8_t> fat(1024, 0);
    // Writes to the second copy, at byte 512. The first copy stays zero, so a value read from
    // there would show up as Free.
    auto set = [&](uint32_t c, uint16_t v) {
      fat[512 + 2 * c] = static_cast<uint8_t>(v);
      fat[512 + 2 * c + 1] = static_cast<uint8_t>(v >> 8);
    };
    set(2, 0xFFF7);
    set(3, 0xFFF8);
    set(4, 0xFFFF);
    set(5, 0x0001);
    set(6, 102);  // cluster_count + 2
    set(7, 9);
    vl::test::FaultySource src(fat);
    src.add_bad_range(0, 512);
    FatReader reader(src, 32);
    FatTable t({0, 512}, l);
    EXPECT_EQ(t.entry(reader, 2).cls, FatEntryClass::Bad);
    EXPECT_EQ(t.entry(reader, 3).cls, FatEntryClass::EndOfChain);
    EXPECT_EQ(t.entry(reader, 4).cls, FatEntryClass::EndOfChain);
    EXPECT_EQ(t.entry(reader, 5).cls, FatEntryClass::Invalid);
    EXPECT_EQ(t.entry(reader, 6).cls, FatEntryClass::Invalid);
    EXPECT_EQ(t.entry(reader, 7).next, 9u);
    EXPECT_EQ(t.entry(reader, 8).cls, FatEntryClass::Free);
    // Seven lookups cost a single read error: the failure is not counted again for every entry
    // that falls in the same page.
    EXPECT_EQ(reader.counts.read_errors, 1u) << "one failed page read of the first copy";
  }
  {  // FAT32 ignores the top four bits
    l.fat_type = FatType::Fat32;
    l.fat_bytes = 512;
    std::vector<uint8_t> fat(512, 0);
    // Without the mask this link would lie far beyond cluster 101 and be classed as Invalid.
    put32(fat, 4 * 2, 0xF0000005);
    MemorySource src(fat);
    FatReader reader(src, 32);
    FatTable t({0}, l);
    EXPECT_EQ(t.entry(reader, 2).cls, FatEntryClass::Next);
    EXPECT_EQ(t.entry(reader, 2).next, 5u);
  }
}

TEST(FatTable, ExtentsOfRuns) {
  FatLayout l;
  l.cluster_count = 100;
  l.cluster_size = 4096;
  l.data_offset = 8192;
  // Clusters 2 to 4 and cluster 5 touch on disk, so the two runs become one extent of 16384 bytes,
  // cut to the file's 14000.
  const auto ext = build_fat_extents(l, 0, {{2, 3}, {5, 1}}, 14000);
  ASSERT_EQ(ext.size(), 1u);
  EXPECT_EQ(ext[0], (Extent{8192, 14000, false}));
  // Data clusters start at 2, so a run from cluster 0 has no place on disk and yields nothing.
  EXPECT_TRUE(build_fat_extents(l, 0, {{0, 3}}, 100).empty());
}

// Candidates of a hand-made FAT16 volume (5,000 clusters of 512 bytes): live chains, an
// invalid start cluster, and deleted files planned as free, reallocated, cut at the end of
// the volume, or sharing a first cluster.
TEST(FatCandidates, RatingOfHandMadeEntries) {
  struct FileCase {
    // The 11 bytes as stored on disk, without the dot. 0xE5 in the first byte marks a deleted
    // entry, and the path shows "_" in its place. The letter after \xE5 must not be a hex digit,
    // or the compiler would read it as part of the escape.
    const char* name11;
    const char* path;
    uint16_t first;
    uint32_t size;
    std::vector<std::pair<uint16_t, uint16_t>> chain;  // FAT: cluster -> next
    bool deleted;
    Confidence confidence;
    std::vector<std::string> reasons, warnings;
    std::vector<std::pair<uint32_t, uint64_t>> extents;  // (cluster, length)
  };
  // The cases share one volume and depend on each other: _TAKEN conflicts because EXACT's chain
  // holds cluster 10, and the two _WIN files overlap at cluster 200. _PAST starts at 5001, the
  // last cluster, so one of its two clusters fits and its extent stops at 512 bytes.
  const std::vector<FileCase> cases = {
      {"EXACT   BIN", "/EXACT.BIN", 10, 1024, {{10, 11}, {11, 0xFFFF}}, false, Confidence::High,
       {"fat_chain_followed"}, {}, {{10, 1024}}},
      {"SHORT   BIN", "/SHORT.BIN", 20, 1536, {{20, 0xFFFF}}, false, Confidence::Low, {},
       {"chain_shorter_than_size"}, {{20, 512}}},
      {"NOCLUS  BIN", "/NOCLUS.BIN", 0, 100, {}, false, Confidence::Unknown, {}, {"start_cluster_invalid"}, {}},
      {"\xE5REE    BIN", "/_REE.BIN", 100, 1024, {}, true, Confidence::Medium,
       {"contiguous_assumed", "clusters_free_contiguous_assumed"}, {}, {{100, 1024}}},
      {"\xE5TAKEN  BIN", "/_TAKEN.BIN", 10, 512, {}, true, Confidence::Low, {"contiguous_assumed"},
       {"fat.contiguous_conflict", "clusters_reallocated"}, {{10, 512}}},
      {"\xE5PAST   BIN", "/_PAST.BIN", 5001, 1024, {}, true, Confidence::Low,
       {"contiguous_assumed", "clusters_free_contiguous_assumed"}, {"extends_past_volume"}, {{5001, 512}}},
      {"\xE5WIN1   BIN", "/_WIN1.BIN", 200, 512, {}, true, Confidence::Low,
       {"contiguous_assumed", "clusters_free_contiguous_assumed"},
       {"fat.deleted_plan_overlap", "fat.shared_start_cluster"}, {{200, 512}}},
      {"\xE5WIN2   BIN", "/_WIN2.BIN", 200, 512, {}, true, Confidence::Low,
       {"contiguous_assumed", "clusters_free_contiguous_assumed"},
       {"fat.deleted_plan_overlap", "fat.shared_start_cluster"}, {{200, 512}}},
  };
  auto boot = fat16_sector(5000);
  const auto layout = parse_fat_bpb(boot);
  ASSERT_TRUE(layout);
  ASSERT_EQ(layout->fat_type, FatType::Fat16);
  std::vector<uint8_t> img(layout->data_offset + uint64_t{5000} * 512, 0);
  std::copy(boot.begin(), boot.end(), img.begin());
  // Entries 0 and 1 belong to no cluster. The low byte of entry 0 repeats the boot sector's media
  // byte, 0xF8; a difference would bring a mismatch warning and lower the confidence the cases
  // expect.
  put16(img, static_cast<size_t>(layout->fat_offset), 0xFFF8);
  put16(img, static_cast<size_t>(layout->fat_offset) + 2, 0xFFFF);
  size_t slot = static_cast<size_t>(layout->root_dir_offset);
  for (const FileCase& f : cases) {
    for (const auto& [c, next] : f.chain) put16(img, static_cast<size_t>(layout->fat_offset) + 2u * c, next);
    std::memcpy(img.data() + slot, f.name11, 11);
    // 0x20 is the archive attribute of an ordinary file. The start cluster follows at byte 26 and
    // the size at byte 28 of the 32-byte entry.
    img[slot + 11] = 0x20;
    put16(img, slot + 26, f.first);
    put32(img, slot + 28, f.size);
    slot += 32;
  }

  MemorySource src(img);
  ScanOptions opt;
  // Needed for the first three cases; by default a scan reports deleted files alone.
  opt.include_live = true;
  std::vector<RecoveryCandidate> found;
  NullProgressSink progress;
  const auto summary = FatDriver().scan(src, VolumeRange{0, std::nullopt}, opt, progress, CancelFlag(),
                                        [&](RecoveryCandidate c) { found.push_back(std::move(c)); });
  ASSERT_TRUE(summary) << summary.error().message;
  // Since the paths are distinct, equal counts together with the lookups below rule out stray
  // candidates.
  ASSERT_EQ(found.size(), cases.size());
  for (const FileCase& f : cases) {
    SCOPED_TRACE(f.path);
    auto it = std::find_if(found.begin(), found.end(), [&](const RecoveryCandidate& c) {
      return c.original_path == std::optional<std::string>(f.path);
    });
    ASSERT_NE(it, found.end());
    EXPECT_EQ(it->is_deleted, f.deleted);
    EXPECT_EQ(it->confidence, f.confidence);
    EXPECT_EQ(it->confidence_reasons, f.reasons);
    EXPECT_EQ(it->warnings, f.warnings);
    std::vector<Extent> want;
    // Cluster numbers start at 2, so cluster 10 lies at 37376 + 8 * 512 = 41472.
    for (const auto& [c, len] : f.extents) want.push_back(Extent{layout->data_offset + (c - 2) * 512ull, len, false});
    EXPECT_EQ(it->source_extents, want);
    EXPECT_EQ(it->preview_available, !want.empty());
  }
}

}  // namespace
}  // namespace vl::fs::fat
