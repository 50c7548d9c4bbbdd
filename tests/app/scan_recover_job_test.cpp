// Scan and recover jobs over volumes made by the real tools: every engine, the results in
// the job, every original file copied out with the same SHA-256, and the refusals.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "app/app_test_support.h"
#include "app/jobs.h"
#include "app/recover_job.h"
#include "app/results_queries.h"
#include "app/scan_job.h"
#include "app/sessions.h"
#include "app/sources.h"
#include "domain/sha256.h"
#include "engine/adapters/build_registry.h"
#include "engine/engine_doubles.h"
#include "fs/fs_fixture_util.h"
#include "platform/executor.h"
#include "support/memory_source.h"

namespace vl::app {
namespace {

namespace fsys = std::filesystem;

std::set<std::string> original_shas(const fsys::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fsys::directory_iterator(dir / "files")) out.insert(test::sha256_of_file(e.path()));
  return out;
}

// Starts a scan of the image at path that lists live files too, judged by checker.
Result<std::string> start_live_scan(const AppPtr& app, const std::string& path, ContentCheckerPtr checker) {
  ScanRequest request;
  request.path = path;
  request.includeLive = true;
  return start_scan_job(app, request, std::move(checker));
}

struct Harness {
  test::TempDir data;
  std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
  AppPtr app = new_app(std::make_shared<const engine::EngineRegistry>(engine::build_native_registry()), data.path(),
                       sink);

  JobStatus scan(const std::string& path, ContentCheckerPtr checker = default_content_checker()) {
    auto id = start_live_scan(app, path, std::move(checker));
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message);
    return id ? sink->wait_done(*id) : JobStatus{};
  }
  JobStatus recover(RecoverRequest request) {
    auto id = start_recover_job(app, request);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message);
    return id ? sink->wait_done(*id) : JobStatus{};
  }
};

// The job's status once its content check no longer has a candidate waiting (a minute at most).
JobStatus wait_check_ended(App& app, const std::string& job_id) {
  for (int i = 0; i < 6000; ++i) {
    auto status = job_status(app, job_id);
    if (!status) return {};
    if (!status->content_check || status->content_check->pending == 0) return *status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the content check of " << job_id << " did not end";
  return {};
}

vl::test::ToolResult<fsys::path> engine_images() { return vl::test::fixture_folder("make_engine_images.sh", "engine"); }

RecoverRequest request_for(const std::string& job, std::vector<std::string> ids, const std::string& dest,
                           bool all = false) {
  RecoverRequest r;
  r.jobId = job;
  r.candidateIds = std::move(ids);
  r.destDir = dest;
  r.allMatching = all;
  return r;
}

class ScanRecoverVolumes : public ::testing::TestWithParam<const char*> {};

TEST_P(ScanRecoverVolumes, ScansMergesAutosavesAndRecoversEveryFileWithItsHash) {
  auto dir = engine_images();
  if (!dir) GTEST_SKIP() << dir.error().message();
  Harness h;
  const JobStatus scan = h.scan((*dir / GetParam()).string());
  EXPECT_EQ(scan.state, JobState::Done);
  EXPECT_GT(scan.candidates_found, 0u);
  EXPECT_FALSE(scan.summaries.empty());
  EXPECT_TRUE(scan.engine_failures.empty());
  EXPECT_TRUE(fsys::exists(fsys::path(h.data.path()) / "sessions" / (scan.job_id + ".json")));
  // Files found by the file system and by the carver are listed once with both sources.
  auto job = find_job(*h.app, scan.job_id);
  ASSERT_TRUE(job.has_value());
  bool merged = false;
  for (const auto& c : job_candidates_snapshot(**job)) merged = merged || c.sources.size() > 1;
  EXPECT_TRUE(merged);

  test::TempDir out;
  RecoverRequest request;
  request.jobId = scan.job_id;
  request.destDir = out.path();
  request.allMatching = true;
  const JobStatus rec = h.recover(request);
  EXPECT_EQ(rec.state, JobState::Done);
  EXPECT_EQ(rec.parent_job, scan.job_id);
  ASSERT_NE(rec.results, nullptr);
  EXPECT_EQ(rec.results->size(), scan.candidates_found);
  // The done event holds the job's own list of results, not a copy of it; the page's status
  // counts it.
  auto recovery = find_job(*h.app, rec.job_id);
  ASSERT_TRUE(recovery.has_value());
  EXPECT_EQ(job_status_snapshot(**recovery).results, rec.results);
  const JobStatus counted = job_status_for_page(**recovery);
  EXPECT_EQ(counted.results, nullptr);
  ASSERT_TRUE(counted.result_counts);
  EXPECT_EQ(counted.result_counts->total, rec.results->size());
  std::set<std::string> written;
  for (const auto& r : *rec.results) {
    if (!r.output_path) continue;
    EXPECT_EQ(r.sha256.transform(&Sha256Digest::hex), test::sha256_of_file(*r.output_path)) << *r.output_path;
    if (r.sha256) written.insert(r.sha256->hex());
  }
  std::set<std::string> originals = original_shas(*dir);
  if (std::string(GetParam()) == "ntfs.img") originals.erase(test::sha256_of_file(*dir / "files" / "gone.jpg"));
  for (const auto& sha : originals) EXPECT_TRUE(written.contains(sha)) << sha;
}

INSTANTIATE_TEST_SUITE_P(Volumes, ScanRecoverVolumes, ::testing::Values("ntfs.img", "fat.img", "exfat.img"),
                         [](const auto& p) { return std::string(p.param).substr(0, std::string(p.param).find('.')); });

TEST(RecoverJob, EachLayoutAndTwiceNamedCandidatesGetCollisionFreeNames) {
  auto dir = engine_images();
  if (!dir) GTEST_SKIP() << dir.error().message();
  Harness h;
  const JobStatus scan = h.scan((*dir / "fat.img").string());
  auto job = find_job(*h.app, scan.job_id);
  ASSERT_TRUE(job.has_value());
  const std::string first = job_candidates_snapshot(**job).front().candidate_id;
  for (auto layout : {engine::OutputLayout::Original, engine::OutputLayout::ByType, engine::OutputLayout::ByDate}) {
    SCOPED_TRACE(std::string(engine::output_layout_name(layout)));
    test::TempDir out;
    RecoverRequest request{scan.job_id, {first}, out.path(), true, std::nullopt, false, layout};
    const JobStatus rec = h.recover(request);
    ASSERT_NE(rec.results, nullptr);
    ASSERT_EQ(rec.results->size(), scan.candidates_found + 1);
    std::set<std::string> paths;
    for (const auto& r : *rec.results) {
      ASSERT_TRUE(r.output_path.has_value());
      EXPECT_TRUE(paths.insert(*r.output_path).second) << *r.output_path;
      EXPECT_TRUE(r.output_path->starts_with(out.path()));
    }
    EXPECT_EQ(rec.results->front().sha256, rec.results->back().sha256);  // the same candidate twice
  }
}

// Many files go out in groups written side by side and batches flushed together: every file
// is copied with its own bytes, and the results come in the order the files were asked for.
TEST(RecoverJob, ManyFilesAcrossWriteGroupsAndBatchesKeepTheirBytesAndOrder) {
  if (!vl::test::have_tool("mkfs.fat mcopy")) {
    GTEST_SKIP() << "mkfs.fat or mcopy is not installed";
  }
  test::TempDir work;
  const fsys::path files = fsys::path(work.path()) / "files";
  fsys::create_directories(files);
  std::map<std::string, std::string> sha_by_name;
  for (int i = 0; i < 700; ++i) {
    // Sizes from a few bytes to a few clusters, so that some files share a sector's
    // neighbourhood and some run over several clusters.
    const std::string name = fmt::format("F{}.BIN", i);
    std::string bytes(static_cast<size_t>(1 + (i * 7919) % 9000), '\0');
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>((k * 31 + static_cast<size_t>(i)) & 0xFF);
    std::ofstream(files / name, std::ios::binary) << bytes;
    sha_by_name[name] = test::sha256_of_file(files / name);
  }
  const std::string image = (fsys::path(work.path()) / "fat.img").string();
  const std::string make = fmt::format(
      "mkfs.fat -C -F 32 -n MANY '{0}' 65536 >/dev/null && MTOOLS_SKIP_CHECK=1 mcopy -i '{0}' '{1}'/* ::/ >/dev/null",
      image, files.string());
  ASSERT_TRUE(vl::test::run_quiet(make));
  Harness h;
  const JobStatus scan = h.scan(image);
  ASSERT_EQ(scan.state, JobState::Done);
  auto job = find_job(*h.app, scan.job_id);
  ASSERT_TRUE(job.has_value());
  std::vector<std::string> ids;
  for (const auto& c : job_candidates_snapshot(**job)) {
    if (c.original_name && sha_by_name.contains(*c.original_name)) ids.push_back(c.candidate_id);
  }
  ASSERT_EQ(ids.size(), sha_by_name.size());
  std::reverse(ids.begin(), ids.end());  // an order of the caller's, not the listing's
  test::TempDir out;
  // Under the usual limit of 1,024 descriptors a batch holds 128 files: the 700 files go out in
  // six batches, each one's names made durable by the next one's flush.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_cur, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const JobStatus rec = h.recover(request_for(scan.job_id, ids, out.path()));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_EQ(rec.state, JobState::Done);
  ASSERT_NE(rec.results, nullptr);
  ASSERT_EQ(rec.results->size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const engine::RecoveryResult& r = (*rec.results)[i];
    EXPECT_EQ(r.candidate_id, ids[i]);
    ASSERT_TRUE(r.output_path.has_value()) << r.candidate_id;
    const std::string name = fsys::path(*r.output_path).filename().string();
    ASSERT_TRUE(sha_by_name.contains(name)) << *r.output_path;
    EXPECT_EQ(test::sha256_of_file(*r.output_path), sha_by_name[name]) << name;
    EXPECT_EQ(r.sha256.transform(&Sha256Digest::hex), sha_by_name[name]) << name;
  }
}

TEST(RecoverJob, RefusesUnknownCandidatesAndJobsWithoutCreatingAJob) {
  auto dir = engine_images();
  if (!dir) GTEST_SKIP() << dir.error().message();
  Harness h;
  const JobStatus scan = h.scan((*dir / "fat.img").string());
  test::TempDir out;
  const size_t jobs_before = list_jobs_sorted(*h.app).size();
  auto bad = start_recover_job(h.app, request_for(scan.job_id, {"nope"}, out.path()));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "unknown candidate nope");
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidData);
  auto unknown = start_recover_job(h.app, request_for("scan-0-0", {}, out.path()));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "unknown job");
  EXPECT_EQ(list_jobs_sorted(*h.app).size(), jobs_before);

  // An empty choice is a job that ends at once with no results and a byte total of 1.
  const JobStatus empty = h.recover(request_for(scan.job_id, {}, out.path()));
  EXPECT_EQ(empty.state, JobState::Done);
  ASSERT_NE(empty.results, nullptr);
  EXPECT_TRUE(empty.results->empty());
  EXPECT_EQ(recover_byte_estimate({}), 1u);
}

