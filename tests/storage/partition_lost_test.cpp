#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/executor.h"
#include "storage/cached.h"
#include "storage/image_file.h"
#include "storage/partition/field_helpers.h"
#include "storage/partition/partition_table.h"
#include "storage/partition_fixture.h"
#include "support/memory_source.h"

namespace vl::storage {
namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
constexpr uint64_t MiB = 1 << 20;

// What make_partition_images.sh writes into the gaps of lost.img (after its ext4 partition).
const std::vector<LostPartition> kGapVolumes = {
    {16 * MiB, FilesystemKind::Fat16, 16 * MiB},
    {73728 * 512, FilesystemKind::ExFat, 8 * MiB},
    {88200 * 512, FilesystemKind::Ext4, 4 * MiB},  // on the old 63-sector alignment only
    {114688 * 512, FilesystemKind::Ntfs, 16 * MiB - 512},
    {163840 * 512, FilesystemKind::Ntfs, 8 * MiB - 512},
    {204800 * 512, FilesystemKind::Ext2, 4 * MiB},
};

std::unique_ptr<ImageFileSource> open_image(const char* name) {
  const auto dir = vl::test::partition_images();
  if (dir.empty()) return nullptr;
  auto src = open_component_file((dir / name).string());
  return src ? std::move(*src) : nullptr;
}

// The search on the process's executor.
Result<std::vector<LostPartition>> search_lost(const BlockSource& source, bool deep, const Ranges& ranges,
                                               const CancelFlag& cancel, const SearchProgress& progress,
                                               bool gather_reads = false) {
  return find_lost_partitions(source, deep, ranges, cancel, progress, gather_reads, platform::Executor::process());
}

Ranges gaps_of(const BlockSource& src) {
  auto parts = read_disk_partitions(src).value();
  Ranges gaps;
  uint64_t at = 0;
  for (const auto& p : parts) {
    gaps.emplace_back(at, p.offset);
    at = p.offset + p.length;
  }
  gaps.emplace_back(at, src.len());
  return gaps;
}

TEST(LostPartitions, VolumesWrittenIntoTheGapsAreFoundOnce) {
  auto src = open_image("lost.img");
  if (!src) GTEST_SKIP() << "sfdisk or mkfs tools missing";
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  auto finds = search_lost(*src, false, gaps_of(*src), CancelFlag(),
                                    [&](uint64_t done, uint64_t total) { seen.emplace_back(done, total); });
  ASSERT_TRUE(finds.has_value());
  // Exactly these: no phantom volume before either NTFS volume, no duplicate from the
  // step-63 pass.
  EXPECT_EQ(*finds, kGapVolumes);
  ASSERT_FALSE(seen.empty());
  for (auto [done, total] : seen) EXPECT_LE(done, total);
  EXPECT_EQ(seen.back().first, seen.back().second);
}

TEST(LostPartitions, WipedTableWholeDiskNormalAndDeep) {
  auto src = open_image("lost_wiped.img");
  if (!src) GTEST_SKIP() << "sfdisk or mkfs tools missing";
  EXPECT_TRUE(read_disk_partitions(*src).value().empty());
  auto expected = kGapVolumes;
  expected.insert(expected.begin(), LostPartition{MiB, FilesystemKind::Ext4, 8 * MiB});
  const Ranges whole = {{0, src->len()}};
  EXPECT_EQ(search_lost(*src, false, whole, CancelFlag(), nullptr).value(), expected);

  // Every sector: each volume is still found, and two intact NTFS volumes are two finds
  // (their backup boot sectors are not volumes of their own).
  auto deep = search_lost(*src, true, whole, CancelFlag(), nullptr).value();
  for (const auto& v : expected) {
    EXPECT_NE(std::find(deep.begin(), deep.end(), v), deep.end()) << v.offset;
  }
  EXPECT_EQ(std::count_if(deep.begin(), deep.end(), [](const auto& f) { return f.kind == FilesystemKind::Ntfs; }), 2);
}

TEST(LostPartitions, NormalSearchReadsOnlyTheSectorsItTestsThroughTheCache) {
  auto src = open_image("lost_wiped.img");
  if (!src) GTEST_SKIP() << "sfdisk or mkfs tools missing";
  std::atomic<uint64_t> bytes{0};
  CachedSource cached(std::make_unique<vl::test::ByteCounter>(*src, bytes), 256 * 1024);
  const Ranges whole = {{0, src->len()}};
  const auto direct = search_lost(*src, false, whole, CancelFlag(), nullptr).value();
  EXPECT_EQ(search_lost(cached, false, whole, CancelFlag(), nullptr).value(), direct);
  // One read of three sectors per 63-sector candidate (the boot sector up to the one 1,024
  // bytes on) is about 4.8% of the source; whole cache blocks per probe would read it more
  // than once over.
  EXPECT_LT(bytes.load(), src->len() / 16);
  // The deep search still reads every sector once, in large windows through the cache.
  bytes = 0;
  const auto deep = search_lost(cached, true, whole, CancelFlag(), nullptr).value();
  EXPECT_EQ(deep, search_lost(*src, true, whole, CancelFlag(), nullptr).value());
  EXPECT_GE(bytes.load(), src->len());
}

// A source that notes the pieces read one by one and those asked for in batches.
class BatchRecorder final : public BlockSource {
 public:
  explicit BatchRecorder(const BlockSource& inner) : inner_(inner) {}
  std::string description() const override { return inner_.description(); }
  uint64_t len() const override { return inner_.len(); }
  // Both searches read from several threads at once.
  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    if (!in_batch_) {
      std::lock_guard lock(mu_);
      single.emplace_back(offset, offset + buf.size());
    }
    return inner_.read_at(offset, buf);
  }
  void read_batch(std::span<BatchRead> reads) const override {
    {
      std::lock_guard lock(mu_);  // a batch's pieces stay together
      batches.push_back(reads.size());
      for (const auto& r : reads) batched.emplace_back(r.offset, r.offset + r.into.size());
    }
    in_batch_ = true;
    BlockSource::read_batch(reads);
    in_batch_ = false;
  }
  mutable Ranges single, batched;
  mutable std::vector<size_t> batches;

