// The rebuild of recordings whose movie box is gone, from a healthy recording made with the
// same settings: H.264 and H.265 with AAC and with PCM audio, made by ffmpeg; ffmpeg judges
// whether the rebuilt file plays and how many frames it holds.
#include <cstdio>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "entry_support.h"
#include "formats/media/mp4_aac.h"
#include "formats/media/mp4_nal.h"
#include "repair/entry.h"
#include "repair/media/mp4_reference.h"
#include "repair/media_support.h"

namespace vl::repair {

using formats::Bytes;
using formats::find_bytes;
using formats::media::AccessUnit;
using formats::media::PocKind;

namespace {

using media::rebuild_mp4_from_reference;
using test::ByteVec;
namespace fs = test::fs;

// The recording as a battery failure leaves it: everything before the movie box.
ByteVec without_moov(const ByteVec& file) {
  const auto mdat = find_bytes(file, "mdat", 0);
  const auto moov = find_bytes(file, "moov", mdat.value_or(0));
  EXPECT_TRUE(moov.has_value());
  return ByteVec(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(moov.value_or(4) - 4));
}

bool has_prefix(const std::vector<std::string>& actions, std::string_view prefix) {
  return std::any_of(actions.begin(), actions.end(), [&](const std::string& a) { return a.rfind(prefix, 0) == 0; });
}

struct Pair {
  const char* damaged;
  const char* reference;
  const char* audio_action;
};

class MediaReferenceRebuild : public ::testing::TestWithParam<Pair> {};

TEST_P(MediaReferenceRebuild, RecordingWithoutMovieBoxPlaysAgain) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  test::ScratchDir scratch;
  const Pair& p = GetParam();
  const ByteVec original = test::read_file(dir / p.damaged);
  const ByteVec damaged = without_moov(original);
  const ByteVec reference = test::read_file(dir / p.reference);
  auto out = rebuild_mp4_from_reference(damaged, reference, {});
  ASSERT_TRUE(out) << out.error().message;
  const auto& actions = out->actions;
  EXPECT_EQ(actions.front(), "mp4.rebuilt_from_reference");
  std::string listed;
  for (const auto& a : actions) listed += a + " | ";
  EXPECT_TRUE(has_prefix(actions, p.audio_action)) << listed;
  EXPECT_EQ(actions.back(), "mp4.reference_result:Validated");
  const fs::path file = scratch / (std::string("rebuilt_") + p.damaged);
  test::write_file(file, out->data);
  EXPECT_TRUE(test::decodes_cleanly(file)) << test::command_output("ffmpeg -v error -i " + test::quoted(file) + " -f null - 2>&1");
  const long frames = test::probe_frames(dir / p.damaged, "v");
  EXPECT_GE(test::probe_frames(file, "v") * 100, frames * 95);
  EXPECT_GT(test::probe_frames(file, "a"), 0);
  EXPECT_NEAR(test::probe_duration(file), test::probe_duration(dir / p.damaged), 0.25);
  // The sound starts when the original's does: the encoder's priming is skipped as it was.
  const auto first_audio_time = [](const fs::path& f) {
    return test::command_output("ffprobe -v error -select_streams a -show_entries packet=pts_time -of csv=p=0 "
                                "-read_intervals %+#1 " + test::quoted(f));
  };
  EXPECT_EQ(first_audio_time(file), first_audio_time(dir / p.damaged));
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, MediaReferenceRebuild,
    ::testing::Values(Pair{"h264_aac.mp4", "h264_aac_ref.mp4", "mp4.audio_frames_recovered:"},
                      Pair{"h265_aac.mp4", "h265_aac_ref.mp4", "mp4.audio_frames_recovered:"},
                      Pair{"h264_aac.mov", "h264_aac_ref.mov", "mp4.audio_frames_recovered:"},
                      Pair{"h265_aac_hvc1.mov", "h265_aac_hvc1_ref.mov", "mp4.audio_frames_recovered:"},
                      Pair{"h265_aac_hev1.mov", "h265_aac_hev1_ref.mov", "mp4.audio_frames_recovered:"},
                      Pair{"h264_pcm.mov", "h264_pcm_ref.mov", "mp4.audio_samples_recovered:"},
                      Pair{"h265_pcm.mov", "h265_pcm_ref.mov", "mp4.audio_samples_recovered:"}),
    [](const ::testing::TestParamInfo<Pair>& param) {
      std::string name = param.param.damaged;
      std::replace(name.begin(), name.end(), '.', '_');
      return name;
    });

// A recording cut inside its media data: the unfinished last picture is not taken.
TEST(MediaReference, CutRecordingDropsTheUnfinishedPicture) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  test::ScratchDir scratch;
  const ByteVec damaged = without_moov(test::read_file(dir / "h264_pcm.mov"));
  const ByteVec cut(damaged.begin(), damaged.begin() + static_cast<std::ptrdiff_t>(damaged.size() * 2 / 3));
  auto out = rebuild_mp4_from_reference(cut, test::read_file(dir / "h264_pcm_ref.mov"), {});
  ASSERT_TRUE(out) << out.error().message;
  const fs::path file = scratch / "cut.mov";
  test::write_file(file, out->data);
  EXPECT_TRUE(test::decodes_cleanly(file));
  EXPECT_GT(test::probe_frames(file, "v"), 20);
}

