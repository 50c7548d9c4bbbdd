/*
 * Drives the repair, inspect, identify and reference-repair entry points on small files written to
 * scratch folders, and checks their results, output names, warnings and refusals. A test that
 * targets the entry points' own logic passes a RepairServices holding fixed engines or callbacks;
 * calls without that argument run on the default services. Most inputs are just long enough for
 * their type to be recognised, so their structure is judged invalid unless a real archive or
 * sample is used. The slot test and the file-size-limit test change state shared by the whole
 * process, and both put it back before they end.
 */
#include "repair/entry.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "entry_support.h"
#include "formats/zip/records.h"
#include "formats/zip/writer.h"
#include "repair/input.h"
#include "repair/reference_rebuild.h"
#include "repair/work_slots.h"
#include "repair_support.h"

namespace vl::repair {

namespace zip = formats::zip;
using formats::Bytes;
using formats::kMaxRepairInputBytes;

namespace {

using test::ByteVec;
namespace fs = std::filesystem;

// Stops right after the header chunk's type: the signature is enough to be detected as PNG, while
// the 13 bytes of header data that the length announces are absent, so the structure check finds
// the file invalid.
const ByteVec kPng = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
const ByteVec kJpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0};
const ByteVec kGif = test::bytes_of("GIF89a\x01\x00\x01\x00\x00\x00\x00;");

// An engine that answers with fixed bytes, for the entry points' own logic.
class FixedEngine final : public test::StubRepairEngine {
 public:
  explicit FixedEngine(ByteVec out) : out_(std::move(out)) {}
  std::string_view id() const override { return "repair.fixed"; }
  // Ignores the input and hands out a copy of the stored bytes, so one const engine can answer
  // repeated calls for several kinds with the same result.
  Result<RepairOutput> repair(Bytes, const CancelFlag&) const override { return RepairOutput{out_, {"fixed.done"}}; }

 private:
  ByteVec out_;
};

// Registers one shared engine under each given kind. A kind that is not listed has no engine in
// these services, since they start empty rather than from the defaults.
RepairServices with_engine(std::initializer_list<FileKind> kinds, ByteVec out) {
  RepairServices s;
  auto engine = std::make_shared<const FixedEngine>(std::move(out));
  for (FileKind k : kinds) s.engines[k] = engine;
  return s;
}

ByteVec zip_archive() {
  return *zip::build_zip_archive(std::vector<std::pair<std::string, ByteVec>>{{"a.txt", test::text_bytes(3000)},
                                                                              {"b.txt", test::text_bytes(100)}},
                                 0, 0x21);
}

TEST(RepairEntry, DamagedZipIsRepairedNextToTheOriginal) {
  test::ScratchDir dir;
  ByteVec damaged = zip_archive();
  // Cuts the archive where its central directory starts. The local entries before that point stay
  // whole, so the rebuild can recover both files from them; only the index is lost.
  damaged.resize(zip::find_end_of_central_directory(damaged)->directory_offset);
  const fs::path input = dir / "archive.zip";
  test::write_file(input, damaged);
  fs::create_directories(dir / "out");

  auto first = repair_file_core(input, dir / "out", test::repair_call());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->engine_id, "repair.zip");
  EXPECT_EQ(first->output_path.value_or(""), (dir / "out" / "archive.repaired.zip").string());
  EXPECT_EQ(first->before, IntegrityStatus::PartiallyValid);
  EXPECT_EQ(first->after.status, IntegrityStatus::Validated);
  EXPECT_EQ(first->outcome, RecoveryOutcome::Recovered);
  // The two entries are a.txt and b.txt: nothing was lost with the directory. The rebuild note is
  // expected last, whatever actions come before it.
  EXPECT_EQ(first->actions.back(), "zip.rebuilt_archive:2 entries");
  ASSERT_EQ(first->outputs.size(), 1u);
  EXPECT_EQ(first->outputs[0].kind, "repaired");
  EXPECT_EQ(first->output_size, fs::file_size(*first->output_path));
  EXPECT_EQ(test::read_file(input), damaged) << "the input is never modified";
  // An independent check by another ZIP reader, made just where the tool is installed; the
  // assertions above do not depend on it.
  if (test::have_tool("unzip")) {
    EXPECT_TRUE(test::run_quiet(fmt::format("unzip -tq {}", test::quoted(*first->output_path))));
  }

