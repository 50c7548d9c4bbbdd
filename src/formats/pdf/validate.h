// Rates a PDF file's structure: header, objects, object streams, end marker, the
// cross-reference section, trailer and catalog, then a trial load through the object parser.
#pragma once

#include "domain/error.h"
#include "formats/common.h"

namespace vl::formats::pdf {

// Method "pdf-xref"; never fails: cancellation gives {"cancelled"} with status Unknown.
ValidationReport validate_pdf(Bytes data, const CancelFlag& cancel);

}  // namespace vl::formats::pdf