TEST(RecoverJob, RefusesASourceThatChangedSinceTheScan) {
  auto dir = engine_images();
  if (!dir) GTEST_SKIP() << dir.error().message();
  Harness h;
  test::TempDir work;
  const std::string image = work / "disk.img";
  fsys::copy_file(*dir / "fat.img", image);
  const JobStatus scan = h.scan(image);
  {
    // Another image at the same path: one byte of the tail differs.
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fsys::file_size(image) - 100));
    f.put('\x5a');
  }
  test::TempDir out;
  auto rec = start_recover_job(h.app, request_for(scan.job_id, {}, out.path(), true));
  ASSERT_FALSE(rec.has_value());
  EXPECT_EQ(rec.error().kind, ErrorKind::TargetUnstable);
  EXPECT_EQ(rec.error().message, "source changed since the scan");
  EXPECT_TRUE(fsys::is_empty(out.path()));
}

// The id of the existing file of that name.
std::string live_file(Harness& h, const std::string& scan_id, const std::string& name) {
  auto job = find_job(*h.app, scan_id);
  if (!job) return {};
  for (const auto& c : job_candidates_snapshot(**job)) {
    if (c.original_name == std::optional<std::string>(name) && !c.is_deleted) {
      return c.candidate_id;
    }
  }
  return {};
}

TEST(RecoverJob, TooLittleSpaceIsRefusedAndAFullDestinationIsReportedPerFile) {
  auto dir = engine_images();
  if (!dir) GTEST_SKIP() << dir.error().message();
  test::TempDir out;
  if (::mount("tmpfs", out.path().c_str(), "tmpfs", 0, "size=76k") != 0) GTEST_SKIP() << "cannot mount a small tmpfs";
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount(path.c_str()); }
  } unmount{out.path()};
  Harness h;
  const JobStatus scan = h.scan((*dir / "fat.img").string());

  // The whole selection cannot fit: refused before anything is written.
  auto refused = start_recover_job(h.app, request_for(scan.job_id, {}, out.path(), true));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::LimitExceeded);
  EXPECT_TRUE(refused.error().message.starts_with("recover_not_enough_space: need ")) << refused.error().message;
  EXPECT_TRUE(refused.error().message.ends_with(" bytes, 77824 free")) << refused.error().message;
  EXPECT_TRUE(fsys::is_empty(out.path()));

  // notes.txt (18,000 bytes) chosen four times fits by its bytes but not by the 4 KiB pages
  // each copy takes: the destination fills during the fourth.
  const std::string notes = live_file(h, scan.job_id, "notes.txt");
  ASSERT_FALSE(notes.empty());
  const JobStatus rec = h.recover(request_for(scan.job_id, std::vector<std::string>(4, notes), out.path()));
  ASSERT_NE(rec.results, nullptr);
  size_t ok = 0, failed = 0;
  uint64_t kept_bytes = 0;
  for (const auto& r : *rec.results) {
    if (r.outcome == RecoveryOutcome::Failed) {
      ++failed;
      EXPECT_EQ(r.error, ErrorKind::LimitExceeded);
      EXPECT_EQ(r.warnings.back(), "destination_out_of_space");
    } else if (r.output_path && r.sha256) {
      ++ok;
      kept_bytes += r.bytes_written;
      EXPECT_EQ(r.sha256->hex(), test::sha256_of_file(*r.output_path));  // nothing written earlier was lost
    }
  }
  EXPECT_GT(failed, 0u);
  EXPECT_GT(ok, 0u);
  // Not a plain success, and only the files kept count as written.
  EXPECT_EQ(rec.state, JobState::Done);
  EXPECT_EQ(rec.error, std::to_string(failed) + " of 4 files could not be recovered");
  EXPECT_NE(std::find(rec.warnings.begin(), rec.warnings.end(), "recover_files_failed:" + std::to_string(failed)),
            rec.warnings.end());
  ASSERT_TRUE(rec.progress.has_value());
  EXPECT_EQ(rec.progress->bytes_done, kept_bytes);
  for (const auto& e : fsys::recursive_directory_iterator(out.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".vellarn-partial-")) << e.path();
  }
}

