// The MP3 repair engine on ffmpeg-made CBR and VBR files with ID3v2, ID3v1 and APEv2 tags,
// damaged as copies and downloads break them; mp3val and ffmpeg judge the outputs.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "formats/media/mp3_frames.h"
#include "formats/validate/media.h"
#include "repair/media/mp3.h"
#include "repair/media_support.h"
#include "repair/verdict.h"
#include "support/report_codes.h"

namespace vl::repair {

using formats::parse_mpeg_audio_header;

namespace {

using media::Mp3RepairEngine;
using test::ByteVec;
namespace fs = test::fs;

using ::vl::test::codes;

// Offsets of the frames of a sound file from `start`, following the frame lengths.
std::vector<size_t> frame_offsets(const ByteVec& b, size_t start, size_t end) {
  std::vector<size_t> out;
  while (start < end) {
    const auto length = parse_mpeg_audio_header(b, start);
    if (!length) break;
    out.push_back(start);
    start += *length;
  }
  return out;
}

size_t id3v2_end(const ByteVec& b) { return ((size_t{b[6]} << 21) | (size_t{b[7]} << 14) | (size_t{b[8]} << 7) | b[9]) + 10; }

// Writes noise with no zero run and no frame sync from inside frame 20 into frame 22 of a file
// whose frames start at `frames` (frame 20 goes with it when repaired); gives the noise.
ByteVec garble_frames_20_to_22(ByteVec& mp3, const std::vector<size_t>& frames, uint32_t seed) {
  const size_t from = (frames[20] + frames[21]) / 2;
  const size_t to = (frames[22] + frames[23]) / 2;
  ByteVec noise = test::noise_bytes(to - from, seed);
  for (auto& b : noise) b = static_cast<uint8_t>(b | 0x01) & 0xEF;
  std::copy(noise.begin(), noise.end(), mp3.begin() + static_cast<std::ptrdiff_t>(from));
  return noise;
}

// mp3val's verdict: its lines without the "Analyzing" and "Done" lines; INFO lines only when
// the file is sound.
std::string mp3val_warnings(const fs::path& file) {
  const std::string out = test::command_output("mp3val " + test::quoted(file));
  std::string warnings;
  size_t pos = 0;
  while (pos < out.size()) {
    const size_t nl = out.find('\n', pos);
    const std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (line.rfind("WARNING", 0) == 0 || line.rfind("ERROR", 0) == 0) warnings += line + "\n";
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return warnings;
}

TEST(MediaMp3, HealthyFilesNeedNoChanges) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  ASSERT_TRUE(test::have_tool("mp3val")) << "mp3val missing (scripts/packages.txt)";
  const Mp3RepairEngine engine;
  for (const char* name : {"cbr.mp3", "vbr.mp3"}) {
    SCOPED_TRACE(name);
    const ByteVec mp3 = test::read_file(dir / name);
    auto report = engine.inspect(mp3, {});
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->issues.empty()) << report->summary;
    auto out = engine.repair(mp3, {});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->actions, std::vector<std::string>{"no_changes_needed"});
    EXPECT_EQ(out->data, mp3);
  }
}