 private:
  const BlockSource& inner_;
  static inline thread_local bool in_batch_ = false;
  mutable std::mutex mu_;
};

// From a disk each probe of the normal search would wait for the device in turn: its probes
// are asked for in batches, through the block cache to the source under it, and no more is
// read than the sectors they test. The deep search reads in large windows and asks for none.
TEST(LostPartitions, NormalSearchReadsItsProbesInBatches) {
  auto src = open_image("lost_wiped.img");
  if (!src) GTEST_SKIP() << "sfdisk or mkfs tools missing";
  const Ranges whole = {{0, src->len()}};
  for (const bool deep : {false, true}) {
    SCOPED_TRACE(deep);
    auto owned = std::make_unique<BatchRecorder>(*src);
    const BatchRecorder& recorder = *owned;
    CachedSource cached(std::move(owned), 256 * 1024);
    EXPECT_EQ(search_lost(cached, deep, whole, CancelFlag(), nullptr).value(),
              search_lost(*src, deep, whole, CancelFlag(), nullptr).value());
    if (deep) {
      EXPECT_TRUE(recorder.batches.empty());
      continue;
    }
    // A probe reads its sector through the one 1,024 bytes on in one read of 1,536 bytes; a
    // volume it finds may read more of it, one by one.
    auto probe_read = [](uint64_t at) {
      for (const uint64_t step : {kLostSearchCoarseStep * 512, kLostSearchCylinderStep * 512}) {
        if (at % step == 0) return true;
      }
      return false;
    };
    for (const auto& [from, to] : recorder.batched) {
      ASSERT_TRUE(probe_read(from)) << from;
      // The sector alone where the one 1,024 bytes on is past the end.
      ASSERT_EQ(to - from, from + 1536 <= src->len() ? 1536u : 512u) << from;
    }
    // Each batch asks for its probes in offset order.
    EXPECT_TRUE(std::is_sorted(recorder.batched.begin(), recorder.batched.begin() + static_cast<std::ptrdiff_t>(recorder.batches[0])));
    // Sectors read one by one are those of the volumes found, checked again: a handful.
    EXPECT_LT(std::count_if(recorder.single.begin(), recorder.single.end(),
                            [&](const auto& r) { return probe_read(r.first) && r.second - r.first == 512; }),
              16);
    EXPECT_GT(recorder.batched.size(), src->len() / (63 * 512));
    EXPECT_EQ(*std::max_element(recorder.batches.begin(), recorder.batches.end()), kLostSearchBatch);
  }
}

