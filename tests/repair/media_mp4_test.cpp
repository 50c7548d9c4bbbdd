// The ISO base media reader and the MP4/MOV repair engine on ffmpeg-made recordings, damaged
// the way cameras and phones leave them; ffprobe and ffmpeg judge the outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "domain/bytes.h"
#include "entry_support.h"
#include "formats/media/mp4_box.h"
#include "repair/entry.h"
#include "repair/media/mp4_repair.h"
#include "repair/media/mp4_writer.h"
#include "repair/media_support.h"
#include "repair/verdict.h"
#include "support/report_codes.h"

namespace vl::repair {

using formats::Bytes;
using formats::as_text;
using formats::find_bytes;
using formats::kMaxRepairInputBytes;
using formats::kMaxStreamedMediaBytes;
using formats::media::Buffer;
using formats::media::EditEntry;
using formats::media::put_be32;
using formats::media::put_be64;
using formats::media::put_text;

namespace {

using media::Mp4RepairEngine;
using test::ByteVec;
namespace fs = test::fs;

using ::vl::test::codes;

size_t find(const ByteVec& b, const char* text, size_t from = 0) {
  const auto at = find_bytes(b, text, from);
  EXPECT_TRUE(at.has_value()) << text;
  return at.value_or(4) - 4;  // the box start
}

ByteVec cut(const ByteVec& b, size_t length) { return ByteVec(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(length)); }

// The backward search for a movie box: the last real one inside [from, to), past decoys
// (the word alone, 'm' bytes, a box cut by `to`), down to the lowest place one can start.
TEST(MediaMp4, MovieBoxFoundSearchingBackwards) {
  auto box = [](std::string_view type, const ByteVec& payload) {
    const auto n = static_cast<uint32_t>(8 + payload.size());
    ByteVec b = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                 static_cast<uint8_t>(n)};
    for (char c : type) b.push_back(static_cast<uint8_t>(c));
    for (uint8_t v : payload) b.push_back(v);
    return b;
  };
  ByteVec moov_payload = box("mvhd", ByteVec(100, 0));
  const ByteVec trak = box("trak", {});
  moov_payload.insert(moov_payload.end(), trak.begin(), trak.end());
  const ByteVec moov = box("moov", moov_payload);
  ByteVec file = moov;  // at 0
  const ByteVec filler(5000, 'm');
  file.insert(file.end(), filler.begin(), filler.end());
  const uint64_t second = file.size();
  file.insert(file.end(), moov.begin(), moov.end());
  const char decoy[] = "xxxxmoovmmmm";
  file.insert(file.end(), decoy, decoy + 12);
  struct Case {
    uint64_t from, to;
    std::optional<uint64_t> found;
  };
  const Case cases[] = {
      {0, file.size(), second},
      {0, second + moov.size(), second},
      {0, second + moov.size() - 1, 0},
      {1, second + moov.size() - 1, std::nullopt},
      {0, moov.size(), 0},
      {second + 1, file.size(), std::nullopt},
      {0, 7, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formats::media::find_moov_backwards(file, c.from, c.to), c.found) << c.from << ".." << c.to;
  }
}

// The search looks at many positions at once: over noise with movie boxes and decoys (the
// word alone, its first and last letters with others between, a word cut by the range's end)
// placed about the edges of its blocks, it finds what a search one position at a time finds.
TEST(MediaMp4, MovieBoxSearchMatchesAPositionByPositionSearch) {
  ByteVec moov = {0, 0, 0, 124, 'm', 'o', 'o', 'v', 0, 0, 0, 108, 'm', 'v', 'h', 'd'};
  moov.resize(8 + 108, 0);
  const ByteVec trak = {0, 0, 0, 8, 't', 'r', 'a', 'k'};
  moov.insert(moov.end(), trak.begin(), trak.end());
  uint32_t seed = 7;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 40; ++round) {
    ByteVec file(3000 + next() % 3000);
    for (auto& b : file) b = static_cast<uint8_t>(next() >> 16);
    for (int i = 0; i < 12; ++i) {
      const size_t at = next() % (file.size() - moov.size());
      switch (next() % 4) {
        case 0: std::copy(moov.begin(), moov.end(), file.begin() + static_cast<std::ptrdiff_t>(at)); break;
        case 1: std::memcpy(file.data() + at, "moov", 4); break;
        case 2: std::memcpy(file.data() + at, "mxov", 4); break;
        default: std::memcpy(file.data() + at, "moxv", 4); break;
      }
    }
    const uint64_t n = file.size();
    for (uint64_t to : {n, n - 1, n - 2, n - 3, n - 33, n / 2 + 31, n / 2 + 32}) {
      for (uint64_t from : {uint64_t{0}, uint64_t{8}, n / 3, n / 2 - 40}) {
        std::optional<uint64_t> expected;
        size_t seen = 0;
        for (uint64_t q = to - 4; q + 1 > std::max<uint64_t>(4, from + 4) && seen < formats::media::kMaxMoovCandidates;
             --q) {
          if (std::memcmp(file.data() + q, "moov", 4) != 0) continue;
          ++seen;
          const uint64_t start = q - 4;
          const uint64_t size = (uint64_t{file[start]} << 24) | (uint64_t{file[start + 1]} << 16) |
                                (uint64_t{file[start + 2]} << 8) | file[start + 3];
          if (size >= 8 && size != 1 && start + size <= to &&
              formats::media::looks_like_moov(file, start, start + size)) {
            expected = start;
            break;
          }
        }
        EXPECT_EQ(formats::media::find_moov_backwards(file, from, to), expected) << round << ": " << from << ".." << to;
      }
    }
  }
}

