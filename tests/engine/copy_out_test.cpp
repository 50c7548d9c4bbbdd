/*
 * Copies candidates from in-memory block sources into a temporary directory and checks the
 * returned result against the bytes, names and number of files left on disk. A fixture gives each
 * copy test its own directory, a native engine registry and a recovery context; tests bend the
 * context (registry, validator, probe, read-back limit, loop runner) before they copy, since the
 * copy helper passes the context as it is at that moment. Most tests run the whole copy in one
 * call. The batch and kept-verdict tests split it: one call writes the file under a temporary
 * name, a later one reads it back, judges it and gives it its final name. Doubles of the source,
 * engine and validator supply bad ranges, cancellation, exceptions and changed bytes at chosen
 * points.
 */
#include "engine/copy_out.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "domain/sha256.h"
#include "engine/runner.h"
#include "engine_doubles.h"
#include "support/memory_source.h"

namespace vl::engine {
namespace {

namespace fsys = std::filesystem;

// The term i * 7 + 3 alone repeats every 256 bytes, so data shifted by a whole sector would look
// right. XOR with i >> 9 changes the values from one 512-byte block to the next: byte 0 is 3,
// while byte 512 is 3587 ^ 1, cut to 8 bits, which is 2.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 7 + 3) ^ (i >> 9));
  return v;
}

// Hashes the expected bytes from memory, so a digest reported for a copy is compared with the
// source's content and not with what the disk returned.
std::string sha_of(std::span<const uint8_t> bytes) {
  Sha256 s;
  s.update(bytes);
  return s.hex_digest();
}

// A file that cannot be opened yields an empty vector and no exception, so a comparison with
// expected bytes fails as an ordinary mismatch.
std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Records the furthest byte any read asked for.
class WatchedSource : public test::FaultySource {
 public:
  using FaultySource::FaultySource;
  // The end of the request is noted before the read is forwarded, so it counts even if the read
  // fails or returns fewer bytes.
  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    uint64_t end = offset + buf.size();
    uint64_t seen = furthest.load();
    // Atomic maximum: a failed exchange reloads seen, and the loop ends once this end is stored or
    // another thread has stored one at least as large.
    while (end > seen && !furthest.compare_exchange_weak(seen, end)) {
    }
    // Cancelling before the bytes are handed back means the flag is already set when the copying
    // code gets its first data.
    if (cancel_on_read) cancel_on_read->cancel();
    return FaultySource::read_at(offset, buf);
  }
  // Mutable because read_at is const; atomic so that reads from several threads keep a correct
  // maximum.
  mutable std::atomic<uint64_t> furthest{0};
  // Empty means reads cancel nothing. The flag is held by value, so the cancel test relies on
  // copies of a CancelFlag sharing one state.
  std::optional<CancelFlag> cancel_on_read;
};

