/*
 * Serialises a repaired movie: it writes a new moov from track plans and places it before or after
 * one mdat box that holds the media data. Control runs from write_mp4_parts into a MoovBuilder
 * callback, then build_moov, rebuild_mp4_chunks for each track and write_stbl for its sample
 * tables. Boxes that need no change are copied byte for byte from the source, while durations,
 * edit lists and sample tables are written anew. Chunk offsets depend on where the payload lands,
 * which in turn depends on the size of a leading moov, so the builder may run several times with a
 * different OffsetShift. All writers append to one Buffer and fix up box sizes afterwards.
 */
#include "repair/media/mp4_writer.h"

#include <algorithm>
#include <limits>

#include "domain/bytes.h"
#include "platform/memory.h"

namespace vl::repair::media {

using formats::Bytes;
using formats::media::Buffer;
using formats::media::CttsEntry;
using formats::media::EditEntry;
using formats::media::FourCC;
using formats::media::Mp4Box;
using formats::media::SampleTables;
using formats::media::SttsEntry;
using formats::media::first_child;
using formats::media::fourcc;
using formats::media::media_duration_of;
using formats::media::put_be32;
using formats::media::put_be64;
using formats::media::put_bytes;
using formats::media::put_text;
using formats::media::read_child_boxes;
using formats::media::scale_exact;
using formats::media::store_be32;
using formats::media::store_be64;

namespace {

// Starts a box: a size placeholder and the type; returns where the box starts.
size_t open_box(Buffer& out, const char* type) {
  // A position is kept instead of a pointer because the buffer may reallocate while the box's
  // content is appended.
  const size_t at = out.size();
  put_be32(out, 0);
  put_text(out, std::string_view(type, 4));
  return at;
}

// Everything appended since open_box counts as the box's content, header included, so nested boxes
// have to be closed from the inside out. The size field has 32 bits and is capped rather than
// wrapped.
void close_box(Buffer& out, size_t at) {
  const uint64_t size = out.size() - at;
  store_be32(out, at, static_cast<uint32_t>(std::min<uint64_t>(size, 0xFFFFFFFFu)));
}

void copy_box(Buffer& out, Bytes source, const Mp4Box& box) {
  put_bytes(out, source.subspan(static_cast<size_t>(box.start), static_cast<size_t>(box.end - box.start)));
}

// Adds with saturation, so absurd durations from a damaged edit list stick at the maximum instead
// of wrapping to a small value. An empty list gives 0.
uint64_t sum_segments(const std::vector<EditEntry>& entries) {
  uint64_t total = 0;
  for (const auto& e : entries) total = sat_add(total, e.segment_duration);
  return total;
}

// Writes the sample tables from plan.tables; of the old children only stsd and a few side tables
// are carried over. The old stts, stsc, stsz and offset tables are never copied, since they would
// contradict the rebuilt ones.
void write_stbl(Buffer& out, const TrackPlan& plan, const std::vector<Mp4Box>& old_children, const OffsetShift& shift,
                const OffsetMapping& mapping, bool use_co64) {
  const Bytes src = plan.source;
  const SampleTables& t = plan.tables;
  const size_t stbl = open_box(out, "stbl");
  // The description_index values written to stsc below refer to entries of this box, so it is
  // copied unchanged.
  if (const auto stsd = first_child(old_children, fourcc("stsd"))) copy_box(out, src, *stsd);
  // stts: runs of count 0 dropped, equal deltas merged.
  {
    std::vector<SttsEntry> runs;
    for (const auto& r : t.stts) {
      if (r.count == 0) continue;
      // The sum is checked in 64 bits because a merged count must still fit the 32-bit field;
      // otherwise a new run starts. For example (3, 512), (0, 7), (2, 512) becomes the single run
      // (5, 512), as the empty run is dropped before the comparison.
      if (!runs.empty() && runs.back().delta == r.delta && uint64_t{runs.back().count} + r.count <= 0xFFFFFFFFu) {
        runs.back().count += r.count;
      } else {
        runs.push_back(r);
      }
    }
    const size_t at = open_box(out, "stts");
    put_be32(out, 0);
    put_be32(out, static_cast<uint32_t>(runs.size()));
    for (const auto& r : runs) {
      put_be32(out, r.count);
      put_be32(out, r.delta);
    }
    close_box(out, at);
  }
  if (t.ctts) {
    std::vector<CttsEntry> runs;
    for (const auto& r : *t.ctts) {
      if (r.count == 0) continue;
      if (!runs.empty() && runs.back().offset == r.offset && uint64_t{runs.back().count} + r.count <= 0xFFFFFFFFu) {
        runs.back().count += r.count;
      } else {
        runs.push_back(r);
      }
    }
    // Offsets are held as raw 32-bit patterns. One that reads as negative needs version 1 of the
    // box, where offsets are signed; the version is the top byte of the word written below.
    const bool negative = std::any_of(runs.begin(), runs.end(), [](const CttsEntry& e) { return static_cast<int32_t>(e.offset) < 0; });
    const size_t at = open_box(out, "ctts");
    put_be32(out, negative ? 0x01000000u : 0);
    put_be32(out, static_cast<uint32_t>(runs.size()));
    for (const auto& r : runs) {
      put_be32(out, r.count);
      put_be32(out, r.offset);
    }
    close_box(out, at);
  }
  // A missing stss means that every sample is a sync sample, whereas a present but empty one means
  // that none is. The box is therefore written whenever the optional is set, even with no entries.
  if (t.stss) {
    const size_t at = open_box(out, "stss");
    put_be32(out, 0);
    put_be32(out, static_cast<uint32_t>(t.stss->size()));
    for (uint32_t s : *t.stss) put_be32(out, s);
    close_box(out, at);
  }
  {
    const size_t at = open_box(out, "stsc");
    put_be32(out, 0);
    const size_t count_at = out.size();
    put_be32(out, 0);
    uint32_t entries = 0;
    // Each entry covers its chunk and the following ones until the next entry, so a chunk like its
    // predecessor adds nothing. Chunks with 5, 5, 5 and 3 samples and one description give the
    // entries (1, 5) and (4, 3); chunk numbers start at 1.
    for (size_t i = 0; i < t.chunks.size(); ++i) {
      if (i > 0 && t.chunks[i].samples == t.chunks[i - 1].samples &&
          t.chunks[i].description_index == t.chunks[i - 1].description_index) {
        continue;
      }
      put_be32(out, static_cast<uint32_t>(i + 1));
      put_be32(out, t.chunks[i].samples);
      put_be32(out, t.chunks[i].description_index);
      ++entries;
    }
    // The number of runs is known only after the loop, so it replaces the zero written earlier.
    store_be32(out, count_at, entries);
    close_box(out, at);
  }
  {
    const size_t at = open_box(out, "stsz");
    put_be32(out, 0);
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(t.sample_count, 0xFFFFFFFFu));
    // With a constant size the box ends after the count; a size field of 0 announces a table with
    // one size per sample.
    if (t.sizes.is_constant) {
      put_be32(out, t.sizes.constant_size);
      put_be32(out, count);
    } else {
      put_be32(out, 0);
      put_be32(out, count);
      const uint64_t n = std::min<uint64_t>(t.sample_count, t.sizes.table.size());
      for (uint64_t i = 0; i < n; ++i) put_be32(out, t.sizes.table[static_cast<size_t>(i)]);
    }
    close_box(out, at);
  }
  {
    const size_t at = open_box(out, use_co64 ? "co64" : "stco");
    put_be32(out, 0);
    put_be32(out, static_cast<uint32_t>(t.chunks.size()));
    for (const auto& c : t.chunks) {
      // The plan keeps offsets as they were in the old file, and the mapping turns them into
      // positions in the output. The 32-bit form fits only if the caller has set use_co64 for
      // payloads that end beyond 4 GiB.
      const uint64_t offset = mapping(shift, c.offset);
      if (use_co64) {
        put_be64(out, offset);
      } else {
        put_be32(out, static_cast<uint32_t>(offset));
      }
    }
    close_box(out, at);
  }
  for (const auto& child : old_children) {
    if (child.truncated) continue;
    // Group descriptions do not refer to sample numbers, so they survive changed tables. The boxes
    // in the next branch describe individual samples or composition offsets and hold true only
    // while the tables are unchanged.
    if (child.fourcc == fourcc("sgpd")) {
      copy_box(out, src, child);
    } else if (!plan.strip_unknown && !plan.tables_changed &&
               (child.fourcc == fourcc("cslg") || child.fourcc == fourcc("sbgp") || child.fourcc == fourcc("sdtp") ||
                child.fourcc == fourcc("stps") || child.fourcc == fourcc("subs") || child.fourcc == fourcc("padb"))) {
      copy_box(out, src, child);
    }
  }
  close_box(out, stbl);
}

}  // namespace

