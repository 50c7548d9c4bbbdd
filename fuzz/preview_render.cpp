// The preview path over arbitrary bytes: the first byte picks the claimed file kind, the rest
// is the candidate's data. Every decoder must answer with a picture, the raw bytes or an
// error, within its limits.
#include <cstdint>
#include <vector>

#include "app/results/preview.h"
#include "app/results/thumbnail.h"

namespace {

constexpr vl::FileKind kKinds[] = {vl::FileKind::Jpeg, vl::FileKind::Png,  vl::FileKind::Gif,
                                   vl::FileKind::Bmp,  vl::FileKind::Webp, vl::FileKind::Tiff,
                                   vl::FileKind::Psd,  vl::FileKind::Heic, vl::FileKind::Txt};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl::app::results;
  if (size < 1 || size > (4u << 20)) return 0;
  const vl::FileKind kind = kKinds[data[0] % std::size(kKinds)];
  vl::RecoveryCandidate c;
  c.candidate_id = "fuzz";
  c.detected_type = kind;
  c.inline_data = std::vector<uint8_t>(data + 1, data + size);
  c.size_estimate = size - 1;
  const CandidateReader reader = [](const vl::RecoveryCandidate& candidate, ByteSink& sink) -> vl::Status {
    return sink.write_all(*candidate.inline_data);
  };
  const auto preview = preview_candidate(reader, c);
  if (!preview) __builtin_trap();  // every previewable kind has an answer
  if (preview->note != kNoteRenderedThumbnail && preview->note != kNotePartialGrayFill &&
      preview->base64 != encode_base64(*c.inline_data)) {
    __builtin_trap();
  }
  const auto view = read_candidate_bytes(reader, c, data[0], 64);
  if (!view || view->length > 64) __builtin_trap();
  return 0;
}
