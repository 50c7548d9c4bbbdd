#include "formats/ooxml/check.h"

#include <map>
#include <memory>
#include <set>
#include <string_view>

#include "formats/xml/tokenizer.h"
#include "formats/xml/wellformed.h"
#include "formats/zip/member_facts.h"
#include "formats/zip/parts.h"
#include "formats/zip/xml_member.h"

namespace vl::formats::ooxml {
namespace {

// XML parts at least this large are checked as they are read instead of being kept.
constexpr size_t kDigestedPartBytes = 1'048'576;

}  // namespace

std::vector<std::string> check_ooxml_structure(Bytes bytes, FileKind kind, const CancelFlag& cancel) {
  std::vector<std::string> issues;
  const auto main = main_part_of(kind);
  if (!main) return issues;
  const std::string main_name(main->name);
  // Large XML parts are checked as they are read and not kept: only what the checks below
  // ask of them is.
  struct Digested {
    bool malformed = false;
    std::set<std::string> refs;
    // False for a part whole but longer than is kept whose text could not be judged as it
    // was read.
    bool judged = true;
  };
  // A part longer than is kept is judged while it is decoded, with the relationship ids found
  // in the runs of its text; members are decoded one at a time, and each is digested (or
  // passed over) before the next begins, so only the last member's reader is ever needed.
  struct Streamed {
    std::string name;
    zip::XmlMemberStream stream;
    std::set<std::string> refs;
  };
  std::unique_ptr<Streamed> streamed;
  std::map<std::string, Digested, std::less<>> digested;
  auto digested_name = [&](std::string_view name) {
    return is_xml_part_name(name) && !name.ends_with(".rels") && name != kContentTypesPart && name != main_name;
  };
  const zip::PartDigest digest = [&](zip::ZipPart& p) {
    if (p.facts) {
      // Decoded once already, by the repair that wrote these bytes.
      digested.insert_or_assign(p.name, Digested{p.complete && p.facts->xml_error.has_value(), *p.facts->relationship_refs});
      return;
    }
    if (p.data.size() < kDigestedPartBytes || !is_xml_part_name(p.name) || p.name.ends_with(".rels") ||
        p.name == kContentTypesPart || p.name == main_name) {
      digested.erase(p.name);
      return;
    }
    Digested d;
    d.malformed = p.complete && xml::check_xml_wellformed(p.data).has_value();
    d.refs = collect_relationship_refs(Bytes(p.data));
    if (p.oversized) {
      // The references found in the whole text are added to those of its kept start.
      d.judged = false;
      if (streamed && streamed->name == p.name) {
        if (const auto verdict = streamed->stream.finish().xml) {
          d.judged = true;
          d.malformed = verdict->has_value();
          d.refs.insert(streamed->refs.begin(), streamed->refs.end());
        }
      }
      streamed.reset();
    }
    digested.insert_or_assign(p.name, std::move(d));
    std::vector<uint8_t>().swap(p.data);
  };
  const zip::PartFactsFilter facts_suffice = [&](std::string_view name, const zip::MemberFacts& facts) {
    return digested_name(name) && facts.relationship_refs.has_value();
  };
  const zip::OversizedReader oversized = [&](std::string_view name) -> zip::PartBytesReader {
    streamed.reset();
    if (!digested_name(name)) return nullptr;
    streamed = std::make_unique<Streamed>();
    streamed->name = name;
    Streamed* s = streamed.get();
    s->stream.on_read([s](std::string_view run) {
      if (s->refs.size() > kMaxReferencedIds) return;
      const auto found = collect_relationship_refs(Bytes(reinterpret_cast<const uint8_t*>(run.data()), run.size()));
      s->refs.insert(found.begin(), found.end());
    });
    return s->stream.reader();
  };
  auto read = zip::read_zip_parts(bytes, nullptr, cancel, digest, facts_suffice, oversized);
  if (!read) return {"cancelled"};
  const std::vector<zip::ZipPart>& parts = *read;
  auto digest_of = [&](const zip::ZipPart& p) -> const Digested* {
    auto it = digested.find(p.name);
    return it == digested.end() ? nullptr : &it->second;
  };
  auto malformed = [&](const zip::ZipPart& p) {
    if (const Digested* d = digest_of(p)) return d->malformed;
    return xml::check_xml_wellformed(p.data).has_value();
  };
  auto refs_of = [&](const zip::ZipPart& p) {
    if (const Digested* d = digest_of(p)) return d->refs;
    return collect_relationship_refs(Bytes(p.data));
  };
  // The reader gives one part per name.
  std::map<std::string_view, const zip::ZipPart*, std::less<>> by_name;
  std::set<std::string, std::less<>> names;
  for (const auto& p : parts) {
    names.insert(p.name);
    by_name.emplace(p.name, &p);
  }
  auto first = [&](std::string_view name) -> const zip::ZipPart* {
    auto it = by_name.find(name);
    return it == by_name.end() ? nullptr : it->second;
  };

  for (const auto& p : parts) {
    if (p.oversized) {
      // Whole, by its size and CRC-32, but longer than is kept: an XML part's text was judged
      // as it was decoded, or is reported unchecked.
      if (!is_xml_part_name(p.name)) continue;
      const Digested* d = digest_of(p);
      if (!d || !d->judged) {
        issues.push_back("ooxml.part_too_large_to_check:" + p.name);
      } else if (d->malformed) {
        issues.push_back("ooxml.xml_malformed:" + p.name);
      }
    } else if (!p.complete) {
      issues.push_back("ooxml.part_damaged:" + p.name);
    } else if (is_xml_part_name(p.name) && malformed(p)) {
      issues.push_back("ooxml.xml_malformed:" + p.name);
    }
  }
  for (std::string_view required : {kContentTypesPart, kRootRelsPart, main->name}) {
    if (!names.contains(required)) issues.push_back("ooxml.required_part_missing:" + std::string(required));
  }
  if (const auto* ct = first(kContentTypesPart)) {
    const ContentTypes types = read_content_types(ct->data);
    if (std::find(types.overrides.begin(), types.overrides.end(), main_name) == types.overrides.end()) {
      issues.emplace_back("ooxml.content_type_main_missing");
    }
    for (const auto& o : types.overrides) {
      if (!names.contains(o)) issues.push_back("ooxml.content_type_part_absent:" + o);
    }
  }
  if (const auto* rels = first(kRootRelsPart)) {
    const std::string office = office_rel_type("officeDocument");
    bool found = false;
    for (const auto& r : read_relationships(rels->data)) {
      if (r.rel_type == office && resolve_part_target("", r.target) == main_name) found = true;
    }
    if (!found) issues.emplace_back("ooxml.office_document_relationship_missing");
  }
  for (const auto& p : parts) {
    if (!p.name.ends_with(".rels")) continue;
    const auto source = source_part_of_rels(p.name);
    if (!source) continue;
    const auto rels = read_relationships(p.data);
    std::set<std::string, std::less<>> ids;
    for (const auto& r : rels) {
      ids.insert(r.id);
      if (r.external) continue;
      if (!names.contains(resolve_part_target(*source, r.target))) {
        issues.push_back("ooxml.relationship_target_missing:" + p.name + ":" + r.id);
      }
    }
    if (source->empty()) continue;
    if (const auto* src = first(*source)) {
      for (const auto& id : refs_of(*src)) {
        if (!ids.contains(id)) issues.push_back("ooxml.dangling_reference:" + *source + ":" + id);
      }
    }
  }
  for (const auto& p : parts) {
    if (!is_xml_part_name(p.name) || p.name.ends_with(".rels") || p.name == kContentTypesPart) continue;
    if (names.contains(rels_part_name(p.name))) continue;
    const auto refs = refs_of(p);
    if (!refs.empty()) issues.push_back("ooxml.dangling_reference:" + p.name + ":" + *refs.begin());
  }
  if (const auto* m = first(main->name)) {
    if (kind == FileKind::Docx) {
      xml::XmlTokenizer t(m->data);
      bool body = false;
      for (;;) {
        const xml::XmlToken tok = t.next();
        if (std::holds_alternative<xml::XmlEnd>(tok)) break;
        if (const auto* st = std::get_if<xml::XmlStartTag>(&tok); st && xml::xml_local_name(st->name) == "body") {
          body = true;
          break;
        }
      }
      if (!body) issues.emplace_back("ooxml.document_has_no_body");
    } else if (kind == FileKind::Xlsx && collect_element_rel_ids(m->data, "sheet").empty()) {
      issues.emplace_back("ooxml.workbook_has_no_sheets");
    }
  }
  return issues;
}

}  // namespace vl::formats::ooxml
