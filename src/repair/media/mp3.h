// The MP3 repair engine: the chain of MPEG audio frames with the ID3v2, APEv2 and ID3v1 tags
// around it, the VBR header of its first frame, and a clean copy without what breaks the chain.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "repair/engine.h"
#include "formats/media/mp4_box.h"

namespace vl::repair::media {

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

enum class Id3v2Problem : uint8_t { None, Damaged, SizeWrong };

struct Mp3Layout {
  std::optional<formats::media::ByteRange> id3v2_tag;
  Id3v2Problem id3v2_problem = Id3v2Problem::None;
  uint64_t id3v2_real_end = 0;
  std::optional<uint64_t> id3v1_tag;
  std::optional<formats::media::ByteRange> ape_tag;
  bool ape_tag_broken = false;
  uint64_t audio_end = 0;
  std::vector<Mp3Frame> frames;
  std::vector<formats::media::ByteRange> gaps;
  // Frames left out because garbage follows them: the bytes a frame's header promises run
  // into the garbage, so its tail is not its own.
  uint64_t frames_before_garbage_dropped = 0;
  std::optional<formats::media::ByteRange> leading_garbage;
  std::optional<uint64_t> truncated_frame;
  std::optional<formats::media::ByteRange> trailing_garbage;
};

std::optional<FrameParams> check_frame_chain(formats::Bytes bytes, uint64_t position, uint64_t limit,
                                             std::optional<FrameParams> expected);
[[nodiscard]] Result<Mp3Layout> scan_mp3_frames(formats::Bytes bytes, const CancelFlag& cancel);

enum class VbrKind : uint8_t { None, Xing, Vbri };
struct VbrHeader {
  uint64_t position = 0;  // of the code, inside the first frame
  VbrKind kind = VbrKind::None;
};
VbrHeader locate_vbr_header(formats::Bytes bytes, const Mp3Frame& first);
enum class VbrCheck : uint8_t { NoHeader, Consistent, WrongRepairable, WrongRemove };
VbrCheck check_vbr_header(formats::Bytes bytes, const std::vector<Mp3Frame>& frames);

// CRC-16/ARC: reflected polynomial 0xA001, initial value 0.
uint16_t crc16_arc(formats::Bytes bytes, uint16_t crc = 0);

[[nodiscard]] Result<InspectReport> inspect_mp3(formats::Bytes bytes, const CancelFlag& cancel);
[[nodiscard]] Result<RepairOutput> repair_mp3(formats::Bytes bytes, const CancelFlag& cancel);

class Mp3RepairEngine final : public RepairEngine {
 public:
  std::string_view id() const override { return "repair.mp3"; }
  EngineProbe probe(formats::Bytes bytes, std::optional<std::string_view> name) const override;
  [[nodiscard]]
  Result<InspectReport> inspect(formats::Bytes bytes, const CancelFlag& cancel) const override { return inspect_mp3(bytes, cancel); }
  [[nodiscard]]
  Result<RepairOutput> repair(formats::Bytes bytes, const CancelFlag& cancel) const override { return repair_mp3(bytes, cancel); }
  ValidationReport check_structure(formats::Bytes bytes, const CancelFlag& cancel) const override;
};

}  // namespace vl::repair::media
