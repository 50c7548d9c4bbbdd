// Structure validators of BMP, GIF, gzip and SQLite files held in memory.
#pragma once

#include "repair/common.h"

namespace vl::repair {

ValidationReport validate_bmp(Bytes bytes);
ValidationReport validate_gif(Bytes bytes, const CancelFlag& cancel);
ValidationReport validate_gzip(Bytes bytes, const CancelFlag& cancel);
ValidationReport validate_sqlite(Bytes bytes);

}  // namespace vl::repair
