// The WAV header rebuild from a reference recording of the same recorder.
#include <fmt/format.h>

#include "formats/media/media_common.h"
#include "repair/media/wav.h"

namespace vl::repair::media {

using formats::Bytes;
using formats::media::ByteRange;
using formats::media::check_media_input_size;
using formats::media::walk_wav_chunks;
using formats::media::wav_format_is_sane;
using formats::media::wav_frame_unit;
using formats::media::WavFormat;

// Judges whether the start of a damaged file is the remains of a header rather than audio. An
// intact RIFF code settles it at once; otherwise the bytes are counted. An empty prefix is no
// header.
bool looks_like_wav_header(Bytes damaged, Bytes reference) {
  const uint64_t n = damaged.size();
  if (n == 0) return false;
  if (n >= 4 && bytes_equal(damaged, 0, "RIFF")) return true;
  uint64_t blank = 0, same = 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (damaged[i] == 0x00 || damaged[i] == 0xFF) ++blank;
    // Positions past the end of the reference count as different.
    if (i < reference.size() && damaged[i] == reference[i]) ++same;
  }
  // True when at least nine tenths of the bytes are 00 or FF, or at least half equal the
  // reference. For 44 bytes that means 40 blank or 22 equal ones.
  return 10 * blank >= 9 * n || 2 * same >= n;
}

// Takes only the format from the reference; the audio comes from the damaged file. A reference
// without a sane format, a data chunk or a nonzero frame size is refused before the damaged file
// is walked.
Result<SplicedOutput> repair_wav_from_reference_pieces(Bytes damaged, Bytes reference, const CancelFlag& cancel) {
  VL_TRY_STATUS(check_media_input_size(damaged));
  VL_TRY_STATUS(check_media_input_size(reference));
  VL_TRY(auto ref, walk_wav_chunks(reference, cancel));
  if (!ref.format || !ref.data) {
    return fail(ErrorKind::InvalidData, "wav.reference_invalid: the reference has no usable fmt/data chunks");
  }
  const WavFormat& rf = ref.format->format;
  if (!wav_format_is_sane(rf) || wav_frame_unit(rf) == 0) {
    return fail(ErrorKind::InvalidData, "wav.reference_invalid: the reference format header is not usable");
  }
  VL_TRY(auto own, walk_wav_chunks(damaged, cancel));
  // The damaged file still describes itself, so its own format wins and the ordinary repair runs,
  // with a note put first among its actions.
  if (own.format && wav_format_is_sane(own.format->format) && own.data) {
    auto repaired = repair_wav_pieces(damaged, cancel);
    if (!repaired) return repaired;
    repaired->actions.insert(repaired->actions.begin(), "wav.reference_not_needed");
    return repaired;
  }
  std::vector<std::string> actions{"wav.header_from_reference",
                                   fmt::format("wav.format:{} Hz/{} ch/{} bit", rf.sample_rate, rf.channels,
                                               rf.bits_per_sample)};
  // Where the audio starts: at the file's own data chunk if one was found, else after a header as
  // long as the reference's if the prefix looks like one, else at 0, which takes the whole file as
  // samples.
  uint64_t w = 0;
  if (own.data) {
    w = own.data->start;
  } else {
    const uint64_t n = ref.data->start;
    // The length test comes first because taking the first n bytes needs a file at least that
    // long.
    if (n < damaged.size() && looks_like_wav_header(damaged.first(static_cast<size_t>(n)), reference.first(static_cast<size_t>(n)))) {
      w = n;
    }
  }
  // Also catches an empty file, where both values are 0.
  if (w >= damaged.size()) return fail(ErrorKind::InvalidData, "wav.no_audio_data: nothing after the header");
  actions.push_back(fmt::format("wav.data_from:{}", w));
  const auto& fc = *ref.format;
  // The reference's format chunk is copied into the copy's own bytes: every piece from the
  // input is a range of the damaged file.
  const Bytes fmt_data =
      reference.subspan(static_cast<size_t>(fc.data_start), static_cast<size_t>(fc.end - fc.data_start));
  // No format offset is passed, since offsets refer to the damaged file and this format lies in
  // another buffer. The data range runs to the end of the file, and no other chunks are copied.
  VL_TRY(auto built, build_wav_pieces(damaged, fmt_data, std::nullopt, rf, false, ByteRange{w, damaged.size()}, cancel));
  auto& [pieces, dropped] = built;
  if (dropped != 0) actions.push_back(fmt::format("wav.partial_frame_dropped:{}", dropped));
  pieces.actions = std::move(actions);
  return std::move(pieces);
}

Result<RepairOutput> repair_wav_from_reference(Bytes damaged, Bytes reference, const CancelFlag& cancel) {
  VL_TRY(auto pieces, repair_wav_from_reference_pieces(damaged, reference, cancel));
  // Joined against the damaged file, the one its input ranges point into.
  return RepairOutput{assemble_spliced(pieces, damaged), std::move(pieces.actions)};
}

Result<RepairOutput> WavRepairEngine::repair_with_reference(Bytes damaged, Bytes reference,
                                                           const CancelFlag& cancel) const {
  return repair_wav_from_reference(damaged, reference, cancel);
}

}  // namespace vl::repair::media
