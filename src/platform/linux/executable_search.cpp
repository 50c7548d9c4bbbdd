/*
 * Finds a program's file by name. find_executable takes the path in an environment variable if it
 * names a file, then tries the folders of PATH as split by split_search_path, then the extra
 * folders.
 */
#include "platform/executable_search.h"

#include <filesystem>

#include "platform/file_system.h"
#include "platform/this_process.h"

namespace vl::platform {
namespace {

// An existing file that is not a folder (links followed).
bool is_file_not_dir(const std::string& path) {
  if (path.empty()) return false;
  const auto info = path_info(path);
  return info && !info->is_folder();
}

}  // namespace

// Colons inside double quotes do not split, and the quotes are dropped: /a:"/b:c"::/d gives /a,
// /b:c and /d. Empty entries are left out, so they never stand for the current folder.
std::vector<std::string> split_search_path(std::string_view path) {
  std::vector<std::string> out;
  std::string current;
  bool quoted = false;
  auto flush = [&] {
    if (!current.empty()) out.push_back(current);
    current.clear();
  };
  for (char c : path) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ':' && !quoted) {
      flush();
    } else {
      current.push_back(c);
    }
  }
  flush();
  return out;
}

std::optional<std::string> find_executable(const std::string& env_var, const std::vector<std::string>& names,
                                           const std::vector<std::string>& extra_folders) {
  if (auto v = environment_variable(env_var); v && is_file_not_dir(*v)) return v;
  std::vector<std::string> folders;
  if (auto p = environment_variable("PATH")) folders = split_search_path(*p);
  folders.insert(folders.end(), extra_folders.begin(), extra_folders.end());
  for (const auto& folder : folders) {
    // Folder order outranks name order: the last name in the first folder wins over the first name
    // in the second.
    for (const auto& name : names) {
      std::string joined = (std::filesystem::path(folder) / name).string();
      if (is_file_not_dir(joined)) return joined;
    }
  }
  return std::nullopt;
}

}  // namespace vl::platform
