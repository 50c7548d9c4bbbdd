#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <filesystem>
#include <fstream>

#include "carving/chunk_scan.h"
#include "carving_support.h"
#include "platform/mapped_file.h"
#include "storage/cached.h"
#include "storage/image_file.h"
#include "storage/source.h"
#include "support/memory_source.h"

namespace vl::carving {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

fs::path write_image(const std::string& name, const Bytes& bytes) {
  const fs::path path = fs::path(::testing::TempDir()) / ("vl_mapped_" + std::to_string(::getpid()) + "_" + name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Where a bitmap and a WAVE file whose declared sizes run over the JPEG written after them
// begin (see busy_image).
constexpr uint64_t kCutBitmapAt = (1 << 20) + (64 << 10);
constexpr uint64_t kCutWaveAt = (2 << 20) + (64 << 10);
constexpr uint64_t kCutLength = 200 << 10;

// Filler with JPEGs across chunk and span edges, one cut off by the end of the image, whose
// length is no whole number of sectors; and a bitmap and a WAVE file cut short by a JPEG, their
// declared sizes running over it and across chunk edges.
Bytes busy_image() {
  std::mt19937_64 rng(7);
  Bytes image = test::make_filler(rng, (3 << 20) + 1000);
  const uint64_t spots[] = {0, 4096, (256 << 10) - 2048, (512 << 10) - 512, (1 << 20) + 512, (2 << 20) - 1024,
                            (3 << 20) - 1536};
  for (uint64_t at : spots) {
    const Bytes jpeg = test::make_jpeg(rng, {.entropy_bytes = 3000 + at % 7000});
    const size_t n = std::min<size_t>(jpeg.size(), image.size() - at);
    std::copy_n(jpeg.begin(), n, image.begin() + static_cast<std::ptrdiff_t>(at));
  }
  // The bitmap's JPEG lies inside its declared pixels, the WAVE file's (whose samples are of
  // another format's frames) runs past its declared end.
  test::place(image, kCutBitmapAt, test::make_declared(rng, true, 400 << 10, kCutLength));
  test::place(image, kCutBitmapAt + kCutLength, test::make_jpeg(rng, {.entropy_bytes = 20000}));
  test::place(image, kCutWaveAt, test::make_declared(rng, false, 300 << 10, kCutLength, 0x55));
  test::place(image, kCutWaveAt + kCutLength, test::make_jpeg(rng, {.entropy_bytes = 150000}));
  return image;
}

TEST(MappedScanTest, PlainImageFilesAreMappedAndCarvedAsTheirReadsAre) {
  const Bytes image = busy_image();
  const fs::path path = write_image("busy.dd", image);
  auto source = storage::open_image(path.string(), storage::ImageKind::Raw, platform::Executor::process());
  ASSERT_TRUE(source) << source.error().message;
  EXPECT_NE(storage::map_plain_image(**source), nullptr);
  // The same bytes read through a source that is not a file: the ordinary reads.
  vl::test::MemorySource memory(image, 512, (*source)->description());
  EXPECT_EQ(storage::map_plain_image(memory), nullptr);

  // A file's chunks are read piece by piece as the scan moves on, the memory's whole: chunks
  // of one piece and of many, with excluded ranges and skipped files across the pieces' edges.
  struct Case {
    ScanMode mode;
    uint64_t chunk;
    uint64_t span;
  };
  const Case cases[] = {{ScanMode::DeepSignature, 128 << 10, 256 << 10},
                        {ScanMode::DeepSignature, 1 << 20, 1 << 20},
                        {ScanMode::Recommended, 1 << 20, 1 << 20},
                        {ScanMode::Recommended, 4 << 20, 32 << 20}};
  const std::vector<ByteRange> excluded = {{(128 << 10) - 100, (128 << 10) + 700},
                                           {(1 << 20) + 4096, (1 << 20) + 9000}};
  for (const Case& c : cases) {
    for (uint32_t threads : {1u, 4u}) {
      for (const auto& ex : {std::vector<ByteRange>{}, excluded}) {
        CarveOptions options = test::sequential_options(c.mode);
        options.threads = threads;
        options.chunk_size = c.chunk;
        options.task_span = c.span;
        const std::string label = std::to_string(c.chunk) + " " + std::to_string(threads) + " " +
                                  std::to_string(ex.size()) + " " + std::to_string(static_cast<int>(c.mode));
        auto mapped = test::run_carve(**source, options, {}, CancelFlag(), ex);
        auto read = test::run_carve(memory, options, {}, CancelFlag(), ex);
        mapped.summary.elapsed_ms = read.summary.elapsed_ms = 0;
        EXPECT_EQ(mapped.summary, read.summary) << label;
        EXPECT_EQ(mapped.candidates, read.candidates) << label;
        EXPECT_GE(mapped.candidates.size(), ex.empty() ? 11u : 9u) << label;
        // The bitmap keeps its declared size (what follows the JPEG may be its pixels); the
        // WAVE file was cut short where the JPEG begins.
        for (const auto& [at, length] :
             {std::pair{kCutBitmapAt, uint64_t{400 << 10}}, std::pair{kCutWaveAt, kCutLength}}) {
          const auto found = std::find_if(mapped.candidates.begin(), mapped.candidates.end(), [&](const auto& x) {
            return x.candidate_id == "carve:" + std::to_string(at);
          });
          ASSERT_NE(found, mapped.candidates.end()) << label;
          EXPECT_EQ(found->size_estimate, length) << label;
        }
        if (threads == 1) {
          EXPECT_EQ(mapped.progress, read.progress) << label;
        }
      }
    }
  }
  fs::remove(path);
}

TEST(MappedFileTest, UnreadablePagesReadAsZerosAndMarkTheMappingDamaged) {
  Bytes bytes(64 << 10, 0xAB);
  const fs::path path = write_image("shrink.dd", bytes);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto mapping = platform::MappedFile::map_read_only(fd, bytes.size());
  ::close(fd);
  ASSERT_TRUE(mapping) << mapping.error().message;
  const platform::MappedFile& m = **mapping;

  // The file shrinks under the mapping: what lies past its new end cannot be read.
  ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
  {
    platform::MappedReadGuard guard(m);
    const volatile uint8_t* data = m.bytes().data();
    EXPECT_EQ(data[100], 0xAB);
    EXPECT_FALSE(m.damaged());
    EXPECT_EQ(data[40000], 0);
    EXPECT_TRUE(m.damaged());
    EXPECT_EQ(data[100], 0xAB);
  }

  // Only plain files long enough are mapped.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_FALSE(platform::MappedFile::map_read_only(pipe_fds[0], 4096));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  const int again = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(platform::MappedFile::map_read_only(again, 8192));
  ::close(again);
  fs::remove(path);
}

// A SIGBUS that a process sends is no failed read, even when the address it carries lies in
// a guarded mapping: it keeps its ordinary effect (here the default one, ending the process)
// instead of being taken for a page that could not be read, or swallowed.
TEST(MappedFileTest, SentBusSignalsKeepTheirOrdinaryEffect) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path path = write_image("sent.dd", Bytes(16 << 10, 0xAB));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto mapping = platform::MappedFile::map_read_only(fd, 16 << 10);
  ::close(fd);
  ASSERT_TRUE(mapping) << mapping.error().message;
  const platform::MappedFile& m = **mapping;
  auto send = [&](const uint8_t* addr) {
    platform::MappedReadGuard guard(m);
    siginfo_t info{};
    info.si_signo = SIGBUS;
    info.si_code = SI_QUEUE;
    info.si_addr = const_cast<uint8_t*>(addr);
    ::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), ::gettid(), SIGBUS, &info);
  };
  EXPECT_DEATH(send(m.bytes().data() + 4096), "");
  EXPECT_DEATH(
      {
        platform::MappedReadGuard guard(m);
        ::raise(SIGBUS);
      },
      "");
  fs::remove(path);
}