// The packets of one stream as ffmpeg copies them: "size, md5" per packet, in order.
std::vector<std::string> packet_digests(const fs::path& file, const char* stream) {
  const std::string out = test::command_output("ffmpeg -v error -i " + test::quoted(file) + " -map 0:" + stream +
                                               " -c copy -f framemd5 -");
  std::vector<std::string> digests;
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = std::min(out.find('\n', at), out.size());
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    // stream, pts, dts, duration, size, md5[, side data]
    size_t field = 0, from = 0;
    std::string kept;
    for (size_t i = 0; i <= line.size(); ++i) {
      if (i < line.size() && line[i] != ',') continue;
      if (field == 4 || field == 5) kept += line.substr(from, i - from);
      ++field;
      from = i + 1;
    }
    digests.push_back(kept);
  }
  return digests;
}

// A recording cut inside the picture that follows a sound frame: that frame is the last one
// kept, with its own bytes (the cut picture's head is no part of it), and the cut picture is
// said to be lost.
TEST(MediaReference, CutAfterASoundFrameKeepsThatFrameWhole) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  test::ScratchDir scratch;
  const Pair pairs[] = {{"h265_aac_hvc1.mov", "h265_aac_hvc1_ref.mov", ""}, {"h264_aac.mov", "h264_aac_ref.mov", ""}};
  for (const Pair& pair : pairs) {
    const std::string name = pair.damaged;
    SCOPED_TRACE(name);
    const fs::path original = dir / name;
    const ByteVec damaged = without_moov(test::read_file(original));
    // Packets in file order: stream index, size, position.
    struct Packet {
      int stream = 0;
      uint64_t size = 0, pos = 0;
    };
    std::vector<Packet> packets;
    const std::string listed = test::command_output(
        "ffprobe -v error -show_entries packet=stream_index,size,pos -of csv=p=0 " + test::quoted(original));
    std::istringstream lines(listed);
    for (std::string line; std::getline(lines, line);) {
      Packet p;
      if (std::sscanf(line.c_str(), "%d,%lu,%lu", &p.stream, &p.size, &p.pos) == 3) packets.push_back(p);
    }
    std::sort(packets.begin(), packets.end(), [](const Packet& a, const Packet& b) { return a.pos < b.pos; });
    // The last sound frame (stream 1) directly followed by a picture, in the second half.
    std::optional<size_t> at;
    for (size_t i = packets.size() / 2; i + 1 < packets.size(); ++i) {
      const Packet& next = packets[i + 1];
      if (packets[i].stream == 1 && next.stream == 0 && next.pos == packets[i].pos + packets[i].size &&
          next.size > 64 && next.pos + next.size <= damaged.size()) {
        at = i;
      }
    }
    ASSERT_TRUE(at) << listed;
    const Packet& picture = packets[*at + 1];
    const ByteVec cut(damaged.begin(), damaged.begin() + static_cast<std::ptrdiff_t>(picture.pos + picture.size / 2));
    auto out = rebuild_mp4_from_reference(cut, test::read_file(dir / pair.reference), {});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE(has_prefix(out->actions, "mp4.incomplete_last_frame_dropped"));
    const fs::path file = scratch / ("cut_" + name);
    test::write_file(file, out->data);
    EXPECT_TRUE(test::decodes_cleanly(file))
        << test::command_output("ffmpeg -v error -i " + test::quoted(file) + " -f null - 2>&1");
    size_t sound_before = 0;
    for (size_t i = 0; i <= *at; ++i) sound_before += packets[i].stream == 1;
    const auto want = packet_digests(original, "a");
    const auto got = packet_digests(file, "a");
    ASSERT_EQ(got.size(), sound_before);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
  }
}

