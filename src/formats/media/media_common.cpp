/*
 * Turns away oversized media input by its length alone, reading none of it.
 */
#include "formats/media/media_common.h"

#include <fmt/format.h>

namespace vl::formats::media {

Status check_media_input_size(Bytes bytes) {
  // Input of exactly the limit passes.
  if (bytes.size() > kMaxMediaInputBytes) {
    return fail(ErrorKind::LimitExceeded, fmt::format("input larger than {} bytes", kMaxMediaInputBytes));
  }
  return {};
}

}  // namespace vl::formats::media
