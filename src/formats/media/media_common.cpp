#include "formats/media/media_common.h"

#include <fmt/format.h>

namespace vl::formats::media {

Status check_media_input_size(Bytes bytes) { return check_input_size(bytes); }

}  // namespace vl::formats::media
