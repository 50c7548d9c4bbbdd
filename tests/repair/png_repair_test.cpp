// The PNG repair engine over images of every colour type made by ImageMagick and over
// hand-made files whose image data is laid out exactly, damaged the ways files break;
// repaired copies are judged by pngcheck and decoded by libpng.
#include <gtest/gtest.h>

#include <png.h>

#include "entry_support.h"
#include "formats/png/png.h"
#include "formats/validate.h"
#include "repair/entry.h"
#include "repair/png/engine.h"
#include "repair_support.h"
#include "support/fixtures.h"
#include "support/report_codes.h"

namespace vl::repair {

using formats::kPngSignature;
using formats::read_png_chunks;
using formats::validate_structure;
using formats::write_png_chunk;

namespace {

using test::ByteVec;
namespace fs = test::fs;

// Every call that isn't meant to be cancelled shares this flag. Being const does not protect it,
// since cancel() can be called on a const CancelFlag, so a test that wants cancellation makes its
// own.
const CancelFlag kNever;

::vl::test::ToolResult<fs::path> png_samples() { return ::vl::test::fixture_folder("make_png_samples.sh", "png"); }

// Declares two names in the caller's scope, so it needs a braced block and a distinct name for
// each use there. The assertion returns from the enclosing function, which must therefore return
// void. Missing tools fail the test, where the ZIP fixtures' macro skips it.
#define VL_REQUIRE_PNG_SAMPLES(dir)                                                 \
  const auto dir##_opt = png_samples();                                             \
  ASSERT_TRUE(dir##_opt.has_value()) << "PNG fixture tools missing (convert, ffmpeg)"; \
  const fs::path dir = *dir##_opt

// Overwrites four bytes in place, highest byte first, and doesn't grow the vector: at + 4 must not
// pass its end.
void put_be32(ByteVec& out, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
// The casts come before the shifts because a byte would otherwise be promoted to int, and a value
// of 0x80 or more shifted by 24 does not fit one. The caller makes sure that four bytes are there.
uint32_t be32_at(const ByteVec& b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

struct RawChunk {
  std::string type;
  ByteVec data;
};

// Writes the chunks in the order given and checks nothing about them, so a test can leave out
// IEND, add an unknown type or give a header with impossible fields.
ByteVec png_of(const std::vector<RawChunk>& chunks) {
  ByteVec out(kPngSignature.begin(), kPngSignature.end());
  for (const auto& c : chunks) write_png_chunk(out, c.type, c.data);
  return out;
}

// The 13 bytes are width, height, depth, colour type, compression, filter method and interlace.
// Bytes 10 and 11 stay 0, the one value PNG defines for each. The tests below use colour types 0
// (grey), 2 (RGB) and 3 (palette).
ByteVec ihdr(uint32_t w, uint32_t h, uint8_t depth, uint8_t color, uint8_t interlace = 0) {
  ByteVec d(13, 0);
  put_be32(d, 0, w);
  put_be32(d, 4, h);
  d[8] = depth;
  d[9] = color;
  d[12] = interlace;
  return d;
}

// Greyscale rows of 100 samples (row length 101), stored uncompressed, so that a cut of the
// image data keeps exactly the rows before it.
ByteVec grey_rows(uint32_t height) {
  ByteVec raw;
  for (uint32_t y = 0; y < height; ++y) {
    // Filter type 0 leaves the samples as they are, so decoded pixels can be compared directly
    // with these bytes.
    raw.push_back(0);
    // With 100 rows the values run from 1 to 99 + 99 + 1 = 199, so no sample is 0 and a zero in a
    // decoded image can only come from a filled row. From 157 rows on the sum would wrap to 0 and
    // break that.
    for (uint32_t x = 0; x < 100; ++x) raw.push_back(static_cast<uint8_t>(x + y + 1));
  }
  return raw;
}

// Offset of the first chunk of this type.
size_t chunk_at(const ByteVec& png, std::string_view type) {
  // Starts after the 8-byte signature and steps over length, type, data and CRC: 12 bytes plus the
  // data length. The offset returned is that of the length field, so the type is at +4 and the
  // data at +8.
  for (size_t at = 8; at + 8 <= png.size(); at += 12 + be32_at(png, at)) {
    if (std::string_view(reinterpret_cast<const char*>(&png[at + 4]), 4) == type) return at;
  }
  // Offset 0 lies in the signature, where no chunk can start, so it stands for "not found".
  return 0;
}

bool pngcheck_ok(const ByteVec& bytes, const test::ScratchDir& dir, const std::string& name) {
  const fs::path path = dir / name;
  test::write_file(path, bytes);
  return test::run_quiet("pngcheck -q " + test::quoted(path));
}

// One byte per pixel with no row padding or filter bytes: pixel (x, y) is at y * width + x, while
// in the raw data of grey_rows it is at y * 101 + 1 + x.
struct Decoded {
  uint32_t width = 0, height = 0;
  ByteVec grey;
};

// Uses libpng's simplified reader. The struct must start zeroed with its version set, and the
// format must be chosen between the two calls, because PNG_IMAGE_SIZE depends on it. A row stride
// of 0 asks for tightly packed rows. An error in either step gives nullopt.
std::optional<Decoded> decode_grey(const ByteVec& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  image.format = PNG_FORMAT_GRAY;
  Decoded d{image.width, image.height, ByteVec(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, d.grey.data(), 0, nullptr)) return std::nullopt;
  return d;
}

using ::vl::test::codes;

// A sound file yields the single marker action and the same bytes. Inspection calls it not
// repairable because there is nothing to repair, so that flag alone does not tell a sound file
// from a hopeless one.
TEST(PngRepairEngine, IntactFilesComeBackUnchanged) {
  VL_REQUIRE_PNG_SAMPLES(dir);
  const PngRepairEngine engine;
  EXPECT_EQ(engine.id(), "repair.png");
  for (const char* name : {"gray8.png", "gray1.png", "palette_trns.png", "palette2.png", "rgba.png", "rgb16.png",
                           "interlaced.png", "grey_alpha16_interlaced.png", "idats.png", "text.png", "one.png"}) {
    const ByteVec png = test::read_file(dir / name);
    const auto out = engine.repair(png, kNever);
    ASSERT_TRUE(out) << name << ": " << out.error().message;
    EXPECT_EQ(out->actions, std::vector<std::string>{"no_changes_needed"}) << name;
    EXPECT_EQ(out->data, png) << name;
    const auto report = engine.inspect(png, kNever);
    ASSERT_TRUE(report) << name;
    EXPECT_TRUE(report->issues.empty()) << name;
    EXPECT_FALSE(report->repairable) << name;
    EXPECT_EQ(report->summary, "no structural problems found") << name;
  }
}

TEST(PngRepairEngine, SignatureIsRestored) {
  VL_REQUIRE_PNG_SAMPLES(dir);
  const ByteVec png = test::read_file(dir / "rgba.png");
  ByteVec garbage = test::noise_bytes(100);
  garbage.insert(garbage.end(), png.begin(), png.end());
  auto out = repair_png(garbage, kNever);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->actions, std::vector<std::string>{"png.strip_garbage_before_signature:100"});
  EXPECT_EQ(out->data, png);
  const auto report = inspect_png(garbage, kNever);
  ASSERT_TRUE(report);
  EXPECT_EQ(codes(*report), std::vector<std::string>{"png.bad_signature"});
  // The issue is only a warning, since the picture behind the garbage is whole, yet the file as it
  // stands still counts as invalid.
  EXPECT_EQ(report->issues[0].severity, IssueSeverity::Warning);
  EXPECT_TRUE(report->repairable);
  EXPECT_EQ(report->status, IntegrityStatus::Invalid);

  // Without its first 8 bytes the file begins with the length field of IHDR, which is enough to
  // recognise it and put the signature back.
  const ByteVec headless(png.begin() + 8, png.end());
  out = repair_png(headless, kNever);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->actions, std::vector<std::string>{"png.restore_signature"});
  EXPECT_EQ(out->data, png);

  // With neither a signature nor an IHDR, repair returns an error, while inspection still succeeds
  // and reports the same code as an issue. Both calls see the same noise because the generator's
  // seed is fixed.
  const auto none = repair_png(test::noise_bytes(64), kNever);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), DomainError(ErrorKind::NotSupported, "png.missing_signature: no IHDR found"));
  EXPECT_EQ(codes(inspect_png(test::noise_bytes(64), kNever).value()), std::vector<std::string>{"png.missing_signature"});
}

TEST(PngRepairEngine, ChunksWithBrokenCrcs) {
  VL_REQUIRE_PNG_SAMPLES(dir);
  test::ScratchDir scratch;
  struct Case {
    const char* file;
    const char* chunk;
    std::vector<std::string> actions;
  };
  // The data is intact in each case and just the stored CRC is wrong. What follows depends on the
  // chunk: optional text is dropped, a palette or header gets a new CRC, and image data gets one
  // on the evidence that it still inflates.
  const Case cases[] = {
      {"text.png", "tEXt", {"png.drop_chunk_bad_crc:tEXt"}},
      {"palette_trns.png", "PLTE", {"png.recompute_crc:PLTE"}},
      {"gray8.png", "IHDR", {"png.recompute_crc:IHDR"}},
      {"idats.png", "IDAT", {"png.recompute_crc:IDAT(data inflates cleanly)"}},
  };
  for (const auto& c : cases) {
    ByteVec png = test::read_file(dir / c.file);
    const size_t at = chunk_at(png, c.chunk);
    ASSERT_NE(at, 0u) << c.file;
    // For an IHDR at offset 8 with 13 data bytes this is 8 + 12 + 13 - 1 = 32, the end of the
    // chunk. XOR with a nonzero value is certain to change the byte.
    png[at + 12 + be32_at(png, at) - 1] ^= 0x5A;  // the CRC's last byte
    const auto report = inspect_png(png, kNever);
    ASSERT_TRUE(report);
    ASSERT_EQ(codes(*report), std::vector<std::string>{"png.crc_mismatch"}) << c.file;
    EXPECT_EQ(report->issues[0].message, std::string("CRC mismatch in ") + c.chunk);
    // The offset reported is the start of the chunk, at its length field, and not the position of
    // the CRC.
    EXPECT_EQ(report->issues[0].offset, at);
    EXPECT_TRUE(report->repairable);
    const auto out = repair_png(png, kNever);
    ASSERT_TRUE(out) << c.file;
    EXPECT_EQ(out->actions, c.actions) << c.file;
    EXPECT_TRUE(pngcheck_ok(out->data, scratch, c.file)) << c.file;
  }

  // A palette of a length no palette has is dropped, and the image has no colours left.
  ByteVec odd = png_of({{"IHDR", ihdr(2, 1, 8, 3)}, {"PLTE", ByteVec(50, 7)}, {"IDAT", test::compress({0, 0, 1}, true)}, {"IEND", {}}});
  // Past the 8 header bytes and 50 data bytes lies the first CRC byte. A palette holds three bytes
  // per colour, and 50 is not a multiple of three, so a new CRC could not make this one usable.
  odd[chunk_at(odd, "PLTE") + 8 + 50] ^= 1;
  const auto no_palette = repair_png(odd, kNever);
  ASSERT_FALSE(no_palette);
  EXPECT_EQ(no_palette.error(), DomainError(ErrorKind::NotSupported, "png.missing_plte: palette image without intact palette"));

  // An unknown critical chunk with a wrong CRC is named as critical.
  ByteVec critical = png_of({{"IHDR", ihdr(2, 1, 8, 0)}, {"ABCD", {1, 2}}, {"IDAT", test::compress({0, 0, 1}, true)}, {"IEND", {}}});
  // Two data bytes put the CRC at +10. In PNG an upper-case first letter marks a chunk as
  // critical, which is why the action carries that word.
  critical[chunk_at(critical, "ABCD") + 10] ^= 1;
  EXPECT_EQ(repair_png(critical, kNever)->actions, std::vector<std::string>{"png.drop_chunk_bad_crc:ABCD(critical)"});
}

// Level 0 stores the rows as they are, and 10,100 bytes fit in one stored block, so row r starts
// at data + 7 + r * 101 in the file. That lets each cut or damaged byte be aimed at a known row
// and the exact number of recovered rows be checked.
TEST(PngRepairEngine, CutImageDataKeepsTheCompleteRows) {
  test::ScratchDir scratch;
  const ByteVec raw = grey_rows(100);
  const ByteVec png = png_of({{"IHDR", ihdr(100, 100, 8, 0)}, {"IDAT", test::compress(raw, true, 0)}, {"IEND", {}}});
  const size_t data = chunk_at(png, "IDAT") + 8;
  // zlib header and stored-block header, then 40.5 rows.
  const ByteVec cut(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(data + 2 + 5 + 101 * 40 + 50));
  const auto report = inspect_png(cut, kNever);
  ASSERT_TRUE(report);
  EXPECT_EQ(codes(*report), (std::vector<std::string>{"png.missing_iend", "png.truncated_idat"}));
  // 40 rows of 101 bytes and 50 more make 4090, out of 100 * 101 = 10100. The count includes the
  // filter bytes.
  EXPECT_EQ(report->issues[1].message, "image data inflates to 4090 of 10100 bytes");
  EXPECT_TRUE(report->repairable);
  auto out = repair_png(cut, kNever);
  ASSERT_TRUE(out) << out.error().message;
  // Row 40 has 50 bytes left, but a row counts only when whole, so rows 0 to 39 are kept and the
  // remaining 60 are filled.
  EXPECT_EQ(out->actions, (std::vector<std::string>{"png.partial_rows_recovered:40/100", "png.fill_missing_rows_with_zero",
                                                    "png.append_iend"}));
  EXPECT_TRUE(pngcheck_ok(out->data, scratch, "cut.png"));
  auto image = decode_grey(out->data);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->grey.size(), 100u * 100u);
  EXPECT_EQ(image->grey[39 * 100 + 5], raw[39 * 101 + 1 + 5]);
  EXPECT_EQ(image->grey[40 * 100 + 5], 0);
  EXPECT_EQ(image->grey[99 * 100 + 99], 0);

