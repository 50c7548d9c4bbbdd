// The rebuild of a damaged ZIP archive or ZIP-based document: every local header in the
// file is walked and its data checked (the central directory corrects headers whose sizes
// are wrong or missing), the directory adds what the walk missed, cut XML parts are closed,
// names are cleaned and de-duplicated, OOXML packages are repaired, an OpenDocument package's
// manifest is made to list what was kept, and a fresh archive is
// written whose comment marks anything that is not a verbatim copy of intact data.
#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "domain/bytes.h"
#include "domain/seeded_hash.h"
#include "domain/text.h"
#include "formats/ooxml/opc.h"
#include "formats/xml/wellformed.h"
#include "formats/zip/entries.h"
#include "formats/zip/records.h"
#include "formats/zip/validate.h"
#include "formats/zip/writer.h"
#include "repair/ooxml/package_repair.h"
#include "repair/ooxml/sheet_values.h"
#include "repair/piece_builder.h"
#include "repair/zip/engine.h"
#include "repair/zip/odf_manifest.h"
#include "storage/inflate.h"

namespace vl::repair::zip {

namespace xml = formats::xml;
using formats::as_bytes;
using formats::as_text;
using formats::check_input_size;
using formats::find_bytes;
using formats::Bytes;
using formats::zip::ZipCentralDirectory;
using formats::zip::ZipCentralEntry;
using formats::zip::ZipEntryState;
using formats::zip::ZipLocalHeader;
using formats::zip::ZipReadContext;
using formats::zip::ZipWriteEntry;
using formats::zip::deflate_raw;
using formats::zip::deflate_zip_entry;
using formats::zip::fields_of;
using formats::zip::find_end_of_central_directory;
using formats::zip::find_entry_data_end;
using formats::zip::kDamagedEntriesKey;
using formats::zip::kFlagDescriptor;
using formats::zip::kFlagEncrypted;
using formats::zip::kFlagUtf8;
using formats::zip::kLocalHeaderSize;
using formats::zip::kLocalSigBytes;
using formats::zip::kMaxWriteBytes;
using formats::zip::kMaxWriteEntries;
using formats::zip::kMaxZipEntries;
using formats::zip::kMethodDeflated;
using formats::zip::kMethodStored;
using formats::zip::kReconstructionMarker;
using formats::zip::kZipCancelPeriod;
using formats::zip::local_agrees_with_directory;
using formats::zip::measure_entry_data;
using formats::zip::read_central_directory;
using formats::zip::read_entry_data;
using formats::zip::read_local_header;
using formats::zip::recovered_entry_name;
using formats::zip::write_zip_archive_to;

namespace {

// The most bytes of one cut XML part that are salvaged.
constexpr uint64_t kMaxSalvagedPartBytes = 16'777'216;
// Room left in the archive comment for the names of damaged entries kept.
constexpr size_t kMaxCommentNames = 60'000;

struct RecoveredEntry {
  std::vector<uint8_t> raw_name;
  std::string name;
  uint64_t compressed_size = 0, uncompressed_size = 0, data_start = 0, data_end = 0;
  uint32_t crc32 = 0;
  uint16_t method = 0, time = 0, date = 0;
};

struct SalvageCandidate {
  ZipLocalHeader header;
  std::vector<uint8_t> raw_name;
  bool crc_failed = false;  // decodes whole but is not what was stored
  bool broke_off = false;   // its compressed data fails inside the stream
};

struct SalvagedPart {
  std::vector<uint8_t> raw_name;
  std::string name;
  std::vector<uint8_t> data;  // raw DEFLATE of the closed text
  uint32_t crc32 = 0;
  uint64_t uncompressed_size = 0;
  uint16_t time = 0, date = 0;
};

std::string lossy(Bytes name) { return utf8_lossy(as_text(name)); }

bool ends_with_nocase(Bytes name, std::string_view suffix) {
  if (name.size() <= suffix.size()) return false;
  const auto tail = name.subspan(name.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i) {
    auto lower = [](uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; };
    if (lower(tail[i]) != static_cast<uint8_t>(suffix[i])) return false;
  }
  return true;
}

bool xml_like(Bytes name) {
  return ends_with_nocase(name, ".xml") || ends_with_nocase(name, ".rels") || ends_with_nocase(name, ".hpf");
}

int entry_order_rank(std::string_view name) {
  if (name == "mimetype") return 0;
  if (name == "[Content_Types].xml") return 1;
  return 2;
}

std::string_view name_view(const ZipWriteEntry& e) {
  return {reinterpret_cast<const char*>(e.name.data()), e.name.size()};
}

// One rebuild, in its steps; the state the steps hand on is kept here.
class ZipRebuild {
 public:
  ZipRebuild(Bytes input, const CancelFlag& cancel_flag) : bytes(input), cancel(cancel_flag) {}

