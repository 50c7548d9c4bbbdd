// Video access units in raw media bytes: where samples start and end, which are keyframes, and
// their picture order counts.
#pragma once

#include <cstdint>
#include <vector>

#include "domain/error.h"
#include "formats/media/mp4_nal.h"

namespace vl::formats::media {

// How far inside an oversized first sample a competing sample start is looked for.
inline constexpr uint64_t kOversizedLookAhead = 2'097'152;

enum class PocKind : uint8_t { Normal, Reset, Unknown };

struct AccessUnit {
  PocKind poc_kind = PocKind::Unknown;
  int64_t poc = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  bool keyframe = false;
};

struct AccessUnitRun {
  std::vector<AccessUnit> units;
  uint64_t end = 0;
  bool truncated = false;
};

struct SampleStartProbe {
  const NalStreamParser* parser = nullptr;
  Bytes data;
  uint64_t media_end = 0;
  uint64_t threshold = 0;
  const CancelFlag* cancel = nullptr;
};

bool can_start_sample(const NalStreamParser& parser, Bytes data, uint64_t pos, uint64_t end);
// max_units: stop once that many units are complete (a start test needs only the first).
AccessUnitRun parse_access_units(NalStreamParser& parser, Bytes data, uint64_t pos, uint64_t end,
                                 size_t max_units = SIZE_MAX);
std::pair<PocKind, int64_t> picture_order_count(NalStreamParser& parser, const NalInfo& first_slice);
bool plausible_next_picture(const NalStreamParser& parser, const NalInfo& first_slice);
bool is_sample_start(const SampleStartProbe& probe, uint64_t pos);

}  // namespace vl::formats::media