  // The same input and destination again: the first copy must not be overwritten, so the new name
  // takes a counter before the extension. The equal bytes below show that the rebuild gives the
  // same output for the same input.
  auto second = repair_file_core(input, dir / "out", test::repair_call());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->output_path.value_or(""), (dir / "out" / "archive.repaired (1).zip").string());
  EXPECT_EQ(test::read_file(*first->output_path), test::read_file(*second->output_path));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir / "out")) left.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before comparing. The
  // counted name comes first because a space (0x20) sorts before a dot (0x2E).
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"archive.repaired (1).zip", "archive.repaired.zip"}))
      << "no temporary file is left beside the copies";
}

// A copy larger than one written piece arrives whole, in order.
TEST(RepairEntry, HeavyWorkTakesOneOfAFewPlaces) {
  // All places taken: a further call waits, gives up once cancelled, and gets a place as soon
  // as one is given back.
  std::vector<RepairSlot> held;
  // Fills the limit. Each slot is moved into the vector, which keeps its place taken until the
  // slot is destroyed.
  for (size_t i = 0; i < kMaxConcurrentRepairs; ++i) {
    auto slot = acquire_repair_slot(CancelFlag());
    ASSERT_TRUE(slot);
    held.push_back(std::move(*slot));
  }
  EXPECT_EQ(repair_slots_in_use(), kMaxConcurrentRepairs);
  const CancelFlag cancelled;
  // The flag is set before the call. With no place free, a call that missed the flag would block
  // the test here, since nothing gives a slot back yet.
  cancelled.cancel();
  auto refused = acquire_repair_slot(cancelled);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::CancelledByUser);
  // A call already waiting gives up when its flag is set, and the places stay as they were.
  const CancelFlag later;
  // The delay makes it likely that the main thread is already waiting when the flag is set. The
  // expected result is the same if the flag comes first, so the test does not depend on the
  // timing.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    later.cancel();
  });
  auto given_up = acquire_repair_slot(later);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(given_up);
  EXPECT_EQ(given_up.error().kind, ErrorKind::CancelledByUser);
  EXPECT_EQ(repair_slots_in_use(), kMaxConcurrentRepairs);
  // Destroying the last held slot gives its place back from another thread. The main thread leaves
  // the vector alone until the join, so the two never touch it at once.
  std::thread giver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held.pop_back();
  });
  auto waited = acquire_repair_slot(CancelFlag());
  giver.join();
  ASSERT_TRUE(waited);
  // One place was given back and the waiting call took it, so the count is at the limit again.
  EXPECT_EQ(repair_slots_in_use(), kMaxConcurrentRepairs);
  // Gives back the places in the vector. The one obtained by waiting is still owned by its result,
  // so the block below moves it into a local that is destroyed at the closing brace; only then can
  // the count reach zero.
  held.clear();
  { const RepairSlot last = std::move(*waited); }
  EXPECT_EQ(repair_slots_in_use(), 0u);
}

TEST(RepairEntry, LargeCopyIsWrittenWhole) {
  test::ScratchDir dir;
  test::write_file(dir / "photo.png", kPng);
  fs::create_directories(dir / "out");
  // 17 MiB plus 12,345 bytes, 17,838,137 in all: an uneven size, so a short last piece has to be
  // written too. Noise rather than one repeated byte makes swapped or repeated pieces show up in
  // the comparison.
  const ByteVec big = test::noise_bytes((17 << 20) + 12'345);
  auto r = repair_file_core(dir / "photo.png", dir / "out", test::repair_call(), with_engine({FileKind::Png}, big));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->output_size, big.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two buffers of 17 MiB.
  EXPECT_TRUE(test::read_file(*r->output_path) == big);
}

// The destination given in the loop does not exist either, so getting NotSupported instead of
// DestinationInvalid shows that the missing engine is noticed first.
TEST(RepairEntry, KindsWithoutEngineAreRefusedBeforeTheDestination) {
  test::ScratchDir dir;
  for (const auto& [name, bytes] : {std::pair{"x.gif", kGif}, std::pair{"z.hwp", test::text_bytes(10)}}) {
    test::write_file(dir / name, bytes);
    auto r = repair_file_core(dir / name, "/nonexistent/folder", test::repair_call());
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), DomainError(ErrorKind::NotSupported, "no repair engine for this file type")) << name;
  }
  // With an engine the destination is checked.
  test::write_file(dir / "a.zip", zip_archive());
  auto r = repair_file_core(dir / "a.zip", (dir / "missing").string(), test::repair_call());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::DestinationInvalid);
}