// A media data box that runs to the end of the file is searched backwards by the walk; the
// whole-file search that follows goes on below it and counts the candidates already examined.
TEST(MediaMp4, WholeFileSearchGoesOnBelowTheMediaDataSearch) {
  auto box = [](std::string_view type, const ByteVec& payload, uint32_t size = 0) {
    const uint32_t n = size ? size : static_cast<uint32_t>(8 + payload.size());
    ByteVec b = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                 static_cast<uint8_t>(n)};
    for (char c : type) b.push_back(static_cast<uint8_t>(c));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  };
  ByteVec moov_payload = box("mvhd", ByteVec(100, 0));
  const ByteVec trak = box("trak", {});
  moov_payload.insert(moov_payload.end(), trak.begin(), trak.end());
  const ByteVec moov = box("moov", moov_payload);
  const ByteVec ftyp = box("ftyp", {'i', 's', 'o', 'm', 0, 0, 0, 1});
  const char decoy[] = "xxxxmoov";
  for (const auto& [decoys, found] : {std::pair{0, true}, {63, true}, {64, false}}) {
    // A movie box hidden in a free box before the media data, whose payload holds decoys.
    ByteVec file = ftyp;
    const uint64_t hidden = file.size() + 8;
    const ByteVec free = box("free", moov);
    file.insert(file.end(), free.begin(), free.end());
    ByteVec payload(300, 'm');
    for (int i = 0; i < decoys; ++i) payload.insert(payload.end(), decoy, decoy + 8);
    const ByteVec mdat = box("mdat", payload, 0);
    file.insert(file.end(), mdat.begin(), mdat.end());
    ASSERT_EQ(formats::media::find_moov_backwards(file, 8, file.size()),
              found ? std::optional<uint64_t>(hidden) : std::nullopt);
    auto layout = formats::media::build_mp4_layout(file, {});
    ASSERT_TRUE(layout.has_value());
    const bool has_moov =
        std::any_of(layout->boxes.begin(), layout->boxes.end(), [&](const formats::media::TopLevelBox& b) {
          return b.fourcc == formats::media::fourcc("moov") && b.start == hidden;
        });
    EXPECT_EQ(has_moov, found) << decoys << " decoys";
  }
}

