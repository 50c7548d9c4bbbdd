/*
 * Builds RAID member images in memory with write_md_superblock, decodes them with
 * read_mdadm_superblock and checks the decoded fields. One test hands the same bytes to the mdadm
 * tool and compares its report with ours, so writer and decoder cannot share a mistake unnoticed.
 * The others use fixed expectations for superblock positions and for fields edited by hand after
 * the checksum was written.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "storage/partition_fixture.h"
#include "storage/raid/md_superblock.h"
#include "storage/raid_md_writer.h"
#include "support/memory_source.h"

namespace vl::storage {
namespace {

using vl::test::MdHeader;
using vl::test::MemorySource;

std::optional<MdSuperblock> decode(const std::vector<uint8_t>& member) {
  return read_mdadm_superblock(MemorySource(member));
}

// The default 4 MiB leaves room for the writer's 2,048-sector data offset: 8,192 - 2,048 = 6,144
// sectors. A version 1.1 or 1.2 member under 1 MiB would make that unsigned subtraction wrap.
std::vector<uint8_t> member_with(const MdHeader& md_header, size_t size = 4 << 20) {
  std::vector<uint8_t> m(size);
  vl::test::write_md_superblock(m, md_header);
  return m;
}

// "Key : value" lines of mdadm --examine.
std::map<std::string, std::string> examine(const std::vector<uint8_t>& member) {
  const auto path = std::filesystem::temp_directory_path() / ("vl_md_" + std::to_string(::getpid()) + ".img");
  // The temporary stream closes at the end of this statement, so the bytes are on file before
  // mdadm opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(member.data()),
                                              static_cast<std::streamsize>(member.size()));
  std::istringstream in(vl::test::command_output("mdadm --examine '" + path.string() + "' 2>&1"));
  std::filesystem::remove(path);
  std::map<std::string, std::string> fields;
  std::string line;
  while (std::getline(in, line)) {
    // Splitting at the first colon with a space on both sides keeps the colons inside values such
    // as a UUID or "host:vl".
    const auto colon = line.find(" : ");
    if (colon != std::string::npos) {
      auto key = line.substr(0, colon);
      key.erase(0, key.find_first_not_of(' '));
      fields[key] = line.substr(colon + 3);
    } else if (line.starts_with("this ")) {
      // Version 0.90 reports this member's role as a table row, not as a "Key : value" line; the
      // fourth column is the raid disk.
      std::istringstream row(line.substr(5));
      std::string number, major, minor, raid_disk;
      row >> number >> major >> minor >> raid_disk;
      fields["this raid disk"] = raid_disk;
    }
  }
  return fields;
}

std::string without_colons(std::string s) {
  std::erase(s, ':');
  return s;
}

// mdadm --examine of superblocks in every version agrees with our decoding, field by field.
TEST(MdSuperblock, AgreesWithMdadmExamine) {
  if (!vl::test::have_tool("mdadm")) GTEST_SKIP() << "mdadm missing";
  const char* layouts[] = {"left-asymmetric", "right-asymmetric", "left-symmetric", "right-symmetric"};
  // Runs from 0 to 7 and varies all fields together. At 5 (version 1.0, corrupt) it gives level 6,
  // layout 1, 128 KiB chunks, 6 disks, role 5 and 1,035 events.
  int variant = 0;
  for (const char* version : {"1.2", "1.1", "1.0", "0.90"}) {
    for (bool corrupt : {false, true}) {
      MdHeader md_header;
      md_header.version = version;
      md_header.level = variant % 2 ? 6 : 5;
      md_header.layout = static_cast<uint32_t>(variant % 4);
      md_header.chunk_kib = 32u << (variant % 3);
      md_header.raid_disks = static_cast<uint32_t>(4 + variant % 3);
      md_header.role = static_cast<uint32_t>(variant) % md_header.raid_disks;
      md_header.events = 1000 + static_cast<uint64_t>(variant) * 7;
      md_header.corrupt_checksum = corrupt;
      ++variant;
      const auto member = member_with(md_header);
      const auto sb = decode(member);
      ASSERT_TRUE(sb.has_value()) << version;
      auto ex = examine(member);
      const std::string what = std::string(version) + (corrupt ? " corrupt" : "");
      EXPECT_TRUE(ex["Version"].starts_with(sb->version)) << what;
      // Version 0.90 calls the field "UUID", version 1 "Array UUID". mdadm groups the digits with
      // colons, arrayUuid does not.
      EXPECT_EQ(without_colons(ex.contains("Array UUID") ? ex["Array UUID"] : ex["UUID"]), sb->arrayUuid) << what;
      EXPECT_EQ(ex["Raid Level"], "raid" + std::to_string(sb->rawLevel)) << what;
      EXPECT_EQ(ex["Raid Devices"], std::to_string(sb->raidDisks)) << what;
      EXPECT_EQ(ex["Events"], std::to_string(sb->events)) << what;
      EXPECT_EQ(ex["Layout"], layouts[sb->rawLayout]) << what;
      EXPECT_EQ(ex["Chunk Size"], std::to_string(sb->chunkBytes / 1024) + "K") << what;
      if (sb->version == "0.90") {
        EXPECT_EQ(ex["this raid disk"], std::to_string(sb->role.value())) << what;
        // Holds for the corrupt round too: a wrong 0.90 checksum brings no warning.
        EXPECT_TRUE(sb->warnings.empty());
      } else {
        EXPECT_EQ(ex["Name"], sb->name) << what;
        EXPECT_EQ(ex["Device Role"], "Active device " + std::to_string(sb->role.value())) << what;
        // stoull stops at the blank before "sectors": 2,048 becomes 1,048,576 bytes. Where the
        // line is absent, the offset counts as 0, which is what the writer stores for version 1.0.
        const uint64_t data_offset = ex.contains("Data Offset") ? std::stoull(ex["Data Offset"]) * 512 : 0;
        EXPECT_EQ(data_offset, sb->dataOffset) << what;
        EXPECT_EQ(ex["Checksum"].ends_with("correct"), !corrupt) << what;
        EXPECT_EQ(sb->warnings, corrupt ? std::vector<std::string>{"mdadm_checksum_mismatch"} : std::vector<std::string>{})
            << what;
      }
    }
  }
}

TEST(MdSuperblock, LocationsAndSizes) {
  MdHeader v12, v11;
  v11.version = "1.1";
  v11.events = 99;
  auto both = member_with(v11);
  vl::test::write_md_superblock(both, v12);
  // The two superblocks do not overlap (1.1 at 0, 1.2 at 4,096), so both are present and 1.2 must
  // win.
  EXPECT_EQ(decode(both)->version, "1.2");

  MdHeader v10;
  v10.version = "1.0";
  // Rounded down to 4,096, this length has no place 8,192 bytes before its end, where version 1.0
  // would lie.
  EXPECT_FALSE(decode(std::vector<uint8_t>(8191)).has_value());
  EXPECT_EQ(decode(member_with(v10, 20000))->version, "1.0");  // at 16,384 − 8,192

  MdHeader old;
  old.version = "0.90";
  // Two 64 KiB blocks, with the superblock at the start of the second, 65,536.
  auto small = member_with(old, 131072);
  auto sb = decode(small);
  ASSERT_TRUE(sb.has_value());
  EXPECT_EQ(sb->dataOffset, 0u);
  std::vector<uint8_t> shorter(small.begin() + 1, small.end());  // 131,071 bytes: never searched
  EXPECT_FALSE(decode(shorter).has_value());
}

TEST(MdSuperblock, FieldEdgeCases) {
  // Each tweak edits the version 1 superblock at 4,096 after the checksum was written.
  auto v1 = [](auto tweak) {
    auto m = member_with(MdHeader{});
    tweak(m.data() + 4096);
    return decode(m).value();
  };
  auto put32 = [](uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); };
  // The zeroed checksum is wrong as well, yet only the device count is reported. A table of 385
  // roles would end at 256 + 770 = 1,026, past the 1,024 bytes written.
  auto sb = v1([&](uint8_t* b) { put32(b + 220, 385); put32(b + 216, 0); });
  EXPECT_EQ(sb.warnings, std::vector<std::string>{"mdadm_too_many_devices"});
  // Feature bit 4 marks a reshape. The edit also makes the stored checksum stale, hence two
  // warnings, in this order.
  sb = v1([&](uint8_t* b) { put32(b + 8, 4); });
  EXPECT_EQ(sb.warnings, (std::vector<std::string>{"mdadm_checksum_mismatch", "mdadm_reshape_in_progress"}));
  // The role table has entries 0 to 383, so device number 384 points past it.
  EXPECT_FALSE(v1([&](uint8_t* b) { put32(b + 160, 384); }).role.has_value());
  // Entry 0 of the role table belongs to this device: 0xFFFE means faulty and 0xFFFF below means
  // spare, neither being a position in the array.
  EXPECT_FALSE(v1([&](uint8_t* b) { b[256] = 0xFE; b[257] = 0xFF; }).role.has_value());
  EXPECT_FALSE(v1([&](uint8_t* b) { b[256] = 0xFF; b[257] = 0xFF; }).role.has_value());
  // Numbers without a matching enum value stay readable in the raw fields.
  sb = v1([&](uint8_t* b) { put32(b + 72, 4); put32(b + 76, 0x102); });
  EXPECT_EQ(sb.rawLevel, 4);
  EXPECT_FALSE(sb.level.has_value());
  EXPECT_EQ(sb.rawLayout, 0x102u);
  EXPECT_FALSE(sb.layout.has_value());
  // Read as signed this is -1, md's linear level.
  EXPECT_EQ(v1([&](uint8_t* b) { put32(b + 72, 0xFFFFFFFF); }).level, RaidLevel::Jbod);
  EXPECT_EQ(v1([&](uint8_t* b) { put32(b + 76, 2); }).layout, RaidLayout::LeftSymmetric);
  EXPECT_FALSE(v1([&](uint8_t* b) { std::memset(b + 136, 0, 8); }).dataSize.has_value());
  // The field counts sectors, so times 512 it overflows; the result must stick at the maximum and
  // not wrap.
  EXPECT_EQ(v1([&](uint8_t* b) { std::memset(b + 128, 0xFF, 8); }).dataOffset, UINT64_MAX);
  // A name that fills all 32 bytes has no terminator and must not run on into the next field.
  EXPECT_EQ(v1([&](uint8_t* b) { std::memset(b + 32, 'n', 32); }).name, std::string(32, 'n'));
  EXPECT_EQ(v1([](uint8_t*) {}).name, "host:vl");

  // 0.90 in both byte orders: events 5 either way, no size for 0 KiB.
  for (bool big : {false, true}) {
    MdHeader old;
    old.version = "0.90";
    old.big_endian = big;
    old.events = 5;
    auto m = member_with(old);
    const auto got = decode(m).value();
    EXPECT_EQ(got.events, 5u) << big;
    EXPECT_EQ(got.arrayUuid, "112233445566778899aabbccddeef001");
    EXPECT_EQ(got.role, 0u);
    // Both halves are non-zero and differ, so swapped words would show up as 9 * 2^32 + 3.
    old.events = (uint64_t{3} << 32) | 9;
    old.size_kib = 0;
    m = member_with(old);
    EXPECT_EQ(decode(m)->events, (uint64_t{3} << 32) | 9) << big;
  }
  MdHeader zero;
  zero.version = "0.90";
  auto m = member_with(zero);
  // The writer replaces a size of 0 with the rest of the member, so the size word, at byte 32 of
  // the superblock, is cleared by hand.
  std::memset(&m[(m.size() / 65536) * 65536 - 65536 + 32], 0, 4);
  EXPECT_FALSE(decode(m)->dataSize.has_value());
}

}  // namespace
}  // namespace vl::storage