TEST(RecoverJob, LeftoversOfAnInterruptedRunAreRemoved) {
  auto dir = engine_images();
  if (!dir) GTEST_SKIP() << dir.error().message();
  Harness h;
  const JobStatus scan = h.scan((*dir / "fat.img").string());
  test::TempDir out;
  // What a run killed mid-copy leaves: a half-written file under its temporary name.
  fsys::create_directories(out / "Existing");
  std::ofstream(out / "Existing/.vellarn-partial-2147483646-0.txt") << "truncated";
  std::ofstream(out / "keep.txt") << "the user's own file";
  const std::string notes = live_file(h, scan.job_id, "notes.txt");
  ASSERT_FALSE(notes.empty());
  const JobStatus rec = h.recover(request_for(scan.job_id, {notes, notes}, out.path()));
  EXPECT_EQ(rec.state, JobState::Done);
  EXPECT_FALSE(rec.error.has_value()) << *rec.error;
  EXPECT_NE(std::find(rec.warnings.begin(), rec.warnings.end(), "removed_partial_outputs:1"), rec.warnings.end());
  EXPECT_FALSE(fsys::exists(out / "Existing/.vellarn-partial-2147483646-0.txt"));
  EXPECT_TRUE(fsys::exists(out / "keep.txt"));
  ASSERT_EQ(rec.results->size(), 2u);
  EXPECT_EQ(fsys::path(*(*rec.results)[1].output_path).filename(), "notes (1).txt");
  for (const auto& r : *rec.results) {
    ASSERT_TRUE(r.output_path.has_value());
    EXPECT_FALSE(fsys::path(*r.output_path).filename().string().starts_with(".")) << *r.output_path;
  }
}

TEST(ScanJob, StartRefusalsAndOptions) {
  ScanRequest request;
  request.path = "RAID://abc";
  request.fileTypes = {"jpeg", "JPEG"};
  auto options = scan_options_for_request(request);
  ASSERT_TRUE(options.has_value());
  EXPECT_TRUE(options->source_os_path.empty());
  ASSERT_EQ(options->file_kinds.size(), 2u);
  EXPECT_EQ(options->file_kinds[0], options->file_kinds[1]);
  EXPECT_EQ(options->candidate_size_cap, 0x10000000u);
  EXPECT_EQ(options->max_candidates, 1'000'000u);

  request.fileTypes = {"jpeg", "nosuchkind"};
  auto bad = scan_options_for_request(request);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "unknown file type nosuchkind");
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidData);
}

// A scripted classifier: every check gets a mismatch that names a kind to adopt.
class ScriptedChecker final : public ContentChecker {
 public:
  bool available() override { return true; }
  bool prepare() override { return true; }
  std::optional<ContentVerdict> classify(FileKind, std::span<const uint8_t> head) override {
    ++calls;
    EXPECT_LE(head.size(), kContentCheckHeadBytes);
    return ContentVerdict{"ai_type:test", std::nullopt, std::string("content_mismatch:test")};
  }
  std::atomic<int> calls{0};
};

TEST(ScanJob, ContentCheckAppliesVerdictsAndCancelSkipsIt) {
  auto dir = engine_images();
  if (!dir) GTEST_SKIP() << dir.error().message();
  Harness h;
  auto checker = std::make_shared<ScriptedChecker>();
  const JobStatus scan = h.scan((*dir / "fat.img").string(), checker);
  const JobStatus checked = wait_check_ended(*h.app, scan.job_id);
  EXPECT_GT(checker->calls.load(), 0);
  ASSERT_TRUE(checked.content_check.has_value());
  EXPECT_EQ(checked.content_check->checked, checked.content_check->selected);
  auto job = find_job(*h.app, scan.job_id);
  ASSERT_TRUE(job.has_value());
  size_t flagged = 0;
  for (const auto& c : job_candidates_snapshot(**job)) {
    if (std::find(c.warnings.begin(), c.warnings.end(), "content_mismatch:test") == c.warnings.end()) continue;
    ++flagged;
    EXPECT_NE(c.confidence, Confidence::High);
    EXPECT_EQ(std::count(c.confidence_reasons.begin(), c.confidence_reasons.end(), "ai_type:test"), 1);
  }
  EXPECT_EQ(flagged, static_cast<size_t>(checker->calls.load()));

  // Cancelled before the engines start: no check, state cancelled, one done event.
  auto cancelled_checker = std::make_shared<ScriptedChecker>();
  ScanRequest request;
  request.path = (*dir / "fat.img").string();
  auto id = start_scan_job(h.app, request, cancelled_checker);
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(cancel_job(*h.app, *id).has_value());
  const JobStatus status = h.sink->wait_done(*id);
  if (status.state == JobState::Cancelled) {
    EXPECT_EQ(cancelled_checker->calls.load(), 0);
  }
  EXPECT_EQ(h.sink->count("done", *id), 1u);
}

// A guess that the candidate's own structure set aside (an empty ai_type) leaves no reason
// behind and changes neither kind nor confidence.
class SetAsideChecker final : public ContentChecker {
 public:
  bool available() override { return true; }
  bool prepare() override { return true; }
  std::optional<ContentVerdict> classify(FileKind, std::span<const uint8_t>) override {
    ++calls;
    return ContentVerdict{"", std::nullopt, std::nullopt};
  }
  std::atomic<int> calls{0};
};

class OffChecker final : public ContentChecker {
 public:
  bool available() override { return false; }
  bool prepare() override { return false; }
  std::optional<ContentVerdict> classify(FileKind, std::span<const uint8_t>) override { return std::nullopt; }
};

TEST(ScanJob, AGuessSetAsideLeavesNoReason) {
  auto dir = engine_images();
  if (!dir) GTEST_SKIP() << dir.error().message();
  Harness h;
  const JobStatus plain = h.scan((*dir / "fat.img").string(), std::make_shared<OffChecker>());
  auto checker = std::make_shared<SetAsideChecker>();
  const JobStatus scan = h.scan((*dir / "fat.img").string(), checker);
  (void)wait_check_ended(*h.app, scan.job_id);
  EXPECT_GT(checker->calls.load(), 0);
  auto before = find_job(*h.app, plain.job_id);
  auto after = find_job(*h.app, scan.job_id);
  ASSERT_TRUE(before && after);
  const auto a = job_candidates_snapshot(**before);
  const auto b = job_candidates_snapshot(**after);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].confidence_reasons, b[i].confidence_reasons) << b[i].candidate_id;
    EXPECT_EQ(a[i].confidence, b[i].confidence) << b[i].candidate_id;
    EXPECT_EQ(a[i].detected_type, b[i].detected_type) << b[i].candidate_id;
  }
}

// A classifier held at its first pass until the test lets it go; every verdict is the one it
// was given (by default a mismatch).
class HeldChecker final : public ContentChecker {
 public:
  explicit HeldChecker(ContentVerdict verdict = {"ai_type:held", std::nullopt, std::string("content_mismatch:held")})
      : verdict_(std::move(verdict)) {}
  bool available() override { return true; }
  bool prepare() override { return true; }
  std::optional<ContentVerdict> classify(FileKind, std::span<const uint8_t>) override { return verdict_; }
  std::vector<std::optional<ContentVerdict>> classify_batch(std::span<const FileKind> kinds,
                                                            std::span<const std::span<const uint8_t>> heads) override {
    entered.open();
    (void)release.wait();
    ++passes;
    return ContentChecker::classify_batch(kinds, heads);
  }
  test::Gate entered;
  test::Gate release;
  std::atomic<int> passes{0};

