#include "lostwork/files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace vl::lostwork {
namespace {

EntryType type_of_mode(mode_t mode) {
  if (S_ISLNK(mode)) return EntryType::Link;
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISREG(mode)) return EntryType::File;
  return EntryType::Other;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

std::expected<std::vector<FolderEntry>, int> list_folder(const std::string& folder, size_t most) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return std::unexpected(errno);
  std::vector<FolderEntry> out;
  while (out.size() < most) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (!e) break;  // the end, or an entry that cannot be read: the listing stops there
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    FolderEntry entry{std::string(name), join_path(folder, name), EntryType::Other};
    switch (e->d_type) {
      case DT_DIR: entry.type = EntryType::Directory; break;
      case DT_REG: entry.type = EntryType::File; break;
      case DT_LNK: entry.type = EntryType::Link; break;
      case DT_UNKNOWN: {
        struct stat st {};
        if (::lstat(entry.path.c_str(), &st) != 0) continue;  // vanished: passed over
        entry.type = type_of_mode(st.st_mode);
        break;
      }
      default: entry.type = EntryType::Other; break;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::expected<Attributes, int> read_attributes(const std::string& path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::unexpected(errno);
  Attributes a;
  a.type = type_of_mode(st.st_mode);
  a.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  a.modified = static_cast<int64_t>(st.st_mtim.tv_sec);
  return a;
}

std::string io_error_text(int err) { return error_from_errno(err).message; }

std::string join_path(const std::string& a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out = a;
  if (out.back() != '/') out.push_back('/');
  out += b;
  return out;
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    if (i > start) parts.push_back(path.substr(start, i - start));
    start = i + 1;
  }
  return parts;
}

bool same_path(std::string_view a, std::string_view b) {
  // A leading separator (an absolute path) is part of the path's identity.
  auto rooted = [](std::string_view p) { return !p.empty() && (p[0] == '/' || p[0] == '\\'); };
  return rooted(a) == rooted(b) && path_components(a) == path_components(b);
}

bool path_less(std::string_view a, std::string_view b) {
  auto pa = path_components(a);
  auto pb = path_components(b);
  return std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end());
}

std::string last_path_component(std::string_view path) {
  size_t at = path.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace vl::lostwork
