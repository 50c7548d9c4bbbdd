#include "repair/media/mp4_repair.h"

#include <algorithm>

#include <fmt/format.h>

#include "domain/bytes.h"
#include "domain/text.h"
#include "formats/media/media_common.h"
#include "formats/media/mp4_aac.h"
#include "formats/media/mp4_nal.h"
#include "formats/validate/media.h"
#include "repair/media/mp4_writer.h"

namespace vl::repair::media {

using formats::Bytes;
using formats::media::Buffer;
using formats::media::ByteRange;
using formats::media::ChunkRef;
using formats::media::EditEntry;
using formats::media::FourCC;
using formats::media::MoovInfo;
using formats::media::Mp4Parse;
using formats::media::Mp4Track;
using formats::media::SampleTables;
using formats::media::TopLevelBox;
using formats::media::U128;
using formats::media::analyze_mp4_tracks;
using formats::media::check_media_input_size;
using formats::media::fourcc;
using formats::media::media_duration_of;
using formats::media::put_bytes;
using formats::media::scale_exact;
using formats::validate_isobmff;

namespace {

bool is_quicktime(Bytes data, const Mp4Parse& parse) {
  return (parse.moov && is_quicktime_layout(data, parse.moov->tracks)) ||
         (data.size() >= 12 && bytes_equal(data, 8, "qt  "));
}

std::string handler_text(const FourCC& handler) {
  return utf8_lossy(std::string(reinterpret_cast<const char*>(handler.data()), 4));
}

// Keeps the samples whose decoding time lies before end_duration / end_timescale.
uint64_t samples_before(const SampleTables& t, uint64_t end_duration, uint64_t end_timescale, uint64_t track_timescale) {
  if (end_timescale == 0) end_timescale = 1;
  const U128 limit = static_cast<U128>(end_duration) * track_timescale;
  U128 time = 0;
  uint64_t kept = 0;
  for (const auto& run : t.stts) {
    if (time * end_timescale >= limit) break;
    if (run.delta == 0) {
      kept += run.count;
      continue;
    }
    const U128 room = limit - time * end_timescale;
    const U128 step = static_cast<U128>(end_timescale) * run.delta;
    const U128 need = (room + step - 1) / step;
    const uint64_t keep = need >= run.count ? run.count : static_cast<uint64_t>(need);
    kept += keep;
    time += static_cast<U128>(keep) * run.delta;
    if (keep < run.count) break;
  }
  return std::min(kept, t.sample_count);
}

bool above_info(const std::vector<InspectIssue>& issues) {
  return std::any_of(issues.begin(), issues.end(), [](const InspectIssue& i) { return i.severity > IssueSeverity::Info; });
}

// The whole input, or its first n bytes, as the repaired copy.
SplicedOutput input_prefix(uint64_t n, std::vector<std::string> actions) {
  SplicedOutput out;
  out.pieces.push_back(SplicedPiece{true, 0, n});
  out.actions = std::move(actions);
  return out;
}

[[nodiscard]] Result<SplicedOutput> cut_fragmented(Bytes data, const Mp4Parse& parse) {
  const auto& boxes = parse.layout.boxes;
  if (!parse.layout.gaps.empty() || !parse.ftyp_ok) {
    return fail(ErrorKind::NotSupported,
                "mp4.fragmented_layout_not_rebuilt: damage inside a fragmented MP4 is not repaired");
  }
  uint64_t v = 0;
  if (!boxes.empty() && !boxes.front().truncated) {
    size_t last = boxes.size() - 1;
    for (size_t i = 0; i < boxes.size(); ++i) {
      if (boxes[i].truncated) {
        last = i - 1;
        break;
      }
    }
    v = boxes[last].end;
  }
  std::optional<size_t> last_moof;
  bool mdat_after = false;
  for (size_t i = 0; i < boxes.size(); ++i) {
    if (boxes[i].truncated || boxes[i].end > v) continue;
    if (boxes[i].fourcc == fourcc("moof")) {
      last_moof = i;
      mdat_after = false;
    } else if (boxes[i].fourcc == fourcc("mdat") && last_moof) {
      mdat_after = true;
    }
  }
  if (last_moof && !mdat_after) v = boxes[*last_moof].start;
  if (v == 0) return fail(ErrorKind::InvalidData, "mp4.no_complete_boxes");
  if (v == data.size()) return input_prefix(v, {std::string(kNoChangesNeeded)});
  return input_prefix(v, {fmt::format("mp4.cut_incomplete_fragment_tail:{}", data.size() - v)});
}


// ---- Bytes inserted into the media data ----
//
// Bytes inserted inside a media data box push every sample after them out of place, while the
// box's size still ends where it did: the last bytes of the media then look like unknown data
// between the box and the next one (or after it). Where the samples of a track can be
// recognised on their own (the length-prefixed units of H.264/H.265, the first element of an
// AAC frame), the place where they stop being found at their offsets, and start being found
// that many bytes further on, is where the bytes went in; they are cut out there.

// The largest run of unknown bytes looked for inside the media data.
constexpr uint64_t kMaxInsertedBytes = 64ull << 20;
// The shares of recognisable samples that must be found at their offsets before the cut and
// moved by the inserted length after it (in per cent).
constexpr uint64_t kRealignAgreement = 90;

// Whether the bytes at an offset are a sample of a track: H.264/H.265 units whose length
// prefixes fill the sample exactly, or an AAC frame's first syntax element.
struct SampleCheck {
  enum class Kind : uint8_t { None, Nal, Aac } kind = Kind::None;
  uint32_t length_size = 4;
  bool hevc = false;
  uint32_t channel_config = 0;

