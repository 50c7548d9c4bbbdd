// The carving vocabulary: the built-in signature rows, each naming a header, the kind a file
// found by it has, the largest size it may have and the resolver family that sizes it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/file_kind.h"

namespace vl::carving {

inline constexpr uint64_t kKiB = uint64_t{1} << 10;
inline constexpr uint64_t kMiB = uint64_t{1} << 20;
inline constexpr uint64_t kGiB = uint64_t{1} << 30;
inline constexpr uint64_t kTiB = uint64_t{1} << 40;

// Resolver families, in the order of their family bytes; a row's family byte selects one
// (see resolve.h). The byte is what custom rows store, so the order never changes.
enum class Family : uint8_t {
  Jpeg,
  Png,
  Gif,
  Bmp,
  Pdf,
  Zip,
  Riff,
  IsoBmff,
  Sqlite,
  Mp3Id3,
  Mp3Sync,
  Gzip,
  SevenZip,
  Rar,
  Pe,
  Ole2,
  Ebml,
  Rtf,
  Tiff,
  Raf,
  Psd,
  Ico,
  Pst,
  Eml,
  EpsBinary,
  Postscript,
  Dwg,
  Indd,
  Asf,
  Flv,
  MpegPs,
  MpegTs,
  M2ts,
  Ogg,
  Adts,
  Aiff,
  Midi,
  Iso9660,
  Cab,
  Bzip2,
  Xz,
  Tar,
  Vhd,
  Vhdx,
  Vmdk,
  SignatureOnly,
  Count,
};
inline constexpr uint8_t family_byte(Family family) { return static_cast<uint8_t>(family); }

inline constexpr uint8_t kFamilyCount = family_byte(Family::Count);
static_assert(kFamilyCount == 46);
inline constexpr uint8_t kFamilyJpeg = family_byte(Family::Jpeg);
inline constexpr uint8_t kFamilyZip = family_byte(Family::Zip);
inline constexpr uint8_t kFamilyRiff = family_byte(Family::Riff);
inline constexpr uint8_t kFamilyIsoBmff = family_byte(Family::IsoBmff);
inline constexpr uint8_t kFamilyOle2 = family_byte(Family::Ole2);
inline constexpr uint8_t kFamilyTiff = family_byte(Family::Tiff);
inline constexpr uint8_t kFamilyPostscript = family_byte(Family::Postscript);
inline constexpr uint8_t kFamilyAsf = family_byte(Family::Asf);
inline constexpr uint8_t kFamilyMpegTs = family_byte(Family::MpegTs);
inline constexpr uint8_t kFamilyM2ts = family_byte(Family::M2ts);
inline constexpr uint8_t kFamilyAdts = family_byte(Family::Adts);
inline constexpr uint8_t kFamilyMp3Sync = family_byte(Family::Mp3Sync);
inline constexpr uint8_t kFamilyIso9660 = family_byte(Family::Iso9660);
inline constexpr uint8_t kFamilyTar = family_byte(Family::Tar);
inline constexpr uint8_t kFamilySignatureOnly = family_byte(Family::SignatureOnly);

struct SignatureRow {
  std::string name;
  FileKind kind = FileKind::Unknown;
  std::string extension;
  std::vector<uint8_t> header;
  uint64_t header_offset = 0;
  std::optional<std::vector<uint8_t>> footer;
  uint64_t max_size = 0;
  uint8_t family = kFamilySignatureOnly;
  bool custom = false;

  // header_offset + header length (saturating).
  uint64_t header_end() const;
};

using SignatureCatalog = std::vector<SignatureRow>;

inline constexpr size_t kBuiltInRowCount = 68;

// Copies name, header and footer; the extension is the kind's canonical one; custom false.
SignatureRow make_signature_row(std::string_view name, FileKind kind, std::span<const uint8_t> header,
                                uint64_t header_offset, std::optional<std::span<const uint8_t>> footer,
                                uint64_t max_size, uint8_t family);

// The 68 built-in rows in catalogue order. Built fresh on every call; nothing caches it.
SignatureCatalog build_signature_catalog();

}  // namespace vl::carving