TEST(MediaMp4, HealthyRecordingsNeedNoChanges) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  const Mp4RepairEngine engine;
  for (const char* name : {"h264_aac_front.mp4", "h264_aac.mp4", "h265_aac.mp4", "h264_pcm.mov", "h265_pcm.mov",
                           "fragmented.mp4"}) {
    SCOPED_TRACE(name);
    const ByteVec mp4 = test::read_file(dir / name);
    auto report = engine.inspect(mp4, {});
    ASSERT_TRUE(report);
    for (const auto& issue : report->issues) EXPECT_EQ(issue.code, "mp4.fragmented");
    EXPECT_FALSE(report->repairable);
    EXPECT_EQ(report->detected_type, std::string_view(name).ends_with(".mov") ? FileKind::Mov : FileKind::Mp4);
    auto out = engine.repair(mp4, {});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->actions, std::vector<std::string>{"no_changes_needed"});
    EXPECT_EQ(out->data, mp4);
  }
}

// A recording is Validated, and its copy Recovered, only once every frame of it decodes: a
// decode of keyframes only, one that ran out of its time, or none at all (no decoder) leaves a
// sound recording unproven, and its details say how far the check went.
TEST(MediaMp4, ARecordingIsProvenOnlyByADecodeOfEveryFrame) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  test::ScratchDir scratch;
  using S = IntegrityStatus;
  using O = RecoveryOutcome;
  struct Case {
    const char* name;
    std::optional<ValidationReport> decoded;
    S status;
    O outcome;
    std::string detail;
  };
  const std::string every = "media.frames_decoded:video 100 frame(s), audio 150 frame(s)";
  const std::string keys = "media.frames_decoded:video 4 keyframe(s), audio 150 frame(s)";
  const Case cases[] = {
      {"every frame", ValidationReport{"ffmpeg-decode", {every}, S::Validated}, S::Validated, O::Recovered, every},
      {"keyframes only", ValidationReport{"ffmpeg-decode", {keys}, S::Unknown}, S::Unknown, O::ExtractedUnverified,
       keys},
      {"out of time", ValidationReport{"ffmpeg-decode", {"media.decode_check_incomplete", every}, S::Unknown},
       S::Unknown, O::ExtractedUnverified, "media.decode_check_incomplete"},
      {"no decoder", std::nullopt, S::Unknown, O::ExtractedUnverified, "structure_only"},
      // Damage inside the frames, which the boxes and tables do not show: the copy is the
      // input as it was, and neither is called sound.
      {"frames damaged",
       ValidationReport{"ffmpeg-decode", {every, "media.decode_errors:3: [h264] gray chroma"}, S::PartiallyValid},
       S::PartiallyValid, O::PartiallyRecovered, "media.decode_errors:3: [h264] gray chroma"},
  };
  for (const char* name : {"h264_aac.mp4", "h264_pcm.mov"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + ", " + c.name);
      RepairServices services = default_repair_services();
      services.media_decode = [&](const std::string&, FileKind, const CancelFlag&) { return c.decoded; };
      services.prepare_media_decode = nullptr;
      const auto inspected = inspect_file_core((dir / name).string(), CancelFlag(), services);
      ASSERT_TRUE(inspected) << inspected.error().message;
      EXPECT_EQ(inspected->status, c.status);
      EXPECT_TRUE(std::any_of(inspected->issues.begin(), inspected->issues.end(),
                              [&](const InspectIssue& i) { return i.code == c.detail; }));
      const fs::path out = scratch / (std::string(name) + c.name);
      fs::create_directories(out);
      const auto repaired = repair_file_core((dir / name).string(), out.string(), test::repair_call(), services);
      ASSERT_TRUE(repaired) << repaired.error().message;
      EXPECT_EQ(repaired->outcome, c.outcome) << ::testing::PrintToString(repaired->after.issues);
      EXPECT_EQ(repaired->after.status, c.status);
      // The repair changed nothing: the input is what the check of its copy found.
      EXPECT_EQ(repaired->actions, std::vector<std::string>{"no_changes_needed"});
      EXPECT_EQ(repaired->before, c.status);
      EXPECT_NE(std::find(repaired->after.issues.begin(), repaired->after.issues.end(), c.detail),
                repaired->after.issues.end())
          << ::testing::PrintToString(repaired->after.issues);
    }
  }
}

