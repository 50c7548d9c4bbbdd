// The ISO base media box reader and movie parser, the MP4/MOV repair engine with its writer,
// and the reference rebuild with the input as both recording and reference, over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "domain/error.h"
#include "repair/media/mp4_reference.h"
#include "repair/media/mp4_repair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> file(data, size);
  const vl::CancelFlag cancel;
  (void)vl::formats::media::analyze_mp4_tracks(file, cancel);
  (void)vl::repair::media::inspect_mp4(file, cancel);
  (void)vl::repair::media::repair_mp4(file, cancel);
  (void)vl::repair::media::locate_media_data(file, cancel);
  if (size <= 65'536) {
    (void)vl::repair::media::rebuild_mp4_from_reference(file, file, cancel);
    // The pieces a rebuild hands back for writing lie inside their sources.
    auto spliced = vl::repair::media::rebuild_mp4_from_reference_spliced(file, file, cancel);
    if (spliced && !vl::repair::spliced_pieces_valid(*spliced, size)) __builtin_trap();
  }
  return 0;
}
