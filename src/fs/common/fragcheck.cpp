/*
 * Judges whether a planned cluster layout of a file gives content that fits together, and chooses
 * between two such plans. read_plan_sample reads the file's head, and for a long file its tail,
 * through the plan's runs. check_fragment_plan picks a format check from that content, hands it a
 * View of the sample and adds a count of foreign file headers found at cluster starts.
 * build_plan_notes then weighs the result of the contiguous plan against that of the plan that
 * skips clusters. The checks work on the sample alone; error counts carry over between reads in
 * the caller's CountingReader.
 */
#include "fs/common/fragcheck.h"

#include <algorithm>
#include <limits>

#include "domain/bytes.h"
#include "domain/scan.h"
#include "storage/crc32.h"

namespace vl::fs {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

bool starts_with(std::span<const uint8_t> d, std::string_view magic, size_t at = 0) {
  // The first test must come first: with at past the end, the subtraction in the second would wrap
  // to a huge size and let the loop read out of bounds.
  if (d.size() < at || d.size() - at < magic.size()) return false;
  for (size_t i = 0; i < magic.size(); ++i) {
    if (d[at + i] != static_cast<uint8_t>(magic[i])) return false;
  }
  return true;
}

bool is_zip_family(FileKind k) {
  return k == FileKind::Zip || k == FileKind::Docx || k == FileKind::Xlsx || k == FileKind::Pptx ||
         k == FileKind::Odf || k == FileKind::Hwpx;
}

// What the checks see of a sample.
struct View {
  // A reference, and the spans below borrow from the same sample, so a View must not outlive the
  // PlanSample it was built from.
  const PlanSample& sample;
  std::span<const uint8_t> walked;  // the head up to total_size
  bool whole;                       // the head holds the whole planned file
  std::span<const uint8_t> end_region;
  uint64_t end_region_offset;  // file offset of end_region[0]

  explicit View(const PlanSample& s) : sample(s) {
    const size_t head_len = s.head.size();
    // A head longer than total_size still counts as whole, and walked is then cut to total_size so
    // that the checks do not judge bytes past the planned end.
    whole = head_len >= s.total_size;
    walked = std::span<const uint8_t>(s.head).first(
        static_cast<size_t>(std::min<uint64_t>(head_len, s.total_size)));
    if (whole) {
      end_region = walked;
      end_region_offset = 0;
    } else {
      end_region = s.tail;
      end_region_offset = s.total_size >= s.tail.size() ? s.total_size - s.tail.size() : 0;
    }
  }

