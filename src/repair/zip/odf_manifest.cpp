#include "repair/zip/odf_manifest.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "formats/common.h"
#include "formats/xml/tokenizer.h"
#include "formats/xml/wellformed.h"
#include "formats/zip/records.h"
#include "storage/inflate.h"

namespace vl::repair::zip {

namespace xml = formats::xml;
using formats::as_bytes;
using formats::zip::kFlagUtf8;
using formats::zip::kMethodDeflated;
using formats::zip::kMethodStored;
using formats::zip::ZipWriteEntry;

namespace {

// The most bytes of a manifest that are read: one lists a package's members, a few KiB.
constexpr uint64_t kMaxManifestBytes = 16'777'216;
constexpr uint16_t kFreshDosDate = 0x0021;  // 1 January 1980
constexpr std::string_view kManifestNamespace = "urn:oasis:names:tc:opendocument:xmlns:manifest:1.0";

std::string_view name_of(const ZipWriteEntry& e) {
  return {reinterpret_cast<const char*>(e.name.data()), e.name.size()};
}

// The members a manifest names: every file but the media type and the package's own folder.
bool listed_member(std::string_view name) {
  return !name.empty() && name != "mimetype" && !name.starts_with("META-INF/") && !name.ends_with('/');
}

bool ends_with_nocase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), s.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : b); });
}

// The text of a member as written, or nothing when it does not decode whole.
Result<std::optional<std::string>> entry_text(const ZipWriteEntry& e, const CancelFlag& cancel) {
  if (e.method == kMethodStored) {
    const auto data = e.compressed();
    if (data.size() > kMaxManifestBytes) return std::optional<std::string>();
    return std::optional<std::string>(std::in_place, data.begin(), data.end());
  }
  if (e.method != kMethodDeflated) return std::optional<std::string>();
  VL_TRY(auto out,
         storage::inflate_tolerant(e.compressed(), false, kMaxManifestBytes, true, cancel, e.uncompressed_size));
  if (!out.finished || out.limit_hit || out.data.size() != e.uncompressed_size) return std::optional<std::string>();
  return std::optional<std::string>(std::in_place, out.data.begin(), out.data.end());
}

std::string file_entry(std::string_view prefix, std::string_view path, std::string_view media_type) {
  return fmt::format("<{0}file-entry {0}full-path=\"{1}\" {0}media-type=\"{2}\"/>", prefix, xml::escape_xml_text(path),
                     xml::escape_xml_text(media_type));
}

// What an added member is said to be: XML streams as the format's own writers mark them,
// anything else with no claim.
std::string_view media_type_of(std::string_view name) { return ends_with_nocase(name, ".xml") ? "text/xml" : ""; }

// The value of the attribute of that local name.
std::optional<std::string> attribute_of(std::string_view rest, std::string_view local) {
  for (const xml::XmlAttribute& a : xml::parse_xml_attributes(rest)) {
    if (xml::xml_local_name(a.name) == local) return xml::unescape_xml_text(a.value);
  }
  return std::nullopt;
}

// Whole elements (start tag to end tag, with what they hold) taken out of a text, found as its
// tokens go by.
class ElementCuts {
 public:
  // A start tag at `depth` (before the element is entered), taken out with its element when
  // `drop`.
  void start(const xml::XmlStartTag& s, size_t depth, bool drop) {
    if (!drop) return;
    if (s.self_closing) {
      cuts_.push_back({s.start, s.end});
    } else {
      cutting_ = true;
      from_ = s.start;
      depth_ = depth;
    }
  }
  // An end tag, with the depth back outside its element.
  void end(const xml::XmlEndTag& e, size_t depth) {
    if (cutting_ && depth == depth_) {
      cuts_.push_back({from_, e.end});
      cutting_ = false;
    }
  }
  // Inside an element being taken out.
  bool cutting() const { return cutting_; }
  size_t count() const { return cuts_.size(); }
  // Appends text up to `to` without the elements taken out.
  void append_kept(std::string& out, std::string_view text, size_t to) const {
    size_t at = 0;
    for (const Cut& c : cuts_) {
      out.append(text.substr(at, c.from - at));
      at = c.to;
    }
    out.append(text.substr(at, to - at));
  }

 private:
  struct Cut {
    size_t from, to;
  };
  std::vector<Cut> cuts_;
  bool cutting_ = false;
  size_t from_ = 0, depth_ = 0;
};

struct Rewritten {
  std::string text;
  size_t removed = 0, added = 0;
};

