// The JPEG repair engine, the rebuild from a reference photo, the Exif camera fields and the
// partial preview, over photos made by cjpeg and ImageMagick and tagged by exiftool, damaged
// the ways files break; repaired copies are judged by djpeg and jpeginfo.
#include <gtest/gtest.h>

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <sys/wait.h>

#include "entry_support.h"
#include "formats/jpeg/exif.h"
#include "formats/jpeg/jpeg.h"
#include "formats/jpeg/jpeg_scan.h"
#include "formats/jpeg/jpeg_validate.h"
#include "formats/jpeg/preview.h"
#include "formats/validate.h"
#include "platform/executor.h"
#include "repair/entry.h"
#include "repair/jpeg/engine.h"
#include "repair/jpeg/reference.h"
#include "repair_support.h"
#include "support/fixtures.h"
#include "support/report_codes.h"

namespace vl::repair {

using formats::ExifInfo;
using formats::collect_header_segments;
using formats::exif_camera;
using formats::extract_jpeg_stream;
using formats::find_exif_segment;
using formats::next_jpeg_marker_in_scan;
using formats::read_exif_info;
using formats::render_partial_jpeg_preview;
using formats::validate_structure;
using formats::walk_jpeg_scan;

namespace {

using test::ByteVec;
namespace fs = test::fs;

::vl::test::ToolResult<fs::path> camera_samples() {
  return ::vl::test::fixture_folder("make_repair_samples.sh", "jpeg_repair");
}
::vl::test::ToolResult<fs::path> jpeg_samples() { return ::vl::test::fixture_folder("make_jpeg_samples.sh", "jpeg"); }

#define VL_REQUIRE(dir, source)                                                      \
  const auto dir##_opt = source();                                                   \
  ASSERT_TRUE(dir##_opt.has_value()) << "fixture tools missing (convert, cjpeg, exiftool)"; \
  const fs::path dir = *dir##_opt

ByteVec cat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// What djpeg makes of a file: the decoded width and height, or nothing when it fails.
std::optional<std::pair<int, int>> djpeg_size(const ByteVec& jpeg, const test::ScratchDir& dir, const std::string& name) {
  const fs::path in = dir / (name + ".jpg");
  const fs::path out = dir / (name + ".ppm");
  test::write_file(in, jpeg);
  (void)vl::test::run_quiet("djpeg -outfile " + test::quoted(out) + " " + test::quoted(in));
  FILE* f = std::fopen(out.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  int w = 0, h = 0;
  const int got = std::fscanf(f, "P6 %d %d", &w, &h);
  std::fclose(f);
  if (got != 2) return std::nullopt;
  return std::make_pair(w, h);
}

bool jpeginfo_ok(const ByteVec& jpeg, const test::ScratchDir& dir, const std::string& name) {
  const fs::path in = dir / (name + ".jpg");
  test::write_file(in, jpeg);
  return test::run_quiet("jpeginfo -c " + test::quoted(in));
}

using ::vl::test::codes;

ByteVec zeroed(ByteVec b, size_t from, size_t to) {
  std::fill(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(std::min(to, b.size())), 0);
  return b;
}

// Offset just past the first marker segment with this marker.
size_t segment_end(const ByteVec& jpeg, uint8_t marker) {
  const auto header = collect_header_segments(jpeg, 0);
  for (const auto& s : header.value().segments) {
    if (s.marker == marker) return s.end;
  }
  return 0;
}

const CancelFlag kNever;

// ---- The engine -----------------------------------------------------------------------

TEST(JpegRepairEngine, IntactPhotoNeedsNothing) {
  VL_REQUIRE(dir, camera_samples);
  const ByteVec photo = test::read_file(dir / "a1.jpg");
  const JpegRepairEngine engine;
  EXPECT_EQ(engine.id(), "repair.jpeg");
  EXPECT_EQ(engine.probe(photo, "a.jpg").level, 0);
  const auto report = engine.inspect(photo, kNever);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->issues.empty());
  EXPECT_EQ(report->status, IntegrityStatus::Validated);
  EXPECT_FALSE(report->repairable);
  EXPECT_EQ(report->summary, "no structural problems found");
  const auto out = engine.repair(photo, kNever);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data, photo);
  EXPECT_EQ(out->actions, std::vector<std::string>{"no_changes_needed"});
}

TEST(JpegRepairEngine, GarbageAroundThePhotoIsCut) {
  VL_REQUIRE(dir, camera_samples);
  test::ScratchDir scratch;
  const ByteVec photo = test::read_file(dir / "a1.jpg");
  const ByteVec damaged = cat({test::noise_bytes(100), photo, test::noise_bytes(20, 9)});
  const auto report = inspect_jpeg(damaged, kNever);
  ASSERT_TRUE(report);
  ASSERT_EQ(report->issues.size(), 2u);
  EXPECT_EQ(report->issues[0], new_inspect_issue_str(IssueSeverity::Warning, "jpeg.garbage_before_soi", "100 bytes before SOI", 0));
  EXPECT_EQ(report->issues[1], new_inspect_issue_str(IssueSeverity::Info, "jpeg.trailing_garbage", "20 bytes after EOI",
                                                     100 + photo.size()));
  EXPECT_TRUE(report->repairable);
  EXPECT_EQ(report->status, IntegrityStatus::Invalid);
  const auto out = repair_jpeg(damaged, kNever);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->actions, (std::vector<std::string>{"jpeg.strip_garbage_before_soi:100", "jpeg.cut_trailing_garbage:20"}));
  EXPECT_EQ(out->data, photo);
  EXPECT_TRUE(jpeginfo_ok(out->data, scratch, "clean"));
}

// What djpeg decodes, and whether it said anything while doing so (a warning about damaged data).
struct Decoded {
  int width = 0, height = 0;
  ByteVec rgb;
  bool quiet = false;
  bool fatal = false;  // djpeg gave up (exit status 1)
};
Decoded djpeg_decode(const ByteVec& jpeg, const test::ScratchDir& dir, const std::string& name) {
  const fs::path in = dir / (name + ".jpg");
  const fs::path out = dir / (name + ".ppm");
  const fs::path err = dir / (name + ".err");
  test::write_file(in, jpeg);
  Decoded d;
  fs::remove(out);
  const auto run = vl::test::run_capture("djpeg -rgb -outfile " + test::quoted(out) + " " + test::quoted(in) + " 2>" +
                                         test::quoted(err));
  const int status = run ? 0 : run.error().status;
  d.quiet = status == 0 && fs::file_size(err) == 0;
  d.fatal = status == 1 || status < 0 || status > 128;  // gave up, or did not run to its end
  if (!fs::exists(out)) return d;
  const ByteVec ppm = test::read_file(out);
  const std::string head(ppm.begin(), ppm.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(ppm.size(), 64)));
  int maxval = 0, used = 0;
  if (std::sscanf(head.c_str(), "P6 %d %d %d%n", &d.width, &d.height, &maxval, &used) != 3) return d;
  d.rgb.assign(ppm.begin() + used + 1, ppm.end());
  return d;
}

// Rows [from, to) of two decodes agree exactly.
bool same_rows(const Decoded& a, const Decoded& b, int from, int to) {
  const size_t row = static_cast<size_t>(a.width) * 3;
  if (a.width != b.width || a.rgb.size() < row * static_cast<size_t>(to) || b.rgb.size() < row * static_cast<size_t>(to)) {
    return false;
  }
  return std::equal(a.rgb.begin() + static_cast<std::ptrdiff_t>(row * static_cast<size_t>(from)),
                    a.rgb.begin() + static_cast<std::ptrdiff_t>(row * static_cast<size_t>(to)),
                    b.rgb.begin() + static_cast<std::ptrdiff_t>(row * static_cast<size_t>(from)));
}

// Every pixel of rows [from, to) is within 2 of mid grey.
bool grey_rows(const Decoded& d, int from, int to) {
  const size_t row = static_cast<size_t>(d.width) * 3;
  for (size_t i = row * static_cast<size_t>(from); i < row * static_cast<size_t>(to) && i < d.rgb.size(); ++i) {
    if (d.rgb[i] < 126 || d.rgb[i] > 130) return false;
  }
  return true;
}

