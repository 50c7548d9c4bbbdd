// Validators of BMP, GIF, gzip and SQLite files held in memory.
#pragma once

#include "formats/common.h"

namespace vl::formats {

ValidationReport validate_bmp(Bytes bytes);
ValidationReport validate_gif(Bytes bytes, const CancelFlag& cancel);
ValidationReport validate_gzip(Bytes bytes, const CancelFlag& cancel);
// The header's rules, then SQLite's own check of every page (see check_sqlite_pages).
ValidationReport validate_sqlite(Bytes bytes, const CancelFlag& cancel);

}  // namespace vl::formats
