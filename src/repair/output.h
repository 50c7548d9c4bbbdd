// A repaired copy from its hidden name to its own: written under a hidden temporary name in
// the destination, made durable, judged and decoded there, and only then given its name,
// never replacing a file and never an input's; on any failure, or a cancel, it is removed.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "domain/error.h"
#include "domain/recovery_report.h"
#include "formats/common.h"
#include "platform/executor.h"
#include "repair/copy_decode.h"
#include "repair/records.h"

namespace vl::repair {

// The refusal of a copy that would be written over the damaged file.
inline constexpr const char* kOverwritesOriginal = "refusing to overwrite the original";

// A file name's stem and extension: the extension follows the last '.' that does not lead the
// name; the stem of an empty name is "file".
struct NameParts {
  std::string stem;
  std::optional<std::string> extension;
};
NameParts split_file_name(const std::string& name);

// Writes the copy into its open file; stops at the cancel between its writes.
using OutputWriter = std::function<Status(int fd)>;
// Looks at the written copy (read back from the file); an error removes it and is the outcome.
using OutputJudge = std::function<Status(formats::Bytes file)>;

// A copy given its name, with the decoders' report on it when they had one.
struct WrittenCopy {
  std::string path;
  std::optional<ValidationReport> decoded;
};

// Writes a copy under a hidden temporary name, makes it durable, lets judge look at it (when
// given; beside the flush, on the executor) and the decoders check it (when asked; beside the
// flush and the judge), and only once all of them have ended well gives it its name (never
// replacing a file); on any failure, or a cancel, the temporary file is removed (unflushed when
// the cancel came while it was written), so that no half-written or half-checked copy is ever
// left looking like a repaired file. A temporary file that is one of the inputs (by its
// final path) is refused with `refusal`.
[[nodiscard]] Result<WrittenCopy> write_output_file(platform::Executor& executor, const std::string& destination,
                                                    const std::string& name, const OutputWriter& write,
                                                    const OutputJudge& judge, const CopyDecode* decode,
                                                    const CancelFlag& cancel,
                                                    std::initializer_list<std::optional<std::string>> inputs,
                                                    const char* refusal);
// The same for a copy held whole.
[[nodiscard]] Result<WrittenCopy> write_output_file(platform::Executor& executor, const std::string& destination,
                                                    const std::string& name, formats::Bytes bytes,
                                                    const CopyDecode* decode, const CancelFlag& cancel,
                                                    std::initializer_list<std::optional<std::string>> inputs,
                                                    const char* refusal);

// Creates the file exclusively in the destination under the safe-name rules, writes and
// flushes it. A file that could not be written or flushed whole, or whose write was cancelled,
// is removed; one that would be the input is refused.
[[nodiscard]] Result<std::string> write_repair_output(platform::Executor& executor, const std::string& destination,
                                                      const std::optional<std::string>& canonical_input,
                                                      const std::string& name, formats::Bytes bytes,
                                                      const CancelFlag& cancel);
// The same for a salvage output made as it is written: each piece goes to the file as it is
// produced; size is what was written.
[[nodiscard]] Result<std::string> write_streamed_output(platform::Executor& executor, const std::string& destination,
                                                        const std::optional<std::string>& canonical_input,
                                                        const std::string& name, const SalvageOutput& output,
                                                        std::vector<std::string>& notes, uint64_t& size,
                                                        const CancelFlag& cancel);

}  // namespace vl::repair
