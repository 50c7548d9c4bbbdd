// Rebuilding a damaged JPEG, MP4/MOV or WAV from a healthy reference file of the same kind
// (made by the same camera or recorder): the routine of the reference's kind rebuilds it, in
// pieces written straight from the damaged file where it can, and the copy is checked as a
// repaired one is.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/error.h"
#include "domain/file_kind.h"
#include "platform/executor.h"
#include "repair/input.h"
#include "repair/records.h"
#include "repair/services.h"

namespace vl::repair {

// Whether the actions name a loss a rebuild may come with (audio left out, frames dropped).
bool has_degradation_note(const std::vector<std::string>& notes);
// The damaged file's own extension when it names the kind rebuilt (MP4 or MOV for a movie),
// kept as written; nothing otherwise.
std::optional<std::string> matching_extension(const std::optional<std::string>& extension, FileKind rebuild_kind);

[[nodiscard]] Result<RepairOutcome> reference_repair_from(const EntryInput& in, const ReferenceInput& ref,
                                                          const std::string& damaged_path,
                                                          const std::string& reference_path,
                                                          const std::string& destination,
                                                          const RepairServices& services, platform::Executor& executor);

}  // namespace vl::repair
