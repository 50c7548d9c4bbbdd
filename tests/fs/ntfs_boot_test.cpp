/*
 * Checks how a 512-byte NTFS boot sector is turned into volume geometry and which field values are
 * refused. A builder makes a well-formed sector, and the tests vary its arguments or edit its
 * bytes, then compare the parser's outcome. The last test covers how format errors become domain
 * errors.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "fs/ntfs/boot.h"
#include "fs/ntfs/bytes.h"

namespace vl::fs::ntfs {
namespace {

// The defaults give 4096-byte clusters (512 * 8). A size byte with its high bit set is a negated
// exponent: rec 0xF6 is -10, so 2^10 = 1024 bytes, while idx 0x01 means one whole cluster.
std::vector<uint8_t> boot_sector(uint16_t bps = 512, uint8_t spc = 8, uint64_t total = 24575, uint64_t mft = 4,
                                 uint64_t mirr = 2, uint8_t rec = 0xF6, uint8_t idx = 0x01) {
  std::vector<uint8_t> b(512, 0);
  std::memcpy(&b[3], "NTFS    ", 8);
  b[0x0B] = static_cast<uint8_t>(bps & 0xFF);
  b[0x0C] = static_cast<uint8_t>(bps >> 8);
  b[0x0D] = spc;
  // These three 64-bit fields are stored low byte first, whatever the host's byte order.
  for (size_t i = 0; i < 8; ++i) {
    b[0x28 + i] = static_cast<uint8_t>(total >> (8 * i));
    b[0x30 + i] = static_cast<uint8_t>(mft >> (8 * i));
    b[0x38 + i] = static_cast<uint8_t>(mirr >> (8 * i));
  }
  b[0x40] = rec;
  b[0x44] = idx;
  b[0x48] = 0x34;
  b[0x49] = 0x12;
  b[0x1FE] = 0x55;
  b[0x1FF] = 0xAA;
  return b;
}

// Folds success and failure into one string so a table row can expect either; the parsed geometry
// is dropped.
std::string error_text(const std::vector<uint8_t>& b) {
  auto r = parse_ntfs_boot_sector(b);
  return r ? "ok" : r.error().text();
}

TEST(NtfsBoot, ValidSectorGivesTheGeometry) {
  auto r = parse_ntfs_boot_sector(boot_sector());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->cluster_size, 4096u);
  EXPECT_EQ(r->mft_record_size, 1024u);
  EXPECT_EQ(r->index_record_size, 4096u);
  EXPECT_EQ(r->serial, 0x1234u);
  // 24575 sectors make 3071.875 clusters; integer division drops the partial one, leaving 3071.
  EXPECT_EQ(r->total_clusters(), 24575u * 512 / 4096);
}

TEST(NtfsBoot, FieldChecks) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string expect;
  };
  // Losing the last byte also breaks the end marker, so this row passes only if length is checked
  // before the signature.
  auto short_sector = boot_sector();
  short_sector.pop_back();
  auto no_marker = boot_sector();
  no_marker[0x1FE] = 0;
  const auto clusters = [](uint64_t total_sectors) { return total_sectors * 512 / 4096; };
  // Sectors per cluster 0xF4 is -12: 2^12 sectors of 512 bytes make 2 MiB, and 0xF3 doubles that
  // past the limit. 1 << 60 sectors would be 2^69 bytes, more than 64 bits hold. A 256-byte size
  // is refused for MFT records but accepted for index records.
  const std::vector<Case> cases = {
      {"511 bytes", short_sector, "buffer too short"},
      {"no end marker", no_marker, "bad signature"},
      {"bytes per sector 200", boot_sector(200), "invalid field: bytes_per_sector"},
      {"bytes per sector 8192", boot_sector(8192), "invalid field: bytes_per_sector"},
      {"spc 0xF4 gives 2 MiB", boot_sector(512, 0xF4, 1 << 20, 4, 2, 0xF6), "ok"},
      {"spc 0xF3 gives 4 MiB", boot_sector(512, 0xF3, 1 << 20, 4, 2, 0xF6), "invalid field: cluster_size"},
      {"spc 3", boot_sector(512, 3), "invalid field: sectors_per_cluster"},
      {"spc 129", boot_sector(512, 129), "invalid field: sectors_per_cluster"},
      {"spc 128", boot_sector(512, 128, 1 << 20, 4, 2, 0xF6), "ok"},
      {"spc 0", boot_sector(512, 0), "invalid field: sectors_per_cluster"},
      {"one cluster", boot_sector(512, 8, 8), "invalid field: total_sectors"},
      {"no sectors", boot_sector(512, 8, 0), "invalid field: total_sectors"},
      {"sectors overflow", boot_sector(512, 8, uint64_t{1} << 60), "invalid field: total_sectors"},
      {"mft at the cluster count", boot_sector(512, 8, 24575, clusters(24575)), "invalid field: mft_lcn"},
      {"mft one below", boot_sector(512, 8, 24575, clusters(24575) - 1), "ok"},
      {"mirror out", boot_sector(512, 8, 24575, 4, clusters(24575)), "invalid field: mftmirr_lcn"},
      {"record -9: 512", boot_sector(512, 8, 24575, 4, 2, 0xF7), "ok"},
      {"record -8: 256", boot_sector(512, 8, 24575, 4, 2, 0xF8), "invalid field: clusters_per_mft_record"},
      {"record 0", boot_sector(512, 8, 24575, 4, 2, 0x00), "invalid field: clusters_per_mft_record"},
      {"record 1 of 64 KiB", boot_sector(4096, 16, 1 << 20, 4, 2, 0x01), "ok"},
      {"record 2 of 64 KiB", boot_sector(4096, 16, 1 << 20, 4, 2, 0x02), "invalid field: clusters_per_mft_record"},
      {"record -32", boot_sector(512, 8, 24575, 4, 2, 0xE0), "invalid field: clusters_per_mft_record"},
      {"index 0", boot_sector(512, 8, 24575, 4, 2, 0xF6, 0), "invalid field: clusters_per_index_record"},
      {"index -8: 256", boot_sector(512, 8, 24575, 4, 2, 0xF6, 0xF8), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.bytes), c.expect) << c.what;
  // The table sees only "ok", so this parses again to check that 0xF4 is decoded to 4096 and not
  // kept as the raw 244.
  auto big = parse_ntfs_boot_sector(boot_sector(512, 0xF4, 1 << 20, 4, 2, 0xF6));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->sectors_per_cluster, 4096u);
}

// A limit error keeps its own kind while a bad signature becomes InvalidData; each message gains
// the "ntfs: " prefix.
TEST(NtfsBoot, ErrorConversion) {
  const DomainError limit = ntfs_error_to_domain(NtfsFormatError::limit("too many data runs"));
  EXPECT_EQ(limit.kind, ErrorKind::LimitExceeded);
  EXPECT_EQ(limit.message, "ntfs: limit exceeded: too many data runs");
  const DomainError sig = ntfs_error_to_domain(NtfsFormatError::bad_signature());
  EXPECT_EQ(sig.kind, ErrorKind::InvalidData);
  EXPECT_EQ(sig.message, "ntfs: bad signature");
  EXPECT_EQ(ntfs_error_to_domain(NtfsFormatError::mismatch(1)).message, "ntfs: update sequence mismatch in sector 1");
}

}  // namespace
}  // namespace vl::fs::ntfs