// The camera lost power while writing: the movie box is at the front, the media data is cut.
TEST(MediaMp4, CutRecordingKeepsTheSamplesInsideTheFile) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  test::ScratchDir scratch;
  const ByteVec whole = test::read_file(dir / "h264_aac_front.mp4");
  const ByteVec damaged = cut(whole, whole.size() * 6 / 10);
  const Mp4RepairEngine engine;
  auto report = engine.inspect(damaged, {});
  ASSERT_TRUE(report);
  EXPECT_EQ(codes(*report), (std::vector<std::string>{"mp4.mdat_size_wrong", "mp4.truncated"}));
  EXPECT_TRUE(report->repairable);
  auto out = engine.repair(damaged, {});
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_EQ(out->actions.size(), 4u);
  EXPECT_EQ(out->actions[0].rfind("mp4.samples_beyond_eof_dropped:", 0), 0u);
  EXPECT_EQ(out->actions[1].rfind("mp4.cut_to_common_time:", 0), 0u);
  EXPECT_EQ(out->actions[2], "mp4.mdat_size_fixed");
  EXPECT_EQ(out->actions[3].rfind("mp4.playable_duration:", 0), 0u);
  const fs::path file = scratch / "cut.mp4";
  test::write_file(file, out->data);
  EXPECT_TRUE(test::decodes_cleanly(file));
  const long frames = test::probe_frames(file, "v");
  EXPECT_GT(frames, 20);
  EXPECT_LT(frames, 50);
  const double seconds = std::stod(out->actions[3].substr(std::strlen("mp4.playable_duration:")));
  EXPECT_NEAR(test::probe_duration(file), seconds, 0.1);
  auto again = engine.inspect(out->data, {});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->issues.empty()) << again->summary;
}

TEST(MediaMp4, GarbageBeforeTheMovieBoxIsDroppedAndTheMovieMovedToTheFront) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  test::ScratchDir scratch;
  for (const char* name : {"h264_aac.mp4", "h265_pcm.mov"}) {
    SCOPED_TRACE(name);
    ByteVec mp4 = test::read_file(dir / name);
    const size_t moov = find(mp4, "moov", find(mp4, "mdat") + 8);
    mp4.insert(mp4.begin() + static_cast<std::ptrdiff_t>(moov), 12, 0);
    const Mp4RepairEngine engine;
    auto report = engine.inspect(mp4, {});
    ASSERT_TRUE(report);
    EXPECT_EQ(codes(*report), std::vector<std::string>{"mp4.garbage_between_boxes"});
    EXPECT_EQ(report->issues[0].offset, moov);
    auto out = engine.repair(mp4, {});
    ASSERT_TRUE(out);
    ASSERT_EQ(out->actions.size(), 3u);
    EXPECT_EQ(out->actions[0], "mp4.garbage_removed:12");
    EXPECT_EQ(out->actions[1], "mp4.moov_moved_to_front");
    EXPECT_EQ(out->actions[2].rfind("mp4.playable_duration:2.0", 0), 0u) << out->actions[2];
    EXPECT_EQ(as_text(Bytes(out->data).subspan(find(out->data, "moov") + 4, 4)), "moov");
    EXPECT_LT(find(out->data, "moov"), find(out->data, "mdat"));
    const fs::path file = scratch / name;
    test::write_file(file, out->data);
    EXPECT_TRUE(test::decodes_cleanly(file));
    EXPECT_EQ(test::probe_frames(file, "v"), test::probe_frames(dir / name, "v"));
    EXPECT_EQ(test::probe_frames(file, "a"), test::probe_frames(dir / name, "a"));
  }
}

// Per packet "size, md5" of one stream as ffmpeg copies it, counted.
std::map<std::string, int> packet_digests(const fs::path& file, const char* stream) {
  const std::string out = test::command_output("ffmpeg -v error -i " + test::quoted(file) + " -map 0:" + stream +
                                               " -c copy -f framemd5 -");
  std::map<std::string, int> digests;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string f; std::getline(parts, f, ',');) fields.push_back(f);
    if (fields.size() >= 6) ++digests[fields[4] + "," + fields[5]];
  }
  return digests;
}

