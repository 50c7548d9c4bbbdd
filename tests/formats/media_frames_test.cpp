// The per-frame bitstream checks: a chain of MPEG audio frames fed in pieces that cut frames
// anywhere, AAC raw data block headers against their configuration, and MPEG-4 pictures.
#include <gtest/gtest.h>

#include <vector>

#include "formats/media/frame_checks.h"
#include "repair/repair_support.h"
#include "support/fixtures.h"

namespace vl::formats::media {
namespace {

using test::ByteVec;

// The frames of an ffmpeg-made CBR MP3 (tags cut off), fed in pieces of every size from one
// byte up: the chain holds across the cuts; a piece of noise in the middle breaks it once and
// the frames after it are found again.
TEST(MediaFrameChecks, MpegAudioChainAcrossPieces) {
  const auto dir = ::vl::test::fixture_folder("make_media_samples.sh", "media");
  ASSERT_TRUE(dir) << "media fixtures need ffmpeg (scripts/packages.txt)";
  const ByteVec file = test::read_file(*dir / "cbr.mp3");
  size_t start = 0;
  if (file.size() > 10 && file[0] == 'I' && file[1] == 'D' && file[2] == '3')
    start = 10 + ((size_t{file[6]} << 21) | (size_t{file[7]} << 14) | (size_t{file[8]} << 7) | file[9]);
  const Bytes frames(file.data() + start, file.size() - start - 128);  // without the ID3v1 tag
  for (const size_t piece : std::vector<size_t>{1, 3, 417, 1000, 65536}) {
    SCOPED_TRACE(piece);
    MpegAudioChain chain;
    for (size_t at = 0; at < frames.size(); at += piece) chain.feed(frames.subspan(at, std::min(piece, frames.size() - at)));
    EXPECT_GT(chain.frames(), 30u);
    EXPECT_EQ(chain.broken_pieces(), 0u);
  }
  MpegAudioChain chain;
  const size_t half = frames.size() / 2;
  chain.feed(frames.first(half));
  const ByteVec noise(700, 0x5A);
  chain.feed(noise);
  chain.feed(frames.subspan(half));
  EXPECT_GE(chain.broken_pieces(), 1u);
  EXPECT_LE(chain.broken_pieces(), 2u);
  EXPECT_GT(chain.frames(), 30u);

  // A sample holds whole frames only.
  const ByteVec two(frames.begin(), frames.begin() + 2 * 417);
  EXPECT_TRUE(mpeg_audio_sample_sound(two));
  EXPECT_FALSE(mpeg_audio_sample_sound(Bytes(two).first(600)));
  EXPECT_FALSE(mpeg_audio_sample_sound(ByteVec(417, 0)));
}

TEST(MediaFrameChecks, AacHeadersAndMpeg4Pictures) {
  // AAC-LC, 48 kHz (index 3), stereo; the same under SBR; Main profile is not checked.
  const auto lc = aac_core_config(ByteVec{0x11, 0x90});
  ASSERT_TRUE(lc);
  EXPECT_EQ(lc->sampling_index, 3u);
  EXPECT_EQ(lc->channel_config, 2u);
  const auto sbr = aac_core_config(ByteVec{0x2B, 0x11, 0x88});  // SBR over a 24 kHz stereo core
  ASSERT_TRUE(sbr);
  EXPECT_EQ(sbr->sampling_index, 6u);
  EXPECT_FALSE(aac_core_config(ByteVec{0x09, 0x90}));            // AAC Main
  EXPECT_FALSE(aac_core_config(ByteVec{}));

  // A pair element sharing one long window of 49 bands at 48 kHz: max_sfb within the limit and
  // sections that cover it are sound; a max_sfb past it, or sections running past max_sfb
  // ("Number of bands exceeds limit"), are not; a single channel where a pair belongs is not.
  const AacCoreConfig stereo{3, 2, false};
  // id 1 (CPE), tag 0, common window 1, ics: reserved 0, sequence 0, shape 0, max_sfb 2,
  // predictor 0; ms mask 0; gain 8 bits; sections: codebook 1, length 2.
  //   001 0000 1 | 0 00 0 000010 0 | 00 | 10000000 | 0001 00010
  const ByteVec sound = {0x21, 0x00, 0x84, 0x00, 0x88};
  EXPECT_TRUE(aac_frame_sound(stereo, sound));
  ByteVec long_section = sound;  // section length 3 > max_sfb 2
  long_section[4] = 0x8C;
  EXPECT_FALSE(aac_frame_sound(stereo, long_section));
  ByteVec reserved = sound;  // codebook 12 is reserved
  reserved[3] = 0x06, reserved[4] = 0x08;
  EXPECT_FALSE(aac_frame_sound(stereo, reserved));
  ByteVec wide = sound;  // max_sfb 50 > 49
  wide[1] = 0x0C;
  EXPECT_FALSE(aac_frame_sound(stereo, wide));
  EXPECT_FALSE(aac_frame_sound(AacCoreConfig{3, 1, false}, sound));
  EXPECT_TRUE(aac_frame_sound(AacCoreConfig{3, 1, true}, sound));  // parametric stereo
  EXPECT_FALSE(aac_frame_sound(stereo, ByteVec{0xE0}));             // the end element alone

  // An MPEG-4 picture: a start code first, a video object plane, zero runs only before start
  // codes; garbage first or a zeroed tail fails.
  const ByteVec vop = {0, 0, 1, 0xB6, 0x10, 0x20, 0x00, 0x00, 0x80, 0x33, 0x44};
  EXPECT_TRUE(mpeg4_visual_sample_sound(vop));
  ByteVec with_header = {0, 0, 1, 0xB0, 0x01, 0, 0, 0, 1, 0xB5, 0x09};
  with_header.insert(with_header.end(), vop.begin(), vop.end());
  EXPECT_TRUE(mpeg4_visual_sample_sound(with_header));
  ByteVec tail = vop;
  tail.insert(tail.end(), 512, 0);
  EXPECT_FALSE(mpeg4_visual_sample_sound(tail));
  ByteVec hole = vop;
  hole.insert(hole.begin() + 6, {0, 0, 0, 0x42});
  EXPECT_FALSE(mpeg4_visual_sample_sound(hole));
  EXPECT_FALSE(mpeg4_visual_sample_sound(ByteVec{0x12, 0, 0, 1, 0xB6, 0x33}));
  EXPECT_FALSE(mpeg4_visual_sample_sound(ByteVec{0, 0, 1, 0xB3, 0x10, 0x20}));  // no picture
  EXPECT_FALSE(mpeg4_visual_sample_sound(ByteVec{0, 0, 1, 0xB6, 0, 0, 1, 0xF0, 0x11}));
}

}  // namespace
}  // namespace vl::formats::media
