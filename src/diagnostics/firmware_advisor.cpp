/*
 * Turns a disk's model and revision into a report of matching advisories and one suggested vendor
 * tool. advise_firmware drives the work: match_advisories filters the rows through apply_advisory,
 * whose model test goes down through matches_patterns to match_pattern_parts, and sorts the hits
 * so that the most pressing come first. The tool choice depends on that order. Comparison works on
 * normalized text, so model and revision pass through the catalogue's normalizers before any
 * pattern or list is consulted. A catalogue that failed to load counts as an empty one, and the
 * report is still produced.
 */
#include "diagnostics/firmware_advisor.h"

#include <algorithm>

namespace vl::diagnostics {

std::string_view advisory_status_name(AdvisoryStatus status) {
  switch (status) {
    case AdvisoryStatus::Affected: return "affected";
    case AdvisoryStatus::KnownGood: return "known_good";
    case AdvisoryStatus::RevisionUnlisted: break;
  }
  return "revision_unlisted";
}

// Looks for the parts from left to right, each starting after the end of the one before, with any
// text allowed between and after them. Parts "AB" and "12" fit "ABX12" (found at 0 and 3) but not
// "12AB". An anchored first part must be a prefix. An empty list matches nothing, so a blank
// pattern cannot hit every model.
bool match_pattern_parts(std::string_view m, const std::vector<std::string>& parts, bool anchored) {
  if (parts.empty()) return false;
  size_t at = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i == 0 && anchored) {
      if (!m.starts_with(parts[0])) return false;
      at = parts[0].size();
      continue;
    }
    const size_t found = m.find(parts[i], at);
    if (found == std::string_view::npos) return false;
    at = found + parts[i].size();
  }
  return true;
}

// Expects m to be normalized already: the parsed parts hold only upper-case letters and digits, so
// raw text with spaces or lower case would miss.
bool match_model_pattern(std::string_view pattern, std::string_view m) {
  const ModelPattern p = parse_model_pattern(pattern);
  if (m.empty() || p.parts.empty()) return false;
  if (match_pattern_parts(m, p.parts, p.anchored)) return true;
  if (!p.anchored) return false;
  // Some disks put a brand or bus name before the model, which would defeat an anchored pattern.
  // "^AB1" misses "ATAAB12" at first and then fits the remaining "AB12". One word is removed per
  // try, and a failed try moves on to the next word, so HPE and HP both get their turn.
  for (std::string_view word : {"SAMSUNG", "INTEL", "HPE", "HP", "DELL", "ATA", "NVME"})
    if (m.starts_with(word) && match_pattern_parts(m.substr(word.size()), p.parts, true)) return true;
  return false;
}

// A model needs at least one include and no exclude. An empty include list therefore matches
// nothing, while an empty exclude list removes nothing.
bool matches_patterns(const std::vector<std::string>& includes, const std::vector<std::string>& excludes,
                      std::string_view model) {
  const std::string m = normalize_model(model);
  if (m.empty()) return false;
  auto hit = [&](const std::string& p) { return match_model_pattern(p, m); };
  if (std::none_of(includes.begin(), includes.end(), hit)) return false;
  return std::none_of(excludes.begin(), excludes.end(), hit);
}

std::optional<AdvisoryMatch> apply_advisory(const Advisory& a, std::string_view model, std::string_view revision) {
  if (!matches_patterns(a.model_patterns, a.exclude_patterns, model)) return std::nullopt;
  // The lists are searched for exact equality. That works because check_advisory accepts only
  // revisions that are already in normalized form.
  const std::string r = normalize_revision(revision);
  AdvisoryStatus status = AdvisoryStatus::RevisionUnlisted;
  auto in = [&](const std::vector<std::string>& list) { return std::find(list.begin(), list.end(), r) != list.end(); };
  if (r.empty())
    status = AdvisoryStatus::RevisionUnlisted;
  else if (in(a.affected_revisions))
    status = AdvisoryStatus::Affected;
  else if (a.fixed_revision == r || in(a.unaffected_revisions))
    status = AdvisoryStatus::KnownGood;
  // Filled by position, so these values must follow the field order of AdvisoryMatch; several
  // neighbours are strings, and swapping them would still compile.
  return AdvisoryMatch{a.id,         status,       a.severity, a.vendor,      r,           a.fixed_revision,
                       a.summary_en, a.summary_ko, a.sources,  a.vendor_tool, a.checked_at};
}