int shared_packets(const std::map<std::string, int>& a, const std::map<std::string, int>& b) {
  int n = 0;
  for (const auto& [digest, count] : a) {
    if (const auto it = b.find(digest); it != b.end()) n += std::min(count, it->second);
  }
  return n;
}

// Bytes inserted into the media data push the samples after them out of place while the box's
// size stays: they are cut out where they went in, not at the end of the media (which lost the
// samples' last bytes and left every later sample shifted), and the sample they fell into is
// named as a loss.
TEST(MediaMp4, InsertedBytesAreRemovedWhereTheyAre) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  test::ScratchDir scratch;
  for (const char* name : {"h264_aac.mp4", "h264_aac_front.mp4", "h265_aac_hvc1.mov"}) {
    for (const size_t percent : {30u, 70u}) {
      SCOPED_TRACE(fmt::format("{} {}%", name, percent));
      const ByteVec whole = test::read_file(dir / name);
      ByteVec damaged = whole;
      ByteVec noise(512);
      uint32_t x = 2463534242u + static_cast<uint32_t>(percent);
      for (auto& b : noise) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = static_cast<uint8_t>(x);
      }
      const auto at = static_cast<std::ptrdiff_t>(whole.size() * percent / 100);
      damaged.insert(damaged.begin() + at, noise.begin(), noise.end());
      auto out = Mp4RepairEngine().repair(damaged, {});
      ASSERT_TRUE(out) << out.error().message;
      std::string listed;
      for (const auto& a : out->actions) listed += a + " | ";
      const auto& actions = out->actions;
      EXPECT_NE(std::find(actions.begin(), actions.end(), "mp4.garbage_removed:512"), actions.end()) << listed;
      EXPECT_EQ(listed.find("trailing_garbage_removed"), std::string::npos) << listed;
      EXPECT_NE(listed.find("mp4.samples_damaged_at_inserted_bytes:"), std::string::npos) << listed;
      EXPECT_FALSE(content_losses(out->actions).empty());
      const fs::path file = scratch / fmt::format("{}_{}", percent, name);
      test::write_file(file, out->data);
      // Every packet but the one the bytes fell into is the original's.
      for (const char* stream : {"v", "a"}) {
        SCOPED_TRACE(stream);
        const auto want = packet_digests(dir / name, stream);
        int total = 0;
        for (const auto& [digest, count] : want) total += count;
        EXPECT_GE(shared_packets(want, packet_digests(file, stream)), total - 1);
      }
    }
  }
}

TEST(MediaMp4, MissingMovieBoxPointsToTheReferenceRebuild) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  const ByteVec mp4 = test::read_file(dir / "h264_aac.mp4");
  const ByteVec damaged = cut(mp4, find(mp4, "moov", find(mp4, "mdat") + 8));
  const Mp4RepairEngine engine;
  auto report = engine.inspect(damaged, {});
  ASSERT_TRUE(report);
  EXPECT_EQ(codes(*report), (std::vector<std::string>{"mp4.moov_missing", "mp4.reference_repair_possible"}));
  EXPECT_EQ(report->issues[0].severity, IssueSeverity::Critical);
  EXPECT_FALSE(report->repairable);
  auto out = engine.repair(damaged, {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ErrorKind::NotSupported);
  EXPECT_EQ(out.error().message,
            "mp4.moov_missing: the movie header is gone; rebuild it with a reference video from the same device");
}

