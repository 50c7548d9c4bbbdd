// Reading the small files the core takes in whole (settings, maps, heads of files under study):
// opened read-only without waiting on a pipe, read in full with interrupted reads retried, and
// never past a cap, even when the file grows meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "domain/error.h"
#include "platform/unique_fd.h"

namespace vl::platform {

// A failure answers the error number as os_code and where it stopped as the context:
//  - "open": the file could not be opened (ELOOP for a link when not followed), or it is a
//    folder, pipe or device where a regular file was asked for (EISDIR or EINVAL);
//  - "read": a read failed, or the file holds more than the cap (LimitExceeded, EFBIG).
struct ReadFileOptions {
  bool follow_links = false;    // a link at the path is refused unless true
  bool regular_only = true;     // anything but a regular file is refused
  bool truncate_at_cap = false; // keep the first `cap` bytes of a larger file instead of failing
  // When set (and regular_only is not), the file is read until enough() holds for the bytes
  // read so far, checked after each read, or until its end: a record whose own header says how
  // long it is needs neither a size check nor a read to find the end, where many are read one
  // after another. The first buffer is small (kEnoughFirstReadBytes) and grows as the
  // record needs; the cap holds either way.
  bool (*enough)(std::span<const uint8_t> read) = nullptr;
};
inline constexpr size_t kEnoughFirstReadBytes = 4096;

// Reads the file at path: at most cap bytes. A file larger than cap fails with TooLarge (its
// size is checked before reading and again while reading), or gives its first cap bytes when
// truncate_at_cap.
[[nodiscard]] Result<std::vector<uint8_t>> read_file_capped(const std::string& path, size_t cap,
                                                            ReadFileOptions options = {});
// As read_file_capped, for the entry `name` (one component: no '/') of a folder opened with
// open_folder, so that many files inside it are opened with no walk of the whole path; `path`,
// the entry's full path, is what an error names.
[[nodiscard]] Result<std::vector<uint8_t>> read_file_capped_in(const UniqueFd& folder, const std::string& name,
                                                               const std::string& path, size_t cap,
                                                               ReadFileOptions options = {});
// Whether a read_file_capped failure is the file holding more than the cap.
inline bool is_too_large(const DomainError& error) { return error.kind == ErrorKind::LimitExceeded; }

// One read, repeated while interrupted: the bytes read (0 at the end), or the read's error,
// its errno kept.
[[nodiscard]] Result<size_t> read_retrying(int fd, void* into, size_t len);

}  // namespace vl::platform