TEST(RepairEntry, OutputNamesKeepTheInputsOwnExtension) {
  test::ScratchDir dir;
  struct Case {
    std::string input;
    ByteVec content;
    std::string output;
  };
  // The first case holds PNG content under a JPG name: the engine is chosen by content, but the
  // extension stays as written, capitals included. README has no extension and gets one from its
  // detected type. The leading dot of .hidden does not start an extension, so the whole name is
  // the stem. A name ending in a dot has an empty extension, which stays empty.
  const Case cases[] = {
      {"photo.JPG", kPng, "photo.repaired.JPG"},
      {"README", test::bytes_of("%PDF-1.4\n"), "README.repaired.pdf"},
      {".hidden", kJpeg, ".hidden.repaired.jpg"},
      {"take.", kJpeg, "take.repaired"},
  };
  const auto services = with_engine({FileKind::Png, FileKind::Pdf, FileKind::Jpeg}, test::bytes_of("new bytes"));
  fs::create_directories(dir / "out");
  for (const auto& c : cases) {
    test::write_file(dir / c.input, c.content);
    auto r = repair_file_core(dir / c.input, dir / "out", test::repair_call(), services);
    ASSERT_TRUE(r) << c.input << ": " << r.error().message;
    EXPECT_EQ(fs::path(r->output_path.value_or("")).filename().string(), c.output);
    EXPECT_EQ(r->actions, std::vector<std::string>{"fixed.done"});
    // The status before the repair describes the input, whose content here is only the first bytes
    // of each format, and not the fixed bytes the engine returned.
    EXPECT_EQ(r->before, IntegrityStatus::Invalid);
  }
}