// Refuses every read longer than a probe's 1,536 bytes, as a medium with a bad sector inside
// each gathered run would.
class ShortReadsOnly final : public BlockSource {
 public:
  explicit ShortReadsOnly(const BlockSource& inner) : inner_(inner) {}
  std::string description() const override { return inner_.description(); }
  uint64_t len() const override { return inner_.len(); }
  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    if (buf.size() > 1536) return fail(ErrorKind::SourceReadError, "read error");
    return inner_.read_at(offset, buf);
  }

 private:
  const BlockSource& inner_;
};

// The safety check gathers neighbouring probes into one read: the same volumes are found with
// many times fewer requests, and where a gathered read fails its probes are read one by one.
TEST(LostPartitions, GatheredReadsFindTheSameVolumesWithFewRequests) {
  auto src = open_image("lost_wiped.img");
  if (!src) GTEST_SKIP() << "sfdisk or mkfs tools missing";
  const Ranges whole = {{0, src->len()}};
  const auto expected = search_lost(*src, false, whole, CancelFlag(), nullptr).value();
  BatchRecorder scattered(*src);
  EXPECT_EQ(search_lost(scattered, false, whole, CancelFlag(), nullptr).value(), expected);
  BatchRecorder gathered(*src);
  EXPECT_EQ(search_lost(gathered, false, whole, CancelFlag(), nullptr, true).value(), expected);
  // One request per probe 63 sectors apart without gathering; with it, about two per MiB (the
  // coarse probes a MiB apart, and one run of the cylinder probes).
  EXPECT_GT(scattered.batched.size(), src->len() / (63 * 512));
  EXPECT_LT(gathered.batched.size(), src->len() / (256 * 1024));
  for (const auto& [from, to] : gathered.batched) ASSERT_LE(to - from, kLostSearchGatherSpan);

  const ShortReadsOnly failing(*src);
  EXPECT_EQ(search_lost(failing, false, whole, CancelFlag(), nullptr, true).value(), expected);
}

// The backup boot sectors of FAT32 (+3,072 bytes) and exFAT (+6,144 bytes with 512-byte
// sectors) are the volumes again: the every-sector search lists each volume once.
TEST(LostPartitions, DeepSearchDropsFatAndExfatBackupBootSectors) {
  if (!vl::test::have_tool("mkfs.fat") || !vl::test::have_tool("mkfs.exfat")) {
    GTEST_SKIP() << "mkfs.fat or mkfs.exfat missing";
  }
  const std::filesystem::path dir = std::filesystem::path(VL_BINARY_DIR) / "fixtures" / "lost_backups";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string d = dir.string();
  const std::string cmd = "cd '" + d + "' && truncate -s 40M f.img && mkfs.fat -F 32 -s 1 f.img >/dev/null 2>&1 && "
                          "truncate -s 8M x.img && mkfs.exfat x.img >/dev/null 2>&1 && truncate -s 50M disk.img && "
                          "dd if=f.img of=disk.img bs=1M seek=1 conv=notrunc status=none && "
                          "dd if=x.img of=disk.img bs=1M seek=41 conv=notrunc status=none";
  ASSERT_TRUE(vl::test::run_quiet(cmd));
  auto src = open_component_file(d + "/disk.img");
  ASSERT_TRUE(src.has_value());
  const Ranges whole = {{0, (*src)->len()}};
  const auto deep = search_lost(**src, true, whole, CancelFlag(), nullptr).value();
  EXPECT_EQ(deep, (std::vector<LostPartition>{{MiB, FilesystemKind::Fat32, 40 * MiB},
                                              {41 * MiB, FilesystemKind::ExFat, 8 * MiB}}));
}

