// The JPEG marker walks, the scan walker and the JPEG validator, over files made by real
// encoders (ImageMagick, cjpeg), their damaged copies, and hand-made marker sequences.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <stb_image.h>

#include <algorithm>
#include <cstring>

#include "formats/jpeg/jpeg.h"
#include "formats/jpeg/jpeg_scan.h"
#include "formats/jpeg/jpeg_validate.h"
#include "formats/thumbnail.h"
#include "formats/validate.h"
#include "repair/repair_support.h"
#include "support/fixtures.h"

namespace vl::formats {
namespace {

using test::ByteVec;

::vl::test::ToolResult<test::fs::path> jpeg_samples() {
  // Comes back as a ToolResult, which is empty when the samples could not be made, so callers must
  // test it before dereferencing it.
  return ::vl::test::fixture_folder("make_jpeg_samples.sh", "jpeg");
}

// Declares two variables in the caller's scope, dir_opt and dir, so it must stand as a statement
// of its own and not under an unbraced if. GTEST_SKIP returns from the function it is written in,
// which is why this is a macro: inside a helper function it would leave the helper and let the
// test body run on. The last statement has no semicolon, since the call supplies it.
#define VL_REQUIRE_JPEG_SAMPLES(dir)                                    \
  const auto dir##_opt = jpeg_samples();                                \
  if (!dir##_opt) GTEST_SKIP() << "JPEG fixture tools missing";        \
  const test::fs::path dir = *dir##_opt

// Used in failure messages. Each issue is followed by the separator, the last one too, and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& issues) {
  std::string out;
  for (const auto& issue : issues) out += issue + " | ";
  return out;
}

// The parts are whole vectors copied into the list, so named constants, temporaries and braced
// byte lists can be mixed in one call. An empty part adds nothing.
ByteVec cat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A marker segment: FF, the marker, a length field counting itself, the payload.
ByteVec seg(uint8_t marker, const ByteVec& payload) {
  // The length counts its own two bytes but not the FF and the marker: the five bytes of "JFIF"
  // and its zero give a length of 7 and a segment of 9 bytes. The two length bytes, high byte
  // first, leave room for a payload of at most 65,533 bytes.
  const size_t length = payload.size() + 2;
  return cat({{0xFF, marker, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)}, payload});
}

// An 8-bit, one-component frame header.
ByteVec sof(uint16_t width, uint16_t height, uint8_t marker = 0xC0) {
  // Height comes before width in the payload, the reverse of the argument order. The nine payload
  // bytes make a segment of 13 bytes, a size that the expected offsets in the tables below are
  // built on. The one component has id 1, sampling 1 x 1 and quantisation table 0.
  return seg(marker, {8, static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
                      static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width), 1, 1, 0x11, 0});
}

const ByteVec kSoi = {0xFF, 0xD8};
const ByteVec kEoi = {0xFF, 0xD9};
// One component, id 1 as in sof(), with DC and AC table 0 and the full spectral range 0 to 63. The
// segment is 10 bytes long, so after SOI and sof() the entropy data begins at offset 25.
const ByteVec kSos = seg(0xDA, {1, 1, 0x00, 0, 63, 0});

// Offset of the segment with this marker in the header of a tool-made file.
JpegSegment header_segment(const ByteVec& jpeg, uint8_t marker, size_t nth = 0) {
  // The segment's start is the offset of its FF byte and its end is one past its payload. Tests
  // therefore patch the marker at start + 1, the length at start + 2 and the payload from start +
  // 4.
  const auto header = collect_header_segments(jpeg, 0);
  EXPECT_TRUE(header.has_value());
  // nth counts from 0 and goes down on matching segments alone, because && skips the decrement for
  // other markers. A miss is recorded as a test failure and gives a default segment.
  for (const JpegSegment& s : header->segments)
    if (s.marker == marker && nth-- == 0) return s;
  ADD_FAILURE() << "no segment " << int{marker};
  return {};
}

// Offsets of the restart markers in the first scan's entropy data.
std::vector<size_t> restart_markers(const ByteVec& jpeg) {
  std::vector<size_t> out;
  const auto header = collect_header_segments(jpeg, 0);
  // Moves one byte at a time, so a stuffed FF 00 is passed over and fill bytes before a marker do
  // no harm: the last FF of the run is the one recorded. The bound at + 1 keeps the look at the
  // marker byte inside the data.
  for (size_t at = header->scan_data_start; at + 1 < jpeg.size(); ++at) {
    if (jpeg[at] != 0xFF) continue;
    if (jpeg[at + 1] >= 0xD0 && jpeg[at + 1] <= 0xD7) out.push_back(at);
    if (jpeg[at + 1] == 0xD9) break;
  }
  return out;
}

// ---- Marker walks ---------------------------------------------------------------------

