// The machine inventory over a scripted sysfs tree and mountinfo text, then the native
// overview built from it. The input is lines: mountinfo lines up to a line "--", then tree
// lines, each one of
//   d <dir> <name> <value>   a file <name> holding <value> in /sys/devices/<dir>
//   l <name> <dir>           /sys/class/block/<name> linking to /sys/devices/<dir>
//   s <dir> <name>           an entry <name> in /sys/devices/<dir>/slaves
// Names are kept to [a-z0-9_-], directories to those and '/', so every file stays inside
// the tree. The overview must hold its invariants whatever the tree says: one target per id,
// each risk flag once, no crash or hang on cycles of slaves or dozens of partitions.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/overview.h"
#include "platform/inventory.h"
#include "platform/linux/mountinfo.h"

namespace {

namespace fsys = std::filesystem;

constexpr size_t kMaxTreeLines = 64;

bool clean(std::string_view text, bool slash) {
  if (text.empty() || text.size() > 64) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                    (slash && c == '/' && i > 0 && text[i - 1] != '/');
    if (!ok) return false;
  }
  return text.back() != '/';
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size() && out.size() < 4) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = i;
    // The last word of a file line is the rest of the line.
    if (out.size() == 3) j = line.size();
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

const fsys::path& root() {
  static const fsys::path dir = [] {
    // The tree is made anew for every input: in memory (tmpfs) that costs no disk writes.
    std::error_code ec;
    const fsys::path parent = fsys::is_directory("/dev/shm", ec) ? fsys::path("/dev/shm") : fsys::temp_directory_path();
    std::string pattern = (parent / "vl-fuzz-inventory-XXXXXX").string();
    return fsys::path(::mkdtemp(pattern.data()));
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const fsys::path base = root();
  std::error_code ec;
  fsys::remove_all(base / "sys", ec);
  fsys::create_directories(base / "sys/class/block", ec);
  fsys::create_directories(base / "sys/devices", ec);
  fsys::create_directories(base / "dev", ec);

  const size_t split = text.find("\n--\n");
  const std::string_view mountinfo = text.substr(0, split);
  std::string_view tree = split == std::string_view::npos ? std::string_view() : text.substr(split + 4);
  {
    std::ofstream(base / "mountinfo", std::ios::binary | std::ios::trunc) << mountinfo;
    size_t at = 0;
    while (at <= mountinfo.size()) {
      const size_t end = std::min(mountinfo.find('\n', at), mountinfo.size());
      if (auto entry = vl::platform::parse_mountinfo_line(mountinfo.substr(at, end - at))) {
        if (entry->mount_point.empty()) __builtin_trap();
      }
      at = end + 1;
    }
  }
  size_t lines = 0;
  while (!tree.empty() && lines++ < kMaxTreeLines) {
    const size_t end = std::min(tree.find('\n'), tree.size());
    const auto w = words(tree.substr(0, end));
    tree = end < tree.size() ? tree.substr(end + 1) : std::string_view();
    if (w.size() < 3) continue;
    if (w[0] == "d" && w.size() == 4 && clean(w[1], true) && clean(w[2], false)) {
      const fsys::path dir = base / "sys/devices" / std::string(w[1]);
      fsys::create_directories(dir, ec);
      std::ofstream(dir / std::string(w[2]), std::ios::binary | std::ios::trunc) << w[3] << '\n';
    } else if (w[0] == "l" && clean(w[1], false) && clean(w[2], true)) {
      const fsys::path dir = base / "sys/devices" / std::string(w[2]);
      fsys::create_directories(dir, ec);
      fsys::create_directory_symlink(dir, base / "sys/class/block" / std::string(w[1]), ec);
      std::ofstream(base / "dev" / std::string(w[1]), std::ios::trunc);
    } else if (w[0] == "s" && clean(w[1], true) && clean(w[2], false)) {
      const fsys::path dir = base / "sys/devices" / std::string(w[1]) / "slaves";
      fsys::create_directories(dir, ec);
      std::ofstream(dir / std::string(w[2]), std::ios::trunc);
    }
  }

  const vl::platform::InventoryPaths paths{(base / "sys").string(), (base / "mountinfo").string(),
                                           (base / "dev").string()};
  const auto inventory = vl::platform::read_machine_inventory(paths);
  const auto overview = vl::diagnostics::build_native_overview(inventory, nullptr);
  std::set<std::string> ids;
  for (const auto& t : overview.targets) {
    if (!ids.insert(t.target_id).second) __builtin_trap();
    auto flags = t.risk_flags;
    std::sort(flags.begin(), flags.end());
    if (std::adjacent_find(flags.begin(), flags.end()) != flags.end()) __builtin_trap();
  }
  return 0;
}
