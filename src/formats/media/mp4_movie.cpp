/*
 * Turns the movie box of an MP4 or QuickTime file into tracks with consistent sample tables, then
 * counts how many samples of each track lie within the file. analyze_mp4_tracks builds the layout,
 * lets parse_moov read the movie boxes and checks chunk positions against the file. parse_trak
 * reads one track and either returns it or a reason why it is unusable, so one bad track does not
 * spoil the others. Tables that disagree are cut to the shortest count and the difference goes
 * into the track's notes. Box positions are absolute offsets, so later calls need the same data.
 */
#include "formats/media/mp4_movie.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "domain/bytes.h"
#include "formats/media/media_common.h"

namespace vl::formats::media {
namespace {

// A u32 at `at`, or 0 when it lies beyond the data.
uint32_t u32_or0(Bytes data, uint64_t at) { return at + 4 <= data.size() ? be32(data, static_cast<size_t>(at)) : 0; }
uint64_t u64_or0(Bytes data, uint64_t at) { return at + 8 <= data.size() ? be64(data, static_cast<size_t>(at)) : 0; }

// Reads the parent's whole child list on each call; code that needs several children reads the
// list once and uses first_child.
std::optional<Mp4Box> child_of(Bytes data, const Mp4Box& parent, const FourCC& type) {
  return first_child(read_child_boxes(data, parent.payload_start, parent.end), type);
}

// Serves both mvhd and mdhd, whose leading fields agree. Version 1 has 64-bit times, which moves
// the timescale from offset 12 to 20. The room demanded also covers the duration behind it.
std::optional<uint32_t> read_timescale(Bytes data, const Mp4Box& box) {
  const uint64_t p = box.payload_start;
  if (p >= data.size()) return std::nullopt;
  if (data[p] == 1) {
    if (p + 32 > data.size()) return std::nullopt;
    return be32(data, static_cast<size_t>(p + 20));
  }
  if (p + 20 > data.size()) return std::nullopt;
  return be32(data, static_cast<size_t>(p + 12));
}

using TrackOrReason = std::variant<Mp4Track, std::string>;

// A table of fixed-size entries: nothing when its header is unreadable.
template <typename Fn>
[[nodiscard]] Result<std::optional<TableHeader>> read_entries(Bytes data, const Mp4Box& box, uint64_t entry_size,
                                                const CancelFlag& cancel, Fn&& on_entry) {
  // The outcome has three forms: an error from the poll, an empty value for an unreadable header,
  // or the header, whose truncated flag says that fewer entries were read than declared. The
  // callback gets the absolute offset of each entry.
  const auto header = read_table_header(data, box.payload_start, box.end, entry_size);
  if (!header) return std::optional<TableHeader>{};
  CancelPoll poll(cancel);
  for (uint64_t i = 0; i < header->count; ++i) {
    VL_TRY_STATUS(poll.step());
    on_entry(header->entries_start + i * entry_size);
  }
  return header;
}

// An unusable track is returned as a value holding the reason; the error path is left to failures
// such as a cancelled poll. Edits, ctts and stss are optional, while a missing sample size, chunk
// or timing table makes the track unusable.
[[nodiscard]] Result<TrackOrReason> parse_trak(Bytes data, const Mp4Box& trak, const CancelFlag& cancel) {
  Mp4Track track;
  track.trak = trak;
  const auto children = read_child_boxes(data, trak.payload_start, trak.end);
  const auto tkhd = first_child(children, fourcc("tkhd"));
  if (!tkhd) return TrackOrReason{std::string("tkhd_missing")};
  {
    const uint64_t p = tkhd->payload_start;
    const bool v1 = p < data.size() && data[p] == 1;
    // Version 1 has 64-bit times before the id, hence 20 instead of 12. An id that cannot be read
    // becomes 0 and the track is kept.
    track.track_id = v1 ? (p + 24 > data.size() ? 0 : be32(data, static_cast<size_t>(p + 20)))
                        : (p + 16 > data.size() ? 0 : be32(data, static_cast<size_t>(p + 12)));
  }
  if (const auto edts = first_child(children, fourcc("edts"))) {
    if (const auto elst = child_of(data, *edts, fourcc("elst"))) {
      const uint64_t p = elst->payload_start;
      if (p + 8 <= data.size()) {
        const bool v1 = data[p] == 1;
        // Two 64-bit fields and the rate take 20 bytes; with 32-bit fields it is 12.
        const uint64_t entry = v1 ? 20 : 12;
        const uint64_t declared = be32(data, static_cast<size_t>(p + 4));
        // Only whole entries count: 30 bytes after the header hold two entries of 12.
        const uint64_t room = elst->end > p + 8 ? (elst->end - p - 8) / entry : 0;
        const uint64_t count = std::min({declared, room, kMaxEditEntries});
        std::vector<EditEntry> edits;
        edits.reserve(static_cast<size_t>(count));
        for (uint64_t i = 0; i < count; ++i) {
          const uint64_t e = p + 8 + i * entry;
          EditEntry edit;
          if (v1) {
            edit.segment_duration = u64_or0(data, e);
            edit.media_time = static_cast<int64_t>(u64_or0(data, e + 8));
            edit.media_rate = u32_or0(data, e + 16);
          } else {
            edit.segment_duration = u32_or0(data, e);
            // Goes through int32_t to keep the sign: 0xFFFFFFFF has to become -1, the mark of an
            // empty edit, and not 4294967295.
            edit.media_time = static_cast<int32_t>(u32_or0(data, e + 4));
            edit.media_rate = u32_or0(data, e + 8);
          }
          edits.push_back(edit);
        }
        track.edits = std::move(edits);
      }
    }
  }
  const auto mdia = first_child(children, fourcc("mdia"));
  if (!mdia) return TrackOrReason{std::string("mdia_missing")};
  const auto mdia_children = read_child_boxes(data, mdia->payload_start, mdia->end);
  const auto mdhd = first_child(mdia_children, fourcc("mdhd"));
  const auto timescale = mdhd ? read_timescale(data, *mdhd) : std::nullopt;
  if (!timescale) return TrackOrReason{std::string("mdhd_missing")};
  // Times in the track are counted in units of 1 / timescale, so zero leaves them without meaning.
  if (*timescale == 0) return TrackOrReason{std::string("mdhd_timescale_zero")};
  track.timescale = *timescale;
  if (const auto hdlr = first_child(mdia_children, fourcc("hdlr")); hdlr && hdlr->payload_start + 12 <= data.size()) {
    track.handler = fourcc_at(data, hdlr->payload_start + 8);
  }
  const auto minf = first_child(mdia_children, fourcc("minf"));
  const auto stbl = minf ? child_of(data, *minf, fourcc("stbl")) : std::nullopt;
  if (!stbl) return TrackOrReason{std::string("sample_table_missing")};
  const auto st = read_child_boxes(data, stbl->payload_start, stbl->end);
  const auto stsd = first_child(st, fourcc("stsd"));
  // The description box has to be whole and declare at least one entry.
  if (!stsd || stsd->truncated || stsd->payload_start + 8 > data.size() ||
      be32(data, static_cast<size_t>(stsd->payload_start + 4)) == 0) {
    return TrackOrReason{std::string("stsd_missing")};
  }
  track.stsd = *stsd;
  SampleTables& t = track.tables;

  // stts
  const auto stts = first_child(st, fourcc("stts"));
  if (!stts) return TrackOrReason{std::string("stts_missing")};
  // Kept in 64 bits, since the 32-bit counts of many runs can add up to more than 32 bits hold.
  uint64_t stts_sum = 0;
  {
    VL_TRY(auto h, read_entries(data, *stts, 8, cancel, [&](uint64_t e) {
      SttsEntry entry{u32_or0(data, e), u32_or0(data, e + 4)};
      stts_sum += entry.count;
      t.stts.push_back(entry);
    }));
    if (!h) return TrackOrReason{std::string("stts_corrupt")};
    if (h->truncated) track.notes.emplace_back("stts_truncated");
  }
  // ctts (optional)
  if (const auto ctts = first_child(st, fourcc("ctts"))) {
    // Collected apart from the track, so a table with an unreadable header stays absent instead of
    // looking like one that is present but empty.
    std::vector<CttsEntry> entries;
    VL_TRY(auto h, read_entries(data, *ctts, 8, cancel,
                          [&](uint64_t e) { entries.push_back(CttsEntry{u32_or0(data, e), u32_or0(data, e + 4)}); }));
    if (h) {
      if (h->truncated) track.notes.emplace_back("ctts_truncated");
      t.ctts = std::move(entries);
    }
  }
  // stss (optional)
  if (const auto stss = first_child(st, fourcc("stss"))) {
    std::vector<uint32_t> entries;
    VL_TRY(auto h, read_entries(data, *stss, 4, cancel, [&](uint64_t e) { entries.push_back(u32_or0(data, e)); }));
    if (h) {
      if (h->truncated) track.notes.emplace_back("stss_truncated");
      t.stss = std::move(entries);
    }
  }
  // Sample sizes
  uint64_t stsz_count = 0;
  // Shared by the remaining loops of this function, while read_entries uses a poll of its own.
  CancelPoll poll(cancel);
  if (const auto stsz = first_child(st, fourcc("stsz"))) {
    const uint64_t p = stsz->payload_start;
    if (p + 12 > data.size()) return TrackOrReason{std::string("stsz_corrupt")};
    const uint32_t sample_size = be32(data, static_cast<size_t>(p + 4));
    const uint32_t sample_count = be32(data, static_cast<size_t>(p + 8));
    // A non-zero size applies to every sample and no table follows. The declared count is taken as
    // it is here and gets limited by the other tables below.
    if (sample_size != 0) {
      t.sizes.is_constant = true;
      t.sizes.constant_size = sample_size;
      t.sizes.constant_count = sample_count;
      stsz_count = sample_count;
    } else {
      // A count of 1000 in a box with room for 600 entries reads 600 and leaves a note.
      const uint64_t room = stsz->end > p + 12 ? (stsz->end - (p + 12)) / 4 : 0;
      const uint64_t n = std::min({uint64_t{sample_count}, room, kMaxTableEntries});
      t.sizes.table.reserve(static_cast<size_t>(n));
      for (uint64_t i = 0; i < n; ++i) {
        VL_TRY_STATUS(poll.step());
        t.sizes.table.push_back(u32_or0(data, p + 12 + 4 * i));
      }
      if (n < sample_count) track.notes.emplace_back("stsz_truncated");
      stsz_count = n;
    }
  } else if (const auto stz2 = first_child(st, fourcc("stz2"))) {
    const uint64_t p = stz2->payload_start;
    if (p + 12 > data.size()) return TrackOrReason{std::string("stz2_corrupt")};
    const uint8_t field = data[p + 7];
    if (field != 4 && field != 8 && field != 16) return TrackOrReason{std::string("stz2_corrupt")};
    const uint32_t sample_count = be32(data, static_cast<size_t>(p + 8));
    // Computed in bits because a sample may take half a byte: ten bytes hold 20 samples of four
    // bits.
    const uint64_t room = stz2->end > p + 12 ? (stz2->end - (p + 12)) * 8 / field : 0;
    const uint64_t n = std::min({uint64_t{sample_count}, room, kMaxTableEntries});
    t.sizes.table.reserve(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i) {
      VL_TRY_STATUS(poll.step());
      const uint64_t base = p + 12;
      uint32_t v = 0;
      if (field == 4) {
        const uint64_t at = base + i / 2;
        const uint8_t b = at < data.size() ? data[at] : 0;
        // The high half comes first: 0x5A gives 5 and then 10.
        v = (i % 2 == 0) ? (b >> 4) : (b & 0x0F);
      } else if (field == 8) {
        v = base + i < data.size() ? data[base + i] : 0;
      } else {
        v = base + 2 * i + 2 <= data.size() ? be16(data, static_cast<size_t>(base + 2 * i)) : 0;
      }
      t.sizes.table.push_back(v);
    }
    if (n < sample_count) track.notes.emplace_back("stz2_truncated");
    stsz_count = n;
  } else {
    return TrackOrReason{std::string("stsz_missing")};
  }
  // Chunk offsets
  std::vector<uint64_t> offsets;
  {
    auto stco = first_child(st, fourcc("stco"));
    // The 32-bit table is preferred; co64 is read only when there is no stco.
    const bool wide = !stco;
    if (!stco) stco = first_child(st, fourcc("co64"));
    if (!stco) return TrackOrReason{std::string("chunk_offsets_missing")};
    VL_TRY(auto h, read_entries(data, *stco, wide ? 8 : 4, cancel, [&](uint64_t e) {
      if (wide) {
        // An offset that cannot be read becomes the largest value, which analyze_mp4_tracks finds
        // beyond the file, so counting stops at that chunk.
        offsets.push_back(e + 8 <= data.size() ? be64(data, static_cast<size_t>(e)) : ~uint64_t{0});
      } else {
        offsets.push_back(e + 4 <= data.size() ? be32(data, static_cast<size_t>(e)) : ~uint64_t{0});
      }
    }));
    if (!h) return TrackOrReason{std::string("chunk_offsets_corrupt")};
    if (h->truncated) track.notes.emplace_back("chunk_offsets_truncated");
  }
  // stsc
  struct StscEntry {
    // One entry holds from first_chunk, counted from 1, up to the chunk before the next entry's
    // first_chunk.
    uint32_t first_chunk, samples, description_index;
  };
  std::vector<StscEntry> stsc;
  {
    const auto box = first_child(st, fourcc("stsc"));
    if (!box) return TrackOrReason{std::string("stsc_missing")};
    // Read with a loop of its own because read_entries gives its callback no way to stop early.
    const auto h = read_table_header(data, box->payload_start, box->end, 12);
    if (!h) return TrackOrReason{std::string("stsc_corrupt")};
    if (h->truncated) track.notes.emplace_back("stsc_truncated");
    for (uint64_t i = 0; i < h->count; ++i) {
      VL_TRY_STATUS(poll.step());
      const uint64_t e = h->entries_start + 12 * i;
      StscEntry entry{u32_or0(data, e), u32_or0(data, e + 4), e + 12 <= data.size() ? be32(data, static_cast<size_t>(e + 8)) : 1};
      // The chunk numbers must rise strictly. With 1, 5, 5 the third entry is dropped and the
      // second one stays in force for the remaining chunks.
      if (entry.first_chunk == 0 || (!stsc.empty() && entry.first_chunk <= stsc.back().first_chunk)) {
        track.notes.emplace_back("stsc_order_broken");
        break;
      }
      stsc.push_back(entry);
    }
    // A track without chunks (the moov of a fragmented file) needs no chunk map.
    if (!offsets.empty() && (stsc.empty() || stsc.front().first_chunk != 1)) {
      return TrackOrReason{std::string("stsc_corrupt")};
    }
  }
  // Chunk list
  uint64_t chunk_sum = 0;
  t.chunks.reserve(offsets.size());
  // The check above guarantees an entry for chunk 1 whenever there are chunks. With entries at 1
  // (ten samples) and 4 (five samples) and six chunks, chunks 1 to 3 take the first and 4 to 6 the
  // second, which gives 45 samples.
  size_t in_force = 0;
  for (uint64_t k = 1; k <= offsets.size(); ++k) {
    VL_TRY_STATUS(poll.step());
    while (in_force + 1 < stsc.size() && stsc[in_force + 1].first_chunk <= k) ++in_force;
    const auto& e = stsc[in_force];
    t.chunks.push_back(ChunkRef{offsets[k - 1], e.samples, e.description_index});
    chunk_sum = sat_add(chunk_sum, e.samples);
  }
  // Reconciliation
  const uint64_t n = std::min({stsz_count, chunk_sum, stts_sum});
  if (!(stsz_count == chunk_sum && chunk_sum == stts_sum)) {
    track.notes.push_back(fmt::format("counts_differ:stsz={},chunks={},stts={}", stsz_count, chunk_sum, stts_sum));
  }
  // Set to the largest count for the moment, because trim_sample_tables returns at once when n is
  // not below sample_count. This way it cuts whenever the counts differ; listed_samples keeps the
  // larger number.
  t.sample_count = std::max(stsz_count, std::max(chunk_sum, stts_sum));
  track.listed_samples = t.sample_count;
  trim_sample_tables(t, n);
  t.sample_count = n;
  if (t.ctts) {
    const uint64_t sum = sum_entry_counts(*t.ctts);
    // Compared after trimming, so only a real shortage is filled. The last offset is repeated:
    // with 100 samples and runs covering 90 that end in offset 512, a run of 10 with 512 is added.
    // An empty table gets offset 0.
    if (sum < n) {
      track.notes.emplace_back("ctts_short");
      const uint32_t last = t.ctts->empty() ? 0 : t.ctts->back().offset;
      t.ctts->push_back(CttsEntry{static_cast<uint32_t>(std::min<uint64_t>(n - sum, 0xFFFFFFFFu)), last});
    }
  }
  return TrackOrReason{std::move(track)};
}

bool in_range(uint64_t v, const ByteRange& r) { return v >= r.start && v < r.end; }

}  // namespace

// The entry count sits four bytes into the payload and the entries start at eight. The count is
// held to the whole entries that fit before end and to kMaxTableEntries. With 60 declared, 8-byte
// entries and a 408-byte payload, 50 remain and truncated is set.
std::optional<TableHeader> read_table_header(Bytes data, uint64_t payload_start, uint64_t end, uint64_t entry_size) {
  if (payload_start + 8 > data.size() || entry_size == 0) return std::nullopt;
  const uint64_t declared = be32(data, static_cast<size_t>(payload_start + 4));
  const uint64_t room = end > payload_start + 8 ? (end - (payload_start + 8)) / entry_size : 0;
  const uint64_t count = std::min({declared, room, kMaxTableEntries});
  return TableHeader{count, payload_start + 8, count < declared};
}

Result<std::optional<MoovInfo>> parse_moov(Bytes data, const TopLevelBox& moov, const CancelFlag& cancel) {
  MoovInfo info;
  info.children = read_child_boxes(data, moov.start + moov.header_len, moov.end);
  const auto mvhd = first_child(info.children, fourcc("mvhd"));
  const auto timescale = mvhd ? read_timescale(data, *mvhd) : std::nullopt;
  // Without a usable movie timescale the box counts as no movie at all, and the caller goes on to
  // the next one.
  if (!timescale || *timescale == 0) return std::optional<MoovInfo>{};
  info.timescale = *timescale;
  info.moov_start = moov.start;
  info.moov_end = moov.end;
  info.truncated = moov.truncated;
  info.has_mvex = first_child(info.children, fourcc("mvex")).has_value();
  uint64_t ordinal = 0;
  for (const auto& child : info.children) {
    if (child.fourcc != fourcc("trak")) continue;
    // Counts unusable tracks too, so the ordinal gives the trak's place in the file, starting at
    // 1.
    ++ordinal;
    VL_TRY(auto parsed, parse_trak(data, child, cancel));
    if (auto* track = std::get_if<Mp4Track>(&parsed)) {
      info.tracks.push_back(std::move(*track));
    } else {
      info.unusable.push_back(UnusableTrack{ordinal, std::get<std::string>(parsed)});
    }
  }
  return std::optional<MoovInfo>(std::move(info));
}

// Cuts the tables to the first n samples. sample_count must be no smaller than the longest table
// on entry, otherwise a table that is too long stays uncut.
void trim_sample_tables(SampleTables& t, uint64_t n) {
  if (n >= t.sample_count) return;
  uint64_t left = n;
  size_t keep = 0;
  for (; keep < t.chunks.size() && left > 0; ++keep) {
    const uint64_t take = std::min<uint64_t>(t.chunks[keep].samples, left);
    // The chunk that reaches the limit keeps part of its samples: chunks of 10, 10 and 10 cut to
    // 25 become 10, 10 and 5. Chunks after it are dropped.
    t.chunks[keep].samples = static_cast<uint32_t>(take);
    left -= take;
  }
  t.chunks.resize(keep);
  // Works for stts and ctts alike, since both are runs with a count.
  auto cut_runs = [n](auto& runs) {
    uint64_t rest = n;
    size_t k = 0;
    for (; k < runs.size() && rest > 0; ++k) {
      const uint64_t take = std::min<uint64_t>(runs[k].count, rest);
      runs[k].count = static_cast<uint32_t>(take);
      rest -= take;
    }
    runs.resize(k);
  };
  cut_runs(t.stts);
  if (t.ctts) cut_runs(*t.ctts);
  if (!t.sizes.is_constant && t.sizes.table.size() > n) t.sizes.table.resize(static_cast<size_t>(n));
  // Sample numbers in stss start at 1, so n itself is still valid.
  if (t.stss) std::erase_if(*t.stss, [n](uint32_t s) { return s > n; });
  t.sample_count = n;
}

Result<Mp4Parse> analyze_mp4_tracks(Bytes data, const CancelFlag& cancel) {
  Mp4Parse parse;
  VL_TRY(auto layout, build_mp4_layout(data, cancel));
  parse.layout = std::move(layout);
  const auto& boxes = parse.layout.boxes;
  if (!boxes.empty()) {
    const auto& b = boxes.front();
    const uint64_t size = b.end - b.start;
    // Sixteen bytes are the header, the brand and its version, and each compatible brand adds
    // four, hence the multiple of four. The data size is checked before the brand at offset 8 is
    // read.
    parse.ftyp_ok = b.fourcc == fourcc("ftyp") && b.start == 0 && !b.truncated && size >= 16 && size <= 1024 &&
                    size % 4 == 0 && data.size() > 11 && is_valid_box_type(fourcc_at(data, 8));
  }
  parse.has_moof = std::any_of(boxes.begin(), boxes.end(), [](const TopLevelBox& b) { return b.fourcc == fourcc("moof"); });
  std::optional<MoovInfo> first_parsed;
  for (const auto& box : boxes) {
    if (box.fourcc != fourcc("moov")) continue;
    VL_TRY(auto moov, parse_moov(data, box, cancel));
    if (!moov) continue;
    // The first movie box with a usable track wins. If none has one, the first that parsed at all
    // is kept, so its list of unusable tracks is still reported.
    if (!moov->tracks.empty()) {
      parse.moov = std::move(moov);
      break;
    }
    if (!first_parsed) first_parsed = std::move(moov);
  }
  if (!parse.moov) parse.moov = std::move(first_parsed);
  // Without a movie the result holds just the layout and the flags, and usable stays empty.
  if (!parse.moov) return parse;

  // Sample data cannot lie in these boxes, so a chunk that points into one is wrong.
  std::vector<ByteRange> excluded{ByteRange{parse.moov->moov_start, parse.moov->moov_end}};
  for (const auto& b : boxes) {
    if (b.fourcc == fourcc("ftyp")) {
      excluded.push_back(ByteRange{b.start, b.end});
      break;
    }
  }
  const uint64_t length = data.size();
  CancelPoll poll(cancel);
  // Adds one number per track, also when it is 0, so usable and tracks share their indexes.
  for (const auto& track : parse.moov->tracks) {
    const SampleTables& t = track.tables;
    // counted is the number of samples that fit so far; sample is the index of the chunk's first
    // sample in the size table.
    uint64_t counted = 0, sample = 0;
    for (const auto& chunk : t.chunks) {
      VL_TRY_STATUS(poll.step());
      if (counted >= t.sample_count) break;
      // Counting ends at the first bad chunk instead of skipping it, so the result is always the
      // length of an unbroken run from the first sample.
      if (chunk.offset >= length ||
          std::any_of(excluded.begin(), excluded.end(), [&](const ByteRange& r) { return in_range(chunk.offset, r); })) {
        break;
      }
      // The nearest excluded box after the chunk bounds it: a chunk at 1000 with the moov at 5000
      // in a file of 8000 bytes must end by 5000.
      uint64_t limit = length;
      for (const auto& r : excluded) {
        if (r.start > chunk.offset && r.start < length) limit = std::min(limit, r.start);
      }
      const uint64_t here = std::min<uint64_t>(chunk.samples, t.sample_count - counted);
      bool stop = false;
      if (t.sizes.is_constant) {
        const uint64_t s = t.sizes.constant_size;
        if (sat_add(chunk.offset, sat_mul(s, here)) <= limit) {
          counted += here;
        } else {
          // Counts whole samples only: 1000 bytes left and samples of 300 give 3.
          counted += (limit - chunk.offset) / std::max<uint64_t>(s, 1);
          stop = true;
        }
      } else {
        uint64_t pos = chunk.offset;
        for (uint64_t i = 0; i < here; ++i) {
          // Samples in a chunk lie back to back, so each one starts where the last ended. The sum
          // saturates and then fails the test against limit instead of wrapping.
          const uint64_t end = sat_add(pos, t.sizes.size_of(sample + i));
          if (end > limit) {
            stop = true;
            break;
          }
          pos = end;
          ++counted;
        }
      }
      sample += here;
      if (stop) break;
    }
    parse.usable.push_back(std::min(counted, t.sample_count));
  }
  return parse;
}

// Looks for "mhlr" in the handler box's second field, which QuickTime fills and ISO files leave at
// zero. One such track is enough. The trak positions must come from this same data.
bool is_quicktime_layout(Bytes data, const std::vector<Mp4Track>& tracks) {
  for (const auto& track : tracks) {
    const auto mdia = child_of(data, track.trak, fourcc("mdia"));
    if (!mdia) continue;
    const auto hdlr = child_of(data, *mdia, fourcc("hdlr"));
    if (hdlr && hdlr->payload_start + 8 <= data.size() && bytes_equal(data, hdlr->payload_start + 4, "mhlr")) return true;
  }
  return false;
}

// The search includes from itself, so a caller that wants the following sound track passes the
// last result plus one.
std::optional<size_t> next_sound_track(const std::vector<Mp4Track>& tracks, size_t from) {
  for (size_t i = from; i < tracks.size(); ++i) {
    if (tracks[i].handler == fourcc("soun")) return i;
  }
  return std::nullopt;
}

// The result is in units of the track's timescale. Runs count only up to sample_count: with 100
// samples, runs of 100 at 1024 and 1 at 500 give 102400. Samples that no run covers add nothing.
uint64_t media_duration_of(const SampleTables& tables) {
  uint64_t left = tables.sample_count, total = 0;
  for (const auto& run : tables.stts) {
    const uint64_t n = std::min<uint64_t>(run.count, left);
    total = sat_add(total, sat_mul(run.delta, n));
    left -= n;
  }
  return total;
}

std::optional<SampleEntryRef> first_sample_entry(Bytes data, uint64_t payload, uint64_t stsd_end) {
  // Skips the version, the flags and the entry count at the head of the stsd payload.
  const uint64_t start = payload + 8;
  if (start + 8 > data.size() || start + 8 > stsd_end) return std::nullopt;
  const uint64_t size = be32(data, static_cast<size_t>(start));
  // The declared size is capped at the end of the table but has no lower bound, so end may lie
  // less than a header's length after start and callers must check it before reading fields.
  return SampleEntryRef{start, fourcc_at(data, start + 4), std::min(stsd_end, start + size)};
}

}  // namespace vl::formats::media
