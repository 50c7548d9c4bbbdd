// Small OOXML packages built in memory for the package tests, and their parts read back.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "formats/common.h"
#include "formats/ooxml/opc.h"
#include "formats/zip/parts.h"
#include "formats/zip/writer.h"
#include "repair_support.h"

namespace vl::repair::test {

using Part = std::pair<std::string, std::string>;

// Entries keep the order of the parts, so a test can find one by its position and damage its CRC
// or method before the archive is written.
inline std::vector<formats::zip::ZipWriteEntry> package_entries(const std::vector<Part>& parts) {
  std::vector<formats::zip::ZipWriteEntry> out;
  for (const auto& [name, text] : parts)
    out.push_back(*formats::zip::deflate_zip_entry(bytes_of(name), bytes_of(text), 0, 0x21));
  return out;
}

inline ByteVec package(const std::vector<Part>& parts) {
  return *formats::zip::write_zip_archive(package_entries(parts), {});
}

// An archive that cannot be read gives an empty map, so a later at() for a part throws. If a name
// occurs twice, the last data wins.
inline std::map<std::string, std::string> parts_of(const ByteVec& archive) {
  std::map<std::string, std::string> out;
  auto parts = formats::zip::read_zip_parts(archive, nullptr, CancelFlag());
  if (!parts) return out;
  for (auto& p : *parts) out[p.name] = std::string(p.data.begin(), p.data.end());
  return out;
}

// Each item is Id, Type and Target in that order, so it needs at least three strings. They go into
// the attributes unescaped and must hold no quotes, ampersands or angle brackets.
inline std::string rels(const std::vector<std::vector<std::string>>& items) {
  std::string s =
      "<?xml version=\"1.0\"?><Relationships xmlns=\"" + std::string(formats::ooxml::kPackageRelsNs) + "\">";
  for (const auto& r : items) {
    s += "<Relationship Id=\"" + r[0] + "\" Type=\"" + r[1] + "\" Target=\"" + r[2] + "\"";
    // Only the presence of a fourth string counts; its text is not used.
    if (r.size() > 3) s += " TargetMode=\"External\"";
    s += "/>";
  }
  return s + "</Relationships>";
}

inline std::string office(std::string_view name) { return formats::ooxml::office_rel_type(name); }

// A small sound DOCX: content types, package relationships, document, styles.
inline std::vector<Part> docx_parts(const std::string& body =
                                        "<w:body><w:p><w:r><w:t>Hello harbour</w:t></w:r></w:p></w:body>") {
  // Tests change these parts by position, so the order is fixed: 0 content types, 1 package
  // relationships, 2 document, 3 the document's relationships, 4 styles. New parts belong at the
  // end.
  return {
      {"[Content_Types].xml",
       formats::ooxml::write_content_types(std::vector<std::string>{"word/document.xml", "word/styles.xml"})},
      {"_rels/.rels", rels({{"rId1", office("officeDocument"), "word/document.xml"}})},
      {"word/document.xml",
       "<?xml version=\"1.0\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
       "xmlns:wp=\"wp\" xmlns:a=\"a\" xmlns:v=\"v\" xmlns:r=\"" +
           std::string(formats::ooxml::kOfficeRelsNs) + "\">" + body + "</w:document>"},
      {"word/_rels/document.xml.rels", rels({{"rId1", office("styles"), "styles.xml"}})},
      {"word/styles.xml", "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"/>"},
  };
}

}  // namespace vl::repair::test
