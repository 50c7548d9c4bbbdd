#include "formats/jpeg/jpeg_validate.h"

#include <fmt/format.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

#include "formats/jpeg/high_precision.h"
#include "formats/jpeg/jpeg.h"
#include "formats/thumbnail.h"

namespace vl::formats {

namespace {

// The full decode of the whole image, for its verdict only: libjpeg-turbo at its smallest
// scale and in grey (it still reads every entropy-coded bit), the pixels thrown away row by
// row. A warning about damaged data that makes the decoder guess ends it as a
// failure; the others (bytes the decoder skipped before a marker, data after the last scan)
// are counted and the decode goes on, since they too mean the file is not whole.
struct JpegContentDecode {
  std::optional<std::string> failure;  // what stopped the decode
  uint64_t warnings = 0;
  std::string first_warning;
  uint32_t height = 0;
  uint32_t mcu_rows = 0;  // rows of MCUs (iMCU rows) in the picture
  bool cancelled = false;
  // Image rows known to have come from sound data: all of them, the rows before the first
  // warning or failure, or the rows decoded before a long run of zero bytes in the scan data.
  uint32_t rows_intact = 0;
};

struct ContentState {
  jpeg_error_mgr mgr{};  // first: libjpeg hands back a pointer to it
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX]{};
  jpeg_decompress_struct cinfo{};
  bool created = false;
  uint64_t warnings = 0;
  std::string first_warning;
  std::optional<uint32_t> first_warning_row;
  std::optional<uint32_t> zero_row;  // held here: it changes between setjmp and a longjmp
  uint32_t mcu_rows = 0;
  std::vector<uint8_t> row;
};

ContentState& content_state(j_common_ptr cinfo) { return *reinterpret_cast<ContentState*>(cinfo->err); }

[[noreturn]] void content_jump(j_common_ptr cinfo) {
  ContentState& st = content_state(cinfo);
  (*cinfo->err->format_message)(cinfo, st.message);
  std::longjmp(st.jump, 1);
}

// Notes about header versions and colour transforms say nothing about the picture's data.
bool harmless_warning(int code) { return code == JWRN_JFIF_MAJOR || code == JWRN_ADOBE_XFORM; }

bool guessing_warning(int code) {
  return code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER || code == JWRN_MUST_RESYNC || code == JWRN_HUFF_BAD_CODE ||
         code == JWRN_NOT_SEQUENTIAL || code == JWRN_BOGUS_PROGRESSION;
}

void content_message(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  const int code = cinfo->err->msg_code;
  if (harmless_warning(code)) return;
  if (guessing_warning(code)) content_jump(cinfo);
  ContentState& st = content_state(cinfo);
  if (st.warnings++ == 0) {
    char text[JMSG_LENGTH_MAX]{};
    (*cinfo->err->format_message)(cinfo, text);
    st.first_warning = text;
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->global_state >= 0) st.first_warning_row = d->output_scanline;
  }
}

void content_print_nothing(j_common_ptr) {}

// Where the scan data turns into a long run of zero bytes, which sound entropy-coded data
// never holds: a zeroed tail decodes "cleanly" into a flat band of colour.
constexpr size_t kZeroRun = 512;
std::optional<size_t> zero_run_after_first_scan(Bytes bytes) {
  size_t sos = 2;
  for (; sos + 1 < bytes.size(); ++sos)
    if (bytes[sos] == 0xFF && bytes[sos + 1] == 0xDA) break;
  // Every run of kZeroRun zeros holds one of the bytes looked at, half a run apart; from the
  // first such byte inside the first long run, that run's start is found.
  const size_t n = bytes.size();
  for (size_t probe = sos; probe < n; probe += kZeroRun / 2) {
    if (bytes[probe] != 0) continue;
    size_t from = probe;
    while (from > sos && bytes[from - 1] == 0) --from;
    size_t to = probe + 1;
    while (to < n && to - from < kZeroRun && bytes[to] == 0) ++to;
    if (to - from >= kZeroRun) return from;
  }
  return std::nullopt;
}

