// The rebuild of an MP4/MOV recording whose movie box is lost, from a healthy recording of the
// same device: the reference gives the codec set-up, timing and track layout, the damaged file
// its media bytes, cut into video samples and the audio between them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/media/mp4_access_units.h"
#include "formats/media/mp4_movie.h"
#include "repair/engine.h"
#include "repair/spliced_output.h"

namespace vl::repair::media {

enum class MediaDataKind : uint8_t { MdatFound, Headerless, Missing };
struct MediaDataSpan {
  uint64_t start = 0;
  uint64_t end = 0;
  MediaDataKind kind = MediaDataKind::Missing;
};

struct GapRange {
  uint64_t start = 0;
  uint64_t end = 0;
  bool after_first_frame = false;
  bool next_found = false;
};

struct CompositionOrder {
  std::vector<int64_t> offsets;
  int64_t shift = 0;
};

[[nodiscard]] Result<MediaDataSpan> locate_media_data(formats::Bytes damaged, const CancelFlag& cancel);
// The same with the file's top-level layout in hand (build_mp4_layout of the same bytes).
MediaDataSpan locate_media_data(formats::Bytes damaged, const formats::media::Mp4Layout& layout);
std::optional<CompositionOrder> rebuild_composition_order(const std::vector<formats::media::AccessUnit>& units);
std::vector<formats::media::CttsEntry> composition_offsets_to_ctts(const std::vector<int64_t>& offsets, int64_t shift,
                                                                   uint32_t frame_duration);
std::string fourcc_text(const formats::media::FourCC& code);
uint32_t dominant_sample_delta(const std::vector<formats::media::SttsEntry>& stts);

[[nodiscard]] Result<RepairOutput> rebuild_mp4_from_reference(formats::Bytes damaged, formats::Bytes reference,
                                                              const CancelFlag& cancel);
// The same rebuild handed back as pieces (the new boxes and the damaged file's media range), so
// that the file can be written straight from the damaged input; its check is the last step.
[[nodiscard]] Result<SplicedOutput> rebuild_mp4_from_reference_spliced(formats::Bytes damaged, formats::Bytes reference,
                                                                       const CancelFlag& cancel);

}  // namespace vl::repair::media
