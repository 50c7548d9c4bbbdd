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
#include <map>
#include <optional>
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

// The tree an input asks for, by path below the tree's folder: "sys/devices/...",
// "sys/class/block/<name>" and "dev/<name>". The folders "sys", "sys/class",
// "sys/class/block", "sys/devices" and "dev" always exist and are not listed.
enum class Kind : uint8_t { Dir, File, Link };
struct Node {
  Kind kind;
  std::string content;  // a file's bytes, a link's target (a path below the folder)
};
using Tree = std::map<std::string, Node>;

bool is_root_dir(std::string_view path) {
  return path == "sys" || path == "sys/class" || path == "sys/class/block" || path == "sys/devices" || path == "dev";
}

std::string_view parent_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

bool is_dir(const Tree& tree, std::string_view path) {
  if (is_root_dir(path)) return true;
  const auto it = tree.find(std::string(path));
  return it != tree.end() && it->second.kind == Kind::Dir;
}

// What the system calls the tree was once made with do, played on the model: a folder is
// made where nothing is, a file is made or overwritten where no folder is, a link is made
// where nothing is; each only inside a folder.
void plan_dirs(Tree& tree, std::string_view rel) {
  std::string at = "sys/devices";
  size_t i = 0;
  while (i < rel.size()) {
    const size_t j = std::min(rel.find('/', i), rel.size());
    const bool parent_ok = is_dir(tree, at);
    at += '/';
    at += rel.substr(i, j - i);
    if (parent_ok && !tree.contains(at)) tree.emplace(at, Node{Kind::Dir, {}});
    i = j + 1;
  }
}

void plan_file(Tree& tree, const std::string& path, std::string text) {
  if (!is_dir(tree, parent_of(path))) return;
  auto [it, made] = tree.try_emplace(path, Node{Kind::File, {}});
  if (it->second.kind == Kind::File) it->second.content = std::move(text);
}

void plan_link(Tree& tree, const std::string& path, std::string target) {
  tree.try_emplace(path, Node{Kind::Link, std::move(target)});
}

bool write_text(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A file holding `text`, made anew or overwritten. Plain system calls: a stream per file
// cost more than the read that follows.
bool put_file(const fsys::path& path, std::string_view text, bool fresh) {
  const int fd = fresh ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)
                       : ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool ok = write_text(fd, text);
  ::close(fd);
  return ok;
}

bool make(const fsys::path& base, const std::string& path, const Node& node) {
  const fsys::path at = base / path;
  switch (node.kind) {
    case Kind::Dir:
      return ::mkdir(at.c_str(), 0755) == 0;
    case Kind::File:
      return put_file(at, node.content, true);
    case Kind::Link:
      return ::symlink((base / node.content).c_str(), at.c_str()) == 0;
  }
  return false;
}

bool remove(const fsys::path& base, const std::string& path, const Node& node) {
  const fsys::path at = base / path;
  return (node.kind == Kind::Dir ? ::rmdir(at.c_str()) : ::unlink(at.c_str())) == 0;
}

// The tree as it stands on disk, when it is known to match.
struct OnDisk {
  Tree tree;
  bool known = true;
};
OnDisk& on_disk() {
  static OnDisk state;
  return state;
}

void reset_tree(const fsys::path& base) {
  std::error_code ec;
  fsys::remove_all(base / "sys", ec);
  fsys::create_directories(base / "sys/class/block", ec);
  fsys::create_directories(base / "sys/devices", ec);
  fsys::remove_all(base / "dev", ec);
  fsys::create_directories(base / "dev", ec);
}

