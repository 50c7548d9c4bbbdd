// The PDF validator over files made by ghostscript and qpdf, the same files damaged, and
// hostile inputs; `qpdf --check` is the oracle on valid against not valid.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "formats/pdf/qpdf_load.h"
#include "formats/pdf/validate.h"
#include "formats/validate.h"
#include "formats/walk_window.h"
#include "platform/executor.h"
#include "repair/pdf_support.h"
#include "support/fixtures.h"
#include "support/zlib_streams.h"

namespace vl::formats::pdf {
namespace {

using test::build_pdf;
using test::ByteVec;
using test::bytes_of;
namespace fs = test::fs;

::vl::test::ToolResult<fs::path> samples() { return ::vl::test::fixture_folder("make_pdf_samples.sh", "pdf"); }

#define VL_REQUIRE_PDF_SAMPLES(dir)                                  \
  const auto dir##_opt = samples();                                  \
  if (!dir##_opt) GTEST_SKIP() << "PDF fixture tools missing (gs, qpdf)"; \
  const fs::path dir = *dir##_opt

ValidationReport check(const ByteVec& bytes) { return validate_pdf(bytes, CancelFlag()); }
ValidationReport check(const std::string& text) { return validate_pdf(as_bytes(text), CancelFlag()); }

bool has(const ValidationReport& r, std::string_view prefix) {
  return std::any_of(r.issues.begin(), r.issues.end(), [&](const std::string& i) { return i.starts_with(prefix); });
}

std::string issues_of(const ValidationReport& r) {
  std::string out;
  for (const auto& i : r.issues) out += "[" + i + "] ";
  return out;
}

// qpdf --check: 0 when the file is sound, 2 on errors, 3 on warnings (such as a rebuilt table).
bool qpdf_accepts(const fs::path& file) { return test::run_quiet("qpdf --check " + test::quoted(file)); }

std::string file_text(const fs::path& p) {
  const ByteVec b = test::read_file(p);
  return std::string(b.begin(), b.end());
}

TEST(PdfValidate, FilesFromRealToolsAreValidated) {
  VL_REQUIRE_PDF_SAMPLES(dir);
  struct Case {
    std::string file;
    std::vector<std::string> must_have;
  };
  const std::vector<Case> cases = {
      {"gs.pdf", {"xref table with ", "objloader_objects:"}},
      {"qdf.pdf", {"xref table with ", "objloader_objects:"}},
      {"linear.pdf", {"xref table with ", "objloader_objects:"}},
      {"objstm.pdf", {"objstm_objects:", "xref stream with ", "xref_stream_compressed_entries:", "objloader_objects:"}},
      {"encrypted.pdf", {"objloader_skipped:encrypted"}},
  };
  for (const auto& c : cases) {
    const ByteVec bytes = test::read_file(dir / c.file);
    const ValidationReport r = check(bytes);
    EXPECT_EQ(r.status, IntegrityStatus::Validated) << c.file << ": " << issues_of(r);
    EXPECT_EQ(r.method, "pdf-xref");
    for (const auto& want : c.must_have) EXPECT_TRUE(has(r, want)) << c.file << " lacks " << want << ": " << issues_of(r);
    EXPECT_FALSE(has(r, "pdf.")) << c.file << ": " << issues_of(r);
    EXPECT_TRUE(qpdf_accepts(dir / c.file)) << c.file;
    // The dispatcher hands every PDF to this validator.
    EXPECT_EQ(validate_structure(bytes, FileKind::Pdf, CancelFlag()), r) << c.file;
  }
  // The whole log of a plain file, in order.
  const ValidationReport gs = check(test::read_file(dir / "gs.pdf"));
  ASSERT_EQ(gs.issues.size(), 3u) << issues_of(gs);
  EXPECT_TRUE(gs.issues[0].ends_with(" object(s)"));
  EXPECT_EQ(gs.issues[1], "xref table with 14 entries");
  EXPECT_EQ(gs.issues[2], "objloader_objects:13 pages:2");
  const ValidationReport stm = check(test::read_file(dir / "objstm.pdf"));
  EXPECT_TRUE(has(stm, "xref_stream_compressed_entries:") && !has(stm, "xref_stream_compressed_entries:0 "))
      << issues_of(stm);
  EXPECT_TRUE(std::any_of(stm.issues.begin(), stm.issues.end(),
                          [](const std::string& i) { return i.ends_with(" (0 bad)"); }))
      << issues_of(stm);
}

TEST(PdfValidate, AnIncrementalUpdateIsReadFromItsLastSection) {
  VL_REQUIRE_PDF_SAMPLES(dir);
  std::string text = file_text(dir / "gs.pdf");
  const std::string previous = text.substr(text.rfind("startxref") + 10);
  const size_t object = text.size();
  text += "2 0 obj\n<< /Producer (appended update) >>\nendobj\n";
  const size_t xref = text.size();
  char entry[21];
  std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", object);
  text += "xref\n2 1\n" + std::string(entry) + "trailer\n<< /Size 14 /Root 1 0 R /Info 2 0 R /Prev " +
          std::to_string(std::stoull(previous)) + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  const ValidationReport r = check(text);
  EXPECT_EQ(r.status, IntegrityStatus::Validated) << issues_of(r);
  EXPECT_TRUE(has(r, "xref table with 1 entries")) << issues_of(r);
  test::ScratchDir scratch;
  test::write_file(scratch / "updated.pdf", bytes_of(text));
  EXPECT_TRUE(qpdf_accepts(scratch / "updated.pdf"));
}

struct Damage {
  std::string name;
  std::string file;
  std::function<std::string(std::string)> apply;
  IntegrityStatus status;
  std::vector<std::string> must_have;
  bool oracle_rejects = true;
};

TEST(PdfValidate, DamagedFilesAgreeWithTheOracle) {
  VL_REQUIRE_PDF_SAMPLES(dir);
  auto object_at = [](const std::string& t, const std::string& header) { return t.find("\n" + header) + 1; };
  const std::vector<Damage> cases = {
      {"truncated halfway", "gs.pdf", [](std::string t) { return t.substr(0, t.size() / 2); },
       IntegrityStatus::PartiallyValid, {"pdf.missing_eof", "pdf.startxref_missing"}},
      {"truncated halfway", "objstm.pdf", [](std::string t) { return t.substr(0, t.size() / 2); },
       IntegrityStatus::PartiallyValid, {"pdf.missing_eof", "pdf.startxref_missing"}},
      {"block over an object header", "gs.pdf",
       [&](std::string t) {
         t.replace(object_at(t, "4 0 obj"), 64, std::string(64, '\0'));
         return t;
       },
       IntegrityStatus::PartiallyValid, {"pdf.xref_broken: 1 entries point to wrong offsets"}},
      {"block over the table", "gs.pdf",
       [](std::string t) {
         t.replace(t.rfind("xref\n0 ") + 30, 64, std::string(64, 'x'));
         return t;
       },
       IntegrityStatus::PartiallyValid, {"pdf.xref_broken: bad entry"}},
      {"startxref off by one", "gs.pdf",
       [](std::string t) {
         const size_t at = t.rfind("startxref") + 10;
         const size_t end = t.find('\n', at);
         return t.replace(at, end - at, std::to_string(std::stoull(t.substr(at, end - at)) - 1));
       },
       IntegrityStatus::PartiallyValid, {"pdf.xref_broken: startxref does not point to xref"}},
      {"startxref at an object", "gs.pdf",
       [&](std::string t) {
         const size_t at = t.rfind("startxref") + 10;
         const size_t end = t.find('\n', at);
         return t.replace(at, end - at, std::to_string(object_at(t, "4 0 obj")));
       },
       IntegrityStatus::PartiallyValid, {"pdf.xref_broken: startxref points to a non-xref object"}},
      {"startxref past the end", "objstm.pdf",
       [](std::string t) {
         const size_t at = t.rfind("startxref") + 10;
         const size_t end = t.find('\n', at);
         return t.replace(at, end - at, std::to_string(t.size() + 100));
       },
       IntegrityStatus::PartiallyValid, {"pdf.xref_broken: startxref does not point to xref"}},
      // qpdf opens a file without its end marker silently; a recovered file that lost it has
      // most likely lost more, so it is not rated sound.
      {"no end marker", "gs.pdf", [](std::string t) { return t.substr(0, t.rfind("%%EOF")); },
       IntegrityStatus::PartiallyValid, {"pdf.missing_eof"}, false},
  };
  test::ScratchDir scratch;
  for (const auto& c : cases) {
    const std::string damaged = c.apply(file_text(dir / c.file));
    const ValidationReport r = check(damaged);
    const std::string label = c.file + ", " + c.name + ": " + issues_of(r);
    EXPECT_EQ(r.status, c.status) << label;
    for (const auto& want : c.must_have) EXPECT_TRUE(has(r, want)) << label << " lacks " << want;
    const fs::path file = scratch / "damaged.pdf";
    test::write_file(file, bytes_of(damaged));
    EXPECT_EQ(qpdf_accepts(file), !c.oracle_rejects) << label;
  }
}

// A page that draws a JPEG picture. The picture's data is decoded as a JPEG file's is: one that
// libjpeg's djpeg rejects leaves the document not sound, baseline or progressive, its data
// under DCTDecode alone or deflated first, as qpdf --check decodes them.
TEST(PdfValidate, APictureThatDoesNotDecodeIsAFinding) {
  VL_REQUIRE_PDF_SAMPLES(dir);
  test::ScratchDir scratch;
  for (const char* name : {"photo.jpg", "progressive.jpg"}) {
    const ByteVec jpeg = test::read_file(dir / name);
    ASSERT_GT(jpeg.size(), 4000u) << name;
    // Scan data that meets a marker no JPEG has, and junk in the middle of the data.
    std::vector<std::pair<std::string, ByteVec>> cases = {{"sound", jpeg}};
    ByteVec marker = jpeg;
    marker[jpeg.size() * 2 / 3] = 0xFF;
    marker[jpeg.size() * 2 / 3 + 1] = 0x12;
    cases.emplace_back("unknown marker", marker);
    ByteVec junk = jpeg;
    for (size_t i = 0; i < 512; ++i) {
      junk.insert(junk.begin() + static_cast<std::ptrdiff_t>(jpeg.size() / 2 + i), static_cast<uint8_t>(i * 37 + 11));
    }
    cases.emplace_back("junk", junk);
    for (const auto& [what, picture] : cases) {
      const fs::path picture_file = scratch / "picture.jpg";
      test::write_file(picture_file, picture);
      const bool djpeg_rejects = !test::run_quiet("djpeg -outfile /dev/null " + test::quoted(picture_file));
      EXPECT_EQ(djpeg_rejects, what != "sound") << name << " " << what;
      for (const bool deflated : {false, true}) {
        const std::string label = std::string(name) + " " + what + (deflated ? " deflated" : "");
        const std::string filter = deflated ? "/Filter [/FlateDecode /DCTDecode]" : "/Filter /DCTDecode";
        const std::string doc =
            build_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 320 240] /Contents 4 0 R "
                       "/Resources << /XObject << /Im1 5 0 R >> >> >>",
                       test::stream_object("", bytes_of("q 320 0 0 240 0 0 cm /Im1 Do Q")),
                       test::stream_object("/Type /XObject /Subtype /Image /Width 320 /Height 240 /ColorSpace "
                                           "/DeviceRGB /BitsPerComponent 8 " + filter,
                                           deflated ? ::vl::test::deflate_bytes(picture, 15) : picture)})
                .text;
        const ValidationReport r = check(doc);
        EXPECT_EQ(r.status, djpeg_rejects ? IntegrityStatus::PartiallyValid : IntegrityStatus::Validated)
            << label << ": " << issues_of(r);
        EXPECT_EQ(has(r, "pdf.streams_undecodable:1/2: object 5 0: "), djpeg_rejects) << label << ": " << issues_of(r);
      }
    }
  }
}

