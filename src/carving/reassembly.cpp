// Two-fragment JPEG reassembly: find where the first fragment ends and how much foreign data
// follows it so that the two pieces form a JPEG the run's validator accepts.
#include "carving/reassembly.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "carving/hit.h"
#include "carving/text_rules.h"

namespace vl::carving {

namespace {

inline constexpr uint64_t kMinGranule = 512;
inline constexpr uint64_t kWindowSlack = 4'194'304;
inline constexpr uint32_t kNearBreakSplits = 16;
inline constexpr uint32_t kBeforeEndSplits = 48;
inline constexpr uint32_t kCheckEvery = 64;

using Verdict = StreamVerdict::Kind;

// C4, C8 and CC lie in the same range but open no frame, so they must not set frame_seen.
bool is_frame_code(uint8_t c) { return c >= 0xC0 && c <= 0xCF && c != 0xC4 && c != 0xC8 && c != 0xCC; }
bool is_progressive_code(uint8_t c) { return c == 0xC2 || c == 0xC6 || c == 0xCA || c == 0xCE; }

// Stops at UINT64_MAX so that a huge window or length cannot wrap into a small one.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

// A state machine that can pause after any byte and resume with the next piece, since all it needs
// is kept in the checker. States 0 and 1 match the opening FF D8, 2 and 3 a marker, 4 and 5 a
// segment length, 6 the segment body, 7 and 8 the scan data. Positions count from the first byte
// ever fed, not from the current piece.
StreamVerdict feed_jpeg_stream(JpegStreamChecker& k, std::span<const uint8_t> bytes) {
  size_t i = 0;
  // i and position advance together, so i - at leads back to the offending byte.
  auto broken = [&](size_t at) { return StreamVerdict{Verdict::Broken, k.position - (i - at)}; };
  auto start_segment = [&](uint8_t code) {
    k.marker = code;
    k.state = 4;
  };
  auto segment_over = [&] { k.state = k.marker == 0xDA ? 7 : 2; };
  while (i < bytes.size()) {
    const uint8_t b = bytes[i];
    switch (k.state) {
      case 0:
        ++i, ++k.position;
        if (b != 0xFF) return broken(i - 1);
        k.state = 1;
        break;
      case 1:
        ++i, ++k.position;
        if (b != 0xD8) return broken(i - 1);
        k.state = 2;
        break;
      case 2:
        ++i, ++k.position;
        if (b != 0xFF) return broken(i - 1);
        k.state = 3;
        break;
      case 3:
        ++i, ++k.position;
        if (b == 0xFF) break;
        // These codes stand alone; reading a length after one would swallow the next marker.
        if (b == 0x01 || (b >= 0xD0 && b <= 0xD7)) {
          k.state = 2;
          break;
        }
        if (b == 0x00 || b == 0xD8) return broken(i - 1);
        if (b == 0xD9) {
          // The end marker counts only after a frame and a scan, so an image without data is
          // broken.
          if (k.frame_seen && k.scan_seen) return {Verdict::EndOfImage, k.position};
          return broken(i - 1);
        }
        if (b == 0xDA && !k.frame_seen) return broken(i - 1);
        if (is_frame_code(b)) {
          k.frame_seen = true;
          k.progressive = is_progressive_code(b);
        }
        if (b == 0xDA) k.scan_seen = true;
        start_segment(b);
        break;
      case 4:
        ++i, ++k.position;
        k.length_high = b;
        k.state = 5;
        break;
      case 5: {
        ++i, ++k.position;
        const uint32_t len = uint32_t{k.length_high} * 256 + b;
        // The length includes its own two bytes: 00 10 means 16, so 14 body bytes follow, and a
        // value below 2 would wrap the subtraction.
        if (len < 2) return broken(i - 1);
        k.remaining = len - 2;
        if (k.remaining == 0) segment_over();
        else k.state = 6;
        break;
      }
      case 6: {
        const size_t n = std::min<size_t>(k.remaining, bytes.size() - i);
        i += n;
        k.position += n;
        k.remaining -= static_cast<uint32_t>(n);
        if (k.remaining == 0) segment_over();
        break;
      }
      case 7: {
        // Only FF can end scan data, so everything before it is skipped in one search.
        const auto* ff = static_cast<const uint8_t*>(std::memchr(bytes.data() + i, 0xFF, bytes.size() - i));
        if (ff == nullptr) {
          k.position += bytes.size() - i;
          i = bytes.size();
          break;
        }
        const size_t at = static_cast<size_t>(ff - bytes.data());
        k.position += at - i + 1;
        i = at + 1;
        k.state = 8;
        break;
      }
      case 8:
        ++i, ++k.position;
        // A stuffed zero or a restart marker leaves the scan running.
        if (b == 0x00 || (b >= 0xD0 && b <= 0xD7)) {
          k.state = 7;
          break;
        }
        if (b == 0xFF) break;
        if (b == 0xD9) return {Verdict::EndOfImage, k.position};
        // A marker inside a non-progressive scan does not stop the walk, but the offset of its FF
        // is kept as a hint of where foreign data may begin.
        if (!k.progressive && !k.first_break) k.first_break = k.position - 2;
        if (b == 0x01 || b == 0xD8) return broken(i - 1);
        if (b == 0xDA) k.scan_seen = true;
        start_segment(b);
        break;
      default:
        return broken(i);
    }
  }
  return {Verdict::Incomplete, 0};
}

// Alignment is by source offset, not by position in the file: base 1000, g 512 and limit 2000
// round 3000 down to 2560 and give 1560, 1048, 536 and 24.
void push_split_candidates(uint64_t base, uint64_t g, uint64_t limit, uint32_t count, uint64_t lower,
                           std::vector<uint64_t>& list) {
  if (g == 0) return;
  const uint64_t top = sat_add(base, limit) / g * g;
  uint64_t e = top > base ? top - base : 0;
  if (lower >= e) return;
  uint32_t taken = 0;
  for (;;) {
    if (std::find(list.begin(), list.end(), e) == list.end()) list.push_back(e);
    // A position already listed still uses up count.
    ++taken;
    // Keeps the unsigned subtraction below from wrapping.
    if (e < g) break;
    e -= g;
    if (!(lower < e && taken < count)) break;
  }
}

std::optional<BifragmentResult> reassemble_fragmented_jpeg(CarveContext& ctx, uint64_t position,
                                                           const Resolution& resolution, BoundedReader& reader) {
  const CarveOptions& o = *ctx.options;
  if (!o.validator || !*o.validator) return std::nullopt;
  const auto& ev = resolution.evidence;
  const bool reached_eoi = std::find(ev.begin(), ev.end(), "marker_walk_to_eoi") != ev.end();
  const bool broke = std::find(ev.begin(), ev.end(), "structure_broken_before_eoi") != ev.end();
  if (!reached_eoi && !broke) return std::nullopt;
  if (ctx.reassembly_ms_used.load() >= o.reassembly_budget_ms) return std::nullopt;

  const auto started = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  };
  struct Charge {
    CarveContext& ctx;
    decltype(elapsed_ms)& ms;
    ~Charge() { ctx.reassembly_ms_used.fetch_add(ms()); }
  } charge{ctx, elapsed_ms};