// Brings the tree on disk to `want` by changing only what differs from the previous input's
// tree: consecutive inputs mostly share their trees, and making and removing every file for
// every input cost more than the inventory's own reads.
void apply(const fsys::path& base, Tree want) {
  OnDisk& disk = on_disk();
  bool ok = disk.known;
  if (ok) {
    // Children sort after their folder: removed first, made after it.
    for (auto it = disk.tree.rbegin(); ok && it != disk.tree.rend(); ++it) {
      const auto w = want.find(it->first);
      const bool keep = w != want.end() && w->second.kind == it->second.kind &&
                        (it->second.kind != Kind::Link || w->second.content == it->second.content);
      if (!keep) ok = remove(base, it->first, it->second);
    }
    for (auto it = want.begin(); ok && it != want.end(); ++it) {
      const auto d = disk.tree.find(it->first);
      const bool kept = d != disk.tree.end() && d->second.kind == it->second.kind &&
                        (it->second.kind != Kind::Link || d->second.content == it->second.content);
      if (!kept) {
        ok = make(base, it->first, it->second);
      } else if (it->second.kind == Kind::File && d->second.content != it->second.content) {
        ok = put_file(base / it->first, it->second.content, false);
      }
    }
  }
  if (!ok) {
    // Something did not go as the model said: start from an empty tree.
    reset_tree(base);
    ok = true;
    for (const auto& [path, node] : want) ok = make(base, path, node) && ok;
  }
  disk.tree = std::move(want);
  disk.known = ok;
}

// The tree's folder, named after this process. libFuzzer ends without running exit
// handlers, so the folders of processes that have gone are removed here instead.
const fsys::path& root() {
  static const fsys::path dir = [] {
    // The tree lives in memory (tmpfs): changing it costs no disk writes.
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
    return made_dir;
  }();
  // Registered once the path is made, so that the handler runs before the path is destroyed
  // (a handler registered while it was being made ran after, and removed nothing).
  static const bool removed_at_exit = std::atexit([] {
    std::error_code e;
    fsys::remove_all(dir, e);
  }) == 0;
  (void)removed_at_exit;
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const fsys::path& base = root();
  static const bool ready = [&] {
    reset_tree(base);
    return true;
  }();
  (void)ready;

  const size_t split = text.find("\n--\n");
  const std::string_view mountinfo = text.substr(0, split);
  std::string_view tree = split == std::string_view::npos ? std::string_view() : text.substr(split + 4);
  {
    // Written only when it differs from the previous input's.
    static std::optional<std::string> written;
    if (written != mountinfo) {
      written.reset();
      if (put_file(base / "mountinfo", mountinfo, false) || put_file(base / "mountinfo", mountinfo, true)) {
        written = std::string(mountinfo);
      }
    }
    size_t at = 0;
    while (at <= mountinfo.size()) {
      const size_t end = std::min(mountinfo.find('\n', at), mountinfo.size());
      if (auto entry = vl::platform::parse_mountinfo_line(mountinfo.substr(at, end - at))) {
        if (entry->mount_point.empty()) __builtin_trap();
      }
      at = end + 1;
    }
  }
  Tree want;
  size_t lines = 0;
  while (!tree.empty() && lines++ < kMaxTreeLines) {
    const size_t end = std::min(tree.find('\n'), tree.size());
    const auto w = words(tree.substr(0, end));
    tree = end < tree.size() ? tree.substr(end + 1) : std::string_view();
    if (w.size() < 3) continue;
    const std::string devices = "sys/devices/";
    if (w[0] == "d" && w.size() == 4 && clean(w[1], true) && clean(w[2], false)) {
      plan_dirs(want, w[1]);
      plan_file(want, devices + std::string(w[1]) + '/' + std::string(w[2]), std::string(w[3]) + '\n');
    } else if (w[0] == "l" && clean(w[1], false) && clean(w[2], true)) {
      plan_dirs(want, w[2]);
      plan_link(want, "sys/class/block/" + std::string(w[1]), devices + std::string(w[2]));
      plan_file(want, "dev/" + std::string(w[1]), {});
    } else if (w[0] == "s" && clean(w[1], true) && clean(w[2], false)) {
      plan_dirs(want, std::string(w[1]) + "/slaves");
      plan_file(want, devices + std::string(w[1]) + "/slaves/" + std::string(w[2]), {});
    }
  }
  apply(base, std::move(want));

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
