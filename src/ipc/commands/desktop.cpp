// The commands that reach the desktop rather than the core: showing a folder in the file
// manager and opening one of the program's own links. Both hand the desktop's opener a
// single argument, never a shell line, and only after checking what they hand it.

#include <array>
#include <chrono>
#include <cstdint>

#include "app/app.h"
#include "ipc/commands/shared_requests.h"
#include "ipc/links.h"
#include "platform/executable_search.h"
#include "platform/executor.h"
#include "platform/file_system.h"
#include "platform/process.h"

namespace vl::ipc {

namespace {

constexpr size_t kMaxPathBytes = 32'767;

// Remote file systems: their folders are not handed to the file manager.
constexpr std::array<uint64_t, 4> kNetworkFsMagic{0x6969 /* NFS */, 0x517B /* SMB */, 0xFF534D42 /* CIFS */,
                                                  0xFE534D42 /* SMB2 */};

DomainError refused(std::string_view detail) { return DomainError(ErrorKind::InvalidData, std::string(detail)); }

std::string normalized_slashes(std::string text) {
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

// The desktop's opener; VELLARN_OPENER_PATH names another one.
std::optional<std::string> desktop_opener() {
  return platform::find_executable("VELLARN_OPENER_PATH", {"xdg-open"}, {});
}

// xdg-open hands the work to the desktop's own opener and ends, with a non-zero status when
// there is no desktop, no program for the item or the program could not start. It is waited
// for this long so that such an end is told as a failure; one still running then (a browser it
// runs in the foreground) has opened the item.
constexpr std::chrono::milliseconds kOpenerSettle{3000};

}  // namespace

Result<std::string> checked_folder_for_file_manager(const std::string& path) {
  if (path.empty() || path.size() > kMaxPathBytes || path.find('\0') != std::string::npos)
    return std::unexpected(refused("invalid path"));
  // Two leading separators name a network share or a device on other systems.
  if (normalized_slashes(path).starts_with("//")) return std::unexpected(refused("network paths are not opened"));
  if (!path.starts_with('/')) return std::unexpected(refused("path must be absolute"));
  auto resolved = platform::resolve_path(path);
  if (!resolved) return std::unexpected(refused("not a directory"));
  const auto info = platform::path_info(*resolved);
  if (!info || !info->is_folder()) return std::unexpected(refused("not a directory"));
  if (const auto fs = platform::file_system_info(*resolved)) {
    for (uint64_t magic : kNetworkFsMagic)
      if (fs->type == magic) return std::unexpected(refused("network paths are not opened"));
  }
  std::string canonical = std::move(*resolved);
  // An opener would read a leading hyphen as an option.
  if (canonical.starts_with('-')) return std::unexpected(refused("path cannot be passed to the file manager safely"));
  return canonical;
}

namespace {

// Where the opener's reaper runs: the App's executor, or the process's when the App could not
// start (these commands answer without one).
platform::Executor& reaper_executor(const app::AppPtr& app) {
  return app ? app->executor : platform::Executor::process();
}

[[nodiscard]] Reply open_path(const app::AppPtr& app, const PathReq& req) {
  auto folder = checked_folder_for_file_manager(req.path);
  if (!folder) return rejected(folder.error());
  auto opener = desktop_opener();
  if (!opener) return rejected(DomainError(ErrorKind::Internal, "no file manager found (xdg-open)"));
  auto started = platform::spawn_detached(reaper_executor(app), *opener, {*folder}, kOpenerSettle);
  if (!started) return rejected(started.error());
  return "null";
}

struct LinkReq {
  std::string target;
};
constexpr auto kLinkReq = request<LinkReq>("LinkReq", field<&LinkReq::target>("target"));

[[nodiscard]] Reply open_link(const app::AppPtr& app, const LinkReq& req) {
  const std::optional<std::string> target = link_target(req.target);
  if (!target) return rejected(refused("unknown link"));
  const DomainError failed(ErrorKind::Internal, "could not open the link");
  // The table is the program's own; still, only web and mail links go to the opener.
  if (!target->starts_with("https://") && !target->starts_with("http://") && !target->starts_with("mailto:"))
    return rejected(failed);
  auto opener = desktop_opener();
  if (!opener) return rejected(failed);
  if (!platform::spawn_detached(reaper_executor(app), *opener, {*target}, kOpenerSettle)) return rejected(failed);
  return "null";
}

const CommandRegistration kOpenPath{sync_command("open_path", kPathRecord, open_path, AppUse::NotNeeded)};
const CommandRegistration kOpenLink{sync_command("open_link", kLinkReq, open_link, AppUse::NotNeeded)};

}  // namespace

}  // namespace vl::ipc
