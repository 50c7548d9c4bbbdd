// JPEG: a marker walk from SOI to EOI that steps over segments and entropy-coded scans.
#include <cstring>

#include "carving/families/families.h"

namespace vl::carving {

namespace {

// Finds the end of a JPEG whose SOI is at offset 0. Segments are skipped by their length fields,
// so an EOI inside an embedded thumbnail is not mistaken for the end. After an SOS the
// entropy-coded bytes are searched for the next real marker, and the outer loop resumes there. An
// EOI counts only once has_frame and scan_done are set, and broken() needs both too before it
// offers a low-confidence length.
inline constexpr uint64_t kJpegMaxSteps = 1'000'000;

// The C0-CF range also holds DHT (C4), JPG (C8) and DAC (CC), which do not start a frame.
bool is_frame_marker(uint8_t code) { return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC; }

bool is_valid_first_marker(uint8_t code) {
  return (code >= 0xE0 && code <= 0xEF) || code == 0xDB || code == 0xDD || code == 0xFE ||
         (code >= 0xC0 && code <= 0xCF);
}

}  // namespace

std::optional<Resolution> resolve_jpeg(BoundedReader& reader) {
  bool has_tables = false;
  bool has_frame = false;
  bool scan_done = false;

  auto broken = [&](uint64_t at) -> std::optional<Resolution> {
    if (!has_frame || !scan_done || reader.is_aborted()) return std::nullopt;
    Resolution r = new_resolution(at, Confidence::Low, FileKind::Jpeg, "structure_broken_before_eoi");
    add_warning(r, codes::kTruncatedOrCorrupt);
    return r;
  };

  uint64_t pos = 2;
  for (uint64_t steps = 0; steps < kJpegMaxSteps; ++steps) {
    auto b = reader.read_u8(pos);
    if (!b) return std::nullopt;
    if (*b != 0xFF) return broken(pos);
    uint64_t m = pos + 1;
    std::optional<uint8_t> code;
    for (;;) {
      code = reader.read_u8(m);
      if (!code) return std::nullopt;
      if (*code != 0xFF) break;
      ++m;
    }
    const uint8_t c = *code;
    // m is 3 only for a first marker without fill bytes, as the walk starts at 2 and moves
    // forward.
    if (m == 3 && !is_valid_first_marker(c)) return std::nullopt;
    if (c == 0x01 || (c >= 0xD0 && c <= 0xD7)) {
      pos = m + 1;
      continue;
    }
    if (c == 0x00 || c == 0xD8) return broken(m + 1);
    if (c == 0xD9) {
      if (!has_frame || !scan_done) return std::nullopt;
      Resolution r = new_resolution(m + 1, has_tables ? Confidence::Medium : Confidence::Low, FileKind::Jpeg,
                                    "marker_walk_to_eoi");
      add_evidence(r, "no_internal_checksum_in_format");
      return r;
    }
    auto len = reader.read_u16_be(m + 1);
    if (!len) return std::nullopt;
    // The length counts its own two bytes, so 2 is an empty segment and anything less is
    // malformed.
    if (*len < 2) return broken(m + 1);
    const uint64_t next = m + 1 + *len;
    if (c == 0xC4 || c == 0xDB) has_tables = true;
    if (is_frame_marker(c)) has_frame = true;
    if (c != 0xDA) {
      pos = next;
      continue;
    }
    if (!has_frame) return std::nullopt;
    // Entropy-coded data: find the 0xFF that is neither a stuffed byte nor a restart marker.
    ++steps;
    uint64_t q = next;
    for (;;) {
      auto w = reader.window_at(q);
      if (!w) {
        if (reader.is_aborted()) return std::nullopt;
        Resolution r = new_resolution(reader.limit(), Confidence::Low, FileKind::Jpeg, "eoi_not_found");
        add_warning(r, codes::kTruncatedOrTooLarge);
        return r;
      }
      const auto* hit = static_cast<const uint8_t*>(std::memchr(w->data(), 0xFF, w->size()));
      if (hit == nullptr) {
        q += w->size();
        continue;
      }
      const uint64_t f = q + static_cast<uint64_t>(hit - w->data());
      // Read through the reader because the 0xFF may be the last byte of the window.
      auto after = reader.read_u8(f + 1);
      if (!after) {
        Resolution r = new_resolution(reader.limit(), Confidence::Low, FileKind::Jpeg, "eoi_not_found");
        add_warning(r, codes::kTruncated);
        return r;
      }
      if (*after == 0x00 || (*after >= 0xD0 && *after <= 0xD7)) {
        q = f + 2;
      } else if (*after == 0xFF) {
        // The second 0xFF may itself be the marker prefix: for FF FF D9 at 100 the search resumes
        // at 101 and finds D9 after it.
        q = f + 1;
      } else {
        scan_done = true;
        pos = f;
        break;
      }
    }
  }
  return std::nullopt;
}

}  // namespace vl::carving
