// The machine inventory over a scripted sysfs tree and mountinfo text, then the native
// overview built from it. The input is lines: mountinfo lines up to a line "--", then tree
// lines, each one of
//   d <dir> <name> <value>   a file <name> holding <value> in /sys/devices/<dir>
//   l <name> <dir>           /sys/class/block/<name> linking to /sys/devices/<dir>
//   s <dir> <name>           an entry <name> in /sys/devices/<dir>/slaves
// Names are kept to [a-z0-9_-], directories to those and '/', so every file stays inside
// the tree. The overview must hold its invariants whatever the tree says: one target per id,
// each risk flag once, no crash or hang on cycles of slaves or dozens of partitions.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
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

// What an input made in the tree, removed again in reverse order before the next input:
// listing the whole tree to remove it cost more than the rest of the input's work.
struct Made {
  fsys::path path;
  bool dir;
};
std::vector<Made>& made() {
  static std::vector<Made> list;
  return list;
}

void clear_made(const fsys::path& base) {
  bool clean_exit = true;
  auto& list = made();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if ((it->dir ? ::rmdir(it->path.c_str()) : ::unlink(it->path.c_str())) != 0 && errno != ENOENT) clean_exit = false;
  }
  list.clear();
  if (!clean_exit) {
    // Something the list missed: start from an empty tree all the same.
    std::error_code ec;
    fsys::remove_all(base / "sys", ec);
    fsys::create_directories(base / "sys/class/block", ec);
    fsys::create_directories(base / "sys/devices", ec);
    fsys::remove_all(base / "dev", ec);
    fsys::create_directories(base / "dev", ec);
  }
}

// `dir` and the directories up to it below `within`, each noted when this made it.
void make_dirs(const fsys::path& within, std::string_view rel) {
  fsys::path at = within;
  size_t i = 0;
  while (i < rel.size()) {
    const size_t j = std::min(rel.find('/', i), rel.size());
    at /= std::string(rel.substr(i, j - i));
    if (::mkdir(at.c_str(), 0755) == 0) made().push_back({at, true});
    i = j + 1;
  }
}

// A file holding `text`, noted when this made it. Plain system calls: a stream per file
// cost more than the read that follows.
void put_file(const fsys::path& path, std::string_view text, bool note = true) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    if (note) made().push_back({path, false});
  } else if (errno == EEXIST) {
    fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) return;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

// The tree's folder, named after this process. libFuzzer ends without running exit
// handlers, so the folders of processes that have gone are removed here instead.
const fsys::path& root() {
  static const fsys::path dir = [] {
    // The tree is made anew for every input: in memory (tmpfs) that costs no disk writes.
    std::error_code ec;
    const fsys::path parent = fsys::is_directory("/dev/shm", ec) ? fsys::path("/dev/shm") : fsys::temp_directory_path();
    constexpr std::string_view kPrefix = "vl-fuzz-inventory-";
    for (fsys::directory_iterator it(parent, ec), stop; !ec && it != stop; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with(kPrefix)) continue;
      const long pid = std::strtol(name.c_str() + kPrefix.size(), nullptr, 10);
      std::error_code e;
      if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) fsys::remove_all(it->path(), e);
    }
    fsys::path made_dir = parent / (std::string(kPrefix) + std::to_string(::getpid()));
    fsys::remove_all(made_dir, ec);
    fsys::create_directory(made_dir, ec);
    std::atexit([] {
      std::error_code e;
      fsys::remove_all(root(), e);
    });
    return made_dir;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const fsys::path base = root();
  std::error_code ec;
  static const bool ready = [&] {
    fsys::create_directories(base / "sys/class/block", ec);
    fsys::create_directories(base / "sys/devices", ec);
    fsys::create_directories(base / "dev", ec);
    return true;
  }();
  (void)ready;
  clear_made(base);

  const size_t split = text.find("\n--\n");
  const std::string_view mountinfo = text.substr(0, split);
  std::string_view tree = split == std::string_view::npos ? std::string_view() : text.substr(split + 4);
  {
    put_file(base / "mountinfo", mountinfo, false);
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
      make_dirs(base / "sys/devices", w[1]);
      put_file(base / "sys/devices" / std::string(w[1]) / std::string(w[2]), std::string(w[3]) + '\n');
    } else if (w[0] == "l" && clean(w[1], false) && clean(w[2], true)) {
      make_dirs(base / "sys/devices", w[2]);
      const fsys::path link = base / "sys/class/block" / std::string(w[1]);
      const fsys::path dir = base / "sys/devices" / std::string(w[2]);
      if (::symlink(dir.c_str(), link.c_str()) == 0) made().push_back({link, false});
      put_file(base / "dev" / std::string(w[1]), {});
    } else if (w[0] == "s" && clean(w[1], true) && clean(w[2], false)) {
      make_dirs(base / "sys/devices", std::string(w[1]) + "/slaves");
      put_file(base / "sys/devices" / std::string(w[1]) / "slaves" / std::string(w[2]), {});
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