TEST(MediaMp4, FragmentedRecordings) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  test::ScratchDir scratch;
  const ByteVec mp4 = test::read_file(dir / "fragmented.mp4");
  const size_t second_moof = find(mp4, "moof", find(mp4, "moof") + 8);
  const ByteVec damaged = cut(mp4, second_moof + 2000);
  const Mp4RepairEngine engine;
  auto out = engine.repair(damaged, {});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->actions, std::vector<std::string>{fmt::format("mp4.cut_incomplete_fragment_tail:{}", 2000)});
  EXPECT_EQ(out->data.size(), second_moof);
  const fs::path file = scratch / "fragment.mp4";
  test::write_file(file, out->data);
  EXPECT_TRUE(test::decodes_cleanly(file));
  EXPECT_GT(test::probe_frames(file, "v"), 10);

  ByteVec garbage = mp4;
  garbage.insert(garbage.begin() + static_cast<std::ptrdiff_t>(second_moof), 9, 0);
  auto refused = engine.repair(garbage, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::NotSupported);
  EXPECT_EQ(refused.error().message,
            "mp4.fragmented_layout_not_rebuilt: damage inside a fragmented MP4 is not repaired");
}

TEST(MediaMp4, DamagedQuickTimeFileTypeIsRebuilt) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  test::ScratchDir scratch;
  ByteVec mov = test::read_file(dir / "h264_pcm.mov");
  std::memset(mov.data(), 0xEE, 8);
  const Mp4RepairEngine engine;
  auto report = engine.inspect(mov, {});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->detected_type, FileKind::Mov);
  EXPECT_EQ(codes(*report).front(), "mp4.ftyp_missing");
  auto out = engine.repair(mov, {});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->actions.front(), "mp4.ftyp_rebuilt");
  const ByteVec qt = media::build_ftyp_box(true);
  EXPECT_EQ(cut(out->data, qt.size()), qt);
  const fs::path file = scratch / "fixed.mov";
  test::write_file(file, out->data);
  EXPECT_TRUE(test::decodes_cleanly(file));
  EXPECT_EQ(test::probe_frames(file, "v"), 50);
}

// Sample tables whose counts disagree, and a chunk offset table pointing into the movie box.
TEST(MediaMp4, MovieParserReconcilesTables) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  ByteVec mp4 = test::read_file(dir / "h264_aac_front.mp4");
  // The video stts counts 10 samples more than the sizes and chunks hold: the count the three
  // tables agree on is kept.
  const size_t stts = find(mp4, "stts") + 8;
  const uint32_t count = vl::be32(mp4.data() + stts + 8);
  mp4[stts + 11] = static_cast<uint8_t>(mp4[stts + 11] + 10);
  auto parse = formats::media::analyze_mp4_tracks(mp4, {});
  ASSERT_TRUE(parse);
  ASSERT_TRUE(parse->moov);
  const auto& video = parse->moov->tracks.front();
  ASSERT_FALSE(video.notes.empty());
  EXPECT_EQ(video.notes.back(), fmt::format("counts_differ:stsz={0},chunks={0},stts={1}", count, count + 10));
  EXPECT_EQ(video.tables.sample_count, count);
  auto out = Mp4RepairEngine().repair(mp4, {});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->actions.front(), fmt::format("mp4.sample_table_fixed:{}", video.track_id));
}

