// The WAV repair engine and the WAV header rebuild from a reference, on ffmpeg-made
// recordings damaged the way recorders break them; ffprobe and ffmpeg judge the outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "entry_support.h"
#include "repair/entry.h"
#include "repair/media/wav.h"
#include "repair/media_support.h"
#include "support/report_codes.h"

namespace vl::repair {

using formats::Bytes;
using formats::find_bytes;

namespace {

using media::repair_wav_from_reference;
using media::WavRepairEngine;
using test::ByteVec;
namespace fs = test::fs;

using ::vl::test::codes;

size_t data_chunk(const ByteVec& wav) {
  const auto at = find_bytes(wav, "data", 12);
  EXPECT_TRUE(at.has_value());
  return at.value_or(0);
}

ByteVec cat(ByteVec a, const ByteVec& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void put32(ByteVec& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(MediaWav, HealthyRecordingsNeedNoChanges) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  const WavRepairEngine engine;
  const CancelFlag cancel;
  for (const char* name : {"pcm8.wav", "pcm16.wav", "pcm24.wav", "float.wav"}) {
    SCOPED_TRACE(name);
    const ByteVec wav = test::read_file(dir / name);
    auto report = engine.inspect(wav, cancel);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->issues.empty()) << report->summary;
    EXPECT_EQ(report->status, IntegrityStatus::Validated);
    auto out = engine.repair(wav, cancel);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->actions, std::vector<std::string>{"no_changes_needed"});
    EXPECT_EQ(out->data, wav);
  }
}

// A recording stopped by a power loss: the size fields were never written and the last sample
// frame is cut.
TEST(MediaWav, InterruptedRecordingGetsItsRealSize) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  test::ScratchDir scratch;
  for (const uint32_t field : {0u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(field);
    ByteVec wav = test::read_file(dir / "pcm16.wav");
    const size_t data = data_chunk(wav);
    put32(wav, 4, 0);
    put32(wav, data + 4, field);
    wav.resize(wav.size() - 4001);  // 16-bit stereo: 3 bytes of a frame remain
    const size_t audio = wav.size() - data - 8;
    const WavRepairEngine engine;
    auto report = engine.inspect(wav, {});
    ASSERT_TRUE(report);
    EXPECT_EQ(codes(*report), (std::vector<std::string>{"wav.riff_size_wrong", "wav.data_size_wrong", "wav.partial_frame"}));
    EXPECT_EQ(report->issues[1].offset, data + 4);
    EXPECT_EQ(report->issues[2].message, "the last sample frame is cut off (3 byte(s))");
    EXPECT_TRUE(report->repairable);
    auto out = engine.repair(wav, {});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->actions, (std::vector<std::string>{"wav.riff_size_fixed", fmt::format("wav.data_size_fixed:{}", audio - 3),
                                                      "wav.partial_frame_dropped:3"}));
    const fs::path file = scratch / "cut.wav";
    test::write_file(file, out->data);
    EXPECT_TRUE(test::decodes_cleanly(file));
    EXPECT_EQ(test::probe_field(file, "a", "sample_rate"), "44100");
    EXPECT_NEAR(test::probe_duration(file), static_cast<double>(audio - 3) / (44100.0 * 4), 0.001);
    auto again = engine.inspect(out->data, {});
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->issues.empty()) << again->summary;
  }
}

// A size field made too small and odd: the walk steps over the pad byte such a chunk is owed,
// but no chunk follows, and everything up to the file's end is more of the same audio.
TEST(MediaWav, OddTooSmallDataSizeKeepsTheAudio) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  test::ScratchDir scratch;
  for (const char* name : {"pcm8.wav", "pcm16.wav"}) {
    SCOPED_TRACE(name);
    const ByteVec original = test::read_file(dir / name);
    const size_t data = data_chunk(original);
    const size_t audio = original.size() - data - 8;
    ByteVec wav = original;
    put32(wav, data + 4, static_cast<uint32_t>(audio / 2 | 1));
    const WavRepairEngine engine;
    auto report = engine.inspect(wav, {});
    ASSERT_TRUE(report);
    EXPECT_EQ(codes(*report), std::vector<std::string>{"wav.data_size_wrong"});
    auto out = engine.repair(wav, {});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->actions, std::vector<std::string>{fmt::format("wav.data_size_fixed:{}", audio)});
    const size_t copied = data_chunk(out->data);
    ASSERT_EQ(out->data.size(), copied + 8 + audio);
    EXPECT_TRUE(std::equal(original.begin() + static_cast<std::ptrdiff_t>(data + 8), original.end(),
                           out->data.begin() + static_cast<std::ptrdiff_t>(copied + 8)));
    const fs::path file = scratch / name;
    test::write_file(file, out->data);
    EXPECT_TRUE(test::decodes_cleanly(file));
    EXPECT_NEAR(test::probe_duration(file), test::probe_duration(dir / name), 0.001);
  }
}

