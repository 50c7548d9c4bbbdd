// The MP4/MOV repair engine: the diagnosis of a parsed file and its rebuild around the samples
// that really lie inside it; fragmented files are cut after their last complete fragment.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "formats/media/mp4_movie.h"
#include "repair/engine.h"

namespace vl::repair::media {

struct Mp4Analysis {
  std::vector<InspectIssue> issues;
  bool repairable = false;
};

Mp4Analysis analyze_mp4(uint64_t file_length, const formats::media::Mp4Parse& parse);
// (media duration, timescale) of every sound and video track that keeps samples.
std::vector<std::pair<uint64_t, uint32_t>> av_track_durations(const std::vector<formats::media::Mp4Track>& tracks,
                                                              const std::vector<formats::media::SampleTables>& working);
std::optional<std::pair<uint64_t, uint32_t>> earliest_end_time(const std::vector<std::pair<uint64_t, uint32_t>>& ends);
// value / timescale seconds with two decimals ("12.50").
std::string format_seconds(uint64_t value, uint32_t timescale);

[[nodiscard]] Result<InspectReport> inspect_mp4(formats::Bytes bytes, const CancelFlag& cancel);
[[nodiscard]] Result<RepairOutput> repair_mp4(formats::Bytes bytes, const CancelFlag& cancel);

// The repair of repair_mp4 as pieces: the new boxes and the input's media data as a range.
[[nodiscard]] Result<SplicedOutput> repair_mp4_pieces(formats::Bytes data, const CancelFlag& cancel);

class Mp4RepairEngine final : public RepairEngine {
 public:
  std::string_view id() const override { return "repair.mp4"; }
  EngineProbe probe(formats::Bytes bytes, std::optional<std::string_view> name) const override;
  [[nodiscard]] Result<InspectReport> inspect(formats::Bytes bytes, const CancelFlag& cancel) const override {
    return inspect_mp4(bytes, cancel);
  }
  [[nodiscard]] Result<RepairOutput> repair(formats::Bytes bytes, const CancelFlag& cancel) const override {
    return repair_mp4(bytes, cancel);
  }
  ValidationReport check_structure(formats::Bytes bytes, const CancelFlag& cancel) const override;
  [[nodiscard]] Result<RepairOutput> repair_with_reference(formats::Bytes damaged, formats::Bytes reference,
                                                           const CancelFlag& cancel) const override;
  bool writes_pieces() const override { return true; }
  [[nodiscard]] Result<SplicedOutput> repair_pieces(formats::Bytes bytes, const CancelFlag& cancel) const override {
    return repair_mp4_pieces(bytes, cancel);
  }
};

}  // namespace vl::repair::media
