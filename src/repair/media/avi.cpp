/*
 * Diagnoses a walked RIFF "AVI " form and lays out a corrected copy of it. Inspection and repair
 * both walk the input and pass the layout to analyze_avi, so the issues a report lists are the
 * ones that decide whether a copy is made. The repair describes the copy as ranges of the input
 * mixed with ranges of a small own buffer, which holds headers, patched fields and the index.
 * Sizes and counts go into that buffer as placeholders and are stored once the chunks are placed,
 * so the order of the steps matters. The whole-buffer repair merely assembles those pieces.
 */
#include "repair/media/avi.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "domain/bytes.h"
#include "formats/media/media_common.h"
#include "formats/validate/media.h"
#include "repair/piece_builder.h"

namespace vl::repair::media {

using formats::Bytes;
using formats::find_bytes;
using formats::media::AviChunkVisitor;
using formats::media::AviLayout;
using formats::media::AviMediaChunk;
using formats::media::AviStream;
using formats::media::Buffer;
using formats::media::check_media_input_size;
using formats::media::for_each_avi_chunk;
using formats::media::put_bytes;
using formats::media::put_le32;
using formats::media::put_text;
using formats::media::store_le32;
using formats::media::walk_avi_chunks;
using formats::validate_riff;

namespace {

// The statistics table holds at least this many streams.
constexpr size_t kMinStreamStats = 100;

// RIFF sizes and index offsets are 32 bits: a larger copy could not say where its chunks are.
constexpr uint64_t kMaxRiffSize = 0xFFFF'FFFFu;

// Returned from two places: before any layout, when the chunk count alone rules a copy out, and
// after it, when the real sizes are known.
DomainError riff_too_large() {
  return DomainError(ErrorKind::LimitExceeded, "avi.too_large: the repaired copy would be larger than a RIFF file can describe");
}

using Code = std::array<uint8_t, 4>;

// Compares exactly four bytes and minds case, so `text` must hold at least four characters.
bool code_is(const Code& c, const char* text) { return std::memcmp(c.data(), text, 4) == 0; }

// Decides the key frame flag of an index entry. Chunks of streams that are not video, or that have
// no header, are key unless empty; a video chunk is judged by the codec's own frame marking.
bool is_key_chunk(Bytes b, const AviMediaChunk& c, const std::vector<AviStream>& streams) {
  if (c.stream >= streams.size() || !code_is(streams[c.stream].type, "vids")) return c.size != 0;
  if (c.size == 0) return false;
  Code codec = streams[c.stream].codec;
  for (auto& ch : codec) {
    // Works on a copy of the code, so "xvid" matches "XVID" below while the stream's record stays
    // as read.
    if (ch >= 'a' && ch <= 'z') ch = static_cast<uint8_t>(ch - 'a' + 'A');
  }
  const Bytes data = b.subspan(static_cast<size_t>(c.offset + 8), static_cast<size_t>(c.size));
  static constexpr uint8_t kStart[3] = {0, 0, 1};
  auto any = [&](std::initializer_list<const char*> names) {
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return code_is(codec, n); });
  };
  if (any({"AVC1", "DAVC", "H264", "X264"})) {
    size_t from = 0;
    // Looks through the NAL units for an IDR slice, type 5 in the low five bits: 0x65 gives 5 and
    // ends the search, 0x41 gives 1 and it goes on. Stepping by one byte after a hit is enough, as
    // the next start code can only begin later. A start code with no byte after it ends the search
    // as not key.
    while (const auto hit = find_bytes(data, Bytes(kStart, 3), from)) {
      if (*hit + 3 >= data.size()) return false;
      if ((data[*hit + 3] & 0x1F) == 5) return true;
      from = *hit + 1;
    }
    return false;
  }
  if (any({"DIV3", "DIVX", "DX50", "FMP4", "XVID", "MP4V", "M4S2"})) {
    static constexpr uint8_t kVop[4] = {0, 0, 1, 0xB6};
    const auto hit = find_bytes(data, Bytes(kVop, 4), 0);
    // The top two bits after the VOP start code are the coding type, and 00 is an intra picture:
    // 0x10 is key, 0x50 (predicted) is not. Only the first VOP of the chunk counts.
    return hit && *hit + 4 < data.size() && data[*hit + 4] < 0x40;
  }
  // With a codec not listed above, a non-empty chunk counts as key.
  return true;
}

