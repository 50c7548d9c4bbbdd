// Sessions, selection files and job reports: round trips through their files and the
// refusals of damaged, oversized, foreign and moved inputs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include "app/app_test_support.h"
#include "app/job_report_export.h"
#include "app/jobs.h"
#include "app/selections.h"
#include "app/sessions.h"
#include "app/sources.h"
#include "domain/json/session_json.h"
#include "domain/text.h"
#include "support/memory_source.h"
#include "support/sanitizer.h"

namespace vl::app {
namespace {

namespace fsys = std::filesystem;

// Candidate i gets the id "c<i>" and its own 4 KiB block: c0 covers bytes 4096 to 8191, c1 starts
// at 8192, so no two candidates overlap. The extents are only recorded here. In the
// million-candidate test nearly all of them lie past the end of the 8 MiB image.
RecoveryCandidate candidate(uint64_t i, std::optional<std::string> path = std::nullopt) {
  RecoveryCandidate c = new_candidate("c" + std::to_string(i), "native.carve", FileKind::Jpeg,
                                      DiscoveryMethod::SignatureCarving);
  c.source_extents.push_back(Extent{4096 + i * 4096, 4096});
  c.size_estimate = 4096;
  c.original_path = std::move(path);
  return c;
}

// A data folder, an image file as the source and a finished scan job holding candidates.
struct Fixture {
  // Declared first because the app's data folder and the image path are built from it. Members are
  // destroyed in reverse order, so it also outlives the app and the job.
  test::TempDir dir;
  std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
  AppPtr app = new_app(std::make_shared<const engine::EngineRegistry>(engine::build_native_registry()),
                       dir / "data", sink);
  std::string image = dir / "disk.img";
  JobPtr scan;

  explicit Fixture(size_t count = 3, size_t image_bytes = 2 << 20) {
    std::string bytes(image_bytes, '\0');
    // A varying pattern (0, 16, 32, 49, ...) instead of zeros, so the image has content for the
    // fingerprint to tell apart.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
    test::write_text(image, bytes);
    // No engine runs: the job is filled by hand and then registered, which gives the tests
    // candidates with known ids and extents.
    scan = new_job(next_job_id(*app, "scan"), JobKind::Scan, image, std::nullopt);
    // Only c0 carries an original path. The others have no path to be matched by, which the
    // selection test relies on.
    for (size_t i = 0; i < count; ++i) merge_into_job(*scan, candidate(i, i == 0 ? std::optional<std::string>("/Photos/A.jpg") : std::nullopt));
    register_job(*app, scan);
  }
  // Goes straight through the JSON writer and not through save_session_file, so a test can store a
  // session that an ordinary save would not produce. The name is fixed, so a fixture holds one
  // crafted session at a time.
  std::string write_session_file(const Session& s) {
    const std::string path = dir / "crafted.json";
    test::write_text(path, json::write_session(s));
    return path;
  }
  // Builds the session text for the scan and parses it back into a struct that tests may edit
  // before writing it out. The results are dereferenced unchecked, so the image must still be in
  // place when this is called.
  Session session_of_scan() {
    auto source = resolve_source(*app, image);
    auto text = session_json_for_job(*app, *scan, **source);
    return *json::read_session(*text);
  }
};

TEST(Sessions, SaveLoadRoundTripAndFileNaming) {
  Fixture f;
  auto first = save_session_file(f.app, f.scan->id, f.dir / "mine");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(fsys::path(*first).filename(), "mine.json");
  auto second = save_session_file(f.app, f.scan->id, f.dir / "mine");
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);  // a collision number, never a replaced file
  // An extension that is already there is recognised in any case and kept as typed; "Keep.JSON"
  // does not become "Keep.JSON.json".
  auto upper = save_session_file(f.app, f.scan->id, f.dir / "Keep.JSON");
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(fsys::path(*upper).filename(), "Keep.JSON");

  // Loading registers a new job each time, so one file loaded twice gives two ids.
  auto a = load_session_file(f.app, *first);
  auto b = load_session_file(f.app, *first);
  ASSERT_TRUE(a.has_value()) << a.error().message;
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(*a, *b);
  auto job = find_job(*f.app, *a);
  EXPECT_EQ(job_candidates_snapshot(**job), job_candidates_snapshot(*f.scan));
  const JobStatus status = job_status_snapshot(**job);
  EXPECT_EQ(status.state, JobState::Done);
  EXPECT_EQ(status.candidates_found, 3u);
  // The whole list is compared, so a clean load may add this one warning and no other.
  EXPECT_EQ(status.warnings, std::vector<std::string>{"restored_from_session"});

