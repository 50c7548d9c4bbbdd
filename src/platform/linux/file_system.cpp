/*
 * Wraps Linux calls on paths, descriptors, folders and whole file systems, and turns a failed
 * call's errno into an error value that names the operation and, where one is known, the path. The
 * path and descriptor variants of a query meet in one converter, so both fill the result alike.
 * Descriptors opened for a caller come back inside a UniqueFd, while a plain int passed in stays
 * the caller's to close. The existence test, the hole search and the cache advice report no error.
 * Tree removal checks the top entry by path, then works downwards through open folder descriptors.
 */
#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace vl::platform {

namespace {

PathKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return PathKind::Regular;
  if (S_ISDIR(mode)) return PathKind::Folder;
  if (S_ISLNK(mode)) return PathKind::Link;
  if (S_ISBLK(mode)) return PathKind::BlockDevice;
  if (S_ISCHR(mode)) return PathKind::CharDevice;
  if (S_ISFIFO(mode)) return PathKind::Pipe;
  if (S_ISSOCK(mode)) return PathKind::Socket;
  return PathKind::Other;
}

// Nanoseconds since 1970, held at the int64 limits for a time outside the years 1677 to 2262
// (a recovered file may carry any time its medium held).
int64_t nanoseconds_of(const struct timespec& t) {
  constexpr int64_t kPerSecond = 1'000'000'000;
  const auto seconds = static_cast<int64_t>(t.tv_sec);
  // The quotient is 9223372036. That very second is held at the limit too, because 9223372036 *
  // 10^9 plus a tv_nsec above 854775807 would overflow.
  if (seconds >= INT64_MAX / kPerSecond) return INT64_MAX;
  // Division truncates to -9223372036. That second itself still fits, since tv_nsec only moves the
  // sum upwards, so the test is a strict less-than.
  if (seconds < INT64_MIN / kPerSecond) return INT64_MIN;
  return seconds * kPerSecond + t.tv_nsec;
}

PathInfo info_of(const struct stat& st) {
  PathInfo info;
  info.kind = kind_of(st.st_mode);
  // st_size is signed; a negative value cast directly would become an enormous length.
  info.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  info.special_device = static_cast<uint64_t>(st.st_rdev);
  info.modified_ns = nanoseconds_of(st.st_mtim);
  // Keeps the rwx bits plus set-user-ID, set-group-ID and sticky, and drops the file type bits,
  // which kind already tells.
  info.permissions = static_cast<uint32_t>(st.st_mode & 07777);
  return info;
}

int read_only_flags(const ReadOnlyOptions& options) {
  // O_NOFOLLOW concerns only the last component of the path; links in the folders before it are
  // still followed. O_NOCTTY keeps a terminal device from becoming the controlling terminal of the
  // process.
  return O_RDONLY | O_CLOEXEC | O_NOCTTY | (options.follow_links ? 0 : O_NOFOLLOW) |
         (options.nonblocking ? O_NONBLOCK : 0) | (options.folder ? O_DIRECTORY : 0);
}

// A negative dir selects plain open, where a relative name starts at the working directory. No
// mode is passed, so flags must not ask for creation. An open interrupted by a signal is tried
// again.
Result<UniqueFd> opened(int dir, const std::string& name, int flags) {
  for (;;) {
    const int fd = dir >= 0 ? ::openat(dir, name.c_str(), flags) : ::open(name.c_str(), flags);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return fail(error_from_errno(errno, "open", name));
  }
}

FileSystemInfo file_system_of(const struct statfs& fs) {
  FileSystemInfo info;
  info.type = static_cast<uint64_t>(fs.f_type);
  // The counts are in fragments; a file system that names no fragment size counts in blocks.
  info.block_size = static_cast<uint64_t>(fs.f_frsize > 0 ? fs.f_frsize : fs.f_bsize);
  constexpr uint64_t kMax = ~uint64_t{0};
  // Holds the product at kMax instead of wrapping: with 4096-byte blocks, a count of 2^52 or more
  // gives kMax. The test for a zero block size comes first to avoid dividing by it; the result is
  // then 0.
  const auto bytes = [&](uint64_t count) {
    return info.block_size > 0 && count > kMax / info.block_size ? kMax : count * info.block_size;
  };
  info.total_bytes = bytes(static_cast<uint64_t>(fs.f_blocks));
  // f_bavail counts what an unprivileged process may use, so blocks reserved for root are not
  // reported as free.
  info.free_bytes = bytes(static_cast<uint64_t>(fs.f_bavail));
  return info;
}

}  // namespace