// Hand-made layouts: junk between chunks, an odd chunk without its pad byte, a tag after the
// RIFF form, a size field too small (even or odd) with audio behind it, an odd data chunk with
// its pad byte followed by a chunk or by bytes after the RIFF form, and a damaged RIFF header.
TEST(MediaWav, ChunkDamageIsDiagnosedAndCleaned) {
  auto riff = [](std::initializer_list<ByteVec> chunks, bool header = true) {
    ByteVec out;
    if (header) out = test::bytes_of(std::string("RIFF\0\0\0\0WAVE", 12));
    for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
    if (header) put32(out, 4, static_cast<uint32_t>(out.size() - 8));
    return out;
  };
  auto chunk = [](const char* code, ByteVec data, bool pad = true) {
    ByteVec out(8 + data.size());
    std::memcpy(out.data(), code, 4);
    put32(out, 4, static_cast<uint32_t>(data.size()));
    std::copy(data.begin(), data.end(), out.begin() + 8);
    if (pad && data.size() % 2) out.push_back(0);
    return out;
  };
  ByteVec fmt16(16);
  put32(fmt16, 0, 0x00020001);  // PCM, 2 channels
  put32(fmt16, 4, 8000);
  put32(fmt16, 8, 32000);
  put32(fmt16, 12, 0x00100004);
  const ByteVec audio = test::noise_bytes(400, 3);
  struct Case {
    const char* name;
    ByteVec file;
    std::vector<std::string> issues;
    std::vector<std::string> actions;
  };
  ByteVec tagged = riff({chunk("fmt ", fmt16), chunk("data", audio)});
  const ByteVec id3 = cat(test::bytes_of("TAG"), ByteVec(125, 'x'));
  tagged.insert(tagged.end(), id3.begin(), id3.end());
  ByteVec short_size = riff({chunk("fmt ", fmt16), chunk("data", audio)});
  put32(short_size, 40, 200);
  ByteVec short_odd_size = short_size;
  put32(short_odd_size, 40, 201);
  // Mono 8-bit, so that an odd data chunk holds whole frames.
  ByteVec fmt8(16);
  put32(fmt8, 0, 0x00010001);
  put32(fmt8, 4, 8000);
  put32(fmt8, 8, 8000);
  put32(fmt8, 12, 0x00080001);
  const ByteVec odd_audio = test::noise_bytes(401, 5);
  ByteVec appended = riff({chunk("fmt ", fmt8), chunk("data", odd_audio)});
  const ByteVec after_form = test::noise_bytes(50, 7);
  appended.insert(appended.end(), after_form.begin(), after_form.end());
  ByteVec zeros_after = riff({chunk("fmt ", fmt16), chunk("data", audio)});
  zeros_after.resize(zeros_after.size() + 64, 0);
  const ByteVec pushed_chunk = riff({chunk("fmt ", fmt16), chunk("data", audio), test::noise_bytes(30, 9),
                                     chunk("note", ByteVec(4, 'n'))});
  ByteVec cut_finished = riff({chunk("fmt ", fmt16), chunk("data", audio)});
  cut_finished.resize(cut_finished.size() - 100);
  const std::vector<Case> cases = {
      {"junk", riff({chunk("fmt ", fmt16), ByteVec(17, 0), chunk("data", audio)}), {"wav.junk_between_chunks"},
       {"wav.junk_removed:17"}},
      {"missing pad", riff({chunk("fmt ", fmt16), chunk("note", ByteVec(5, 'n'), false), chunk("data", audio)}),
       {"wav.missing_pad_byte"}, {"wav.pad_byte_added"}},
      {"id3 after the form", tagged, {}, {"no_changes_needed"}},
      {"size too small", short_size, {"wav.data_size_wrong"}, {"wav.data_size_fixed:400"}},
      {"odd size too small", short_odd_size, {"wav.data_size_wrong"}, {"wav.data_size_fixed:400"}},
      // A finished recording cut short later: both sizes reach past the file, and what they
      // name beyond it is lost.
      {"cut after it was finished", cut_finished, {"wav.riff_size_wrong", "wav.data_size_wrong"},
       {"wav.riff_size_fixed", "wav.data_size_fixed:300", "wav.data_cut_short:100"}},
      {"odd data, its pad, a chunk", riff({chunk("fmt ", fmt8), chunk("data", odd_audio), chunk("note", ByteVec(4, 'n'))}),
       {}, {"no_changes_needed"}},
      // Bytes right behind the audio may be its end, pushed out by bytes inserted into it: no
      // proof of a sound copy. Zeros there are a writer's padding.
      {"odd data, its pad, bytes after the form", appended, {"wav.riff_size_wrong", "wav.trailing_garbage"},
       {"wav.riff_size_fixed", "wav.trailing_garbage_removed:50", "wav.audio_end_unverified:50"}},
      {"zeros after the form", zeros_after, {"wav.riff_size_wrong", "wav.trailing_garbage"},
       {"wav.riff_size_fixed", "wav.trailing_garbage_removed:64"}},
      {"bytes between the audio and a chunk", pushed_chunk, {"wav.junk_between_chunks"},
       {"wav.junk_removed:30", "wav.audio_end_unverified:30"}},
      {"no RIFF", cat(cat(test::bytes_of("garbage!WAVE"), chunk("fmt ", fmt16)), chunk("data", audio)),
       {"wav.riff_header_damaged"}, {"wav.riff_header_rebuilt"}},
  };
  const WavRepairEngine engine;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto report = engine.inspect(c.file, {});
    ASSERT_TRUE(report);
    EXPECT_EQ(codes(*report), c.issues);
    auto out = engine.repair(c.file, {});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->actions, c.actions);
    auto again = engine.inspect(out->data, {});
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->issues.empty()) << again->summary;
    EXPECT_EQ(again->status, IntegrityStatus::Validated);
  }
  // A header field that contradicts the others is an error: the file is not called sound.
  ByteVec wrong_rate = riff({chunk("fmt ", fmt16), chunk("data", audio)});
  put32(wrong_rate, 28, 12345);
  auto wrong = engine.inspect(wrong_rate, {});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(codes(*wrong), std::vector<std::string>{"wav.fmt_fields_wrong"});
  EXPECT_EQ(wrong->status, IntegrityStatus::PartiallyValid);
  // The tag stays after the RIFF form.
  auto kept = engine.repair(tagged, {});
  ASSERT_TRUE(kept);
  EXPECT_TRUE(std::equal(id3.begin(), id3.end(), kept->data.end() - static_cast<std::ptrdiff_t>(id3.size())));
}