// "jpeg.scan_rebuilt:mcu_rows_kept=K/N" as K, or -1.
int rows_kept(const std::vector<std::string>& actions) {
  for (const auto& a : actions) {
    int kept = 0, total = 0;
    if (std::sscanf(a.c_str(), "jpeg.scan_rebuilt:mcu_rows_kept=%d/%d", &kept, &total) == 2) return kept;
  }
  return -1;
}

// A cut photo becomes a copy that decodes without a warning: the MCU rows before the cut are
// the original's pixel for pixel, the rest is neutral grey.
TEST(JpegRepairEngine, CutPhotosDecodeWithoutWarningsAndKeepTheirWholeRows) {
  VL_REQUIRE(dir, camera_samples);
  test::ScratchDir scratch;
  const ByteVec photo = test::read_file(dir / "a2.jpg");
  const Decoded original = djpeg_decode(photo, scratch, "original");
  ASSERT_TRUE(original.quiet);
  for (const size_t percent : {30u, 60u, 90u}) {
    SCOPED_TRACE(percent);
    const ByteVec cut(photo.begin(), photo.begin() + static_cast<std::ptrdiff_t>(photo.size() * percent / 100));
    const auto report = inspect_jpeg(cut, kNever);
    ASSERT_TRUE(report);
    EXPECT_EQ(codes(*report), std::vector<std::string>{"jpeg.missing_eoi"});
    EXPECT_EQ(report->issues.at(0).offset, cut.size());
    EXPECT_TRUE(report->repairable);
    const auto out = repair_jpeg(cut, kNever);
    ASSERT_TRUE(out);
    const int kept = rows_kept(out->actions);
    ASSERT_GT(kept, 0);
    EXPECT_LT(kept, 38);
    EXPECT_EQ(std::find(out->actions.begin(), out->actions.end(), "jpeg.append_eoi(partial_image)"), out->actions.end());
    EXPECT_TRUE(jpeginfo_ok(out->data, scratch, "cut"));
    const Decoded mended = djpeg_decode(out->data, scratch, "mended");
    EXPECT_TRUE(mended.quiet);
    ASSERT_EQ(std::make_pair(mended.width, mended.height), std::make_pair(800, 600));
    // 16-pixel MCU rows; the last kept pixel row may differ where chroma is smoothed across the edge.
    EXPECT_TRUE(same_rows(original, mended, 0, kept * 16 - 1));
    EXPECT_TRUE(grey_rows(mended, kept * 16 + 1, 600));
    EXPECT_EQ(validate_structure(out->data, FileKind::Jpeg, kNever).status, IntegrityStatus::Validated);
    // Inside a repair's check scope, the walk of the scan the repair needs begins on the
    // scope's executor while the inspection decodes, and the repair takes it: the same copy. A
    // scope without an executor begins none.
    platform::Executor own;
    for (platform::Executor* executor : {&own, static_cast<platform::Executor*>(nullptr)}) {
      const formats::JpegCheckMemoScope scope(cut, executor);
      ASSERT_TRUE(inspect_jpeg(cut, kNever));
      EXPECT_EQ(formats::JpegCheckMemoScope::attached(cut) != nullptr, executor != nullptr);
      const auto in_scope = repair_jpeg(cut, kNever);
      ASSERT_TRUE(in_scope);
      EXPECT_EQ(formats::JpegCheckMemoScope::attached(cut), nullptr) << "the walk was taken";
      EXPECT_EQ(in_scope->data, out->data);
      EXPECT_EQ(in_scope->actions, out->actions);
    }
  }
}

// However the scan is laid out (sampling, one grey component, a size that is no whole number of
// MCUs, optimised tables, restart intervals of a row or of a few blocks), a photo cut short
// keeps its data as it stands: the copy holds the cut file's bytes up to about where its data
// stops, decodes without a warning, and shows the original's pixels above the first grey MCU
// and grey below the row that holds it.
TEST(JpegRepairEngine, CutScanIsKeptAsItStandsInEveryLayout) {
  VL_REQUIRE(dir, camera_samples);
  test::ScratchDir scratch;
  const fs::path ppm = scratch / "source.ppm";
  const fs::path odd = scratch / "odd.ppm";
  ASSERT_TRUE(test::run_quiet("djpeg -outfile " + test::quoted(ppm) + " " + test::quoted(dir / "a2.jpg")));
  ASSERT_TRUE(test::run_quiet("convert " + test::quoted(ppm) + " -crop 797x589+0+0 +repage " + test::quoted(odd)));
  struct Layout {
    std::string options;
    bool odd_size;
    int mcu_height;
  };
  const Layout layouts[] = {
      {"-quality 90 -sample 1x1", false, 8},
      {"-quality 85 -sample 2x1", true, 8},
      {"-quality 80 -sample 2x2 -optimize", true, 16},
      {"-grayscale -quality 90", true, 8},
      {"-quality 90 -sample 2x2 -restart 1", false, 16},
      {"-quality 90 -sample 2x2 -restart 7B", true, 16},
  };
  for (const Layout& layout : layouts) {
    const fs::path made = scratch / "layout.jpg";
    ASSERT_TRUE(test::run_quiet("cjpeg " + layout.options + " -outfile " + test::quoted(made) + " " +
                                test::quoted(layout.odd_size ? odd : ppm)));
    const ByteVec photo = test::read_file(made);
    const Decoded original = djpeg_decode(photo, scratch, "original");
    ASSERT_TRUE(original.quiet) << layout.options;
    for (const size_t percent : {45u, 80u}) {
      SCOPED_TRACE(layout.options + " cut at " + std::to_string(percent) + "%");
      const ByteVec cut(photo.begin(), photo.begin() + static_cast<std::ptrdiff_t>(photo.size() * percent / 100));
      const auto out = repair_jpeg(cut, kNever);
      ASSERT_TRUE(out);
      const int kept = rows_kept(out->actions);
      ASSERT_GT(kept, 0);
      const auto common = std::mismatch(out->data.begin(), out->data.end(), cut.begin(), cut.end()).first - out->data.begin();
      EXPECT_GT(static_cast<size_t>(common), cut.size() * 3 / 4);
      EXPECT_TRUE(jpeginfo_ok(out->data, scratch, "mended"));
      const Decoded mended = djpeg_decode(out->data, scratch, "mended");
      EXPECT_TRUE(mended.quiet);
      ASSERT_EQ(std::make_pair(mended.width, mended.height), std::make_pair(original.width, original.height));
      // The last kept pixel row may differ where chroma is smoothed across the edge.
      EXPECT_TRUE(same_rows(original, mended, 0, kept * layout.mcu_height - 1));
      EXPECT_TRUE(grey_rows(mended, (kept + 1) * layout.mcu_height + 1, mended.height));
      EXPECT_FALSE(grey_rows(mended, 0, kept * layout.mcu_height - 1));
      // The repair of the file, whose walk of the scan begins during its inspection, writes the
      // same copy.
      const fs::path file = scratch / ("cut" + std::to_string(percent) + ".jpg");
      test::write_file(file, cut);
      fs::remove_all(scratch / "out");
      fs::create_directories(scratch / "out");
      const auto written = repair_file_core(file, scratch / "out", test::repair_call());
      ASSERT_TRUE(written) << written.error().message;
      ASSERT_TRUE(written->output_path);
      EXPECT_EQ(test::read_file(*written->output_path), out->data);
    }
  }
}