 private:
  const ContentVerdict verdict_;
};

size_t with_warning(const std::vector<RecoveryCandidate>& candidates, const std::string& warning) {
  return static_cast<size_t>(std::count_if(candidates.begin(), candidates.end(), [&](const RecoveryCandidate& c) {
    return std::find(c.warnings.begin(), c.warnings.end(), warning) != c.warnings.end();
  }));
}

// The scan ends (done sent, results listed) while the classifier is still held; the listing
// and the status say what is still waiting, and once the classifier answers every selected
// candidate is checked, carries its verdict, and the autosaved session has the verdicts too.
TEST(ScanJob, TheScanEndsBeforeItsContentCheckAndTheResultsBecomeChecked) {
  auto dir = engine_images();
  if (!dir) GTEST_SKIP() << dir.error().message();
  Harness h;
  auto checker = std::make_shared<HeldChecker>();
  const JobStatus done = h.scan((*dir / "fat.img").string(), checker);
  EXPECT_EQ(done.state, JobState::Done);
  ASSERT_TRUE(done.content_check.has_value());
  const uint64_t selected = done.content_check->selected;
  ASSERT_GT(selected, 0u);
  EXPECT_EQ(done.content_check->pending, selected);
  EXPECT_EQ(done.content_check->checked, 0u);
  EXPECT_EQ(checker->passes.load(), 0);

  auto count_states = [&](results::ContentCheckState state) {
    auto page = list_candidates_page(*h.app, done.job_id, 0, results::kMaxPageLimit, {}, results::CandidateSort{});
    EXPECT_TRUE(page.has_value());
    if (!page) return size_t{0};
    EXPECT_EQ(page->checks.size(), page->items.size());
    size_t n = 0;
    for (size_t i = 0; i < page->checks.size(); ++i) {
      if (page->checks[i] != state) continue;
      ++n;
      // Nothing judged while pending: no verdict shows before the check.
      if (state == results::ContentCheckState::Pending) {
        EXPECT_EQ(std::count(page->items[i].warnings.begin(), page->items[i].warnings.end(), "content_mismatch:held"), 0);
      }
    }
    return n;
  };
  EXPECT_EQ(count_states(results::ContentCheckState::Pending), selected);

  ASSERT_TRUE(checker->entered.wait());
  checker->release.open();
  const JobStatus after = wait_check_ended(*h.app, done.job_id);
  ASSERT_TRUE(after.content_check.has_value());
  EXPECT_EQ(after.content_check->checked, selected);
  EXPECT_EQ(after.state, JobState::Done);
  EXPECT_EQ(count_states(results::ContentCheckState::Pending), 0u);
  EXPECT_EQ(count_states(results::ContentCheckState::Checked), selected);
  EXPECT_EQ(h.sink->count("done", done.job_id), 1u);
  // The last progress record tells the whole check done.
  std::optional<JobProgress> last;
  for (const auto& e : h.sink->events_of(done.job_id))
    if (e.name == "progress" && e.progress && e.progress->phase == JobPhase::Validating) last = e.progress;
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->bytes_done, selected);
  EXPECT_EQ(last->bytes_total, selected);
  const auto through = h.sink->wait_check_settled(done.job_id);
  ASSERT_TRUE(through.has_value());
  EXPECT_EQ(through->selected, selected);
  EXPECT_EQ(through->checked, selected);

  auto job = find_job(*h.app, done.job_id);
  ASSERT_TRUE(job.has_value());
  const size_t flagged = with_warning(job_candidates_snapshot(**job), "content_mismatch:held");
  EXPECT_GT(flagged, 0u);
  // The session saved at the scan's end is saved again with the verdicts, just after the
  // last count.
  auto in_session = [&] {
    std::ifstream in(autosave_session_path(*h.app, **job), std::ios::binary);
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t n = 0;
    for (size_t at = saved.find("\"content_mismatch:held\""); at != std::string::npos;
         at = saved.find("\"content_mismatch:held\"", at + 1))
      ++n;
    return n;
  };
  for (int i = 0; i < 6000 && in_session() != flagged; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(in_session(), flagged);
}

// A recovery started while the scan's content check still judges copies the files as the
// check leaves them: a kind it adopts names the copy's folder, whatever the timing. A cancel
// while it waits ends the recovery without a copy.
TEST(RecoverJob, ARecoveryStartedDuringTheContentCheckWaitsForItsVerdicts) {
  auto dir = engine_images();
  if (!dir) GTEST_SKIP() << dir.error().message();
  Harness h;
  auto checker = std::make_shared<HeldChecker>(ContentVerdict{"ai_type:pdf", FileKind::Pdf, std::nullopt});
  const JobStatus done = h.scan((*dir / "fat.img").string(), checker);
  ASSERT_TRUE(done.content_check.has_value());
  ASSERT_GT(done.content_check->pending, 0u);
  ASSERT_TRUE(checker->entered.wait());

  test::TempDir cancelled_out;
  auto cancelled = start_recover_job(h.app, request_for(done.job_id, {}, cancelled_out.path(), true));
  ASSERT_TRUE(cancelled.has_value());
  ASSERT_TRUE(cancel_job(*h.app, *cancelled).has_value());
  const JobStatus stopped = h.sink->wait_done(*cancelled);
  EXPECT_EQ(stopped.state, JobState::Cancelled);
  EXPECT_TRUE(fsys::is_empty(cancelled_out.path()));

  test::TempDir out;
  RecoverRequest request = request_for(done.job_id, {}, out.path(), true);
  request.layout = engine::OutputLayout::ByType;
  auto id = start_recover_job(h.app, request);
  ASSERT_TRUE(id.has_value());
  checker->release.open();
  const JobStatus rec = h.sink->wait_done(*id);
  EXPECT_EQ(rec.state, JobState::Done);
  ASSERT_NE(rec.results, nullptr);
  auto job = find_job(*h.app, done.job_id);
  ASSERT_TRUE(job.has_value());
  const std::string pdfs = std::string(file_category_name(category_of_kind(FileKind::Pdf))) + "/";
  size_t judged = 0;
  for (const auto& c : job_candidates_snapshot(**job)) {
    if (c.detected_type != FileKind::Pdf) continue;
    ++judged;
    const auto r = std::find_if(rec.results->begin(), rec.results->end(),
                                [&](const engine::RecoveryResult& x) { return x.candidate_id == c.candidate_id; });
    ASSERT_NE(r, rec.results->end()) << c.candidate_id;
    if (!r->output_path) continue;
    EXPECT_TRUE(fsys::relative(*r->output_path, out.path()).string().starts_with(pdfs)) << *r->output_path;
  }
  EXPECT_GT(judged, 0u);
}