  // The verdict of a walk that reached the end of the walked data undecided.
  PlanVerdict run_out() const { return whole ? PlanVerdict::Contradicted : PlanVerdict::Inconclusive; }
};

// Walks the marker segments from SOI to EOI, switching to a byte search inside the entropy-coded
// data after an SOS segment. Running off the data contradicts the plan only when the whole file
// was sampled, because a shorter head may simply stop before the EOI. That rule sits in run_out,
// which check_png shares.
PlanVerdict check_jpeg(const View& v) {
  const auto d = v.walked;
  if (d.size() < 2 || d[0] != 0xFF || d[1] != 0xD8) return PlanVerdict::Inconclusive;
  size_t pos = 2;
  bool entropy = false;
  for (;;) {
    if (entropy) {
      const auto it = std::find(d.begin() + static_cast<std::ptrdiff_t>(pos), d.end(), uint8_t{0xFF});
      const size_t ff = static_cast<size_t>(it - d.begin());
      if (ff + 1 >= d.size()) return v.run_out();
      const uint8_t next = d[ff + 1];
      // Inside entropy-coded data FF 00 is a stuffed data byte and FF D0 to FF D7 are restart
      // markers, so neither ends the scan. After FF FF the search moves one byte only, since the
      // second FF may itself begin a marker.
      if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
        pos = ff + 2;
      } else if (next == 0xFF) {
        pos = ff + 1;
      } else {
        // pos stays on the FF, so that the segment branch reads this marker from its start. This
        // is also how a progressive file gets from one scan to the next.
        pos = ff;
        entropy = false;
      }
      continue;
    }
    if (pos >= d.size()) return v.run_out();
    if (d[pos] != 0xFF) return PlanVerdict::Contradicted;
    while (pos < d.size() && d[pos] == 0xFF) ++pos;
    if (pos >= d.size()) return v.run_out();
    const uint8_t m = d[pos++];
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;
    if (m == 0xD9) {
      // The EOI must lie in the last stretch of the plan, with no more than one cluster after it.
      // With 4096-byte clusters and a total of 10000, an EOI ending at 7000 leaves 3000 bytes and
      // validates; one ending at 5000 leaves 5000 and stays Inconclusive, since the planned size
      // and the picture's end do not match.
      const uint64_t rest = v.sample.total_size > pos ? v.sample.total_size - pos : 0;
      return rest <= std::max<uint64_t>(v.sample.cluster_size, 1) ? PlanVerdict::Validated
                                                                  : PlanVerdict::Inconclusive;
    }
    if (m >= 0xC0) {  // C0..FE with a length; FF cannot occur after the fill bytes
      if (d.size() - pos < 2) return v.run_out();
      // The length counts its own two bytes, so a value under 2 is impossible, and adding it to
      // pos lands just past the segment. Thumbnails inside a segment are skipped with it, so their
      // EOI does not end the walk.
      const size_t len = (static_cast<size_t>(d[pos]) << 8) | d[pos + 1];
      if (len < 2) return PlanVerdict::Contradicted;
      if (len > d.size() - pos) return v.run_out();
      pos += len;
      if (m == 0xDA) entropy = true;
      continue;
    }
    // 00 and 02..BF are no markers of a JPEG stream.
    return PlanVerdict::Contradicted;
  }
}

// Walks the chunks, checking each one's type letters and CRC, until an intact IEND validates the
// plan. A wrong cluster inside a chunk shows up as a CRC mismatch. In the loop pos never exceeds
// d.size(), which keeps the unsigned subtractions from wrapping.
PlanVerdict check_png(const View& v) {
  static constexpr std::string_view kSig = "\x89PNG\r\n\x1A\n";
  const auto d = v.walked;
  if (d.size() < 8 || !starts_with(d, kSig)) return PlanVerdict::Inconclusive;
  size_t pos = 8;
  for (;;) {
    if (d.size() - pos < 8) return v.run_out();
    const uint32_t len = be32(d, pos);
    if (len >= 0x80000000u) return PlanVerdict::Contradicted;
    for (size_t i = 4; i < 8; ++i) {
      const uint8_t c = d[pos + i];
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return PlanVerdict::Contradicted;
    }
    // The sum is made in 64 bits, and this test must precede the CRC, whose subspan would
    // otherwise reach past the data.
    if (d.size() - pos - 8 < static_cast<uint64_t>(len) + 4) return v.run_out();
    // The CRC covers the type and the data but not the length. For an IHDR at 8 with 13 data bytes
    // it runs over 17 bytes from 12, the stored value is at 29 and the next chunk starts at 33.
    const uint32_t crc = storage::crc32_of(d.subspan(pos + 4, static_cast<size_t>(len) + 4));
    if (crc != be32(d, pos + 8 + len)) return PlanVerdict::Contradicted;
    if (starts_with(d, "IEND", pos + 4)) return PlanVerdict::Validated;
    pos += 12 + static_cast<size_t>(len);
  }
}

PlanVerdict check_gif(const View& v) {
  if (v.end_region.empty()) return PlanVerdict::Inconclusive;
  // Only the trailer byte at the planned end is looked at. A different last byte is weak evidence,
  // so this check never returns Contradicted.
  return v.end_region.back() == 0x3B ? PlanVerdict::Validated : PlanVerdict::Inconclusive;
}

// Last occurrence of needle in hay that begins at or before last_start; npos if none.
size_t rfind_bytes(std::span<const uint8_t> hay, std::string_view needle, size_t last_start) {
  if (hay.size() < needle.size()) return std::string_view::npos;
  // The clamp lets callers pass a start beyond the last possible place, as check_pdf does with
  // window.size(). The loop tests i == 0 before the decrement because i is unsigned.
  size_t i = std::min(last_start, hay.size() - needle.size());
  for (;;) {
    if (starts_with(hay, needle, i)) return i;
    if (i == 0) return std::string_view::npos;
    --i;
  }
}