uint32_t image_rows(uint32_t output_rows, uint32_t output_height, uint32_t height) {
  if (output_height == 0) return 0;
  return static_cast<uint32_t>(uint64_t{output_rows} * height / output_height);
}

// Rows between two looks at the cancel flag.
constexpr uint32_t kRowsPerCancelPoll = 16;

JpegContentDecode decode_jpeg_content(Bytes bytes, const CancelFlag& cancel) {
  constexpr long kBufferLimit = 400'000'000;
  const auto st = std::make_unique<ContentState>();
  jpeg_decompress_struct& cinfo = st->cinfo;
  cinfo.err = jpeg_std_error(&st->mgr);
  st->mgr.error_exit = content_jump;
  st->mgr.emit_message = content_message;
  st->mgr.output_message = content_print_nothing;
  JpegContentDecode out;
  const std::optional<size_t> zeros = zero_run_after_first_scan(bytes);
  if (setjmp(st->jump) != 0) {
    out.failure = st->message;
    if (st->created) {
      out.height = cinfo.image_height;
      out.mcu_rows = st->mcu_rows;
      if (cinfo.global_state >= 0 && cinfo.output_height > 0)
        out.rows_intact = image_rows(cinfo.output_scanline, cinfo.output_height, cinfo.image_height);
      jpeg_destroy_decompress(&cinfo);
    }
    if (st->zero_row) out.rows_intact = std::min(out.rows_intact, *st->zero_row);
    if (st->first_warning_row)
      out.rows_intact = std::min(out.rows_intact, image_rows(*st->first_warning_row, cinfo.output_height, out.height));
    out.warnings = st->warnings;
    out.first_warning = st->first_warning;
    return out;
  }
  jpeg_create_decompress(&cinfo);
  st->created = true;
  cinfo.mem->max_memory_to_use = kBufferLimit;
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  st->mcu_rows = cinfo.total_iMCU_rows;
  cinfo.scale_num = 1;
  cinfo.scale_denom = 8;
  cinfo.dct_method = JDCT_IFAST;
  cinfo.do_fancy_upsampling = FALSE;
  if (cinfo.jpeg_color_space == JCS_YCbCr || cinfo.jpeg_color_space == JCS_GRAYSCALE) cinfo.out_color_space = JCS_GRAYSCALE;
  jpeg_start_decompress(&cinfo);
  st->row.resize(static_cast<size_t>(cinfo.output_width) * static_cast<size_t>(cinfo.output_components));
  const bool sequential = !jpeg_has_multiple_scans(&cinfo);
  while (cinfo.output_scanline < cinfo.output_height) {
    const uint32_t before = cinfo.output_scanline;
    if (before % kRowsPerCancelPoll == 0 && cancel.is_cancelled()) {
      out.cancelled = true;
      jpeg_destroy_decompress(&cinfo);
      st->created = false;
      return out;
    }
    JSAMPROW rows[1] = {st->row.data()};
    if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) break;
    // A sequential decode reads the data as it goes: the row whose data reached the zeros.
    if (sequential && zeros && !st->zero_row) {
      const auto at = static_cast<size_t>(cinfo.src->next_input_byte - bytes.data());
      if (at > *zeros) st->zero_row = image_rows(before, cinfo.output_height, cinfo.image_height);
    }
  }
  const uint32_t done = image_rows(cinfo.output_scanline, cinfo.output_height, cinfo.image_height);
  const bool complete = cinfo.output_scanline >= cinfo.output_height;
  if (complete) jpeg_finish_decompress(&cinfo);
  if (!complete) out.failure = "decoding stopped before the last row";
  out.height = cinfo.image_height;
  out.mcu_rows = st->mcu_rows;
  out.rows_intact = done;
  // Zeros that the decode took in without a word are the picture's own (a flat area under
  // tables that give it all-zero codes); after a warning they are the damage.
  if (st->warnings > 0 && st->zero_row) out.rows_intact = std::min(out.rows_intact, *st->zero_row);
  if (st->first_warning_row)
    out.rows_intact = std::min(out.rows_intact, image_rows(*st->first_warning_row, cinfo.output_height, out.height));
  jpeg_destroy_decompress(&cinfo);
  st->created = false;
  out.warnings = st->warnings;
  out.first_warning = std::move(st->first_warning);
  return out;
}

}  // namespace

