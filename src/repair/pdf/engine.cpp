#include "repair/pdf/engine.h"

#include <map>

#include <fmt/format.h>

#include "formats/pdf/loader.h"
#include "formats/pdf/objstm.h"
#include "formats/pdf/validate.h"
#include "formats/validate.h"

namespace vl::repair::pdf {
namespace {

constexpr uint64_t kXrefCancelInterval = 4096;

struct Entry {
  uint64_t position = 0;  // header offset; for a compressed object, that of its object stream
  bool compressed = false;
  size_t source = 0;  // index into the spans or the compressed objects
};

void append(std::vector<uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

struct IssueRule {
  std::string_view prefix;
  std::string_view code;
  IssueSeverity severity;
  bool blocks;
};

constexpr IssueRule kIssueRules[] = {
    {"pdf.missing_header", "pdf.missing_header", IssueSeverity::Critical, true},
    {"pdf.no_objects", "pdf.no_objects", IssueSeverity::Critical, true},
    {"pdf.missing_eof", "pdf.missing_eof", IssueSeverity::Error, false},
    {"pdf.xref_broken", "pdf.xref_broken", IssueSeverity::Error, false},
    {"pdf.startxref_missing", "pdf.xref_broken", IssueSeverity::Error, false},
    {"pdf.trailer_missing_root", "pdf.trailer_broken", IssueSeverity::Error, false},
    {"pdf.catalog_not_found", "pdf.catalog_not_found", IssueSeverity::Critical, true},
};

// The first direct object, by number, whose text names a /Producer, or failing that a /CreationDate.
std::optional<PdfObjectSpan> find_info_object(const std::map<uint64_t, Entry>& table,
                                              const std::vector<PdfObjectSpan>& spans, Bytes data) {
  for (const std::string_view key : {std::string_view("/Producer"), std::string_view("/CreationDate")}) {
    for (const auto& [number, entry] : table) {
      if (entry.compressed) continue;
      const PdfObjectSpan& span = spans[entry.source];
      if (find_bytes(byte_range(data, span.header_offset, span.endobj_end), key, 0)) return span;
    }
  }
  return std::nullopt;
}

}  // namespace

EngineProbe probe_pdf_engine(Bytes bytes, std::optional<std::string_view> name) {
  static constexpr FileKind kKinds[] = {FileKind::Pdf};
  return probe_engine(bytes, name, kKinds, "pdf");
}

ValidationReport check_pdf_structure(Bytes bytes, const CancelFlag& cancel) {
  return validate_structure(bytes, FileKind::Pdf, cancel);
}

Result<InspectReport> inspect_pdf(Bytes bytes, const CancelFlag& cancel) {
  VL_TRY_STATUS(check_input_size(bytes));
  const ValidationReport validation = validate_pdf(bytes, cancel);
  if (cancel.is_cancelled()) return fail(cancelled_error());
  std::vector<InspectIssue> issues;
  bool blocked = false;
  for (const std::string& text : validation.issues) {
    if (!text.starts_with("pdf.") || text.starts_with("pdf.objstm_")) continue;
    const IssueRule* rule = nullptr;
    for (const IssueRule& r : kIssueRules) {
      if (text.starts_with(r.prefix)) {
        rule = &r;
        break;
      }
    }
    if (rule) {
      issues.push_back(new_inspect_issue(rule->severity, rule->code, text, std::nullopt));
      blocked = blocked || rule->blocks;
    } else {
      issues.push_back(new_inspect_issue(IssueSeverity::Warning, "pdf.other", text, std::nullopt));
    }
  }
  for (const std::string& text : validation.issues) {
    if (text.starts_with("pdf.objstm_")) {
      issues.push_back(new_inspect_issue(IssueSeverity::Warning, "pdf.objstm_damaged", text, std::nullopt));
    } else if (text.starts_with("objloader_parse_failed")) {
      issues.push_back(new_inspect_issue(IssueSeverity::Warning, "pdf.objloader_parse_failed", text, std::nullopt));
    }
  }
  const bool repairable = !issues.empty() && !blocked;
  InspectReport report;
  report.engine_id = std::string(kPdfEngineId);
  report.detected_type = FileKind::Pdf;
  report.file_size = bytes.size();
  report.status = validation.status;
  report.summary = summarize_issues(issues, repairable);
  report.issues = std::move(issues);
  report.repairable = repairable;
  return report;
}

std::vector<uint8_t> write_xref_stream(uint64_t number, const std::vector<XrefRecord>& records, std::string_view extra) {
  std::vector<uint8_t> body;
  body.reserve(records.size() * 9);
  const auto put32 = [&body](uint64_t v) {
    const auto x = static_cast<uint32_t>(std::min<uint64_t>(v, 0xFFFF'FFFFu));
    body.insert(body.end(), {static_cast<uint8_t>(x >> 24), static_cast<uint8_t>(x >> 16), static_cast<uint8_t>(x >> 8),
                             static_cast<uint8_t>(x)});
  };
  for (const XrefRecord& r : records) {
    body.push_back(r.type);
    put32(r.field2);
    put32(r.field3);
  }
  std::vector<uint8_t> out;
  append(out, fmt::format("{} 0 obj\n<< /Type /XRef /Size {} /W [1 4 4] /Index [0 {}]{} /Length {} >>\nstream\n", number,
                          records.size(), records.size(), extra, body.size()));
  out.insert(out.end(), body.begin(), body.end());
  append(out, "\nendstream\nendobj\n");
  return out;
}

Result<RepairOutput> repair_pdf(Bytes input, const CancelFlag& cancel) {
  VL_TRY_STATUS(check_input_size(input));
  RepairOutput out;
  std::vector<std::string>& actions = out.actions;
  const auto header = find_bytes(input.first(std::min(input.size(), kPdfHeaderSearchBytes)), "%PDF-", 0);
  if (!header) return fail(ErrorKind::NotSupported, "pdf.missing_header: not a PDF");
  if (*header > 0) actions.push_back(fmt::format("pdf.strip_garbage_before_header:{}", *header));
  const Bytes data = input.subspan(*header);

  VL_TRY(auto scanned, scan_pdf_objects(data, cancel));
  const std::vector<PdfObjectSpan>& spans = scanned;
  if (spans.empty()) return fail(ErrorKind::InvalidData, "pdf.no_objects");
  VL_TRY(auto streams, read_object_stream(data, spans, cancel));
  const std::vector<CompressedObject>& compressed = streams.objects;

  std::map<uint64_t, Entry> table;
  for (size_t i = 0; i < spans.size(); ++i) {
    const PdfObjectSpan& s = spans[i];
    if (!s.has_endobj) continue;
    auto [it, inserted] = table.try_emplace(s.number, Entry{s.header_offset, false, i});
    if (!inserted && s.header_offset >= it->second.position) it->second = Entry{s.header_offset, false, i};
  }
  VL_TRY_STATUS(check_cancelled(cancel));
  for (size_t i = 0; i < compressed.size(); ++i) {
    const CompressedObject& c = compressed[i];
    auto [it, inserted] = table.try_emplace(c.number, Entry{c.stream_header_offset, true, i});
    if (!inserted && it->second.position < c.stream_header_offset) it->second = Entry{c.stream_header_offset, true, i};
  }
  uint64_t stale = 0;
  for (auto it = table.begin(); it != table.end();) {
    bool drop = false;
    if (it->second.compressed) {
      const CompressedObject& c = compressed[it->second.source];
      const auto holder = table.find(c.stream_number);
      drop = holder == table.end() || holder->second.compressed || holder->second.position != c.stream_header_offset;
    }
    if (drop) {
      it = table.erase(it);
      ++stale;
    } else {
      ++it;
    }
  }
  if (stale > 0) actions.push_back(fmt::format("pdf.dropped_stale_compressed_objects:{}", stale));

  std::optional<std::pair<uint64_t, const Entry*>> catalog;
  for (const auto& [number, entry] : table) {
    const bool is_catalog = entry.compressed ? compressed[entry.source].is_catalog : spans[entry.source].is_catalog;
    if (!is_catalog) continue;
    if (!catalog || entry.position >= catalog->second->position) catalog = std::make_pair(number, &entry);
  }
  if (!catalog) return fail(ErrorKind::NotSupported, "pdf.catalog_not_found: no /Type /Catalog object");
  const uint64_t root_number = catalog->first;
  const uint64_t root_generation =
      catalog->second->compressed ? 0 : spans[catalog->second->source].generation;

  uint64_t end = 0;
  for (const PdfObjectSpan& s : spans) {
    if (s.has_endobj) end = std::max(end, s.endobj_end);
  }
  if (end < data.size()) actions.push_back(fmt::format("pdf.drop_broken_tail:{}", data.size() - end));

  const uint64_t max = table.rbegin()->first;
  if (max >= kMaxRebuiltObjectNumber) return fail(ErrorKind::LimitExceeded, "pdf.too_many_objects");
  if (max > kSparseNumberingFloor && table.size() < max / 16) {
    return fail(ErrorKind::LimitExceeded, "pdf.object_numbers_too_sparse");
  }

  std::vector<uint8_t>& pdf = out.data;
  pdf.reserve(static_cast<size_t>(end) + 64 + static_cast<size_t>(max + 2) * 20);
  pdf.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(end));
  pdf.push_back('\n');
  const uint64_t xref_offset = pdf.size();

  std::string info;
  if (const auto span = find_info_object(table, spans, data)) info = fmt::format(" /Info {} {} R", span->number, span->generation);

  uint64_t compressed_count = 0;
  for (const auto& [number, entry] : table) compressed_count += entry.compressed ? 1 : 0;

  if (compressed_count > 0) {
    std::vector<XrefRecord> records;
    records.reserve(static_cast<size_t>(max + 2));
    for (uint64_t n = 0; n <= max + 1; ++n) {
      if (n % kXrefCancelInterval == 0) {
        VL_TRY_STATUS(check_cancelled(cancel));
      }
      if (n == 0) {
        records.push_back({0, 0, 65535});
      } else if (n == max + 1) {
        records.push_back({1, xref_offset, 0});
      } else if (const auto it = table.find(n); it == table.end()) {
        records.push_back({0, 0, 0});
      } else if (it->second.compressed) {
        const CompressedObject& c = compressed[it->second.source];
        records.push_back({2, c.stream_number, c.index});
      } else {
        records.push_back({1, it->second.position, std::min<uint64_t>(spans[it->second.source].generation, 65535)});
      }
    }
    const auto stream =
        write_xref_stream(max + 1, records, fmt::format(" /Root {} {} R{}", root_number, root_generation, info));
    pdf.insert(pdf.end(), stream.begin(), stream.end());
    append(pdf, fmt::format("startxref\n{}\n%%EOF\n", xref_offset));
    actions.push_back(fmt::format("pdf.rebuild_xref_stream:{} objects ({} compressed in {} object stream(s))",
                                  table.size(), compressed_count, streams.streams.size()));
    actions.push_back(fmt::format("objstm_objects:{}", compressed_count));
    if (pdf.size() >= 8 && pdf[5] == '1' && pdf[6] == '.' && pdf[7] >= '0' && pdf[7] <= '4') {
      pdf[7] = '5';
      actions.emplace_back("pdf.header_version_raised_to_1.5");
    }
  } else {
    append(pdf, fmt::format("xref\n0 {}\n0000000000 65535 f\r\n", max + 1));
    for (uint64_t n = 1; n <= max; ++n) {
      VL_TRY_STATUS(check_cancelled(cancel));
      if (const auto it = table.find(n); it != table.end()) {
        append(pdf, fmt::format("{:010} {:05} n\r\n", it->second.position,
                                std::min<uint64_t>(spans[it->second.source].generation, 65535)));
      } else {
        append(pdf, "0000000000 00000 f\r\n");
      }
    }
    append(pdf, fmt::format("trailer\n<< /Size {} /Root {} {} R{} >>\nstartxref\n{}\n%%EOF\n", max + 1, root_number,
                            root_generation, info, xref_offset));
    actions.push_back(fmt::format("pdf.rebuild_xref:{} objects", table.size()));
  }
  for (const std::string& issue : streams.issues) actions.push_back("pdf.warning:" + issue);
  actions.push_back(fmt::format("pdf.trailer_root:{} {} R", root_number, root_generation));
  actions.emplace_back("pdf.append_eof");

  const PdfLoadResult loaded = load_pdf_objects(pdf);
  if (const auto* ok = std::get_if<PdfLoaded>(&loaded)) {
    actions.push_back(fmt::format("pdf.objloader_reload:objects={} pages={}", ok->objects, ok->pages));
  } else if (std::holds_alternative<PdfTooLarge>(loaded)) {
    actions.emplace_back("pdf.objloader_reload_skipped:too_large");
  } else {
    actions.push_back("pdf.objloader_reload_failed:" + std::get<PdfLoadFailed>(loaded).text);
  }
  return out;
}

}  // namespace vl::repair::pdf