TEST(RepairEntry, SalvageOnlyKinds) {
  const auto office = test::office_fixtures();
  if (!office) GTEST_SKIP() << "office fixtures could not be unpacked";
  test::ScratchDir dir;
  const fs::path doc = *office / "doc.doc";

  // Without document salvage a DOC has nothing to run.
  auto none = repair_file_core(doc, dir.path(), test::repair_call(), RepairServices{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no repair engine for this file type");

  RepairServices services;
  // Takes the place of document salvage. The output's suffix is appended to the input's stem, so
  // doc.doc gives doc.text.txt without the usual ".repaired", and the summary's mode comes back as
  // the action "salvage.mode:doc_text".
  services.salvage_document = [](Bytes, FileKind kind, const CancelFlag&) -> Result<SalvageResult> {
    EXPECT_EQ(kind, FileKind::Doc);
    SalvageResult r;
    r.engine_id = "salvage.doc-text";
    r.summary.mode = "doc_text";
    r.summary.paragraphs = 2;
    r.outputs.push_back(SalvageOutput{".text.txt", test::bytes_of("one\ntwo\n"), {"note"}, "text_txt", FileKind::Txt, nullptr});
    return r;
  };
  auto r = repair_file_core(doc, dir.path(), test::repair_call(), services);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->engine_id, "salvage.doc-text");
  EXPECT_EQ(r->actions, std::vector<std::string>{"salvage.mode:doc_text"});
  EXPECT_EQ(fs::path(*r->output_path).filename(), "doc.text.txt");
  EXPECT_EQ(r->after.issues, (std::vector<std::string>{"structure_validator_not_available", "salvage_content_only"}));
  // No structure validator covers the text output, so its status stays Unknown, and content saved
  // without its document counts as a partial recovery.
  EXPECT_EQ(r->after.status, IntegrityStatus::Unknown);
  EXPECT_EQ(r->outcome, RecoveryOutcome::PartiallyRecovered);
  ASSERT_TRUE(r->salvage);
  EXPECT_EQ(r->outputs.at(0).details, std::vector<std::string>{"note"});
}

// A copy that cannot be written whole is removed, and the failure is reported.
TEST(RepairEntry, FailedWriteLeavesNoPartialCopy) {
  test::ScratchDir dir;
  test::write_file(dir / "photo.png", kPng);
  fs::create_directories(dir / "out");
  // The engine's output is 4 MiB and the limit set below is 1 MiB, so writing fails partway, after
  // some of the copy is already on disk.
  const auto services = with_engine({FileKind::Png}, ByteVec(4 << 20, 0x5A));
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default, SIGXFSZ ends the process when a write passes the file size limit. Ignoring it
  // turns the event into a failed write that the repair can report.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Lowers the soft limit alone. The hard limit stays as it was, which is what lets an
  // unprivileged process raise the soft one again afterwards.
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = repair_file_core(dir / "photo.png", dir / "out", test::repair_call(), services);
  // The limit and the signal handler belong to the whole process, so both are restored before the
  // first assertion on the result; a failing ASSERT would otherwise leave later tests writing
  // under a 1 MiB limit.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::DestinationInvalid);
  // An empty folder rules out a leftover temporary file as well as a short copy under the final
  // name.
  EXPECT_TRUE(fs::is_empty(dir / "out")) << "the partial output is removed";
}

TEST(RepairEntry, InputsThatAreNotRead) {
  test::ScratchDir dir;
  auto r = read_repair_input(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DomainError(ErrorKind::InvalidData, "not a file"));
  r = read_repair_input((dir / "missing").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::SourceReadError);
  // The message stays the system's category; where it happened rides along.
  EXPECT_EQ(r.error().message, "entity not found");
  EXPECT_EQ(r.error().context, (std::vector<ErrorContext>{{"stat", (dir / "missing").string()}}));
  // A sparse file one byte over the limit is refused before any reading.
  const fs::path big = dir / "big.bin";
  test::write_file(big, {});
  // Growing the empty file sets its length without writing data, so the test needs no half
  // gigabyte of disk on file systems that support holes.
  fs::resize_file(big, kMaxRepairInputBytes + 1);
  r = read_repair_input(big);
  ASSERT_FALSE(r);
  // The number is the limit, 512 * 1024 * 1024, and not the size of the refused file, which is one
  // byte more.
  EXPECT_EQ(r.error(), DomainError(ErrorKind::LimitExceeded, "file larger than 536870912 bytes"));
}

// A type without an engine still gets a successful answer from inspection, marked as not
// repairable, whereas repairing it is an error.
TEST(RepairEntry, InspectAnswersForEveryKind) {
  test::ScratchDir dir;
  test::write_file(dir / "x.gif", kGif);
  auto r = inspect_file_core(dir / "x.gif", CancelFlag());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->engine_id, "validate-only");
  EXPECT_EQ(r->summary, "repair_not_supported_for_type");
  EXPECT_FALSE(r->repairable);
  EXPECT_EQ(r->detected_type, FileKind::Gif);
  for (const auto& issue : r->issues) {
    EXPECT_EQ(issue.code, issue.message);
    EXPECT_EQ(issue.severity, IssueSeverity::Info);
  }

  ByteVec damaged = zip_archive();
  // Removes the 22 bytes of a ZIP end record without a comment. Unlike the cut in the first test,
  // the central directory stays, and the missing record is the first issue reported.
  damaged.resize(damaged.size() - 22);
  test::write_file(dir / "d.zip", damaged);
  r = inspect_file_core(dir / "d.zip", CancelFlag());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->engine_id, "repair.zip");
  EXPECT_TRUE(r->repairable);
  EXPECT_EQ(r->issues.at(0).code, "zip.eocd_missing");
}

