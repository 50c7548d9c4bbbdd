// PNG chunk walk, header rule, image-data sizes, signature check and the validator with its
// capped decode, over images made by ImageMagick and ffmpeg, their damaged copies checked
// against pngcheck, and hand-made hostile files.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>

#include "formats/png/png.h"
#include "formats/validate.h"
#include "repair/repair_support.h"
#include "storage/inflate.h"
#include "support/fixtures.h"

namespace vl::formats {

// Builds small PNG images in memory, spoils chosen bytes, and checks which findings, offsets and
// statuses come back. Hand-made images flow from ihdr_data and compressed rows into RawChunk
// lists, which png_of turns into bytes. read_png_chunks then yields a scan whose offsets feed
// parse_png_header and inflate_idat, and most damage is placed by those same offsets or by the
// fixed layout of signature and IHDR. validate_png is checked both on its own hand-made cases and
// beside the lower steps. Tests over sample files skip themselves when the samples can't be made,
// and comparisons with pngcheck run only where that tool is present.
void PrintTo(const ValidationReport& r, std::ostream* os);  // defined with the other validator tests

namespace {

using test::ByteVec;
namespace fs = test::fs;

::vl::test::ToolResult<fs::path> png_samples() { return ::vl::test::fixture_folder("make_png_samples.sh", "png"); }

// Expands to several statements, and GTEST_SKIP returns from the enclosing function, so it belongs
// directly in a test body and not under an unbraced if. It declares the folder path under the
// given name, and the caller's semicolon ends the last statement.
#define VL_REQUIRE_PNG_SAMPLES(dir)                                   \
  const auto dir##_opt = png_samples();                               \
  if (!dir##_opt) GTEST_SKIP() << "PNG fixture tools missing (convert, ffmpeg)"; \
  const fs::path dir = *dir##_opt

const char* const kSampleFiles[] = {
    "gray8.png",  "gray1.png",       "palette_trns.png", "palette2.png",
    "rgba.png",   "rgb16.png",       "interlaced.png",   "grey_alpha16_interlaced.png",
    "idats.png",  "mono_interlaced.png", "text.png",     "one.png",
    "anim.png",
};

// Overwrites four bytes in place and never grows the vector, so at + 4 must not exceed its size.
// The most significant byte goes first: 0x80000000 is stored as 80 00 00 00.
void put_be32(ByteVec& out, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Nothing is checked here, so tests can build illegal headers on purpose. Bytes 10 and 11, the
// compression and filter methods, stay 0, the one value PNG defines for each.
ByteVec ihdr_data(uint32_t w, uint32_t h, uint8_t depth, uint8_t color, uint8_t interlace = 0) {
  ByteVec d(13, 0);
  put_be32(d, 0, w);
  put_be32(d, 4, h);
  d[8] = depth;
  d[9] = color;
  d[12] = interlace;
  return d;
}

// Holds neither length nor CRC: write_png_chunk supplies both, so a test that wants either to be
// wrong must patch the finished bytes.
struct RawChunk {
  std::string type;
  ByteVec data;
};

// A signature and the chunks, each with a correct CRC.
ByteVec png_of(const std::vector<RawChunk>& chunks) {
  // No IHDR or IEND is added and the order is kept as given, which lets callers leave chunks out
  // or misplace them.
  ByteVec out(kPngSignature.begin(), kPngSignature.end());
  for (const auto& c : chunks) write_png_chunk(out, c.type, c.data);
  return out;
}

// An 8-bit greyscale image of w x h whose rows all use filter `filter`.
ByteVec grey_png(uint32_t w, uint32_t h, uint8_t filter = 0, std::vector<RawChunk> extra = {}) {
  ByteVec raw;
  for (uint32_t y = 0; y < h; ++y) {
    // The filter byte is only a label, as the samples after it aren't transformed to match. An
    // illegal value therefore changes neither the row length nor the inflated size.
    raw.push_back(filter);
    // The cast wraps modulo 256: x = 40, y = 0 gives 280, stored as 24.
    for (uint32_t x = 0; x < w; ++x) raw.push_back(static_cast<uint8_t>(x * 7 + y));
  }
  std::vector<RawChunk> chunks{{"IHDR", ihdr_data(w, h, 8, 0)}};
  // Extra chunks land between IHDR and IDAT, so the first of them starts at offset 33: 8 signature
  // bytes plus 25 for the IHDR chunk.
  for (auto& c : extra) chunks.push_back(std::move(c));
  chunks.push_back({"IDAT", test::compress(raw, true)});
  chunks.push_back({"IEND", {}});
  return png_of(chunks);
}

// What pngcheck says of a file: true when it finds no error.
bool pngcheck_ok(const ByteVec& bytes, const test::ScratchDir& dir, const std::string& name) {
  // A second call with the same name reuses the path, so the damaged-image loop needs only one
  // scratch file. Callers ask have_tool first.
  const fs::path path = dir / name;
  test::write_file(path, bytes);
  return test::run_quiet("pngcheck -q " + test::quoted(path));
}

// Matches by prefix because issues may end in details, such as decoder text, that a test doesn't
// want to pin down.
bool has_issue(const ValidationReport& r, std::string_view prefix) {
  for (const auto& i : r.issues)
    if (i.starts_with(prefix)) return true;
  return false;
}

uint32_t be32_at(const ByteVec& b, size_t at) {
  // Each byte is widened to uint32_t before the shift, since a plain uint8_t would be promoted to
  // int and a top bit shifted by 24 would not fit. The caller ensures that at + 3 is inside the
  // vector.
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// ---- Chunk walk -----------------------------------------------------------------------

TEST(PngChunks, WalkStopsAsTheDamageSays) {
  const ByteVec good = grey_png(4, 3);  // IHDR at 8, IDAT at 33, IEND last
  // An IDAT chunk at 33 has its data at 41, after four length and four type bytes. Adding the
  // stored length gives the first byte of its CRC.
  const uint64_t idat_data_end = 33 + 8 + be32_at(good, 33);
  ByteVec huge_length = good;
  // PNG lengths stop at 2^31 - 1. This value is one above, so the header itself is corrupt and no
  // record is kept, whereas 2^31 - 1 is legal and yields a record marked truncated.
  put_be32(huge_length, 33, 0x8000'0000u);
  ByteVec long_cut = good;
  put_be32(long_cut, 33, 0x7FFF'FFFFu);
  ByteVec digit_type = good;
  // The type occupies bytes 37 to 40, so this turns "IDAT" into "I4AT" and the next edit makes
  // "IDA ". Type bytes must be ASCII letters.
  digit_type[33 + 5] = '4';
  ByteVec space_type = good;
  space_type[33 + 7] = ' ';
  const ByteVec cut_in_crc(good.begin(), good.end() - 14);  // two bytes into the IDAT chunk's CRC
  // Drops exactly the 12 bytes of IEND, so the walk ends on a chunk boundary: the last record
  // stays whole and the stop offset equals the file size.
  const ByteVec no_iend(good.begin(), good.end() - 12);
  const ByteVec signature_only(kPngSignature.begin(), kPngSignature.end());
  ByteVec trailing = good;
  // Thirteen bytes are enough to pass for an empty chunk's 12, so the walk has to stop because of
  // IEND and not because too little is left.
  trailing.insert(trailing.end(), {'j', 'u', 'n', 'k', 0, 0, 0, 0, 0, 0, 0, 0, 0});

  // Expected result of one walk. The last_ fields describe the final record kept, which is absent
  // when chunks is 0. The bytes are held by reference, so the vectors above must outlive the
  // table.
  struct Case {
    const char* name;
    const ByteVec& bytes;
    std::optional<std::string> stop;
    uint64_t stop_offset;
    size_t chunks;
    bool last_truncated;
    uint64_t last_data_end;
  };
  const Case cases[] = {
      {"intact", good, std::nullopt, 0, 3, false, good.size() - 4},
      {"bytes after IEND", trailing, std::nullopt, 0, 3, false, good.size() - 4},
      {"signature only", signature_only, "truncated", 8, 0, false, 0},
      {"length 2^31", huge_length, "corrupt chunk header", 33, 1, false, 8 + 8 + 13},
      {"length 2^31-1 past the end", long_cut, "truncated", 33, 2, true, long_cut.size()},
      {"digit in type", digit_type, "corrupt chunk header", 33, 1, false, 8 + 8 + 13},
      {"space in type", space_type, "corrupt chunk header", 33, 1, false, 8 + 8 + 13},
      {"cut inside a CRC", cut_in_crc, "truncated", 33, 2, true, idat_data_end},
      {"clean end without IEND", no_iend, "truncated", no_iend.size(), 2, false, idat_data_end},
  };
  const CancelFlag cancel;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto scan = read_png_chunks(c.bytes, cancel);
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->stop_text, c.stop);
    if (c.stop) {
      EXPECT_EQ(scan->stop_offset, c.stop_offset);
    }
    EXPECT_EQ(scan->iend_found, !c.stop);
    // end_offset is set only when IEND was reached, and it points just past that chunk's CRC. In
    // the trailing case it is therefore smaller than the file.
    EXPECT_EQ(scan->end_offset, c.stop ? 0 : good.size());
    ASSERT_EQ(scan->chunks.size(), c.chunks);
    if (c.chunks == 0) continue;
    const PngChunk& last = scan->chunks.back();
    // A record can be truncated although all its data is there. When the cut falls in the CRC,
    // data_end keeps its full value; when it falls in the data, data_end is clamped to the file
    // size.
    EXPECT_EQ(last.truncated, c.last_truncated);
    EXPECT_EQ(last.crc_ok, !c.last_truncated);
    EXPECT_EQ(last.data_end, c.last_data_end);
    EXPECT_EQ(last.data_start, last.offset + 8);
  }
}

TEST(PngChunks, CrcMismatchIsRecordedAndTheWalkGoesOn) {
  // The explicit length of 13 keeps the NUL between keyword and text: 7 + 1 + 5. Without it the
  // string would end at "Comment".
  ByteVec bytes = grey_png(4, 3, 0, {{"tEXt", test::bytes_of(std::string("Comment\0hello", 13))}});
  // Offset 43 is the third data byte, so 'm' becomes 'M'. Length and type stay intact, and only
  // the stored CRC no longer fits.
  bytes[33 + 8 + 2] ^= 0x20;  // a letter of the tEXt keyword
  const CancelFlag cancel;
  const auto scan = read_png_chunks(bytes, cancel);
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->chunks.size(), 4u);
  EXPECT_TRUE(scan->chunks[1].is("tEXt"));
  EXPECT_FALSE(scan->chunks[1].crc_ok);
  EXPECT_TRUE(scan->chunks[0].crc_ok && scan->chunks[2].crc_ok && scan->chunks[3].crc_ok);
  EXPECT_TRUE(scan->iend_found);
}

// A million empty chunks: the walk keeps one more record, stops, and polls the cancel flag.
TEST(PngChunks, ChunkCountIsBoundedAndTheWalkCanBeCancelled) {
  std::vector<RawChunk> chunks{{"IHDR", ihdr_data(1, 1, 8, 0)}};
  ByteVec bytes = png_of(chunks);
  ByteVec empty;
  write_png_chunk(empty, "teXt", {});
  bytes.reserve(bytes.size() + (kMaxPngChunks + 10) * empty.size());
  // Five chunks more than the limit guarantee that the walk stops because of the count and not at
  // the end of the bytes.
  for (size_t i = 0; i < kMaxPngChunks + 5; ++i) bytes.insert(bytes.end(), empty.begin(), empty.end());
  const CancelFlag cancel;
  const auto scan = read_png_chunks(bytes, cancel);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->chunks.size(), kMaxPngChunks + 1);
  EXPECT_EQ(scan->stop_text, "too many chunks");
  // The kept records are IHDR, which ends at 33, and kMaxPngChunks empty chunks of 12 bytes each.
  // The stop offset is where the first unrecorded chunk begins.
  EXPECT_EQ(scan->stop_offset, 33 + kMaxPngChunks * 12);
  const auto report = validate_png(bytes, cancel);
  EXPECT_TRUE(has_issue(report, fmt::format("png.structure_break: too many chunks at {}", 33 + kMaxPngChunks * 12)));

  // The flag stays set from here on, so the uncancelled walk and validation have to come first.
  cancel.cancel();
  const auto cancelled = read_png_chunks(bytes, cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::CancelledByUser);
  // Cancellation gives an Unknown status with a single issue, and no finding gathered before it is
  // reported.
  EXPECT_EQ(validate_png(bytes, cancel), (ValidationReport{std::string(kPngMethod), {"cancelled"}, IntegrityStatus::Unknown}));
  // A small file is walked before the flag is first read.
  EXPECT_TRUE(read_png_chunks(grey_png(2, 2), cancel));
}

// ---- Header rule and image-data size --------------------------------------------------

TEST(PngHeaderRule, SaneHeadersOnly) {
  struct Case {
    const char* name;
    ByteVec data;
    bool sane;
  };
  ByteVec fourteen = ihdr_data(8, 8, 8, 0);
  // One surplus data byte with every field still legal: the length must be exactly 13.
  fourteen.push_back(0);
  ByteVec compression = ihdr_data(8, 8, 8, 0);
  compression[10] = 1;
  ByteVec filter = ihdr_data(8, 8, 8, 0);
  filter[11] = 1;
  const Case cases[] = {
      {"grey 1", ihdr_data(8, 8, 1, 0), true},        {"grey 16", ihdr_data(8, 8, 16, 0), true},
      {"palette 8", ihdr_data(8, 8, 8, 3), true},     {"rgba 16 adam7", ihdr_data(8, 8, 16, 6, 1), true},
      {"grey 3", ihdr_data(8, 8, 3, 0), false},       {"palette 16", ihdr_data(8, 8, 16, 3), false},
      {"rgb 4", ihdr_data(8, 8, 4, 2), false},        {"grey+alpha 1", ihdr_data(8, 8, 1, 4), false},
      {"colour type 5", ihdr_data(8, 8, 8, 5), false}, {"width 0", ihdr_data(0, 8, 8, 0), false},
      {"height 0", ihdr_data(8, 0, 8, 0), false},      {"width 2^31", ihdr_data(0x8000'0000u, 1, 8, 0), false},
      {"height 2^31-1", ihdr_data(1, 0x7FFF'FFFFu, 8, 0), true},
      {"interlace 2", ihdr_data(8, 8, 8, 0, 2), false}, {"14 bytes", fourteen, false},
      {"compression 1", compression, false},           {"filter 1", filter, false},
  };
  const CancelFlag cancel;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // png_of writes a matching CRC even for bad fields, so the header rule alone decides the
    // outcome.
    const ByteVec bytes = png_of({{"IHDR", c.data}, {"IEND", {}}});
    const auto scan = read_png_chunks(bytes, cancel);
    ASSERT_TRUE(scan);
    const auto header = parse_png_header(bytes, *scan);
    EXPECT_EQ(header.has_value(), c.sane);
    if (header) {
      EXPECT_EQ(header->width, be32_at(c.data, 0));
      EXPECT_EQ(header->height, be32_at(c.data, 4));
      EXPECT_EQ(header->bit_depth, c.data[8]);
      EXPECT_EQ(header->color_type, c.data[9]);
      EXPECT_EQ(header->interlace, c.data[12]);
    }
  }
  // The first chunk decides: an IHDR later on is no header.
  const ByteVec late = png_of({{"tEXt", {'a', 0, 'b'}}, {"IHDR", ihdr_data(8, 8, 8, 0)}, {"IEND", {}}});
  EXPECT_FALSE(parse_png_header(late, *read_png_chunks(late, cancel)));
  // An IHDR whose length field says more than is present is not read as 13 bytes.
  ByteVec cut = png_of({{"IHDR", ihdr_data(8, 8, 8, 0)}});
  // The file is then cut at offset 29, leaving 13 data bytes as in a whole IHDR. Comparing
  // data_end with data_start would accept it, so the declared length or the truncated flag has to
  // count.
  put_be32(cut, 8, 20);
  cut.resize(8 + 8 + 13);
  EXPECT_FALSE(parse_png_header(cut, *read_png_chunks(cut, cancel)));
}

// The length is the sum over rows of one filter byte plus the pixel bits rounded up to whole
// bytes. For 5 x 3 RGBA at 16 bits that is 3 * (1 + 5 * 8) = 123. With interlace each pass has its
// own rows, and an empty pass adds nothing, not even filter bytes.
TEST(PngHeaderRule, ExpectedRawLength) {
  struct Case {
    PngHeader header;
    uint64_t expected;
  };
  const Case cases[] = {
      {{8, 8, 8, 0, 0}, 72},
      {{8, 8, 8, 0, 1}, 79},  // 2 + 2 + 3 + 6 + 10 + 20 + 36
      {{1, 1, 8, 2, 1}, 4},   // pass 1 only: the same as without interlace
      {{1, 1, 8, 2, 0}, 4},
      {{3, 2, 1, 0, 0}, 4},   // three 1-bit samples fill one byte
      {{9, 1, 2, 3, 0}, 4},   // 18 bits: three bytes
      {{5, 3, 16, 6, 0}, 3 * 41},
      {{100'000, 1'000, 16, 6, 0}, 1'000 * 800'001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{} depth {} type {} interlace {}", c.header.width, c.header.height, c.header.bit_depth,
                             c.header.color_type, c.header.interlace));
    EXPECT_EQ(expected_raw_len(c.header), c.expected);
  }
}

TEST(PngChunks, IdatSplitAroundOtherChunksInflatesAsOneStream) {
  ByteVec raw;
  for (uint32_t y = 0; y < 16; ++y) {
    raw.push_back(0);
    for (uint32_t x = 0; x < 16; ++x) raw.push_back(static_cast<uint8_t>(x ^ y));
  }
  const ByteVec z = test::compress(raw, true);
  std::vector<RawChunk> chunks{{"IHDR", ihdr_data(16, 16, 8, 0)}};
  // Five-byte pieces split the compressed stream at arbitrary points, so inflating must carry its
  // state from one IDAT to the next. A tIME chunk follows every piece, the last one included.
  for (size_t at = 0; at < z.size(); at += 5) {
    chunks.push_back({"IDAT", ByteVec(z.begin() + static_cast<std::ptrdiff_t>(at),
                                      z.begin() + static_cast<std::ptrdiff_t>(std::min(z.size(), at + 5)))});
    chunks.push_back({"tIME", {7, 0xE9, 1, 1, 0, 0, 0}});
  }
  chunks.push_back({"IEND", {}});
  const ByteVec bytes = png_of(chunks);
  const CancelFlag cancel;
  const auto scan = read_png_chunks(bytes, cancel);
  ASSERT_TRUE(scan);
  const auto idat = inflate_idat(bytes, scan->chunks, raw.size(), true, cancel);
  ASSERT_TRUE(idat);
  EXPECT_TRUE(idat->complete);
  EXPECT_EQ(idat->data, raw);
  // The stream is whole, but IDAT chunks apart from each other are for the decoder to refuse.
  const auto report = validate_png(bytes, cancel);
  EXPECT_EQ(report.status, IntegrityStatus::PartiallyValid);
  ASSERT_EQ(report.issues.size(), 2u);
  EXPECT_TRUE(report.issues[1].starts_with("png.decode_error: ")) << report.issues[1];
  // Without its last piece the stream is incomplete; with a short limit it is capped.
  auto cut = scan->chunks;
  // Removes the last IDAT, the tIME after it and IEND. That IDAT holds the end of the zlib
  // checksum, so the stream can't finish.
  cut.erase(cut.end() - 3, cut.end());
  // With false as the fourth argument the output is counted but not kept, which is why data is
  // empty here although bytes were produced.
  const auto partial = inflate_idat(bytes, cut, raw.size(), false, cancel);
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->complete);
  EXPECT_TRUE(partial->data.empty());
  const auto capped = inflate_idat(bytes, scan->chunks, 100, false, cancel);
  ASSERT_TRUE(capped);
  EXPECT_FALSE(capped->complete);
  EXPECT_EQ(capped->produced, 100u);
}

// ---- Signature check and chunk writer -------------------------------------------------

TEST(PngChunks, SignatureIsFoundOrRestored) {
  const ByteVec good = grey_png(2, 2);
  const auto same = restore_png_signature(good);
  ASSERT_TRUE(same);
  // The same address proves that an intact input is viewed in place and not copied, so the input
  // must outlive the result. The garbage case likewise returns a view, starting three bytes in.
  EXPECT_EQ(same->bytes().data(), good.data());
  EXPECT_EQ(same->bytes().size(), good.size());
  EXPECT_FALSE(same->action);

  ByteVec garbage{1, 2, 3};
  garbage.insert(garbage.end(), good.begin(), good.end());
  const auto stripped = restore_png_signature(garbage);
  ASSERT_TRUE(stripped);
  EXPECT_EQ(stripped->bytes().data(), garbage.data() + 3);
  EXPECT_EQ(stripped->action, "png.strip_garbage_before_signature:3");

  ByteVec lost(good.begin() + 8, good.end());  // the IHDR length field first, "IHDR" at 4
  // The 8 bytes inserted take the signature's place, so "IHDR" is back at its normal offset of 12
  // and the repair can yield the original file byte for byte.
  lost.insert(lost.begin(), {'x', 'y', 'z', 'w', 'v', 'u', 't', 's'});  // now "IHDR" at 12
  const auto restored = restore_png_signature(lost);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->action, "png.restore_signature");
  const Bytes fixed = restored->bytes();
  EXPECT_EQ(ByteVec(fixed.begin(), fixed.end()), good);
  SignatureFix moved = *restored;  // a copy keeps its own bytes
  EXPECT_EQ(ByteVec(moved.bytes().begin(), moved.bytes().end()), good);

  // "IHDR" at offset 2 leaves no room for the four-byte length field that must come before it.
  EXPECT_FALSE(restore_png_signature(test::bytes_of("abIHDR and more bytes")));
  EXPECT_FALSE(restore_png_signature(test::bytes_of("no header here at all")));
  EXPECT_FALSE(restore_png_signature({}));
}

// ---- Validator ------------------------------------------------------------------------

// Every colour type, depth and interlace as libpng and ffmpeg wrote them: walked, sized,
// rewritten chunk by chunk to the same bytes, and validated as pngcheck finds them.
TEST(PngValidate, RealImagesAreValidated) {
  VL_REQUIRE_PNG_SAMPLES(dir);
  const CancelFlag cancel;
  const bool oracle = test::have_tool("pngcheck");
  for (const char* name : kSampleFiles) {
    SCOPED_TRACE(name);
    const ByteVec bytes = test::read_file(dir / name);
    const auto scan = read_png_chunks(bytes, cancel);
    ASSERT_TRUE(scan);
    const auto header = parse_png_header(bytes, *scan);
    ASSERT_TRUE(header);

    const uint64_t expected_size = expected_raw_len(*header);
    const auto idat = inflate_idat(bytes, scan->chunks, expected_size, true, cancel);
    ASSERT_TRUE(idat);
    EXPECT_TRUE(idat->complete);
    EXPECT_EQ(idat->produced, expected_size);
    EXPECT_EQ(idat->data.size(), expected_size);

    ByteVec rewritten(kPngSignature.begin(), kPngSignature.end());
    // The writer computes length and CRC afresh, so equality with the file shows that data_start
    // and data_end bound each chunk correctly and that no bytes lie between or after the chunks.
    for (const PngChunk& c : scan->chunks)
      write_png_chunk(rewritten, c.type_name(), Bytes(bytes).subspan(c.data_start, c.data_end - c.data_start));
    EXPECT_EQ(rewritten, bytes);

    const ValidationReport expected{std::string(kPngMethod),
                                    {fmt::format("dimensions {}x{}", header->width, header->height)},
                                    IntegrityStatus::Validated};
    EXPECT_EQ(validate_png(bytes, cancel), expected);
    EXPECT_EQ(validate_structure(bytes, FileKind::Png, cancel), expected);
    // The decoder returns an empty optional on success and an error text on failure, so false is
    // the good outcome.
    EXPECT_FALSE(decode_png_capped(bytes));
    if (oracle) {
      EXPECT_TRUE(test::run_quiet("pngcheck -q " + test::quoted(dir / name)));
    }
  }
}

// Damage done to real files: the findings, and pngcheck agreeing that none of them is sound.
TEST(PngValidate, DamagedImagesAgreeWithPngcheck) {
  VL_REQUIRE_PNG_SAMPLES(dir);
  const test::ScratchDir scratch;
  const CancelFlag cancel;
  const bool oracle = test::have_tool("pngcheck");
  // The text in what selects the edit in the loop below. A new wording needs its own branch there,
  // or the file stays undamaged and the expected findings don't appear.
  struct Damage {
    const char* file;
    const char* what;
    const char* chunk;  // the chunk damaged; "{}" in the issues stands for its offset
    size_t nth;
    std::vector<std::string> issues;  // after "dimensions ...", each a prefix of the issue
    IntegrityStatus status;
  };
  const Damage cases[] = {
      {"idats.png", "cut inside the third IDAT", "IDAT", 2,
       {"png.structure_break: truncated at {}", "png.missing_iend", "png.truncated_idat: "},
       IntegrityStatus::PartiallyValid},
      {"gray8.png", "cut inside the IDAT at its fourth byte", "IDAT", 0,
       {"png.structure_break: truncated at {}", "png.missing_iend", "png.truncated_idat: 1 of 874 bytes"},
       IntegrityStatus::Invalid},
      {"idats.png", "a block overwritten inside the second IDAT", "IDAT", 1,
       {"png.crc_mismatch IDAT at {}", "png.truncated_idat: "}, IntegrityStatus::PartiallyValid},
      {"interlaced.png", "a bad CRC", "IDAT", 0, {"png.crc_mismatch IDAT at {}"}, IntegrityStatus::PartiallyValid},
      {"text.png", "a bad CRC", "tEXt", 0, {"png.crc_mismatch tEXt at {}"}, IntegrityStatus::PartiallyValid},
      {"palette_trns.png", "a bad CRC", "PLTE", 0, {"png.crc_mismatch PLTE at {}"}, IntegrityStatus::PartiallyValid},
      {"rgba.png", "a bad CRC", "IHDR", 0, {"png.crc_mismatch IHDR at 8"}, IntegrityStatus::PartiallyValid},
      {"rgba.png", "colour type 5 in IHDR", "IHDR", 0, {}, IntegrityStatus::Invalid},
      {"gray1.png", "no IEND", "IEND", 0, {"png.structure_break: truncated at {}", "png.missing_iend"},
       IntegrityStatus::PartiallyValid},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(std::string(d.file) + ": " + d.what);
    ByteVec bytes = test::read_file(dir / d.file);
    const auto scan = read_png_chunks(bytes, cancel);
    ASSERT_TRUE(scan && scan->iend_found);
    const PngChunk* chunk = nullptr;
    // The counter drops only on chunks of the wanted type, because && skips the decrement for
    // others. With nth = 2 the matching chunks compare 2, 1 and 0, so the third is chosen.
    for (size_t nth = d.nth; const PngChunk& c : scan->chunks)
      if (c.is(d.chunk) && nth-- == 0) {
        chunk = &c;
        break;
      }
    ASSERT_TRUE(chunk);
    const std::string what = d.what;
    if (what == "cut inside the third IDAT") {
      bytes.resize(chunk->data_start + 1000);
    } else if (what == "cut inside the IDAT at its fourth byte") {
      bytes.resize(chunk->data_start + 4);
    } else if (what == "a block overwritten inside the second IDAT") {
      // The overwritten range ends 4608 bytes into the data, so the chunk has to be at least that
      // long for the damage to stay within it.
      std::memset(bytes.data() + chunk->data_start + 4096, 0xAA, 512);
    } else if (what == "a bad CRC") {
      // data_end is the first byte of the stored CRC. Flipping bits there leaves the data intact,
      // so the mismatch is the only finding.
      bytes[chunk->data_end] ^= 0x5A;
    } else if (what == "no IEND") {
      bytes.resize(chunk->offset);
    } else if (what == "colour type 5 in IHDR") {
      bytes[chunk->data_start + 9] = 5;
      // The CRC covers the type and the data but not the length: 4 + 13 = 17 bytes from offset +
      // 4. Renewing it leaves the colour type as the sole defect.
      put_be32(bytes, chunk->data_end, storage::crc32_of(Bytes(bytes).subspan(chunk->offset + 4, 17)));
    }
    const ValidationReport r = validate_png(bytes, cancel);
    EXPECT_EQ(r.method, kPngMethod);
    EXPECT_EQ(r.status, d.status) << testing::PrintToString(r);
    // A refused header ends validation before the dimensions are reported, so the whole report is
    // compared instead of issue by issue.
    if (d.status == IntegrityStatus::Invalid && d.issues.empty()) {
      EXPECT_EQ(r, png_failure_report("png.ihdr_invalid"));
    } else {
      ASSERT_EQ(r.issues.size(), d.issues.size() + 1) << testing::PrintToString(r);
      EXPECT_TRUE(r.issues[0].starts_with("dimensions "));
      for (size_t i = 0; i < d.issues.size(); ++i) {
        // fmt::runtime is needed because the pattern isn't a compile-time constant. Patterns
        // without a placeholder simply ignore the offset.
        const std::string want = fmt::format(fmt::runtime(d.issues[i]), chunk->offset);
        EXPECT_TRUE(r.issues[i + 1].starts_with(want)) << r.issues[i + 1] << " / " << want;
      }
    }
    if (oracle) {
      EXPECT_FALSE(pngcheck_ok(bytes, scratch, "damaged.png"));
    }
  }
}

TEST(PngValidate, EarlyVerdicts) {
  const CancelFlag cancel;
  const ByteVec good = grey_png(4, 4);
  ByteVec no_ihdr = png_of({{"tEXt", {'a', 0, 'b'}}, {"IHDR", ihdr_data(4, 4, 8, 0)}, {"IEND", {}}});
  // Ends two bytes into the IHDR's CRC. All 13 data bytes are present, yet the verdict is a
  // missing header, not an invalid one.
  const ByteVec ihdr_cut(good.begin(), good.begin() + 8 + 8 + 13 + 2);
  // The limit is on the pixel count: 10001 * 10000 is 100,010,000, just over the 100,000,000 that
  // at_cap reaches exactly.
  const ByteVec huge = png_of({{"IHDR", ihdr_data(10'001, 10'000, 8, 0)}, {"IDAT", {}}, {"IEND", {}}});
  const ByteVec at_cap = png_of({{"IHDR", ihdr_data(10'000, 10'000, 8, 0)}, {"IEND", {}}});
  // The pixel count is at the cap, but each row takes 1 + 10000 * 8 bytes, so 800,010,000 bytes
  // exceed 512 MiB (536,870,912).
  const ByteVec too_much_data = png_of({{"IHDR", ihdr_data(10'000, 10'000, 16, 6)}, {"IEND", {}}});
  ByteVec bad_signature = good;
  bad_signature[1] = 'p';
  struct Case {
    const char* name;
    // A view and not a copy, so the vectors declared above have to live until the loop is done.
    Bytes bytes;
    ValidationReport expected;
  };
  const Case cases[] = {
      {"empty", {}, png_failure_report("png.bad_signature")},
      {"seven signature bytes", Bytes(good).first(7), png_failure_report("png.bad_signature")},
      {"wrong signature", bad_signature, png_failure_report("png.bad_signature")},
      {"only the signature", Bytes(good).first(8), png_failure_report("png.ihdr_missing")},
      {"first chunk not IHDR", no_ihdr, png_failure_report("png.ihdr_missing")},
      {"IHDR cut", ihdr_cut, png_failure_report("png.ihdr_missing")},
      {"10001 x 10000", huge, report_with_issue(kPngMethod, "png.dimensions_exceed_limit")},
      {"image data above 512 MiB", too_much_data, report_with_issue(kPngMethod, "png.too_large_to_decode")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_png(c.bytes, cancel), c.expected);
  }
  // At the pixel cap the walk goes on; without image data nothing of it is there.
  const auto r = validate_png(at_cap, cancel);
  EXPECT_EQ(r.issues, (std::vector<std::string>{"dimensions 10000x10000", "png.truncated_idat: 0 of 100010000 bytes"}));
  EXPECT_EQ(r.status, IntegrityStatus::Invalid);
}

TEST(PngValidate, ImageDataFindings) {
  const CancelFlag cancel;
  // Exactly one row of pixels and no more: Invalid; one byte more: PartiallyValid.
  auto with_raw = [](uint32_t w, uint32_t h, const ByteVec& raw, uint8_t color = 0, std::vector<RawChunk> extra = {}) {
    std::vector<RawChunk> chunks{{"IHDR", ihdr_data(w, h, 8, color)}};
    for (auto& c : extra) chunks.push_back(std::move(c));
    chunks.push_back({"IDAT", test::compress(raw, true)});
    chunks.push_back({"IEND", {}});
    return png_of(chunks);
  };
  // Expected sizes are h * (w + 1) for these 8-bit images, so 10 x 10 needs 110. Output is capped
  // there: 111 bytes are reported as 110 of 110, and the issue is raised because the stream
  // doesn't end at the limit.
  struct Case {
    const char* name;
    ByteVec bytes;
    std::vector<std::string> issues;
    IntegrityStatus status;
  };
  const Case cases[] = {
      {"one row of pixels", with_raw(10, 10, ByteVec(10, 0)),
       {"dimensions 10x10", "png.truncated_idat: 10 of 110 bytes"}, IntegrityStatus::Invalid},
      {"a filter byte and a row", with_raw(10, 10, ByteVec(11, 0)),
       {"dimensions 10x10", "png.truncated_idat: 11 of 110 bytes"}, IntegrityStatus::PartiallyValid},
      {"data past the expected size", with_raw(10, 10, ByteVec(111, 0)),
       {"dimensions 10x10", "png.truncated_idat: 110 of 110 bytes"}, IntegrityStatus::PartiallyValid},
      {"no IDAT", png_of({{"IHDR", ihdr_data(10, 10, 8, 0)}, {"IEND", {}}}),
       {"dimensions 10x10", "png.truncated_idat: 0 of 110 bytes"}, IntegrityStatus::Invalid},
      {"palette without PLTE", with_raw(4, 1, ByteVec(5, 0), 3), {"dimensions 4x1", "png.missing_plte"},
       IntegrityStatus::PartiallyValid},
      {"palette with PLTE", with_raw(4, 1, ByteVec(5, 0), 3, {{"PLTE", {1, 2, 3}}}), {"dimensions 4x1"},
       IntegrityStatus::Validated},
      // A decompression bomb: 64 MiB of zeros behind a 1000 x 1000 header.
      {"decompression bomb", with_raw(1000, 1000, ByteVec(64u << 20, 0)),
       {"dimensions 1000x1000", "png.truncated_idat: 1001000 of 1001000 bytes"}, IntegrityStatus::PartiallyValid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = validate_png(c.bytes, cancel);
    EXPECT_EQ(r.issues, c.issues);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(PngValidate, DecoderFailuresAreFindings) {
  const CancelFlag cancel;
  // Sound structure, but filter type 7 on every row: only the decoder can tell.
  const ByteVec bad_filter = grey_png(6, 4, 7);
  const auto r = validate_png(bad_filter, cancel);
  EXPECT_EQ(r.status, IntegrityStatus::PartiallyValid);
  ASSERT_EQ(r.issues.size(), 2u);
  EXPECT_EQ(r.issues[0], "dimensions 6x4");
  EXPECT_TRUE(r.issues[1].starts_with("png.decode_error: ")) << r.issues[1];
  EXPECT_GT(r.issues[1].size(), std::string_view("png.decode_error: ").size());
  if (test::have_tool("pngcheck")) {
    const test::ScratchDir scratch;
    EXPECT_FALSE(pngcheck_ok(bad_filter, scratch, "bad_filter.png"));
  }

  EXPECT_TRUE(decode_png_capped(test::bytes_of("not a png")));
  // Width x height within the pixel cap, decoded size above 512 MiB: refused before any
  // allocation; libpng's own edge limit is no obstacle.
  ByteVec huge_rows = png_of({{"IHDR", ihdr_data(3'000'000, 30, 16, 6)}, {"IDAT", {0x78, 0x9C}}, {"IEND", {}}});
  EXPECT_EQ(decode_png_capped(huge_rows), "output too large");
  // A wide single-row image within every cap decodes.
  ByteVec wide_raw(1 + 2'000'000, 0);
  const ByteVec wide = png_of({{"IHDR", ihdr_data(2'000'000, 1, 8, 0)}, {"IDAT", test::compress(wide_raw, true)}, {"IEND", {}}});
  EXPECT_EQ(validate_png(wide, cancel).status, IntegrityStatus::Validated);
}

}  // namespace
}  // namespace vl::formats