// Moves an offset by the distance between old and new payload start. With the old media at 48 and
// the new payload at 1040, offset 500 becomes 1492. Offsets before the old start are raised to it
// first, which keeps the unsigned subtraction from wrapping.
uint64_t shift_chunk_offset(const OffsetShift& shift, uint64_t old_offset) {
  return shift.new_payload_start + (std::max(old_offset, shift.old_media_start) - shift.old_media_start);
}

// Gives the track's length in movie timescale units. Edit segments already use that unit and take
// precedence, whether new or kept; without entries the media duration is converted from the
// track's own timescale.
uint64_t track_presentation_duration(const TrackPlan& plan, uint32_t movie_timescale) {
  if (plan.edit_plan.kind == EditPlanKind::Replace && !plan.edit_plan.entries.empty()) {
    return sum_segments(plan.edit_plan.entries);
  }
  if (plan.edit_plan.kind == EditPlanKind::Keep && plan.old_edits && !plan.old_edits->empty()) {
    return sum_segments(*plan.old_edits);
  }
  return scale_exact(media_duration_of(plan.tables), movie_timescale, plan.timescale);
}

// Returns nullopt only for an empty plan list, which build_moov turns into a duration of 0.
std::optional<uint64_t> longest_presentation(const std::vector<TrackPlan>& plans, uint32_t movie_timescale) {
  std::optional<uint64_t> longest;
  for (const auto& p : plans) {
    const uint64_t d = track_presentation_duration(p, movie_timescale);
    if (!longest || d > *longest) longest = d;
  }
  return longest;
}