// The end of a PDF is searched for in this many bytes.
constexpr size_t kPdfEndWindow = 2048;

// Finds the last %%EOF near the end of the file, then the startxref before it, and tests whether
// the offset given there leads to a cross-reference table or an object. Since that offset counts
// from the start of the file, it ties the tail to the rest of the layout. Without a %%EOF in the
// window the result is Inconclusive.
PlanVerdict check_pdf(const View& v) {
  if (v.sample.head.size() < 5 || !starts_with(v.sample.head, "%PDF-")) return PlanVerdict::Inconclusive;
  if (v.end_region.size() < 5) return PlanVerdict::Inconclusive;
  const size_t wlen = std::min(kPdfEndWindow, v.end_region.size());
  const auto window = v.end_region.last(wlen);
  const uint64_t window_offset = v.end_region_offset + (v.end_region.size() - wlen);
  const size_t eof = rfind_bytes(window, "%%EOF", window.size());
  if (eof == std::string_view::npos) return PlanVerdict::Inconclusive;
  // \"startxref\" has 9 letters, so with fewer bytes before %%EOF it cannot fit in the window. The
  // subtraction on the following line also depends on this test.
  if (eof < 9) return PlanVerdict::Validated;
  const size_t sx = rfind_bytes(window, "startxref", eof - 9);
  if (sx == std::string_view::npos) return PlanVerdict::Validated;
  size_t p = sx + 9;
  while (p < eof && (window[p] == '\t' || window[p] == '\n' || window[p] == '\f' || window[p] == '\r' ||
                     window[p] == ' ')) {
    ++p;
  }
  uint64_t number = 0;
  size_t digits = 0;
  while (p < eof && window[p] >= '0' && window[p] <= '9') {
    const uint64_t digit = window[p] - '0';
    // Tests for overflow before multiplying: number * 10 + digit fits in 64 bits exactly when
    // number is at most (kU64Max - digit) / 10.
    if (number > (kU64Max - digit) / 10) return PlanVerdict::Contradicted;
    number = number * 10 + digit;
    ++digits;
    ++p;
  }
  if (digits == 0) return PlanVerdict::Contradicted;
  const uint64_t sx_offset = window_offset + sx;
  // The cross-reference data comes before the startxref that names it, so an offset at or past the
  // keyword cannot be right.
  if (number >= sx_offset) return PlanVerdict::Contradicted;
  const uint64_t n = std::min<uint64_t>(32, v.sample.total_size - number);
  const auto target = plan_bytes_at(v.sample, number, n);
  // The target lies in the part of a long file that was not sampled. The end marks alone then
  // carry the verdict.
  if (!target) return PlanVerdict::Validated;
  if (starts_with(*target, "xref") || looks_like_pdf_object(*target)) return PlanVerdict::Validated;
  return PlanVerdict::Contradicted;
}

// The end-of-central-directory record is 22 bytes and may be followed by a comment of up
// to 65,535 bytes.
constexpr size_t kZipEocdSize = 22;
constexpr size_t kZipEocdSearch = kZipEocdSize + 65535;
constexpr size_t kZipCentralHeaderSize = 46;
constexpr size_t kZipLocalHeaderSize = 30;

