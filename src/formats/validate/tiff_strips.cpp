#include "formats/validate/tiff_strips.h"

#include <string_view>
#include <vector>

#include "formats/tiff_memory.h"

namespace vl::formats {
namespace {

int count_error(TIFF*, void* user, const char*, const char*, va_list) {
  ++*static_cast<uint64_t*>(user);
  return 1;
}
// libjpeg's own warnings (corrupt data, a premature end) come through libtiff as warnings of
// the module "JPEGLib": they mean the strip's data is damaged. libtiff's other warnings (an
// unknown tag, say) do not.
int count_jpeg_warning(TIFF*, void* user, const char* module, const char*, va_list) {
  if (module != nullptr && std::string_view(module) == "JPEGLib") ++*static_cast<uint64_t*>(user);
  return 1;
}

}  // namespace

std::optional<TiffStripsChecked> decode_tiff_strips(Bytes bytes, const CancelFlag& cancel) {
  TiffMemoryInput input{bytes};
  uint64_t errors = 0;
  const TiffHandle guard =
      open_tiff_in_memory("check", input, kMaxTiffStripBytes + (1 << 20), count_error, count_jpeg_warning, &errors);
  TIFF* tif = guard.get();
  if (!tif) return std::nullopt;
  TiffStripsChecked checked;
  std::vector<uint8_t> buffer;
  uint64_t directories = 0;
  do {
    if (++directories > kMaxTiffIfds) break;
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    // A codec this build lacks decides nothing.
    if (!TIFFIsCODECConfigured(compression)) return std::nullopt;
    const bool tiled = TIFFIsTiled(tif) != 0;
    const uint32_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    const tmsize_t size = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
    if (size <= 0 || static_cast<uint64_t>(size) > kMaxTiffStripBytes) return std::nullopt;
    buffer.resize(static_cast<size_t>(size));
    for (uint32_t i = 0; i < count; ++i) {
      if (i % 64 == 63 && cancel.is_cancelled()) return std::nullopt;
      const uint64_t before = errors;
      const tmsize_t got =
          tiled ? TIFFReadEncodedTile(tif, i, buffer.data(), size) : TIFFReadEncodedStrip(tif, i, buffer.data(), size);
      ++checked.strips;
      if (got < 0 || errors > before) ++checked.damaged;
    }
  } while (TIFFReadDirectory(tif));
  return checked;
}

}  // namespace vl::formats