  // The recover job is registered like the scan, so the refusal comes from its kind and not from
  // an unknown id.
  auto recover = new_job(next_job_id(*f.app, "recover"), JobKind::Recover, f.image, f.scan->id);
  register_job(*f.app, recover);
  auto refused = save_session_file(f.app, recover->id, f.dir / "r.json");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "only scan jobs can be saved as sessions");
}

TEST(Sessions, FingerprintCoversHeadAndTailOnly) {
  std::vector<uint8_t> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  vl::test::MemorySource small(ten);
  // Ten bytes are fewer than either part covers, so the head and the tail are both the whole
  // source and the bytes are hashed twice. The size after the colon still counts them once: 10.
  std::vector<uint8_t> twice = ten;
  twice.insert(twice.end(), ten.begin(), ten.end());
  EXPECT_EQ(source_head_fingerprint(small), fmt::format("{:016x}:10", fnv1a64(twice)));

  // The head and the tail hashed as one run of bytes, whatever pieces they are read in: a
  // pattern that no shift of a piece repeats.
  std::vector<uint8_t> patterned((3 << 20) + 12'345);
  for (size_t i = 0; i < patterned.size(); ++i) patterned[i] = static_cast<uint8_t>((i * 2'654'435'761u) >> 13);
  // The expected value is built separately: head and tail joined in one buffer and hashed in one
  // call. The full size, 3,145,728 + 12,345 = 3,158,073, follows the colon, so the length counts
  // even though the middle bytes do not.
  std::vector<uint8_t> covered(patterned.begin(), patterned.begin() + kFingerprintHeadBytes);
  covered.insert(covered.end(), patterned.end() - kFingerprintTailBytes, patterned.end());
  EXPECT_EQ(source_head_fingerprint(vl::test::MemorySource(patterned)),
            fmt::format("{:016x}:{}", fnv1a64(covered), patterned.size()));

  // A read that meets a bad block fails whole: a head whose read of the whole MiB fails adds
  // nothing, though the pieces before the bad block read well. The fingerprints of sessions
  // saved before stay as they were.
  {
    const std::vector<uint8_t> tail(patterned.end() - kFingerprintTailBytes, patterned.end());
    vl::test::FaultySource bad_head(patterned);
    // One 512-byte sector at 512 KiB, halfway into the first MiB. The expected hash covers the
    // tail alone, with no filler for the lost head, and the size stays that of the whole source.
    bad_head.add_bad_range(512 << 10, (512 << 10) + 512);
    EXPECT_EQ(source_head_fingerprint(bad_head), fmt::format("{:016x}:{}", fnv1a64(tail), patterned.size()));
  }

  std::vector<uint8_t> big(4 << 20, 7);
  const std::string base = source_head_fingerprint(vl::test::MemorySource(big));
  big[2 << 20] = 8;  // the middle is not covered
  EXPECT_EQ(source_head_fingerprint(vl::test::MemorySource(big)), base);
  // Ten bytes before the end lies in the tail. The change in the middle is still in place, but it
  // was just shown not to matter, so this byte alone makes the difference.
  big[big.size() - 10] = 9;
  EXPECT_NE(source_head_fingerprint(vl::test::MemorySource(big)), base);
}

TEST(Sessions, LoadRefusals) {
  Fixture f;
  // Saved before any case runs, so it carries the fingerprint of the untouched image. The last
  // case needs that.
  const std::string good = *save_session_file(f.app, f.scan->id, f.dir / "good.json");
  struct Case {
    std::string name;
    std::function<std::string()> make;
    ErrorKind kind;
    std::string message_part;
  };
  // The files are made inside the loop, not while the table is built. Order matters: "source
  // changed" rewrites the shared image and so stands last.
  const std::vector<Case> cases = {
      {"not json", [&] { test::write_text(f.dir / "bad.json", "{\"version\": 1,"); return f.dir / "bad.json"; },
       ErrorKind::InvalidData, " at line 1 column"},
      {"foreign version", [&] { Session s = f.session_of_scan(); s.version = 2; return f.write_session_file(s); },
       ErrorKind::NotSupported, "session version 2 is not supported"},
      {"a folder", [&] { return f.dir.path(); }, ErrorKind::InvalidData, "session is not a file"},
      {"oversized", [&] { const std::string p = f.dir / "huge.json"; test::write_text(p, "");
         // Growing an empty file gives the smallest refused size, one byte over the limit, without
         // composing that much text.
         fsys::resize_file(p, kSessionMaxFileBytes + 1); return p; }, ErrorKind::LimitExceeded,
       fmt::format("session file larger than {} bytes", kSessionMaxFileBytes)},
      {"source changed", [&] {
         // Flips one bit in the fifth byte from the end. The size stays the same, so only the hash
         // of the tail can notice it.
         std::string bytes = test::read_text(f.image); bytes[bytes.size() - 5] ^= 1; test::write_text(f.image, bytes);
         return good; }, ErrorKind::TargetUnstable, "source changed since the session was saved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted before the load, so the check at the end of the loop proves that a refused session
    // leaves no half-made job in the list.
    const size_t jobs = list_jobs_sorted(*f.app).size();
    auto loaded = load_session_file(f.app, c.make());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, c.kind);
    EXPECT_NE(loaded.error().message.find(c.message_part), std::string::npos) << loaded.error().message;
    EXPECT_EQ(list_jobs_sorted(*f.app).size(), jobs);
  }
}

TEST(Sessions, StagedPathsOutsideTheStagingFolderAreDropped) {
  Fixture f;
  const fsys::path staging = fsys::path(f.dir / "data") / "staging";
  fsys::create_directories(staging);
  test::write_text((staging / "ok.jpg").string(), "x");
  // The link's own path lies inside the staging folder and only its target is outside. Comparing
  // path text alone would keep it, so the link has to be followed.
  fsys::create_symlink("/etc/passwd", staging / "escape.jpg");
  Session s = f.session_of_scan();
  s.candidates[0].staged_path = (staging / "ok.jpg").string();
  s.candidates[1].staged_path = "/etc/passwd";
  s.candidates[2].staged_path = (staging / "escape.jpg").string();
  auto id = load_session_file(f.app, f.write_session_file(s));
  ASSERT_TRUE(id.has_value()) << id.error().message;
  auto job = find_job(*f.app, *id);
  const auto loaded = job_candidates_snapshot(**job);
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded[0].staged_path, s.candidates[0].staged_path);
  // A bad path does not cost the candidate: its extents survive, the load as a whole succeeds, and
  // the drop is noted as the candidate's last warning.
  for (size_t i : {1u, 2u}) {
    EXPECT_FALSE(loaded[i].staged_path.has_value());
    EXPECT_EQ(loaded[i].source_extents, s.candidates[i].source_extents);
    EXPECT_EQ(loaded[i].warnings.back(), codes::kStagedPathDropped);
  }
}

// The largest scan a scan job keeps (a million candidates, more than the 512 MiB of text a
// session file was once limited to) is saved and loaded back equal, read in pieces.
TEST(Sessions, MillionCandidatesRoundTrip) {
  // Several GiB under the address sanitizer; the streaming code it runs is the one the
  // smaller session tests cover in that tree.
  if (vl::test::kUnderAddressSanitizer) GTEST_SKIP() << "too large for the sanitizer build";
  Fixture f(1'000'000, 8 << 20);
  auto path = save_session_file(f.app, f.scan->id, f.dir / "big.json");
  ASSERT_TRUE(path.has_value()) << path.error().message;
  // 0x20000000 is 536,870,912 bytes, or 512 MiB. If the format ever shrank below that, the test
  // would no longer cover the large case, and this line would say so.
  EXPECT_GT(fsys::file_size(*path), uint64_t{0x20000000});
  auto id = load_session_file(f.app, *path);
  // Removed before the result is checked, because a failed ASSERT returns at once and would leave
  // the huge file lying there until the fixture ends.
  fsys::remove(*path);
  ASSERT_TRUE(id.has_value()) << id.error().message;
  auto job = find_job(*f.app, *id);
  EXPECT_EQ(job_status_snapshot(**job).candidates_found, 1'000'000u);
  // Compared as a plain bool, so a mismatch does not make the test framework print the candidates.
  EXPECT_TRUE(job_candidates_snapshot(**job) == job_candidates_snapshot(*f.scan));
}

TEST(Selections, RoundTripAndMatchingByNameAndSize) {
  Fixture f(4);
  // The ids are given out of scan order on purpose: the file keeps the order of the request, so
  // items[0] is c2 and items[1] is c0.
  auto path = export_selection(f.app, f.scan->id, {"c2", "c0"}, f.dir / "pick");
  ASSERT_TRUE(path.has_value()) << path.error().message;
  EXPECT_EQ(fsys::path(*path).filename(), "pick.json");
  const auto file = read_selection_file(test::read_text(*path));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->items[1].path, "/Photos/A.jpg");
  EXPECT_FALSE(file->items[0].path.has_value());
  EXPECT_EQ(file->items[0].size, 4096u);

  auto same = import_selection(f.app, f.scan->id, *path);
  ASSERT_TRUE(same.has_value());
  // In the scan it came from, each item is found by its id, so nothing is counted as matched by
  // name.
  EXPECT_EQ(same->ids, (std::vector<std::string>{"c2", "c0"}));
  EXPECT_EQ(same->matchedByName, 0u);
  EXPECT_EQ(same->missing, 0u);
  EXPECT_EQ(same->source, f.image);

  // Another scan of the same medium with new ids: the path matches regardless of case.
  auto other = new_job(next_job_id(*f.app, "scan"), JobKind::Scan, f.image, std::nullopt);
  RecoveryCandidate moved = candidate(0, "/PHOTOS/a.JPG");
  // The id must differ from "c0", or the item would be matched by id and the path never tried.
  moved.candidate_id = "new0";
  merge_into_job(*other, moved);
  register_job(*f.app, other);
  auto matched = import_selection(f.app, other->id, *path);
  ASSERT_TRUE(matched.has_value());
  EXPECT_EQ(matched->ids, std::vector<std::string>{"new0"});
  EXPECT_EQ(matched->matchedByName, 1u);
  // c2 is missing here: its id is unknown to the new scan and it has no path to fall back on. One
  // matched and one missing account for both items.
  EXPECT_EQ(matched->missing, 1u);
}

TEST(Selections, Refusals) {
  Fixture f;
  auto empty = export_selection(f.app, f.scan->id, {}, f.dir / "x");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "selection_empty");
  // One unknown id refuses the whole export, although c0 is valid, and no file with only the known
  // part is left behind.
  auto unknown = export_selection(f.app, f.scan->id, {"c0", "zz"}, f.dir / "x");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "unknown candidate zz");
  EXPECT_FALSE(fsys::exists(f.dir / "x.json"));

  // A complete item for the third text, whose JSON closes properly before a stray "x". Reading
  // must go on to the end of the input to refuse it.
  const std::string item = R"({"id":"c0","name":"a.jpg","type":"jpg"})";
  for (const std::string& text : {
           std::string(R"({"format":"vellarn-selection/2","created":1,"source":"s","items":[]})"),
           std::string(R"({"format":"vellarn-selection/1","source":"s","items":[]})"),
           std::string(R"({"format":"vellarn-selection/1","created":1,"source":"s","items":[)") + item + "]} x",
       }) {
    test::write_text(f.dir / "sel.json", text);
    auto r = import_selection(f.app, f.scan->id, f.dir / "sel.json");
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message, "selection_file_invalid");
  }
  test::write_text(f.dir / "sel.json", "");
  // 0x4000001 is 64 MiB plus one byte. The content is all zeros and no JSON either, so the "too
  // large" message shows that the size is judged before the text.
  fsys::resize_file(f.dir / "sel.json", 0x4000001);
  auto big = import_selection(f.app, f.scan->id, f.dir / "sel.json");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message, "selection_file_too_large");
  // A pipe with no writer is refused at once instead of leaving the import waiting.
  ASSERT_EQ(::mkfifo((f.dir / "sel.fifo").c_str(), 0600), 0);
  auto pipe = import_selection(f.app, f.scan->id, f.dir / "sel.fifo");
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error().message, "selection_file_invalid");
}

}  // namespace
}  // namespace vl::app
