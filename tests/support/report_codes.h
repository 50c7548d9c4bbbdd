// The codes of a report's issues, in order: what most checks of an inspection compare.
#pragma once

#include <string>
#include <vector>

namespace vl::test {

template <typename Report>
std::vector<std::string> codes(const Report& report) {
  std::vector<std::string> out;
  for (const auto& issue : report.issues) out.push_back(issue.code);
  return out;
}

}  // namespace vl::test
