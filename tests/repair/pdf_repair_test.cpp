// The PDF repair engine over documents made by ghostscript and qpdf (classic table and object
// streams) and over small hand-laid files, damaged the ways files break; repaired copies are
// judged by qpdf --check.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cctype>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include <zlib.h>

#include "entry_support.h"
#include "media_support.h"
#include "pdf_support.h"
#include "repair/entry.h"
#include "repair/pdf/engine.h"
#include "repair/verdict.h"
#include "repair_support.h"
#include "support/fixtures.h"

namespace vl::repair::pdf {
namespace {

using test::ByteVec;
namespace fs = test::fs;

const CancelFlag kNever;

::vl::test::ToolResult<fs::path> pdf_samples() { return ::vl::test::fixture_folder("make_pdf_samples.sh", "pdf"); }

#define VL_REQUIRE_PDF_SAMPLES(dir)                                              \
  const auto dir##_opt = pdf_samples();                                          \
  ASSERT_TRUE(dir##_opt.has_value()) << "PDF fixture tools missing (gs, qpdf)"; \
  const fs::path dir = *dir##_opt

// qpdf --check's exit status: 0 sound, 2 errors, 3 warnings only.
int qpdf_check(const ByteVec& pdf, const test::ScratchDir& dir, const std::string& name) {
  const fs::path path = dir / name;
  test::write_file(path, pdf);
  const auto run = vl::test::run_capture("qpdf --check " + test::quoted(path));
  return run ? 0 : run.error().status;
}

std::string as_string(const ByteVec& b) { return std::string(b.begin(), b.end()); }
ByteVec as_bytes(const std::string& s) { return ByteVec(s.begin(), s.end()); }

// The file the rebuild makes, before the parser's writer writes the copy from it: where the
// objects go and what index it gets.
ByteVec rebuilt(const std::string& text) {
  const ByteVec input(text.begin(), text.end());
  const auto pieces = repair_pdf_pieces(input, kNever);
  EXPECT_TRUE(pieces) << pieces.error().message;
  return pieces ? assemble_spliced(*pieces, input) : ByteVec{};
}

// The bytes with the file identifier, which the writer makes anew for each copy (the part it
// does not keep from the original), set to zeros.
ByteVec without_new_id(ByteVec pdf) {
  const std::string text = as_string(pdf);
  const size_t id = text.rfind("/ID [<");
  const size_t end = id == std::string::npos ? id : text.find(']', id);
  if (end == std::string::npos) return pdf;
  for (size_t i = id + 6; i < end; ++i) {
    if (std::isxdigit(static_cast<unsigned char>(pdf[i]))) pdf[i] = '0';
  }
  return pdf;
}

bool has_prefix(const std::vector<std::string>& actions, std::string_view prefix) {
  for (const auto& a : actions)
    if (a.starts_with(prefix)) return true;
  return false;
}

TEST(PdfRepairEngine, SoundFileGetsANewTable) {
  test::ScratchDir scratch;
  const test::PdfBuild b = test::build_pdf(test::minimal_document());
  const PdfRepairEngine engine;
  EXPECT_EQ(engine.id(), "repair.pdf");
  const auto report = engine.inspect(as_bytes(b.text), kNever);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->issues.empty());
  EXPECT_FALSE(report->repairable);
  const auto out = engine.repair(as_bytes(b.text), kNever);
  ASSERT_TRUE(out) << out.error().message;
  // The old index is replaced, which loses nothing: no tail is said to be dropped.
  EXPECT_EQ(out->actions,
            (std::vector<std::string>{"pdf.rebuild_xref:3 objects", "pdf.trailer_root:1 0 R", "pdf.append_eof",
                                      "pdf.written_anew:3 objects, object streams generated",
                                      "pdf.objloader_reload:objects=5 pages=1"}));
  EXPECT_EQ(qpdf_check(out->data, scratch, "sound.pdf"), 0);
  const std::string text = as_string(rebuilt(b.text));
  std::string table = "xref\n0 4\n0000000000 65535 f\r\n";
  for (size_t off : b.offsets) table += fmt::format("{:010} 00000 n\r\n", off);
  EXPECT_NE(text.find(table + "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("%%EOF\n"));
}

TEST(PdfRepairEngine, DamagedDocumentsPassQpdfCheck) {
  VL_REQUIRE_PDF_SAMPLES(dir);
  test::ScratchDir scratch;
  for (const char* name : {"gs.pdf", "objstm.pdf", "encrypted.pdf"}) {
    const std::string pdf = as_string(test::read_file(dir / name));
    const size_t startxref = pdf.rfind("startxref");
    const size_t xref = pdf.rfind("\nxref");
    const size_t first_object = pdf.rfind('\n', pdf.find(" 0 obj")) + 1;
    struct Case {
      std::string what;
      std::string bytes;
      std::string expect_action;
    };
    std::vector<Case> cases = {
        {"sound", pdf, "pdf.trailer_root:"},
        {"garbage before the header", std::string(300, 'g') + pdf, "pdf.strip_garbage_before_header:300"},
        {"garbage after the end", pdf + std::string(500, '\x07'), "pdf.drop_broken_tail:"},
        {"offsets shifted", pdf.substr(0, first_object) + std::string(37, '\n') + pdf.substr(first_object), "pdf.append_eof"},
        {"end marker lost", pdf.substr(0, startxref), "pdf.append_eof"},
    };
    if (xref != std::string::npos) {
      cases.push_back({"table removed", pdf.substr(0, xref + 1) + pdf.substr(startxref), "pdf.rebuild_xref:"});
    }
    for (const auto& c : cases) {
      const auto out = repair_pdf(as_bytes(c.bytes), kNever);
      ASSERT_TRUE(out) << name << " " << c.what << ": " << out.error().message;
      EXPECT_TRUE(has_prefix(out->actions, c.expect_action)) << name << " " << c.what;
      EXPECT_TRUE(has_prefix(out->actions, "pdf.objloader_reload:")) << name << " " << c.what;
      EXPECT_EQ(qpdf_check(out->data, scratch, c.what + name), 0) << name << " " << c.what;
    }
  }
}

TEST(PdfRepairEngine, ObjectStreamsGetACrossReferenceStream) {
  VL_REQUIRE_PDF_SAMPLES(dir);
  test::ScratchDir scratch;
  std::string pdf = as_string(test::read_file(dir / "objstm.pdf"));
  ASSERT_TRUE(pdf.starts_with("%PDF-1.5"));
  pdf[7] = '4';
  const auto out = repair_pdf(as_bytes(pdf), kNever);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(has_prefix(out->actions, "pdf.rebuild_xref_stream:"));
  EXPECT_TRUE(has_prefix(out->actions, "objstm_objects:"));
  EXPECT_TRUE(has_prefix(out->actions, "pdf.header_version_raised_to_1.5"));
  EXPECT_TRUE(as_string(out->data).starts_with("%PDF-1.5"));
  EXPECT_EQ(qpdf_check(out->data, scratch, "xrefstm.pdf"), 0);
  pdf[7] = '7';
  EXPECT_FALSE(has_prefix(repair_pdf(as_bytes(pdf), kNever)->actions, "pdf.header_version_raised"));
}

// The text ghostscript reads from the pages, and the page count qpdf sees; both empty on failure.
std::string page_text(const ByteVec& pdf, const test::ScratchDir& dir, const std::string& name) {
  const fs::path path = dir / name;
  test::write_file(path, pdf);
  return test::command_output("gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=txtwrite -sOutputFile=- " + test::quoted(path));
}
std::string page_count(const ByteVec& pdf, const test::ScratchDir& dir, const std::string& name) {
  const fs::path path = dir / name;
  test::write_file(path, pdf);
  return test::command_output("qpdf --show-npages " + test::quoted(path));
}

// Damage that leaves a new table at the end unable to make the file sound: the file is written
// anew, every live object once, and qpdf finds nothing to complain about.
TEST(PdfRepairEngine, DamageBeyondTheTableGetsTheFileWrittenAnew) {
  VL_REQUIRE_PDF_SAMPLES(dir);
  test::ScratchDir scratch;
  const std::string pdf = as_string(test::read_file(dir / "gs.pdf"));
  ASSERT_NE(page_text(as_bytes(pdf), scratch, "orig.pdf").find("second page"), std::string::npos);
  // The object before the first page loses its "endobj": it must end where the page's header begins.
  const size_t page = pdf.rfind('\n', pdf.find("/Type/Page/")) ;
  const size_t page_header = pdf.rfind(" 0 obj", page);
  const size_t lost_endobj = pdf.rfind("endobj", page_header);
  const std::string no_endobj = pdf.substr(0, lost_endobj) + pdf.substr(lost_endobj + 6);
  // The first content stream's length object says 40 bytes fewer.
  std::string short_length = pdf;
  {
    const size_t ref = short_length.find("/Length ");
    uint64_t p = ref + 8;
    const uint64_t number = std::stoull(short_length.substr(p));
    const size_t at = short_length.find("\n" + std::to_string(number) + " 0 obj\n") + 1;
    const size_t value = short_length.find("obj\n", at) + 4;
    const uint64_t length = std::stoull(short_length.substr(value));
    short_length.replace(value, std::to_string(length).size(), std::to_string(length - 40));
  }
  // Cross-reference table, trailer and startxref all gone, and an object without "endobj".
  const std::string no_tail = no_endobj.substr(0, no_endobj.rfind("\nxref") + 1) + std::string(200, '\x17');
  struct Case {
    std::string what;
    std::string bytes;
    std::string action;
  };
  for (const Case& c : {Case{"endobj lost", no_endobj, "pdf.endobj_restored:1"},
                        Case{"wrong length", short_length, "pdf.stream_length_fixed:1"},
                        Case{"no table, trailer or startxref", no_tail, "pdf.endobj_restored:1"}}) {
    SCOPED_TRACE(c.what);
    const auto out = repair_pdf(as_bytes(c.bytes), kNever);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE(has_prefix(out->actions, c.action));
    // A length that fell short of the data lost nothing.
    EXPECT_FALSE(has_prefix(out->actions, "pdf.stream_cut_short"));
    EXPECT_TRUE(has_prefix(out->actions, "pdf.rewrite_objects:"));
    EXPECT_EQ(qpdf_check(out->data, scratch, "check.pdf"), 0);
    EXPECT_EQ(page_count(out->data, scratch, "pages.pdf"), "2\n");
    const std::string text = page_text(out->data, scratch, "text.pdf");
    EXPECT_NE(text.find("first page"), std::string::npos) << text;
    EXPECT_NE(text.find("second page"), std::string::npos) << text;
  }
}

// Page content whose compressed data breaks off half-way keeps the lines that decoded.
TEST(PdfRepairEngine, ContentThatStopsInflatingKeepsWhatDecoded) {
  test::ScratchDir scratch;
  std::string content;
  for (int i = 0; i < 60; ++i) content += fmt::format("BT /F1 10 Tf 20 {} Td (line{:02}) Tj ET\n", 780 - 12 * i, i);
  uLongf size = compressBound(static_cast<uLong>(content.size()));
  ByteVec packed(size);
  ASSERT_EQ(compress2(packed.data(), &size, reinterpret_cast<const Bytef*>(content.data()), static_cast<uLong>(content.size()), 9),
            Z_OK);
  packed.resize(size);
  for (size_t i = packed.size() / 2; i < packed.size(); ++i) packed[i] = static_cast<uint8_t>(0xFF - (i & 0x0F));
  const test::PdfBuild b = test::build_pdf(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 600 800] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
       test::stream_object("/Filter /FlateDecode", packed),
       "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
  ASSERT_NE(qpdf_check(as_bytes(b.text), scratch, "broken.pdf"), 0);
  const auto out = repair_pdf(as_bytes(b.text), kNever);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(has_prefix(out->actions, "pdf.stream_partially_decoded:1"));
  EXPECT_EQ(qpdf_check(out->data, scratch, "mended.pdf"), 0);
  const std::string text = page_text(out->data, scratch, "text.pdf");
  EXPECT_NE(text.find("line00"), std::string::npos) << text;
  EXPECT_NE(text.find("line05"), std::string::npos) << text;

  // The same page with its content last and the file cut half-way through that content.
  packed.resize(compressBound(static_cast<uLong>(content.size())));
  size = packed.size();
  ASSERT_EQ(compress2(packed.data(), &size, reinterpret_cast<const Bytef*>(content.data()), static_cast<uLong>(content.size()), 9),
            Z_OK);
  packed.resize(size);
  const test::PdfBuild last = test::build_pdf(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 600 800] /Contents 5 0 R /Resources << /Font << /F1 4 0 R >> >> >>",
       "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>", test::stream_object("/Filter /FlateDecode", packed)});
  const std::string cut = last.text.substr(0, last.text.find("stream\n", last.offsets[4]) + 7 + packed.size() / 2);
  const auto kept = repair_pdf(as_bytes(cut), kNever);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_TRUE(has_prefix(kept->actions, "pdf.cut_stream_kept:5"));
  EXPECT_EQ(qpdf_check(kept->data, scratch, "cut.pdf"), 0);
  const std::string cut_text = page_text(kept->data, scratch, "cut.pdf");
  EXPECT_NE(cut_text.find("line00"), std::string::npos) << cut_text;

  // A font program whose data breaks off keeps every byte that decoded, its binary part too:
  // only drawing content is cut at its last whole line.
  std::string font = "%!PS-AdobeFont-1.0: Test 001\ncurrentfile eexec\n";
  const size_t clear = font.size();
  uint32_t seed = 7;
  for (int i = 0; i < 4000; ++i) font += static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  packed.resize(compressBound(static_cast<uLong>(font.size())));
  size = packed.size();
  ASSERT_EQ(compress2(packed.data(), &size, reinterpret_cast<const Bytef*>(font.data()), static_cast<uLong>(font.size()), 9),
            Z_OK);
  packed.resize(size);
  for (size_t i = packed.size() * 3 / 4; i < packed.size(); ++i) packed[i] = static_cast<uint8_t>(0xFF - (i & 0x0F));
  // The program is the font file of a font the page uses: the writer keeps what is used.
  std::vector<std::string> bodies = test::minimal_document();
  bodies[2] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << /Font << /F1 5 0 R >> >> >>";
  bodies.push_back(test::stream_object(fmt::format("/Length1 {} /Length2 4000 /Length3 0 /Filter /FlateDecode", clear), packed));
  bodies.push_back(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Test /FirstChar 32 /LastChar 32 /Widths [250] "
      "/FontDescriptor 6 0 R >>");
  bodies.push_back(
      "<< /Type /FontDescriptor /FontName /Test /Flags 32 /FontBBox [0 0 1000 1000] /ItalicAngle 0 /Ascent "
      "800 /Descent -200 /CapHeight 700 /StemV 80 /FontFile 4 0 R >>");
  const auto mended_font = repair_pdf(as_bytes(test::build_pdf(bodies).text), kNever);
  ASSERT_TRUE(mended_font) << mended_font.error().message;
  EXPECT_TRUE(has_prefix(mended_font->actions, "pdf.stream_partially_decoded:1"));
  EXPECT_EQ(qpdf_check(mended_font->data, scratch, "font.pdf"), 0);
  test::write_file(scratch / "font.pdf", mended_font->data);
  // The writer numbers the objects anew: the font program is the stream that has /Length1.
  const auto expanded =
      vl::test::run_capture("qpdf --qdf --object-streams=disable " + test::quoted(scratch / "font.pdf") + " " +
                            test::quoted(scratch / "font-qdf.pdf"));
  ASSERT_TRUE(expanded) << expanded.error().message();
  const std::string listing = as_string(test::read_file(scratch / "font-qdf.pdf"));
  const size_t length1 = listing.find("/Length1");
  ASSERT_NE(length1, std::string::npos);
  const size_t header = listing.rfind(" 0 obj", length1);
  const size_t number_at = listing.rfind('\n', header) + 1;
  const std::string program =
      test::command_output("qpdf --show-object=" + listing.substr(number_at, header - number_at) +
                           " --filtered-stream-data " + test::quoted(scratch / "font-qdf.pdf"));
  // The last few bytes before the damage may be wrong; the rest is the program as written.
  ASSERT_GT(program.size(), clear + 2000);
  EXPECT_EQ(program.substr(0, clear + 2000), font.substr(0, clear + 2000));
}

// Through the repair entry point, a copy that lost content is never called recovered: bytes cut
// out across the end of one stream and the start of the next leave the first stream shorter
// than its length (the page whose content followed it is blank), and junk inside a picture's
// data keeps the picture from decoding.
TEST(PdfRepairEngine, CopiesThatLostContentAreNotRecovered) {
  VL_REQUIRE_PDF_SAMPLES(dir);
  test::ScratchDir scratch;
  fs::create_directories(scratch.path() / "out");
  const std::string objstm = as_string(test::read_file(dir / "objstm.pdf"));
  const size_t content = objstm.rfind('\n', objstm.find("obj\n<< /Filter /FlateDecode /Length")) + 1;
  ASSERT_GT(content, 300u);
  const std::string cut = objstm.substr(0, content - 274) + objstm.substr(content + 26);
  ByteVec photo = test::read_file(dir / "photo.jpg");
  photo.insert(photo.begin() + static_cast<std::ptrdiff_t>(photo.size() / 2), 512, 0x12);
  std::vector<std::string> bodies = test::minimal_document();
  bodies[2] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 320 240] /Resources << /XObject << /Im1 4 0 R >> >> >>";
  bodies.push_back(test::stream_object("/Type /XObject /Subtype /Image /Width 320 /Height 240 /ColorSpace /DeviceRGB "
                                       "/BitsPerComponent 8 /Filter /DCTDecode",
                                       photo));
  // The junk was inserted after the length was written: the repair widens the length to it.
  std::string junk = test::build_pdf(bodies).text;
  const size_t length = junk.find("/Length ", junk.find("/DCTDecode")) + 8;
  junk.replace(length, std::to_string(photo.size()).size(), std::to_string(photo.size() - 512));
  // A flipped bit in a font program's compressed data: its tables and lengths are sound, so a
  // look at the structure alone finds nothing, but the data fails its check once inflated.
  std::string font_program = "%!PS-AdobeFont-1.0: Test 001\ncurrentfile eexec\n";
  for (uint32_t i = 0, seed = 7; i < 4000; ++i)
    font_program += static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  uLongf packed_size = compressBound(static_cast<uLong>(font_program.size()));
  ByteVec packed(packed_size);
  ASSERT_EQ(compress2(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(font_program.data()),
                      static_cast<uLong>(font_program.size()), 9),
            Z_OK);
  packed.resize(packed_size);
  packed[packed.size() / 2] ^= 0x10;
  std::vector<std::string> font_bodies = test::minimal_document();
  font_bodies[2] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << /Font << /F1 5 0 R >> >> >>";
  font_bodies.push_back(test::stream_object("/Length1 47 /Length2 4000 /Length3 0 /Filter /FlateDecode", packed));
  font_bodies.push_back(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Test /FirstChar 32 /LastChar 32 /Widths [250] /FontDescriptor 6 0 R "
      ">>");
  font_bodies.push_back(
      "<< /Type /FontDescriptor /FontName /Test /Flags 32 /FontBBox [0 0 1000 1000] /ItalicAngle 0 /Ascent 800 "
      "/Descent -200 /CapHeight 700 /StemV 80 /FontFile 4 0 R >>");
  const std::string flipped = test::build_pdf(font_bodies).text;
  for (const auto& [name, bytes, action] :
       {std::tuple{"cut.pdf", cut, "pdf.stream_cut_short:1"}, std::tuple{"junk.pdf", junk, "pdf.stream_length_fixed:1"},
        std::tuple{"flipped.pdf", flipped, "pdf.stream_partially_decoded:1"}}) {
    SCOPED_TRACE(name);
    test::write_file(scratch.path() / name, as_bytes(bytes));
    const auto outcome =
        repair_file_core((scratch.path() / name).string(), (scratch.path() / "out").string(), test::repair_call());
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_TRUE(has_prefix(outcome->actions, action));
    EXPECT_EQ(outcome->outcome, RecoveryOutcome::PartiallyRecovered);
    // What the repair found damaged was damaged in the input.
    EXPECT_NE(outcome->before, IntegrityStatus::Validated);
  }
}

TEST(PdfRepairEngine, CutDocumentKeepsWhatIsWhole) {
  VL_REQUIRE_PDF_SAMPLES(dir);
  test::ScratchDir scratch;
  const std::string pdf = as_string(test::read_file(dir / "gs.pdf"));
  for (const size_t percent : {30u, 60u, 90u}) {
    SCOPED_TRACE(percent);
    const std::string cut = pdf.substr(0, pdf.size() * percent / 100);
    const auto out = repair_pdf(as_bytes(cut), kNever);
    ASSERT_TRUE(out) << out.error().message;
    if (has_prefix(out->actions, "pdf.drop_broken_tail:")) {
      // Nothing to mend but the end: the rebuild keeps the whole objects byte for byte.
      const size_t kept = cut.rfind("endobj") + 6;
      EXPECT_TRUE(has_prefix(out->actions, "pdf.drop_broken_tail:" + std::to_string(cut.size() - kept)));
      EXPECT_EQ(as_string(rebuilt(cut)).substr(0, kept), cut.substr(0, kept));
    } else {
      EXPECT_TRUE(has_prefix(out->actions, "pdf.rewrite_objects:"));
    }
    // What the document refers to may be gone, but the structure itself is sound.
    EXPECT_NE(qpdf_check(out->data, scratch, std::to_string(percent) + ".pdf"), 2);
  }
  // The page tree survives the catalog: a catalog is made for it and both pages read.
  const size_t catalog = pdf.find("/Type /Catalog");
  ASSERT_NE(catalog, std::string::npos);
  std::string no_catalog = pdf;
  no_catalog.replace(catalog, 14, "/Type /Katalog");
  const auto report = inspect_pdf(as_bytes(no_catalog), kNever);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->repairable);
  const auto out = repair_pdf(as_bytes(no_catalog), kNever);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(has_prefix(out->actions, "pdf.catalog_made:"));
  EXPECT_EQ(qpdf_check(out->data, scratch, "made.pdf"), 0);
  const std::string text = page_text(out->data, scratch, "made.pdf");
  EXPECT_NE(text.find("second page"), std::string::npos) << text;
}