  [[nodiscard]] Result<RepairOutput> run() {
    VL_TRY_STATUS(rebuild());
    std::vector<uint8_t> archive;
    VL_TRY_STATUS(write_archive([&](Bytes b, bool) { archive.insert(archive.end(), b.begin(), b.end()); }));
    out.data = std::move(archive);
    return std::move(out);
  }

  // The same archive as pieces: the kept entries' compressed bytes as ranges of the input,
  // headers, directory and rewritten parts as the copy's own bytes.
  [[nodiscard]] Result<SplicedOutput> run_pieces() {
    VL_TRY_STATUS(rebuild());
    SplicedOutput spliced;
    PieceBuilder builder(spliced);
    VL_TRY_STATUS(write_archive([&](Bytes b, bool borrowed) {
      if (borrowed && !b.empty() && b.data() >= bytes.data() && b.data() + b.size() <= bytes.data() + bytes.size()) {
        builder.input(static_cast<uint64_t>(b.data() - bytes.data()), b.size());
      } else {
        builder.own(b);
      }
    }));
    if (builder.full()) return std::unexpected(piece_tables_too_large("zip"));
    spliced.actions = std::move(out.actions);
    return spliced;
  }

 private:
  [[nodiscard]] Status rebuild() {
    read_central();
    VL_TRY_STATUS(walk_local_headers());
    VL_TRY_STATUS(add_central_only_entries());
    VL_TRY_STATUS(salvage_cut_xml_parts());
    if (accepted.empty() && salvaged.empty()) {
      return fail(ErrorKind::InvalidData, "zip.nothing_salvageable: no entry passed CRC verification");
    }
    // A damaged archive of which only folder entries are left holds nothing to open: no copy.
    // (An intact archive of folders alone is kept as it is.)
    const bool only_folders = salvaged.empty() && std::all_of(accepted.begin(), accepted.end(), [](const RecoveredEntry& e) {
      return e.uncompressed_size == 0 && !e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\');
    });
    if (only_folders && (central.empty() || accepted.size() < central.size())) {
      return fail(ErrorKind::InvalidData, "zip.nothing_salvageable: only folder entries are left, no file");
    }
    VL_TRY_STATUS(lay_out_entries());
    VL_TRY_STATUS(repair_package());
    return {};
  }

  // The central directory, when it can be read at all. Bytes lost before it leave its
  // recorded offset past its start, which then lies its recorded size before the end record;
  // there it still names every entry the archive had (its offsets past the loss are stale,
  // which only makes them fail the checks below). When it cannot be read either way, the end
  // record's count of entries, when the directory's size can hold that many, is what the
  // archive had.
  void read_central() {
    if (auto end = find_end_of_central_directory(bytes)) {
      auto read = [&](const formats::zip::ZipEndRecord& record) {
        auto dir = read_central_directory(bytes, record, cancel);
        if (dir) {
          if (auto* cd = std::get_if<ZipCentralDirectory>(&*dir)) {
            central = std::move(cd->entries);
            return true;
          }
        }
        return false;
      };
      const bool fits = end->directory_size <= end->record_offset;
      bool found = read(*end);
      if (!found && fits && end->record_offset - end->directory_size != end->directory_offset) {
        formats::zip::ZipEndRecord moved = *end;
        moved.directory_offset = end->record_offset - end->directory_size;
        found = read(moved);
      }
      if (!found && fits && end->entry_count <= end->directory_size / formats::zip::kCentralHeaderSize) {
        declared_entries = end->entry_count;
      }
    }
    for (size_t i = 0; i < central.size(); ++i) by_offset[central[i].local_header_offset].push_back(i);
  }

