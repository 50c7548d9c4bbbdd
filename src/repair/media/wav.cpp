#include "repair/media/wav.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "domain/bytes.h"
#include "formats/media/media_common.h"
#include "formats/validate/media.h"

namespace vl::repair::media {

using formats::Bytes;
using formats::find_bytes;
using formats::media::Buffer;
using formats::media::ByteRange;
using formats::media::CancelPoll;
using formats::media::check_media_input_size;
using formats::media::put_bytes;
using formats::media::put_le32;
using formats::media::put_text;
using formats::media::store_le16;
using formats::media::store_le32;
using formats::validate_riff;

namespace {

using Code = std::array<uint8_t, 4>;

constexpr std::array<const char*, 30> kKnownCodes = {
    "fmt ", "data", "LIST", "fact", "JUNK", "junk", "bext", "cue ", "smpl", "inst", "PEAK", "id3 ", "ID3 ", "iXML", "acid",
    "plst", "labl", "note", "cart", "DISP", "FLLR", "PAD ", "umid", "minf", "elm1", "regn", "ovwf", "ResU", "SyLp", "_PMX"};

bool valid_code_at(Bytes b, uint64_t at) {
  if (at + 4 > b.size()) return false;
  for (uint64_t i = 0; i < 4; ++i) {
    const uint8_t c = b[at + i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ' ')) {
      return false;
    }
  }
  return true;
}

// The resynchronising scan tests every position of what may be a whole file of junk: a
// position is one table look-up of its first byte and, past that, a compare of 4-byte words.
constexpr uint32_t code_word(const char* c) {
  return uint32_t{static_cast<uint8_t>(c[0])} | (uint32_t{static_cast<uint8_t>(c[1])} << 8) |
         (uint32_t{static_cast<uint8_t>(c[2])} << 16) | (uint32_t{static_cast<uint8_t>(c[3])} << 24);
}

constexpr std::array<uint32_t, kKnownCodes.size()> kKnownWords = [] {
  std::array<uint32_t, kKnownCodes.size()> words{};
  for (size_t i = 0; i < kKnownCodes.size(); ++i) words[i] = code_word(kKnownCodes[i]);
  return words;
}();

constexpr std::array<bool, 256> kKnownFirstBytes = [] {
  std::array<bool, 256> first{};
  for (const char* c : kKnownCodes) first[static_cast<uint8_t>(c[0])] = true;
  return first;
}();

bool known_code_at(Bytes b, uint64_t at) {
  if (at + 4 > b.size() || !kKnownFirstBytes[b[at]]) return false;
  const uint32_t word = le32(b, static_cast<size_t>(at));
  return std::find(kKnownWords.begin(), kKnownWords.end(), word) != kKnownWords.end();
}

Code code_at(Bytes b, uint64_t at) {
  Code c{};
  std::memcpy(c.data(), b.data() + at, 4);
  return c;
}

bool pcm_like(uint16_t tag) { return tag == 1 || tag == 3 || tag == 0xFFFE; }

uint64_t pcm_frame(const WavFormat& f) { return uint64_t{f.channels} * ((uint64_t{f.bits_per_sample} + 7) / 8); }

bool fmt_fields_wrong(const WavFormat& f) {
  if (pcm_like(f.format_tag)) {
    const uint64_t frame = pcm_frame(f);
    return f.block_align != frame || f.byte_rate != uint64_t{f.sample_rate} * frame;
  }
  return f.block_align == 0;
}

WavFormat read_format(Bytes b, uint64_t at) {
  const size_t p = static_cast<size_t>(at);
  return WavFormat{le16(b, p), le16(b, p + 2), le32(b, p + 4), le32(b, p + 8), le16(b, p + 12), le16(b, p + 14)};
}

bool all_zero(Bytes b, const ByteRange& r) {
  return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(r.start), b.begin() + static_cast<std::ptrdiff_t>(r.end),
                     [](uint8_t c) { return c == 0; });
}

}  // namespace