// The text pdftotext reads from a copy.
std::string pdftotext(const ByteVec& pdf, const test::ScratchDir& dir, const std::string& name) {
  const fs::path path = dir / name;
  test::write_file(path, pdf);
  return test::command_output("pdftotext -q " + test::quoted(path) + " -");
}

// The bytes of the object whose dictionary holds `needle`, from its header to its "endobj",
// set to zero as a zeroed sector leaves them.
std::string zero_object(std::string pdf, std::string_view needle) {
  const size_t at = pdf.find(needle);
  EXPECT_NE(at, std::string::npos) << needle;
  if (at == std::string::npos) return pdf;
  const size_t header = pdf.rfind('\n', pdf.rfind(" 0 obj", at)) + 1;
  const size_t end = pdf.find("endobj", at) + 6;
  std::fill(pdf.begin() + static_cast<std::ptrdiff_t>(header), pdf.begin() + static_cast<std::ptrdiff_t>(end), '\0');
  return pdf;
}

// A document that lost its first sector, its catalog, its page tree or an object its pages use
// is rebuilt from the objects left: a header, catalog or page tree of its own, the pages in
// their order, and every loss named so that the copy is not called recovered.
TEST(PdfRepairEngine, LostStartCatalogOrPageTreeIsRebuiltFromTheObjectsLeft) {
  VL_REQUIRE_PDF_SAMPLES(dir);
  test::ScratchDir scratch;
  const std::string pdf = as_string(test::read_file(dir / "pages.pdf"));
  const std::string objstm = as_string(test::read_file(dir / "pages-objstm.pdf"));
  ASSERT_GT(pdf.size(), 8192u);
  const auto zero_first_sector = [](std::string b) {
    std::fill(b.begin(), b.begin() + 4096, '\0');
    return b;
  };
  struct Case {
    std::string what;
    std::string bytes;
    std::vector<std::string> actions;  // each action's start, all expected
    int first_page;                    // the first marker kept; the rest follow in order
  };
  const std::vector<Case> cases = {
      {"first sector zeroed", zero_first_sector(pdf), {"pdf.header_restored", "pdf.objects_missing:"}, 5},
      {"catalog lost", zero_object(pdf, "/Type /Catalog"), {"pdf.catalog_made:"}, 1},
      {"page tree lost", zero_object(pdf, "/Type /Pages"), {"pdf.page_tree_rebuilt:6 page(s) under 3 0 R"}, 1},
      {"catalog and page tree lost",
       zero_object(zero_object(pdf, "/Type /Pages"), "/Type /Catalog"),
       {"pdf.page_tree_rebuilt:6 page(s)", "pdf.catalog_made:"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto report = inspect_pdf(as_bytes(c.bytes), kNever);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->repairable);
    const auto out = repair_pdf(as_bytes(c.bytes), kNever);
    ASSERT_TRUE(out) << out.error().message;
    std::string all;
    for (const std::string& a : out->actions) all += a + "\n";
    for (const std::string& a : c.actions) EXPECT_TRUE(has_prefix(out->actions, a)) << a << "\n" << all;
    EXPECT_FALSE(content_losses(out->actions).empty());
    EXPECT_EQ(qpdf_check(out->data, scratch, "check.pdf"), 0);
    const std::string text = pdftotext(out->data, scratch, "text.pdf");
    size_t from = 0;
    for (int p = c.first_page; p <= 6; ++p) {
      const size_t at = text.find(fmt::format("marker{}", p), from);
      EXPECT_NE(at, std::string::npos) << "page " << p << "\n" << text.substr(0, 400);
      if (at != std::string::npos) from = at;
    }
  }
  // No page object left, the content of pages whole: each content gets a page, its font a
  // standard one, in the order of the file. With object streams the first sector held the one
  // that kept every page (the content of the last four pages is left); cut at half, the file
  // keeps the content of its first four pages and no page object.
  struct Orphans {
    std::string what;
    std::string bytes;
    int first_page;
  };
  for (const Orphans& c : {Orphans{"object streams, first sector zeroed", zero_first_sector(objstm), 3},
                           Orphans{"cut before the pages", pdf.substr(0, pdf.size() / 2), 1}}) {
    SCOPED_TRACE(c.what);
    const auto cut = repair_pdf(as_bytes(c.bytes), kNever);
    ASSERT_TRUE(cut) << cut.error().message;
    EXPECT_TRUE(has_prefix(cut->actions, "pdf.pages_made_for_content:4"));
    EXPECT_TRUE(has_prefix(cut->actions, "pdf.fonts_substituted:"));
    EXPECT_FALSE(content_losses(cut->actions).empty());
    EXPECT_EQ(qpdf_check(cut->data, scratch, "cut.pdf"), 0);
    const std::string cut_text = pdftotext(cut->data, scratch, "cut.pdf");
    size_t from = 0;
    for (int p = c.first_page; p < c.first_page + 4; ++p) {
      const size_t at = cut_text.find(fmt::format("marker{}", p), from);
      EXPECT_NE(at, std::string::npos) << "page " << p;
      if (at != std::string::npos) from = at;
    }
  }
  // Data that is not drawn (a character map) is no page's content.
  const std::string cmap =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap 1 begincodespacerange <00> <FF> "
      "endcodespacerange endcmap end end\n";
  const auto no_page = repair_pdf(as_bytes(test::build_pdf({test::stream_object("", as_bytes(cmap))}).text), kNever);
  ASSERT_FALSE(no_page);
  EXPECT_EQ(no_page.error(), DomainError(ErrorKind::NotSupported, "pdf.catalog_not_found: no /Type /Catalog object"));
  // Pages whose lost parent nodes differ hang under nodes made with those numbers, in one root.
  const std::string two_parents =
      test::build_pdf({"<< /Type /Catalog /Pages 9 0 R >>", "<< /Type /Page /Parent 7 0 R /MediaBox [0 0 200 200] >>",
                       "<< /Type /Page /Parent 8 0 R /MediaBox [0 0 200 200] >>",
                       "<< /Type /Page /Parent 7 0 R /MediaBox [0 0 200 200] >>", "<< /Producer (vl) >>"})
          .text;
  const auto out = repair_pdf(as_bytes(two_parents), kNever);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(has_prefix(out->actions, "pdf.page_tree_rebuilt:3 page(s) under 9 0 R"));
  EXPECT_EQ(page_count(out->data, scratch, "two.pdf"), "3\n");
  EXPECT_EQ(qpdf_check(out->data, scratch, "two.pdf"), 0);
}

TEST(PdfRepairEngine, TableDecisions) {
  // The later of two definitions wins; missing numbers are free.
  test::PdfBuild b = test::build_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"});
  std::string text = b.text + "5 0 obj\n(old)\nendobj\n";
  const size_t later = text.size();
  text += "5 0 obj\n(new)\nendobj\n";
  const std::string table = as_string(rebuilt(text));
  EXPECT_NE(table.find("xref\n0 6\n"), std::string::npos);
  EXPECT_NE(table.find("0000000000 00000 f\r\n0000000000 00000 f\r\n" + fmt::format("{:010} 00000 n\r\n", later)),
            std::string::npos);

  // The document information is named when an object has a producer.
  b = test::build_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>",
                       "<< /Producer (vl) >>"});
  EXPECT_NE(as_string(rebuilt(b.text)).find("/Root 1 0 R /Info 3 0 R >>"), std::string::npos);
  // A name in a stream's data is no key of the stream's dictionary: the stream is not the
  // document information, the dictionary after it is.
  const std::string content = "BT /Producer 12 Tf (x) Tj ET";
  b = test::build_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>",
                       test::stream_object("", ByteVec(content.begin(), content.end())), "<< /Producer (vl) >>"});
  EXPECT_NE(as_string(rebuilt(b.text)).find("/Root 1 0 R /Info 4 0 R >>"), std::string::npos);
  // Nor is a stream whose dictionary holds another file's information (an imported page's):
  // the document information is a dictionary.
  b = test::build_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>",
                       test::stream_object("/Type /XObject /Subtype /Form /PTEX.InfoDict << /Producer (tex) >>",
                                           ByteVec(content.begin(), content.end())),
                       "<< /Producer (vl) >>"});
  EXPECT_NE(as_string(rebuilt(b.text)).find("/Root 1 0 R /Info 4 0 R >>"), std::string::npos);

  // An object stream's index naming a number no object header may carry (a digit damaged)
  // loses that object, not the document.
  const std::string index = "4 0 12345678 4 (a) (b)";
  b = test::build_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>",
                       test::stream_object("/Type /ObjStm /N 2 /First 15", ByteVec(index.begin(), index.end()))});
  const std::string numbered = as_string(rebuilt(b.text));
  EXPECT_NE(numbered.find("/Root 1 0 R"), std::string::npos);
  EXPECT_EQ(numbered.find("12345678 0 obj"), std::string::npos);
  // Object numbers 1 and 200,000 alone are too sparse to list.
  const std::string sparse = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\n200000 0 obj\n1\nendobj\n";
  EXPECT_EQ(repair_pdf(as_bytes(sparse), kNever).error(),
            DomainError(ErrorKind::LimitExceeded, "pdf.object_numbers_too_sparse"));
  EXPECT_EQ(repair_pdf(as_bytes("%PDF-1.4\nno objects"), kNever).error(), DomainError(ErrorKind::InvalidData, "pdf.no_objects"));
  EXPECT_EQ(repair_pdf(as_bytes("%PDF-1.4\n1 0 obj\n<< >>\nendobj\n"), kNever).error(),
            DomainError(ErrorKind::NotSupported, "pdf.catalog_not_found: no /Type /Catalog object"));
  // The file cut inside a stream whose data decodes to nothing, the catalog's own, or the page
  // tree's that a made catalog would name, alone or after other objects: dropped, it leaves no
  // document to write.
  const std::string garbage(300, '\x5a');
  EXPECT_EQ(repair_pdf(as_bytes("%PDF-1.5\n1 0 obj\n<< /Type /Catalog /Filter /FlateDecode /Length 900 >>\nstream\n" +
                                garbage),
                       kNever)
                .error(),
            DomainError(ErrorKind::NotSupported, "pdf.catalog_not_found: no /Type /Catalog object"));
  EXPECT_EQ(repair_pdf(as_bytes("%PDF-1.5\n1 0 obj\n<< /Type /Pages /Kids [2 0 R] /Count 1 /Filter /FlateDecode /Length 900 "
                                ">>\nstream\n" +
                                garbage),
                       kNever)
                .error(),
            DomainError(ErrorKind::NotSupported, "pdf.catalog_not_found: no /Type /Catalog object"));
  for (const std::string& cut : {
           "%PDF-1.5\n1 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n3 0 obj\n<< /Type /Page /Parent 1 0 "
           "R >>\nendobj\n2 0 obj\n<< /Type /Catalog /Pages 1 0 R /Filter /FlateDecode /Length 900 >>\nstream\n" +
               garbage,
           "%PDF-1.5\n1 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>\nendobj\n2 0 obj\n<< /Type /Pages "
           "/Kids [3 0 R] /Count 1 /Filter /FlateDecode /Length 900 >>\nstream\n" +
               garbage}) {
    EXPECT_EQ(repair_pdf(as_bytes(cut), kNever).error(),
              DomainError(ErrorKind::NotSupported, "pdf.catalog_not_found: no /Type /Catalog object"));
  }
  // A catalog that does not read, or a page tree that is gone: the copy would hold no document.
  std::vector<std::string> bodies = test::minimal_document();
  bodies[0] = "<\x1c /Type /Catalog /Pages 2 0 R >>";
  const auto unreadable = repair_pdf(as_bytes(test::build_pdf(bodies).text), kNever);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, ErrorKind::NotSupported);
  EXPECT_TRUE(unreadable.error().message.starts_with("pdf.catalog_not_found: no readable /Type /Catalog object"))
      << unreadable.error().message;
  const auto no_tree = repair_pdf(as_bytes(test::build_pdf({"<< /Type /Catalog /Pages 7 0 R >>"}).text), kNever);
  ASSERT_FALSE(no_tree);
  EXPECT_EQ(no_tree.error(), DomainError(ErrorKind::InvalidData, "pdf.page_tree_empty_or_broken: no page of the document is left"));
  EXPECT_EQ(repair_pdf(as_bytes(std::string(1024, ' ') + "%PDF-1.4\n"), kNever).error(),
            DomainError(ErrorKind::NotSupported, "pdf.missing_header: not a PDF"));
}

