/*
 * Finds a file's kind from its extension; the first kind in table order that lists the extension
 * wins, and a name ending in a full stop is unknown.
 */
#include "fs/kind_lookup.h"

#include <string>

namespace vl::fs {

FileKind kind_from_file_name(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return FileKind::Unknown;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (FileKind kind : all_file_kinds()) {
    for (std::string_view e : file_kind_info(kind).recognised_extensions) {
      if (e == ext) return kind;
    }
  }
  return FileKind::Unknown;
}

}  // namespace vl::fs
