// The format helpers of the family walks that tests and other walks call directly.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "carving/reader.h"
#include "carving/resolve.h"

namespace vl::carving {

struct ZipPackage {
  FileKind kind = FileKind::Zip;
  std::optional<std::string> tag;
};

// The package kind of a ZIP from its central directory names and local header offsets.
ZipPackage classify_zip_package(BoundedReader& reader, const std::vector<std::string>& names,
                                const std::vector<uint64_t>& offsets);
// The fallback when no end record fits: the chain of local headers from the start.
std::optional<Resolution> walk_zip_local_headers(BoundedReader& reader);

// The first fat_sectors non-free FAT sector numbers of the 109 header DIFAT slots.
std::vector<uint32_t> collect_header_difat(std::span<const uint8_t> header, uint32_t fat_sectors);
// The kind tag of a compound file from its directory's stream names.
std::optional<std::string> classify_ole2(BoundedReader& reader, const std::vector<uint32_t>& fat, uint32_t dir_start,
                                         uint64_t sector_size);

// Where a PSD's (or, psb, a PSB's) image data section begins: past its colour data, image
// resources (which must begin with a block) and layers.
std::optional<uint64_t> psd_image_data_at(BoundedReader& reader, bool psb);

// SHORT, LONG, IFD and LONG8 arrays of up to 1,048,576 values, in line or at their offset.
std::optional<std::vector<uint64_t>> read_tiff_values(BoundedReader& reader, bool little_endian, uint16_t type,
                                                      uint32_t count, uint64_t value_field);
uint32_t u32_at(std::span<const uint8_t> bytes, size_t pos, bool little_endian);
uint32_t be_u32_at(std::span<const uint8_t> bytes, size_t pos);

// MPEG audio frames chained after an optional ID3v2 tag.
std::optional<Resolution> resolve_mp3(BoundedReader& reader, bool has_id3);

struct EbmlVint {
  uint64_t value = 0;
  uint8_t length = 0;
  bool unknown = false;
};
std::optional<EbmlVint> read_ebml_vint(BoundedReader& reader, uint64_t pos);

bool looks_like_pdf_object(std::span<const uint8_t> bytes);
// 1 to 20 leading digits as an unsigned number, with the count of digits used.
std::optional<std::pair<uint64_t, size_t>> parse_leading_decimal(std::span<const uint8_t> bytes);
Resolution pdf_eof_not_found(uint64_t limit);

// The RAR 5 variable-length integer: value and byte count.
std::optional<std::pair<uint64_t, uint64_t>> read_vint(BoundedReader& reader, uint64_t pos);

// The Ogg page CRC over a whole page (its CRC field counted as zero).
uint32_t ogg_crc(std::span<const uint8_t> page);

std::optional<uint64_t> parse_tar_number(std::span<const uint8_t> field);
bool cffile_name_valid(std::span<const uint8_t> entry);

}  // namespace vl::carving
