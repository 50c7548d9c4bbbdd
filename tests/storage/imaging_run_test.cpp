/*
 * Runs whole imaging jobs from in-memory sources into real files and compares the image, the map,
 * the checksum and the progress reports. The sources inject the trouble: fixed bad ranges, a read
 * that fails once, or a read that never returns. A run copies forward first, then goes back over
 * what failed, and the map carries the state between these passes and from one run to the next.
 * The last test relies on that by killing a child process in the middle of a run and finishing its
 * work from the saved map.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "domain/sha256.h"
#include "safety/output.h"
#include "storage/imaging.h"
#include "storage/partition_fixture.h"
#include "support/memory_source.h"

namespace vl::storage {
namespace {

// The map is the program's own file: written whole through the output home.
const MapFileWriter kWriter = [](const std::string& path, std::string_view text) {
  return safety::replace_durably(path, text);
};

using vl::test::FaultySource;
using vl::test::MemorySource;
constexpr uint64_t MiB = 1 << 20;

// The same size and seed give the same bytes, so a test can rebuild its expectation. The top byte
// of the state is used because the low bits of such a generator repeat after short periods.
std::vector<uint8_t> pattern(size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> b(n);
  uint32_t x = seed;
  for (auto& v : b) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

// The process id keeps parallel test processes apart and the counter keeps folders within one
// process apart. The folder is cleared on construction too, since a process that was killed leaves
// its folder behind.
class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() /
                    ("vl_imaging_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const char* name) const { return (path_ / name).string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

std::vector<uint8_t> read_file(const std::string& path) { return vl::test::read_whole_file(path); }

// The report is stored before the callback runs, so a callback that looks at the number of reports
// already counts the current one.
struct RecordingSink : ProgressSink {
  std::vector<JobProgress> reports;
  std::function<void()> on_report;
  void report(const JobProgress& p) override {
    reports.push_back(p);
    if (on_report) on_report();
  }
};

// Fails each listed read (by offset) only the first time.
class FlakySource : public MemorySource {
 public:
  using MemorySource::MemorySource;
  // Mutable because read_at is const but has to use up the entry.
  mutable std::set<uint64_t> fail_once;
  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    // erase returns 1 only while the offset is still listed, so the second read there goes
    // through. Only the start of a read is compared: a read that begins earlier and covers the
    // offset does not fail.
    if (fail_once.erase(offset) != 0) return fail(ErrorKind::SourceReadError, "flaky");
    return MemorySource::read_at(offset, buf);
  }
};

// The member order matters: the folder must exist before the image is created in it, and
// destruction in reverse order lets go of the image before the folder is removed.
struct ImagingHarness {
  TempDir dir;
  std::string image_path = dir.file("disk.img");
  ImagingFile image = ImagingFile::create(image_path).value();
  RecordingSink sink;
  NullImagingCheckpoint checkpoint;

  Result<ImagingOutcome> go(const BlockSource& src, ImagingMap& map, CancelFlag cancel = CancelFlag()) {
    return run_imaging(src, image, map, ImagingOptions{}, sink, cancel, checkpoint, platform::Executor::process());
  }
};

TEST(ImagingRun, HealthySourceIsCopiedAndHashedOnTheFly) {
  const auto bytes = pattern(10 * MiB);
  FaultySource src(bytes);
  ImagingHarness run;
  auto map = new_imaging_map(src.len());
  auto out = run.go(src, map).value();
  // Ten reads for 10 MiB means 1 MiB a block and no second read of the source for the checksum.
  // The sink gets one report per block as well.
  EXPECT_EQ(src.reads(), 10u);
  EXPECT_EQ(write_imaging_map(map), "# vellarn imaging map v1\nsource_len 10485760\n0 10485760 +\n");
  EXPECT_EQ(out.sha256, sha256_hex(bytes));
  EXPECT_EQ(out.bytes_copied, 10 * MiB);
  EXPECT_EQ(out.bytes_reverse, 0u);
  EXPECT_FALSE(out.cancelled);
  EXPECT_EQ(read_file(run.image_path), bytes);
  ASSERT_EQ(run.sink.reports.size(), 10u);
  const auto& last = run.sink.reports.back();
  EXPECT_EQ(last.engine_id, "imaging");
  EXPECT_EQ(last.phase, JobPhase::Recovering);
  EXPECT_EQ(last.bytes_done, 10 * MiB);
  EXPECT_EQ(last.bytes_total, 10 * MiB);
}

// The checksum's tasks run on the executor the run is given; one that takes no task (it was
// shut down) leaves the hashing to the run itself, and the checksum is the same.
TEST(ImagingRun, ChecksumIsRightOnAnyExecutor) {
  // The extra 4096 bytes make the last block a short one, so the checksum is also tested on a
  // length that is not a whole number of blocks.
  const auto bytes = pattern(6 * MiB + 4096);
  platform::Executor own(4);
  platform::Executor stopped(4);
  stopped.shutdown();
  for (platform::Executor* executor : {&own, &stopped}) {
    SCOPED_TRACE(executor == &own ? "running executor" : "shut-down executor");
    MemorySource src(bytes);
    ImagingHarness run;
    auto map = new_imaging_map(src.len());
    auto out = run_imaging(src, run.image, map, ImagingOptions{}, run.sink, CancelFlag(), run.checkpoint, *executor);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->sha256, sha256_hex(bytes));
    EXPECT_EQ(read_file(run.image_path), bytes);
  }
}

TEST(ImagingRun, BlockFailingOnceIsReadBackwardAndHashedFromTheImage) {
  const auto bytes = pattern(8 * MiB);
  FlakySource src(bytes);
  src.fail_once = {3 * MiB};
  ImagingHarness run;
  auto map = new_imaging_map(src.len());
  auto out = run.go(src, map).value();
  // Only the block at 3 MiB was missed going forward, so the backward pass accounts for exactly
  // that 1 MiB.
  EXPECT_EQ(out.bytes_reverse, MiB);
  EXPECT_EQ(out.bytes_unreadable, 0u);
  EXPECT_EQ(out.sha256, sha256_hex(bytes));
  // Finished ranges keep no retry count, so the block that failed once joins its neighbours and a
  // single extent remains.
  EXPECT_EQ(map.extent_count(), 1u);
}

// Known bad ranges: every readable byte is copied, the map lists exactly the bad sectors,
// with the retries of all three passes, and the image holds zeros there.
TEST(ImagingRun, FaultySourceMapListsExactlyTheUnreadableSectors) {
  const auto bytes = pattern(12 * MiB + 1024);
  FaultySource src(bytes);
  // The ranges cover different places: inside the first block, inside a later block, across the
  // block boundary at 5 MiB, and the last sector of the source, which lies in a short final block.
  const std::vector<std::pair<uint64_t, uint64_t>> bad = {
      {512, 1024}, {3 * MiB + 4096, 3 * MiB + 5120}, {5 * MiB - 512, 5 * MiB + 512}, {12 * MiB + 512, 12 * MiB + 1024}};
  for (auto [a, b] : bad) src.add_bad_range(a, b);
  ImagingHarness run;
  auto map = new_imaging_map(src.len());
  auto out = run.go(src, map).value();
  std::vector<MapExtent> unreadable;
  for (const auto& e : map.extents()) {
    if (e.status != MapStatus::Finished) unreadable.push_back(e);
  }
  // Retries count the first pass, the backward pass and the retry pass. The failed blocks
  // from 3 MiB to 6 MiB form one area, and the backward pass leaves an area at its first
  // failing chunk (from 5 MiB), so the sectors before 5 MiB miss that retry.
  const std::vector<MapExtent> expected_map = {{512, 512, 3, MapStatus::Bad},
                                               {3 * MiB + 4096, 1024, 2, MapStatus::Bad},
                                               {5 * MiB - 512, 512, 2, MapStatus::Bad},
                                               {5 * MiB, 512, 3, MapStatus::Bad},
                                               {12 * MiB + 512, 512, 3, MapStatus::Bad}};
  EXPECT_EQ(unreadable, expected_map);
  auto expected = bytes;
  for (auto [a, b] : bad) {
    // The image is expected to hold zeros where the source could not be read, and the checksum
    // below is that of the image with those zeros, not of the original bytes.
    std::fill(expected.begin() + static_cast<std::ptrdiff_t>(a), expected.begin() + static_cast<std::ptrdiff_t>(b), 0);
  }
  EXPECT_EQ(read_file(run.image_path), expected);
  EXPECT_EQ(out.sha256, sha256_hex(expected));
  // 512 + 1024 + 1024 + 512 bytes, which is six sectors of 512.
  EXPECT_EQ(out.bytes_unreadable, 3072u);
  EXPECT_EQ(run.sink.reports.back().read_errors, 6u);
}

TEST(ImagingRun, CancelInTheFirstPassLeavesTheRestUntried) {
  FaultySource src(pattern(8 * MiB));
  src.add_bad_range(6 * MiB, 6 * MiB + 512);
  ImagingHarness run;
  CancelFlag cancel;
  run.sink.on_report = [&] {
    // Cancelling during the third report stops the run before a fourth read. The run holds its own
    // copy of the flag, so this works only because copies share their state.
    if (run.sink.reports.size() == 3) cancel.cancel();
  };
  auto map = new_imaging_map(src.len());
  auto out = run.go(src, map, cancel).value();
  EXPECT_TRUE(out.cancelled);
  // A cancelled run gives no checksum, since the image is not complete.
  EXPECT_FALSE(out.sha256.has_value());
  EXPECT_EQ(src.reads(), 3u);
  EXPECT_EQ(map.extents(), (std::vector<MapExtent>{{0, 3 * MiB, 0, MapStatus::Finished},
                                                   {3 * MiB, 5 * MiB, 0, MapStatus::Untried}}));
}

TEST(ImagingRun, FinishedAndBadMapReadsNothing) {
  const auto bytes = pattern(2 * MiB);
  FaultySource src(bytes);
  ImagingHarness run;
  ASSERT_TRUE(run.image.write_at(0, bytes));
  // The second range line overrides 512 bytes of the finished range. Bad is a final state, so with
  // nothing untried or failed left the run has no reason to touch the source.
  auto map = read_imaging_map("source_len 2097152\n0 2097152 +\n4096 512 - 3\n").value();
  auto out = run.go(src, map).value();
  EXPECT_EQ(src.reads(), 0u);
  // The image was filled with all the bytes beforehand, the bad range included, so the checksum of
  // the image equals that of the whole pattern.
  EXPECT_EQ(out.sha256, sha256_hex(bytes));  // read back from the image
  EXPECT_EQ(out.bytes_unreadable, 512u);
}

TEST(ImagingRun, ImageFileFailuresEndTheRun) {
  MemorySource src(pattern(MiB));
  // On Linux this device opens normally but fails each write for lack of space, so the error comes
  // up in the middle of the run and not when the image is opened.
  auto full = ImagingFile::open_existing("/dev/full");
  if (!full) GTEST_SKIP() << "/dev/full missing";
  auto map = new_imaging_map(src.len());
  RecordingSink sink;
  NullImagingCheckpoint cp;
  auto r = run_imaging(src, *full, map, ImagingOptions{}, sink, CancelFlag(), cp, platform::Executor::process());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::DestinationInvalid);
  EXPECT_NE(r.error().message.find("(os error "), std::string::npos);

  TempDir dir;
  const auto path = dir.file("exists.img");
  // The first create makes the file, and the second has to refuse the same path.
  ASSERT_TRUE(ImagingFile::create(path));
  EXPECT_EQ(ImagingFile::create(path).error().kind, ErrorKind::DestinationInvalid);  // never overwritten
}

// A source that stops for good at its first read from `gate` on, after telling `signal_fd`
// so: a child process run on it is killed in the middle of a run however loaded the
// machine is, with everything before the gate already copied.
class GatedSource : public FaultySource {
 public:
  GatedSource(std::vector<uint8_t> bytes, uint64_t gate, int signal_fd)
      : FaultySource(std::move(bytes)), gate_(gate), signal_fd_(signal_fd) {}
  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    // Only the start of a read is compared with the gate. In the test below the gate at 8 MiB is a
    // multiple of the 64 KiB block, so no forward block straddles it.
    if (offset >= gate_) {
      const char reached = 1;
      (void)!::write(signal_fd_, &reached, 1);
      // pause returns once a signal handler has run, so the loop is what keeps the read from ever
      // coming back.
      for (;;) ::pause();
    }
    return FaultySource::read_at(offset, buf);
  }

 private:
  uint64_t gate_;
  int signal_fd_;
};

TEST(ImagingRun, KilledRunResumesFromItsMapToTheSameImage) {
  auto bytes = pattern(16 * MiB, 7);
  // One bad range lies before the gate at 8 MiB and one after it, so the resumed run has to deal
  // with a failure recorded by the killed run and with one it meets itself.
  const std::vector<std::pair<uint64_t, uint64_t>> bad = {{2 * MiB + 512, 2 * MiB + 1024}, {13 * MiB, 13 * MiB + 4096}};
  ImagingOptions options;
  options.block_size = 64 * 1024;

  // The uninterrupted run.
  TempDir dir;
  // The checksum of an undisturbed run over the same bytes and bad ranges is what the resumed run
  // must reproduce.
  std::string reference_sha;
  {
    FaultySource src(bytes);
    for (auto [a, b] : bad) src.add_bad_range(a, b);
    auto image = ImagingFile::create(dir.file("ref.img")).value();
    auto map = new_imaging_map(src.len());
    NullProgressSink sink;
    NullImagingCheckpoint cp;
    reference_sha =
        run_imaging(src, image, map, options, sink, CancelFlag(), cp, platform::Executor::process()).value().sha256.value();
  }

  const std::string image_path = dir.file("disk.img");
  const std::string map_path = imaging_map_path(image_path);
  // The child reports over this pipe that it has reached the gate. Each side closes the end it
  // does not use; if the child dies early, no writer is left and the parent's read returns 0
  // instead of waiting forever.
  int gate_pipe[2];
  ASSERT_EQ(::pipe(gate_pipe), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on its own paths, so it neither returns into the test framework
  // nor runs the TempDir destructor, which would delete the folder the parent still needs.
  if (child == 0) {
    ::close(gate_pipe[0]);
    GatedSource src(bytes, 8 * MiB, gate_pipe[1]);
    for (auto [a, b] : bad) src.add_bad_range(a, b);
    auto image = ImagingFile::create(image_path);
    if (!image) ::_exit(2);
    auto map = new_imaging_map(src.len());
    NullProgressSink sink;
    // With an interval of zero no checkpoint is held back by the time since the last save, so the
    // map on disk stays close to the copying.
    ImagingMapSaver saver(map_path, kWriter, std::chrono::milliseconds(0));
    (void)run_imaging(src, *image, map, options, sink, CancelFlag(), saver, platform::Executor::process());
    ::_exit(0);
  }
  // Wait until the child's run reaches the gate, then kill it outright.
  ::close(gate_pipe[1]);
  char reached = 0;
  const bool at_gate = ::read(gate_pipe[0], &reached, 1) == 1;
  ::close(gate_pipe[0]);
  ::kill(child, SIGKILL);
  // Waiting for the child reaps it and makes sure it has ended before the map and image are read.
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(at_gate) << "the child ended before it reached the gate";
  // The child must have died from the signal; a normal exit would mean the run was not
  // interrupted.
  ASSERT_TRUE(WIFSIGNALED(status));

  std::ifstream in(map_path);
  auto map = read_imaging_map(std::string((std::istreambuf_iterator<char>(in)), {})).value();
  // The gate lets 8 MiB through, and half of that is enough here, which leaves room for the bad
  // block and for a map saved a little behind the copying.
  EXPECT_GE(map.total(MapStatus::Finished), 4 * MiB);
  EXPECT_GT(map.total(MapStatus::Untried), 0u);
  FaultySource src(bytes);
  for (auto [a, b] : bad) src.add_bad_range(a, b);
  // The half-written image is opened and not created, because create refuses a path that exists.
  auto image = ImagingFile::open_existing(image_path).value();
  NullProgressSink sink;
  ImagingMapSaver saver(map_path, kWriter);
  auto out = run_imaging(src, image, map, options, sink, CancelFlag(), saver, platform::Executor::process()).value();
  // The saver's interval may hold back the last checkpoint, so the final state is saved
  // explicitly.
  ASSERT_TRUE(saver.save_now(map, image));
  EXPECT_EQ(out.sha256, reference_sha);
  // The file is hashed again on its own, so the image on disk is checked and not just the checksum
  // the run reports.
  EXPECT_EQ(sha256_hex(read_file(image_path)), reference_sha);
  EXPECT_EQ(out.bytes_unreadable, 512u + 4096u);
}

}  // namespace
}  // namespace vl::storage
