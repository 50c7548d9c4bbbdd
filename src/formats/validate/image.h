// Structure validators of TIFF and the raw photo kinds built on it, Fujifilm raw files,
// Photoshop documents and icons: container walks; of a plain TIFF the strips are decoded too.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "domain/file_kind.h"
#include "formats/common.h"

namespace vl::formats {

inline constexpr size_t kMaxTiffIfds = 64;
inline constexpr size_t kMaxTiffEntries = 1'000;
inline constexpr size_t kMaxTiffPointers = 64;

// The SHORT or LONG values of one directory entry (at entry) when every value lies in bytes.
std::optional<std::vector<uint64_t>> read_tiff_values(Bytes bytes, bool little_endian, size_t entry);

ValidationReport validate_tiff(Bytes bytes, FileKind kind, const CancelFlag& cancel);
ValidationReport validate_raf(Bytes bytes);
ValidationReport validate_psd(Bytes bytes, const CancelFlag& cancel);
ValidationReport validate_ico(Bytes bytes);

}  // namespace vl::formats