// A file of many chunks and many junk ranges: the chunks are all kept in order, the first
// junk ranges are issues of their own and the rest one issue with their total.
TEST(MediaWav, ManyChunksAndJunkRanges) {
  ByteVec wav = test::bytes_of(std::string("RIFF\0\0\0\0WAVEfmt \x10\0\0\0", 20));
  ByteVec fmt16(16);
  put32(fmt16, 0, 0x00010001);  // PCM, mono
  put32(fmt16, 4, 8000);
  put32(fmt16, 8, 16000);
  put32(fmt16, 12, 0x00100002);
  wav = cat(wav, fmt16);
  constexpr size_t kJunk = 100, kEmpty = 100'000;
  for (size_t i = 0; i < kJunk; ++i) wav = cat(wav, test::bytes_of(std::string("\x01JUNK\0\0\0\0", 9)));
  ByteVec empties(8 * kEmpty);
  for (size_t i = 0; i < kEmpty; ++i) std::memcpy(empties.data() + 8 * i, i % 2 ? "abcd" : "wxyz", 4);
  wav = cat(wav, empties);
  wav = cat(wav, test::bytes_of(std::string("data\x08\0\0\0", 8)));
  wav = cat(wav, ByteVec{1, 2, 3, 4, 5, 6, 7, 8});
  put32(wav, 4, static_cast<uint32_t>(wav.size() - 8));

  const WavRepairEngine engine;
  auto report = engine.inspect(wav, {});
  ASSERT_TRUE(report);
  ASSERT_EQ(report->issues.size(), formats::media::kMaxListedJunk + 1);
  EXPECT_EQ(report->issues.back().code, "wav.junk_between_chunks");
  EXPECT_EQ(report->issues.back().message,
            fmt::format("{} bytes of unrecognized data between chunks", kJunk - formats::media::kMaxListedJunk));
  auto out = engine.repair(wav, {});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->actions, std::vector<std::string>{fmt::format("wav.junk_removed:{}", kJunk)});
  EXPECT_EQ(out->data.size(), wav.size() - kJunk);
  // The empty chunks come through in their order, and the repaired file has nothing to mend.
  const auto at = find_bytes(out->data, Bytes(empties), 0);
  EXPECT_TRUE(at.has_value());
  auto again = engine.inspect(out->data, {});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->issues.empty()) << again->summary;
}