  // Every local header in the file.
  [[nodiscard]] Status walk_local_headers() {
    size_t pos = 0;
    while (auto hit = find_bytes(bytes, Bytes(kLocalSigBytes), pos)) {
      VL_TRY_STATUS(poll());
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
      VL_TRY(auto span, find_entry_data_end(bytes, *header, ctx, cancel));
      // The directory's facts are tried for damaged data, and for a header that disagrees
      // with them: a compressed size too large still reads whole, but takes in the bytes
      // after the data.
      const ZipCentralEntry* listed = nullptr;
      if (auto it = by_offset.find(at); it != by_offset.end()) {
        for (size_t idx : it->second) {
          if (std::ranges::equal(central[idx].name, raw)) {
            listed = &central[idx];
            break;
          }
        }
      }
      if (listed && (!span.status.ok() || !local_agrees_with_directory(*header, *listed))) {
        const ZipCentralEntry& ce = *listed;
        VL_TRY(auto read, read_entry_data(bytes, header->data_start, fields_of(ce), ctx, false, cancel));
        if (read.status.ok()) {
          span.status = read.status;
          span.compressed_size = ce.compressed_size;
          span.uncompressed_size = ce.uncompressed_size;
          span.crc32 = ce.crc32;
          span.data_end = header->data_start + ce.compressed_size;
          actions.push_back("zip.local_sizes_replaced_from_cd:" + name);
        }
      }
      auto accept = [&](uint64_t csize, uint64_t usize, uint32_t crc, uint64_t end) {
        accepted.push_back(RecoveredEntry{std::vector<uint8_t>(raw.begin(), raw.end()), name, csize, usize,
                                          header->data_start, end, crc, header->method, header->time, header->date});
        accepted_names.insert(std::string(as_text(raw)));
        used_offsets.insert(at);
      };
      switch (span.status.state) {
        case ZipEntryState::Ok:
          accept(span.compressed_size, span.uncompressed_size, span.crc32, span.data_end);
          pos = std::max<uint64_t>(span.data_end, at + 4);
          break;
        case ZipEntryState::CrcMismatch:
        case ZipEntryState::SizeMismatch: {
          VL_TRY(auto m, measure_entry_data(bytes, header->data_start, span.compressed_size, header->method, ctx, cancel));
          if (m.valid && m.complete && xml_like(raw)) {
            // An XML part with damage inside reads only as far as it is well-formed: salvaged
            // like a cut part, never shipped as it is under a new checksum.
            candidates.push_back(SalvageCandidate{*header, std::vector<uint8_t>(raw.begin(), raw.end()), true});
            pos = std::max<uint64_t>(span.data_end, at + 4);
          } else if (m.valid && m.complete) {
            // The data decodes whole but is not what was stored: kept so that its contents can
            // be read, and named as damaged in the actions and the archive comment.
            accept(span.compressed_size, m.size, m.crc32, header->data_start + span.compressed_size);
            actions.push_back("zip.crc_mismatch_kept:" + name);
            damaged_kept.push_back(name);
            pos = std::max<uint64_t>(span.data_end, at + 4);
          } else {
            actions.push_back("zip.dropped_damaged_entry:" + name);
          }
          break;
        }
        case ZipEntryState::Truncated:
        case ZipEntryState::Corrupt:
          if (xml_like(raw)) {
            candidates.push_back(SalvageCandidate{*header, std::vector<uint8_t>(raw.begin(), raw.end()), false,
                                                  span.status.state == ZipEntryState::Corrupt});
          } else {
            actions.push_back("zip.dropped_damaged_entry:" + name);
          }
          break;
        case ZipEntryState::Bomb: actions.push_back("zip.skipped_bomb_guard:" + name); break;
        case ZipEntryState::Unsupported:
          actions.push_back(fmt::format("zip.skipped_unsupported_method_{}:{}", span.status.method, name));
          break;
        case ZipEntryState::Encrypted: actions.push_back("zip.skipped_encrypted:" + name); break;
        default: actions.push_back("zip.dropped_damaged_entry:" + name);
      }
    }
    return {};
  }

  // Entries only the central directory still knows.
  [[nodiscard]] Status add_central_only_entries() {
    for (const ZipCentralEntry& ce : central) {
      VL_TRY_STATUS(poll());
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
        VL_TRY(auto read, read_entry_data(bytes, starts[i], fields_of(ce), ctx, false, cancel));
        if (!read.status.ok()) continue;
        const std::string name = lossy(ce.name);
        accepted.push_back(RecoveredEntry{ce.name, name, ce.compressed_size, ce.uncompressed_size, starts[i],
                                          starts[i] + ce.compressed_size, ce.crc32, ce.method, ce.time, ce.date});
        accepted_names.insert(std::string(as_text(ce.name)));
        actions.push_back("zip.recovered_via_central_directory:" + name);
        break;
      }
    }
    return {};
  }