TEST(RepairEntry, IdentifyComparesContentWithTheExtension) {
  test::ScratchDir dir;
  test::write_file(dir / "report.pdf", zip_archive());
  auto r = identify_file_core(dir / "report.pdf");
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->matches.empty());
  EXPECT_EQ(r->matches[0].file_type, FileKind::Zip);
  EXPECT_EQ(r->extension_kind, FileKind::Pdf);
  EXPECT_EQ(r->warnings, std::vector<std::string>{"extension_mismatch"});

  // The same content under a name without an extension: the name claims no type, so there is
  // nothing to contradict and no warning.
  test::write_file(dir / "noext", zip_archive());
  EXPECT_TRUE(identify_file_core(dir / "noext")->warnings.empty());

  test::write_file(dir / "noise.dat", test::noise_bytes(3000, 7));
  r = identify_file_core(dir / "noise.dat");
  EXPECT_EQ(r->warnings, std::vector<std::string>{"type_not_identified"});
  EXPECT_EQ(r->file_size, 3000u);
}

// Identification reads only what detection looks at, so a file above the whole-read limit is
// identified, not refused (a sparse file: its tail is a hole).
TEST(RepairEntry, IdentifiesAFileAboveTheWholeReadLimit) {
  test::ScratchDir dir;
  const fs::path big = dir / "big.pdf";
  test::write_file(big, zip_archive());
  // The limit plus 1 MiB, 537,919,488 bytes. The added zeros follow the archive, so its end record
  // is no longer at the end of the file.
  fs::resize_file(big, kMaxRepairInputBytes + (1u << 20));
  // Confirms that the whole-read path refuses this file; without it, the success below would not
  // show that identification goes another way.
  ASSERT_FALSE(read_repair_input(big));
  auto r = identify_file_core(big);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->file_size, kMaxRepairInputBytes + (1u << 20));
  ASSERT_FALSE(r->matches.empty());
  EXPECT_EQ(r->matches[0].file_type, FileKind::Zip);
  EXPECT_EQ(r->warnings, std::vector<std::string>{"extension_mismatch"});
}

// A classifier whose every session names the same label with the same score.
class OneAnswerClassifier final : public engine::classifier::Classifier {
 public:
  explicit OneAnswerClassifier(engine::classifier::ContentType answer) : answer_(std::move(answer)) {}
  bool available() override { return true; }
  Result<std::unique_ptr<engine::classifier::ClassifierSession>> create_session(
      std::span<const uint8_t>, const engine::classifier::ClassifierSettings&) override {
    // The session keeps its own copy of the answer, so it does not refer back to the classifier
    // that made it, and it ignores the bytes it is asked about.
    struct Session final : engine::classifier::ClassifierSession {
      engine::classifier::ContentType answer;
      Result<engine::classifier::ContentType> identify(std::span<const uint8_t>) override { return answer; }
    };
    auto session = std::make_unique<Session>();
    session->answer = answer_;
    return session;
  }

 private:
  engine::classifier::ContentType answer_;
};

