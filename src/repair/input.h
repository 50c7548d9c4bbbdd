// The inputs of the repair entry points. A damaged file, and a rebuild's reference, is seen
// through a read-only mapping (its pages stay the page cache's) and read under a guard, or read
// whole where it cannot be mapped, up to the size the call takes. A call that fails while a
// page of the mapping could not be read (and was seen as zeros) is made again on the file read
// the ordinary way, whose read reports the fault, or gives the bytes when the file had only
// changed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/error.h"
#include "formats/common.h"
#include "formats/walk_window.h"
#include "platform/mapped_file.h"
#include "platform/unique_fd.h"

namespace vl::repair {

// A regular file read whole; LimitExceeded above kMaxRepairInputBytes.
[[nodiscard]] Result<std::vector<uint8_t>> read_repair_input(const std::string& path);
// The file name a path ends in, as text (invalid UTF-8 replaced).
std::string input_name(const std::string& path);
// The platform's final path of an existing file, or nothing.
std::optional<std::string> canonical_path(const std::string& path);
// LimitExceeded for an input above kMaxRepairInputBytes.
DomainError too_large_error();
// Whether path names a regular file above kMaxRepairInputBytes (before it is opened).
bool larger_than_held_whole(const std::string& path);

// Walks over a mapping read under this scope give back the pages they have left behind (see
// WalkWindow): the bytes stay in the page cache, but the process keeps only what is near the
// walks mapped in, whatever the file's size.
formats::WalkedScope walked_scope(const platform::MappedFile& map);

// A repair input seen through a read-only mapping, or read whole when it cannot be mapped (an
// empty file, a file system without mappings).
struct RepairInput {
  std::unique_ptr<platform::MappedFile> map;
  platform::UniqueFd fd;  // kept with the mapping, for copies made inside the kernel
  std::vector<uint8_t> owned;
  formats::Bytes bytes() const { return map ? map->bytes() : formats::Bytes(owned); }
};

// The limit is the caller's: kMaxRepairInputBytes for inputs held whole, larger for the
// engines that write their copy in pieces.
[[nodiscard]] Result<RepairInput> map_repair_input(const std::string& path,
                                                   uint64_t limit = formats::kMaxRepairInputBytes);

// What one call of an entry point works on: its input's bytes and the call's cancel flag.
struct EntryInput {
  formats::Bytes bytes;
  const platform::MappedFile* map = nullptr;  // none: the input was read whole
  int fd = -1;                                // the mapped file, for copies inside the kernel
  CancelFlag cancel;

  // A page of the mapping could not be read and was seen as zeros: nothing made from the
  // bytes may be written (the call is made again on the file read the ordinary way).
  [[nodiscard]] Status sound() const {
    if (map && map->damaged()) return fail(ErrorKind::SourceReadError, "the damaged file could not be read");
    return {};
  }
};

// The one place an entry point opens its input. The body checks sound() before it writes
// anything made from the bytes and before it answers what it found in them, so that an answer
// it gives is never one made from a page that could not be read. Inputs larger than
// kMaxRepairInputBytes (up to kMaxStreamedMediaBytes) are taken only when `streams` says the
// input's engine writes its copy in pieces; such an input is never read whole, so a fault of
// its mapping is the answer.
template <typename T, typename Streams, typename Body>
[[nodiscard]] Result<T> with_repair_input(const std::string& path, const CancelFlag& cancel, Streams&& streams,
                                          Body&& body) {
  VL_TRY(auto input, map_repair_input(path, formats::kMaxStreamedMediaBytes));
  if (input.map) {
    const bool large = input.map->len() > formats::kMaxRepairInputBytes;
    std::optional<Result<T>> outcome;
    {
      const platform::MappedReadGuard guard(*input.map);
      const auto walked = walked_scope(*input.map);
      if (!large || streams(input.bytes()))
        outcome = body(EntryInput{input.bytes(), input.map.get(), input.fd.get(), cancel});
    }
    if (!outcome) return std::unexpected(too_large_error());
    // A failure may come of the zeros that stood in for a page that could not be read.
    const bool source_fault =
        !*outcome && (outcome->error().kind == ErrorKind::SourceReadError || input.map->damaged());
    if (!source_fault) return *std::move(outcome);
    if (large) {
      if (outcome->error().kind == ErrorKind::SourceReadError) return *std::move(outcome);
      return fail(ErrorKind::SourceReadError, "the file could not be read");
    }
    input.map.reset();
    input.fd = platform::UniqueFd();
    VL_TRY(auto read, read_repair_input(path));
    input.owned = std::move(read);
  }
  return body(EntryInput{input.bytes(), nullptr, -1, cancel});
}

// The reference of a rebuild, seen as the damaged file is, within kMaxRepairInputBytes. A call
// that succeeded checked sound() before it wrote anything.
struct ReferenceInput {
  formats::Bytes bytes;
  const platform::MappedFile* map = nullptr;  // none: the reference was read whole

  [[nodiscard]] Status sound() const {
    if (map && map->damaged()) return fail(ErrorKind::SourceReadError, "the reference file could not be read");
    return {};
  }
};

// Calls body on the reference; a call that fails while a page of the mapping could not be read
// is made again on the reference read whole. Refused for its size before it is opened, as a
// reference read whole is.
template <typename T, typename Body>
[[nodiscard]] Result<T> with_reference_input(const std::string& path, Body&& body) {
  if (larger_than_held_whole(path)) return std::unexpected(too_large_error());
  VL_TRY(auto input, map_repair_input(path));
  if (input.map) {
    std::optional<Result<T>> outcome;
    {
      const platform::MappedReadGuard guard(*input.map);
      const auto walked = walked_scope(*input.map);
      outcome = body(ReferenceInput{input.bytes(), input.map.get()});
    }
    if (*outcome || !input.map->damaged()) return *std::move(outcome);
    input.map.reset();
    input.fd = platform::UniqueFd();
    VL_TRY(auto read, read_repair_input(path));
    input.owned = std::move(read);
  }
  return body(ReferenceInput{input.bytes(), nullptr});
}

}  // namespace vl::repair
