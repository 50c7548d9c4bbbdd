#include "fs/driver.h"

#include <algorithm>

namespace vl::fs {


void push_warning_capped(std::vector<std::string>& warnings, std::string_view code) {
  if (std::find(warnings.begin(), warnings.end(), code) != warnings.end()) return;
  if (warnings.size() >= kMaxScanWarnings) return;
  warnings.emplace_back(code);
}

void push_warning_unique(std::vector<std::string>& warnings, std::string_view code) {
  if (std::find(warnings.begin(), warnings.end(), code) != warnings.end()) return;
  warnings.emplace_back(code);
}

uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  if (now < start) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

}  // namespace vl::fs
