/*
 * Opens repair inputs either as a read-only mapping or as a buffer read whole, and supplies the
 * size and path helpers around them. Both ways check the path by name first and then the opened
 * descriptor again, since the file behind a name can change in between. Mapping is tried first,
 * and map_repair_input falls back to read_repair_input when there is nothing to map or the mapping
 * fails.
 */
#include "repair/input.h"

#include <algorithm>

#include <fmt/format.h>

#include "domain/path_text.h"
#include "domain/text.h"
#include "platform/file_system.h"
#include "platform/memory.h"
#include "platform/read_file.h"

namespace vl::repair {

using formats::kMaxRepairInputBytes;

namespace {

constexpr size_t kReadChunk = 1 << 20;

}  // namespace

Result<std::vector<uint8_t>> read_repair_input(const std::string& path) {
  const auto named = platform::path_info(path);
  if (!named) return std::unexpected(named.error());
  if (!named->is_regular()) return fail(ErrorKind::InvalidData, "not a file");
  if (named->size > kMaxRepairInputBytes) return std::unexpected(too_large_error());
  // Non-blocking, and checked again once open: the path may have been swapped for a FIFO.
  auto fd = platform::open_read_only(path, {.nonblocking = true});
  if (!fd) return std::unexpected(fd.error());
  const auto info = platform::path_info(fd->get());
  if (!info) return std::unexpected(error_from_errno(info.error().os_code, "stat", path));
  if (!info->is_regular()) return fail(ErrorKind::InvalidData, "not a file");
  std::vector<uint8_t> bytes;
  // Room for the whole file plus the read that finds its end, so the buffer never moves.
  bytes.reserve(static_cast<size_t>(std::min<uint64_t>(info->size + kReadChunk, kMaxRepairInputBytes)));
  // The advice covers this address range, so it comes after the reserve and before the first
  // resize touches the memory.
  platform::advise_huge_pages(bytes.data(), bytes.capacity());
  while (bytes.size() < kMaxRepairInputBytes) {
    // The last read shrinks to what is left below the limit, so the buffer never grows past it.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadChunk, kMaxRepairInputBytes - bytes.size()));
    const size_t at = bytes.size();
    bytes.resize(at + want);
    const auto n = platform::read_retrying(fd->get(), bytes.data() + at, want);
    if (!n) return std::unexpected(error_from_errno(n.error().os_code, "read", path));
    // A read may return less than was asked for, so the buffer is cut back to what arrived. With
    // full reads, a 10 MiB file takes ten rounds, and an eleventh returns 0 and ends the loop.
    bytes.resize(at + *n);
    if (*n == 0) break;
  }
  return bytes;
}

std::string input_name(const std::string& path) { return utf8_lossy(last_path_component(path)); }

std::optional<std::string> canonical_path(const std::string& path) {
  auto resolved = platform::resolve_path(path);
  if (!resolved) return std::nullopt;
  return std::move(*resolved);
}

DomainError too_large_error() {
  return DomainError(ErrorKind::LimitExceeded, fmt::format("file larger than {} bytes", kMaxRepairInputBytes));
}

// A path that cannot be queried, or is no regular file, gives false; the error is left to the call
// that opens it.
bool larger_than_held_whole(const std::string& path) {
  const auto named = platform::path_info(path);
  return named && named->is_regular() && named->size > kMaxRepairInputBytes;
}

// The scope's callback holds a reference to map, so the mapping must outlive the scope.
formats::WalkedScope walked_scope(const platform::MappedFile& map) {
  return formats::WalkedScope(map.bytes(), [&map](uint64_t offset, uint64_t length) { map.release(offset, length); });
}

Result<RepairInput> map_repair_input(const std::string& path, uint64_t limit) {
  const auto named = platform::path_info(path);
  if (!named) return std::unexpected(named.error());
  if (!named->is_regular()) return fail(ErrorKind::InvalidData, "not a file");
  auto fd = platform::open_read_only(path, {.nonblocking = true});
  if (!fd) return std::unexpected(fd.error());
  const auto info = platform::path_info(fd->get());
  if (!info) return std::unexpected(error_from_errno(info.error().os_code, "stat", path));
  if (!info->is_regular()) return fail(ErrorKind::InvalidData, "not a file");
  // Judged by the opened file's size, not the one found under the name earlier.
  if (info->size > limit) return fail(ErrorKind::LimitExceeded, fmt::format("file larger than {} bytes", limit));
  RepairInput input;
  // A mapping cannot have length zero, so an empty file goes to the read below and comes back as
  // an empty buffer.
  if (info->size > 0) {
    if (auto map = platform::MappedFile::map_read_only(fd->get(), info->size)) {
      input.map = std::move(*map);
      input.fd = std::move(*fd);
      return input;
    }
  }
  // This opens the path anew and applies kMaxRepairInputBytes whatever limit was passed, so a
  // larger file that cannot be mapped ends in LimitExceeded.
  VL_TRY(auto read, read_repair_input(path));
  input.owned = std::move(read);
  return input;
}

}  // namespace vl::repair