// A cancel while the classifier works stops the check: its pass is not applied, nothing is
// left waiting, and the job stays done.
TEST(ScanJob, CancelDuringTheContentCheckStopsIt) {
  auto dir = engine_images();
  if (!dir) GTEST_SKIP() << dir.error().message();
  Harness h;
  auto checker = std::make_shared<HeldChecker>();
  const JobStatus done = h.scan((*dir / "fat.img").string(), checker);
  ASSERT_TRUE(done.content_check.has_value());
  ASSERT_TRUE(checker->entered.wait());
  ASSERT_TRUE(cancel_job(*h.app, done.job_id).has_value());
  checker->release.open();
  const JobStatus after = wait_check_ended(*h.app, done.job_id);
  ASSERT_TRUE(after.content_check.has_value());
  EXPECT_EQ(after.content_check->pending, 0u);
  EXPECT_EQ(after.content_check->checked, 0u);
  EXPECT_EQ(after.state, JobState::Done);
  EXPECT_EQ(checker->passes.load(), 1);
  // The page, told at the scan's end that the selection waits, is told that it waits no more.
  const auto told = h.sink->wait_check_settled(done.job_id);
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(told->selected, done.content_check->selected);
  EXPECT_EQ(told->checked, 0u);
  auto job = find_job(*h.app, done.job_id);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(with_warning(job_candidates_snapshot(**job), "content_mismatch:held"), 0u);
  auto page = list_candidates_page(*h.app, done.job_id, 0, results::kMaxPageLimit, {}, results::CandidateSort{});
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(std::all_of(page->checks.begin(), page->checks.end(),
                          [](results::ContentCheckState s) { return s == results::ContentCheckState::None; }));
}

// Cancels the job at the content check's first report, and keeps the reports.
class CancelAtFirstCheckReport final : public JobEventSink {
 public:
  void progress(const std::string&, const JobProgress&, uint64_t) override {}
  void done(const JobStatus&) override {}
  void paused(const JobStatus&) override {}
  void content_check(const std::string&, const JobProgress& progress, const ContentCheckCounts& counts) override {
    reports.emplace_back(progress, counts);
    if (job) job->request_cancel();
  }
  Job* job = nullptr;
  std::vector<std::pair<JobProgress, ContentCheckCounts>> reports;
};

// A check cancelled after its first batch reports once more: what it checked, and nothing
// waiting.
TEST(ScanJob, ACheckCancelledAfterABatchReportsWhatItChecked) {
  constexpr size_t kCandidates = kContentCheckBatch + 44;
  constexpr uint64_t kLength = 4096;
  auto sink = std::make_shared<CancelAtFirstCheckReport>();
  AppPtr app = new_app(std::make_shared<const engine::EngineRegistry>(engine::build_native_registry()), std::nullopt,
                       sink);
  JobPtr job = new_job(next_job_id(*app, "scan"), JobKind::Scan, "mem", std::nullopt);
  for (size_t i = 0; i < kCandidates; ++i) {
    RecoveryCandidate c = new_candidate("n-" + std::to_string(i), "native.meta", FileKind::Unknown,
                                        DiscoveryMethod::FilesystemMetadata);
    c.original_name = c.candidate_id;
    c.size_estimate = kLength;
    c.source_extents.push_back(Extent{i * kLength, kLength, false});
    merge_into_job(*job, c);
  }
  ASSERT_EQ(job_candidate_count(*job), kCandidates);
  sink->job = job.get();
  const vl::test::MemorySource source(std::vector<uint8_t>(kCandidates * kLength, 0x5a));
  ScriptedChecker checker;
  const ContentCheckWork work = run_content_check(*app, *job, source, checker);
  EXPECT_EQ(work.selected, kCandidates);
  EXPECT_EQ(checker.calls.load(), static_cast<int>(kContentCheckBatch));
  ASSERT_EQ(sink->reports.size(), 2u);
  const auto& [record, counts] = sink->reports.back();
  EXPECT_EQ(counts.selected, kCandidates);
  EXPECT_EQ(counts.checked, kContentCheckBatch);
  EXPECT_EQ(counts.pending, 0u);
  EXPECT_EQ(record.phase, JobPhase::Validating);
  EXPECT_EQ(record.bytes_done, kContentCheckBatch);
  EXPECT_EQ(record.bytes_total, kCandidates);
  const JobStatus status = job_status_snapshot(*job);
  ASSERT_TRUE(status.content_check.has_value());
  EXPECT_EQ(status.content_check->checked, counts.checked);
  EXPECT_EQ(status.content_check->pending, 0u);
}

// Records the heads of each batch it is given.
class BatchRecorder final : public ContentChecker {
 public:
  bool available() override { return true; }
  bool prepare() override { return true; }
  std::optional<ContentVerdict> classify(FileKind, std::span<const uint8_t>) override { return std::nullopt; }
  std::vector<std::optional<ContentVerdict>> classify_batch(std::span<const FileKind>,
                                                            std::span<const std::span<const uint8_t>> heads) override {
    batches.emplace_back();
    for (const auto& head : heads) batches.back().emplace_back(head.begin(), head.end());
    return std::vector<std::optional<ContentVerdict>>(heads.size());
  }
  std::vector<std::vector<std::vector<uint8_t>>> batches;
};

// Each candidate's head is read from the source and no further: a file whose bytes past its
// head cannot be read still gives its head, and the check reads about a head a file. Batches
// hold at most kContentCheckBatchBytes of heads by the files' sizes, and a file smaller than
// the head gives all of itself.
TEST(ScanJob, TheCheckReadsOnlyEachHeadInBatchesBoundedByTheirBytes) {
  constexpr uint64_t kLength = 128 * 1024;
  constexpr size_t kLarge = kContentCheckBatchBytes / kContentCheckHeadBytes + 36;
  constexpr size_t kSmall = 3;
  constexpr uint64_t kSmallLength = 1000;
  AppPtr app = new_app(std::make_shared<const engine::EngineRegistry>(engine::build_native_registry()), std::nullopt,
                       std::make_shared<NullEventSink>());
  JobPtr job = new_job(next_job_id(*app, "scan"), JobKind::Scan, "mem", std::nullopt);
  std::vector<uint8_t> bytes(kLarge * kLength);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i / 4096 * 7 + i);
  for (size_t i = 0; i < kLarge + kSmall; ++i) {
    RecoveryCandidate c =
        new_candidate("n-" + std::to_string(i), "native.meta", FileKind::Unknown, DiscoveryMethod::FilesystemMetadata);
    c.original_name = c.candidate_id;
    // The small files lie at the starts of the first large ones.
    const uint64_t at = (i < kLarge ? i : i - kLarge) * kLength;
    c.size_estimate = i < kLarge ? kLength : kSmallLength;
    c.source_extents.push_back(Extent{at, *c.size_estimate, false});
    merge_into_job(*job, c);
  }
  vl::test::FaultySource source(bytes);
  // Unreadable past every large file's head.
  for (size_t i = 0; i < kLarge; ++i)
    source.add_bad_range(i * kLength + kContentCheckHeadBytes + 8192, (i + 1) * kLength);
  std::atomic<uint64_t> asked{0};
  const vl::test::ByteCounter counted(source, asked);
  BatchRecorder checker;
  const ContentCheckWork work = run_content_check(*app, *job, counted, checker);
  EXPECT_EQ(work.selected, kLarge + kSmall);
  ASSERT_EQ(checker.batches.size(), 2u);
  EXPECT_EQ(checker.batches[0].size(), kContentCheckBatchBytes / kContentCheckHeadBytes);
  EXPECT_EQ(checker.batches[1].size(), kLarge + kSmall - checker.batches[0].size());
  size_t i = 0;
  for (const auto& batch : checker.batches) {
    for (const auto& head : batch) {
      const uint64_t at = (i < kLarge ? i : i - kLarge) * kLength;
      const size_t size = i < kLarge ? kContentCheckHeadBytes : kSmallLength;
      ASSERT_EQ(head.size(), size) << i;
      EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at))) << i;
      ++i;
    }
  }
  EXPECT_EQ(source.failed_reads(), 0u);
  // Each read may round out to whole sectors at its ends.
  EXPECT_LE(asked.load(), kLarge * (kContentCheckHeadBytes + 1024) + kSmall * (kSmallLength + 1024));
  const JobStatus status = job_status_snapshot(*job);
  ASSERT_TRUE(status.content_check.has_value());
  EXPECT_EQ(status.content_check->checked, kLarge + kSmall);
  EXPECT_EQ(status.content_check->pending, 0u);
}