// No issues means nothing to do; issues with `repairable` false mean the file can only be reported
// on.
struct Analysis {
  std::vector<InspectIssue> issues;
  bool repairable = false;
};

// The checks that return early each leave exactly one issue and `repairable` false, and the repair
// quotes that issue's code when it refuses. Those after them add up. `length` is the file's size,
// used to place issues near the end.
Analysis analyze_avi(const std::optional<AviLayout>& layout, uint64_t length) {
  Analysis a;
  auto& issues = a.issues;
  if (!layout) {
    issues.push_back(new_inspect_issue_str(IssueSeverity::Critical, "avi.header_damaged", "RIFF/AVI header is missing or damaged", 0));
    return a;
  }
  const AviLayout& l = *layout;
  if (!l.header_list || !l.main_header || l.streams.empty()) {
    issues.push_back(new_inspect_issue_str(IssueSeverity::Critical, "avi.header_damaged",
                                           "stream headers (hdrl) are missing or damaged", 12));
    return a;
  }
  if (l.opendml) {
    issues.push_back(new_inspect_issue_str(IssueSeverity::Info, "avi.opendml_not_supported",
                                           "OpenDML (AVI 2.0, larger than 1 GB) files are only checked, not rebuilt",
                                           std::nullopt));
    return a;
  }
  if (!l.movie_list || l.media_chunks == 0) {
    issues.push_back(new_inspect_issue_str(IssueSeverity::Critical, "avi.no_media_data", "no audio/video chunks found", std::nullopt));
    return a;
  }
  if (l.truncated) {
    issues.push_back(new_inspect_issue_str(IssueSeverity::Error, "avi.truncated",
                                           "the file is cut off in the middle of the media data", length));
  }
  if (!l.index) {
    issues.push_back(new_inspect_issue_str(IssueSeverity::Error, "avi.index_missing",
                                           "the frame index (idx1) is missing: players cannot seek", std::nullopt));
  } else if (!l.index_consistent) {
    issues.push_back(new_inspect_issue_str(IssueSeverity::Error, "avi.index_inconsistent",
                                           "the frame index (idx1) does not match the media data", l.index->first));
  }
  if (l.garbage_in_movie > 0) {
    issues.push_back(new_inspect_issue(IssueSeverity::Error, "avi.garbage_in_movi",
                                       fmt::format("{} bytes of unrecognized data between media chunks", l.garbage_in_movie),
                                       std::nullopt));
  }
  if (!l.riff_size_ok || l.movie_size_wrong) {
    issues.push_back(new_inspect_issue_str(IssueSeverity::Warning, "avi.sizes_wrong", "RIFF/LIST size fields do not match the file", 4));
  }
  if (l.trailing_garbage > 0) {
    issues.push_back(new_inspect_issue(IssueSeverity::Warning, "avi.trailing_garbage",
                                       fmt::format("{} bytes of unrecognized data at the end", l.trailing_garbage),
                                       length - l.trailing_garbage));
  }
  // Reached only with headers, streams and media chunks present, so whatever was found can be
  // mended by a new layout; a warning alone is enough.
  a.repairable = !issues.empty();
  return a;
}

}  // namespace

Result<InspectReport> inspect_avi(Bytes bytes, const CancelFlag& cancel) {
  VL_TRY_STATUS(check_media_input_size(bytes));
  VL_TRY(auto layout, walk_avi_chunks(bytes, cancel));
  Analysis a = analyze_avi(layout, bytes.size());
  InspectReport report;
  report.engine_id = "repair.avi";
  report.detected_type = FileKind::Avi;
  report.file_size = bytes.size();
  report.status = status_with_issues(validate_riff(bytes, "AVI ", {"hdrl", "movi"}, cancel).status, a.issues);
  report.summary = summarize_issues(a.issues, a.repairable);
  // Moved last, because the status and the summary above still read the list.
  report.issues = std::move(a.issues);
  report.repairable = a.repairable;
  return report;
}

