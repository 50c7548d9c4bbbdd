// Relationship parts checked against the parts really in the package, the main part's
// sheet and slide lists relinked, and references to relationships that are gone removed.
#include <algorithm>

#include <fmt/format.h>

#include "domain/text.h"
#include "formats/xml/tokenizer.h"
#include "formats/xml/wellformed.h"
#include "repair/ooxml/package_repair.h"

namespace vl::repair::ooxml {

namespace xml = formats::xml;
namespace zip = formats::zip;
using formats::ooxml::KnownPart;
using formats::ooxml::PartRelationship;
using formats::ooxml::collect_element_rel_ids;
using formats::ooxml::collect_relationship_refs;
using formats::ooxml::kContentTypesPart;
using formats::ooxml::kCorePropertiesRelType;
using formats::ooxml::kOfficeRelsNs;
using formats::ooxml::kPackageRelsNs;
using formats::ooxml::kRootRelsPart;
using formats::ooxml::kXmlDeclaration;
using formats::ooxml::known_parts;
using formats::ooxml::office_rel_type;
using formats::ooxml::read_relationships;
using formats::ooxml::rels_part_name;
using formats::ooxml::resolve_part_target;
using formats::ooxml::source_part_of_rels;

namespace {

// Borrows the characters without copying, so the string must outlive the view.
zip::Bytes bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// What is worked out for one relationship part before it is written. An id can stand in both
// kept_ids and removed_ids (a duplicate), and it then still resolves.
struct RelsWork {
  std::vector<PartRelationship> kept;
  // Ids that are taken. While the main part is handled this also holds reserved ids that no
  // relationship in kept carries.
  std::set<std::string> kept_ids;
  std::set<std::string> removed_ids;
  // Tested only against zero, to tell whether the part must be written again; relinking a whole
  // list adds just 1.
  uint32_t added = 0;
  uint32_t id_counter = 1;
};

// Writes the whole part anew from the kept list, escaping each value, so nothing of the old part's
// text survives except what the list carries.
std::string write_relationships(const std::vector<PartRelationship>& rels) {
  std::string out(kXmlDeclaration);
  out += "\n<Relationships xmlns=\"";
  out += kPackageRelsNs;
  out += "\">";
  for (const auto& r : rels) {
    out += fmt::format("<Relationship Id=\"{}\" Type=\"{}\" Target=\"{}\"", xml::escape_xml_text(r.id),
                       xml::escape_xml_text(r.rel_type), xml::escape_xml_text(r.target));
    if (r.external) out += " TargetMode=\"External\"";
    out += "/>";
  }
  out += "</Relationships>";
  return out;
}

// An attribute value written between double quotes as it stood; a double quote inside a
// value that stood between single quotes is written as a reference so the tag stays whole.
std::string quoted_raw(std::string_view raw) {
  std::string v = utf8_lossy(raw);
  std::string out;
  out.reserve(v.size() + 2);
  out += '"';
  // Only the double quote is replaced. The value is still in its escaped form, and escaping it
  // again would turn an ampersand reference into literal text.
  for (char c : v) {
    if (c == '"') {
      out += "&quot;";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// Digits and hyphens only, so "12" and "-3" pass and "rId3" does not. An empty id passes too,
// since no other character is found in it.
bool is_numeric_id(std::string_view id) { return id.find_first_not_of("0123456789-") == std::string_view::npos; }

// One list in a main part that can be relinked: the element that names the relationship, the
// prefix of the numbered parts it stands for, and the relationship type that joins them.
struct RelinkRow {
  FileKind kind;
  std::string_view element;
  std::string_view prefix;
  std::string_view type_name;
};

// Rows of one kind run in this order, and the second PowerPoint row works on the text the first
// may have rewritten. Word has no row, so its main part is never relinked by order.
constexpr RelinkRow kRelinkRows[] = {
    {FileKind::Xlsx, "sheet", "xl/worksheets/sheet", "worksheet"},
    {FileKind::Pptx, "sldMasterId", "ppt/slideMasters/slideMaster", "slideMaster"},
    {FileKind::Pptx, "sldId", "ppt/slides/slide", "slide"},
};

// The list element at position i goes to the part numbered i + 1 when the part numbers all
// fit the list (the numbering of every office suite follows the list order, so a lost part
// leaves its own element unlinked instead of shifting every later element onto the wrong
// part); otherwise element i goes to the i-th part by number.
std::vector<std::optional<size_t>> relink_assignment(size_t elements,
                                                     const std::vector<std::pair<uint32_t, std::string>>& parts) {
  // Each slot holds an index into parts, not a part number. With 3 elements and parts numbered 1
  // and 3 the result is 0, nothing, 1; with parts numbered 2 and 5 the 5 does not fit, so it is 0,
  // 1, nothing.
  std::vector<std::optional<size_t>> out(elements);
  bool by_number = true;
  for (size_t k = 0; k < parts.size(); ++k) {
    const uint32_t n = parts[k].first;
    // A repeated number is found by looking at the neighbour alone, which relies on parts being
    // sorted by number.
    if (n == 0 || n > elements || (k > 0 && parts[k - 1].first == n)) by_number = false;
  }
  if (by_number) {
    // The subtraction and the index stay in range because the loop above ruled out 0 and numbers
    // above the element count.
    for (size_t k = 0; k < parts.size(); ++k) out[parts[k].first - 1] = k;
  } else {
    for (size_t i = 0; i < elements && i < parts.size(); ++i) out[i] = i;
  }
  return out;
}

// Copies the text token by token and gives the n-th matching element the n-th entry of new_ids.
// Returns nothing when the list cannot be rewritten cleanly, and the caller then puts its
// relationships back.
std::optional<std::string> rewrite_list(const std::string& text, std::string_view element,
                                        const std::vector<std::optional<std::string>>& new_ids) {
  std::string out;
  out.reserve(text.size() + 64);
  xml::XmlTokenizer t(text);
  size_t c = 0;
  bool root_seen = false;
  for (;;) {
    const xml::XmlToken tok = t.next();
    if (std::holds_alternative<xml::XmlEnd>(tok)) break;
    if (const auto* st = std::get_if<xml::XmlStartTag>(&tok)) {
      if (xml::xml_local_name(st->name) == element) {
        const std::optional<std::string> id = c < new_ids.size() ? new_ids[c] : std::nullopt;
        ++c;
        // An element without a new id leaves the list. That is simple for a self-closing tag; an
        // open one would also need its content and end tag taken out, so the whole rewrite is
        // given up instead.
        if (!id) {
          if (st->self_closing) continue;
          return std::nullopt;
        }
        out += '<';
        out += st->name;
        for (const auto& a : xml::parse_xml_attributes(st->rest)) {
          // Drops the old relationship id under whatever prefix it has. A plain id attribute, such
          // as the number a slide entry carries beside its r:id, has no colon and stays.
          if (a.name.find(':') != std::string_view::npos && xml::xml_local_name(a.name) == "id") continue;
          out += ' ';
          out += utf8_lossy(a.name);
          out += '=';
          out += quoted_raw(a.value);
        }
        out += " r:id=\"" + xml::escape_xml_text(*id) + "\"";
        out += st->self_closing ? "/>" : ">";
        continue;
      }
      // The new ids are written with the r prefix, so the root element must declare it. A document
      // that used another prefix for that namespace gets this declaration added.
      if (!root_seen) {
        root_seen = true;
        const auto attrs = xml::parse_xml_attributes(st->rest);
        const bool bound = std::any_of(attrs.begin(), attrs.end(), [](const auto& a) { return a.name == "xmlns:r"; });
        if (!bound) {
          std::string_view raw(text.data() + st->start, st->end - st->start);
          // Cuts before the closing "/>" (two characters) or ">" (one), so the declaration lands
          // inside the tag.
          const size_t close = st->self_closing ? raw.size() - 2 : raw.size() - 1;
          out += raw.substr(0, close);
          out += " xmlns:r=\"";
          out += kOfficeRelsNs;
          out += '"';
          out += raw.substr(close);
          continue;
        }
      }
      out.append(text, st->start, st->end - st->start);
      continue;
    }
    std::visit(
        [&](const auto& v) {
          // Everything else is copied by its offsets in the source, so it stays byte for byte as
          // it was.
          if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, xml::XmlEnd>) out.append(text, v.start, v.end - v.start);
        },
        tok);
  }
  // A tokenizer that stopped early would leave the copy without its tail.
  if (!t.complete()) return std::nullopt;
  return out;
}

// Relinks a list only when none of its ids belongs to a kept relationship; a single match leaves
// the list as it is. On success both the relationships in w and the main part's text change
// together.
void relink_by_order(PackageRepairState& state, FileKind kind, std::string_view main_part, RelsWork& w,
                     Actions& actions) {
  for (const RelinkRow& row : kRelinkRows) {
    if (row.kind != kind) continue;
    // Fetched again for each row, because set_parsed below replaces the text this points to.
    const std::string* text = state.parsed(main_part);
    if (!text) continue;
    const auto ids = collect_element_rel_ids(bytes_of(*text), row.element);
    std::set<std::string_view> kept_ids;
    // Built from the relationships themselves and not from w.kept_ids, which may hold reserved ids
    // that nothing carries yet; those would make an unlinked workbook look linked.
    for (const auto& r : w.kept) kept_ids.insert(r.id);
    size_t matched = 0;
    for (const auto& id : ids) {
      if (id && kept_ids.contains(*id)) ++matched;
    }
    const auto parts = numbered_parts(state.part_names, row.prefix);
    if (matched != 0 || parts.empty() || ids.empty()) continue;
    // A full copy, because the steps below change the list, the taken ids and the counter before
    // it is known whether the text can be rewritten.
    const RelsWork before = w;
    const std::string type = office_rel_type(row.type_name);
    // No list element names these, and keeping them would leave second relationships to the same
    // parts. Their ids stay in w.kept_ids, so no new relationship takes them.
    std::erase_if(w.kept, [&](const PartRelationship& r) { return r.rel_type == type; });
    const auto assignment = relink_assignment(ids.size(), parts);
    std::vector<std::optional<std::string>> new_ids(ids.size());
    size_t linked = 0;
    // For 3 slides with parts 1 and 3 left and the counter at 1, the first slide gets rIdVL1, the
    // third rIdVL2, and the second gets no id and is dropped by rewrite_list.
    for (size_t i = 0; i < ids.size(); ++i) {
      if (!assignment[i]) continue;
      const std::string id = next_relationship_id(w.id_counter, w.kept_ids);
      w.kept.push_back(PartRelationship{id, type, relative_part_target(main_part, parts[*assignment[i]].second), false});
      new_ids[i] = id;
      ++linked;
    }
    auto rewritten = rewrite_list(*text, row.element, new_ids);
    if (!rewritten) {
      w = before;  // the list keeps its old ids; the relationships stay as they were
      continue;
    }
    actions.push_back(fmt::format("ooxml.relinked_by_order:{} {}", linked, row.type_name));
    // The copy must come before the move in the next statement.
    state.replacement_parts[std::string(main_part)] = *rewritten;
    state.set_parsed(std::string(main_part), std::move(*rewritten));
    w.added += 1;
    // The rewritten list no longer names its old ids, so they are not reported as removed. Any
    // other place in the text that still names one is found through relationship_refs.
    for (const auto& id : ids) {
      if (id) w.removed_ids.erase(*id);
    }
    state.content_altered = true;
  }
}

// Element names whose whole construct goes when something inside refers to a gone id.
bool is_reference_holder(std::string_view local) {
  static constexpr std::string_view kNames[] = {"pic",     "pict",      "object",       "oleObj",          "drawing",
                                                "control", "oleObject", "graphicFrame", "AlternateContent"};
  return std::find(std::begin(kNames), std::end(kNames), local) != std::end(kNames);
}

// Only prefixed names count, but the prefix itself is not looked at: w:id passes just as r:id
// does. That is why the caller keeps numeric ids from removed_ids out of its search.
bool is_reference_attribute(std::string_view name) {
  if (name.find(':') == std::string_view::npos) return false;
  const std::string_view local = xml::xml_local_name(name);
  return local == "embed" || local == "id" || local == "pict" || local == "link" || local == "dm" || local == "lo" ||
         local == "qs" || local == "cs";
}

// Elements whose text is what the user wrote (Word's and DrawingML's runs, cell text).
bool is_text_element(std::string_view local) { return local == "t" || local == "delText"; }

// Walks the source part once, copying tokens to out and leaving out what names a relationship that
// is gone. Needs the final w.kept_ids, so it runs after all relationships have been added and
// relinked.
Status remove_dangling_references(PackageRepairState& state, const std::string& source, const RelsWork& w,
                                  Actions& actions, const CancelFlag& cancel) {
  if (!state.is_parsed(source)) return {};
  std::set<std::string> dangling;
  // Ids the text names that have no kept relationship, including those that never had one in the
  // package's relationship part.
  for (const auto& id : state.relationship_refs(source)) {
    if (!w.kept_ids.contains(id)) dangling.insert(id);
  }
  for (const auto& id : w.removed_ids) {
    // An id a kept relationship still carries resolves; a number is never a relationship id
    // (comments, revisions and bookmarks carry numeric w:id values).
    if (!w.kept_ids.contains(id) && !is_numeric_id(id)) dangling.insert(id);
  }
  if (dangling.empty()) return {};
  VL_TRY(const auto held, state.text_of(source, cancel));
  // There is a text here because is_parsed held above. It points into held, which stays alive to
  // the end of the function.
  const std::string* text = &*held;

  // An open element that may be taken out whole. out_len is the length of the output before its
  // start tag, so cutting back to it removes the tag and everything written since.
  struct Holder {
    size_t depth;
    size_t out_len;
    bool remove;
    uint64_t text_at_start;
  };
  std::string out;
  out.reserve(text->size());
  size_t removed = 0, depth = 0;
  // Depths of hyperlinks whose start tag was left out, so that the matching end tag is left out
  // too while the content between them stays.
  std::vector<size_t> unwrap;
  std::vector<Holder> holders;
  // Counts pieces of user text and never goes down; a holder that closes with the same count it
  // opened with contains none.
  uint64_t user_text = 0;
  size_t in_text = 0;
  xml::XmlTokenizer t(*text);
  auto refers = [&](const xml::XmlStartTag& st) {
    // Spares parsing the attributes of most tags: without a colon there can be no prefixed
    // attribute.
    if (st.rest.find(':') == std::string_view::npos) return false;
    for (const auto& a : xml::parse_xml_attributes(st.rest)) {
      if (is_reference_attribute(a.name) && dangling.contains(xml::unescape_xml_text(a.value))) return true;
    }
    return false;
  };
  // The tag without its dangling reference attributes.
  auto stripped = [&](const xml::XmlStartTag& st) {
    std::string tag;
    tag += '<';
    tag += st.name;
    for (const auto& a : xml::parse_xml_attributes(st.rest)) {
      if (is_reference_attribute(a.name) && dangling.contains(xml::unescape_xml_text(a.value))) continue;
      tag += ' ';
      tag += utf8_lossy(a.name);
      tag += '=';
      tag += quoted_raw(a.value);
    }
    tag += st.self_closing ? "/>" : ">";
    return tag;
  };
  for (;;) {
    const xml::XmlToken tok = t.next();
    if (std::holds_alternative<xml::XmlEnd>(tok)) break;
    if (const auto* et = std::get_if<xml::XmlEndTag>(&tok)) {
      if (!unwrap.empty() && unwrap.back() == depth) {
        unwrap.pop_back();
        depth = depth > 0 ? depth - 1 : 0;
        continue;
      }
      // Written before the holder is judged, so that cutting the output back takes the end tag
      // away as well.
      out.append(*text, et->start, et->end - et->start);
      if (is_text_element(xml::xml_local_name(et->name)) && in_text > 0) --in_text;
      if (!holders.empty() && holders.back().depth == depth) {
        const Holder h = holders.back();
        holders.pop_back();
        if (h.remove) {
          // A construct that holds text the user wrote stays, without its gone references;
          // anything else goes whole.
          if (user_text == h.text_at_start) out.resize(h.out_len);
          // Counted in both cases, since the gone references are out of the text whether the
          // construct stayed or went.
          ++removed;
        }
      }
      depth = depth > 0 ? depth - 1 : 0;
      continue;
    }
    if (const auto* st = std::get_if<xml::XmlStartTag>(&tok)) {
      const std::string_view local = xml::xml_local_name(st->name);
      const bool dangles = refers(*st);
      // Outside any holder a dangling element is handled by its form: an open hyperlink loses only
      // its tags, a self-closing element goes, and any other open element becomes a holder already
      // marked for removal.
      if (dangles && holders.empty()) {
        if (!st->self_closing && local == "hyperlink") {
          ++depth;
          unwrap.push_back(depth);
          ++removed;
          continue;
        }
        if (st->self_closing) {
          ++removed;
          continue;
        }
        ++depth;
        // The output length must be taken before the tag is appended, or a removal would leave the
        // start tag behind.
        holders.push_back(Holder{depth, out.size(), true, user_text});
        out += stripped(*st);
        continue;
      }
      // Marks the outermost holder, not the nearest one, so that a drawing with a lost image goes
      // together with the construct around it and no hollow shell is left.
      if (dangles) holders.front().remove = true;
      // A self-closing tag has no end tag to bring the depth back down, so it must not raise it.
      if (!st->self_closing) {
        ++depth;
        if (is_reference_holder(local)) holders.push_back(Holder{depth, out.size(), false, user_text});
        if (is_text_element(local)) ++in_text;
      }
      // The stripped tag matters when the marked holder turns out to contain user text and stays.
      if (dangles) {
        out += stripped(*st);
      } else {
        out.append(*text, st->start, st->end - st->start);
      }
      continue;
    }
    if (const auto* tx = std::get_if<xml::XmlText>(&tok)) {
      // Whitespace alone does not count as user text and does not save a construct from removal.
      if (in_text > 0 && tx->text.find_first_not_of(" \t\r\n") != std::string_view::npos) ++user_text;
      out.append(*text, tx->start, tx->end - tx->start);
      continue;
    }
    const auto& other = std::get<xml::XmlOther>(tok);
    if (in_text > 0 && other.content && !other.content->empty()) ++user_text;
    out.append(*text, other.start, other.end - other.start);
  }
  // The new text is taken only if the walk reached the end, removed something and gave a
  // well-formed document; otherwise the source keeps its text and no action is recorded.
  if (!t.complete() || removed == 0 || xml::check_xml_wellformed(bytes_of(out))) return {};
  actions.push_back(fmt::format("ooxml.dangling_references_removed:{}:{}", source, removed));
  state.replacement_parts[source] = out;
  state.set_parsed(source, std::move(out));
  state.content_altered = true;
  return {};
}

// Compares resolved names, so a target written relative to the source and one written from the
// package root count as the same part.
bool has_target(const std::vector<PartRelationship>& kept, std::string_view source, std::string_view part) {
  return std::any_of(kept.begin(), kept.end(),
                     [&](const auto& r) { return resolve_part_target(source, r.target) == part; });
}

}  // namespace

// Skips ids already taken and claims the one it returns. With the counter at 1 and rIdVL1 taken,
// it returns rIdVL2 and leaves the counter at 3.
std::string next_relationship_id(uint32_t& id_counter, std::set<std::string>& kept_ids) {
  for (;;) {
    std::string id = fmt::format("rIdVL{}", id_counter);
    ++id_counter;
    if (kept_ids.insert(id).second) return id;
  }
}

// From ppt/presentation.xml, ppt/slides/slide1.xml becomes slides/slide1.xml, while
// docProps/app.xml, outside the source's folder, becomes /docProps/app.xml.
std::string relative_part_target(std::string_view source, std::string_view target) {
  const size_t slash = source.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::string(target);
  const std::string_view dir = source.substr(0, slash);
  // The slash test keeps a folder named xl from matching a target in a folder whose name merely
  // begins with xl.
  if (target.size() > dir.size() && target.starts_with(dir) && target[dir.size()] == '/') {
    return std::string(target.substr(dir.size() + 1));
  }
  std::string out;
  out.reserve(target.size() + 1);
  out += '/';
  out += target;
  return out;
}

// Settles each relationship part in turn: drops it if its source is gone, otherwise filters its
// relationships, adds those that are lacking, clears references in the source and writes the part
// if anything changed.
Status repair_relationship_parts(PackageRepairState& state, Entries& /*entries*/, FileKind kind,
                                 std::string_view main_part, Actions& actions, const CancelFlag& cancel) {
  // The names are copied first, since the loop below adds to and erases from part_names.
  std::vector<std::string> visit;
  for (const auto& n : state.part_names) {
    if (n.ends_with(".rels")) visit.push_back(n);
  }
  for (const auto& n : state.unparsable_parts) {
    if (n.ends_with(".rels")) visit.push_back(n);
  }
  // A part that names relationship ids but has no relationship part is visited as well, so that
  // its references can be cleared.
  for (const auto& [name, part] : state.parsed_parts) {
    if (name.ends_with(".rels") || name == kContentTypesPart) continue;
    const std::string rels = rels_part_name(name);
    if (!state.part_names.contains(rels) && !state.relationship_refs(name).empty()) visit.push_back(rels);
  }
  // A name can be gathered from more than one of these sets and must be handled once only.
  std::sort(visit.begin(), visit.end());
  visit.erase(std::unique(visit.begin(), visit.end()), visit.end());
  const std::string main_rels = rels_part_name(main_part);
  // These two are visited even when absent, because the relationships to the main part and to its
  // known parts may have to be made from nothing.
  for (const std::string& must : {std::string(kRootRelsPart), main_rels}) {
    if (std::find(visit.begin(), visit.end(), must) == visit.end()) visit.push_back(must);
  }

  for (const std::string& R : visit) {
    if (auto st = state.poll(cancel); !st) return st;
    const auto S = source_part_of_rels(R);
    if (!S) continue;
    // An empty source stands for the package itself and is never an orphan.
    if (!S->empty() && !state.part_names.contains(*S)) {
      state.dropped_entries.insert(R);
      if (auto it = state.part_names.find(R); it != state.part_names.end()) state.part_names.erase(it);
      if (auto it = state.parsed_parts.find(R); it != state.parsed_parts.end()) state.parsed_parts.erase(it);
      actions.push_back("ooxml.dropped_orphan_rels:" + R);
      continue;
    }
    const std::string* own = state.parsed(R);
    const bool parsed = own != nullptr;
    // Only chooses between the "rebuilt" and "synthesized" wording of the action below.
    const bool existed = !parsed && (state.unparsable_parts.contains(R) || state.part_names.contains(R));
    RelsWork w;
    // Relationships that lost their Id or Target are taken out with the part rewritten, and
    // references to an Id of theirs with them.
    formats::ooxml::BrokenRelationships broken;
    size_t broken_unnamed = 0;
    if (parsed) {
      for (auto& r : read_relationships(bytes_of(*own), &broken)) {
        // External targets lie outside the package and are not checked against its parts.
        if (!r.external && !state.part_names.contains(resolve_part_target(*S, r.target))) {
          w.removed_ids.insert(r.id);
          continue;
        }
        // The first relationship with an id wins. The later one counts as removed, yet references
        // to the id are kept because kept_ids still holds it.
        if (!w.kept_ids.insert(r.id).second) {
          w.removed_ids.insert(r.id);
          continue;
        }
        w.kept.push_back(std::move(r));
      }
      // Keeps the reported total right without counting an id twice. With 3 broken, two of them
      // named rId4 and rId5, this starts at 1; if rId4 is also kept by a sound relationship it
      // becomes 2, and rId5 in removed_ids makes 3.
      broken_unnamed = broken.count - broken.ids.size();
      for (const std::string& id : broken.ids) {
        if (w.kept_ids.contains(id) || !w.removed_ids.insert(id).second) ++broken_unnamed;
      }
    }
    const bool is_main = R == main_rels;
    std::set<std::string> reserved;
    if (is_main) {
      // Held as taken while ids are generated: a generated relationship with one of these ids
      // would count as a match in relink_by_order and stop the sheets from being linked. Only
      // newly claimed ids are noted, so that releasing them cannot free a real relationship's id.
      for (const auto& id : state.reserved_ids) {
        if (w.kept_ids.insert(id).second) reserved.insert(id);
      }
    }
    if (R == kRootRelsPart) {
      const std::string office = office_rel_type("officeDocument");
      const bool ok = std::any_of(w.kept.begin(), w.kept.end(), [&](const auto& r) {
        return r.rel_type == office && resolve_part_target("", r.target) == main_part;
      });
      if (!ok) {
        // Main document relationships that point elsewhere go, leaving exactly one, placed first.
        std::erase_if(w.kept, [&](const auto& r) { return r.rel_type == office; });
        const std::string id = next_relationship_id(w.id_counter, w.kept_ids);
        w.kept.insert(w.kept.begin(), PartRelationship{id, office, std::string(main_part), false});
        w.added = 1;
      }
      const std::pair<std::string_view, std::string> package_rels[] = {
          {"docProps/core.xml", std::string(kCorePropertiesRelType)},
          {"docProps/app.xml", office_rel_type("extended-properties")},
      };
      for (const auto& [part, type] : package_rels) {
        if (!state.part_names.contains(part) || has_target(w.kept, "", part)) continue;
        w.kept.push_back(PartRelationship{next_relationship_id(w.id_counter, w.kept_ids), type, std::string(part), false});
        ++w.added;
      }
    } else if (is_main) {
      for (const auto& name : state.part_names) {
        const auto known = std::find_if(known_parts().begin(), known_parts().end(),
                                        [&](const KnownPart& k) { return k.kind == kind && k.name == name; });
        if (known == known_parts().end()) continue;
        const std::string type = office_rel_type(known->rel_type_name);
        if (has_target(w.kept, main_part, name)) continue;
        // A relationship of the same type blocks a second one even if it points to a differently
        // named part.
        if (std::any_of(w.kept.begin(), w.kept.end(), [&](const auto& r) { return r.rel_type == type; })) continue;
        w.kept.push_back(PartRelationship{next_relationship_id(w.id_counter, w.kept_ids), type,
                                          relative_part_target(main_part, name), false});
        ++w.added;
      }
      relink_by_order(state, kind, main_part, w, actions);
      std::set<std::string_view> carried;
      for (const auto& r : w.kept) carried.insert(r.id);
      // Reserved ids that no relationship took up are released after relinking, so that references
      // still naming them count as dangling.
      for (const auto& id : reserved) {
        if (!carried.contains(id)) w.kept_ids.erase(id);
      }
    }
    if (!w.removed_ids.empty() || broken_unnamed > 0) {
      actions.push_back(fmt::format("ooxml.relationships_removed:{}:{}", R, w.removed_ids.size() + broken_unnamed));
      state.content_altered = true;
    }
    // A part that was read and needs no change keeps its original bytes.
    if (w.added == 0 && parsed && w.removed_ids.empty() && broken_unnamed == 0) continue;
    if (!parsed) {
      const bool refs = !S->empty() && !state.relationship_refs(*S).empty();
      // With nothing to write and no ids named by the source, no part is made. If the source does
      // name ids, an empty part is written and the references are cleared.
      if (w.removed_ids.empty() && w.kept.empty() && (S->empty() || !refs)) continue;
      actions.push_back((existed ? "ooxml.rels_rebuilt:" : "ooxml.rels_synthesized:") + R);
    }
    // Reads the source's current text, which for the main part may just have been rewritten by
    // relink_by_order.
    if (!S->empty()) VL_TRY_STATUS(remove_dangling_references(state, *S, w, actions, cancel));
    std::string text = write_relationships(w.kept);
    state.replacement_parts[R] = text;
    state.set_parsed(R, std::move(text));
    // Makes a synthesized part count as present in the package from here on.
    state.part_names.insert(R);
  }
  return {};
}

}  // namespace vl::repair::ooxml
