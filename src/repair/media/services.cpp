/*
 * Fills the shared service table with one engine per media kind and with the functions that
 * rebuild an MP4 or WAV from a reference recording. An assignment replaces whatever the table held
 * for that kind.
 */
#include "repair/media/services.h"

#include "repair/media/avi.h"
#include "repair/media/mp3.h"
#include "repair/media/mp4_reference.h"
#include "repair/media/mp4_repair.h"
#include "repair/media/wav.h"

namespace vl::repair::media {

void add_media_services(RepairServices& services) {
  services.engines[FileKind::Avi] = std::make_shared<const AviRepairEngine>();
  // One shared instance serves both Mp4 and Mov, as they are repaired by the same code.
  const auto mp4 = std::make_shared<const Mp4RepairEngine>();
  services.engines[FileKind::Mp4] = mp4;
  services.engines[FileKind::Mov] = mp4;
  services.engines[FileKind::Mp3] = std::make_shared<const Mp3RepairEngine>();
  services.engines[FileKind::Wav] = std::make_shared<const WavRepairEngine>();
  services.mp4_reference = rebuild_mp4_from_reference;
  services.mp4_reference_spliced = rebuild_mp4_from_reference_spliced;
  services.wav_reference = repair_wav_from_reference;
}

}  // namespace vl::repair::media