Result<PathInfo> path_info(const std::string& path, bool follow_links) {
  struct stat st{};
  const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return fail(error_from_errno(errno, "stat", path));
  return info_of(st);
}

Result<PathInfo> path_info(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(error_from_errno(errno, "stat", ""));
  return info_of(st);
}

// lstat looks at the entry itself, so a link whose target is missing exists. False also covers
// other failures, such as a parent folder that may not be searched.
bool path_exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

Result<UniqueFd> open_read_only(const std::string& path, ReadOnlyOptions options) {
  return opened(-1, path, read_only_flags(options));
}

Result<UniqueFd> open_read_only_at(int dir, const std::string& name, ReadOnlyOptions options) {
  // Without this check, opened would take a negative dir as a request to start at the working
  // directory. AT_FDCWD is negative and is refused as well.
  if (dir < 0) return fail(error_from_errno(EBADF, "open", name));
  return opened(dir, name, read_only_flags(options));
}

// Makes one successful pread, which may return fewer bytes than len, and 0 at the end of the file.
// The descriptor's file position is neither used nor moved.
Result<size_t> read_at_retrying(int fd, void* into, size_t len, uint64_t offset) {
  // off_t is signed; a larger offset would turn negative in the cast.
  if (offset > static_cast<uint64_t>(LLONG_MAX)) return fail(error_from_errno(EINVAL, "read", ""));
  for (;;) {
    const ssize_t n = ::pread(fd, into, len, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(error_from_errno(errno, "read", ""));
  }
}

// Repeats short reads until the span is full or the file ends, so a count below the span's size
// means the end was reached: 10000 bytes asked at offset 0 of a 6000-byte file give 6000. A
// failure after some bytes returns the error and not the count.
Result<size_t> read_fully_at(int fd, std::span<uint8_t> into, uint64_t offset) {
  size_t done = 0;
  while (done < into.size()) {
    VL_TRY(const size_t n, read_at_retrying(fd, into.data() + done, into.size() - done, offset + done));
    if (n == 0) break;
    done += n;
  }
  return done;
}

// Gives holes as half-open ranges within from..to, in rising order and at most `most` of them. An
// empty or short list does not prove that the rest is data: an unsupported query or a failure also
// ends the search. lseek moves the descriptor's file position, which pread-based readers do not
// notice.
std::vector<std::pair<uint64_t, uint64_t>> file_holes(int fd, uint64_t from, uint64_t to, size_t most) {
  std::vector<std::pair<uint64_t, uint64_t>> holes;
  auto size_of = [&]() -> std::optional<uint64_t> {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
  };
  const auto size = size_of();
  if (!size || to > *size || from >= to || to > static_cast<uint64_t>(LLONG_MAX)) return holes;
  uint64_t at = from;
  while (at < to && holes.size() < most) {
    const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    // ENXIO: no data from here to the end of the file.
    uint64_t data_at = 0;
    if (data >= 0) {
      data_at = static_cast<uint64_t>(data);
    } else if (errno == ENXIO) {
      // Taking the file's end makes the rest one hole. As to is no larger than the size, the loop
      // ends below before the negative data is used as an offset.
      data_at = *size;
    } else {
      break;
    }
    // For a 1 MiB file with data only in 65536..131072, asked for 0..262144: the first round adds
    // (0, 65536) and goes on at 131072; the second finds no more data and adds (131072, 262144),
    // cut at to.
    if (data_at > at) holes.emplace_back(at, std::min(data_at, to));
    if (data_at >= to) break;
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    // The next round must start further on; an answer that does not advance would repeat the loop
    // forever.
    if (hole < 0 || static_cast<uint64_t>(hole) <= data_at) break;
    at = static_cast<uint64_t>(hole);
  }
  // A file cut short meanwhile may have answered with holes past its new end.
  const auto after = size_of();
  if (!after || *after < to) holes.clear();
  return holes;
}

Status make_folder(const std::string& path, uint32_t mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return fail(error_from_errno(errno, "mkdir", path));
  return {};
}

Status make_folders(const std::string& path) {
  if (path.empty()) return fail(error_from_errno(EINVAL, "mkdir", path));
  // Each prefix ending before a '/', then the whole path.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    // For "/a//b" the parts are "/a", "/a/" and "/a//b"; the one ending in '/' is skipped below.
    // The search starts at index 1, so the root is never created. At npos, substr yields the whole
    // path.
    const std::string part = path.substr(0, end);
    if (!part.empty() && part.back() != '/' && ::mkdir(part.c_str(), 0777) != 0) {
      // Saved at once, since the stat below may overwrite errno.
      const int err = errno;
      struct stat st{};
      if (err != EEXIST) return fail(error_from_errno(err, "mkdir", part));
      // An existing folder is accepted, also one another process has just made. stat follows
      // links, so a link to a folder serves as well.
      if (::stat(part.c_str(), &st) != 0) return fail(error_from_errno(errno, "stat", part));
      if (!S_ISDIR(st.st_mode)) return fail(error_from_errno(ENOTDIR, "mkdir", part));
    }
    if (end == std::string::npos) return {};
  }
}

