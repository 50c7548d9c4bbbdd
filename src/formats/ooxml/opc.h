// The packaging vocabulary of OOXML documents: content types and relationship parts, read
// from possibly damaged parts with the tolerant tokenizer and written fresh, and the name
// rules between a part, its relationship part and the targets of its relationships.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/file_kind.h"

namespace vl::formats::ooxml {

using Bytes = std::span<const uint8_t>;

inline constexpr size_t kMaxRelationships = 100'000;
inline constexpr size_t kMaxReferencedIds = 100'000;

inline constexpr std::string_view kContentTypesPart = "[Content_Types].xml";
inline constexpr std::string_view kRootRelsPart = "_rels/.rels";
inline constexpr std::string_view kContentTypesNs = "http://schemas.openxmlformats.org/package/2006/content-types";
inline constexpr std::string_view kPackageRelsNs = "http://schemas.openxmlformats.org/package/2006/relationships";
inline constexpr std::string_view kOfficeRelsNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr std::string_view kCorePropertiesRelType =
    "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties";
inline constexpr std::string_view kSpreadsheetMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr std::string_view kXmlDeclaration = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";

struct ContentTypes {
  std::vector<std::string> overrides;  // part names, leading '/' removed
  std::set<std::string> defaults;      // extensions, ASCII lower-cased
};

struct PartRelationship {
  std::string id;
  std::string rel_type;
  std::string target;
  bool external = false;

  friend bool operator==(const PartRelationship&, const PartRelationship&) = default;
};

struct MainPart {
  FileKind kind;
  std::string_view name;
  std::string_view content_type;
};

struct KnownPart {
  FileKind kind;
  std::string_view name;
  std::string_view rel_type_name;  // last segment of the officeDocument relationship type
  std::string_view content_type;
};

// The main part of docx, xlsx and pptx; nothing for other kinds.
std::optional<MainPart> main_part_of(FileKind kind);
std::span<const KnownPart> known_parts();
// officeDocument relationships namespace + "/" + name.
std::string office_rel_type(std::string_view name);

ContentTypes read_content_types(Bytes bytes);
std::string write_content_types(std::span<const std::string> part_names);
std::optional<std::string_view> content_type_for_extension(std::string_view lower_extension);

// Relationship elements that name no Id or no Target: no reader can follow them.
struct BrokenRelationships {
  size_t count = 0;
  std::vector<std::string> ids;  // of those that have an Id
};
// The relationships a part lists; the broken ones are left out (and counted in `broken`).
std::vector<PartRelationship> read_relationships(Bytes bytes, BrokenRelationships* broken = nullptr);
std::string resolve_part_target(std::string_view source, std::string_view target);
std::optional<std::string> source_part_of_rels(std::string_view name);
std::string rels_part_name(std::string_view name);
bool is_xml_part_name(std::string_view name);
std::set<std::string> collect_relationship_refs(std::optional<Bytes> bytes);
std::vector<std::optional<std::string>> collect_element_rel_ids(Bytes bytes, std::string_view local_name);

std::string ascii_lower(std::string_view s);

}  // namespace vl::formats::ooxml
