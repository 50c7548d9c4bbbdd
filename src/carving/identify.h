// Which catalogue signatures one file held in memory carries, each resolved as the carving
// scan would resolve a hit at a file start; best first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "carving/catalog.h"
#include "domain/records.h"

namespace vl::carving {

struct SignatureHit {
  std::string signature;
  FileKind file_type = FileKind::Unknown;
  std::string extension;
  uint64_t length = 0;
  Confidence confidence = Confidence::Low;
  bool covers_whole_input = false;
  std::vector<std::string> reasons;
  std::vector<std::string> warnings;
  std::optional<std::string> suggested_name;

  friend bool operator==(const SignatureHit&, const SignatureHit&) = default;
};

// Never fails; no matching row gives an empty list.
std::vector<SignatureHit> identify_by_signature(std::span<const uint8_t> buffer, const SignatureCatalog& catalogue);

}  // namespace vl::carving