// Locates the end-of-central-directory record from the back, then follows the central directory
// and compares its entries with the local headers they point to. Validated needs every entry's
// local header to be readable and to match; entries outside the sample lower the result to
// Inconclusive.
PlanVerdict check_zip(const View& v) {
  const auto& s = v.sample;
  if (s.head.size() < 4 || !starts_with(s.head, "PK\x03\x04")) return PlanVerdict::Inconclusive;
  const auto end = v.end_region;
  size_t rec = std::string_view::npos;
  if (end.size() >= kZipEocdSize) {
    const size_t lowest = end.size() > kZipEocdSearch ? end.size() - kZipEocdSearch : 0;
    // Starts one past the last possible place because the condition decrements i before the body
    // runs. With 100 bytes the body sees 78 down to 0, and the record nearest the end wins.
    for (size_t i = end.size() - kZipEocdSize + 1; i-- > lowest;) {
      if (starts_with(end, "PK\x05\x06", i)) {
        rec = i;
        break;
      }
    }
  }
  if (rec == std::string_view::npos) {
    // Only a search that covered every place the record could start contradicts; when the
    // end of the file was not read the record may lie in the part that was not.
    const bool searched_all = v.whole || end.size() >= kZipEocdSearch;
    return searched_all ? PlanVerdict::Contradicted : PlanVerdict::Inconclusive;
  }
  const uint16_t entries = le16(end, rec + 10);
  const uint32_t cd_size = le32(end, rec + 12);
  const uint32_t cd_offset = le32(end, rec + 16);
  // These all-ones values say that the real numbers stand in ZIP64 records, which this check does
  // not read.
  if (entries == 0xFFFF || cd_offset == 0xFFFFFFFFu) return PlanVerdict::Inconclusive;
  const uint64_t rec_offset = v.end_region_offset + rec;
  // The central directory must end exactly where the record starts: an offset of 5000 and a size
  // of 200 need the record at 5200. The cast keeps the sum from wrapping in 32 bits.
  if (static_cast<uint64_t>(cd_offset) + cd_size != rec_offset) return PlanVerdict::Contradicted;

  uint64_t pos = cd_offset;
  uint32_t verified = 0;
  for (uint32_t i = 0; i < entries; ++i) {
    const auto hdr = plan_bytes_at(s, pos, kZipCentralHeaderSize);
    if (!hdr) break;
    const uint16_t name_len = le16(*hdr, 28);
    const auto name = plan_bytes_at(s, pos + kZipCentralHeaderSize, name_len);
    if (!name) break;
    if (!starts_with(*hdr, "PK\x01\x02")) return PlanVerdict::Contradicted;
    const uint32_t local = le32(*hdr, 42);
    // Local headers come before the central directory, so an entry that points into it or past it
    // contradicts the plan.
    if (local >= cd_offset) return PlanVerdict::Contradicted;
    // An entry whose local header was not sampled is passed over without being counted, and the
    // walk goes on, because a later entry may still contradict the plan. If only the name is out
    // of reach, the signature and name length are enough to count it.
    if (const auto lh = plan_bytes_at(s, local, kZipLocalHeaderSize)) {
      if (!starts_with(*lh, "PK\x03\x04") || le16(*lh, 26) != name_len) return PlanVerdict::Contradicted;
      if (const auto local_name = plan_bytes_at(s, uint64_t{local} + kZipLocalHeaderSize, name_len)) {
        if (!std::equal(local_name->begin(), local_name->end(), name->begin())) return PlanVerdict::Contradicted;
      }
      ++verified;
    }
    // The next header follows the fixed 46 bytes and the name, extra field and comment, whose
    // lengths stand at 28, 30 and 32.
    pos += kZipCentralHeaderSize + uint64_t{name_len} + le16(*hdr, 30) + le16(*hdr, 32);
  }
  return verified == entries ? PlanVerdict::Validated : PlanVerdict::Inconclusive;
}

// Zero bytes are normal in UTF-16 text: a byte-order mark, or a start in which one byte of
// every pair is zero and the other never is (Latin text), marks such a file.
bool looks_like_utf16(std::span<const uint8_t> first_unit) {
  if (starts_with(first_unit, "\xFF\xFE") || starts_with(first_unit, "\xFE\xFF")) return true;
  const size_t pairs = first_unit.size() / 2;
  if (pairs < 4) return false;
  size_t zero_at[2] = {0, 0};  // pairs whose byte at this parity alone is zero
  for (size_t i = 0; i < pairs; ++i) {
    const uint8_t a = first_unit[2 * i];
    const uint8_t b = first_unit[2 * i + 1];
    if (a == 0 && b != 0) ++zero_at[0];
    if (b == 0 && a != 0) ++zero_at[1];
  }
  for (int p = 0; p < 2; ++p) {
    // For the bytes of \"ABCD\" in little-endian UTF-16, zero_at[1] is 4 and zero_at[0] is 0 out
    // of 4 pairs, so p = 1 matches. Pairs with both bytes zero count for neither side, so a
    // zero-filled block does not pass as text.
    if (zero_at[1 - p] == 0 && zero_at[p] * 2 >= pairs) return true;
  }
  return false;
}