// Bytes overwritten inside the scan: with restart markers only the damaged intervals turn grey
// and every later row is the original's; without them everything from the damaged row is grey.
TEST(JpegRepairEngine, OverwrittenScanDataIsGreyedFromWhereItBreaks) {
  VL_REQUIRE(dir, camera_samples);
  test::ScratchDir scratch;
  const fs::path ppm = scratch / "two.ppm";
  ASSERT_TRUE(test::run_quiet("djpeg -outfile " + test::quoted(ppm) + " " + test::quoted(dir / "a2.jpg")));
  const fs::path restart = scratch / "restart.jpg";
  ASSERT_TRUE(test::run_quiet("cjpeg -quality 90 -sample 2x2 -restart 1 -outfile " + test::quoted(restart) + " " + test::quoted(ppm)));
  for (const fs::path& source : {restart, dir / "a2.jpg"}) {
    SCOPED_TRACE(source.filename().string());
    const bool restarts = source == restart;
    const ByteVec photo = test::read_file(source);
    const Decoded original = djpeg_decode(photo, scratch, "original");
    ByteVec damaged = photo;
    const size_t at = photo.size() / 2;
    const ByteVec noise = test::noise_bytes(64, 11);
    for (size_t i = 0; i < noise.size(); ++i) damaged[at + i] = noise[i] == 0xFF ? 0x5A : noise[i];
    ASSERT_FALSE(djpeg_decode(damaged, scratch, "damaged").quiet);
    const auto out = repair_jpeg(damaged, kNever);
    ASSERT_TRUE(out);
    const int kept = rows_kept(out->actions);
    const Decoded mended = djpeg_decode(out->data, scratch, "mended");
    EXPECT_TRUE(mended.quiet);
    ASSERT_EQ(mended.height, 600);
    if (restarts) {
      // One MCU row per interval: the damaged interval or two turn grey, all else is the original.
      EXPECT_GE(kept, 36);
      EXPECT_LT(kept, 38);
      int differing = 0;
      for (int y = 0; y < 600; ++y) differing += same_rows(original, mended, y, y + 1) ? 0 : 1;
      EXPECT_LE(differing, 16 * (38 - kept) + 2);
    } else if (kept >= 0) {
      EXPECT_LT(kept, 38);
      EXPECT_TRUE(same_rows(original, mended, 0, kept * 16 - 1));
      EXPECT_TRUE(grey_rows(mended, kept * 16 + 1, 600));
    } else {
      // The symbols found their step again: the copy decodes, and no row count is claimed.
      EXPECT_NE(std::find(out->actions.begin(), out->actions.end(), "jpeg.scan_rebuilt:damage_not_located"),
                out->actions.end());
    }
  }
}

// Bytes inserted inside the scan that hold a marker no decoder takes there (one of no known
// kind, a second frame header, an end of image followed by more data): the copy decodes in
// djpeg without a fatal error and keeps at least the rows that djpeg shows of the damaged
// file; with restart markers every interval after the junk is kept, up to an end of image.
TEST(JpegRepairEngine, JunkInsideTheScanIsLeftOutOfTheCopy) {
  VL_REQUIRE(dir, camera_samples);
  VL_REQUIRE(samples, jpeg_samples);
  test::ScratchDir scratch;
  const fs::path ppm = scratch / "two.ppm";
  ASSERT_TRUE(test::run_quiet("djpeg -outfile " + test::quoted(ppm) + " " + test::quoted(dir / "a2.jpg")));
  const fs::path restart = scratch / "restart.jpg";
  ASSERT_TRUE(test::run_quiet("cjpeg -quality 90 -sample 2x2 -restart 1 -outfile " + test::quoted(restart) + " " + test::quoted(ppm)));
  const auto junk_with = [](std::initializer_list<uint8_t> marker) {
    ByteVec junk = test::noise_bytes(512, 23);
    std::replace(junk.begin(), junk.end(), uint8_t{0xFF}, uint8_t{0x3C});
    std::copy(marker.begin(), marker.end(), junk.begin() + 200);
    return junk;
  };
  const struct {
    const char* what;
    ByteVec junk;
  } junks[] = {
      {"unknown marker", junk_with({0xFF, 0x9F})},
      {"frame header", junk_with({0xFF, 0xC3, 0x00, 0x11, 0x08, 0x01, 0x00, 0x01, 0x00, 0x03})},
      {"application segment", junk_with({0xFF, 0xE5, 0x00, 0x40})},
      {"end of image", junk_with({0xFF, 0xD9, 0xFF, 0x9F})},
  };
  for (const fs::path& source : {restart, dir / "a2.jpg", samples / "progressive.jpg"}) {
    const ByteVec photo = test::read_file(source);
    const Decoded original = djpeg_decode(photo, scratch, "original");
    const int height = original.height;
    for (const auto& j : junks) {
      SCOPED_TRACE(source.filename().string() + ", " + j.what);
      ByteVec damaged = photo;
      damaged.insert(damaged.begin() + static_cast<std::ptrdiff_t>(photo.size() / 2), j.junk.begin(), j.junk.end());
      const Decoded before = djpeg_decode(damaged, scratch, "damaged");
      int shown = 0;
      while (shown < height && same_rows(original, before, shown, shown + 1)) ++shown;
      test::write_file(scratch / "photo.jpg", damaged);
      fs::remove_all(scratch / "out");
      fs::create_directories(scratch / "out");
      const auto outcome = repair_file_core(scratch / "photo.jpg", scratch / "out", test::repair_call());
      if (!outcome) {
        // Refused only when nothing of the picture decodes.
        EXPECT_LT(shown, 8) << outcome.error().message;
        continue;
      }
      ASSERT_TRUE(outcome->output_path);
      const Decoded mended = djpeg_decode(test::read_file(*outcome->output_path), scratch, "mended");
      EXPECT_FALSE(mended.fatal);
      ASSERT_EQ(mended.height, height);
      int kept = 0;
      while (kept < height && same_rows(original, mended, kept, kept + 1)) ++kept;
      // The last row above the damage may differ where chroma is smoothed across the edge.
      EXPECT_GE(kept + 1, shown);
      if (source == restart && j.junk[200 + 1] != 0xD9) {
        int differing = 0;
        for (int y = 0; y < height; ++y) differing += same_rows(original, mended, y, y + 1) ? 0 : 1;
        EXPECT_LE(differing, 3 * 16 + 2);
      }
    }
  }
}

// A wiped 4 KiB sector in a photo whose restart intervals are a few MCUs long takes dozens of
// intervals and their markers with it, and a marker's number tells its interval only modulo
// 8: the intervals after the wipe are placed where they belong (counted back from the end),
// so every row below the damaged ones is the original's, where djpeg shifts them.
TEST(JpegRepairEngine, IntervalsAfterAWipedSectorKeepTheirPlaces) {
  VL_REQUIRE(dir, camera_samples);
  test::ScratchDir scratch;
  const fs::path ppm = scratch / "two.ppm";
  ASSERT_TRUE(test::run_quiet("djpeg -outfile " + test::quoted(ppm) + " " + test::quoted(dir / "a2.jpg")));
  const fs::path restart = scratch / "restart.jpg";
  ASSERT_TRUE(test::run_quiet("cjpeg -quality 90 -sample 2x2 -restart 3B -outfile " + test::quoted(restart) + " " +
                              test::quoted(ppm)));
  const ByteVec photo = test::read_file(restart);
  const Decoded original = djpeg_decode(photo, scratch, "original");
  for (const size_t percent : {10u, 50u, 90u}) {
    SCOPED_TRACE(percent);
    const size_t at = photo.size() * percent / 100 / 4096 * 4096;
    const ByteVec damaged = zeroed(photo, at, at + 4096);
    const auto out = repair_jpeg(damaged, kNever);
    ASSERT_TRUE(out);
    const Decoded mended = djpeg_decode(out->data, scratch, "mended");
    EXPECT_TRUE(mended.quiet);
    ASSERT_EQ(mended.height, 600);
    int differing = 0, last_differing = 0;
    for (int y = 0; y < 600; ++y) {
      if (same_rows(original, mended, y, y + 1)) continue;
      ++differing;
      last_differing = y;
    }
    // The wipe lost a few MCU rows' worth of data, and nothing below them.
    EXPECT_LE(differing, 6 * 16) << differing;
    EXPECT_LT(last_differing, static_cast<int>(600 * percent / 100) + 6 * 16) << last_differing;
  }
}

