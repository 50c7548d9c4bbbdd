#include "domain/candidate_helpers.h"

#include <algorithm>

namespace vl {

namespace {
void add_once(std::vector<std::string>& list, std::string_view code) {
  if (std::find(list.begin(), list.end(), code) == list.end()) list.emplace_back(code);
}
}  // namespace

void add_candidate_reason(RecoveryCandidate& candidate, std::string_view code) {
  add_once(candidate.confidence_reasons, code);
}

void add_candidate_warning(RecoveryCandidate& candidate, std::string_view code) {
  add_once(candidate.warnings, code);
}

void append_safe_name(std::string& out, std::string_view name) {
  // Most names hold nothing to replace and are appended whole; a lead byte 0xC2 only may start
  // a control character, which the loop below decides.
  size_t i = 0;
  while (i < name.size()) {
    const auto b = static_cast<uint8_t>(name[i]);
    if (b == '/' || b == '\\' || b < 0x20 || b == 0x7F || b == 0xC2) break;
    ++i;
  }
  out.append(name.substr(0, i));
  if (i == name.size()) return;
  out.reserve(out.size() + name.size() - i);
  for (; i < name.size(); ++i) {
    const auto b = static_cast<uint8_t>(name[i]);
    if (b == '/' || b == '\\' || b < 0x20 || b == 0x7F) {
      out.push_back('_');
    } else if (b == 0xC2 && i + 1 < name.size() && static_cast<uint8_t>(name[i + 1]) >= 0x80 &&
               static_cast<uint8_t>(name[i + 1]) <= 0x9F) {
      // U+0080..U+009F are C2 80..C2 9F in UTF-8: one character, one replacement.
      out.push_back('_');
      ++i;
    } else {
      out.push_back(name[i]);
    }
  }
}

std::string replace_unsafe_name_chars(std::string_view name) {
  std::string out;
  append_safe_name(out, name);
  return out;
}

}  // namespace vl
