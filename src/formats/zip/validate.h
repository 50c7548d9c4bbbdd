// The structure check of ZIP-based files (plain archives, OOXML, OpenDocument, HWPX, EPUB):
// every entry located, decompressed within the reader's limits and compared with its CRC-32,
// then the members a reader of the container format needs.
#pragma once

#include <string>
#include <vector>

#include "domain/error.h"
#include "domain/file_kind.h"
#include "formats/common.h"

namespace vl::formats::zip {

inline constexpr const char* kZipMethod = "zip-cd+inflate+crc32";
inline constexpr std::string_view kReconstructionMarker = "Vellarn:partial-reconstruction";
// In a rebuilt archive's comment: the names, joined by '|', of entries kept although their
// data failed its CRC-32 or size check.
inline constexpr std::string_view kDamagedEntriesKey = "damaged:";

struct ZipEntryList;

// Never fails.
ValidationReport validate_zip(Bytes bytes, FileKind kind, const CancelFlag& cancel);
// The same check over a listing recover_zip_entries made of these bytes, and the container's
// member issues when check_container_parts already gave them: a caller that has both does
// not decompress every entry again.
ValidationReport validate_zip_listing(Bytes bytes, FileKind kind, const ZipEntryList& list,
                                      const std::vector<std::string>* container_issues, const CancelFlag& cancel);
// Issue texts of the container's members: those its format needs, looked up by name, then
// every other XML part, judged whole however long (or said to be unchecked); empty for
// plain archives.
[[nodiscard]]
Result<std::vector<std::string>> check_container_parts(Bytes bytes, FileKind kind, const CancelFlag& cancel);

}  // namespace vl::formats::zip
