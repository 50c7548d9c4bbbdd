// The members of a possibly damaged ZIP package as far as they can be read: found through
// the central directory or, when that is unusable, by scanning local headers; each with its
// bytes (possibly incomplete) and whether it was read whole with a matching CRC-32. The
// package check and the document salvage read packages through it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/error.h"
#include "repair/zip/records.h"

namespace vl::repair::zip {

// The most bytes one part is inflated to, and the reader's total inflate budget.
inline constexpr uint64_t kMaxPartBytes = 67'108'864;
inline constexpr uint64_t kPartsInflateBudget = 1'073'741'824;

struct ZipPart {
  std::string name;  // invalid UTF-8 replaced
  std::vector<uint8_t> data;
  bool intact = false;
};

using PartFilter = std::function<bool(std::string_view name)>;

// Fails only with the cancellation error. Directory entries (names ending in '/') are
// skipped; one part per name (see the replacement rule in parts.cpp).
Result<std::vector<ZipPart>> read_zip_parts(Bytes archive, const PartFilter& accept, const CancelFlag& cancel);

}  // namespace vl::repair::zip