  // A row whose filter byte is impossible ends what is kept.
  ByteVec bad_filter = cut;
  // This is the filter byte of row 29. PNG defines types 0 to 4, so 7 stops recovery there and
  // leaves rows 0 to 28, which makes 29, although the data goes on to row 40.
  bad_filter[data + 7 + 29 * 101] = 7;
  out = repair_png(bad_filter, kNever);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->actions.at(0), "png.partial_rows_recovered:29/100");
  image = decode_grey(out->data);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->grey[28 * 100 + 5], raw[28 * 101 + 1 + 5]);
  EXPECT_EQ(image->grey[29 * 100 + 5], 0);

  // Cut before the first complete row.
  const ByteVec early(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(data + 2 + 5 + 60));
  // Just 60 of the first row's 101 bytes are left, so there is nothing to build a picture from,
  // and inspection must agree that the file is not repairable.
  const auto none = repair_png(early, kNever);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), DomainError(ErrorKind::InvalidData, "png.truncated_idat: no complete image row recoverable"));
  EXPECT_FALSE(inspect_png(early, kNever)->repairable);
}

// The chunk at `chunk` with its byte at `at` flipped, its CRC made right again: only the
// compressed image data is wrong.
ByteVec flipped_in_chunk(ByteVec png, size_t chunk, size_t at) {
  // Here `at` is an offset in the file, not in the chunk, and must point into the chunk's data:
  // the length is read after the flip, so a changed length field would misplace the CRC.
  png[at] ^= 0xFF;
  const size_t length = be32_at(png, chunk);
  ByteVec rewritten;
  write_png_chunk(rewritten, std::string(reinterpret_cast<const char*>(&png[chunk + 4]), 4),
                  ByteVec(png.begin() + static_cast<std::ptrdiff_t>(chunk + 8),
                          png.begin() + static_cast<std::ptrdiff_t>(chunk + 8 + length)));
  // The chunk is written anew just for its last four bytes, the CRC. Nothing moves, so offsets
  // taken from the original file still hold.
  std::copy(rewritten.end() - 4, rewritten.end(), png.begin() + static_cast<std::ptrdiff_t>(chunk + 8 + length));
  return png;
}

