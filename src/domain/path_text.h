// Paths as text: the last component, the parent folder and a join, worked out from the
// characters alone (nothing on disk is looked at, no link resolved).
#pragma once

#include <string>
#include <string_view>

namespace vl {

// What follows the last separator (the whole path without one; empty after a trailing one).
// Windows paths, as recovered files and shortcuts carry them, pass "/\\".
std::string_view last_path_component(std::string_view path, std::string_view separators = "/");

// The folder that holds path as the path names it ("/a/b" → "/a", "/a" → "/", "a/" → "a");
// "." when the path names none.
std::string parent_folder_of(std::string_view path);

// folder + '/' + name, with no doubled separator; name alone when folder is empty.
std::string join_path(std::string_view folder, std::string_view name);

}  // namespace vl