// Copies a header box and then overwrites its duration in the copy. Both offsets count from the
// payload start, where the version byte lies, and the version picks between them. The box keeps
// its version and size, so a version 0 duration is capped at 32 bits.
void patch_duration_box(Buffer& out, Bytes source, const Mp4Box& box, uint64_t offset_v0, uint64_t offset_v1,
                        uint64_t duration, bool zero_times) {
  const size_t start = out.size();
  copy_box(out, source, box);
  const uint64_t payload = start + (box.payload_start - box.start);
  if (payload >= out.size()) return;
  // The copy is the last thing in the buffer, so the buffer's end is also the box's end; fields
  // cut off in a short box are left alone.
  auto inside = [&](uint64_t at, uint64_t n) { return at + n <= out.size(); };
  if (out[payload] == 1) {
    if (inside(payload + offset_v1, 8)) store_be64(out, payload + offset_v1, duration);
    // Creation and modification time follow the version and flags word, with 8 bytes each in
    // version 1 and 4 each in version 0.
    if (zero_times && inside(payload + 4, 16)) std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(payload + 4), 16, 0);
  } else {
    if (inside(payload + offset_v0, 4)) {
      store_be32(out, payload + offset_v0, static_cast<uint32_t>(std::min<uint64_t>(duration, 0xFFFFFFFFu)));
    }
    if (zero_times && inside(payload + 4, 8)) std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(payload + 4), 8, 0);
  }
}

void write_edts_box(Buffer& out, const std::vector<EditEntry>& entries) {
  // The version holds for the whole box, so one entry that does not fit 32 bits widens them all. A
  // media_time of -1, which marks an empty edit, fits version 0 and is stored there as 0xFFFFFFFF.
  const bool v1 = std::any_of(entries.begin(), entries.end(), [](const EditEntry& e) {
    return e.segment_duration > 0xFFFFFFFFu || e.media_time < std::numeric_limits<int32_t>::min() ||
           e.media_time > std::numeric_limits<int32_t>::max();
  });
  const size_t edts = open_box(out, "edts");
  const size_t elst = open_box(out, "elst");
  put_be32(out, v1 ? 0x01000000u : 0);
  put_be32(out, static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) {
    if (v1) {
      put_be64(out, e.segment_duration);
      put_be64(out, static_cast<uint64_t>(e.media_time));
    } else {
      put_be32(out, static_cast<uint32_t>(e.segment_duration));
      put_be32(out, static_cast<uint32_t>(static_cast<int32_t>(e.media_time)));
    }
    put_be32(out, e.media_rate);
  }
  close_box(out, elst);
  close_box(out, edts);
}