  bool holds(Bytes data, uint64_t at, uint64_t size) const {
    if (size == 0 || at > data.size() || size > data.size() - at) return false;
    if (kind == Kind::Aac) {
      return formats::media::looks_like_raw_data_block(channel_config, data.first(static_cast<size_t>(at + size)), at);
    }
    uint64_t pos = at;
    const uint64_t end = at + size;
    while (pos < end) {
      if (end - pos < length_size + 1) return false;
      uint64_t n = 0;
      for (uint32_t i = 0; i < length_size; ++i) n = (n << 8) | data[static_cast<size_t>(pos + i)];
      pos += length_size;
      if (n == 0 || n > end - pos) return false;
      const uint8_t h = data[static_cast<size_t>(pos)];
      if (h & 0x80u) return false;  // forbidden_zero_bit
      if (hevc && (n < 2 || (data[static_cast<size_t>(pos + 1)] & 7u) == 0)) return false;  // temporal id + 1
      pos += n;
    }
    return pos == end;
  }
};

SampleCheck sample_check_of(Bytes data, const Mp4Track& track) {
  SampleCheck c;
  const auto entry = formats::media::first_sample_entry(data, track.stsd.payload_start, track.stsd.end);
  if (!entry || entry->end > data.size() || entry->end <= entry->start) return c;
  const FourCC f = entry->fourcc;
  const bool avc = f == fourcc("avc1") || f == fourcc("avc3");
  const bool hevc = f == fourcc("hvc1") || f == fourcc("hev1");
  if (track.handler == fourcc("vide") && (avc || hevc)) {
    constexpr uint64_t kVisualEntryFields = 86;
    const auto children = formats::media::read_child_boxes(data, entry->start + kVisualEntryFields, entry->end);
    const auto config = formats::media::first_child(children, hevc ? fourcc("hvcC") : fourcc("avcC"));
    if (!config) return c;
    const uint64_t at = config->payload_start + (hevc ? 21 : 4);
    if (at >= config->end || at >= data.size()) return c;
    c.length_size = (data[static_cast<size_t>(at)] & 3u) + 1;
    if (c.length_size == 3) return c;
    c.hevc = hevc;
    c.kind = SampleCheck::Kind::Nal;
    return c;
  }
  if (track.handler == fourcc("soun") && f == fourcc("mp4a")) {
    const auto asc = formats::media::find_audio_specific_config(
        data.subspan(static_cast<size_t>(entry->start), static_cast<size_t>(entry->end - entry->start)));
    if (!asc || asc->empty()) return c;
    formats::media::BitReader r(*asc);
    auto type = r.read_bits(5);
    if (type && *type == 31) {
      const auto ext = r.read_bits(6);
      type = ext ? std::optional<uint32_t>(32 + *ext) : std::nullopt;
    }
    const auto freq = r.read_bits(4);
    if (!type || !freq || (*freq == 15 && !r.read_bits(24))) return c;
    const auto channels = r.read_bits(4);
    if (!channels || (*channels != 1 && *channels != 2)) return c;
    c.channel_config = *channels;
    c.kind = SampleCheck::Kind::Aac;
  }
  return c;
}

// A sample of a recognisable track, or a whole chunk of another one.
struct PlacedSample {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t track = 0;
};
// The most samples and chunks the search places, and the runs of unknown bytes it tries.
constexpr uint64_t kMaxPlacedSamples = 8'000'000;
constexpr size_t kMaxInsertionRanges = 4;

// Where inserted bytes were cut out: the input's bytes [at, at + length) are no part of the
// media, and every sample from `at` on lies `length` bytes later in the input than its table
// says.
struct InsertedBytes {
  uint64_t at = 0;
  uint64_t length = 0;
  // The samples (whole chunks of tracks not recognised) around the cut; one holds the insertion.
  uint64_t suspect_samples = 0;
  bool from_tail = false;        // the unknown bytes were the ones after the last box
};

std::optional<InsertedBytes> find_inserted_bytes(Bytes data, const Mp4Parse& parse,
                                                 const std::vector<SampleTables>& working, const CancelFlag& cancel) {
  const MoovInfo& moov = *parse.moov;
  std::vector<ByteRange> ranges = parse.layout.gaps;
  if (parse.layout.tail) ranges.push_back(*parse.layout.tail);
  if (ranges.empty()) return std::nullopt;
  if (ranges.size() > kMaxInsertionRanges) ranges.resize(kMaxInsertionRanges);
  std::vector<SampleCheck> checks;
  bool any = false;
  for (const auto& t : moov.tracks) {
    checks.push_back(sample_check_of(data, t));
    any = any || checks.back().kind != SampleCheck::Kind::None;
  }
  if (!any) return std::nullopt;
  uint64_t entries = 0;
  for (size_t i = 0; i < working.size() && i < checks.size(); ++i) {
    entries += checks[i].kind == SampleCheck::Kind::None ? working[i].chunks.size() : working[i].sample_count;
  }
  if (entries > kMaxPlacedSamples) return std::nullopt;
  std::vector<PlacedSample> samples;
  samples.reserve(static_cast<size_t>(entries));
  for (size_t i = 0; i < working.size() && i < checks.size(); ++i) {
    const bool whole_chunks = checks[i].kind == SampleCheck::Kind::None;
    uint64_t n = 0;
    for (const auto& c : working[i].chunks) {
      uint64_t at = c.offset, chunk_bytes = 0;
      if (whole_chunks && working[i].sizes.is_constant) {
        samples.push_back(PlacedSample{c.offset, sat_mul(c.samples, working[i].sizes.constant_size),
                                       static_cast<uint32_t>(i)});
        n += c.samples;
        continue;
      }
      for (uint32_t k = 0; k < c.samples; ++k, ++n) {
        const uint32_t size = working[i].sizes.size_of(n);
        if (!whole_chunks) samples.push_back(PlacedSample{at, size, static_cast<uint32_t>(i)});
        at = sat_add(at, size);
        chunk_bytes = sat_add(chunk_bytes, size);
      }
      if (whole_chunks) samples.push_back(PlacedSample{c.offset, chunk_bytes, static_cast<uint32_t>(i)});
    }
  }
  std::sort(samples.begin(), samples.end(),
            [](const PlacedSample& a, const PlacedSample& b) { return a.offset < b.offset; });
  for (const ByteRange& range : ranges) {
    if (cancel.is_cancelled()) return std::nullopt;
    const uint64_t g = range.end - range.start;
    if (g == 0 || g > kMaxInsertedBytes) continue;
    const size_t m = samples.size();
    // at_place[i] / moved[i]: 1 when sample i is recognised at its offset / g bytes later.
    std::vector<uint8_t> at_place(m, 0), moved(m, 0), checkable(m, 0);
    for (size_t i = 0; i < m; ++i) {
      const SampleCheck& c = checks[samples[i].track];
      if (c.kind == SampleCheck::Kind::None) continue;
      checkable[i] = 1;
      at_place[i] = c.holds(data, samples[i].offset, samples[i].size);
      moved[i] = c.holds(data, sat_add(samples[i].offset, g), samples[i].size);
    }
    // The first moved sample b, 0..m (m: none), that agrees with the most samples.
    std::vector<uint64_t> placed_before(m + 1, 0), moved_from(m + 1, 0), checkable_before(m + 1, 0);
    for (size_t i = 0; i < m; ++i) {
      placed_before[i + 1] = placed_before[i] + at_place[i];
      checkable_before[i + 1] = checkable_before[i] + checkable[i];
    }
    for (size_t i = m; i-- > 0;) moved_from[i] = moved_from[i + 1] + moved[i];
    size_t best = m;
    uint64_t best_score = placed_before[m];
    for (size_t b = 0; b < m; ++b) {
      // The cut lies before the unknown bytes: samples past them were never out of place.
      if (samples[b].offset > range.start) break;
      const uint64_t score = placed_before[b] + moved_from[b];
      if (score > best_score) {
        best = b;
        best_score = score;
      }
    }
    if (best == m) continue;
    // Ties go to the later cut: the sample before it keeps its own head.
    while (best + 1 < m && samples[best + 1].offset <= range.start &&
           placed_before[best + 1] + moved_from[best + 1] == best_score) {
      ++best;
    }
    const uint64_t before = checkable_before[best], after = checkable_before[m] - checkable_before[best];
    if (after == 0 || placed_before[best] * 100 < before * kRealignAgreement ||
        moved_from[best] * 100 < after * kRealignAgreement) {
      continue;
    }
    InsertedBytes found;
    found.at = std::min(samples[best].offset, range.start);
    found.length = g;
    found.from_tail = parse.layout.tail && range == *parse.layout.tail;
    // The samples from the last one found at its place before the cut up to the cut.
    size_t first_suspect = best;
    while (first_suspect > 0) {
      --first_suspect;
      if (checkable[first_suspect] && at_place[first_suspect]) break;
    }
    found.suspect_samples = found.at < samples[best].offset ? 0 : best - first_suspect;
    return found;
  }
  return std::nullopt;
}
}  // namespace

std::string format_seconds(uint64_t value, uint32_t timescale) {
  return fmt::format("{:.2f}", static_cast<double>(value) / static_cast<double>(std::max<uint32_t>(timescale, 1)));
}

Mp4Analysis analyze_mp4(uint64_t length, const Mp4Parse& parse) {
  Mp4Analysis a;
  auto& issues = a.issues;
  bool repair_worthy = false;
  if (!parse.ftyp_ok) {
    issues.push_back(new_inspect_issue_str(IssueSeverity::Warning, "mp4.ftyp_missing", "file type box (ftyp) missing or damaged", 0));
    repair_worthy = true;
  }
  for (const auto& g : parse.layout.gaps) {
    issues.push_back(new_inspect_issue(IssueSeverity::Error, "mp4.garbage_between_boxes",
                                       fmt::format("{} bytes of unrecognized data between boxes", g.end - g.start), g.start));
    repair_worthy = true;
  }
  if (parse.layout.tail) {
    const auto& t = *parse.layout.tail;
    issues.push_back(new_inspect_issue(IssueSeverity::Warning, "mp4.trailing_garbage",
                                       fmt::format("{} bytes of unrecognized data after the last box", t.end - t.start),
                                       t.start));
    repair_worthy = true;
  }
  for (const auto& b : parse.layout.boxes) {
    if (b.fourcc == fourcc("mdat") && (b.end_at_moov || (b.truncated && parse.moov))) {
      issues.push_back(new_inspect_issue_str(IssueSeverity::Error, "mp4.mdat_size_wrong",
                                             "media data box size does not match the file", b.start));
      repair_worthy = true;
    }
  }
  if (!parse.moov) {
    issues.push_back(new_inspect_issue_str(
        IssueSeverity::Critical, "mp4.moov_missing",
        "movie header (moov) missing: recording was probably interrupted; a reference video from the same device is needed",
        std::nullopt));
    for (const auto& b : parse.layout.boxes) {
      if (b.fourcc != fourcc("mdat")) continue;
      if (b.start + b.header_len < b.end) {
        issues.push_back(new_inspect_issue_str(
            IssueSeverity::Info, "mp4.reference_repair_possible",
            "media data is present; it can be rebuilt with a reference video from the same device", std::nullopt));
      }
      break;
    }
    return a;
  }
  const MoovInfo& moov = *parse.moov;
  if (moov.truncated) {
    issues.push_back(new_inspect_issue_str(IssueSeverity::Error, "mp4.moov_truncated", "movie header (moov) is cut off",
                                           moov.moov_start));
  }
  if (moov.has_mvex || parse.has_moof) {
    issues.push_back(new_inspect_issue_str(IssueSeverity::Info, "mp4.fragmented",
                                           "fragmented MP4: fragment sample tables are not rebuilt", std::nullopt));
  }
  for (const auto& u : moov.unusable) {
    issues.push_back(new_inspect_issue(IssueSeverity::Error, "mp4.track_unusable", fmt::format("track {}: {}", u.ordinal, u.reason),
                                       std::nullopt));
    repair_worthy = true;
  }
  for (const auto& t : moov.tracks) {
    if (t.notes.empty()) continue;
    std::string joined;
    for (const auto& n : t.notes) joined += (joined.empty() ? "" : ", ") + n;
    issues.push_back(new_inspect_issue(IssueSeverity::Error, "mp4.sample_table_inconsistent",
                                       fmt::format("track {}: {}", t.track_id, joined), std::nullopt));
    repair_worthy = true;
  }
  uint64_t missing = 0;
  for (size_t i = 0; i < moov.tracks.size() && i < parse.usable.size(); ++i) {
    missing += moov.tracks[i].tables.sample_count - parse.usable[i];
  }
  if (missing != 0) {
    issues.push_back(new_inspect_issue(IssueSeverity::Error, "mp4.truncated",
                                       fmt::format("{} sample(s) point past the end of the file (file was cut off)", missing),
                                       length));
    repair_worthy = true;
  }
  const bool any_usable = std::any_of(parse.usable.begin(), parse.usable.end(), [](uint64_t n) { return n > 0; });
  const bool cuttable_fragments = (moov.has_mvex || parse.has_moof) && parse.layout.gaps.empty() && parse.ftyp_ok;
  a.repairable = (any_usable || cuttable_fragments) && repair_worthy;
  return a;
}

std::vector<std::pair<uint64_t, uint32_t>> av_track_durations(const std::vector<Mp4Track>& tracks,
                                                              const std::vector<SampleTables>& working) {
  std::vector<std::pair<uint64_t, uint32_t>> out;
  for (size_t i = 0; i < tracks.size() && i < working.size(); ++i) {
    const auto& h = tracks[i].handler;
    if ((h == fourcc("soun") || h == fourcc("vide")) && working[i].sample_count > 0) {
      out.emplace_back(media_duration_of(working[i]), tracks[i].timescale);
    }
  }
  return out;
}

std::optional<std::pair<uint64_t, uint32_t>> earliest_end_time(const std::vector<std::pair<uint64_t, uint32_t>>& ends) {
  std::optional<std::pair<uint64_t, uint32_t>> best;
  for (const auto& e : ends) {
    // e < best  <=>  e.d / e.ts < b.d / b.ts  <=>  e.d * b.ts < b.d * e.ts
    if (!best || static_cast<U128>(e.first) * std::max<uint32_t>(best->second, 1) <
                     static_cast<U128>(best->first) * std::max<uint32_t>(e.second, 1)) {
      best = e;
    }
  }
  return best;
}

Result<InspectReport> inspect_mp4(Bytes bytes, const CancelFlag& cancel) {
  VL_TRY_STATUS(check_media_input_size(bytes));
  VL_TRY(auto parse, analyze_mp4_tracks(bytes, cancel));
  Mp4Analysis a = analyze_mp4(bytes.size(), parse);
  InspectReport report;
  report.engine_id = "repair.mp4";
  report.detected_type = is_quicktime(bytes, parse) ? FileKind::Mov : FileKind::Mp4;
  report.file_size = bytes.size();
  report.status = status_with_issues(validate_isobmff(bytes, cancel).status, a.issues);
  report.summary = summarize_issues(a.issues, a.repairable);
  report.issues = std::move(a.issues);
  report.repairable = a.repairable;
  return report;
}

Result<RepairOutput> repair_mp4(Bytes data, const CancelFlag& cancel) {
  VL_TRY(auto pieces, repair_mp4_pieces(data, cancel));
  return RepairOutput{assemble_spliced(pieces, data), std::move(pieces.actions)};
}

Result<SplicedOutput> repair_mp4_pieces(Bytes data, const CancelFlag& cancel) {
  VL_TRY_STATUS(check_media_input_size(data));
  VL_TRY(auto parsed, analyze_mp4_tracks(data, cancel));
  const Mp4Parse& parse = parsed;
  const Mp4Analysis analysis = analyze_mp4(data.size(), parse);
  if (!parse.moov) {
    return fail(ErrorKind::NotSupported,
                "mp4.moov_missing: the movie header is gone; rebuild it with a reference video from the same device");
  }
  const MoovInfo& moov = *parse.moov;
  // A fragmented file keeps its samples in the fragments, not in the movie box's tables.
  const bool fragmented = moov.has_mvex || parse.has_moof;
  if (!fragmented &&
      (moov.tracks.empty() || std::all_of(parse.usable.begin(), parse.usable.end(), [](uint64_t n) { return n == 0; }))) {
    return fail(ErrorKind::InvalidData, "mp4.no_usable_tracks: no track has samples inside the file");
  }
  if (!above_info(analysis.issues)) {
    return input_prefix(data.size(), {std::string(kNoChangesNeeded)});
  }
  if (fragmented) return cut_fragmented(data, parse);

  std::vector<std::string> actions;
  if (moov.truncated) actions.emplace_back("mp4.moov_truncated_parsed");
  for (const auto& u : moov.unusable) actions.push_back(fmt::format("mp4.track_dropped:{} ({})", u.ordinal, u.reason));
  std::vector<SampleTables> working;
  std::vector<bool> changed;
  for (const auto& t : moov.tracks) {
    working.push_back(t.tables);
    changed.push_back(!t.notes.empty());
  }
  uint64_t dropped = 0;
  for (size_t i = 0; i < moov.tracks.size(); ++i) {
    const Mp4Track& track = moov.tracks[i];
    if (!track.notes.empty()) actions.push_back(fmt::format("mp4.sample_table_fixed:{}", track.track_id));
    // Tables that disagree keep only the samples all of them describe: when one was cut short
    // (the end of a movie box cut off with the file), the rest of the track is gone from the
    // copy although its bytes may still be in the file. A track that keeps nothing is reported
    // as dropped further down.
    if (track.listed_samples > track.tables.sample_count && track.tables.sample_count > 0) {
      actions.push_back(fmt::format("mp4.track_shortened:{} ({}, {}/{} samples, {} s)", track.track_id,
                                    handler_text(track.handler), track.tables.sample_count, track.listed_samples,
                                    format_seconds(media_duration_of(track.tables), track.timescale)));
    }
    const uint64_t usable = i < parse.usable.size() ? parse.usable[i] : 0;
    if (usable < working[i].sample_count) {
      dropped += working[i].sample_count - usable;
      trim_sample_tables(working[i], usable);
      changed[i] = true;
    }
  }
  if (dropped > 0) {
    actions.push_back(fmt::format("mp4.samples_beyond_eof_dropped:{}", dropped));
    if (const auto end = earliest_end_time(av_track_durations(moov.tracks, working))) {
      for (size_t i = 0; i < moov.tracks.size(); ++i) {
        const uint64_t keep = samples_before(working[i], end->first, end->second, moov.tracks[i].timescale);
        if (keep < working[i].sample_count) {
          trim_sample_tables(working[i], keep);
          changed[i] = true;
        }
      }
      actions.push_back(fmt::format("mp4.cut_to_common_time:{}", format_seconds(end->first, end->second)));
    }
  }
  for (auto& w : working) std::erase_if(w.chunks, [](const ChunkRef& c) { return c.samples == 0; });

  std::vector<TrackPlan> plans;
  for (size_t i = 0; i < moov.tracks.size(); ++i) {
    const Mp4Track& track = moov.tracks[i];
    if (working[i].sample_count == 0) {
      actions.push_back(fmt::format("mp4.track_dropped:{} ({})", track.track_id, handler_text(track.handler)));
      continue;
    }
    TrackPlan plan;
    plan.old_edits = track.edits;
    plan.trak = track.trak;
    plan.source = data;
    plan.tables = working[i];
    plan.timescale = track.timescale;
    plan.tables_changed = changed[i];
    if (changed[i] && track.edits) {
      const uint64_t r = media_duration_of(working[i]);
      std::vector<EditEntry> entries;
      for (const auto& e : *track.edits) {
        if (e.media_time < 0) {
          entries.push_back(e);
          continue;
        }
        if (static_cast<uint64_t>(e.media_time) >= r) break;
        EditEntry kept = e;
        if (e.media_rate != 0) {
          kept.segment_duration = std::min(
              e.segment_duration, scale_exact(r - static_cast<uint64_t>(e.media_time), moov.timescale, track.timescale));
        }
        entries.push_back(kept);
      }
      plan.edit_plan = EditPlan{EditPlanKind::Replace, std::move(entries)};
    }
    plans.push_back(std::move(plan));
  }
  if (plans.empty()) return fail(ErrorKind::InvalidData, "mp4.no_usable_tracks");

  uint64_t first = ~uint64_t{0}, last = 0;
  for (const auto& plan : plans) {
    uint64_t sample = 0;
    for (const auto& c : plan.tables.chunks) {
      uint64_t bytes = 0;
      if (plan.tables.sizes.is_constant) {
        bytes = sat_mul(c.samples, plan.tables.sizes.constant_size);
      } else {
        for (uint64_t k = 0; k < c.samples; ++k) bytes = sat_add(bytes, plan.tables.sizes.size_of(sample + k));
      }
      sample += c.samples;
      first = std::min(first, c.offset);
      last = std::max(last, sat_add(c.offset, bytes));
    }
  }
  if (!(first < last && last <= data.size())) return fail(ErrorKind::InvalidData, "mp4.no_usable_samples");
  std::optional<InsertedBytes> inserted;
  {
    std::vector<SampleTables> kept;
    for (const auto& plan : plans) kept.push_back(plan.tables);
    MoovInfo view;
    // The checks are those of the tracks the plans keep, in the same order.
    for (size_t i = 0; i < moov.tracks.size(); ++i) {
      if (working[i].sample_count > 0) view.tracks.push_back(moov.tracks[i]);
    }
    Mp4Parse seen;
    seen.layout = parse.layout;
    seen.moov = std::move(view);
    inserted = find_inserted_bytes(data, seen, kept, cancel);
    if (inserted && sat_add(last, inserted->length) > data.size()) inserted.reset();
  }

  Buffer prefix;
  const auto& boxes = parse.layout.boxes;
  if (parse.ftyp_ok) {
    put_bytes(prefix, data.subspan(static_cast<size_t>(boxes.front().start),
                                   static_cast<size_t>(boxes.front().end - boxes.front().start)));
  } else {
    actions.emplace_back("mp4.ftyp_rebuilt");
    put_bytes(prefix, build_ftyp_box(is_quicktime(data, parse)));
  }
  for (const auto& b : boxes) {
    if ((b.fourcc == fourcc("meta") || b.fourcc == fourcc("uuid")) && !b.truncated) {
      put_bytes(prefix, data.subspan(static_cast<size_t>(b.start), static_cast<size_t>(b.end - b.start)));
    }
  }
  // Unknown bytes that were the media's own, pushed out by bytes inserted into it, are kept;
  // the inserted bytes are the ones removed.
  uint64_t gaps = sum_range_lengths(parse.layout.gaps);
  if (inserted && inserted->from_tail) gaps = sat_add(gaps, inserted->length);
  if (gaps > 0) actions.push_back(fmt::format("mp4.garbage_removed:{}", gaps));
  if (parse.layout.tail && !(inserted && inserted->from_tail)) {
    actions.push_back(fmt::format("mp4.trailing_garbage_removed:{}", parse.layout.tail->end - parse.layout.tail->start));
  }
  if (inserted && inserted->suspect_samples > 0) {
    // Where inside a sample the bytes went in cannot be told from the samples' framing: the
    // samples around the cut may have lost their end to it.
    actions.push_back(fmt::format("mp4.samples_damaged_at_inserted_bytes:{}", inserted->suspect_samples));
  }
  if (std::any_of(boxes.begin(), boxes.end(), [](const TopLevelBox& b) {
        return b.fourcc == fourcc("mdat") && (b.truncated || b.end_at_moov);
      })) {
    actions.emplace_back("mp4.mdat_size_fixed");
  }
  for (const auto& b : boxes) {
    if (b.fourcc != fourcc("mdat")) continue;
    if (b.start < moov.moov_start) actions.emplace_back("mp4.moov_moved_to_front");
    break;
  }
  // The media data is copied from the input as it stands; only the boxes around it are new.
  const Mp4FileParts parts =
      write_mp4_parts(prefix, true, last - first, first, build_moov_for_repair(data, moov.children, moov.timescale, plans));
  actions.push_back(
      fmt::format("mp4.playable_duration:{}", format_seconds(longest_presentation(plans, moov.timescale).value_or(0), moov.timescale)));
  SplicedOutput out;
  out.own.reserve(parts.head.size() + parts.tail.size());
  put_bytes(out.own, parts.head);
  put_bytes(out.own, parts.tail);
  out.pieces = {SplicedPiece{false, 0, parts.head.size()}};
  if (inserted && inserted->at > first) {
    out.pieces.push_back(SplicedPiece{true, first, inserted->at - first});
    out.pieces.push_back(SplicedPiece{true, inserted->at + inserted->length, last - inserted->at});
  } else if (inserted) {
    out.pieces.push_back(SplicedPiece{true, first + inserted->length, last - first});
  } else {
    out.pieces.push_back(SplicedPiece{true, first, last - first});
  }
  out.pieces.push_back(SplicedPiece{false, parts.head.size(), parts.tail.size()});
  out.actions = std::move(actions);
  return out;
}

EngineProbe Mp4RepairEngine::probe(Bytes bytes, std::optional<std::string_view> name) const {
  static constexpr FileKind kKinds[] = {FileKind::Mp4, FileKind::Mov};
  return probe_engine(bytes, name, kKinds, "mp4/mov");
}

ValidationReport Mp4RepairEngine::check_structure(Bytes bytes, const CancelFlag& cancel) const {
  return validate_isobmff(bytes, cancel);
}

}  // namespace vl::repair::media
