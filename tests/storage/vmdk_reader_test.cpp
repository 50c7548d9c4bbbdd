/*
 * Checks the VMDK reader by opening images and comparing the bytes, lengths or exact errors it
 * returns. Inputs come from three places: disks from the qemu-img fixture folder, sparse extents
 * assembled byte by byte in memory, and text descriptors whose extent files are written to a
 * temporary folder. The sparse cases patch header fields, the grain directory or table entries,
 * then open the buffer through open_vmdk_sparse_disk. Descriptor cases go through
 * parse_vmdk_descriptor, or through open_vmdk and open_source when recognising the file is part of
 * the check. Errors are mostly compared as kind plus full message, so rewording a message in the
 * reader breaks these tests.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "storage/image_file.h"
#include "storage/source.h"
#include "storage/vmdk.h"
#include "storage/vmdk_sparse.h"
#include "support/container_fixtures.h"
#include "support/memory_source.h"
#include "support/zlib_streams.h"

namespace vl::storage {
namespace {

namespace fs = std::filesystem;
using test::MemorySource;

// Shared expectation for a disk that depends on a parent, whether the link is found in a qemu
// snapshot, in a descriptor embedded in a sparse extent, or in a plain text descriptor.
const DomainError kChild(ErrorKind::NotSupported, kVmdkDifferencingUnsupported);

// --- against qemu-img ---------------------------------------------------------------

class VmdkQemuTest : public ::testing::TestWithParam<std::string> {};

// The parameter is both the createType name and the fixture subfolder. Each subformat is compared
// against the same raw.img, so all five must present identical guest bytes.
TEST_P(VmdkQemuTest, ReadsEverySubformatLikeQemu) {
  VL_REQUIRE_CONTAINER_FIXTURES(dir);
  const auto image = dir / "vmdk" / GetParam() / "disk.vmdk";
  auto src = open_vmdk(image.string(), platform::Executor::process());
  ASSERT_TRUE(src.has_value()) << src.error().message;
  EXPECT_EQ((*src)->description(), "vmdk:" + path_fingerprint(image.string()));
  test::expect_matches_qemu(**src, image, test::read_file_bytes(dir / "raw.img"));
}

INSTANTIATE_TEST_SUITE_P(Subformats, VmdkQemuTest,
                         ::testing::Values("monolithicSparse", "monolithicFlat", "twoGbMaxExtentSparse",
                                           "twoGbMaxExtentFlat", "streamOptimized"));

// The base disk from the same folder must still open, which ties the refusal to the child image
// and not to the folder or the fixture set.
TEST(VmdkQemuRefusalTest, SnapshotDiskNeedsItsParent) {
  VL_REQUIRE_CONTAINER_FIXTURES(dir);
  auto src = open_vmdk((dir / "refuse" / "child.vmdk").string(), platform::Executor::process());
  ASSERT_FALSE(src.has_value());
  EXPECT_EQ(src.error(), kChild);
  EXPECT_TRUE(open_vmdk((dir / "refuse" / "base.vmdk").string(), platform::Executor::process()).has_value());
}

// Writes the low byte first: 0x12345678 becomes 78 56 34 12. There is no bounds check, so the
// buffer must already reach at + 4.
void put_le32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Stores the low half first and the high half four bytes later, so the buffer must reach at + 8.
void put_le64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  put_le32(b, at, static_cast<uint32_t>(v));
  put_le32(b, at + 4, static_cast<uint32_t>(v >> 32));
}

TEST(VmdkQemuRefusalTest, CorruptGrainDirectoryFallsBackToTheRedundantCopy) {
  VL_REQUIRE_CONTAINER_FIXTURES(dir);
  auto bytes = test::read_file_bytes(dir / "vmdk" / "monolithicSparse" / "disk.vmdk");
  const auto raw = test::read_file_bytes(dir / "raw.img");
  // Byte 8 is the low byte of the header flags, and bit value 2 announces the redundant directory.
  // Without it the fallback below would have nothing to fall back to.
  ASSERT_NE(bytes[8] & 2, 0) << "qemu-img keeps a redundant grain directory";
  // Offset 56 holds the primary directory's sector number. Size divided by 512 is the first sector
  // after the last whole one, so the value is plausible as a number but has no directory behind
  // it.
  put_le64(bytes, 56, bytes.size() / 512);  // primary directory past the end of the file
  auto src = open_vmdk_sparse_disk(std::make_unique<MemorySource>(bytes), platform::Executor::process());
  ASSERT_TRUE(src.has_value()) << src.error().message;
  EXPECT_EQ(test::read_all(**src, 1 << 20), raw);

  // Without a redundant copy the damaged directory ends the open.
  put_le64(bytes, 48, 0);
  src = open_vmdk_sparse_disk(std::make_unique<MemorySource>(bytes), platform::Executor::process());
  ASSERT_FALSE(src.has_value());
  EXPECT_EQ(src.error(), DomainError(ErrorKind::InvalidData, "vmdk: grain directory extends past end of file"));
  // 2^55 sectors times 512 bytes is 2^64, one more than a 64-bit byte offset can hold, so this
  // must be reported as overflow before any comparison with the file size.
  put_le64(bytes, 56, 1ULL << 55);
  EXPECT_EQ(open_vmdk_sparse_disk(std::make_unique<MemorySource>(bytes), platform::Executor::process()).error().message, "vmdk: GD offset overflow");
}

// --- hand-made sparse extents -------------------------------------------------------

// Header at sector 0, grain directory at sector 1, grain table at sector 2, grains
// from sector 4; grains of one sector, 8 entries per table, 16 sectors of capacity.
struct TinyExtent {
  // Zero-filled, so grain table entries a test does not set stay 0 and read as unallocated. The
  // file is 8192 bytes, the same as the disk's capacity.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(16 * 512);
  TinyExtent() {
    std::memcpy(bytes.data(), "KDMV", 4);
    put_le32(bytes, 4, 1);
    put_le64(bytes, 12, 16);  // capacity
    put_le64(bytes, 20, 1);   // grain size
    put_le32(bytes, 44, 8);   // grain table entries
    put_le64(bytes, 56, 1);   // grain directory
    // One table covers 8 grains of one sector, so 16 sectors need two directory entries. The zero
    // in GD[1] leaves sectors 8 to 15 without a table.
    put_le32(bytes, 512, 2);  // GD[0] -> table at sector 2; GD[1] = 0
  }
  // Patches the table at sector 2, byte 1024. The index must stay within 0 to 7 to remain inside
  // that table, and the sector is counted from the start of the file, not from the first grain.
  void grain(size_t index, uint32_t sector) { put_le32(bytes, 1024 + 4 * index, sector); }
  Result<std::unique_ptr<BlockSource>> open() const {
    return open_vmdk_sparse_disk(std::make_unique<MemorySource>(bytes), platform::Executor::process());
  }
};

// Each case changes a valid TinyExtent just enough to reach one check, and cases without an error
// pin values that must stay accepted, such as a grain size of 2048 next to the refused 4096.
TEST(VmdkSparseHeaderTest, RefusalsAndAcceptedLimits) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> patch;
    std::optional<DomainError> error;
  };
  const auto invalid = [](const char* m) { return DomainError(ErrorKind::InvalidData, m); };
  // The capacity cases sit around two limits: 2^55 sectors would overflow a byte count, and 2^37
  // sectors are exactly 64 TiB, so one more is refused. The huge directory case keeps the allowed
  // 2^37 but uses one entry per table, which would need 2^37 directory entries. A directory offset
  // of all ones sends the reader to the footer; 1535 bytes is one short of three sectors.
  const Case cases[] = {
      {"511 bytes", [](auto& b) { b.resize(511); }, invalid("vmdk: file too small for a sparse header")},
      {"version 4", [](auto& b) { put_le32(b, 4, 4); },
       DomainError(ErrorKind::NotSupported, "vmdk: sparse extent version 4 is not supported")},
      {"grain size 0", [](auto& b) { put_le64(b, 20, 0); }, invalid("vmdk: invalid grain size")},
      {"grain size 3", [](auto& b) { put_le64(b, 20, 3); }, invalid("vmdk: invalid grain size")},
      {"grain size 4096", [](auto& b) { put_le64(b, 20, 4096); }, invalid("vmdk: invalid grain size")},
      {"grain size 2048", [](auto& b) { put_le64(b, 20, 2048); }, std::nullopt},
      {"0 table entries", [](auto& b) { put_le32(b, 44, 0); }, invalid("vmdk: invalid grain table size")},
      {"8193 table entries", [](auto& b) { put_le32(b, 44, 8193); }, invalid("vmdk: invalid grain table size")},
      {"512 table entries", [](auto& b) { put_le32(b, 44, 512); }, std::nullopt},
      {"capacity 2^55", [](auto& b) { put_le64(b, 12, 1ULL << 55); }, invalid("vmdk: implausible capacity")},
      {"capacity above 64 TiB", [](auto& b) { put_le64(b, 12, (1ULL << 37) + 1); },
       invalid("vmdk: implausible capacity")},
      {"huge directory", [](auto& b) { put_le64(b, 12, 1ULL << 37), put_le32(b, 44, 1); },
       DomainError(ErrorKind::LimitExceeded, "vmdk: grain directory too large")},
      {"compression 2", [](auto& b) { put_le32(b, 8, 1u << 16), b[77] = 2; },
       DomainError(ErrorKind::NotSupported, "vmdk: compression algorithm 2 is not supported")},
      {"stream, file too short",
       [](auto& b) { put_le64(b, 56, ~0ULL), b.resize(1535); }, invalid("vmdk: stream footer missing")},
      {"stream, no footer", [](auto& b) { put_le64(b, 56, ~0ULL); }, invalid("vmdk: stream-optimized footer not found")},
      {"stream, footer without directory",
       [](auto& b) {
         // The header is copied after its directory offset becomes all ones, so the footer at byte
         // 7168 is found but again points to a footer instead of a directory.
         put_le64(b, 56, ~0ULL);
         std::memcpy(b.data() + b.size() - 1024, b.data(), 512);
       },
       invalid("vmdk: footer has no grain directory")},
  };
  for (const Case& c : cases) {
    // A fresh extent per case keeps one patch, including a resize, from leaking into the next.
    TinyExtent ext;
    c.patch(ext.bytes);
    auto src = ext.open();
    if (c.error) {
      ASSERT_FALSE(src.has_value()) << c.name;
      EXPECT_EQ(src.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(src.has_value()) << c.name << ": " << src.error().message;
    }
  }
}

// A parentCID of all f digits means no parent, and it must be recognised in either letter case and
// inside quotes. Any other value makes the disk a child.
TEST(VmdkSparseHeaderTest, EmbeddedDescriptorWithParentIsRefused) {
  for (const char* cid : {"ffffffff", "FFFFFFFF", "\"ffffffff\"", "1234abcd"}) {
    TinyExtent ext;
    const std::string text = std::string("# Disk DescriptorFile\nparentCID=") + cid + "\r\n";
    // Sector 7 is unused by the tiny layout. The text fills only part of it, so the reader also
    // has to cope with the zero padding that follows.
    std::memcpy(ext.bytes.data() + 7 * 512, text.data(), text.size());
    // Offsets 28 and 36 give the embedded descriptor's start and length in sectors: one sector at
    // sector 7.
    put_le64(ext.bytes, 28, 7);
    put_le64(ext.bytes, 36, 1);
    auto src = ext.open();
    if (std::string(cid) == "1234abcd") {
      ASSERT_FALSE(src.has_value());
      EXPECT_EQ(src.error(), kChild);
    } else {
      EXPECT_TRUE(src.has_value()) << cid;
    }
  }
}

TEST(VmdkSparseReadTest, GrainEntriesHolesAndZeroedGrains) {
  // The same table is read with and without the flag because entry value 1 changes meaning with
  // it: a grain of zeros, or an ordinary pointer to sector 1.
  for (bool zeroed_flag : {false, true}) {
    TinyExtent ext;
    if (zeroed_flag) put_le32(ext.bytes, 8, kVmdkFlagZeroedGrainEntries);
    std::memset(ext.bytes.data() + 512, 0x11, 4);  // sector 1 holds the directory: 0x11 bytes
    put_le32(ext.bytes, 512, 2);
    std::memset(ext.bytes.data() + 4 * 512, 0x44, 512);
    std::memset(ext.bytes.data() + 5 * 512, 0x55, 512);
    ext.grain(0, 1);  // entry 1: zeroed grain with the flag, else the grain at sector 1
    ext.grain(1, 4);
    ext.grain(2, 5);  // grains 1 and 2 lie back to back
    auto src = ext.open();
    ASSERT_TRUE(src.has_value()) << src.error().message;
    EXPECT_EQ((*src)->len(), 16u * 512);
    std::vector<uint8_t> buf(16 * 512);
    // One read spans every kind of grain, so it must be split where the mapping changes and still
    // report the full length.
    ASSERT_EQ((*src)->read_at(0, buf).value(), buf.size());
    EXPECT_EQ(buf[0], zeroed_flag ? 0 : 2) << "first byte of sector 1 is the directory entry 2";
    EXPECT_EQ(buf[512], 0x44);
    EXPECT_EQ(buf[1024 + 511], 0x55);
    // Sectors 3 to 7 have zero entries in the first table, and sectors 8 to 15 have no table at
    // all: 5 + 8 = 13 sectors of zeros.
    EXPECT_EQ(std::count(buf.begin() + 3 * 512, buf.end(), 0), 13 * 512) << "unallocated grains and tables";
  }
}

TEST(VmdkSparseReadTest, GrainTableOutsideTheFile) {
  TinyExtent ext;
  // Only the second directory entry is damaged. Opening still succeeds, the error appears on
  // reading sector 8, the first one that table covers, and sector 0 stays readable through GD[0].
  put_le32(ext.bytes, 512 + 4, 1000);  // GD[1] points past the end of the file
  auto src = ext.open();
  ASSERT_TRUE(src.has_value());
  std::vector<uint8_t> buf(512);
  EXPECT_EQ((*src)->read_at(8 * 512, buf).error(),
            DomainError(ErrorKind::InvalidData, "vmdk: grain table outside the file"));
  EXPECT_TRUE((*src)->read_at(0, buf).has_value());
}

// The sign of window_bits selects the framing, following zlib's convention: 15 gives a zlib header
// and checksum, -15 gives raw DEFLATE.
std::vector<uint8_t> compress(const std::vector<uint8_t>& in, int window_bits) {
  return vl::test::deflate_bytes(in, window_bits);
}

// A stream-optimized extent: 2-sector grains, capacity 5 sectors (the last grain is
// cut at the capacity), directory and table found through the footer.
TEST(VmdkSparseReadTest, StreamOptimizedGrains) {
  // Sector layout: header 0, directory 2, table 3, grains at 6, 10 and 14, footer 22. Five sectors
  // of capacity in 2-sector grains make three grains, and the last holds one sector.
  std::vector<uint8_t> b(24 * 512);
  std::memcpy(b.data(), "KDMV", 4);
  put_le32(b, 4, 3);
  put_le32(b, 8, kVmdkFlagCompressed);
  put_le64(b, 12, 5);
  put_le64(b, 20, 2);
  put_le32(b, 44, 4);
  put_le64(b, 56, ~0ULL);
  b[77] = 1;
  // The footer is a copy of the header and differs only in its directory offset, so it must be
  // taken after all other header fields are set.
  std::vector<uint8_t> footer(b.begin(), b.begin() + 512);
  put_le64(footer, 56, 2);  // directory at sector 2, table at sector 3
  std::memcpy(b.data() + b.size() - 1024, footer.data(), 512);
  put_le32(b, 2 * 512, 3);

  // Writes a grain as an 8-byte starting sector, a 4-byte compressed size and the data from byte
  // 12. The packed data must fit before the next used sector, since nothing here checks for
  // overlap.
  auto grain = [&](uint32_t sector, uint64_t lba, const std::vector<uint8_t>& plain, int bits) {
    const auto packed = compress(plain, bits);
    put_le64(b, sector * 512, lba);
    put_le32(b, sector * 512 + 8, static_cast<uint32_t>(packed.size()));
    std::memcpy(b.data() + sector * 512 + 12, packed.data(), packed.size());
  };
  std::vector<uint8_t> g0(1024), g2(512);
  for (size_t i = 0; i < g0.size(); ++i) g0[i] = static_cast<uint8_t>(i * 3);
  for (size_t i = 0; i < g2.size(); ++i) g2[i] = static_cast<uint8_t>(200 - i);
  grain(6, 0, g0, 15);    // zlib-wrapped
  grain(10, 4, g2, -15);  // raw DEFLATE; grain 2 is one sector long (capacity 5)
  grain(14, 0, g2, 15);   // grain 1's marker names grain 0
  put_le32(b, 3 * 512 + 0, 6);
  // Grain 1 starts at guest sector 2, but the marker at file sector 14 says 0, so following this
  // entry must fail instead of returning another grain's data.
  put_le32(b, 3 * 512 + 4, 14);
  put_le32(b, 3 * 512 + 8, 10);

  auto counting = std::make_unique<test::FaultySource>(b);
  // The plain pointer is taken before ownership moves away, so the read counter can still be
  // watched. It must not be used once src is replaced further down.
  const auto* file = counting.get();
  auto src = open_vmdk_sparse_disk(std::move(counting), platform::Executor::process());
  ASSERT_TRUE(src.has_value()) << src.error().message;
  EXPECT_EQ((*src)->len(), 5u * 512);
  std::vector<uint8_t> buf(512);
  ASSERT_TRUE((*src)->read_at(0, buf).has_value());
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), g0.begin()));
  const size_t reads = file->reads();
  ASSERT_TRUE((*src)->read_at(512, buf).has_value());
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), g0.begin() + 512));
  EXPECT_EQ(file->reads(), reads + 1) << "the second read of a grain only reads its table entry";
  // Guest sector 4 is the start of grain 2. Only sector 4 is left below the capacity of 5, so 512
  // inflated bytes are a complete grain here, not a short one.
  ASSERT_TRUE((*src)->read_at(4 * 512, buf).has_value());
  EXPECT_EQ(buf, g2);
  EXPECT_EQ((*src)->read_at(2 * 512, buf).error(),
            DomainError(ErrorKind::InvalidData, "vmdk: grain marker LBA mismatch"));

  // A grain is exactly its size when inflated, and a zlib stream whose checksum fails is
  // damaged: it is not read again as raw DEFLATE.
  auto damaged = [&](const std::vector<uint8_t>& packed) {
    std::vector<uint8_t> d = b;
    put_le64(d, 6 * 512, 0);
    put_le32(d, 6 * 512 + 8, static_cast<uint32_t>(packed.size()));
    std::memcpy(d.data() + 6 * 512 + 12, packed.data(), packed.size());
    auto s = open_vmdk_sparse_disk(std::make_unique<MemorySource>(d), platform::Executor::process());
    return (*s)->read_at(0, buf);
  };
  EXPECT_EQ(damaged(compress(std::vector<uint8_t>(1000, 7), 15)).error(),
            DomainError(ErrorKind::InvalidData, "vmdk: compressed grain 0 inflates to 1000 of 1024 bytes"));
  auto bad_sum = compress(g0, 15);
  // The last byte belongs to the zlib checksum, so the compressed data itself stays intact. A
  // retry as raw DEFLATE could hide exactly this kind of damage.
  bad_sum.back() ^= 0x01;
  const auto r = damaged(bad_sum);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("deflate: ")) << r.error().message;

  // Claims 2048 + 4097 = 6145 compressed bytes for a grain that inflates to 1024.
  put_le32(b, 14 * 512 + 8, 2 * 1024 + 4097);
  // Corrects the marker to grain 1's real starting sector, 1 * 2 = 2, so that the earlier LBA
  // mismatch cannot mask the size error.
  put_le64(b, 14 * 512, 2);
  src = open_vmdk_sparse_disk(std::make_unique<MemorySource>(b), platform::Executor::process());
  EXPECT_EQ((*src)->read_at(2 * 512, buf).error(),
            DomainError(ErrorKind::InvalidData, "vmdk: implausible compressed grain size"));
}

// --- descriptors --------------------------------------------------------------------

class VmdkDescriptorTest : public ::testing::Test {
 protected:
  // Creates a.bin with 4 sectors and b.bin with 2, using different byte patterns so a read from
  // the wrong file shows. The process id in the folder name keeps parallel test processes apart.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vl_vmdk_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::vector<uint8_t> a(2048), b(1024);
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0xF0 ^ i);
    write("a.bin", a);
    write("b.bin", b);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& name, const std::vector<uint8_t>& bytes) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a test opens it.
    std::ofstream(dir_ / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Extent names in the text are resolved against the temporary folder, so a.bin and b.bin can be
  // named without a path.
  Result<std::unique_ptr<BlockSource>> parse(const std::string& text) {
    return parse_vmdk_descriptor(text, dir_.string(), platform::Executor::process());
  }
  fs::path dir_;
};

TEST_F(VmdkDescriptorTest, ExtentLines) {
  struct Case {
    const char* text;
    std::variant<uint64_t, DomainError> expect;  // total sectors, or the failure
  };
  const auto invalid = [](const char* m) { return DomainError(ErrorKind::InvalidData, m); };
  // Numbers sit at the edges: 18446744073709551616 is 2^64 and does not fit the size field,
  // 36028797018963968 is 2^55 sectors and overflows once multiplied by 512, and 137438953472
  // sectors are 64 TiB, so one further sector is too many. A double space is tolerated after the
  // size but not before it. The three-extent case adds up 4 + 2 + 1 = 7.
  const Case cases[] = {
      {"RW 4 FLAT \"a.bin\" 0", uint64_t{4}},
      {"RW  4 FLAT \"a.bin\" 0", invalid("vmdk: bad extent size")},
      {"RW 4    flat    \"a.bin\"    +1 trailing words", uint64_t{4}},
      {"RW -4 FLAT \"a.bin\"", invalid("vmdk: bad extent size")},
      {"RW + FLAT \"a.bin\"", invalid("vmdk: bad extent size")},
      {"RW 18446744073709551616 ZERO", invalid("vmdk: bad extent size")},
      {"rw 4 FLAT \"a.bin\"", invalid("vmdk: descriptor lists no extents")},
      {"RW 4 FLAT \"a=b.bin\"", invalid("vmdk: descriptor lists no extents")},
      {"RW 4 SESPARSE \"a.bin\"", DomainError(ErrorKind::NotSupported, "vmdk: extent type 'SESPARSE' is not supported")},
      {"RW 4 FLAT a.bin", invalid("vmdk: bad extent offset")},
      {"RW 4 FLAT \"a.bin", invalid("vmdk: unterminated extent file name")},
      {"RW 4 ZERO\nRDONLY 2 FLAT \"b.bin\"\nNOACCESS 1 VMFS \"a.bin\" 3", uint64_t{7}},
      {"RW 36028797018963968 ZERO", invalid("vmdk: extent size overflow")},
      {"RW 4 FLAT \"a.bin\" 36028797018963968", invalid("vmdk: extent offset overflow")},
      {"RW 137438953472 ZERO\nRW 1 ZERO", invalid("vmdk: total size implausible")},
      {"RW 4 FLAT \"missing.bin\"", DomainError(ErrorKind::SourceReadError, "entity not found: " + dir_.string() + "/missing.bin")},
      {"createType=\"partitionedDevice\"\nRW 4 ZERO",
       DomainError(ErrorKind::NotSupported, "vmdk: createType 'partitionedDevice' is not supported")},
      {"createType = monolithicFlat\nRW 4 ZERO", uint64_t{4}},
      {"parentCID=ffffffff\nRW 4 ZERO", uint64_t{4}},
      {"parentCID = \"FFFFFFFF\"\nRW 4 ZERO", uint64_t{4}},
      {"parentCID=0000abcd\nRW 4 ZERO", kChild},
      {"  # RW 4 ZERO\n\u3000RW 4 ZERO\u3000\r\n", uint64_t{4}},
  };
  for (const Case& c : cases) {
    auto src = parse(c.text);
    if (const auto* sectors = std::get_if<uint64_t>(&c.expect)) {
      ASSERT_TRUE(src.has_value()) << c.text << ": " << src.error().message;
      EXPECT_EQ((*src)->len(), *sectors * 512) << c.text;
    } else {
      ASSERT_FALSE(src.has_value()) << c.text;
      EXPECT_EQ(src.error(), std::get<DomainError>(c.expect)) << c.text;
    }
  }
}

TEST_F(VmdkDescriptorTest, ExtentFileNames) {
  const DomainError rejected(ErrorKind::InvalidData,
                             "vmdk_extent_path_rejected: extent files must be plain names in the descriptor's folder");
  // Besides paths and control characters, the list covers Windows device names, which are refused
  // in any letter case, with an extension, with a space before the extension, and with a
  // superscript digit.
  for (const char* name : {"../a.bin", "sub/a.bin", "sub\\a.bin", "c:a.bin", "", ".", "..", "con.vmdk", "COM1",
                           "lpt\u00B9.vmdk", "nul .txt", "a\tb", "a\u0085b"}) {
    EXPECT_EQ(check_vmdk_extent_path(name).error(), rejected) << name;
  }
  EXPECT_EQ(check_vmdk_extent_path(std::string(256, 'a')).error(), rejected);
  // Near misses that must stay allowed: COM10 has two digits, console merely begins with con, and
  // a space inside a name is fine.
  for (const char* name : {"disk-flat.vmdk", "COM10", "console.vmdk", "a b.vmdk"}) {
    EXPECT_TRUE(check_vmdk_extent_path(name).has_value()) << name;
  }
  EXPECT_EQ(parse("RW 4 ZERO\nRW 4 FLAT").error(), rejected) << "a flat extent without a name";
}

// The limit is inclusive. The same text is extended by one line, so the only difference between
// success and failure is the extent count.
TEST_F(VmdkDescriptorTest, ExtentCountLimit) {
  std::string text;
  for (size_t i = 0; i < kVmdkMaxExtents; ++i) text += "RW 1 ZERO\n";
  EXPECT_TRUE(parse(text).has_value());
  text += "RW 1 ZERO\n";
  EXPECT_EQ(parse(text).error(), DomainError(ErrorKind::LimitExceeded, "vmdk: too many extents"));
}

TEST_F(VmdkDescriptorTest, ReadsAcrossExtents) {
  // b.bin from sector 1, then 2 zero sectors, then a.bin from its start.
  auto src = parse("RW 1 FLAT \"b.bin\" 1\nRW 2 ZERO\nRW 4 FLAT \"a.bin\"");
  ASSERT_TRUE(src.has_value()) << src.error().message;
  // The 0xCC fill makes the zero extent prove itself: its bytes must be written by the read, not
  // merely left alone.
  std::vector<uint8_t> buf(7 * 512, 0xCC);
  ASSERT_EQ((*src)->read_at(0, buf).value(), buf.size());
  // The extent skips one sector of b.bin, so the disk's first byte is byte 512 of that file. The
  // cast drops the high bits and leaves 0xF0.
  EXPECT_EQ(buf[0], static_cast<uint8_t>(0xF0 ^ 512));
  EXPECT_EQ(std::count(buf.begin() + 512, buf.begin() + 1536, 0), 1024);
  EXPECT_EQ(buf[1536 + 300], static_cast<uint8_t>(300));
  std::vector<uint8_t> small(100);
  // Starts 50 bytes before the third extent. Index 49 is the last zero byte, index 50 is a.bin's
  // byte 0, also zero, and index 51 is its byte 1, which shows the boundary is not off by one.
  ASSERT_EQ((*src)->read_at(1536 - 50, small).value(), 100u);
  EXPECT_EQ(small[49], 0);
  EXPECT_EQ(small[50], 0);
  EXPECT_EQ(small[51], 1);
  // The disk is exactly 7 sectors long, so a read at its end succeeds with 0 bytes and is not an
  // error.
  EXPECT_EQ((*src)->read_at(7 * 512, small).value(), 0u);
}

// A split disk lists more extent files than the process may hold open: they are opened as
// they are read, and every one reads its own bytes, in order and in a second pass.
TEST_F(VmdkDescriptorTest, MoreExtentFilesThanTheOpenFileLimit) {
  constexpr size_t kExtents = 400;
  std::string text = "# Disk DescriptorFile\ncreateType=\"twoGbMaxExtentFlat\"\n";
  for (size_t i = 0; i < kExtents; ++i) {
    const std::string name = "split-f" + std::to_string(i) + ".vmdk";
    // Each file is filled with its index modulo 256, so neighbouring extents never hold the same
    // byte.
    write(name, std::vector<uint8_t>(512, static_cast<uint8_t>(i)));
    text += "RW 1 FLAT \"" + name + "\" 0\n";
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  size_t open_now = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++open_now;
  rlimit low = saved;
  // The soft limit leaves room for descriptors already open, the reader's own maximum and 16
  // spare. That has to stay well below 400 for the test to mean anything, and the minimum avoids
  // raising the existing limit.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, open_now + kVmdkMaxOpenExtentFiles + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto src = parse(text);
  std::vector<uint8_t> sector(512);
  // Results are collected in a flag because a failing ASSERT returns from the test at once, which
  // would leave the lowered limit in force for the rest of the process.
  bool equal = src.has_value();
  for (int pass = 0; pass < 2 && equal; ++pass) {
    for (size_t i = 0; i < kExtents && equal; ++i) {
      // The second pass runs from extent 399 down to 0, so files opened early in the first pass
      // are needed again after many others.
      const size_t at = pass == 0 ? i : kExtents - 1 - i;
      auto n = (*src)->read_at(at * 512, sector);
      equal = n && *n == 512 && std::count(sector.begin(), sector.end(), static_cast<uint8_t>(at)) == 512;
    }
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(src.has_value()) << src.error().message;
  EXPECT_EQ((*src)->len(), kExtents * 512);
  EXPECT_TRUE(equal);
}

TEST_F(VmdkDescriptorTest, OpenRecognisesDescriptorFiles) {
  const auto path = [&](const char* n) { return (dir_ / n).string(); };
  // The comment line alone identifies the file as a descriptor; there is no createType. The next
  // file drops that line and is refused although its extent line is valid.
  std::string header_only = "# Disk DescriptorFile\nRW 4 FLAT \"a.bin\"\n";
  write("d1.vmdk", std::vector<uint8_t>(header_only.begin(), header_only.end()));
  auto src = open_vmdk(path("d1.vmdk"), platform::Executor::process());
  ASSERT_TRUE(src.has_value()) << src.error().message;
  EXPECT_EQ((*src)->description(), "vmdk:" + path_fingerprint(path("d1.vmdk")));

  std::string neither = "RW 4 FLAT \"a.bin\"\n";
  write("d2.vmdk", std::vector<uint8_t>(neither.begin(), neither.end()));
  EXPECT_EQ(open_vmdk(path("d2.vmdk"), platform::Executor::process()).error(),
            DomainError(ErrorKind::InvalidData, "vmdk_signature_missing: neither a sparse extent nor a descriptor file"));

  // One byte above the limit. The text begins with createType, so the content looks like a
  // descriptor and the size is what causes the refusal.
  std::vector<uint8_t> big(kVmdkMaxDescriptorBytes + 1, ' ');
  std::memcpy(big.data(), "createType", 10);
  write("d3.vmdk", big);
  EXPECT_EQ(open_vmdk(path("d3.vmdk"), platform::Executor::process()).error(),
            DomainError(ErrorKind::InvalidData, "vmdk: not a sparse extent, and at 16777217 bytes too large for a "
                                                "descriptor file (at most 16777216)"));
}

// A split flat disk whose descriptor is larger than 64 KiB (here 2,500 extents over one data
// file) is still a descriptor, with or without the .vmdk extension.
TEST_F(VmdkDescriptorTest, LargeDescriptorsAreRecognisedByContent) {
  std::vector<uint8_t> data(2500 * 512);
  // Within a sector the bytes count upwards, and each sector starts 7 higher than the one before,
  // modulo 256, so a read that is off by one sector does not match.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i / 512 * 7 + i);
  write("data-flat.bin", data);
  for (const char* name : {"big.vmdk", "big.descriptor"}) {
    std::string text = "# Disk DescriptorFile\nversion=1\ncreateType=\"twoGbMaxExtentFlat\"\n";
    // Extents in reverse order of the data file, so that a misplaced one reads wrong bytes.
    for (int i = 2499; i >= 0; --i) text += "RW 1 FLAT \"data-flat.bin\" " + std::to_string(i) + "\n";
    // Guards the premise of the test: if the generated text shrank to 64 KiB or less, the
    // large-descriptor case would no longer be exercised.
    ASSERT_GT(text.size(), 65536u);
    write(name, std::vector<uint8_t>(text.begin(), text.end()));
    const std::string path = (dir_ / name).string();
    ASSERT_EQ(detect_image_kind(path).value(), ImageKind::Vmdk) << name;
    auto src = open_source(path);
    ASSERT_TRUE(src.has_value()) << src.error().message;
    ASSERT_EQ((*src)->len(), data.size());
    std::vector<uint8_t> sector(512);
    // Disk sector k maps to data sector 2499 - k, so sector 0 comes from 2499 and sector 1234 from
    // 1265. The samples cover both ends and the middle.
    for (uint64_t k : {0u, 1u, 1234u, 2499u}) {
      ASSERT_EQ((*src)->read_at(k * 512, sector).value(), 512u);
      EXPECT_TRUE(std::equal(sector.begin(), sector.end(), data.begin() + static_cast<std::ptrdiff_t>((2499 - k) * 512)))
          << name << " sector " << k;
    }
  }
}

}  // namespace
}  // namespace vl::storage
