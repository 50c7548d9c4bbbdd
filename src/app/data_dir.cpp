/*
 * Works out the per-user data folder from a replaceable environment lookup without touching the
 * disk, and separately creates a folder chain level by level with owner-only access.
 */
#include "app/data_dir.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/file_system.h"
#include "platform/this_process.h"
#include "storage/imaging.h"

namespace vl::app {

EnvLookup process_environment() {
  return [](const char* name) -> std::optional<std::string> { return platform::environment_variable(name); };
}

std::optional<std::string> resolve_data_dir(const EnvLookup& env) {
  // XDG base-directory rules ignore a relative XDG_DATA_HOME.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
    return (std::filesystem::path(*xdg) / kAppIdentifier).string();
  if (auto home = env("HOME"); home && !home->empty() && home->front() == '/')
    return (std::filesystem::path(*home) / ".local" / "share" / kAppIdentifier).string();
  return std::nullopt;
}

Status create_private_dirs(const std::string& folder) {
  if (folder.empty()) return fail(storage::destination_error_from_errno(ENOENT));
  std::filesystem::path built;
  for (const auto& part : std::filesystem::path(folder)) {
    built /= part;
    if (part == "/" || part.empty()) continue;
    // EEXIST is no error, so existing parents are passed over, as is a folder another process
    // makes meanwhile. For /a/b the calls are /a, then /a/b.
    if (auto made = platform::make_folder(built.string(), 0700); !made && made.error().os_code != EEXIST)
      return fail(storage::destination_error(made.error()));
  }
  // EEXIST also comes back when a plain file holds the name, so the final path is looked at before
  // success is reported.
  const auto info = platform::path_info(folder);
  if (!info) return fail(storage::destination_error(info.error()));
  if (!info->is_folder()) return fail(storage::destination_error_from_errno(ENOTDIR));
  return {};
}

}  // namespace vl::app