// The parser's decoder passes over zlib's own check of what a stream inflates to: data damaged
// inside its compressed blocks decodes, to other bytes, and only that check shows it. A stream
// with blanks after its data, or one written without the check, is not a finding for it.
TEST(PdfValidate, CompressedDataThatFailsItsOwnCheckIsAFinding) {
  std::string text;
  for (int i = 0; i < 80; ++i)
    text += "BT /F1 10 Tf 20 " + std::to_string(780 - 9 * i) + " Td (line " + std::to_string(i) + ") Tj ET\n";
  const ByteVec content(text.begin(), text.end());
  // Stored blocks: every byte of the content stands in the data as it is, so a changed byte
  // decodes to a changed page.
  const ByteVec stored = ::vl::test::deflate_bytes(content, 15, 0);
  const ByteVec packed = ::vl::test::deflate_bytes(content, 15, 9);
  ByteVec changed = stored;
  changed[stored.size() / 2] ^= 0x04;
  ByteVec blanks = packed;
  for (const char c : std::string("\r\n \n")) blanks.push_back(static_cast<uint8_t>(c));
  const ByteVec unchecked(packed.begin(), packed.end() - 4);
  struct Case {
    const char* name;
    const ByteVec* data;
    std::string parms;
    bool finding;
  };
  const Case cases[] = {
      {"sound, stored", &stored, "", false},
      {"sound, packed", &packed, "", false},
      {"a byte changed", &changed, "", true},
      {"blanks after the data", &blanks, "", false},
      {"written without the check", &unchecked, "", false},
      {"a byte changed, under a predictor that changes nothing", &changed, " /DecodeParms << /Predictor 1 >>", true},
  };
  const std::string kFinding = "pdf.streams_undecodable:1/1: object 4 0: FlateDecode: the data fails its zlib check";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string doc = build_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 600 800] /Contents 4 0 R "
                                       "/Resources << /Font << /F1 5 0 R >> >> >>",
                                       test::stream_object("/Filter /FlateDecode" + c.parms, *c.data),
                                       "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"})
                                .text;
    const ValidationReport r = check(doc);
    EXPECT_EQ(has(r, kFinding), c.finding) << issues_of(r);
    if (c.finding) {
      EXPECT_EQ(r.status, IntegrityStatus::PartiallyValid) << issues_of(r);
    } else if (c.data != &unchecked) {
      EXPECT_EQ(r.status, IntegrityStatus::Validated) << issues_of(r);
    }
  }
}