// The manifest with the entries of members that are gone taken out (with whatever they
// hold) and kept members it does not name added before its end; nothing when the text has
// no root element to add them to.
std::optional<Rewritten> rewrite_manifest(std::string_view text, const std::set<std::string, std::less<>>& kept) {
  xml::XmlTokenizer tokens(text);
  ElementCuts cuts;
  std::set<std::string, std::less<>> listed;
  std::string prefix;
  bool root_seen = false;
  std::optional<size_t> root_end;
  size_t depth = 0;
  Rewritten out;
  for (;;) {
    const xml::XmlToken token = tokens.next();
    if (std::holds_alternative<xml::XmlEnd>(token)) break;
    if (const auto* s = std::get_if<xml::XmlStartTag>(&token)) {
      if (!root_seen) {
        root_seen = true;
        const size_t colon = s->name.find(':');
        if (colon != std::string_view::npos) prefix = std::string(s->name.substr(0, colon + 1));
        if (s->self_closing) return std::nullopt;
      } else if (depth == 1 && !cuts.cutting() && xml::xml_local_name(s->name) == "file-entry") {
        const auto path = attribute_of(s->rest, "full-path");
        // An entry of a member that is gone, or a second entry of one member, is taken out.
        cuts.start(*s, depth, path && listed_member(*path) && !(kept.contains(*path) && listed.insert(*path).second));
      }
      if (!s->self_closing) ++depth;
    } else if (const auto* e = std::get_if<xml::XmlEndTag>(&token)) {
      if (depth == 0) return std::nullopt;
      --depth;
      cuts.end(*e, depth);
      if (depth == 0) root_end = e->start;
    }
  }
  if (!root_end) return std::nullopt;
  out.removed = cuts.count();
  std::string additions;
  for (const std::string& name : kept) {
    if (listed.contains(name)) continue;
    additions += file_entry(prefix, name, media_type_of(name));
    ++out.added;
  }
  cuts.append_kept(out.text, text, *root_end);
  out.text += additions;
  out.text.append(text.substr(*root_end));
  return out;
}

std::string fresh_manifest(const std::set<std::string, std::less<>>& kept,
                           const std::optional<std::string>& media_type) {
  std::string text = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<manifest:manifest xmlns:manifest=\"{}\">", kManifestNamespace);
  if (media_type) text += file_entry("manifest:", "/", *media_type);
  for (const std::string& name : kept) text += file_entry("manifest:", name, media_type_of(name));
  text += "</manifest:manifest>";
  return text;
}

// The media type a stored "mimetype" member holds.
std::optional<std::string> package_media_type(const std::vector<ZipWriteEntry>& entries) {
  for (const ZipWriteEntry& e : entries) {
    if (name_of(e) != "mimetype" || e.method != kMethodStored) continue;
    const auto data = e.compressed();
    std::string text(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(data.size(), 256)));
    if (text.starts_with(kOdfMediaTypePrefix)) return text;
  }
  return std::nullopt;
}

// The elements that embed a member of the package in a document's XML, by local name.
constexpr std::string_view kEmbeddingElements[] = {"image",  "fill-image", "background-image", "object", "object-ole",
                                                   "plugin", "applet"};

// The member (or, for an embedded object, the folder) an href names inside the package, or
// nothing for a reference outside it (a scheme, an absolute path, a parent folder, a fragment).
std::optional<std::string_view> package_target(std::string_view href) {
  while (href.starts_with("./")) href.remove_prefix(2);
  while (href.ends_with('/')) href.remove_suffix(1);
  if (href.empty() || href.starts_with('/') || href.starts_with("../") || href.starts_with('#') ||
      href.find(':') != std::string_view::npos)
    return std::nullopt;
  return href;
}

bool present(std::string_view target, const std::set<std::string, std::less<>>& members) {
  if (members.contains(target)) return true;
  // A folder: some member lies inside it.
  const std::string folder = std::string(target) + "/";
  const auto it = members.lower_bound(folder);
  return it != members.end() && it->starts_with(folder);
}

// The text without the embedding elements whose member is gone (with what they hold), and
// how many were taken out; nothing when none was.
std::optional<std::pair<std::string, size_t>> without_lost_embeddings(
    std::string_view text, const std::set<std::string, std::less<>>& members) {
  xml::XmlTokenizer tokens(text);
  ElementCuts cuts;
  size_t depth = 0;
  for (;;) {
    const xml::XmlToken token = tokens.next();
    if (std::holds_alternative<xml::XmlEnd>(token)) break;
    if (const auto* s = std::get_if<xml::XmlStartTag>(&token)) {
      if (!cuts.cutting() &&
          std::ranges::find(kEmbeddingElements, xml::xml_local_name(s->name)) != std::end(kEmbeddingElements)) {
        const auto href = attribute_of(s->rest, "href");
        const auto target = href ? package_target(*href) : std::nullopt;
        cuts.start(*s, depth, target && !present(*target, members));
      }
      if (!s->self_closing) ++depth;
    } else if (const auto* e = std::get_if<xml::XmlEndTag>(&token)) {
      if (depth > 0) --depth;
      cuts.end(*e, depth);
    }
  }
  if (cuts.count() == 0 || cuts.cutting()) return std::nullopt;
  std::string out;
  cuts.append_kept(out, text, text.size());
  return std::pair{std::move(out), cuts.count()};
}

}  // namespace