std::vector<AdvisoryMatch> match_advisories(const std::vector<Advisory>& advisories, std::string_view model,
                                            std::string_view revision) {
  std::vector<AdvisoryMatch> out;
  for (const auto& a : advisories)
    if (auto m = apply_advisory(a, model, revision)) out.push_back(std::move(*m));
  // Affected comes first, then unlisted, then known good; within a status the larger severity
  // leads. The id settles ties because std::sort does not keep the order of equal elements.
  auto rank = [](AdvisoryStatus s) { return s == AdvisoryStatus::Affected ? 0 : s == AdvisoryStatus::RevisionUnlisted ? 1 : 2; };
  std::sort(out.begin(), out.end(), [&](const AdvisoryMatch& x, const AdvisoryMatch& y) {
    if (rank(x.status) != rank(y.status)) return rank(x.status) < rank(y.status);
    if (x.severity != y.severity) return x.severity > y.severity;
    return x.advisory_id < y.advisory_id;
  });
  return out;
}

FirmwareReport advise_firmware(const FirmwareDeviceInfo& device, const AdvisoriesResult& advisories,
                               const ToolsResult& tools) {
  FirmwareReport report;
  report.info = device;
  // Static empty lists give the references below something lasting to bind to when a catalogue
  // holds an error, without copying the rows when it does not.
  static const std::vector<Advisory> kNoAdvisories;
  static const std::vector<VendorTool> kNoTools;
  const auto& rows = advisories ? *advisories : kNoAdvisories;
  const auto& tool_rows = tools ? *tools : kNoTools;
  if (!advisories) report.advisory_db_error = advisories.error();
  report.advisories = match_advisories(rows, device.model, device.current_revision);
  // The first match that needs attention and names a tool found in the catalogue wins. An id with
  // no matching tool is passed over and the next advisory is tried.
  for (const auto& m : report.advisories) {
    if (m.status == AdvisoryStatus::KnownGood || !m.vendor_tool) continue;
    auto it = std::find_if(tool_rows.begin(), tool_rows.end(), [&](const VendorTool& t) { return t.id == *m.vendor_tool; });
    if (it != tool_rows.end()) {
      report.vendor_tool = *it;
      break;
    }
  }
  // With no tool from an advisory, the first one in catalogue order whose patterns fit the model
  // is suggested.
  if (!report.vendor_tool)
    for (const auto& t : tool_rows)
      if (matches_patterns(t.model_patterns, {}, device.model)) {
        report.vendor_tool = t;
        break;
      }
  return report;
}

FirmwareReport advise_firmware(const FirmwareDeviceInfo& device) {
  return advise_firmware(device, load_advisory_catalogue(), load_tools_catalogue());
}

Result<std::vector<FirmwareReport>> query_storage_firmware() {
  VL_TRY(auto disks, query_firmware_inventory());
  std::vector<FirmwareReport> out;
  for (const auto& d : disks) out.push_back(advise_firmware(d));
  return out;
}

void write_firmware_reports(json::Writer& w, const std::vector<FirmwareReport>& reports) {
  auto opt = [&](std::string_view key, const std::optional<std::string>& v) {
    w.key(key);
    if (v)
      w.string(*v);
    else
      w.null();
  };
  w.begin_array();
  for (const auto& r : reports) {
    w.begin_object();
    w.key("info");
    write_firmware_device(w, r.info);
    w.key("advisories");
    w.begin_array();
    for (const auto& m : r.advisories) {
      w.begin_object();
      w.member("advisory_id", m.advisory_id);
      w.member("status", advisory_status_name(m.status));
      w.member("severity", advisory_severity_name(m.severity));
      w.member("vendor", m.vendor);
      w.member("current_revision", m.current_revision);
      opt("fixed_revision", m.fixed_revision);
      w.member("summary_en", m.summary_en);
      w.member("summary_ko", m.summary_ko);
      w.key("sources");
      w.begin_array();
      for (const auto& s : m.sources) w.string(s);
      w.end_array();
      opt("vendor_tool", m.vendor_tool);
      w.member("checked_at", m.checked_at);
      w.end_object();
    }
    w.end_array();
    // Here vendor_tool is the whole tool object or null, while inside an advisory the same key
    // holds only the tool's id.
    w.key("vendor_tool");
    if (r.vendor_tool)
      write_vendor_tool(w, *r.vendor_tool);
    else
      w.null();
    w.member("disclaimer_key", r.disclaimer_key);
    opt("advisory_db_error", r.advisory_db_error);
    w.end_object();
  }
  w.end_array();
}

}  // namespace vl::diagnostics
