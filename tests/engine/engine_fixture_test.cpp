// Both native engines over volumes made by the real tools: each picture is found by the
// file system and by the carver and listed once; everything is recovered and compared
// with the original files and with The Sleuth Kit's icat.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>

#include "domain/sha256.h"
#include "engine/copy_out.h"
#include "engine/format_validator.h"
#include "engine/native/carve.h"
#include "engine/native/meta.h"
#include "engine/runner.h"
#include "fs/fs_fixture_util.h"
#include "storage/source.h"
#include "support/memory_source.h"

namespace vl::engine {
namespace {

namespace fsys = std::filesystem;

// Reads the whole file into memory. A path that cannot be opened gives an empty vector and no
// error, so a missing file shows up later as a size or hash that does not match.
std::vector<uint8_t> read_file(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string sha_of(std::span<const uint8_t> bytes) {
  Sha256 s;
  s.update(bytes);
  return s.hex_digest();
}

// Runs each test once per volume image; GetParam() is the image's file name inside the fixture
// folder. Every test gets its own source and registry, so nothing carries over from one to the
// next.
class EngineFixture : public ::testing::TestWithParam<const char*> {
 protected:
  // A skip or a failed ASSERT in here keeps the test body from running, so the tests can use
  // source_ and registry_ without checking them again.
  void SetUp() override {
    auto dir = vl::test::fixture_folder("make_engine_images.sh", "engine");
    if (!dir) GTEST_SKIP() << dir.error().message();
    dir_ = *dir;
    auto opened = storage::open_source((dir_ / GetParam()).string());
    ASSERT_TRUE(opened.has_value());
    source_ = std::move(*opened);
    registry_ = std::make_shared<EngineRegistry>(build_native_registry());
    // The tests expect files that were never deleted, such as sunset.jpg, so live files have to be
    // listed as well.
    options_.include_live = true;
  }

  // Runs the registered engines over source_ and returns the merged list with one summary per
  // engine that ran. The flag is taken by reference, so a sink can set the caller's flag while the
  // run is still going. The default sink is empty, and the result is then read from the returned
  // value alone.
  HybridScanResult scan(const CancelFlag& cancel = {}, const MergedCandidateSink& sink = {}) {
    NullProgressSink progress;
    RunnerOptions runner;
    runner.merged = sink;
    return run_engines(*registry_, *source_, options_, progress, cancel, runner);
  }

  fsys::path dir_;
  std::unique_ptr<BlockSource> source_;
  // Shared, because a RecoverContext holds the same registry while candidates are copied out.
  EngineRegistryPtr registry_;
  ScanOptions options_;
};

TEST_P(EngineFixture, PicturesFoundByBothEnginesAreListedOnceWithBothSources) {
  const auto result = scan();
  ASSERT_TRUE(result.failures.empty());
  ASSERT_EQ(result.summaries.size(), 2u);
  // by_name keeps pointers into this vector, so it has to outlive the map and must not change
  // after the map is filled.
  const std::vector<RecoveryCandidate> all = result.merged.candidates.to_vector();
  std::map<std::string, std::vector<const RecoveryCandidate*>> by_name;
  // Candidates without a name gather under the empty key. Looking up a name that was not found
  // inserts an empty vector, so the size checks below fail cleanly before [0] is used.
  for (const auto& c : all) by_name[c.original_name.value_or("")].push_back(&c);
  for (const char* name : {"sunset.jpg", "meadow.jpg", "clouds.png"}) {
    ASSERT_EQ(by_name[name].size(), 1u) << name;
    const RecoveryCandidate& c = *by_name[name][0];
    // When both engines find a picture, the merged entry keeps the file system's view: its
    // discovery method, name and live state. The carver adds itself to the sources and a reason to
    // the confidence.
    EXPECT_EQ(c.discovery_method, DiscoveryMethod::FilesystemMetadata) << name;
    EXPECT_FALSE(c.is_deleted) << name;
    std::vector<std::string> engines;
    for (const auto& s : c.sources) engines.push_back(s.engine_id);
    EXPECT_NE(std::find(engines.begin(), engines.end(), "native.carve"), engines.end()) << name;
    EXPECT_NE(std::find(engines.begin(), engines.end(), c.engine_id), engines.end()) << name;
    EXPECT_NE(std::find(c.confidence_reasons.begin(), c.confidence_reasons.end(), "confirmed_by_native.carve"),
              c.confidence_reasons.end());
  }
  // The text file has a single source, so the carver's confirmation seen on the pictures is not
  // handed out to every file in the list.
  ASSERT_EQ(by_name["notes.txt"].size(), 1u);
  EXPECT_EQ(by_name["notes.txt"][0]->sources.size(), 1u);
}

TEST_P(EngineFixture, RecoversEveryFileByteForByte) {
  const auto result = scan();
  // The process id and the image name keep runs side by side out of each other's folder. A folder
  // left by an earlier run is removed first, so old files cannot mix with new ones.
  const fsys::path out = fsys::temp_directory_path() / ("vl-engine-recover-" + std::to_string(::getpid()) + "-" +
                                                         std::string(GetParam()));
  fsys::remove_all(out);
  fsys::create_directories(out);
  RecoverContext context;
  context.registry = registry_;
  context.validator = registry_->validator;

  // Files are matched by content and not by name, since a deleted file may come back under a
  // changed name or with none.
  std::map<std::string, std::string> originals;  // sha -> name
  for (const auto& e : fsys::directory_iterator(dir_ / "files")) originals[sha_of(read_file(e.path()))] = e.path().filename();
  // The comparison with icat is an extra: without the tools, and on exfat.img, the hashes alone
  // decide.
  const bool tsk = test::have_tool("fls") && test::have_tool("icat") && std::string(GetParam()) != "exfat.img";
  std::map<std::string, std::string> inode_of;
  if (tsk) {
    for (const auto& f : test::fls_list(dir_ / GetParam())) inode_of[f.path] = f.inode;
  }

  size_t recovered = 0;
  for (const auto& c : result.merged.candidates) {
    const auto r = copy_out_candidate(context, *source_, c, out.string(), {});
    ASSERT_TRUE(r.extraction_ok) << c.candidate_id;
    const auto bytes = read_file(*r.output_path);
    // transform gives an empty optional when no digest was made, and that never equals a string. A
    // missing hash therefore fails here, before the digest is dereferenced below. The digest is
    // checked against the bytes read back from the disk, not against what the copy reported.
    ASSERT_EQ(r.sha256.transform(&Sha256Digest::hex), sha_of(bytes));
    ASSERT_EQ(bytes.size(), r.bytes_written);
    ASSERT_TRUE(originals.contains(r.sha256->hex())) << c.candidate_id << " " << c.original_name.value_or("?");
    // Deleted files are left out here and rest on the hash check above. For a live file the name
    // must be in the fls listing, and icat must return the same bytes as the copy.
    if (tsk && !c.is_deleted && c.original_name) {
      const auto inode = inode_of.find(*c.original_name);
      ASSERT_NE(inode, inode_of.end()) << *c.original_name;
      EXPECT_EQ(test::icat_bytes(dir_ / GetParam(), inode->second), bytes) << *c.original_name;
    }
    ++recovered;
  }
  // Without a lower bound an empty candidate list would skip the loop and pass.
  EXPECT_GE(recovered, 4u);
  fsys::remove_all(out);
}

// The sink sets the flag on the first merged candidate, while the first engine is still running.
// No second candidate may arrive, that engine's summary must say it was cancelled, and the carver
// must not leave a summary at all.
TEST_P(EngineFixture, CancelMidScanStopsTheRun) {
  CancelFlag cancel;
  size_t seen = 0;
  const auto result = scan(cancel, [&](bool, size_t, const RecoveryCandidate&) {
    ++seen;
    cancel.cancel();
  });
  EXPECT_EQ(seen, 1u);
  ASSERT_FALSE(result.summaries.empty());
  EXPECT_TRUE(result.summaries.back().cancelled);
  for (const auto& s : result.summaries) EXPECT_NE(s.engine_id, "native.carve");
}

// The suffix is the image name up to the dot, so "ntfs.img" becomes "ntfs": a GoogleTest name may
// not contain a dot.
INSTANTIATE_TEST_SUITE_P(Volumes, EngineFixture, ::testing::Values("ntfs.img", "fat.img", "exfat.img"),
                         [](const auto& p) { return std::string(p.param).substr(0, std::string(p.param).find('.')); });

// A deleted picture whose first clusters a later file took: the copy holds that file's
// picture, which decodes, so only the file system's word that the clusters were used again
// keeps it from being called recovered. A deleted file left alone beside it is recovered
// byte for byte.
TEST(ReusedClusters, ACopyOfClustersAnotherFileTookIsNotCalledRecovered) {
  auto dir = vl::test::fixture_folder("make_reused_volumes.sh", "reused", {"mkfs.fat", "mcopy", "convert"});
  if (!dir) GTEST_SKIP() << dir.error().message();
  auto opened = storage::open_source((*dir / "fat.img").string());
  ASSERT_TRUE(opened.has_value());
  // The validator is handed over explicitly, because the checks below read the validation status
  // and its issues and not just the copied bytes.
  const auto registry = std::make_shared<EngineRegistry>(build_native_registry(make_format_validator()));
  NullProgressSink progress;
  const auto result = run_engines(*registry, **opened, ScanOptions{}, progress, {}, RunnerOptions{});
  const fsys::path out = fsys::temp_directory_path() / ("vl-engine-reused-" + std::to_string(::getpid()));
  fsys::remove_all(out);
  fsys::create_directories(out);
  RecoverContext context;
  context.registry = registry;
  context.validator = registry->validator;

  std::map<std::string, RecoveryResult> by_name;
  std::map<std::string, Confidence> listed;
  for (const auto& c : result.merged.candidates) {
    // Carver hits are passed over: the new picture lying on the same clusters would otherwise be
    // mixed with the deleted entry under test.
    if (c.discovery_method != DiscoveryMethod::FilesystemMetadata || !c.original_name) continue;
    // Deleting a file on FAT overwrites the first byte of its name, so the first character is
    // dropped from the key: old.png is looked up as "ld.png" and kept.jpg as "ept.jpg".
    by_name[c.original_name->substr(1)] = copy_out_candidate(context, **opened, c, out.string(), {});
    listed[c.original_name->substr(1)] = c.confidence;
  }
  // The carver's hit on the new picture at that place does not vouch for the deleted one.
  EXPECT_EQ(listed["ld.png"], Confidence::Low);
  // Checked before the lookups below, since operator[] would quietly insert an empty result for a
  // missing name.
  ASSERT_TRUE(by_name.contains("ld.png") && by_name.contains("ept.jpg"));
  const RecoveryResult& reused = by_name["ld.png"];
  ASSERT_TRUE(reused.extraction_ok);
  // The extraction itself succeeds although the bytes are another file's. The loss is carried by
  // the warning, the outcome and the validation issue, and all three have to agree.
  EXPECT_NE(read_file(*reused.output_path), read_file(*dir / "files/old.png"));
  EXPECT_NE(std::find(reused.warnings.begin(), reused.warnings.end(), "clusters_reallocated"), reused.warnings.end());
  EXPECT_EQ(reused.outcome, RecoveryOutcome::PartiallyRecovered);
  ASSERT_TRUE(reused.validation.has_value());
  EXPECT_EQ(reused.validation->status, IntegrityStatus::PartiallyValid);
  EXPECT_NE(std::find(reused.validation->issues.begin(), reused.validation->issues.end(), "clusters_reallocated"),
            reused.validation->issues.end());

  // The control case: the same scan and validator must still give a full recovery when the
  // clusters were not taken.
  const RecoveryResult& kept = by_name["ept.jpg"];
  ASSERT_TRUE(kept.extraction_ok);
  EXPECT_EQ(read_file(*kept.output_path), read_file(*dir / "files/kept.jpg"));
  EXPECT_EQ(kept.outcome, RecoveryOutcome::Recovered);
  fsys::remove_all(out);
}

// Counts the probing reports of native.meta that carry a total, which shows that the search
// reports its progress instead of running silently.
struct RecordingProgress : ProgressSink {
  void report(const JobProgress& p) override {
    if (p.engine_id == "native.meta" && p.phase == JobPhase::Probing && p.bytes_total > 0) ++probing;
  }
  int probing = 0;
};

// 128 GPT entries and no file system: the backup boot sector search covers each byte of
// the disk at most once instead of once per entry (and again up to the disk's end).
TEST(MetaEngine, ManyUnrecognisedPartitionsShareOneBoundedBackupSearch) {
  auto dir = vl::test::fixture_folder("make_engine_images.sh", "engine");
  if (!dir) GTEST_SKIP() << dir.error().message();
  auto opened = storage::open_source((*dir / "gpt128.img").string());
  ASSERT_TRUE(opened.has_value());
  std::atomic<uint64_t> bytes_read{0};
  // Passes reads on to the opened source and adds up their bytes, so the cost of the run can be
  // compared with the size of the disk.
  test::ByteCounter source(**opened, bytes_read);
  RecordingProgress progress;
  const auto meta = native::make_meta_engine();
  ScanOptions options;
  const auto summary = meta->run(source, options, progress, {}, [](RecoveryCandidate) {});
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->warnings, std::vector<std::string>{"no_filesystem_found_carving_only"});
  // One pass over the disk plus the other reads must stay below two lengths. A search repeated for
  // the 128 entries would go past that. The count is checked before probe(), which reads through
  // the same counter.
  EXPECT_LT(bytes_read.load(), 2 * source.len());
  EXPECT_GT(progress.probing, 0);

  const auto probe = meta->probe(source, options, {});
  ASSERT_TRUE(probe.has_value());
  // All the entries are still listed although none holds a known file system; the volume is
  // reported as unsupported, not as an error.
  EXPECT_EQ(probe->partitions.size(), 128u);
  EXPECT_FALSE(probe->supported);
  EXPECT_EQ(probe->risk_flags, std::vector<RiskFlag>{RiskFlag::UnknownFilesystem});
}

TEST(MetaEngine, PartitionGaps) {
  auto part = [](uint64_t offset, uint64_t length) {
    storage::PartitionEntry e;
    e.offset = offset;
    e.length = length;
    return e;
  };
  // The entries are out of order, [1200, 1300) lies inside [1000, 1500), and the last length would
  // wrap past 64 bits. The free ranges are [0, 1000), [1500, 3000) and [4000, 5000). The nested
  // entry must not pull the second gap's start back to 1300, and the oversized one counts as
  // reaching the disk's end at 9000, so no gap follows it.
  const auto gaps = native::partition_gaps({part(3000, 1000), part(1000, 500), part(1200, 100), part(5000, ~0ull)}, 9000);
  ASSERT_EQ(gaps.size(), 3u);
  EXPECT_EQ(gaps[0].start, 0u);
  EXPECT_EQ(gaps[0].end, 1000u);
  EXPECT_EQ(gaps[1].start, 1500u);
  EXPECT_EQ(gaps[1].end, 3000u);
  EXPECT_EQ(gaps[2].start, 4000u);
  EXPECT_EQ(gaps[2].end, 5000u);
}

// The device that holds / is the scanned source: vl-bench recover refuses to write there
// before reading anything.
TEST(RecoverCommand, RefusesADestinationOnTheSourcesOwnVolume) {
  const fsys::path bench = fsys::path(VL_BINARY_DIR) / "bin" / "vl-bench";
  if (!fsys::exists(bench)) GTEST_SKIP() << "vl-bench not built";
  struct stat st {};
  ASSERT_EQ(::stat("/", &st), 0);
  // Linux lists block devices by major and minor number here, and the uevent file names the
  // device: a line DEVNAME=sda1 gives /dev/sda1.
  std::ifstream uevent("/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) +
                       "/uevent");
  std::string line, device;
  while (std::getline(uevent, line)) {
    // rfind with position 0 tests for a prefix, and 8 is the length of "DEVNAME=".
    if (line.rfind("DEVNAME=", 0) == 0) device = "/dev/" + line.substr(8);
  }
  // Some root file systems, such as an overlay in a container, have a device number with no block
  // device behind it. The stream then yields no lines and device stays empty.
  if (device.empty() || !fsys::exists(device)) GTEST_SKIP() << "the root file system has no block device here";
  const fsys::path out = fsys::temp_directory_path() / ("vl-engine-refuse-" + std::to_string(::getpid()));
  fsys::create_directories(out);
  const std::string text = test::command_output(test::quoted(bench.string()) + " recover " + test::quoted(device) +
                                                " --to " + test::quoted(out.string()) + " 2>&1");
  // Removed before the check, so the folder goes away whether or not the expectation holds.
  fsys::remove_all(out);
  EXPECT_NE(text.find("DESTINATION_SAME_VOLUME"), std::string::npos) << text;
}

// vl-bench recover runs the program's scan and recover jobs: every file of the FAT volume,
// the deleted picture included, comes out byte for byte, and the closing line holds the
// scan's summary and the recover job's state.
TEST(RecoverCommand, CopiesEveryFileOutThroughTheJobs) {
  const fsys::path bench = fsys::path(VL_BINARY_DIR) / "bin" / "vl-bench";
  if (!fsys::exists(bench)) GTEST_SKIP() << "vl-bench not built";
  auto dir = vl::test::fixture_folder("make_engine_images.sh", "engine");
  if (!dir) GTEST_SKIP() << dir.error().message();
  const fsys::path out = fsys::temp_directory_path() / ("vl-engine-recover-" + std::to_string(::getpid()));
  fsys::remove_all(out);
  fsys::create_directories(out);
  const auto text = test::run_capture(test::quoted(bench.string()) + " recover " +
                                      test::quoted((*dir / "fat.img").string()) + " --to " +
                                      test::quoted(out.string()) + " --live --engines native.meta 2>&1");
  std::map<std::string, std::string> written;  // SHA-256 -> name
  // Walks subfolders too, so the check does not depend on how the job lays out its output. The
  // hashes are taken now because the folder is deleted before the first assertion.
  for (const auto& e : fsys::recursive_directory_iterator(out)) {
    if (e.is_regular_file()) written[sha_of(read_file(e.path()))] = e.path().filename().string();
  }
  fsys::remove_all(out);
  ASSERT_TRUE(text.has_value());
  for (const char* name : {"sunset.jpg", "meadow.jpg", "clouds.png", "notes.txt", "gone.jpg"}) {
    EXPECT_TRUE(written.contains(sha_of(read_file(*dir / "files" / name)))) << name << "\n" << *text;
  }
  // The output mixes both streams, so the last match is taken and everything before the closing
  // line is ignored.
  const size_t closing = text->rfind("{\"summaries\"");
  ASSERT_NE(closing, std::string::npos) << *text;
  const std::string last = text->substr(closing);
  EXPECT_NE(last.find("\"engine_id\":\"native.meta\""), std::string::npos) << last;
  EXPECT_NE(last.find("\"recover_state\":\"done\""), std::string::npos) << last;
  EXPECT_NE(last.find("\"seconds\""), std::string::npos) << last;
}

}  // namespace
}  // namespace vl::engine