// A reference of another codec is refused; the repair entry runs the rebuild by kind.
TEST(MediaReference, ForeignReferencesAreRefused) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  test::ScratchDir scratch;
  const ByteVec damaged = without_moov(test::read_file(dir / "h264_aac.mp4"));
  auto other_codec = rebuild_mp4_from_reference(damaged, test::read_file(dir / "h265_aac_ref.mp4"), {});
  ASSERT_FALSE(other_codec);
  EXPECT_EQ(other_codec.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(other_codec.error().message.rfind("mp4.reference_incompatible:", 0), 0u) << other_codec.error().message;

  auto fragmented = rebuild_mp4_from_reference(damaged, test::read_file(dir / "fragmented.mp4"), {});
  ASSERT_FALSE(fragmented);
  EXPECT_EQ(fragmented.error().message, "mp4.reference_invalid: the reference has no usable movie header (moov)");

  auto no_media = rebuild_mp4_from_reference(ByteVec(16, 0), test::read_file(dir / "h264_aac_ref.mp4"), {});
  ASSERT_FALSE(no_media);

  test::write_file(scratch / "clip.mp4", damaged);
  fs::create_directories(scratch / "out");
  auto outcome = reference_repair(scratch / "clip.mp4", dir / "h264_aac_ref.mp4", scratch / "out", test::repair_call());
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->engine_id, "mp4-reference-rebuild");
  ASSERT_TRUE(outcome->output_path);
  EXPECT_TRUE(test::decodes_cleanly(*outcome->output_path));
}

// A reference of the same codec and size recorded with other settings: a damaged file that
// kept its movie box is mended from its own tables, and frames cut from one that lost it, of
// which the decoders play none with the reference's settings, give no copy.
TEST(MediaReference, ReferenceWithOtherSettingsIsNotUsedBlindly) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  test::ScratchDir scratch;
  // H.264 with CABAC and B-frames (preset fast) against CAVLC without them (preset ultrafast).
  const ByteVec intact = test::read_file(dir / "h264_aac.mp4");
  const ByteVec other = test::read_file(dir / "h264_aac_ref.mov");
  auto own = rebuild_mp4_from_reference(intact, other, {});
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_EQ(own->actions, (std::vector<std::string>{"mp4.reference_not_needed", "no_changes_needed"}));
  EXPECT_EQ(own->data, intact);

  // The frames' slice headers do not read with the reference's parameter sets.
  auto misfit = rebuild_mp4_from_reference(without_moov(intact), other, {});
  ASSERT_FALSE(misfit);
  EXPECT_EQ(misfit.error().kind, ErrorKind::InvalidData);
  const std::string& why = misfit.error().message;
  EXPECT_NE(why.find("video frames do not read with the reference's codec settings"), std::string::npos) << why;
  // H.265 presets differ in their sets (sample adaptive offset, weighted prediction, merge
  // candidates, wavefronts ...).
  auto hevc = rebuild_mp4_from_reference(without_moov(test::read_file(dir / "h265_aac_medium.mp4")),
                                         test::read_file(dir / "h265_aac_ref.mp4"), {});
  ASSERT_FALSE(hevc);
  EXPECT_NE(hevc.error().message.find("video frames do not read with the reference's codec settings"),
            std::string::npos)
      << hevc.error().message;

  test::write_file(scratch / "clip.mp4", without_moov(intact));
  fs::create_directories(scratch / "out");
  auto refused = reference_repair(scratch / "clip.mp4", dir / "h264_aac_ref.mov", scratch / "out", test::repair_call());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(refused.error().message.rfind("mp4.reference_incompatible:", 0), 0u) << refused.error().message;
  EXPECT_TRUE(fs::is_empty(scratch / "out"));

  // Settings whose headers read alike are caught by the decoders: a rebuild of which they play
  // no video frame is not named (here a matching reference, with decoders that play nothing).
  RepairServices services = default_repair_services();
  services.prepare_media_decode = nullptr;
  services.media_decode = [](const std::string&, FileKind, const CancelFlag&) -> std::optional<ValidationReport> {
    return ValidationReport{"ffmpeg-decode", {"media.frames_decoded:video 0 keyframe(s), audio 40 frame(s)"},
                            IntegrityStatus::PartiallyValid};
  };
  auto unplayable =
      reference_repair(scratch / "clip.mp4", dir / "h264_aac_ref.mp4", scratch / "out", test::repair_call(), services);
  ASSERT_FALSE(unplayable);
  EXPECT_EQ(unplayable.error().message.rfind("mp4.reference_incompatible: none of the rebuilt video frames", 0), 0u)
      << unplayable.error().message;
  EXPECT_TRUE(fs::is_empty(scratch / "out"));
}