// A tag editor wrote a wrong ID3v2 size, a copy inserted zeros between frames, and the download
// stopped inside the last frame.
TEST(MediaMp3, BrokenChainIsCleaned) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  ASSERT_TRUE(test::have_tool("mp3val")) << "mp3val missing (scripts/packages.txt)";
  test::ScratchDir scratch;
  ByteVec mp3 = test::read_file(dir / "cbr.mp3");
  const size_t tag_end = id3v2_end(mp3);
  const auto frames = frame_offsets(mp3, tag_end, mp3.size() - 128);
  ASSERT_GE(frames.size(), 40u);
  const size_t tag_size = tag_end - 10 - 50;  // 50 bytes too small
  for (size_t i = 0; i < 4; ++i) mp3[6 + i] = static_cast<uint8_t>((tag_size >> (7 * (3 - i))) & 0x7F);
  mp3.insert(mp3.begin() + static_cast<std::ptrdiff_t>(frames[20]), 37, 0);
  ByteVec cut(mp3.begin(), mp3.end() - 128 - 100);  // ID3v1 gone, last frame cut

  const Mp3RepairEngine engine;
  auto report = engine.inspect(cut, {});
  ASSERT_TRUE(report);
  EXPECT_EQ(codes(*report), (std::vector<std::string>{"mp3.id3v2_bad_size", "mp3.garbage_between_frames",
                                                      "mp3.last_frame_truncated", "mp3.vbr_header_wrong"}));
  EXPECT_EQ(report->issues[0].message, "ID3v2 tag size is wrong (can be corrected)");
  EXPECT_EQ(report->issues[1].message, "37 bytes of unrecognized or zeroed data between frames");
  EXPECT_EQ(report->issues[1].offset, frames[20]);
  auto out = engine.repair(cut, {});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->actions, (std::vector<std::string>{"mp3.id3v2_size_fixed", "mp3.vbr_header_fixed",
                                                    "mp3.garbage_removed:37 (1 region(s))", "mp3.truncated_last_frame_dropped",
                                                    fmt::format("mp3.frames_kept:{}", frames.size() - 1)}));
  EXPECT_EQ(id3v2_end(out->data), tag_end);
  const fs::path file = scratch / "fixed.mp3";
  test::write_file(file, out->data);
  EXPECT_EQ(mp3val_warnings(file), "");
  EXPECT_TRUE(test::decodes_cleanly(file));
  auto again = engine.inspect(out->data, {});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->issues.empty()) << again->summary;
}

// Garbage written over the data from inside one frame into the next: the frame whose tail it
// took is dropped with it, and what is left decodes without an error.
TEST(MediaMp3, FrameOverlappingGarbageIsDropped) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  ASSERT_TRUE(test::have_tool("mp3val")) << "mp3val missing (scripts/packages.txt)";
  test::ScratchDir scratch;
  ByteVec mp3 = test::read_file(dir / "cbr.mp3");
  const size_t tag_end = id3v2_end(mp3);
  const auto frames = frame_offsets(mp3, tag_end, mp3.size() - 128);
  ASSERT_GE(frames.size(), 40u);
  const ByteVec noise = garble_frames_20_to_22(mp3, frames, 21);
  const auto out = Mp3RepairEngine().repair(mp3, {});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_NE(std::find(out->actions.begin(), out->actions.end(), "mp3.frames_before_garbage_dropped:1"), out->actions.end());
  EXPECT_NE(std::find(out->actions.begin(), out->actions.end(), fmt::format("mp3.frames_kept:{}", frames.size() - 3)),
            out->actions.end());
  // Not one byte of the garbage is left.
  const auto at = std::search(out->data.begin(), out->data.end(), noise.begin() + 8, noise.begin() + 24);
  EXPECT_EQ(at, out->data.end());
  const fs::path file = scratch / "fixed.mp3";
  test::write_file(file, out->data);
  EXPECT_EQ(mp3val_warnings(file), "");
  EXPECT_TRUE(test::decodes_cleanly(file));
}

