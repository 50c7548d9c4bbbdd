/*
 * Tests the check that judges from sampled reads whether a block device holds as much as it
 * reports, and the helper that takes a file system size from a boot sector. The device tests build
 * a fake device, usually give it content from a generator, and compare parts of the resulting
 * report. The generator's wrap size decides the case: smaller than the device imitates a fake,
 * UINT64_MAX an honest one. The boot sector test needs no device and fills 512-byte arrays by
 * hand.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "diagnostics/capacity.h"
#include "domain/bytes.h"
#include "platform/fake/fake_block_device.h"

namespace vl::diagnostics {
namespace {

using platform::fake::FakeBlockDevice;

constexpr uint64_t kGiB = 1ull << 30;

// Every sector holds its own number (modulo the real size, for a device that wraps around).
FakeBlockDevice::Content stamped(uint64_t real) {
  // The sector number is spread over each 8-byte group, low byte first, and XORed so that even
  // sector 0 is not blank. With real at 8 GiB, offset 8 GiB + 512 maps to 512 and gives sector 1
  // again: 0x5B first (1 ^ 0x5A), then 0x11. With UINT64_MAX the modulo leaves the offsets used
  // here unchanged.
  return [real](uint64_t offset, std::span<uint8_t> buf) {
    for (size_t i = 0; i < buf.size(); ++i) {
      const uint64_t at = (offset + i) % real;
      const uint64_t sector = at / 512;
      buf[i] = static_cast<uint8_t>((sector >> (8 * (at % 8))) ^ (at % 512 == 0 ? 0x5A : 0x11));
    }
  };
}

// The flag is fresh and stays unset, so the check runs to its end; the cancellation test calls the
// function directly instead.
CapacityReport check(const FakeBlockDevice& dev, CapacityCheckOptions o = {}) {
  CancelFlag cancel;
  return check_capacity_heuristic(dev, o, cancel);
}

TEST(CapacityCheck, WrapAroundAtEightGiBIsLikelyFake) {
  FakeBlockDevice dev(64 * kGiB);
  dev.set_content(stamped(8 * kGiB));
  auto r = check(dev);
  EXPECT_EQ(r.verdict, CapacityVerdict::LikelyFake);
  EXPECT_EQ(r.confidence, Confidence::High);
  EXPECT_EQ(r.suspected_real_bytes, 8 * kGiB);
  ASSERT_GE(r.evidence.size(), 3u);
  EXPECT_EQ(r.evidence[0], "address_wraparound_period:8589934592");
  // The number after the colon depends on how the device was sampled, so the test fixes the prefix
  // alone.
  EXPECT_EQ(r.evidence[1].rfind("wraparound_samples_matched:", 0), 0u);
  EXPECT_EQ(r.evidence[2].rfind("wraparound_distinct_contents:", 0), 0u);
  EXPECT_EQ(r.recommendations,
            (std::vector<std::string>{"capacity.backup_and_recover_first", "capacity.do_not_store_beyond_suspected_size",
                                      "capacity.confirm_with_destructive_test_after_backup"}));
  EXPECT_EQ(r.read_errors, 0u);
}

TEST(CapacityCheck, HonestDeviceGivesNoFalseAlarm) {
  FakeBlockDevice dev(64 * kGiB);
  dev.set_content(stamped(UINT64_MAX));
  auto r = check(dev);
  EXPECT_EQ(r.verdict, CapacityVerdict::NoEvidenceOfFake);
  // Finding nothing earns Low confidence, not High, and the advice to back up stays in the report.
  EXPECT_EQ(r.confidence, Confidence::Low);
  EXPECT_FALSE(r.suspected_real_bytes);
  EXPECT_TRUE(r.evidence.empty());
  EXPECT_EQ(r.recommendations, std::vector<std::string>{"capacity.backup_and_recover_first"});
  // Each offset is read once: the same check again reads the same number of samples.
  EXPECT_EQ(check(dev).samples_read, r.samples_read);
}

TEST(CapacityCheck, UnreadableTailIsSuspicious) {
  FakeBlockDevice dev(16 * kGiB);
  dev.set_content(stamped(UINT64_MAX));
  // Reads fail from 4 GiB to the end, while the content below that mark differs from sector to
  // sector.
  dev.add_bad(4 * kGiB, 16 * kGiB);
  auto r = check(dev);
  EXPECT_EQ(r.verdict, CapacityVerdict::Suspicious);
  EXPECT_EQ(r.confidence, Confidence::Low);
  ASSERT_TRUE(r.suspected_real_bytes);
  EXPECT_GE(*r.suspected_real_bytes, 4 * kGiB);
  // The boundary is known only as finely as the samples lie. It may be placed past 4 GiB by up to
  // a 127th of the device (about 135 MB) plus one sector.
  EXPECT_LT(*r.suspected_real_bytes, 4 * kGiB + 16 * kGiB / 127 + 512);
  EXPECT_GT(r.read_errors, 2u);
  ASSERT_EQ(r.evidence.size(), 2u);
  EXPECT_EQ(r.evidence[0], "unreadable_or_blank_beyond:" + std::to_string(*r.suspected_real_bytes));
  EXPECT_EQ(r.evidence[1].rfind("read_errors_beyond_boundary:", 0), 0u);

  // One failing sample at the very end is no evidence.
  FakeBlockDevice one(16 * kGiB);
  one.set_content(stamped(UINT64_MAX));
  one.add_bad(16 * kGiB - 4096, 16 * kGiB);
  EXPECT_EQ(check(one).verdict, CapacityVerdict::NoEvidenceOfFake);
}

TEST(CapacityCheck, BlankDeviceIsInconclusive) {
  FakeBlockDevice dev(64 * kGiB);  // reads zeros everywhere
  auto r = check(dev);
  // With zeros everywhere, no low sector could be recognised again at a higher address, so neither
  // a fake nor an honest verdict is possible.
  EXPECT_EQ(r.verdict, CapacityVerdict::Inconclusive);
  EXPECT_EQ(r.confidence, Confidence::Unknown);
  EXPECT_EQ(r.evidence, std::vector<std::string>{"no_distinct_low_region_content"});
  EXPECT_EQ(r.recommendations, (std::vector<std::string>{"capacity.backup_and_recover_first",
                                                          "capacity.confirm_with_destructive_test_after_backup"}));
}

// Builds the few NTFS boot sector fields the size reader needs: 512-byte sectors (0x0200 at bytes
// 11 and 12), 8 sectors per cluster, the 64-bit little-endian sector count at byte 40 and the 55
// AA signature.
std::array<uint8_t, 512> ntfs_boot(uint64_t total_sectors) {
  std::array<uint8_t, 512> b{};
  b[0] = 0xEB;
  std::memcpy(&b[3], "NTFS    ", 8);
  b[11] = 0x00;
  b[12] = 0x02;
  b[13] = 8;
  for (size_t i = 0; i < 8; ++i) b[40 + i] = static_cast<uint8_t>(total_sectors >> (8 * i));
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

TEST(CapacityCheck, SmallFileSystemOnABigDevice) {
  const uint64_t fs = 8000000000ull;  // 8 GB
  FakeBlockDevice dev(64000000000ull);
  auto inner = stamped(UINT64_MAX);
  // NTFS counts one sector less than the volume has, since the backup boot sector is left out.
  // Here 8000000000 / 512 = 15625000, so 15624999 is stored and the reader must add one to get
  // back to fs.
  const auto boot = ntfs_boot(fs / 512 - 1);
  dev.set_content([inner, boot](uint64_t offset, std::span<uint8_t> buf) {
    inner(offset, buf);
    // The boot sector replaces the stamped bytes only in a read that starts at 0 and covers it
    // whole.
    if (offset == 0 && buf.size() >= 512) std::memcpy(buf.data(), boot.data(), 512);
  });
  auto r = check(dev);
  EXPECT_EQ(r.declared_fs_bytes, fs);
  EXPECT_EQ(r.verdict, CapacityVerdict::Suspicious);
  EXPECT_EQ(r.confidence, Confidence::Low);
  EXPECT_EQ(r.suspected_real_bytes, fs);
  EXPECT_EQ(r.evidence, std::vector<std::string>{"filesystem_much_smaller_than_device:8000000000<64000000000"});

  CapacityCheckOptions big;
  // A size given in the options wins over the one in the boot sector: the evidence names
  // 70000000000, not 8000000000.
  big.declared_fs_bytes = 70000000000ull;
  EXPECT_EQ(check(dev, big).evidence,
            std::vector<std::string>{"filesystem_larger_than_device:70000000000>64000000000"});
}

TEST(CapacityCheck, CancelledCheckSaysSo) {
  FakeBlockDevice dev(64 * kGiB);
  dev.set_content(stamped(8 * kGiB));
  CancelFlag cancel;
  // The flag is set before the call. The content wraps at 8 GiB and would otherwise be called a
  // likely fake, so the verdict shows that a cancelled check draws no conclusion.
  cancel.cancel();
  auto r = check_capacity_heuristic(dev, {}, cancel);
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.verdict, CapacityVerdict::Inconclusive);
}

TEST(CapacityCheck, BootSectorSizes) {
  auto ntfs = ntfs_boot(20971519);
  // 20971519 + 1 sectors of 512 bytes make 10737418240 bytes, which is 10 GiB.
  EXPECT_EQ(read_fs_size_from_boot(ntfs), 10737418240ull);
  // Adding one to this count would wrap to 0, so the reader must give no size.
  auto all_ones = ntfs_boot(UINT64_MAX);
  EXPECT_FALSE(read_fs_size_from_boot(all_ones));
  auto no_sig = ntfs;
  no_sig[510] = 0;
  EXPECT_FALSE(read_fs_size_from_boot(no_sig));

  std::array<uint8_t, 512> exfat{};
  std::memcpy(&exfat[3], "EXFAT   ", 8);
  exfat[72] = 0x00;
  exfat[73] = 0x10;  // 4096 sectors
  // The exFAT sector size is stored as a shift: 12 means 4096 bytes, the largest the format
  // allows, so 13 below is refused.
  exfat[108] = 12;
  exfat[510] = 0x55;
  exfat[511] = 0xAA;
  EXPECT_EQ(read_fs_size_from_boot(exfat), 4096ull * 4096);
  exfat[108] = 13;
  EXPECT_FALSE(read_fs_size_from_boot(exfat));

  std::array<uint8_t, 512> fat{};
  fat[0] = 0xEB;
  fat[11] = 0x00;
  fat[12] = 0x02;
  fat[13] = 4;
  // The 16-bit sector count, low byte first: 0x8000 is 32768.
  fat[19] = 0x00;
  fat[20] = 0x80;  // 32768 sectors
  fat[510] = 0x55;
  fat[511] = 0xAA;
  EXPECT_EQ(read_fs_size_from_boot(fat), 32768ull * 512);

  std::array<uint8_t, 512> mbr{};
  // Fills partition entry i of the table at byte 446, 16 bytes each, with the start and the length
  // as little-endian 32-bit sector numbers.
  auto entry = [&](size_t i, uint8_t flag, uint8_t type, uint32_t lba, uint32_t count) {
    uint8_t* e = &mbr[446 + 16 * i];
    e[0] = flag;
    e[4] = type;
    for (size_t k = 0; k < 4; ++k) {
      e[8 + k] = static_cast<uint8_t>(lba >> (8 * k));
      e[12 + k] = static_cast<uint8_t>(count >> (8 * k));
    }
  };
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  entry(0, 0x80, 0x07, 2048, 1000);
  entry(1, 0x00, 0xEE, 1, 0xFFFFFFFF);  // protective: ignored
  entry(2, 0x01, 0x83, 1, 0xFFFFFFF0);  // bad boot flag: ignored
  // The size is where the accepted partition ends, not its length: 2048 + 1000 sectors. Counting
  // either ignored entry would give about 2 TiB.
  EXPECT_EQ(read_fs_size_from_boot(mbr), (2048ull + 1000) * 512);
}

TEST(CapacityCheck, JsonForm) {
  FakeBlockDevice dev(4 * kGiB);
  json::Writer w;
  write_capacity_report(w, check(dev));
  // rfind with position 0 is a starts-with test, so member order and the nulls for unset sizes are
  // fixed, and what follows is left open.
  EXPECT_EQ(w.text().rfind("{\"reported_bytes\":4294967296,\"suspected_real_bytes\":null,\"confidence\":\"Unknown\","
                           "\"verdict\":\"inconclusive\",\"evidence\":[\"no_distinct_low_region_content\"],"
                           "\"declared_fs_bytes\":null,",
                           0),
            0u)
      << w.text();
}

}  // namespace
}  // namespace vl::diagnostics
