// What is wrong with a DOCX, XLSX or PPTX file as an OOXML package: damaged or malformed
// parts, XML parts whole but too long to check, missing required parts, content types and
// relationships that lead nowhere, references to relationship ids that do not exist, a
// workbook without sheets or a document without a body. Reads only; the package repair mends.
#pragma once

#include <string>
#include <vector>

#include "domain/error.h"
#include "domain/file_kind.h"
#include "formats/ooxml/opc.h"

namespace vl::formats::ooxml {

// Issue texts in the order found ("ooxml.part_damaged:word/document.xml",
// "ooxml.part_too_large_to_check:xl/worksheets/sheet1.xml", ...); empty for
// every kind but docx, xlsx and pptx; the single "cancelled" when reading was cancelled.
std::vector<std::string> check_ooxml_structure(Bytes bytes, FileKind kind, const CancelFlag& cancel);

}  // namespace vl::formats::ooxml
