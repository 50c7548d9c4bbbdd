// Replacing a small file of the core as a whole so that a crash leaves either the old or the
// new text, never a torn one. The one implementation of that step: the program's own files go
// through safety::replace_durably, which wraps it; only the imaging map, saved from this layer
// while an image is written, calls it directly.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "domain/error.h"

namespace vl::storage {

// The start of the temporary's name: the output home's partial prefix, so that the next save
// recognises what a killed one left (safety checks that the two agree).
inline constexpr std::string_view kDurableTempPrefix = ".vellarn-partial-";

// The text goes to a new hidden file beside path (kDurableTempPrefix, then "<pid>-r<counter>.tmp",
// created exclusively, not following links, with the given mode), which is flushed to disk, renamed
// over path, and the folder is flushed so the rename survives a crash. Failures are
// DestinationInvalid with the operating system's error text; the old file then stays as it
// was and the temporary file is removed.
[[nodiscard]] Status replace_file_durably(const std::string& path, std::string_view text, uint32_t mode = 0644);

// The same for a text produced in pieces: `produce` hands each piece to the writer it is
// given, so a large file never has to be held in memory whole. A failure of `produce` (or
// of a write) leaves the old file as it was and is returned.
using PieceWriter = std::function<Status(std::string_view)>;
[[nodiscard]]
Status replace_file_durably(const std::string& path, const std::function<Status(const PieceWriter&)>& produce,
                            uint32_t mode = 0644);

}  // namespace vl::storage
