/*
 * Finds damage in a WAV file and builds a corrected copy out of ranges of the input plus a few new
 * header bytes. Inspection and repair both walk the chunks into a layout and pass it to
 * analyze_wav, so a repair acts on the same findings that a report lists. repair_wav_pieces then
 * refuses the file, returns it whole as one range, or has build_wav_pieces lay out the copy and
 * describes the changes as action strings. repair_wav only assembles those pieces into bytes. The
 * audio is never rewritten: the copy refers to it by offset, less an incomplete last frame.
 */
#include "repair/media/wav.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "domain/bytes.h"
#include "formats/media/media_common.h"
#include "formats/validate/media.h"
#include "repair/piece_builder.h"

namespace vl::repair::media {

using formats::Bytes;
using formats::validate_riff;
using formats::media::Buffer;
using formats::media::ByteRange;
using formats::media::check_media_input_size;
using formats::media::for_each_wav_chunk;
using formats::media::put_bytes;
using formats::media::put_le32;
using formats::media::put_text;
using formats::media::store_le16;
using formats::media::store_le32;
using formats::media::walk_wav_chunks;
using formats::media::wav_frame_unit;
using formats::media::wav_format_is_sane;
using formats::media::wav_pcm_frame;
using formats::media::wav_pcm_like;
using formats::media::WavChunkRef;
using formats::media::WavFormat;
using formats::media::WavLayout;

namespace {

// For PCM-like formats both fields follow from the rest of the header: a 4-byte frame at 44100 Hz
// needs block align 4 and byte rate 176400. The product is taken in 64 bits so that a huge sample
// rate cannot wrap round to a matching value. Other formats have no such formula here, so only a
// zero block align counts as wrong.
bool fmt_fields_wrong(const WavFormat& f) {
  if (wav_pcm_like(f.format_tag)) {
    const uint64_t frame = wav_pcm_frame(f);
    return f.block_align != frame || f.byte_rate != uint64_t{f.sample_rate} * frame;
  }
  return f.block_align == 0;
}

}  // namespace

// Turns the layout into issues in a fixed order; repair_wav_pieces quotes the code of the first
// one when it refuses a file. Each early return leaves repairable false, and the checks after it
// may rely on what it tested: past them the format is present and sane, and the audio chunk
// exists.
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
    // A frame size taken from impossible values would mean nothing, so the checks stop here just
    // as they do for a missing header.
    a.needs_reference = true;
    return a;
  }
  if (!l.riff_wave) {
    issues.push_back(new_inspect_issue_str(IssueSeverity::Error, "wav.riff_header_damaged", "RIFF/WAVE header damaged", 0));
  } else if (!l.riff_size_ok) {
    // The size field occupies bytes 4 to 7, so a shorter input reports 0 instead of reading past
    // its end.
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
    // The issue points at the size field, the 4 bytes right before the audio. The test keeps the
    // unsigned subtraction from wrapping.
    issues.push_back(new_inspect_issue_str(IssueSeverity::Error, "wav.data_size_wrong",
                                           "audio data size field is wrong (recording was probably interrupted)",
                                           l.data->start >= 4 ? l.data->start - 4 : 0));
  }
  // At least 1, because the unit is the divisor below.
  const uint64_t unit = std::max<uint64_t>(wav_frame_unit(f), 1);
  const uint64_t data_len = l.data->end - l.data->start;
  // With 1003 bytes of audio and a 4-byte frame, rest is 3 and the issue is placed at the end of
  // the audio.
  if (const uint64_t rest = data_len % unit; rest != 0) {
    issues.push_back(new_inspect_issue(IssueSeverity::Warning, "wav.partial_frame",
                                       fmt::format("the last sample frame is cut off ({} byte(s))", rest), l.data->end));
  }
  // The layout may list fewer junk ranges than it counted. The sum of the listed ones gives the
  // size of the remainder: 500 junk bytes with 300 listed leave one further issue of 200 bytes.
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
  // A file without issues is not called repairable, and neither is one with less than a single
  // whole frame of audio, since dropping the cut frame would leave nothing to play.
  a.repairable = !issues.empty() && data_len >= unit;
  return a;
}

