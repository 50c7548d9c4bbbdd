// Bitstream checks of single compressed frames, cheap enough to run over every frame of a
// recording: the headers of an AAC raw data block, a chain of MPEG audio frames, and an MPEG-4
// visual picture. A frame of zeros or of garbage fails them; a frame that passes may still hold
// damage that only a decoder finds.
#pragma once

#include <cstdint>
#include <optional>

#include "formats/common.h"
#include "formats/media/mp4_nal.h"

namespace vl::formats::media {

// What a raw AAC frame is checked against, from an AudioSpecificConfig: the core's object
// type (AAC-LC, also under SBR/PS), its sampling-frequency index and channel configuration.
struct AacCoreConfig {
  uint32_t sampling_index = 0;
  uint32_t channel_config = 0;
  bool parametric_stereo = false;  // a mono core may then be signalled as stereo
};

// The AAC-LC core of an AudioSpecificConfig; nothing for other object types, an explicit
// sampling frequency or a channel configuration outside 1..7, which the check does not know.
std::optional<AacCoreConfig> aac_core_config(Bytes audio_specific_config);

// Whether a raw data block starts with sound syntax: elements in their allowed order, and the
// first channel element's stream info and sections inside the limits of its sampling rate.
bool aac_frame_sound(const AacCoreConfig& config, Bytes frame);

// The object type indication of the decoder config in a sample entry's esds box (0x40 AAC,
// 0x69 and 0x6B MPEG audio); nothing without one.
std::optional<uint8_t> esds_object_type(Bytes sample_entry);

// Whether a sample holds whole MPEG audio frames that fill it exactly.
bool mpeg_audio_sample_sound(Bytes sample);

// The MPEG audio frames of one stream fed in pieces (a chunk may end inside a frame): counts
// the places where the chain of frame headers breaks.
class MpegAudioChain {
 public:
  void feed(Bytes piece);
  uint64_t frames() const { return frames_; }
  // The pieces in which the chain was broken at some point: it broke there, or the piece
  // began while the next header was still being looked for.
  uint64_t broken_pieces() const { return broken_pieces_; }

 private:
  uint64_t frames_ = 0, broken_pieces_ = 0;
  uint64_t left_in_frame_ = 0;  // bytes of the current frame still to come
  uint8_t head_[4]{};
  uint32_t head_len_ = 0;  // bytes of a header cut by the end of the last piece
  bool synced_ = true;  // a header is expected where the next frame starts
};

// An H.264 stream in byte-stream form (start codes, as AVI carries it), frame by frame: its
// parameter sets are taken in as they come.
class AnnexbH264Stream {
 public:
  AnnexbH264Stream();
  // Whether the frame is sound: it starts with a start code; its NAL units are not empty, have
  // no forbidden bit set, do not end in a zero byte and hold no run of zero bytes but before a
  // start code; at least one is a slice, and once the stream has brought its parameter sets
  // every slice header parses against them.
  bool frame_sound(Bytes frame);

 private:
  NalStreamParser parser_;
  bool sets_ = false;
};

// Whether an MPEG-4 visual sample is sound: it starts with a start code, holds a video object
// plane, and no run of zero bytes inside it stands anywhere but before a start code.
bool mpeg4_visual_sample_sound(Bytes sample);

}  // namespace vl::formats::media
