#include "formats/pdf/validate.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/jpeg/jpeg_validate.h"
#include "formats/pdf/loader.h"
#include "formats/pdf/objects.h"
#include "formats/pdf/objstm.h"
#include "formats/pdf/qpdf_load.h"
#include "formats/walk_window.h"
#include "platform/executor.h"
#include "storage/inflate.h"

namespace vl::formats::pdf {

namespace {

constexpr std::string_view kMethod = "pdf-xref";
constexpr size_t kHeaderWindow = 1'024;

ValidationReport cancelled() {
  return push_validation_issue(new_validation_report(IntegrityStatus::Unknown, kMethod, {}), "cancelled");
}

// The value after the last "startxref" that starts before `limit`: 1 to 19 digits.
std::optional<uint64_t> startxref_value(Bytes data, uint64_t limit) {
  if (limit == 0) return std::nullopt;
  const auto at = rfind_bytes(data, "startxref", static_cast<size_t>(limit - 1));
  if (!at) return std::nullopt;
  uint64_t p = skip_pdf_whitespace(data, *at + 9);
  return read_unsigned_integer(data, p);
}

// Files from this size on have the parser read their content on another thread while the
// objects are walked here (when an executor is given); smaller ones are read after the walk,
// where no hand-over is worth it, and so are those too large to load, where only /Encrypt is
// searched for.
constexpr uint64_t kContentBesideMinBytes = 1'048'576;

// A stream's zlib data inflated by the program's decoder, to nowhere: damaged where the
// decompressor fails on it (its data, or zlib's check of what it inflates to).
class ZlibDataCheck final : public QpdfZlibCheck {
 public:
  void write(const uint8_t* data, size_t size) override {
    std::span<const uint8_t> input(data, size);
    // A decompressor that could not be set up (out of memory) says nothing of the data.
    while (!input.empty() && !ended_ && inflate_.ready()) {
      const storage::InflateStep step = inflate_.step(input, scratch_);
      input = input.subspan(step.used);
      if (step.status == storage::InflateStatus::Failed) damaged_ = true;
      // The end of the data, damage, or a dictionary it asks for: nothing more is read.
      if (step.status != storage::InflateStatus::Progress && step.status != storage::InflateStatus::Stalled)
        ended_ = true;
      if (step.status == storage::InflateStatus::Stalled && step.used == 0) break;
    }
  }
  bool damaged() override { return damaged_; }

 private:
  storage::InflateStream inflate_{true};
  std::vector<uint8_t> scratch_ = std::vector<uint8_t>(storage::kInflateScratchBytes);
  bool ended_ = false;
  bool damaged_ = false;
};

// The parser's read of the whole content (see qpdf_check_content), for a file that names no
// /Encrypt and is not too large to load. Both it and the object walk only read the bytes, and
// on a large file they take about as long as each other. Both hand back what they have gone
// through, as walks do (see WalkedScope): the read on another thread to the scope that holds
// the bytes where the check began. The read stops soon after `cancel` is set (between streams,
// pictures and pages, and inside a long decode or parse); what it found is then of no use.
class ContentCheck {
 public:
  struct Found {
    bool names_no_encrypt = false;
    std::optional<QpdfContentCheck> check;  // none: encrypted, or too large to load
  };

  ContentCheck(Bytes data, const CancelFlag& cancel, platform::Executor* executor) : data_(data), cancel_(cancel) {
    if (executor == nullptr || data.size() < kContentBesideMinBytes || data.size() > kMaxPdfLoadBytes) return;
    const WalkedScope* holder = WalkedScope::holding(data);
    beside_.emplace(*executor, "vl-pdf-content", 1);
    beside_->run([this, holder]() -> Status {
      std::optional<WalkedScope> forward;
      if (holder != nullptr) {
        const auto base = static_cast<uint64_t>(data_.data() - holder->data());
        forward.emplace(data_, [holder, base](uint64_t offset, uint64_t length) { holder->let_go(base + offset, length); });
      }
      read();
      return {};
    });
  }
  ContentCheck(const ContentCheck&) = delete;
  ContentCheck& operator=(const ContentCheck&) = delete;

  // Once the read has ended. A read that a cancel stopped has a check whose `cancelled` is set.
  const Found& found() {
    if (beside_) {
      (void)beside_->wait();
    } else if (!read_) {
      read();
    }
    return found_;
  }