Result<RepairOutput> repair_avi(Bytes b, const CancelFlag& cancel) {
  VL_TRY(auto pieces, repair_avi_pieces(b, cancel));
  return RepairOutput{assemble_spliced(pieces, b), std::move(pieces.actions)};
}

// Walks the chunks twice after the first analysis: once to copy what goes ahead of the movie list,
// once to place the media chunks and write their index entries.
Result<SplicedOutput> repair_avi_pieces(Bytes b, const CancelFlag& cancel) {
  VL_TRY_STATUS(check_media_input_size(b));
  VL_TRY(auto walked, walk_avi_chunks(b, cancel));
  const Analysis a = analyze_avi(walked, b.size());
  SplicedOutput out;
  if (a.issues.empty()) {
    // A single piece spans the whole input, so the copy is identical to it.
    out.pieces.push_back(SplicedPiece{true, 0, b.size()});
    out.actions = {std::string(kNoChangesNeeded)};
    return out;
  }
  if (!a.repairable) return fail(ErrorKind::NotSupported, "avi.not_repairable: " + a.issues.front().code);
  // A missing layout is never repairable, so `walked` holds a value from here on.
  const AviLayout& l = *walked;
  // Each chunk takes at least 8 bytes in the movie list and 16 in the index.
  if (l.media_chunks > (kMaxRiffSize - 32) / 24) return std::unexpected(riff_too_large());
  if (l.media_chunks > kMaxPieceTableBytes / 16) return std::unexpected(piece_tables_too_large("avi"));

  // The copy is the input's chunks in their order, with the copy's own headers, sizes and
  // index around them: memory holds the index (16 bytes a chunk), never the media.
  Buffer& own = out.own;
  PieceBuilder w(out);
  put_text(own, "RIFF");
  // A placeholder, stored at the end. Pieces name positions in `own`, not pointers, so its bytes
  // can still change after the range is added and the buffer may grow.
  put_le32(own, 0);
  put_text(own, "AVI ");
  w.own_range(0, 12);

  // Header corrections, each in a field of its own chunk inside the header list: the field
  // is one of the copy's own four bytes, the rest of the list is copied as it stands.
  struct Patch {
    uint64_t at = 0;   // in the input
    size_t slot = 0;   // in own
  };
  std::vector<Patch> patches;
  const uint64_t header_offset = l.header_list->first;
  const uint64_t header_end = std::min<uint64_t>(l.header_list->second, b.size());
  // Gives the field a slot holding the input's value, so one that is not corrected later is copied
  // unchanged. A field not wholly inside the header list gets no slot, and callers must then skip
  // it.
  const auto patch = [&](uint64_t at) -> std::optional<size_t> {
    if (at < header_offset || at + 4 > header_end) return std::nullopt;
    patches.push_back(Patch{at, own.size()});
    put_le32(own, le32(b, static_cast<size_t>(at)));
    return patches.back().slot;
  };
  std::optional<size_t> flags_slot, frames_slot;
  if (l.main_header) {
    const uint64_t avih = *l.main_header;
    // A size that cannot be read counts as 0, which leaves both fields alone. The flags lie at
    // byte 12 of the chunk's data and the frame count at byte 16, hence the least sizes of 16 and
    // 20.
    const uint64_t avih_size = avih + 8 <= b.size() ? le32(b, static_cast<size_t>(avih + 4)) : 0;
    if (avih_size >= 16) flags_slot = patch(avih + 8 + 12);
    if (avih_size >= 20) frames_slot = patch(avih + 8 + 16);
  }
  std::vector<std::optional<size_t>> length_slots;
  // The stream length is at byte 32 of the strh data. An entry is added even without a slot, so
  // that indexes here match those of the streams.
  for (const AviStream& s : l.streams) length_slots.push_back(patch(s.strh_offset + 8 + 32));
  // Sets the "has index" flag, since the copy gets an idx1 whatever the input had.
  if (flags_slot) store_le32(own, *flags_slot, le32(own.data() + *flags_slot) | 0x10);
  std::vector<Patch> ordered = patches;
  std::sort(ordered.begin(), ordered.end(), [](const Patch& x, const Patch& y) { return x.at < y.at; });
  // Cuts the header list around the fields. With the list at 12 and avih at 24, the flags are at
  // 44 and the frame count at 48: input 12 to 44, four own bytes, an empty range at 48, four own
  // bytes, then input from 52.
  uint64_t cursor = header_offset;
  for (const Patch& p : ordered) {
    // The fields lie in distinct chunks and so never overlap; one that did would stay as read.
    if (p.at < cursor) continue;
    w.input(cursor, p.at - cursor);
    w.own_range(p.slot, 4);
    cursor = p.at + 4;
  }
  w.input(cursor, header_end - cursor);
  // A pad byte of the input is copied with its chunk when it is the zero the copy needs.
  const size_t zero = own.size();
  own.push_back(0);
  // Chunks must start at even offsets, so an odd length takes one more byte: 5 bytes of data make
  // 13 with the chunk header, and 14 in the copy. The shared zero in `own` serves wherever the
  // input has no usable pad.
  const auto copy_padded = [&](uint64_t start, uint64_t end) {
    if ((end - start) % 2 == 0) {
      w.input(start, end - start);
    } else if (end < b.size() && b[static_cast<size_t>(end)] == 0) {
      w.input(start, end - start + 1);
    } else {
      w.input(start, end - start);
      w.own_range(zero, 1);
    }
  };
  if ((header_end - header_offset) % 2) w.own_range(zero, 1);
  VL_TRY_STATUS(for_each_avi_chunk(b, cancel, AviChunkVisitor{{}, [&](uint64_t start, uint64_t end) { copy_padded(start, end); }}));

  const uint64_t movie_list = w.size();
  const size_t movie_header = own.size();
  put_text(own, "LIST");
  put_le32(own, 0);
  put_text(own, "movi");
  w.own_range(movie_header, 12);
  // Index offsets count from the "movi" code, not from the file's start: the first chunk follows
  // the 12-byte list header and so gets offset 4.
  const uint64_t movi_code = movie_list + 8;
  // The index is made as the chunks are placed: each entry gives its chunk's place in the copy.
  const size_t index_header = own.size();
  // From here until the index is closed, only index entries may be appended to `own`, because the
  // index is added below as one unbroken range.
  put_text(own, "idx1");
  put_le32(own, 0);
  own.reserve(own.size() + 16 * l.media_chunks);
  struct Stat {
    uint32_t count = 0;
    uint64_t bytes = 0;
  };
  // Covers the streams with headers, which the length loop below indexes unchecked, and leaves
  // room for chunks whose stream number has no header.
  std::vector<Stat> stats(std::max(kMinStreamStats, l.streams.size()));
  uint32_t key_frames = 0;
  uint64_t entries = 0;
  bool too_large = false;
  const auto place_chunk = [&](const AviMediaChunk& c) {
    const uint64_t at = w.size();
    // The callback has no way to stop with an error, so it notes the overflow; the wrapped offset
    // stored below is never handed out, as the repair fails after the walk.
    if (at - movi_code > kMaxRiffSize) too_large = true;
    copy_padded(c.offset, c.offset + 8 + c.size);
    const bool key = is_key_chunk(b, c, l.streams);
    put_bytes(own, b.subspan(static_cast<size_t>(c.offset), 4));
    put_le32(own, key ? 0x10 : 0);
    put_le32(own, static_cast<uint32_t>(at - movi_code));
    // The data size alone, without the chunk header or the pad byte.
    put_le32(own, static_cast<uint32_t>(c.size));
    ++entries;
    const bool video = c.stream < l.streams.size() && std::memcmp(l.streams[c.stream].type.data(), "vids", 4) == 0;
    // Audio chunks are flagged as key too, so they are kept out of this count.
    if (key && video) ++key_frames;
    if (c.stream < stats.size()) {
      ++stats[c.stream].count;
      stats[c.stream].bytes += c.size;
    }
  };
  VL_TRY_STATUS(for_each_avi_chunk(b, cancel, AviChunkVisitor{place_chunk, {}}));
  // Must come before the index is added, while the copy still ends with the movie list. The 8
  // bytes taken off are the list's own code and size field.
  store_le32(own, movie_header + 4, static_cast<uint32_t>(w.size() - movie_list - 8));
  store_le32(own, index_header + 4, static_cast<uint32_t>(16 * entries));
  w.own_range(index_header, 8 + 16 * entries);
  if (too_large || w.size() - 8 > kMaxRiffSize) return std::unexpected(riff_too_large());
  if (w.full()) return std::unexpected(piece_tables_too_large("avi"));
  store_le32(own, 4, static_cast<uint32_t>(w.size() - 8));

  std::vector<std::string> actions;
  // The main header's frame count is taken from the first video stream only.
  const auto video = std::find_if(l.streams.begin(), l.streams.end(),
                                   [](const AviStream& s) { return std::memcmp(s.type.data(), "vids", 4) == 0; });
  if (frames_slot && video != l.streams.end()) {
    const uint32_t count = stats[static_cast<size_t>(video - l.streams.begin())].count;
    // The slot still holds the input's value here. If it says 300 and 280 chunks were placed, the
    // actions are a count fixed to 280 and 20 frames missing.
    const uint32_t declared = le32(own.data() + *frames_slot);
    if (declared != count) {
      store_le32(own, *frames_slot, count);
      actions.push_back(fmt::format("avi.frame_count_fixed:{}", count));
      // A header written when the recording was finished counts frames the file no longer
      // holds; one an interrupted recording left unset (0, all ones) says nothing of a loss.
      if (declared > count && declared != 0xFFFFFFFF) actions.push_back(fmt::format("avi.frames_missing:{}", declared - count));
    }
  }
  for (size_t i = 0; i < l.streams.size(); ++i) {
    const AviStream& s = l.streams[i];
    uint64_t length = stats[i].count;
    // Streams with a fixed sample size measure their length in samples: 176400 bytes of 4-byte
    // samples give 44100. Video counts chunks whatever its sample size says. These corrections add
    // no action of their own.
    if (s.sample_size != 0 && std::memcmp(s.type.data(), "vids", 4) != 0) length = stats[i].bytes / s.sample_size;
    if (length_slots[i]) store_le32(own, *length_slots[i], static_cast<uint32_t>(length));
  }
  // The copy's index is new in any case; it is reported only when the input's was missing or
  // wrong.
  if (!l.index || !l.index_consistent) {
    actions.push_back(fmt::format("avi.index_rebuilt:{}", l.media_chunks));
    actions.push_back(fmt::format("avi.keyframes:{}", key_frames));
  }
  if (l.truncated) actions.emplace_back("avi.truncated_chunk_dropped");
  if (l.garbage_in_movie > 0) actions.push_back(fmt::format("avi.garbage_removed:{}", l.garbage_in_movie));
  if (!l.riff_size_ok || l.movie_size_wrong) actions.emplace_back("avi.sizes_fixed");
  if (l.trailing_garbage > 0) actions.push_back(fmt::format("avi.trailing_garbage_removed:{}", l.trailing_garbage));
  out.actions = std::move(actions);
  return out;
}

EngineProbe AviRepairEngine::probe(Bytes bytes, std::optional<std::string_view> name) const {
  static constexpr FileKind kKinds[] = {FileKind::Avi};
  return probe_engine(bytes, name, kKinds, "avi");
}

// Uses the same form and required lists as the validation in inspect_avi, so keep the two in step.
ValidationReport AviRepairEngine::check_structure(Bytes bytes, const CancelFlag& cancel) const {
  return validate_riff(bytes, "AVI ", {"hdrl", "movi"}, cancel);
}

}  // namespace vl::repair::media