  // Cut XML parts, closed.
  [[nodiscard]] Status salvage_cut_xml_parts() {
    for (const SalvageCandidate& c : candidates) {
      VL_TRY_STATUS(poll());
      const std::string_view raw = as_text(c.raw_name);
      if (accepted_names.contains(raw)) continue;
      const std::string name = lossy(c.raw_name);
      auto drop = [&] { actions.push_back("zip.dropped_damaged_entry:" + name); };
      if (c.header.flags & kFlagEncrypted) {
        drop();
        continue;
      }
      const uint64_t start = c.header.data_start;
      uint64_t end = bytes.size();
      if (c.header.compressed_size != 0 && !(c.header.flags & kFlagDescriptor)) {
        end = std::min<uint64_t>(bytes.size(), sat_add(start, c.header.compressed_size));
      } else if (auto next = find_bytes(bytes, Bytes(kLocalSigBytes), start)) {
        end = *next;
      }
      const Bytes range = start < end ? bytes.subspan(start, end - start) : Bytes();
      std::vector<uint8_t> text;
      if (c.header.method == kMethodStored) {
        if (range.empty()) {
          drop();
          continue;
        }
        const auto take = static_cast<size_t>(std::min<uint64_t>(range.size(), kMaxSalvagedPartBytes));
        text.assign(range.begin(), range.begin() + static_cast<std::ptrdiff_t>(take));
      } else if (c.header.method == kMethodDeflated) {
        const uint64_t limit = std::min(ctx.budget, kMaxSalvagedPartBytes);
        VL_TRY(auto inflated, storage::inflate_tolerant(range, false, limit, true, cancel));
        ctx.budget -= std::min(ctx.budget, inflated.data.size());
        if (inflated.limit_hit || inflated.data.empty()) {
          drop();
          continue;
        }
        text = std::move(inflated.data);
      } else {
        drop();
        continue;
      }
      size_t closed = 0;
      if (xml::check_xml_wellformed(text)) {
        // Text that decodes whole under a failed checksum, or that was decoded from data that
        // breaks off inside the stream, may be wrong well before its first visible fault: of
        // it only the elements complete before that fault are kept. A part the file's end cut
        // short is right as far as it goes.
        auto fixed = c.crc_failed || c.broke_off ? xml::close_before_fault(text) : xml::close_truncated_xml(text);
        if (!fixed) {
          drop();
          continue;
        }
        text = std::move(fixed->bytes);
        closed = fixed->closed;
      }
      // A salvaged worksheet may read as XML and still hold cells no spreadsheet reader takes (a
      // number cell holding other text, a reference that is none): damage decoded under a
      // failed checksum, or bytes a cut joined to the part. Of it only the rows and cells before
      // the first such one are kept.
      if (ooxml::is_worksheet_part(name)) {
        if (const auto bad = ooxml::first_unreadable_cell(as_text(text))) {
          auto fixed = xml::close_truncated_xml(std::span<const uint8_t>(text).first(*bad));
          if (!fixed) {
            drop();
            continue;
          }
          text = std::move(fixed->bytes);
          closed += fixed->closed;
        }
      }
      VL_TRY(auto compressed, deflate_raw(text));
      salvaged.push_back(SalvagedPart{c.raw_name, name, std::move(compressed), storage::crc32_of(text), text.size(),
                                      c.header.time, c.header.date});
      if (c.crc_failed) {
        actions.push_back("zip.crc_mismatch_xml_salvaged:" + name);
        damaged_kept.push_back(name);
      } else {
        actions.push_back("zip.xml_part_truncated_salvaged:" + name);
      }
      actions.push_back(fmt::format("xml_tags_closed:{}", closed));
      tags_closed += closed;
      accepted_names.insert(std::string(raw));
    }
    return {};
  }

