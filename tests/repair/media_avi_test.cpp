// The AVI repair engine on ffmpeg-made MJPEG and MPEG-4 files damaged as interrupted captures
// leave them; ffprobe and ffmpeg judge the outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "domain/bytes.h"
#include "repair/media/avi.h"
#include "repair/media_support.h"
#include "repair/verdict.h"
#include "support/report_codes.h"

namespace vl::repair {

using formats::find_bytes;

namespace {

using media::AviRepairEngine;
using test::ByteVec;
namespace fs = test::fs;

using ::vl::test::codes;

size_t find(const ByteVec& b, const char* text, size_t from = 0) {
  const auto at = find_bytes(b, text, from);
  EXPECT_TRUE(at.has_value()) << text;
  return at.value_or(0);
}

TEST(MediaAvi, HealthyFilesNeedNoChanges) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  const AviRepairEngine engine;
  for (const char* name : {"mjpeg.avi", "mpeg4.avi"}) {
    SCOPED_TRACE(name);
    const ByteVec avi = test::read_file(dir / name);
    auto report = engine.inspect(avi, {});
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->issues.empty()) << report->summary;
    EXPECT_EQ(report->status, IntegrityStatus::Validated);
    auto out = engine.repair(avi, {});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->actions, std::vector<std::string>{"no_changes_needed"});
    EXPECT_EQ(out->data, avi);
  }
}

// A capture that stopped before its index was written: no idx1, and the last chunk cut.
TEST(MediaAvi, CaptureWithoutIndexAndWithACutChunk) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  test::ScratchDir scratch;
  for (const char* name : {"mjpeg.avi", "mpeg4.avi"}) {
    SCOPED_TRACE(name);
    const ByteVec avi = test::read_file(dir / name);
    const long frames = test::probe_frames(dir / name, "v");
    // Cut inside the last video chunk: the audio after it is gone too.
    const std::string_view text(reinterpret_cast<const char*>(avi.data()), find(avi, "idx1"));
    const size_t last_video = text.rfind("00dc");
    const ByteVec cut(avi.begin(), avi.begin() + static_cast<std::ptrdiff_t>(last_video + 100));
    const AviRepairEngine engine;
    auto report = engine.inspect(cut, {});
    ASSERT_TRUE(report);
    EXPECT_EQ(codes(*report), (std::vector<std::string>{"avi.truncated", "avi.index_missing", "avi.sizes_wrong"}));
    EXPECT_EQ(report->issues[0].offset, cut.size());
    EXPECT_TRUE(report->repairable);
    auto out = engine.repair(cut, {});
    ASSERT_TRUE(out);
    ASSERT_GE(out->actions.size(), 4u);
    EXPECT_EQ(out->actions[0], fmt::format("avi.frame_count_fixed:{}", frames - 1));
    // The header, written when the recording was finished, counts the frame the cut took.
    EXPECT_EQ(out->actions[1], "avi.frames_missing:1");
    EXPECT_EQ(out->actions[2].rfind("avi.index_rebuilt:", 0), 0u);
    EXPECT_EQ(out->actions[4], "avi.truncated_chunk_dropped");
    EXPECT_EQ(out->actions.back(), "avi.sizes_fixed");
    const fs::path file = scratch / name;
    test::write_file(file, out->data);
    EXPECT_TRUE(test::decodes_cleanly(file));
    EXPECT_EQ(test::probe_frames(file, "v"), frames - 1);
    auto again = engine.inspect(out->data, {});
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->issues.empty()) << again->summary;
    // Cut where the last video chunk began: no chunk is cut short, and the loss is still said.
    auto at_boundary = engine.repair(ByteVec(avi.begin(), avi.begin() + static_cast<std::ptrdiff_t>(last_video)), {});
    ASSERT_TRUE(at_boundary);
    const auto losses = content_losses(at_boundary->actions);
    EXPECT_NE(std::find(losses.begin(), losses.end(), "avi.frames_missing:1"), losses.end())
        << ::testing::PrintToString(at_boundary->actions);
  }
}