// Walks the old trak in order and replaces only the durations, the edit list and stbl, so the
// remaining boxes keep their places. Boxes are read from plan.source, which belongs to the plan
// and need not be the source given to build_moov.
void rebuild_mp4_chunks(Buffer& out, const TrackPlan& plan, uint32_t movie_timescale, const OffsetShift& shift,
                        const OffsetMapping& mapping, bool use_co64) {
  const Bytes src = plan.source;
  const uint64_t media_duration = media_duration_of(plan.tables);
  const uint64_t track_duration = track_presentation_duration(plan, movie_timescale);
  const auto children = read_child_boxes(src, plan.trak.payload_start, plan.trak.end);
  const bool has_edts = first_child(children, fourcc("edts")).has_value();
  const size_t trak = open_box(out, "trak");
  for (const auto& child : children) {
    if (child.fourcc == fourcc("tkhd")) {
      // In tkhd the duration follows the track ID and a reserved word, hence 20 and 28. The mdhd
      // and mvhd boxes have just a timescale before it, hence 16 and 24.
      patch_duration_box(out, src, child, 20, 28, track_duration, plan.zero_times);
      // A trak without edts has no place where the new edit list would be swapped in, so it goes
      // right after tkhd.
      if (!has_edts && plan.edit_plan.kind == EditPlanKind::Replace) write_edts_box(out, plan.edit_plan.entries);
    } else if (child.fourcc == fourcc("edts")) {
      if (plan.edit_plan.kind == EditPlanKind::Keep) {
        if (!plan.strip_unknown) copy_box(out, src, child);
      } else if (plan.edit_plan.kind == EditPlanKind::Replace) {
        write_edts_box(out, plan.edit_plan.entries);
      }
    } else if (child.fourcc == fourcc("mdia")) {
      const size_t mdia = open_box(out, "mdia");
      for (const auto& m : read_child_boxes(src, child.payload_start, child.end)) {
        if (m.fourcc == fourcc("hdlr")) {
          copy_box(out, src, m);
        } else if (m.fourcc == fourcc("mdhd")) {
          // The duration here is in the track's own timescale, unlike the one in tkhd.
          patch_duration_box(out, src, m, 16, 24, media_duration, plan.zero_times);
        } else if (m.fourcc == fourcc("minf")) {
          const size_t minf = open_box(out, "minf");
          for (const auto& n : read_child_boxes(src, m.payload_start, m.end)) {
            static constexpr FourCC kCopied[] = {fourcc("dinf"), fourcc("vmhd"), fourcc("smhd"), fourcc("hmhd"),
                                                 fourcc("nmhd"), fourcc("gmhd"), fourcc("sthd"), fourcc("hdlr")};
            if (std::find(std::begin(kCopied), std::end(kCopied), n.fourcc) != std::end(kCopied)) {
              copy_box(out, src, n);
            } else if (n.fourcc == fourcc("stbl")) {
              write_stbl(out, plan, read_child_boxes(src, n.payload_start, n.end), shift, mapping, use_co64);
            } else if (!plan.strip_unknown && !n.truncated) {
              copy_box(out, src, n);
            }
          }
          close_box(out, minf);
        } else if (!plan.strip_unknown && !m.truncated) {
          copy_box(out, src, m);
        }
      }
      close_box(out, mdia);
    } else if (!plan.strip_unknown && !child.truncated) {
      copy_box(out, src, child);
    }
  }
  close_box(out, trak);
}

Buffer build_moov(Bytes source, const std::vector<Mp4Box>& children, uint32_t movie_timescale,
                  const std::vector<TrackPlan>& plans, bool strip_extras, bool zero_times, const OffsetShift& shift,
                  const OffsetMapping& mapping, bool use_co64) {
  const uint64_t mvhd_duration = longest_presentation(plans, movie_timescale).value_or(0);
  Buffer out;
  const size_t moov = open_box(out, "moov");
  bool had_trak = false;
  for (const auto& child : children) {
    // The mvex box announces movie fragments, while the new moov describes its samples entirely
    // through its own tables.
    if (child.fourcc == fourcc("mvex")) continue;
    if (child.fourcc == fourcc("mvhd")) {
      patch_duration_box(out, source, child, 16, 24, mvhd_duration, zero_times);
    } else if (child.fourcc == fourcc("trak")) {
      had_trak = true;
      for (const auto& plan : plans) {
        // Plans are matched by the position of their trak box, and a trak without a plan is left
        // out of the output.
        if (plan.trak.start == child.start) {
          rebuild_mp4_chunks(out, plan, movie_timescale, shift, mapping, use_co64);
          break;
        }
      }
    } else if (!strip_extras && !child.truncated) {
      copy_box(out, source, child);
    }
  }
  // Without any trak among the children there is no place to match, so all plans are appended in
  // their given order.
  if (!plans.empty() && !had_trak) {
    for (const auto& plan : plans) rebuild_mp4_chunks(out, plan, movie_timescale, shift, mapping, use_co64);
  }
  close_box(out, moov);
  return out;
}

