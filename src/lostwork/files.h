// The file-system calls of the lost-work finders: folder listings, attributes read without
// following links, and the path helpers they share. Everything here only reads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/error.h"
#include "domain/path_text.h"
#include "platform/read_file.h"

namespace vl::lostwork {

enum class EntryType : uint8_t { File, Directory, Link, Other };

// One entry of a folder listing; its type is the entry's own, never taken through a link.
struct FolderEntry {
  std::string name;  // as stored (bytes)
  std::string path;  // the folder joined with the name
  EntryType type = EntryType::Other;
};

struct Attributes {
  EntryType type = EntryType::Other;
  uint64_t size = 0;
  int64_t modified = 0;  // last-write time, whole Unix seconds (may be negative)
};

// The folder's entries ("." and ".." left out), at most `most` of them, in listing order; an
// entry that vanishes meanwhile is passed over. The I/O error of a folder that cannot be
// opened or read.
[[nodiscard]]
Result<std::vector<FolderEntry>> list_folder(const std::string& folder, size_t most = std::numeric_limits<size_t>::max());

// lstat (follow false) or stat (follow true); the I/O error on failure.
[[nodiscard]] Result<Attributes> read_attributes(const std::string& path, bool follow = false);

// At most the first `most` bytes of the file at path, opened read-only without following a link
// at it or waiting on a pipe; a larger file gives its first `most` bytes.
[[nodiscard]] Result<std::vector<uint8_t>> read_head(const std::string& path, size_t most);

using vl::join_path;

// The components of a path split at '/' and '\' (empty ones dropped).
std::vector<std::string_view> path_components(std::string_view path);
// Equal component by component, '/' and '\' alike, letters compared exactly.
bool same_path(std::string_view a, std::string_view b);
// Order of paths compared component by component, each component by its bytes.
bool path_less(std::string_view a, std::string_view b);
// A key equal for two paths exactly when same_path holds for them (for lookups in a set).
std::string path_identity(std::string_view path);

// The text after the last '/' or '\' (the whole text when there is none): a Windows path's
// file name however its folders are separated.
inline std::string windows_file_name(std::string_view path) {
  return std::string(vl::last_path_component(path, "/\\"));
}

// A stable sort: equal elements keep their order, the position breaking the tie (without
// std::stable_sort's deprecated temporary buffer).
template <typename T, typename Less>
void stable_sort_by(std::vector<T>& items, Less less) {
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (less(items[a], items[b])) return true;
    if (less(items[b], items[a])) return false;
    return a < b;
  });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

// ASCII letters lower-cased, everything else kept.
std::string ascii_lower(std::string_view text);

}  // namespace vl::lostwork