// A recording with its movie box at the end, the last few hundred bytes cut: the cut takes the
// end of the sound track's chunk offsets, so the tables hold only the first part of the sound.
// The copy keeps the whole picture and that part of the sound, and says the sound was cut
// short: it is a partial recovery, not a whole one.
TEST(MediaMp4, SoundTrackCutShortWithItsTablesIsReportedAsLost) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  test::ScratchDir scratch;
  struct Case {
    const char* name;
    size_t cut_bytes;
  };
  for (const Case c : {Case{"h264_aac.mp4", 300}, Case{"h264_pcm.mov", 200}}) {
    SCOPED_TRACE(c.name);
    const ByteVec whole = test::read_file(dir / c.name);
    ASSERT_GT(whole.size(), c.cut_bytes);
    ASSERT_GT(find(whole, "moov"), find(whole, "mdat"));
    const ByteVec damaged = cut(whole, whole.size() - c.cut_bytes);
    auto parse = formats::media::analyze_mp4_tracks(damaged, {});
    ASSERT_TRUE(parse);
    ASSERT_TRUE(parse->moov);
    ASSERT_EQ(parse->moov->tracks.size(), 2u);
    const auto& sound = parse->moov->tracks[1];
    ASSERT_EQ(as_text(Bytes(sound.handler)), "soun");
    ASSERT_FALSE(sound.notes.empty());
    EXPECT_EQ(sound.notes.front(), "chunk_offsets_truncated");
    ASSERT_GT(sound.tables.sample_count, 0u);
    ASSERT_LT(sound.tables.sample_count * 2, sound.listed_samples);

    auto out = Mp4RepairEngine().repair(damaged, {});
    ASSERT_TRUE(out) << out.error().message;
    const std::string prefix = fmt::format("mp4.track_shortened:{} (soun, {}/{} samples, ", sound.track_id,
                                           sound.tables.sample_count, sound.listed_samples);
    const auto shortened = std::find_if(out->actions.begin(), out->actions.end(),
                                        [&](const std::string& a) { return a.starts_with(prefix); });
    ASSERT_NE(shortened, out->actions.end()) << ::testing::PrintToString(out->actions);
    const double kept_seconds = std::stod(shortened->substr(prefix.size()));
    // The picture is not cut to the sound's length: the playable length stays the longest track's.
    EXPECT_EQ(out->actions.back(), "mp4.playable_duration:2.00");

    const fs::path input = scratch / c.name;
    test::write_file(input, damaged);
    const fs::path folder = scratch / (std::string(c.name) + ".out");
    fs::create_directories(folder);
    const auto repaired = repair_file_core(input.string(), folder.string(), test::repair_call());
    ASSERT_TRUE(repaired) << repaired.error().message;
    EXPECT_EQ(repaired->outcome, RecoveryOutcome::PartiallyRecovered) << ::testing::PrintToString(repaired->after.issues);
    EXPECT_EQ(repaired->after.status, IntegrityStatus::PartiallyValid);
    EXPECT_NE(std::find(repaired->after.issues.begin(), repaired->after.issues.end(), "content_loss:" + *shortened),
              repaired->after.issues.end())
        << ::testing::PrintToString(repaired->after.issues);
    ASSERT_TRUE(repaired->output_path);
    const fs::path copy = *repaired->output_path;
    EXPECT_TRUE(test::decodes_cleanly(copy));
    EXPECT_EQ(test::probe_frames(copy, "v"), test::probe_frames(dir / c.name, "v"));
    EXPECT_NEAR(std::stod(test::probe_field(copy, "a", "duration")), kept_seconds, 0.05);
    EXPECT_LT(kept_seconds, 1.0);
  }
}

// Counts read from the file never size an allocation or a read beyond the box that holds them.
TEST(MediaMp4, HostileTableCountsAreBounded) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  ByteVec mp4 = test::read_file(dir / "h264_aac_front.mp4");
  for (const char* table : {"stsz", "stco", "stsc", "stts"}) {
    const size_t box = find(mp4, table) + 8;
    const size_t count_at = box + (std::string_view(table) == "stsz" ? 8 : 4);
    for (size_t i = 0; i < 4; ++i) mp4[count_at + i] = 0xFF;
  }
  auto parse = formats::media::analyze_mp4_tracks(mp4, {});
  ASSERT_TRUE(parse);
  ASSERT_TRUE(parse->moov);
  const auto& video = parse->moov->tracks.front();
  EXPECT_LE(video.tables.sample_count, 50u);
  EXPECT_NE(std::find(video.notes.begin(), video.notes.end(), "stsz_truncated"), video.notes.end());
  auto out = Mp4RepairEngine().repair(mp4, {});
  ASSERT_TRUE(out) << out.error().message;
}