// The repair entry writes the rebuild straight from the damaged file: the file is the one the
// in-memory rebuild makes, byte for byte; a rebuild whose check fails, or whose pieces lie
// outside the damaged file, leaves nothing in the destination.
TEST(MediaReference, EntryWritesTheRebuildStraightFromTheDamagedFile) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  test::ScratchDir scratch;
  const ByteVec damaged = without_moov(test::read_file(dir / "h264_aac.mp4"));
  const ByteVec reference = test::read_file(dir / "h264_aac_ref.mp4");
  test::write_file(scratch / "clip.mp4", damaged);
  auto in_memory = rebuild_mp4_from_reference(damaged, reference, {});
  ASSERT_TRUE(in_memory) << in_memory.error().message;
  fs::create_directories(scratch / "out");
  auto outcome = reference_repair(scratch / "clip.mp4", dir / "h264_aac_ref.mp4", scratch / "out", test::repair_call());
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_TRUE(outcome->output_path);
  EXPECT_EQ(test::read_file(*outcome->output_path), in_memory->data);
  EXPECT_EQ(outcome->output_size, in_memory->data.size());
  EXPECT_EQ(outcome->actions, in_memory->actions);
  EXPECT_EQ(outcome->after.status, IntegrityStatus::Validated);
  EXPECT_EQ(test::read_file(scratch / "clip.mp4"), damaged);

  struct Case {
    const char* name;
    std::function<void(SplicedOutput&)> spoil;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"check fails",
       [](SplicedOutput& s) {
         s.check = [](Bytes, const CancelFlag&) -> Result<std::vector<std::string>> {
           return fail(ErrorKind::InvalidData, "mp4.reference_repair_failed_validation: [\"x\"]");
         };
         // The same check judged from the structure report the entry makes of the copy.
         ASSERT_TRUE(s.structure_judge);
         s.structure_judge->judge = [](const ValidationReport&, const CancelFlag&) -> Result<std::vector<std::string>> {
           return fail(ErrorKind::InvalidData, "mp4.reference_repair_failed_validation: [\"x\"]");
         };
       },
       ErrorKind::InvalidData},
      {"piece past the damaged file", [](SplicedOutput& s) { s.pieces.at(1).length += 1; }, ErrorKind::Internal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RepairServices services = default_repair_services();
    services.mp4_reference_spliced = [&](Bytes d, Bytes r, const CancelFlag& cancel) -> Result<SplicedOutput> {
      auto spliced = media::rebuild_mp4_from_reference_spliced(d, r, cancel);
      if (spliced) c.spoil(*spliced);
      return spliced;
    };
    const fs::path out = scratch / "spoiled";
    fs::create_directories(out);
    auto r = reference_repair(scratch / "clip.mp4", dir / "h264_aac_ref.mp4", out, test::repair_call(), services);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    EXPECT_TRUE(fs::is_empty(out));
  }
}