// The image shrinks while its first chunk is scanned from the mapping: the file found before
// goes out once, the one still inside the file is found, nothing past the new end is made up
// from zeros, and the run ends normally.
TEST(MappedScanTest, AFileShrinkingDuringTheScanIsReadAsItNowIs) {
  std::mt19937_64 rng(21);
  Bytes image = test::make_filler(rng, 3 << 20);
  const Bytes a = test::make_jpeg(rng, {.entropy_bytes = 4000});
  const Bytes b = test::make_jpeg(rng, {.entropy_bytes = 4000});
  const Bytes c = test::make_jpeg(rng, {.entropy_bytes = 4000});
  test::place(image, 64 << 10, a);
  test::place(image, 1 << 20, b);
  test::place(image, (5 << 20) / 2, c);
  const fs::path path = write_image("during.dd", image);
  auto source = storage::open_image(path.string(), storage::ImageKind::Raw, platform::Executor::process());
  ASSERT_TRUE(source) << source.error().message;

  std::vector<uint64_t> found;
  CandidateSink sink = [&](RecoveryCandidate cand) {
    if (found.empty()) ::truncate(path.c_str(), 2 << 20);
    found.push_back(cand.source_extents.at(0).source_offset);
  };
  test::RecordingProgress progress;
  const ScanSummary summary = carve_source(test::sequential_options(), **source, 0, image.size(), ScanOptions{},
                                           "native.carve", {}, progress, CancelFlag(), sink);
  EXPECT_EQ(found, (std::vector<uint64_t>{64 << 10, 1 << 20}));
  EXPECT_FALSE(summary.cancelled);
  EXPECT_FALSE(summary.unstable_device);
  fs::remove(path);
}