// Junk between header segments, a segment cut short and stuffed bytes in the header: the walk
// picks up at the next marker and the picture is the original's.
TEST(JpegRepairEngine, BrokenHeaderResynchronisesOnTheNextMarker) {
  VL_REQUIRE(dir, camera_samples);
  test::ScratchDir scratch;
  const ByteVec photo = test::read_file(dir / "a1.jpg");
  const Decoded original = djpeg_decode(photo, scratch, "original");
  const size_t dqt = segment_end(photo, 0xDB);
  const size_t app1 = segment_end(photo, 0xE1);
  ASSERT_GT(dqt, 0u);
  ASSERT_GT(app1, 100u);
  const auto insert = [&](size_t at, const ByteVec& bytes) {
    ByteVec out = photo;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
    return out;
  };
  ByteVec junk = test::noise_bytes(37, 3);
  std::replace(junk.begin(), junk.end(), uint8_t{0xFF}, uint8_t{0x11});
  ByteVec cut_app1 = photo;
  cut_app1.erase(cut_app1.begin() + static_cast<std::ptrdiff_t>(app1 - 60), cut_app1.begin() + static_cast<std::ptrdiff_t>(app1 - 20));
  struct Case {
    const char* what;
    ByteVec bytes;
  };
  for (const Case& c : {Case{"junk between segments", insert(dqt, junk)}, Case{"segment cut short", cut_app1},
                        Case{"stuffed byte in the header", insert(dqt, {0xFF, 0x00})}}) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(djpeg_decode(c.bytes, scratch, "damaged").quiet);
    const auto report = inspect_jpeg(c.bytes, kNever);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->repairable);
    const auto out = repair_jpeg(c.bytes, kNever);
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_FALSE(out->actions.empty());
    EXPECT_TRUE(out->actions[0].starts_with("jpeg.header_resynchronised:")) << out->actions[0];
    const Decoded mended = djpeg_decode(out->data, scratch, "mended");
    EXPECT_TRUE(mended.quiet);
    EXPECT_EQ(mended.rgb, original.rgb);
  }
}

TEST(JpegRepairEngine, LostHeaderPointsToTheReferenceRepair) {
  VL_REQUIRE(dir, camera_samples);
  const ByteVec photo = test::read_file(dir / "a1.jpg");
  for (const size_t kib : {4u, 16u, 64u}) {
    const ByteVec damaged = zeroed(photo, 0, kib * 1024);
    const auto report = inspect_jpeg(damaged, kNever);
    ASSERT_TRUE(report);
    ASSERT_EQ(codes(*report), std::vector<std::string>{"jpeg.missing_soi"}) << kib;
    EXPECT_EQ(report->issues[0].severity, IssueSeverity::Critical);
    EXPECT_FALSE(report->repairable);
    EXPECT_EQ(report->status, IntegrityStatus::Invalid);
    const auto out = repair_jpeg(damaged, kNever);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), DomainError(ErrorKind::NotSupported,
                                       "jpeg.missing_soi: header missing; repair needs a reference header from the same device"));
  }
  // Scan-like bytes without an SOI ask for a reference header by name.
  const auto raw = inspect_jpeg(ByteVec{0x12, 0x34, 0xFF, 0xC4, 0x00, 0x10, 0x55}, kNever);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->issues.at(0).message,
            "SOI/header missing but scan-like data present; a reference header from the same camera is required");
  EXPECT_EQ(inspect_jpeg(ByteVec{1, 2, 3}, kNever)->issues.at(0).message, "no JPEG SOI marker found");
}

// A text file named as a photo is not a photo with damage beyond repair: it is no JPEG.
TEST(JpegRepairEngine, TextNamedAsAPhotoIsNotAJpeg) {
  const test::ScratchDir scratch;
  std::string text;
  for (int i = 0; i < 40; ++i) text += "Shopping list: bread, milk, apples\n";
  const ByteVec bytes(text.begin(), text.end());
  test::write_file(scratch / "notes.jpg", bytes);
  const auto report = inspect_file_core(scratch / "notes.jpg", CancelFlag());
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->engine_id, "repair.jpeg");
  ASSERT_EQ(codes(*report), std::vector<std::string>{"jpeg.not_a_jpeg"});
  EXPECT_EQ(report->issues[0].message, "the file is text, not a JPEG picture");
  EXPECT_FALSE(report->repairable);
  EXPECT_EQ(report->status, IntegrityStatus::Invalid);
  EXPECT_EQ(repair_jpeg(bytes, kNever).error(),
            DomainError(ErrorKind::InvalidData, "jpeg.not_a_jpeg: the file is text, not a JPEG picture"));
}

TEST(JpegRepairEngine, HeaderCutBeforeTheScan) {
  VL_REQUIRE(dir, camera_samples);
  const ByteVec photo = test::read_file(dir / "a1.jpg");
  const ByteVec cut(photo.begin(), photo.begin() + static_cast<std::ptrdiff_t>(segment_end(photo, 0xDA) - 20));
  const auto report = inspect_jpeg(cut, kNever);
  ASSERT_TRUE(report);
  EXPECT_EQ(codes(*report), std::vector<std::string>{"jpeg.header_truncated"});
  EXPECT_EQ(report->issues[0].offset, cut.size());
  EXPECT_FALSE(report->repairable);
  const auto out = repair_jpeg(cut, kNever);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), DomainError(ErrorKind::InvalidData, "jpeg.header_corrupt: no intact header before scan data"));
}

// A broken segment between the scans of a progressive photo: the decoder passes over it and
// reads the later scans, and so does the copy, written again without it.
TEST(JpegRepairEngine, BrokenSegmentBetweenScansIsLeftOut) {
  VL_REQUIRE(dir, jpeg_samples);
  test::ScratchDir scratch;
  ByteVec photo = test::read_file(dir / "progressive.jpg");
  const uint64_t at = next_jpeg_marker_in_scan(photo, segment_end(photo, 0xDA)).value();
  photo.insert(photo.begin() + static_cast<std::ptrdiff_t>(at), {0xFF, 0xFE, 0x00, 0x01});
  const auto report = inspect_jpeg(photo, kNever);
  ASSERT_TRUE(report);
  ASSERT_EQ(codes(*report), (std::vector<std::string>{"jpeg.corrupt_marker", "jpeg.missing_eoi"}));
  EXPECT_EQ(report->issues[0].message, "segment length < 2");
  EXPECT_EQ(report->issues[0].offset, at);
  EXPECT_TRUE(report->repairable);
  const auto out = repair_jpeg(photo, kNever);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->actions, (std::vector<std::string>{"jpeg.scan_rebuilt:decoded_coefficients"}));
  const Decoded original = djpeg_decode(test::read_file(dir / "progressive.jpg"), scratch, "original");
  const Decoded mended = djpeg_decode(out->data, scratch, "mended");
  EXPECT_TRUE(mended.quiet);
  EXPECT_TRUE(same_rows(original, mended, 0, 480));
  const auto walk = formats::parse_jpeg_segments(out->data, 0, kNever);
  ASSERT_TRUE(walk);
  EXPECT_FALSE(walk->error);
  EXPECT_EQ(walk->eoi_end, out->data.size());
}

// A copy in which not one row of the picture decodes is no repair: the repair fails and
// nothing is written. A quantisation table that loses bytes is dropped with its segment, and
// junk holding a marker libjpeg does not know breaks the scan; the same junk half-way down
// still leaves the rows above it.
TEST(JpegRepairEngine, CopyWithoutOneDecodableRowIsRefused) {
  VL_REQUIRE(dir, jpeg_samples);
  test::ScratchDir scratch;
  const ByteVec photo = test::read_file(dir / "base.jpg");
  const size_t dqt = segment_end(photo, 0xDB) - 69;
  ASSERT_EQ(photo[dqt + 1], 0xDB);
  const size_t scan = segment_end(photo, 0xDA);
  ByteVec junk = test::noise_bytes(512, 5);
  std::replace(junk.begin(), junk.end(), uint8_t{0xFF}, uint8_t{0x11});
  junk[256] = 0xFF;
  junk[257] = 0x78;
  const auto inserted = [&](size_t at) {
    ByteVec out = photo;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), junk.begin(), junk.end());
    return out;
  };
  ByteVec table_cut = photo;
  table_cut.erase(table_cut.begin() + static_cast<std::ptrdiff_t>(dqt + 8), table_cut.begin() + static_cast<std::ptrdiff_t>(dqt + 12));
  struct Case {
    const char* what;
    ByteVec bytes;
    const char* error;  // nullptr: a copy is made
  };
  for (const Case& c : {Case{"quantisation table cut", table_cut, "jpeg.header_corrupt: no intact header before scan data"},
                        Case{"junk in the first row", inserted(scan + 770), "jpeg.decode_error: no row of the picture decodes"},
                        Case{"junk half-way", inserted(scan + (photo.size() - scan) / 2), nullptr}}) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(djpeg_decode(c.bytes, scratch, "damaged").quiet);
    test::write_file(scratch / "photo.jpg", c.bytes);
    fs::remove_all(scratch / "out");
    fs::create_directories(scratch / "out");
    const auto outcome = repair_file_core(scratch / "photo.jpg", scratch / "out", test::repair_call());
    if (c.error == nullptr) {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(outcome->outcome, RecoveryOutcome::PartiallyRecovered);
      const auto& details = outcome->after.issues;
      EXPECT_EQ(std::count_if(details.begin(), details.end(), [](const std::string& d) { return d.starts_with("decoded_rows:0/"); }), 0);
      continue;
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, ErrorKind::InvalidData);
    EXPECT_TRUE(outcome.error().message.starts_with(c.error)) << outcome.error().message;
    EXPECT_TRUE(fs::is_empty(scratch / "out"));
  }
}