// Image data that inflates to its full length from a stream that fails its check is not cut
// short: nothing is filled in, and the rows are kept as coming from damaged data. A stream
// whose last bytes are missing is cut short even when every row came through.
TEST(PngRepairEngine, FullImageDataFromADamagedStream) {
  VL_REQUIRE_PNG_SAMPLES(dir);
  test::ScratchDir scratch;
  const ByteVec idats = test::read_file(dir / "idats.png");
  size_t last = chunk_at(idats, "IDAT");
  // The zlib checksum sits at the end of the last IDAT chunk, while chunk_at finds the first, so
  // this walks on from there and remembers the latest one seen.
  for (size_t at = last; at != 0 && at + 12 <= idats.size(); at += 12 + be32_at(idats, at)) {
    if (std::string_view(reinterpret_cast<const char*>(&idats[at + 4]), 4) == "IDAT") last = at;
  }
  const ByteVec raw = grey_rows(100);
  const ByteVec stored = png_of({{"IHDR", ihdr(100, 100, 8, 0)}, {"IDAT", test::compress(raw, true, 0)}, {"IEND", {}}});
  const size_t stored_idat = chunk_at(stored, "IDAT");
  // The stream ends with a four-byte checksum. Dropping two of them below leaves the compressed
  // rows complete but the stream unfinished.
  const ByteVec zlib = test::compress(raw, true);
  struct Case {
    const char* what;
    ByteVec bytes;
    uint32_t height;
    std::string issue;
    std::string message;
    std::string action;
  };
  // The first two streams run to their end and fail the checksum, giving png.decode_error; the
  // third stops early, giving png.truncated_idat although its byte count is full. In the stored
  // data, byte 7 of row 50 is sample 6, after the filter byte.
  const Case cases[] = {
      {"checksum byte (ImageMagick)", flipped_in_chunk(idats, last, last + 8 + be32_at(idats, last) - 1), 200,
       "png.decode_error", "image data inflates to all 180200 bytes, but its compressed stream fails its check",
       "png.rows_kept_from_damaged_data:200/200"},
      {"sample of row 50 in stored data", flipped_in_chunk(stored, stored_idat, stored_idat + 8 + 2 + 5 + 50 * 101 + 7), 100,
       "png.decode_error", "image data inflates to all 10100 bytes, but its compressed stream fails its check",
       "png.rows_kept_from_damaged_data:100/100"},
      {"checksum cut off", png_of({{"IHDR", ihdr(100, 100, 8, 0)}, {"IDAT", ByteVec(zlib.begin(), zlib.end() - 2)}, {"IEND", {}}}),
       100, "png.truncated_idat", "image data inflates to 10100 of 10100 bytes", "png.partial_rows_recovered:100/100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto report = inspect_png(c.bytes, kNever);
    ASSERT_TRUE(report);
    // Exactly one issue is expected: the chunk CRCs are right, so a CRC mismatch here would mean
    // that the test data is wrong.
    ASSERT_EQ(codes(*report), std::vector<std::string>{c.issue});
    EXPECT_EQ(report->issues[0].message, c.message);
    EXPECT_TRUE(report->repairable);
    const auto out = repair_png(c.bytes, kNever);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->actions, std::vector<std::string>{c.action});
    EXPECT_TRUE(pngcheck_ok(out->data, scratch, "whole.png"));
    test::write_file(scratch / "photo.png", c.bytes);
    // All cases share one scratch folder, so the output of the previous round is removed to let
    // each repair start with an empty folder.
    fs::remove_all(scratch / "out");
    fs::create_directories(scratch / "out");
    const auto outcome = repair_file_core(scratch / "photo.png", scratch / "out", test::repair_call());
    ASSERT_TRUE(outcome) << outcome.error().message;
    // Even with every row present, damaged data makes the result partial, and the action is
    // repeated as a content loss so that the doubt reaches whoever reads the outcome.
    EXPECT_EQ(outcome->outcome, RecoveryOutcome::PartiallyRecovered);
    EXPECT_EQ(outcome->after.issues.back(), "content_loss:" + c.action);
  }
  // The damaged sample stays as it decoded; every other row is the file's.
  const auto image = decode_grey(repair_png(cases[1].bytes, kNever)->data);
  ASSERT_TRUE(image);
  for (uint32_t y = 0; y < 100; ++y) {
    // Compares the 100 samples of a row, skipping the filter byte in the raw data. In row 50
    // sample 6 was 6 + 50 + 1 = 57 and is now 198, so that row alone must differ.
    const bool same = std::equal(image->grey.begin() + y * 100, image->grey.begin() + (y + 1) * 100,
                                 raw.begin() + y * 101 + 1);
    EXPECT_EQ(same, y != 50) << y;
  }
}

