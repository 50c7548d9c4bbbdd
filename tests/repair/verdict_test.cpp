// Verdicts from content: a damaged file whose damage lies inside its data (not in its
// structure) is never called Recovered or Validated, and the report names what was lost. The
// files are made by ImageMagick, qpdf, ffmpeg and zip and damaged by a script.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "entry_support.h"
#include "formats/validate.h"
#include "repair/entry.h"
#include "repair/repair_support.h"
#include "repair/verdict.h"

namespace vl::repair {

using formats::validate_structure;

namespace {

using test::fs::path;

::vl::test::ToolResult<path> verdict_samples() {
  return ::vl::test::fixture_folder("make_damaged_verdict_samples.sh", "verdicts");
}

struct DamagedCase {
  const char* file;
  // Any of these issue prefixes names the loss.
  std::vector<std::string> loss;
  // Whether the structure check alone sees it (else only a decode of every frame does).
  bool structure_sees = true;
};

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + " | ";
  return s;
}

bool names_loss(const std::vector<std::string>& issues, const std::vector<std::string>& loss) {
  return std::any_of(issues.begin(), issues.end(), [&](const std::string& issue) {
    return std::any_of(loss.begin(), loss.end(), [&](const std::string& l) { return issue.starts_with(l); });
  });
}

TEST(ContentVerdicts, DamageInsideTheContentIsNeverRecovered) {
  const auto dir = verdict_samples();
  ASSERT_TRUE(dir) << "the fixtures need ImageMagick, qpdf, ffmpeg and zip (scripts/packages.txt)";
  const std::vector<DamagedCase> cases = {
      {"zeroed_tail.jpg",
       {"jpeg.rows_intact:", "jpeg.decoder_warnings:", "jpeg.decode_error_after_sos:", "content_loss:jpeg.scan_rebuilt:",
        "content_loss:jpeg.grey_fill:"}},
      {"cut.png", {"content_loss:png.partial_rows_recovered:"}},
      // A content stream that does not decode is kept only as far as it does.
      {"bad_content.pdf", {"pdf.streams_undecodable:", "pdf.pages_content_broken:", "content_loss:pdf.stream_partially_decoded:"}},
      {"zeroed_samples.mp4", {"mp4.samples_damaged:", "media.decode_errors:"}},
      {"garbage_samples_mpeg4.mp4", {"mp4.video_samples_bad_bitstream:", "media.decode_errors:"}},
      {"flipped.avi", {"avi.video_frames_damaged:", "media.decode_errors:"}},
      {"bad_crc.zip", {"content_loss:zip.crc_mismatch_kept:member.txt"}},
      // Sound frames overwritten with noise, their sizes kept, and MPEG-4 and H.264 pictures
      // whose second half is zeros: the frame checks see each one.
      {"garbage_aac.mp4", {"mp4.audio_samples_bad_bitstream:"}},
      {"garbage_mp3.mp4", {"mp4.audio_samples_bad_bitstream:"}},
      {"garbage_mp3.avi", {"avi.audio_chunks_damaged:"}},
      {"garbage_aac.avi", {"avi.audio_chunks_damaged:"}},
      {"zeroed_pictures_mpeg4.avi", {"avi.video_frames_damaged:"}},
      {"zeroed_pictures_h264.avi", {"avi.video_frames_damaged:"}},
      // A sector of zeros inside an H.264 or H.265 picture, its NAL lengths kept: no unit may
      // hold 00 00 00 (the H.265 one FFmpeg decodes without a word).
      {"zeroed_sector_h264.mp4", {"mp4.video_samples_bad_bitstream:"}},
      {"zeroed_sector_h265.mov", {"mp4.video_samples_bad_bitstream:"}},
      // Slice data broken in pictures between keyframes: only a decode of every frame sees it.
      {"flipped_between_keyframes.mp4", {"media.decode_errors:"}, false},
  };
  const test::ScratchDir scratch;
  for (const DamagedCase& c : cases) {
    SCOPED_TRACE(c.file);
    const path input = *dir / c.file;
    const auto inspected = inspect_file_core(input.string(), CancelFlag());
    ASSERT_TRUE(inspected) << inspected.error().message;
    EXPECT_NE(inspected->status, IntegrityStatus::Validated);
    // The check that copy-out runs over a recovered file, in this process and without the
    // outside decoder, sees the damage too.
    const CancelFlag cancel;
    const ValidationReport copied = validate_structure(test::read_file(input), inspected->detected_type, cancel);
    if (c.structure_sees) {
      EXPECT_NE(copied.status, IntegrityStatus::Validated) << joined(copied.issues);
    }

    const path out = scratch / (std::string(c.file) + ".out");
    test::fs::create_directories(out);
    const auto repaired = repair_file_core(input.string(), out.string(), test::repair_call());
    ASSERT_TRUE(repaired) << repaired.error().message;
    EXPECT_NE(repaired->outcome, RecoveryOutcome::Recovered) << joined(repaired->after.issues);
    EXPECT_NE(repaired->after.status, IntegrityStatus::Validated);
    EXPECT_TRUE(names_loss(repaired->after.issues, c.loss))
        << "actions: " << joined(repaired->actions) << "\nissues: " << joined(repaired->after.issues);
    // The repaired copy's own record carries the same verdict.
    ASSERT_FALSE(repaired->outputs.empty());
    ASSERT_TRUE(repaired->outputs.front().validation);
    EXPECT_EQ(repaired->outputs.front().validation->status, repaired->after.status);
  }
}

// The same checks pass the intact files they were made from: the content checks do not call
// sound data damaged.
TEST(ContentVerdicts, IntactFilesAreValidated) {
  const auto dir = verdict_samples();
  ASSERT_TRUE(dir) << "the fixtures need ImageMagick, qpdf, ffmpeg and zip (scripts/packages.txt)";
  for (const char* file : {"intact.jpg", "intact.png", "intact.pdf", "intact.mp4", "intact_mpeg4.mp4", "intact.avi", "intact.zip",
                           "intact_mp3.mp4", "intact_mpeg4_mp3.avi", "intact_mpeg4_aac.avi", "intact_h264.avi",
                           "intact_h264_b.mp4", "intact_h265.mov"}) {
    SCOPED_TRACE(file);
    const auto inspected = inspect_file_core((*dir / file).string(), CancelFlag());
    ASSERT_TRUE(inspected) << inspected.error().message;
    std::vector<std::string> codes;
    for (const auto& i : inspected->issues) codes.push_back(i.code);
    EXPECT_EQ(inspected->status, IntegrityStatus::Validated) << joined(codes);
  }
}

TEST(ContentVerdicts, LossesInTheActionsLowerAValidatedCheck) {
  ValidationReport sound{"m", {"dimensions 4x4"}, IntegrityStatus::Validated};
  ValidationReport check = sound;
  EXPECT_EQ(judge_repaired(check, {"png.cut_trailing_data:3", "no_changes_needed"}), RecoveryOutcome::Recovered);
  EXPECT_EQ(check, sound);

  check = sound;
  EXPECT_EQ(judge_repaired(check, {"mp4.moov_moved_to_front", "mp4.track_dropped:2 (soun)", "zip.crc_mismatch_kept:a.txt",
                                   "zip.skipped_unsupported_method_12:b.bin"}),
            RecoveryOutcome::PartiallyRecovered);
  EXPECT_EQ(check.status, IntegrityStatus::PartiallyValid);
  EXPECT_EQ(check.issues, (std::vector<std::string>{"dimensions 4x4", "content_loss:mp4.track_dropped:2 (soun)",
                                                    "content_loss:zip.crc_mismatch_kept:a.txt",
                                                    "content_loss:zip.skipped_unsupported_method_12:b.bin"}));

  check = sound;
  EXPECT_EQ(judge_repaired(check, {"avi.index_rebuilt:40", "avi.keyframes:0"}), RecoveryOutcome::PartiallyRecovered);
  check = sound;
  EXPECT_EQ(judge_repaired(check, {"avi.index_rebuilt:40", "avi.keyframes:10"}), RecoveryOutcome::Recovered);

  // What the rebuilding engines fill in or keep only in part: grey rows, streams kept as far as
  // they decode, lost shared strings or styles, a salvaged XML part, frames dropped at garbage.
  for (const char* action : {"jpeg.grey_fill:3/30", "jpeg.scan_rebuilt:damage_not_located", "pdf.stream_partially_decoded:7",
                             "pdf.cut_stream_kept:9", "ooxml.shared_strings_lost:4", "ooxml.styles_replaced",
                             "zip.crc_mismatch_xml_salvaged:word/document.xml", "mp3.frames_before_garbage_dropped:1",
                             "wav.data_cut_short:100", "mp3.frames_missing:11"}) {
    check = sound;
    EXPECT_EQ(judge_repaired(check, {action}), RecoveryOutcome::PartiallyRecovered) << action;
  }
  // Repairs of the structure alone lose nothing.
  for (const char* action : {"pdf.stream_length_fixed:4", "pdf.endobj_restored:3", "jpeg.header_resynchronised:1",
                             "wav.data_size_fixed:300"}) {
    check = sound;
    EXPECT_EQ(judge_repaired(check, {action}), RecoveryOutcome::Recovered) << action;
  }

  // An output that kept none of the content is unrecoverable, not partly recovered; keeping a
  // part of it, however small, is a partial recovery.
  for (const auto& [action, outcome] : std::vector<std::pair<const char*, RecoveryOutcome>>{
           {"jpeg.scan_rebuilt:mcu_rows_kept=0/30", RecoveryOutcome::LikelyUnrecoverable},
           {"jpeg.grey_fill:mcus=1200/1200", RecoveryOutcome::LikelyUnrecoverable},
           {"png.partial_rows_recovered:0/240", RecoveryOutcome::LikelyUnrecoverable},
           {"jpeg.scan_rebuilt:mcu_rows_kept=1/30", RecoveryOutcome::PartiallyRecovered},
           {"jpeg.grey_fill:mcus=1199/1200", RecoveryOutcome::PartiallyRecovered},
           {"jpeg.grey_fill:mcus=0/0", RecoveryOutcome::PartiallyRecovered}}) {
    check = sound;
    EXPECT_EQ(judge_repaired(check, {action}), outcome) << action;
  }

  // A check that already failed keeps its own verdict.
  check = ValidationReport{"m", {}, IntegrityStatus::Invalid};
  EXPECT_EQ(judge_repaired(check, {"png.partial_rows_recovered:3/9"}), RecoveryOutcome::LikelyUnrecoverable);
}

}  // namespace
// A copy the repair left as it was is the input: its check, which decodes, bounds what the
// input is said to be. A changed copy says nothing of the input, unless the repair found the
// input's own content failing its check. Nothing is raised.
TEST(ContentVerdicts, TheInputIsNoSounderThanItsRepairFoundIt) {
  using S = IntegrityStatus;
  using Actions = std::vector<std::string>;
  const Actions unchanged{"no_changes_needed"};
  const Actions changed{"mp4.moov_moved_to_front"};
  const Actions stream_damaged{"pdf.rewrite_objects:58", "pdf.stream_partially_decoded:1", "pdf.append_eof"};
  const Actions crc_failed{"zip.crc_mismatch_kept:a.txt"};
  const Actions lost_by_choice{"mp4.track_dropped:2 (soun)"};
  struct Case {
    S before, copy;
    const Actions* actions;
    S input;
  };
  const Case cases[] = {
      {S::Validated, S::PartiallyValid, &unchanged, S::PartiallyValid},
      {S::Validated, S::Invalid, &unchanged, S::Invalid},
      {S::Validated, S::Unknown, &unchanged, S::Unknown},
      {S::Validated, S::Validated, &unchanged, S::Validated},
      {S::PartiallyValid, S::Invalid, &unchanged, S::Invalid},
      {S::PartiallyValid, S::Validated, &unchanged, S::PartiallyValid},
      {S::PartiallyValid, S::Unknown, &unchanged, S::PartiallyValid},
      {S::Invalid, S::Validated, &unchanged, S::Invalid},
      {S::Validated, S::NotChecked, &unchanged, S::Validated},
      {S::Validated, S::PartiallyValid, &changed, S::Validated},
      {S::Validated, S::Invalid, &changed, S::Validated},
      {S::Validated, S::PartiallyValid, &stream_damaged, S::PartiallyValid},
      {S::Validated, S::Validated, &crc_failed, S::PartiallyValid},
      {S::Invalid, S::PartiallyValid, &stream_damaged, S::Invalid},
      {S::Validated, S::PartiallyValid, &lost_by_choice, S::Validated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(integrity_status_name(c.before)) + " / " + std::string(integrity_status_name(c.copy)) +
                 " / " + c.actions->front());
    EXPECT_EQ(input_status_after_repair(c.before, c.copy, *c.actions), c.input);
  }
}

}  // namespace vl::repair