// Two files joined end to end: the first one's ID3v1 tag and the second one's ID3v2 tag stand
// between their frames. The tags go and every frame of both stays; a byte more between them is
// damage, and takes the frame before it as other garbage does.
TEST(MediaMp3, FramesBeforeTheTagsOfAJoinedFileAreKept) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  ASSERT_TRUE(test::have_tool("mp3val")) << "mp3val missing (scripts/packages.txt)";
  test::ScratchDir scratch;
  const ByteVec one = test::read_file(dir / "cbr.mp3");
  const size_t frames = frame_offsets(one, id3v2_end(one), one.size() - 128).size();
  ASSERT_GE(frames, 40u);
  for (const bool extra_byte : {false, true}) {
    SCOPED_TRACE(extra_byte ? "a byte after the ID3v1 tag" : "the tags alone");
    ByteVec joined = one;
    if (extra_byte) joined.push_back(0x5A);
    joined.insert(joined.end(), one.begin(), one.end());
    const auto out = Mp3RepairEngine().repair(joined, {});
    ASSERT_TRUE(out) << out.error().message;
    const bool dropped = std::find(out->actions.begin(), out->actions.end(), "mp3.frames_before_garbage_dropped:1") !=
                         out->actions.end();
    EXPECT_EQ(dropped, extra_byte);
    const auto kept = fmt::format("mp3.frames_kept:{}", 2 * frames - (extra_byte ? 1 : 0));
    EXPECT_NE(std::find(out->actions.begin(), out->actions.end(), kept), out->actions.end()) << kept;
    const fs::path file = scratch / "fixed.mp3";
    test::write_file(file, out->data);
    EXPECT_EQ(mp3val_warnings(file), "");
    EXPECT_TRUE(test::decodes_cleanly(file));
  }
}

