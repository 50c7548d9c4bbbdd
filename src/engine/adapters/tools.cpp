#include "engine/adapters/tools.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "engine/adapters/photorec.h"
#include "engine/adapters/winfr.h"

namespace vl::engine::adapters {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// An existing file that is not a folder (links followed).
bool is_file_not_dir(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

ToolRow photorec_tool_row() {
  ToolRow row{"VELLARN_PHOTOREC_PATH", {"photorec_win.exe", "photorec.exe", "photorec"}, {}};
  if (auto pf = env("ProgramFiles")) row.extra_folders.push_back((std::filesystem::path(*pf) / "testdisk").string());
  return row;
}

ToolRow winfr_tool_row() {
  ToolRow row{"VELLARN_WINFR_PATH", {"winfr.exe"}, {}};
  if (auto la = env("LOCALAPPDATA")) {
    row.extra_folders.push_back((std::filesystem::path(*la) / "Microsoft" / "WindowsApps").string());
  }
  return row;
}

ToolRow ffprobe_tool_row() { return ToolRow{"VELLARN_FFPROBE_PATH", {"ffprobe.exe", "ffprobe"}, {}}; }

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

std::optional<std::string> locate_tool_executable(const std::string& env_var, const std::vector<std::string>& names,
                                                  const std::vector<std::string>& extra_folders) {
  if (auto v = env(env_var.c_str()); v && is_file_not_dir(*v)) return v;
  std::vector<std::string> folders;
  if (auto p = env("PATH")) folders = split_search_path(*p);
  folders.insert(folders.end(), extra_folders.begin(), extra_folders.end());
  for (const auto& folder : folders) {
    for (const auto& name : names) {
      std::string joined = (std::filesystem::path(folder) / name).string();
      if (is_file_not_dir(joined)) return joined;
    }
  }
  return std::nullopt;
}

std::optional<std::string> locate_tool(const ToolRow& row) {
  return locate_tool_executable(row.env_var, row.file_names, row.extra_folders);
}

RecoveryCandidate new_adapter_candidate(std::string candidate_id, std::string engine_id, FileKind kind) {
  RecoveryCandidate c = new_candidate(std::move(candidate_id), std::move(engine_id), kind, DiscoveryMethod::EngineAdapter);
  c.confidence = Confidence::Unknown;
  c.integrity_status = IntegrityStatus::NotChecked;
  c.is_deleted = true;
  return c;
}

std::vector<std::unique_ptr<RecoveryEngine>> find_external_tools() {
  std::vector<std::unique_ptr<RecoveryEngine>> out;
  out.push_back(std::make_unique<PhotorecEngine>(locate_photorec()));
  out.push_back(std::make_unique<WinfrEngine>(locate_winfr()));
  return out;
}

}  // namespace vl::engine::adapters
