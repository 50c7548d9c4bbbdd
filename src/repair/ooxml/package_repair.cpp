#include "repair/ooxml/package_repair.h"

#include <algorithm>

#include <fmt/format.h>

#include "storage/inflate.h"
#include "formats/xml/tokenizer.h"
#include "formats/xml/wellformed.h"

namespace vl::repair::ooxml {
namespace {

std::string_view name_of(const zip::ZipWriteEntry& e) {
  return {reinterpret_cast<const char*>(e.name.data()), e.name.size()};
}

zip::Bytes bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

void remove_entries_named(Entries& entries, std::string_view name) {
  std::erase_if(entries, [&](const zip::ZipWriteEntry& e) { return name_of(e) == name; });
}

// The part's XML, or nothing when it cannot be read whole.
[[nodiscard]] Result<std::optional<std::string>> load_part(const zip::ZipWriteEntry& e, const CancelFlag& cancel) {
  if (e.method == zip::kMethodDeflated) {
    VL_TRY(auto out, storage::inflate_tolerant(e.data, false, kMaxRepairPartBytes, true, cancel, e.uncompressed_size));
    if (!out.finished || out.limit_hit) return std::optional<std::string>();
    return std::optional<std::string>(std::string(out.data.begin(), out.data.end()));
  }
  if (e.method == 0) return std::optional<std::string>(std::string(e.data.begin(), e.data.end()));
  return std::optional<std::string>();
}

int package_order_key(std::string_view name) {
  if (name == kContentTypesPart) return 0;
  if (name == kRootRelsPart) return 1;
  return 2;
}

std::optional<uint32_t> part_number(std::string_view middle) {
  if (!middle.empty() && middle[0] == '+') middle.remove_prefix(1);
  if (middle.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : middle) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFF'FFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

Status PackageRepairState::poll(const CancelFlag& cancel) {
  ++poll_counter;
  if ((poll_counter & 0xFF) == 0) return check_cancelled(cancel);
  return {};
}

const std::string* PackageRepairState::parsed(std::string_view name) const {
  auto it = parsed_parts.find(name);
  return it == parsed_parts.end() ? nullptr : &it->second;
}

std::vector<std::pair<uint32_t, std::string>> numbered_parts(const std::set<std::string, std::less<>>& part_names,
                                                             std::string_view prefix) {
  std::vector<std::pair<uint32_t, std::string>> out;
  for (auto it = part_names.lower_bound(prefix); it != part_names.end() && it->starts_with(prefix); ++it) {
    const std::string_view name = *it;
    if (!name.ends_with(".xml") || name.size() <= prefix.size() + 4) continue;
    if (auto n = part_number(name.substr(prefix.size(), name.size() - prefix.size() - 4))) out.emplace_back(*n, *it);
  }
  std::sort(out.begin(), out.end());  // by number, equal numbers by name
  return out;
}

Result<void> write_replacement_parts(Entries& entries, const std::map<std::string, std::string>& replacements,
                                     uint16_t dos_time, uint16_t dos_date) {
  std::map<std::string, size_t, std::less<>> first;  // name -> its first entry
  for (size_t i = 0; i < entries.size(); ++i) first.emplace(std::string(name_of(entries[i])), i);
  for (const auto& [name, text] : replacements) {
    VL_TRY(auto prepared, zip::deflate_zip_entry(bytes_of(name), bytes_of(text), dos_time, dos_date));
    prepared.flags = zip::kFlagUtf8;
    auto it = first.find(name);
    if (it == first.end()) {
      entries.push_back(std::move(prepared));
      continue;
    }
    zip::ZipWriteEntry& e = entries[it->second];
    const uint16_t t = e.time, d = e.date;
    e = std::move(prepared);
    e.time = t;
    e.date = d;
  }
  return {};
}

void synthesize_workbook(PackageRepairState& state, Entries& entries, Actions& actions) {
  constexpr std::string_view kWorkbook = "xl/workbook.xml";
  if (state.parsed(kWorkbook)) return;
  const auto sheets = numbered_parts(state.part_names, "xl/worksheets/sheet");
  if (sheets.empty()) return;
  std::string text(kXmlDeclaration);
  text += "\n<workbook xmlns=\"";
  text += kSpreadsheetMainNs;
  text += "\" xmlns:r=\"";
  text += kOfficeRelsNs;
  text += "\"><sheets>";
  for (size_t i = 0; i < sheets.size(); ++i) {
    const std::string id = fmt::format("rIdVL{}", i + 1);
    text += fmt::format("<sheet name=\"{}\" sheetId=\"{}\" r:id=\"{}\"/>",
                        xml::escape_xml_text(fmt::format("Sheet{}", sheets[i].first)), i + 1, xml::escape_xml_text(id));
    state.reserved_ids.insert(id);
  }
  text += "</sheets></workbook>";
  actions.push_back(fmt::format("ooxml.workbook_synthesized:{} sheet(s)", sheets.size()));
  state.replacement_parts[std::string(kWorkbook)] = text;
  state.parsed_parts[std::string(kWorkbook)] = std::move(text);
  state.part_names.insert(std::string(kWorkbook));
  constexpr std::string_view kWorkbookRels = "xl/_rels/workbook.xml.rels";
  if (auto it = state.parsed_parts.find(kWorkbookRels); it != state.parsed_parts.end()) state.parsed_parts.erase(it);
  if (auto it = state.part_names.find(kWorkbookRels); it != state.part_names.end()) state.part_names.erase(it);
  remove_entries_named(entries, kWorkbookRels);
  state.content_altered = true;
}

void repair_content_types(PackageRepairState& state, std::string_view main_part, Actions& actions) {
  std::vector<std::string> parts;
  for (const auto& n : state.part_names) {
    if (n != kContentTypesPart) parts.push_back(n);
  }
  if (const std::string* existing = state.parsed(kContentTypesPart)) {
    const ContentTypes ct = read_content_types(bytes_of(*existing));
    const std::set<std::string_view, std::less<>> overrides(ct.overrides.begin(), ct.overrides.end());
    bool stays = !overrides.empty() && overrides.contains(main_part);
    for (const auto& o : ct.overrides) stays = stays && state.part_names.contains(o);
    for (const auto& p : parts) {
      if (!stays) break;
      if (overrides.contains(p)) continue;
      const size_t dot = p.rfind('.');
      stays = dot != std::string::npos && ct.defaults.contains(ascii_lower(std::string_view(p).substr(dot + 1)));
    }
    if (stays) return;
  }
  const bool had = state.part_names.contains(kContentTypesPart) || state.unparsable_parts.contains(kContentTypesPart);
  actions.emplace_back(had ? "ooxml.content_types_rebuilt" : "ooxml.content_types_synthesized");
  state.replacement_parts[std::string(kContentTypesPart)] = write_content_types(parts);
  state.part_names.insert(std::string(kContentTypesPart));
}

Result<bool> repair_ooxml_package(Entries& entries, FileKind kind, Actions& actions, const CancelFlag& cancel) {
  const auto main = main_part_of(kind);
  if (!main) return false;
  PackageRepairState state;
  if (!entries.empty()) {
    state.dos_time = entries.front().time;
    state.dos_date = entries.front().date;
  }
  // 1. Load the XML parts; close the cut ones.
  for (const zip::ZipWriteEntry& e : entries) {
    VL_TRY_STATUS(state.poll(cancel));
    const std::string name(name_of(e));
    if (!is_xml_part_name(name) || e.uncompressed_size > kMaxRepairPartBytes) continue;
    VL_TRY(auto loaded, load_part(e, cancel));
    if (!loaded) {
      state.unparsable_parts.insert(name);
      continue;
    }
    std::string& text = *loaded;
    if (!xml::check_xml_wellformed(bytes_of(text))) {
      state.parsed_parts[name] = std::move(text);
      continue;
    }
    auto closed = xml::close_truncated_xml(bytes_of(text));
    if (!closed) {
      state.unparsable_parts.insert(name);
      continue;
    }
    actions.push_back("ooxml.xml_part_closed:" + name);
    actions.push_back(fmt::format("xml_tags_closed:{}", closed->closed));
    std::string fixed(closed->bytes.begin(), closed->bytes.end());
    state.replacement_parts[name] = fixed;
    state.parsed_parts[name] = std::move(fixed);
    state.content_altered = true;
  }
  // 2. and 3. Drop what could not be read.
  for (const auto& name : state.unparsable_parts) {
    if (name == kContentTypesPart || (name.size() >= 5 && name.ends_with(".rels"))) continue;
    actions.push_back("ooxml.dropped_unparsable_part:" + name);
    state.content_altered = true;
  }
  std::erase_if(entries, [&](const zip::ZipWriteEntry& e) { return state.unparsable_parts.contains(name_of(e)); });
  for (const auto& e : entries) state.part_names.insert(std::string(name_of(e)));
  if (kind == FileKind::Xlsx) synthesize_workbook(state, entries, actions);
  if (!state.part_names.contains(main->name)) {
    actions.push_back("ooxml.main_part_missing:" + std::string(main->name));
    VL_TRY_STATUS(write_replacement_parts(entries, state.replacement_parts, state.dos_time, state.dos_date));
    return true;
  }
  VL_TRY_STATUS(repair_relationship_parts(state, entries, kind, main->name, actions, cancel));
  if (!state.dropped_entries.empty()) {
    std::erase_if(entries, [&](const zip::ZipWriteEntry& e) { return state.dropped_entries.contains(name_of(e)); });
  }
  repair_content_types(state, main->name, actions);
  VL_TRY_STATUS(write_replacement_parts(entries, state.replacement_parts, state.dos_time, state.dos_date));
  // A stable order by key, the list position breaking ties (std::stable_sort's buffer is
  // deprecated under clang).
  std::vector<std::pair<int, size_t>> order;
  order.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) order.emplace_back(package_order_key(name_of(entries[i])), i);
  std::sort(order.begin(), order.end());
  Entries sorted;
  sorted.reserve(entries.size());
  for (const auto& [key, i] : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
  return state.content_altered;
}

}  // namespace vl::repair::ooxml