  // Names cleaned and de-duplicated, "mimetype" and "[Content_Types].xml" first, laid out as
  // the entries to write.
  [[nodiscard]] Status lay_out_entries() {
    struct Kept {
      std::string written;
      const RecoveredEntry* entry;
    };
    std::vector<Kept> kept;
    for (size_t i = 0; i < accepted.size(); ++i) {
      const RecoveredEntry& r = accepted[i];
      std::string written = recovered_entry_name(r.raw_name, i);
      if (written != r.name) actions.push_back(fmt::format("zip.path_sanitized:{} -> {}", r.name, written));
      if (!written_names.insert(written).second) {
        actions.push_back("zip.dropped_duplicate:" + written);
        continue;
      }
      kept.push_back(Kept{std::move(written), &r});
    }
    // A stable order by rank, acceptance order breaking ties (std::stable_sort's buffer is
    // deprecated under clang).
    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
      const int ra = entry_order_rank(a.written), rb = entry_order_rank(b.written);
      return ra != rb ? ra < rb : a.entry < b.entry;
    });
    // The writer's limits, checked before any data is copied: entries recovered through the
    // directory may name overlapping data many times over.
    uint64_t total = 0;
    for (const Kept& k : kept) total = sat_add(total, sat_add(76 + 2 * k.written.size(), k.entry->compressed_size));
    for (const SalvagedPart& s : salvaged) total = sat_add(total, sat_add(76 + 2 * s.name.size(), s.data.size()));
    if (kept.size() + salvaged.size() > kMaxWriteEntries || total > kMaxWriteBytes) {
      return fail(ErrorKind::LimitExceeded, "zip.output_requires_zip64");
    }
    entries.reserve(kept.size() + salvaged.size() + 1);
    for (const Kept& k : kept) {
      const RecoveredEntry& r = *k.entry;
      ZipWriteEntry e;
      e.name.assign(k.written.begin(), k.written.end());
      // The entry's own compressed bytes: data_end may lie past a data descriptor.
      const uint64_t data_end = std::min(r.data_end, r.data_start + r.compressed_size);
      // Borrowed from the input, which outlives the rebuild: not copied until written.
      e.borrowed = bytes.subspan(static_cast<size_t>(r.data_start), static_cast<size_t>(data_end - r.data_start));
      e.compressed_size = e.borrowed.size();
      e.uncompressed_size = r.uncompressed_size;
      e.crc32 = r.crc32;
      e.method = r.method;
      e.flags = kFlagUtf8;
      e.time = r.time;
      e.date = r.date;
      entries.push_back(std::move(e));
    }
    const size_t kept_count = kept.size();
    for (size_t j = 0; j < salvaged.size(); ++j) {
      SalvagedPart& s = salvaged[j];
      std::string written = recovered_entry_name(s.raw_name, kept_count + j);
      if (!written_names.insert(written).second) continue;
      ZipWriteEntry e;
      e.name.assign(written.begin(), written.end());
      e.compressed_size = s.data.size();
      e.data = std::move(s.data);
      e.uncompressed_size = s.uncompressed_size;
      e.crc32 = s.crc32;
      e.method = kMethodDeflated;
      e.flags = kFlagUtf8;
      e.time = s.time;
      e.date = s.date;
      entries.push_back(std::move(e));
      ++partial;
    }
    return {};
  }

  // The package.
  [[nodiscard]] Status repair_package() {
    std::optional<FileKind> package;
    for (const FileKind k : {FileKind::Docx, FileKind::Xlsx, FileKind::Pptx}) {
      const std::string_view prefix = k == FileKind::Docx ? "word/" : k == FileKind::Xlsx ? "xl/" : "ppt/";
      if (std::any_of(entries.begin(), entries.end(), [&](const ZipWriteEntry& e) { return name_view(e).starts_with(prefix); })) {
        package = k;
        break;
      }
    }
    auto known_name = [&](std::string_view name) {
      return accepted_names.contains(name) ||
             std::any_of(central.begin(), central.end(),
                         [&](const ZipCentralEntry& ce) { return as_text(ce.name) == name; });
    };
    if (package) {
      VL_TRY(auto changed, ooxml::repair_ooxml_package(entries, *package, actions, cancel));
      package_changed = changed;
    } else if (is_odf_package(entries, known_name(kOdfManifestPart))) {
      VL_TRY(auto changed, repair_odf_manifest(entries, actions, cancel));
      package_changed = changed;
    } else {
      bool known = accepted_names.contains(formats::ooxml::kContentTypesPart);
      for (const auto& ce : central) known = known || as_text(ce.name) == formats::ooxml::kContentTypesPart;
      if (known && !written_names.contains(formats::ooxml::kContentTypesPart)) {
        std::vector<std::string> names;
        for (const auto& e : entries) names.emplace_back(name_view(e));
        const std::string text = formats::ooxml::write_content_types(names);
        VL_TRY(auto ct, deflate_zip_entry(as_bytes(formats::ooxml::kContentTypesPart), as_bytes(text), 0,
                                          ooxml::kDefaultDosDate));
        ct.flags = kFlagUtf8;
        entries.push_back(std::move(ct));
        actions.emplace_back("ooxml.content_types_synthesized");
      }
    }
    return {};
  }

  // Counts, comment, writing.
  [[nodiscard]] Status write_archive(const formats::zip::ZipArchiveSink& sink) {
    std::set<std::string, std::less<>> central_names;
    for (const auto& ce : central) central_names.insert(std::string(as_text(ce.name)));
    uint64_t found_in_central = 0;
    for (const auto& n : accepted_names) found_in_central += central_names.contains(n);
    if (central.size() > found_in_central) {
      actions.push_back(fmt::format("zip.entries_not_recovered:{}", central.size() - found_in_central));
    } else if (central.empty() && declared_entries > accepted_names.size()) {
      // No names to match: what came back is counted against what the end record declares.
      actions.push_back(fmt::format("zip.entries_not_recovered:{}", declared_entries - accepted_names.size()));
    }
    std::string comment;
    if (!damaged_kept.empty() || package_changed || partial > 0) {
      comment = fmt::format("{} xml_tags_closed:{} crc_mismatch_kept:{}", kReconstructionMarker, tags_closed,
                            damaged_kept.size());
      // The entries whose data failed its check are named, so that no reader of the rebuilt
      // archive takes them for intact ones.
      if (!damaged_kept.empty()) {
        std::string names;
        for (const auto& n : damaged_kept) {
          if (names.size() + n.size() + 1 > kMaxCommentNames) break;
          if (!names.empty()) names += '|';
          names += n;
        }
        // Appended piece by piece: GCC 12 reports a false overlap (-Wrestrict) in " " + string.
        comment += ' ';
        comment += kDamagedEntriesKey;
        comment += names;
      }
    }
    VL_TRY(auto size, write_zip_archive_to(entries, as_bytes(comment), sink));
    (void)size;
    actions.push_back(fmt::format("zip.rebuilt_archive:{} entries", entries.size()));
    if (partial > 0) actions.push_back(fmt::format("zip.partial_reconstruction:{} part(s)", partial));
    return {};
  }

  [[nodiscard]] Status poll() {
    if (++polls % kZipCancelPeriod == 0) return check_cancelled(cancel);
    return {};
  }

  Bytes bytes;
  const CancelFlag& cancel;
  RepairOutput out;
  std::vector<std::string>& actions = out.actions;
  ZipReadContext ctx;
  std::vector<ZipCentralEntry> central;
  uint64_t declared_entries = 0;  // the end record's count, when the directory could not be read
  std::unordered_map<uint64_t, std::vector<size_t>, SeededHash> by_offset;
  std::vector<RecoveredEntry> accepted;
  std::vector<SalvageCandidate> candidates;
  std::set<std::string, std::less<>> accepted_names;  // raw name bytes
  std::unordered_set<uint64_t, SeededHash> used_offsets;
  std::vector<std::string> damaged_kept;  // names of entries kept with a recomputed CRC-32
  uint64_t polls = 0;
  std::vector<SalvagedPart> salvaged;
  uint64_t tags_closed = 0;
  std::set<std::string, std::less<>> written_names;
  std::vector<ZipWriteEntry> entries;
  uint64_t partial = 0;
  bool package_changed = false;
};

}  // namespace

Result<RepairOutput> repair_zip(Bytes bytes, const CancelFlag& cancel) {
  VL_TRY_STATUS(check_input_size(bytes));
  return ZipRebuild(bytes, cancel).run();
}

Result<SplicedOutput> repair_zip_pieces(Bytes bytes, const CancelFlag& cancel) {
  VL_TRY_STATUS(check_input_size(bytes));
  return ZipRebuild(bytes, cancel).run_pieces();
}

}  // namespace vl::repair::zip
