// Rebuilding a JPEG whose header is lost from the header of an intact photo taken by the same
// camera with the same settings: the reference's tables and frame header, the damaged file's
// own dimensions when they survive, and the damaged file's entropy-coded data from the place
// where it decodes best with those tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/error.h"
#include "formats/jpeg/jpeg_scan.h"
#include "repair/engine.h"

namespace vl::repair {

inline constexpr size_t kMaxScanCandidates = 6;
inline constexpr size_t kMaxEntropyCandidates = 12;
inline constexpr uint64_t kFrameHeaderSearchLimit = 1'048'576;
inline constexpr std::string_view kReferenceComment = "Vellarn: header reconstructed from a reference file";

// A byte range [first, second) of the damaged file whose headers belong to something else
// (the Exif thumbnail).
using ExcludedRange = std::optional<std::pair<uint64_t, uint64_t>>;

struct EntropyCandidate {
  uint64_t offset = 0;
  std::string label;  // "after_surviving_sos", "same_offset_as_reference" or "file_start"
};

[[nodiscard]] Result<RepairOutput> repair_jpeg_with_reference(formats::Bytes damaged, formats::Bytes reference,
                                                              const CancelFlag& cancel);
std::vector<uint64_t> find_scan_candidates(formats::Bytes damaged, const ExcludedRange& excluded);
std::optional<formats::FrameHeader> find_damaged_frame_header(formats::Bytes damaged, const ExcludedRange& excluded,
                                                              uint64_t limit);
bool frame_layout_matches(const formats::FrameHeader& a, const formats::FrameHeader& b);

}  // namespace vl::repair
