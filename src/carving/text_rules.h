// Small text rules that turn raw metadata into safe file names: bounded span reads, metadata
// dates, file-name finishing, element text out of XML without a full parser, and the text
// encodings of ID3 tags and PDF strings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/block_source.h"

namespace vl::carving {

inline constexpr size_t kCarvedNameMaxChars = 120;
inline constexpr size_t kXmlMaxTags = 1000;

// Up to max bytes from pos (fewer at the end of the source or before the first failed read).
std::vector<uint8_t> read_span(const BlockSource& source, uint64_t pos, uint64_t max);

// "2021:03:04 12:34:56" and "2021-03-04T12:34:56Z" both give "20210304_123456".
std::optional<std::string> parse_metadata_date(std::string_view text);
// The UTC date of a Unix time in the same form; nothing outside the years 1990..2200.
std::optional<std::string> format_unix_date(int64_t seconds);

// A metadata text made into "<text>.<extension>" that Windows accepts, or nothing.
std::optional<std::string> finish_carved_name(std::string_view text, std::string_view extension);

std::optional<std::string> xml_element_text(std::string_view text, std::string_view local_name);
std::optional<std::string> hpf_meta_text(std::string_view text, std::string_view key);
std::string unescape_xml_entities(std::string_view text);

std::optional<std::string> id3_text_value(std::span<const uint8_t> body);
std::string decode_utf16_text(std::span<const uint8_t> bytes, bool big_endian);

// Unicode White_Space.
bool is_unicode_white_space(uint32_t code_point);

}  // namespace vl::carving
