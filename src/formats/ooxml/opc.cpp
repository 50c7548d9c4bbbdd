/*
 * Supplies the package-level knowledge of DOCX, XLSX and PPTX files: which content type belongs to
 * a part name, and how parts point at each other. Constant tables drive the lookups and the
 * content-types writer; the readers make one pass over an XML token stream and match tags by local
 * name, so namespace prefixes do not matter. Part names are kept without a leading slash, and
 * relationship targets are resolved to that same form so that they compare directly with member
 * names. No state is kept between calls.
 */
#include "formats/ooxml/opc.h"

#include <algorithm>
#include <cstring>

#include "formats/xml/tokenizer.h"

namespace vl::formats::ooxml {
namespace {

using xml::XmlEnd;
using xml::XmlStartTag;
using xml::XmlToken;
using xml::XmlTokenizer;

// These prefixes join with the literal that follows them at compile time, so the tables hold plain
// string constants. They are undefined again right after the last table.
#define VL_W "application/vnd.openxmlformats-officedocument.wordprocessingml."
#define VL_S "application/vnd.openxmlformats-officedocument.spreadsheetml."
#define VL_P "application/vnd.openxmlformats-officedocument.presentationml."
#define VL_T "application/vnd.openxmlformats-officedocument.theme+xml"

// A kind without a row here has no main part, which is how check_ooxml_structure comes to report
// nothing for it.
constexpr MainPart kMainParts[] = {
    {FileKind::Docx, "word/document.xml", VL_W "document.main+xml"},
    {FileKind::Xlsx, "xl/workbook.xml", VL_S "sheet.main+xml"},
    {FileKind::Pptx, "ppt/presentation.xml", VL_P "presentation.main+xml"},
};

constexpr KnownPart kKnownParts[] = {
    {FileKind::Docx, "word/styles.xml", "styles", VL_W "styles+xml"},
    {FileKind::Docx, "word/settings.xml", "settings", VL_W "settings+xml"},
    {FileKind::Docx, "word/fontTable.xml", "fontTable", VL_W "fontTable+xml"},
    {FileKind::Docx, "word/webSettings.xml", "webSettings", VL_W "webSettings+xml"},
    {FileKind::Docx, "word/numbering.xml", "numbering", VL_W "numbering+xml"},
    {FileKind::Docx, "word/footnotes.xml", "footnotes", VL_W "footnotes+xml"},
    {FileKind::Docx, "word/endnotes.xml", "endnotes", VL_W "endnotes+xml"},
    {FileKind::Docx, "word/theme/theme1.xml", "theme", VL_T},
    {FileKind::Xlsx, "xl/styles.xml", "styles", VL_S "styles+xml"},
    {FileKind::Xlsx, "xl/sharedStrings.xml", "sharedStrings", VL_S "sharedStrings+xml"},
    {FileKind::Xlsx, "xl/theme/theme1.xml", "theme", VL_T},
    {FileKind::Pptx, "ppt/presProps.xml", "presProps", VL_P "presProps+xml"},
    {FileKind::Pptx, "ppt/viewProps.xml", "viewProps", VL_P "viewProps+xml"},
    {FileKind::Pptx, "ppt/tableStyles.xml", "tableStyles", VL_P "tableStyles+xml"},
    {FileKind::Pptx, "ppt/theme/theme1.xml", "theme", VL_T},
};

// What name means depends on the table: a whole part name, the start of one, or a bare extension.
struct NamedType {
  std::string_view name;
  std::string_view content_type;
};

constexpr NamedType kPropertyParts[] = {
    {"docProps/core.xml", "application/vnd.openxmlformats-package.core-properties+xml"},
    {"docProps/app.xml", "application/vnd.openxmlformats-officedocument.extended-properties+xml"},
};

// For numbered parts: "xl/worksheets/sheet3.xml" matches the first row whatever its number. No row
// is a prefix of another, so their order does not matter; a new row that overlaps one would have
// to come before the shorter one.
constexpr NamedType kPrefixTypes[] = {
    {"xl/worksheets/sheet", VL_S "worksheet+xml"},
    {"xl/theme/theme", VL_T},
    {"xl/drawings/drawing", "application/vnd.openxmlformats-officedocument.drawing+xml"},
    {"xl/comments", VL_S "comments+xml"},
    {"word/theme/theme", VL_T},
    {"word/header", VL_W "header+xml"},
    {"word/footer", VL_W "footer+xml"},
    {"ppt/slides/slide", VL_P "slide+xml"},
    {"ppt/slideLayouts/slideLayout", VL_P "slideLayout+xml"},
    {"ppt/slideMasters/slideMaster", VL_P "slideMaster+xml"},
    {"ppt/notesSlides/notesSlide", VL_P "notesSlide+xml"},
    {"ppt/notesMasters/notesMaster", VL_P "notesMaster+xml"},
    {"ppt/theme/theme", VL_T},
};

// Keys are lower case and have no dot, since the lookup compares exactly. The "rels" and "xml"
// rows must stay: write_content_types looks both up without testing the result.
constexpr NamedType kExtensionTypes[] = {
    {"rels", "application/vnd.openxmlformats-package.relationships+xml"},
    {"xml", "application/xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"emf", "image/x-emf"},
    {"wmf", "image/x-wmf"},
    {"svg", "image/svg+xml"},
    {"bin", "application/vnd.openxmlformats-officedocument.oleObject"},
    {"vml", "application/vnd.openxmlformats-officedocument.vmlDrawing"},
    {"wdp", "image/vnd.ms-photo"},
    {"mp4", "video/mp4"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
};

#undef VL_W
#undef VL_S
#undef VL_P
#undef VL_T

// Exact names are tried before prefixes, and case counts. Nothing is returned for a part such as
// an image, which then depends on the Default entry for its extension.
std::optional<std::string_view> content_type_for_part(std::string_view name) {
  for (const MainPart& m : kMainParts) {
    if (m.name == name) return m.content_type;
  }
  for (const NamedType& p : kPropertyParts) {
    if (p.name == name) return p.content_type;
  }
  for (const KnownPart& k : kKnownParts) {
    if (k.name == name) return k.content_type;
  }
  for (const NamedType& p : kPrefixTypes) {
    if (name.starts_with(p.name) && name.ends_with(".xml")) return p.content_type;
  }
  return std::nullopt;
}

// The pieces are views into s, which must outlive them. Empty pieces are kept: "a//b" gives "a",
// "" and "b", and an empty s gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool iequals_ascii(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_lower(a) == ascii_lower(b); }

}  // namespace

// Changes only the bytes A to Z, independent of locale, so multi-byte UTF-8 characters pass
// through unaltered.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::optional<MainPart> main_part_of(FileKind kind) {
  for (const MainPart& m : kMainParts) {
    if (m.kind == kind) return m;
  }
  return std::nullopt;
}

std::span<const KnownPart> known_parts() { return kKnownParts; }

std::string office_rel_type(std::string_view name) {
  std::string out(kOfficeRelsNs);
  out += '/';
  out += name;
  return out;
}

std::optional<std::string_view> content_type_for_extension(std::string_view lower_extension) {
  for (const NamedType& e : kExtensionTypes) {
    if (e.name == lower_extension) return e.content_type;
  }
  return std::nullopt;
}

ContentTypes read_content_types(Bytes bytes) {
  ContentTypes out;
  XmlTokenizer t(bytes);
  for (;;) {
    const XmlToken tok = t.next();
    if (std::holds_alternative<XmlEnd>(tok)) break;
    const auto* start = std::get_if<XmlStartTag>(&tok);
    if (!start) continue;
    const std::string_view local = xml::xml_local_name(start->name);
    if (local == "Override") {
      if (auto name = xml::find_xml_attribute(start->rest, "PartName")) {
        const size_t first = name->find_first_not_of('/');
        // Leading slashes go, so "/word/document.xml" is stored as "word/document.xml" and can be
        // compared with member names. A name made only of slashes is kept as an empty string.
        out.overrides.push_back(first == std::string::npos ? std::string() : name->substr(first));
      }
    } else if (local == "Default") {
      if (auto ext = xml::find_xml_attribute(start->rest, "Extension")) out.defaults.insert(ascii_lower(*ext));
    }
  }
  return out;
}

// Defaults come out sorted because of the set, while overrides follow the order of part_names. For
// "word/media/image1.PNG" the extension becomes "png" and yields a Default but no Override; a part
// known by neither name nor extension gets no entry.
std::string write_content_types(std::span<const std::string> part_names) {
  std::set<std::string> extensions{"rels", "xml"};
  for (const std::string& name : part_names) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    std::string ext = ascii_lower(std::string_view(name).substr(dot + 1));
    if (content_type_for_extension(ext)) extensions.insert(std::move(ext));
  }
  std::string out(kXmlDeclaration);
  out += "\n<Types xmlns=\"";
  out += kContentTypesNs;
  out += "\">";
  for (const std::string& ext : extensions) {
    out += "<Default Extension=\"" + ext + "\" ContentType=\"";
    // Dereferencing relies on the set holding nothing but table keys: the two seeds have rows, and
    // other extensions were looked up before insertion.
    out += *content_type_for_extension(ext);
    out += "\"/>";
  }
  for (const std::string& name : part_names) {
    const auto type = content_type_for_part(name);
    if (!type) continue;
    out += "<Override PartName=\"/" + xml::escape_xml_text(name) + "\" ContentType=\"";
    out += *type;
    out += "\"/>";
  }
  out += "</Types>";
  return out;
}

std::vector<PartRelationship> read_relationships(Bytes bytes, BrokenRelationships* broken) {
  std::vector<PartRelationship> out;
  XmlTokenizer t(bytes);
  for (;;) {
    const XmlToken tok = t.next();
    if (std::holds_alternative<XmlEnd>(tok)) break;
    const auto* start = std::get_if<XmlStartTag>(&tok);
    if (!start || xml::xml_local_name(start->name) != "Relationship") continue;
    auto id = xml::find_xml_attribute(start->rest, "Id");
    auto target = xml::find_xml_attribute(start->rest, "Target");
    // An entry lacking either attribute cannot be followed. It is counted if the caller passed
    // broken, and its id is noted when only the target is missing.
    if (!id || !target) {
      if (broken) {
        ++broken->count;
        if (id) broken->ids.push_back(std::move(*id));
      }
      continue;
    }
    PartRelationship r;
    r.id = std::move(*id);
    r.target = std::move(*target);
    r.rel_type = xml::find_xml_attribute(start->rest, "Type").value_or("");
    const auto mode = xml::find_xml_attribute(start->rest, "TargetMode");
    r.external = mode && iequals_ascii(*mode, "External");
    // Past the limit entries are dropped but reading goes on, so broken still counts over the
    // whole part.
    if (out.size() < kMaxRelationships) out.push_back(std::move(r));
  }
  return out;
}

// The fragment is cut first, then a target starting with a slash counts from the package root and
// any other from the source's folder. From "xl/worksheets/sheet1.xml", "../drawings/drawing1.xml"
// starts with xl and worksheets, drops worksheets, and ends as "xl/drawings/drawing1.xml". An
// empty source stands for the package itself.
std::string resolve_part_target(std::string_view source, std::string_view target) {
  if (const size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  std::vector<std::string_view> segments;
  if (target.starts_with('/')) {
    target.remove_prefix(1);
  } else if (const size_t slash = source.rfind('/'); slash != std::string_view::npos) {
    segments = split(source.substr(0, slash), '/');
  }
  for (std::string_view seg : split(target, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // Steps above the root are ignored rather than treated as an error.
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(seg);
  }
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i) out += '/';
    out += segments[i];
  }
  return out;
}

// "xl/_rels/workbook.xml.rels" loses its last five characters, then the "_rels/" folder, leaving
// "xl/workbook.xml". An empty string means the package root, whereas no value means the name is
// not that of a relationship part; callers must keep the two apart.
std::optional<std::string> source_part_of_rels(std::string_view name) {
  if (name == kRootRelsPart) return std::string();
  if (!name.ends_with(".rels")) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - 5);
  const size_t at = stem.rfind("_rels/");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view file = stem.substr(at + 6);
  if (file.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(stem.substr(0, at)) + std::string(file);
}

// Goes the other way from source_part_of_rels, with the empty name again meaning the package root.
std::string rels_part_name(std::string_view name) {
  if (name.empty()) return std::string(kRootRelsPart);
  const size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) return "_rels/" + std::string(name) + ".rels";
  return std::string(name.substr(0, slash)) + "/_rels/" + std::string(name.substr(slash + 1)) + ".rels";
}

