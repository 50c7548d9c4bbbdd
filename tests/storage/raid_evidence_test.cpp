#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "domain/bytes.h"
#include "storage/partition_fixture.h"
#include "storage/raid/raid_evidence.h"
#include "support/memory_source.h"

namespace vl::storage {
namespace {

using vl::test::MemorySource;

std::vector<uint8_t> volume(const char* name) {
  const auto dir = vl::test::raid_volume_images();
  if (dir.empty()) return {};
  return vl::test::read_whole_file(dir / name);
}

std::vector<std::string> codes(const CandidateScore& s) {
  std::vector<std::string> out;
  for (const auto& e : s.evidence) out.push_back(e.substr(0, e.find(':')));
  return out;
}

// Real volumes earn their file system's evidence, whole and behind a partition table.
TEST(RaidEvidence, VolumesMadeByTools) {
  struct Case {
    const char* image;
    const char* fs;
    const char* start_signature;
    std::vector<std::string> codes;
  };
  const Case cases[] = {
      {"ntfs.img",
       "ntfs",
       "ntfs",
       {"ntfs_boot_sector", "mft_records", "ntfs_mftmirr_matches", "ntfs_backup_boot_sector", "ntfs_index_blocks",
        "ntfs_file_signatures"}},
      {"ext4.img",
       "ext",
       "ext",
       {"ext_superblock", "ext_backup_superblocks", "ext_group_descriptors", "ext_directories", "ext_file_signatures"}},
      {"exfat.img", "exfat", "exfat", {"exfat_boot_sector", "exfat_fat_media", "exfat_root_directory"}},
      {"fat.img", "fat", "fat", {"fat_boot_sector", "fat_copies_match", "fat_subdirectories", "fat_file_signatures"}},
  };
  for (const auto& c : cases) {
    const auto bytes = volume(c.image);
    if (bytes.empty()) GTEST_SKIP() << "mkfs tools or mtools missing";
    MemorySource src(bytes);
    const auto s = score_raid_candidate(src);
    EXPECT_EQ(s.filesystem, c.fs) << c.image;
    EXPECT_EQ(codes(s), c.codes) << c.image;
    EXPECT_EQ(detect_start_signature(src), c.start_signature) << c.image;
    if (std::string(c.fs) == "fat") {
      // Two folders with valid "." and ".." entries, a PDF and JPEG files that match.
      EXPECT_EQ(s.evidence[2], "fat_subdirectories:2");
      EXPECT_EQ(s.evidence[3], "fat_file_signatures:32");  // capped at 32 matches
    }
    if (std::string(c.fs) == "ext") {
      // The root, lost+found, docs and photos, each with its "." and ".."; the JPEGs and the
      // PDF listed in their folders' first blocks begin as their names say.
      EXPECT_EQ(s.evidence[3], "ext_directories:4");
      EXPECT_EQ(s.evidence[4], "ext_file_signatures:62/62");
    }
    if (std::string(c.fs) == "ntfs") {
      EXPECT_GT(s.score, 20u + 10u);
      // The root folder's index, and files the followed records name (JPEGs and a PDF), each
      // beginning as its name says.
      EXPECT_EQ(s.evidence[4], "ntfs_index_blocks:1");
      EXPECT_TRUE(s.evidence[5].starts_with("ntfs_file_signatures:")) << s.evidence[5];
      const auto counts = s.evidence[5].substr(s.evidence[5].find(':') + 1);
      EXPECT_EQ(counts.substr(0, counts.find('/')), counts.substr(counts.find('/') + 1)) << s.evidence[5];
    }
  }
  // Behind an MBR whose second entry is the first used one.
  const auto ntfs = volume("ntfs.img");
  std::vector<uint8_t> disk(1 << 20);
  disk[466] = 0x07;
  const uint32_t start = 2048;
  std::memcpy(&disk[470], &start, 4);
  disk[510] = 0x55;
  disk[511] = 0xAA;
  disk.insert(disk.end(), ntfs.begin(), ntfs.end());
  MemorySource mbr(disk);
  const auto s = score_raid_candidate(mbr);
  EXPECT_EQ(s.evidence[0], "mbr_partition_table");
  EXPECT_EQ(s.filesystem, "ntfs");
  EXPECT_EQ(detect_start_signature(mbr), "mbr");

  // Behind a GPT whose backup header is damaged: 10 points, and still the volume.
  std::vector<uint8_t> gpt(1 << 20);
  gpt[450] = 0xEE;
  gpt[510] = 0x55;
  gpt[511] = 0xAA;
  std::memcpy(&gpt[512], "EFI PART", 8);
  gpt[512 + 72] = 2;
  std::memcpy(&gpt[1024 + 32], &start, 4);
  gpt.insert(gpt.end(), ntfs.begin(), ntfs.end());
  MemorySource gpt_src(gpt);
  const auto g = score_raid_candidate(gpt_src);
  EXPECT_EQ(g.evidence[0], "gpt_header");
  EXPECT_EQ(g.evidence[1], "ntfs_boot_sector");
  EXPECT_EQ(detect_start_signature(gpt_src), "gpt");
}

// A cross-reference that does not line up costs the volume more than agreeing ones earn, even
// where the agreeing ones are already at their bound: a folder entry whose target is no
// folder, an MFT record in use lying where another number belongs, a live file that does not
// begin as its name says.
TEST(RaidEvidence, BrokenReferencesCountAgainst) {
  struct Case {
    const char* image;
    std::function<std::string(std::vector<uint8_t>&)> damage;  // a failure text, or empty
    const char* broken_volume;                                 // an image broken by a tool
    uint32_t cost;                                             // exact when known, else 0
  };
  // FAT16: a root entry named name, its cluster's position.
  auto fat_dir = [](const std::vector<uint8_t>& v, const char* name) -> std::optional<uint64_t> {
    const uint64_t bps = le16(&v[11]), spc = v[13], reserved = le16(&v[14]), spf = le16(&v[22]);
    const uint64_t root = bps * (reserved + v[16] * spf), heap = root + le16(&v[17]) * 32;
    for (uint64_t e = root; e < heap; e += 32) {
      if (std::memcmp(&v[e], name, 11) == 0) return heap + (le16(&v[e + 26]) - 2) * bps * spc;
    }
    return std::nullopt;
  };
  const Case cases[] = {
      {"ntfs.img",
       [](std::vector<uint8_t>& v) -> std::string {
         const uint64_t cluster = uint64_t{le16(&v[11])} * v[13], mft = cluster * le64(&v[48]);
         const uint64_t record = 1024;
         if (static_cast<int8_t>(v[64]) != -10) return "records are not 1 KiB";
         // The first sampled place past the records in use takes a copy of the root's record.
         for (uint64_t n = 64; n <= 4032 && mft + (n + 1) * record <= v.size(); n += 64) {
           if (std::memcmp(&v[mft + n * record], "FILE", 4) == 0) continue;
           std::memcpy(&v[mft + n * record], &v[mft + 5 * record], record);
           return "";
         }
         return "every sampled record is in use";
       },
       nullptr, 4},
      {"fat.img",
       [&](std::vector<uint8_t>& v) -> std::string {
         const auto docs = fat_dir(v, "DOCS       ");
         if (!docs) return "no DOCS folder";
         v[*docs] = 0;  // its "." entry
         return "";
       },
       nullptr, 0},
      {"fat.img",
       [&](std::vector<uint8_t>& v) -> std::string {
         // The first live JPEG of PHOTOS; the folder's other JPEGs keep the count at its bound.
         const auto photos = fat_dir(v, "PHOTOS     ");
         if (!photos) return "no PHOTOS folder";
         const uint64_t bps = le16(&v[11]), spc = v[13];
         const uint64_t heap = *photos - (le16(&v[*photos + 26]) - 2) * bps * spc;
         for (uint64_t e = *photos + 64; e < *photos + bps * spc; e += 32) {
           if (v[e] != 0xE5 && v[e + 11] != 0x0F && std::memcmp(&v[e + 8], "JPG", 3) == 0) {
             v[heap + (le16(&v[e + 26]) - 2) * bps * spc] = 0;
             return "";
           }
         }
         return "no JPEG in PHOTOS";
       },
       nullptr, 6},
      {"ext4.img", nullptr, "ext4-broken.img", 0},
  };
  for (const auto& c : cases) {
    const auto whole = volume(c.image);
    if (whole.empty()) GTEST_SKIP() << "mkfs tools or mtools missing";
    auto broken = c.broken_volume ? volume(c.broken_volume) : whole;
    if (c.damage) {
      const auto failure = c.damage(broken);
      ASSERT_TRUE(failure.empty()) << c.image << ": " << failure;
    }
    const auto before = score_raid_candidate(MemorySource(whole));
    const auto after = score_raid_candidate(MemorySource(broken));
    EXPECT_FALSE(std::count(before.evidence.begin(), before.evidence.end(), "references_broken:1")) << c.image;
    EXPECT_EQ(after.evidence.back(), "references_broken:1") << c.image;
    if (c.cost) {
      EXPECT_EQ(after.score + c.cost, before.score) << c.image;
    } else {
      EXPECT_LT(after.score, before.score) << c.image;
    }
  }
}

TEST(RaidEvidence, UnreadableOrForeignStart) {
  vl::test::FaultySource bad(std::vector<uint8_t>(1 << 16));
  bad.add_bad_range(0, 512);
  EXPECT_EQ(score_raid_candidate(bad), CandidateScore{});
  EXPECT_FALSE(detect_start_signature(bad).has_value());
  EXPECT_EQ(score_raid_candidate(MemorySource(std::vector<uint8_t>(1 << 16))), CandidateScore{});

  // NTFS whose MFT lies beyond the set: boot sector points and an empty record count.
  std::vector<uint8_t> b(1 << 16);
  std::memcpy(&b[3], "NTFS    ", 8);
  b[11] = 0x00;
  b[12] = 0x02;
  b[13] = 0xF4;  // 2^12 sectors per cluster
  b[64] = 0xF6;  // 1,024-byte records
  b[48] = 0x40;
  const auto s = score_raid_candidate(MemorySource(b));
  EXPECT_EQ(s.evidence, (std::vector<std::string>{"ntfs_boot_sector", "mft_records:0/0"}));
  EXPECT_EQ(s.score, 20u);
}

TEST(RaidEvidence, FileSignatureVerdicts) {
  auto entry = [](const char* ext) {
    std::vector<uint8_t> e(32, ' ');
    std::memcpy(&e[8], ext, std::strlen(ext));
    return e;
  };
  const std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0};
  const std::vector<uint8_t> zip = {0x50, 0x4B, 0x03, 0x04};
  const std::vector<uint8_t> mp4 = {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm'};
  EXPECT_EQ(fat_file_signature_matches(entry("JPG"), jpeg), SignatureVerdict::Match);
  EXPECT_EQ(fat_file_signature_matches(entry("jpe"), jpeg), SignatureVerdict::Match);
  EXPECT_EQ(fat_file_signature_matches(entry("PNG"), jpeg), SignatureVerdict::Mismatch);
  EXPECT_EQ(fat_file_signature_matches(entry("TXT"), jpeg), SignatureVerdict::NoVerdict);
  EXPECT_EQ(fat_file_signature_matches(entry("DOC"), zip), SignatureVerdict::Match);
  EXPECT_EQ(fat_file_signature_matches(entry("7Z"), zip), SignatureVerdict::Mismatch);
  auto nul = entry("7Z");
  nul[10] = 0;  // a zero byte is no white space: "7Z\0" is no known extension
  EXPECT_EQ(fat_file_signature_matches(nul, zip), SignatureVerdict::NoVerdict);
  EXPECT_EQ(fat_file_signature_matches(entry("MP4"), mp4), SignatureVerdict::Match);
  EXPECT_EQ(fat_file_signature_matches(entry("MOV"), std::span(mp4).first(6)), SignatureVerdict::Mismatch);
  auto invalid = entry("JPG");
  invalid[9] = 0xC3;  // not UTF-8
  EXPECT_EQ(fat_file_signature_matches(invalid, jpeg), SignatureVerdict::NoVerdict);
}

}  // namespace
}  // namespace vl::storage
