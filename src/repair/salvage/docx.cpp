/*
 * Pulls paragraph text out of a damaged DOCX in one pass over its markup tokens, and writes
 * paragraphs back as a minimal DOCX package or as plain text. Reader and DOCX writer share one
 * convention: inside a paragraph string a tab character stands for a tab element and a line feed
 * for a break element. Damage seldom ends in an error: the reader returns what it has gathered and
 * reports the loss through a note or the lost-part count. Packaging is left to
 * build_salvage_package.
 */
#include "repair/salvage/docx.h"

#include <variant>

#include "formats/xml/tokenizer.h"
#include "formats/zip/parts.h"
#include "repair/salvage/writer.h"

namespace vl::repair::salvage {

namespace xml = formats::xml;
namespace zip = formats::zip;
using formats::Bytes;

namespace {

constexpr uint64_t kTokenCancelPeriod = 256;
constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace

// Three pieces of state drive the loop: `depth` counts open paragraphs, `in_text` says whether
// character data belongs to the text, and `skip` holds the open elements whose content is dropped.
// A cancelled run or a failed part read returns an error instead of partial text.
Result<DocxText> read_docx_paragraphs(Bytes bytes, const CancelFlag& cancel) {
  DocxText out;
  VL_TRY(auto parts, zip::read_zip_parts(bytes, is_docx_document_part, cancel));
  // Finding no document part still counts as success, with an empty paragraph list and one lost
  // part.
  if (parts.empty()) {
    out.parts_lost = 1;
    return out;
  }
  const zip::ZipPart& part = parts.front();
  xml::XmlTokenizer tok{Bytes(part.data)};
  std::string buffer;
  uint64_t depth = 0, total = 0, tokens = 0;
  bool in_text = false, capped = false;
  std::vector<std::string_view> skip;
  for (;;) {
    const xml::XmlToken token = tok.next();
    if (std::holds_alternative<xml::XmlEnd>(token)) break;
    if (++tokens % kTokenCancelPeriod == 0) {
      VL_TRY_STATUS(check_cancelled(cancel));
    }
    // Inside a skipped element nothing reaches the buffer or `depth`. Just tags with the same
    // local name are tracked, so a Fallback nested in a Fallback needs two end tags before reading
    // resumes.
    if (!skip.empty()) {
      const std::string_view top = xml::xml_local_name(skip.back());
      if (const auto* s = std::get_if<xml::XmlStartTag>(&token)) {
        if (!s->self_closing && xml::xml_local_name(s->name) == top) skip.push_back(s->name);
      } else if (const auto* e = std::get_if<xml::XmlEndTag>(&token)) {
        if (xml::xml_local_name(e->name) == top) skip.pop_back();
      }
      continue;
    }
    if (const auto* s = std::get_if<xml::XmlStartTag>(&token)) {
      const std::string_view local = xml::xml_local_name(s->name);
      if (local == "p") {
        // A self-closing paragraph has no end tag to come, so counting it would leave `depth` one
        // too high for the rest of the document.
        if (!s->self_closing) ++depth;
      } else if (local == "t") {
        if (!s->self_closing) in_text = true;
      } else if (local == "tab") {
        if (depth > 0) buffer += '\t';
      } else if (local == "br" || local == "cr") {
        if (depth > 0) buffer += '\n';
      } else if (local == "delText" || local == "instrText" || local == "Fallback") {
        if (!s->self_closing) skip.push_back(s->name);
      }
    } else if (const auto* e = std::get_if<xml::XmlEndTag>(&token)) {
      const std::string_view local = xml::xml_local_name(e->name);
      if (local == "p") {
        // Also takes a stray end tag at depth 0. An inner paragraph, as in a text box, just lowers
        // `depth`, so its text joins the outer one: "a", inner "b", then "c" give one paragraph
        // "abc".
        if (depth <= 1) {
          depth = 0;
          // The limit is tested after a whole paragraph is stored, so the total may pass it by
          // part of that paragraph.
          total += count_scalars(buffer);
          out.paragraphs.push_back(std::move(buffer));
          buffer.clear();
          if (total >= kMaxDocxTextChars) {
            capped = true;
            break;
          }
        } else {
          --depth;
        }
      } else if (local == "t") {
        in_text = false;
      }
    } else if (const auto* t = std::get_if<xml::XmlText>(&token)) {
      // Character data outside a text element is mostly indentation between tags and is left out.
      if (in_text) buffer += xml::unescape_xml_text(t->text);
    }
  }
  if (!capped) {
    // Text still in the buffer belongs to a paragraph whose end tag was lost. After the size cap
    // the buffer is empty and trailing blank paragraphs are kept.
    if (!buffer.empty()) out.paragraphs.push_back(std::move(buffer));
    while (!out.paragraphs.empty() && blank(out.paragraphs.back())) out.paragraphs.pop_back();
  }
  if (!tok.complete() || !part.complete || capped) add_note(out.notes, "salvage.document_truncated_partial_text");
  return out;
}

// Each paragraph that has text becomes a single run, split at line feeds and then at tabs. For
// "a\tb\nc" the run holds text a, a tab, text b, a break and text c. An empty paragraph stays as
// an empty element, which keeps the blank line.
Result<std::vector<uint8_t>> write_text_docx(const std::vector<std::string>& paragraphs) {
  std::string doc(kXmlDeclaration);
  doc += "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
  for (const std::string& p : paragraphs) {
    doc += "<w:p>";
    if (!p.empty()) {
      doc += "<w:r>";
      size_t line_start = 0;
      for (bool first_line = true;; first_line = false) {
        const size_t nl = p.find('\n', line_start);
        const std::string_view line =
            std::string_view(p).substr(line_start, nl == std::string::npos ? std::string::npos : nl - line_start);
        if (!first_line) doc += "<w:br/>";
        size_t seg_start = 0;
        for (bool first_seg = true;; first_seg = false) {
          const size_t tab = line.find('\t', seg_start);
          const std::string_view seg =
              line.substr(seg_start, tab == std::string_view::npos ? std::string_view::npos : tab - seg_start);
          if (!first_seg) doc += "<w:tab/>";
          if (!seg.empty()) {
            // Without the preserve attribute, spaces at either end of a segment would be lost when
            // the file is opened.
            doc += "<w:t xml:space=\"preserve\">";
            doc += xml::escape_xml_text(seg);
            doc += "</w:t>";
          }
          if (tab == std::string_view::npos) break;
          seg_start = tab + 1;
        }
        if (nl == std::string::npos) break;
        line_start = nl + 1;
      }
      doc += "</w:r>";
    }
    doc += "</w:p>";
    // Tested once per paragraph, so the string can overshoot by one paragraph before the error is
    // returned.
    if (doc.size() > kMaxDocumentPartBytes) {
      return std::unexpected(DomainError(ErrorKind::LimitExceeded, "salvage.output_too_large"));
    }
  }
  doc += "<w:sectPr/></w:body></w:document>";

  const std::string types =
      std::string(kXmlDeclaration) +
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/word/document.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>";
  const std::string rels =
      std::string(kXmlDeclaration) +
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
      "Target=\"word/document.xml\"/></Relationships>";
  const std::string doc_rels = std::string(kXmlDeclaration) +
                               "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"/>";
  // The member names must agree with the part name in `types` and the target in `rels`, or the
  // document part is not found.
  return build_salvage_package({{"[Content_Types].xml", types},
                                {"_rels/.rels", rels},
                                {"word/document.xml", doc},
                                {"word/_rels/document.xml.rels", doc_rels}});
}

// Lines end in CR LF after a UTF-8 byte order mark: "a\nb" becomes a, CR LF, b, CR LF. A CR with
// no LF after it is copied as it is, and an empty list gives just the three mark bytes.
std::vector<uint8_t> write_text_txt(const std::vector<std::string>& paragraphs) {
  std::vector<uint8_t> out{0xEF, 0xBB, 0xBF};
  for (const std::string& p : paragraphs) {
    for (size_t i = 0; i < p.size(); ++i) {
      const char c = p[i];
      if (c == '\r' && i + 1 < p.size() && p[i + 1] == '\n') continue;  // CR LF: the LF writes it
      if (c == '\n') {
        out.push_back('\r');
        out.push_back('\n');
      } else {
        out.push_back(static_cast<uint8_t>(c));
      }
    }
    out.push_back('\r');
    out.push_back('\n');
  }
  return out;
}

}  // namespace vl::repair::salvage