// The interlaced samples are left out because cutting their image data is refused with a different
// error, which InterlacedImages checks.
TEST(PngRepairEngine, CutFilesOfEveryColourTypePassPngcheck) {
  VL_REQUIRE_PNG_SAMPLES(dir);
  test::ScratchDir scratch;
  for (const char* name : {"gray8.png", "palette_trns.png", "rgba.png", "rgb16.png", "idats.png"}) {
    const ByteVec png = test::read_file(dir / name);
    for (const size_t percent : {60u, 90u}) {
      // The division rounds down: 1001 bytes cut at 60 percent leave 600. Where the cut falls
      // depends on the sample, so either a repaired file or one of two known refusals is accepted.
      const ByteVec cut(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() * percent / 100));
      const auto out = repair_png(cut, kNever);
      if (!out) {
        // Only a cut before the image data or before its first whole row may fail.
        const std::string& m = out.error().message;
        EXPECT_TRUE(m == "png.truncated_idat: no complete image row recoverable" || m == "png.no_image_data")
            << name << percent << ": " << m;
        continue;
      }
      EXPECT_TRUE(pngcheck_ok(out->data, scratch, std::to_string(percent) + name)) << name << " " << percent;
      EXPECT_NE(validate_structure(out->data, FileKind::Png, kNever).status, IntegrityStatus::Invalid) << name << percent;
    }
  }
}

