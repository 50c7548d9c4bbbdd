// Writing a repaired copy's bytes into its open file: in large pieces, each handed to the
// device in the background behind the writer, stopping at a cancel between pieces. A copy made
// of the damaged input's ranges is copied from the input inside the kernel where it can be,
// and the input's pages are let go of once written, so that the process never holds it whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/error.h"
#include "formats/common.h"
#include "platform/mapped_file.h"
#include "repair/records.h"
#include "repair/spliced_output.h"

namespace vl::repair {

// Writes the bytes at the file's position.
[[nodiscard]] Status write_copy_bytes(int fd, formats::Bytes bytes, const CancelFlag& cancel);

// Writes a salvage output made as it is written, each piece as it is produced; size is what
// was written.
[[nodiscard]] Status write_streamed_salvage(int fd, const SalvageOutput& output, std::vector<std::string>& notes,
                                            uint64_t& size, const CancelFlag& cancel);

// Writes a spliced rebuild: its own bytes and ranges of the damaged input, copied from the
// input's descriptor (damaged_fd, -1 for none) when there is one and the engine did not read
// them already, else written from its bytes and let go of once written (see
// MappedFile::release).
[[nodiscard]] Status write_spliced(int fd, const SplicedOutput& out, formats::Bytes damaged,
                                   const platform::MappedFile* damaged_map, int damaged_fd, const CancelFlag& cancel);

// Writes the copy by the engine's own writer, which reads the file the pieces make: its
// length, or nothing (with nothing written) when the pieces are to be written as they are.
[[nodiscard]] Result<std::optional<uint64_t>> rewrite_spliced(int fd, SplicedOutput& out, formats::Bytes damaged,
                                                              const CancelFlag& cancel);

}  // namespace vl::repair
