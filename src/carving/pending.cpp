// The JPEG fragment search and the EXIF thumbnail report are not built yet: every JPEG
// stays one contiguous candidate and no thumbnail is reported.
#include "carving/hit.h"

namespace vl::carving {

std::optional<BifragmentResult> reassemble_fragmented_jpeg(CarveContext&, uint64_t, const Resolution&,
                                                           BoundedReader&) {
  return std::nullopt;
}

std::optional<RecoveryCandidate> embedded_thumbnail_candidate(CarveContext&, uint64_t, const RecoveryCandidate&,
                                                              uint64_t) {
  return std::nullopt;
}

}  // namespace vl::carving
