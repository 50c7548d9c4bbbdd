// Names for carved files from their embedded metadata (photo dates and cameras, document
// titles, movie creation times, song tags).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "carving/names/exif.h"
#include "domain/block_source.h"
#include "domain/file_kind.h"

namespace vl::carving {

struct NameProposal {
  std::string name;
  std::string evidence;  // "name_from_exif", "name_from_pdf_title", ...

  friend bool operator==(const NameProposal&, const NameProposal&) = default;
};

// Reads the candidate's own bytes [offset, offset + length) of source; never fails.
std::optional<NameProposal> propose_carved_name(const BlockSource& source, uint64_t offset, uint64_t length,
                                                FileKind kind, const std::vector<std::string>& evidence);

// "IMG_" with the capture date and the camera, as a finished file name; nothing when the
// summary has neither.
std::optional<std::string> exif_base_name(const ExifSummary& summary, std::string_view extension);

}  // namespace vl::carving