TEST(MediaAvi, GarbageBetweenChunksAndKeyFrames) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  test::ScratchDir scratch;
  ByteVec avi = test::read_file(dir / "mpeg4.avi");
  const size_t second = find(avi, "01wb", find(avi, "movi") + 4);
  avi.insert(avi.begin() + static_cast<std::ptrdiff_t>(second), 17, 0);
  const AviRepairEngine engine;
  auto report = engine.inspect(avi, {});
  ASSERT_TRUE(report);
  EXPECT_EQ(codes(*report), (std::vector<std::string>{"avi.index_inconsistent", "avi.garbage_in_movi", "avi.sizes_wrong"}));
  EXPECT_EQ(report->issues[1].message, "17 bytes of unrecognized data between media chunks");
  auto out = engine.repair(avi, {});
  ASSERT_TRUE(out);
  // 50 frames with a key frame every 10.
  ASSERT_EQ(out->actions.size(), 4u);
  EXPECT_EQ(out->actions[0].rfind("avi.index_rebuilt:", 0), 0u);
  EXPECT_EQ(out->actions[1], "avi.keyframes:5");
  EXPECT_EQ(out->actions[2], "avi.garbage_removed:17");
  EXPECT_EQ(out->actions[3], "avi.sizes_fixed");
  const fs::path file = scratch / "fixed.avi";
  test::write_file(file, out->data);
  EXPECT_TRUE(test::decodes_cleanly(file));
  EXPECT_EQ(test::probe_frames(file, "v"), 50);
}

// Bytes lost inside the movie list move the index forward into the list's declared length:
// the walk stops at it, and its 16-byte entries (which name chunk ids too) never become frames
// of the copy.
TEST(MediaAvi, IndexInsideTheDeclaredMovieListIsNotReadAsChunks) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  test::ScratchDir scratch;
  const ByteVec avi = test::read_file(dir / "mpeg4.avi");
  const long frames = test::probe_frames(dir / "mpeg4.avi", "v");
  const size_t movi = find(avi, "movi") + 4, idx1 = find(avi, "idx1", movi);
  const uint64_t chunks = vl::le32(avi.data() + idx1 + 4) / 16;
  // 333 bytes gone at 40% of the movie data; the list and RIFF sizes still count them.
  ByteVec damaged = avi;
  const size_t at = movi + (idx1 - movi) * 2 / 5;
  damaged.erase(damaged.begin() + static_cast<std::ptrdiff_t>(at), damaged.begin() + static_cast<std::ptrdiff_t>(at + 333));
  const AviRepairEngine engine;
  auto report = engine.inspect(damaged, {});
  ASSERT_TRUE(report);
  const auto found = codes(*report);
  EXPECT_NE(std::find(found.begin(), found.end(), "avi.index_inconsistent"), found.end()) << report->summary;
  EXPECT_NE(std::find(found.begin(), found.end(), "avi.sizes_wrong"), found.end()) << report->summary;
  auto out = engine.repair(damaged, {});
  ASSERT_TRUE(out);
  for (const auto& action : out->actions) {
    SCOPED_TRACE(action);
    if (action.starts_with("avi.frame_count_fixed:")) {
      EXPECT_LE(std::stol(action.substr(22)), frames);
    }
    if (action.starts_with("avi.index_rebuilt:")) {
      EXPECT_LE(std::stoull(action.substr(18)), chunks);
    }
  }
  const fs::path file = scratch / "fixed.avi";
  test::write_file(file, out->data);
  EXPECT_LE(test::probe_frames(file, "v"), frames);
  EXPECT_LE(test::probe_duration(file), test::probe_duration(dir / "mpeg4.avi") + 0.05);
  // No chunk of the copy is an old index entry read as a chunk: none is empty or 16 bytes.
  const std::string sizes = test::command_output("ffprobe -v error -show_entries packet=size -of csv=p=0 " +
                                                 test::quoted(file));
  EXPECT_EQ(("\n" + sizes).find("\n0\n"), std::string::npos);
  EXPECT_EQ(("\n" + sizes).find("\n16\n"), std::string::npos);
}