// Treats a zero byte after the first unit as a sign of foreign data, unless the start looks like
// UTF-16. Plain text has no structure that could confirm a plan, so the best result here is
// Inconclusive.
PlanVerdict check_text(const View& v) {
  const auto d = v.walked;
  if (d.empty()) return PlanVerdict::Inconclusive;
  const uint64_t unit = std::max<uint64_t>(512, v.sample.cluster_size);
  const size_t first = static_cast<size_t>(std::min<uint64_t>(unit, d.size()));
  const auto rest = d.subspan(first);
  if (std::find(rest.begin(), rest.end(), uint8_t{0}) == rest.end()) return PlanVerdict::Inconclusive;
  if (looks_like_utf16(d.first(first))) return PlanVerdict::Inconclusive;
  return PlanVerdict::Contradicted;
}

// Probes the start of each cluster after the first, as far as the sampled head reaches; the tail
// is not probed. With 4096-byte clusters and a limit of 10000 it looks at 4096 and 8192. A cluster
// size of 0 must return early, or the loop would never advance.
uint32_t count_foreign_headers(const PlanSample& s, bool zip_is_own) {
  if (s.cluster_size == 0) return 0;
  const uint64_t limit = std::min<uint64_t>(s.head.size(), s.total_size);
  uint32_t count = 0;
  for (uint64_t c = s.cluster_size; c < limit; c += s.cluster_size) {
    const uint64_t stop = std::min<uint64_t>(c + kClusterHeaderProbe, limit);
    const auto bytes = std::span<const uint8_t>(s.head).subspan(static_cast<size_t>(c),
                                                                static_cast<size_t>(stop - c));
    if (has_known_header(bytes, zip_is_own) && count < std::numeric_limits<uint32_t>::max()) ++count;
    if (c > kU64Max - s.cluster_size) break;
  }
  return count;
}

std::string tagged(std::string_view prefix, PlanStatus status) {
  std::string out(prefix);
  out.push_back('.');
  out += plan_status_tag(status);
  return out;
}

}  // namespace

std::string_view plan_verdict_name(PlanVerdict verdict) {
  switch (verdict) {
    case PlanVerdict::Contradicted: return "Contradicted";
    case PlanVerdict::Inconclusive: return "Inconclusive";
    case PlanVerdict::Validated: return "Validated";
  }
  return "Inconclusive";
}

std::string_view plan_status_tag(PlanStatus status) {
  switch (status) {
    case PlanStatus::ContiguousAssumed: return "contiguous_assumed";
    case PlanStatus::ClustersReallocated: return "clusters_reallocated";
    case PlanStatus::ContiguousPlanValidated: return "contiguous_plan_validated";
    case PlanStatus::FragmentedSkipAllocated: return "fragmented_skip_allocated";
    case PlanStatus::SkipPlanValidated: return "skip_plan_validated";
    case PlanStatus::ContiguousPlanRejected: return "contiguous_plan_rejected";
    case PlanStatus::FragmentedUnverified: return "fragmented_unverified";
    case PlanStatus::SkipPlanFailedContentCheck: return "skip_plan_failed_content_check";
    case PlanStatus::SkipPlanForeignHeader: return "skip_plan_foreign_header";
  }
  return "";
}

