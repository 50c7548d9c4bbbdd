// Reading the small files the core takes in whole (settings, maps, heads of files under study):
// opened read-only without waiting on a pipe, read in full with interrupted reads retried, and
// never past a cap, even when the file grows meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace vl::platform {

// Where a whole-file read stopped.
enum class ReadFileStage : uint8_t {
  Open,        // the file could not be opened (err: the error number; ELOOP for a link when not followed)
  NotRegular,  // a folder, pipe or device where a regular file was asked for (err: EISDIR or EINVAL)
  Read,        // a read failed (err: the error number)
  TooLarge,    // the file holds more than the cap (err: EFBIG)
};

struct ReadFileError {
  ReadFileStage stage = ReadFileStage::Open;
  int err = 0;
};

struct ReadFileOptions {
  bool follow_links = false;    // a link at the path is refused unless true
  bool regular_only = true;     // anything but a regular file is refused
  bool truncate_at_cap = false; // keep the first `cap` bytes of a larger file instead of failing
};

// Reads the file at path: at most cap bytes. A file larger than cap fails with TooLarge (its
// size is checked before reading and again while reading), or gives its first cap bytes when
// truncate_at_cap.
[[nodiscard]] std::expected<std::vector<uint8_t>, ReadFileError> read_file_capped(const std::string& path, size_t cap,
                                                                                  ReadFileOptions options = {});

// One read, repeated while interrupted: the bytes read (0 at the end), or -1 with errno set.
[[nodiscard]] long read_retrying(int fd, void* into, size_t len);

}  // namespace vl::platform