TEST(PdfRepairEngine, InspectionFromTheValidatorsFindings) {
  const test::PdfBuild b = test::build_pdf(test::minimal_document());
  const std::string no_eof = b.text.substr(0, b.text.rfind("%%EOF"));
  auto report = inspect_pdf(as_bytes(no_eof), kNever);
  ASSERT_TRUE(report);
  ASSERT_EQ(report->issues.size(), 1u);
  EXPECT_EQ(report->issues[0].code, "pdf.missing_eof");
  EXPECT_EQ(report->issues[0].severity, IssueSeverity::Error);
  EXPECT_TRUE(report->repairable);

  const test::PdfBuild no_catalog = test::build_pdf({"<< /Type /Pages /Kids [] /Count 0 >>"});
  report = inspect_pdf(as_bytes(no_catalog.text), kNever);
  ASSERT_TRUE(report);
  bool found = false;
  for (const auto& i : report->issues) found = found || i.code == "pdf.catalog_not_found";
  EXPECT_TRUE(found);
  EXPECT_FALSE(report->repairable);
}

TEST(PdfRepairEngine, CrossReferenceStreamLayout) {
  const auto stream = write_xref_stream(7, {{0, 0, 65535}, {1, 0x1'0000'0000, 2}, {2, 3, 4}}, " /Root 1 0 R");
  const std::string text(stream.begin(), stream.end());
  const std::string head = "7 0 obj\n<< /Type /XRef /Size 3 /W [1 4 4] /Index [0 3] /Root 1 0 R /Length 27 >>\nstream\n";
  ASSERT_TRUE(text.starts_with(head));
  const ByteVec data(stream.begin() + static_cast<std::ptrdiff_t>(head.size()),
                     stream.begin() + static_cast<std::ptrdiff_t>(head.size() + 27));
  EXPECT_EQ(data, (ByteVec{0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2, 2, 0, 0, 0, 3, 0, 0, 0, 4}));
  EXPECT_TRUE(text.ends_with("\nendstream\nendobj\n"));
}

