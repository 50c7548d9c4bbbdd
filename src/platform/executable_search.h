// Finding the outside programs the core runs: a variable naming the program, else the folders
// of PATH, then further folders. The one place the program search path is read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::platform {

// The folders of a PATH value: split at ':' outside double quotes, quotes removed, empty
// entries dropped (they would mean the current folder).
std::vector<std::string> split_search_path(std::string_view path);

// The value of env_var when it names an existing non-folder; else the first PATH folder (then
// extra folder) holding one of the names, folder order before name order.
std::optional<std::string> find_executable(const std::string& env_var, const std::vector<std::string>& names,
                                           const std::vector<std::string>& extra_folders);

}  // namespace vl::platform
