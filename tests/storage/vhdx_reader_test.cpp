/*
 * Checks the CRC-32C routines, the VHDX reader and its in-memory log replay. Whole images made by
 * qemu-img are compared with their raw content; VhdxPatchTest then edits single fields of one such
 * image and expects either an exact error or the unchanged disk. The log tests build rings with
 * put_entry and pass them to replay_vhdx_log directly, while the last two tests put a log into a
 * real image and read through it. Structures under a checksum must be resealed after an edit,
 * otherwise the reader sees a corrupt copy and not the edited field.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>

#include "storage/crc32c.h"
#include "storage/image_file.h"
#include "storage/vhdx.h"
#include "support/container_fixtures.h"
#include "support/memory_source.h"

namespace vl::storage {
namespace {

using test::MemorySource;

// VHDX fields are little-endian, unlike those of VHD. These helpers do not grow the vector, so the
// field must lie within it.
void put_le16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put_le32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_le64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  put_le32(b, at, static_cast<uint32_t>(v));
  put_le32(b, at + 4, static_cast<uint32_t>(v >> 32));
}
// Each byte is widened to uint32_t before the shift; a plain uint8_t would become int, and << 24
// could reach its sign bit.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) | (uint32_t{b[at + 3]} << 24);
}
uint64_t le64(const std::vector<uint8_t>& b, size_t at) { return le32(b, at) | (uint64_t{le32(b, at + 4)} << 32); }

// Recomputes the checksum of the structure of `size` bytes at `at`.
void reseal(std::vector<uint8_t>& b, size_t at, size_t size) {
  // crc32c_update counts bytes 4 to 7 as zero, so an old checksum there does no harm. Call this
  // after the other edits to the structure.
  put_le32(b, at + 4, crc32c_update(std::span(b).subspan(at, size)));
}

// File offsets of the two headers (64 and 128 KiB) and the two region tables (192 and 256 KiB).
// The second table is 64 KiB long and ends at 327,680, which is why a file of 327,679 bytes is too
// small.
constexpr size_t kH1 = 65536, kH2 = 131072, kR1 = 196608, kR2 = 262144;

TEST(Crc32cTest, KnownValuesAndSelfChecksum) {
  const std::string digits = "123456789";
  const auto bytes = std::span(reinterpret_cast<const uint8_t*>(digits.data()), digits.size());
  EXPECT_EQ(crc32c(bytes), 0xE3069283u);
  // Extending the sum of the first 4 bytes by the other 5 must equal the sum taken in one go.
  EXPECT_EQ(crc32c_extend(crc32c(bytes.first(4)), bytes.subspan(4)), 0xE3069283u);
  std::vector<uint8_t> zeros(32);
  EXPECT_EQ(crc32c(zeros), 0x8A9136AAu);
  EXPECT_EQ(crc32c_extend_zeros(0, 32), 0x8A9136AAu);
  // The table path (machines without SSE4.2) agrees at every length and alignment.
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  // Starts 0 to 8 pass through each alignment within 8 bytes. Lengths grow by 7, which shares no
  // factor with 8, so they leave changing remainders for the byte-wise tail.
  for (size_t start = 0; start < 9; ++start) {
    for (size_t n = 0; n + start <= data.size(); n += 7) {
      const auto part = std::span(data).subspan(start, n);
      // A nonzero starting value also checks that both paths continue a running sum alike.
      ASSERT_EQ(crc32c_extend_portable(0x1234, part), crc32c_extend(0x1234, part)) << start << " " << n;
    }
  }
  EXPECT_EQ(crc32c_extend_portable(0, bytes), 0xE3069283u);
  std::vector<uint8_t> s(100, 7);
  const uint32_t sum = crc32c_update(s);
  put_le32(s, 4, 0xDEADBEEF);
  EXPECT_EQ(crc32c_update(s), sum) << "bytes 4 to 7 count as zero";
}

// --- against qemu-img ---------------------------------------------------------------

class VhdxQemuTest : public ::testing::TestWithParam<std::string> {};

TEST_P(VhdxQemuTest, ReadsEveryVariantLikeQemu) {
  VL_REQUIRE_CONTAINER_FIXTURES(dir);
  const auto image = dir / "vhdx" / (GetParam() + ".vhdx");
  auto file = open_component_file(image.string());
  ASSERT_TRUE(file.has_value());
  // Taken now because the file is moved into open_vhdx on the next line.
  const std::string file_desc = (*file)->description();
  auto src = open_vhdx(std::move(*file));
  ASSERT_TRUE(src.has_value()) << src.error().message;
  EXPECT_EQ((*src)->description(), "vhdx:" + file_desc);
  EXPECT_EQ((*src)->sector_size(), 512u);
  test::expect_matches_qemu(**src, image, test::read_file_bytes(dir / "raw.img"));
}

INSTANTIATE_TEST_SUITE_P(Variants, VhdxQemuTest, ::testing::Values("dynamic-1M", "dynamic-32M", "fixed-8M"),
                         [](const auto& case_info) {
                           std::string n = case_info.param;
                           // GoogleTest allows letters, digits and underscores in a test name, so
                           // dynamic-1M becomes dynamic_1M.
                           for (char& c : n) c = c == '-' ? '_' : c;
                           return n;
                         });

// --- structures patched into a qemu-img image ---------------------------------------

// A qemu-img dynamic image with 1 MiB blocks: log at 1 MiB, BAT at 2 MiB, metadata at 3 MiB.
class VhdxPatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto fx = test::container_fixtures();
    if (!fx) GTEST_SKIP() << "container fixtures unavailable (is qemu-img installed?)";
    dir_ = *fx;
    base_ = test::read_file_bytes(dir_ / "vhdx" / "dynamic-1M.vhdx");
    raw_ = test::read_file_bytes(dir_ / "raw.img");
    // A region table has a 16-byte head and 32-byte entries with the file offset at 16. The
    // patches below rely on the BAT being the first entry and the metadata the second; if qemu-img
    // laid them out differently, the tests would stop here and not patch the wrong bytes.
    ASSERT_EQ(le64(base_, kR1 + 16 + 16), 2u << 20);
    ASSERT_EQ(le64(base_, kR1 + 48 + 16), 3u << 20);
  }
  static constexpr size_t kBat = 2 << 20, kMeta = 3 << 20;

  // Offset of the metadata table entry for the item whose GUID starts with `prefix`.
  static size_t item_entry(const std::vector<uint8_t>& b, uint32_t prefix) {
    // The item count is at 10, and the 32-byte entries start 32 bytes into the metadata region.
    const uint16_t count = static_cast<uint16_t>(b[kMeta + 10] | (b[kMeta + 11] << 8));
    for (size_t i = 0; i < count; ++i) {
      if (le32(b, kMeta + 32 + 32 * i) == prefix) return kMeta + 32 + 32 * i;
    }
    // ADD_FAILURE marks the test as failed but does not leave the function, so an offset inside
    // the image is returned to keep the caller in bounds.
    ADD_FAILURE() << "no metadata item " << std::hex << prefix;
    return kMeta;
  }
  static size_t item(const std::vector<uint8_t>& b, uint32_t prefix) {
    // The offset stored in an entry counts from the start of the metadata region, not of the file.
    return kMeta + le32(b, item_entry(b, prefix) + 16);
  }
  // Makes the item unknown and optional: as good as absent.
  static void drop(std::vector<uint8_t>& b, uint32_t prefix) {
    const size_t e = item_entry(b, prefix);
    // The low GUID byte comes first in the file, so the disk size item 0x2FA54224 becomes
    // 0x2FA542DB, the prefix two cases below look up. Clearing the flags matters as well: an
    // unknown item still marked as required would be refused as such.
    b[e] ^= 0xFF;
    put_le32(b, e + 24, 0);
  }
  static constexpr uint32_t kFileParameters = 0xCAA16737, kDiskSize = 0x2FA54224, kLogicalSector = 0x8141BF1D;

  // Takes the bytes by value, so a caller can keep its own image for another patch.
  static Result<std::unique_ptr<BlockSource>> open(std::vector<uint8_t> b) {
    return open_vhdx(std::make_unique<MemorySource>(std::move(b)));
  }

  std::filesystem::path dir_;
  // The unpatched image. Tests copy it and patch the copy; raw_ holds the disk content it must
  // give.
  std::vector<uint8_t> base_;
  std::vector<uint8_t> raw_;
};

TEST_F(VhdxPatchTest, OpenRefusals) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> patch;
    // Without an error, the image must open and still read as raw_.
    std::optional<DomainError> error;
  };
  const auto invalid = [](const char* m) { return DomainError(ErrorKind::InvalidData, m); };
  const auto unsupported = [](const char* m) { return DomainError(ErrorKind::NotSupported, m); };
  // In the flags, 4 means required and 1 marks a user item. An unknown item with 5 is skipped, so
  // the disk size counts as missing; with 4 it is refused as an unknown required item.
  const auto meta_flags = [](std::vector<uint8_t>& b, size_t entry, uint32_t flags) { put_le32(b, entry + 24, flags); };
  // The comma operator runs from left to right, so reseal comes after the edits it has to cover.
  // Patches to header 2 alone take effect because it is the newer one in this image, and setting
  // byte 48 gives it a nonzero log GUID, without which the log fields are ignored. Region table 1
  // is used while it is valid, so a resealed patch there is seen although table 2 is intact.
  // Metadata edits need no reseal. A BAT of 8 bytes holds one entry, too few for a disk of several
  // 1 MiB blocks.
  const Case cases[] = {
      {"327,679 bytes", [](auto& b) { b.resize(327679); }, invalid("vhdx: file too small")},
      {"no identifier", [](auto& b) { b[0] = 'V'; }, invalid("vhdx: file identifier 'vhdxfile' missing")},
      {"both headers corrupt", [](auto& b) { b[kH1 + 100] ^= 1, b[kH2 + 100] ^= 1; },
       invalid("vhdx: no valid header (both copies corrupt)")},
      {"header 1 of version 2, header 2 corrupt",
       [](auto& b) { put_le16(b, kH1 + 66, 2), reseal(b, kH1, 4096), b[kH2 + 100] ^= 1; },
       invalid("vhdx: no valid header (both copies corrupt)")},
      {"header 2 corrupt", [](auto& b) { b[kH2 + 100] ^= 1; }, std::nullopt},
      {"header 2 newer and names a bad log",
       [](auto& b) { b[kH2 + 48] = 1, put_le32(b, kH2 + 68, 1048577), reseal(b, kH2, 4096); },
       unsupported("vhdx_log_needs_replay: invalid log location; the image must be replayed by Hyper-V/Windows "
                   "(Vellarn never writes to a source)")},
      {"equal sequence numbers choose header 1",
       [](auto& b) { b[kH2 + 48] = 1, put_le16(b, kH2 + 64, 9), put_le64(b, kH2 + 8, le64(b, kH1 + 8)),
                     reseal(b, kH2, 4096); },
       std::nullopt},
      {"zero log GUID with arbitrary log fields",
       [](auto& b) { put_le16(b, kH2 + 64, 9), put_le64(b, kH2 + 72, 3), reseal(b, kH2, 4096); }, std::nullopt},
      {"log at file offset 0",
       [](auto& b) { b[kH2 + 48] = 1, put_le64(b, kH2 + 72, 0), reseal(b, kH2, 4096); },
       unsupported("vhdx_log_needs_replay: invalid log location; the image must be replayed by Hyper-V/Windows "
                   "(Vellarn never writes to a source)")},
      {"log of 300 MiB",
       [](auto& b) { b[kH2 + 48] = 1, put_le32(b, kH2 + 68, 300u << 20), reseal(b, kH2, 4096); },
       unsupported("vhdx_log_needs_replay: log too large for in-memory replay; the image must be replayed by "
                   "Hyper-V/Windows (Vellarn never writes to a source)")},
      {"log version 1", [](auto& b) { b[kH2 + 48] = 1, put_le16(b, kH2 + 64, 1), reseal(b, kH2, 4096); },
       unsupported("vhdx_log_needs_replay: unknown log version; the image must be replayed by Hyper-V/Windows "
                   "(Vellarn never writes to a source)")},
      {"log past the end",
       [](auto& b) { b[kH2 + 48] = 1, put_le64(b, kH2 + 72, 64u << 20), reseal(b, kH2, 4096); },
       unsupported("vhdx_log_needs_replay: log region outside the file; the image must be replayed by "
                   "Hyper-V/Windows (Vellarn never writes to a source)")},
      {"region table 1 corrupt", [](auto& b) { b[kR1 + 100] ^= 1; }, std::nullopt},
      {"both region tables corrupt", [](auto& b) { b[kR1 + 100] ^= 1, b[kR2 + 100] ^= 1; },
       invalid("vhdx: no valid region table (both copies corrupt)")},
      {"2,048 regions", [](auto& b) { put_le32(b, kR1 + 8, 2048), reseal(b, kR1, 65536), b[kR2 + 100] ^= 1; },
       invalid("vhdx: no valid region table (both copies corrupt)")},
      {"unknown required region",
       [](auto& b) { b[kR1 + 16 + 32] ^= 0xFF, put_le32(b, kR1 + 16 + 32 + 28, 1), reseal(b, kR1, 65536); },
       unsupported("vhdx: unknown required region")},
      {"unknown optional region and no metadata",
       [](auto& b) { b[kR1 + 16 + 32] ^= 0xFF, reseal(b, kR1, 65536); },
       invalid("vhdx: BAT or metadata region missing")},
      {"BAT below 1 MiB", [](auto& b) { put_le64(b, kR1 + 32, 0x80000), reseal(b, kR1, 65536); },
       invalid("vhdx: region outside the file")},
      {"metadata past the end",
       [](auto& b) { put_le32(b, kR1 + 48 + 24, 0x7FFFFFFF), reseal(b, kR1, 65536); },
       invalid("vhdx: region outside the file")},
      {"metadata of 31 bytes", [](auto& b) { put_le32(b, kR1 + 48 + 24, 31), reseal(b, kR1, 65536); },
       invalid("vhdx: metadata region too small")},
      {"metadata signature", [](auto& b) { b[kMeta] = 'M'; }, invalid("vhdx: metadata signature missing")},
      {"2,048 metadata items", [](auto& b) { put_le16(b, kMeta + 10, 2048); }, invalid("vhdx: bad metadata entry count")},
      {"metadata items past the table",
       [](auto& b) { put_le32(b, kR1 + 48 + 24, 64), reseal(b, kR1, 65536); },
       invalid("vhdx: bad metadata entry count")},
      {"disk size item of length 4",
       [](auto& b) { put_le32(b, item_entry(b, kDiskSize) + 20, 4); }, invalid("vhdx: bad metadata item bounds")},
      {"required user item is skipped",
       [&](auto& b) { drop(b, kDiskSize), meta_flags(b, item_entry(b, 0x2FA542DB), 5); },
       invalid("vhdx: Virtual Disk Size missing")},
      {"unknown required item",
       [&](auto& b) { drop(b, kDiskSize), meta_flags(b, item_entry(b, 0x2FA542DB), 4); },
       unsupported("vhdx: unknown required metadata item")},
      {"differencing, reported before missing items",
       [](auto& b) { b[item(b, kFileParameters) + 4] |= 2, drop(b, kLogicalSector); },
       unsupported("vhdx_differencing_unsupported: differencing VHDX needs its parent disk; open the parent or "
                   "merge the chain first")},
      {"no logical sector size", [](auto& b) { drop(b, kLogicalSector); },
       invalid("vhdx: Logical Sector Size missing")},
      {"no file parameters", [](auto& b) { drop(b, kFileParameters); },
       invalid("vhdx: File Parameters missing")},
      {"block size 3 MiB", [](auto& b) { put_le32(b, item(b, kFileParameters), 3 << 20); },
       invalid("vhdx: invalid block size")},
      {"block size 512 MiB", [](auto& b) { put_le32(b, item(b, kFileParameters), 512u << 20); },
       invalid("vhdx: invalid block size")},
      {"logical sector 1024", [](auto& b) { put_le32(b, item(b, kLogicalSector), 1024); },
       invalid("vhdx: invalid logical sector size")},
      {"logical sector 4096", [](auto& b) { put_le32(b, item(b, kLogicalSector), 4096); }, std::nullopt},
      {"size not whole sectors", [](auto& b) { put_le64(b, item(b, kDiskSize), 5505024 + 100); },
       invalid("vhdx: invalid virtual disk size")},
      {"size 0", [](auto& b) { put_le64(b, item(b, kDiskSize), 0); }, invalid("vhdx: invalid virtual disk size")},
      {"BAT too small", [](auto& b) { put_le32(b, kR1 + 16 + 24, 8), reseal(b, kR1, 65536); },
       invalid("vhdx: BAT region too small for the disk")},
  };
  for (const Case& c : cases) {
    auto bytes = base_;
    c.patch(bytes);
    auto src = open(std::move(bytes));
    if (c.error) {
      ASSERT_FALSE(src.has_value()) << c.name;
      EXPECT_EQ(src.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(src.has_value()) << c.name << ": " << src.error().message;
      // Opening is not enough: the whole disk must match, which shows that the fallback copy or
      // the ignored field left the data unchanged.
      EXPECT_EQ(test::read_all(**src, 1 << 20), raw_) << c.name;
    }
  }
}

// A BAT entry is 8 bytes, with the block's state in the low three bits and its file offset in the
// high ones. State 6 is a present block; 0, 2 and 3 read as zeros.
TEST_F(VhdxPatchTest, BatEntryStates) {
  struct Case {
    uint64_t state;
    std::optional<DomainError> error;  // nothing: block 1 reads as zeros
  };
  const Case cases[] = {
      {0, std::nullopt},
      {2, std::nullopt},
      {3, std::nullopt},
      {4, DomainError(ErrorKind::InvalidData, "vhdx: invalid BAT entry state")},
      {5, DomainError(ErrorKind::InvalidData, "vhdx: invalid BAT entry state")},
      {7, DomainError(ErrorKind::InvalidData, "vhdx: partially-present block in a non-differencing disk")},
  };
  for (const Case& c : cases) {
    auto bytes = base_;
    // Entry 1, with nothing but the state set: its file offset is 0.
    put_le64(bytes, kBat + 8, c.state);
    auto src = open(std::move(bytes));
    // The open succeeds even for the bad states, since they are reported by the read that meets
    // them.
    ASSERT_TRUE(src.has_value());
    std::vector<uint8_t> buf(2 << 20, 0xAA);  // crosses from block 0 into block 1
    auto r = (*src)->read_at(0, buf);
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error) << c.state;
    } else {
      ASSERT_TRUE(r.has_value());
      // Block 0 must keep its data, so a changed entry affects its own block and no neighbour.
      EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + (1 << 20), raw_.begin()));
      EXPECT_EQ(std::count(buf.begin() + (1 << 20), buf.end(), 0), 1 << 20) << c.state;
    }
  }
  auto bytes = base_;
  // State 6 with offset 0 claims a present block without a valid place for its data.
  put_le64(bytes, kBat, 6);
  EXPECT_EQ((*open(bytes))->read_at(0, std::span<uint8_t>(raw_).first(10)).error(),
            DomainError(ErrorKind::InvalidData, "vhdx: payload block offset invalid"));
  // A block whose data would be the BAT itself (qemu-img refuses it too).
  put_le64(bytes, kBat, kBat | 6);
  std::vector<uint8_t> buf(10);
  EXPECT_EQ((*open(bytes))->read_at(0, buf).error(),
            DomainError(ErrorKind::InvalidData, "vhdx: block 0 (disk offset 0) points at file offset 2097152, "
                                                "inside the image's own headers or tables"));
}

// --- the log ------------------------------------------------------------------------

constexpr uint64_t kSector = 4096;
// put_entry stamps this value on its entries, and the replay is told to look for it. In an image,
// the header has to carry it too.
const VhdxGuid kLogGuid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// One change recorded by the log: either a zeroed range or one 4 KiB data sector. The tests fill
// it by position, so keep the field order; data descriptors pass 0 for length, which put_entry
// does not use for them.
struct Descriptor {
  bool zero = false;
  uint64_t file_offset = 0;
  uint64_t length = kSector;  // zero descriptors
  uint8_t fill = 0;           // data sectors: every byte
};

// Lays a log entry into `log` at ring offset `at`, wrapping at the end of the ring.
void put_entry(std::vector<uint8_t>& log, uint64_t at, uint64_t seq, uint64_t tail,
               const std::vector<Descriptor>& descs, uint64_t last_file_offset, uint64_t pad_sectors = 0) {
  // Rounds the 64-byte entry head and 32 bytes for each descriptor up to whole sectors. One
  // descriptor gives (96 + 4095) / 4096 = 1, and up to 126 descriptors fit in that first sector.
  const uint64_t desc_sectors = (64 + 32 * descs.size() + kSector - 1) / kSector;
  uint64_t data = 0;
  for (const auto& d : descs) data += d.zero ? 0 : 1;
  std::vector<uint8_t> e((desc_sectors + data + pad_sectors) * kSector);
  std::memcpy(e.data(), "loge", 4);
  put_le32(e, 8, static_cast<uint32_t>(e.size()));
  // tail is the ring offset where the sequence starts, so entries of one sequence share it, and
  // the first entry names itself.
  put_le32(e, 12, static_cast<uint32_t>(tail));
  put_le64(e, 16, seq);
  put_le32(e, 24, static_cast<uint32_t>(descs.size()));
  std::memcpy(e.data() + 32, kLogGuid.data(), 16);
  put_le64(e, 48, last_file_offset);
  put_le64(e, 56, last_file_offset);
  // Counts data sectors separately from descriptors, because a zero descriptor has no sector of
  // its own.
  uint64_t k = 0;
  for (size_t i = 0; i < descs.size(); ++i) {
    const size_t d = 64 + 32 * i;
    const auto& desc = descs[i];
    if (desc.zero) {
      std::memcpy(e.data() + d, "zero", 4);
      put_le64(e, d + 8, desc.length);
    } else {
      std::memcpy(e.data() + d, "desc", 4);
      // The first 8 and last 4 bytes of a data sector are taken up by its signature and sequence
      // number. The disk bytes they displace travel in the descriptor: the last 4 at d + 4 and the
      // first 8 at d + 8.
      std::memset(e.data() + d + 4, desc.fill, 12);  // trailing 4 and leading 8 bytes
      const size_t s = (desc_sectors + k++) * kSector;
      // The fill goes in first, then the signature and the two halves of the sequence number over
      // it, the high half in front and the low half in the last 4 bytes.
      std::memset(e.data() + s, desc.fill, kSector);
      std::memcpy(e.data() + s, "data", 4);
      put_le32(e, s + 4, static_cast<uint32_t>(seq >> 32));
      put_le32(e, s + 4092, static_cast<uint32_t>(seq));
    }
    put_le64(e, d + 16, desc.file_offset);
    put_le64(e, d + 24, seq);
  }
  // The sum covers the entry in one piece and is taken before the entry is split at the end of the
  // ring, so the reader must join the parts again before checking it.
  reseal(e, 0, e.size());
  for (size_t i = 0; i < e.size(); ++i) log[(at + i) % log.size()] = e[i];
}

// A file with a 1 MiB log at 1 MiB and 2 MiB of 0x11 bytes after it.
struct LogFile {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(4 << 20, 0x11);
  std::vector<uint8_t> log = std::vector<uint8_t>(1 << 20);
  // Copies the ring into the file on each call, so a test edits log and not bytes. The last two
  // numbers passed are the length of the log and its file offset, 1 MiB each.
  Result<VhdxLogReplay> replay(const CancelFlag* cancel = nullptr) {
    std::memcpy(bytes.data() + (1 << 20), log.data(), log.size());
    MemorySource file(bytes);
    return replay_vhdx_log(file, kLogGuid, 0, static_cast<uint32_t>(log.size()), 1 << 20, cancel);
  }
};

TEST(VhdxLogTest, ActiveSequenceAndWrites) {
  LogFile f;
  // An old complete sequence (seq 5) at 0, a newer one (seq 7, 8) at 64 KiB; the newer
  // one wins. Its second entry zeroes a sector and then writes it: the data wins.
  put_entry(f.log, 0, 5, 0, {{false, 2 << 20, 0, 0x55}}, 4 << 20);
  put_entry(f.log, 65536, 7, 65536, {{false, 2 << 20, 0, 0x77}}, 4 << 20);
  // The entry before this one has one descriptor sector and one data sector, 8192 bytes, so the
  // sequence goes on at 65536 + 8192 with the same tail.
  put_entry(f.log, 65536 + 8192, 8, 65536,
            {{true, 3 << 20, 2 * kSector}, {false, 3 << 20, 0, 0x88}, {false, 6 << 20, 0, 0x99}}, 5 << 20);
  // A chain that never closes (its tail names another start) is ignored, even with a
  // higher sequence number.
  put_entry(f.log, 512 * 1024, 100, 0, {{false, 2 << 20, 0, 0xEE}}, 4 << 20);
  auto r = f.replay();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // One write from seq 7 and three from seq 8. Those of seq 5 (0x55) and seq 100 (0xEE) must not
  // appear.
  ASSERT_EQ(r->writes.size(), 4u);
  EXPECT_EQ(r->writes[0].data[100], 0x77);
  EXPECT_EQ(r->writes[0].data[0], 0x77) << "leading bytes come from the descriptor";
  // A zeroed range is returned as a length without data.
  EXPECT_TRUE(r->writes[1].data.empty());
  EXPECT_EQ(r->writes[1].length, 2 * kSector);
  // 6 MiB plus one sector is beyond both the 4 MiB file and the 5 MiB that the entry itself names.
  EXPECT_EQ(r->container_length, (6u << 20) + kSector) << "the last data sector lies past the file";
}

TEST(VhdxLogTest, EntryWrapsAroundTheRing) {
  LogFile f;
  // The entry takes two sectors and starts in the last one of the ring, so its second half lands
  // at offset 0.
  const uint64_t at = (1 << 20) - kSector;  // descriptor sector at the end, data sector at 0
  put_entry(f.log, at, 3, at, {{false, 2 << 20, 0, 0x33}}, 4 << 20);
  auto r = f.replay();
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->writes.size(), 1u);
  EXPECT_EQ(r->writes[0].data[2000], 0x33);
}

TEST(VhdxLogTest, NothingToReplayAndGrowthLimit) {
  LogFile empty;
  auto r = empty.replay();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->writes.empty());
  // With no entry found, the container keeps the length of the file.
  EXPECT_EQ(r->container_length, 4u << 20);

  LogFile bad_sum;
  put_entry(bad_sum.log, 0, 3, 0, {{false, 2 << 20, 0, 0x33}}, 4 << 20);
  // Byte 5000 is in the data sector (4096 to 8191). An entry with a wrong checksum counts as no
  // entry, not as an error.
  bad_sum.log[5000] ^= 1;
  EXPECT_TRUE(bad_sum.replay()->writes.empty());

  LogFile grows;
  // An entry without descriptors that still asks for growth: 256 MiB and one byte more than the 4
  // MiB file.
  put_entry(grows.log, 0, 3, 0, {}, (4u << 20) + (256u << 20) + 1);
  EXPECT_EQ(grows.replay().error().message,
            "vhdx_log_needs_replay: log grows the file beyond replay limits; the image must be replayed by "
            "Hyper-V/Windows (Vellarn never writes to a source)");
}

// The ring is read as its entries need it: a 1 MiB log holding one small entry costs the
// head of each slot and that entry, not the whole ring; a read that fails inside the
// entry fails the replay.
TEST(VhdxLogTest, ReadsOnlyWhatTheEntriesNeed) {
  LogFile f;
  put_entry(f.log, 65536, 3, 65536, {{false, 2 << 20, 0, 0x33}}, 4 << 20);
  // Done by hand because LogFile::replay makes its own source, while this test needs one that
  // counts bytes and can fail.
  std::memcpy(f.bytes.data() + (1 << 20), f.log.data(), f.log.size());
  test::FaultySource file(f.bytes);
  std::atomic<uint64_t> bytes{0};
  test::ByteCounter counted(file, bytes);
  auto r = replay_vhdx_log(counted, kLogGuid, 0, 1 << 20, 1 << 20);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->writes.size(), 1u);
  EXPECT_EQ(r->writes[0].data[2000], 0x33);
  // Taking the 8 KiB entry from 64 KiB leaves 56 KiB, or 224 bytes for each of the 256 slot heads.
  EXPECT_LT(bytes.load(), 64u * 1024) << "256 slot heads and one 8 KiB entry";

  // Bad ranges are given in file offsets: 1 MiB to the log, 64 KiB to the entry, then one sector
  // past its descriptors. It is added after the first replay, which had to succeed.
  file.add_bad_range((1 << 20) + 65536 + kSector, (1 << 20) + 65536 + 2 * kSector);  // its data sector
  auto broken = replay_vhdx_log(file, kLogGuid, 0, 1 << 20, 1 << 20);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, ErrorKind::SourceReadError);
}

// A crafted log whose every slot starts an entry as long as the whole log would cost
// 256 × 1 MiB of checksumming here (65,536 × 256 MiB in a 256 MiB log): the replay
// stops at its work limit instead.
TEST(VhdxLogTest, WorkIsBoundedAndCancellable) {
  LogFile f;
  // Plants a signature, a length of 1 MiB and the right GUID in each of the 256 slots, but leaves
  // the checksum field at 0. Each slot looks like an entry until the whole ring has been summed
  // for it.
  for (uint64_t at = 0; at < f.log.size(); at += kSector) {
    std::memcpy(f.log.data() + at, "loge", 4);
    put_le32(f.log, at + 8, static_cast<uint32_t>(f.log.size()));
    std::memcpy(f.log.data() + at + 32, kLogGuid.data(), 16);
  }
  auto r = f.replay();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DomainError(ErrorKind::NotSupported,
                                   "vhdx_log_needs_replay: log replay exceeds its work limit; the image must be "
                                   "replayed by Hyper-V/Windows (Vellarn never writes to a source)"));

  LogFile ok;
  put_entry(ok.log, 0, 3, 0, {{false, 2 << 20, 0, 0x33}}, 4 << 20);
  CancelFlag cancel;
  // The flag is set before the replay starts. This log is valid, so the cancellation is what makes
  // it fail.
  cancel.cancel();
  EXPECT_EQ(ok.replay(&cancel).error().kind, ErrorKind::CancelledByUser);
}

// Many small entries in one long sequence make following chains quadratic; past the
// step limit the replay refuses instead of running on.
TEST(VhdxLogTest, ChainStepsAreBounded) {
  std::vector<uint8_t> bytes((34u << 20), 0);
  std::vector<uint8_t> log(33u << 20);
  // Fills 33 MiB / 4 KiB = 8448 slots with one-sector entries of rising sequence number. Following
  // the chain from each start to the end would take 8448 * 8449 / 2, about 35.7 million steps.
  for (uint64_t i = 0; i < log.size() / kSector; ++i) put_entry(log, i * kSector, 10 + i, 0, {}, 1 << 20);
  std::memcpy(bytes.data() + (1 << 20), log.data(), log.size());
  MemorySource file(bytes);
  auto r = replay_vhdx_log(file, kLogGuid, 0, static_cast<uint32_t>(log.size()), 1 << 20);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::NotSupported);
  EXPECT_NE(r.error().message.find("work limit"), std::string::npos);
}

// A log may place data past the end of the file (the file was growing when the log was
// written): the container grows, and a block there reads the replayed sector with
// zeros around it.
TEST_F(VhdxPatchTest, ReplayedWritesPastTheEndOfTheFile) {
  auto bytes = base_;
  const uint64_t file_len = bytes.size();
  // A BAT entry stores block offsets in whole MiB, so the new block can be placed behind the file
  // only if the file length is such a multiple.
  ASSERT_EQ(file_len % (1 << 20), 0u);
  std::vector<uint8_t> log(1 << 20);
  // The write goes to the second sector of the block, and the entry names a container length that
  // takes in the whole block.
  put_entry(log, 0, 9, 0, {{false, file_len + (1 << 20) + kSector, 0, 0x6B}}, file_len + (2 << 20));
  std::memcpy(bytes.data() + (1 << 20), log.data(), log.size());
  // Header 2 is the newer one here, so naming the log in it alone is enough to start the replay.
  std::memcpy(bytes.data() + kH2 + 48, kLogGuid.data(), 16);
  reseal(bytes, kH2, 4096);
  put_le64(bytes, kBat + 8, (file_len + (1 << 20)) | 6);  // block 1 lies beyond the file
  auto src = open(std::move(bytes));
  ASSERT_TRUE(src.has_value()) << src.error().message;
  std::vector<uint8_t> block(1 << 20, 0xEE);
  ASSERT_TRUE((*src)->read_at(1 << 20, block).has_value());
  EXPECT_EQ(std::count(block.begin(), block.begin() + kSector, 0), kSector);
  // Leaves out the 8 leading and 4 trailing bytes, which come from the descriptor, and so counts
  // 4096 - 12 = 4084 bytes of the data sector itself.
  EXPECT_EQ(std::count(block.begin() + kSector + 8, block.begin() + 2 * kSector - 4, 0x6B), kSector - 12);
  EXPECT_EQ(std::count(block.begin() + 2 * kSector, block.end(), 0), (1 << 20) - 2 * kSector);
}

// A dirty image: a hand-written log in a qemu-img image. qemu-img replays it into a copy
// (check -r all); our in-memory replay must read the same disk without touching the file.
TEST_F(VhdxPatchTest, DirtyImageReadsLikeQemuReplay) {
  auto bytes = base_;
  // Clearing the low 20 bits removes the state and leaves the file offset of block 0. It must not
  // be 0, or the writes below would hit the start of the file.
  const uint64_t block0 = le64(bytes, kBat) & ~((1ULL << 20) - 1);
  ASSERT_NE(block0, 0u);
  std::vector<uint8_t> log(1 << 20);
  // Writes 0xA5 to sector 1 of block 0 and zeroes sectors 2 and 3. The entry takes two sectors, so
  // the next one starts at 2 * kSector with the same tail.
  put_entry(log, 0, 40, 0, {{false, block0 + kSector, 0, 0xA5}, {true, block0 + 2 * kSector, 2 * kSector}},
            bytes.size());
  // The second entry zeroes over the first one's data sector and writes into the middle
  // of its own zero range; later writes win.
  put_entry(log, 2 * kSector, 41, 0,
            {{true, block0 + 8 * kSector, kSector},
             {false, block0 + 8 * kSector, 0, 0x5A},
             {true, block0, 3 * kSector},
             {false, block0 + 2 * kSector, 0, 0x3C}},
            bytes.size());
  std::memcpy(bytes.data() + (1 << 20), log.data(), log.size());
  // Both headers name the log, so the result does not depend on which one a reader picks.
  for (size_t h : {kH1, kH2}) {
    std::memcpy(bytes.data() + h + 48, kLogGuid.data(), 16);
    reseal(bytes, h, 4096);
  }
  const auto dirty = dir_ / "dirty-test.vhdx";
  const auto copy = dir_ / "dirty-test-replayed.vhdx";
  const auto replayed_raw = dir_ / "dirty-test-replayed.raw";
  std::ofstream(dirty, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // qemu-img repairs the copy in place, and the dirty original is left for our reader. Overwriting
  // lets a run succeed after an earlier one that stopped before its cleanup.
  std::filesystem::copy_file(dirty, copy, std::filesystem::copy_options::overwrite_existing);
  // The semicolon drops the exit status of the check, so the command succeeds or fails with the
  // conversion.
  const std::string cmd = "qemu-img check -q -r all '" + copy.string() + "' >/dev/null 2>&1; qemu-img convert -f vhdx -O raw '" +
                          copy.string() + "' '" + replayed_raw.string() + "'";
  ASSERT_TRUE(vl::test::run_quiet(cmd));
  const auto expected = test::read_file_bytes(replayed_raw);

  auto file = open_component_file(dirty.string());
  ASSERT_TRUE(file.has_value());
  auto src = open_vhdx(std::move(*file));
  ASSERT_TRUE(src.has_value()) << src.error().message;
  const auto ours = test::read_all(**src, 100'003);
  ASSERT_EQ(ours.size(), expected.size());
  EXPECT_TRUE(ours == expected);
  EXPECT_NE(ours, raw_) << "the log changed the disk";
  EXPECT_EQ(std::count(ours.begin(), ours.begin() + 2 * kSector, 0), 2 * kSector);
  EXPECT_EQ(ours[2 * kSector + 100], 0x3C);
  EXPECT_EQ(ours[3 * kSector + 100], 0) << "zeroed by the first entry";
  // Sector 4 is touched by neither entry and must keep its old content.
  EXPECT_EQ(ours[4 * kSector + 100], raw_[4 * kSector + 100]);
  EXPECT_EQ(ours[8 * kSector + 100], 0x5A);
  EXPECT_EQ(test::read_file_bytes(dirty), bytes) << "the image file is never written";
  std::filesystem::remove(dirty);
  std::filesystem::remove(copy);
  std::filesystem::remove(replayed_raw);
}

}  // namespace
}  // namespace vl::storage