bool wav_format_is_sane(const WavFormat& f) {
  if (f.channels < 1 || f.channels > 64) return false;
  if (f.sample_rate < 1000 || f.sample_rate > 1'536'000) return false;
  if (f.format_tag == 0) return false;
  if (pcm_like(f.format_tag) && (f.bits_per_sample < 1 || f.bits_per_sample > 64)) return false;
  return true;
}

uint64_t wav_frame_unit(const WavFormat& f) { return pcm_like(f.format_tag) ? pcm_frame(f) : f.block_align; }

namespace {

void add_junk(WavLayout& l, ByteRange r) {
  if (l.junk.size() < kMaxListedJunk) l.junk.push_back(r);
  ++l.junk_ranges;
  l.junk_bytes += r.end - r.start;
}

template <class Visit>
Result<WavLayout> walk(Bytes b, const CancelFlag& cancel, Visit&& visit) {
  WavLayout l;
  const uint64_t length = b.size();
  CancelPoll poll(cancel);
  l.riff_wave = length >= 12 && bytes_equal(b, 0, "RIFF") && bytes_equal(b, 8, "WAVE");
  l.rf64 = bytes_equal(b, 0, "RF64") || bytes_equal(b, 0, "BW64");
  l.riff_size_ok = l.riff_wave && uint64_t{le32(b, 4)} + 8 == length;
  uint64_t pos = 0;
  if (l.riff_wave) {
    pos = 12;
  } else {
    const Bytes head = b.first(static_cast<size_t>(std::min<uint64_t>(length, 65'536)));
    if (const auto w = find_bytes(head, "WAVE", 0)) {
      pos = *w + 4;
    } else if (const auto f = find_bytes(head, "fmt ", 0)) {
      pos = *f;
    } else {
      const Bytes wide = b.first(static_cast<size_t>(std::min<uint64_t>(length, 1'048'576)));
      if (const auto d = find_bytes(wide, "data", 0); d && *d + 8 <= length) {
        l.data = ByteRange{*d + 8, length};
        l.data_size_wrong = true;
      }
      return l;
    }
  }
  auto next_chunk_offset = [&](uint64_t end, uint64_t size) {
    if (size % 2 == 0 || end >= length) return end;
    const bool next_valid = end + 5 <= length && valid_code_at(b, end + 1);
    if (!next_valid && valid_code_at(b, end)) {
      ++l.missing_pad_bytes;
      return end;
    }
    return end + 1;
  };
  bool data_seen = false;
  while (pos + 8 <= length) {
    VL_TRY_STATUS(poll.step());
    if (valid_code_at(b, pos)) {
      const uint64_t size = le32(b, static_cast<size_t>(pos + 4));
      const uint64_t end = pos + 8 + size;
      if (bytes_equal(b, pos, "data")) {
        if (!data_seen) {
          data_seen = true;
          if (end > length || size == 0 || size == 0xFFFFFFFFu) {
            l.data = ByteRange{pos + 8, length};
            l.data_size_wrong = true;
            break;
          }
          l.data = ByteRange{pos + 8, end};
          pos = next_chunk_offset(end, size);
        } else {
          const uint64_t stop = std::min(end, length);
          add_junk(l, ByteRange{pos, stop});
          pos = stop + (size & 1);
        }
        continue;
      }
      if (end > length) {
        l.truncated_chunk = true;
        l.truncated_code = code_at(b, pos);
        l.trailing_garbage = ByteRange{pos, length};
        break;
      }
      if (bytes_equal(b, pos, "fmt ")) {
        if (size >= 16 && !l.format) l.format = WavFormatChunk{pos + 8, end, read_format(b, pos + 8)};
      } else {
        ++(data_seen ? l.chunks_after_data : l.chunks_before_data);
        visit(WavChunkRef{pos + 8, end, code_at(b, pos)}, data_seen);
      }
      pos = next_chunk_offset(end, size);
      continue;
    }
    // Resynchronise on the next known chunk code.
    std::optional<uint64_t> found;
    for (uint64_t q = pos + 1; q + 8 <= length; ++q) {
      VL_TRY_STATUS(poll.step());
      if (!known_code_at(b, q)) continue;
      if (bytes_equal(b, q, "data") || q + 8 + le32(b, static_cast<size_t>(q + 4)) <= length) {
        found = q;
        break;
      }
    }
    if (!found) {
      l.trailing_garbage = ByteRange{pos, length};
      break;
    }
    add_junk(l, ByteRange{pos, *found});
    pos = *found;
  }
  if (l.data && l.trailing_garbage) {
    const ByteRange tail = *l.trailing_garbage;
    const uint64_t tail_len = tail.end - tail.start;
    const bool tag = tail_len >= 3 && (bytes_equal(b, tail.start, "ID3") || bytes_equal(b, tail.start, "TAG"));
    if (l.riff_wave && tail.start == uint64_t{le32(b, 4)} + 8) {
      if (tag) {
        l.trailing_tag = tail;
        l.trailing_garbage.reset();
        l.riff_size_ok = true;
      }
    } else if (!all_zero(b, tail) && l.chunks_after_data == 0 && tail.start == l.data->end && !l.truncated_chunk &&
               !tag && !(tail_len >= 4 && bytes_equal(b, tail.start, "LIST"))) {
      l.data->end = tail.end;
      l.data_size_wrong = true;
      l.trailing_garbage.reset();
    }
  }
  return l;
}

}  // namespace

Result<WavLayout> walk_wav_chunks(Bytes b, const CancelFlag& cancel) {
  return walk(b, cancel, [](const WavChunkRef&, bool) {});
}

Status for_each_wav_chunk(Bytes b, const CancelFlag& cancel, const WavChunkVisitor& visit) {
  VL_TRY_STATUS(walk(b, cancel, visit));
  return {};
}

WavAnalysis analyze_wav(Bytes b, const WavLayout& l) {
  WavAnalysis a;
  auto& issues = a.issues;
  if (l.rf64) {
    issues.push_back(new_inspect_issue_str(IssueSeverity::Info, "wav.rf64_not_supported",
                                           "RF64/BW64 (larger than 4 GB) files are not repaired", 0));
    return a;
  }
  if (!l.format) {
    issues.push_back(new_inspect_issue_str(IssueSeverity::Critical, "wav.header_missing",
                                           "the format header (fmt) is missing; a reference WAV from the same recorder is needed",
                                           0));
    a.needs_reference = true;
    return a;
  }
  const WavFormat& f = l.format->format;
  if (!wav_format_is_sane(f)) {
    issues.push_back(new_inspect_issue_str(
        IssueSeverity::Critical, "wav.fmt_invalid",
        "the format header has impossible values; a reference WAV from the same recorder is needed", std::nullopt));
    a.needs_reference = true;
    return a;
  }
  if (!l.riff_wave) {
    issues.push_back(new_inspect_issue_str(IssueSeverity::Error, "wav.riff_header_damaged", "RIFF/WAVE header damaged", 0));
  } else if (!l.riff_size_ok) {
    const uint32_t field = b.size() >= 8 ? le32(b, 4) : 0;
    issues.push_back(new_inspect_issue(IssueSeverity::Warning, "wav.riff_size_wrong",
                                       fmt::format("RIFF size field {} does not match the file", field), 4));
  }
  if (fmt_fields_wrong(f)) {
    issues.push_back(new_inspect_issue_str(IssueSeverity::Error, "wav.fmt_fields_wrong",
                                           "block align / byte rate do not match channels and bit depth", std::nullopt));
  }
  if (!l.data) {
    issues.push_back(new_inspect_issue_str(IssueSeverity::Critical, "wav.data_missing", "no audio data chunk found",
                                           std::nullopt));
    return a;
  }
  if (l.data_size_wrong) {
    issues.push_back(new_inspect_issue_str(IssueSeverity::Error, "wav.data_size_wrong",
                                           "audio data size field is wrong (recording was probably interrupted)",
                                           l.data->start >= 4 ? l.data->start - 4 : 0));
  }
  const uint64_t unit = std::max<uint64_t>(wav_frame_unit(f), 1);
  const uint64_t data_len = l.data->end - l.data->start;
  if (const uint64_t rest = data_len % unit; rest != 0) {
    issues.push_back(new_inspect_issue(IssueSeverity::Warning, "wav.partial_frame",
                                       fmt::format("the last sample frame is cut off ({} byte(s))", rest), l.data->end));
  }
  uint64_t listed_junk = 0;
  for (const auto& j : l.junk) {
    issues.push_back(new_inspect_issue(IssueSeverity::Error, "wav.junk_between_chunks",
                                       fmt::format("{} bytes of unrecognized data between chunks", j.end - j.start), j.start));
    listed_junk += j.end - j.start;
  }
  if (l.junk_ranges > l.junk.size()) {
    // The ranges past the listed ones, as one issue at the end of the last listed one.
    issues.push_back(new_inspect_issue(IssueSeverity::Error, "wav.junk_between_chunks",
                                       fmt::format("{} bytes of unrecognized data between chunks", l.junk_bytes - listed_junk),
                                       l.junk.back().end));
  }
  if (l.missing_pad_bytes > 0) {
    issues.push_back(new_inspect_issue_str(IssueSeverity::Warning, "wav.missing_pad_byte",
                                           "an odd-sized chunk is missing its padding byte", std::nullopt));
  }
  if (l.trailing_garbage) {
    const auto& t = *l.trailing_garbage;
    issues.push_back(new_inspect_issue(IssueSeverity::Warning, "wav.trailing_garbage",
                                       fmt::format("{} bytes of unrecognized data after the last chunk", t.end - t.start),
                                       t.start));
  }
  a.repairable = !issues.empty() && data_len >= unit;
  return a;
}

void write_riff_chunk(std::vector<uint8_t>& out, const std::array<uint8_t, 4>& code, Bytes bytes) {
  out.insert(out.end(), code.begin(), code.end());
  put_le32(out, static_cast<uint32_t>(bytes.size()));
  put_bytes(out, bytes);
  if (bytes.size() % 2 == 1) out.push_back(0);
}

Result<std::pair<std::vector<uint8_t>, uint64_t>> build_wav_file(Bytes bytes, Bytes fmt_data, const WavFormat& format,
                                                                 bool keep_chunks, Bytes data, const CancelFlag& cancel) {
  uint16_t block_align = format.block_align;
  uint32_t byte_rate = format.byte_rate;
  if (pcm_like(format.format_tag)) {
    block_align = static_cast<uint16_t>(pcm_frame(format));
    byte_rate = static_cast<uint32_t>(uint64_t{format.sample_rate} * block_align);
  }
  const uint64_t dropped = data.size() % std::max<uint64_t>(block_align, 1);
  Buffer out;
  out.reserve(data.size() + 1024);
  put_text(out, "RIFF");
  put_le32(out, 0);
  put_text(out, "WAVE");
  Buffer fmt_copy(fmt_data.begin(), fmt_data.end());
  if (fmt_copy.size() >= 16) {
    store_le32(fmt_copy, 8, byte_rate);
    store_le16(fmt_copy, 12, block_align);
  }
  write_riff_chunk(out, {'f', 'm', 't', ' '}, fmt_copy);
  auto write_chunks = [&](bool after) -> Status {
    if (!keep_chunks) return {};
    return for_each_wav_chunk(bytes, cancel, [&](const WavChunkRef& r, bool after_data) {
      if (after_data != after) return;
      write_riff_chunk(out, r.code, bytes.subspan(static_cast<size_t>(r.data_start), static_cast<size_t>(r.data_end - r.data_start)));
    });
  };
  VL_TRY_STATUS(write_chunks(false));
  write_riff_chunk(out, {'d', 'a', 't', 'a'}, data.first(data.size() - static_cast<size_t>(dropped)));
  VL_TRY_STATUS(write_chunks(true));
  store_le32(out, 4, static_cast<uint32_t>(out.size() - 8));
  return std::pair<std::vector<uint8_t>, uint64_t>{std::move(out), dropped};
}

Result<InspectReport> inspect_wav(Bytes bytes, const CancelFlag& cancel) {
  VL_TRY_STATUS(check_media_input_size(bytes));
  VL_TRY(auto layout, walk_wav_chunks(bytes, cancel));
  WavAnalysis a = analyze_wav(bytes, layout);
  InspectReport report;
  report.engine_id = "repair.wav";
  report.detected_type = FileKind::Wav;
  report.file_size = bytes.size();
  report.status = validate_riff(bytes, "WAVE", {"fmt ", "data"}, cancel).status;
  report.summary = summarize_issues(a.issues, a.repairable);
  report.issues = std::move(a.issues);
  report.repairable = a.repairable;
  return report;
}

Result<RepairOutput> repair_wav(Bytes bytes, const CancelFlag& cancel) {
  VL_TRY_STATUS(check_media_input_size(bytes));
  VL_TRY(auto walked, walk_wav_chunks(bytes, cancel));
  const WavLayout& l = walked;
  const WavAnalysis a = analyze_wav(bytes, l);
  if (a.needs_reference) {
    return fail(ErrorKind::NotSupported,
                "wav.header_missing: the format header is missing or unusable; repair it with a reference WAV from the "
                "same recorder");
  }
  const bool above_info = std::any_of(a.issues.begin(), a.issues.end(),
                                      [](const InspectIssue& i) { return i.severity > IssueSeverity::Info; });
  if (!above_info && !l.rf64) return RepairOutput{std::vector<uint8_t>(bytes.begin(), bytes.end()), {"no_changes_needed"}};
  if (!a.repairable) {
    return fail(ErrorKind::NotSupported,
                "wav.not_repairable: " + (a.issues.empty() ? std::string("unknown") : a.issues.front().code));
  }
  const auto& fc = *l.format;
  const Bytes fmt_data = bytes.subspan(static_cast<size_t>(fc.data_start), static_cast<size_t>(fc.end - fc.data_start));
  const Bytes data = bytes.subspan(static_cast<size_t>(l.data->start), static_cast<size_t>(l.data->end - l.data->start));
  VL_TRY(auto built, build_wav_file(bytes, fmt_data, fc.format, true, data, cancel));
  auto& [out, dropped] = built;
  if (l.trailing_tag) {
    put_bytes(out, bytes.subspan(static_cast<size_t>(l.trailing_tag->start),
                                 static_cast<size_t>(l.trailing_tag->end - l.trailing_tag->start)));
  }
  std::vector<std::string> actions;
  if (l.riff_wave) {
    if (!l.riff_size_ok) actions.emplace_back("wav.riff_size_fixed");
  } else {
    actions.emplace_back("wav.riff_header_rebuilt");
  }
  if (fmt_fields_wrong(fc.format)) actions.emplace_back("wav.fmt_fields_fixed");
  if (l.data_size_wrong) actions.push_back(fmt::format("wav.data_size_fixed:{}", data.size() - dropped));
  if (dropped != 0) actions.push_back(fmt::format("wav.partial_frame_dropped:{}", dropped));
  if (l.junk_bytes > 0) actions.push_back(fmt::format("wav.junk_removed:{}", l.junk_bytes));
  if (l.missing_pad_bytes > 0) actions.emplace_back("wav.pad_byte_added");
  if (l.trailing_garbage) {
    actions.push_back(fmt::format("wav.trailing_garbage_removed:{}", l.trailing_garbage->end - l.trailing_garbage->start));
  }
  return RepairOutput{std::move(out), std::move(actions)};
}

EngineProbe WavRepairEngine::probe(Bytes bytes, std::optional<std::string_view> name) const {
  static constexpr FileKind kKinds[] = {FileKind::Wav};
  return probe_engine(bytes, name, kKinds, "wav");
}

ValidationReport WavRepairEngine::check_structure(Bytes bytes, const CancelFlag& cancel) const {
  return validate_riff(bytes, "WAVE", {"fmt ", "data"}, cancel);
}

}  // namespace vl::repair::media
