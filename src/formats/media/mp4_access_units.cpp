/*
 * Splits length-prefixed AVC or HEVC data into access units and tells whether a byte position can
 * begin one. parse_access_units classifies one unit after another and, on reaching the next opener
 * or first slice, closes the open picture through picture_order_count, which moves the parser's
 * order-count state forward. That state and the parameter sets live in the NalStreamParser, so
 * pictures must be passed in decoding order. Checks that must leave the parser unchanged, such as
 * plausible_next_picture and is_sample_start, work on copies.
 */
#include "formats/media/mp4_access_units.h"

#include <optional>

#include "formats/media/media_common.h"

namespace vl::formats::media {
namespace {

struct NalAt {
  uint64_t start = 0;  // of the unit, after the prefix
  uint64_t length = 0;
};

// The length prefix at pos: nothing when it does not fit before end or its value is out of range.
std::optional<NalAt> nal_at(const NalStreamParser& p, Bytes data, uint64_t pos, uint64_t end) {
  // The prefix is big-endian: bytes 00 00 01 2C at 100 give a unit that starts at 104 with 300
  // bytes. The unit itself may run past end, so callers compare start + length themselves.
  const uint64_t l = p.length_size;
  if (pos + l > end || pos + l > data.size()) return std::nullopt;
  uint64_t n = 0;
  for (uint64_t i = 0; i < l; ++i) n = (n << 8) | data[pos + i];
  // An HEVC unit header takes two bytes and an AVC one a single byte, so the minimum leaves a byte
  // after it.
  if (n < (p.hevc ? 3u : 2u) || n > p.max_nal_length) return std::nullopt;
  return NalAt{pos + l, n};
}

bool is_keyframe(const NalStreamParser& p, const NalInfo& info) {
  return p.hevc ? (info.nal_type >= 16 && info.nal_type <= 21) : info.idr;
}

bool is_parameter_set(const NalStreamParser& p, const NalInfo& info) {
  return p.hevc ? (info.nal_type >= 32 && info.nal_type <= 34) : (info.nal_type == 7 || info.nal_type == 8);
}

// Chooses the high part that puts the new count nearest the previous one when the low bits wrap.
// With max_lsb 16 and previous parts 0 and 14, lsb 2 gives 16, so the count is 18; from 16 and 2,
// lsb 14 goes back to 0, so it is 14.
int64_t poc_msb(int64_t prev_msb, int64_t prev_lsb, int64_t lsb, int64_t max_lsb) {
  if (lsb < prev_lsb && prev_lsb - lsb >= max_lsb / 2) return prev_msb + max_lsb;
  if (lsb > prev_lsb && lsb - prev_lsb > max_lsb / 2) return prev_msb - max_lsb;
  return prev_msb;
}

}  // namespace

std::pair<PocKind, int64_t> picture_order_count(NalStreamParser& p, const NalInfo& s) {
  PocKind kind = PocKind::Unknown;
  int64_t poc = 0;
  if (!p.hevc) {
    // Only reference pictures move this number, so several non-reference pictures in a row may all
    // carry the one after it.
    if (s.nal_ref_idc != 0 || s.idr) {
      p.prev_ref_frame_num_present = true;
      p.prev_ref_frame_num = s.idr ? 0 : s.frame_num;
    }
    const AvcPps& pps = p.avc_pps[s.pps_id];
    const bool known = pps.present && p.avc_sps[pps.sps_id].gaps_allowed != 2 && !s.field_pic;
    if (known) {
      const AvcSps& sps = p.avc_sps[pps.sps_id];
      if (sps.poc_type == 0 && s.has_poc_lsb) {
        if (s.idr) p.prev_poc_msb = p.prev_poc_lsb = 0;
        const int64_t max_lsb = int64_t{1} << sps.log2_max_poc_lsb;
        const int64_t msb = poc_msb(p.prev_poc_msb, p.prev_poc_lsb, s.poc_lsb, max_lsb);
        // A non-reference picture gets its count but must not become the base for the next one.
        if (s.nal_ref_idc != 0) {
          p.prev_poc_msb = msb;
          p.prev_poc_lsb = s.poc_lsb;
        }
        poc = msb + s.poc_lsb;
        kind = s.idr ? PocKind::Reset : PocKind::Normal;
      } else if (sps.poc_type == 2) {
        poc = s.idr ? 0 : p.poc_type2 + 2;
        p.poc_type2 = poc;
        kind = s.idr ? PocKind::Reset : PocKind::Normal;
      }
    }
  } else {
    const HevcPps& pps = p.hevc_pps[s.pps_id];
    const bool known = pps.output_flag_present != 2 && p.hevc_sps[pps.sps_id].separate_colour_plane != 2;
    if (known) {
      const HevcSps& sps = p.hevc_sps[pps.sps_id];
      if (s.idr) {
        poc = 0;
        kind = PocKind::Reset;
        p.irap_seen = true;
        if (s.temporal_id == 0) p.prev_tid0_poc = 0;
      } else {
        bool no_rasl = false;
        if (s.nal_type >= 16 && s.nal_type <= 18) {
          no_rasl = true;
          p.irap_seen = true;
        } else if (s.nal_type >= 21 && s.nal_type <= 23) {
          no_rasl = !p.irap_seen;
          p.irap_seen = true;
        }
        const int64_t max_lsb = int64_t{1} << sps.log2_max_poc_lsb;
        int64_t msb = 0;
        if (!no_rasl) {
          // The double modulo keeps the low part non-negative: a previous count of -3 with max_lsb
          // 16 splits into -16 and 13.
          const int64_t prev_lsb = ((p.prev_tid0_poc % max_lsb) + max_lsb) % max_lsb;
          msb = poc_msb(p.prev_tid0_poc - prev_lsb, prev_lsb, s.poc_lsb, max_lsb);
        }
        poc = msb + s.poc_lsb;
        kind = no_rasl ? PocKind::Reset : PocKind::Normal;
        // Leaves out sub-layer non-reference pictures and the leading types 6 to 9, which must not
        // serve as the base for later counts.
        const bool ref_like = s.nal_type >= 16 || (s.nal_type % 2 == 1 && (s.nal_type < 6 || s.nal_type > 9));
        if (s.temporal_id == 0 && ref_like) p.prev_tid0_poc = poc;
      }
    }
  }
  p.last_poc_known = kind != PocKind::Unknown;
  p.last_poc = poc;
  return {kind, poc};
}

bool plausible_next_picture(const NalStreamParser& p, const NalInfo& s) {
  if (p.last_poc_known && s.has_poc_lsb && !s.idr) {
    if (p.hevc && s.nal_type >= 16 && s.nal_type <= 18) return true;
    // Computing the count changes the parser, so the trial runs on a copy.
    NalStreamParser copy = p;
    const auto [kind, poc] = picture_order_count(copy, s);
    if (kind == PocKind::Unknown) return false;
    // After a count of 100, 164 still passes and 165 does not. A Reset picture starts a new
    // sequence, so its distance means nothing.
    if (kind == PocKind::Normal && (poc - p.last_poc > 64 || p.last_poc - poc > 64)) return false;
  }
  if (p.hevc || s.idr || !p.prev_ref_frame_num_present) return true;
  const AvcPps& pps = p.avc_pps[s.pps_id];
  if (!pps.present) return false;
  const AvcSps& sps = p.avc_sps[pps.sps_id];
  if (sps.gaps_allowed == 2) return false;
  if (sps.gaps_allowed == 1) return true;
  // The number wraps: with four bits, 0 follows 15.
  const uint64_t modulo = uint64_t{1} << sps.log2_max_frame_num;
  return s.frame_num == p.prev_ref_frame_num || s.frame_num == (uint64_t{p.prev_ref_frame_num} + 1) % modulo;
}

bool can_start_sample(const NalStreamParser& p, Bytes data, uint64_t pos, uint64_t end) {
  const auto nal = nal_at(p, data, pos, end);
  if (!nal || nal->start + nal->length > end || nal->start + nal->length > data.size()) return false;
  const NalInfo info = classify_nal(p, data.subspan(static_cast<size_t>(nal->start), static_cast<size_t>(nal->length)));
  switch (info.nal_class) {
    case NalClass::Opener: return true;
    case NalClass::Slice: return info.first_slice && plausible_next_picture(p, info);
    default: return false;
  }
}

AccessUnitRun parse_access_units(NalStreamParser& p, Bytes data, uint64_t pos, uint64_t end, size_t max_units) {
  AccessUnitRun run;
  run.end = pos;
  end = std::min<uint64_t>(end, data.size());
  enum class State { None, Opened, Picture } state = State::None;
  uint64_t unit_start = pos;
  NalInfo picture;
  // Must run before the state or the parameter sets change, because the count depends on the sets
  // in force for this picture. Without a picture it does nothing, so openers alone never make a
  // unit.
  auto close_picture = [&](uint64_t at) {
    if (state != State::Picture) return;
    const auto [kind, poc] = picture_order_count(p, picture);
    run.units.push_back(AccessUnit{kind, poc, unit_start, at, is_keyframe(p, picture)});
    run.end = at;
  };
  WalkWindow window(data);
  while (true) {
    window.at(pos);
    const auto nal = nal_at(p, data, pos, end);
    if (!nal) break;
    if (nal->start + nal->length > end) {
      // A unit cut off by end still marks the run as truncated if its visible part classifies;
      // otherwise the bytes are no unit and the run simply ends.
      const NalInfo part =
          classify_nal(p, data.subspan(static_cast<size_t>(nal->start), static_cast<size_t>(end - nal->start)));
      if (part.nal_class != NalClass::Invalid) {
        run.truncated = true;
        return run;  // the open picture is dropped
      }
      break;
    }
    const Bytes unit = data.subspan(static_cast<size_t>(nal->start), static_cast<size_t>(nal->length));
    const NalInfo info = classify_nal(p, unit);
    if (info.nal_class == NalClass::Invalid) break;
    if (state == State::None) {
      if (info.nal_class == NalClass::Inside) break;
      if (info.nal_class == NalClass::Opener) {
        state = State::Opened;
        unit_start = pos;
        if (is_parameter_set(p, info)) add_parameter_set(p, unit, true);
      } else {
        if (!info.first_slice || !plausible_next_picture(p, info)) break;
        state = State::Picture;
        picture = info;
        unit_start = pos;
      }
    } else if (info.nal_class == NalClass::Inside) {
      // stays inside the current access unit
    } else if (info.nal_class == NalClass::Slice && !info.first_slice) {
      // A further slice has to match the first slice of its picture; a mismatch ends the run here
      // and the picture is closed at this position.
      if (state != State::Picture || info.pps_id != picture.pps_id || info.frame_num != picture.frame_num) break;
    } else {
      const bool had_picture = state == State::Picture;
      close_picture(pos);
      if (run.units.size() >= max_units) return run;
      if (info.nal_class == NalClass::Opener) {
        // Several openers in a row belong to one access unit, so its start stays at the first of
        // them.
        if (had_picture) unit_start = pos;
        state = State::Opened;
        if (is_parameter_set(p, info)) add_parameter_set(p, unit, true);
      } else {
        // The picture just closed has already updated the parser, so this compares with its direct
        // predecessor.
        if (!plausible_next_picture(p, info)) {
          state = State::None;
          return run;
        }
        if (had_picture) unit_start = pos;
        state = State::Picture;
        picture = info;
      }
    }
    pos = nal->start + nal->length;
  }
  close_picture(pos);
  return run;
}

bool is_sample_start(const SampleStartProbe& probe, uint64_t pos) {
  const NalStreamParser& parser = *probe.parser;
  if (!can_start_sample(parser, probe.data, pos, probe.media_end)) return false;
  NalStreamParser copy = parser;
  const AccessUnitRun run = parse_access_units(copy, probe.data, pos, probe.media_end, 1);
  if (run.units.empty()) return false;
  const AccessUnit& first = run.units.front();
  // A first unit above the threshold may have swallowed real samples behind a false start. A later
  // position inside it that also yields a complete unit disproves pos.
  if (first.end - first.start > probe.threshold) {
    const uint64_t stop = std::min(pos + kOversizedLookAhead, first.end);
    for (uint64_t i = pos + 1; i < stop; ++i) {
      // Cancellation answers true with the rest of the range unexamined.
      if ((i - pos) % 256 == 0 && probe.cancel && probe.cancel->is_cancelled()) return true;
      if (!can_start_sample(parser, probe.data, i, probe.media_end)) continue;
      NalStreamParser fresh = parser;
      if (!parse_access_units(fresh, probe.data, i, probe.media_end, 1).units.empty()) return false;
    }
  }
  return true;
}

}  // namespace vl::formats::media
