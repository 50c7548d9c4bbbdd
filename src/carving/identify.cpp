/*
 * Tests a buffer against each catalogue row at the row's fixed header offset and hands matches to
 * the same resolver the carving scan uses. A resolved length is fitted to the readable range, then
 * the hit gets its kind, reasons and name, and the hits are ordered by confidence.
 */
#include "carving/identify.h"

#include <algorithm>
#include <cstring>

#include "carving/names/names.h"
#include "carving/reader.h"
#include "carving/resolve.h"
#include "carving/sources.h"
#include "domain/kind_lookup.h"

namespace vl::carving {

std::vector<SignatureHit> identify_by_signature(std::span<const uint8_t> buffer, const SignatureCatalog& catalogue) {
  const CancelFlag cancel;
  const SliceSource slice(buffer);
  std::vector<SignatureHit> hits;
  for (const SignatureRow& row : catalogue) {
    // An empty header would compare equal to any buffer.
    if (row.header.empty()) continue;
    const uint64_t header_end = row.header_end();
    // Must come before the memcmp, which would otherwise read past the buffer.
    if (header_end > buffer.size()) continue;
    if (std::memcmp(buffer.data() + row.header_offset, row.header.data(), row.header.size()) != 0) continue;

    BoundedReader reader(slice, 0, std::min<uint64_t>(buffer.size(), row.max_size), cancel);
    auto resolution = resolve_candidate(row, reader);
    if (!resolution) continue;
    if (resolution->length > reader.limit()) {
      resolution->length = reader.limit();
      resolution->confidence = Confidence::Low;
      add_warning(*resolution, codes::kLengthClamped);
    }
    // A file shorter than its own signature is no match; this runs after clamping, which can
    // shorten the length.
    if (resolution->length < header_end) continue;

    SignatureHit hit;
    hit.signature = row.name;
    hit.file_type = kind_from_tags(resolution->evidence).value_or(resolution->kind);
    hit.length = resolution->length;
    hit.confidence = resolution->confidence;
    hit.reasons.push_back(std::string(codes::kSignaturePrefix) + row.name);
    append_new_evidence(hit.reasons, resolution->evidence);
    hit.warnings = resolution->warnings;
    if (auto name = propose_carved_name(slice, 0, hit.length, resolution->kind, resolution->evidence)) {
      hit.suggested_name = std::move(name->name);
      hit.reasons.push_back(std::move(name->evidence));
    }
    hit.extension = row.custom ? row.extension : std::string(extension_of_kind(hit.file_type));
    hit.covers_whole_input = hit.length == buffer.size();
    hits.push_back(std::move(hit));
  }
  // Best first; hits of equal confidence stay in catalogue order.
  std::vector<SignatureHit> sorted;
  sorted.reserve(hits.size());
  // One pass per confidence keeps the order stable. A level missing from this list would drop its
  // hits.
  for (Confidence c : {Confidence::High, Confidence::Medium, Confidence::Low, Confidence::Unknown}) {
    for (SignatureHit& hit : hits) {
      if (hit.confidence == c) sorted.push_back(std::move(hit));
    }
  }
  return sorted;
}

}  // namespace vl::carving