// A progressive photo is read whole before its first row comes out, so junk in a later scan
// that holds a marker libjpeg does not know leaves the decoder no row at all. The copy ends
// where that scan begins: the scans before it give the whole picture, a little less sharp.
TEST(JpegRepairEngine, JunkInALaterProgressiveScanCostsThatScan) {
  VL_REQUIRE(dir, jpeg_samples);
  test::ScratchDir scratch;
  const ByteVec photo = test::read_file(dir / "progressive.jpg");
  std::vector<size_t> scans;  // where the SOS marker of each scan after the first lies
  const auto length = [&](size_t at) { return size_t{photo[at + 2]} << 8 | photo[at + 3]; };
  for (size_t data = segment_end(photo, 0xDA);;) {
    auto at = next_jpeg_marker_in_scan(photo, data);
    ASSERT_TRUE(at);
    while (photo[*at + 1] != 0xDA && photo[*at + 1] != 0xD9) *at += 2 + length(*at);  // tables between scans
    if (photo[*at + 1] == 0xD9) break;
    scans.push_back(*at);
    data = *at + 2 + length(*at);
  }
  ASSERT_GE(scans.size(), 4u);
  const size_t broken = scans[2];  // the fourth scan
  ByteVec junk = test::noise_bytes(512, 5);
  std::replace(junk.begin(), junk.end(), uint8_t{0xFF}, uint8_t{0x11});
  junk[256] = 0xFF;
  junk[257] = 0x78;
  ByteVec damaged = photo;
  damaged.insert(damaged.begin() + static_cast<std::ptrdiff_t>(broken + 40), junk.begin(), junk.end());
  ASSERT_TRUE(djpeg_decode(damaged, scratch, "damaged").fatal);

  test::write_file(scratch / "photo.jpg", damaged);
  fs::create_directories(scratch / "out");
  const auto outcome = repair_file_core(scratch / "photo.jpg", scratch / "out", test::repair_call());
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->outcome, RecoveryOutcome::PartiallyRecovered);
  ASSERT_TRUE(outcome->output_path);
  const ByteVec copy = test::read_file(*outcome->output_path);
  ByteVec expected(photo.begin(), photo.begin() + static_cast<std::ptrdiff_t>(broken));
  expected.insert(expected.end(), {0xFF, 0xD9});
  EXPECT_TRUE(copy == expected);
  const auto& details = outcome->after.issues;
  EXPECT_NE(std::find(details.begin(), details.end(), "decoded_rows:30/30"), details.end());
  const Decoded original = djpeg_decode(photo, scratch, "original");
  const Decoded mended = djpeg_decode(copy, scratch, "mended");
  EXPECT_TRUE(mended.quiet);
  ASSERT_EQ(mended.rgb.size(), original.rgb.size());
  double squared = 0;
  for (size_t i = 0; i < original.rgb.size(); ++i) {
    const double d = double(original.rgb[i]) - double(mended.rgb[i]);
    squared += d * d;
  }
  const double psnr = 10 * std::log10(255.0 * 255.0 / (squared / double(original.rgb.size())));
  EXPECT_GT(psnr, 25.0);
}

// ---- Exif camera fields ---------------------------------------------------------------

// A TIFF block: header in the given order, IFD0 at 8 with the entries, then the value area.
struct Tag {
  uint16_t tag;
  uint16_t type;
  ByteVec value;
  uint32_t count = 0;  // 0: the value's length
};

