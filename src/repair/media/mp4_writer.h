// Writes a new MP4/MOV file from parts of an old one: a prefix of top-level boxes, a movie box
// rebuilt from per-track plans, and one media data box with a span of the old media bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "formats/media/media_common.h"
#include "formats/media/mp4_movie.h"

namespace vl::repair::media {

enum class EditPlanKind : uint8_t { Keep, Replace, Drop };

struct EditPlan {
  EditPlanKind kind = EditPlanKind::Keep;
  std::vector<formats::media::EditEntry> entries;  // Replace only
};

struct TrackPlan {
  std::optional<std::vector<formats::media::EditEntry>> old_edits;
  EditPlan edit_plan;
  formats::media::Mp4Box trak;
  formats::Bytes source;
  formats::media::SampleTables tables;
  uint32_t timescale = 1;
  bool strip_unknown = false;
  bool tables_changed = false;
  bool zero_times = false;
};

struct OffsetShift {
  uint64_t new_payload_start = 0;
  uint64_t old_media_start = 0;
};

using OffsetMapping = std::function<uint64_t(const OffsetShift&, uint64_t)>;
using MoovBuilder = std::function<formats::media::Buffer(const OffsetShift&, bool use_co64)>;

// A new file without its media bytes: everything before them (prefix, the movie box when it
// comes first, the media data box header) and everything after them (the movie box otherwise).
struct Mp4FileParts {
  formats::media::Buffer head;
  formats::media::Buffer tail;
};
Mp4FileParts write_mp4_parts(formats::Bytes prefix, bool moov_first, uint64_t media_size, uint64_t old_media_start,
                             const MoovBuilder& build);
formats::media::Buffer write_mp4_file(formats::Bytes prefix, bool moov_first, formats::Bytes media,
                                      uint64_t old_media_start, const MoovBuilder& build);
formats::media::Buffer build_moov(formats::Bytes source, const std::vector<formats::media::Mp4Box>& children,
                                  uint32_t movie_timescale, const std::vector<TrackPlan>& plans, bool strip_extras,
                                  bool zero_times, const OffsetShift& shift, const OffsetMapping& mapping,
                                  bool use_co64);
void rebuild_mp4_chunks(formats::media::Buffer& out, const TrackPlan& plan, uint32_t movie_timescale,
                        const OffsetShift& shift, const OffsetMapping& mapping, bool use_co64);
void write_edts_box(formats::media::Buffer& out, const std::vector<formats::media::EditEntry>& entries);
void patch_duration_box(formats::media::Buffer& out, formats::Bytes source, const formats::media::Mp4Box& box,
                        uint64_t offset_v0, uint64_t offset_v1, uint64_t duration, bool zero_times);
formats::media::Buffer build_ftyp_box(bool quicktime);
uint64_t shift_chunk_offset(const OffsetShift& shift, uint64_t old_offset);
uint64_t track_presentation_duration(const TrackPlan& plan, uint32_t movie_timescale);
std::optional<uint64_t> longest_presentation(const std::vector<TrackPlan>& plans, uint32_t movie_timescale);
// The build callback of the repair engine: no stripping, times kept, offsets shifted.
MoovBuilder build_moov_for_repair(formats::Bytes source, const std::vector<formats::media::Mp4Box>& children,
                                  uint32_t movie_timescale, const std::vector<TrackPlan>& plans);

}  // namespace vl::repair::media