TEST(MediaMp4, WriterEdgeCases) {
  using namespace media;
  EXPECT_EQ(shift_chunk_offset(OffsetShift{1000, 500}, 400), 1000u);
  EXPECT_EQ(shift_chunk_offset(OffsetShift{1000, 500}, 700), 1200u);
  Buffer edts;
  write_edts_box(edts, {EditEntry{1000, -1, 0x00010000}, EditEntry{2000, 0, 0x00010000}});
  ASSERT_EQ(edts.size(), 8u + 16u + 24u);
  EXPECT_EQ(edts[16], 0);  // version 0
  EXPECT_EQ(vl::be32(edts.data() + 28), 0xFFFFFFFFu);
  const ByteVec iso = build_ftyp_box(false);
  EXPECT_EQ(iso.size(), 32u);
  EXPECT_EQ(as_text(Bytes(iso).subspan(8, 4)), "isom");
  // A media span gets the 8-byte header below 0xFFFFFFF0 bytes.
  const ByteVec media_bytes(10, 7);
  const Buffer file = write_mp4_file({}, false, media_bytes, 0, [](const OffsetShift& s, bool) {
    Buffer moov;
    moov.reserve(16);
    put_be32(moov, 16);
    put_text(moov, "moov");
    put_be64(moov, s.new_payload_start);
    return moov;
  });
  EXPECT_EQ(vl::be32(file.data()), 18u);
  EXPECT_EQ(vl::be64(file.data() + 18 + 8), 8u);
}

// A recording larger than what is held whole: the movie box at the front, the media data
// box declared far longer than the file, the file cut inside it (a sparse file, so nothing of
// its length is written). The repair reads it through a mapping and writes its copy from the
// input's ranges; a file of another kind that large, or a recording over the streamed limit,
// is refused before any reading.
TEST(MediaMp4, RecordingsLargerThanTheWholeFileLimitAreRepairedInPieces) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  test::ScratchDir scratch;
  ByteVec mp4 = test::read_file(dir / "h264_aac_front.mp4");
  size_t mdat = 0;
  for (size_t at = 0; at + 8 <= mp4.size(); at += be32(mp4.data() + at)) {
    if (std::memcmp(mp4.data() + at + 4, "mdat", 4) == 0) {
      mdat = at;
      break;
    }
    ASSERT_GE(be32(mp4.data() + at), 8u);
  }
  ASSERT_GT(mdat, 0u);
  const uint32_t declared = be32(mp4.data() + mdat) + (uint32_t{1} << 30);
  for (size_t i = 0; i < 4; ++i) mp4[mdat + i] = static_cast<uint8_t>(declared >> (24 - 8 * i));
  const fs::path big = scratch / "big.mp4";
  test::write_file(big, mp4);
  fs::resize_file(big, kMaxRepairInputBytes + (uint64_t{8} << 20));

  const auto inspected = inspect_file_core(big.string(), CancelFlag());
  ASSERT_TRUE(inspected) << inspected.error().message;
  EXPECT_TRUE(inspected->repairable);
  const fs::path out = scratch / "out";
  fs::create_directories(out);
  const auto repaired = repair_file_core(big.string(), out.string(), test::repair_call());
  ASSERT_TRUE(repaired) << repaired.error().message;
  EXPECT_NE(std::find(repaired->actions.begin(), repaired->actions.end(), "mp4.mdat_size_fixed"), repaired->actions.end());
  ASSERT_TRUE(repaired->output_path);
  EXPECT_LT(repaired->output_size, mp4.size());
  EXPECT_TRUE(test::decodes_cleanly(*repaired->output_path));
  EXPECT_EQ(repaired->outcome, RecoveryOutcome::Recovered) << ::testing::PrintToString(repaired->after.issues);

  const fs::path other = scratch / "big.bin";
  test::write_file(other, ByteVec(64, 'x'));
  fs::resize_file(other, kMaxRepairInputBytes + 1);
  for (const auto& r : {repair_file_core(other.string(), out.string(), test::repair_call()).error(),
                        inspect_file_core(other.string(), CancelFlag()).error()})
    EXPECT_EQ(r, DomainError(ErrorKind::LimitExceeded, "file larger than 536870912 bytes"));
  fs::resize_file(big, kMaxStreamedMediaBytes + 1);
  const auto refused = repair_file_core(big.string(), out.string(), test::repair_call());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), DomainError(ErrorKind::LimitExceeded, "file larger than 68719476736 bytes"));
}

}  // namespace
}  // namespace vl::repair