// Reads of a file that are not those of a plain image file: the scan reads it the ordinary way.
class ForwardedSource final : public BlockSource {
 public:
  explicit ForwardedSource(const BlockSource& inner) : inner_(inner) {}
  std::string description() const override { return inner_.description(); }
  uint64_t len() const override { return inner_.len(); }
  uint32_t sector_size() const override { return inner_.sector_size(); }
  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    return inner_.read_at(offset, buf);
  }

 private:
  const BlockSource& inner_;
};

// The image is cut short in the middle of a file after the first hit went out, while later
// files of the same chunk are still resolved from the mapping: the scan finds and counts
// exactly what the ordinary reads of the same file find, each file once. The chunks are one
// read piece long, so that the file's chunk is read whole before the cut, as the ordinary
// reads read it.
TEST(MappedScanTest, FilesResolvedFromAMappingDamagedMidChunkGoOutAsTheOrdinaryReadsFindThem) {
  std::mt19937_64 rng(33);
  Bytes image = test::make_filler(rng, 2 << 20);
  const uint64_t spots[] = {4 << 10, 36 << 10, 68 << 10, 100 << 10, 600 << 10};
  for (uint64_t at : spots) test::place(image, at, test::make_jpeg(rng, {.entropy_bytes = 30000}));
  const uint64_t cut = (68 << 10) + 9000;  // inside the file at 68 KiB
  CarveOptions options = test::sequential_options();
  options.chunk_size = 128 << 10;

  auto carve = [&](bool mapped) {
    const fs::path path = write_image("cut.dd", image);
    auto file = storage::open_image(path.string(), storage::ImageKind::Raw, platform::Executor::process());
    EXPECT_TRUE(file) << file.error().message;
    // The file's own reads, without the block cache, whose blocks read before the cut would
    // still hold the bytes past it.
    const BlockSource* plain = file->get();
    if (const auto* cached = dynamic_cast<const storage::CachedSource*>(plain)) plain = &cached->inner();
    ForwardedSource forwarded(*plain);
    const BlockSource& source = mapped ? *plain : forwarded;
    EXPECT_EQ(storage::map_plain_image(source) != nullptr, mapped);
    std::vector<uint64_t> found;
    CandidateSink sink = [&](RecoveryCandidate cand) {
      if (found.empty()) {
        EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut)), 0);
      }
      found.push_back(cand.source_extents.at(0).source_offset);
      found.push_back(cand.size_estimate.value_or(0));
    };
    test::RecordingProgress progress;
    ScanSummary summary =
        carve_source(options, source, 0, image.size(), ScanOptions{}, "native.carve", {}, progress, CancelFlag(), sink);
    summary.elapsed_ms = 0;
    fs::remove(path);
    return std::pair(found, summary);
  };
  const auto mapped = carve(true);
  const auto read = carve(false);
  EXPECT_EQ(mapped.first, read.first);
  EXPECT_EQ(mapped.second, read.second);
  EXPECT_EQ(mapped.second.candidates_found * 2, mapped.first.size());
  EXPECT_GE(mapped.first.size(), 6u);
}

// A file that became shorter than it was when opened: the blocks past its end fail to read.
// Its chunks, read piece by piece, give what the ordinary reads of whole chunks give: the
// same files, read errors and, once they come too often in a row, the same unstable end.
TEST(MappedScanTest, AFileShorterThanWhenOpenedCountsItsFailedReadsAsWholeChunkReadsDo) {
  const Bytes image = busy_image();
  for (uint32_t max_failures : {32u, 4u}) {
    for (uint32_t threads : {1u, 4u}) {
      const fs::path path = write_image("short.dd", image);
      auto file = storage::open_image(path.string(), storage::ImageKind::Raw, platform::Executor::process());
      ASSERT_TRUE(file) << file.error().message;
      ASSERT_EQ(::truncate(path.c_str(), (1 << 20) + (300 << 10)), 0);
      ForwardedSource forwarded(**file);
      CarveOptions options = test::sequential_options();
      options.threads = threads;
      options.chunk_size = 1 << 20;
      options.task_span = 1 << 20;
      ScanOptions scan;
      scan.max_consecutive_read_errors = max_failures;
      auto pieces = test::run_carve(**file, options, scan);
      auto whole = test::run_carve(forwarded, options, scan);
      pieces.summary.elapsed_ms = whole.summary.elapsed_ms = 0;
      const std::string label = std::to_string(max_failures) + " " + std::to_string(threads);
      EXPECT_EQ(pieces.summary, whole.summary) << label;
      EXPECT_EQ(pieces.candidates, whole.candidates) << label;
      EXPECT_GT(pieces.summary.read_errors, 0u) << label;
      EXPECT_EQ(pieces.summary.unstable_device, max_failures == 4) << label;
      EXPECT_GE(pieces.candidates.size(), 4u) << label;
      fs::remove(path);
    }
  }
}

}  // namespace
}  // namespace vl::carving
