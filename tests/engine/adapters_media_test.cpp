// The ffprobe media probe, the Windows File Recovery adapter and the registry as built at
// start-up.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "engine/adapters/build_registry.h"
#include "engine/adapters/ffprobe.h"
#include "engine/adapters/tools.h"
#include "engine/adapters/winfr.h"
#include "fs/fs_fixture_util.h"
#include "mediacheck/decode_check.h"
#include "platform/executor.h"
#include "support/fixtures.h"
#include "support/memory_source.h"

namespace vl {
namespace {
namespace fsys = std::filesystem;
using namespace engine::adapters;
using namespace mediacheck;

struct TempDir {
  TempDir() {
    std::string t = (fsys::temp_directory_path() / "vl-media-XXXXXX").string();
    root = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    fsys::remove_all(root, ec);
  }
  fsys::path root;
};

// The recordings a fixture script makes with ffmpeg into dir, or the test is skipped.
#define VL_REQUIRE_RECORDINGS(dir, script, name)                              \
  const auto dir = test::fixture_folder(script, name, {"ffmpeg", "python3"}); \
  if (!dir) GTEST_SKIP() << dir.error().message()

// ffprobe as the adapters locate it, or the test is skipped.
#define VL_REQUIRE_FFPROBE(exe)                     \
  const auto exe = locate_tool(ffprobe_tool_row()); \
  if (!exe) GTEST_SKIP() << "ffprobe not installed"

TEST(FfprobeReport, StatusTable) {
  const std::string two_with_duration = R"({"streams":[{},{}],"format":{"duration":"1.0"}})";
  const std::string one_no_duration = R"( {"streams":[{}],"format":{}} )";
  struct Case {
    int32_t exit_code;
    std::string out, err;
    IntegrityStatus status;
    std::vector<std::string> issues;
  } cases[] = {
      {0, two_with_duration, "", IntegrityStatus::Validated, {"streams=2"}},
      {0, two_with_duration, " \n\t", IntegrityStatus::Validated, {"streams=2"}},
      {0, one_no_duration, "", IntegrityStatus::PartiallyValid, {"streams=1"}},
      {0, one_no_duration, "warning\n", IntegrityStatus::PartiallyValid, {"streams=1", "ffprobe_reported_errors"}},
      {0, R"({"streams":{}})", "", IntegrityStatus::Invalid, {"streams=0"}},
      {0, "not json", "", IntegrityStatus::Invalid, {"streams=0"}},
      {1, "{}", "bad file\n", IntegrityStatus::Invalid, {"streams=0", "ffprobe_reported_errors"}},
      {1, two_with_duration, "", IntegrityStatus::Invalid, {"streams=2"}},
  };
  for (const auto& c : cases) {
    auto r = ffprobe_report(c.exit_code, c.out, c.err);
    EXPECT_EQ(r.method, "ffprobe");
    EXPECT_EQ(r.status, c.status) << c.out << " / " << c.err;
    EXPECT_EQ(r.issues, c.issues) << c.out << " / " << c.err;
  }
}

// The decode check prints a count for each stream, or a line a frame. Both give the same
// report, and a count is not capped by how much of the output is kept. A decode of the video's
// keyframes alone counts keyframes and leaves a clean video unproven; sound alone it proves.
TEST(FfprobeDecodeReport, StreamCountsAndFrameLinesTable) {
  constexpr DecodedFrames kEvery = DecodedFrames::Every, kKeys = DecodedFrames::Keyframes;
  struct Case {
    int32_t exit_code;
    std::string out, err;
    IntegrityStatus status;
    std::vector<std::string> issues;
    DecodedFrames frames = kEvery;
  } cases[] = {
      {0, "video,3\naudio,2566862,\n\n", "", IntegrityStatus::Validated,
       {"media.frames_decoded:video 3 frame(s), audio 2566862 frame(s)"}},
      {0, "video\naudio\nvideo\nvideo\naudio\naudio\naudio\n", "", IntegrityStatus::Validated,
       {"media.frames_decoded:video 3 frame(s), audio 4 frame(s)"}},
      {0, "audio,40\naudio,2\nsubtitle,5\ndata,N/A\n", "[mp3float @ 0x1] overread\nsecond\n",
       IntegrityStatus::PartiallyValid,
       {"media.frames_decoded:video 0 frame(s), audio 42 frame(s)", "media.decode_errors:2: [mp3float @ 0x1] overread"}},
      {139, "audio\naudio\n", "", IntegrityStatus::PartiallyValid,
       {"media.frames_decoded:video 0 frame(s), audio 2 frame(s)", "media.decoder_exit:139"}},
      {1, "", "", IntegrityStatus::Invalid,
       {"media.frames_decoded:video 0 frame(s), audio 0 frame(s)", "media.decoder_exit:1", "media.nothing_decoded"}},
      {0, "audio,0\nvideo,x7\n", "", IntegrityStatus::Invalid,
       {"media.frames_decoded:video 0 frame(s), audio 0 frame(s)", "media.nothing_decoded"}},
      {0, "video,3\naudio,9\n", "", IntegrityStatus::Unknown,
       {"media.frames_decoded:video 3 keyframe(s), audio 9 frame(s)"}, kKeys},
      {0, "video,3\n", "[h264 @ 0x1] error while decoding MB 3 2\n", IntegrityStatus::PartiallyValid,
       {"media.frames_decoded:video 3 keyframe(s), audio 0 frame(s)", "media.decode_errors:1: [h264 @ 0x1] error while decoding MB 3 2"},
       kKeys},
      {0, "audio,9\n", "", IntegrityStatus::Validated, {"media.frames_decoded:video 0 keyframe(s), audio 9 frame(s)"}, kKeys},
  };
  for (const auto& c : cases) {
    const auto r = decode_check_report(c.exit_code, c.out, c.err, c.frames);
    EXPECT_EQ(r.status, c.status) << c.out;
    EXPECT_EQ(r.issues, c.issues) << c.out;
  }
}

// A decode of every frame lists its frames as they come, so that one that dies on the way
// says how far it came, in one run; only a listing that fills the capture is asked again for
// its counts. A decode of keyframes asks for the counts first, and a decoder that dies before
// they are printed is asked again for its frames one line each.
TEST(FfprobeDecodeReport, ADecoderThatDiesIsAskedHowFarItCame) {
  TempDir t;
  const auto fake = t.root / "ffprobe";
  const auto calls = t.root / "calls";
  const auto lines = t.root / "lines";
  std::ofstream(fake) << "#!/bin/sh\necho x >> '" << calls.string() << "'\n"
                      << "case \"$*\" in *-count_frames*) [ -e '" << (t.root / "counts").string()
                      << "' ] && { echo audio,7; exit 0; }; exit 139;;\n"
                         "*) [ -e '" << lines.string() << "' ] && { yes audio | head -c 4194304; exit 0; }\n"
                         "   printf 'audio\\naudio\\naudio\\n'; echo 'frame 3 broken' >&2; exit 139;; esac\n";
  fsys::permissions(fake, fsys::perms::owner_all);
  const auto runs = [&] {
    size_t n = 0;
    std::ifstream in(calls);
    for (std::string line; std::getline(in, line);) ++n;
    fsys::remove(calls);
    return n;
  };
  const std::vector<std::string> died_issues = {"media.frames_decoded:video 0 frame(s), audio 3 frame(s)",
                                                "media.decode_errors:1: frame 3 broken", "media.decoder_exit:139"};
  DecodeCheckOptions keys;
  keys.frames = DecodedFrames::Keyframes;
  for (const DecodedFrames frames : {DecodedFrames::Every, DecodedFrames::Keyframes}) {
    SCOPED_TRACE(frames == DecodedFrames::Every ? "every frame" : "keyframes");
    DecodeCheckOptions options;
    options.frames = frames;
    auto died = decode_media_with_ffprobe(fake.string(), "/tmp/x.mp3", FileKind::Mp3, CancelFlag(), options);
    ASSERT_TRUE(died.has_value());
    EXPECT_EQ(died->status, IntegrityStatus::PartiallyValid);
    EXPECT_EQ(died->issues[1], died_issues[1]);
    EXPECT_EQ(died->issues.back(), died_issues.back());
    EXPECT_EQ(runs(), frames == DecodedFrames::Every ? 1u : 2u);
  }
  std::ofstream(t.root / "counts") << "";
  auto counted = decode_media_with_ffprobe(fake.string(), "/tmp/x.mp3", FileKind::Mp3, CancelFlag(), keys);
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(counted->status, IntegrityStatus::Validated);
  EXPECT_EQ(runs(), 1u);
  // A listing as long as the capture: the counts are asked for.
  std::ofstream(lines) << "";
  auto long_listing = decode_media_with_ffprobe(fake.string(), "/tmp/x.mp3", FileKind::Mp3, CancelFlag());
  ASSERT_TRUE(long_listing.has_value());
  EXPECT_EQ(long_listing->issues, std::vector<std::string>{"media.frames_decoded:video 0 frame(s), audio 7 frame(s)"});
  EXPECT_EQ(runs(), 2u);
}

// Each run may take 120 s for every GiB it decodes, never less than 120 s.
TEST(FfprobeDecodeReport, TimeLimitGrowsWithTheBytesDecoded) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 120}, {100 << 20, 120}, {kGiB, 120}, {kGiB + 1, 121}, {8 * kGiB, 960}, {64 * kGiB, 7680}, {~uint64_t{0}, 2061584302080}};
  for (const auto& [bytes, seconds] : cases) EXPECT_EQ(decode_check_time_limit(bytes), seconds) << bytes;
}

