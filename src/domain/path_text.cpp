/*
 * Splits and joins paths by text alone; the parent is left to std::filesystem, the rest is
 * character work.
 */
#include "domain/path_text.h"

#include <filesystem>

namespace vl {

std::string_view last_path_component(std::string_view path, std::string_view separators) {
  // Any one character of separators ends the search, so "a\\b/c" with "/\\" gives "c".
  const size_t at = path.find_last_of(separators);
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

std::string parent_folder_of(std::string_view path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty()) return std::string(name);
  if (out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

}  // namespace vl
