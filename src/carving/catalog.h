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

// Resolver families; the row's family byte selects one (see resolve.h).
inline constexpr uint8_t kFamilyCount = 46;
inline constexpr uint8_t kFamilyJpeg = 0;
inline constexpr uint8_t kFamilyZip = 5;
inline constexpr uint8_t kFamilyRiff = 6;
inline constexpr uint8_t kFamilyIsoBmff = 7;
inline constexpr uint8_t kFamilyOle2 = 15;
inline constexpr uint8_t kFamilyTiff = 18;
inline constexpr uint8_t kFamilyPostscript = 25;
inline constexpr uint8_t kFamilyAsf = 28;
inline constexpr uint8_t kFamilyMpegTs = 31;
inline constexpr uint8_t kFamilyM2ts = 32;
inline constexpr uint8_t kFamilyAdts = 34;
inline constexpr uint8_t kFamilyIso9660 = 37;
inline constexpr uint8_t kFamilyTar = 41;
inline constexpr uint8_t kFamilySignatureOnly = 45;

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