// A decode of every frame of a recording gets 4 s for each second it lasts where that is more,
// but never more than ten times what its bytes give it, whatever its header claims.
TEST(FfprobeDecodeReport, TimeLimitGrowsWithTheRecordingsLength) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  const std::tuple<uint64_t, double, uint64_t> cases[] = {
      {100 << 20, 0, 120},        {100 << 20, 10, 120},    {100 << 20, 30.2, 121},
      {100 << 20, 180, 720},      {100 << 20, 1e9, 1200},  {100 << 20, -5, 120},
      {100 << 20, std::nan(""), 120}, {4 * kGiB, 600, 2400}, {4 * kGiB, 60, 480},
  };
  for (const auto& [bytes, length, seconds] : cases) EXPECT_EQ(decode_check_time_limit(bytes, length), seconds) << length;
}

std::vector<uint8_t> file_bytes(const fsys::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The report without the addresses in the decoders' messages ("[mp3float @ 0x...]"), which
// differ from run to run.
std::vector<std::string> without_addresses(const ValidationReport& r) {
  std::vector<std::string> out;
  for (std::string issue : r.issues) {
    for (size_t at; (at = issue.find(" @ 0x")) != std::string::npos;) {
      size_t end = at + 5;
      while (end < issue.size() && std::isxdigit(static_cast<unsigned char>(issue[end]))) ++end;
      issue.erase(at, end - at);
    }
    out.push_back(issue);
  }
  return out;
}

// The ffprobe processes this process started that still exist (reaped ones are gone).
size_t ffprobe_children() {
  size_t n = 0;
  const std::string me = std::to_string(::getpid());
  for (const auto& e : fsys::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(e.path() / "status");
    std::string line, comm, ppid;
    while (std::getline(in, line)) {
      if (line.starts_with("Name:")) comm = line.substr(line.find_first_not_of(" \t", 5));
      if (line.starts_with("PPid:")) ppid = line.substr(line.find_first_not_of(" \t", 5));
    }
    n += comm == "ffprobe" && ppid == me;
  }
  return n;
}

// Waits (a minute at most) until this process has `want` ffprobe children; whether it has.
bool ffprobe_children_become(size_t want) {
  for (int i = 0; i < 6000; ++i) {
    if (ffprobe_children() == want) return true;
    ::usleep(10000);
  }
  return false;
}

// An MP3 decoded in ranges side by side gets the report its decode whole gets, with the
// damage its frames hold anywhere (bytes flipped all along, junk in the last range) and in
// MPEG-1 and MPEG-2 streams; a file that starts with a VBR header frame is decoded whole.
// The same holds when the ranges are fed to runs started before the decode, which read them
// from pipes.
TEST(FfprobeDecodeRanges, RangesGiveTheWholeDecodesReport) {
  VL_REQUIRE_FFPROBE(ffprobe);
  VL_REQUIRE_RECORDINGS(dir, "make_decode_range_samples.sh", "mp3_decode_ranges");
  constexpr uint64_t kSmall = 40000;
  constexpr unsigned kMost = 6;
  DecodeCheckOptions ranged;
  ranged.min_segment_bytes = ranged.first_min_segment_bytes = kSmall;
  ranged.max_segments = kMost;
  DecodeCheckOptions whole;
  whole.max_segments = 1;
  struct Case {
    const char* file;
    bool cut;
    bool errors;
    // Frames the whole decode drops as padding get a range of their own (then one for the rest).
    bool dropped = false;
  } cases[] = {
      {"cbr.mp3", true, false},      {"cbr_flipped.mp3", true, true},  {"vbr_flipped.mp3", true, true},
      {"cbr_junk.mp3", true, true},  {"xing.mp3", true, false},        {"info.mp3", true, false},
      {"info_flipped.mp3", true, true}, {"xing_dropped.mp3", true, true, true}, {"vbri.mp3", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fsys::path path = *dir / c.file;
    const auto bytes = file_bytes(path);
    const auto plan = plan_mp3_decode_segments(bytes, kSmall, kSmall, kMost, CancelFlag());
    EXPECT_EQ(plan.size() > 1, c.cut);
    if (plan.size() > 1) {
      EXPECT_GE(plan.size(), 3u);
      EXPECT_LE(plan.size(), kMost);
      EXPECT_EQ(plan.front().start, 0u);
      EXPECT_EQ(plan.back().end, bytes.size());
      size_t dropped = 0;
      for (size_t i = 1; i < plan.size(); ++i) {
        EXPECT_EQ(plan[i].own_start, plan[i - 1].end);
        EXPECT_LT(plan[i].start, plan[i].own_start);
        EXPECT_EQ(bytes[plan[i].start], 0xFF);
        EXPECT_EQ(bytes[plan[i].own_start], 0xFF);
        dropped += plan[i].own_frames_dropped;
        // The padding's range and the one after it are as long as the frames make them.
        if (!plan[i].own_frames_dropped && !plan[i - 1].own_frames_dropped) {
          EXPECT_GE(plan[i].end - plan[i].own_start, kSmall);
        }
      }
      EXPECT_EQ(dropped, c.dropped ? 1u : 0u);
      EXPECT_EQ(plan.size() >= 2 && plan[plan.size() - 2].own_frames_dropped, c.dropped);
    }
    size_t used = 0;
    ranged.ranges_used = &used;
    const auto in_ranges = decode_media_with_ffprobe(ffprobe, path.string(), FileKind::Mp3, CancelFlag(), ranged);
    const auto in_one = decode_media_with_ffprobe(ffprobe, path.string(), FileKind::Mp3, CancelFlag(), whole);
    ASSERT_TRUE(in_ranges && in_one);
    // The answer came from the ranges, not from a decode whole after a range failed.
    EXPECT_EQ(used, std::max<size_t>(1, plan.size()));
    EXPECT_EQ(in_ranges->status, in_one->status);
    EXPECT_EQ(without_addresses(*in_ranges), without_addresses(*in_one));
    {
      auto runs = start_waiting_decode_runs(ffprobe, bytes.size(), ranged);
      ASSERT_TRUE(runs);
      DecodeCheckOptions fed = ranged;
      fed.waiting = runs.get();
      const auto from_pipes = decode_media_with_ffprobe(ffprobe, path.string(), FileKind::Mp3, CancelFlag(), fed);
      ASSERT_TRUE(from_pipes);
      EXPECT_EQ(used, std::max<size_t>(1, plan.size()));
      EXPECT_LT(runs->waiting(), runs->size()) << "ranges were read from pipes";
      EXPECT_EQ(from_pipes->status, in_one->status);
      EXPECT_EQ(without_addresses(*from_pipes), without_addresses(*in_one));
    }
    EXPECT_EQ(ffprobe_children(), 0u);
    const bool errors = std::any_of(in_one->issues.begin(), in_one->issues.end(),
                                    [](const std::string& i) { return i.starts_with("media.decode_errors:"); });
    EXPECT_EQ(errors, c.errors);
  }
}

// Runs started for a decode that needs fewer of them, or none (a file decoded whole), are
// ended once the decode knows; a cancelled decode ends them all; none is left once they are
// dropped, and a run dropped unused never started to decode.
TEST(FfprobeDecodeRanges, WaitingRunsNotNeededOrCancelledAreEnded) {
  VL_REQUIRE_FFPROBE(ffprobe);
  VL_REQUIRE_RECORDINGS(dir, "make_decode_range_samples.sh", "mp3_decode_ranges");
  TempDir t;
  const auto whole_bytes = file_bytes(*dir / "cbr.mp3");
  const auto short_file = t.root / "short.mp3";
  {
    std::ofstream out(short_file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(whole_bytes.data()), 30000);
  }
  DecodeCheckOptions ranged;
  ranged.min_segment_bytes = ranged.first_min_segment_bytes = 40000;
  ranged.max_segments = 6;
  DecodeCheckOptions whole;
  whole.max_segments = 1;
  struct Case {
    const char* name;
    fsys::path file;
    bool cancelled;
    size_t ranges;
  } cases[] = {
      {"a file decoded whole", short_file, false, 1},
      {"fewer ranges than runs", *dir / "cbr.mp3", false, 0},
      {"a cancelled decode", *dir / "cbr.mp3", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runs = start_waiting_decode_runs(ffprobe, 40 * whole_bytes.size(), ranged);
    ASSERT_TRUE(runs);
    ASSERT_TRUE(ffprobe_children_become(runs->size())) << "every run started before the decode";
    const CancelFlag cancel;
    if (c.cancelled) cancel.cancel();
    size_t used = 0;
    DecodeCheckOptions fed = ranged;
    fed.waiting = runs.get();
    fed.ranges_used = &used;
    const auto r = decode_media_with_ffprobe(ffprobe, c.file.string(), FileKind::Mp3, cancel, fed);
    ASSERT_TRUE(r);
    if (c.cancelled) {
      EXPECT_EQ(r->status, IntegrityStatus::Unknown);
      EXPECT_EQ(r->issues, std::vector<std::string>{"media.decode_check_incomplete"});
    } else {
      const auto in_one = decode_media_with_ffprobe(ffprobe, c.file.string(), FileKind::Mp3, CancelFlag(), whole);
      ASSERT_TRUE(in_one);
      EXPECT_EQ(without_addresses(*r), without_addresses(*in_one));
    }
    if (c.ranges != 0) {
      EXPECT_EQ(used, c.ranges);
    } else {
      EXPECT_GT(used, 1u);
    }
    EXPECT_TRUE(ffprobe_children_become(0)) << "the runs no range was given to end once the decode is through";
    runs.reset();
    EXPECT_EQ(ffprobe_children(), 0u);
  }
}

// Waiting runs that no worker took (an executor that refuses tasks, as in a process that is
// ending) are started by the decode itself when it hands them their ranges: the decode ends,
// with the whole decode's report, and leaves no run behind.
TEST(FfprobeDecodeRanges, WaitingRunsNoWorkerTookAreStartedByTheDecode) {
  VL_REQUIRE_FFPROBE(ffprobe);
  VL_REQUIRE_RECORDINGS(dir, "make_decode_range_samples.sh", "mp3_decode_ranges");
  platform::Executor refusing(2);
  refusing.shutdown();
  DecodeCheckOptions ranged;
  ranged.min_segment_bytes = ranged.first_min_segment_bytes = 40000;
  ranged.max_segments = 4;
  ranged.executor = &refusing;
  const auto file = (*dir / "cbr.mp3").string();
  auto runs = start_waiting_decode_runs(ffprobe, 40 * file_bytes(*dir / "cbr.mp3").size(), ranged);
  ASSERT_TRUE(runs);
  EXPECT_EQ(ffprobe_children(), 0u) << "no worker took them";
  size_t used = 0;
  DecodeCheckOptions fed = ranged;
  fed.waiting = runs.get();
  fed.ranges_used = &used;
  const auto r = decode_media_with_ffprobe(ffprobe, file, FileKind::Mp3, CancelFlag(), fed);
  ASSERT_TRUE(r);
  EXPECT_GT(used, 1u);
  DecodeCheckOptions whole;
  whole.max_segments = 1;
  const auto in_one = decode_media_with_ffprobe(ffprobe, file, FileKind::Mp3, CancelFlag(), whole);
  ASSERT_TRUE(in_one);
  EXPECT_EQ(without_addresses(*r), without_addresses(*in_one));
  runs.reset();
  EXPECT_EQ(ffprobe_children(), 0u);
}

// A range whose run does not end cleanly has the file decoded whole, as before.
TEST(FfprobeDecodeRanges, ARangeThatFailsHasTheFileDecodedWhole) {
  if (!test::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  VL_REQUIRE_RECORDINGS(dir, "make_decode_range_samples.sh", "mp3_decode_ranges");
  TempDir t;
  const auto fake = t.root / "ffprobe";
  const auto calls = t.root / "calls";
  std::ofstream(fake) << "#!/bin/sh\necho \"$*\" >> '" << calls.string() << "'\n"
                      << "case \"$*\" in *,end,*) echo audio,1; exit 1;; esac\necho audio,7\n";
  fsys::permissions(fake, fsys::perms::owner_all);
  DecodeCheckOptions ranged;
  ranged.min_segment_bytes = ranged.first_min_segment_bytes = 40000;
  ranged.max_segments = 3;
  size_t used = 0;
  ranged.ranges_used = &used;
  const auto r = decode_media_with_ffprobe(fake.string(), (*dir / "cbr.mp3").string(), FileKind::Mp3, CancelFlag(), ranged);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(used, 1u);
  EXPECT_EQ(r->status, IntegrityStatus::Validated);
  EXPECT_EQ(r->issues, std::vector<std::string>{"media.frames_decoded:video 0 frame(s), audio 7 frame(s)"});
  std::ifstream in(calls);
  size_t ranges = 0, whole = 0;
  for (std::string line; std::getline(in, line);) (line.find("subfile,,start,") != std::string::npos ? ranges : whole) += 1;
  EXPECT_GE(ranges, 1u);
  EXPECT_EQ(whole, 1u);
}

// AVIs, MP4s and QuickTime movies decoded over time intervals side by side get the report
// their decode whole gets; a damaged one (decode errors), one whose header gives no length, one
// with too few keyframes to share out and AVIs with B-frames, whose packets the demuxer gives
// no times (an interval would decode the rest of the file), are decoded whole, with the same
// report.
TEST(FfprobeDecodeIntervals, IntervalsGiveTheWholeDecodesReport) {
  VL_REQUIRE_FFPROBE(ffprobe);
  VL_REQUIRE_RECORDINGS(dir, "make_decode_interval_samples.sh", "decode_intervals");
  DecodeCheckOptions ranged;
  ranged.min_segment_bytes = 20000;
  ranged.max_segments = 6;
  DecodeCheckOptions whole;
  whole.max_segments = 1;
  struct Case {
    const char* file;
    FileKind kind;
    bool from_intervals;
    bool clean = true;
  } cases[] = {
      {"mjpeg_pcm.avi", FileKind::Avi, true},            {"mpeg4_mp3.avi", FileKind::Avi, false},
      {"h264_ac3.avi", FileKind::Avi, false},             {"raw.avi", FileKind::Avi, true},
      {"h264_aac.mp4", FileKind::Mp4, true},             {"mpeg4_aac.mov", FileKind::Mov, true},
      {"mjpeg_zeros.avi", FileKind::Avi, false, false},  {"h264_flipped.mp4", FileKind::Mp4, false, false},
      {"no_length.avi", FileKind::Avi, false},           {"long_gop.mp4", FileKind::Mp4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = (*dir / c.file).string();
    size_t used = 0;
    ranged.ranges_used = &used;
    const auto in_intervals = decode_media_with_ffprobe(ffprobe, path, c.kind, CancelFlag(), ranged);
    const auto in_one = decode_media_with_ffprobe(ffprobe, path, c.kind, CancelFlag(), whole);
    ASSERT_TRUE(in_intervals && in_one);
    // Five intervals and the listing of the packets.
    EXPECT_EQ(used, c.from_intervals ? 5u : 1u);
    EXPECT_EQ(in_intervals->status, in_one->status);
    EXPECT_EQ(without_addresses(*in_intervals), without_addresses(*in_one));
    EXPECT_EQ(in_one->status == IntegrityStatus::Validated, c.clean);
    EXPECT_EQ(ffprobe_children(), 0u);
  }
  // Too small for two intervals: decoded whole.
  DecodeCheckOptions large = ranged;
  large.min_segment_bytes = 2 << 20;
  size_t used = 0;
  large.ranges_used = &used;
  ASSERT_TRUE(decode_media_with_ffprobe(ffprobe, (*dir / "mjpeg_pcm.avi").string(), FileKind::Avi, CancelFlag(), large));
  EXPECT_EQ(used, 1u);
}

// Headers and indexes that lie about their sizes (past the file's end, too short, 64-bit sizes)
// cost the plan of the intervals nothing but balance: the report is the whole decode's.
TEST(FfprobeDecodeIntervals, HeadersThatLieGiveTheWholeDecodesReport) {
  VL_REQUIRE_FFPROBE(ffprobe);
  VL_REQUIRE_RECORDINGS(dir, "make_decode_interval_samples.sh", "decode_intervals");
  TempDir t;
  const auto avi = file_bytes(*dir / "mjpeg_pcm.avi"), mp4 = file_bytes(*dir / "h264_aac.mp4");
  auto find = [](const std::vector<uint8_t>& b, const char* code) {
    return static_cast<size_t>(std::search(b.begin(), b.end(), code, code + 4) - b.begin());
  };
  auto put32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v, bool big) {
    for (unsigned k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (big ? 24 - 8 * k : 8 * k));
  };
  struct Case {
    const char* name;
    bool is_avi;
    std::function<void(std::vector<uint8_t>&)> lie;
  } cases[] = {
      {"an index past the end", true, [&](auto& b) { put32(b, find(b, "idx1") + 4, 0xFFFFFFF0u, false); }},
      {"a form past the end", true, [&](auto& b) { put32(b, 4, 0xFFFFFFF0u, false); }},
      {"a main header too short", true, [&](auto& b) { put32(b, 28, 8, false); }},
      {"a chunk past the end", true, [&](auto& b) { put32(b, 16, 0xFFFFFFF0u, false); }},
      {"a movie box past the end", false, [&](auto& b) { put32(b, find(b, "moov") - 4, 0xFFFFFFF0u, true); }},
      {"a movie box of 64-bit size past the end", false, [&](auto& b) { put32(b, find(b, "moov") - 4, 1, true); }},
      {"a movie header too short", false, [&](auto& b) { put32(b, find(b, "mvhd") - 4, 12, true); }},
      {"a sync table past its box", false, [&](auto& b) { put32(b, find(b, "stss") - 4, 10, true); }},
      {"a sync table counting too many", false, [&](auto& b) { put32(b, find(b, "stss") + 8, 0xFFFFFFFFu, true); }},
  };
  DecodeCheckOptions ranged;
  ranged.min_segment_bytes = 20000;
  ranged.max_segments = 6;
  DecodeCheckOptions whole;
  whole.max_segments = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = c.is_avi ? avi : mp4;
    c.lie(bytes);
    const auto path = t.root / (c.is_avi ? "lie.avi" : "lie.mp4");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    const FileKind kind = c.is_avi ? FileKind::Avi : FileKind::Mp4;
    const auto in_intervals = decode_media_with_ffprobe(ffprobe, path.string(), kind, CancelFlag(), ranged);
    const auto in_one = decode_media_with_ffprobe(ffprobe, path.string(), kind, CancelFlag(), whole);
    ASSERT_TRUE(in_intervals && in_one);
    EXPECT_EQ(in_intervals->status, in_one->status);
    EXPECT_EQ(without_addresses(*in_intervals), without_addresses(*in_one));
    EXPECT_EQ(ffprobe_children(), 0u);
  }
}

// The intervals' answer is taken only when their frames are exactly the packets the whole
// decode decodes, each once, and every run ended cleanly without a message; anything else has
// the file decoded whole. A stand-in ffprobe answers the listing of the packets, the first
// video interval, the other video intervals, the audio interval, and the whole decode (9 and
// 9 frames, so that its answer shows).
TEST(FfprobeDecodeIntervals, AnswerOnlyWhenTheFramesAreThePacketsTheWholeDecodeDecodes) {
  VL_REQUIRE_RECORDINGS(dir, "make_decode_interval_samples.sh", "decode_intervals");
  TempDir t;
  const std::string listing = "video,100,K_\nvideo,200,__\naudio,300,K_\naudio,400,K_\naudio,50,KD,\n";
  const std::string first = "video,100\n", others = "video,100\n", audio = "audio,300\naudio,400\n";
  struct Case {
    const char* name;
    std::string listing, first, others, audio;
    const char* others_err = "";
    int others_exit = 0;
    bool from_intervals = false;
    DecodedFrames frames = DecodedFrames::Keyframes;
  } cases[] = {
      {"frames of every keyframe and audio packet, a keyframe in two intervals", listing, first, others, audio, "", 0,
       true},
      {"frames of every packet, every frame decoded", listing, first, others + "video,200\n", audio, "", 0, true,
       DecodedFrames::Every},
      {"a packet that is not a keyframe not decoded, every frame decoded", listing, first, others, audio, "", 0, false,
       DecodedFrames::Every},
      {"an audio packet not decoded", listing, first, others, "audio,300\n"},
      {"a keyframe not decoded", listing, "", "", audio},
      {"a frame of a packet that is not a keyframe, keyframes decoded", listing, first, others + "video,200\n", audio},
      {"a frame of a packet not listed", listing, first, others, audio + "audio,500\n"},
      {"a frame of the discarded packet", listing, first, others, audio + "audio,50\n"},
      {"two frames of one packet in a run", listing, first + "video,100\n", others, audio},
      {"a packet with no position", listing + "audio,N/A,K_\n", first, others, audio},
      {"a message", listing, first, others, audio, "[h264 @ 0x55d0] error while decoding MB 3 2"},
      {"a run that fails", listing, first, others, audio, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fake = t.root / "ffprobe";
    {
      std::ofstream out(fake);
      out << "#!/bin/sh\ncase \"$*\" in\n"
          << "  *packet=codec_type*) printf '" << c.listing << "' ;;\n"
          << "  *'-select_streams v -read_intervals %'*) printf '" << c.first << "' ;;\n"
          << "  *'-select_streams v -read_intervals'*) printf '" << c.others << "'; printf '" << c.others_err
          << "' >&2; exit " << c.others_exit << " ;;\n"
          << "  *'-select_streams a -read_intervals'*) printf '" << c.audio << "' ;;\n"
          << "  *) echo video,9; echo audio,9 ;;\nesac\n";
    }
    fsys::permissions(fake, fsys::perms::owner_all);
    DecodeCheckOptions ranged;
    ranged.min_segment_bytes = 20000;
    ranged.max_segments = 4;
    ranged.frames = c.frames;
    size_t used = 0;
    ranged.ranges_used = &used;
    const auto r =
        decode_media_with_ffprobe(fake.string(), (*dir / "mjpeg_pcm.avi").string(), FileKind::Avi, CancelFlag(), ranged);
    ASSERT_TRUE(r);
    EXPECT_EQ(used, c.from_intervals ? 3u : 1u);
    const bool every = c.frames == DecodedFrames::Every;
    // Sound keyframes leave the frames between them unproven.
    EXPECT_EQ(r->status, every ? IntegrityStatus::Validated : IntegrityStatus::Unknown);
    const std::string video = c.from_intervals ? (every ? "video 2 frame(s)" : "video 1 keyframe(s)")
                                               : (every ? "video 9 frame(s)" : "video 9 keyframe(s)");
    EXPECT_EQ(r->issues, std::vector<std::string>{"media.frames_decoded:" + video +
                                                  (c.from_intervals ? ", audio 2 frame(s)" : ", audio 9 frame(s)")});
  }
}

// The keyframe times worked out from an MP4's or QuickTime movie's tables are those its demuxer
// gives (composition offsets of B-frames and the edit list that hides them applied), each within
// the margin, and the margin is less than half the time to the next keyframe. Without a video
// track, or with an edit played at another pace, there are none.
TEST(FfprobeDecodeIntervals, KeyframeTimesAreTheDemuxersOwn) {
  VL_REQUIRE_FFPROBE(ffprobe);
  VL_REQUIRE_RECORDINGS(dir, "make_decode_interval_samples.sh", "decode_intervals");
  for (const char* name : {"h264_aac.mp4", "mpeg4_aac.mov", "long_gop.mp4"}) {
    SCOPED_TRACE(name);
    const auto path = *dir / name;
    std::vector<double> expected;
    std::istringstream lines(test::command_output(*ffprobe + " -v error -select_streams v -show_entries packet=pts_time,flags -of csv=p=0 " +
                                                  test::shell_quoted(path.string())));
    for (std::string line; std::getline(lines, line);) {
      const auto comma = line.find(',');
      if (comma != std::string::npos && line.find('K', comma) != std::string::npos) {
        expected.push_back(std::stod(line.substr(0, comma)));
      }
    }
    std::sort(expected.begin(), expected.end());
    ASSERT_FALSE(expected.empty());
    const auto bytes = file_bytes(path);
    const auto times = mp4_keyframe_times(bytes, CancelFlag());
    ASSERT_TRUE(times);
    ASSERT_EQ(times->seconds.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) EXPECT_NEAR(times->seconds[k], expected[k], times->margin / 2) << k;
    EXPECT_GT(times->margin, 0);
    for (size_t k = 1; k < expected.size(); ++k) EXPECT_LT(2 * times->margin, expected[k] - expected[k - 1]);
  }
  auto bytes = file_bytes(*dir / "h264_aac.mp4");
  auto at = [&](const char* code) {
    return static_cast<size_t>(std::search(bytes.begin(), bytes.end(), code, code + 4) - bytes.begin());
  };
  const size_t elst = at("elst");
  ASSERT_LT(elst, bytes.size());
  // The one edit at twice the pace (its rate, 1.0 in 16.16 fixed point, becomes 2.0).
  auto faster = bytes;
  ASSERT_EQ(faster[elst + 21], 1);
  faster[elst + 21] = 2;
  EXPECT_FALSE(mp4_keyframe_times(faster, CancelFlag()));
  // The video track's handler (the first) made a text track's.
  auto no_video = bytes;
  const size_t handler = at("hdlr") + 12;
  ASSERT_TRUE(std::equal(bytes.begin() + static_cast<std::ptrdiff_t>(handler),
                         bytes.begin() + static_cast<std::ptrdiff_t>(handler) + 4, "vide"));
  std::copy_n("text", 4, no_video.begin() + static_cast<std::ptrdiff_t>(handler));
  EXPECT_FALSE(mp4_keyframe_times(no_video, CancelFlag()));
  EXPECT_FALSE(mp4_keyframe_times(file_bytes(*dir / "mjpeg_pcm.avi"), CancelFlag()));
}

// A decode that runs out of its time is incomplete and says how many frames it had decoded:
// the intervals' frames listed by then, each packet's once (the file is not decoded whole
// after them, which would take longer still), or the whole decode's listing so far.
TEST(FfprobeDecodeIntervals, OutOfTimeSaysHowFarTheDecodeCame) {
  VL_REQUIRE_RECORDINGS(dir, "make_decode_interval_samples.sh", "decode_intervals");
  TempDir t;
  const auto fake = t.root / "ffprobe";
  const auto whole = t.root / "whole";
  std::ofstream(fake) << "#!/bin/sh\ncase \"$*\" in\n"
                      << "  *packet=codec_type*) printf 'video,100,K_\\nvideo,200,__\\naudio,300,K_\\n' ;;\n"
                      << "  *packet=pts*) echo 0 ;;\n"
                      << "  *'-select_streams v'*) printf 'video,100\\nvideo,200\\n'; sleep 30 ;;\n"
                      << "  *'-select_streams a'*) printf 'audio,300\\n' ;;\n"
                      << "  *) touch '" << whole.string() << "'; printf 'video\\nvideo\\naudio\\n'; sleep 30 ;;\nesac\n";
  fsys::permissions(fake, fsys::perms::owner_all);
  DecodeCheckOptions options;
  options.min_segment_bytes = 20000;
  options.max_segments = 4;
  options.time_limit_seconds = 1;
  const std::string avi = (*dir / "mjpeg_pcm.avi").string();
  const auto r = decode_media_with_ffprobe(fake.string(), avi, FileKind::Avi, CancelFlag(), options);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, IntegrityStatus::Unknown);
  EXPECT_EQ(r->issues, (std::vector<std::string>{"media.decode_check_incomplete",
                                                 "media.frames_decoded:video 2 frame(s), audio 1 frame(s)"}));
  EXPECT_FALSE(fsys::exists(whole));
  options.max_segments = 1;
  const auto one = decode_media_with_ffprobe(fake.string(), avi, FileKind::Avi, CancelFlag(), options);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, IntegrityStatus::Unknown);
  EXPECT_EQ(one->issues, (std::vector<std::string>{"media.decode_check_incomplete",
                                                   "media.frames_decoded:video 2 frame(s), audio 1 frame(s)"}));
  EXPECT_EQ(ffprobe_children(), 0u);
}

// A decode cancelled while its intervals run ends them all, answers that it is incomplete and
// leaves no run behind.
TEST(FfprobeDecodeIntervals, ACancelEndsEveryRun) {
  VL_REQUIRE_RECORDINGS(dir, "make_decode_interval_samples.sh", "decode_intervals");
  TempDir t;
  const auto fake = t.root / "ffprobe";
  // The demuxer's times of the first packets come at once: the intervals are decoded.
  std::ofstream(fake) << "#!/bin/sh\ncase \"$*\" in *packet=pts*) echo 0 ;; *) sleep 60 ;; esac\n";
  fsys::permissions(fake, fsys::perms::owner_all);
  DecodeCheckOptions ranged;
  ranged.min_segment_bytes = 20000;
  ranged.max_segments = 4;
  const CancelFlag cancel;
  std::thread canceller([&] {
    // The three video intervals, the audio interval and the listing.
    EXPECT_TRUE(ffprobe_children_become(5));
    cancel.cancel();
  });
  const auto r = decode_media_with_ffprobe(fake.string(), (*dir / "mjpeg_pcm.avi").string(), FileKind::Avi, cancel, ranged);
  canceller.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, IntegrityStatus::Unknown);
  EXPECT_EQ(r->issues, std::vector<std::string>{"media.decode_check_incomplete"});
  EXPECT_EQ(ffprobe_children(), 0u);
}

TEST(FfprobeProbe, RealMediaGoodAndBroken) {
  auto ffprobe = locate_tool(ffprobe_tool_row());
  if (!ffprobe || !test::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  auto dir = vl::test::fixture_folder("make_adapter_media.sh", "adapters");
  if (!dir) GTEST_SKIP() << dir.error().message();
  auto good = probe_media_with_ffprobe(ffprobe, (*dir / "good.mp4").string(), FileKind::Mp4, CancelFlag());
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->status, IntegrityStatus::Validated);
  EXPECT_EQ(good->issues, std::vector<std::string>{"streams=2"});
  auto broken = probe_media_with_ffprobe(ffprobe, (*dir / "broken.mp4").string(), FileKind::Mp4, CancelFlag());
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ(broken->status, IntegrityStatus::Invalid);
  EXPECT_EQ(broken->issues, (std::vector<std::string>{"streams=0", "ffprobe_reported_errors"}));
  EXPECT_EQ(probe_media_with_ffprobe(ffprobe, (*dir / "good.mp4").string(), FileKind::Mid, CancelFlag()),
            std::nullopt);
  EXPECT_EQ(probe_media_with_ffprobe(std::nullopt, (*dir / "good.mp4").string(), FileKind::Mp4, CancelFlag()),
            std::nullopt);
}

TEST(FfprobeProbe, CancelGivesIncomplete) {
  TempDir t;
  auto fake = t.root / "ffprobe";
  std::ofstream(fake) << "#!/bin/sh\nsleep 600\n";
  fsys::permissions(fake, fsys::perms::owner_all);
  CancelFlag cancel;
  cancel.cancel();
  auto r = probe_media_with_ffprobe(fake.string(), "/tmp/x.mp4", FileKind::Mp4, cancel);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, IntegrityStatus::Unknown);
  EXPECT_EQ(r->issues, std::vector<std::string>{"ffprobe_incomplete"});
}

