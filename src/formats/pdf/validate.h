// Rates a PDF file's structure: header, objects, object streams, end marker, the
// cross-reference section, trailer and catalog, then a trial load through the object parser.
#pragma once

#include "domain/error.h"
#include "formats/common.h"

namespace vl::platform {
class Executor;
}

namespace vl::formats::pdf {

// Method "pdf-xref"; never fails: cancellation gives {"cancelled"} with status Unknown. With an
// executor, the parser reads a large file's content on one of its tasks while the objects are
// walked here; without one, after the walk.
ValidationReport validate_pdf(Bytes data, const CancelFlag& cancel, platform::Executor* executor = nullptr);

}  // namespace vl::formats::pdf