// Through the repair entry point the copy is written in pieces, straight from the input: it is
// the file the rebuild makes in memory, with the same actions, the object parser's reload
// among them. The cases take each way a copy is laid out: the input kept with a new table, a
// header raised inside a range of the input, every object written anew.
TEST(PdfRepairEngine, CopyWrittenInPiecesIsTheRebuiltFile) {
  VL_REQUIRE_PDF_SAMPLES(dir);
  test::ScratchDir scratch;
  // A document with an image stream and a long array, both longer than the runs of the input
  // that are copied rather than written from it. The repair of a file, which rebuilds from the
  // inspection's scan of the same bytes, must write what the rebuild alone makes.
  std::vector<std::string> bodies = test::minimal_document();
  bodies[2] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << /XObject << /Im1 4 0 R >> >> >>";
  bodies.push_back(test::stream_object("/Type /XObject /Subtype /Image /Width 100 /Height 100 /ColorSpace /DeviceRGB "
                                       "/BitsPerComponent 8",
                                       test::noise_bytes(30'000)));
  std::string numbers = "[";
  for (int i = 0; i < 2000; ++i) numbers += fmt::format(" {}", i);
  bodies.push_back(numbers + " ]");
  const std::string doc = test::build_pdf(bodies).text;
  const size_t lost_endobj = doc.find("endobj");
  // Object streams in a file that says 1.4, behind a long comment: the header is raised inside
  // a range of the input.
  const std::string objstm = as_string(test::read_file(dir / "objstm.pdf"));
  const size_t line = objstm.find('\n') + 1;
  std::string raised = objstm.substr(0, line) + "%" + std::string(6000, 'x') + "\n" + objstm.substr(line);
  raised[7] = '4';
  // An encrypted file behind a long comment, its table lost and its trailer kept.
  const std::string encrypted = as_string(test::read_file(dir / "encrypted.pdf"));
  const size_t encrypted_line = encrypted.find('\n') + 1;
  std::string locked = encrypted.substr(0, encrypted_line) + "%" + std::string(6000, 'x') + "\n" +
                       encrypted.substr(encrypted_line);
  locked = locked.substr(0, locked.rfind("\nxref") + 1) + locked.substr(locked.rfind("trailer"));
  std::string lost_catalog = doc;
  lost_catalog.replace(lost_catalog.find("/Catalog"), 8, "/Catalxg");
  fs::create_directories(scratch.path() / "out");
  struct Case {
    std::string name;
    std::string bytes;
    std::string_view expect_action;
  };
  const Case cases[] = {
      {"table.pdf", doc.substr(0, doc.rfind("xref\n")) + std::string(600, '\x07'), "pdf.drop_broken_tail:"},
      {"version.pdf", raised, "pdf.header_version_raised_to_1.5"},
      {"anew.pdf", doc.substr(0, lost_endobj) + doc.substr(lost_endobj + 6), "pdf.rewrite_objects:"},
      // The inspection reads the whole file and the rebuild what follows the garbage.
      {"garbage.pdf", std::string(300, 'g') + doc, "pdf.strip_garbage_before_header:300"},
      {"catalog.pdf", lost_catalog, "pdf.catalog_made:"},
      {"encrypted.pdf", locked, "pdf.trailer_encryption_kept"},
  };
  for (const Case& c : cases) {
    const auto in_memory = repair_pdf(as_bytes(c.bytes), kNever);
    ASSERT_TRUE(in_memory) << c.name << ": " << in_memory.error().message;
    ASSERT_GT(rebuilt(c.bytes).size(), 6000u) << c.name;
    EXPECT_TRUE(has_prefix(in_memory->actions, c.expect_action)) << c.name;
    test::write_file(scratch.path() / c.name, as_bytes(c.bytes));
    const auto outcome =
        repair_file_core((scratch.path() / c.name).string(), (scratch.path() / "out").string(), test::repair_call());
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().message;
    EXPECT_EQ(without_new_id(test::read_file(outcome->outputs.front().path)), without_new_id(in_memory->data))
        << c.name;
    EXPECT_EQ(outcome->actions, in_memory->actions) << c.name;
    EXPECT_TRUE(has_prefix(outcome->actions, "pdf.objloader_reload:")) << c.name;
    EXPECT_EQ(qpdf_check(in_memory->data, scratch, "checked-" + c.name), 0) << c.name;
    if (c.name == "table.pdf" || c.name == "version.pdf") {
      // The input's objects are kept as they were, up to the last "endobj".
      std::string kept = c.bytes.substr(0, c.bytes.rfind("endobj") + 6);
      if (c.name == "version.pdf") kept[7] = '5';
      EXPECT_TRUE(as_string(rebuilt(c.bytes)).starts_with(kept)) << c.name;
    }
  }
}

// The copy is the parser writer's: the objects of the rebuild packed into object streams of
// its own, so that what is kept is a file written whole by one writer, and what the rebuild's
// objects name and it lacks is still counted as lost (the writer drops such references). A
// rebuild with a stream larger than the writer's window is written as rebuilt, its lost
// objects counted too, whatever its size.
TEST(PdfRepairEngine, CopyIsWrittenAnewByTheParsersWriter) {
  VL_REQUIRE_PDF_SAMPLES(dir);
  test::ScratchDir scratch;
  fs::create_directories(scratch.path() / "out");
  const std::string pages = as_string(test::read_file(dir / "pages.pdf"));
  const std::string text = pdftotext(as_bytes(pages), scratch, "orig.pdf");
  // The table removed: the objects are sound, the index is not.
  const std::string no_table = pages.substr(0, pages.rfind("\nxref") + 1) + pages.substr(pages.rfind("trailer"));
  // A font lost with a zeroed sector: its text is shown in a standard font. A page lost: the
  // page tree and the copy go without it.
  const std::string no_font = zero_object(pages, "/Type/Font");
  const std::string no_page = zero_object(pages, "/Type/Page/");
  // The first page's font dictionary lost whole: the names its content selects get the font.
  const std::string no_font_names = zero_object(pages, "<</R7");
  std::vector<std::string> bodies = test::minimal_document();
  bodies[2] =
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << /XObject << /Im1 4 0 R >> /Font << /F1 "
      "9 0 R >> >> >>";
  bodies.push_back(
      test::stream_object("/Type /XObject /Subtype /Image /Width 2400 /Height 2400 /ColorSpace /DeviceRGB "
                          "/BitsPerComponent 8",
                          test::noise_bytes(size_t{2400} * 2400 * 3)));
  const std::string large = test::build_pdf(bodies).text;
  struct Case {
    std::string name;
    std::string bytes;
    bool anew;
    std::string missing;  // the start of the objects_missing action, or empty for none
    std::string also;     // the start of another action expected, or empty
    std::string pages;    // qpdf's page count of the copy
  };
  for (const Case& c :
       {Case{"table.pdf", no_table, true, "", "", "6\n"},
        Case{"font.pdf", no_font, true, "pdf.objects_missing:1 (", "pdf.fonts_substituted:", "6\n"},
        Case{"names.pdf", no_font_names, true, "pdf.objects_missing:1 (", "pdf.fonts_substituted:1", "6\n"},
        Case{"page.pdf", no_page, true, "pdf.objects_missing:1 (", "pdf.written_anew:", "5\n"},
        Case{"large.pdf", large, false, "pdf.objects_missing:1 (9 0 R)", "", "1\n"}}) {
    SCOPED_TRACE(c.name);
    test::write_file(scratch.path() / c.name, as_bytes(c.bytes));
    const auto outcome =
        repair_file_core((scratch.path() / c.name).string(), (scratch.path() / "out").string(), test::repair_call());
    ASSERT_TRUE(outcome) << outcome.error().message;
    const ByteVec copy = test::read_file(outcome->outputs.front().path);
    EXPECT_EQ(outcome->outputs.front().size, copy.size());
    EXPECT_EQ(qpdf_check(copy, scratch, "checked-" + c.name), 0);
    EXPECT_EQ(has_prefix(outcome->actions, "pdf.written_anew:"), c.anew);
    EXPECT_EQ(as_string(copy).find("/Type /ObjStm") != std::string::npos, c.anew);
    EXPECT_EQ(has_prefix(outcome->actions, "pdf.objects_missing:"), !c.missing.empty());
    if (!c.missing.empty()) {
      EXPECT_TRUE(has_prefix(outcome->actions, c.missing));
    }
    // Counted once, before the write.
    EXPECT_EQ(std::count_if(outcome->actions.begin(), outcome->actions.end(),
                            [](const std::string& a) { return a.starts_with("pdf.objects_missing:"); }),
              c.missing.empty() ? 0 : 1);
    EXPECT_EQ(outcome->outcome, c.missing.empty() ? RecoveryOutcome::Recovered : RecoveryOutcome::PartiallyRecovered);
    if (!c.also.empty()) {
      EXPECT_TRUE(has_prefix(outcome->actions, c.also));
    }
    EXPECT_EQ(page_count(copy, scratch, "pages-" + c.name), c.pages);
    if (c.name == "table.pdf") {
      EXPECT_EQ(pdftotext(copy, scratch, "copy.pdf"), text);
    }
    if (c.name == "font.pdf" || c.name == "names.pdf") {
      // Every page's first words are still there to read.
      const std::string kept = pdftotext(copy, scratch, "copy.pdf");
      for (int p = 1; p <= 6; ++p) EXPECT_NE(kept.find(fmt::format("marker{}", p)), std::string::npos) << p;
    }
    if (c.name == "page.pdf") {
      EXPECT_NE(std::find_if(outcome->actions.begin(), outcome->actions.end(),
                             [](const std::string& a) { return a.find("1 lost page(s)") != std::string::npos; }),
                outcome->actions.end());
    }
    // The same rebuild makes the same copy, in memory as on disk, but for the new identifier.
    const auto in_memory = repair_pdf(as_bytes(c.bytes), kNever);
    ASSERT_TRUE(in_memory) << in_memory.error().message;
    EXPECT_EQ(without_new_id(in_memory->data), without_new_id(copy));
  }
}

// A cancel while a large document is checked (its objects walked, its content read by the
// parser) ends the inspection and the repair as cancelled, with no verdict and no file left.
TEST(PdfRepairEngine, ACancelWhileALargeFileIsCheckedEndsItWithNothingLeft) {
  const auto folder = ::vl::test::fixture_folder("make_large_pdf.sh", "large_pdf");
  if (!folder) GTEST_SKIP() << "large PDF fixture missing (ghostscript)";
  const fs::path large = *folder / "large.pdf";
  for (const bool repair : {false, true}) {
    SCOPED_TRACE(repair ? "repair" : "inspection");
    test::ScratchDir dir;
    fs::create_directories(dir / "out");
    const CancelFlag user;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      user.cancel();
    });
    std::optional<DomainError> failure;
    if (repair) {
      auto r = repair_file_core(large, dir / "out", test::repair_call(user));
      if (!r) failure = r.error();
    } else {
      auto r = inspect_file_core(large, user);
      if (!r) failure = r.error();
    }
    canceller.join();
    ASSERT_TRUE(failure.has_value()) << "a cancelled check gives no verdict";
    EXPECT_EQ(failure->kind, ErrorKind::CancelledByUser) << failure->message;
    EXPECT_TRUE(fs::is_empty(dir / "out")) << "neither a copy nor its hidden file is left";
  }
}

}  // namespace
}  // namespace vl::repair::pdf