bool is_xml_part_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return lower.ends_with(".xml") || lower.ends_with(".rels");
}

namespace {
// Has to agree with the local names compared in collect_relationship_refs. The quick scan there
// looks at five bytes after a colon, the length of "embed", so a longer name would never be found.
constexpr std::string_view kReferenceNames[] = {"id", "embed", "link", "pict"};
}  // namespace

std::set<std::string> collect_relationship_refs(std::optional<Bytes> bytes) {
  std::set<std::string> out;
  if (!bytes) return out;
  // An attribute that counts has a prefixed name ending in one of these local names, so its
  // bytes appear as they are: text without any of them names no relationship, and is not
  // parsed.
  bool any = false;
  const auto* at = bytes->data();
  const auto* const end = at + bytes->size();
  while (!any && at < end) {
    const void* colon = std::memchr(at, ':', static_cast<size_t>(end - at));
    if (!colon) break;
    at = static_cast<const uint8_t*>(colon) + 1;
    const std::string_view after(reinterpret_cast<const char*>(at), static_cast<size_t>(std::min<ptrdiff_t>(end - at, 5)));
    any = std::any_of(std::begin(kReferenceNames), std::end(kReferenceNames),
                      [&](std::string_view name) { return after.starts_with(name); });
  }
  if (!any) return out;
  XmlTokenizer t(*bytes);
  for (;;) {
    const XmlToken tok = t.next();
    if (std::holds_alternative<XmlEnd>(tok)) break;
    // Only prefixed attributes count: a tag without a ':' after its name has none.
    if (const auto* start = std::get_if<XmlStartTag>(&tok); start && start->rest.find(':') != std::string_view::npos) {
      for (const xml::XmlAttribute& a : xml::parse_xml_attributes(start->rest)) {
        // Namespace declarations are passed over because one like "xmlns:link" would otherwise
        // count as a reference by its local name.
        if (a.name.find(':') == std::string_view::npos || a.name.starts_with("xmlns")) continue;
        const std::string_view local = xml::xml_local_name(a.name);
        if (local != "embed" && local != "link" && local != "pict" && local != "id") continue;
        std::string value = xml::unescape_xml_text(a.value);
        // Values of digits and minus signs alone, such as w:id="12", are the document's own
        // numbering and not relationship ids; "rId4" stays.
        if (value.empty() || value.find_first_not_of("0123456789-") == std::string::npos) continue;
        out.insert(std::move(value));
      }
    }
    // Tested after each token, so the set can exceed the limit by what one tag adds.
    if (out.size() > kMaxReferencedIds) break;
  }
  return out;
}

// Keeps one entry per element found, even where the id is empty, so an empty result means no such
// element; the check for a workbook without sheets depends on this.
std::vector<std::optional<std::string>> collect_element_rel_ids(Bytes bytes, std::string_view local_name) {
  std::vector<std::optional<std::string>> out;
  XmlTokenizer t(bytes);
  for (;;) {
    auto next = xml::next_element_rel_id(t, local_name);
    if (next.finished) break;
    out.push_back(std::move(next.id));
  }
  return out;
}

}  // namespace vl::formats::ooxml