  const CarvedBytesValidator& validate = *o.validator;
  const uint64_t g = std::max(o.reassembly_step, kMinGranule);
  const uint64_t L = resolution.length;
  const uint64_t left = ctx.source_len > position ? ctx.source_len - position : 0;
  const uint64_t available = std::min(left, reader.limit());
  if (L < g || L > available || ctx.cancel.is_cancelled()) return std::nullopt;

  if (reached_eoi) {
    if (L > o.max_reassembly_window) return std::nullopt;
    // The file's own bytes are judged in place where the scan reads a mapping of the image:
    // the caller guards those reads, counts them as read up to the file's end, and resolves
    // the file again from the source when the mapping turns out damaged.
    const platform::MappedFile* mapping = reader.mapping();
    std::vector<uint8_t> copy;
    std::span<const uint8_t> whole;
    if (mapping != nullptr && position <= mapping->len() && L <= mapping->len() - position) {
      whole = mapping->bytes().subspan(static_cast<size_t>(position), static_cast<size_t>(L));
    } else {
      copy = read_span(*ctx.source, position, L);
      if (copy.size() != L) return std::nullopt;
      whole = copy;
    }
    if (validate(whole)) return std::nullopt;
  }
  const uint64_t W = std::min({sat_add(sat_add(sat_add(L, L), o.gap_window), kWindowSlack), available, o.max_reassembly_window});
  if (W < 2 * g) return std::nullopt;
  const auto window = read_span(*ctx.source, position, W);
  if (window.size() != W) return std::nullopt;
  const std::span<const uint8_t> win(window);

