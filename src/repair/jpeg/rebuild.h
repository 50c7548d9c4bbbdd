// Rebuilding the parts of a damaged JPEG that a cut and an appended EOI cannot mend: a header
// with junk between its segments or a segment cut short, and entropy-coded data that breaks
// off or goes astray part-way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/error.h"
#include "formats/jpeg/jpeg_scan.h"
#include "repair/engine.h"

namespace vl::repair {

// The stream from the SOI at `start` with its header segments laid end to end: bytes that are
// no marker between two segments, a segment whose length runs past the next segment's marker,
// and stuffed bytes in the header are dropped, the walk picking up at the next marker from
// which a whole header (a frame header and quantisation tables before the first SOS) follows.
// Everything from the first scan's data on is copied as it is. When nothing is dropped the
// stream is left empty: it would be the input from `start` as it stands.
struct ResyncedHeader {
  std::vector<uint8_t> stream;
  uint64_t dropped_bytes = 0;  // header bytes left out
  uint64_t resyncs = 0;        // places the walk picked up again
};
std::optional<ResyncedHeader> resynchronise_jpeg_header(formats::Bytes bytes, uint64_t start);

// Where libjpeg gives up on a stream read to its end (header, every scan's coefficients and the
// markers up to the EOI): the offset it had read to and its message. Nothing when it reads the
// stream through, warnings or not, or the picture is larger than is ever decoded.
struct DecodeFault {
  uint64_t offset = 0;
  std::string text;
};
std::optional<DecodeFault> jpeg_decode_fault(formats::Bytes stream);

// A copy of a JPEG whose scan data is damaged that decodes without a warning: the quantised
// coefficients the decoder reads are written again unchanged, except that every MCU of a
// restart interval that does not decode (without restart markers: from the start of the MCU
// row where decoding fails) is set to neutral grey. Nothing when the stream already decodes
// cleanly or the decoder cannot read it at all.
struct RebuiltScan {
  std::vector<uint8_t> data;
  uint64_t mcu_rows = 0;       // 0 when the scan could not be walked (progressive files)
  uint64_t mcu_rows_kept = 0;  // rows without a grey MCU
  uint64_t mcus = 0;
  uint64_t mcus_grey = 0;
  bool damage_unlocated = false;  // the scan decodes to its end but goes astray somewhere
};
[[nodiscard]] Result<std::optional<RebuiltScan>> rebuild_damaged_jpeg_scan(formats::Bytes stream,
                                                                           const CancelFlag& cancel);
// The same; a copy that keeps `stream`'s data as it stands is made in its buffer, which is then
// left empty. Nothing rebuilt leaves it as it was.
// `walked`, when given, is find_scan_damage's answer for `stream`, already had. `rewrite`: the
// stream holds bytes that are no segment, which the decoder passes over without a warning, so
// its coefficients are written again even when they decode cleanly.
[[nodiscard]] Result<std::optional<RebuiltScan>> rebuild_damaged_jpeg_scan(
    std::vector<uint8_t>& stream, const CancelFlag& cancel,
    std::optional<Result<std::optional<formats::ScanDamage>>> walked = std::nullopt, bool* unreadable = nullptr,
    bool rewrite = false);

}  // namespace vl::repair