TEST(RepairEntry, TheApplicationsClassifierReachesIdentifyAndInspect) {
  const ByteVec model_bytes = {1, 2, 3};
  // The model bytes are arbitrary, because this classifier ignores them and the settings; they
  // only have to be passed along.
  engine::classifier::ContentModel app_model(std::make_shared<OneAnswerClassifier>(
                                                 engine::classifier::ContentType{"jpeg", 0.97f, false}),
                                             model_bytes);
  ClassifierContentPort model(app_model);
  const RepairServices services = repair_services_with(model);
  // Adding a model leaves the set of engines as large as before, and the default services stay
  // without a model. The identification with default services further down relies on that to have
  // no prediction.
  EXPECT_EQ(services.engines.size(), default_repair_services().engines.size());
  EXPECT_EQ(default_repair_services().content_model, nullptr);

  test::ScratchDir dir;
  // Noise has no structure to recognise, so the jpeg prediction can come from the classifier
  // alone, and it disagrees with the .pdf name.
  test::write_file(dir / "holiday.pdf", test::noise_bytes(3000, 11));
  auto id = identify_file_core(dir / "holiday.pdf", services);
  ASSERT_TRUE(id);
  ASSERT_TRUE(id->prediction);
  EXPECT_EQ(id->prediction->label, "jpeg");
  EXPECT_EQ(id->prediction->kind, FileKind::Jpeg);
  EXPECT_FALSE(identify_file_core(dir / "holiday.pdf")->prediction);  // no model in the default services

  // Confident content of another kind than the name claims is a warning in the inspection.
  auto inspected = inspect_file_core(dir / "holiday.pdf", CancelFlag(), services);
  ASSERT_TRUE(inspected);
  const auto& issues = inspected->issues;
  const auto ai = std::find_if(issues.begin(), issues.end(),
                               [](const auto& i) { return i.code.starts_with("ai_content_mismatch:"); });
  ASSERT_NE(ai, issues.end());
  EXPECT_EQ(ai->code, "ai_content_mismatch:jpeg");
  EXPECT_EQ(ai->severity, IssueSeverity::Warning);

  // A PNG whose own structure says PNG: the guess is a note, never a warning.
  test::write_file(dir / "ref.png", kPng);
  auto png = inspect_file_core(dir / "ref.png", CancelFlag(), services);
  ASSERT_TRUE(png);
  const auto note = std::find_if(png->issues.begin(), png->issues.end(),
                                 [](const auto& i) { return i.code.starts_with("ai_"); });
  ASSERT_NE(note, png->issues.end());
  // The code joins the predicted label and its score with two decimals: "jpeg" at 0.97 gives
  // "ai_type:jpeg:0.97".
  EXPECT_EQ(note->code, "ai_type:jpeg:0.97");
  EXPECT_EQ(note->severity, IssueSeverity::Info);
}

TEST(RepairEntry, ReferenceKindsAreChecked) {
  test::ScratchDir dir;
  // The explicit length keeps the zero bytes; built from the bare literal, the string would end at
  // the first one. The 16 bytes are "RIFF", a four-byte size, "WAVE" and "fmt ".
  const ByteVec wav = test::bytes_of(std::string("RIFF\x24\0\0\0WAVEfmt ", 16));
  test::write_file(dir / "photo.jpg", kJpeg);
  test::write_file(dir / "ref.wav", wav);
  test::write_file(dir / "ref.png", kPng);
  test::write_file(dir / "ref.jpg", kJpeg);
  test::write_file(dir / "bad.png", kPng);
  struct Case {
    const char* damaged;
    const char* reference;
    DomainError error;
  };
  // A pair is refused either because one side is of an unsupported type, and the message names
  // which side, or because both types are supported but differ. The destination passed below does
  // not exist, so these errors also show that the types are checked before it.
  const Case cases[] = {
      {"photo.jpg", "ref.png",
       {ErrorKind::NotSupported, "reference_type_unsupported: reference repair supports JPEG, MP4/MOV and WAV (reference is png)"}},
      {"photo.jpg", "ref.wav",
       {ErrorKind::InvalidData, "reference_type_mismatch: the damaged file is jpg but the reference is wav"}},
      {"bad.png", "ref.jpg",
       {ErrorKind::NotSupported, "reference_type_unsupported: reference repair supports JPEG, MP4/MOV and WAV (damaged file is png)"}},
  };
  for (const auto& c : cases) {
    auto r = reference_repair(dir / c.damaged, dir / c.reference, "/nonexistent", test::repair_call());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }

  // A MOV rebuilt from an MP4 reference keeps its own extension; a degradation note makes
  // a validated rebuild only partly recovered.
  const ByteVec mov = test::bytes_of(std::string("\0\0\0\x14" "ftypqt  \0\0\0\0qt  ", 20));
  const ByteVec mp4 = test::bytes_of(std::string("\0\0\0\x14" "ftypisom\0\0\0\0isom", 20));
  test::write_file(dir / "clip.mov", mov);
  test::write_file(dir / "ref.mp4", mp4);
  RepairServices services;
  // Returns the MOV bytes as the rebuilt file together with a note of lost audio. It captures mov
  // by reference, so the services must not be used after this scope.
  services.mp4_reference = [&](Bytes, Bytes, const CancelFlag&) -> Result<RepairOutput> {
    return RepairOutput{mov, {"mp4.audio_dropped:no_audio_track"}};
  };
  fs::create_directories(dir / "out");
  auto r = reference_repair(dir / "clip.mov", dir / "ref.mp4", dir / "out", test::repair_call(), services);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->engine_id, "mp4-reference-rebuild");
  EXPECT_EQ(fs::path(*r->output_path).filename(), "clip.repaired.mov");
  EXPECT_EQ(r->outputs.at(0).file_type, FileKind::Mov);
  EXPECT_TRUE(has_degradation_note(r->actions));
  // An empty extension matches nothing, while "MOV" is accepted for an MP4 kind and returned with
  // its capitals, which is how clip.mov can keep its extension.
  EXPECT_EQ(matching_extension(std::string(""), FileKind::Mp4), std::nullopt);
  EXPECT_EQ(matching_extension(std::string("MOV"), FileKind::Mp4), std::string("MOV"));
}