// The check takes at most kContentCheckMaxCandidates entries, the first ones in set order
// that need it: entries it need not read (a carved hit of a known kind, believed) are passed
// over wherever they fall, however far the selection has to look for the rest.
TEST(ScanJob, TheCheckSelectsTheFirstEntriesThatNeedItUpToItsLimit) {
  constexpr size_t kCandidates = kContentCheckMaxCandidates * 3 / 2 + 1000;
  constexpr uint64_t kLength = 16;
  AppPtr app = new_app(std::make_shared<const engine::EngineRegistry>(engine::build_native_registry()), std::nullopt,
                       std::make_shared<NullEventSink>());
  JobPtr job = new_job(next_job_id(*app, "scan"), JobKind::Scan, "mem", std::nullopt);
  // Every third entry is settled; the rest need the check, more of them than it takes.
  const auto settled = [](size_t i) { return i % 3 == 1; };
  for (size_t i = 0; i < kCandidates; ++i) {
    RecoveryCandidate c = settled(i) ? new_candidate("c-" + std::to_string(i), "native.carve", FileKind::Jpeg,
                                                     DiscoveryMethod::SignatureCarving)
                                     : new_candidate("n-" + std::to_string(i), "native.meta", FileKind::Unknown,
                                                     DiscoveryMethod::FilesystemMetadata);
    if (settled(i)) c.confidence = Confidence::High;
    c.original_name = c.candidate_id;
    c.size_estimate = kLength;
    c.source_extents.push_back(Extent{i * kLength, kLength, false});
    merge_into_job(*job, c);
  }
  ASSERT_EQ(job_candidate_count(*job), kCandidates);
  const vl::test::MemorySource source(std::vector<uint8_t>(kCandidates * kLength, 0x5a));
  ScriptedChecker checker;
  const ContentCheckWork work = run_content_check(*app, *job, source, checker);
  EXPECT_EQ(work.selected, kContentCheckMaxCandidates);
  // The verdicts mark exactly the entries checked.
  size_t needing = 0;
  size_t wrong = 0;
  for (size_t i = 0; i < kCandidates; ++i) {
    const RecoveryCandidate c = job->results.set.candidates[i];
    const bool marked = std::find(c.confidence_reasons.begin(), c.confidence_reasons.end(), "ai_type:test") !=
                        c.confidence_reasons.end();
    const bool expected = !settled(i) && needing++ < kContentCheckMaxCandidates;
    if (marked != expected) ++wrong;
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_GT(needing, kContentCheckMaxCandidates);
}

// The App's executor shutting down while the check works cancels it and waits for it; the
// App and its job go afterwards.
TEST(ScanJob, ShutdownDuringTheContentCheckEndsItCleanly) {
  auto dir = engine_images();
  if (!dir) GTEST_SKIP() << dir.error().message();
  test::TempDir data;
  auto sink = std::make_shared<test::RecordingSink>();
  platform::Executor executor;
  AppEnvironment environment;
  environment.executor = &executor;
  AppPtr app = new_app(std::make_shared<const engine::EngineRegistry>(engine::build_native_registry()), data.path(),
                       sink, environment);
  auto checker = std::make_shared<HeldChecker>();
  auto id = start_live_scan(app, (*dir / "fat.img").string(), checker);
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(sink->wait_done(*id).content_check.has_value());
  ASSERT_TRUE(checker->entered.wait());
  JobPtr job = app->find_job(*id);
  ASSERT_TRUE(job);
  std::thread stopping([&] { executor.shutdown(); });
  while (!job->cancel.is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  checker->release.open();
  stopping.join();
  EXPECT_EQ(executor.pending(), 0u);
  const JobStatus after = job_status_snapshot(*job);
  ASSERT_TRUE(after.content_check.has_value());
  EXPECT_EQ(after.content_check->pending, 0u);
  EXPECT_EQ(with_warning(job_candidates_snapshot(*job), "content_mismatch:held"), 0u);
  app.reset();
  job.reset();
}

// A classifier whose runtime is missing: it counts how often it is asked.
class UnavailableChecker final : public ContentChecker {
 public:
  bool available() override {
    ++asks;
    return false;
  }
  bool prepare() override {
    ++prepares;
    return false;
  }
  std::optional<ContentVerdict> classify(FileKind, std::span<const uint8_t>) override {
    ++calls;
    return std::nullopt;
  }
  std::atomic<int> asks{0};
  std::atomic<int> prepares{0};
  std::atomic<int> calls{0};
};

TEST(ScanJob, ContentCheckDoesNoPerCandidateWorkWithoutTheClassifier) {
  auto dir = engine_images();
  if (!dir) GTEST_SKIP() << dir.error().message();
  Harness h;
  const std::string path = (*dir / "fat.img").string();
  auto unavailable = std::make_shared<UnavailableChecker>();
  const JobStatus scan = h.scan(path, unavailable);
  EXPECT_EQ(scan.state, JobState::Done);
  EXPECT_GT(scan.candidates_found, 0u);
  EXPECT_EQ(unavailable->asks.load(), 1);
  EXPECT_EQ(unavailable->prepares.load(), 0);
  EXPECT_EQ(unavailable->calls.load(), 0);

  auto job = find_job(*h.app, scan.job_id);
  ASSERT_TRUE(job.has_value());
  auto source = resolve_source(*h.app, path);
  ASSERT_TRUE(source.has_value());
  const size_t events = h.sink->events().size();
  const ContentCheckWork none = run_content_check(*h.app, **job, **source, *unavailable);
  EXPECT_EQ(none.selected, 0u);
  EXPECT_EQ(none.extracted, 0u);
  EXPECT_EQ(unavailable->asks.load(), 2);
  EXPECT_EQ(unavailable->prepares.load(), 0);
  EXPECT_EQ(h.sink->events().size(), events);

  // The same job with a working classifier: candidates are picked and read.
  ScriptedChecker working;
  const ContentCheckWork done = run_content_check(*h.app, **job, **source, working);
  EXPECT_GT(done.selected, 0u);
  EXPECT_GE(done.extracted, static_cast<uint64_t>(working.calls.load()));
  EXPECT_GT(working.calls.load(), 0);
}

// A scan that finds nothing to check never asks for the classifier (loading it costs a
// runtime); one that does asks once whether it can run, and no session is made during it.
TEST(ScanJob, OnlyAScanWithSomethingToCheckPreparesTheClassifier) {
  Harness h;
  test::TempDir work;
  const std::string blank = (fsys::path(work.path()) / "blank.img").string();
  {
    std::ofstream out(blank, std::ios::binary);
    const std::vector<char> zeros(size_t{1} << 20, 0);
    out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
  auto nothing = std::make_shared<UnavailableChecker>();
  const JobStatus empty = h.scan(blank, nothing);
  EXPECT_EQ(empty.state, JobState::Done);
  EXPECT_EQ(empty.candidates_found, 0u);
  EXPECT_EQ(nothing->asks.load(), 0);

  auto dir = engine_images();
  if (!dir) GTEST_SKIP() << dir.error().message();
  auto some = std::make_shared<UnavailableChecker>();
  const JobStatus found = h.scan((*dir / "fat.img").string(), some);
  EXPECT_EQ(found.state, JobState::Done);
  EXPECT_GT(found.candidates_found, 0u);
  EXPECT_EQ(some->asks.load(), 1);
  EXPECT_EQ(some->prepares.load(), 0);
}

// A classifier whose runtime is present but whose session cannot be made: the scan ends with
// the selection pending, the session is asked for only after that end, and its failure leaves
// the job as if the check could never run (nothing pending, no counts, nothing judged).
class NoSessionChecker final : public ContentChecker {
 public:
  explicit NoSessionChecker(std::shared_ptr<test::RecordingSink> sink) : sink_(std::move(sink)) {}
  bool available() override { return true; }
  bool prepare() override {
    // Only one job runs: its done event is the only one.
    if (sink_->count("done") == 0) ++prepares_before_done;
    ++prepares;
    return false;
  }
  std::optional<ContentVerdict> classify(FileKind, std::span<const uint8_t>) override {
    ++calls;
    return ContentVerdict{"ai_type:none", std::nullopt, std::string("content_mismatch:none")};
  }
  std::atomic<int> prepares_before_done{0};
  std::atomic<int> prepares{0};
  std::atomic<int> calls{0};

 private:
  std::shared_ptr<test::RecordingSink> sink_;
};

TEST(ScanJob, ASessionThatCannotBeMadeAfterTheScanLeavesNothingPending) {
  auto dir = engine_images();
  if (!dir) GTEST_SKIP() << dir.error().message();
  Harness h;
  auto checker = std::make_shared<NoSessionChecker>(h.sink);
  const JobStatus done = h.scan((*dir / "fat.img").string(), checker);
  ASSERT_EQ(done.state, JobState::Done);
  ASSERT_TRUE(done.content_check.has_value());
  ASSERT_GT(done.content_check->selected, 0u);
  EXPECT_EQ(done.content_check->pending, done.content_check->selected);
  const JobStatus after = wait_check_ended(*h.app, done.job_id);
  EXPECT_FALSE(after.content_check.has_value());
  // The page, told at the scan's end that the selection waits, is told after it that nothing
  // was selected.
  const auto told = h.sink->wait_check_settled(done.job_id);
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(told->selected, 0u);
  EXPECT_EQ(told->checked, 0u);
  EXPECT_EQ(checker->prepares.load(), 1);
  EXPECT_EQ(checker->prepares_before_done.load(), 0);
  EXPECT_EQ(checker->calls.load(), 0);
  auto page = list_candidates_page(*h.app, done.job_id, 0, results::kMaxPageLimit, {}, results::CandidateSort{});
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(std::all_of(page->checks.begin(), page->checks.end(),
                          [](results::ContentCheckState s) { return s == results::ContentCheckState::None; }));
  auto job = find_job(*h.app, done.job_id);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(with_warning(job_candidates_snapshot(**job), "content_mismatch:none"), 0u);
}

// A runtime still loading when the engines end (its answer, no, comes once the scan's done
// event is out, or after 5 s): the scan ends without waiting for it, its selection pending,
// and the check's first batch, which waits for the runtime, withdraws it; nothing is judged.
class SlowRuntimeChecker final : public ContentChecker {
 public:
  explicit SlowRuntimeChecker(std::shared_ptr<test::RecordingSink> sink) : sink_(std::move(sink)) {}
  bool available() override {
    std::lock_guard loading(runtime_);
    ++asks;
    for (int i = 0; i < 5000 && sink_->count("done") == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    answered_after_done = sink_->count("done") > 0;
    return false;
  }
  // Waits for the runtime being loaded, as the classifier's does.
  bool prepare() override {
    std::lock_guard loading(runtime_);
    ++prepares;
    return false;
  }
  std::optional<ContentVerdict> classify(FileKind, std::span<const uint8_t>) override {
    ++calls;
    return std::nullopt;
  }
  std::atomic<bool> answered_after_done{false};
  std::atomic<int> asks{0};
  std::atomic<int> prepares{0};
  std::atomic<int> calls{0};

 private:
  std::shared_ptr<test::RecordingSink> sink_;
  std::mutex runtime_;
};

TEST(ScanJob, TheScanEndsWithoutWaitingForARuntimeStillLoading) {
  auto dir = engine_images();
  if (!dir) GTEST_SKIP() << dir.error().message();
  Harness h;
  auto checker = std::make_shared<SlowRuntimeChecker>(h.sink);
  const JobStatus done = h.scan((*dir / "fat.img").string(), checker);
  ASSERT_EQ(done.state, JobState::Done);
  ASSERT_TRUE(done.content_check.has_value());
  EXPECT_GT(done.content_check->selected, 0u);
  EXPECT_EQ(done.content_check->pending, done.content_check->selected);
  const JobStatus after = wait_check_ended(*h.app, done.job_id);
  EXPECT_FALSE(after.content_check.has_value());
  EXPECT_TRUE(checker->answered_after_done.load());
  EXPECT_EQ(checker->asks.load(), 1);
  EXPECT_EQ(checker->calls.load(), 0);
}

// Takes the job's results for reading as the scan ends, as a long listing does, and holds
// them until the test lets go.
class ReaderAtDone final : public JobEventSink {
 public:
  void progress(const std::string&, const JobProgress&, uint64_t) override {}
  void paused(const JobStatus&) override {}
  void done(const JobStatus& status) override {
    const AppPtr owner = app.lock();
    auto job = owner ? find_job(*owner, status.job_id) : Result<JobPtr>(std::unexpected(DomainError()));
    if (!job) return;
    reader = std::thread([this, job = *job] {
      std::shared_lock hold(job->results_mutex);
      holding.open();
      (void)release.wait();
    });
    (void)holding.wait();
    ended.open();
  }
  std::weak_ptr<App> app;
  std::thread reader;
  test::Gate holding;
  test::Gate release;
  test::Gate ended;
};

// The content check leaves the cores to a listing that holds the results: its first batch
// starts once the listing has let go, and then every selected candidate is checked.
TEST(ScanJob, ContentCheckStartsABatchOnlyOnceAListingHasLetGoOfTheResults) {
  auto dir = engine_images();
  if (!dir) GTEST_SKIP() << dir.error().message();
  test::TempDir data;
  auto sink = std::make_shared<ReaderAtDone>();
  AppPtr app = new_app(std::make_shared<const engine::EngineRegistry>(engine::build_native_registry()), data.path(),
                       sink);
  sink->app = app;
  auto checker = std::make_shared<ScriptedChecker>();
  auto id = start_live_scan(app, (*dir / "fat.img").string(), checker);
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(sink->ended.wait());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(checker->calls.load(), 0);
  const auto waiting = job_status(*app, *id);
  ASSERT_TRUE(waiting && waiting->content_check.has_value());
  EXPECT_GT(waiting->content_check->selected, 0u);
  EXPECT_EQ(waiting->content_check->pending, waiting->content_check->selected);
  sink->release.open();
  sink->reader.join();
  const JobStatus checked = wait_check_ended(*app, *id);
  ASSERT_TRUE(checked.content_check.has_value());
  EXPECT_EQ(checked.content_check->checked, checked.content_check->selected);
  EXPECT_GT(checker->calls.load(), 0);
}

TEST(ScanJob, PauseHoldsTheScanAndResumeFinishesIt) {
  auto dir = engine_images();
  if (!dir) GTEST_SKIP() << dir.error().message();
  Harness h;
  ScanRequest request;
  request.path = (*dir / "exfat.img").string();
  auto id = start_scan_job(h.app, request);
  ASSERT_TRUE(id.has_value());
  auto paused = set_job_paused(*h.app, *id, true);
  ASSERT_TRUE(paused.has_value());
  if (*paused) {
    EXPECT_EQ(job_status(*h.app, *id)->paused, true);
    ASSERT_TRUE(set_job_paused(*h.app, *id, false).has_value());
  }
  const JobStatus done = h.sink->wait_done(*id);
  EXPECT_EQ(done.state, JobState::Done);
  EXPECT_FALSE(done.paused);
  // The content check goes on after the scan's end: the test's process must not end while the
  // classifier is still being made ready.
  (void)wait_check_ended(*h.app, *id);
}

// A file system's candidates are merged beside its walk, in batches: whatever the batches,
// the job holds what one merge per candidate in arrival order gives. The engine fills one
// object again and again and must find it as it sent it; a re-sent id merges into its entry
// across batches; a carved hit waits for every entry before it, so that it meets the entry
// whose data it starts at; and the file system's candidates after it keep their order. There
// are more batches than the hand-off holds at once, so batches are emptied and filled again.
TEST(ScanJob, FileSystemCandidatesMergedBesideTheWalkKeepTheOrderOfOneMergeEach) {
  test::TempDir dir;
  const std::string image = (fsys::path(dir.path()) / "blank.img").string();
  std::ofstream(image, std::ios::binary) << std::string(1 << 20, '\0');
  constexpr uint64_t kFirst = 5000, kAfter = 700;
  bool kept_as_sent = true;
  auto engine = std::make_shared<vl::test::ScriptedEngine>(
      "native.meta", [&](const CancelFlag&, const CandidateSink& sink) -> Result<ScanSummary> {
        RecoveryCandidate c = vl::test::candidate("", "native.meta", DiscoveryMethod::FilesystemMetadata);
        c.source_target_id = "blank";  // else the runner names the source in it
        auto send = [&](uint64_t i, const char* name) {
          c.candidate_id = "fs:" + std::to_string(i);
          c.sources[0].native_ref = c.candidate_id;
          c.source_extents = {Extent{i * 4096, 4096, false}};
          c.size_estimate = 4096;
          c.original_name = name;
          const RecoveryCandidate sent = c;
          sink(std::move(c));
          kept_as_sent = kept_as_sent && c == sent;
        };
        for (uint64_t i = 0; i < kFirst; ++i) send(i, "first");
        send(5, "again");
        RecoveryCandidate carved = vl::test::candidate("carve:1", "native.carve", DiscoveryMethod::SignatureCarving,
                                                   {Extent{(kFirst - 1) * 4096, 4096, false}}, 4096);
        sink(std::move(carved));
        for (uint64_t i = kFirst; i < kFirst + kAfter; ++i) send(i, "after");
        return vl::test::summary_of("native.meta", kFirst + kAfter + 2);
      });
  engine::EngineRegistry registry;
  registry.native_engines = {engine};
  Harness h;
  h.app = new_app(std::make_shared<const engine::EngineRegistry>(std::move(registry)), h.data.path(), h.sink);
  const JobStatus scan = h.scan(image, std::make_shared<UnavailableChecker>());
  ASSERT_EQ(scan.state, JobState::Done);
  EXPECT_TRUE(kept_as_sent);
  auto job = find_job(*h.app, scan.job_id);
  ASSERT_TRUE(job.has_value());
  const std::vector<RecoveryCandidate> all = job_candidates_snapshot(**job);
  ASSERT_EQ(all.size(), kFirst + kAfter);
  for (uint64_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(all[i].candidate_id, "fs:" + std::to_string(i));
    EXPECT_EQ(all[i].source_extents.front().source_offset, i * 4096);
    EXPECT_EQ(all[i].sources.size(), i == kFirst - 1 ? 2u : 1u) << i;
  }
  EXPECT_EQ(all[5].original_name, "first");  // the first name found stays
  EXPECT_EQ(all[kFirst].original_name, "after");
  EXPECT_EQ(scan.candidates_found, kFirst + kAfter);
}

// Command bodies that block (more of them than there are cores) hold no place a job needs: a
// scan that carves in parallel runs to the end beside them and finds what it finds alone.
TEST(ScanJob, CarvesWhileBlockingCommandBodiesWait) {
  auto dir = engine_images();
  if (!dir) GTEST_SKIP() << dir.error().message();
  const std::string image = (*dir / "fat.img").string();
  Harness alone;
  const JobStatus reference = alone.scan(image);
  ASSERT_EQ(reference.state, JobState::Done);

  Harness h;
  // The bodies run on the process's executor, which outlives the test: they share the gate, so
  // that one still waking from it after the test returns finds it alive.
  auto release = std::make_shared<test::Gate>();
  const size_t bodies = 2 * std::max(1u, std::thread::hardware_concurrency()) + 2;
  for (size_t i = 0; i < bodies; ++i) {
    ASSERT_TRUE(h.app->executor.spawn("vl-command", [release] { release->wait(); }));
  }
  const JobStatus scan = h.scan(image);
  release->open();
  EXPECT_EQ(scan.state, JobState::Done);
  EXPECT_EQ(scan.candidates_found, reference.candidates_found);
  EXPECT_TRUE(scan.engine_failures.empty());
}


TEST(ScanJob, CompatibilityRunsPhotoRecIntoTheDataFolderAndASourceCopyStandsInForAGoneStagedFile) {
  if (!vl::test::have_tool("photorec")) GTEST_SKIP() << "photorec not installed";
  auto dir = vl::test::fixture_folder("make_adapter_media.sh", "adapters");
  if (!dir) GTEST_SKIP() << dir.error().message();
  test::TempDir data;
  auto sink = std::make_shared<test::RecordingSink>();
  AppPtr app = new_app(std::make_shared<const engine::EngineRegistry>(engine::adapters::build_engine_registry()),
                       data.path(), sink);
  ScanRequest request;
  request.path = (*dir / "disk.img").string();
  request.engines = EngineChoice::Compatibility;  // no staging folder, as the page sends it
  auto id = start_scan_job(app, request, default_content_checker());
  ASSERT_TRUE(id.has_value()) << id.error().message;
  const JobStatus scan = sink->wait_done(*id);
  ASSERT_EQ(scan.state, JobState::Done);
  const fsys::path staging = fsys::path(data.path()) / "staging" / *id;
  std::vector<std::string> staged;
  {
    auto job = app->find_job(*id);
    std::shared_lock lock(job->results_mutex);
    for (size_t i = 0; i < job->results.set.candidates.size(); ++i) {
      const RecoveryCandidate c = job->results.set.candidates[i];
      if (c.staged_path) {
        EXPECT_TRUE(c.staged_path->starts_with(staging.string() + "/")) << *c.staged_path;
        staged.push_back(c.candidate_id);
      }
    }
  }
  ASSERT_FALSE(staged.empty()) << "PhotoRec found nothing from the page's request";

  // The staged copies are gone (the folder was cleaned): what PhotoRec found whole on the
  // source is copied from there, byte for byte as the planted file.
  fsys::remove_all(staging);
  test::TempDir out;
  RecoverRequest recover = request_for(*id, {}, out.path(), true);
  auto rid = start_recover_job(app, recover);
  ASSERT_TRUE(rid.has_value()) << rid.error().message;
  const JobStatus done = sink->wait_done(*rid);
  const std::set<std::string> planted = original_shas(*dir);
  size_t from_source = 0;
  for (const auto& r : *done.results) {
    if (std::find(staged.begin(), staged.end(), r.candidate_id) == staged.end() || !r.output_path) continue;
    EXPECT_TRUE(planted.count(test::sha256_of_file(*r.output_path))) << *r.output_path;
    ++from_source;
  }
  EXPECT_GT(from_source, 0u);
}

}  // namespace
}  // namespace vl::app