namespace {

// RIFF sizes are 32 bits: a larger copy could not say where its chunks end.
constexpr uint64_t kMaxRiffSize = 0xFFFF'FFFFu;

DomainError riff_too_large() {
  return DomainError(ErrorKind::LimitExceeded, "wav.too_large: the repaired copy would be larger than a RIFF file can describe");
}

}  // namespace

// Returns the pieces and the number of audio bytes dropped from an incomplete last frame.
// fmt_offset is where fmt_data lies in the input; when it is empty, the format bytes come from
// elsewhere and are all copied into the new bytes. With keep_chunks false only the format and the
// audio are written.
Result<std::pair<SplicedOutput, uint64_t>> build_wav_pieces(Bytes bytes, Bytes fmt_data, std::optional<uint64_t> fmt_offset,
                                                            const WavFormat& format, bool keep_chunks, ByteRange data,
                                                            const CancelFlag& cancel) {
  uint16_t block_align = format.block_align;
  uint32_t byte_rate = format.byte_rate;
  if (wav_pcm_like(format.format_tag)) {
    block_align = static_cast<uint16_t>(wav_pcm_frame(format));
    byte_rate = static_cast<uint32_t>(uint64_t{format.sample_rate} * block_align);
  }
  const uint64_t data_length = data.end - data.start;
  // 1003 bytes with a block align of 4 drop 3 and keep 1000. The corrected block align is used
  // here, not the one stored in the file.
  const uint64_t dropped = data_length % std::max<uint64_t>(block_align, 1);
  const uint64_t kept = data_length - dropped;
  // Keeps the cast of the audio size to 32 bits exact and leaves some room for headers. The other
  // chunks are not counted yet, so the total is tested again at the end.
  if (kept > kMaxRiffSize - 64) return std::unexpected(riff_too_large());
  SplicedOutput out;
  Buffer& own = out.own;
  PieceBuilder w(out);
  put_text(own, "RIFF");
  // A placeholder: the size is known only once all pieces are placed.
  put_le32(own, 0);
  put_text(own, "WAVE");
  // The format chunk with its rate and alignment made to agree: the first 16 bytes are the
  // copy's own, the rest (when it lies in the input) is copied.
  put_text(own, "fmt ");
  put_le32(own, static_cast<uint32_t>(fmt_data.size()));
  const size_t fmt_at = own.size();
  // An 18-byte format chunk from the input puts 16 bytes into the new data and takes the last 2 as
  // an input range.
  const size_t held = fmt_offset ? std::min<size_t>(fmt_data.size(), 16) : fmt_data.size();
  if (fmt_offset && held < 16) {
    // Too short to correct: copied as it stands.
    w.own_range(0, own.size());
    w.input(*fmt_offset, fmt_data.size());
  } else {
    put_bytes(own, fmt_data.first(held));
    if (fmt_data.size() >= 16) {
      // In the format chunk the byte rate stands at offset 8 and the block align at offset 12. For
      // formats that are not PCM-like this writes back the values they already had.
      store_le32(own, fmt_at + 8, byte_rate);
      store_le16(own, fmt_at + 12, block_align);
    }
    w.own_range(0, own.size());
    if (fmt_offset) w.input(*fmt_offset + held, fmt_data.size() - held);
  }
  // One zero byte serves as the padding of every chunk that needs it. It is added after the header
  // range was placed, so it enters the copy only where a range names it.
  const size_t zero = own.size();
  own.push_back(0);
  if (fmt_data.size() % 2 == 1) w.own_range(zero, 1);
  // A chunk copied from the input with its pad byte when that is the zero the copy needs.
  const auto copy_padded = [&](uint64_t start, uint64_t end, uint64_t length) {
    if (length % 2 == 0) {
      w.input(start, end - start);
    } else if (end < bytes.size() && bytes[static_cast<size_t>(end)] == 0) {
      w.input(start, end - start + 1);
    } else {
      w.input(start, end - start);
      w.own_range(zero, 1);
    }
  };
  // Called once before the audio and once after it, so each kept chunk stays on its side of the
  // audio.
  auto write_chunks = [&](bool after) -> Status {
    if (!keep_chunks) return {};
    return for_each_wav_chunk(bytes, cancel, [&](const WavChunkRef& r, bool after_data) {
      // Its code and size stand in the 8 bytes before its data, as the copy writes them.
      if (after_data == after) copy_padded(r.data_start - 8, r.data_end, r.data_end - r.data_start);
    });
  };
  VL_TRY_STATUS(write_chunks(false));
  const size_t data_header = own.size();
  put_text(own, "data");
  put_le32(own, static_cast<uint32_t>(kept));
  w.own_range(data_header, 8);
  copy_padded(data.start, data.start + kept, kept);
  VL_TRY_STATUS(write_chunks(true));
  // The RIFF size leaves out its own first 8 bytes: a 16-byte format chunk and 1000 bytes of audio
  // make a copy of 1044 bytes and a field of 1036.
  if (w.size() - 8 > kMaxRiffSize) return std::unexpected(riff_too_large());
  if (w.full()) return std::unexpected(piece_tables_too_large("wav"));
  // Pieces hold offsets into these bytes, so filling in the size now still reaches the header
  // placed earlier.
  store_le32(own, 4, static_cast<uint32_t>(w.size() - 8));
  return std::pair<SplicedOutput, uint64_t>{std::move(out), dropped};
}