TEST(Winfr, DriveLetters) {
  struct Case {
    const char* path;
    std::optional<std::string> letter;
  } cases[] = {{"\\\\.\\c:", "C:"}, {"C:", "C:"}, {"c:\\", "C:"}, {"\\\\.\\\\\\.\\D:\\", "D:"},
               {"\\\\.\\PhysicalDrive0", std::nullopt}, {"D:\\image.dd", std::nullopt}, {"\\\\?\\C:", std::nullopt},
               {"/dev/sda1", std::nullopt}, {"1:", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(winfr_drive_letter(c.path), c.letter) << c.path;
  EXPECT_EQ(winfr_arguments("E:", "/out/winfr", ScanMode::MetadataFirst),
            (std::vector<std::string>{"E:", "/out/winfr", "/regular", "/a"}));
  EXPECT_EQ(winfr_arguments("E:", "/out/winfr", ScanMode::Recommended)[2], "/extensive");
}

TEST(Winfr, ImportsTheStagedTree) {
  TempDir t;
  const fsys::path out = t.root / "winfr";
  fsys::create_directories(out / "Recovery_1/Users/Ann/Pictures");
  std::ofstream(out / "Recovery_1/Users/Ann/Pictures/a.jpg") << "jpegdata";
  std::ofstream(out / "Recovery_1/Users/Ann/Pictures/c.png") << "png";
  std::ofstream(out / "b.txt") << "text";
  std::ofstream(out / "Recovery_1/RecoveryLog.txt") << "log";
  fsys::create_directories(t.root / "elsewhere");
  std::ofstream(t.root / "elsewhere/secret.jpg") << "x";
  fsys::create_directory_symlink(t.root / "elsewhere", out / "link");

  test::MemorySource source(std::vector<uint8_t>(16), 512, "vol");
  std::vector<RecoveryCandidate> got;
  WinfrEngine::import_staged_tree(out.string(), source, ScanOptions{}, [&](RecoveryCandidate c) { got.push_back(c); });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].candidate_id, "winfr:Recovery_1/Users/Ann/Pictures/a.jpg");
  EXPECT_EQ(got[0].original_path, "/Users/Ann/Pictures/a.jpg");
  EXPECT_EQ(got[0].original_name, "a.jpg");
  EXPECT_EQ(got[0].detected_type, FileKind::Jpeg);
  EXPECT_EQ(got[0].size_estimate, 8u);
  EXPECT_EQ(got[0].source_target_id, "vol");
  EXPECT_EQ(got[0].confidence_reasons, std::vector<std::string>{"winfr_extracted"});
  EXPECT_EQ(got[2].original_path, "/b.txt");

  ScanOptions jpegs;
  jpegs.file_kinds = {FileKind::Jpeg};
  EXPECT_EQ(WinfrEngine::import_staged_tree(out.string(), source, jpegs, [](RecoveryCandidate) {}), 1u);
}