Status remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(error_from_errno(errno, "remove", path));
  return {};
}

// Within one file system the target name changes over in one step, so others see either the old
// file or the new one. Across file systems rename fails, and nothing is copied.
Status rename_replacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(error_from_errno(errno, "rename", from));
  return {};
}

// Works on the text alone: the path need not exist, and ".." and links stay as written. In
// /home/u, "../x" becomes "/home/u/../x".
Result<std::string> absolute_path(const std::string& path) {
  if (path.empty()) return fail(error_from_errno(EINVAL, "absolute", path));
  if (path.front() == '/') return path;
  std::unique_ptr<char, decltype(&std::free)> here(::getcwd(nullptr, 0), &std::free);
  if (!here) return fail(error_from_errno(errno, "absolute", path));
  std::string out(here.get());
  // The working directory ends in '/' only when it is the root; there "x" becomes "/x", not "//x".
  if (out.empty() || out.back() != '/') out.push_back('/');
  return out + path;
}

// Unlike absolute_path, this follows links and needs the path to exist. realpath allocates the
// result, hence the release through free.
Result<std::string> resolve_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return fail(error_from_errno(errno, "resolve", path));
  return std::string(resolved.get());
}


Result<FileSystemInfo> file_system_info(const std::string& path) {
  struct statfs fs{};
  if (::statfs(path.c_str(), &fs) != 0) return fail(error_from_errno(errno, "statfs", path));
  return file_system_of(fs);
}

Result<FileSystemInfo> file_system_info(int fd) {
  struct statfs fs{};
  if (::fstatfs(fd, &fs) != 0) return fail(error_from_errno(errno, "statfs", ""));
  return file_system_of(fs);
}

Status flush_file_system(int fd) {
  if (::syncfs(fd) != 0) return fail(error_from_errno(errno, "syncfs", ""));
  return {};
}