std::optional<std::string> jpeg_picture_failure(Bytes bytes) {
  if (high_precision_grey_frame(bytes)) {
    // Decoded at 1/8, which reads every bit of the data and keeps little.
    auto grey = decode_high_precision_grey(bytes, 8);
    if (!grey) return std::move(grey.error().message);
    return grey->damage;
  }
  JpegContentDecode content;
  try {
    content = decode_jpeg_content(bytes, CancelFlag());
  } catch (...) {
    return std::string("decoder panicked");
  }
  if (content.failure) return content.failure;
  if (content.warnings > 0) return content.first_warning;
  return std::nullopt;
}

struct JpegCheckMemoScope::Memo {
  std::span<const uint8_t> source;
  platform::Executor* executor = nullptr;
  std::optional<ValidationReport> report;
  std::shared_ptr<void> work;

  bool holds(Bytes bytes) const {
    return bytes.size() == source.size() &&
           (bytes.data() == source.data() || std::memcmp(bytes.data(), source.data(), bytes.size()) == 0);
  }
};

namespace {

thread_local JpegCheckMemoScope::Memo* active_memo = nullptr;

// The image rows decoded from sound data as rows of MCUs: whole ones only.
uint32_t intact_mcu_rows(const JpegContentDecode& content) {
  if (content.height == 0 || content.rows_intact >= content.height) return content.mcu_rows;
  return static_cast<uint32_t>(uint64_t{content.rows_intact} * content.mcu_rows / content.height);
}

ValidationReport check_jpeg(Bytes bytes, const CancelFlag& cancel) {
  if (bytes.size() < 3 || bytes[0] != 0xFF || bytes[1] != 0xD8 || bytes[2] != 0xFF) {
    return jpeg_invalid_report("jpeg.missing_soi");
  }
  const auto walk = parse_jpeg_segments(bytes, 0, cancel);
  if (!walk) return report_with_issue(kJpegMethod, "cancelled");
  if (walk->scan_count == 0) {
    if (walk->error) return jpeg_invalid_report(fmt::format("jpeg.header_corrupt: {} at {}", walk->error->text, walk->error->offset));
    return jpeg_invalid_report(walk->truncated ? "jpeg.header_truncated" : "jpeg.no_scan_data");
  }
  if (walk->width == 0 || walk->height == 0) return jpeg_invalid_report("jpeg.zero_dimensions");
  const uint64_t pixels = uint64_t{walk->width} * walk->height;
  if (pixels > kMaxDecodedPixels) return report_with_issue(kJpegMethod, "jpeg.dimensions_exceed_limit");

  std::vector<std::string> issues{fmt::format("dimensions {}x{}", walk->width, walk->height)};
  bool partial = false;
  if (walk->error) issues.push_back(fmt::format("jpeg.corrupt_marker: {} at {}", walk->error->text, walk->error->offset));
  if (walk->eoi_end) {
    if (*walk->eoi_end < bytes.size()) {
      issues.push_back(fmt::format("trailing_data_after_eoi: {} bytes", bytes.size() - *walk->eoi_end));
    }
  } else {
    issues.emplace_back("jpeg.missing_eoi");
    partial = true;
  }

  // Images the data cannot fill are not handed to the decoder.
  if (!jpeg_data_suffices(pixels, bytes.size())) {
    issues.emplace_back("decode_skipped:data_too_small_for_dimensions");
    return new_validation_report(IntegrityStatus::PartiallyValid, kJpegMethod, std::move(issues));
  }
  if (const auto high_precision = high_precision_grey_frame(bytes)) {
    // More than 8 bits a sample, which libjpeg here does not read: our own decoder's verdict,
    // at 1/8 (every bit of the data is still read).
    auto grey = decode_high_precision_grey(bytes, 8, cancel);
    if (!grey && grey.error().kind == ErrorKind::CancelledByUser) return report_with_issue(kJpegMethod, "cancelled");
    const std::string decoder = fmt::format("grey-{}-bit{}", high_precision->precision,
                                            high_precision->lossless ? "-lossless" : "");
    if (grey && !grey->damage) {
      issues.push_back("decoded_by:" + decoder);
    } else {
      partial = true;
      issues.push_back(fmt::format("jpeg.decode_error_after_sos: {}: {}", decoder,
                                   grey ? *grey->damage : grey.error().message));
      const uint64_t rows = grey ? std::min<uint64_t>(uint64_t{grey->rows} * 8, walk->height) : 0;
      issues.push_back(fmt::format("jpeg.rows_intact:{}/{}", rows, walk->height));
    }
    return new_validation_report(partial ? IntegrityStatus::PartiallyValid : IntegrityStatus::Validated, kJpegMethod,
                                 std::move(issues));
  }
  JpegContentDecode content;
  try {
    content = decode_jpeg_content(bytes, cancel);
  } catch (...) {
    content.failure = "decoder panicked";
  }
  if (content.cancelled) return report_with_issue(kJpegMethod, "cancelled");
  if (content.failure) {
    issues.push_back("jpeg.decode_error_after_sos: " + *content.failure);
    partial = true;
  }
  // The loss in numbers: warnings of the decode and the rows decoded from sound data.
  if (content.warnings > 0) {
    issues.push_back(fmt::format("jpeg.decoder_warnings:{}: {}", content.warnings, content.first_warning));
    partial = true;
  }
  if (content.height > 0 && content.rows_intact < content.height) {
    issues.push_back(fmt::format("jpeg.rows_intact:{}/{}", content.rows_intact, content.height));
    partial = true;
  }
  if (content.mcu_rows > 0) issues.push_back(fmt::format("decoded_rows:{}/{}", intact_mcu_rows(content), content.mcu_rows));
  return new_validation_report(partial ? IntegrityStatus::PartiallyValid : IntegrityStatus::Validated, kJpegMethod,
                               std::move(issues));
}

}  // namespace