TEST(Winfr, RunWithAFakeProgram) {
  TempDir t;
  auto fake = t.root / "winfr.exe";
  // Writes one recovered file below its output folder, then exits with code 2.
  std::ofstream(fake) << "#!/bin/sh\nmkdir -p \"$2/Recovery_1/docs\" && printf hi > \"$2/Recovery_1/docs/n.txt\"\n"
                         "echo \"$1 $3 $4\" > \"$2/../args\"\nexit 2\n";
  fsys::permissions(fake, fsys::perms::owner_all);
  WinfrEngine engine({fake.string()});
  test::MemorySource source(std::vector<uint8_t>(16));
  ScanOptions options;
  options.staging_dir = (t.root / "stage").string();
  options.source_os_path = "\\\\.\\e:";
  options.mode = ScanMode::MetadataFirst;
  EXPECT_TRUE(engine.probe(source, options, CancelFlag())->supported);
  NullProgressSink progress;
  std::vector<RecoveryCandidate> got;
  auto run = engine.run(source, options, progress, CancelFlag(), [&](RecoveryCandidate c) { got.push_back(c); });
  ASSERT_TRUE(run.has_value()) << run.error().message;
  EXPECT_EQ(run->warnings, std::vector<std::string>{"winfr_exit_code_2"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].original_path, "/docs/n.txt");
  std::string args;
  std::getline(std::ifstream(t.root / "stage/args"), args);
  EXPECT_EQ(args, "E: /regular /a");
  test::MemorySource empty({});
  engine::VectorWriter w;
  EXPECT_EQ(engine.recover(empty, got[0], w, CancelFlag())->bytes_written, 2u);

  options.source_os_path = "/dev/sdb";
  EXPECT_FALSE(engine.probe(source, options, CancelFlag())->supported);
  EXPECT_EQ(engine.run(source, options, progress, CancelFlag(), [](RecoveryCandidate) {}).error().message,
            "winfr needs a drive-letter volume");
}