TEST(LostPartitions, NtfsVolumeWithOnlyItsBackupBootSector) {
  auto src = open_image("lost_wiped.img");
  if (!src) GTEST_SKIP() << "sfdisk or mkfs tools missing";
  const uint64_t start = 163840 * 512, size = 8 * MiB - 512;
  // The stretch around that volume, as a source of its own.
  const uint64_t base = start - MiB;
  std::vector<uint8_t> bytes(10 * MiB);
  ASSERT_TRUE(read_exact_at(*src, base, bytes));
  std::memset(&bytes[start - base], 0, 512);
  vl::test::MemorySource damaged(bytes);
  auto finds = search_lost(damaged, true, {{0, bytes.size()}}, CancelFlag(), nullptr).value();
  const std::vector<LostPartition> expected = {{start - base, FilesystemKind::Ntfs, size},
                                               {start - base + size, FilesystemKind::Ntfs, size}};
  EXPECT_EQ(finds, expected);
}

TEST(LostPartitions, CancelStopsAtTheNextCheckpoint) {
  vl::test::MemorySource src(std::vector<uint8_t>(64 * MiB));
  CancelFlag cancel;
  cancel.cancel();
  auto r = search_lost(src, true, {{0, src.len()}}, cancel, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), cancelled_error());
  // A range holding no multiple of 65,536 sectors never looks at the flag.
  EXPECT_TRUE(search_lost(src, true, {{512, 65536 * 512}}, cancel, nullptr).has_value());
}

// Past 4,096 finds a pass ends after its candidate, but every range is still visited once
// and the progress reaches the total.
TEST(LostPartitions, TooManyFindsEndEachPassEarly) {
  std::vector<uint8_t> b(5000 * 512);
  for (size_t at = 0; at < b.size(); at += 512) {
    std::memcpy(&b[at + 3], "ReFS\0\0\0\0", 8);
    b[at + 510] = 0x55;
    b[at + 511] = 0xAA;
  }
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  auto finds = search_lost(vl::test::MemorySource(b), true, {{0, 4500 * 512}, {4600 * 512, 5000 * 512}},
                                    CancelFlag(), [&](uint64_t done, uint64_t total) { seen.emplace_back(done, total); })
                   .value();
  ASSERT_EQ(finds.size(), 4098u);
  EXPECT_EQ(finds[4096].offset, 4096u * 512);
  EXPECT_EQ(finds.back().offset, 4600u * 512);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), std::make_pair(uint64_t{4900 * 512}, uint64_t{4900 * 512}));
}

