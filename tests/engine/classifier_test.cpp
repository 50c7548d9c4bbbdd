/*
 * Tests how a file's content is turned into a label, a file kind and a verdict on the kind it
 * claims to be. Pure functions are checked with tables: label to kind, prediction to verdict,
 * bytes to rule or features. ContentModel is then driven through a scripted classifier whose
 * shared state counts gate probes and session creations, so that its order of gate, session and
 * identification, and its lasting failure state, can be seen. The last tests use the real ONNX
 * Runtime and skip where the library or the generated documents are missing. State given to a fake
 * must outlive the model that uses it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <thread>

#include "engine/classifier/content_model.h"
#include "engine/classifier/features.h"
#include "engine/classifier/onnx_classifier.h"
#include "platform/onnx_runtime.h"
#include "support/fixtures.h"
#include "support/scratch.h"

namespace vl::engine::classifier {
namespace {

namespace fs = std::filesystem;

// A scriptable classifier component: counts gate probes and creations, records what each
// identification received.
struct FakeState {
  bool available = true;
  bool create_fails = false;
  bool create_throws = false;
  bool identify_throws = false;
  bool identify_fails = false;
  // By default the answer is above the 0.9 confidence threshold and is not marked as decided by a
  // rule.
  ContentType answer{"zip", 0.95f, false};
  int probes = 0;
  int creations = 0;
  // One entry per identification, as the session got it, which makes the 64 KiB cut visible to the
  // tests.
  std::vector<std::vector<uint8_t>> inputs;
};

// Reads its orders from the shared state at each call, so a test can change the answer or switch
// on a failure after the session was made.
class FakeSession final : public ClassifierSession {
 public:
  explicit FakeSession(FakeState& s) : s_(s) {}
  Result<ContentType> identify(std::span<const uint8_t> bytes) override {
    // Copied, because the span is just a view of the caller's bytes. It is recorded before the
    // failure switches, so failing calls leave an entry too.
    s_.inputs.emplace_back(bytes.begin(), bytes.end());
    if (s_.identify_throws) throw std::runtime_error("boom");
    if (s_.identify_fails) return std::unexpected(DomainError(ErrorKind::Internal, "no"));
    return s_.answer;
  }

 private:
  FakeState& s_;
};

// Holds the state by reference. The tests declare the state before the model, so it is destroyed
// after the model and its session.
class FakeClassifier final : public Classifier {
 public:
  explicit FakeClassifier(FakeState& s) : s_(s) {}
  bool available() override {
    ++s_.probes;
    return s_.available;
  }
  Result<std::unique_ptr<ClassifierSession>> create_session(std::span<const uint8_t>,
                                                            const ClassifierSettings& settings) override {
    // Counts attempts, including those that fail below; a count of 1 after a failure therefore
    // proves that there was no second try.
    ++s_.creations;
    // ContentModel is expected to leave the session settings unset; a value in one of these four
    // fails the test that made the session.
    EXPECT_FALSE(settings.inter_op_threads || settings.intra_op_threads || settings.execution_mode ||
                 settings.optimization_level);
    if (s_.create_throws) throw std::runtime_error("boom");
    if (s_.create_fails) return std::unexpected(DomainError(ErrorKind::Internal, "no"));
    return std::unique_ptr<ClassifierSession>(std::make_unique<FakeSession>(s_));
  }

 private:
  FakeState& s_;
};

// The fake ignores the model's bytes, so three arbitrary ones will do.
const std::vector<uint8_t> kModelBytes = {1, 2, 3};

// Neighbouring bytes differ by 7, and the term i / 256 shifts the pattern from block to block:
// byte 0 is 0, byte 256 is 1792 + 1, which is 1 in eight bits. Bytes taken from a slightly wrong
// place therefore show up in a comparison.
std::vector<uint8_t> counting_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 256);
  return v;
}

TEST(ContentLabels, TableIsExactAndCaseSensitive) {
  // Several labels may share a kind, as bzip and bzip2 do, and webm counts as Mkv. Anything
  // without an exact match is Unknown: "jpeg " fails by its trailing blank and "JPEG" by its case.
  const std::vector<std::pair<std::string, FileKind>> cases = {
      {"jpeg", FileKind::Jpeg},  {"heif", FileKind::Heic},   {"heic", FileKind::Heic},     {"odp", FileKind::Odf},
      {"7z", FileKind::SevenZip}, {"sevenzip", FileKind::SevenZip}, {"quicktime", FileKind::Mov},
      {"webm", FileKind::Mkv},   {"markdown", FileKind::Txt}, {"toml", FileKind::Txt},     {"pebin", FileKind::Exe},
      {"outlook", FileKind::Msg}, {"postscript", FileKind::Ps}, {"asf", FileKind::Wmv},    {"mpegts", FileKind::Mts},
      {"3gp", FileKind::ThreeGp}, {"midi", FileKind::Mid},   {"bzip", FileKind::Bz2},      {"bzip2", FileKind::Bz2},
      {"vmdk", FileKind::Vmdk},   {"doc", FileKind::Doc},    {"xls", FileKind::Xls},       {"ppt", FileKind::Ppt},
      // none of the labels, never predicted, other spellings, capitals, the empty label
      {"other", FileKind::Unknown}, {"unknown", FileKind::Unknown}, {"mpg", FileKind::Unknown},
      {"eps", FileKind::Unknown}, {"jpg", FileKind::Unknown}, {"JPEG", FileKind::Unknown}, {"Zip", FileKind::Unknown},
      {"", FileKind::Unknown},   {"jpeg ", FileKind::Unknown}, {"python", FileKind::Unknown},
  };
  for (const auto& [label, kind] : cases) EXPECT_EQ(kind_from_model_label(label), kind) << label;
}

// Being text is separate from having a kind: "python" is a text label here although the table
// above gives it no kind. The verdicts need both answers.
TEST(ContentLabels, TextRule) {
  for (const char* label : {"txt", "json", "csv", "xml", "ini", "css", "c", "cpp", "sql", "rust", "java", "shell",
                            "batch", "python", "javascript", "powershell", "typescript", "script", "vbscript"}) {
    EXPECT_TRUE(is_text_model_label(label)) << label;
  }
  // "scrip" shows that the beginning of a known label is not enough, and "Python" that case
  // counts.
  for (const char* label : {"cs", "js", "py", "zip", "pdf", "doc", "other", "Python", "CSS", "", "scrip", "rtf"}) {
    EXPECT_FALSE(is_text_model_label(label)) << label;
  }
}

// The kind is derived from the label, as a real prediction has it, so the two cannot disagree in a
// test.
ContentPrediction prediction(const std::string& label, float score) {
  return ContentPrediction{label, std::string(kModelText), score, kind_from_model_label(label)};
}

TEST(ContentVerdicts, Table) {
  struct Case {
    FileKind claimed;
    std::string label;
    float score;
    // Empty when the claimed kind is to be left as it is.
    std::optional<FileKind> adopt;
    // The full reason text, or empty when the guess raises no objection.
    std::optional<std::string> mismatch;
  };
  // A confident guess is judged by the claim. With Unknown claimed, zip is adopted, but python has
  // no kind to adopt. With Jpeg claimed, python is text where a picture should be and gives the
  // overwrite reason, while zip gives the plain one. With Txt claimed, python is text as well and
  // no contradiction. A NaN score compares false with any threshold and so is not confident.
  const std::vector<Case> cases = {
      {FileKind::Unknown, "zip", 0.95f, FileKind::Zip, std::nullopt},
      {FileKind::Unknown, "python", 0.99f, std::nullopt, std::nullopt},
      {FileKind::Jpeg, "python", 0.95f, std::nullopt, "ai_content_mismatch_overwrite_likely:python"},
      {FileKind::Jpeg, "json", 0.95f, std::nullopt, "ai_content_mismatch_overwrite_likely:json"},
      {FileKind::Jpeg, "zip", 0.95f, std::nullopt, "ai_content_mismatch:zip"},
      {FileKind::Jpeg, "other", 0.95f, std::nullopt, std::nullopt},  // none of the labels lowers nothing
      {FileKind::Unknown, "other", 0.99f, std::nullopt, std::nullopt},
      {FileKind::Jpeg, "doc", 0.95f, std::nullopt, "ai_content_mismatch:doc"},
      {FileKind::Txt, "python", 0.95f, std::nullopt, std::nullopt},
      {FileKind::Txt, "pdf", 0.95f, std::nullopt, "ai_content_mismatch:pdf"},
      {FileKind::Jpeg, "jpeg", 1.0f, std::nullopt, std::nullopt},
      {FileKind::Unknown, "zip", 0.9f, FileKind::Zip, std::nullopt},  // the threshold itself is confident
      {FileKind::Unknown, "zip", 0.8999f, std::nullopt, std::nullopt},
      {FileKind::Jpeg, "zip", 0.8999f, std::nullopt, std::nullopt},
      {FileKind::Jpeg, "zip", std::nanf(""), std::nullopt, std::nullopt},
      {FileKind::Zip, "docx", 0.97f, std::nullopt, "ai_content_mismatch:docx"},
  };
  for (const Case& c : cases) {
    const ContentVerdict v = content_mismatch_verdict(c.claimed, prediction(c.label, c.score));
    EXPECT_EQ(v.adopt_kind, c.adopt) << c.label << " " << c.score;
    EXPECT_EQ(v.mismatch, c.mismatch) << c.label << " " << c.score;
  }
}

// The text is made at any score, also below the threshold that mismatches need: zip at 0.5 against
// a claimed PDF still gives ai_type:zip:0.50.
TEST(ContentVerdicts, AiTypeHasTwoDecimals) {
  EXPECT_EQ(content_mismatch_verdict(FileKind::Pdf, prediction("pdf", 0.974f)).ai_type, "ai_type:pdf:0.97");
  EXPECT_EQ(content_mismatch_verdict(FileKind::Pdf, prediction("pdf", 1.0f)).ai_type, "ai_type:pdf:1.00");
  EXPECT_EQ(content_mismatch_verdict(FileKind::Pdf, prediction("pdf", 0.0f)).ai_type, "ai_type:pdf:0.00");
  EXPECT_EQ(content_mismatch_verdict(FileKind::Pdf, prediction("zip", 0.5f)).ai_type, "ai_type:zip:0.50");
  // None of the kinds the model knows is no reason for confidence either way.
  EXPECT_EQ(content_mismatch_verdict(FileKind::Unknown, prediction("other", 0.99f)).ai_type, "");
}

// A file that cannot be opened gives an empty vector, so callers that need content have to check
// for it.
std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const fs::path kFixtures = fs::path(VL_SOURCE_DIR) / "tests/fixtures/classifier";

// Documents written by LibreOffice and pictures by ImageMagick, made once per run.
test::ToolResult<fs::path> office_documents() {
  auto dir = test::fixture_folder("make_classifier_documents.sh", "classifier_documents");
  // The subfolder is added on success alone; on failure the error goes to the caller, which skips
  // its test.
  if (dir) *dir /= "docs";
  return dir;
}

// A structural match outranks the model: a file whose own structure names its kind is never
// lowered or re-typed by a guess, and a guess of another kind is no reason for confidence.
TEST(ContentVerdicts, StructuralMatchOutranksTheGuess) {
  const auto docs = office_documents();
  if (!docs) GTEST_SKIP() << "needs LibreOffice (soffice) and ImageMagick";
  const auto jpeg = read_file(*docs / "rose.jpg");
  const auto doc = read_file(*docs / "letter.doc");
  const auto docx = read_file(*docs / "letter.docx");
  const auto xls = read_file(*docs / "table.xls");
  const auto tiff = read_file(*docs / "rose16.tif");
  const auto png = read_file(kFixtures / "png.g0012");
  const auto text = read_file(kFixtures / "html.g0008");
  // A missing file reads as empty and would have no structure to recognise, so the cases below
  // would test something else.
  ASSERT_TRUE(!jpeg.empty() && !doc.empty() && !docx.empty() && !xls.empty() && !tiff.empty() && !png.empty() &&
              !text.empty());
  // Enough for the header of the compound file format that Word 97 uses, but not for the streams
  // that hold the document. The claimed kind must win over the guess even so.
  const std::vector<uint8_t> doc_head(doc.begin(), doc.begin() + 512);  // streams out of reach
  struct Case {
    const char* what;
    FileKind claimed;
    // A view into the vectors above, which have to stay alive and unchanged while the cases are
    // used.
    std::span<const uint8_t> bytes;
    std::string label;
    float score;
    std::string ai_type;  // empty: not shown
    std::optional<std::string> mismatch;
  };
  // Two things decide a row: whether the bytes have the claimed structure, and whether the guess
  // fits it. A JPEG guessed as zip at 0.97 shows neither type nor mismatch, as its structure has
  // settled the matter. A DOCX guessed as zip is shown, because a DOCX is a ZIP container. Word 97
  // bytes claimed as Xls lack the claimed structure, so the guess is reported in full.
  const std::vector<Case> cases = {
      {"intact JPEG, weak guess", FileKind::Jpeg, jpeg, "aiff", 0.22f, "", std::nullopt},
      {"intact JPEG, confident guess", FileKind::Jpeg, jpeg, "zip", 0.97f, "", std::nullopt},
      {"intact JPEG, text guess", FileKind::Jpeg, jpeg, "python", 0.97f, "", std::nullopt},
      {"intact JPEG, none of the labels", FileKind::Jpeg, jpeg, "other", 0.97f, "", std::nullopt},
      {"intact JPEG, right guess", FileKind::Jpeg, jpeg, "jpeg", 0.95f, "ai_type:jpeg:0.95", std::nullopt},
      {"Word 97", FileKind::Doc, doc, "ico", 0.90f, "", std::nullopt},
      {"Word 97 head", FileKind::Doc, doc_head, "ico", 0.90f, "", std::nullopt},
      {"Excel 97", FileKind::Xls, xls, "xls", 0.93f, "ai_type:xls:0.93", std::nullopt},
      {"DOCX", FileKind::Docx, docx, "iso", 0.91f, "", std::nullopt},
      {"DOCX seen as its ZIP", FileKind::Docx, docx, "zip", 0.95f, "ai_type:zip:0.95", std::nullopt},
      {"16-bit TIFF", FileKind::Tiff, tiff, "vhd", 0.97f, "", std::nullopt},
      // the structure names another kind, or none: the guess counts as before
      {"Word 97 named .xls", FileKind::Xls, doc, "ico", 0.90f, "ai_type:ico:0.90", "ai_content_mismatch:ico"},
      {"DOCX named .xlsx", FileKind::Xlsx, docx, "docx", 0.95f, "ai_type:docx:0.95", "ai_content_mismatch:docx"},
      {"PNG named .jpg", FileKind::Jpeg, png, "png", 0.95f, "ai_type:png:0.95", "ai_content_mismatch:png"},
      {"text", FileKind::Txt, text, "pdf", 0.95f, "ai_type:pdf:0.95", "ai_content_mismatch:pdf"},
  };
  for (const Case& c : cases) {
    const ContentVerdict v = content_verdict(c.claimed, c.bytes, prediction(c.label, c.score));
    EXPECT_EQ(v.ai_type, c.ai_type) << c.what;
    EXPECT_EQ(v.mismatch, c.mismatch) << c.what;
    // A new kind is adopted for Unknown claims, and no row here claims that.
    EXPECT_FALSE(v.adopt_kind) << c.what;
  }
  // An unknown kind has no structure to match: a confident guess is adopted as before.
  EXPECT_EQ(content_verdict(FileKind::Unknown, jpeg, prediction("jpeg", 0.95f)).adopt_kind, FileKind::Jpeg);
}

// An empty buffer is turned away before the gate is asked, so it can neither start the model nor
// mark it as failed.
TEST(ContentModelCalls, EmptyBufferProbesNothing) {
  FakeState s;
  ContentModel model(std::make_shared<FakeClassifier>(s), kModelBytes);
  EXPECT_FALSE(identify_content(model, {}).has_value());
  EXPECT_EQ(s.probes, 0);
  EXPECT_EQ(s.creations, 0);
  EXPECT_FALSE(model.ready());
}

TEST(ContentModelCalls, InputRuleAt64KiB) {
  FakeState s;
  ContentModel model(std::make_shared<FakeClassifier>(s), kModelBytes);
  // 65,536 bytes are the most that is passed on whole. One byte more, and the first and last
  // 32,768 are joined, which drops just the byte at index 32,768.
  const auto exact = counting_bytes(65'536);
  const auto over = counting_bytes(65'537);
  ASSERT_TRUE(identify_content(model, exact));
  ASSERT_TRUE(identify_content(model, over));
  ASSERT_EQ(s.inputs.size(), 2u);
  EXPECT_EQ(s.inputs[0], exact);
  std::vector<uint8_t> expected(over.begin(), over.begin() + 32'768);
  expected.insert(expected.end(), over.end() - 32'768, over.end());
  EXPECT_EQ(s.inputs[1], expected);
  EXPECT_EQ(s.creations, 1);  // one session, reused
}

TEST(ContentModelCalls, PredictionFields) {
  FakeState s;
  ContentModel model(std::make_shared<FakeClassifier>(s), kModelBytes);
  const auto p = identify_content(model, counting_bytes(100));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->label, "zip");
  EXPECT_EQ(p->model, "filetype-model-1.1 (onnx, on-device)");
  // The session's own score is passed on unchanged, as no rule decided.
  EXPECT_FLOAT_EQ(p->score, 0.95f);
  EXPECT_EQ(p->kind, FileKind::Zip);

  // The session made by the first call is still in use and sees the new answer through the shared
  // state.
  s.answer = ContentType{"txt", 0.3f, true};  // a rule decided: the score is taken as 1.0
  const auto r = identify_content(model, counting_bytes(100));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->score, 1.0f);
  EXPECT_EQ(content_mismatch_verdict(FileKind::Txt, *r).ai_type, "ai_type:txt:1.00");
}

// A missing runtime is remembered after the first question, whichever call asked it. Later calls
// answer from that and do not look for the library again.
TEST(ContentModelCalls, MissingGateFailsOnceAndNeverProbesAgain) {
  // Names the call that meets the missing gate first; each round starts with a fresh state and
  // model.
  enum class First { Prepare, Identify, Gate };
  for (First first : {First::Prepare, First::Identify, First::Gate}) {
    FakeState s;
    s.available = false;
    ContentModel model(std::make_shared<FakeClassifier>(s), kModelBytes);
    if (first == First::Prepare) {
      EXPECT_FALSE(prepare_content_model(model));
    } else if (first == First::Identify) {
      EXPECT_FALSE(identify_content(model, counting_bytes(10)));
    } else {
      EXPECT_FALSE(content_model_available(model));
    }
    EXPECT_TRUE(model.failed());
    EXPECT_FALSE(content_model_available(model));
    EXPECT_FALSE(prepare_content_model(model));
    EXPECT_FALSE(identify_content(model, counting_bytes(10)));
    // One probe over four calls, with the first call included.
    EXPECT_EQ(s.probes, 1);
    // With the gate closed, making a session is not even tried.
    EXPECT_EQ(s.creations, 0);
    EXPECT_FALSE(model.ready());
  }
}

// The gate answers from the runtime's presence alone: no session is created until one is asked for.
TEST(ContentModelCalls, GateCreatesNoSession) {
  FakeState s;
  ContentModel model(std::make_shared<FakeClassifier>(s), kModelBytes);
  // Asked twice, so that a session made by a repeated question would be noticed as well.
  EXPECT_TRUE(content_model_available(model));
  EXPECT_TRUE(content_model_available(model));
  EXPECT_EQ(s.creations, 0);
  EXPECT_FALSE(model.ready());
  ASSERT_TRUE(prepare_content_model(model));
  EXPECT_EQ(s.creations, 1);
  EXPECT_TRUE(content_model_available(model));
}

TEST(ContentModelCalls, CreationErrorOrThrowSetsFailed) {
  // An error value and an exception must have the same effect, and the exception must not reach
  // the caller.
  for (bool throws : {false, true}) {
    FakeState s;
    (throws ? s.create_throws : s.create_fails) = true;
    ContentModel model(std::make_shared<FakeClassifier>(s), kModelBytes);
    EXPECT_FALSE(prepare_content_model(model));
    EXPECT_TRUE(model.failed());
    EXPECT_FALSE(identify_content(model, counting_bytes(10)));
    // The identification after the failure did not try again.
    EXPECT_EQ(s.creations, 1);
  }
}

// A failed identification loses that one answer. The model stays ready and is not marked as
// failed, unlike after a failed creation.
TEST(ContentModelCalls, IdentifyFailureKeepsSession) {
  FakeState s;
  ContentModel model(std::make_shared<FakeClassifier>(s), kModelBytes);
  ASSERT_TRUE(prepare_content_model(model));
  // A second prepare finds the session already made; the count at the end confirms it.
  EXPECT_TRUE(prepare_content_model(model));
  s.identify_throws = true;
  EXPECT_FALSE(identify_content(model, counting_bytes(10)));
  s.identify_throws = false;
  s.identify_fails = true;
  EXPECT_FALSE(identify_content(model, counting_bytes(10)));
  s.identify_fails = false;
  EXPECT_TRUE(identify_content(model, counting_bytes(10)));
  EXPECT_FALSE(model.failed());
  EXPECT_TRUE(model.ready());
  EXPECT_EQ(s.creations, 1);
}

// Many buffers in one call: each answered as alone, an empty one with nothing, the 64 KiB cut
// applied to each, one session for all.
TEST(ContentModelCalls, ManyBuffersAnswerInOrder) {
  FakeState s;
  ContentModel model(std::make_shared<FakeClassifier>(s), kModelBytes);
  // Longer than 65,536 bytes, so the cut has to be applied inside the list too.
  const auto over = counting_bytes(70'000);
  const std::vector<uint8_t> small = counting_bytes(20);
  const std::vector<std::span<const uint8_t>> inputs = {small, {}, over};
  const auto answers = identify_contents(model, inputs);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_TRUE(answers[0] && answers[0]->kind == FileKind::Zip);
  EXPECT_FALSE(answers[1]);
  EXPECT_TRUE(answers[2]);
  // Three buffers were given but the session saw two, as the empty one was left out. The answers
  // keep the caller's positions all the same: the third answer belongs to the second recorded
  // input.
  ASSERT_EQ(s.inputs.size(), 2u);
  EXPECT_EQ(s.inputs[0], small);
  EXPECT_EQ(s.inputs[1].size(), 65'536u);
  EXPECT_EQ(s.creations, 1);
  s.identify_fails = true;
  // When the session fails, none of the buffers gets an answer, and the caller sees empty results
  // rather than an error.
  const auto failed = identify_contents(model, inputs);
  EXPECT_TRUE(std::none_of(failed.begin(), failed.end(), [](const auto& a) { return a.has_value(); }));
}

// Some inputs are answered without the model: very short ones by whether they look like text, and
// long runs of a single byte value as unknown.
TEST(ContentRules, ShortAndFillInputs) {
  const std::vector<uint8_t> text = {'h', 'i', '\n'};
  const std::vector<uint8_t> binary = {0x00, 0x9f, 0x10};
  const std::vector<uint8_t> fill(4096, 0);
  const auto t = classifier_rule(text);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->label, "txt");
  // identify_content takes the score as 1.0 when this is set.
  EXPECT_TRUE(t->rule_decided);
  ASSERT_TRUE(classifier_rule(binary));
  EXPECT_EQ(classifier_rule(binary)->label, kUnknownLabel);
  ASSERT_TRUE(classifier_rule(fill));
  EXPECT_EQ(classifier_rule(fill)->label, kUnknownLabel);
  EXPECT_EQ(classifier_rule(fill)->score, 1.0f);
  // A full-size input of zeros may be the empty ends of a larger file (a disc image): the
  // model decides there, not the fill rule. Erased-flash fill (0xFF) stays fill at any size.
  EXPECT_FALSE(classifier_rule(std::vector<uint8_t>(kClassifierInputLimit, 0)));
  ASSERT_TRUE(classifier_rule(std::vector<uint8_t>(kClassifierInputLimit, 0xFF)));
  EXPECT_EQ(classifier_rule(std::vector<uint8_t>(kClassifierInputLimit, 0xFF))->label, kUnknownLabel);
  // Mixed bytes, neither very short nor a fill: no rule applies, and the empty result leaves the
  // decision to the model.
  EXPECT_FALSE(classifier_rule(counting_bytes(64)));
}

TEST(ContentFeatures, FixedSizeAndBounded) {
  // From a single byte up to the 64 KiB limit, the number of features has to be the same and no
  // value may be infinite or NaN.
  for (size_t n : {1u, 2u, 100u, 4096u, 65'536u}) {
    const auto f = content_features(counting_bytes(n));
    ASSERT_EQ(f.size(), kFeatureCount);
    for (float v : f) ASSERT_TRUE(std::isfinite(v));
  }
}

// A wrapper that counts gate probes of the real component.
class CountingClassifier final : public Classifier {
 public:
  // Unlike the fake, it passes both calls on to the classifier it wraps, so the real gate and the
  // real session creation are tested.
  explicit CountingClassifier(std::shared_ptr<Classifier> inner) : inner_(std::move(inner)) {}
  bool available() override {
    // Counted before the real answer, so a refusal counts too.
    ++probes;
    return inner_->available();
  }
  Result<std::unique_ptr<ClassifierSession>> create_session(std::span<const uint8_t> m,
                                                            const ClassifierSettings& s) override {
    return inner_->create_session(m, s);
  }
  int probes = 0;

 private:
  std::shared_ptr<Classifier> inner_;
};

TEST(OnnxClassifier, MissingRuntimeLibraryPredictsNothing) {
  // Three candidates that cannot work: a path that does not exist, a path that exists but is no
  // library, and a bare name left to the search of the system's loader.
  auto counting = std::make_shared<CountingClassifier>(
      onnx_classifier({"/nonexistent/libonnxruntime.so.1", "/dev/null", "libvl-no-such-runtime.so.1"}));
  ContentModel model(counting, embedded_content_model());
  EXPECT_FALSE(identify_content(model, counting_bytes(1000)));
  EXPECT_TRUE(model.failed());
  EXPECT_FALSE(prepare_content_model(model));
  EXPECT_FALSE(identify_content(model, counting_bytes(1000)));
  EXPECT_EQ(counting->probes, 1);
}

TEST(OnnxClassifier, LibraryWithoutTheEntryPointIsRefused) {
  // A real shared library that is not the runtime.
  const std::vector<std::string> other = {"libz.so.1"};
  // Loading fails as a whole with a null pointer when the entry point is absent; a library that
  // merely opens is not enough.
  EXPECT_EQ(platform::OnnxRuntime::load(other), nullptr);
}

// A file at the runtime's path passes the gate, which does not load it; it is found not to be
// the runtime when the session is made, and the model is then unavailable for good.
TEST(OnnxClassifier, FileAtTheRuntimePathThatIsNotTheRuntimeFailsTheSession) {
  const test::Scratch scratch;
  const std::string path = (scratch.dir / "libonnxruntime.so.1").string();
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the gate looks for it.
  std::ofstream(path, std::ios::binary) << "not a library";
  auto counting = std::make_shared<CountingClassifier>(onnx_classifier({path}));
  ContentModel model(counting, embedded_content_model());
  EXPECT_TRUE(content_model_available(model));
  EXPECT_FALSE(model.failed());
  EXPECT_FALSE(prepare_content_model(model));
  EXPECT_TRUE(model.failed());
  // The remembered failure now outweighs the file, which is still at its path; before the session
  // was tried, the same question was answered with yes.
  EXPECT_FALSE(content_model_available(model));
  EXPECT_FALSE(identify_content(model, counting_bytes(1000)));
}

// Linux lists one entry per thread of the process in this folder.
size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Whether the runtime's library is mapped into this process.
bool runtime_mapped() {
  // Each mapped file is listed with its path. A part of the name is searched for, so a version at
  // its end does not matter.
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("libonnxruntime") != std::string::npos) return true;
  }
  return false;
}

// The gate a scan asks while its engines run starts none of the runtime's threads (those come
// with the session) and, where the library is at this build's path, does not load it.
TEST(OnnxClassifier, TheGateStartsNoThreadsAndLoadsNothing) {
  ContentModel model;
  // Both values are taken before the gate is asked, to have something to compare with.
  const size_t before = thread_count();
  const bool mapped_before = runtime_mapped();
  if (!content_model_available(model)) GTEST_SKIP() << "ONNX Runtime library not installed (scripts/setup)";
  EXPECT_EQ(thread_count(), before);
  // Proves something in two conditions: an earlier test in this process has not loaded the library
  // already, and the library is present as a file, so that the gate has no need to load it.
  if (!mapped_before && platform::onnx_runtime_file_present(platform::onnx_runtime_candidates())) {
    EXPECT_FALSE(runtime_mapped());
  }
  EXPECT_FALSE(model.ready());
  ASSERT_TRUE(prepare_content_model(model));
  EXPECT_TRUE(model.ready());
  // Also shows that runtime_mapped does find the library once it is loaded, which gives the
  // negative check above its meaning.
  EXPECT_TRUE(runtime_mapped());
}

TEST(OnnxClassifier, RealFilesOfEachFamily) {
  if (!platform::system_onnx_runtime()) GTEST_SKIP() << "ONNX Runtime library not installed (scripts/setup)";
  const fs::path dir = fs::path(VL_SOURCE_DIR) / "tests/fixtures/classifier";
  ContentModel model;
  ASSERT_TRUE(prepare_content_model(model));
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    // Each fixture is named for its label: "<label>.<anything>".
    const std::string name = entry.path().filename().string();
    // "png.g0012" gives "png"; a name without a dot is used whole.
    const std::string label = name.substr(0, name.find('.'));
    // The model gets the bytes alone, so the label in the file name cannot help it.
    const auto p = identify_content(model, read_file(entry.path()));
    ASSERT_TRUE(p) << name;
    EXPECT_EQ(p->label, label) << name << " scored " << p->score;
    EXPECT_GE(p->score, 0.0f);
    EXPECT_LE(p->score, 1.0f);
    ++files;
  }
  // Without this, an almost empty fixture folder would pass with next to nothing checked.
  EXPECT_GE(files, 10);
}

// One pass of the model over many buffers (and the rules' inputs among them) gives each the
// answer it gets alone.
TEST(OnnxClassifier, OnePassAgreesWithOneByOne) {
  if (!platform::system_onnx_runtime()) GTEST_SKIP() << "ONNX Runtime library not installed (scripts/setup)";
  const fs::path dir = fs::path(VL_SOURCE_DIR) / "tests/fixtures/classifier";
  ContentModel model;
  ASSERT_TRUE(prepare_content_model(model));
  // A short text and a fill of one byte value, meant for the rules; they sit among inputs for the
  // model and must not shift its answers.
  std::vector<std::vector<uint8_t>> buffers = {std::vector<uint8_t>(5, 'a'), std::vector<uint8_t>(4096, 0xAB)};
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) buffers.push_back(read_file(entry.path()));
  }
  // The spans point into the buffers, so the list of buffers is complete before the first one is
  // taken.
  std::vector<std::span<const uint8_t>> inputs;
  // More than one pass holds, in the middle of the list an empty buffer.
  for (int round = 0; round < 30; ++round) {
    for (const auto& b : buffers) inputs.emplace_back(b);
  }
  // Everything after index 7 moves up by one. If the empty input were dropped from the answers,
  // the comparison below would be off by one from here on.
  inputs.insert(inputs.begin() + 7, std::span<const uint8_t>{});
  const auto together = identify_contents(model, inputs);
  // The inputs prepared side by side, in reverse order on threads of their own.
  const auto side_by_side = identify_contents(model, inputs, [](size_t count, const std::function<void(size_t)>& body) {
    std::vector<std::thread> threads;
    // The index is captured by value, since it changes while the threads run. The body is borrowed
    // by reference, which is sound because the threads are joined before this function returns.
    for (size_t i = count; i-- > 0;) threads.emplace_back([&body, i] { body(i); });
    for (auto& t : threads) t.join();
  });
  ASSERT_EQ(together.size(), inputs.size());
  ASSERT_EQ(side_by_side.size(), inputs.size());
  // Ten fixtures and the two buffers above give 12 times 30 inputs, and the empty one makes 361.
  EXPECT_GT(inputs.size(), 256u);
  for (size_t i = 0; i < inputs.size(); ++i) {
    const auto alone = identify_content(model, inputs[i]);
    ASSERT_EQ(alone.has_value(), together[i].has_value()) << i;
    ASSERT_EQ(alone.has_value(), side_by_side[i].has_value()) << i;
    if (!alone) continue;
    EXPECT_EQ(alone->label, together[i]->label) << i;
    // The label must match, but the score may differ slightly, as floating-point results can
    // depend on how many inputs are computed together.
    EXPECT_NEAR(alone->score, together[i]->score, 1e-4) << i;
    EXPECT_EQ(together[i]->label, side_by_side[i]->label) << i;
    // Exact this time: both lists hold the same inputs in the same order, and the order in which
    // they were prepared must not matter.
    EXPECT_EQ(together[i]->score, side_by_side[i]->score) << i;
  }
}

// Office documents and a 16-bit TIFF made at test time by LibreOffice and ImageMagick: the
// model names each rightly, or at least never names another label with a high score.
TEST(OnnxClassifier, OfficeDocumentsAreNotTakenForOtherKinds) {
  if (!platform::system_onnx_runtime()) GTEST_SKIP() << "ONNX Runtime library not installed (scripts/setup)";
  const auto docs = office_documents();
  if (!docs) GTEST_SKIP() << "needs LibreOffice (soffice) and ImageMagick";
  ContentModel model;
  ASSERT_TRUE(prepare_content_model(model));
  struct Case {
    const char* name;
    const char* label;
    // Set for the two Word files, which have to get their own label.
    bool must_be_right;  // else only: never another label with a high score
  };
  const std::vector<Case> cases = {{"letter.doc", "doc", true},    {"letter.docx", "docx", true},
                                   {"table.xls", "xls", false},    {"table.xlsx", "xlsx", false},
                                   {"rose16.tif", "tiff", false},  {"rose.jpg", "jpeg", false}};
  for (const Case& c : cases) {
    // Just the content is passed, so the extension cannot give the kind away.
    const auto p = identify_content(model, read_file(*docs / c.name));
    ASSERT_TRUE(p) << c.name;
    if (c.must_be_right) {
      EXPECT_EQ(p->label, c.label) << c.name << " scored " << p->score;
    } else if (p->label != c.label) {
      // Below the 0.9 from which a verdict treats a guess as confident, with some room to spare,
      // so a wrong label here would not lower a good file.
      EXPECT_LT(p->score, 0.8f) << c.name << " taken for " << p->label;
    }
  }
}

}  // namespace
}  // namespace vl::engine::classifier
