// The one entry point that rates the structure of a file held in memory. ZIP-based kinds
// have their validator here; the other formats' validators plug into the dispatch table.
#pragma once

#include "domain/error.h"
#include "domain/file_kind.h"
#include "repair/common.h"

namespace vl::repair {

// Never fails: refusal, cancellation and kinds without a check come back as reports.
ValidationReport validate_structure(Bytes bytes, FileKind kind, const CancelFlag& cancel);

}  // namespace vl::repair
