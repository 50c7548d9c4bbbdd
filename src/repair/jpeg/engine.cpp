#include "repair/jpeg/engine.h"
#include "repair/jpeg/reference.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "formats/detect.h"
#include "formats/jpeg/jpeg.h"
#include "formats/jpeg/jpeg_scan.h"
#include "formats/jpeg/jpeg_validate.h"
#include "formats/validate.h"
#include "platform/executor.h"
#include "repair/jpeg/rebuild.h"

namespace vl::repair {

using formats::Bytes;
using formats::check_input_size;
using formats::detect_type_with_extension;
using formats::find_bytes;
using formats::parse_jpeg_segments;
using formats::validate_jpeg;
using formats::validate_structure;

namespace {

constexpr uint8_t kSoiStart[] = {0xFF, 0xD8, 0xFF};
constexpr uint8_t kSos[] = {0xFF, 0xDA};
constexpr uint8_t kDht[] = {0xFF, 0xC4};

// Plain text, only named as a photo.
bool looks_like_text(Bytes bytes) { return detect_type_with_extension(bytes, std::nullopt) == FileKind::Txt; }

// The end of the stream the repair cuts from a photo without an end marker (it then appends
// one): at a broken marker or the end of the file, without the fill bytes before it.
uint64_t cut_end(Bytes bytes, uint64_t s, const formats::JpegSegmentWalk& walk) {
  uint64_t e = bytes.size();
  if (walk.error) e = walk.error->offset;
  while (e > s && bytes[e - 1] == 0xFF) --e;
  return e;
}

// Where the copy of the photo from `s` ends: just past the EOI that closes it (`eoi`), or where
// it is cut, an EOI to be appended, with the broken marker there when there is one. Where a
// walk of the first scan can tell, its data ends at the marker that ends it for every decoder:
// a marker of no kind that may follow the picture's one scan there (bytes written over the
// data, a cut at a later marker, a segment a decoder refuses) is where the copy is cut. An
// APPn or COM segment from which the segments run whole to the EOI is passed over, as a
// decoder does.
struct CopyEnd {
  uint64_t end = 0;
  bool eoi = false;
  std::optional<uint64_t> broken_at;
  bool rewrite = false;  // bytes that are no segment are kept for the decoder to pass over
};
CopyEnd copy_end(Bytes bytes, uint64_t s, const formats::JpegSegmentWalk& walk, const CancelFlag& cancel) {
  const uint64_t n = bytes.size();
  const auto scan = formats::first_scan_end(bytes.subspan(static_cast<size_t>(s)), cancel);
  if (scan && *scan) {
    const uint64_t at = s + **scan;
    const uint8_t c = at + 1 < n ? bytes[at + 1] : 0;
    if (at + 1 < n && bytes[at] == 0xFF && c == 0xD9) return {at + 2, true, std::nullopt};
    const bool passable = at < n && ((c >= 0xE0 && c <= 0xEF) || c == 0xFE) && walk.eoi_end && !walk.error;
    if (!passable) {
      uint64_t e = at;
      while (e > s && bytes[e - 1] == 0xFF) --e;
      return {e, false, at < n ? std::optional<uint64_t>(at) : std::nullopt};
    }
  }
  if (walk.eoi_end) return {*walk.eoi_end, true, std::nullopt};
  if (walk.error && !(scan && *scan)) {
    // A scan the walk cannot follow (progressive data) with bytes in it that are no segment: a
    // decoder passes over them to the next marker and reads the later scans on to the EOI, so
    // the copy runs as far as the decoder reads it without giving up.
    uint64_t end = bytes.size();
    while (end >= walk.error->offset + 2 && !(bytes[end - 2] == 0xFF && bytes[end - 1] == 0xD9)) --end;
    if (end >= walk.error->offset + 2) {
      if (!jpeg_decode_fault(bytes.subspan(static_cast<size_t>(s), static_cast<size_t>(end - s)))) {
        return {end, true, std::nullopt, true};
      }
    }
  }
  return {cut_end(bytes, s, walk), false, walk.error ? std::optional<uint64_t>(walk.error->offset) : std::nullopt};
}

// The walk of the scan the repair needs, of bytes [from, to) with the end marker it appends,
// begun on a task of the check scope's executor while the inspection before it decodes the
// photo. The walk reads a copy of those bytes, made on the calling thread (whose reads of a
// mapped input are guarded against pages that cannot be read), which the repair then takes as
// its own copy. Kept with the check scope of the repair; its end waits for a walk that has
// begun and drops one that has not.
struct EarlyWalk {
  uint64_t from = 0;
  uint64_t to = 0;
  std::vector<uint8_t> stream;
  std::optional<Result<std::optional<formats::ScanDamage>>> walked;  // written by the task
  // Last: destroyed first, it waits for the walk still running, which writes `walked`.
  std::optional<platform::TaskGroup> group;
};

// Room for the end marker and for the grey MCUs a rebuild may add after the kept data.
uint64_t cut_stream_capacity(uint64_t length) { return length + 2 + length / 32 + 4096; }

void start_early_walk(Bytes bytes, uint64_t s, const formats::JpegSegmentWalk& walk, const CancelFlag& cancel) {
  if (walk.scan_count == 0) return;
  // The executor the repair handed its check scope; none, and the repair walks for itself.
  platform::Executor* const executor = formats::JpegCheckMemoScope::executor(bytes);
  if (executor == nullptr) return;
  if (const auto resynced = resynchronise_jpeg_header(bytes, s); resynced && resynced->dropped_bytes > 0) return;
  const CopyEnd end = copy_end(bytes, s, walk, cancel);
  if (end.eoi) return;
  auto early = std::make_shared<EarlyWalk>();
  early->from = s;
  early->to = end.end;
  if (!formats::JpegCheckMemoScope::attach(bytes, early)) return;  // not inside a repair
  early->stream.reserve(static_cast<size_t>(cut_stream_capacity(early->to - s)));
  early->stream.assign(bytes.begin() + static_cast<std::ptrdiff_t>(s), bytes.begin() + static_cast<std::ptrdiff_t>(early->to));
  const Bytes stream(early->stream);
  EarlyWalk* const into = early.get();
  early->group.emplace(*executor, "vl-jpeg-walk", 1);
  early->group->run([into, stream, cancel] {
    into->walked = formats::find_scan_damage(stream, cancel, true);
    return Status{};
  });
}

// The early walk of bytes [from, to) and its copy of them, when one was begun.
struct TakenWalk {
  Result<std::optional<formats::ScanDamage>> walked;
  std::vector<uint8_t> stream;
};
std::optional<TakenWalk> take_early_walk(Bytes input, uint64_t from, uint64_t to) {
  const auto early = std::static_pointer_cast<EarlyWalk>(formats::JpegCheckMemoScope::attached(input));
  if (!early || early->from != from || early->to != to || !early->group) return std::nullopt;
  // A walk no worker has begun is walked here.
  (void)early->group->wait();
  if (!early->walked) return std::nullopt;
  TakenWalk taken{std::move(*early->walked), std::move(early->stream)};
  formats::JpegCheckMemoScope::attach(input, nullptr);
  return taken;
}

// The decoder's failure, when the check of a copy found that it fails before a single row of
// the picture has decoded from sound data.
std::optional<std::string> nothing_decodes(const ValidationReport& check) {
  constexpr std::string_view kFailure = "jpeg.decode_error_after_sos: ";
  std::optional<std::string> failure;
  bool no_row = false;
  for (const std::string& issue : check.issues) {
    if (issue.starts_with(kFailure) && !failure) failure = issue.substr(kFailure.size());
    no_row = no_row || issue.starts_with("jpeg.rows_intact:0/");
  }
  if (!no_row) return std::nullopt;
  return failure;
}

// A copy that the decoder gives up on part-way (a later scan's broken segment, a marker no
// decoder knows, junk read as a segment) is cut before the marker where it gave up and ends
// with an EOI there: what decoded before that marker is what any decoder shows of it. `base`
// is the copy's offset in the input, for the action. The decoder's text when the copy still
// does not decode, with no marker after the first scan's start left to cut at.
std::optional<std::string> end_before_decode_fault(std::vector<uint8_t>& data, uint64_t base,
                                                   std::vector<std::string>& actions) {
  constexpr int kMaxCuts = 8;
  const auto header = formats::collect_header_segments(data, 0);
  for (int cuts = 0;; ++cuts) {
    const auto fault = jpeg_decode_fault(data);
    if (!fault) return std::nullopt;
    if (!header || cuts == kMaxCuts) return fault->text;
    std::optional<uint64_t> marker;
    for (uint64_t q = std::min<uint64_t>(fault->offset, data.size()); q >= 2 && q - 2 >= header->scan_data_start; --q) {
      const uint8_t c = data[q - 1];
      if (data[q - 2] == 0xFF && c != 0x00 && c != 0xFF && !(c >= 0xD0 && c <= 0xD7)) {
        marker = q - 2;
        break;
      }
    }
    if (!marker) return fault->text;
    uint64_t e = *marker;
    while (e > header->scan_data_start && data[e - 1] == 0xFF) --e;
    data.resize(static_cast<size_t>(e));
    data.push_back(0xFF);
    data.push_back(0xD9);
    actions.push_back(fmt::format("jpeg.cut_at_corrupt_marker:{}", base + *marker));
    if (std::ranges::find(actions, "jpeg.append_eoi(partial_image)") == actions.end()) {
      actions.emplace_back("jpeg.append_eoi(partial_image)");
    }
  }
}

// A progressive copy that ends inside a scan broken by junk: the junk's coefficients spoil
// every row, and the decoder's warning comes before any row is out. Ending the copy at the
// start of that scan instead keeps the whole picture as the scans before it give it, a little
// less sharp but sound. The scans' starts are tried from the last one back (junk may hold
// what looks like one), a few of them at most; false when none gives a row.
bool drop_broken_scan(std::vector<uint8_t>& data, uint64_t base, std::vector<std::string>& actions,
                      const CancelFlag& cancel) {
  constexpr int kMostTries = 8;
  const auto header = formats::collect_header_segments(data, 0);
  if (!header || data.size() < 2) return false;
  int tries = 0;
  for (uint64_t q = data.size() - 2; q > header->scan_data_start && tries < kMostTries; --q) {
    if (data[q] != 0xFF || data[q + 1] != 0xDA) continue;
    ++tries;
    std::vector<uint8_t> cut(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(q));
    cut.push_back(0xFF);
    cut.push_back(0xD9);
    if (jpeg_decode_fault(cut) || nothing_decodes(validate_jpeg(cut, cancel))) continue;
    data = std::move(cut);
    std::erase_if(actions, [](const std::string& a) { return a.starts_with("jpeg.cut_at_corrupt_marker:"); });
    actions.push_back(fmt::format("jpeg.cut_at_corrupt_marker:{}", base + q));
    return true;
  }
  return false;
}

}  // namespace

std::string_view jpeg_engine_id() { return kJpegEngineId; }

EngineProbe probe_jpeg_engine(Bytes bytes, std::optional<std::string_view> name) {
  static constexpr FileKind kKinds[] = {FileKind::Jpeg};
  return probe_engine(bytes, name, kKinds, "jpeg");
}

ValidationReport check_jpeg_structure(Bytes bytes, const CancelFlag& cancel) {
  return validate_structure(bytes, FileKind::Jpeg, cancel);
}

Result<InspectReport> inspect_jpeg(Bytes bytes, const CancelFlag& cancel) {
  VL_TRY_STATUS(check_input_size(bytes));
  std::vector<InspectIssue> issues;
  bool repairable = false;
  const auto s = find_bytes(bytes, Bytes(kSoiStart), 0);
  if (!s && looks_like_text(bytes)) {
    // Not a damaged photo at all: nothing in it can be rebuilt into one.
    issues.push_back(new_inspect_issue_str(IssueSeverity::Critical, "jpeg.not_a_jpeg",
                                           "the file is text, not a JPEG picture", std::nullopt));
  } else if (!s) {
    const bool scan_like = find_bytes(bytes, Bytes(kSos), 0) || find_bytes(bytes, Bytes(kDht), 0);
    issues.push_back(new_inspect_issue_str(
        IssueSeverity::Critical, "jpeg.missing_soi",
        scan_like ? "SOI/header missing but scan-like data present; a reference header from the same camera is required"
                  : "no JPEG SOI marker found",
        0));
  } else {
    if (*s > 0) {
      issues.push_back(new_inspect_issue(IssueSeverity::Warning, "jpeg.garbage_before_soi",
                                         fmt::format("{} bytes before SOI", *s), 0));
    }
    VL_TRY(auto walk, parse_jpeg_segments(bytes, *s, cancel));
    start_early_walk(bytes, *s, walk, cancel);
    if (walk.scan_count == 0) {
      if (walk.error && resynchronise_jpeg_header(bytes, *s)) {
        // Junk or a cut segment in the header, with a whole header behind it.
        issues.push_back(new_inspect_issue_str(IssueSeverity::Error, "jpeg.header_corrupt",
                                               "header breaks before the scan data, a whole header follows",
                                               walk.error->offset));
        repairable = true;
      } else if (walk.error) {
        issues.push_back(new_inspect_issue_str(IssueSeverity::Critical, "jpeg.header_corrupt",
                                               "header ends or breaks before any scan data", walk.error->offset));
      } else {
        issues.push_back(new_inspect_issue_str(IssueSeverity::Critical, "jpeg.header_truncated",
                                               "header ends or breaks before any scan data", bytes.size()));
      }
    } else {
      if (walk.error) {
        issues.push_back(
            new_inspect_issue(IssueSeverity::Error, "jpeg.corrupt_marker", walk.error->text, walk.error->offset));
      }
      if (!walk.eoi_end) {
        issues.push_back(new_inspect_issue_str(IssueSeverity::Error, "jpeg.missing_eoi",
                                               "end of image marker missing (truncated)", bytes.size()));
      } else if (*walk.eoi_end < bytes.size()) {
        issues.push_back(new_inspect_issue(IssueSeverity::Info, "jpeg.trailing_garbage",
                                           fmt::format("{} bytes after EOI", bytes.size() - *walk.eoi_end),
                                           *walk.eoi_end));
      }
      repairable = !issues.empty();
    }
  }

  const ValidationReport validation = validate_jpeg(bytes, cancel);
  if (validation.status == IntegrityStatus::PartiallyValid && issues.empty()) {
    // Damage inside the picture data, found by the decode: the repair rewrites the scan.
    for (const std::string& text : validation.issues) {
      if (text.starts_with("jpeg.decode_error") || text.starts_with("jpeg.decoder_warnings") ||
          text.starts_with("jpeg.rows_intact")) {
        issues.push_back(new_inspect_issue(IssueSeverity::Error, "jpeg.decode_error", text, std::nullopt));
        repairable = true;
      }
    }
  }

  InspectReport report;
  report.engine_id = std::string(kJpegEngineId);
  report.detected_type = FileKind::Jpeg;
  report.file_size = bytes.size();
  report.status = validation.status;
  report.summary = summarize_issues(issues, repairable);
  report.issues = std::move(issues);
  report.repairable = repairable;
  return report;
}

Result<RepairOutput> repair_jpeg(Bytes input, const CancelFlag& cancel) {
  VL_TRY_STATUS(check_input_size(input));
  const auto soi = find_bytes(input, Bytes(kSoiStart), 0);
  if (!soi && looks_like_text(input)) return fail(ErrorKind::InvalidData, "jpeg.not_a_jpeg: the file is text, not a JPEG picture");
  if (!soi) {
    return fail(ErrorKind::NotSupported,
                "jpeg.missing_soi: header missing; repair needs a reference header from the same device");
  }
  RepairOutput out;
  if (*soi > 0) out.actions.push_back(fmt::format("jpeg.strip_garbage_before_soi:{}", *soi));
  // A header with junk between its segments or a segment cut short is laid out anew first.
  Bytes bytes = input;
  std::optional<uint64_t> s = soi;
  const auto resynced = resynchronise_jpeg_header(input, *soi);
  if (resynced && resynced->dropped_bytes > 0) {
    out.actions.push_back(fmt::format("jpeg.header_resynchronised:{} bytes dropped at {} place(s)",
                                      resynced->dropped_bytes, resynced->resyncs));
    bytes = resynced->stream;
    s = 0;
  }
  VL_TRY(auto walk, parse_jpeg_segments(bytes, *s, cancel));
  if (walk.scan_count == 0) return fail(ErrorKind::InvalidData, "jpeg.header_corrupt: no intact header before scan data");

  const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(*s);
  std::optional<TakenWalk> early;  // the walk of the stream cut short, begun by the inspection
  const CopyEnd end = copy_end(bytes, *s, walk, cancel);
  if (end.eoi) {
    const uint64_t eoi_end = end.end;
    if (eoi_end < bytes.size()) out.actions.push_back(fmt::format("jpeg.cut_trailing_garbage:{}", bytes.size() - eoi_end));
    out.data.assign(begin, bytes.begin() + static_cast<std::ptrdiff_t>(eoi_end));
  } else {
    if (end.broken_at) out.actions.push_back(fmt::format("jpeg.cut_at_corrupt_marker:{}", *end.broken_at));
    const uint64_t e = end.end;
    if (bytes.data() == input.data()) early = take_early_walk(input, *s, e);
    if (early) {
      out.data = std::move(early->stream);
    } else {
      out.data.reserve(static_cast<size_t>(cut_stream_capacity(e - *s)));
      out.data.assign(begin, bytes.begin() + static_cast<std::ptrdiff_t>(e));
    }
    out.data.push_back(0xFF);
    out.data.push_back(0xD9);
    out.actions.emplace_back("jpeg.append_eoi(partial_image)");
  }
  // Scan data that breaks off or goes astray: a copy that decodes without a warning, the MCUs
  // that do not decode in neutral grey. A photo that the check found whole as it stands (the
  // inspection's check of the same bytes, remembered) needs no rebuild.
  const bool whole =
      !end.rewrite && out.data.size() == input.size() && validate_jpeg(out.data, cancel).status == IntegrityStatus::Validated;
  std::optional<RebuiltScan> rebuilt;
  bool unreadable = false;
  if (!whole) {
    std::optional<Result<std::optional<formats::ScanDamage>>> walked;
    if (early) walked = std::move(early->walked);
    VL_TRY(auto made, rebuild_damaged_jpeg_scan(out.data, cancel, std::move(walked), &unreadable, end.rewrite));
    rebuilt = std::move(made);
  }
  const uint64_t base = bytes.data() == input.data() ? *s : 0;
  bool cut_before_fault = false;
  if (unreadable) {
    // The decoder gives up on the copy: unless it decodes at least a row first, there is
    // nothing of the picture to hand back.
    const ValidationReport check = validate_jpeg(out.data, cancel);
    if (const auto failure = nothing_decodes(check)) {
      if (resynced && resynced->dropped_bytes > 0) {
        return fail(ErrorKind::InvalidData, "jpeg.header_corrupt: no intact header before scan data");
      }
      // A progressive photo is read whole before its first row comes out, so a marker the
      // decoder gives up at (junk in a later scan read as a frame header or an unknown
      // marker) leaves no row at all: cut before it, the scans before it still decode.
      std::vector<uint8_t> cut = out.data;
      std::vector<std::string> actions = out.actions;
      if (rebuilt || end_before_decode_fault(cut, base, actions) ||
          (nothing_decodes(validate_jpeg(cut, cancel)) && !drop_broken_scan(cut, base, actions, cancel))) {
        return fail(ErrorKind::InvalidData,
                    fmt::format("jpeg.decode_error: no row of the picture decodes ({})", *failure));
      }
      out.data = std::move(cut);
      out.actions = std::move(actions);
      cut_before_fault = true;
    }
  }
  if (!whole && !rebuilt && !cut_before_fault) {
    if (const auto failure = end_before_decode_fault(out.data, base, out.actions)) {
      return fail(ErrorKind::InvalidData, fmt::format("jpeg.decode_error: the copy does not decode ({})", *failure));
    }
  }
  if (rebuilt && rebuilt->mcus > 0 && rebuilt->mcus_grey >= rebuilt->mcus) {
    return fail(ErrorKind::InvalidData, "jpeg.decode_error: no row of the picture decodes (the scan data breaks in its first MCU row)");
  }
  if (rebuilt) {
    std::erase(out.actions, std::string("jpeg.append_eoi(partial_image)"));
    out.data = std::move(rebuilt->data);
    if (rebuilt->damage_unlocated) {
      out.actions.emplace_back("jpeg.scan_rebuilt:damage_not_located");
    } else if (rebuilt->mcu_rows > 0) {
      out.actions.push_back(fmt::format("jpeg.scan_rebuilt:mcu_rows_kept={}/{}", rebuilt->mcu_rows_kept, rebuilt->mcu_rows));
      out.actions.push_back(fmt::format("jpeg.grey_fill:mcus={}/{}", rebuilt->mcus_grey, rebuilt->mcus));
    } else {
      out.actions.emplace_back("jpeg.scan_rebuilt:decoded_coefficients");
    }
  }
  if (out.actions.empty()) out.actions.emplace_back(kNoChangesNeeded);
  return out;
}

Result<RepairOutput> JpegRepairEngine::repair_with_reference(Bytes damaged, Bytes reference,
                                                            const CancelFlag& cancel) const {
  return repair_jpeg_with_reference(damaged, reference, cancel);
}

}  // namespace vl::repair