// The damaged file and the reference are read through mappings; when part of one cannot be read
// that way (here it shrinks while it is read), nothing made from the unreadable part is written:
// the file is read again the ordinary way and the one copy written is made from what that read
// gives.
TEST(MediaReference, UnreadableMappedPagesAreReadAgain) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  test::ScratchDir scratch;
  const ByteVec wav = test::read_file(dir / "pcm16.wav");
  ASSERT_GT(wav.size(), 16'384u);
  test::write_file(scratch / "clip.wav", wav);
  const size_t kept = 4'096;
  int calls = 0;
  RepairServices services;
  services.wav_reference = [&](Bytes damaged, Bytes, const CancelFlag&) -> Result<RepairOutput> {
    ++calls;
    fs::resize_file(scratch / "clip.wav", kept);
    return RepairOutput{ByteVec(damaged.begin(), damaged.end()), {"wav.copied"}};
  };
  fs::create_directories(scratch / "out");
  auto r = reference_repair(scratch / "clip.wav", dir / "pcm16.wav", scratch / "out", test::repair_call(), services);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(test::read_file(*r->output_path), ByteVec(wav.begin(), wav.begin() + kept));
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch / "out"), fs::directory_iterator{}), 1);

  // The same for the reference, read through its own mapping while the damaged file's is read
  // too: a page of either that could not be read is noticed.
  test::write_file(scratch / "clip.wav", wav);
  test::write_file(scratch / "ref.wav", wav);
  fs::create_directories(scratch / "out2");
  calls = 0;
  services.wav_reference = [&](Bytes damaged, Bytes reference, const CancelFlag&) -> Result<RepairOutput> {
    if (++calls == 1) fs::resize_file(scratch / "ref.wav", kept);
    ByteVec out(reference.begin(), reference.end());
    out.insert(out.end(), damaged.begin(), damaged.end());
    return RepairOutput{std::move(out), {"wav.copied"}};
  };
  r = reference_repair(scratch / "clip.wav", scratch / "ref.wav", scratch / "out2", test::repair_call(), services);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(calls, 2);
  ByteVec want(wav.begin(), wav.begin() + kept);
  want.insert(want.end(), wav.begin(), wav.end());
  EXPECT_EQ(test::read_file(*r->output_path), want);
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch / "out2"), fs::directory_iterator{}), 1);
}

// Frames whose in-stream sequence header gives another picture size were recorded at another
// resolution: the reference's header cannot decode them, so the rebuild is refused; the same
// size with headers in the stream rebuilds.
TEST(MediaReference, ReferenceOfAnotherResolutionIsRefused) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  test::ScratchDir scratch;
  const std::string incompatible =
      "mp4.reference_incompatible: no video frames match the reference's codec settings (different camera, codec or "
      "resolution?)";
  for (const char* codec : {"h264", "h265"}) {
    const ByteVec reference = test::read_file(dir / fmt::format("{}_inband_ref.mp4", codec));
    const ByteVec larger = without_moov(test::read_file(dir / fmt::format("{}_inband_320.mp4", codec)));
    auto refused = rebuild_mp4_from_reference(larger, reference, {});
    ASSERT_FALSE(refused) << codec;
    EXPECT_EQ(refused.error(), DomainError(ErrorKind::InvalidData, incompatible)) << codec;
  }
  const ByteVec same = without_moov(test::read_file(dir / "h265_inband.mp4"));
  auto rebuilt = rebuild_mp4_from_reference(same, test::read_file(dir / "h265_inband_ref.mp4"), {});
  ASSERT_TRUE(rebuilt) << rebuilt.error().message;
  const fs::path file = scratch / "same.mp4";
  test::write_file(file, rebuilt->data);
  EXPECT_TRUE(test::decodes_cleanly(file));
  EXPECT_GE(test::probe_frames(file, "v"), 45);
}