Result<InspectReport> inspect_wav(Bytes bytes, const CancelFlag& cancel) {
  VL_TRY_STATUS(check_media_input_size(bytes));
  VL_TRY(auto layout, walk_wav_chunks(bytes, cancel));
  WavAnalysis a = analyze_wav(bytes, layout);
  InspectReport report;
  report.engine_id = "repair.wav";
  report.detected_type = FileKind::Wav;
  report.file_size = bytes.size();
  report.status = status_with_issues(validate_riff(bytes, "WAVE", {"fmt ", "data"}, cancel).status, a.issues);
  // The summary reads the issues, so it has to be made before they are moved into the report.
  report.summary = summarize_issues(a.issues, a.repairable);
  report.issues = std::move(a.issues);
  report.repairable = a.repairable;
  return report;
}

Result<RepairOutput> repair_wav(Bytes bytes, const CancelFlag& cancel) {
  VL_TRY(auto pieces, repair_wav_pieces(bytes, cancel));
  // Braced initializers run from left to right, so the pieces are assembled before their actions
  // are moved out.
  return RepairOutput{assemble_spliced(pieces, bytes), std::move(pieces.actions)};
}

Result<SplicedOutput> repair_wav_pieces(Bytes bytes, const CancelFlag& cancel) {
  VL_TRY_STATUS(check_media_input_size(bytes));
  VL_TRY(auto walked, walk_wav_chunks(bytes, cancel));
  const WavLayout& l = walked;
  const WavAnalysis a = analyze_wav(bytes, l);
  if (a.needs_reference) {
    return fail(ErrorKind::NotSupported,
                "wav.header_missing: the format header is missing or unusable; repair it with a reference WAV from the "
                "same recorder");
  }
  // Issues of Info severity alone do not call for a rewrite.
  const bool above_info = std::any_of(a.issues.begin(), a.issues.end(),
                                      [](const InspectIssue& i) { return i.severity > IssueSeverity::Info; });
  // RF64 carries only an Info issue and would pass as needing no change; the extra test sends it
  // on to the refusal below.
  if (!above_info && !l.rf64) {
    SplicedOutput whole;
    whole.pieces.push_back(SplicedPiece{true, 0, bytes.size()});
    whole.actions = {std::string(kNoChangesNeeded)};
    return whole;
  }
  if (!a.repairable) {
    return fail(ErrorKind::NotSupported,
                "wav.not_repairable: " + (a.issues.empty() ? std::string("unknown") : a.issues.front().code));
  }
  // Both the format and the audio chunk are present here, because analyze_wav sets repairable only
  // after checking for them.
  const auto& fc = *l.format;
  const Bytes fmt_data = bytes.subspan(static_cast<size_t>(fc.data_start), static_cast<size_t>(fc.end - fc.data_start));
  // The RIFF size is already stored when this returns, so a trailing tag appended afterwards is
  // not counted in it.
  VL_TRY(auto built, build_wav_pieces(bytes, fmt_data, fc.data_start, fc.format, true, *l.data, cancel));
  auto& [out, dropped] = built;
  // The tag after the RIFF form stays after it.
  if (l.trailing_tag) out.pieces.push_back(SplicedPiece{true, l.trailing_tag->start, l.trailing_tag->end - l.trailing_tag->start});
  std::vector<std::string> actions;
  if (l.riff_wave) {
    if (!l.riff_size_ok) actions.emplace_back("wav.riff_size_fixed");
  } else {
    actions.emplace_back("wav.riff_header_rebuilt");
  }
  if (fmt_fields_wrong(fc.format)) actions.emplace_back("wav.fmt_fields_fixed");
  // Reports the size written to the copy, without the dropped bytes.
  if (l.data_size_wrong) actions.push_back(fmt::format("wav.data_size_fixed:{}", l.data->end - l.data->start - dropped));
  if (l.data_missing_bytes != 0) actions.push_back(fmt::format("wav.data_cut_short:{}", l.data_missing_bytes));
  if (dropped != 0) actions.push_back(fmt::format("wav.partial_frame_dropped:{}", dropped));
  if (l.junk_bytes > 0) actions.push_back(fmt::format("wav.junk_removed:{}", l.junk_bytes));
  if (l.missing_pad_bytes > 0) actions.emplace_back("wav.pad_byte_added");
  if (l.trailing_garbage) {
    actions.push_back(fmt::format("wav.trailing_garbage_removed:{}", l.trailing_garbage->end - l.trailing_garbage->start));
  }
  // Unknown bytes right behind the audio may be its own end: bytes inserted anywhere into the
  // audio push that far past its size, and PCM does not tell where they went in. Their removal
  // is then no proof of a sound copy (zeros a writer left there are padding).
  const auto behind_audio = [&](const formats::media::ByteRange& r) {
    const bool odd = (l.data->end - l.data->start) % 2 == 1;
    const Bytes span = bytes.subspan(static_cast<size_t>(r.start), static_cast<size_t>(r.end - r.start));
    const bool nonzero = std::any_of(span.begin(), span.end(), [](uint8_t b) { return b != 0; });
    return nonzero && (r.start == l.data->end || (odd && r.start == l.data->end + 1));
  };
  uint64_t unverified = 0;
  // At most one range is reported: the trailing bytes if they touch the audio, otherwise the first
  // junk range.
  if (l.trailing_garbage && behind_audio(*l.trailing_garbage)) {
    unverified = l.trailing_garbage->end - l.trailing_garbage->start;
  } else if (!l.junk.empty() && behind_audio(l.junk.front())) {
    unverified = l.junk.front().end - l.junk.front().start;
  }
  if (unverified > 0) actions.push_back(fmt::format("wav.audio_end_unverified:{}", unverified));
  out.actions = std::move(actions);
  // out is a name bound into built, not a local variable, so without the move the pieces would be
  // copied.
  return std::move(out);
}

EngineProbe WavRepairEngine::probe(Bytes bytes, std::optional<std::string_view> name) const {
  static constexpr FileKind kKinds[] = {FileKind::Wav};
  return probe_engine(bytes, name, kKinds, "wav");
}

// The same validation that inspect_wav uses for its status, so a file is held to the same required
// chunks in both places.
ValidationReport WavRepairEngine::check_structure(Bytes bytes, const CancelFlag& cancel) const {
  return validate_riff(bytes, "WAVE", {"fmt ", "data"}, cancel);
}

}  // namespace vl::repair::media
