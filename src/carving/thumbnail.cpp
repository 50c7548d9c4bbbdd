// The EXIF thumbnail of a carved JPEG reported as a candidate of its own.
#include <algorithm>

#include "carving/families/families.h"
#include "carving/hit.h"
#include "carving/names/exif.h"
#include "carving/text_rules.h"

namespace vl::carving {

// Reads the head of the JPEG at position, takes the thumbnail's place and length from its EXIF
// data, and runs the JPEG resolver over that range alone. Nothing is returned unless both steps
// succeed.
std::optional<RecoveryCandidate> embedded_thumbnail_candidate(CarveContext& ctx, uint64_t position,
                                                              const RecoveryCandidate& file, uint64_t head_length) {
  const auto head = read_span(*ctx.source, position, std::min(head_length, kThumbnailHeadBytes));
  const auto exif = exif_from_jpeg(head);
  if (!exif || !exif->thumbnail) return std::nullopt;
  const auto [at, named] = *exif->thumbnail;
  // The first test keeps the subtraction from wrapping. With a head of 1000 bytes, a thumbnail at
  // 900 named as 200 long is refused, since only 100 bytes remain.
  if (at > head.size() || named > head.size() - at) return std::nullopt;
  const uint64_t t = position + at;
  const uint64_t left = ctx.source_len > t ? ctx.source_len - t : 0;
  BoundedReader reader(*ctx.source, t, std::min(left, named), ctx.cancel);
  const auto thumb = resolve_jpeg(reader);
  if (!thumb) return std::nullopt;
  // The EXIF length is an upper bound; a resolved JPEG that ends sooner shortens the candidate.
  const uint64_t n = std::min(named, thumb->length);
  if (n <= 3) return std::nullopt;

  RecoveryCandidate c = new_carved_candidate(file.candidate_id + ":thumb", ctx.engine_id, FileKind::Jpeg);
  c.source_target_id = ctx.source->description();
  c.size_estimate = n;
  c.source_extents.push_back(Extent{t, n, false});
  // High is lowered to Medium, and other levels pass through unchanged.
  c.confidence = thumb->confidence == Confidence::High ? Confidence::Medium : thumb->confidence;
  c.confidence_reasons = {"signature:jpeg", "embedded_thumbnail", "exif_ifd1"};
  c.confidence_reasons.insert(c.confidence_reasons.end(), thumb->evidence.begin(), thumb->evidence.end());
  c.warnings = {"thumbnail_only_low_resolution"};
  c.warnings.insert(c.warnings.end(), thumb->warnings.begin(), thumb->warnings.end());
  c.preview_available = true;
  // Offset 0 is the thumbnail's first byte, and a failed read leaves the hash unset.
  if (auto bytes = reader.read_bytes(0, std::min<uint64_t>(n, kHeadHashBytes))) c.head_hash = sha256_hex(*bytes);
  return c;
}

}  // namespace vl::carving