bool is_odf_package(const std::vector<ZipWriteEntry>& entries, bool manifest_known) {
  if (package_media_type(entries)) return true;
  const bool has_content =
      std::any_of(entries.begin(), entries.end(), [](const ZipWriteEntry& e) { return name_of(e) == "content.xml"; });
  const bool has_mimetype =
      std::any_of(entries.begin(), entries.end(), [](const ZipWriteEntry& e) { return name_of(e) == "mimetype"; });
  return manifest_known && has_content && !has_mimetype;
}

Result<bool> repair_odf_manifest(std::vector<ZipWriteEntry>& entries, std::vector<std::string>& actions,
                                 const CancelFlag& cancel) {
  // A member is reached only through the manifest, and one it does not list keeps the
  // document from opening: a member whose name holds characters XML cannot carry (damage
  // made it) cannot be listed, so it is left out, as a damaged entry.
  const size_t before = entries.size();
  std::erase_if(entries, [&](const ZipWriteEntry& e) {
    const std::string_view name = name_of(e);
    if (!listed_member(name) || xml::unescape_xml_text(xml::escape_xml_text(name)) == name) return false;
    actions.push_back(fmt::format("zip.dropped_damaged_entry:{}", name));
    return true;
  });
  std::set<std::string, std::less<>> kept;
  const ZipWriteEntry* manifest = nullptr;
  for (const ZipWriteEntry& e : entries) {
    if (name_of(e) == kOdfManifestPart) manifest = &e;
    if (listed_member(name_of(e))) kept.emplace(name_of(e));
  }
  // The document's own parts no longer embed members that are gone: an office suite does
  // not open a document whose picture it cannot find.
  bool references_removed = false;
  for (ZipWriteEntry& e : entries) {
    const std::string_view name = name_of(e);
    if (name != "content.xml" && name != "styles.xml" && !name.ends_with("/content.xml") &&
        !name.ends_with("/styles.xml"))
      continue;
    VL_TRY(auto part, entry_text(e, cancel));
    if (!part || xml::check_xml_wellformed(as_bytes(*part))) continue;
    auto mended = without_lost_embeddings(*part, kept);
    if (!mended) continue;
    VL_TRY(auto rewritten, formats::zip::deflate_zip_entry(e.name, as_bytes(mended->first), e.time, e.date));
    rewritten.flags = kFlagUtf8;
    actions.push_back(fmt::format("odf.dangling_references_removed:{}:{}", name, mended->second));
    e = std::move(rewritten);
    references_removed = true;
  }
  manifest = nullptr;
  for (const ZipWriteEntry& e : entries) {
    if (name_of(e) == kOdfManifestPart) manifest = &e;
  }
  std::optional<std::string> text;
  if (manifest) {
    VL_TRY(auto read, entry_text(*manifest, cancel));
    if (read && !xml::check_xml_wellformed(as_bytes(*read))) text = std::move(read);
  }
  std::string written;
  if (text) {
    auto rewritten = rewrite_manifest(*text, kept);
    if (rewritten && rewritten->removed == 0 && rewritten->added == 0)
      return entries.size() != before || references_removed;
    if (rewritten) {
      written = std::move(rewritten->text);
      if (rewritten->removed > 0) actions.push_back(fmt::format("odf.manifest_entries_removed:{}", rewritten->removed));
      if (rewritten->added > 0) actions.push_back(fmt::format("odf.manifest_entries_added:{}", rewritten->added));
    }
  }
  if (written.empty()) {
    written = fresh_manifest(kept, package_media_type(entries));
    actions.emplace_back("odf.manifest_synthesized");
  }
  const uint16_t time = manifest ? manifest->time : 0;
  const uint16_t date = manifest ? manifest->date : kFreshDosDate;
  VL_TRY(auto entry, formats::zip::deflate_zip_entry(as_bytes(kOdfManifestPart), as_bytes(written), time, date));
  entry.flags = kFlagUtf8;
  std::erase_if(entries, [](const ZipWriteEntry& e) { return name_of(e) == kOdfManifestPart; });
  entries.push_back(std::move(entry));
  return true;
}

}  // namespace vl::repair::zip