void be32_put(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

TEST(LostPartitions, HfsPlusHeaderAndReadErrors) {
  std::vector<uint8_t> b(8 * MiB);
  const size_t vol = 3 * MiB, hdr = vol + 1024;
  b[hdr] = 'H';
  b[hdr + 1] = '+';
  b[hdr + 3] = 4;
  be32_put(b, hdr + 40, 4096);
  be32_put(b, hdr + 44, 256);
  be32_put(b, hdr + 48, 10);
  be32_put(b, hdr + 276, 1 << 20);  // catalog logical size (low half)
  be32_put(b, hdr + 292, 4);
  vl::test::FaultySource src(b);
  const std::vector<LostPartition> expected = {{vol, FilesystemKind::HfsPlus, 1 * MiB}};
  // Deep: the header sector itself is examined and the volume starts 1,024 bytes before.
  EXPECT_EQ(search_lost(src, true, {{0, b.size()}}, CancelFlag(), nullptr).value(), expected);
  // Normal: only 4 KiB-aligned candidates look 1,024 bytes further.
  EXPECT_EQ(search_lost(src, false, {{0, b.size()}}, CancelFlag(), nullptr).value(), expected);
  // An HFS wrapper around an HFS+ volume: the wrapper's own size.
  std::vector<uint8_t> w(8 * MiB);
  const size_t mdb = 2 * MiB + 1024;
  w[mdb] = 'B';
  w[mdb + 1] = 'D';
  w[mdb + 18] = 0x03;  // 1,000 allocation blocks
  w[mdb + 19] = 0xE8;
  be32_put(w, mdb + 20, 4096);
  w[mdb + 29] = 16;    // first allocation block, in sectors
  w[mdb + 124] = 'H';
  w[mdb + 125] = '+';
  w[mdb + 129] = 1;
  EXPECT_EQ(search_lost(vl::test::MemorySource(w), false, {{0, w.size()}}, CancelFlag(), nullptr).value(),
            (std::vector<LostPartition>{{2 * MiB, FilesystemKind::HfsPlus, 4'104'192}}));

  // A volume inside an unreadable stretch is skipped, the rest of the search goes on.
  src.add_bad_range(vol, vol + 512);
  EXPECT_TRUE(search_lost(src, false, {{0, b.size()}}, CancelFlag(), nullptr).value().empty());
  EXPECT_EQ(search_lost(src, true, {{0, b.size()}}, CancelFlag(), nullptr).value(), expected);
}

// A small ext2 superblock (8,192 blocks of 1 KiB, one group) for a volume starting at vol.
void put_ext2_superblock(std::vector<uint8_t>& b, size_t vol) {
  auto le32_put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[vol + 1024 + at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  };
  le32_put(0, 2048);   // inodes
  le32_put(4, 8192);   // blocks
  le32_put(20, 1);     // first data block
  le32_put(32, 8192);  // blocks per group
  le32_put(40, 2048);  // inodes per group
  b[vol + 1024 + 56] = 0x53;
  b[vol + 1024 + 57] = 0xEF;
}

// The deep search reads in windows of several MiB on worker threads, each a slice of 256 KiB
// at a time: a volume whose sector is the last of a window or of a slice, with its superblock
// in the next one, is found as any other. The normal
// search reads a probe's three sectors at once: when that read fails, the sector and the one
// 1,024 bytes on are still read on their own, so a bad sector between them hides nothing.
TEST(LostPartitions, VolumesAtWindowEdgesAndBesideUnreadableSectors) {
  struct Case {
    const char* name;
    size_t vol;
    bool deep;
    std::pair<uint64_t, uint64_t> bad;  // relative to vol; empty when start == end
    bool found;
  };
  const Case cases[] = {
      {"deep, last sector of a window", 4 * MiB - 512, true, {0, 0}, true},
      {"deep, first sector of a window", 4 * MiB, true, {0, 0}, true},
      {"deep, bad sector between", 4 * MiB - 512, true, {512, 1024}, true},
      {"deep, last sector of a slice", 4 * MiB + 768 * 1024 - 512, true, {0, 0}, true},
      {"deep, bad sector between at a slice's end", 768 * 1024 - 512, true, {512, 1024}, true},
      {"normal, bad sector between", 2 * MiB, false, {512, 1024}, true},
      {"normal, bad superblock", 2 * MiB, false, {1024, 1536}, false},
      {"normal, bad first sector", 2 * MiB, false, {0, 512}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b(24 * MiB);
    put_ext2_superblock(b, c.vol);
    vl::test::FaultySource src(b);
    if (c.bad.first != c.bad.second) src.add_bad_range(c.vol + c.bad.first, c.vol + c.bad.second);
    const auto finds = search_lost(src, c.deep, {{0, b.size()}}, CancelFlag(), nullptr).value();
    const std::vector<LostPartition> expected = {{c.vol, FilesystemKind::Ext2, 8 * MiB}};
    EXPECT_EQ(finds, c.found ? expected : std::vector<LostPartition>{});
  }
}

// The deep search examines a plain image file through a mapping of it. Cut short while the
// search runs, the pages past its new end cannot be read: the search goes on through reads,
// which fail there as they would on a bad stretch of disk, and finds what the file still
// holds, as the normal search, which reads, does. The copy is 512 MiB (zeros past the
// fixture's 128 MiB), so that the normal search reports progress, where the file is cut,
// before its last pass ends.
TEST(LostPartitions, AnImageCutShortDuringTheSearchIsSearchedAsItNowIs) {
  const auto dir = vl::test::partition_images();
  if (dir.empty()) GTEST_SKIP() << "sfdisk or mkfs tools missing";
  const std::filesystem::path path = std::filesystem::path(VL_BINARY_DIR) / "fixtures" / "lost_cut.img";
  constexpr uint64_t kCut = 120 * MiB;
  for (const bool deep : {false, true}) {
    SCOPED_TRACE(deep);
    std::filesystem::copy_file(dir / "lost_wiped.img", path, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(path, 512 * MiB);
    auto src = open_component_file(path.string());
    ASSERT_TRUE(src.has_value());
    const Ranges whole = {{0, (*src)->len()}};
    const auto before = search_lost(**src, deep, whole, CancelFlag(), nullptr).value();
    bool cut = false;
    // The first report comes before either search has passed the cut: in the normal search's
    // last pass near 110 MiB, in the deep one after its first round of windows.
    const auto during = search_lost(**src, deep, whole, CancelFlag(), [&](uint64_t, uint64_t) {
      if (cut) return;
      std::filesystem::resize_file(path, kCut);
      cut = true;
    });
    ASSERT_TRUE(cut);
    ASSERT_TRUE(during.has_value());
    // Every volume lies before the cut, and nothing past it reads as one.
    EXPECT_EQ(*during, before);
    EXPECT_TRUE(std::all_of(before.begin(), before.end(), [](const auto& f) { return f.offset < kCut; }));
    EXPECT_FALSE(before.empty());
  }
  std::filesystem::remove(path);
}

// The first 16 MiB of a 128 MiB ext4 volume (made by mke2fs) at 1 MiB of a 96 MiB disk, and a
// whole 8 MiB one at 64 MiB: a volume that would end past the disk is no partition of it.
TEST(LostPartitions, AVolumeEndingPastTheDiskIsNotFound) {
  if (!vl::test::have_tool("mke2fs")) GTEST_SKIP() << "mke2fs missing";
  const std::filesystem::path dir = std::filesystem::path(VL_BINARY_DIR) / "fixtures" / "lost_past_end";
  std::filesystem::create_directories(dir);
  const std::string d = dir.string();
  const auto made = vl::test::run_capture(
      "cd '" + d +
      "' && rm -f big.img small.img disk.img && truncate -s 128M big.img && "
      "mke2fs -q -F -t ext4 big.img && truncate -s 8M small.img && mke2fs -q -F -t ext4 small.img && "
      "truncate -s 96M disk.img && dd if=big.img of=disk.img bs=1M seek=1 count=16 conv=notrunc "
      "status=none && dd if=small.img of=disk.img bs=1M seek=64 conv=notrunc status=none");
  ASSERT_TRUE(made) << made.error().message();
  auto src = open_component_file((dir / "disk.img").string());
  ASSERT_TRUE(src.has_value());
  for (const bool deep : {false, true}) {
    SCOPED_TRACE(deep);
    const auto finds = search_lost(**src, deep, {{0, (*src)->len()}}, CancelFlag(), nullptr).value();
    ASSERT_EQ(finds.size(), 1u);
    EXPECT_EQ(finds[0].offset, 64 * MiB);
    EXPECT_EQ(finds[0].size, std::optional<uint64_t>(8 * MiB));
  }
  std::filesystem::remove_all(dir);
}

// A disk of zeros of any length, holding nothing in memory; counts the bytes read and the
// reads still in progress.
class ZeroDisk final : public BlockSource {
 public:
  explicit ZeroDisk(uint64_t len) : len_(len) {}
  std::string description() const override { return "zeros"; }
  uint64_t len() const override { return len_; }
  uint32_t sector_size() const override { return 512; }
  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    ++reading_;
    const size_t n = offset >= len_ ? 0 : static_cast<size_t>(std::min<uint64_t>(buf.size(), len_ - offset));
    std::memset(buf.data(), 0, n);
    bytes_ += n;
    --reading_;
    return n;
  }
  uint64_t bytes() const { return bytes_.load(); }
  int reading() const { return reading_.load(); }

 private:
  uint64_t len_;
  mutable std::atomic<uint64_t> bytes_{0};
  mutable std::atomic<int> reading_{0};
};

// Cancelled in the middle of a deep search of a large disk, the search ends at its next
// checkpoint, and only once every window it handed out is done: no task of it is left, and
// nothing reads the disk after it returned.
TEST(LostPartitions, DeepSearchCancelledMidRunEndsAtTheCheckpointLeavingNoTask) {
  ZeroDisk disk(uint64_t{64} << 30);
  CancelFlag cancel;
  constexpr uint64_t kCancelAt = 40 * MiB;
  auto r = search_lost(disk, true, {{0, disk.len()}}, cancel, [&](uint64_t done, uint64_t) {
    if (done >= kCancelAt) cancel.cancel();
  });
  EXPECT_EQ(disk.reading(), 0);
  const uint64_t read = disk.bytes();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), cancelled_error());
  EXPECT_GE(read, kCancelAt);
  EXPECT_LT(read, kCancelAt + 2 * kLostSearchCancelEvery * 512);
  // Its tasks' bodies are done; the executor lets them go a moment later, and none reads.
  for (int i = 0; i < 6000 && platform::Executor::process().pending() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(platform::Executor::process().pending(), 0u);
  EXPECT_EQ(disk.bytes(), read);
}

// 40 MiB holding ext2 volumes at window edges of the deep search, and those volumes.
std::pair<std::vector<uint8_t>, std::vector<LostPartition>> volumes_at_window_edges() {
  std::vector<uint8_t> b(40 * MiB);
  std::vector<LostPartition> expected;
  for (size_t v : {4 * MiB - 512, 13 * MiB, 20 * MiB, 29 * MiB + 512}) {
    put_ext2_superblock(b, v);
    expected.push_back({v, FilesystemKind::Ext2, 8 * MiB});
  }
  return {std::move(b), std::move(expected)};
}

// Both searches share their parts out among the caller and their workers: with every place of
// the executor's blocking area taken, their workers are queued but none runs, and the caller
// does every part itself instead of waiting for them.
TEST(LostPartitions, SearchesEndWhileTheExecutorHasNoPlaceForTheirWorkers) {
  const auto [b, expected] = volumes_at_window_edges();
  const vl::test::MemorySource src(b);

  auto& executor = platform::Executor::process();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  size_t holding = 0;
  const size_t places = platform::kMaxBlockingTasks - executor.pending();
  for (size_t i = 0; i < places; ++i) {
    ASSERT_TRUE(executor.spawn("vl-test-hold", [&] {
      std::unique_lock lock(mu);
      ++holding;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      --holding;
      cv.notify_all();
    }));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return holding == places; }));
  }
  // Each search runs on a thread of its own, so that a search that waited for its workers
  // would fail the test instead of hanging it.
  for (const bool deep : {true, false}) {
    SCOPED_TRACE(deep);
    std::mutex done_mu;
    std::condition_variable done_cv;
    std::optional<Result<std::vector<LostPartition>>> result;
    std::thread search([&] {
      auto finds = search_lost(src, deep, {{0, b.size()}}, CancelFlag(), nullptr);
      std::lock_guard lock(done_mu);
      result = std::move(finds);
      done_cv.notify_all();
    });
    bool ended;
    {
      std::unique_lock lock(done_mu);
      ended = done_cv.wait_for(lock, std::chrono::seconds(60), [&] { return result.has_value(); });
    }
    if (!ended) {
      std::lock_guard lock(mu);
      release = true;
      cv.notify_all();
    }
    search.join();
    EXPECT_TRUE(ended);
    ASSERT_TRUE(result && result->has_value());
    if (deep) {
      EXPECT_EQ(**result, expected);
    }
  }
  std::unique_lock lock(mu);
  release = true;
  cv.notify_all();
  cv.wait(lock, [&] { return holding == 0; });
}

// A forked child can start no task: the deep search examines every window itself and finds
// what it finds in the parent, volumes at window edges included.
TEST(LostPartitions, DeepSearchInAForkedChildFindsTheSame) {
  const auto [b, expected] = volumes_at_window_edges();
  const vl::test::MemorySource src(b);
  ASSERT_EQ(search_lost(src, true, {{0, b.size()}}, CancelFlag(), nullptr).value(), expected);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto finds = search_lost(src, true, {{0, b.size()}}, CancelFlag(), nullptr);
    ::_exit(finds && *finds == expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace vl::storage

namespace vl::storage {
void PrintTo(const LostPartition& p, std::ostream* os) {
  *os << "{" << p.offset << " " << describe_filesystem_kind(p.kind) << " "
      << (p.size ? std::to_string(*p.size) : std::string("-")) << "}";
}
}  // namespace vl::storage