// A reference of the same codec, size and encoder settings recorded at another frame rate:
// its frames' headers read alike and every frame decodes, but the sound found between them
// says how long the recording lasts, which the frames at the reference's rate do not.
TEST(MediaReference, ReferenceOfAnotherFrameRateIsRefused) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  const ByteVec damaged = without_moov(test::read_file(dir / "h264_aac.mov"));
  auto refused = rebuild_mp4_from_reference(damaged, test::read_file(dir / "h264_aac_30fps_ref.mov"), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(refused.error().message.rfind("mp4.reference_incompatible: the sound found lasts ", 0), 0u)
      << refused.error().message;
  auto same = rebuild_mp4_from_reference(damaged, test::read_file(dir / "h264_aac_ref.mov"), {});
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_TRUE(has_prefix(same->actions, "mp4.audio_frames_recovered:"));
}

// The first AAC frames (at most count) of a recording's sound track laid end to end, followed
// by `tail`; count becomes the frames taken.
ByteVec sound_frames(const ByteVec& file, size_t& count, const ByteVec& tail, ByteVec& config) {
  using namespace formats::media;
  auto parse = analyze_mp4_tracks(file, {});
  EXPECT_TRUE(parse && parse->moov);
  if (!parse || !parse->moov) return {};
  const auto track = next_sound_track(parse->moov->tracks, 0);
  EXPECT_TRUE(track.has_value());
  if (!track) return {};
  const Mp4Track& t = parse->moov->tracks[*track];
  const auto entry = first_sample_entry(file, t.stsd.payload_start, t.stsd.end);
  const auto asc =
      entry ? find_audio_specific_config(Bytes(file).subspan(entry->start, entry->end - entry->start)) : std::nullopt;
  EXPECT_TRUE(asc.has_value());
  config = asc.value_or(ByteVec{});
  ByteVec out;
  size_t sample = 0;
  for (const auto& chunk : t.tables.chunks) {
    uint64_t at = chunk.offset;
    for (uint32_t i = 0; i < chunk.samples && sample < count; ++i, ++sample) {
      const uint64_t size = t.tables.sizes.is_constant ? t.tables.sizes.constant_size : t.tables.sizes.table[sample];
      out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(at),
                 file.begin() + static_cast<std::ptrdiff_t>(at + size));
      at += size;
    }
  }
  count = sample;
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Trials decoded ahead in chains, side by side, are the trials the measures make one by one:
// the frames found are the same with and without them, over sound frames, past their end into
// video-like bytes, and over noise; and a chain asked for stops where it is told to.
TEST(MediaReference, SoundTrialsDecodedAheadAgreeWithTrialsOneByOne) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  using namespace formats::media;
  ByteVec config;
  const ByteVec video_like = {0, 0, 0x40, 0, 0x65, 0x88, 0x84, 0x00, 0x33, 0xff};
  size_t taken = 120;
  const ByteVec frames = sound_frames(test::read_file(dir / "h264_aac.mp4"), taken, video_like, config);
  ASSERT_GT(taken, 40u);
  ByteVec noise(20'000);
  uint32_t x = 12345;
  for (auto& b : noise) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  const CancelFlag cancel;
  for (const ByteVec* bytes : {&frames, static_cast<const ByteVec*>(&noise)}) {
    const Bytes b(*bytes);
    auto alone = open_aac_decoder(config);
    auto ahead = open_aac_decoder(config);
    auto first = open_aac_decoder(config);
    ASSERT_TRUE(alone && ahead && first);
    std::vector<AacChainRange> ranges;
    for (uint64_t at = 0; at < b.size(); at += 997) ranges.push_back({at, b.size(), b.size()});
    ranges.push_back({0, b.size(), b.size()});
    prefetch_aac_chains(*ahead, b, ranges);
    prefetch_aac_first_trials(*first, b, ranges);
    EXPECT_TRUE(aac_frame_trial_known(*ahead, b, 0, b.size()));
    EXPECT_TRUE(aac_frame_trial_known(*first, b, 0, b.size()));
    EXPECT_FALSE(aac_frame_trial_known(*alone, b, 0, b.size()));
    for (const auto& r : ranges) {
      auto one = scan_aac_frames(*alone, b, r.start, r.end, cancel);
      auto other = scan_aac_frames(*ahead, b, r.start, r.end, cancel);
      ASSERT_TRUE(one && other);
      auto third = scan_aac_frames(*first, b, r.start, r.end, cancel);
      ASSERT_TRUE(third);
      EXPECT_EQ(one->sizes, other->sizes) << r.start;
      EXPECT_EQ(one->end, other->end) << r.start;
      EXPECT_EQ(one->sizes, third->sizes) << r.start;
      const auto is_video = [&](uint64_t at) { return at == frames.size() - video_like.size(); };
      auto skipped_one = skip_aac_to_video(*alone, b, r.start, r.end, is_video, cancel);
      auto skipped_other = skip_aac_to_video(*ahead, b, r.start, r.end, is_video, cancel);
      ASSERT_TRUE(skipped_one && skipped_other);
      EXPECT_EQ(*skipped_one, *skipped_other) << r.start;
    }
  }
  // The whole run of frames is found, each at its length, to the video-like bytes.
  auto probe = open_aac_decoder(config);
  ASSERT_TRUE(probe);
  auto scan = scan_aac_frames(*probe, Bytes(frames), 0, frames.size() - video_like.size(), cancel);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->sizes.size(), taken);
  // A chain told to stop at the second frame decides nothing about the frames after it.
  auto stopped = open_aac_decoder(config);
  ASSERT_TRUE(stopped);
  const uint64_t second = scan->sizes[0];
  const AacChainRange range{0, frames.size(), second};
  prefetch_aac_chains(*stopped, Bytes(frames), std::span(&range, 1));
  EXPECT_TRUE(aac_frame_trial_known(*stopped, Bytes(frames), 0, frames.size()));
  EXPECT_FALSE(aac_frame_trial_known(*stopped, Bytes(frames), second, frames.size()));
}

