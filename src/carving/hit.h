// What one confirmed hit becomes: the carved file's candidate (contiguous, or reassembled
// from two fragments), an embedded thumbnail where one is reported, and where the scan goes on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "carving/context.h"
#include "carving/reader.h"
#include "carving/resolve.h"
#include "domain/records.h"

namespace vl::carving {

struct HitRecord {
  bool skip = false;
  uint64_t skip_to = 0;
  std::vector<RecoveryCandidate> candidates;  // the file, then its thumbnail when found
  uint64_t position = 0;
};

// Where a JPEG interrupted by foreign data continues (two fragments).
struct BifragmentResult {
  uint64_t split = 0;
  uint64_t gap = 0;
  uint64_t total = 0;

  friend bool operator==(const BifragmentResult&, const BifragmentResult&) = default;
};

inline constexpr uint64_t kHeadHashBytes = 4096;
inline constexpr uint64_t kThumbnailHeadBytes = 262'144;

// The record with its constant fields; the rest is filled by the caller.
RecoveryCandidate new_carved_candidate(std::string candidate_id, std::string engine_id, FileKind kind);

HitRecord build_hit_candidates(CarveContext& context, uint64_t position, const SignatureRow& row,
                               const Resolution& resolution, BoundedReader& reader);

// Lower-case hex SHA-256 of the first min(length, 4096) bytes of source from 0; absent when
// they cannot all be read.
std::optional<std::string> head_hash_of(const BlockSource& source, uint64_t length);
std::string sha256_hex(std::span<const uint8_t> bytes);

bool kind_has_preview(FileKind kind);

// The fragment search for a JPEG hit (none when the file needs no reassembly or none is found).
std::optional<BifragmentResult> reassemble_fragmented_jpeg(CarveContext& context, uint64_t position,
                                                           const Resolution& resolution, BoundedReader& reader);

// The embedded EXIF thumbnail of a carved JPEG as a second candidate. head_length is the
// length of the file's first (or only) run of bytes.
std::optional<RecoveryCandidate> embedded_thumbnail_candidate(CarveContext& context, uint64_t position,
                                                              const RecoveryCandidate& file, uint64_t head_length);

}  // namespace vl::carving
