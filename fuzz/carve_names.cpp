// The EXIF reader and the name proposal over arbitrary bytes, for every kind with a source.
#include <cstddef>
#include <cstdint>

#include "carving/names/exif.h"
#include "carving/names/names.h"
#include "carving/sources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  (void)vl::carving::exif_from_jpeg(bytes);
  (void)vl::carving::parse_tiff_metadata(bytes, 0);
  const vl::carving::SliceSource source(bytes);
  for (vl::FileKind kind : {vl::FileKind::Jpeg, vl::FileKind::Tiff, vl::FileKind::Orf, vl::FileKind::Heic,
                            vl::FileKind::Pdf, vl::FileKind::Docx, vl::FileKind::Mp4, vl::FileKind::Mp3}) {
    auto p = vl::carving::propose_carved_name(source, 0, size, kind, {"kind:hwpx"});
    if (p && (p->name.empty() || p->evidence.empty())) __builtin_trap();
  }
  return 0;
}