JpegCheckMemoScope::JpegCheckMemoScope(std::span<const uint8_t> source, platform::Executor* executor)
    : memo_(std::make_unique<Memo>()), previous_(active_memo) {
  memo_->source = source;
  memo_->executor = executor;
  active_memo = memo_.get();
}

JpegCheckMemoScope::~JpegCheckMemoScope() {
  active_memo = previous_;
  memo_->work.reset();
}

bool JpegCheckMemoScope::attach(std::span<const uint8_t> source, std::shared_ptr<void> work) {
  Memo* const memo = active_memo;
  if (memo == nullptr || memo->source.data() != source.data() || memo->source.size() != source.size()) return false;
  memo->work = std::move(work);
  return true;
}

std::shared_ptr<void> JpegCheckMemoScope::attached(std::span<const uint8_t> source) {
  Memo* const memo = active_memo;
  if (memo == nullptr || memo->source.data() != source.data() || memo->source.size() != source.size()) return nullptr;
  return memo->work;
}

platform::Executor* JpegCheckMemoScope::executor(std::span<const uint8_t> source) {
  Memo* const memo = active_memo;
  if (memo == nullptr || memo->source.data() != source.data() || memo->source.size() != source.size()) return nullptr;
  return memo->executor;
}

ValidationReport jpeg_invalid_report(std::string_view issue) { return invalid_report(kJpegMethod, issue); }

ValidationReport validate_jpeg(Bytes bytes, const CancelFlag& cancel) {
  JpegCheckMemoScope::Memo* const memo = active_memo;
  const bool source = memo != nullptr && memo->holds(bytes);
  if (source && memo->report) return *memo->report;
  ValidationReport report = check_jpeg(bytes, cancel);
  if (source && report.status != IntegrityStatus::Unknown) memo->report = report;
  return report;
}

}  // namespace vl::formats