TEST(PngRepairEngine, OverwrittenMiddleKeepsTheRowsBeforeIt) {
  VL_REQUIRE_PNG_SAMPLES(dir);
  test::ScratchDir scratch;
  ByteVec png = test::read_file(dir / "idats.png");
  const ByteVec noise = test::noise_bytes(4096, 21);
  // Overwrites in place, so the file keeps its size; the half behind the middle must hold at least
  // 4096 bytes. The noise destroys chunk headers as well as image data.
  std::copy(noise.begin(), noise.end(), png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2));
  const auto report = inspect_png(png, kNever);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->repairable);
  const auto out = repair_png(png, kNever);
  ASSERT_TRUE(out) << out.error().message;
  // How many rows survive depends on how the sample was compressed, so only the kind of action is
  // checked, not the count.
  EXPECT_TRUE(out->actions.at(0).starts_with("png.partial_rows_recovered:")) << out->actions.at(0);
  EXPECT_TRUE(pngcheck_ok(out->data, scratch, "middle.png"));
}

// Interlaced data is stored in passes over the whole picture, so the data before a cut is not a
// run of finished rows. Hence damage inside the data is refused, while complete data with a lost
// CRC can still be written anew.
TEST(PngRepairEngine, InterlacedImages) {
  VL_REQUIRE_PNG_SAMPLES(dir);
  test::ScratchDir scratch;
  const ByteVec png = test::read_file(dir / "interlaced.png");
  const size_t idat = chunk_at(png, "IDAT");
  const size_t idat_data_end = idat + 8 + be32_at(png, idat);
  // Cut inside the image data: no partial recovery.
  const ByteVec cut(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(idat + 8 + be32_at(png, idat) / 2));
  const auto failed = repair_png(cut, kNever);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            DomainError(ErrorKind::NotSupported, "png.truncated_idat: partial recovery of interlaced images not supported"));
  const auto report = inspect_png(cut, kNever);
  ASSERT_TRUE(report);
  // The cut also removes IEND, which is reported as well, so the check looks at the last code.
  EXPECT_EQ(codes(*report).back(), "png.truncated_idat");
  EXPECT_FALSE(report->repairable);
  // Only the CRC of the last image-data chunk is lost: the data is compressed anew.
  ASSERT_EQ(chunk_at(png, "IEND"), idat_data_end + 4) << "one IDAT chunk expected";
  const ByteVec crc_lost(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(idat_data_end));
  const auto out = repair_png(crc_lost, kNever);
  ASSERT_TRUE(out) << out.error().message;
  // Nothing about rows appears here: the image data was complete, so no row was lost or filled.
  EXPECT_EQ(out->actions, (std::vector<std::string>{"png.reencode_idat", "png.append_iend"}));
  EXPECT_TRUE(pngcheck_ok(out->data, scratch, "reencoded.png"));
}