// Reads a range of the file by its logical offset, joining the pieces that lie in different runs.
// The result is complete or nothing: one failed piece discards those already read. An empty range
// succeeds without touching the source.
std::optional<std::vector<uint8_t>> read_run_list_range(std::span<const ClusterRun> runs, CountingReader& reader,
                                                        uint64_t offset, uint64_t length) {
  if (length == 0) return std::vector<uint8_t>{};
  if (offset > kU64Max - length || length > kPlanWholeFileLimit) return std::nullopt;
  // A range the runs do not cover gives nothing, without reading its covered part first.
  uint64_t covered = 0;
  for (const ClusterRun& r : runs) covered = sat_add(covered, r.length);
  if (offset + length > covered) return std::nullopt;

  std::vector<uint8_t> out(static_cast<size_t>(length), 0);
  uint64_t done = 0;
  uint64_t run_start = 0;
  for (const ClusterRun& run : runs) {
    if (done == length) break;
    const uint64_t run_end = sat_add(run_start, run.length);
    const uint64_t p = offset + done;
    if (run_end <= p) {
      run_start = run_end;
      continue;
    }
    const uint64_t into = p - run_start;
    // With two runs of 4096 bytes, offset 3000 and length 2000, the first run gives 1096 bytes
    // from 3000 into it and the second gives 904 from its start.
    const uint64_t n = std::min(length - done, run.length - into);
    auto buf = std::span<uint8_t>(out).subspan(static_cast<size_t>(done), static_cast<size_t>(n));
    Status st = run.offset > kU64Max - into ? Status(fail(ErrorKind::SourceReadError, "offset overflow"))
                                            : read_exact_at(*reader.source, run.offset + into, buf);
    if (!st) {
      reader.read_errors = sat_add(reader.read_errors, 1);
      // Failures in a row add up across calls through the shared reader, and unstable tells the
      // caller that their limit was reached. A successful read sets the row back to zero below.
      if (count_consecutive_failure(reader.consecutive_errors, reader.max_consecutive_errors)) reader.unstable = true;
      return std::nullopt;
    }
    reader.bytes_read = sat_add(reader.bytes_read, n);
    reader.consecutive_errors = 0;
    done += n;
    run_start = run_end;
  }
  if (done != length) return std::nullopt;
  return out;
}

std::optional<PlanSample> read_plan_sample(std::span<const ClusterRun> runs, CountingReader& reader,
                                           uint64_t file_size, uint64_t cluster_size) {
  uint64_t size = 0;
  for (const ClusterRun& r : runs) size = sat_add(size, r.length);
  // The runs may cover less than the recorded size or, through cluster rounding, more; the smaller
  // value is the planned size that the checks measure against.
  size = std::min(size, file_size);
  PlanSample sample;
  sample.total_size = size;
  sample.cluster_size = cluster_size;
  if (size <= kPlanWholeFileLimit) {
    auto head = read_run_list_range(runs, reader, 0, size);
    if (!head) return std::nullopt;
    sample.head = std::move(*head);
    return sample;
  }
  // kPlanHeadBytes and kPlanTailBytes must not exceed kPlanWholeFileLimit: read_run_list_range
  // refuses longer ranges, and the tail's start could wrap below zero.
  auto head = read_run_list_range(runs, reader, 0, kPlanHeadBytes);
  if (!head) return std::nullopt;
  auto tail = read_run_list_range(runs, reader, size - kPlanTailBytes, kPlanTailBytes);
  if (!tail) return std::nullopt;
  sample.head = std::move(*head);
  sample.tail = std::move(*tail);
  return sample;
}

// Serves a range from the head or the tail, but only when one of them holds all of it. With a
// total of 10000, a head of 4000 and a tail of 2000, 100 bytes at 8100 come from tail position
// 100, while 200 bytes at 3900 give nothing. The span borrows from the sample.
std::optional<std::span<const uint8_t>> plan_bytes_at(const PlanSample& sample, uint64_t offset,
                                                      uint64_t length) {
  if (offset > kU64Max - length) return std::nullopt;
  const uint64_t end = offset + length;
  if (end > sample.total_size) return std::nullopt;
  if (end <= sample.head.size()) {
    return std::span<const uint8_t>(sample.head).subspan(static_cast<size_t>(offset), static_cast<size_t>(length));
  }
  const uint64_t tail_start = sample.total_size >= sample.tail.size() ? sample.total_size - sample.tail.size() : 0;
  if (offset >= tail_start && end - tail_start <= sample.tail.size()) {
    return std::span<const uint8_t>(sample.tail).subspan(static_cast<size_t>(offset - tail_start),
                                                         static_cast<size_t>(length));
  }
  return std::nullopt;
}