TEST(JpegSegments, Endings) {
  // Offsets are absolute positions in the buffer, not distances from start: with SOI at 3, the EOI
  // ends at 7. An error carries the offset where the walk stopped. A row with neither an EOI nor
  // an error stands for a walk that ran out of data.
  struct Case {
    const char* name;
    ByteVec bytes;
    uint64_t start;
    std::optional<uint64_t> eoi_end;
    std::optional<JpegWalkError> error;
    uint64_t scans;
    uint16_t width, height;
    bool sof_seen;
  };
  const ByteVec app0 = seg(0xE0, {'J', 'F', 'I', 'F', 0});
  // Holds what a walk must pass over to reach the real end: a stuffed FF 00, which is data, the
  // restart marker FF D3, and a fill FF directly before the EOI. Stopping at one of the first two
  // would give an end short of full.size().
  const ByteVec entropy = {0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD3, 0x56, 0xFF, 0xFF, 0xD9};
  const ByteVec full = cat({kSoi, sof(16, 8), kSos, entropy});
  // The expected ends are sums of segment sizes: SOI 2, three 5-byte segments and EOI 2 make 19,
  // SOI, one frame header of 13 and EOI make 17, and a second frame header makes 30. Errors at 11
  // follow SOI and the 9-byte APP0. C4, C8 and CC lie among the frame marker codes without being
  // frames, so sof_seen must stay false. The length-7 SOF ends before its component count.
  const Case cases[] = {
      {"empty", {}, 0, {}, JpegWalkError{0, "missing SOI"}, 0, 0, 0, false},
      {"no SOI", {0x00, 0xD8, 0xFF}, 0, {}, JpegWalkError{0, "missing SOI"}, 0, 0, 0, false},
      {"SOI only", kSoi, 0, {}, {}, 0, 0, 0, false},
      {"SOI EOI", cat({kSoi, kEoi}), 0, 4, {}, 0, 0, 0, false},
      {"SOI then fill bytes and EOI", {0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xD9}, 0, 6, {}, 0, 0, 0, false},
      {"start offset", cat({{1, 2, 3}, kSoi, kEoi}), 3, 7, {}, 0, 0, 0, false},
      {"length 1", cat({kSoi, {0xFF, 0xE1, 0x00, 0x01}}), 0, {}, JpegWalkError{2, "segment length < 2"}, 0, 0, 0, false},
      {"SOF length 7", cat({kSoi, seg(0xC0, {8, 0, 1, 0, 1})}), 0, {}, JpegWalkError{2, "SOF too short"}, 0, 0, 0, false},
      {"SOS before SOF", cat({kSoi, kSos, kEoi}), 0, {}, JpegWalkError{2, "SOS before SOF"}, 0, 0, 0, false},
      {"stuffing, restart and fill in scan", full, 0, full.size(), {}, 1, 16, 8, true},
      {"DHT, JPG and DAC are no frames", cat({kSoi, seg(0xC4, {0}), seg(0xC8, {0}), seg(0xCC, {0}), kEoi}), 0, 19, {}, 0,
       0, 0, false},
      {"progressive frame header", cat({kSoi, sof(10, 20, 0xC2), kEoi}), 0, 17, {}, 0, 10, 20, true},
      {"second frame header wins", cat({kSoi, sof(10, 20, 0xC2), sof(30, 40), kEoi}), 0, 30, {}, 0, 30, 40, true},
      {"garbage between segments", cat({kSoi, app0, {0x42}, kEoi}), 0, {}, JpegWalkError{11, "expected marker"}, 0, 0, 0,
       false},
      {"stuffed zero as a marker", cat({kSoi, {0xFF, 0x00}}), 0, {}, JpegWalkError{2, "unexpected marker"}, 0, 0, 0, false},
      {"second SOI", cat({kSoi, app0, kSoi}), 0, {}, JpegWalkError{11, "unexpected marker"}, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto walk = parse_jpeg_segments(c.bytes, c.start, CancelFlag());
    // Broken structure is not a failed call: it comes back in the walk's error field.
    // Cancellation, tested further down, is what fails the call itself.
    ASSERT_TRUE(walk.has_value());
    EXPECT_EQ(walk->eoi_end, c.eoi_end);
    EXPECT_EQ(walk->error, c.error);
    // The three endings exclude one another: an EOI, an error, or truncated when neither was met,
    // as with a bare SOI.
    EXPECT_EQ(walk->truncated, !c.eoi_end && !c.error);
    EXPECT_EQ(walk->scan_count, c.scans);
    EXPECT_EQ(walk->width, c.width);
    EXPECT_EQ(walk->height, c.height);
    EXPECT_EQ(walk->sof_seen, c.sof_seen);
  }
}

TEST(JpegSegments, OutOfDataInEveryPlace) {
  const ByteVec in_scan = cat({kSoi, sof(8, 8), kSos, {1, 2, 3, 0xFF, 0x00, 4}});
  // In order: a lone FF, a length field with one of its two bytes, a length of 16 with a single
  // payload byte behind it, entropy data with no marker after it, and the same ending in an FF
  // whose second byte is absent. Each counts as truncated, not as a structural error.
  for (const ByteVec& bytes : {cat({kSoi, {0xFF}}), cat({kSoi, {0xFF, 0xE0, 0x00}}), cat({kSoi, {0xFF, 0xE0, 0x00, 0x10, 1}}),
                               in_scan, cat({in_scan, {0xFF}})}) {
    const auto walk = parse_jpeg_segments(bytes, 0, CancelFlag());
    ASSERT_TRUE(walk.has_value());
    EXPECT_TRUE(walk->truncated);
    EXPECT_FALSE(walk->error || walk->eoi_end);
  }
}

TEST(JpegSegments, CancelledWalkFails) {
  ByteVec bytes = kSoi;
  // The bytes hold no error before their end, so the walk has 300 steps in which to notice the
  // flag that is set before it starts.
  for (int i = 0; i < 300; ++i) bytes.insert(bytes.end(), {0xFF, 0xD0});  // stand-alone markers: one step each
  const CancelFlag cancel;
  cancel.cancel();
  const auto walk = parse_jpeg_segments(bytes, 0, cancel);
  ASSERT_FALSE(walk.has_value());
  EXPECT_EQ(walk.error().kind, ErrorKind::CancelledByUser);
  EXPECT_EQ(walk.error().message, "operation cancelled");
  EXPECT_FALSE(extract_jpeg_stream(cat({bytes, kSos}), cancel));
}

TEST(JpegSegments, HeaderSegmentsUpToTheFirstScan) {
  const ByteVec com = seg(0xFE, {'x'});
  // Builds SOI, a stand-alone marker, the given number of 5-byte comments, the SOS and three bytes
  // of scan data.
  auto header_of = [&](size_t comments) {
    ByteVec bytes = cat({kSoi, {0xFF, 0xD0}});  // a stand-alone marker is passed over, not recorded
    for (size_t i = 0; i < comments; ++i) bytes.insert(bytes.end(), com.begin(), com.end());
    return cat({bytes, kSos, {1, 2, 3}});
  };
  // The SOS is recorded too and counts towards the limit, so one comment fewer than
  // kMaxHeaderSegments fills the list exactly.
  const ByteVec most = header_of(kMaxHeaderSegments - 1);
  const auto got = collect_header_segments(most, 0);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->segments.size(), kMaxHeaderSegments);
  // SOI and the stand-alone marker take the first 4 bytes, and the 5-byte comment ends at 9.
  EXPECT_EQ(got->segments.front(), (JpegSegment{4, 9, 0xFE}));
  EXPECT_EQ(got->segments.back().marker, 0xDA);
  EXPECT_EQ(got->scan_data_start, most.size() - 3);
  // One segment over the limit fails the whole call; no shortened list is returned. The lines
  // below do the same for an EOI before the scan, an SOI that is not at the given offset and a
  // length below 2.
  EXPECT_FALSE(collect_header_segments(header_of(kMaxHeaderSegments), 0));
  EXPECT_FALSE(collect_header_segments(cat({kSoi, com, kEoi, kSos}), 0));
  EXPECT_FALSE(collect_header_segments(cat({{0}, kSoi, kSos}), 0));
  EXPECT_TRUE(collect_header_segments(cat({{0}, kSoi, kSos}), 1));
  EXPECT_FALSE(collect_header_segments(cat({kSoi, {0xFF, 0xE0, 0x00, 0x01}, kSos}), 0));
}