TEST(PngRepairEngine, WhatSurroundsTheImageData) {
  test::ScratchDir scratch;
  const ByteVec idat = test::compress(grey_rows(4), true);
  // The zlib stream is split after 10 bytes, and the two parts only make sense joined. The text
  // needs its explicit length of 3 because the zero byte between keyword and value would otherwise
  // end the string.
  const ByteVec good = png_of({{"IHDR", ihdr(100, 4, 8, 0)}, {"IDAT", ByteVec(idat.begin(), idat.begin() + 10)},
                               {"tEXt", test::bytes_of(std::string("k\0v", 3))}, {"IDAT", ByteVec(idat.begin() + 10, idat.end())},
                               {"IEND", {}}});
  // An ancillary chunk between two image-data chunks goes without an action.
  auto out = repair_png(good, kNever);
  ASSERT_TRUE(out);
  // The text chunk disappears although the action says that nothing changed, so this marker alone
  // does not prove that the output equals the input.
  EXPECT_EQ(out->actions, std::vector<std::string>{"no_changes_needed"});
  EXPECT_EQ(chunk_at(out->data, "tEXt"), 0u);
  // Bytes after IEND are cut.
  ByteVec trailing = good;
  trailing.insert(trailing.end(), 16, 0xAB);
  out = repair_png(trailing, kNever);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->actions, std::vector<std::string>{"png.cut_trailing_data:16"});
  EXPECT_TRUE(pngcheck_ok(out->data, scratch, "trailing.png"));
  // A corrupt chunk header ends what is read.
  ByteVec corrupt = good;
  const size_t iend_at = chunk_at(good, "IEND");
  // This is the second letter of the type, and PNG types consist of letters only. The action names
  // the offset where the bad chunk starts, not the changed byte, and a new IEND replaces the one
  // lost.
  corrupt[iend_at + 5] = '#';
  out = repair_png(corrupt, kNever);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->actions, (std::vector<std::string>{"png.drop_chunks_after_corruption:" + std::to_string(iend_at),
                                                    "png.append_iend"}));
  EXPECT_TRUE(pngcheck_ok(out->data, scratch, "corrupt.png"));
  // No image data at all.
  const ByteVec empty = png_of({{"IHDR", ihdr(100, 4, 8, 0)}, {"IEND", {}}});
  const auto failed = repair_png(empty, kNever);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), DomainError(ErrorKind::NotSupported, "png.no_image_data"));
  const auto report = inspect_png(empty, kNever);
  ASSERT_TRUE(report);
  // Four rows of 1 + 100 bytes make the 404 expected.
  EXPECT_EQ(report->issues.back().message, "image data inflates to 0 of 404 bytes");
  EXPECT_FALSE(report->repairable);
  // A cancelled repair stops before the chunks it would copy.
  const CancelFlag cancelled;
  cancelled.cancel();
  // The file is sound and has a text chunk to copy, so cancellation is the only reason for this
  // repair to fail.
  const ByteVec with_text = png_of({{"IHDR", ihdr(100, 4, 8, 0)}, {"tEXt", test::bytes_of(std::string("k\0v", 3))}, {"IDAT", idat}, {"IEND", {}}});
  EXPECT_EQ(repair_png(with_text, cancelled).error(), cancelled_error());
  // Refusals of the header.
  EXPECT_EQ(repair_png(png_of({{"IHDR", ihdr(0, 4, 8, 0)}, {"IEND", {}}}), kNever).error(),
            DomainError(ErrorKind::InvalidData, "png.ihdr_invalid: fields not sane"));
  // That is 400 million pixels. The file has no image data either, so getting this error shows
  // that the size is checked before the data is looked for.
  EXPECT_EQ(repair_png(png_of({{"IHDR", ihdr(20000, 20000, 8, 0)}, {"IEND", {}}}), kNever).error(),
            DomainError(ErrorKind::LimitExceeded, "png.dimensions_exceed_limit"));
}