// CRC-16/ARC, as the LAME tag stores it: the standard check value, and a CRC carried on over
// pieces is the CRC of the whole.
TEST(MediaMp3, Crc16ArcCheckValue) {
  const std::string digits = "123456789";
  const ByteVec bytes(digits.begin(), digits.end());
  EXPECT_EQ(media::crc16_arc(bytes), 0xBB3D);
  EXPECT_EQ(media::crc16_arc(formats::Bytes(bytes).subspan(4), media::crc16_arc(formats::Bytes(bytes).first(4))), 0xBB3D);
  EXPECT_EQ(media::crc16_arc({}), 0);
  // Long runs are taken eight bytes at a time: every length and start value agrees with the
  // CRC taken a bit at a time.
  auto bitwise = [](formats::Bytes b, uint16_t crc) {
    for (uint8_t byte : b) {
      crc ^= byte;
      for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
  };
  ByteVec noise(67);
  uint32_t seed = 12345;
  for (auto& b : noise) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
  for (size_t at = 0; at < 9; ++at) {
    for (size_t n = 0; at + n <= noise.size(); ++n) {
      const formats::Bytes piece = formats::Bytes(noise).subspan(at, n);
      for (uint16_t start : {uint16_t{0}, uint16_t{0xBEEF}}) {
        ASSERT_EQ(media::crc16_arc(piece, start), bitwise(piece, start)) << "at " << at << ", length " << n;
      }
    }
  }
  // Longer runs are taken sixteen bytes at a time where the processor can: every length about
  // where that begins and past a few blocks, from an odd start, and two long ones.
  ByteVec longer(100'007);
  for (auto& b : longer) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
  for (size_t n = 56; n < 300; ++n) {
    const formats::Bytes piece = formats::Bytes(longer).subspan(3, n);
    for (uint16_t start : {uint16_t{0}, uint16_t{0xBEEF}, uint16_t{0xFFFF}}) {
      ASSERT_EQ(media::crc16_arc(piece, start), bitwise(piece, start)) << "length " << n;
    }
  }
  for (size_t n : {size_t{4109}, longer.size()}) {
    const formats::Bytes piece = formats::Bytes(longer).first(n);
    EXPECT_EQ(media::crc16_arc(piece, 0x1234), bitwise(piece, 0x1234)) << "length " << n;
  }
}

// The walk keeps its frames as runs that follow on one another, a run for each stretch between
// two breaks of the chain, and gives back every frame it kept, in order.
TEST(MediaMp3, TheWalkKeepsARunForEachStretchOfFrames) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  ByteVec mp3 = test::read_file(dir / "cbr.mp3");
  const size_t tag_end = id3v2_end(mp3);
  const auto frames = frame_offsets(mp3, tag_end, mp3.size() - 128);
  ASSERT_GE(frames.size(), 40u);
  // Garbage from inside frame 20 into frame 22 (20 goes with it), and zeros after frame 29.
  (void)garble_frames_20_to_22(mp3, frames, 5);
  mp3.insert(mp3.begin() + static_cast<std::ptrdiff_t>(frames[30]), 64, 0);
  std::vector<uint64_t> want(frames.begin(), frames.begin() + 20);
  want.insert(want.end(), frames.begin() + 23, frames.begin() + 30);
  for (size_t i = 30; i < frames.size(); ++i) want.push_back(frames[i] + 64);

  const auto layout = formats::media::scan_mp3_frames(mp3, {});
  ASSERT_TRUE(layout) << layout.error().message;
  EXPECT_EQ(layout->runs.size(), 3u);
  EXPECT_EQ(layout->frame_count, want.size());
  EXPECT_EQ(layout->frames_before_garbage_dropped, 1u);
  std::vector<uint64_t> got;
  uint64_t total = 0;
  formats::media::for_each_mp3_frame(mp3, *layout, [&](const formats::media::Mp3Frame& f) {
    got.push_back(f.offset);
    EXPECT_EQ(f.length, parse_mpeg_audio_header(mp3, static_cast<size_t>(f.offset)).value_or(0));
    total += f.length;
  });
  EXPECT_EQ(got, want);
  EXPECT_EQ(formats::media::total_frame_length(*layout), total);
}

// A VBR file cut short: the Xing frame count and size, its table of contents and the LAME CRCs
// are recomputed for the frames that remain.
TEST(MediaMp3, VbrHeaderIsRecomputed) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  ASSERT_TRUE(test::have_tool("mp3val")) << "mp3val missing (scripts/packages.txt)";
  test::ScratchDir scratch;
  const ByteVec mp3 = test::read_file(dir / "vbr.mp3");
  const auto frames = frame_offsets(mp3, id3v2_end(mp3), mp3.size());
  ASSERT_GT(frames.size(), 30u);
  const ByteVec cut(mp3.begin(), mp3.begin() + static_cast<std::ptrdiff_t>(frames[30]));
  const Mp3RepairEngine engine;
  auto report = engine.inspect(cut, {});
  ASSERT_TRUE(report);
  EXPECT_EQ(codes(*report), std::vector<std::string>{"mp3.vbr_header_wrong"});
  auto out = engine.repair(cut, {});
  ASSERT_TRUE(out);
  // The header, written when the stream was whole, counts the frames the cut took.
  EXPECT_EQ(out->actions, (std::vector<std::string>{"mp3.vbr_header_fixed",
                                                    fmt::format("mp3.frames_missing:{}", frames.size() - 30),
                                                    "mp3.frames_kept:30"}));
  const fs::path file = scratch / "vbr.mp3";
  test::write_file(file, out->data);
  EXPECT_EQ(mp3val_warnings(file), "");
  auto again = engine.inspect(out->data, {});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->issues.empty()) << again->summary;
  // The info-tag CRC of the LAME extension is valid again: fix the frame once more, nothing changes.
  auto twice = engine.repair(out->data, {});
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->data, out->data);
}