TEST(JpegSegments, ExtractStream) {
  VL_REQUIRE_JPEG_SAMPLES(dir);
  const ByteVec jpeg = test::read_file(dir / "base.jpg");
  const CancelFlag cancel;
  // Garbage before, another file's bytes after: the JPEG alone comes out.
  const ByteVec around = cat({test::noise_bytes(100, 3), jpeg, {'t', 'r', 'a', 'i', 'l'}});
  // No start offset is passed: the function finds the SOI behind the noise by itself, and it stops
  // at the EOI, so the trailing letters are left out.
  EXPECT_EQ(extract_jpeg_stream(around, cancel), jpeg);
  // Cut inside the entropy data, ending in fill bytes: they go, an EOI comes.
  size_t cut = jpeg.size() / 2;
  while (jpeg[cut - 1] == 0xFF) --cut;
  // The cut was moved back past any FF because trailing FF bytes are dropped during extraction. A
  // head that itself ended in FF would come back shorter than the expected head plus EOI.
  const ByteVec head(jpeg.begin(), jpeg.begin() + static_cast<ptrdiff_t>(cut));
  EXPECT_EQ(extract_jpeg_stream(cat({head, {0xFF, 0xFF}}), cancel), cat({head, kEoi}));
  // Cut by a structural error after the scan: up to the error.
  EXPECT_EQ(extract_jpeg_stream(cat({head, {0xFF, 0xD8, 0x00}}), cancel), cat({head, kEoi}));
  // No scan: nothing.
  EXPECT_FALSE(extract_jpeg_stream(cat({{0xFF, 0xD8, 0xFF}, {0xE0, 0, 2}, kEoi}), cancel));
  EXPECT_FALSE(extract_jpeg_stream(test::noise_bytes(100, 5), cancel));
}

// ---- Scan walker ----------------------------------------------------------------------