TEST(PdfValidate, EdgeCasesOfTheHeaderTailAndCatalog) {
  const auto doc = build_pdf(test::minimal_document());
  auto no_catalog = test::minimal_document();
  no_catalog[0] = "<< /Pages 2 0 R >>";
  const std::string truncated = doc.text.substr(0, doc.xref_offset);
  const std::vector<Damage> cases = {
      {"sound", "", [&](std::string) { return doc.text; }, IntegrityStatus::Validated,
       {"3 object(s)", "xref table with 4 entries", "objloader_objects:3 pages:1"}},
      {"garbage before the header", "", [&](std::string) { return std::string(10, '#') + doc.text; },
       IntegrityStatus::Validated, {"pdf.header_offset 10", "xref table with 4 entries"}},
      {"zeros before the header", "", [&](std::string) { return std::string(2000, '\0') + doc.text; },
       IntegrityStatus::Invalid, {"pdf.missing_header"}},
      {"letter in the version", "",
       [&](std::string) {
         std::string t = doc.text;
         t[5] = 'x';
         return t;
       },
       IntegrityStatus::PartiallyValid, {"pdf.bad_version"}},
      {"cut before the table, catalog kept", "", [&](std::string) { return truncated; },
       IntegrityStatus::PartiallyValid, {"pdf.missing_eof", "pdf.startxref_missing"}},
      {"cut before the table, no catalog", "",
       [&](std::string) { return build_pdf(no_catalog).text.substr(0, build_pdf(no_catalog).xref_offset); },
       IntegrityStatus::Invalid, {"pdf.missing_eof", "pdf.startxref_missing", "pdf.catalog_not_found"}},
      {"no catalog, sound table", "", [&](std::string) { return build_pdf(no_catalog).text; },
       IntegrityStatus::PartiallyValid, {"pdf.catalog_not_found"}},
      {"trailer without root", "", [&](std::string) { return build_pdf(test::minimal_document(), "").text; },
       IntegrityStatus::PartiallyValid, {"pdf.trailer_missing_root"}},
      {"header only", "", [&](std::string) { return std::string("%PDF-1.4\n%%EOF\n"); }, IntegrityStatus::Invalid,
       {"0 object(s)", "pdf.no_objects"}},
      {"empty page tree", "",
       [&](std::string) {
         return build_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"}).text;
       },
       IntegrityStatus::PartiallyValid, {"objloader_objects:2 pages:0", "pdf.page_tree_empty_or_broken"}},
      {"encrypted", "", [&](std::string) { return build_pdf(test::minimal_document(), "/Root 1 0 R /Encrypt 9 0 R").text; },
       IntegrityStatus::Validated, {"objloader_skipped:encrypted"}},
      {"object stream damage alone", "",
       [&](std::string) {
         auto bodies = test::minimal_document();
         ByteVec content = bytes_of("4 0 ");
         const ByteVec text = test::text_bytes(50'000);
         content.insert(content.end(), text.begin(), text.end());
         ByteVec packed = test::compress(content, true);
         packed.resize(packed.size() / 2);
         bodies.push_back(test::stream_object("/Type /ObjStm /N 1 /First 4 /Filter /FlateDecode", packed));
         return build_pdf(bodies).text;
       },
       IntegrityStatus::PartiallyValid, {"objstm_objects:", "pdf.objstm_truncated:4"}},
  };
  for (const auto& c : cases) {
    const ValidationReport r = check(c.apply(""));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << issues_of(r);
    for (const auto& want : c.must_have) EXPECT_TRUE(has(r, want)) << c.name << " lacks " << want << ": " << issues_of(r);
  }
  EXPECT_EQ(check(std::string(2000, '\0') + doc.text).issues, std::vector<std::string>{"pdf.missing_header"});
  CancelFlag stop;
  stop.cancel();
  const ValidationReport cancelled = validate_pdf(bytes_of(doc.text), stop);
  EXPECT_EQ(cancelled, (ValidationReport{"pdf-xref", {"cancelled"}, IntegrityStatus::Unknown}));
}

TEST(PdfValidate, LargeFilesSkipTheTrialLoad) {
  auto doc = build_pdf(test::minimal_document());
  // A 70 MiB comment after the header: everything else is still checked.
  std::string text;
  text.reserve(doc.text.size() + (70u << 20) + 2);
  text.append(doc.text, 0, 9).append("%").append(70u << 20, 'p').append("\n").append(doc.text, 9);
  const ValidationReport r = check(text);
  EXPECT_TRUE(has(r, "objloader_skipped:too_large")) << issues_of(r);
  EXPECT_FALSE(has(r, "objloader_objects:"));
}

// Handed-back ranges, as a set of disjoint [begin, end) stretches.
class Covered {
 public:
  void add(uint64_t offset, uint64_t length) {
    uint64_t begin = offset;
    uint64_t end = offset + length;
    auto it = stretches_.lower_bound(begin);
    if (it != stretches_.begin() && std::prev(it)->second >= begin) --it;
    while (it != stretches_.end() && it->first <= end) {
      begin = std::min(begin, it->first);
      end = std::max(end, it->second);
      it = stretches_.erase(it);
    }
    stretches_[begin] = end;
  }
  uint64_t within(uint64_t begin, uint64_t end) const {
    uint64_t total = 0;
    for (const auto& [b, e] : stretches_) {
      if (e > begin && b < end) total += std::min(e, end) - std::max(b, begin);
    }
    return total;
  }
  uint64_t lowest() const { return stretches_.empty() ? UINT64_MAX : stretches_.begin()->first; }
  uint64_t highest() const { return stretches_.empty() ? 0 : stretches_.rbegin()->second; }

 private:
  std::map<uint64_t, uint64_t> stretches_;
};

// A document with a 30 MiB image stream (noise, stored by Flate as it is) and a broken one.
struct LongStreamDocument {
  std::string text;
  uint64_t image_object = 0, data_begin = 0, data_end = 0;
};
LongStreamDocument long_stream_document() {
  const ByteVec image = test::compress(test::noise_bytes(30u << 20), true, 1);
  ByteVec broken = test::compress(test::text_bytes(100'000), true);
  broken.resize(broken.size() / 2);
  std::vector<std::string> bodies = test::minimal_document();
  bodies[2] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << /XObject << /Im0 4 0 R >> >> "
              "/Contents 5 0 R >>";
  bodies.push_back(test::stream_object("/Type /XObject /Subtype /Image /Width 1024 /Height 10240 /ColorSpace "
                                       "/DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode",
                                       image));
  bodies.push_back(test::stream_object("/Filter /FlateDecode", broken));
  LongStreamDocument d;
  const test::PdfBuild b = build_pdf(bodies);
  d.text = b.text;
  d.image_object = b.offsets[3];
  d.data_begin = d.text.find("stream\n", d.image_object) + 7;
  d.data_end = d.data_begin + image.size();
  return d;
}

// The parser's read of a document hands back a long stream's data once it has read it, a
// step behind, and finds what it finds reading the same bytes without handing back.
TEST(PdfValidate, TheParsersReadHandsBackALongStream) {
  const LongStreamDocument d = long_stream_document();
  const auto* data = reinterpret_cast<const uint8_t*>(d.text.data());
  constexpr uint64_t kStep = 1u << 20;
  Covered given;
  const QpdfContentCheck plain = qpdf_check_content(data, d.text.size());
  const QpdfContentCheck handing =
      qpdf_check_content(data, d.text.size(), [&](uint64_t offset, uint64_t length) { given.add(offset, length); }, kStep);
  for (const QpdfContentCheck* c : {&plain, &handing}) {
    EXPECT_TRUE(c->loaded) << c->error;
    EXPECT_EQ(c->streams, 2u);
    EXPECT_EQ(c->streams_bad, 1u) << "the broken stream";
    EXPECT_EQ(c->pages, 1u);
  }
  EXPECT_EQ(handing.warnings, plain.warnings);
  EXPECT_EQ(handing.first_warning, plain.first_warning);
  EXPECT_GE(given.lowest(), d.image_object) << "nothing before the image";
  EXPECT_LE(given.highest(), d.data_end);
  EXPECT_GE(given.within(d.data_begin, d.data_end), d.data_end - d.data_begin - 2 * kStep);
}

// The check reads a large document twice, walking its objects here and with the parser on
// another thread (or here, when no other thread takes it first): both hand back to the scope
// that holds the bytes, from whichever thread they run on, and the verdict is the one found
// without a scope.
TEST(PdfValidate, BothReadsOfACheckHandBack) {
  const LongStreamDocument d = long_stream_document();
  const ValidationReport alone = check(d.text);
  std::mutex lock;
  Covered given;
  std::map<std::thread::id, Covered> by_thread;
  ValidationReport scoped;
  {
    const WalkedScope scope(as_bytes(d.text), [&](uint64_t offset, uint64_t length) {
      const std::lock_guard hold(lock);
      given.add(offset, length);
      by_thread[std::this_thread::get_id()].add(offset, length);
    });
    scoped = validate_pdf(as_bytes(d.text), CancelFlag(), &platform::Executor::process());
  }
  EXPECT_EQ(scoped.status, alone.status) << issues_of(scoped);
  EXPECT_EQ(scoped.issues, alone.issues);
  EXPECT_TRUE(has(scoped, "objloader_objects:"));
  EXPECT_GE(given.within(d.data_begin, d.data_end), d.data_end - d.data_begin - WalkWindow::kStep);
  // The parser's read, where it ran beside: it went through the image once, as did the walk.
  for (const auto& [thread, covered] : by_thread) {
    if (thread == std::this_thread::get_id()) continue;
    EXPECT_GE(covered.within(d.data_begin, d.data_end), d.data_end - d.data_begin - 2 * WalkWindow::kStep);
  }
}

// A page whose content decodes to more than the check reads of one page (a few hundred KiB of
// DEFLATE data): too large to check here, which says nothing of damage, and not known to be
// sound either; the content of a page within the limit is read as before.
TEST(PdfValidate, ContentPastTheChecksBudgetIsTooLargeToCheck) {
  std::string operators;
  while (operators.size() < 16'384) operators += "1 0 0 1 0 0 cm\n";
  ByteVec content;
  content.reserve(kMaxParsedPageContentBytes + (4u << 20));
  while (content.size() <= kMaxParsedPageContentBytes) content.insert(content.end(), operators.begin(), operators.end());
  auto with_content = [](const ByteVec& data) {
    auto bodies = test::minimal_document();
    bodies[2] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>";
    bodies.push_back(test::stream_object("/Filter /FlateDecode", ::vl::test::deflate_bytes(data, 15, 1)));
    return build_pdf(bodies).text;
  };
  const ValidationReport large = check(with_content(content));
  EXPECT_EQ(large.status, IntegrityStatus::Unknown) << issues_of(large);
  EXPECT_TRUE(has(large, "pdf.content_too_large_to_check:0 stream(s), 1 page(s)")) << issues_of(large);
  EXPECT_FALSE(has(large, "pdf.pages_content_broken")) << issues_of(large);
  const ValidationReport small = check(with_content(ByteVec(operators.begin(), operators.end())));
  EXPECT_EQ(small.status, IntegrityStatus::Validated) << issues_of(small);
}

// The parser's read of the content stops once asked to, between streams and inside a long
// decode, and says it was stopped; a check cancelled while it reads a large document (both
// where the read runs beside the walk and where it runs after it) ends as cancelled, claiming
// nothing of the file.
TEST(PdfValidate, ACancelStopsTheContentRead) {
  auto bodies = test::minimal_document();
  bodies[2] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>";
  // 64 MiB of spaces (a page content that draws nothing) in a few dozen KiB, then small streams.
  const ByteVec spaces(64u << 20, ' ');
  bodies.push_back(test::stream_object("/Filter /FlateDecode", ::vl::test::deflate_bytes(spaces, 15, 9)));
  const std::string text = "0 0 m\n";
  for (int i = 0; i < 40; ++i) {
    bodies.push_back(
        test::stream_object("/Filter /FlateDecode", ::vl::test::deflate_bytes(ByteVec(text.begin(), text.end()), 15)));
  }
  const std::string doc = build_pdf(bodies).text;
  const auto* data = reinterpret_cast<const uint8_t*>(doc.data());
  const QpdfContentCheck whole = qpdf_check_content(data, doc.size());
  ASSERT_TRUE(whole.loaded) << whole.error;
  EXPECT_FALSE(whole.cancelled);
  EXPECT_EQ(whole.streams, 41u);
  struct Case {
    const char* name;
    int answered_no;  // looks at the stop question answered "go on" before it answers "stop"
    uint64_t streams_begun;
  };
  // The first looks are once the document is loaded and before the streams, then one before
  // each stream: the fourth look comes only from inside the long stream's decode.
  for (const Case& c : {Case{"once loaded", 0, 0}, Case{"inside the long decode", 3, 1}}) {
    int looks = 0;
    const QpdfContentCheck stopped =
        qpdf_check_content(data, doc.size(), {}, uint64_t{4} << 20, {}, [&] { return looks++ >= c.answered_no; });
    EXPECT_TRUE(stopped.cancelled) << c.name;
    EXPECT_EQ(stopped.streams, c.streams_begun) << c.name;
    EXPECT_EQ(stopped.pages, 0u) << c.name;
  }

  const auto folder = ::vl::test::fixture_folder("make_large_pdf.sh", "large_pdf");
  if (!folder) GTEST_SKIP() << "large PDF fixture missing (ghostscript)";
  const ByteVec large = test::read_file(*folder / "large.pdf");
  for (platform::Executor* executor : {&platform::Executor::process(), static_cast<platform::Executor*>(nullptr)}) {
    SCOPED_TRACE(executor ? "content read beside the walk" : "content read after the walk");
    const CancelFlag cancel;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      cancel.cancel();
    });
    const ValidationReport r = validate_pdf(large, cancel, executor);
    canceller.join();
    EXPECT_EQ(r, (ValidationReport{"pdf-xref", {"cancelled"}, IntegrityStatus::Unknown})) << issues_of(r);
  }
}

TEST(PdfValidate, HostileInputsEndWithinLimits) {
  auto doc = build_pdf(test::minimal_document());
  std::string prev_loop = doc.text;
  prev_loop.replace(prev_loop.find("/Root 1 0 R"), 11, "/Root 1 0 R /Prev " + std::to_string(doc.xref_offset));
  auto deep = test::minimal_document();
  deep[2] = "<< /Type /Page /Parent 2 0 R /Deep " + std::string(100'000, '[') + std::string(100'000, ']') + " >>";
  std::string many_headers = "%PDF-1.7\n";
  for (int i = 0; i < 200'000; ++i) many_headers += "1 0 obj\n";
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"/Prev naming its own section", prev_loop},
      {"deep nesting", build_pdf(deep).text},
      {"unterminated headers", many_headers},
  };
  for (const auto& c : cases) {
    const ValidationReport r = check(c.text);
    EXPECT_EQ(r.method, "pdf-xref") << c.name;
    EXPECT_NE(r.status, IntegrityStatus::NotChecked) << c.name;
  }
  EXPECT_TRUE(has(check(many_headers), "200000 object(s)"));
}

}  // namespace
}  // namespace vl::formats::pdf
