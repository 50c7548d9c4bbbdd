#include "formats/validate/tiff_strips.h"

#include <tiffio.h>

#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace vl::formats {
namespace {

struct Input {
  Bytes bytes;
  uint64_t at = 0;
  uint64_t errors = 0;
};

tmsize_t read_input(thandle_t h, void* buf, tmsize_t size) {
  auto* in = static_cast<Input*>(h);
  if (size <= 0 || in->at >= in->bytes.size()) return 0;
  const auto n = std::min<uint64_t>(static_cast<uint64_t>(size), in->bytes.size() - in->at);
  std::memcpy(buf, in->bytes.data() + in->at, n);
  in->at += n;
  return static_cast<tmsize_t>(n);
}
tmsize_t write_nothing(thandle_t, void*, tmsize_t) { return 0; }  // the input is never written
toff_t seek_input(thandle_t h, toff_t off, int whence) {
  auto* in = static_cast<Input*>(h);
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = in->at;
  if (whence == SEEK_END) base = in->bytes.size();
  if (off > UINT64_MAX - base) return static_cast<toff_t>(-1);
  in->at = base + off;
  return in->at;
}
int close_nothing(thandle_t) { return 0; }
toff_t input_size(thandle_t h) { return static_cast<Input*>(h)->bytes.size(); }
int count_error(TIFF*, void* user, const char*, const char*, va_list) {
  ++static_cast<Input*>(user)->errors;
  return 1;
}
// libjpeg's own warnings (corrupt data, a premature end) come through libtiff as warnings of
// the module "JPEGLib": they mean the strip's data is damaged. libtiff's other warnings (an
// unknown tag, say) do not.
int count_jpeg_warning(TIFF*, void* user, const char* module, const char*, va_list) {
  if (module != nullptr && std::string_view(module) == "JPEGLib") ++static_cast<Input*>(user)->errors;
  return 1;
}

}  // namespace

std::optional<TiffStripsChecked> decode_tiff_strips(Bytes bytes, const CancelFlag& cancel) {
  Input input{bytes};
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(kMaxTiffStripBytes + (1 << 20)));
  TIFFOpenOptionsSetErrorHandlerExtR(options, count_error, &input);
  TIFFOpenOptionsSetWarningHandlerExtR(options, count_jpeg_warning, &input);
  TIFF* tif = TIFFClientOpenExt("check", "rm", &input, read_input, write_nothing, seek_input, close_nothing, input_size,
                                nullptr, nullptr, options);
  TIFFOpenOptionsFree(options);
  if (!tif) return std::nullopt;
  std::unique_ptr<TIFF, void (*)(TIFF*)> guard(tif, TIFFClose);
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
      const uint64_t before = input.errors;
      const tmsize_t got =
          tiled ? TIFFReadEncodedTile(tif, i, buffer.data(), size) : TIFFReadEncodedStrip(tif, i, buffer.data(), size);
      ++checked.strips;
      if (got < 0 || input.errors > before) ++checked.damaged;
    }
  } while (TIFFReadDirectory(tif));
  return checked;
}

}  // namespace vl::formats
