// The plain file-system calls the core makes on paths and open files: status, read-only opens,
// positioned reads, folders, names and free space. A failure is the I/O error of the operating
// system's error number (kept as os_code, so that each caller can keep its own texts) with the
// operation and path as its context; interrupted calls are retried here. Writing output files is output_file.h's; reading small files whole, read_file.h's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "domain/error.h"
#include "platform/unique_fd.h"

namespace vl::platform {

enum class PathKind : uint8_t { Regular, Folder, Link, BlockDevice, CharDevice, Pipe, Socket, Other };

// What the file system records of a file.
struct PathInfo {
  PathKind kind = PathKind::Other;
  uint64_t size = 0;          // bytes, for a regular file
  uint64_t device = 0;        // the file system that holds it
  uint64_t inode = 0;
  uint64_t special_device = 0;  // the device itself, for a device node
  int64_t modified_ns = 0;    // last change of its contents, nanoseconds since 1970 (UTC), held
                              // at the int64 limits outside the years 1677 to 2262
  uint32_t permissions = 0;   // the mode's permission bits (0777 and the set-id bits)

  bool is_regular() const { return kind == PathKind::Regular; }
  bool is_folder() const { return kind == PathKind::Folder; }
  bool is_link() const { return kind == PathKind::Link; }
  bool is_block_device() const { return kind == PathKind::BlockDevice; }
  // A pipe, socket or character device: reading one may wait, or never end.
  bool is_stream() const { return kind == PathKind::Pipe || kind == PathKind::Socket || kind == PathKind::CharDevice; }
  // The same file as other (device and inode).
  bool same_file(const PathInfo& other) const { return device == other.device && inode == other.inode; }
};

// The status of path, following a link at it unless follow_links is false (a link then
// answers PathKind::Link).
[[nodiscard]] Result<PathInfo> path_info(const std::string& path, bool follow_links = true);
// The status of an open file.
[[nodiscard]] Result<PathInfo> path_info(int fd);
// Whether anything (a dangling link too) stands at path.
bool path_exists(const std::string& path);

struct ReadOnlyOptions {
  bool follow_links = true;  // false: a link at the path fails with ELOOP
  bool nonblocking = false;  // a pipe or device opens without waiting for a writer or the medium
  bool folder = false;       // only a folder opens (ENOTDIR otherwise)
};

// Opens path for reading only (never for writing), close-on-exec and never as the
// controlling terminal.
[[nodiscard]] Result<UniqueFd> open_read_only(const std::string& path, ReadOnlyOptions options = {});
// The same for name inside the open folder dir.
[[nodiscard]] Result<UniqueFd> open_read_only_at(int dir, const std::string& name,
                                                             ReadOnlyOptions options = {});

// One positioned read, repeated while interrupted: the bytes read (0 at the end), or the read's
// error, its errno kept.
[[nodiscard]] Result<size_t> read_at_retrying(int fd, void* into, size_t len, uint64_t offset);
// Reads into `into` from offset until it is full or the file ends: the bytes read, or the
// error number of the read that failed.
[[nodiscard]] Result<size_t> read_fully_at(int fd, std::span<uint8_t> into, uint64_t offset);

// The holes of the open regular file inside [from, to), in order: the ranges its file system
// stores no data for, which read as zeros (lseek's SEEK_DATA and SEEK_HOLE), at most `most` of
// them (the first ones). None for anything but a regular file, for a file system that cannot
// tell (it answers that all of the file is data), or when the file is found shorter than `to`
// before or after the walk (its reads, not its holes, then tell what is there). Uses and moves
// the descriptor's file offset, which positioned reads do not use.
[[nodiscard]] std::vector<std::pair<uint64_t, uint64_t>> file_holes(int fd, uint64_t from, uint64_t to, size_t most);

// Makes the folder path (its parent must exist); EEXIST when something is there already.
[[nodiscard]] Status make_folder(const std::string& path, uint32_t mode);
// Makes the folder path and every missing folder above it (each with mode 0777 less the
// umask); a folder already there is fine, anything else there fails with ENOTDIR.
[[nodiscard]] Status make_folders(const std::string& path);
// Removes the file (or link) at path (ENOENT when nothing was there).
[[nodiscard]] Status remove_file(const std::string& path);
// Gives the file `from` the name `to`, replacing a file there.
[[nodiscard]] Status rename_replacing(const std::string& from, const std::string& to);
// The absolute path with every link, "." and ".." resolved; the error number when a part of
// it is missing.
[[nodiscard]] Result<std::string> resolve_path(const std::string& path);
// The path made absolute against the current folder, with nothing resolved ("." and ".."
// stay): an absolute path as it is. EINVAL for an empty path.
[[nodiscard]] Result<std::string> absolute_path(const std::string& path);
// One entry of a folder: its name and what it is, as the listing tells it (a link is a Link).
struct FolderItem {
  std::string name;
  PathKind kind = PathKind::Other;
};
// The first `most` entries inside a folder, "." and ".." left out, in the order the file system
// gives them; a folder holding more is not read further, so that a huge one costs no more than
// `most` entries. Where the listing does not tell an entry's kind, it is looked up (an entry
// gone meanwhile is left out). A listing that fails partway fails whole.
[[nodiscard]] Result<std::vector<FolderItem>> list_folder(const std::string& path,
                                                                      size_t most = SIZE_MAX);

// The file system holding a path or an open file.
struct FileSystemInfo {
  uint64_t type = 0;         // the kernel's magic number for the file system's kind
  uint64_t block_size = 0;   // the unit of its counts
  uint64_t total_bytes = 0;  // held at the largest value rather than wrapping
  uint64_t free_bytes = 0;   // available to an unprivileged user
};
[[nodiscard]] Result<FileSystemInfo> file_system_info(const std::string& path);
[[nodiscard]] Result<FileSystemInfo> file_system_info(int fd);
// The kernel's magic number of FUSE file systems, whose flush of everything may wait on a
// process of their own.
inline constexpr uint64_t kFuseFileSystemType = 0x65735546;

// Flushes every file of the file system that holds the open file fd.
[[nodiscard]] Status flush_file_system(int fd);

// Tells the system that the open file will be read once from start to end, and that what is
// cached of it already may go. Only a hint: nothing is reported.
void advise_read_once(int fd);
// Tells the system that what is cached of the open file may go and that the file is to be read
// again soon, so that the reading of it from the device starts now, beside other work. Only a
// hint: nothing is reported.
void advise_read_again(int fd);

// Takes back the nonblocking mode of an open made with ReadOnlyOptions::nonblocking, once the
// file proved to be one whose reads should wait as usual. Failures are ignored.
void stop_nonblocking(int fd);

// Makes a new folder, readable by its owner only, named prefix followed by six characters
// chosen so that no other folder has that name; its path, or the error number.
[[nodiscard]] Result<std::string> make_unique_folder(const std::string& prefix);

// Removes the empty folder at path (ENOTEMPTY when anything is inside).
[[nodiscard]] Status remove_folder(const std::string& path);

// Removes what stands at path and, for a folder, everything inside it. Links are removed, never
// followed (a link at path goes, not what it names); nothing there is no failure. Folders more
// than kMaxRemoveDepth deep below path fail with ELOOP and stay, with the folders above them.
inline constexpr uint32_t kMaxRemoveDepth = 256;
[[nodiscard]] Status remove_tree(const std::string& path);

}  // namespace vl::platform
