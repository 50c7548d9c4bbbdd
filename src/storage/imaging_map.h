// The imaging map: which byte ranges of a source an imaging run has copied, which failed and
// which are bad, kept beside the image as a text file so that a run can be resumed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/error.h"

namespace vl::storage {

enum class MapStatus : uint8_t { Untried = 0, Finished = 1, Failed = 2, Bad = 3 };

// '?', '+', '*', '-'
char map_status_char(MapStatus status);

struct MapExtent {
  uint64_t pos = 0;
  uint64_t len = 0;
  uint32_t retries = 0;
  MapStatus status = MapStatus::Untried;

  friend bool operator==(const MapExtent&, const MapExtent&) = default;
};

// The extents cover [0, source_len) without gaps or overlaps, sorted by position, and no two
// neighbours share both status and retries. They are held in an ordered set keyed by
// position, so marking a range costs a logarithmic lookup plus the extents it touches, and
// the totals per status are kept as the map changes.
class ImagingMap {
 public:
  explicit ImagingMap(uint64_t source_len = 0);

  uint64_t source_len() const { return source_len_; }
  std::vector<MapExtent> extents() const;
  size_t extent_count() const { return extents_.size(); }
  uint64_t total(MapStatus status) const { return totals_[static_cast<size_t>(status)]; }
  // The extent holding pos; nullopt at or past source_len.
  std::optional<MapExtent> extent_at(uint64_t pos) const;

  void mark(uint64_t pos, uint64_t len, MapStatus status, uint32_t retries);

  friend bool operator==(const ImagingMap& a, const ImagingMap& b) {
    return a.source_len_ == b.source_len_ && a.extents() == b.extents();
  }

 private:
  struct Span {
    uint64_t len;
    uint32_t retries;
    MapStatus status;
  };
  using Spans = std::map<uint64_t, Span>;

  Spans::iterator split_at(uint64_t pos);  // makes pos the start of an extent (pos < len)
  void merge_around(Spans::iterator it);

  uint64_t source_len_;
  Spans extents_;
  std::array<uint64_t, 4> totals_{};
};

inline constexpr size_t kMaxMapLines = 10'000'000;
inline constexpr std::string_view kImagingMapHeader = "# vellarn imaging map v1";

ImagingMap new_imaging_map(uint64_t source_len);
void mark_map_range(ImagingMap& map, uint64_t pos, uint64_t len, MapStatus status, uint32_t retries);
uint64_t imaging_map_bytes_with_status(const ImagingMap& map, MapStatus status);
std::string write_imaging_map(const ImagingMap& map);
// Fails (InvalidData) with "bad map line", "bad retries", "bad offset", "bad length",
// "bad state" or "missing source_len".
[[nodiscard]] Result<ImagingMap> read_imaging_map(std::string_view text);

// The image's name with ".map" appended.
std::string imaging_map_path(const std::string& image_path);

// Replaces a file as a whole with a text, so that a crash leaves the old text or the new one:
// the program's output home (safety::replace_durably) in the program, a stand-in in tests.
using MapFileWriter = std::function<Status(const std::string& path, std::string_view text)>;

// Saves the map's text through the writer. Failures are the writer's (DestinationInvalid with
// the operating system's error text); the old map then stays as it was.
[[nodiscard]] Status save_imaging_map(const ImagingMap& map, const std::string& map_path, const MapFileWriter& writer);

}  // namespace vl::storage