// The directory, registry and context are made anew for each test, so a test may replace parts of
// the context without restoring them.
class CopyOut : public ::testing::Test {
 protected:
  // The process id and test name keep test processes that run side by side out of each other's
  // directory. Removing it first clears what an aborted run with the same id may have left, which
  // would upset the file counts and the numbered names.
  void SetUp() override {
    dir_ = fsys::temp_directory_path() /
           ("vl-copyout-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fsys::remove_all(dir_);
    fsys::create_directories(dir_);
    registry_ = std::make_shared<EngineRegistry>(build_native_registry());
    context_.registry = registry_;
    // The validator is set apart from the registry, so a test that later swaps only the registry
    // still validates with the native one.
    context_.validator = registry_->validator;
  }
  void TearDown() override { fsys::remove_all(dir_); }

  // The id is always c1, so several copies into one directory compete for the name
  // recovered_c1.jpg unless the test changes it. Size and extents are set independently, which
  // lets a test claim fewer bytes than its extents cover, or claim a size with no extents.
  RecoveryCandidate carved(std::vector<Extent> extents, uint64_t size, std::string engine = "native.carve") {
    RecoveryCandidate c = new_candidate("c1", std::move(engine), FileKind::Jpeg, DiscoveryMethod::SignatureCarving);
    c.source_extents = std::move(extents);
    c.size_estimate = size;
    return c;
  }
  // Counts hidden temporary files too, so zero means that not even a partial file remains. A link
  // to a directory is neither counted nor entered.
  size_t files_left() const {
    size_t n = 0;
    for (const auto& e : fsys::recursive_directory_iterator(dir_)) {
      if (e.is_regular_file()) ++n;
    }
    return n;
  }
  // The default argument is a fresh flag that nobody cancels.
  RecoveryResult copy(const BlockSource& source, const RecoveryCandidate& c, CancelFlag cancel = {}) {
    return copy_out_candidate(context_, source, c, dir_.string(), cancel);
  }

  fsys::path dir_;
  EngineRegistryPtr registry_;
  RecoverContext context_;
};

TEST(CopyOutPaths, Layouts) {
  auto c = new_candidate("ntfs:0:7", "native.ntfs", FileKind::Jpeg, DiscoveryMethod::FilesystemMetadata);
  c.original_path = "\\Users\\a\\b.jpg";
  c.original_name = "b.jpg";
  // The leading backslash of the original path is dropped, the inner ones are kept as they are.
  EXPECT_EQ(candidate_output_path(c), "Deleted/Users\\a\\b.jpg");
  c.is_deleted = false;
  EXPECT_EQ(candidate_output_path(c), "Existing/Users\\a\\b.jpg");
  c.original_path.reset();
  EXPECT_EQ(candidate_output_path(c), "Deleted/b.jpg");
  c.original_path = "";
  EXPECT_EQ(candidate_output_path(c), "Carved/jpg/b.jpg");

  // The colon of the id does not reach the file name: carve:77 becomes recovered_carve77.
  auto carved = new_candidate("carve:77", "native.carve", FileKind::Jpeg, DiscoveryMethod::SignatureCarving);
  struct Case {
    OutputLayout layout;
    std::optional<int64_t> modified;
    const char* path;
  };
  // The dates sit on the edges of the accepted range. 1625097600 is midnight UTC on 1 July 2021,
  // so a shift to an earlier time zone would show up as 2021-06. 253402300799 is the last second
  // of the year 9999; one second more, like a negative time or none, falls back to Undated.
  for (const Case& k : std::vector<Case>{
           {OutputLayout::Original, std::nullopt, "Carved/jpg/recovered_carve77.jpg"},
           {OutputLayout::ByType, std::nullopt, "image/jpg/recovered_carve77.jpg"},
           {OutputLayout::ByDate, std::nullopt, "Undated/jpg/recovered_carve77.jpg"},
           {OutputLayout::ByDate, -1, "Undated/jpg/recovered_carve77.jpg"},
           {OutputLayout::ByDate, 1625097600, "2021/2021-07/recovered_carve77.jpg"},
           {OutputLayout::ByDate, 253402300799, "9999/9999-12/recovered_carve77.jpg"},
           {OutputLayout::ByDate, 253402300800, "Undated/jpg/recovered_carve77.jpg"},
       }) {
    carved.modified = k.modified;
    EXPECT_EQ(candidate_output_path_by_layout(carved, k.layout), k.path);
  }
}

TEST_F(CopyOut, WritesHashesAndReadsBack) {
  test::MemorySource source(pattern(3 << 20));
  // The extents hold 2,100,000 bytes but the size says 2,000,000, so the copy must take the first
  // extent whole and only 500,000 bytes of the second. Neither the join nor the end lies on a
  // sector boundary.
  const auto c = carved({{4096, 1500000, false}, {2000000, 600000, false}}, 2000000);
  const auto r = copy(source, c);
  ASSERT_TRUE(r.extraction_ok);
  EXPECT_EQ(r.bytes_written, 2000000u);
  std::vector<uint8_t> expected(source.bytes().begin() + 4096, source.bytes().begin() + 4096 + 1500000);
  expected.insert(expected.end(), source.bytes().begin() + 2000000, source.bytes().begin() + 2500000);
  EXPECT_EQ(file_bytes(*r.output_path), expected);
  // Comparing the optional itself means an absent digest fails the expectation instead of being
  // dereferenced.
  EXPECT_EQ(r.sha256.transform(&Sha256Digest::hex), sha_of(expected));
  EXPECT_EQ(r.outcome, RecoveryOutcome::ExtractedUnverified);
  EXPECT_EQ(r.validation->issues, std::vector<std::string>{"structure_validator_not_available"});
  // Having no structure check for the data limits the outcome to unverified but is not an error.
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(fsys::path(*r.output_path), dir_ / "Carved/jpg/recovered_c1.jpg");
}

// A copy keeps the file's own modification time; a carved hit without one keeps the time it
// was written.
TEST_F(CopyOut, TheCopyCarriesTheOriginalModificationTime) {
  test::MemorySource source(pattern(1 << 16));
  auto dated = carved({{4096, 5000, false}}, 5000);
  dated.modified = 1625097600;
  const auto r = copy(source, dated);
  ASSERT_TRUE(r.output_path);
  // File times use their own clock, whose epoch may differ from the system clock's, so the Unix
  // time is converted before the comparison. The stamp is a whole number of seconds, so exact
  // equality can be asked for.
  EXPECT_EQ(fsys::last_write_time(*r.output_path), fsys::file_time_type::clock::from_sys(
                                                       std::chrono::sys_seconds(std::chrono::seconds(1625097600))));
  EXPECT_TRUE(std::find(r.warnings.begin(), r.warnings.end(), kModifiedTimeNotSet) == r.warnings.end());

  // Five minutes of slack absorbs coarse file timestamps, yet still catches a copy stamped with an
  // old or zero date.
  const auto before = fsys::file_time_type::clock::now() - std::chrono::minutes(5);
  auto undated = carved({{8192, 5000, false}}, 5000);
  // A new id gives the second copy its own name instead of a numbered variant of the first.
  undated.candidate_id = "c2";
  const auto u = copy(source, undated);
  ASSERT_TRUE(u.output_path);
  EXPECT_GT(fsys::last_write_time(*u.output_path), before);
  EXPECT_EQ(u.name, "recovered_c2.jpg");
}

TEST_F(CopyOut, NothingToReadFromCreatesNoFile) {
  test::MemorySource source(pattern(4096));
  // No extents at all ends as EngineUnavailable. Extents that exist but lie wholly past the end of
  // the source end as SourceReadError, as a later test shows.
  const auto r = copy(source, carved({}, 10));
  EXPECT_EQ(r.error, ErrorKind::EngineUnavailable);
  EXPECT_EQ(r.name, "recovered_c1.jpg") << "a file that was not written is still named";
  EXPECT_EQ(r.outcome, RecoveryOutcome::Failed);
  EXPECT_EQ(files_left(), 0u);
}

// Zeros that were read without error are a finding about the data, not a failed copy: the verdict
// is Invalid, but the file and its digest stay.
TEST_F(CopyOut, AllZeroReadBackIsLikelyUnrecoverableButKept) {
  test::MemorySource source(std::vector<uint8_t>(8192));
  const auto r = copy(source, carved({{0, 4096, false}}, 4096));
  EXPECT_EQ(r.validation->status, IntegrityStatus::Invalid);
  EXPECT_EQ(r.validation->issues.back(), "all_zero_data_trim_likely");
  EXPECT_EQ(r.outcome, RecoveryOutcome::LikelyUnrecoverable);
  EXPECT_EQ(files_left(), 1u);
  EXPECT_TRUE(r.sha256.has_value());
}

TEST_F(CopyOut, PrefixOnlyValidationAndTheMediaProbe) {
  test::MemorySource source(pattern(1 << 20));
  // Only 1000 of the 5000 bytes may be judged, so the status stays Unknown. The digest still
  // covers all 5000, which the comparison below proves.
  context_.readback_limit = 1000;
  auto r = copy(source, carved({{0, 5000, false}}, 5000));
  EXPECT_EQ(r.validation->status, IntegrityStatus::Unknown);
  EXPECT_EQ(r.validation->issues.back(), "validated_prefix_only");
  EXPECT_EQ(r.sha256.transform(&Sha256Digest::hex), sha_of(std::span(source.bytes()).first(5000)));

  // A probe that reads the whole file itself and gives a definite verdict replaces it.
  context_.media_probe = std::make_shared<const MediaProbe>(
      [](const std::string& path, FileKind, const CancelFlag&) -> std::optional<ValidationReport> {
        // Returning nothing would leave the earlier verdict in place. The expected ffprobe method
        // below therefore proves that the probe was given the complete file, not just the 1000
        // bytes within the limit.
        if (fsys::file_size(path) != 5000) return std::nullopt;
        return ValidationReport{"ffprobe", {}, IntegrityStatus::Validated};
      });
  r = copy(source, carved({{0, 5000, false}}, 5000));
  EXPECT_EQ(r.validation->method, "ffprobe");
  EXPECT_EQ(r.outcome, RecoveryOutcome::Recovered);
}

// A video, or sound coded with AAC or WMA, is proven only by a decode of every frame, which the
// copy-out does not make: what a probe of its header or its structure check says leaves it
// unverified, and says that only its structure was read. Other recordings keep the verdict.
TEST_F(CopyOut, AVideoIsNotRecoveredOnItsStructureAlone) {
  test::MemorySource source(pattern(1 << 20));
  context_.readback_limit = 1000;
  context_.media_probe = std::make_shared<const MediaProbe>(
      [](const std::string&, FileKind, const CancelFlag&) -> std::optional<ValidationReport> {
        return ValidationReport{"ffprobe", {"streams=2"}, IntegrityStatus::Validated};
      });
  // The first nine kinds need every frame decoded, the last three do not. The probe gives the same
  // Validated answer for all twelve, so any difference in outcome comes from the kind alone.
  for (const FileKind kind :
       {FileKind::Mp4, FileKind::Mov, FileKind::Avi, FileKind::Mkv, FileKind::Wmv, FileKind::Mts, FileKind::M4a,
        FileKind::Aac, FileKind::Wma, FileKind::Flac, FileKind::Mp3, FileKind::Ogg}) {
    SCOPED_TRACE(file_kind_name(kind));
    RecoveryCandidate c = new_candidate(std::string("v") + std::string(file_kind_name(kind)), "native.carve", kind,
                                        DiscoveryMethod::FilesystemMetadata);
    c.source_extents = {{0, 5000, false}};
    c.size_estimate = 5000;
    const auto r = copy(source, c);
    ASSERT_TRUE(r.validation.has_value());
    const bool video = needs_every_frame_decoded(kind);
    // Pins the predicate itself to the list of kinds. Without this, the checks below, which take
    // their expectation from it, would agree with a wrong predicate.
    EXPECT_EQ(video, kind != FileKind::Flac && kind != FileKind::Mp3 && kind != FileKind::Ogg);
    EXPECT_EQ(r.outcome, video ? RecoveryOutcome::ExtractedUnverified : RecoveryOutcome::Recovered);
    EXPECT_EQ(r.validation->status, video ? IntegrityStatus::Unknown : IntegrityStatus::Validated);
    // The note that only structure was read is added after the probe's own issues, which are kept.
    const std::vector<std::string> issues =
        video ? std::vector<std::string>{"streams=2", "structure_only"} : std::vector<std::string>{"streams=2"};
    EXPECT_EQ(r.validation->issues, issues);
  }
}

// A carved copy whose end the carver did not find (a length guessed up to the data's end, a
// walk that broke off) is not the whole file, even when a media probe accepts it: a stream
// decodes with foreign bytes after it or with its tail missing.
TEST_F(CopyOut, ACarvedCopyWithoutItsEndIsNotRecoveredWhateverTheProbeSays) {
  test::MemorySource source(pattern(1 << 20));
  context_.media_probe = std::make_shared<const MediaProbe>(
      [](const std::string&, FileKind, const CancelFlag&) -> std::optional<ValidationReport> {
        return ValidationReport{"ffprobe", {"streams=1"}, IntegrityStatus::Validated};
      });
  // Each case pairs the warnings on a candidate with the result expected when the probe accepts
  // the file. An unknown or overlong end lowers Validated to Unknown, a walk that broke off lowers
  // it to PartiallyValid, and assumes_contiguous alone changes nothing.
  struct Case {
    DiscoveryMethod method;
    std::vector<std::string> warnings;
    RecoveryOutcome outcome;
    IntegrityStatus status;
    std::vector<std::string> issues;
  };
  const Case cases[] = {
      {DiscoveryMethod::SignatureCarving, {"assumes_contiguous"}, RecoveryOutcome::Recovered, IntegrityStatus::Validated, {"streams=1"}},
      {DiscoveryMethod::SignatureCarving, {"assumes_contiguous", "length_unknown"}, RecoveryOutcome::ExtractedUnverified,
       IntegrityStatus::Unknown, {"streams=1", "length_unknown"}},
      {DiscoveryMethod::SignatureCarving, {"assumes_contiguous", "truncated_or_too_large"}, RecoveryOutcome::ExtractedUnverified,
       IntegrityStatus::Unknown, {"streams=1", "truncated_or_too_large"}},
      {DiscoveryMethod::SignatureCarving, {"assumes_contiguous", "truncated_or_corrupt"}, RecoveryOutcome::PartiallyRecovered,
       IntegrityStatus::PartiallyValid, {"streams=1", "truncated_or_corrupt"}},
      // Only the carver's own warnings speak of a carved length.
      {DiscoveryMethod::FilesystemMetadata, {"truncated"}, RecoveryOutcome::Recovered, IntegrityStatus::Validated, {"streams=1"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.warnings.back());
    // FLAC is a kind whose probe verdict otherwise stands, so a demotion here can only come from
    // the warnings. The index, taken from the element's address in the array, gives each case its
    // own id; this needs k to be a reference.
    RecoveryCandidate c = new_candidate("c" + std::to_string(&k - cases), "native.carve", FileKind::Flac, k.method);
    c.source_extents = {{0, 5000, false}};
    c.size_estimate = 5000;
    c.warnings = k.warnings;
    const auto r = copy(source, c);
    EXPECT_EQ(r.outcome, k.outcome);
    ASSERT_TRUE(r.validation.has_value());
    EXPECT_EQ(r.validation->status, k.status);
    // The warning that demoted the copy is repeated as the last validation issue, while the
    // candidate's own warnings pass through unchanged.
    EXPECT_EQ(r.validation->issues, k.issues);
    EXPECT_EQ(r.warnings, k.warnings);
  }
}

TEST_F(CopyOut, ExtentsPastTheSourceEndAreCountedZerosNeverRead) {
  WatchedSource source(pattern(10000));
  // The extent runs from 9000 to 13096 on a source of 10000 bytes: 1000 bytes are real and 3096
  // are filled with zeros.
  const auto r = copy(source, carved({{9000, 4096, false}}, 4096));
  // Exactly 10000 means the read was clipped at the source's end: it went up to the last byte and
  // asked for nothing beyond.
  EXPECT_EQ(source.furthest.load(), 10000u);
  EXPECT_EQ(r.bytes_written, 4096u);
  EXPECT_EQ(r.outcome, RecoveryOutcome::PartiallyRecovered);
  EXPECT_EQ(r.validation->status, IntegrityStatus::PartiallyValid);
  EXPECT_EQ(r.validation->issues.back(), "zero_filled_bytes:3096");
  EXPECT_EQ(r.warnings.back(), "zero_filled_unreadable_sectors");
  auto bytes = file_bytes(*r.output_path);
  EXPECT_TRUE(std::all_of(bytes.begin() + 1000, bytes.end(), [](uint8_t b) { return b == 0; }));

  // Nothing of it on the source: no file, a read error.
  const auto none = copy(source, carved({{20000, 4096, false}}, 4096));
  EXPECT_EQ(none.error, ErrorKind::SourceReadError);
  EXPECT_EQ(none.warnings.back(), "zero_filled_unreadable_sectors");
  // The one file counted is from the first copy.
  EXPECT_EQ(files_left(), 1u);
}

TEST_F(CopyOut, UnreadableSectorsOfOpticalMediaAreZeroFilledAndReported) {
  test::FaultySource source(pattern(64 * 1024));
  // The damage lies within the sector that starts at 8192 (4 * 2048), and the whole 2048-byte
  // sector is given up for it: bytes 8192 to 10239 become zeros and everything from 10240 on must
  // match the source again.
  source.add_bad_range(8192, 8193);
  // The engine name matters here: the same source and extent under native.carve, further down,
  // fail instead of being zero-filled.
  auto c = carved({{0, 32768, false}}, 32768, "native.udf");
  c.discovery_method = DiscoveryMethod::FilesystemMetadata;
  const auto r = copy(source, c);
  EXPECT_EQ(r.outcome, RecoveryOutcome::PartiallyRecovered);
  EXPECT_EQ(r.validation->issues.back(), "zero_filled_bytes:2048");
  const auto bytes = file_bytes(*r.output_path);
  ASSERT_EQ(bytes.size(), 32768u);
  EXPECT_TRUE(std::all_of(bytes.begin() + 8192, bytes.begin() + 10240, [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::equal(bytes.begin() + 10240, bytes.end(), source.bytes().begin() + 10240));

  // The same damage under a plain copy fails the candidate and leaves no file.
  const auto plain = copy(source, carved({{0, 32768, false}}, 32768));
  EXPECT_EQ(plain.error, ErrorKind::SourceReadError);
  EXPECT_EQ(files_left(), 1u);
}

TEST_F(CopyOut, CancelDuringTheCopySkipsAndRemoves) {
  WatchedSource source(pattern(4 << 20));
  CancelFlag cancel;
  // The flag trips inside the first read, so the cancellation arrives while the copy is under way
  // and not before it starts.
  source.cancel_on_read = cancel;
  const auto r = copy(source, carved({{0, 3 << 20, false}}, 3 << 20), cancel);
  // Cancelling counts as Skipped, not Failed, though the error field is set as well.
  EXPECT_EQ(r.outcome, RecoveryOutcome::Skipped);
  EXPECT_EQ(r.error, ErrorKind::CancelledByUser);
  EXPECT_EQ(r.bytes_written, 0u);  // what it had written went with the file
  EXPECT_EQ(files_left(), 0u);
}

TEST_F(CopyOut, EngineBreakdownRemovesTheFile) {
  auto engine = std::make_shared<test::ScriptedEngine>("native.meta", nullptr);
  // Writes 100 bytes and then throws, so there is a partial file to clean up. The exception must
  // end as an Internal error in the result and not escape to the caller.
  engine->recover_fn = [](const BlockSource&, const RecoveryCandidate&, ByteWriter& out,
                          const CancelFlag&) -> Result<RecoverCopy> {
    std::vector<uint8_t> some(100, 1);
    (void)out.write_all(some);
    throw std::runtime_error("boom");
  };
  auto registry = std::make_shared<EngineRegistry>();
  // This is the registry's only engine, and the copy reaches it although the candidate names
  // native.carve.
  registry->native_engines = {engine};
  context_.registry = registry;
  test::MemorySource source(pattern(4096));
  const auto r = copy(source, carved({{0, 100, false}}, 100));
  EXPECT_EQ(r.error, ErrorKind::Internal);
  EXPECT_EQ(files_left(), 0u);
}

// Changes the written file on disk between the write and the read-back, as a failing
// device or destination would.
class CorruptingValidator : public StructureValidator {
 public:
  // Takes the directory to search, because begin is told the kind and size of a file but not its
  // path.
  explicit CorruptingValidator(fsys::path dir) : dir_(std::move(dir)) {}
  // Approves everything, so only the comparison of read-back and written bytes can lower the
  // outcome.
  ValidationReport validate(std::span<const uint8_t>, FileKind, const CancelFlag&) const override {
    return {"test", {}, IntegrityStatus::Validated};
  }
  std::unique_ptr<ValidationSession> begin(FileKind kind, uint64_t size, uint64_t limit,
                                           const CancelFlag& cancel) const override {
    for (const auto& e : fsys::recursive_directory_iterator(dir_)) {
      if (!e.is_regular_file()) continue;
      // Opening for both input and output keeps the existing content; output alone would truncate
      // the file and change its length too.
      std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
      // The pattern's byte 10 is 73, so 0xff there is a real change. Doing it again for another
      // file of a batch leaves the same byte.
      f.seekp(10);
      f.put('\xff');
    }
    return StructureValidator::begin(kind, size, limit, cancel);
  }

 private:
  fsys::path dir_;
};

TEST_F(CopyOut, ReadBackThatDiffersFromTheWrittenBytesIsNotVerified) {
  context_.validator = std::make_shared<CorruptingValidator>(dir_);
  test::MemorySource source(pattern(8192));
  const auto r = copy(source, carved({{0, 4096, false}}, 4096));
  // Extraction itself succeeded; the mismatch is reported as an error beside it, and the outcome
  // drops to unverified.
  EXPECT_TRUE(r.extraction_ok);
  EXPECT_EQ(r.error, ErrorKind::OutputValidationFailed);
  EXPECT_EQ(r.outcome, RecoveryOutcome::ExtractedUnverified);
  EXPECT_EQ(r.validation->issues.back(), "readback_mismatch");
  // The digest is that of the bytes sent to the file, not of the altered bytes read back.
  EXPECT_EQ(r.sha256.transform(&Sha256Digest::hex), sha_of(std::span(source.bytes()).first(4096)));

  // The same in a batch, whose files are all dropped from the cache and read again once the
  // batch's flush has made them durable.
  std::vector<PendingCopy> batch;
  safety::OutputBatch flush(dir_.string());
  for (int i = 0; i < 2; ++i) {
    batch.push_back(begin_copy_out(context_, source, carved({{0, 4096, false}}, 4096), dir_.string(), CancelFlag()));
  }
  for (const RecoveryResult& b : finish_copy_out_batch(context_, std::move(batch), flush, CancelFlag())) {
    EXPECT_EQ(b.error, ErrorKind::OutputValidationFailed);
    EXPECT_EQ(b.outcome, RecoveryOutcome::ExtractedUnverified);
    ASSERT_TRUE(b.validation);
    EXPECT_EQ(b.validation->issues.back(), "readback_mismatch");
  }
}

TEST_F(CopyOut, ValidatorBreakdownBecomesItsIssue) {
  // Overrides only the whole-buffer check; the base class's session leads to it, so the exception
  // arises during the read-back.
  struct Throwing : StructureValidator {
    ValidationReport validate(std::span<const uint8_t>, FileKind, const CancelFlag&) const override {
      throw std::runtime_error("x");
    }
  };
  context_.validator = std::make_shared<Throwing>();
  test::MemorySource source(pattern(8192));
  const auto r = copy(source, carved({{0, 4096, false}}, 4096));
  EXPECT_EQ(r.validation->issues, std::vector<std::string>{"validator_panicked"});
  EXPECT_EQ(r.outcome, RecoveryOutcome::ExtractedUnverified);
}

TEST_F(CopyOut, TheFileGetsItsNameOnlyOnceCompleteAndProven) {
  // While the engine writes, the final name does not exist yet: only a hidden temporary file.
  std::vector<std::string> seen_while_writing;
  auto engine = std::make_shared<test::ScriptedEngine>("native.meta", nullptr);
  const fsys::path dir = dir_;
  // Lists the directory from inside the engine's call, the one moment when the file is written but
  // not yet finished. Captures by reference are fine because the copy runs the engine before the
  // test's locals go away.
  engine->recover_fn = [&](const BlockSource&, const RecoveryCandidate&, ByteWriter& out,
                           const CancelFlag&) -> Result<RecoverCopy> {
    std::vector<uint8_t> some(3 << 20, 7);
    // A failed write is passed on as the engine's own error.
    if (auto st = out.write_all(some); !st) return fail(std::move(st.error()));
    for (const auto& e : fsys::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) seen_while_writing.push_back(e.path().filename().string());
    }
    return RecoverCopy{some.size(), 0};
  };
  auto registry = std::make_shared<EngineRegistry>();
  registry->native_engines = {engine};
  context_.registry = registry;
  test::MemorySource source(pattern(4096));
  const auto r = copy(source, carved({{0, 100, false}}, 100));
  ASSERT_EQ(seen_while_writing.size(), 1u);
  EXPECT_TRUE(seen_while_writing[0].starts_with(".vellarn-partial-")) << seen_while_writing[0];
  EXPECT_TRUE(seen_while_writing[0].ends_with(".jpg")) << seen_while_writing[0];
  ASSERT_TRUE(r.output_path.has_value());
  EXPECT_EQ(fsys::path(*r.output_path), dir_ / "Carved/jpg/recovered_c1.jpg");
  // The size is what the engine wrote, 3 MiB, and not the 100 bytes the candidate claimed.
  EXPECT_EQ(fsys::file_size(*r.output_path), 3u << 20);
  EXPECT_EQ(files_left(), 1u);

  // A second copy of the same candidate takes the next free name, never the first one's.
  const auto again = copy(source, carved({{0, 100, false}}, 100));
  EXPECT_EQ(fsys::path(*again.output_path), dir_ / "Carved/jpg/recovered_c1 (1).jpg");

  // Leftovers of a killed run (a process id that no longer runs) are recognised by their
  // names and removed; a link by such a name, files a live process is writing, and other
  // files stay.
  std::ofstream(dir_ / "Carved/jpg/.vellarn-partial-2147483646-3.jpg") << "half";
  std::ofstream(dir_ / ".vellarn-partial-2147483646-4") << "half";
  // The test's own process id stands for a live writer.
  const std::string mine = ".vellarn-partial-" + std::to_string(::getpid()) + "-9";
  std::ofstream(dir_ / mine) << "being written";
  fsys::create_symlink(dir_ / "Carved", dir_ / ".vellarn-partial-link");
  EXPECT_EQ(safety::remove_partial_leftovers(dir_.string()), 2u);
  // The three are the two finished copies and the file under the live process id. The link points
  // to a directory, so it is not counted.
  EXPECT_EQ(files_left(), 3u);
  EXPECT_TRUE(fsys::exists(dir_ / mine));
  EXPECT_TRUE(fsys::is_symlink(dir_ / ".vellarn-partial-link"));
}

TEST_F(CopyOut, AFullDestinationIsOutOfSpaceAndLeavesNothing) {
  // Mounting needs privileges, so the test is skipped where they are lacking. The small file
  // system covers the fixture's directory, and 512 KiB cannot fit in its 64 KiB.
  if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a small tmpfs";
  // Unmounts on every way out of the test body, also after a failed assertion, and before
  // TearDown, which could not remove a directory that is still a mount point.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount(path.c_str()); }
  } unmount{dir_.string()};
  test::MemorySource source(pattern(1 << 20));
  const auto r = copy(source, carved({{0, 512 * 1024, false}}, 512 * 1024));
  EXPECT_EQ(r.outcome, RecoveryOutcome::Failed);
  EXPECT_EQ(r.error, ErrorKind::LimitExceeded);
  EXPECT_EQ(r.warnings.back(), "destination_out_of_space");
  EXPECT_FALSE(r.output_path.has_value());
  EXPECT_EQ(r.bytes_written, 0u);  // the count is of what stays on disk
  EXPECT_EQ(files_left(), 0u);
  // What fits is still written.
  const auto small = copy(source, carved({{0, 1000, false}}, 1000));
  EXPECT_TRUE(small.extraction_ok);
  EXPECT_FALSE(small.error.has_value());
}

// The read-backs of a batch may run on many threads in any order: the results, and the names
// that copies of one name get, are those of proving the files one by one.
TEST_F(CopyOut, ABatchProvedOnManyThreadsEndsAsOneByOne) {
  test::MemorySource source(pattern(1 << 20));
  // All four share the id c1 and so want the same name. The third starts at 8 MiB on a 1 MiB
  // source, so it ends without a file.
  const std::vector<RecoveryCandidate> chosen{carved({{0, 70000, false}}, 70000), carved({{4096, 5000, false}}, 5000),
                                              carved({{8 << 20, 4096, false}}, 4096),  // past the end: nothing
                                              carved({{9000, 30000, false}}, 30000)};
  // Writes all files first and finishes them together. Output paths are made relative to the
  // target directory, since results from two directories could not compare equal otherwise.
  auto run = [&](const fsys::path& to) {
    fsys::create_directories(to);
    std::vector<PendingCopy> batch;
    safety::OutputBatch flush(to.string());
    for (const auto& c : chosen) batch.push_back(begin_copy_out(context_, source, c, to.string(), CancelFlag()));
    auto results = finish_copy_out_batch(context_, std::move(batch), flush, CancelFlag());
    for (auto& r : results) {
      if (r.output_path) r.output_path = fsys::relative(*r.output_path, to).string();
    }
    return results;
  };
  // Runs before for_each is set, so it gives the reference results.
  const auto one_by_one = run(dir_ / "one");
  // Starts one thread per index, last index first, so names handed out in order of completion
  // would tend to differ from the reference. All threads are joined before returning, because they
  // hold a reference to body.
  context_.for_each = [](size_t count, const std::function<void(size_t)>& body) {
    std::vector<std::thread> threads;
    // The decrement inside the condition lets an unsigned index run down to 0 (for four files: 3,
    // 2, 1, 0) without wrapping. The index is captured by value because the loop goes on changing
    // it.
    for (size_t i = count; i-- > 0;) threads.emplace_back([&body, i] { body(i); });
    for (auto& t : threads) t.join();
  };
  const auto threaded = run(dir_ / "many");
  ASSERT_EQ(threaded.size(), chosen.size());
  EXPECT_EQ(threaded, one_by_one);
  EXPECT_EQ(threaded[0].output_path, "Carved/jpg/recovered_c1.jpg");
  EXPECT_EQ(threaded[1].output_path, "Carved/jpg/recovered_c1 (1).jpg");
  EXPECT_FALSE(threaded[2].output_path);
  // The third candidate wrote nothing and used up no number, so the fourth gets (2), not (3).
  EXPECT_EQ(threaded[3].output_path, "Carved/jpg/recovered_c1 (2).jpg");
  EXPECT_EQ(file_bytes((dir_ / "many" / *threaded[3].output_path).string()),
            std::vector<uint8_t>(source.bytes().begin() + 9000, source.bytes().begin() + 39000));
}

// Counts its checks; each verdict says it is a fresh one.
class CountingValidator : public StructureValidator {
 public:
  ValidationReport validate(std::span<const uint8_t>, FileKind, const CancelFlag&) const override {
    ++checks;
    return {"fresh", {}, IntegrityStatus::Validated};
  }
  mutable std::atomic<int> checks{0};
};

// A verdict the validator already gave stands for the read-back's check only for a copy of
// exactly the bytes it judged, as the same kind, by the same validator, judged whole and read
// back unchanged; every other copy is checked afresh.
TEST_F(CopyOut, AKeptVerdictStandsOnlyForACopyOfTheBytesItJudged) {
  test::MemorySource source(pattern(1 << 16));
  const auto validator = std::make_shared<CountingValidator>();
  const auto judged = std::span(source.bytes()).first(20000);
  // The validator never gives this method or issue itself, so finding them in a result proves that
  // the verdict came from the memo.
  const ValidationReport kept{"kept", {"dimensions 1x1"}, IntegrityStatus::Validated};
  auto memo = std::make_shared<VerdictMemo>(validator);
  memo->remember(judged, FileKind::Jpeg, kept);
  // Holds the same verdict for the same bytes, but belongs to another instance of the same
  // validator class. The match must be on the instance, not on the type.
  auto others = std::make_shared<VerdictMemo>(std::make_shared<CountingValidator>());
  others->remember(judged, FileKind::Jpeg, kept);

  struct Case {
    const char* what;
    std::vector<Extent> extents;
    FileKind kind;
    bool other_validator;
    uint64_t limit;
    bool change_on_disk;
    const char* method;
  };
  // Apart from the two pieces, which join to the same 20000 bytes and show that the layout on the
  // source does not matter, each later case breaks one condition. With a limit of 4096, the
  // read-back would judge only part of the file, so a verdict on the whole is not taken over.
  for (const Case& k : std::vector<Case>{
           {"the judged bytes", {{0, 20000, false}}, FileKind::Jpeg, false, kDefaultReadbackLimit, false, "kept"},
           {"the judged bytes in two pieces", {{0, 7000, false}, {7000, 13000, false}}, FileKind::Jpeg, false,
            kDefaultReadbackLimit, false, "kept"},
           {"fewer bytes", {{0, 19999, false}}, FileKind::Jpeg, false, kDefaultReadbackLimit, false, "fresh"},
           {"other bytes of the same length", {{1, 20000, false}}, FileKind::Jpeg, false, kDefaultReadbackLimit, false,
            "fresh"},
           {"another kind", {{0, 20000, false}}, FileKind::Png, false, kDefaultReadbackLimit, false, "fresh"},
           {"another validator's verdict", {{0, 20000, false}}, FileKind::Jpeg, true, kDefaultReadbackLimit, false,
            "fresh"},
           {"judged in part only", {{0, 20000, false}}, FileKind::Jpeg, false, 4096, false, "fresh"},
           {"changed on the device", {{0, 20000, false}}, FileKind::Jpeg, false, kDefaultReadbackLimit, true, "fresh"},
       }) {
    SCOPED_TRACE(k.what);
    context_.validator = validator;
    context_.verdicts = k.other_validator ? others : memo;
    context_.readback_limit = k.limit;
    validator->checks = 0;
    RecoveryCandidate c = carved(k.extents, 20000);
    c.detected_type = k.kind;
    // Split into two calls so the file can be altered in between, while it still has its temporary
    // name.
    PendingCopy pending = begin_copy_out(context_, source, c, dir_.string(), CancelFlag());
    ASSERT_TRUE(pending.pending());
    if (k.change_on_disk) {
      std::fstream f(pending.output->partial_path(), std::ios::in | std::ios::out | std::ios::binary);
      // The written byte at offset 10 is 73, so this changes the content but not the length.
      f.seekp(10);
      f.put('\x01');
    }
    const RecoveryResult r = finish_copy_out(context_, std::move(pending), CancelFlag());
    ASSERT_TRUE(r.validation);
    EXPECT_EQ(r.validation->method, k.method);
    // A kept verdict must save the check completely; otherwise exactly one check runs.
    EXPECT_EQ(validator->checks.load(), std::string_view(k.method) == "fresh" ? 1 : 0);
    if (std::string_view(k.method) == "kept") {
      EXPECT_EQ(r.validation, kept);
      EXPECT_EQ(r.outcome, RecoveryOutcome::Recovered);
      EXPECT_EQ(file_bytes(*r.output_path), std::vector<uint8_t>(judged.begin(), judged.end()));
    }
    if (k.change_on_disk) {
      EXPECT_EQ(r.validation->issues.back(), "readback_mismatch");
    }
    // Empties the directory so that copies from earlier cases do not affect the next one's name.
    fsys::remove_all(dir_);
    fsys::create_directories(dir_);
  }
}

// Past its capacity the memo drops its oldest verdicts.
TEST(VerdictMemoTest, KeepsTheNewestVerdictsUpToItsCapacity) {
  // With room for two, the third verdict pushes out the one for {1, 2, 3}.
  VerdictMemo memo(make_default_validator(), 2);
  const std::vector<std::vector<uint8_t>> files{{1, 2, 3}, {4, 5}, {6}};
  for (size_t i = 0; i < files.size(); ++i) {
    memo.remember(files[i], FileKind::Jpeg, {"v" + std::to_string(i), {}, IntegrityStatus::Validated});
  }
  EXPECT_EQ(memo.size(), 2u);
  EXPECT_FALSE(memo.recall(sha_of(files[0]), 3, FileKind::Jpeg));
  EXPECT_EQ(memo.recall(sha_of(files[1]), 2, FileKind::Jpeg)->method, "v1");
  EXPECT_EQ(memo.recall(sha_of(files[2]), 1, FileKind::Jpeg)->method, "v2");
  // The length is part of the match: the right digest with length 2 for a one-byte file finds
  // nothing.
  EXPECT_FALSE(memo.recall(sha_of(files[2]), 2, FileKind::Jpeg));
  // Text that is no digest is simply not found; it raises no error.
  EXPECT_FALSE(memo.recall("not a digest", 1, FileKind::Jpeg));
}

}  // namespace
}  // namespace vl::engine