 private:
  void read() {
    read_ = true;
    if (cancel_.is_cancelled()) {
      found_.check.emplace().cancelled = true;
      return;
    }
    found_.names_no_encrypt = !contains_walked(data_, "/Encrypt");
    if (found_.names_no_encrypt && data_.size() <= kMaxPdfLoadBytes) {
      const QpdfLetGo let_go = [this](uint64_t offset, uint64_t length) {
        let_go_read(data_.subspan(static_cast<size_t>(offset), static_cast<size_t>(length)));
      };
      // A picture's data is judged as a JPEG file's is: every warning of the decoder counts.
      const QpdfJpegCheck jpeg = [](const uint8_t* data, size_t size, std::string& failure) {
        std::optional<std::string> fault = jpeg_picture_failure(Bytes(data, size));
        if (!fault) return true;
        failure = fault->empty() ? std::string("the picture does not decode") : std::move(*fault);
        return false;
      };
      const QpdfStopped stopped = [this] { return cancel_.is_cancelled(); };
      const QpdfZlibChecks zlib = [] { return std::make_unique<ZlibDataCheck>(); };
      found_.check = qpdf_check_content(data_.data(), data_.size(), let_go, WalkWindow::kStep, jpeg, stopped, zlib);
    }
  }

  Bytes data_;
  CancelFlag cancel_;
  bool read_ = false;
  Found found_;
  // Last: its end waits for a read still running, which writes found_.
  std::optional<platform::TaskGroup> beside_;
};

// The rating once the objects are found.
ValidationReport rate_objects(Bytes data, uint64_t h, const std::vector<PdfObjectSpan>* spans,
                              std::vector<std::string> issues, bool ok, bool& names_no_encrypt,
                              ContentCheck& content_check, const CancelFlag& cancel) {
  const uint64_t n = data.size();
  issues.push_back(std::to_string(spans->size()) + " object(s)");

  auto object_streams = read_object_stream(data, *spans, cancel);
  if (!object_streams) return cancelled();
  if (!object_streams->streams.empty()) {
    issues.push_back("objstm_objects:" + std::to_string(object_streams->objects.size()));
  }
  const size_t stream_issues = object_streams->issues.size();
  for (std::string& issue : object_streams->issues) issues.push_back(std::move(issue));

  if (spans->empty()) {
    issues.emplace_back("pdf.no_objects");
    return new_validation_report(IntegrityStatus::Invalid, kMethod, std::move(issues));
  }
  const bool catalog =
      std::any_of(spans->begin(), spans->end(), [](const PdfObjectSpan& s) { return s.is_catalog; }) ||
      std::any_of(object_streams->objects.begin(), object_streams->objects.end(),
                  [](const CompressedObject& o) { return o.is_catalog; });

  uint64_t end_position = n;
  const auto eof = n >= 5 ? rfind_bytes(data, "%%EOF", static_cast<size_t>(n - 5)) : std::nullopt;
  if (!eof) {
    issues.emplace_back("pdf.missing_eof");
    ok = false;
  } else {
    end_position = *eof;
  }

  const auto startxref = n > 8 ? startxref_value(data, std::min(n - 8, end_position)) : std::nullopt;
  if (!startxref) {
    issues.emplace_back("pdf.startxref_missing");
    ok = false;
  } else {
    // Offsets count from the header, so a file with bytes before it is read as its writer
    // laid it out; when that fails, the written value is tried as a plain file position.
    XrefInfo xref = read_pdf_xref(data.subspan(static_cast<size_t>(h)), *startxref, object_streams->streams, cancel);
    if (xref.error && h != 0) xref = read_pdf_xref(data, *startxref, object_streams->streams, cancel);
    if (xref.error) {
      issues.push_back("pdf.xref_broken: " + *xref.error);
      ok = false;
    } else {
      issues.push_back("xref " + xref.kind + " with " + std::to_string(xref.entries) + " entries");
      if (xref.note) issues.push_back(*xref.note);
      if (xref.wrong_offsets != 0) {
        issues.push_back("pdf.xref_broken: " + std::to_string(xref.wrong_offsets) + " entries point to wrong offsets");
        ok = false;
      }
      if (!xref.has_root) {
        issues.emplace_back("pdf.trailer_missing_root");
        ok = false;
      }
    }
  }

  if (!catalog && !contains_walked(data, "/ObjStm")) {
    issues.emplace_back("pdf.catalog_not_found");
    return new_validation_report(ok ? IntegrityStatus::PartiallyValid : IntegrityStatus::Invalid, kMethod,
                                 std::move(issues));
  }

  const IntegrityStatus base = ok && stream_issues == 0 ? IntegrityStatus::Validated : IntegrityStatus::PartiallyValid;
  IntegrityStatus status = base;
  const ContentCheck::Found& found = content_check.found();
  // A read stopped part-way proves nothing of the content.
  if (found.check && found.check->cancelled) return cancelled();
  names_no_encrypt = found.names_no_encrypt;
  if (!names_no_encrypt) {
    issues.emplace_back("objloader_skipped:encrypted");
  } else {
    // One read through the parser: the trial load and the content behind it.
    if (!found.check) {
      issues.emplace_back("objloader_skipped:too_large");
    } else if (const QpdfContentCheck& content = *found.check; !content.loaded) {
      issues.push_back("objloader_parse_failed: " + content.error);
      status = IntegrityStatus::PartiallyValid;
    } else {
      issues.push_back("objloader_objects:" + std::to_string(content.objects) + " pages:" + std::to_string(content.dict_pages));
      if (content.dict_pages == 0) {
        issues.emplace_back("pdf.page_tree_empty_or_broken");
        status = IntegrityStatus::PartiallyValid;
      }
      // The content as a viewer reads it: every object, every stream's data, every page's
      // operators. A file whose pages do not draw is not sound, however good its structure.
      if (content.streams_bad > 0)
        issues.push_back(content.first_bad_stream.empty()
                             ? fmt::format("pdf.streams_undecodable:{}/{}", content.streams_bad, content.streams)
                             : fmt::format("pdf.streams_undecodable:{}/{}: {}", content.streams_bad, content.streams,
                                           content.first_bad_stream));
      if (content.pages_bad > 0)
        issues.push_back(fmt::format("pdf.pages_content_broken:{}/{}", content.pages_bad, content.pages));
      if (content.warnings > 0)
        issues.push_back(fmt::format("pdf.parser_warnings:{}: {}", content.warnings, content.first_warning));
      if (content.streams_bad > 0 || content.pages_bad > 0 || content.warnings > 0) status = IntegrityStatus::PartiallyValid;
      // Content past the check's budgets was not read: too large to check here, not damaged,
      // and not known to be sound either.
      if (content.streams_unchecked > 0 || content.pages_unchecked > 0) {
        issues.push_back(fmt::format("pdf.content_too_large_to_check:{} stream(s), {} page(s)", content.streams_unchecked,
                                     content.pages_unchecked));
        if (status == IntegrityStatus::Validated) status = IntegrityStatus::Unknown;
      }
    }
  }
  return new_validation_report(status, kMethod, std::move(issues));
}

}  // namespace

ValidationReport validate_pdf(Bytes data, const CancelFlag& cancel, platform::Executor* executor) {
  const uint64_t n = data.size();
  const auto header = find_bytes(data.first(std::min<size_t>(data.size(), kHeaderWindow)), "%PDF-", 0);
  if (!header) return new_validation_report(IntegrityStatus::Invalid, kMethod, {"pdf.missing_header"});

  std::vector<std::string> issues;
  bool ok = true;
  const uint64_t h = *header;
  const bool digit = h + 5 < n && data[h + 5] >= '0' && data[h + 5] <= '9';
  if (!digit || h + 6 >= n || data[h + 6] != '.') {
    issues.emplace_back("pdf.bad_version");
    ok = false;
  }
  if (h != 0) issues.push_back("pdf.header_offset " + std::to_string(h));

  ContentCheck content_check(data, cancel, executor);
  std::optional<PdfScan> scan = take_pdf_scan(data);
  if (!scan) {
    auto scanned = scan_pdf_objects(data, cancel);
    if (!scanned) return cancelled();
    scan = PdfScan{std::move(*scanned)};
  }
  ValidationReport report =
      rate_objects(data, h, &scan->spans, std::move(issues), ok, scan->names_no_encrypt, content_check, cancel);
  // The walks stop at a cancel with what they had read, which proves nothing (a table read
  // part-way looks broken): a rating made while the cancel was set is no rating.
  if (cancel.is_cancelled()) return cancelled();
  // A repair's rebuild of the same bytes reads the same objects.
  keep_pdf_scan(data, std::move(*scan));
  return report;
}

}  // namespace vl::formats::pdf