TEST(MediaReference, CompositionOrderAndNalPieces) {
  using formats::media::AccessUnit;
  using formats::media::PocKind;
  // Decode order I P B B with display order I B B P.
  std::vector<AccessUnit> units = {{PocKind::Reset, 0, 0, 1, true},
                                   {PocKind::Normal, 6, 1, 2, false},
                                   {PocKind::Normal, 2, 2, 3, false},
                                   {PocKind::Normal, 4, 3, 4, false}};
  const auto order = media::rebuild_composition_order(units);
  ASSERT_TRUE(order);
  EXPECT_EQ(order->offsets, (std::vector<int64_t>{0, 2, -1, -1}));
  EXPECT_EQ(order->shift, 1);
  const auto ctts = media::composition_offsets_to_ctts(order->offsets, order->shift, 512);
  EXPECT_EQ(ctts[0].offset, 512u);
  EXPECT_EQ(ctts[1].offset, 1536u);
  EXPECT_EQ(ctts[2].offset, 0u);
  units[3].poc = 2;
  EXPECT_FALSE(media::rebuild_composition_order(units));
  units[3].poc_kind = PocKind::Unknown;
  EXPECT_FALSE(media::rebuild_composition_order(units));

  // Emulation prevention.
  const ByteVec escaped = {0, 0, 3, 1, 0, 0, 3, 3};
  EXPECT_EQ(formats::media::unescape_rbsp(escaped, 48), (ByteVec{0, 0, 1, 0, 0, 3}));
  // A 1-byte H.264 end of sequence is inside an access unit; a 2-byte H.265 unit is invalid.
  const auto avc = formats::media::new_nal_stream_parser(false, 4, 1 << 20);
  EXPECT_EQ(formats::media::classify_nal(avc, ByteVec{0x0A}).nal_class, formats::media::NalClass::Inside);
  const auto hevc = formats::media::new_nal_stream_parser(true, 4, 1 << 20);
  EXPECT_EQ(formats::media::classify_nal(hevc, ByteVec{0x4A, 0x01}).nal_class, formats::media::NalClass::Invalid);
  EXPECT_EQ(media::dominant_sample_delta({{3, 10}, {5, 20}, {2, 10}}), 10u);
}

}  // namespace
}  // namespace vl::repair
