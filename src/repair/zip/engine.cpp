#include "repair/zip/engine.h"

#include <algorithm>
#include <unordered_map>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "domain/bytes.h"
#include "domain/seeded_hash.h"
#include "domain/text.h"
#include "repair/detect.h"
#include "repair/validate.h"
#include "repair/zip/entries.h"
#include "repair/zip/records.h"
#include "repair/zip/validate.h"
#include "repair/zip/writer.h"

namespace vl::repair::zip {
namespace {

constexpr FileKind kProbeKinds[] = {FileKind::Zip, FileKind::Docx, FileKind::Xlsx,
                                    FileKind::Pptx, FileKind::Odf, FileKind::Hwpx};

Status check_size(Bytes bytes) {
  if (bytes.size() > kMaxRepairInputBytes) {
    return fail(ErrorKind::LimitExceeded, fmt::format("input larger than {} bytes", kMaxRepairInputBytes));
  }
  return {};
}

FileKind container_kind(Bytes bytes) {
  const FileKind k = classify_container(bytes, std::nullopt);
  return k == FileKind::Unknown ? FileKind::Zip : k;
}

// The status text without the Corrupt and Bomb details.
std::string short_status(const ZipEntryStatus& s) {
  if (s.state == ZipEntryState::Corrupt) return "Corrupt";
  if (s.state == ZipEntryState::Bomb) return "Bomb";
  return zip_entry_status_text(s);
}

std::string lossy(Bytes name) { return utf8_lossy(as_text(name)); }

struct Recovered {
  std::vector<uint8_t> raw_name;
  std::string name;
  uint64_t compressed_size = 0, uncompressed_size = 0, data_start = 0, data_end = 0;
  uint32_t crc32 = 0;
  uint16_t method = 0, time = 0, date = 0;
};

int order_rank(std::string_view name) {
  if (name == "mimetype") return 0;
  if (name == "[Content_Types].xml") return 1;
  return 2;
}

}  // namespace

EngineProbe ZipRepairEngine::probe(Bytes bytes, std::optional<std::string_view> name) const {
  return probe_engine(bytes, name, kProbeKinds, "zip");
}

ValidationReport ZipRepairEngine::check_structure(Bytes bytes, const CancelFlag& cancel) const {
  const FileKind k = classify_container(bytes, std::nullopt);
  return validate_structure(bytes, is_zip_family(k) ? k : FileKind::Zip, cancel);
}

Result<InspectReport> ZipRepairEngine::inspect(Bytes bytes, const CancelFlag& cancel) const {
  return inspect_zip(bytes, cancel);
}

Result<RepairOutput> ZipRepairEngine::repair(Bytes bytes, const CancelFlag& cancel) const {
  return repair_zip(bytes, cancel);
}

Result<InspectReport> inspect_zip(Bytes bytes, const CancelFlag& cancel) {
  if (auto st = check_size(bytes); !st) return std::unexpected(st.error());
  auto listed = recover_zip_entries(bytes, cancel);
  if (!listed) return std::unexpected(listed.error());
  const FileKind kind = container_kind(bytes);
  InspectReport report;
  bool damaged = false;
  auto add = [&](IssueSeverity sev, std::string_view code, std::string message, std::optional<uint64_t> offset) {
    report.issues.push_back(new_inspect_issue(sev, code, std::move(message), offset));
  };
  if (listed->no_signature) {
    add(IssueSeverity::Critical, "zip.not_zip", "no ZIP local header found", 0);
  } else {
    if (!listed->end_record_found) add(IssueSeverity::Error, "zip.eocd_missing", "end of central directory record not found", std::nullopt);
    if (listed->central_directory_error) add(IssueSeverity::Error, "zip.central_directory_corrupt", *listed->central_directory_error, std::nullopt);
    damaged = !listed->end_record_found || listed->central_directory_error.has_value();
    for (const auto& e : listed->entries) {
      const std::string name = lossy(e.name);
      if (is_unsafe_entry_name(e.name)) {
        add(IssueSeverity::Warning, "zip.path_traversal", "unsafe entry name: " + name, e.offset);
        damaged = true;
      }
      const std::string message = name + ": " + short_status(e.status);
      switch (e.status.state) {
        case ZipEntryState::Ok: break;
        case ZipEntryState::CrcMismatch: add(IssueSeverity::Error, "zip.crc_mismatch", message, e.offset), damaged = true; break;
        case ZipEntryState::SizeMismatch: add(IssueSeverity::Error, "zip.size_mismatch", message, e.offset), damaged = true; break;
        case ZipEntryState::Truncated: add(IssueSeverity::Error, "zip.entry_truncated", message, e.offset), damaged = true; break;
        case ZipEntryState::Corrupt: add(IssueSeverity::Error, "zip.entry_corrupt", message, e.offset), damaged = true; break;
        case ZipEntryState::LocalCorrupt: add(IssueSeverity::Error, "zip.local_header_corrupt", message, e.offset), damaged = true; break;
        case ZipEntryState::Bomb: add(IssueSeverity::Warning, "zip.bomb_guard", message, e.offset); break;
        case ZipEntryState::Unsupported: add(IssueSeverity::Info, "zip.unsupported_method", message, e.offset); break;
        case ZipEntryState::Encrypted: add(IssueSeverity::Info, "zip.encrypted", message, e.offset); break;
      }
    }
    auto parts = check_container_parts(bytes, kind, cancel);
    if (!parts) return std::unexpected(parts.error());
    for (const auto& text : *parts) {
      const std::string code = text.substr(0, text.find(':'));
      IssueSeverity sev = IssueSeverity::Error;
      if (code == "ooxml.content_types_missing") damaged = true;
      if (code == "hwpx.content_hpf_missing" || code == "ooxml.main_part_missing") sev = IssueSeverity::Critical;
      add(sev, code, text, std::nullopt);
    }
  }
  if (listed->no_signature || !damaged) {
    report.repairable = false;
  } else {
    const bool any_ok = std::any_of(listed->entries.begin(), listed->entries.end(),
                                    [](const ZipEntrySummary& e) { return e.status.ok(); });
    report.repairable = any_ok || find_bytes(bytes, Bytes(kLocalSigBytes), 0).has_value();
  }
  report.status = validate_zip(bytes, kind, cancel).status;
  report.summary = summarize_issues(report.issues, report.repairable);
  report.engine_id = "repair.zip";
  report.detected_type = kind;
  report.file_size = bytes.size();
  return report;
}

// Keeps every entry whose data checks out (by the walk over local headers, corrected by the
// central directory, then entries only the directory still knows), copied as stored.
// Damaged parts are dropped with an action; nothing is recompressed.
Result<RepairOutput> repair_zip(Bytes bytes, const CancelFlag& cancel) {
  if (auto st = check_size(bytes); !st) return std::unexpected(st.error());
  RepairOutput out;
  auto& actions = out.actions;
  ZipReadContext ctx;

  std::vector<ZipCentralEntry> central;
  std::unordered_map<uint64_t, std::vector<size_t>, SeededHash> by_offset;
  if (auto end = find_end_of_central_directory(bytes)) {
    auto dir = read_central_directory(bytes, *end, cancel);
    if (!dir) return std::unexpected(dir.error());
    if (auto* cd = std::get_if<ZipCentralDirectory>(&*dir)) central = std::move(cd->entries);
  }
  for (size_t i = 0; i < central.size(); ++i) by_offset[central[i].local_header_offset].push_back(i);

  std::vector<Recovered> accepted;
  std::set<std::string, std::less<>> accepted_names;  // raw name bytes
  std::unordered_set<uint64_t, SeededHash> used_offsets;
  uint64_t polls = 0;
  auto poll = [&]() -> Status {
    if (++polls % kZipCancelPeriod == 0) return check_cancelled(cancel);
    return {};
  };

  // Step 1: every local header in the file.
  size_t pos = 0;
  while (auto hit = find_bytes(bytes, Bytes(kLocalSigBytes), pos)) {
    if (auto st = poll(); !st) return std::unexpected(st.error());
    const uint64_t at = *hit;
    pos = at + 4;
    if (accepted.size() >= kMaxZipEntries) {
      actions.emplace_back("zip.entry_cap_reached");
      break;
    }
    const auto header = read_local_header(bytes, at);
    if (!header) continue;
    const Bytes raw = local_name(bytes, *header);
    const std::string name = lossy(raw);
    auto span = find_entry_data_end(bytes, *header, ctx, cancel);
    if (!span) return std::unexpected(span.error());
    if (!span->status.ok()) {
      if (auto it = by_offset.find(at); it != by_offset.end()) {
        for (size_t idx : it->second) {
          const ZipCentralEntry& ce = central[idx];
          if (!std::ranges::equal(ce.name, raw)) continue;
          auto read = read_entry_data(bytes, header->data_start, fields_of(ce), ctx, false, cancel);
          if (!read) return std::unexpected(read.error());
          if (read->status.ok()) {
            span->status = read->status;
            span->compressed_size = ce.compressed_size;
            span->uncompressed_size = ce.uncompressed_size;
            span->crc32 = ce.crc32;
            span->data_end = header->data_start + ce.compressed_size;
            actions.push_back("zip.local_sizes_replaced_from_cd:" + name);
          }
          break;
        }
      }
    }
    auto accept = [&](uint64_t csize, uint64_t usize, uint32_t crc, uint64_t end) {
      accepted.push_back(Recovered{std::vector<uint8_t>(raw.begin(), raw.end()), name, csize, usize,
                                   header->data_start, end, crc, header->method, header->time, header->date});
      accepted_names.insert(std::string(as_text(raw)));
      used_offsets.insert(at);
    };
    switch (span->status.state) {
      case ZipEntryState::Ok:
        accept(span->compressed_size, span->uncompressed_size, span->crc32, span->data_end);
        pos = std::max<uint64_t>(span->data_end, at + 4);
        break;
      case ZipEntryState::CrcMismatch:
      case ZipEntryState::SizeMismatch: {
        auto m = measure_entry_data(bytes, header->data_start, span->compressed_size, header->method, ctx, cancel);
        if (!m) return std::unexpected(m.error());
        if (m->valid && m->complete) {
          accept(span->compressed_size, m->size, m->crc32, header->data_start + span->compressed_size);
          actions.push_back("zip.crc_mismatch_kept:" + name);
          pos = std::max<uint64_t>(span->data_end, at + 4);
        } else {
          actions.push_back("zip.dropped_damaged_entry:" + name);
        }
        break;
      }
      case ZipEntryState::Bomb: actions.push_back("zip.skipped_bomb_guard:" + name); break;
      case ZipEntryState::Unsupported:
        actions.push_back(fmt::format("zip.skipped_unsupported_method_{}:{}", span->status.method, name));
        break;
      case ZipEntryState::Encrypted: actions.push_back("zip.skipped_encrypted:" + name); break;
      default: actions.push_back("zip.dropped_damaged_entry:" + name);
    }
  }
  const bool crc_kept = std::any_of(actions.begin(), actions.end(),
                                    [](const std::string& a) { return a.starts_with("zip.crc_mismatch_kept:"); });

  // Step 2: entries only the central directory still knows.
  for (const ZipCentralEntry& ce : central) {
    if (auto st = poll(); !st) return std::unexpected(st.error());
    if (accepted_names.contains(as_text(ce.name)) || used_offsets.contains(ce.local_header_offset)) continue;
    const uint64_t base = sat_add(ce.local_header_offset, kLocalHeaderSize + ce.name.size());
    std::vector<uint64_t> starts;
    if (sat_add(ce.local_header_offset, kLocalHeaderSize) <= bytes.size()) {
      starts.push_back(sat_add(base, le16(bytes, ce.local_header_offset + 28)));
    }
    starts.push_back(base);
    starts.push_back(sat_add(base, ce.extra_length));
    for (size_t i = 0; i < starts.size(); ++i) {
      if (i > 0 && starts[i] == starts[i - 1]) continue;
      auto read = read_entry_data(bytes, starts[i], fields_of(ce), ctx, false, cancel);
      if (!read) return std::unexpected(read.error());
      if (!read->status.ok()) continue;
      const std::string name = lossy(ce.name);
      accepted.push_back(Recovered{ce.name, name, ce.compressed_size, ce.uncompressed_size, starts[i],
                                   starts[i] + ce.compressed_size, ce.crc32, ce.method, ce.time, ce.date});
      accepted_names.insert(std::string(as_text(ce.name)));
      actions.push_back("zip.recovered_via_central_directory:" + name);
      break;
    }
  }

  if (accepted.empty()) {
    return fail(ErrorKind::InvalidData, "zip.nothing_salvageable: no entry passed CRC verification");
  }

  // Names cleaned and de-duplicated, "mimetype" and "[Content_Types].xml" first.
  std::vector<std::pair<std::string, const Recovered*>> kept;
  std::set<std::string> written_names;
  for (size_t i = 0; i < accepted.size(); ++i) {
    const Recovered& r = accepted[i];
    std::string written = recovered_entry_name(r.raw_name, i);
    if (written != r.name) actions.push_back(fmt::format("zip.path_sanitized:{} -> {}", r.name, written));
    if (!written_names.insert(written).second) {
      actions.push_back("zip.dropped_duplicate:" + written);
      continue;
    }
    kept.emplace_back(std::move(written), &r);
  }
  // A stable order by rank: the entries of each rank in turn, each rank in its own order.
  std::vector<std::pair<std::string, const Recovered*>> ordered;
  ordered.reserve(kept.size());
  for (int rank = 0; rank <= 2; ++rank) {
    for (const auto& k : kept) {
      if (order_rank(k.first) == rank) ordered.push_back(k);
    }
  }
  // The writer's limits, checked before any data is copied: entries recovered through the
  // directory may name overlapping data many times over.
  uint64_t total = 0;
  for (const auto& [written, r] : ordered) {
    total = sat_add(total, sat_add(76 + 2 * written.size(), r->compressed_size));
  }
  if (ordered.size() > kMaxWriteEntries || total > kMaxWriteBytes) {
    return fail(ErrorKind::LimitExceeded, "zip.output_requires_zip64");
  }
  std::vector<ZipWriteEntry> entries;
  entries.reserve(ordered.size());
  for (const auto& [written, r] : ordered) {
    ZipWriteEntry e;
    e.name.assign(written.begin(), written.end());
    // The entry's own compressed bytes: data_end may lie past a data descriptor.
    const uint64_t data_end = std::min(r->data_end, r->data_start + r->compressed_size);
    e.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(r->data_start),
                  bytes.begin() + static_cast<std::ptrdiff_t>(data_end));
    e.compressed_size = e.data.size();
    e.uncompressed_size = r->uncompressed_size;
    e.crc32 = r->crc32;
    e.method = r->method;
    e.flags = kFlagUtf8;
    e.time = r->time;
    e.date = r->date;
    entries.push_back(std::move(e));
  }

  uint64_t recovered_from_cd = 0;
  for (const auto& ce : central) recovered_from_cd += accepted_names.contains(as_text(ce.name));
  if (central.size() > recovered_from_cd) {
    actions.push_back(fmt::format("zip.entries_not_recovered:{}", central.size() - recovered_from_cd));
  }
  std::string comment;
  if (crc_kept) {
    const auto kept_count = std::count_if(actions.begin(), actions.end(),
                                          [](const std::string& a) { return a.starts_with("zip.crc_mismatch_kept:"); });
    comment = fmt::format("{} xml_tags_closed:0 crc_mismatch_kept:{}", kReconstructionMarker, kept_count);
  }
  auto archive = write_zip_archive(entries, as_bytes(comment));
  if (!archive) return std::unexpected(archive.error());
  actions.push_back(fmt::format("zip.rebuilt_archive:{} entries", entries.size()));
  out.data = std::move(*archive);
  return out;
}

}  // namespace vl::repair::zip
