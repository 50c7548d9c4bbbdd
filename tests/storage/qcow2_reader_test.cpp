/*
 * Checks open_qcow2 and the reads through the source it returns. Images made by qemu-img are
 * compared with qemu and with the raw disk they hold, or must be refused with an exact error.
 * TinyImage builds a 4 KiB file in memory for single header fields and table entries that have to
 * be wrong in one precise way. Its bytes are patched first and opened afterwards, and a test that
 * patches again also opens again. Some faults are reported on opening, others only when a read
 * reaches the bad entry.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <thread>

#include "storage/formats.h"
#include "storage/image_file.h"
#include "support/container_fixtures.h"
#include "support/memory_source.h"
#include "support/zlib_streams.h"

namespace vl::storage {
namespace {

using test::MemorySource;

// --- against qemu-img ---------------------------------------------------------------

class Qcow2QemuTest : public ::testing::TestWithParam<std::string> {};

TEST_P(Qcow2QemuTest, ReadsEveryVariantLikeQemu) {
  VL_REQUIRE_CONTAINER_FIXTURES(dir);
  const auto image = dir / "qcow2" / (GetParam() + ".qcow2");
  auto file = open_component_file(image.string());
  ASSERT_TRUE(file.has_value()) << file.error().message;
  // Taken before the move below, which hands the file over and leaves the pointer empty.
  const std::string file_desc = (*file)->description();
  auto src = open_qcow2(std::move(*file), platform::Executor::process());
  ASSERT_TRUE(src.has_value()) << src.error().message;
  EXPECT_EQ((*src)->description(), "qcow2:" + file_desc);
  // The sector size stays 512 for every cluster size in the list of variants.
  EXPECT_EQ((*src)->sector_size(), 512u);
  test::expect_matches_qemu(**src, image, test::read_file_bytes(dir / "raw.img"));
}

// Gives 2 * 5 * 2 = 20 names such as "compat0.10-cs512-plain", which are also the file names
// without their extension. The sizes 512 and 2097152 are 2^9 and 2^21, the smallest and largest
// clusters the reader accepts.
std::vector<std::string> qcow2_variants() {
  std::vector<std::string> out;
  for (const char* compat : {"0.10", "1.1"}) {
    for (const char* cs : {"512", "4096", "65536", "1048576", "2097152"}) {
      for (const char* c : {"plain", "compressed"}) {
        out.push_back(std::string("compat") + compat + "-cs" + cs + "-" + c);
      }
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Variants, Qcow2QemuTest, ::testing::ValuesIn(qcow2_variants()),
                         [](const auto& case_info) {
                           std::string n = case_info.param;
                           // Dots and dashes are not allowed in test names, so this turns the name
                           // into "compat0_10_cs512_plain". The image is still found because
                           // GetParam() returns the unchanged string.
                           for (char& c : n) c = (c == '.' || c == '-') ? '_' : c;
                           return n;
                         });

// Readers on several threads share the one-entry cache of inflated clusters: each
// thread walks the disk in its own order, so the entry is replaced under the others.
TEST(Qcow2QemuConcurrencyTest, ThreadsReadCompressedClustersTogether) {
  VL_REQUIRE_CONTAINER_FIXTURES(dir);
  auto file = open_component_file((dir / "qcow2" / "compat1.1-cs4096-compressed.qcow2").string());
  ASSERT_TRUE(file.has_value());
  auto src = open_qcow2(std::move(*file), platform::Executor::process());
  ASSERT_TRUE(src.has_value());
  const auto raw = test::read_file_bytes(dir / "raw.img");
  std::vector<std::thread> threads;
  // Each thread writes only its own counter, and the vector never grows while they run, so no lock
  // is needed. The counters are read after all joins.
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the thread runs. The rest is
    // captured by reference and outlives the threads, which are joined in this function.
    threads.emplace_back([&, t] {
      // 3,000 does not divide the 4,096-byte cluster, so many reads cross a cluster boundary and
      // need two inflated clusters.
      std::vector<uint8_t> buf(3000);
      const uint64_t pieces = raw.size() / buf.size();
      for (uint64_t i = 0; i < pieces; ++i) {
        // The odd factor 2 * t + 1 gives each thread its own stride (7919, 23757, 39595 and 55433
        // pieces, modulo the total), so they ask for different clusters at the same time. The
        // result is a multiple of 3,000 and leaves room for a full buffer.
        const uint64_t at = ((i * static_cast<uint64_t>(2 * t + 1) * 7919) % pieces) * buf.size();
        auto r = (*src)->read_at(at, buf);
        if (!r || !std::equal(buf.begin(), buf.end(), raw.begin() + static_cast<std::ptrdiff_t>(at))) {
          ++bad[static_cast<size_t>(t)];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

TEST(Qcow2RefusalTest, ImagesQemuMakesThatCannotBeReadAlone) {
  VL_REQUIRE_CONTAINER_FIXTURES(dir);
  struct Case {
    const char* file;
    const char* message;
  };
  const Case cases[] = {
      {"overlay.qcow2",
       "qcow2_backing_file_unsupported: this QCOW2 image is an overlay that needs its backing file; open the "
       "base image or flatten it (qemu-img convert) first"},
      {"encrypted.qcow2", "qcow2_encrypted_unsupported: encrypted QCOW2 images are not supported"},
      {"external.qcow2", "qcow2: images with an external data file are not supported"},
      {"extended-l2.qcow2", "qcow2: extended L2 entries (subclusters) are not supported"},
      {"zstd.qcow2", "qcow2: zstd-compressed clusters are not supported"},
  };
  for (const Case& c : cases) {
    const auto path = dir / "refuse" / c.file;
    if (!std::filesystem::exists(path)) continue;  // qemu-img built without zstd
    auto file = open_component_file(path.string());
    ASSERT_TRUE(file.has_value());
    auto src = open_qcow2(std::move(*file), platform::Executor::process());
    ASSERT_FALSE(src.has_value()) << c.file;
    // Compares kind and full text, so rewording a message in the reader means changing it here
    // too.
    EXPECT_EQ(src.error(), DomainError(ErrorKind::NotSupported, c.message)) << c.file;
  }
}

// --- hand-made images ---------------------------------------------------------------

void put_be32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  // QCOW2 stores its numbers with the highest byte first: 9 becomes 00 00 00 09.
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void put_be64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  put_be32(b, at, static_cast<uint32_t>(v >> 32));
  put_be32(b, at + 4, static_cast<uint32_t>(v));
}

// A small image with 512-byte clusters: header at 0, L1 table at 512, one L2 table at
// 1024 and cluster data from 1536 on. An L1 entry covers 32 KiB.
struct TinyImage {
  // Eight clusters: header, L1, L2 and five for data. An L2 table holds 512 / 8 = 64 entries of
  // 512 bytes each, so the default 64 KiB disk needs exactly the two L1 entries declared below.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(4096);
  explicit TinyImage(uint32_t version, uint64_t virtual_size = 65536) {
    put_be32(bytes, 0, 0x514649FB);
    put_be32(bytes, 4, version);
    put_be32(bytes, 20, 9);
    put_be64(bytes, 24, virtual_size);
    put_be32(bytes, 36, 2);
    put_be64(bytes, 40, 512);
    // Version 3 states its header length at offset 100. The version 2 header ends at byte 72 and
    // has no such field.
    if (version == 3) put_be32(bytes, 100, 104);
    put_be64(bytes, 512, 1024);  // L1[0] -> L2 at 1024; L1[1] = 0
  }
  // Writes the entry as given, flag bits included. The index must stay below 64, or the write
  // lands in the data clusters.
  void l2(size_t index, uint64_t entry) { put_be64(bytes, 1024 + 8 * index, entry); }
  // Takes a byte offset in the file, not a cluster number.
  void fill_cluster(size_t at, uint8_t value) { std::memset(bytes.data() + at, value, 512); }
  Result<std::unique_ptr<BlockSource>> open() const {
    return open_qcow2(std::make_unique<MemorySource>(bytes), platform::Executor::process());
  }
};

TEST(Qcow2HeaderTest, RefusalsAndAcceptedLimits) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> patch;
    std::optional<DomainError> error;  // nothing: opens
  };
  const auto invalid = [](const char* m) { return DomainError(ErrorKind::InvalidData, m); };
  const auto unsupported = [](const char* m) { return DomainError(ErrorKind::NotSupported, m); };
  // Where two faults meet, the expected error fixes the order of the checks: features 0x14 hold
  // both 0x4 and 0x10, and the external file is named first. A 64 TiB disk needs 2^31 L1 entries,
  // or 16 GiB, and must hit the size limit before the file end is considered. With 1,000 declared
  // entries the table would pass the end of the file, yet the image opens because the disk needs
  // only two.
  const Case cases[] = {
      {"71 bytes", [](auto& b) { b.resize(71); }, invalid("qcow2: file too small for a header")},
      {"bad magic", [](auto& b) { b[3] = 0xFA; }, invalid("qcow2: magic 'QFI\\xfb' missing")},
      {"version 1", [](auto& b) { put_be32(b, 4, 1); },
       unsupported("qcow2: version 1 is not supported (only QCOW2 v2/v3)")},
      {"cluster bits 8", [](auto& b) { put_be32(b, 20, 8); }, invalid("qcow2: invalid cluster size")},
      {"cluster bits 22", [](auto& b) { put_be32(b, 20, 22); }, invalid("qcow2: invalid cluster size")},
      {"cluster bits 21", [](auto& b) { put_be32(b, 20, 21); }, std::nullopt},
      {"size above 64 TiB", [](auto& b) { put_be64(b, 24, (64ULL << 40) + 1); },
       invalid("qcow2: implausible virtual size")},
      {"v3 truncated", [](auto& b) { put_be32(b, 4, 3), b.resize(103); }, invalid("qcow2: v3 header truncated")},
      {"dirty", [](auto& b) { put_be32(b, 4, 3), put_be64(b, 72, 0x1); }, std::nullopt},
      {"corrupt", [](auto& b) { put_be32(b, 4, 3), put_be64(b, 72, 0x2); }, std::nullopt},
      {"external data and extended L2", [](auto& b) { put_be32(b, 4, 3), put_be64(b, 72, 0x14); },
       unsupported("qcow2: images with an external data file are not supported")},
      {"extended L2", [](auto& b) { put_be32(b, 4, 3), put_be64(b, 72, 0x10); },
       unsupported("qcow2: extended L2 entries (subclusters) are not supported")},
      {"unknown feature", [](auto& b) { put_be32(b, 4, 3), put_be64(b, 72, 0x20); },
       unsupported("qcow2: unknown incompatible features 0x20")},
      {"zstd", [](auto& b) { put_be32(b, 4, 3), put_be64(b, 72, 0x8), put_be32(b, 100, 112), b[104] = 1; },
       unsupported("qcow2: zstd-compressed clusters are not supported")},
      {"compression byte beyond a 104-byte header",
       [](auto& b) { put_be32(b, 4, 3), put_be64(b, 72, 0x8), put_be32(b, 100, 104), b[104] = 1; }, std::nullopt},
      {"L1 one short", [](auto& b) { put_be32(b, 36, 1); }, invalid("qcow2: L1 table too small for the disk size")},
      {"L1 past the end", [](auto& b) { put_be64(b, 40, 4096 - 8); },
       invalid("qcow2: L1 table extends past end of file")},
      {"L1 offset overflow", [](auto& b) { put_be64(b, 40, ~0ULL - 4); },
       invalid("qcow2: L1 table extends past end of file")},
      {"L1 too large", [](auto& b) { put_be64(b, 24, 64ULL << 40), put_be32(b, 36, 0xFFFFFFFF); },
       DomainError(ErrorKind::LimitExceeded, "qcow2: L1 table too large")},
      {"larger L1 size than needed", [](auto& b) { put_be32(b, 36, 1000); }, std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh version 2 image; those about version 3 first rewrite the
    // version field at offset 4. Their header length stays 0 unless they set it, and the reader
    // accepts that.
    TinyImage img(2);
    c.patch(img.bytes);
    auto src = img.open();
    if (c.error) {
      ASSERT_FALSE(src.has_value()) << c.name;
      EXPECT_EQ(src.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(src.has_value()) << c.name << ": " << src.error().message;
    }
  }
}

TEST(Qcow2HeaderTest, EmptyVersion2ImageOf72Bytes) {
  TinyImage img(2, 0);
  // A disk of size 0 needs no L1 table, so its count and offset can both be 0.
  put_be32(img.bytes, 36, 0);
  put_be64(img.bytes, 40, 0);
  // Exactly the length of a version 2 header; the table of refusals above shows that 71 bytes are
  // too few.
  img.bytes.resize(72);
  auto src = img.open();
  ASSERT_TRUE(src.has_value()) << src.error().message;
  EXPECT_EQ((*src)->len(), 0u);
  std::vector<uint8_t> buf(16);
  // Reading at the end of the disk succeeds with a count of 0 and is not an error.
  EXPECT_EQ((*src)->read_at(0, buf).value(), 0u);
}

TEST(Qcow2ReadTest, ZeroFlagCountsOnlyInVersion3) {
  for (uint32_t version : {2u, 3u}) {
    TinyImage img(version);
    img.fill_cluster(1536, 0xAB);
    img.l2(0, 1536 | 1);  // bit 0: "reads as zeros" in v3
    // Both entries point to the same data cluster, so only the flag can make the two halves of the
    // buffer differ.
    img.l2(1, 1536);
    auto src = img.open();
    ASSERT_TRUE(src.has_value());
    std::vector<uint8_t> buf(1024);
    ASSERT_EQ((*src)->read_at(0, buf).value(), 1024u);  // crosses into cluster 1
    EXPECT_EQ(buf[0], version == 3 ? 0 : 0xAB) << "version " << version;
    EXPECT_EQ(buf[1023], 0xAB);
    // The second L1 entry is 0: its 32 KiB read as zeros.
    std::fill(buf.begin(), buf.end(), 0xFF);
    // 32768 is the first byte covered by L1[1]. The buffer was filled with 0xFF beforehand, so the
    // zeros must have been written by this read and cannot be left over.
    ASSERT_EQ((*src)->read_at(32768, buf).value(), 1024u);
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), 1024);
  }
}

TEST(Qcow2ReadTest, MisalignedTablesAndTruncatedData) {
  TinyImage img(2);
  // The L2 table at 1024 is still aligned to 1 KiB, so the lookup gets as far as the data offset
  // before it fails.
  put_be32(img.bytes, 20, 10);  // 1 KiB clusters: 1536 is not a cluster boundary
  img.l2(0, 1536);
  auto src = img.open();
  std::vector<uint8_t> buf(512);
  EXPECT_EQ((*src)->read_at(0, buf).error(), DomainError(ErrorKind::InvalidData, "qcow2: misaligned data cluster"));

  // 8192 is aligned, so the offset passes that check and the file itself refuses the read: 8192 +
  // 512 = 8704.
  img.l2(0, 8192);  // a data cluster past the end of the file
  src = img.open();
  auto r = (*src)->read_at(0, buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "read past end: 8704 > 4096");

  // Now the table's own offset is misaligned, which has to be noticed before any entry is read
  // from it.
  put_be64(img.bytes, 512, 1536);
  src = img.open();
  EXPECT_EQ((*src)->read_at(0, buf).error(), DomainError(ErrorKind::InvalidData, "qcow2: misaligned L2 table"));
}

// In zlib, window bits of -15 mean raw deflate without header or checksum, the form in which QCOW2
// stores compressed clusters.
std::vector<uint8_t> deflate_raw(const std::vector<uint8_t>& in) { return vl::test::deflate_bytes(in, -15, 9); }

// A compressed L2 entry for 512-byte clusters: x = 61, one sector count bit.
uint64_t compressed_entry(uint64_t offset, uint64_t extra_sectors) {
  // Bit 62 marks the cluster as compressed and bit 61 counts further 512-byte sectors after the
  // one in which the data starts. The offset needs no alignment: 1700 with one extra sector allows
  // bytes up to 2560, and 2600 with none allows bytes up to 3072.
  return (1ULL << 62) | (extra_sectors << 61) | offset;
}

TEST(Qcow2ReadTest, CompressedClustersInflateOnceAndFailCleanly) {
  std::vector<uint8_t> plain(512);
  // The value changes every seven bytes, so data taken from the wrong place in the cluster shows
  // up: byte 300 is 42, byte 0 is 0.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i / 7);
  // Packs into a complete, valid stream that yields only 100 bytes, so what fails later is the
  // length and not the inflating.
  std::vector<uint8_t> short_plain(100, 0x5A);
  const auto packed = deflate_raw(plain);
  const auto packed_short = deflate_raw(short_plain);

  TinyImage img(3);
  std::memcpy(img.bytes.data() + 1700, packed.data(), packed.size());
  std::memcpy(img.bytes.data() + 2600, packed_short.data(), packed_short.size());
  img.l2(0, compressed_entry(1700, 1));
  img.l2(1, compressed_entry(2600, 0));
  img.l2(2, compressed_entry(4096 - 20, 1));     // runs past the end: cut at the file end
  img.l2(3, compressed_entry(4096, 0));          // starts at the end of the file
  auto counting = std::make_unique<test::FaultySource>(img.bytes);
  // Keeps a plain pointer for reading the counter, because ownership moves into open_qcow2 below.
  // It may be used only while src is alive.
  const auto* file = counting.get();
  auto src = open_qcow2(std::move(counting), platform::Executor::process());
  ASSERT_TRUE(src.has_value());

  std::vector<uint8_t> buf(200);
  ASSERT_TRUE((*src)->read_at(0, buf).has_value());
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), plain.begin()));
  // The first read has inflated cluster 0. The next one asks for bytes 300 to 499 of the same
  // cluster, so any further growth of this count shows what the cache did not cover.
  const size_t reads = file->reads();
  ASSERT_TRUE((*src)->read_at(300, buf).has_value());
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 200, plain.begin() + 300));
  EXPECT_EQ(file->reads(), reads + 1) << "only the L2 entry is read again; the cluster comes from the cache";

  // A stream that ends before the cluster is full is damaged: the read fails rather than
  // handing out zeros as data (qemu-img answers an I/O error).
  EXPECT_EQ((*src)->read_at(512 + 50, buf).error(),
            DomainError(ErrorKind::InvalidData, "qcow2: compressed cluster at file offset 2600 inflates to 100 of 512 bytes"));

  // The 20 bytes left in the file are not a whole stream.
  auto cut = (*src)->read_at(1024, buf);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, ErrorKind::InvalidData);
  // Only the start of the message is checked, as the rest depends on how the inflater describes
  // the damage.
  EXPECT_TRUE(cut.error().message.starts_with("deflate: ")) << cut.error().message;
  EXPECT_EQ((*src)->read_at(1536, buf).error(),
            DomainError(ErrorKind::InvalidData, "qcow2: compressed cluster outside the file"));
  // A failed read leaves the source usable.
  ASSERT_TRUE((*src)->read_at(0, buf).has_value());
  // Other clusters have been tried since cluster 0 was cached, so this also shows that a failed
  // inflate leaves no wrong data behind under its offset.
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), plain.begin()));
}

}  // namespace
}  // namespace vl::storage
