// The chain of MPEG audio frames that the MP3 check and repair share: the ID3v2, APEv2 and
// ID3v1 tags around it, the frames (resynchronising over damage), and the VBR header of the
// first frame.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "domain/error.h"
#include "formats/common.h"
#include "formats/media/media_common.h"
#include "formats/media/mp4_box.h"

namespace vl::formats::media {

// The fields that identify one stream: version, layer and sample-rate index.
struct FrameParams {
  uint8_t version = 0;
  uint8_t layer = 0;
  uint8_t rate_index = 0;
  friend bool operator==(const FrameParams&, const FrameParams&) = default;
};

struct Mp3Frame {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Frames that follow on one another: the first starts at `offset`, each next one where the one
// before it ends, and the last, which starts at `last`, ends at `end`.
struct Mp3FrameRun {
  uint64_t offset = 0;
  uint64_t end = 0;
  uint64_t last = 0;
  uint64_t count = 0;
};

enum class Id3v2Problem : uint8_t { None, Damaged, SizeWrong };

struct Mp3Layout {
  std::optional<ByteRange> id3v2_tag;
  Id3v2Problem id3v2_problem = Id3v2Problem::None;
  uint64_t id3v2_real_end = 0;
  std::optional<uint64_t> id3v1_tag;
  std::optional<ByteRange> ape_tag;
  bool ape_tag_broken = false;
  uint64_t audio_end = 0;
  // The frames, in runs: what the walk keeps grows with the places the chain breaks, not with
  // its length.
  std::vector<Mp3FrameRun> runs;
  uint64_t frame_count = 0;
  std::vector<ByteRange> gaps;
  // Frames left out because garbage follows them: the bytes a frame's header promises run
  // into the garbage, so its tail is not its own.
  uint64_t frames_before_garbage_dropped = 0;
  std::optional<ByteRange> leading_garbage;
  // Zero bytes a writer left before the first frame (after the ID3v2 tag, or before tags that
  // end where the frames begin): padding, which every decoder skips, not damage.
  std::optional<ByteRange> leading_padding;
  std::optional<uint64_t> truncated_frame;
  std::optional<ByteRange> trailing_garbage;
};

// The most frames a walk takes: more than a file of 512 MiB can hold (the shortest frame is 24
// bytes), about 230 hours of 128 kbit/s sound.
inline constexpr uint64_t kMaxMp3Frames = uint64_t{32} << 20;

std::optional<FrameParams> check_frame_chain(Bytes bytes, uint64_t position, uint64_t limit,
                                             std::optional<FrameParams> expected);
// LimitExceeded "mp3.too_many_frames: ..." past kMaxMp3Frames frames.
[[nodiscard]] Result<Mp3Layout> scan_mp3_frames(Bytes bytes, const CancelFlag& cancel);

enum class VbrKind : uint8_t { None, Xing, Vbri };
struct VbrHeader {
  uint64_t position = 0;  // of the code, inside the first frame
  VbrKind kind = VbrKind::None;
};
VbrHeader locate_vbr_header(Bytes bytes, const Mp3Frame& first);
enum class VbrCheck : uint8_t { NoHeader, Consistent, WrongRepairable, WrongRemove };
VbrCheck check_vbr_header(Bytes bytes, const Mp3Layout& layout);
// How many frames are missing from the stream: those a VBR header says follow it beyond the
// ones the walk found (a cut-short last frame among them), when, where it gives a byte count
// too, that says more bytes than the frames hold as well. None when it says no more, or
// nothing.
std::optional<uint64_t> vbr_frames_missing(Bytes bytes, const Mp3Layout& layout);
// The frames' lengths added up.
uint64_t total_frame_length(const Mp3Layout& layout);
// The first frame of the walk (none without frames).
std::optional<Mp3Frame> first_mp3_frame(Bytes bytes, const Mp3Layout& layout);
// The length of the frame whose header starts at `offset`, as the walk read it.
uint64_t mp3_frame_length(Bytes bytes, uint64_t offset);

// The end of the ID3v2 tag whose header is at `at`: "ID3", the version and flags, then a size
// of four 7-bit bytes, and a footer of 10 bytes more when the flags say so. None when no such
// header is there; the end may lie past the bytes.
std::optional<uint64_t> id3v2_tag_end(Bytes bytes, uint64_t at);

// Calls f(const Mp3Frame&) for each frame of the walk, in order.
template <typename F>
void for_each_mp3_frame(Bytes bytes, const Mp3Layout& layout, F&& f) {
  ReadAhead ahead(bytes);
  for (const Mp3FrameRun& run : layout.runs) {
    uint64_t at = run.offset;
    for (uint64_t i = 0; i < run.count; ++i) {
      ahead.at(at);
      const uint64_t length = i + 1 == run.count ? run.end - at : mp3_frame_length(bytes, at);
      f(Mp3Frame{at, length});
      at += length;
    }
  }
}

}  // namespace vl::formats::media
