// The one entry point that rates the structure of a file held in memory. ZIP-based kinds
// have their validator here; the other formats' validators plug into the dispatch table.
#pragma once

#include <optional>

#include "domain/error.h"
#include "domain/file_kind.h"
#include "formats/common.h"

namespace vl::platform {
class Executor;
}

namespace vl::formats {

// Never fails: refusal, cancellation and kinds without a check come back as reports. A check
// that has work to run beside its own (a PDF's content read) runs it on `executor` when given,
// else after its own on this thread.
ValidationReport validate_structure(Bytes bytes, FileKind kind, const CancelFlag& cancel,
                                    platform::Executor* executor = nullptr);

// How many leading bytes of a file decide the verdict of a kind known only by its signature.
inline constexpr size_t kSignatureHeadBytes = 16;

// Whether the check of a kind reads the whole file; the others decide from the length and the
// first kSignatureHeadBytes bytes.
bool structure_check_reads(FileKind kind);

// The verdict validate_structure gives a file of `length` bytes that begins with `head` (at
// least kSignatureHeadBytes bytes of it, or all of it), for kinds whose check does not read the
// whole file; nothing for the others.
std::optional<ValidationReport> validate_structure_head(Bytes head, uint64_t length, FileKind kind,
                                                        const CancelFlag& cancel);

}  // namespace vl::formats