ByteVec tiff(bool big, const std::vector<Tag>& tags, uint16_t declared = 0) {
  ByteVec out = big ? ByteVec{'M', 'M', 0, 0x2A} : ByteVec{'I', 'I', 0x2A, 0};
  const auto put16 = [&](ByteVec& b, uint16_t v) {
    if (big) b.insert(b.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
    else b.insert(b.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
  };
  const auto put32 = [&](ByteVec& b, uint32_t v) {
    if (big) {
      put16(b, static_cast<uint16_t>(v >> 16));
      put16(b, static_cast<uint16_t>(v));
    } else {
      put16(b, static_cast<uint16_t>(v));
      put16(b, static_cast<uint16_t>(v >> 16));
    }
  };
  put32(out, 8);
  put16(out, declared ? declared : static_cast<uint16_t>(tags.size()));
  uint32_t area = static_cast<uint32_t>(8 + 2 + 12 * tags.size() + 4);
  ByteVec values;
  for (const Tag& t : tags) {
    put16(out, t.tag);
    put16(out, t.type);
    put32(out, t.count ? t.count : static_cast<uint32_t>(t.value.size()));
    if (t.value.size() <= 4) {
      ByteVec field = t.value;
      field.resize(4, 0);
      out.insert(out.end(), field.begin(), field.end());
    } else {
      put32(out, area + static_cast<uint32_t>(values.size()));
      values.insert(values.end(), t.value.begin(), t.value.end());
    }
  }
  put32(out, 0);
  return cat({out, values});
}

// SOI, then an APP1 Exif segment around the TIFF block.
ByteVec exif_jpeg(const ByteVec& tiff_block) {
  const size_t length = tiff_block.size() + 8;
  return cat({{0xFF, 0xD8, 0xFF, 0xE1, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 'E', 'x', 'i', 'f', 0, 0},
              tiff_block,
              {0xFF, 0xD9}});
}

ByteVec text(std::string_view s) { return test::bytes_of(s); }

TEST(ExifCamera, MakeAndModelFromTheFirstIfd) {
  VL_REQUIRE(dir, camera_samples);
  EXPECT_EQ(read_exif_info(test::read_file(dir / "a1.jpg"), false),
            (ExifInfo{std::string("Vellcam"), std::string("VC-100 Pro")}));
  EXPECT_EQ(read_exif_info(test::read_file(dir / "untagged.jpg"), true), std::nullopt);

  const std::vector<Tag> camera = {{0x010F, 2, text(std::string_view("Nikan\0\0\0", 8))},
                                   {0x0110, 2, text(std::string_view("COOLPIX P900\0", 13))}};
  const ExifInfo expected{std::string("Nikan"), std::string("COOLPIX P900")};
  EXPECT_EQ(read_exif_info(exif_jpeg(tiff(false, camera)), false), expected);
  EXPECT_EQ(read_exif_info(exif_jpeg(tiff(true, camera)), false), expected);
  EXPECT_EQ(exif_camera(expected), std::make_pair(std::string("Nikan"), std::string("COOLPIX P900")));

  struct Case {
    const char* name;
    std::vector<Tag> tags;
    std::optional<std::string> make;
  };
  const Case cases[] = {
      {"4 bytes in the value field", {{0x010F, 2, text("Abcd")}}, "Abcd"},
      {"5 bytes at the offset", {{0x010F, 2, text("Abcde")}}, "Abcde"},
      {"count 0", {{0x010F, 2, text("Abcd"), 0xFFFF'FFFF}}, std::nullopt},
      {"count 300", {{0x010F, 2, ByteVec(300, 'A')}}, std::nullopt},
      {"not ASCII", {{0x010F, 7, text("Abcd")}}, std::nullopt},
      {"control characters dropped", {{0x010F, 2, text("A\tb\x7F" "c")}}, "Abc"},
      {"later entry wins", {{0x010F, 2, text("Abcd")}, {0x010F, 2, text(std::string_view("\0 ", 2))}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto info = read_exif_info(exif_jpeg(tiff(false, c.tags)), false);
    ASSERT_TRUE(info) << c.name;
    EXPECT_EQ(info->make, c.make) << c.name;
  }
  const auto blank_model = read_exif_info(exif_jpeg(tiff(false, {{0x010F, 2, text("Abcd")}, {0x0110, 2, text(std::string_view("   \0\0", 5))}})), false);
  ASSERT_TRUE(blank_model);
  EXPECT_EQ(blank_model->model, std::nullopt);
  EXPECT_EQ(exif_camera(blank_model), std::nullopt);
  EXPECT_EQ(read_exif_info(exif_jpeg(tiff(false, camera, 1025)), false), std::nullopt);
}

TEST(ExifCamera, ExifBlockFoundWithoutItsSoi) {
  const ByteVec block = tiff(false, {{0x010F, 2, text("Abcde")}, {0x0110, 2, text("Model 7")}});
  ByteVec lost = cat({test::noise_bytes(4996, 3), {0xFF, 0xE1, 0x00, static_cast<uint8_t>(block.size() + 8), 'E', 'x', 'i', 'f', 0, 0},
                      block, test::noise_bytes(3000, 4)});
  lost[0] = 0;  // no SOI
  const auto found = find_exif_segment(lost);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, 5006u);
  EXPECT_EQ(found->second, 5006u + block.size());
  EXPECT_EQ(read_exif_info(lost, true)->model, "Model 7");
  EXPECT_EQ(read_exif_info(lost, false), std::nullopt);
  // Fewer than four bytes before the prefix: the block reaches 65,535 bytes past it, capped.
  const ByteVec early = cat({{0, 0}, text(std::string_view("Exif\0\0", 6)), block});
  EXPECT_EQ(find_exif_segment(early), std::make_pair(uint64_t{8}, uint64_t{early.size()}));
}

// ---- Reference-header repair ----------------------------------------------------------

TEST(JpegReferenceRepair, LostHeaderIsRebuiltFromTheSameCamera) {
  VL_REQUIRE(dir, camera_samples);
  test::ScratchDir scratch;
  const ByteVec reference = test::read_file(dir / "a1.jpg");
  const ByteVec photo = test::read_file(dir / "a2.jpg");
  const ByteVec damaged = zeroed(photo, 0, 16 * 1024);
  const auto out = repair_jpeg_with_reference(damaged, reference, kNever);
  ASSERT_TRUE(out) << out.error().message;
  const auto& a = out->actions;
  ASSERT_GE(a.size(), 6u);
  EXPECT_EQ(a[0], "jpeg.reference_camera_unverified");
  EXPECT_EQ(a[1], "jpeg.dimensions_from_reference:800x600");
  EXPECT_EQ(a[2], "jpeg.reference_metadata_not_copied:1 segment(s)");  // the Exif block
  EXPECT_TRUE(a[3].starts_with("jpeg.reference_header_spliced:")) << a[3];
  EXPECT_TRUE(a[4].starts_with("jpeg.entropy_data_from:")) << a[4];
  const std::string comment(kReferenceComment);
  const ByteVec head = cat({{0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x35}, text(comment)});
  ASSERT_GT(out->data.size(), head.size());
  EXPECT_TRUE(std::equal(head.begin(), head.end(), out->data.begin()));
  EXPECT_EQ(djpeg_size(out->data, scratch, "rebuilt"), std::make_pair(800, 600));

  // The routine reached through the repair entry writes the copy and rates it.
  test::write_file(scratch / "damaged.jpg", damaged);
  test::write_file(scratch / "good.jpg", reference);
  fs::create_directories(scratch / "out");
  const auto outcome =
      reference_repair(scratch / "damaged.jpg", scratch / "good.jpg", scratch / "out", test::repair_call());
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->engine_id, "jpeg-reference-header");
  EXPECT_EQ(fs::path(*outcome->output_path).filename(), "damaged.repaired.jpg");
  EXPECT_EQ(outcome->before, IntegrityStatus::Invalid);
  EXPECT_NE(outcome->after.status, IntegrityStatus::Invalid);
  EXPECT_EQ(test::read_file(*outcome->output_path), out->data);
  EXPECT_EQ(test::read_file(scratch / "damaged.jpg"), damaged);
}

TEST(JpegReferenceRepair, SurvivingExifNamesTheCamera) {
  VL_REQUIRE(dir, camera_samples);
  test::ScratchDir scratch;
  const ByteVec reference = test::read_file(dir / "a1.jpg");
  // The tables, frame and scan headers after the Exif block are lost.
  const ByteVec a2 = test::read_file(dir / "a2.jpg");
  const auto same = repair_jpeg_with_reference(zeroed(a2, segment_end(a2, 0xE1), 16 * 1024), reference, kNever);
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(same->actions.at(0), "jpeg.reference_camera_match:Vellcam VC-100 Pro");
  EXPECT_EQ(djpeg_size(same->data, scratch, "same"), std::make_pair(800, 600));

  const ByteVec b1 = test::read_file(dir / "b1.jpg");
  const auto other = repair_jpeg_with_reference(zeroed(b1, segment_end(b1, 0xE1), 16 * 1024), reference, kNever);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), DomainError(ErrorKind::InvalidData,
                                       "jpeg.reference_camera_mismatch: reference Vellcam VC-100 Pro vs damaged Tarnix TX-9"));
}

TEST(JpegReferenceRepair, BareEntropyDataStartsAtTheFileStart) {
  VL_REQUIRE(dir, camera_samples);
  const ByteVec reference = test::read_file(dir / "a1.jpg");
  const ByteVec photo = test::read_file(dir / "untagged.jpg");
  const ByteVec bare(photo.begin() + static_cast<std::ptrdiff_t>(segment_end(photo, 0xDA)), photo.end());
  const auto out = repair_jpeg_with_reference(bare, reference, kNever);
  ASSERT_TRUE(out) << out.error().message;
  const size_t spliced = 2 + 2 + 53 + (segment_end(reference, 0xDA) - segment_end(reference, 0xE1)) + 18;  // + APP0
  const auto& a = out->actions;
  ASSERT_GE(a.size(), 7u);
  EXPECT_EQ(a[0], "jpeg.reference_camera_unverified");
  EXPECT_EQ(a[1], "jpeg.dimensions_from_reference:800x600");
  EXPECT_EQ(a[2], "jpeg.reference_metadata_not_copied:1 segment(s)");
  EXPECT_EQ(a[3], "jpeg.reference_header_spliced:" + std::to_string(spliced) + " bytes");
  EXPECT_EQ(a[4], "jpeg.entropy_data_from:0 (file_start)");
  EXPECT_EQ(a[5], "jpeg.append_eoi");
  EXPECT_EQ(a[6], "decoded_rows:38/38");
  EXPECT_EQ(a.size(), 7u);
  EXPECT_EQ(validate_structure(out->data, FileKind::Jpeg, kNever).status, IntegrityStatus::Validated);
}

// A decoded picture as djpeg writes it (binary PPM), or nothing when djpeg fails or warns.
struct Rgb {
  int width = 0, height = 0;
  ByteVec pixels;
  int at(int x, int y, int c) const { return pixels[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3 + static_cast<size_t>(c)]; }
};

std::optional<Rgb> djpeg_rgb(const ByteVec& jpeg, const test::ScratchDir& dir, const std::string& name) {
  const fs::path in = dir / (name + ".jpg");
  const fs::path out = dir / (name + ".ppm");
  test::write_file(in, jpeg);
  // djpeg exits 2 when it warned about the data.
  if (!test::run_quiet("djpeg -outfile " + test::quoted(out) + " " + test::quoted(in))) return std::nullopt;
  const ByteVec ppm = test::read_file(out);
  Rgb rgb;
  int max = 0, used = 0;
  if (std::sscanf(reinterpret_cast<const char*>(ppm.data()), "P6 %d %d %d%n", &rgb.width, &rgb.height, &max, &used) != 3) {
    return std::nullopt;
  }
  rgb.pixels.assign(ppm.begin() + used + 1, ppm.end());
  if (rgb.pixels.size() != static_cast<size_t>(rgb.width) * static_cast<size_t>(rgb.height) * 3) return std::nullopt;
  return rgb;
}

// Mean absolute difference of two pictures over rows [from, height), per channel after taking
// away each channel's mean difference (a level estimated for the whole kept part), and the
// largest of those mean differences.
std::pair<double, double> difference_below(const Rgb& a, const Rgb& b, int from) {
  double offset[3] = {0, 0, 0};
  const double n = static_cast<double>(a.width) * (a.height - from);
  for (int c = 0; c < 3; ++c) {
    for (int y = from; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x) offset[c] += a.at(x, y, c) - b.at(x, y, c);
    offset[c] /= n;
  }
  double diff = 0;
  for (int c = 0; c < 3; ++c)
    for (int y = from; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x) diff += std::abs(a.at(x, y, c) - b.at(x, y, c) - offset[c]);
  return {diff / (3 * n), std::max({std::abs(offset[0]), std::abs(offset[1]), std::abs(offset[2])})};
}

// The first 8 KiB overwritten with zeros take the header and the start of the picture data
// with them: what survives is the end of the scan, and it belongs at the end of the picture.
// The rebuilt copy decodes without a warning, the lost MCUs are grey and every MCU row below
// them matches the original picture (with restart markers exactly, without them up to the
// brightness level, which is lost with the data).
TEST(JpegReferenceRepair, ZeroedStartIsPlacedWhereItBelongs) {
  VL_REQUIRE(dir, camera_samples);
  const test::ScratchDir scratch;
  const std::string a1 = test::quoted(dir / "a1.jpg"), a2 = test::quoted(dir / "a2.jpg");
  ASSERT_TRUE(test::run_quiet("jpegtran -restart 2 -outfile " + test::quoted(scratch / "a1r.jpg") + " " + a1));
  ASSERT_TRUE(test::run_quiet("jpegtran -restart 2 -outfile " + test::quoted(scratch / "a2r.jpg") + " " + a2));
  struct Case {
    const char* name;
    fs::path reference, photo;
    bool restarts;
  };
  const Case cases[] = {{"without restart markers", dir / "a1.jpg", dir / "a2.jpg", false},
                        {"with restart markers", scratch / "a1r.jpg", scratch / "a2r.jpg", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ByteVec photo = test::read_file(c.photo);
    const auto out = repair_jpeg_with_reference(zeroed(photo, 0, 8192), test::read_file(c.reference), kNever);
    ASSERT_TRUE(out) << out.error().message;
    const auto& a = out->actions;
    const auto action = [&](std::string_view stem) {
      const auto it = std::find_if(a.begin(), a.end(), [&](const std::string& x) { return x.starts_with(stem); });
      return it == a.end() ? std::string() : *it;
    };
    EXPECT_TRUE(action("jpeg.entropy_data_from:").ends_with(" (after_zero_fill)")) << action("jpeg.entropy_data_from:");
    unsigned lost = 0, total = 0;
    ASSERT_EQ(std::sscanf(action("jpeg.grey_fill:").c_str(), "jpeg.grey_fill:mcus=%u/%u", &lost, &total), 2);
    EXPECT_EQ(a.back(), "jpeg.append_eoi");
    EXPECT_EQ(total, 1900u);
    EXPECT_GT(lost, 0u);
    EXPECT_LT(lost, 400u);
    EXPECT_EQ(std::find(a.begin(), a.end(), "jpeg.scan_rebuilt:brightness_of_kept_part_estimated") != a.end(), !c.restarts);
    if (c.restarts) {
      EXPECT_EQ(lost % 100, 0u);  // whole restart intervals of two MCU rows
    }
    EXPECT_EQ(validate_structure(out->data, FileKind::Jpeg, kNever).status, IntegrityStatus::Validated);

    const auto original = djpeg_rgb(photo, scratch, "original");
    const auto rebuilt = djpeg_rgb(out->data, scratch, "rebuilt");
    ASSERT_TRUE(original && rebuilt);
    ASSERT_EQ(rebuilt->width, 800);
    ASSERT_EQ(rebuilt->height, 600);
    EXPECT_EQ(rebuilt->at(0, 0, 0), 128);  // the lost top-left MCU is grey
    const int first_whole_row = static_cast<int>((lost + 49) / 50 + 1) * 16;
    const auto [diff, level] = difference_below(*original, *rebuilt, first_whole_row);
    EXPECT_LT(diff, 1.0);
    if (c.restarts) {
      EXPECT_LT(level, 0.5);
    }
  }
}

// Without restart markers the DC levels of the kept part are lost with the data: they are
// estimated from the picture's colours (the levels at which its blocks leave the RGB cube
// least), which for photographs comes near the original; ImageMagick's built-in photographs,
// encoded as the reference camera encodes.
TEST(JpegReferenceRepair, LostLevelsAreEstimatedFromTheColours) {
  VL_REQUIRE(dir, camera_samples);
  const test::ScratchDir scratch;
  for (const char* picture : {"rose:", "logo:"}) {
    SCOPED_TRACE(picture);
    const fs::path ppm = scratch / "photo.ppm", jpg = scratch / "photo.jpg";
    ASSERT_TRUE(test::run_quiet(std::string("convert ") + picture + " -resize 800x600! " + test::quoted(ppm)));
    ASSERT_TRUE(test::run_quiet("cjpeg -quality 90 -sample 2x2 -outfile " + test::quoted(jpg) + " " + test::quoted(ppm)));
    const ByteVec photo = test::read_file(jpg);
    const auto out = repair_jpeg_with_reference(zeroed(photo, 0, 8192), test::read_file(dir / "a1.jpg"), kNever);
    ASSERT_TRUE(out) << out.error().message;
    const auto original = djpeg_rgb(photo, scratch, "original");
    const auto rebuilt = djpeg_rgb(out->data, scratch, "rebuilt");
    ASSERT_TRUE(original && rebuilt);
    ASSERT_EQ(rebuilt->height, original->height);
    // The rows below the grey ones, against the original.
    int from = 0;
    while (from < rebuilt->height && rebuilt->at(rebuilt->width - 1, from, 0) == 128) ++from;
    from += 16;
    ASSERT_LT(from, rebuilt->height / 2);
    double squared = 0;
    for (int y = from; y < rebuilt->height; ++y)
      for (int x = 0; x < rebuilt->width; ++x)
        for (int c = 0; c < 3; ++c) squared += std::pow(rebuilt->at(x, y, c) - original->at(x, y, c), 2);
    const double psnr = 10 * std::log10(255.0 * 255.0 * 3 * (rebuilt->height - from) * rebuilt->width / squared);
    EXPECT_GT(psnr, 20.0);  // 13.6 and 14.8 dB with the middle of each level's range
  }
}

TEST(JpegReferenceRepair, RefusalsNameTheirCause) {
  VL_REQUIRE(dir, camera_samples);
  VL_REQUIRE(samples, jpeg_samples);
  const ByteVec reference = test::read_file(dir / "a1.jpg");
  const ByteVec damaged = zeroed(test::read_file(dir / "a2.jpg"), 0, 16 * 1024);
  // Without its Huffman tables the reference cannot donate them.
  ByteVec no_dht;
  {
    const auto header = collect_header_segments(reference, 0).value();
    size_t from = 0;
    for (const auto& s : header.segments) {
      if (s.marker != 0xC4) continue;
      no_dht.insert(no_dht.end(), reference.begin() + static_cast<std::ptrdiff_t>(from),
                    reference.begin() + static_cast<std::ptrdiff_t>(s.start));
      from = s.end;
    }
    no_dht.insert(no_dht.end(), reference.begin() + static_cast<std::ptrdiff_t>(from), reference.end());
  }
  // Other pictures: a2 at another quality, a2 cut to 640x480 (both by jpegtran or cjpeg from
  // djpeg's pixels), and a1 with optimised Huffman tables.
  const test::ScratchDir scratch;
  const std::string a2 = test::quoted(dir / "a2.jpg");
  const auto made = [&](const std::string& command, const char* name, const std::string& input) {
    EXPECT_TRUE(test::run_quiet(command + " -outfile " + test::quoted(scratch / name) + " " + input)) << command;
    return test::read_file(scratch / name);
  };
  const ByteVec other_quality = made("djpeg " + a2 + " | cjpeg -quality 60 -sample 2x2", "q60.jpg", "");
  const ByteVec small = made("jpegtran -crop 640x480+0+0", "small.jpg", a2);
  const ByteVec small_reference = made("jpegtran -crop 640x480+0+0", "small_ref.jpg", test::quoted(dir / "a1.jpg"));
  const ByteVec optimized_reference = made("jpegtran -optimize", "optimized.jpg", test::quoted(dir / "a1.jpg"));
  const ByteVec bare_small(small.begin() + static_cast<std::ptrdiff_t>(segment_end(small, 0xDA)), small.end());
  const ByteVec damaged_large = zeroed(test::read_file(dir / "a2.jpg"), 0, 8192);
  struct Case {
    const char* name;
    ByteVec reference;
    ByteVec damaged;
    DomainError error;
  };
  const Case cases[] = {
      {"progressive reference", test::read_file(samples / "progressive.jpg"), damaged,
       {ErrorKind::NotSupported, "jpeg.reference_not_baseline: progressive/arithmetic reference cannot donate a header"}},
      {"no DHT", no_dht, damaged,
       {ErrorKind::NotSupported, "jpeg.reference_no_huffman_tables: reference relies on default (MJPEG) tables"}},
      {"no SOI", damaged, damaged, {ErrorKind::InvalidData, "jpeg.reference_invalid: no SOI in reference"}},
      {"other sampling", reference, test::read_file(samples / "s444.jpg"),
       {ErrorKind::InvalidData, "jpeg.reference_incompatible: component sampling / table layout differs"}},
      {"progressive damaged", reference, test::read_file(samples / "progressive.jpg"),
       {ErrorKind::NotSupported, "jpeg.damaged_is_progressive: header splicing supports baseline JPEG only"}},
      // References that do not fit decode the damaged data to noise: refused.
      {"surviving tables of another quality", reference, zeroed(other_quality, 0, 20), 
       {ErrorKind::InvalidData, "jpeg.reference_incompatible: the damaged photo's quantisation tables differ from the reference's"}},
      {"bare data of a smaller picture", reference, bare_small,
       {ErrorKind::InvalidData, "jpeg.reference_incompatible: the picture data ends before the reference's picture size is filled (1200/1900 MCUs)"}},
      {"zeroed start of a smaller picture", small_reference, damaged_large,
       {ErrorKind::InvalidData, "jpeg.reference_incompatible: the picture data holds more MCUs (1762) than the reference's picture (1200)"}},
      {"zeroed start of a larger picture", reference, zeroed(small, 0, 8192),
       {ErrorKind::InvalidData, "jpeg.reference_incompatible: the reference's picture (1900 MCUs) is larger than the damaged data can fill (1056 MCUs)"}},
      {"zeroed start, other Huffman tables", optimized_reference, damaged_large,
       {ErrorKind::InvalidData, "jpeg.reference_incompatible: the surviving picture data does not decode to its end with the reference's header (other tables or sampling, or more damage)"}},
  };
  const CancelFlag cancelled;
  cancelled.cancel();
  EXPECT_EQ(repair_jpeg_with_reference(damaged, reference, cancelled).error(), cancelled_error());
  for (const auto& c : cases) {
    const auto out = repair_jpeg_with_reference(c.damaged, c.reference, kNever);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error(), c.error) << c.name;
  }
}

TEST(JpegReferenceRepair, CandidateSearchSkipsTheExifThumbnail) {
  // A thumbnail's frame and scan headers inside the Exif block do not count.
  const ByteVec sof = {0xFF, 0xC0, 0x00, 0x0B, 8, 0x00, 0x10, 0x00, 0x10, 1, 1, 0x11, 0};
  const ByteVec sos = {0xFF, 0xDA, 0x00, 0x08, 1, 1, 0x00, 0x00, 0x3F, 0x00};
  const ByteVec data = cat({ByteVec(20, 0), sof, sos, ByteVec(30, 0x11), sof, sos, ByteVec(10, 0x22)});
  const size_t second_sof = 20 + sof.size() + sos.size() + 30;
  const size_t second_sos_end = second_sof + sof.size() + sos.size();
  EXPECT_EQ(find_scan_candidates(data, std::nullopt), (std::vector<uint64_t>{20 + sof.size() + sos.size(), second_sos_end}));
  const ExcludedRange thumb = std::make_pair(uint64_t{10}, uint64_t{second_sof});
  EXPECT_EQ(find_scan_candidates(data, thumb), std::vector<uint64_t>{second_sos_end});
  const auto frame = find_damaged_frame_header(data, thumb, data.size());
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 16);
  EXPECT_FALSE(find_damaged_frame_header(data, std::make_pair(uint64_t{0}, uint64_t{data.size()}), data.size()));
}

// ---- Partial preview ------------------------------------------------------------------

struct Picture {
  uint32_t width = 0, height = 0;
  ByteVec rgb;
  bool row_is_grey(uint32_t y, uint32_t from = 0) const {
    for (uint32_t x = from; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        if (rgb[(size_t{y} * width + x) * 3 + static_cast<size_t>(c)] != 128) return false;
      }
    }
    return true;
  }
};

std::optional<Picture> read_png_rgb(const ByteVec& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGB;
  Picture p{image.width, image.height, ByteVec(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, p.rgb.data(), 0, nullptr)) return std::nullopt;
  return p;
}

TEST(JpegPartialPreview, CutPhotoShowsTheTopAndGreyBelow) {
  VL_REQUIRE(dir, camera_samples);
  const ByteVec photo = test::read_file(dir / "a2.jpg");
  const ByteVec cut(photo.begin(), photo.begin() + static_cast<std::ptrdiff_t>(photo.size() / 2));
  const auto walk = walk_jpeg_scan(extract_jpeg_stream(cut, kNever).value(), kNever).value().value();
  ASSERT_LT(walk.mcus_done, walk.mcus_total);
  const uint32_t r = static_cast<uint32_t>(walk.mcus_done / walk.mcus_per_row);
  const uint32_t c = static_cast<uint32_t>(walk.mcus_done % walk.mcus_per_row);
  const uint32_t y0 = r * walk.mcu_height, y1 = y0 + walk.mcu_height;
  ASSERT_GT(y0, 100u);
  ASSERT_LT(y1, 500u);

  const auto png = render_partial_jpeg_preview(cat({test::noise_bytes(33), cut}), vl::CancelFlag());
  ASSERT_TRUE(png);
  const auto p = read_png_rgb(*png);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->width, 800u);
  ASSERT_EQ(p->height, 600u);
  for (uint32_t y = 0; y < y0; ++y) ASSERT_FALSE(p->row_is_grey(y)) << y;
  for (uint32_t y = y0; y < y1; ++y) {
    ASSERT_TRUE(p->row_is_grey(y, c * walk.mcu_width)) << y;
    if (c > 0) {
      ASSERT_FALSE(p->row_is_grey(y)) << y;
    }
  }
  for (uint32_t y = y1; y < 600; ++y) ASSERT_TRUE(p->row_is_grey(y)) << y;

  // The whole photo has no grey at all; bytes without a JPEG give no preview.
  const auto whole = read_png_rgb(render_partial_jpeg_preview(photo, vl::CancelFlag()).value()).value();
  EXPECT_FALSE(whole.row_is_grey(599));
  EXPECT_FALSE(render_partial_jpeg_preview(zeroed(photo, 0, 1024), vl::CancelFlag()));
}

TEST(JpegPartialPreview, LargePhotosAreDownscaledToTheLargestEdge) {
  VL_REQUIRE(dir, camera_samples);
  test::ScratchDir scratch;
  ASSERT_TRUE(test::run_quiet("convert -size 2000x1000 gradient:red-blue -quality 80 " + test::quoted(scratch / "wide.jpg")));
  ByteVec wide = test::read_file(scratch / "wide.jpg");
  wide.resize(wide.size() * 3 / 4);
  const auto p = read_png_rgb(render_partial_jpeg_preview(wide, vl::CancelFlag()).value());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, 1600u);
  EXPECT_EQ(p->height, 800u);
  EXPECT_TRUE(p->row_is_grey(799));
  EXPECT_FALSE(p->row_is_grey(0));
}

}  // namespace
}  // namespace vl::repair
