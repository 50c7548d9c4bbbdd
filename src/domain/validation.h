// The verdict of a structure check of one file's bytes: which check ran, what it found and
// the resulting integrity status.
#pragma once

#include <string>
#include <vector>

#include "domain/records.h"

namespace vl {

struct ValidationReport {
  std::string method;               // "independent", "jpeg-structure+...", "ffprobe"
  std::vector<std::string> issues;  // in the order found
  IntegrityStatus status = IntegrityStatus::Unknown;

  friend bool operator==(const ValidationReport&, const ValidationReport&) = default;
};

}  // namespace vl