TEST(MediaWav, UnusableHeadersAreRefused) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  const WavRepairEngine engine;
  ByteVec zeroed = test::read_file(dir / "pcm16.wav");
  std::fill(zeroed.begin(), zeroed.begin() + static_cast<std::ptrdiff_t>(data_chunk(zeroed) + 8), 0);
  auto report = engine.inspect(zeroed, {});
  ASSERT_TRUE(report);
  EXPECT_EQ(codes(*report), std::vector<std::string>{"wav.header_missing"});
  EXPECT_EQ(report->issues[0].severity, IssueSeverity::Critical);
  EXPECT_FALSE(report->repairable);
  auto out = engine.repair(zeroed, {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ErrorKind::NotSupported);
  EXPECT_EQ(out.error().message,
            "wav.header_missing: the format header is missing or unusable; repair it with a reference WAV from the same "
            "recorder");

  ByteVec rf64 = test::read_file(dir / "pcm16.wav");
  std::memcpy(rf64.data(), "RF64", 4);
  auto refused = engine.repair(rf64, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "wav.not_repairable: wav.rf64_not_supported");

  ByteVec odd = test::read_file(dir / "pcm16.wav");
  odd[22] = 65;  // channels
  auto bad = engine.inspect(odd, {});
  ASSERT_TRUE(bad);
  EXPECT_EQ(codes(*bad), std::vector<std::string>{"wav.fmt_invalid"});
}

// A recorder lost the header: the first bytes are zeroed; a recording of the same recorder
// gives the format back.
TEST(MediaWav, ZeroedHeaderIsRebuiltFromAReference) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  test::ScratchDir scratch;
  for (const char* name : {"pcm8.wav", "pcm24.wav", "float.wav"}) {
    SCOPED_TRACE(name);
    const ByteVec reference = test::read_file(dir / name);
    ByteVec damaged = reference;
    const size_t header = data_chunk(reference) + 8;
    std::fill(damaged.begin(), damaged.begin() + static_cast<std::ptrdiff_t>(header), 0);
    damaged.resize(damaged.size() - 1001);
    auto out = repair_wav_from_reference(damaged, reference, {});
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_GE(out->actions.size(), 3u);
    EXPECT_EQ(out->actions[0], "wav.header_from_reference");
    EXPECT_EQ(out->actions[2], fmt::format("wav.data_from:{}", header));
    const fs::path file = scratch / name;
    test::write_file(file, out->data);
    EXPECT_TRUE(test::decodes_cleanly(file));
    EXPECT_EQ(test::probe_field(file, "a", "sample_rate"), test::probe_field(dir / name, "a", "sample_rate"));
    const double full = test::probe_duration(dir / name);
    const double bytes_per_second = static_cast<double>(reference.size() - header) / full;
    EXPECT_NEAR(test::probe_duration(file), static_cast<double>(damaged.size() - header) / bytes_per_second, 0.002);
  }
  // Through the repair entry, the way the reference card calls it.
  const ByteVec reference = test::read_file(dir / "pcm16.wav");
  ByteVec damaged = reference;
  std::fill(damaged.begin(), damaged.begin() + 44, 0);
  test::write_file(scratch / "take.wav", damaged);
  fs::create_directories(scratch / "out");
  auto outcome = reference_repair(scratch / "take.wav", dir / "pcm16.wav", scratch / "out", test::repair_call());
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->engine_id, "wav-reference-header");
  ASSERT_TRUE(outcome->output_path);
  EXPECT_TRUE(test::decodes_cleanly(*outcome->output_path));
  EXPECT_EQ(outcome->after.status, IntegrityStatus::Validated);
}

TEST(MediaWav, ReferenceRulesAndFallback) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  const ByteVec reference = test::read_file(dir / "pcm16.wav");
  // A damaged file whose header is fine needs no reference.
  auto fine = repair_wav_from_reference(reference, reference, {});
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->actions, (std::vector<std::string>{"wav.reference_not_needed", "no_changes_needed"}));
  // Pure audio without a header: every byte is data, cut to whole frames.
  const ByteVec raw = test::noise_bytes(1003, 9);
  auto whole = repair_wav_from_reference(raw, reference, {});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->actions.back(), "wav.partial_frame_dropped:3");
  EXPECT_EQ(whole->actions[2], "wav.data_from:0");
  // Unusable references.
  ByteVec no_channels = reference;
  no_channels[22] = 0;
  no_channels[23] = 0;
  auto r1 = repair_wav_from_reference(raw, no_channels, {});
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().message, "wav.reference_invalid: the reference format header is not usable");
  auto r2 = repair_wav_from_reference(raw, ByteVec(reference.begin(), reference.begin() + 36), {});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message, "wav.reference_invalid: the reference has no usable fmt/data chunks");
  auto r3 = repair_wav_from_reference({}, reference, {});
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message, "wav.no_audio_data: nothing after the header");
}

}  // namespace
}  // namespace vl::repair
