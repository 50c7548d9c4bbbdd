// The preview path over arbitrary bytes: the first byte picks the claimed file kind, the rest
// is the candidate's data. Every decoder must answer with a picture, the raw bytes (only of a
// picture whose header does not declare a side above a thumbnail's) or an error, within its
// limits; the header size reader of every kind it knows reads the same bytes.
#include <cstdint>
#include <vector>

#include "app/results/preview.h"
#include "app/results/thumbnail.h"
#include "formats/thumbnail.h"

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
  const auto over_edge = [&](vl::FileKind k) {
    const auto declared = vl::formats::picture_size(*c.inline_data, k);
    return declared && (declared->first > kThumbnailMaxEdge || declared->second > kThumbnailMaxEdge);
  };
  for (const vl::FileKind k : {vl::FileKind::Jpeg, vl::FileKind::Png, vl::FileKind::Gif, vl::FileKind::Bmp,
                               vl::FileKind::Webp, vl::FileKind::Ico}) {
    (void)over_edge(k);
  }
  const auto preview = preview_candidate(reader, c, vl::CancelFlag());
  if (!preview) {
    // Every previewable kind has an answer; only a picture too large to send as it is has none.
    if (preview.error().message != kPreviewNotAvailable || !over_edge(kind)) __builtin_trap();
  } else if (preview->note != kNoteRenderedThumbnail && preview->note != kNotePartialGrayFill &&
             (preview->base64 != encode_base64(*c.inline_data) || over_edge(kind))) {
    __builtin_trap();
  }
  const auto view = read_candidate_bytes(reader, c, data[0], 64);
  if (!view || view->length > 64) __builtin_trap();
  return 0;
}