  JpegStreamChecker whole_check;
  const StreamVerdict v = feed_jpeg_stream(whole_check, win);
  const uint64_t b0 = v.kind == Verdict::Incomplete ? W : v.position;
  const uint64_t b = whole_check.first_break ? std::min(*whole_check.first_break, b0) : b0;

  std::vector<uint64_t> splits;
  push_split_candidates(position, g, b, kNearBreakSplits, 0, splits);
  const uint64_t floor_b = sat_add(position, b) / g * g;
  push_split_candidates(position, g, b0, kBeforeEndSplits, floor_b > position ? floor_b - position : 0, splits);
  std::erase_if(splits, [&](uint64_t s) { return s < 4 || s >= W; });
  if (splits.empty()) return std::nullopt;

  // One ascending pass saves the checker's state at every split.
  std::vector<uint64_t> ascending = splits;
  std::sort(ascending.begin(), ascending.end());
  std::vector<std::pair<uint64_t, JpegStreamChecker>> saved;
  {
    JpegStreamChecker k;
    uint64_t fed = 0;
    for (uint64_t s : ascending) {
      const StreamVerdict piece = feed_jpeg_stream(k, win.subspan(static_cast<size_t>(fed), static_cast<size_t>(s - fed)));
      fed = s;
      if (piece.kind != Verdict::Incomplete) break;
      saved.emplace_back(s, k);
    }
  }

  const uint64_t max_steps_per_split = o.gap_window / g;
  uint32_t steps = 0, tries = 0;
  for (uint64_t s : splits) {
    const auto it = std::find_if(saved.begin(), saved.end(), [&](const auto& p) { return p.first == s; });
    if (it == saved.end() || !it->second.frame_seen || !it->second.scan_seen) continue;
    for (uint64_t k = 1; k <= max_steps_per_split; ++k) {
      const uint64_t gap = k * g;
      const uint64_t next = s + gap;
      if (next >= W) break;
      ++steps;
      if (steps > o.max_gap_steps || tries >= o.max_validator_tries) return std::nullopt;
      if (steps % kCheckEvery == 0 && (ctx.cancel.is_cancelled() || elapsed_ms() > o.attempt_budget_ms)) {
        return std::nullopt;
      }
      JpegStreamChecker trial = it->second;
      const StreamVerdict end = feed_jpeg_stream(trial, win.subspan(static_cast<size_t>(next)));
      if (end.kind != Verdict::EndOfImage) continue;
      const uint64_t total = end.position;
      if (gap + total > W) continue;
      ++tries;
      std::vector<uint8_t> candidate;
      candidate.reserve(static_cast<size_t>(total));
      candidate.insert(candidate.end(), win.begin(), win.begin() + static_cast<std::ptrdiff_t>(s));
      candidate.insert(candidate.end(), win.begin() + static_cast<std::ptrdiff_t>(next),
                       win.begin() + static_cast<std::ptrdiff_t>(next + total - s));
      if (validate(candidate)) return BifragmentResult{s, gap, total};
      if (elapsed_ms() > o.attempt_budget_ms) return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace vl::carving