std::optional<FileKind> sniff_plan_kind(std::span<const uint8_t> d) {
  if (d.size() < 3) return std::nullopt;
  if (starts_with(d, "\xFF\xD8\xFF")) return FileKind::Jpeg;
  if (starts_with(d, "\x89PNG\r\n\x1A\n")) return FileKind::Png;
  if (starts_with(d, "PK\x03\x04")) return FileKind::Zip;
  if (starts_with(d, "%PDF-")) return FileKind::Pdf;
  if (starts_with(d, "GIF87a") || starts_with(d, "GIF89a")) return FileKind::Gif;
  return std::nullopt;
}

bool has_known_header(std::span<const uint8_t> d, bool zip_is_own) {
  using namespace std::string_view_literals;
  // Cutting to the probe length makes the answer the same however many bytes a caller passes. The
  // sv literals matter too: they keep the zero byte that ends the SQLite magic, which a plain C
  // string would lose.
  if (d.size() > kClusterHeaderProbe) d = d.first(kClusterHeaderProbe);
  if (d.size() < 4) return false;
  if (starts_with(d, "\xFF\xD8\xFF"sv) && d[3] >= 0xC0) return true;
  static constexpr std::string_view kMagics[] = {
      "\x89PNG\r\n\x1A\n"sv, "%PDF-"sv,         "GIF87a"sv, "GIF89a"sv, "Rar!\x1A\x07"sv, "7z\xBC\xAF\x27\x1C"sv,
      "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv, "SQLite format 3\0"sv, "\x1A\x45\xDF\xA3"sv, "fLaC"sv, "{\\rtf"sv,
  };
  for (std::string_view m : kMagics) {
    if (starts_with(d, m)) return true;
  }
  // Members of a ZIP file start with this signature themselves, so one at a cluster start is
  // foreign only when the checked file is not a ZIP.
  if (!zip_is_own && starts_with(d, "PK\x03\x04"sv)) return true;
  if (d.size() >= 12 && starts_with(d, "ftyp"sv, 4)) return true;
  if (d.size() >= 12 && starts_with(d, "RIFF"sv) &&
      (starts_with(d, "AVI "sv, 8) || starts_with(d, "WAVE"sv, 8) || starts_with(d, "WEBP"sv, 8))) {
    return true;
  }
  // A FAT directory cluster: the dot and dot-dot entries, both marked as directories.
  if (d.size() >= 64 && starts_with(d, ".          "sv) && (d[11] & 0x10) != 0 &&
      starts_with(d, "..         "sv, 32) && (d[43] & 0x10) != 0) {
    return true;
  }
  return false;
}

bool looks_like_pdf_object(std::span<const uint8_t> t) {
  size_t p = 0;
  auto digits = [&] {
    const size_t start = p;
    while (p < t.size() && t[p] >= '0' && t[p] <= '9') ++p;
    return p > start;
  };
  auto blank = [&] {
    if (p < t.size() && t[p] == ' ') {
      ++p;
      return true;
    }
    return false;
  };
  // Accepts the form \"12 0 obj\" with single spaces, which is how a cross-reference stream
  // begins. The order of the calls matters, as each one moves p on past what it matched.
  return digits() && blank() && digits() && blank() && starts_with(t, "obj", p);
}

PlanCheck check_fragment_plan(FileKind kind, const PlanSample& sample) {
  FileKind checked = kind;
  if (const auto sniffed = sniff_plan_kind(sample.head)) {
    // The content outranks the kind passed in, so a file named as JPEG that starts as PNG gets the
    // PNG check. A ZIP signature does not replace a kind of the ZIP family, since it cannot tell a
    // DOCX from a plain archive.
    if (*sniffed != FileKind::Zip || !is_zip_family(kind)) checked = *sniffed;
  }
  const View view(sample);
  PlanCheck out;
  if (checked == FileKind::Jpeg) {
    out.check = "jpeg";
    out.verdict = check_jpeg(view);
  } else if (checked == FileKind::Png) {
    out.check = "png";
    out.verdict = check_png(view);
  } else if (checked == FileKind::Gif) {
    out.check = "gif";
    out.verdict = check_gif(view);
  } else if (checked == FileKind::Pdf) {
    out.check = "pdf";
    out.verdict = check_pdf(view);
  } else if (is_zip_family(checked)) {
    out.check = "zip";
    out.verdict = check_zip(view);
  } else if (checked == FileKind::Rtf || checked == FileKind::Txt) {
    out.check = "text";
    out.verdict = check_text(view);
  } else {
    out.check = "none";
    out.verdict = PlanVerdict::Inconclusive;
  }
  out.foreign_headers = count_foreign_headers(sample, is_zip_family(checked));
  return out;
}

// Decides between the two plans and records why. Reasons and warnings carry the driver's prefix,
// except the two bare tags for staying with the contiguous plan.
PlanNotes build_plan_notes(std::string_view prefix, const std::optional<PlanCheck>& contiguous,
                           const std::optional<PlanCheck>& skip) {
  PlanNotes notes;
  // Without both checks there is nothing to compare, so the skip plan is taken and marked as
  // unverified.
  if (!contiguous || !skip) {
    notes.reasons.push_back(tagged(prefix, PlanStatus::FragmentedSkipAllocated));
    notes.warnings.push_back(tagged(prefix, PlanStatus::FragmentedUnverified));
    notes.use_skip_plan = true;
    return notes;
  }
  const PlanVerdict c = contiguous->verdict;
  const uint32_t d = contiguous->foreign_headers;
  const PlanVerdict e = skip->verdict;
  const uint32_t f = skip->foreign_headers;
  // The verdict decides first and the foreign headers break a tie, with a full tie going to the
  // skip plan. Two Inconclusive results with 2 foreign headers against 0 choose the skip plan; 0
  // against 1 keep the contiguous one. The comparison depends on the enumerators ranking from
  // Contradicted up to Validated.
  if (e > c || (e == c && f <= d)) {
    notes.use_skip_plan = true;
    notes.reasons.push_back(tagged(prefix, PlanStatus::FragmentedSkipAllocated));
    if (e == PlanVerdict::Validated && f == 0) {
      notes.skip_plan_validated = true;
      notes.reasons.push_back(tagged(prefix, PlanStatus::SkipPlanValidated));
      // The contiguous plan is called rejected only on evidence against it. If it merely tied or
      // was Inconclusive without foreign headers, this reason is left out.
      if (c == PlanVerdict::Contradicted || d > 0) {
        notes.reasons.push_back(tagged(prefix, PlanStatus::ContiguousPlanRejected));
      }
    } else if (e == PlanVerdict::Validated) {
      notes.warnings.push_back(tagged(prefix, PlanStatus::FragmentedUnverified));
      notes.warnings.push_back(tagged(prefix, PlanStatus::SkipPlanForeignHeader));
    } else if (e == PlanVerdict::Contradicted) {
      notes.warnings.push_back(tagged(prefix, PlanStatus::SkipPlanFailedContentCheck));
      if (f > 0) notes.warnings.push_back(tagged(prefix, PlanStatus::SkipPlanForeignHeader));
    } else {
      notes.warnings.push_back(tagged(prefix, PlanStatus::FragmentedUnverified));
      if (f > 0) notes.warnings.push_back(tagged(prefix, PlanStatus::SkipPlanForeignHeader));
    }
    return notes;
  }
  notes.reasons.emplace_back(plan_status_tag(PlanStatus::ContiguousAssumed));
  // This warning stays even when the contiguous plan validates below, because the sample need not
  // cover the whole file.
  notes.warnings.emplace_back(plan_status_tag(PlanStatus::ClustersReallocated));
  if (c == PlanVerdict::Validated && d == 0) {
    notes.reasons.push_back(tagged(prefix, PlanStatus::ContiguousPlanValidated));
  }
  return notes;
}

}  // namespace vl::fs
