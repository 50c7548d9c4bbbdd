/*
 * Checks read_disk_partitions in two ways: tables made by partitioning tools are compared with
 * what sfdisk and mmls report, and byte vectors built here cover damaged or unusual tables. The
 * tool-based tests skip when their images are missing, and those that compare with mmls also skip
 * without it. For a hand-made GPT, gpt_disk lays out the header, gpt_entry fills slots and
 * seal_gpt stores the header CRC, so sealing has to follow the last header change. The helper
 * functions for the protective entry and the HFS wrapper size are tested directly at the end.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "storage/image_file.h"
#include "storage/partition/field_helpers.h"
#include "storage/partition/partition_table.h"
#include "storage/partition_fixture.h"
#include "support/memory_source.h"

namespace vl::storage {
namespace {

using vl::test::MemorySource;

// A table that cannot be read fails the test but comes back as an empty list, so callers assert
// the size before they index into it.
std::vector<PartitionEntry> partitions_of(const std::filesystem::path& image) {
  auto src = open_component_file(image.string());
  EXPECT_TRUE(src.has_value());
  auto parts = read_disk_partitions(**src);
  EXPECT_TRUE(parts.has_value());
  return parts ? *parts : std::vector<PartitionEntry>{};
}

// Allocated rows of mmls as (start, length) in its units.
std::set<std::pair<uint64_t, uint64_t>> mmls_rows(const std::string& args) {
  std::set<std::pair<uint64_t, uint64_t>> rows;
  std::istringstream in(vl::test::command_output("mmls " + args + " 2>/dev/null"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string idx, slot;
    uint64_t start, end, len;
    // Headings and blank lines do not parse as two words and three numbers, which is what filters
    // them out.
    if (!(f >> idx >> slot >> start >> end >> len)) continue;
    // Meta rows are tables and extended containers, and dashes mark unallocated space; neither is
    // a partition.
    if (slot == "Meta" || slot.starts_with("---")) continue;
    rows.insert({start, len});
  }
  return rows;
}

class PartitionImages : public ::testing::TestWithParam<const char*> {};

// Every table made by sfdisk/sgdisk reads as sfdisk --json and mmls read it.
TEST_P(PartitionImages, MatchesSfdiskAndMmls) {
  const auto dir = vl::test::partition_images();
  if (dir.empty() || !vl::test::have_tool("mmls")) GTEST_SKIP() << "sfdisk, sgdisk, mkfs tools or mmls missing";
  const auto image = dir / GetParam();
  const auto ours = partitions_of(image);
  const auto doc = nlohmann::json::parse(vl::test::command_output("sfdisk --json '" + image.string() + "'"));
  const auto& table = doc.at("partitiontable");
  const bool gpt = table.at("label") == "gpt";
  const uint64_t unit = table.value("sectorsize", uint64_t{512});

  std::vector<nlohmann::json> expected;
  for (const auto& p : table.at("partitions")) {
    const std::string type = p.at("type");
    if (!gpt && (type == "5" || type == "f" || type == "85")) continue;  // extended containers
    expected.push_back(p);
  }
  ASSERT_EQ(ours.size(), expected.size());
  // Entries are matched by offset, not position: sfdisk lists logical partitions after the
  // primaries, while the reader puts them where their container's slot stands.
  std::map<uint64_t, const PartitionEntry*> by_offset;
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i].index, i);
    by_offset[ours[i].offset] = &ours[i];
  }
  for (const auto& p : expected) {
    const uint64_t offset = p.at("start").get<uint64_t>() * unit;
    // This must come before the lookup, since operator[] would insert a null pointer for an
    // unknown offset and the next line would dereference it.
    ASSERT_TRUE(by_offset.contains(offset)) << offset;
    const PartitionEntry& e = *by_offset[offset];
    EXPECT_EQ(e.length, p.at("size").get<uint64_t>() * unit);
    if (gpt) {
      EXPECT_EQ(e.scheme, "GPT");
      EXPECT_EQ(e.type_id, p.at("type").get<std::string>());
      EXPECT_EQ(e.name, p.contains("name") ? std::optional<std::string>(p.at("name")) : std::nullopt);
      EXPECT_FALSE(e.bootable);
    } else {
      // sfdisk prints MBR types as bare hex, so "c" parses to 12 and is formatted as "0x0C" to
      // match type_id.
      unsigned type = static_cast<unsigned>(std::stoul(p.at("type").get<std::string>(), nullptr, 16));
      char text[8];
      std::snprintf(text, sizeof text, "0x%02X", type);
      EXPECT_EQ(e.type_id, text);
      EXPECT_EQ(e.bootable, p.value("bootable", false));
      EXPECT_FALSE(e.name.has_value());
    }
  }
  std::set<std::pair<uint64_t, uint64_t>> ours_rows;
  // mmls counts in 512-byte units here; the 4 KiB table has its own test, which passes -b 4096.
  for (const auto& e : ours) ours_rows.insert({e.offset / 512, e.length / 512});
  std::string quoted = "'";
  quoted += image.string();
  quoted += "'";
  EXPECT_EQ(ours_rows, mmls_rows(quoted));
}

INSTANTIATE_TEST_SUITE_P(Tools, PartitionImages,
                         ::testing::Values("mbr.img", "gpt.img", "gpt256.img", "gpt_badprimary.img"),
                         [](const auto& case_info) {
                           std::string n = case_info.param;
                           // gtest accepts only letters, digits and underscores in these names, so
                           // the extension is cut: "gpt_badprimary.img" gives "gpt_badprimary".
                           return n.substr(0, n.find('.'));
                         });

TEST(PartitionTable, MbrLogicalPartitionsStandInSlotOrder) {
  const auto dir = vl::test::partition_images();
  if (dir.empty()) GTEST_SKIP() << "sfdisk, sgdisk or mkfs tools missing";
  const auto parts = partitions_of(dir / "mbr.img");
  ASSERT_EQ(parts.size(), 4u);
  const char* schemes[] = {"MBR", "MBR-logical", "MBR-logical", "MBR"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(parts[i].scheme, schemes[i]) << i;
  EXPECT_TRUE(parts[0].bootable);
  EXPECT_EQ(parts[3].type_id, "0x0C");
}

// A GPT for 4 KiB sectors on an image file that reports 512-byte sectors.
TEST(PartitionTable, GptWithFourKibSectorsOnImage) {
  const auto dir = vl::test::partition_images();
  if (dir.empty() || !vl::test::have_tool("mmls")) GTEST_SKIP() << "fdisk or mmls missing";
  const auto parts = partitions_of(dir / "gpt4k.img");
  ASSERT_EQ(parts.size(), 2u);
  std::set<std::pair<uint64_t, uint64_t>> ours;
  for (const auto& e : parts) {
    EXPECT_EQ(e.scheme, "GPT");
    ours.insert({e.offset / 4096, e.length / 4096});
  }
  EXPECT_EQ(ours, mmls_rows("-b 4096 '" + (dir / "gpt4k.img").string() + "'"));
  EXPECT_EQ(parts[0].type_id, "0FC63DAF-8483-4772-8E79-3D69D8477DE4");
  EXPECT_EQ(parts[1].type_id, "EBD0A0A2-B9E5-4433-87C0-68B6B7C7E599");
}

// ---- hand-made tables for the cases the tools do not make ----

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  // Low byte first, as MBR and GPT store numbers: 0x12345678 becomes 78 56 34 12.
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  put32(b, at, static_cast<uint32_t>(v));
  put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}
// sector_at is a byte offset, while first and count are in sectors. Slot 1 of sector 0 starts at
// 446 + 16 = 462. Other slots are left alone, so repeated calls build up one table; the CHS fields
// stay zero.
void mbr_entry(std::vector<uint8_t>& b, size_t sector_at, int slot, uint8_t type, uint32_t first, uint32_t count,
               uint8_t status = 0) {
  const size_t e = sector_at + 446 + 16 * static_cast<size_t>(slot);
  b[e] = status;
  b[e + 4] = type;
  put32(b, e + 8, first);
  put32(b, e + 12, count);
  b[sector_at + 510] = 0x55;
  b[sector_at + 511] = 0xAA;
}

// Protective MBR and a GPT header at LBA 1 with its entry array at LBA 2.
std::vector<uint8_t> gpt_disk(uint32_t entry_count, size_t disk_bytes = 4 << 20) {
  std::vector<uint8_t> b(disk_bytes);
  mbr_entry(b, 0, 0, 0xEE, 1, 0xFFFFFFFF);
  std::memcpy(&b[512], "EFI PART", 8);
  put32(b, 512 + 12, 92);
  // Bytes 72, 80 and 84 of the header hold the array's LBA, the entry count and the entry size.
  // The CRC of the array is left zero.
  put64(b, 512 + 72, 2);
  put32(b, 512 + 80, entry_count);
  put32(b, 512 + 84, 128);
  return b;
}
void seal_gpt(std::vector<uint8_t>& b) {
  // The CRC field lies inside the 92 bytes being summed and must be zero during the calculation,
  // also when a header is sealed again.
  put32(b, 512 + 16, 0);
  put32(b, 512 + 16, static_cast<uint32_t>(::crc32(0L, &b[512], 92)));
}
// The offsets assume gpt_disk's layout: array at LBA 2 (byte 1024), 128 bytes per entry. last is
// inclusive. A name longer than 36 units would run into the next entry.
void gpt_entry(std::vector<uint8_t>& b, size_t i, uint64_t first, uint64_t last, std::u16string name = {}) {
  const size_t e = 1024 + 128 * i;
  // One nonzero byte in the type GUID marks the slot as used. The GUID's first field is
  // little-endian, so it prints as 000000AF.
  b[e] = 0xAF;
  put64(b, e + 32, first);
  put64(b, e + 40, last);
  for (size_t u = 0; u < name.size(); ++u) {
    b[e + 56 + 2 * u] = static_cast<uint8_t>(name[u]);
    b[e + 57 + 2 * u] = static_cast<uint8_t>(name[u] >> 8);
  }
}

TEST(PartitionTable, GptEdgeCases) {
  auto b = gpt_disk(5000);
  gpt_entry(b, 0, 2048, 4095, u"a");
  gpt_entry(b, 7, 4096, 6143, std::u16string(36, u'x'));  // fills all 36 units
  gpt_entry(b, 9, 7000, 6000);                             // last below first: dropped
  gpt_entry(b, 1023, 6144, 1 << 30);                       // runs past the end: cut
  // Its range fits the 8,192-sector disk exactly, so only the slot number can exclude it.
  gpt_entry(b, 1024, 7168, 8191);                          // beyond the first 1,024 entries
  seal_gpt(b);
  MemorySource src(b);
  auto parts = read_disk_partitions(src).value();
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "a");
  // index counts the entries kept, not the slots: slot 7 becomes 1.
  EXPECT_EQ(parts[1].index, 1u);
  EXPECT_EQ(parts[1].name, std::string(36, 'x'));
  EXPECT_EQ(parts[2].offset, 6144u * 512);
  // 4,194,304 - 3,145,728 leaves 1,048,576 bytes up to the end of the disk.
  EXPECT_EQ(parts[2].length, b.size() - 6144u * 512);
  EXPECT_EQ(parts[0].type_id.substr(0, 8), "000000AF");

  // A wrong header CRC and no backup header: the protective MBR entry itself.
  put32(b, 512 + 16, 1);
  MemorySource broken(b);
  parts = read_disk_partitions(broken).value();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].scheme, "MBR");
  EXPECT_EQ(parts[0].type_id, "0xEE");
  EXPECT_EQ(parts[0].offset, 512u);
}

// A header whose entry array cannot lie within the disk (1,024 entries of 4 KiB on a
// 64 KiB disk, or an array start that overflows) costs no read of the array.
TEST(PartitionTable, GptArrayPastTheDiskIsNotRead) {
  // With LBA 2 the array's size, 1,024 * 4,096 = 4 MiB, is what fails to fit. With 2^55 the byte
  // offset is 2^64, which wraps to 0 in 64 bits and would look like a valid start.
  for (const uint64_t entries_lba : {uint64_t{2}, uint64_t{1} << 55}) {
    SCOPED_TRACE(entries_lba);
    auto b = gpt_disk(1024, 64 << 10);
    put32(b, 512 + 84, 4096);
    put64(b, 512 + 72, entries_lba);
    seal_gpt(b);
    MemorySource disk(b);
    std::atomic<uint64_t> asked{0};
    test::ByteCounter counted(disk, asked);
    auto parts = read_disk_partitions(counted);
    ASSERT_TRUE(parts.has_value());
    // The limit leaves room for reading the MBR and headers, yet is far below the 64 KiB disk.
    EXPECT_LT(asked.load(), 8u * 1024);
  }
}

TEST(PartitionTable, NoMapForVolumesAndShortOrUnsignedSources) {
  // One byte short of two 512-byte sectors.
  EXPECT_TRUE(read_disk_partitions(MemorySource(std::vector<uint8_t>(1023))).value().empty());
  std::vector<uint8_t> b(1 << 20);
  mbr_entry(b, 0, 0, 0x07, 100, 100);
  b[511] = 0;
  EXPECT_TRUE(read_disk_partitions(MemorySource(b)).value().empty());
  b[511] = 0xAA;
  EXPECT_EQ(read_disk_partitions(MemorySource(b)).value().size(), 1u);
  // The signature and the entry are still valid; the NTFS name at byte 3 alone marks sector 0 as a
  // volume's boot sector.
  std::memcpy(&b[3], "NTFS    ", 8);
  EXPECT_TRUE(read_disk_partitions(MemorySource(b)).value().empty());
}

TEST(PartitionTable, ExtendedChainLoopAndUnreadableSector0) {
  std::vector<uint8_t> b(8 << 20);
  // Links count from the container's start, data from the table sector that holds the entry. The
  // first link leads to 100 + 200 = 300, so the partitions start at 110 and 310. The second link
  // gives 300 again, and the walk has to end there.
  mbr_entry(b, 0, 0, 0x05, 100, 10000);
  mbr_entry(b, 100 * 512, 0, 0x83, 10, 50);
  mbr_entry(b, 100 * 512, 1, 0x05, 200, 100);
  mbr_entry(b, 300 * 512, 0, 0x07, 10, 50);
  mbr_entry(b, 300 * 512, 1, 0x05, 200, 100);  // links to itself
  auto parts = read_disk_partitions(MemorySource(b)).value();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].offset, 110u * 512);
  EXPECT_EQ(parts[1].offset, 310u * 512);
  EXPECT_EQ(parts[1].scheme, "MBR-logical");

  vl::test::FaultySource bad(b);
  bad.add_bad_range(0, 512);
  // An unreadable sector 0 is an error, unlike the empty list for a disk without a map.
  EXPECT_FALSE(read_disk_partitions(bad).has_value());
}

TEST(PartitionHelpers, ProtectiveEntryAndWrapperSize) {
  std::vector<uint8_t> mbr(512);
  // 450 is the type byte of slot 0, so this sets slot 1: the protective entry need not come first.
  mbr[450 + 16] = 0xEE;
  EXPECT_TRUE(has_protective_gpt_entry(mbr));
  mbr[450 + 16] = 0xEF;
  EXPECT_FALSE(has_protective_gpt_entry(mbr));
  EXPECT_FALSE(has_protective_gpt_entry(std::span(mbr).first(100)));
  // 16 * 512 + 1000 * 4096 = 8,192 + 4,096,000.
  EXPECT_EQ(hfs_wrapper_volume_size(16, 1000, 4096), 4'104'192u);
  // The largest inputs need 64-bit arithmetic; a 32-bit product would wrap.
  EXPECT_EQ(hfs_wrapper_volume_size(0xFFFF, 0xFFFF, 0xFFFFFFFF), 0xFFFFull * 0xFFFFFFFFull + 0xFFFFull * 512);
}

}  // namespace
}  // namespace vl::storage