// The leading numbers are the complete box sizes: 20 is size, type, major brand, version and one
// compatible brand, and 32 has four compatible brands.
Buffer build_ftyp_box(bool quicktime) {
  Buffer out;
  out.reserve(32);
  if (quicktime) {
    put_be32(out, 20);
    put_text(out, "ftypqt  ");
    put_be32(out, 0x20050300);
    put_text(out, "qt  ");
  } else {
    put_be32(out, 32);
    put_text(out, "ftypisom");
    put_be32(out, 0x00000200);
    put_text(out, "isomiso2avc1mp41");
  }
  return out;
}

// Returns the bytes before and after the media data, so the caller can place the media itself
// without a copy here. The mdat header is always the end of head, and the payload must follow it
// directly.
Mp4FileParts write_mp4_parts(Bytes prefix, bool moov_first, uint64_t media_size, uint64_t old_media_start,
                             const MoovBuilder& build) {
  const uint64_t m = media_size;
  // The short header stores m + 8 in 32 bits. Larger payloads take 16 bytes: a size of 1, the type
  // and a 64-bit size.
  const uint64_t header = m < 0xFFFFFFF0u ? 8 : 16;
  bool use_co64 = false;
  Buffer moov;
  OffsetShift shift{prefix.size() + header, old_media_start};
  if (moov_first) {
    uint64_t size = 0;
    // The moov size is needed for the offsets inside it, so it is guessed and corrected. With a
    // 32-byte prefix, an 8-byte header and a 1000-byte moov, the first round assumes a payload at
    // 40, the second uses 1040, and the equal size ends the loop.
    for (int round = 0; round < 4; ++round) {
      shift.new_payload_start = prefix.size() + size + header;
      // The switch to 64-bit offsets is never taken back, so the moov cannot alternate between two
      // sizes from round to round.
      if (shift.new_payload_start + m > 0xFFFFFFFFu) use_co64 = true;
      moov = build(shift, use_co64);
      if (moov.size() == size) break;
      size = moov.size();
    }
    // The last build must match the offsets it was made for.
    if (prefix.size() + moov.size() + header != shift.new_payload_start) {
      shift.new_payload_start = prefix.size() + moov.size() + header;
      moov = build(shift, use_co64);
    }
  } else {
    // A moov behind the media does not move the payload, so one build is enough.
    if (shift.new_payload_start + m > 0xFFFFFFFFu) use_co64 = true;
    moov = build(shift, use_co64);
  }
  Mp4FileParts parts;
  parts.head.reserve(prefix.size() + (moov_first ? moov.size() : 0) + 16);
  put_bytes(parts.head, prefix);
  if (moov_first) put_bytes(parts.head, moov);
  if (header == 8) {
    put_be32(parts.head, static_cast<uint32_t>(m + 8));
    put_text(parts.head, "mdat");
  } else {
    put_be32(parts.head, 1);
    put_text(parts.head, "mdat");
    put_be64(parts.head, m + 16);
  }
  if (!moov_first) parts.tail = std::move(moov);
  return parts;
}

Buffer write_mp4_file(Bytes prefix, bool moov_first, Bytes media, uint64_t old_media_start, const MoovBuilder& build) {
  const Mp4FileParts parts = write_mp4_parts(prefix, moov_first, media.size(), old_media_start, build);
  Buffer out;
  // Reserving the full size first keeps the buffer in place while it is filled, so the huge page
  // advice applies to the memory that is really written.
  out.reserve(parts.head.size() + media.size() + parts.tail.size());
  platform::advise_huge_pages(out.data(), out.capacity());
  put_bytes(out, parts.head);
  put_bytes(out, media);
  put_bytes(out, parts.tail);
  return out;
}

MoovBuilder build_moov_for_repair(Bytes source, const std::vector<Mp4Box>& children, uint32_t movie_timescale,
                                  const std::vector<TrackPlan>& plans) {
  // The children and plans are captured by reference and must outlive the returned builder; source
  // is a view whose bytes must stay valid too. Repair keeps extra boxes and time stamps, hence the
  // two false arguments.
  return [source, &children, movie_timescale, &plans](const OffsetShift& shift, bool use_co64) {
    return build_moov(source, children, movie_timescale, plans, false, false, shift, shift_chunk_offset, use_co64);
  };
}

}  // namespace vl::repair::media
