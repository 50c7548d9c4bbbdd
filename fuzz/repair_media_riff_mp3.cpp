// The AVI, MP3 and WAV repair engines and the WAV header rebuild over arbitrary bytes; the
// rebuild takes the first half as the damaged file and the second as the reference. The
// copies made of pieces must name only bytes that exist.
#include <cstddef>
#include <cstdint>
#include <span>

#include "domain/error.h"
#include "repair/media/avi.h"
#include "repair/media/mp3.h"
#include "repair/media/wav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl::repair::media;
  const std::span<const uint8_t> file(data, size);
  const vl::CancelFlag cancel;
  (void)inspect_avi(file, cancel);
  (void)repair_avi(file, cancel);
  (void)inspect_mp3(file, cancel);
  (void)repair_mp3(file, cancel);
  (void)inspect_wav(file, cancel);
  (void)repair_wav(file, cancel);
  (void)repair_wav_from_reference(file.first(size / 2), file.subspan(size / 2), cancel);
  (void)repair_wav_from_reference(file, file, cancel);
  // The copies written from the input: every piece lies inside its source.
  for (const auto& pieces : {repair_avi_pieces(file, cancel), repair_mp3_pieces(file, cancel), repair_wav_pieces(file, cancel)}) {
    if (pieces && !vl::repair::spliced_pieces_valid(*pieces, size)) __builtin_trap();
  }
  return 0;
}