void advise_read_once(int fd) {
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

void advise_read_again(int fd) {
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
}

// The flag belongs to the open file description, so duplicates of this descriptor become blocking
// too.
void stop_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

Result<std::string> make_unique_folder(const std::string& prefix) {
  // mkdtemp overwrites the six X in place, so path holds the final name afterwards. The folder is
  // accessible to its owner only.
  std::string path = prefix + "XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) return fail(error_from_errno(errno, "mkdir", prefix));
  return path;
}

// Items come in the order the file system gives them, unsorted. Reaching `most` ends the list
// without any sign that entries remain.
Result<std::vector<FolderItem>> list_folder(const std::string& path, size_t most) {
  struct CloseFolder {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseFolder> dir(::opendir(path.c_str()));
  if (!dir) return fail(error_from_errno(errno, "list", path));
  std::vector<FolderItem> items;
  while (items.size() < most) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(error_from_errno(errno, "list", path));
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    FolderItem item{std::string(name), PathKind::Other};
    switch (entry->d_type) {
      case DT_REG: item.kind = PathKind::Regular; break;
      case DT_DIR: item.kind = PathKind::Folder; break;
      case DT_LNK: item.kind = PathKind::Link; break;
      case DT_BLK: item.kind = PathKind::BlockDevice; break;
      case DT_CHR: item.kind = PathKind::CharDevice; break;
      case DT_FIFO: item.kind = PathKind::Pipe; break;
      case DT_SOCK: item.kind = PathKind::Socket; break;
      // Some file systems do not record the type in the folder entry, so the inode is asked,
      // without following a link. The continue moves on to the next entry of the while loop.
      case DT_UNKNOWN: {
        struct stat st{};
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
        item.kind = kind_of(st.st_mode);
        break;
      }
      default: break;
    }
    items.push_back(std::move(item));
  }
  return items;
}

Status remove_folder(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return fail(error_from_errno(errno, "rmdir", path));
  return {};
}

namespace {

// Empties the open folder `dir` (named path, for the errors), every folder inside it opened
// through its parent without following a link, so that a name changed meanwhile cannot lead
// the removal outside; the first failure, after trying every entry.
Status empty_folder(int dir, const std::string& path, uint32_t depth) {
  // remove_tree starts at depth 1. Every level keeps a folder descriptor open and a stack frame in
  // use, so the limit bounds both.
  if (depth > kMaxRemoveDepth) return fail(error_from_errno(ELOOP, "remove", path));
  struct CloseFolder {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  // The listing takes over the descriptor it is given and closes it; the duplicate leaves dir open
  // for the calls relative to it below.
  const int listed = ::dup(dir);
  if (listed < 0) return fail(error_from_errno(errno, "remove", path));
  std::unique_ptr<DIR, CloseFolder> listing(::fdopendir(listed));
  if (!listing) {
    const int err = errno;
    ::close(listed);
    return fail(error_from_errno(err, "remove", path));
  }
  // The names first: removing while reading the same listing may skip entries.
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(error_from_errno(errno, "remove", path));
      break;
    }
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Closes the duplicate before descending, so a level waiting on its subfolders holds no second
  // descriptor.
  listing.reset();
  Status first = {};
  for (const std::string& name : names) {
    const std::string child = path + "/" + name;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that has already vanished counts as removed. `first` tests true while it holds
      // success, so later failures do not replace the earliest one.
      if (errno != ENOENT && first) first = fail(error_from_errno(errno, "remove", child));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // If the folder was swapped for a link since the check above, O_NOFOLLOW makes this open
      // fail instead of entering the target.
      const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        if (errno != ENOENT && first) first = fail(error_from_errno(errno, "remove", child));
        continue;
      }
      const UniqueFd inner(sub);
      // A subfolder that could not be emptied is left in place; trying to remove it would only add
      // a less telling error.
      if (auto emptied = empty_folder(inner.get(), child, depth + 1); !emptied) {
        if (first) first = std::move(emptied);
        continue;
      }
    }
    if (::unlinkat(dir, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT && first) {
      first = fail(error_from_errno(errno, "remove", child));
    }
  }
  return first;
}

}  // namespace

// A missing path is success, so a repeated call does no harm. A link is removed itself and its
// target left alone. After a failure, whatever could be removed is already gone.
Status remove_tree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(error_from_errno(errno, "remove", path));
  }
  if (S_ISDIR(st.st_mode)) {
    const int opened = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0) {
      if (errno == ENOENT) return {};
      return fail(error_from_errno(errno, "remove", path));
    }
    const UniqueFd dir(opened);
    VL_TRY_STATUS(empty_folder(dir.get(), path, 1));
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return fail(error_from_errno(errno, "remove", path));
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(error_from_errno(errno, "remove", path));
  return {};
}

}  // namespace vl::platform
