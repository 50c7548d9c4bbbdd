// Structure validators of e-mail messages, Outlook personal folders and PostScript files.
#pragma once

#include "formats/common.h"

namespace vl::formats {

inline constexpr size_t kMailHeaderLimit = 262'144;

ValidationReport validate_eml(Bytes bytes);
ValidationReport validate_pst(Bytes bytes);
// ps and eps alike: the binary EPS header, or "%!PS" and the closing "%%EOF" comment.
ValidationReport validate_postscript(Bytes bytes);

}  // namespace vl::formats