// The raw data is 800 * 3601 = 2,880,800 bytes, more than two mebibytes and less than three, and
// noise stays about that size when compressed. The chunk count thus follows from the image size.
TEST(PngRepairEngine, NewImageDataIsSplitIntoMebibyteChunks) {
  // 1,200 x 800 RGB noise does not compress: the re-encoded data needs three chunks.
  const uint32_t w = 1200, h = 800;
  ByteVec raw;
  const ByteVec noise = test::noise_bytes(size_t{w} * 3 * h, 77);
  for (uint32_t y = 0; y < h; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), noise.begin() + static_cast<std::ptrdiff_t>(size_t{y} * w * 3),
               noise.begin() + static_cast<std::ptrdiff_t>(size_t{y + 1} * w * 3));
  }
  // All image data goes into one chunk and there is no IEND, so the split found below comes from
  // the repair and not from the input.
  const ByteVec png = png_of({{"IHDR", ihdr(w, h, 8, 2)}, {"IDAT", test::compress(raw, true)}});
  const ByteVec cut(png.begin(), png.end() - 2);  // the CRC of the only chunk is lost
  const auto out = repair_png(cut, kNever);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->actions, (std::vector<std::string>{"png.reencode_idat", "png.append_iend"}));
  const auto scan = read_png_chunks(out->data, kNever).value();
  std::vector<uint64_t> sizes;
  for (const auto& c : scan.chunks) {
    if (c.is("IDAT")) sizes.push_back(c.data_end - c.data_start);
  }
  // The first two chunks must be exactly full and the last takes the remainder, which shows that
  // the data is cut at fixed steps and not shared out evenly.
  ASSERT_EQ(sizes.size(), 3u);
  EXPECT_EQ(sizes[0], 1'048'576u);
  EXPECT_EQ(sizes[1], 1'048'576u);
  EXPECT_LE(sizes[2], 1'048'576u);
}

}  // namespace
}  // namespace vl::repair
