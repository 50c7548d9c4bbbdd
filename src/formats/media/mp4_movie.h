// The movie box of an MP4/MOV file: one record per track with its sample tables, the notes on
// repairable table damage, the reasons why a track cannot be used, and how many of each
// track's leading samples really lie inside the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/media/mp4_box.h"

namespace vl::formats::media {

// Entries read from one sample table at most.
inline constexpr uint64_t kMaxTableEntries = 50'000'000;
// Edit-list entries read at most.
inline constexpr uint64_t kMaxEditEntries = 10'000;

struct ChunkRef {
  uint64_t offset = 0;  // all ones when the entry could not be read
  uint32_t samples = 0;
  uint32_t description_index = 1;
};

struct SttsEntry {
  uint32_t count = 0;
  uint32_t delta = 0;
};

struct CttsEntry {
  uint32_t count = 0;
  uint32_t offset = 0;  // signed where a sign matters
};

// Constant {size, count} when is_constant, else one size per sample in table.
struct SampleSizes {
  bool is_constant = false;
  uint32_t constant_size = 0;
  uint32_t constant_count = 0;
  std::vector<uint32_t> table;

  // The size of sample i (0-based); 0 beyond a table.
  uint32_t size_of(uint64_t i) const {
    if (is_constant) return constant_size;
    return i < table.size() ? table[static_cast<size_t>(i)] : 0;
  }
};

struct SampleTables {
  std::vector<ChunkRef> chunks;
  std::vector<SttsEntry> stts;
  SampleSizes sizes;
  std::optional<std::vector<CttsEntry>> ctts;
  std::optional<std::vector<uint32_t>> stss;
  uint64_t sample_count = 0;
};

struct EditEntry {
  uint64_t segment_duration = 0;
  int64_t media_time = 0;
  uint32_t media_rate = 0;  // the four bytes as stored, read big-endian
};

struct Mp4Track {
  SampleTables tables;
  std::vector<std::string> notes;
  std::optional<std::vector<EditEntry>> edits;
  Mp4Box trak;
  Mp4Box stsd;
  uint32_t track_id = 0;
  FourCC handler{' ', ' ', ' ', ' '};
  uint32_t timescale = 1;
  // The most samples any one of its tables (sizes, chunks, decoding times) lists; above
  // tables.sample_count when the tables disagree and the track was cut to the count all hold.
  uint64_t listed_samples = 0;
};

struct UnusableTrack {
  uint64_t ordinal = 0;
  std::string reason;
};

struct MoovInfo {
  std::vector<Mp4Box> children;
  std::vector<Mp4Track> tracks;
  std::vector<UnusableTrack> unusable;
  uint64_t moov_start = 0;
  uint64_t moov_end = 0;
  uint32_t timescale = 1;
  bool truncated = false;
  bool has_mvex = false;
};

struct Mp4Parse {
  Mp4Layout layout;
  std::vector<uint64_t> usable;
  std::optional<MoovInfo> moov;
  bool ftyp_ok = false;
  bool has_moof = false;
};

struct TableHeader {
  uint64_t count = 0;
  uint64_t entries_start = 0;
  bool truncated = false;
};

std::optional<TableHeader> read_table_header(Bytes data, uint64_t payload_start, uint64_t end, uint64_t entry_size);
[[nodiscard]] Result<std::optional<MoovInfo>> parse_moov(Bytes data, const TopLevelBox& moov, const CancelFlag& cancel);
void trim_sample_tables(SampleTables& tables, uint64_t n);
[[nodiscard]] Result<Mp4Parse> analyze_mp4_tracks(Bytes data, const CancelFlag& cancel);
bool is_quicktime_layout(Bytes data, const std::vector<Mp4Track>& tracks);

template <typename Entry>
uint64_t sum_entry_counts(const std::vector<Entry>& entries) {
  uint64_t total = 0;
  for (const auto& e : entries) total += e.count;
  return total;
}

// The next track at or after position `from` whose handler is "soun".
std::optional<size_t> next_sound_track(const std::vector<Mp4Track>& tracks, size_t from);

// Sum over the stts runs of delta x min(count, samples left), from sample_count samples.
uint64_t media_duration_of(const SampleTables& tables);

// The first sample entry of a track's sample description (its box start, format and end).
struct SampleEntryRef {
  uint64_t start = 0;
  FourCC fourcc{};
  uint64_t end = 0;
};
std::optional<SampleEntryRef> first_sample_entry(Bytes data, uint64_t stsd_payload, uint64_t stsd_end);

}  // namespace vl::formats::media