namespace vl::engine {
namespace {

// Two volumes behind an MBR: the FAT32 fixture at 1 MiB and the exFAT one after it.
std::vector<uint8_t> two_volume_disk(const fsys::path& dir, uint64_t& exfat_at) {
  // Builds the disk in memory with 1 MiB free before, between and after the volumes. With a FAT
  // image of 32 MiB, exfat_at would be 34 MiB. The offset goes back through the parameter, so it
  // holds its value only after the call.
  const auto fat = read_file(dir / "fat.img");
  const auto exfat = read_file(dir / "exfat.img");
  const uint64_t fat_at = 1 << 20;
  exfat_at = fat_at + fat.size() + (1 << 20);
  std::vector<uint8_t> disk(exfat_at + exfat.size() + (1 << 20));
  std::copy(fat.begin(), fat.end(), disk.begin() + static_cast<std::ptrdiff_t>(fat_at));
  std::copy(exfat.begin(), exfat.end(), disk.begin() + static_cast<std::ptrdiff_t>(exfat_at));
  // Fills one 16-byte slot of the partition table, which starts at byte 446. Start and size are
  // stored in 512-byte sectors, lowest byte first: 1 MiB is sector 2048, or 0x800, written as 00
  // 08 00 00. The remaining bytes stay zero.
  auto entry = [&](int i, uint8_t type, uint64_t at, uint64_t size) {
    uint8_t* e = disk.data() + 446 + 16 * i;
    e[4] = type;
    const uint32_t lba = static_cast<uint32_t>(at / 512), count = static_cast<uint32_t>(size / 512);
    for (int b = 0; b < 4; ++b) {
      e[8 + b] = static_cast<uint8_t>(lba >> (8 * b));
      e[12 + b] = static_cast<uint8_t>(count >> (8 * b));
    }
  };
  entry(0, 0x0c, fat_at, fat.size());
  entry(1, 0x07, exfat_at, exfat.size());
  // The two closing bytes mark the sector as a boot record; without them the table would not be
  // recognised.
  disk[510] = 0x55;
  disk[511] = 0xAA;
  return disk;
}

TEST(MetaEngine, ScansEveryVolumeAndHoldsTheCandidateLimitAcrossThem) {
  auto dir = vl::test::fixture_folder("make_engine_images.sh", "engine");
  if (!dir) GTEST_SKIP() << dir.error().message();
  uint64_t exfat_at = 0;
  test::MemorySource disk(two_volume_disk(*dir, exfat_at));
  const auto meta = native::make_meta_engine();
  NullProgressSink progress;
  ScanOptions options;
  options.include_live = true;
  std::vector<RecoveryCandidate> found;
  auto summary = meta->run(disk, options, progress, {}, [&](RecoveryCandidate c) { found.push_back(std::move(c)); });
  ASSERT_TRUE(summary.has_value());
  // Five files from each volume. The first and last candidates show that the volumes are scanned
  // in disk order and that each candidate carries its own volume's offset.
  ASSERT_EQ(found.size(), 10u);
  EXPECT_EQ(found.front().partition_offset, 1u << 20);
  EXPECT_EQ(found.back().partition_offset, exfat_at);
  EXPECT_EQ(found.back().source_target_id, "mem");

  // The limit is for the whole run: the FAT32 volume uses it up and the exFAT one may add nothing.
  // The list is cleared because the sink appends.
  options.max_candidates = 3;
  found.clear();
  summary = meta->run(disk, options, progress, {}, [&](RecoveryCandidate c) { found.push_back(std::move(c)); });
  EXPECT_LE(found.size(), 3u);
  EXPECT_LE(summary->candidates_found, 3u);
  // The limit is reported twice, once for the volume where it was reached, with its type and byte
  // offset (1 << 20 is 1048576), and once for the run.
  EXPECT_NE(std::find(summary->warnings.begin(), summary->warnings.end(), "FAT32@1048576:max_candidates_reached"),
            summary->warnings.end());
  EXPECT_NE(std::find(summary->warnings.begin(), summary->warnings.end(), "max_candidates_reached"),
            summary->warnings.end());
}

TEST(MetaEngine, AVolumeMissingFromTheTableIsFoundInTheGap) {
  auto dir = vl::test::fixture_folder("make_engine_images.sh", "engine");
  if (!dir) GTEST_SKIP() << dir.error().message();
  uint64_t exfat_at = 0;
  auto bytes = two_volume_disk(*dir, exfat_at);
  // Bytes 462 to 477 are the second slot. The volume's own data stays in place, so it can still be
  // found by searching the space the table leaves free.
  std::fill(bytes.begin() + 446 + 16, bytes.begin() + 446 + 32, uint8_t{0});  // drop the exFAT entry
  test::MemorySource disk(std::move(bytes));
  const auto meta = native::make_meta_engine();
  NullProgressSink progress;
  ScanOptions options;
  options.include_live = true;
  std::vector<RecoveryCandidate> lost;
  // Keeps the candidates of the unlisted volume and drops those of the FAT32 one, which is still
  // in the table.
  ASSERT_TRUE(meta->run(disk, options, progress, {}, [&](RecoveryCandidate c) {
    if (c.partition_offset == exfat_at) lost.push_back(std::move(c));
  }));
  ASSERT_EQ(lost.size(), 5u);
  // Candidates from a volume found this way are marked in both lists, so they can be told from
  // those of a listed partition.
  EXPECT_EQ(lost[0].warnings.back(), "from_lost_partition");
  EXPECT_EQ(lost[0].confidence_reasons.back(), "lost_partition_exFAT");
  const auto probe = meta->probe(disk, options, {});
  EXPECT_EQ(probe->notes, std::vector<std::string>{"lost_partition_found:" + std::to_string(exfat_at) + ":exFAT"});
  // The volume found in the gap counts as a file system beside the listed one, and probe() agrees
  // with run() on where it lies.
  EXPECT_EQ(probe->filesystems.size(), 2u);
}

TEST(MetaEngine, BlankDiskInDeepModeLeavesItToTheCarver) {
  test::MemorySource blank(std::vector<uint8_t>(4 << 20));
  ScanOptions options;
  options.mode = ScanMode::DeepSignature;
  NullProgressSink progress;
  // Finding no file system is a warning and not an error, so the run still returns a summary.
  const auto summary = native::make_meta_engine()->run(blank, options, progress, {}, [](RecoveryCandidate) {});
  EXPECT_EQ(summary->warnings, std::vector<std::string>{"no_filesystem_found_carving_only"});
}

TEST(CarveEngine, SkipsInMetadataModeAndKeepsOnlyItsCatalogue) {
  // This source counts its reads, which lets the test show that the mode is decided before the
  // disk is touched.
  test::FaultySource source(std::vector<uint8_t>(1 << 20));
  ScanOptions options;
  options.mode = ScanMode::MetadataFirst;
  NullProgressSink progress;
  carving::CarveOptions own;
  own.threads = 3;
  own.chunk_size = 8192;
  // Five default entries are enough, since the catalogue is only counted here. The description
  // must report these five and not the engine's built-in list.
  own.catalogue.resize(5);
  const auto carve = native::make_carve_engine(own);
  const auto summary = carve->run(source, options, progress, {}, [](RecoveryCandidate) {});
  EXPECT_EQ(summary->warnings, std::vector<std::string>{"carving_skipped_metadata_mode"});
  EXPECT_EQ(source.reads(), 0u);
  EXPECT_EQ(carve->describe().detail, std::vector<std::string>{"5 signatures"});

  const auto deep = native::native_carve_options(ScanMode::DeepSignature, {});
  const auto normal = native::native_carve_options(ScanMode::Recommended, {});
  // The deep mode tries every byte, but still skips past a file found to its end.
  EXPECT_FALSE(deep.align_to_sectors);
  EXPECT_TRUE(deep.skip_found_files);
  EXPECT_TRUE(normal.align_to_sectors && normal.skip_found_files && normal.propose_names);
  // Unset means these options fix no thread count. The sizes that follow are 4 MiB chunks in 32
  // MiB tasks, so eight chunks to a task, and the reassembly budget is two minutes.
  EXPECT_FALSE(normal.threads.has_value());
  EXPECT_EQ(normal.chunk_size, 4u << 20);
  EXPECT_EQ(normal.task_span, 32u << 20);
  EXPECT_EQ(normal.reassembly_budget_ms, 120'000u);
}

}  // namespace
}  // namespace vl::engine