TEST(JpegScan, HeaderParsers) {
  // The parser takes the payload alone, without marker and length. Each component is three bytes:
  // id, sampling with horizontal in the high four bits, and quantisation table. So 2, 0x11, 1
  // becomes {2, 1, 1, 1}.
  const auto frame = parse_frame_header(0xC0, ByteVec{8, 0, 9, 0, 17, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->width, 17);
  EXPECT_EQ(frame->height, 9);
  EXPECT_EQ(frame->precision, 8);
  EXPECT_EQ(frame->components, (std::vector<FrameComponent>{{1, 2, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}));
  // One fault each: no component count, zero components, a count of five without entries, width 0,
  // an entry one byte short, horizontal sampling 5, vertical sampling 0, and quantisation table 4,
  // where ids run from 0 to 3.
  for (const ByteVec& bad : {ByteVec{8, 0, 9, 0, 17}, ByteVec{8, 0, 9, 0, 17, 0}, ByteVec{8, 0, 9, 0, 17, 5},
                             ByteVec{8, 0, 9, 0, 0, 1, 1, 0x11, 0}, ByteVec{8, 0, 9, 0, 17, 1, 1, 0x11},
                             ByteVec{8, 0, 9, 0, 17, 1, 1, 0x51, 0}, ByteVec{8, 0, 9, 0, 17, 1, 1, 0x10, 0},
                             ByteVec{8, 0, 9, 0, 17, 1, 1, 0x11, 4}}) {
    EXPECT_FALSE(parse_frame_header(0xC0, bad)) << bad.size() << " bytes, sampling " << int{bad.back()};
  }
  // Each scan component is an id and a byte with the DC table in the high four bits and the AC
  // table in the low four. The last three bytes are the spectral start, the spectral end and the
  // approximation bits.
  const auto scan = parse_scan_header(ByteVec{2, 1, 0x00, 2, 0x11, 0, 63, 0});
  ASSERT_TRUE(scan.has_value());
  EXPECT_EQ(scan->components, (std::vector<ScanComponent>{{1, 0, 0}, {2, 1, 1}}));
  EXPECT_EQ(scan->spectral_end, 63);
  // No data, zero components, a count of five, a missing last byte, then DC table 4 and AC table
  // 4, both past the highest id, 3.
  for (const ByteVec& bad : {ByteVec{}, ByteVec{0, 0, 63, 0}, ByteVec{5}, ByteVec{1, 1, 0, 0, 63},
                             ByteVec{1, 1, 0x40, 0, 63, 0}, ByteVec{1, 1, 0x04, 0, 63, 0}}) {
    EXPECT_FALSE(parse_scan_header(bad));
  }
}

TEST(JpegScan, GridOfToolMadeFiles) {
  VL_REQUIRE_JPEG_SAMPLES(dir);
  struct Case {
    const char* file;
    uint64_t per_row, rows;
    uint32_t mcu_w, mcu_h;
  };
  // The grid is the image size divided by the MCU size and rounded up: 640 x 480 at 16 x 16 gives
  // 40 x 30, and 17 x 9 at 8 x 8 gives 3 x 2. In cb_first.jpg the Cb plane is 16 x 16 samples,
  // hence 2 x 2 blocks, each covering 16 x 16 pixels of the image.
  for (const Case& c : {Case{"base.jpg", 40, 30, 16, 16}, Case{"s444.jpg", 80, 60, 8, 8},
                        Case{"grey.jpg", 80, 60, 8, 8}, Case{"grey17x9.jpg", 3, 2, 8, 8},
                        Case{"tiny420.jpg", 1, 1, 16, 16}, Case{"restart.jpg", 40, 30, 16, 16},
                        Case{"cmyk.jpg", 40, 30, 16, 16},
                        // The first scan holds Cb alone of a 4:2:0 image 32 pixels wide.
                        Case{"cb_first.jpg", 2, 2, 16, 16}}) {
    SCOPED_TRACE(c.file);
    const auto walk = walk_jpeg_scan(test::read_file(dir / c.file), CancelFlag());
    ASSERT_TRUE(walk.has_value());
    ASSERT_TRUE(walk->has_value());
    const ScanWalk& w = **walk;
    // Comparing the whole struct also requires that the number of MCUs decoded equals the number
    // expected and that no bytes are left over after the last one.
    EXPECT_EQ(w, (ScanWalk{c.per_row * c.rows, c.per_row * c.rows, c.per_row, c.rows, 0, c.mcu_w, c.mcu_h,
                           ScanWalkOutcome::Complete}));
  }
}

TEST(JpegScan, NotWalkable) {
  VL_REQUIRE_JPEG_SAMPLES(dir);
  const ByteVec base = test::read_file(dir / "base.jpg");
  // Two layers of result: the outer one fails on cancellation, while a file the walker does not
  // handle gives a successful call holding an empty optional. The helper checks the outer layer
  // and returns whether the inner one is filled.
  auto walkable = [](const ByteVec& bytes) {
    const auto walk = walk_jpeg_scan(bytes, CancelFlag());
    EXPECT_TRUE(walk.has_value());
    return walk->has_value();
  };
  EXPECT_TRUE(walkable(base));
  EXPECT_FALSE(walkable(test::read_file(dir / "progressive.jpg")));
  EXPECT_FALSE(walkable(test::read_file(dir / "arithmetic.jpg")));
  const JpegSegment frame = header_segment(base, 0xC0);
  const JpegSegment dht = header_segment(base, 0xC4);
  // The DHT segments removed: the scan names tables that are not there.
  ByteVec no_dht;
  size_t from = 0;
  const auto header = collect_header_segments(base, 0);
  // Copies the stretches between the DHT segments; from is the end of the last one left out. The
  // append after the loop adds the rest, entropy data included.
  for (const JpegSegment& s : header->segments) {
    if (s.marker != 0xC4) continue;
    no_dht.insert(no_dht.end(), base.begin() + static_cast<ptrdiff_t>(from), base.begin() + static_cast<ptrdiff_t>(s.start));
    from = s.end;
  }
  no_dht.insert(no_dht.end(), base.begin() + static_cast<ptrdiff_t>(from), base.end());
  EXPECT_FALSE(walkable(no_dht));
  // A prefix code has room for two codes of length 1, so three oversubscribe it. The 16 counts
  // begin at start + 5, after the marker, the length and the class and id byte. With no code of
  // length 1 at first, add is 3, and another length that has at least 3 codes gives them up. The
  // sum of the counts still matches the segment length, so the refusal has to come from the code
  // lengths.
  ByteVec over = base;  // three codes of length 1, the total count unchanged
  const size_t counts = dht.start + 5;
  const int add = 3 - over[counts];
  const auto donor = std::find_if(over.begin() + static_cast<ptrdiff_t>(counts + 1),
                                  over.begin() + static_cast<ptrdiff_t>(counts + 16), [&](uint8_t c) { return c >= add; });
  ASSERT_NE(donor, over.begin() + static_cast<ptrdiff_t>(counts + 16));
  *donor = static_cast<uint8_t>(*donor - add);
  over[counts] = 3;
  EXPECT_FALSE(walkable(over));
  ByteVec bad_class = base;
  // The high four bits are the table class, 0 or 1, and the low four its id, 0 to 3. 0x24 is out
  // of range in both.
  bad_class[dht.start + 4] = 0x24;
  EXPECT_FALSE(walkable(bad_class));
  ByteVec no_height = base;  // a DNL-style header
  // After marker, length and precision, the height sits at start + 5 and + 6. A height of 0 leaves
  // the number of MCU rows unknown.
  no_height[frame.start + 5] = no_height[frame.start + 6] = 0;
  EXPECT_FALSE(walkable(no_height));
  ByteVec eleven = base;  // Y sampled 3 x 3 with two chroma blocks: 11 blocks per MCU
  // start + 11 is the sampling byte of the first component. 3 x 3 luma blocks plus one for each
  // chroma component make 11, above the limit of 10 blocks in an MCU.
  eleven[frame.start + 11] = 0x33;
  EXPECT_FALSE(walkable(eleven));
  ByteVec twelve_bit = base;
  twelve_bit[frame.start + 4] = 12;
  EXPECT_FALSE(walkable(twelve_bit));
  // An extended sequential frame (SOF1) is walked like a baseline one.
  ByteVec sof1 = base;
  sof1[frame.start + 1] = 0xC1;
  EXPECT_EQ(walk_jpeg_scan(sof1, CancelFlag())->value(), walk_jpeg_scan(base, CancelFlag())->value());
}

TEST(JpegScan, DamagedEntropyData) {
  VL_REQUIRE_JPEG_SAMPLES(dir);
  const ByteVec base = test::read_file(dir / "base.jpg");
  const CancelFlag cancel;
  // Cut in the middle: the MCUs before the cut decoded, no trailing bytes.
  const ByteVec cut(base.begin(), base.begin() + static_cast<ptrdiff_t>(base.size() / 2));
  // Running out of data is an outcome of the walk, not a failed call, and the count of finished
  // MCUs remains usable. The bounds are loose, as the number of MCUs in half of the file's bytes
  // depends on the picture: of 1,200, between 400 and 1,000.
  const ScanWalk half = walk_jpeg_scan(cut, cancel)->value();
  EXPECT_EQ(half.outcome, ScanWalkOutcome::DataEnded);
  EXPECT_GT(half.mcus_done, 400u);
  EXPECT_LT(half.mcus_done, 1000u);
  EXPECT_EQ(half.trailing_bytes, 0u);
  // Cut one byte further on, never fewer MCUs.
  const ByteVec longer(base.begin(), base.begin() + static_cast<ptrdiff_t>(base.size() / 2 + 200));
  // 200 more bytes must yield strictly more MCUs.
  EXPECT_GT(walk_jpeg_scan(longer, cancel)->value().mcus_done, half.mcus_done);
  // 500 zero bytes between the scan and the EOI.
  ByteVec padded = base;
  // Inserted before the two EOI bytes, so the zeros belong to the entropy data. All MCUs are
  // decoded by then, which is why the outcome stays Complete and the surplus is merely counted.
  padded.insert(padded.end() - 2, 500, 0);
  const ScanWalk p = walk_jpeg_scan(padded, cancel)->value();
  EXPECT_EQ(p.outcome, ScanWalkOutcome::Complete);
  EXPECT_EQ(p.trailing_bytes, 500u);
  // Every DC category of the first DC table replaced by 12.
  ByteVec dc12 = base;
  const JpegSegment dht = header_segment(base, 0xC4);
  ASSERT_EQ(dc12[dht.start + 4], 0x00);  // class 0, id 0
  uint32_t values = 0;
  // The 16 counts add up to the number of values, which follow them from start + 21. Overwriting
  // exactly that many leaves the code lengths, and any further table in the segment, untouched.
  for (size_t l = 0; l < 16; ++l) values += dc12[dht.start + 5 + l];
  std::fill_n(dc12.begin() + static_cast<ptrdiff_t>(dht.start + 21), values, uint8_t{12});
  const ScanWalk bad = walk_jpeg_scan(dc12, cancel)->value();
  // DC differences of 8-bit samples reach category 11 at most, so 12 is refused at the very first
  // DC symbol, before one MCU is finished.
  EXPECT_EQ(bad.outcome, ScanWalkOutcome::BadEntropyData);
  EXPECT_EQ(bad.mcus_done, 0u);
}

TEST(JpegScan, RestartMarkers) {
  VL_REQUIRE_JPEG_SAMPLES(dir);
  const ByteVec jpeg = test::read_file(dir / "restart.jpg");
  const auto rst = restart_markers(jpeg);
  // 1,200 MCUs make 300 intervals, and markers stand between them, not after the last: 299. Thus
  // rst[0] comes before MCU 4 and rst[1] before MCU 8.
  ASSERT_EQ(rst.size(), 1200u / 4 - 1);  // an interval of 4 MCUs
  // RST0, RST5, RST1 ...: the order is not checked.
  ByteVec reordered = jpeg;
  reordered[rst[1] + 1] = 0xD5;
  EXPECT_EQ(walk_jpeg_scan(reordered, CancelFlag())->value().outcome, ScanWalkOutcome::Complete);
  // The marker before MCU 8 missing.
  ByteVec missing = jpeg;
  // Both marker bytes go, so the entropy data of the two intervals run together. The walk finishes
  // MCU 8 of the count, looks for the marker and stops there.
  missing.erase(missing.begin() + static_cast<ptrdiff_t>(rst[1]), missing.begin() + static_cast<ptrdiff_t>(rst[1] + 2));
  const ScanWalk w = walk_jpeg_scan(missing, CancelFlag())->value();
  EXPECT_EQ(w.outcome, ScanWalkOutcome::RestartMarkerMissing);
  EXPECT_EQ(w.mcus_done, 8u);
}

TEST(JpegScan, BitReaderAndBlocks) {
  // A table with the codes 0 -> 0x00 and 10 -> 0x01 and 110 -> 0xF0.
  HuffmanDecodeTable t;
  // The entropy data is one byte of codes, a stuffed FF and the EOI. The frame and scan headers
  // serve to give collect_header_segments a scan start to find.
  const ByteVec jpeg = cat({kSoi, sof(8, 8), kSos, {0b10110111, 0xFF, 0x00, 0xFF, 0xD9}});
  const auto header = collect_header_segments(jpeg, 0);
  ASSERT_TRUE(header.has_value());
  EntropyBitReader r{jpeg, header->scan_data_start};
  // The arrays are indexed by code length, with index 0 unused. A code's value sits at first_value
  // plus code minus min_code: 110 is 6, so 2 + 6 - 6 picks values[2], 0xF0. A max_code of -1 marks
  // a length without codes, and the huge entry at 17 lies past the longest length, 16.
  t.values = {0x00, 0x01, 0xF0};
  t.min_code = {0, 0, 2, 6};
  t.max_code = {0, 0, 2, 6, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0x7FFFFFFF};
  t.first_value = {0, 0, 1, 2};
  // The first byte splits into 10, 110 and 111, so the two symbols and the three bits use it up
  // exactly, and the next read starts on the FF.
  EXPECT_EQ(decode_huffman_symbol(t, r), 0x01);  // 10
  EXPECT_EQ(decode_huffman_symbol(t, r), 0xF0);  // 110
  EXPECT_EQ(read_bits(r, 3), 0b111u);
  EXPECT_EQ(read_bits(r, 8), 0xFFu);  // the stuffed byte
  // Asking for no bits succeeds even with the data used up; the next line shows that a single bit
  // does not.
  EXPECT_EQ(read_bits(r, 0), 0u);
  EXPECT_EQ(read_bits(r, 1), std::unexpected(EntropyFault::OutOfData));  // the EOI stops the bits
  // The marker waiting at the reader is an EOI, which is not accepted as a restart marker.
  EXPECT_FALSE(read_restart_marker(r));
}

TEST(JpegScan, CancelledDuringTheWalk) {
  VL_REQUIRE_JPEG_SAMPLES(dir);
  const CancelFlag cancel;
  cancel.cancel();
  const auto walk = walk_jpeg_scan(test::read_file(dir / "base.jpg"), cancel);  // 1,200 MCUs
  // Cancellation fails the outer result, so it cannot be mistaken for a file that is not walkable.
  ASSERT_FALSE(walk.has_value());
  EXPECT_EQ(walk.error().kind, ErrorKind::CancelledByUser);
  EXPECT_TRUE(walk_jpeg_scan(test::read_file(dir / "tiny420.jpg"), cancel).has_value());  // one MCU: never polled
}

// ---- Validator ------------------------------------------------------------------------


struct ToolFile {
  const char* file;
  // The complete list in the order reported, compared exactly by ToolMadeFiles. The test of
  // damaged copies uses the file name and the oracle flag alone.
  std::vector<std::string> issues;
  IntegrityStatus status;
  bool oracle;  // jpeginfo can judge it (it cannot convert CMYK)
};

std::vector<ToolFile> tool_files() {
  // decoded_rows counts MCU rows, not pixel rows: 480 lines give 30 rows of 16 or 60 rows of 8,
  // and 9 lines give 2. The progressive and arithmetic files are Validated too although the scan
  // walker does not handle them.
  return {
      {"base.jpg", {"dimensions 640x480", "decoded_rows:30/30"}, IntegrityStatus::Validated, true},
      {"s444.jpg", {"dimensions 640x480", "decoded_rows:60/60"}, IntegrityStatus::Validated, true},
      {"progressive.jpg", {"dimensions 640x480", "decoded_rows:30/30"}, IntegrityStatus::Validated, true},
      {"restart.jpg", {"dimensions 640x480", "decoded_rows:30/30"}, IntegrityStatus::Validated, true},
      {"grey.jpg", {"dimensions 640x480", "decoded_rows:60/60"}, IntegrityStatus::Validated, true},
      {"grey17x9.jpg", {"dimensions 17x9", "decoded_rows:2/2"}, IntegrityStatus::Validated, true},
      {"tiny420.jpg", {"dimensions 16x16", "decoded_rows:1/1"}, IntegrityStatus::Validated, true},
      {"cb_first.jpg", {"dimensions 32x32", "decoded_rows:2/2"}, IntegrityStatus::Validated, true},
      {"cmyk.jpg", {"dimensions 640x480", "decoded_rows:30/30"}, IntegrityStatus::Validated, false},
      {"arithmetic.jpg", {"dimensions 640x480", "decoded_rows:30/30"}, IntegrityStatus::Validated, false},
  };
}

bool jpeginfo_ok(const test::fs::path& file) { return test::run_quiet("jpeginfo -c " + test::quoted(file)); }

TEST(JpegValidator, ToolMadeFiles) {
  VL_REQUIRE_JPEG_SAMPLES(dir);
  const CancelFlag cancel;
  for (const ToolFile& f : tool_files()) {
    SCOPED_TRACE(f.file);
    const ByteVec bytes = test::read_file(dir / f.file);
    // Goes through the general entry point, which must give the JPEG validator's own method and
    // issues for this kind.
    const ValidationReport r = validate_structure(bytes, FileKind::Jpeg, cancel);
    EXPECT_EQ(r, new_validation_report(f.status, kJpegMethod, f.issues)) << joined(r.issues);
    if (f.oracle) {
      EXPECT_TRUE(jpeginfo_ok(dir / f.file));
    }
  }
  // Bytes after the EOI are reported and do not lower the status.
  ByteVec trailing = test::read_file(dir / "base.jpg");
  // The extra issue stands between the dimensions and the row count, and the rows are still all
  // decoded.
  trailing.insert(trailing.end(), 10, 0x55);
  EXPECT_EQ(validate_jpeg(trailing, cancel),
            new_validation_report(IntegrityStatus::Validated, kJpegMethod,
                                  {"dimensions 640x480", "trailing_data_after_eoi: 10 bytes", "decoded_rows:30/30"}));
}

// Cut short, a block of the entropy data overwritten, or a header field broken: never
// Validated, and the oracle agrees that the copy is not sound.
TEST(JpegValidator, DamagedCopiesAgreeWithTheOracle) {
  VL_REQUIRE_JPEG_SAMPLES(dir);
  const test::ScratchDir scratch;
  const CancelFlag cancel;
  for (const ToolFile& f : tool_files()) {
    SCOPED_TRACE(f.file);
    const ByteVec whole = test::read_file(dir / f.file);
    const auto header = collect_header_segments(whole, 0);
    ASSERT_TRUE(header.has_value());
    const size_t data = header->scan_data_start;
    // With at least 16,384 bytes from the scan start on, a block of 4,096 placed a third of the
    // way in ends well before the end: 5,461 + 4,096 is 9,557. Smaller files, and those jpeginfo
    // cannot judge, are passed over.
    if (!f.oracle || whole.size() - data < 4 * 4096) continue;  // room for a block to overwrite
    struct Damage {
      const char* name;
      ByteVec bytes;
      IntegrityStatus status;
      std::vector<std::string> issues;  // the report holds an issue beginning with one of them
    };
    // Keeps the whole header and six tenths of what follows it, so 100,000 bytes from the scan
    // start on become 60,000 and the EOI is gone.
    ByteVec cut(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(data + (whole.size() - data) * 6 / 10));
    ByteVec overwritten = whole;
    // A 4 KiB block of another file's data (no 0xFF, so no false marker).
    ByteVec noise = test::noise_bytes(4096, 11);
    std::replace(noise.begin(), noise.end(), uint8_t{0xFF}, uint8_t{0xFE});
    std::copy(noise.begin(), noise.end(), overwritten.begin() + static_cast<ptrdiff_t>(data + (whole.size() - data) / 3));
    ByteVec bad_length = whole;  // the SOS length field below 2
    // The header list ends with the first SOS, so its last entry is that segment. Its start is
    // also the offset the error message must name.
    const JpegSegment sos = header->segments.back();
    bad_length[sos.start + 2] = 0;
    bad_length[sos.start + 3] = 1;
    ByteVec no_height = whole;
    // Searches by frame marker of whatever type, since the progressive file has a C2 header where
    // the baseline ones have C0.
    const JpegSegment frame = *std::find_if(header->segments.begin(), header->segments.end(),
                                            [](const JpegSegment& s) { return is_jpeg_frame_marker(s.marker); });
    no_height[frame.start + 5] = no_height[frame.start + 6] = 0;
    const Damage damages[] = {
        {"cut", cut, IntegrityStatus::PartiallyValid, {"jpeg.missing_eoi"}},
        // The decoder stops on the data, or goes on and warns about it.
        {"overwritten", overwritten, IntegrityStatus::PartiallyValid,
         {"jpeg.decode_error_after_sos: ", "jpeg.decoder_warnings:"}},
        {"bad SOS length", bad_length, IntegrityStatus::Invalid,
         {fmt::format("jpeg.header_corrupt: segment length < 2 at {}", sos.start)}},
        {"height 0", no_height, IntegrityStatus::Invalid, {"jpeg.zero_dimensions"}},
    };
    for (const Damage& d : damages) {
      SCOPED_TRACE(d.name);
      const ValidationReport r = validate_jpeg(d.bytes, cancel);
      EXPECT_EQ(r.method, kJpegMethod);
      EXPECT_EQ(r.status, d.status) << joined(r.issues);
      // Passes when one reported issue begins with one of the listed prefixes, as the decoder's
      // own wording behind the prefix can differ from file to file.
      EXPECT_TRUE(std::any_of(r.issues.begin(), r.issues.end(), [&](const std::string& i) {
        return std::any_of(d.issues.begin(), d.issues.end(), [&](const std::string& want) { return i.starts_with(want); });
      })) << joined(r.issues);
      // jpeginfo reads from disk, so each copy is written out first. Some damage names contain
      // spaces, which is why jpeginfo_ok quotes the path.
      const test::fs::path copy = scratch / (std::string(d.name) + ".jpg");
      test::write_file(copy, d.bytes);
      EXPECT_FALSE(jpeginfo_ok(copy));
    }
  }
}

TEST(JpegValidator, CutBaselineFileCountsItsRows) {
  VL_REQUIRE_JPEG_SAMPLES(dir);
  const ByteVec base = test::read_file(dir / "base.jpg");
  const ByteVec cut(base.begin(), base.begin() + static_cast<ptrdiff_t>(base.size() / 2));
  const ScanWalk w = walk_jpeg_scan(cut, CancelFlag())->value();
  const ValidationReport r = validate_jpeg(cut, CancelFlag());
  EXPECT_EQ(r.status, IntegrityStatus::PartiallyValid);
  // The rows the decoder delivered are the whole MCU rows of 16 pixels in the data (the walk
  // counts them on its own).
  const uint64_t whole_rows = w.mcus_done / 40;
  // Division drops the unfinished row: 615 MCUs at 40 to a row would be 15 whole rows, reported as
  // 240/480 pixel rows and 15/30 MCU rows. The list is compared in full, so the order of the
  // issues is part of the check.
  EXPECT_EQ(r.issues, (std::vector<std::string>{"dimensions 640x480", "jpeg.missing_eoi",
                                                "jpeg.decode_error_after_sos: Premature end of JPEG file",
                                                fmt::format("jpeg.rows_intact:{}/480", whole_rows * 16),
                                                fmt::format("decoded_rows:{}/30", whole_rows)}));
}

TEST(JpegValidator, EarlyReports) {
  struct Case {
    const char* name;
    ByteVec bytes;
    ValidationReport want;
  };
  auto invalid = [](std::string issue) { return jpeg_invalid_report(issue); };
  // 1000 x 1000 samples are 125 x 125 = 15,625 blocks, and 1,960 bytes hold 15,680 bits. That is
  // about one bit a block, while a block needs at least a DC code and an AC code. The expected
  // report skips the decoding.
  const ByteVec filler(1960, 0x11);
  const Case cases[] = {
      {"two bytes", kSoi, invalid("jpeg.missing_soi")},
      {"garbage first", cat({{0}, kSoi, sof(8, 8), kSos, kEoi}), invalid("jpeg.missing_soi")},
      {"SOI EOI", cat({kSoi, kEoi}), invalid("jpeg.no_scan_data")},
      {"header cut before the SOS", cat({kSoi, sof(8, 8), {0xFF, 0xC4, 0x00}}), invalid("jpeg.header_truncated")},
      {"SOS first", cat({kSoi, kSos, kEoi}), invalid("jpeg.header_corrupt: SOS before SOF at 2")},
      {"width 0", cat({kSoi, sof(0, 8), kSos, kEoi}), invalid("jpeg.zero_dimensions")},
      {"20000 x 20000", cat({kSoi, sof(20000, 20000), kSos, kEoi}),
       report_with_issue(kJpegMethod, "jpeg.dimensions_exceed_limit")},
      {"1000 x 1000 in 2000 bytes", cat({kSoi, sof(1000, 1000), kSos, filler, kEoi}),
       new_validation_report(IntegrityStatus::PartiallyValid, kJpegMethod,
                             {"dimensions 1000x1000", "decode_skipped:data_too_small_for_dimensions"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_jpeg(c.bytes, CancelFlag()), c.want);
  }
  // A header broken after the scan: the decoder fails, the marker error is reported.
  const ValidationReport r = validate_jpeg(cat({kSoi, sof(8, 8), kSos, {1, 2}, {0xFF, 0xD8}}), CancelFlag());
  EXPECT_EQ(r.status, IntegrityStatus::PartiallyValid);
  ASSERT_GE(r.issues.size(), 4u) << joined(r.issues);
  // SOI 2, frame header 13, scan header 10 and two data bytes put the second SOI at 27.
  EXPECT_EQ(r.issues[1], "jpeg.corrupt_marker: unexpected marker at 27");
  EXPECT_EQ(r.issues[2], "jpeg.missing_eoi");
  EXPECT_TRUE(r.issues[3].starts_with("jpeg.decode_error_after_sos: ")) << joined(r.issues);
}

// A scan naming a Huffman table that no DHT defined: a decode error for the check; the
// thumbnails' decoder would read it from uninitialised memory (and its library build aborts
// on that), so it refuses it up front.
TEST(JpegValidator, UndefinedHuffmanTableIsRefusedByBothDecoders) {
  VL_REQUIRE_JPEG_SAMPLES(dir);
  ByteVec bytes = test::read_file(dir / "base.jpg");
  const auto header = collect_header_segments(bytes, 0);
  ASSERT_TRUE(header.has_value());
  for (const JpegSegment& s : header->segments) {
    // 0x10 is class 1 (AC) with id 0. Renaming it to id 3 leaves the table itself valid, while the
    // scan header still asks for AC table 0, which now has no definition.
    if (s.marker == 0xC4 && bytes[s.start + 4] == 0x10) bytes[s.start + 4] = 0x13;  // AC table 0 becomes 3
  }
  const ValidationReport r = validate_jpeg(bytes, CancelFlag());
  EXPECT_EQ(r.status, IntegrityStatus::PartiallyValid);
  ASSERT_GE(r.issues.size(), 2u);
  EXPECT_TRUE(r.issues[1].starts_with("jpeg.decode_error_after_sos: ")) << joined(r.issues);
  EXPECT_FALSE(decode_jpeg_secondary(bytes));
  EXPECT_TRUE(decode_jpeg_secondary(test::read_file(dir / "progressive.jpg")));  // tables defined scan by scan
}

// Inside a memo scope a copy of the remembered bytes gets the same report; other bytes, and the
// same bytes once the scope has ended, are checked afresh.
TEST(JpegValidator, CheckMemoAnswersOnlyTheSameBytes) {
  VL_REQUIRE_JPEG_SAMPLES(dir);
  const ByteVec base = test::read_file(dir / "base.jpg");
  const ValidationReport whole = validate_jpeg(base, CancelFlag());
  ASSERT_EQ(whole.status, IntegrityStatus::Validated);
  ByteVec damaged = base;
  // Zeroes the 3,998 bytes before the EOI. Size, header and ending stay as in base, so a memo that
  // compared no more than those would answer wrongly.
  std::fill(damaged.end() - 4000, damaged.end() - 2, uint8_t{0});
  const ValidationReport broken = validate_jpeg(damaged, CancelFlag());
  ASSERT_NE(broken.status, IntegrityStatus::Validated);
  {
    const JpegCheckMemoScope memo(base);
    EXPECT_EQ(validate_jpeg(base, CancelFlag()), whole);
    // A second buffer with equal content: the match must go by the bytes and not by their address.
    const ByteVec copy = base;
    EXPECT_EQ(validate_jpeg(copy, CancelFlag()), whole);
    EXPECT_EQ(validate_jpeg(damaged, CancelFlag()), broken);  // same size, other bytes
    const CancelFlag cancel;
    // A set cancel flag tells the two paths apart: a fresh check of these bytes would report
    // "cancelled", so getting the full report proves that it was remembered. It also shows that
    // checking the damaged bytes in between did not displace it.
    cancel.cancel();
    EXPECT_EQ(validate_jpeg(copy, cancel), whole);  // remembered: nothing to cancel
  }
  const CancelFlag cancel;
  cancel.cancel();
  // The same probe after the scope has ended: "cancelled" means that a real check was started and
  // the memo is gone.
  EXPECT_EQ(validate_jpeg(base, cancel), report_with_issue(kJpegMethod, "cancelled"));
}

TEST(JpegValidator, CancelledDuringTheCheck) {
  VL_REQUIRE_JPEG_SAMPLES(dir);
  const CancelFlag cancel;
  cancel.cancel();
  const ByteVec base = test::read_file(dir / "base.jpg");
  // The validator has no failing return: cancellation arrives as a report with the issue
  // "cancelled". Through validate_structure the report carries the method "independent" in place
  // of the JPEG one.
  EXPECT_EQ(validate_jpeg(base, cancel), report_with_issue(kJpegMethod, "cancelled"));
  EXPECT_EQ(validate_structure(base, FileKind::Jpeg, cancel), report_with_issue("independent", "cancelled"));
}

// ---- Thumbnails of damaged files ---------------------------------------------------------

TEST(JpegThumbnail, CutStreamWithGarbageFallsBackToTheExtractedStream) {
  VL_REQUIRE_JPEG_SAMPLES(dir);
  const ByteVec base = test::read_file(dir / "base.jpg");
  // Garbage before the image and another file after it: drawn from the stream alone.
  const ByteVec framed = cat({test::noise_bytes(100, 9), base, test::noise_bytes(5000, 10)});
  // Makes sure the first decoder does refuse these bytes; otherwise build_thumbnail could succeed
  // without the fallback that this test is for.
  EXPECT_FALSE(decode_jpeg_primary(framed, 64));
  const auto thumb = build_thumbnail(framed, FileKind::Jpeg, 64, CancelFlag());
  ASSERT_TRUE(thumb.has_value());
  int w = 0, h = 0, n = 0;
  // The thumbnail is itself an encoded image, decoded here to learn its size. The pixels can be
  // freed before the comparisons, as w and h were filled in by the load.
  stbi_uc* px = stbi_load_from_memory(thumb->data(), static_cast<int>(thumb->size()), &w, &h, &n, 4);
  ASSERT_NE(px, nullptr);
  stbi_image_free(px);
  EXPECT_EQ(w, 64);
  // 640 x 480 fitted to 64 keeps its 4:3 shape, so the height is 48.
  EXPECT_EQ(h, 48);
}

}  // namespace
}  // namespace vl::formats
