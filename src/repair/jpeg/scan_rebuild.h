// The JPEG rebuild: copies of a baseline file whose first scan is damaged, with the data that
// decodes kept as it stands and every lost MCU written as neutral grey in the file's own codes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "domain/error.h"
#include "formats/common.h"
#include "formats/jpeg/jpeg_scan.h"

namespace vl::repair {

// The copy `damage.sound_prefix` describes is the header and the scan's data as they stand up
// to the sound prefix (bytes[0, end)), then these bytes: the prefix's split byte, every later
// MCU in neutral grey (a DC value and AC coefficients of zero, coded with the file's own
// tables, restart markers where the interval puts them) and the EOI. Nothing without a sound
// prefix or when the tables have no codes for the grey MCUs.
std::optional<std::vector<uint8_t>> grey_tail_after_sound_prefix(formats::Bytes bytes, const formats::ScanDamage& damage);

// A copy of a file with restart markers that a decoder reads without a fault: the header up to
// the first scan's data, then every interval in order, those of `damage.kept_intervals` as they
// stand and every other in neutral grey, each closed by the restart marker of its number, and
// the EOI. Whatever lay between or after the intervals (bytes written over them, a marker of
// no kind a decoder takes) is left out. Nothing without restart markers or when the tables
// have no codes for the grey MCUs.
std::optional<std::vector<uint8_t>> splice_restart_intervals(formats::Bytes bytes, const formats::ScanDamage& damage);

// A first scan whose beginning was overwritten, laid out again from the part that survives:
// `header` runs from the SOI through the SOS (baseline, all components in the scan), `data`
// is the surviving entropy-coded data up to the EOI. Where that data picks up is found by
// decoding: with restart markers, at the first one, counted back from the end; without them,
// at the first MCU boundary that every decoding from the first bits of `data` comes to, on
// the one decoding that ends exactly with the data. The kept MCUs are the picture's last ones;
// the lost ones before them are written as neutral grey. Without restart markers the DC level
// the kept part starts from is lost with the data: it is set to the middle of the range that
// keeps every kept block within the sample range. Nothing when the data does not end with an
// EOI or does not decode to its end; `fits` false (and no entropy) when it holds more MCUs
// than the header's picture.
struct PlacedScanTail {
  std::vector<uint8_t> entropy;  // the whole scan's entropy-coded data, stuffed and padded
  uint64_t mcus_total = 0;
  uint64_t mcus_kept = 0;
  bool fits = true;
  uint64_t mcus_lost = 0;    // grey at the start
  uint64_t data_offset = 0;  // the byte of `data` where the kept MCUs begin
  bool dc_level_estimated = false;
};
[[nodiscard]] Result<std::optional<PlacedScanTail>> place_scan_tail(formats::Bytes header, formats::Bytes data,
                                                                   const CancelFlag& cancel);


}  // namespace vl::repair
