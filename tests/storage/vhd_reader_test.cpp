/*
 * Builds VHD images byte by byte in memory, opens them, and checks the disk bytes, length,
 * description and exact errors that come back. footer makes one sealed 512-byte footer,
 * DynamicImage::build adds a header, a block table and block data, and open_bytes hands the result
 * to the reader. When a test edits decides what it damages: DynamicImage fields set before build
 * get fresh checksums and reach the later checks, while bytes changed after build break a
 * signature or a checksum. Two tests go through open_source with files on disk instead, one of
 * them with images made by qemu-img.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>

#include <cstring>

#include "storage/formats.h"
#include "storage/source.h"
#include "storage/source_fixtures.h"
#include "storage/vhd.h"
#include "support/memory_source.h"

namespace vl::storage {
namespace {

// Stores the high byte first, as VHD does: 0x00010000 becomes 00 01 00 00. The vector is not
// grown, so at + 4 must lie within it.
void put_be32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void put_be64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  put_be32(b, at, static_cast<uint32_t>(v >> 32));
  put_be32(b, at + 4, static_cast<uint32_t>(v));
}

// The default data_offset of all ones serves the fixed disks; a dynamic disk passes the file
// offset of its header. The checksum at 64 is filled last because it covers the fields set before
// it.
std::vector<uint8_t> footer(uint64_t size, uint32_t type, uint64_t data_offset = ~0ull) {
  std::vector<uint8_t> f(512, 0);
  std::memcpy(f.data(), "conectix", 8);
  put_be64(f, 16, data_offset);
  put_be64(f, 48, size);
  put_be32(f, 60, type);
  put_be32(f, 64, vhd_checksum(f, 64));
  return f;
}

// A dynamic disk: footer copy, header at 512, BAT at 1536, blocks after it, footer at the end.
struct DynamicImage {
  // The default sizes need exactly 4 MiB / 2 MiB = 2 table entries, so entries = 1 is already too
  // few.
  uint64_t size = 4 * 1024 * 1024;
  uint32_t block_size = 2 * 1024 * 1024;
  uint32_t entries = 2;
  uint64_t table_offset = 1536;
  // Entry k holds the sector where block k starts; 0xFFFFFFFF marks a block that is not allocated.
  // The list is independent of entries, so a test can claim more entries than it stores.
  std::vector<uint32_t> bat{0xFFFFFFFF, 0xFFFFFFFF};
  std::vector<uint8_t> tail;  // allocated blocks, placed after the BAT (sector 5 on)

  std::vector<uint8_t> build() const {
    // 512 bytes of footer copy, 1024 of header and one 512-byte table sector make 2048, so tail
    // begins at sector 4.
    std::vector<uint8_t> img(2048, 0);
    auto f = footer(size, 3, 512);
    std::copy(f.begin(), f.end(), img.begin());
    std::memcpy(img.data() + 512, "cxsparse", 8);
    put_be64(img, 512 + 8, ~0ull);
    put_be64(img, 512 + 16, table_offset);
    put_be32(img, 512 + 24, 0x00010000);
    put_be32(img, 512 + 28, entries);
    put_be32(img, 512 + 32, block_size);
    // The header is copied out so that the sum runs over its 1024 bytes alone. Header fields must
    // be set above this point, or the sum stored at 36 would not cover them.
    std::vector<uint8_t> header(img.begin() + 512, img.begin() + 1536);
    put_be32(img, 512 + 36, vhd_checksum(header, 36));
    // The bound keeps the table within its sector: (2048 - 1536) / 4 = 128 entries fit, and
    // further ones are dropped.
    for (size_t k = 0; k < bat.size() && 1536 + 4 * k + 4 <= img.size(); ++k) put_be32(img, 1536 + 4 * k, bat[k]);
    img.insert(img.end(), tail.begin(), tail.end());
    img.insert(img.end(), f.begin(), f.end());
    return img;
  }
};

Result<std::unique_ptr<BlockSource>> open_bytes(std::vector<uint8_t> bytes) {
  return open_vhd(std::make_unique<test::MemorySource>(std::move(bytes), 512, "image:x"));
}

TEST(VhdReaderTest, FixedDiskReadsFileBytesAndEndsAtFooter) {
  std::vector<uint8_t> img(10 * 1024 * 1024);
  // i * 7 alone repeats every 256 bytes. Adding i >> 12 changes the pattern from one 4 KiB page to
  // the next, so a read that is off by a page shows up.
  for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  auto f = footer(img.size(), 2);
  img.insert(img.end(), f.begin(), f.end());
  auto vhd = open_bytes(img);
  ASSERT_TRUE(vhd) << vhd.error().message;
  EXPECT_EQ((*vhd)->len(), 10'485'760u);
  EXPECT_EQ((*vhd)->description(), "vhd:image:x");
  std::vector<uint8_t> buf(4096);
  // 123,457 = 241 * 512 + 65, so the read starts inside a sector.
  ASSERT_EQ((*vhd)->read_at(123'457, buf).value(), 4096u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), img.begin() + 123'457));
  // At the end of the disk a read gives 0 bytes, although the footer still follows in the file.
  EXPECT_EQ((*vhd)->read_at(10'485'760, buf).value(), 0u);
}

TEST(VhdReaderTest, DamagedEndFooterIsRepairedByTheCopyAtOffsetZero) {
  DynamicImage d;
  auto img = d.build();
  // Byte 70 lies behind the checksum field (64 to 67) but is part of the sum. The front copy stays
  // intact for the reader to fall back on.
  img[img.size() - 512 + 70] ^= 0xFF;  // break the end footer's checksum
  auto vhd = open_bytes(img);
  ASSERT_TRUE(vhd) << vhd.error().message;
  EXPECT_EQ((*vhd)->len(), d.size);
}

TEST(VhdReaderTest, DynamicDiskReadsZerosAndBitmapRuns) {
  DynamicImage d;
  d.bat = {0xFFFFFFFF, 4};  // block 1 at sector 4, right after the BAT
  // A stored block is a 512-byte sector bitmap followed by its 2 MiB of data.
  d.tail.assign(512 + 2 * 1024 * 1024, 0);
  // Bitmap bits count from the high end: 0x40 is binary 01000000, whose second bit stands for
  // sector 1.
  d.tail[0] = 0x40;  // only sector 1 present
  // The | 1 keeps these bytes nonzero, so they cannot be mistaken for a zero fill.
  for (size_t i = 0; i < 512; ++i) d.tail[512 + 512 + i] = static_cast<uint8_t>(i | 1);
  for (size_t i = 0; i < 512; ++i) d.tail[512 + i] = 0xEE;  // sector 0's stored bytes: not present
  auto vhd = open_bytes(d.build());
  ASSERT_TRUE(vhd) << vhd.error().message;

  // Filling with 0xAA first proves that the reader writes the zeros itself.
  std::vector<uint8_t> buf(1024, 0xAA);
  ASSERT_EQ((*vhd)->read_at(0, buf).value(), 1024u);  // unallocated block 0
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0; }));

  std::fill(buf.begin(), buf.end(), 0xAA);
  ASSERT_EQ((*vhd)->read_at(2 * 1024 * 1024, buf).value(), 1024u);
  EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + 512, [](uint8_t b) { return b == 0; }));
  for (size_t i = 0; i < 512; ++i) ASSERT_EQ(buf[512 + i], static_cast<uint8_t>(i | 1));

  // A read across the block boundary stitches the two blocks.
  std::vector<uint8_t> across(2048, 0xAA);
  // 1024 zeros from block 0 and 512 from the absent sector 0 of block 1 make 1536; the next byte
  // is the first of sector 1, 0 | 1 = 1.
  ASSERT_EQ((*vhd)->read_at(2 * 1024 * 1024 - 1024, across).value(), 2048u);
  EXPECT_TRUE(std::all_of(across.begin(), across.begin() + 1536, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(across[1536], 1u);
}

TEST(VhdReaderTest, RefusesDamagedImages) {
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> build;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"tiny", [] { return std::vector<uint8_t>(511, 0); }, ErrorKind::InvalidData, "vhd: file too small for a footer"},
      {"no cookie", [] { return std::vector<uint8_t>(4096, 0); }, ErrorKind::InvalidData,
       "vhd: footer signature 'conectix' not found"},
      {"bad checksum everywhere",
       [] {
         // Both footers have to be broken, since one good copy is enough to open the disk.
         auto img = DynamicImage().build();
         img[70] ^= 1;
         img[img.size() - 512 + 70] ^= 1;
         return img;
       },
       ErrorKind::InvalidData, "vhd: footer checksum mismatch (all copies)"},
      {"fixed larger than file",
       [] {
         std::vector<uint8_t> img(4096, 0);
         auto f = footer(8192, 2);
         img.insert(img.end(), f.begin(), f.end());
         return img;
       },
       ErrorKind::InvalidData, "vhd: fixed disk size exceeds the file length"},
      {"header offset out of range",
       [] {
         std::vector<uint8_t> img(4096, 0);
         // Adding the 1024-byte header length to this offset wraps round 64 bits to 923, so a
         // plain sum compared with the file length would accept it.
         auto f = footer(1 << 20, 3, ~0ull - 100);
         img.insert(img.end(), f.begin(), f.end());
         return img;
       },
       ErrorKind::InvalidData, "vhd: dynamic header offset out of range"},
      {"header cookie",
       [] {
         auto img = DynamicImage().build();
         // This breaks the header checksum too; the expected message shows that the signature is
         // checked first.
         img[512] = 'X';
         return img;
       },
       ErrorKind::InvalidData, "vhd: dynamic header signature 'cxsparse' missing"},
      {"header checksum",
       [] {
         auto img = DynamicImage().build();
         img[512 + 40] ^= 1;
         return img;
       },
       ErrorKind::InvalidData, "vhd: dynamic header checksum mismatch"},
      {"block size 3000",
       [] {
         DynamicImage d;
         d.block_size = 3000;
         return d.build();
       },
       ErrorKind::InvalidData, "vhd: invalid block size"},
      {"block size 2 GiB",
       [] {
         DynamicImage d;
         // 2 GiB is a power of two, so it takes an upper limit to refuse it.
         d.block_size = 0x80000000u;
         return d.build();
       },
       ErrorKind::InvalidData, "vhd: invalid block size"},
      {"BAT too small",
       [] {
         DynamicImage d;
         d.entries = 1;
         return d.build();
       },
       ErrorKind::InvalidData, "vhd: BAT too small for the disk size"},
      {"BAT past end",
       [] {
         DynamicImage d;
         d.entries = 1'000'000;
         return d.build();
       },
       ErrorKind::InvalidData, "vhd: BAT extends past end of file"},
      {"over 64 TiB",
       [] {
         DynamicImage d;
         // 64 TiB is 2^46 = 70,368,744,177,664 bytes, and this is one sector more. Two table
         // entries are also far too few for it, so the limit must be checked before the table
         // size.
         d.size = 70'368'744'177'664ull + 512;
         return d.build();
       },
       ErrorKind::LimitExceeded, "vhd: virtual disk size 70368744178176 exceeds the 64 TiB limit"},
      {"differencing",
       [] {
         std::vector<uint8_t> img(4096, 0);
         auto f = footer(4096, 4);
         img.insert(img.end(), f.begin(), f.end());
         return img;
       },
       ErrorKind::NotSupported,
       "vhd_differencing_unsupported: differencing VHD needs its parent disk; open the parent or merge the chain "
       "first"},
      {"unknown type",
       [] {
         std::vector<uint8_t> img(4096, 0);
         auto f = footer(4096, 5);
         img.insert(img.end(), f.begin(), f.end());
         return img;
       },
       ErrorKind::InvalidData, "vhd: unknown disk type 5"},
  };
  for (const auto& c : cases) {
    auto vhd = open_bytes(c.build());
    ASSERT_FALSE(vhd) << c.name;
    EXPECT_EQ(vhd.error(), DomainError(c.kind, c.message)) << c.name;
  }
}

// Blocks whose data would lie over the image's own footer copy, header or BAT, and a disk of
// size 0, are damage: refused as qemu-img refuses them.
TEST(VhdReaderTest, BlocksOverTheMetadataAndEmptyDisksAreRefused) {
  // Sectors 0, 1 and 3 are file offsets 0, 512 and 1536: the footer copy, the header and the
  // table.
  for (uint32_t sector : {0u, 1u, 3u}) {
    DynamicImage d;
    d.bat = {sector, 0xFFFFFFFF};
    d.tail.assign(4096, 0xFF);
    auto vhd = open_bytes(d.build());
    // The open succeeds; the bad entry comes to light when a read needs block 0.
    ASSERT_TRUE(vhd);
    std::vector<uint8_t> buf(512);
    EXPECT_EQ((*vhd)->read_at(0, buf).error(),
              DomainError(ErrorKind::InvalidData, "vhd: block 0 (disk offset 0) points at file offset " +
                                                      std::to_string(sector * 512) +
                                                      ", inside the image's own headers or tables"));
  }
  for (uint32_t type : {2u, 3u}) {
    std::vector<uint8_t> img;
    if (type == 3) {
      DynamicImage d;
      d.size = 0;
      img = d.build();
    } else {
      img.assign(4096, 0);
      const auto f = footer(0, 2);
      img.insert(img.end(), f.begin(), f.end());
    }
    EXPECT_EQ(open_bytes(img).error(), DomainError(ErrorKind::InvalidData, "vhd: virtual disk size is 0")) << type;
  }
}

// Opened as a source, a container's read errors name the disk offset, and a table that
// points past the end of the file says the image is truncated.
TEST(VhdReaderTest, SourceErrorsNameTheDiskOffset) {
  DynamicImage d;
  d.bat = {0xFFFFFFFF, 0x00FFFFFF};
  const auto path = std::filesystem::temp_directory_path() / ("vl_vhd_" + std::to_string(::getpid()) + ".vhd");
  const auto img = d.build();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened below.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
  auto src = open_source(path.string());
  // Removing the file before the assertion cleans up even if the open failed. On POSIX a file that
  // is held open stays readable after that.
  std::filesystem::remove(path);
  ASSERT_TRUE(src.has_value()) << src.error().message;
  std::vector<uint8_t> buf(512);
  // 3 << 20 = 3145728 lies in block 1 (2 MiB to 4 MiB), whose table entry points far past the end.
  auto r = (*src)->read_at(3 << 20, buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::SourceReadError);
  EXPECT_TRUE(r.error().message.starts_with("the image file ends before the data of disk offset 3145728 (it is truncated"))
      << r.error().message;
}

TEST(VhdReaderTest, ReadRefusalsOfADynamicDisk) {
  // A BAT entry that points past the file fails the read, not the open.
  DynamicImage d;
  d.bat = {0x00FFFFFF, 0xFFFFFFFF};
  auto vhd = open_bytes(d.build());
  ASSERT_TRUE(vhd);
  std::vector<uint8_t> buf(512);
  auto r = (*vhd)->read_at(0, buf);
  ASSERT_FALSE(r);
  // Opened directly, the reader reports "read past end"; through open_source the same damage is
  // worded by disk offset.
  EXPECT_EQ(r.error().kind, ErrorKind::SourceReadError);
  EXPECT_TRUE(r.error().message.starts_with("read past end")) << r.error().message;
}

TEST(VhdReaderTest, QemuImagesReadBackAsTheirRawForm) {
  auto dir = test::source_fixtures();
  if (!dir) GTEST_SKIP() << "qemu-img or ewf-tools missing: the image fixtures cannot be made";
  for (const char* name : {"fixed.vhd", "dynamic.vhd"}) {
    auto src = open_source((*dir / name).string());
    ASSERT_TRUE(src) << name << ": " << src.error().message;
    const auto expected = test::read_file(*dir / (std::string(name) + ".raw"));
    EXPECT_EQ((*src)->len(), expected.size()) << name;  // qemu-img's virtual size
    // Comparing digests keeps a failure message short, where comparing the vectors could print
    // image bytes.
    EXPECT_EQ(vl::sha256_hex(test::read_all(**src)), vl::sha256_hex(expected)) << name;
    EXPECT_TRUE((*src)->description().starts_with("vhd:image:")) << name;
  }
}

}  // namespace
}  // namespace vl::storage
