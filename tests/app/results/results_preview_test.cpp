/*
 * Checks what a user sees of a candidate before recovering it: a rendered picture, raw bytes as
 * base64, or a hex view. Candidates carry their data inline and a small reader feeds it to the
 * code under test in pieces, so no engine or disk is involved. Image and PDF samples are made by
 * scripts with outside tools, and tests that need them skip when the tools are not there. Rendered
 * pictures are decoded again with libpng, so size and colour are judged on real pixels.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "app/results/preview.h"
#include "app/results/results_fixtures.h"
#include "app/results/thumbnail.h"
#include "formats/thumbnail.h"
#include "support/fixtures.h"
#include "support/memory_source.h"

namespace vl::app::results {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using test::make;

// Four bytes per pixel and no padding between rows, so pixel (x, y) starts at (y * width + x) * 4.
struct Decoded {
  uint32_t width = 0, height = 0;
  Bytes rgba;
};

// Reads a PNG back with libpng's simplified interface.
std::optional<Decoded> read_png(const Bytes& png) {
  png_image image{};
  // libpng refuses the struct unless it is zeroed and its version is set before the first call.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  // Asking for RGBA makes libpng convert whatever the file holds to 8-bit samples. It must be set
  // before PNG_IMAGE_SIZE, which works out the buffer size from the format.
  image.format = PNG_FORMAT_RGBA;
  Decoded d{image.width, image.height, Bytes(PNG_IMAGE_SIZE(image))};
  // A row stride of 0 means tightly packed rows, as Decoded expects.
  if (!png_image_finish_read(&image, nullptr, d.rgba.data(), 0, nullptr)) return std::nullopt;
  return d;
}

// A file that cannot be opened gives an empty result, so a wrong fixture name shows up later as a
// failed check on the bytes.
Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A candidate whose data is held inline, and a reader that hands it out as an engine would.
RecoveryCandidate holding(Bytes data, FileKind kind) {
  // The size is read here because the next line moves the data away.
  auto c = make({.id = "p", .kind = kind, .size = data.size()});
  c.inline_data = std::move(data);
  return c;
}
// Hands the data over in pieces of at most 4096 bytes, so the receiver has to join them: 5000
// bytes arrive as 4096 and then 904. A sink that refuses a piece ends the read with its own
// status. The candidate must have inline data; if that is empty, nothing is written and the read
// succeeds.
Status inline_reader(const RecoveryCandidate& c, ByteSink& sink) {
  const auto& d = *c.inline_data;
  for (size_t at = 0; at < d.size(); at += 4096) {
    if (auto st = sink.write_all(std::span(d).subspan(at, std::min<size_t>(4096, d.size() - at))); !st) return st;
  }
  return {};
}

// Makes the sample images once for the whole suite. Either dir_ is set or missing_ holds the
// reason it is not, and tests may use dir_ only in the first case.
class PreviewImages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto made = vl::test::fixture_folder("preview/make_preview_images.sh", "preview", {"convert", "ffmpeg"});
    if (made) {
      dir_ = *made;
    } else {
      // Only the message is kept here; SetUp turns it into a skip of each test, before the body
      // can read from dir_.
      missing_ = made.error().message();
    }
  }
  void SetUp() override {
    if (!missing_.empty()) GTEST_SKIP() << missing_;
  }
  static Bytes file(const char* name) { return read_file(dir_ / name); }

  static inline fs::path dir_;
  static inline std::string missing_;
};

// The widths and heights are those after scaling: a 2000 x 1000 picture is fitted to a long side
// of 1024 and becomes 1024 x 512. The 300 x 200 one already fits and must not be enlarged.
TEST_F(PreviewImages, EveryFormatRendersScaledWithItsColours) {
  struct Case {
    const char* file;
    FileKind kind;
    uint32_t width, height;
  };
  for (const Case& c : {Case{"flat.jpg", FileKind::Jpeg, 1024, 512}, Case{"progressive.jpg", FileKind::Jpeg, 1024, 512},
                        Case{"cmyk.jpg", FileKind::Jpeg, 1024, 512}, Case{"flat.png", FileKind::Png, 1024, 512},
                        Case{"interlaced.png", FileKind::Png, 1024, 512}, Case{"deep.png", FileKind::Png, 300, 200},
                        Case{"flat.gif", FileKind::Gif, 1024, 512}, Case{"flat.bmp", FileKind::Bmp, 1024, 512},
                        Case{"flat.webp", FileKind::Webp, 1024, 512}, Case{"flat.tif", FileKind::Tiff, 1024, 512},
                        Case{"flat.psd", FileKind::Psd, 1024, 512}}) {
    const auto preview = preview_candidate(inline_reader, holding(file(c.file), c.kind), vl::CancelFlag());
    ASSERT_TRUE(preview.has_value()) << c.file << ": " << preview.error().message;
    EXPECT_EQ(preview->mime, "image/png") << c.file;
    EXPECT_EQ(preview->note, kNoteRenderedThumbnail) << c.file;
    EXPECT_FALSE(preview->truncated) << c.file;
    // The preview holds its picture as base64, so the same file is rendered once more directly to
    // get PNG bytes that can be decoded.
    const auto png = build_thumbnail(file(c.file), c.kind, kThumbnailMaxEdge, CancelFlag());
    ASSERT_TRUE(png.has_value()) << c.file;
    const auto d = read_png(*png);
    ASSERT_TRUE(d.has_value()) << c.file;
    EXPECT_EQ(d->width, c.width) << c.file;
    EXPECT_EQ(d->height, c.height) << c.file;
    // The centre pixel lies well away from edges, where scaling could blend in other values. For
    // 1024 x 512 it is pixel 256 * 1024 + 512 = 262656, at byte 1050624.
    const uint8_t* mid = &d->rgba[(size_t{d->height / 2} * d->width + d->width / 2) * 4];
    EXPECT_NEAR(mid[0], 0x33, 8) << c.file;  // the CMYK round trip is the loosest
    EXPECT_NEAR(mid[1], 0x66, 8) << c.file;
    EXPECT_NEAR(mid[2], 0x99, 8) << c.file;
    EXPECT_EQ(mid[3], 0xff) << c.file;
  }
}

TEST_F(PreviewImages, TruncatedJpegGetsItsDecodablePartWithGrey) {
  Bytes cut = file("photo.jpg");
  cut.resize(cut.size() / 2);
  // Cut short, the stream is closed with an EOI and the second decoder fills what is missing.
  EXPECT_TRUE(build_thumbnail(cut, FileKind::Jpeg, 1024, CancelFlag()).has_value());
  // Cut inside data that is no Huffman code (a run of one bits): the rows decoded before it
  // still make the thumbnail, at reduced scale, with the rows below it left transparent.
  Bytes damaged = cut;
  // In JPEG picture data FF 00 stands for a plain FF byte, whereas FF before another value would
  // be read as a marker. Eight pairs therefore add 64 one bits, longer than the 16-bit limit of a
  // Huffman code.
  for (int i = 0; i < 8; ++i) damaged.insert(damaged.end(), {0xFF, 0x00});
  const auto thumb = build_thumbnail(damaged, FileKind::Jpeg, 1024, CancelFlag());
  ASSERT_TRUE(thumb.has_value());
  const auto t = read_png(*thumb);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->rgba[3], 255);                                           // top left: decoded
  EXPECT_EQ(t->rgba[(size_t{t->height - 1} * t->width) * 4 + 3], 0);  // bottom left: never read
  // The damaged file must still reach the user as a picture and not fall back to raw JPEG bytes.
  const auto preview = preview_candidate(inline_reader, holding(damaged, FileKind::Jpeg), vl::CancelFlag());
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(preview->mime, "image/png");
  // Leading junk before the start-of-image marker is skipped.
  Bytes junk = {1, 2, 3};
  junk.insert(junk.end(), cut.begin(), cut.end());
  // Calls the partial decoder directly. It marks missing rows in grey, while the thumbnail above
  // left them transparent, which is why the two checks look at different channels.
  const auto partial = render_partial_jpeg_preview(junk, vl::CancelFlag());
  ASSERT_TRUE(partial.has_value());
  const auto d = read_png(*partial);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->width, 640u);
  // First pixel of the last row, the part of the picture furthest from the data that was kept.
  const uint8_t* last = &d->rgba[(size_t{d->height - 1} * d->width) * 4];
  EXPECT_EQ(last[0], 0x80);  // the rows never decoded are grey
  EXPECT_EQ(last[1], 0x80);
}

// The sizes the headers declare, as ImageMagick wrote them; an icon's is its largest picture.
TEST_F(PreviewImages, HeadersDeclareThePictureSize) {
  struct Case {
    const char* file;
    FileKind kind;
    uint32_t width, height;
  };
  // These are sizes before scaling, so flat.jpg is 2000 x 1000 here although its thumbnail is 1024
  // x 512.
  for (const Case& c : {Case{"flat.jpg", FileKind::Jpeg, 2000, 1000}, Case{"progressive.jpg", FileKind::Jpeg, 2000, 1000},
                        Case{"flat.png", FileKind::Png, 2000, 1000}, Case{"interlaced.png", FileKind::Png, 2000, 1000},
                        Case{"flat.gif", FileKind::Gif, 2000, 1000}, Case{"flat.bmp", FileKind::Bmp, 1200, 600},
                        Case{"flat.webp", FileKind::Webp, 2000, 1000}, Case{"flat.ico", FileKind::Ico, 256, 256}}) {
    EXPECT_EQ(formats::picture_size(file(c.file), c.kind), std::make_optional(std::make_pair(c.width, c.height))) << c.file;
  }
  EXPECT_FALSE(formats::picture_size(file("flat.tif"), FileKind::Tiff).has_value());  // not read here
  // With no size to be found the answer is empty, not 0 x 0: this JPEG ends right after its start
  // marker, before any frame header, and the GIF bytes lack the signature.
  EXPECT_FALSE(formats::picture_size(Bytes{0xFF, 0xD8, 0xFF}, FileKind::Jpeg).has_value());
  EXPECT_FALSE(formats::picture_size(Bytes(5000, 0xAB), FileKind::Gif).has_value());
}

// Pictures the renderer does not draw whose headers declare a side above a thumbnail's never
// reach the page as they are, where they would be decoded whole: "preview not available".
TEST_F(PreviewImages, PicturesLargerThanAThumbnailAreNeverSentWhole) {
  // A PNG whose header claims 60000 x 60000 pixels (CRC made right): refused before decoding.
  Bytes claimed = file("flat.png");
  // Width and height as big-endian 32-bit numbers: 0xEA60 is 60000.
  const uint8_t dims[8] = {0, 0, 0xEA, 0x60, 0, 0, 0xEA, 0x60};
  // The width starts at byte 16, after the 8-byte signature, the 4-byte chunk length and the
  // 4-byte chunk type; the height follows it.
  std::copy(dims, dims + 8, claimed.begin() + 16);
  // A PNG chunk's CRC covers its type and data but not its length: 4 + 13 = 17 bytes from offset
  // 12. The CRC itself is stored right behind them, at 12 + 17 = 29, highest byte first. Without
  // the new value the file could be refused for a bad checksum and not for its size.
  const uint32_t crc = static_cast<uint32_t>(::crc32(0, claimed.data() + 12, 17));
  for (size_t k = 0; k < 4; ++k) claimed[29 + k] = static_cast<uint8_t>(crc >> (24 - 8 * k));
  Bytes cut_png = file("flat.png");
  // The header chunk ends at byte 33, so 60 bytes keep the declared size but not the picture data.
  cut_png.resize(60);
  struct Case {
    const char* what;
    Bytes bytes;
    FileKind kind;
    uint32_t width, height;
  };
  for (const Case& c : {Case{"16000 x 8000 PNG", file("huge.png"), FileKind::Png, 16000, 8000},
                        Case{"run-length bitmap", file("rle.bmp"), FileKind::Bmp, 2000, 2000},
                        Case{"PNG header of 60000 x 60000", claimed, FileKind::Png, 60000, 60000},
                        Case{"2000 x 1000 PNG cut after its header", cut_png, FileKind::Png, 2000, 1000}}) {
    // Each case needs a readable size above the thumbnail limit and a renderer that gives up. Both
    // are confirmed first, because otherwise the refusal below could have another cause.
    const auto size = formats::picture_size(c.bytes, c.kind);
    ASSERT_TRUE(size.has_value()) << c.what;
    EXPECT_EQ(*size, std::make_pair(c.width, c.height)) << c.what;
    const auto thumb = build_thumbnail(c.bytes, c.kind, kThumbnailMaxEdge, CancelFlag());
    ASSERT_FALSE(thumb.has_value()) << c.what << ": the renderer draws it, which is not the case tested here";
    EXPECT_EQ(thumb.error().kind, ErrorKind::InvalidData) << c.what;
    const auto preview = preview_candidate(inline_reader, holding(c.bytes, c.kind), vl::CancelFlag());
    // An assertion is needed here, since the lines after it read the error, which exists only when
    // the preview failed.
    ASSERT_FALSE(preview.has_value()) << c.what << " was sent as " << preview->mime;
    EXPECT_EQ(preview.error().kind, ErrorKind::NotSupported) << c.what;
    EXPECT_EQ(preview.error().message, kPreviewNotAvailable) << c.what;
  }
}

TEST_F(PreviewImages, HostileAndForeignBytesFallBackToRawBytes) {
  struct Case {
    Bytes bytes;
    FileKind kind;
    const char* mime;
  };
  // Cut after its header: nothing to draw, and the header says the picture fits a thumbnail.
  Bytes cut_png = file("deep.png");
  // As with the larger PNG above, the header survives, but 300 x 200 is within the limit, so the
  // raw bytes may be sent.
  cut_png.resize(60);
  // The other cases are filler or a bare start marker. For the GIF and JPEG ones picture_size
  // finds nothing, as tested above, and an unknown size does not block the raw fallback.
  for (const Case& c : {Case{cut_png, FileKind::Png, "image/png"},
                        Case{Bytes(5000, 0xAB), FileKind::Heic, "image/heic"},
                        Case{Bytes(5000, 0xAB), FileKind::Gif, "image/gif"},
                        Case{Bytes(5000, 0xAB), FileKind::Webp, "image/webp"},
                        Case{Bytes(5000, 0xAB), FileKind::Tiff, "image/tiff"},
                        Case{Bytes{0xFF, 0xD8, 0xFF}, FileKind::Jpeg, "image/jpeg"}}) {
    const auto p = preview_candidate(inline_reader, holding(c.bytes, c.kind), vl::CancelFlag());
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->mime, c.mime);
    EXPECT_EQ(p->note, kNoteNotFullProof);
    // The fallback must carry the input unchanged and whole, including the bytes that could not be
    // decoded.
    EXPECT_EQ(p->base64, encode_base64(c.bytes));
  }
  CancelFlag cancelled;
  // The flag is set before the call. The same file renders in an earlier test, so the error can
  // only come from the cancellation.
  cancelled.cancel();
  EXPECT_EQ(build_thumbnail(file("flat.png"), FileKind::Png, 1024, cancelled).error().kind,
            ErrorKind::CancelledByUser);
}

TEST(ResultsPreview, TextAndTypesAndTruncation) {
  const Bytes small(2048, 'a');
  const auto whole = preview_candidate(inline_reader, holding(small, FileKind::Txt), vl::CancelFlag());
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->mime, "text/plain");
  EXPECT_FALSE(whole->truncated);
  EXPECT_EQ(whole->note, kNoteNotFullProof);

  const Bytes big(10 << 20, 'b');
  const auto cut = preview_candidate(inline_reader, holding(big, FileKind::Txt), vl::CancelFlag());
  ASSERT_TRUE(cut.has_value());
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->note, kNoteTruncated);
  // Base64 turns each group of 3 bytes, the last one possibly partial, into 4 characters, so the
  // length is rounded up: 10 bytes would give 12 / 3 * 4 = 16. This ties the payload to
  // kPreviewLimit, not to the 10 MiB offered.
  EXPECT_EQ(cut->base64.size(), (kPreviewLimit + 2) / 3 * 4);

  // The reader could supply these bytes, so the refusal depends on the file type alone.
  for (FileKind k : {FileKind::Mp4, FileKind::Docx}) {
    const auto refused = preview_candidate(inline_reader, holding(small, k), vl::CancelFlag());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), DomainError(ErrorKind::NotSupported, "preview not available for this type"));
  }
  // An engine that fails before any byte: its error; after some bytes: what came, truncated.
  const CandidateReader broken = [](const RecoveryCandidate&, ByteSink&) -> Status {
    return fail(ErrorKind::EngineUnavailable, "no engine can extract this candidate");
  };
  EXPECT_EQ(preview_candidate(broken, holding(small, FileKind::Pdf), vl::CancelFlag()).error().kind,
            ErrorKind::EngineUnavailable);
  const CandidateReader halfway = [](const RecoveryCandidate&, ByteSink& sink) -> Status {
    const Bytes some(10, 'x');
    // The sink's own refusal takes priority, so the read error below is reached only after the ten
    // bytes were accepted.
    if (auto st = sink.write_all(some); !st) return st;
    return fail(ErrorKind::SourceReadError, "input/output error");
  };
  const auto partial = preview_candidate(halfway, holding(small, FileKind::Txt), vl::CancelFlag());
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->mime, "text/plain");
  // Ten bytes did arrive, so the read error becomes a truncated preview and is not returned as a
  // failure.
  EXPECT_TRUE(partial->truncated);
}

// PDFs are drawn by poppler's renderer into a picture of their first page: web views do not
// show PDF bytes reliably, so the page never gets them.
TEST(ResultsPreview, PdfFirstPageAsPicture) {
  if (!vl::test::have_tool("pdftoppm gs qpdf")) GTEST_SKIP() << "pdftoppm, ghostscript or qpdf is not installed";
  const auto made = vl::test::fixture_folder("make_pdf_samples.sh", "preview-pdf");
  // Once the tools are known to be installed, a script that fails is a test failure and no longer
  // a reason to skip.
  ASSERT_TRUE(made) << made.error().message();
  const fs::path dir = *made;
  for (const char* name : {"gs.pdf", "objstm.pdf", "linear.pdf"}) {
    const auto p = preview_candidate(inline_reader, holding(read_file(dir / name), FileKind::Pdf), vl::CancelFlag());
    ASSERT_TRUE(p.has_value()) << name;
    EXPECT_EQ(p->mime, "image/png") << name;
    EXPECT_EQ(p->note, kNotePdfFirstPage) << name;
    // The picture itself: a letter page, 1,024 pixels on its long side, white with dark text.
    const auto png = render_pdf_first_page(read_file(dir / name));
    ASSERT_TRUE(png.has_value()) << name;
    // Equal base64 ties the preview to this PNG, so the pixel checks below hold for what the user
    // gets. It also needs two renderings of one file to be byte for byte the same.
    EXPECT_EQ(p->base64, encode_base64(*png)) << name;
    const auto d = read_png(*png);
    ASSERT_TRUE(d.has_value()) << name;
    EXPECT_EQ(std::max(d->width, d->height), kThumbnailMaxEdge) << name;
    EXPECT_LT(d->width, d->height) << name;
    size_t dark = 0;
    // Red alone is enough to tell dark text from white paper.
    for (size_t i = 0; i + 3 < d->rgba.size(); i += 4) dark += d->rgba[i] < 100 ? 1u : 0u;
    EXPECT_GT(dark, 0u) << name;
    // A blank page fails the check above and a mostly black one fails here. A letter page 1024
    // pixels high is about 791 wide, so the limit is roughly 81,000 dark pixels.
    EXPECT_LT(dark, d->rgba.size() / 4 / 10) << name;
  }
  // A PDF cut before its pages, and bytes that are no PDF: refused, never shown as a success.
  Bytes cut = read_file(dir / "gs.pdf");
  cut.resize(120);
  // Unlike the image types, a PDF that cannot be drawn has no raw fallback.
  for (const Bytes& bad : {cut, Bytes(4096, 'x')}) {
    const auto p = preview_candidate(inline_reader, holding(bad, FileKind::Pdf), vl::CancelFlag());
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error(), DomainError(ErrorKind::NotSupported, std::string(kPdfNotRendered)));
  }
}

TEST(ResultsPreview, Base64) {
  // The inputs leave remainders of 0, 1 and 2 bytes, which give no, two and one padding signs. The
  // last pair has bytes above 0x7F and needs the slash, so it also fixes the standard alphabet and
  // not the URL one.
  const std::map<std::string, std::string> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="}};
  for (const auto& [in, out] : cases) EXPECT_EQ(encode_base64(Bytes(in.begin(), in.end())), out);
}

TEST(ResultsHex, LinesAndCandidateWindows) {
  const Bytes four = {0x41, 0x00, 0x7F, 0x80};
  const auto v = build_hex_view(four, 16, 4);
  ASSERT_EQ(v.lines.size(), 1u);
  // The offset is printed as 12 hex digits, so 16 becomes 10. Twelve of the 16 places are empty at
  // 3 characters each, hence 36 spaces to keep the text column aligned. Only 0x41 is printable;
  // the other bytes appear as dots.
  EXPECT_EQ(v.lines[0], "000000000010  41 00 7F 80" + std::string(36, ' ') + "  A...");

  Bytes data(100);
  // Each byte equals its own offset, so a window taken from the wrong place shows in the output.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  auto c = holding(data, FileKind::Zip);
  c.size_estimate = 5000;  // inline data decides the total
  struct Case {
    uint64_t offset, length, shown, lines;
  };
  // At 16 bytes a line, 100 bytes make six full lines and one of four. A window from 96 is clipped
  // to the four bytes left. Starting at kPreviewLimit gives an empty view, not an error, and so
  // does the last case, whose offset and length would overflow if added.
  for (const Case& k : {Case{0, 4096, 100, 7}, Case{0, 0, 1, 1}, Case{10, 0, 0, 0}, Case{96, 100, 4, 1},
                        Case{kPreviewLimit, 10, 0, 0}, Case{UINT64_MAX, UINT64_MAX, 0, 0}}) {
    const auto view = read_candidate_bytes(inline_reader, c, k.offset, k.length);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->length, k.shown) << k.offset << "+" << k.length;
    EXPECT_EQ(view->lines.size(), k.lines) << k.offset << "+" << k.length;
    EXPECT_EQ(view->total, 100u);
    // The requested offset is returned as it was, even when it lies past the end.
    EXPECT_EQ(view->offset, k.offset);
  }
  // The seventh line starts at 96, which is 0x60, and its four bytes are the codes of a backquote
  // and the letters a to c.
  const auto last = read_candidate_bytes(inline_reader, c, 0, 4096)->lines.back();
  EXPECT_EQ(last, "000000000060  60 61 62 63" + std::string(36, ' ') + "  `abc");

  const Bytes big(200'000, 7);
  // Twice the requested amount is available, so it is the cap that shortens the view.
  EXPECT_EQ(read_candidate_bytes(inline_reader, holding(big, FileKind::Zip), 0, 100'000)->length, kHexMaxLength);
}

TEST(ResultsHex, SourceWindows) {
  vl::test::MemorySource source(Bytes(1000, 0x55));
  struct Case {
    uint64_t offset, length, shown;
  };
  // Windows are clipped to the 1000 bytes of the source: 990 + 100 leaves 10. Starting at the end
  // or beyond it succeeds with nothing shown.
  for (const Case& k : {Case{0, 16, 16}, Case{990, 100, 10}, Case{1000, 10, 0}, Case{5000, 10, 0},
                        Case{0, 1'000'000, 1000}, Case{0, 0, 0}}) {
    const auto view = read_source_bytes(source, k.offset, k.length);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->length, k.shown);
    EXPECT_EQ(view->total, 1000u);
  }
  vl::test::FaultySource bad(Bytes(1000, 1));
  // The whole source is unreadable, so there is no part to show and the read error must come
  // through.
  bad.add_bad_range(0, 1000);
  EXPECT_EQ(read_source_bytes(bad, 0, 16).error().kind, ErrorKind::SourceReadError);
}

}  // namespace
}  // namespace vl::app::results