TEST(EngineRegistryBuild, OrderAndMissingTools) {
  TempDir t;
  const char* keep = std::getenv("PATH");
  const std::string old_path = keep ? keep : "";
  ::setenv("PATH", t.root.string().c_str(), 1);
  for (auto v : {"VELLARN_PHOTOREC_PATH", "VELLARN_WINFR_PATH", "VELLARN_FFPROBE_PATH", "ProgramFiles",
                 "LOCALAPPDATA"}) {
    ::unsetenv(v);
  }
  auto empty = build_engine_registry();
  ASSERT_EQ(empty.native_engines.size(), 2u);
  EXPECT_EQ(empty.native_engines[0]->id(), "native.meta");
  EXPECT_EQ(empty.native_engines[1]->id(), "native.carve");
  ASSERT_EQ(empty.adapter_engines.size(), 2u);
  EXPECT_EQ(empty.adapter_engines[0]->id(), "adapter.photorec");
  EXPECT_EQ(empty.adapter_engines[1]->id(), "adapter.winfr");
  for (const auto& a : empty.adapter_engines) EXPECT_FALSE(a->describe().available);
  ASSERT_TRUE(empty.media_probe);
  EXPECT_EQ((*empty.media_probe)("/tmp/x.mp4", FileKind::Mp4, CancelFlag()), std::nullopt);

  // VELLARN_FFPROBE_PATH naming a file is the ffprobe used.
  auto fake = t.root / "probe-tool";
  std::ofstream(fake) << "#!/bin/sh\necho '{\"streams\":[{}],\"format\":{\"duration\":\"1\"}}'\n";
  fsys::permissions(fake, fsys::perms::owner_all);
  ::setenv("VELLARN_FFPROBE_PATH", fake.c_str(), 1);
  auto with_probe = build_engine_registry();
  auto r = (*with_probe.media_probe)("/tmp/x.mp4", FileKind::Mp4, CancelFlag());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, IntegrityStatus::Validated);
  ::unsetenv("VELLARN_FFPROBE_PATH");
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace vl