// An inspection's findings lower what the structure check alone says: an index whose offsets
// are damaged leaves the file partly valid, a movie list without a chunk makes it invalid.
TEST(MediaAvi, InspectionFindingsLowerTheStatus) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  ByteVec avi = test::read_file(dir / "mpeg4.avi");
  const size_t idx1 = find(avi, "idx1", find(avi, "movi"));
  for (size_t entry : {3u, 17u, 40u}) avi[idx1 + 8 + 16 * entry + 9] ^= 0x5A;
  const AviRepairEngine engine;
  auto report = engine.inspect(avi, {});
  ASSERT_TRUE(report);
  EXPECT_EQ(codes(*report), std::vector<std::string>{"avi.index_inconsistent"});
  EXPECT_EQ(report->issues[0].severity, IssueSeverity::Error);
  EXPECT_EQ(report->status, IntegrityStatus::PartiallyValid);
  auto out = engine.repair(avi, {});
  ASSERT_TRUE(out);
  auto again = engine.inspect(out->data, {});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->issues.empty()) << again->summary;
  EXPECT_EQ(again->status, IntegrityStatus::Validated);

  // The headers alone, with an empty movie list and sizes that agree with it.
  const ByteVec sound = test::read_file(dir / "mpeg4.avi");
  const size_t movi = find(sound, "movi");
  ByteVec empty(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(movi + 4));
  const auto put = [&](size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) empty[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(4, static_cast<uint32_t>(empty.size() - 8));
  put(movi - 4, 4);
  auto nothing = engine.inspect(empty, {});
  ASSERT_TRUE(nothing);
  EXPECT_EQ(codes(*nothing), std::vector<std::string>{"avi.no_media_data"});
  EXPECT_EQ(nothing->status, IntegrityStatus::Invalid);
}

TEST(MediaAvi, UnrepairableInputsAreOnlyReported) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  const AviRepairEngine engine;
  ByteVec avi = test::read_file(dir / "mjpeg.avi");
  ByteVec odml = avi;
  const size_t strh = find(odml, "strf");
  std::memcpy(odml.data() + find(odml, "JUNK", strh), "indx", 4);
  auto report = engine.inspect(odml, {});
  ASSERT_TRUE(report);
  EXPECT_EQ(codes(*report), std::vector<std::string>{"avi.opendml_not_supported"});
  auto refused = engine.repair(odml, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::NotSupported);
  EXPECT_EQ(refused.error().message, "avi.not_repairable: avi.opendml_not_supported");

  ByteVec headerless = avi;
  std::memset(headerless.data(), 0, 12);
  auto damaged = engine.inspect(headerless, {});
  ASSERT_TRUE(damaged);
  EXPECT_EQ(codes(*damaged), std::vector<std::string>{"avi.header_damaged"});
  EXPECT_EQ(damaged->issues[0].message, "RIFF/AVI header is missing or damaged");
}

// A main header chunk too short to hold its total-frames field is left as it is: the repair
// never writes past the chunk into the stream headers.
TEST(MediaAvi, ShortMainHeaderIsNotWrittenPast) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  ByteVec avi = test::read_file(dir / "mjpeg.avi");
  const size_t avih = find(avi, "avih");
  const uint32_t old_size = vl::le32(avi.data() + avih + 4);
  // Shrink avih to 12 data bytes and cover the rest with a JUNK chunk of the same total.
  avi[avih + 4] = 12, avi[avih + 5] = 0, avi[avih + 6] = 0, avi[avih + 7] = 0;
  const size_t junk = avih + 8 + 12;
  std::memcpy(avi.data() + junk, "JUNK", 4);
  const uint32_t junk_size = old_size - 12 - 8;
  for (size_t i = 0; i < 4; ++i) avi[junk + 4 + i] = static_cast<uint8_t>(junk_size >> (8 * i));
  const ByteVec before_junk(avi.begin() + static_cast<std::ptrdiff_t>(junk),
                            avi.begin() + static_cast<std::ptrdiff_t>(junk + 8 + junk_size));
  const ByteVec cut(avi.begin(), avi.begin() + static_cast<std::ptrdiff_t>(find(avi, "idx1")));
  auto out = AviRepairEngine().repair(cut, {});
  ASSERT_TRUE(out);
  for (const auto& a : out->actions) EXPECT_EQ(a.find("avi.frame_count_fixed"), std::string::npos) << a;
  const size_t at = 12 + (junk - 12);
  EXPECT_TRUE(std::equal(before_junk.begin(), before_junk.end(), out->data.begin() + static_cast<std::ptrdiff_t>(at)));
}

}  // namespace
}  // namespace vl::repair