TEST(MediaMp3, TagsAndRefusals) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  const ByteVec mp3 = test::read_file(dir / "cbr.mp3");
  const auto frames = frame_offsets(mp3, id3v2_end(mp3), mp3.size() - 128);
  const Mp3RepairEngine engine;
  // Two frames are no chain.
  const ByteVec two(mp3.begin() + static_cast<std::ptrdiff_t>(frames[1]), mp3.begin() + static_cast<std::ptrdiff_t>(frames[3]));
  auto report = engine.inspect(two, {});
  ASSERT_TRUE(report);
  EXPECT_EQ(codes(*report), std::vector<std::string>{"mp3.no_frames"});
  auto refused = engine.repair(two, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(refused.error().message, "mp3.no_frames: no chain of MPEG audio frames found");
  // An APEv2 tag before the ID3v1 tag is kept; one whose size points before the file is dropped.
  ByteVec ape(mp3.begin(), mp3.end() - 128);
  ByteVec footer = test::bytes_of("APETAGEX");
  footer.resize(32, 0);
  footer[8] = 0xD0, footer[9] = 0x07;  // version 2000
  footer[12] = 32;                     // tag size: the footer alone
  ape.insert(ape.end(), footer.begin(), footer.end());
  ape.insert(ape.end(), mp3.end() - 128, mp3.end());
  auto kept = engine.inspect(ape, {});
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->issues.empty()) << kept->summary;
  ape[ape.size() - 128 - 32 + 13] = 0x7F;  // size far beyond the file
  auto broken = engine.repair(ape, {});
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->actions, (std::vector<std::string>{"mp3.ape_tag_removed", "mp3.trailing_garbage_removed:32",
                                                       fmt::format("mp3.frames_kept:{}", frames.size())}));
  EXPECT_EQ(broken->data.size(), mp3.size());
}

// What lies before the first frame: zeros a writer left (after the tag, or before it) are
// padding, and the file is sound; junk before a stream whose VBR header counts the frames
// found hides nothing; bytes written over the head of a stream without one may have taken
// frames, and the copy says so. A VBR header whose counts give a frame length no stream has is
// no measure of a loss.
TEST(MediaMp3, WhatComesBeforeTheFirstFrame) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  const ByteVec cbr = test::read_file(dir / "cbr.mp3");
  const ByteVec vbr = test::read_file(dir / "vbr.mp3");
  const Mp3RepairEngine engine;
  auto insert_at = [](ByteVec b, size_t at, const ByteVec& bytes) {
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
    return b;
  };
  ByteVec zeroed_head = cbr;
  std::fill_n(zeroed_head.begin(), 4096, uint8_t{0});
  ByteVec wild_counts = vbr;
  {
    const auto layout = formats::media::scan_mp3_frames(vbr, CancelFlag());
    ASSERT_TRUE(layout);
    const auto first = formats::media::first_mp3_frame(vbr, *layout);
    ASSERT_TRUE(first);
    const auto header = formats::media::locate_vbr_header(vbr, *first);
    ASSERT_EQ(header.kind, formats::media::VbrKind::Xing);
    const size_t counts = static_cast<size_t>(first->offset + header.position + 8);
    std::fill_n(wild_counts.begin() + static_cast<std::ptrdiff_t>(counts), 8, uint8_t{0xFF});
  }
  struct Case {
    const char* label;
    ByteVec input;
    bool sound;                      // inspected without an issue, and validated
    std::vector<std::string> loss;  // the losses the repair's actions name
  };
  const Case cases[] = {
      {"417 zeros after the tag", insert_at(cbr, id3v2_end(cbr), ByteVec(417, 0)), true, {}},
      {"240 zeros before the tag", insert_at(vbr, 0, ByteVec(240, 0)), true, {}},
      {"junk before a counted stream", insert_at(vbr, 0, ByteVec(300, 0x5A)), false, {}},
      {"the head written over", zeroed_head, false, {"mp3.stream_start_unknown"}},
      {"a VBR header counting 0xFFFFFFFF frames and bytes", wild_counts, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto report = engine.inspect(c.input, {});
    ASSERT_TRUE(report);
    EXPECT_EQ(report->issues.empty(), c.sound) << report->summary;
    if (c.sound) {
      EXPECT_EQ(formats::validate_mp3(c.input, CancelFlag()).status, IntegrityStatus::Validated);
      continue;
    }
    auto out = engine.repair(c.input, {});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(content_losses(out->actions), c.loss) << ::testing::PrintToString(out->actions);
  }
}

}  // namespace
}  // namespace vl::repair
