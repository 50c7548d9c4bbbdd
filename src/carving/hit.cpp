/*
 * Turns one resolved signature hit into a record that holds the recovered file, sometimes a
 * thumbnail, and the place where the scan may resume. build_hit_candidates first fills a
 * contiguous candidate from the resolution, and for a JPEG it may then replace it with one joined
 * from two fragments. Naming comes after that choice, because it reads the bytes of the surviving
 * candidate and extends its list of reasons. The thumbnail step comes last and needs the finished
 * candidate and the length of its first run.
 */
#include "carving/hit.h"

#include <algorithm>

#include "carving/names/names.h"
#include "carving/sources.h"
#include "domain/sha256.h"

namespace vl::carving {

RecoveryCandidate new_carved_candidate(std::string candidate_id, std::string engine_id, FileKind kind) {
  RecoveryCandidate c = new_candidate(std::move(candidate_id), std::move(engine_id), kind,
                                      DiscoveryMethod::SignatureCarving);
  c.confidence = Confidence::Unknown;
  c.integrity_status = IntegrityStatus::NotChecked;
  c.is_deleted = true;
  c.partition_offset = 0;
  c.preview_available = false;
  return c;
}

bool kind_has_preview(FileKind kind) {
  switch (kind) {
    case FileKind::Jpeg:
    case FileKind::Png:
    case FileKind::Gif:
    case FileKind::Bmp:
    case FileKind::Webp:
    case FileKind::Pdf:
    case FileKind::Rtf:
    case FileKind::Txt: return true;
    default: return false;
  }
}

std::string sha256_hex(std::span<const uint8_t> bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.hex_digest();
}

std::optional<std::string> head_hash_of(const BlockSource& source, uint64_t length) {
  // The smallest of the three values wins: a length of 10,000 in a 6,000-byte source gives a
  // 4096-byte head, and a 100-byte file gives 100. A length of zero skips the loop and hashes no
  // bytes.
  std::vector<uint8_t> head(std::min({length, source.len(), kHeadHashBytes}));
  size_t filled = 0;
  while (filled < head.size()) {
    auto got = source.read_at(filled, std::span<uint8_t>(head).subspan(filled));
    // A read may return fewer bytes than asked, so the loop resumes at filled. A read of zero
    // bytes must end it, or it would spin forever.
    if (!got || *got == 0) return std::nullopt;
    filled += *got;
  }
  return sha256_hex(head);
}

namespace {

// Sticks at UINT64_MAX instead of wrapping, so a huge length cannot give an end that lies before
// the hit.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

void append_name(CarveContext& ctx, RecoveryCandidate& c, const BlockSource& source, uint64_t offset,
                 uint64_t length) {
  if (!ctx.options->propose_names) return;
  // The reasons gathered so far are passed in as evidence, so the caller must have filled them
  // before this call.
  auto proposal = propose_carved_name(source, offset, length, c.detected_type, c.confidence_reasons);
  if (!proposal) return;
  c.suggested_name = std::move(proposal->name);
  c.confidence_reasons.push_back(std::move(proposal->evidence));
}

}  // namespace

HitRecord build_hit_candidates(CarveContext& ctx, uint64_t position, const SignatureRow& row,
                               const Resolution& resolution, BoundedReader& reader) {
  const uint64_t length = resolution.length;
  const std::string id = "carve:" + std::to_string(position);
  // Names are read from where the resolver read the file: in place when it is mapped.
  const std::optional<SliceSource> in_place =
      reader.mapping() != nullptr ? std::optional<SliceSource>(reader.mapping()->bytes()) : std::nullopt;
  // bytes may refer to in_place, which therefore has to live until the end of the function. Both
  // sources are addressed with the same absolute position.
  const BlockSource& bytes = in_place ? static_cast<const BlockSource&>(*in_place) : *ctx.source;
  const std::string signature = std::string(codes::kSignaturePrefix) + row.name;

  RecoveryCandidate file = new_carved_candidate(id, ctx.engine_id, resolution.kind);
  file.source_target_id = ctx.source->description();
  file.size_estimate = length;
  file.source_extents.push_back(Extent{position, length, false});
  file.confidence = resolution.confidence;
  file.confidence_reasons.push_back(signature);
  append_new_evidence(file.confidence_reasons, resolution.evidence);
  file.preview_available = kind_has_preview(resolution.kind);
  file.warnings.emplace_back("assumes_contiguous");
  file.warnings.insert(file.warnings.end(), resolution.warnings.begin(), resolution.warnings.end());
  if (auto head = reader.read_bytes(0, std::min(length, kHeadHashBytes))) file.head_hash = sha256_hex(*head);

  HitRecord record;
  record.position = position;
  // After a Low or Unknown result the scan goes on inside the claimed range, where another file
  // may still start.
  const bool confident = resolution.confidence == Confidence::Medium || resolution.confidence == Confidence::High;
  if (ctx.options->skip_found_files && confident) {
    record.skip = true;
    record.skip_to = round_up_to_step(sat_add(position, length), ctx.step);
  }

  bool reassembled = false;
  uint64_t head_length = length;
  if (resolution.kind == FileKind::Jpeg) {
    // A found split replaces the whole contiguous candidate, warnings and hash included, and cuts
    // head_length to the first fragment.
    if (auto frag = reassemble_fragmented_jpeg(ctx, position, resolution, reader)) {
      reassembled = true;
      head_length = frag->split;
      RecoveryCandidate joined = new_carved_candidate(id, ctx.engine_id, FileKind::Jpeg);
      joined.source_target_id = ctx.source->description();
      joined.size_estimate = frag->total;
      // With position 1000, split 400 and gap 200 the second fragment starts at 1600; a total of
      // 900 leaves it 500 bytes.
      const uint64_t second = sat_add(sat_add(position, frag->split), frag->gap);
      joined.source_extents = {Extent{position, frag->split, false},
                               Extent{second, frag->total - frag->split, false}};
      joined.confidence = Confidence::Medium;
      joined.confidence_reasons = {signature, "marker_walk_to_eoi", "bifragment_gap:" + std::to_string(frag->gap),
                                   "bifragment_split:" + std::to_string(frag->split), "validated_by_callback"};
      joined.warnings = {"reassembled_fragmented"};
      joined.preview_available = true;
      // A head that cannot be read whole leaves the hash absent, as for contiguous files.
      const auto mapped = ExtentMappedSource::from_extents(joined.source_extents, bytes);
      joined.head_hash = head_hash_of(mapped, frag->total);
      file = std::move(joined);
      // The skip covers the first fragment only, because the foreign data in the gap may hold
      // files of its own. It overrides the skip computed from the contiguous length.
      if (ctx.options->skip_found_files) {
        record.skip = true;
        record.skip_to = round_up_to_step(sat_add(position, frag->split), ctx.step);
      } else {
        record.skip = false;
      }
      // mapped joins both fragments into one run that starts at 0, so the name is read from 0 and
      // not from position.
      append_name(ctx, file, mapped, 0, frag->total);
    }
  }
  if (!reassembled) append_name(ctx, file, bytes, position, length);

  std::optional<RecoveryCandidate> thumb;
  // A deep signature scan looks for a thumbnail in each JPEG; other modes do so only for a
  // contiguous one of Low confidence. This must run before file is moved into the record.
  if (file.detected_type == FileKind::Jpeg &&
      (ctx.scan_options->mode == ScanMode::DeepSignature || (!reassembled && file.confidence == Confidence::Low))) {
    thumb = embedded_thumbnail_candidate(ctx, position, file, head_length);
  }
  record.candidates.push_back(std::move(file));
  if (thumb) record.candidates.push_back(std::move(*thumb));
  return record;
}

}  // namespace vl::carving
