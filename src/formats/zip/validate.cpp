/*
 * Judges a ZIP-based file on two levels: entry by entry from a listing of the archive, then by the
 * members its container format needs. validate_zip makes the listing and passes it to
 * validate_zip_listing, which counts the entry states, adds the container findings (the caller's,
 * or those of check_container_parts), looks for the reconstruction marker in the end record's
 * comment and only then picks the status. check_container_parts takes one ZipReadContext through
 * its reads, so the members in the format's table are read before the other XML parts can use up
 * the budgets. Cancellation during the listing or the container check becomes a report with the
 * issue "cancelled".
 */
#include "formats/zip/validate.h"

#include <fmt/format.h>

#include <algorithm>

#include "domain/bytes.h"
#include "domain/text.h"
#include "formats/walk_window.h"
#include "formats/xml/wellformed.h"
#include "formats/zip/entries.h"
#include "formats/zip/member_facts.h"
#include "formats/zip/parts.h"
#include "formats/zip/records.h"
#include "formats/zip/xml_member.h"

namespace vl::formats::zip {
namespace {

// An optional member may be absent without a finding, but once found it is judged like a required
// one.
struct Member {
  std::string_view name;
  bool required;
};

struct Container {
  std::string_view label;
  std::vector<Member> members;
};

// No value means the kind has no container rules, and validate_zip_listing uses that as its test
// for a plain archive. The order of the members is the order they are checked in, and so the order
// of their issues.
std::optional<Container> container_of(FileKind kind) {
  switch (kind) {
    case FileKind::Docx:
      return Container{"ooxml", {{"[Content_Types].xml", true}, {"word/document.xml", true}, {"docProps/core.xml", false}}};
    case FileKind::Xlsx:
      return Container{"ooxml", {{"[Content_Types].xml", true}, {"xl/workbook.xml", true}, {"docProps/core.xml", false}}};
    case FileKind::Pptx:
      return Container{"ooxml", {{"[Content_Types].xml", true}, {"ppt/presentation.xml", true}, {"docProps/core.xml", false}}};
    case FileKind::Odf:
      return Container{"odf", {{"mimetype", true}, {"content.xml", true}, {"meta.xml", false}}};
    case FileKind::Hwpx:
      return Container{"hwpx", {{"mimetype", true}, {"Contents/content.hpf", true}, {"Contents/section0.xml", false}}};
    case FileKind::Epub:
      return Container{"epub", {{"mimetype", true}, {"META-INF/container.xml", true}}};
    default:
      return std::nullopt;
  }
}

// Called for required members only. The two name tests must come before the label tests: an HWPX
// file without "mimetype" gives "hwpx.mimetype_missing", but with the label tested first it would
// give "hwpx.content_hpf_missing".
std::string missing_code(std::string_view label, std::string_view member) {
  if (member == "[Content_Types].xml") return "ooxml.content_types_missing";
  if (member == "mimetype") return std::string(label) + ".mimetype_missing";
  if (label == "hwpx") return "hwpx.content_hpf_missing";
  if (label == "epub") return "epub.container_missing";
  return "ooxml.main_part_missing";
}

// The result is a view into the same characters, empty when they are all white space.
std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// OpenDocument is matched by prefix, since each document type adds its own ending, and its start
// is not trimmed, so a leading space fails. The other two must match in full, but
// "application/epub+zip" followed by a newline passes.
bool mimetype_ok(FileKind kind, std::string_view content) {
  switch (kind) {
    case FileKind::Odf: return content.starts_with("application/vnd.oasis.opendocument");
    case FileKind::Hwpx: return trim_ascii(content) == "application/hwp+zip";
    case FileKind::Epub: return trim_ascii(content) == "application/epub+zip";
    default: return true;
  }
}

// For issue texts only: names are compared by their raw bytes, because two different invalid names
// may read the same once replaced.
std::string lossy(Bytes name) { return utf8_lossy(as_text(name)); }

bool name_is(Bytes name, std::string_view wanted) { return as_text(name) == wanted; }

// Only the characters of s are folded to lower case, so the suffix must be given in lower case:
// "A.XML" ends with ".xml", but nothing would ever match ".XML".
bool ends_with_nocase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    char c = s[s.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

bool xml_part_name(std::string_view name) {
  return ends_with_nocase(name, ".xml") || ends_with_nocase(name, ".rels") || ends_with_nocase(name, ".hpf") ||
         ends_with_nocase(name, ".opf");
}

// The finding a decoded XML member's kept facts give, as the checks below word it.
std::optional<std::string> text_problem(const MemberFacts& facts) {
  // The encoding is tested first, so a member that fails both tests gets the UTF-8 finding alone.
  // No value means no problem.
  if (!facts.text_ok) return std::string("not valid UTF-8");
  return facts.xml_error;
}

// Whether this pass has no inflate budget left for the member: the pass reads no more of it,
// whatever the listing, which keeps a budget of its own, found.
bool budget_spent(const EntryFields& f, const ZipReadContext& ctx) {
  // Works from the sizes the entry declares, against what is left in the context. A member that
  // fits exactly is still affordable, as only a larger size counts as spent.
  return f.uncompressed_size > ctx.budget || f.compressed_size > ctx.input_budget;
}

// An XML member read whole but longer than is kept, decoded again and judged as it decodes,
// within the pass's inflate budget; nothing when the budget cannot pay for it or the decode
// does not end whole as before.
Result<std::optional<XmlMemberVerdict>> judge_long_xml_member(Bytes bytes, uint64_t data_start, const EntryFields& f,
                                                              ZipReadContext& ctx, const CancelFlag& cancel) {
  if (budget_spent(f, ctx)) return std::optional<XmlMemberVerdict>();
  PartReadBudget budget;
  budget.inflate_allowance = ctx.budget;
  XmlMemberStream stream;
  // The reader works on the local stream through a reference, so the stream has to stay alive
  // until read_part_data returns; finish() is then called on that same object.
  const OversizedReader reader = [&](std::string_view) { return stream.reader(); };
  VL_TRY(auto read, read_part_data(bytes, data_start, sat_add(data_start, f.compressed_size), f.method, f.crc32,
                                   f.uncompressed_size, budget, cancel, reader));
  // Charged by the declared sizes before the outcome is looked at, so a decode that returns
  // without a usable result costs budget too. The min keeps the subtraction from going below zero.
  ctx.budget -= std::min(f.uncompressed_size, ctx.budget);
  ctx.input_budget -= std::min(f.compressed_size, ctx.input_budget);
  if (read && read->complete) {
    // Not longer than the part reader keeps: judged whole, as a short member is.
    return std::optional(XmlMemberVerdict{member_text_ok(read->data), xml::check_xml_wellformed(read->data)});
  }
  if (read && read->oversized) return std::optional(stream.finish());
  return std::optional<XmlMemberVerdict>();
}

}  // namespace

Result<std::vector<std::string>> check_container_parts(Bytes bytes, FileKind kind, const CancelFlag& cancel) {
  std::vector<std::string> issues;
  const auto container = container_of(kind);
  if (!container) return issues;
  // Shared by both loops below: what one member uses is no longer there for the next.
  ZipReadContext ctx;
  std::optional<ZipCentralDirectory> dir;
  if (auto end = find_end_of_central_directory(bytes)) {
    auto read = read_central_directory(bytes, *end, cancel);
    // A directory that cannot be read is no error here. dir stays empty, the needed members are
    // looked for by scanning, and the loop over the other XML parts is skipped.
    if (read && std::holds_alternative<ZipCentralDirectory>(*read)) dir = std::move(std::get<ZipCentralDirectory>(*read));
  }
  for (const Member& member : container->members) {
    std::optional<ZipEntryRead> found;
    if (dir && !dir->entries.empty()) {
      // With duplicate names the first entry in directory order is the one judged.
      auto it = std::find_if(dir->entries.begin(), dir->entries.end(),
                             [&](const ZipCentralEntry& e) { return name_is(e.name, member.name); });
      if (it != dir->entries.end()) {
        if (auto local = read_local_header(bytes, it->local_header_offset)) {
          VL_TRY(auto read, read_entry_data(bytes, local->data_start, fields_of(*it), ctx, true, cancel, member.name != "mimetype"));
          found = std::move(read);
        } else {
          // Setting a result here keeps the scan below from running: a listed member whose local
          // header is unreadable is reported as damaged, not as missing.
          found = ZipEntryRead{ZipEntryStatus::of(ZipEntryState::LocalCorrupt), std::nullopt};
        }
      }
    }
    // Reached when there is no usable directory, when it has no entries, or when it does not name
    // the member.
    if (!found) {
      // Scan for the member's local header; only headers that declare their sizes can be read.
      size_t pos = 0;
      WalkWindow window(bytes);
      for (;;) {
        const auto hit = find_bytes_walked(bytes, Bytes(kLocalSigBytes), pos, window);
        if (!hit) break;
        // Moves on by one byte, not past the header, because a signature found inside other data
        // may be rejected and the real one can start right after it.
        pos = *hit + 1;
        const auto local = read_local_header(bytes, *hit);
        if (!local || !name_is(local_name(bytes, *local), member.name) || (local->flags & kFlagDescriptor)) continue;
        VL_TRY(auto read,
               read_entry_data(bytes, local->data_start, fields_of(*local), ctx, true, cancel, member.name != "mimetype"));
        found = std::move(read);
        break;
      }
    }
    if (!found) {
      if (member.required) issues.push_back(fmt::format("{}: {}", missing_code(container->label, member.name), member.name));
      continue;
    }
    if (!found->status.ok()) {
      issues.push_back(fmt::format("ooxml.part_damaged: {}: {}", member.name, zip_entry_status_text(found->status)));
      continue;
    }
    // Facts kept from the read are enough for a verdict, so the bytes are not needed and are not
    // parsed again.
    if (found->facts) {
      if (const auto problem = text_problem(*found->facts)) {
        issues.push_back(fmt::format("ooxml.xml_malformed: {}: {}", member.name, *problem));
      }
      continue;
    }
    // The read was good, but neither facts nor bytes were kept. The member is reported as
    // unchecked so that silence is not taken for a pass.
    if (!found->data) {
      issues.push_back(fmt::format("ooxml.part_too_large_to_check: {}", member.name));
      continue;
    }
    // The tests form one chain, so a member gives at most one issue here. The encoding comes
    // before the parser for the same reason as in text_problem.
    if (member.name == "mimetype") {
      if (!mimetype_ok(kind, as_text(*found->data))) issues.push_back(fmt::format("{}.bad_mimetype", container->label));
    } else if (!member_text_ok(*found->data)) {
      issues.push_back(fmt::format("ooxml.xml_malformed: {}: not valid UTF-8", member.name));
    } else if (auto error = xml::check_xml_wellformed(*found->data)) {
      issues.push_back(fmt::format("ooxml.xml_malformed: {}: {}", member.name, *error));
    }
  }
  // Every other XML part of the package must parse too, as well-formed UTF-8: a document
  // whose styles or a sheet are broken does not open whole, whatever its main part says.
  if (dir) {
    for (const ZipCentralEntry& e : dir->entries) {
      const std::string_view name = as_text(e.name);
      if (!xml_part_name(name)) continue;
      // The first loop has already judged these names; without this skip their issues would appear
      // twice.
      if (std::any_of(container->members.begin(), container->members.end(),
                      [&](const Member& m) { return m.name == name; }))
        continue;
      const auto local = read_local_header(bytes, e.local_header_offset);
      // The name in the local header must equal the directory's byte for byte, or an offset that
      // leads to another entry's header would have that entry's data judged under this name.
      if (!local || !std::ranges::equal(local_name(bytes, *local), e.name)) continue;  // the listing names it damaged
      const EntryFields fields = fields_of(e);
      VL_TRY(auto read, read_entry_data(bytes, local->data_start, fields, ctx, true, cancel, true));
      // Separates two causes of the same state. If the member asks for more than this pass has
      // left, say 50 MB with 20 MB remaining, the listing may have found it good, so it is
      // reported as unchecked here. Otherwise the next test leaves it to the listing.
      if (read.status.state == ZipEntryState::Bomb && budget_spent(fields, ctx)) {
        issues.push_back(fmt::format("ooxml.part_too_large_to_check: {}", lossy(e.name)));
        continue;
      }
      if (!read.status.ok()) continue;  // damaged members are the listing's findings
      // An OpenDocument package may hold empty streams of its writer's own (an office suite
      // stores its unused keyboard configuration as an empty "current.xml"); a whole member of
      // no bytes holds no XML to judge. The parts the format defines are checked above.
      if (kind == FileKind::Odf && e.uncompressed_size == 0 && read.data && read.data->empty()) continue;
      if (read.facts) {
        if (const auto problem = text_problem(*read.facts)) {
          issues.push_back(fmt::format("ooxml.xml_malformed: {}: {}", lossy(e.name), *problem));
        }
        continue;
      }
      if (!read.data) {
        // Whole, but longer than is kept.
        VL_TRY(auto verdict, judge_long_xml_member(bytes, local->data_start, fields, ctx, cancel));
        // verdict->xml is an optional inside an optional: no outer value means the XML was not
        // judged, an outer value with nothing inside means well-formed, and a string inside is the
        // error. The encoding is tested first because that finding stands even where the XML has
        // no verdict.
        if (verdict && !verdict->text_ok) {
          issues.push_back(fmt::format("ooxml.xml_malformed: {}: not valid UTF-8", lossy(e.name)));
        } else if (!verdict || !verdict->xml) {
          issues.push_back(fmt::format("ooxml.part_too_large_to_check: {}", lossy(e.name)));
        } else if (*verdict->xml) {
          issues.push_back(fmt::format("ooxml.xml_malformed: {}: {}", lossy(e.name), **verdict->xml));
        }
        continue;
      }
      const Bytes data(*read.data);
      if (!member_text_ok(data)) {
        issues.push_back(fmt::format("ooxml.xml_malformed: {}: not valid UTF-8", lossy(e.name)));
      } else if (auto error = xml::check_xml_wellformed(data)) {
        issues.push_back(fmt::format("ooxml.xml_malformed: {}: {}", lossy(e.name), *error));
      }
    }
  }
  return issues;
}

ValidationReport validate_zip(Bytes bytes, FileKind kind, const CancelFlag& cancel) {
  // An archive without entries starts directly with its end record, so both signatures are
  // accepted. Testing first spares other files the search for entries.
  if (bytes.size() < 4 || (le32(bytes, 0) != kLocalHeaderSig && le32(bytes, 0) != kEndRecordSig)) {
    return invalid_report(kZipMethod, "zip.bad_signature");
  }
  auto listed = recover_zip_entries(bytes, cancel);
  if (!listed) return report_with_issue(kZipMethod, "cancelled");
  // The null pointer says that the container's members have not been checked yet.
  return validate_zip_listing(bytes, kind, *listed, nullptr, cancel);
}

// A null container_issues and an empty list differ: null makes this function run
// check_container_parts itself, while an empty list means the check was done and found nothing.
ValidationReport validate_zip_listing(Bytes bytes, FileKind kind, const ZipEntryList& list,
                                      const std::vector<std::string>* container_issues, const CancelFlag& cancel) {
  // Repeated from validate_zip because callers can enter here directly. The size test must come
  // first, as le32 reads four bytes.
  if (bytes.size() < 4 || (le32(bytes, 0) != kLocalHeaderSig && le32(bytes, 0) != kEndRecordSig)) {
    return invalid_report(kZipMethod, "zip.bad_signature");
  }
  std::vector<std::string> issues;
  if (!list.end_record_found) issues.emplace_back("zip.eocd_missing");
  if (list.central_directory_error) issues.push_back("zip.central_directory_corrupt: " + *list.central_directory_error);
  if (list.capped) issues.push_back(fmt::format("zip.entry_cap: only first {} entries checked", kMaxZipEntries));
  // Each entry adds to exactly one of these. Unverified means the data could not be judged, which
  // weighs differently from damaged when the status is chosen.
  uint64_t ok = 0, damaged = 0, unverified = 0;
  for (const auto& e : list.entries) {
    const std::string name = lossy(e.name);
    // An entry's name does not affect its count: an entry can be ok and still raise this issue.
    if (is_unsafe_entry_name(e.name)) issues.push_back("zip.path_traversal: " + name);
    switch (e.status.state) {
      case ZipEntryState::Ok: ++ok; break;
      case ZipEntryState::Bomb:
        issues.push_back(fmt::format("zip.bomb_guard: {} ({})", name, e.status.detail));
        ++unverified;
        break;
      case ZipEntryState::Unsupported:
        issues.push_back(fmt::format("zip.unsupported_method {}: {}", e.status.method, name));
        ++unverified;
        break;
      case ZipEntryState::Encrypted:
        issues.push_back("zip.encrypted: " + name);
        ++unverified;
        break;
      // Any state without a case of its own, such as LocalCorrupt, counts as damaged.
      default:
        issues.push_back(fmt::format("zip.entry_damaged {}: {} at {}", zip_entry_status_text(e.status), name, e.offset));
        ++damaged;
    }
  }
  const bool is_container = container_of(kind).has_value();
  bool has_container_issues = false;
  if (is_container) {
    if (container_issues) {
      has_container_issues = !container_issues->empty();
      issues.insert(issues.end(), container_issues->begin(), container_issues->end());
    } else {
      auto parts = check_container_parts(bytes, kind, cancel);
      if (!parts) return report_with_issue(kZipMethod, "cancelled");
      has_container_issues = !parts->empty();
      issues.insert(issues.end(), parts->begin(), parts->end());
    }
  }
  bool marker = false;
  if (auto end = find_end_of_central_directory(bytes)) {
    const uint64_t comment_len = le16(bytes, end->record_offset + 20);
    const uint64_t comment_at = end->record_offset + kEndRecordSize;
    // The comment must be long enough for the marker and lie wholly inside the file before subspan
    // may cut it out. With the 22-byte record at 100 and a comment of 40 bytes, it starts at 122
    // and the file needs at least 162 bytes.
    if (comment_len >= kReconstructionMarker.size() && comment_at + comment_len <= bytes.size() &&
        as_text(bytes.subspan(comment_at, comment_len)).starts_with(kReconstructionMarker)) {
      marker = true;
      issues.emplace_back("zip.contains_reconstructed_parts");
      // Entries the rebuild kept although their data failed its check are damaged, whatever
      // their rewritten CRC-32 says.
      const std::string_view comment = as_text(bytes.subspan(comment_at, comment_len));
      if (const size_t key = comment.find(kDamagedEntriesKey); key != std::string_view::npos) {
        std::string_view names = comment.substr(key + kDamagedEntriesKey.size());
        // Takes one name per turn: "a.txt|b.xml" gives "a.txt", then "b.xml". Without a bar,
        // substr takes all that remains and the loop ends.
        while (!names.empty()) {
          const size_t bar = names.find('|');
          const std::string_view name = names.substr(0, bar);
          // Only an entry now counted as ok can match, so one already counted as damaged is not
          // moved again. With 3 ok and 0 damaged, one matching name leaves 2 and 1.
          const bool present = std::any_of(list.entries.begin(), list.entries.end(), [&](const auto& e) {
            return e.status.ok() && as_text(e.name) == name;
          });
          if (present && ok > 0) {
            --ok;
            ++damaged;
          }
          // Reported even when no listed entry matches the name; only the counts depend on a
          // match.
          issues.push_back("zip.damaged_entry_kept: " + utf8_lossy(name));
          if (bar == std::string_view::npos) break;
          names.remove_prefix(bar + 1);
        }
      }
    }
  }

  // Put in front only now, because the marker's names may just have moved entries from ok to
  // damaged.
  issues.insert(issues.begin(), fmt::format("{} entries: {} ok, {} damaged, {} unverified", list.entries.size(), ok,
                                            damaged, unverified));
  // The result for every mix the branches below do not single out: 5 ok with 1 unverified stays
  // partially valid, and so does 0 ok with 2 damaged and 1 unverified.
  IntegrityStatus status = IntegrityStatus::PartiallyValid;
  if (!list.entries.empty()) {
    // Nothing but damage is invalid, while nothing but unverified entries, such as 2 encrypted
    // ones, is unknown: no data was shown to be good or bad.
    if (ok == 0 && unverified == 0) {
      status = IntegrityStatus::Invalid;
    } else if (ok == 0 && damaged == 0) {
      issues.emplace_back("no entry could be verified");
      status = IntegrityStatus::Unknown;
    } else if (list.end_record_found && !list.central_directory_error && damaged == 0 && unverified == 0 &&
               !list.capped) {
      // Even with every entry ok, a container finding or the marker of a rebuilt archive holds the
      // status at partially valid.
      status = !has_container_issues && !marker ? IntegrityStatus::Validated : IntegrityStatus::PartiallyValid;
    }
  } else if (list.end_record_found && !is_container && !list.central_directory_error) {
    issues.emplace_back("empty_archive");
    status = IntegrityStatus::Validated;
  } else {
    status = IntegrityStatus::Invalid;
  }
  return new_validation_report(status, kZipMethod, std::move(issues));
}

}  // namespace vl::formats::zip