// Sound coded with AAC or WMA and a video of a kind no repair engine takes are sound only once
// every frame decodes: the inspection decodes them as it decodes the kinds it repairs, and
// without a decoder they are unproven. A kind whose structure check covers its data keeps it.
TEST(RepairEntry, MediaWithoutAnEngineIsProvenOnlyByADecode) {
  const auto samples = ::vl::test::fixture_folder("make_validate_samples.sh", "validate");
  if (!samples) GTEST_SKIP() << "validation fixture tools missing";
  using S = IntegrityStatus;
  // An empty decoded value means that no decoder could give an answer, which differs from a report
  // that lists decode errors.
  struct Case {
    const char* name;
    std::optional<ValidationReport> decoded;
    S status;
  };
  const std::string every = "media.frames_decoded:audio 50 frame(s)";
  const Case cases[] = {
      {"every frame", ValidationReport{"ffmpeg-decode", {every}, S::Validated}, S::Validated},
      {"frames damaged",
       ValidationReport{"ffmpeg-decode", {every, "media.decode_errors:2: [aac] bad data"}, S::PartiallyValid},
       S::PartiallyValid},
      {"no decoder", std::nullopt, S::Unknown},
  };
  for (const char* file : {"sample.aac", "sample.wma", "sample.wmv", "sample.ts"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(file) + ", " + c.name);
      // Fresh services for each pairing of file and case, so the counter starts at zero and the
      // callback's references to it and to the case stay valid for the one inspection that uses
      // them.
      RepairServices services = default_repair_services();
      int decodes = 0;
      services.media_decode = [&](const std::string&, FileKind, const CancelFlag&) {
        ++decodes;
        return c.decoded;
      };
      const auto inspected = inspect_file_core((*samples / file).string(), CancelFlag(), services);
      ASSERT_TRUE(inspected) << inspected.error().message;
      // Exactly one decode is asked for in each case, also when it gives no answer: there is no
      // second try.
      EXPECT_EQ(decodes, 1);
      EXPECT_EQ(inspected->status, c.status);
      // The structure_only note is expected even where the decode raised the status to Validated:
      // it describes what the structure check covered, not the final verdict.
      const bool structure_only = std::any_of(inspected->issues.begin(), inspected->issues.end(),
                                              [](const InspectIssue& i) { return i.code == "structure_only"; });
      EXPECT_TRUE(structure_only);
    }
  }
  // An Ogg file's page CRCs cover every byte: no decode is asked for.
  RepairServices services = default_repair_services();
  int decodes = 0;
  // Counts calls and would answer as if no decoder were present. Validated together with a count
  // of zero shows that the verdict rests on the structure check alone.
  services.media_decode = [&](const std::string&, FileKind, const CancelFlag&) -> std::optional<ValidationReport> {
    ++decodes;
    return std::nullopt;
  };
  const auto ogg = inspect_file_core((*samples / "sample.ogg").string(), CancelFlag(), services);
  ASSERT_TRUE(ogg);
  EXPECT_EQ(ogg->status, S::Validated);
  EXPECT_EQ(decodes, 0);
}

}  // namespace
}  // namespace vl::repair
