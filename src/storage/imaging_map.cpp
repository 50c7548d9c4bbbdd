/*
 * Keeps the state of a source's bytes as an ordered set of extents that together cover the whole
 * source without gaps or overlaps, and turns that set into text and back. Changes go through mark,
 * which cuts extents at the two ends of a range, replaces what lies between and joins equal
 * neighbours, adjusting the per-status totals on the way. The text form is written from the
 * extents and read back by replaying its lines through mark on a fresh map, so a loaded map obeys
 * the same rules as one built in memory.
 */
#include "storage/imaging_map.h"

#include <limits>

#include <fmt/format.h>


namespace vl::storage {

char map_status_char(MapStatus status) {
  switch (status) {
    case MapStatus::Untried: return '?';
    case MapStatus::Finished: return '+';
    case MapStatus::Failed: return '*';
    case MapStatus::Bad: return '-';
  }
  // Reached only by a value outside the enum; it is written as untried.
  return '?';
}

// The whole length is booked under index 0, which must stay the index of Untried because mark
// subtracts by status value. An empty source gets no extent at all.
ImagingMap::ImagingMap(uint64_t source_len) : source_len_(source_len) {
  if (source_len_ > 0) {
    extents_.emplace(0, Span{source_len_, 0, MapStatus::Untried});
    totals_[0] = source_len_;
  }
}

std::vector<MapExtent> ImagingMap::extents() const {
  std::vector<MapExtent> out;
  out.reserve(extents_.size());
  for (const auto& [pos, s] : extents_) out.push_back(MapExtent{pos, s.len, s.retries, s.status});
  return out;
}

std::optional<MapExtent> ImagingMap::extent_at(uint64_t pos) const {
  if (pos >= source_len_) return std::nullopt;
  // The extent holding pos is the last one starting at or before it. Stepping back is valid
  // because a non-empty source has an extent at 0.
  auto it = extents_.upper_bound(pos);
  --it;
  return MapExtent{it->first, it->second.len, it->second.retries, it->second.status};
}

// Needs pos below source_len_. Cutting [0, 100) at 30 leaves [0, 30) and adds [30, 100) with the
// same status and retries, so the totals do not change.
ImagingMap::Spans::iterator ImagingMap::split_at(uint64_t pos) {
  auto it = extents_.upper_bound(pos);
  --it;  // the extent holding pos: the extents cover [0, source_len)
  if (it->first == pos) return it;
  Span& left = it->second;
  const uint64_t left_len = pos - it->first;
  Span right{left.len - left_len, left.retries, left.status};
  left.len = left_len;
  return extents_.emplace_hint(std::next(it), pos, right);
}

// One look to each side is enough, since extents further out were already merged. Retries must
// match too, or the count of one side would be lost.
void ImagingMap::merge_around(Spans::iterator it) {
  auto same = [](const Span& a, const Span& b) { return a.status == b.status && a.retries == b.retries; };
  if (it != extents_.begin()) {
    auto prev = std::prev(it);
    if (same(prev->second, it->second) && prev->first + prev->second.len == it->first) {
      prev->second.len += it->second.len;
      extents_.erase(it);
      it = prev;
    }
  }
  auto next = std::next(it);
  if (next != extents_.end() && same(it->second, next->second) && it->first + it->second.len == next->first) {
    it->second.len += next->second.len;
    extents_.erase(next);
  }
}

void ImagingMap::mark(uint64_t pos, uint64_t len, MapStatus status, uint32_t retries) {
  // Finished extents carry no retry count, so neighbouring ones can merge whatever it took to read
  // them.
  if (status == MapStatus::Finished) retries = 0;
  if (pos >= source_len_ || len == 0) return;
  // The end saturates instead of wrapping, then is clipped to the source.
  uint64_t end = pos > std::numeric_limits<uint64_t>::max() - len ? std::numeric_limits<uint64_t>::max() : pos + len;
  end = std::min(end, source_len_);
  auto first = split_at(pos);
  // split_at needs a position inside the source, so a range reaching the end uses end() instead.
  auto last = end < source_len_ ? split_at(end) : extents_.end();
  first = extents_.find(pos);  // the second split may have added a node; keep the iterator valid
  // Totals must be reduced before the erase, while the old lengths are still there; they keep
  // adding up to source_len_.
  for (auto it = first; it != last; ++it) totals_[static_cast<size_t>(it->second.status)] -= it->second.len;
  extents_.erase(first, last);
  auto placed = extents_.emplace(pos, Span{end - pos, retries, status}).first;
  totals_[static_cast<size_t>(status)] += end - pos;
  merge_around(placed);
}

ImagingMap new_imaging_map(uint64_t source_len) { return ImagingMap(source_len); }

void mark_map_range(ImagingMap& map, uint64_t pos, uint64_t len, MapStatus status, uint32_t retries) {
  map.mark(pos, len, status, retries);
}

uint64_t imaging_map_bytes_with_status(const ImagingMap& map, MapStatus status) { return map.total(status); }

std::string write_imaging_map(const ImagingMap& map) {
  std::string out;
  out.reserve(64 + map.extent_count() * 24);
  out += kImagingMapHeader;
  out += '\n';
  out += fmt::format("source_len {}\n", map.source_len());
  for (const auto& e : map.extents()) {
    // A zero retry count is left out; the reader takes a missing fourth field as zero.
    if (e.retries != 0) {
      out += fmt::format("{} {} {} {}\n", e.pos, e.len, map_status_char(e.status), e.retries);
    } else {
      out += fmt::format("{} {} {}\n", e.pos, e.len, map_status_char(e.status));
    }
  }
  return out;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With max 4294967295 and value 429496729, digit 5
    // passes and digit 6 is refused. It needs max to be at least 9.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<MapStatus> parse_status(std::string_view text) {
  if (text.size() != 1) return std::nullopt;
  switch (text[0]) {
    case '?': return MapStatus::Untried;
    case '+': return MapStatus::Finished;
    case '*': return MapStatus::Failed;
    case '-': return MapStatus::Bad;
    default: return std::nullopt;
  }
}

DomainError map_error(const char* message) { return DomainError(ErrorKind::InvalidData, message); }

}  // namespace

Result<ImagingMap> read_imaging_map(std::string_view text) {
  std::optional<uint64_t> source_len;
  std::vector<MapExtent> lines;
  size_t line_count = 0;
  size_t at = 0;
  while (at < text.size() && line_count < kMaxMapLines) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(at, nl - at);
    at = nl + 1;
    ++line_count;
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    std::string_view fields[5];
    size_t count = 0;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && is_space(line[i])) ++i;
      if (i >= line.size()) break;
      size_t j = i;
      while (j < line.size() && !is_space(line[j])) ++j;
      // Extra fields are counted but not stored, so an overlong line is refused by its count.
      if (count < 5) fields[count] = line.substr(i, j - i);
      ++count;
      i = j;
    }
    if (count == 2 && fields[0] == "source_len") {
      // An unreadable number leaves this empty, which ends in the missing source_len error unless
      // a later line supplies it.
      source_len = parse_decimal(fields[1], std::numeric_limits<uint64_t>::max());
      continue;
    }
    if (count != 3 && count != 4) return fail(map_error("bad map line"));
    uint32_t retries = 0;
    if (count == 4) {
      auto r = parse_decimal(fields[3], std::numeric_limits<uint32_t>::max());
      if (!r) return fail(map_error("bad retries"));
      retries = static_cast<uint32_t>(*r);
    }
    auto pos = parse_decimal(fields[0], std::numeric_limits<uint64_t>::max());
    if (!pos) return fail(map_error("bad offset"));
    auto len = parse_decimal(fields[1], std::numeric_limits<uint64_t>::max());
    if (!len) return fail(map_error("bad length"));
    auto status = parse_status(fields[2]);
    if (!status) return fail(map_error("bad state"));
    lines.push_back(MapExtent{*pos, *len, retries, *status});
  }
  if (!source_len) return fail(map_error("missing source_len"));
  ImagingMap map(*source_len);
  // Applied only after all lines are read, so source_len may stand anywhere. Where lines overlap
  // the later one wins, and bytes no line names stay Untried.
  for (const auto& e : lines) map.mark(e.pos, e.len, e.status, e.retries);
  return map;
}

std::string imaging_map_path(const std::string& image_path) { return image_path + ".map"; }

Status save_imaging_map(const ImagingMap& map, const std::string& map_path, const MapFileWriter& writer) {
  return writer(map_path, write_imaging_map(map));
}

}  // namespace vl::storage
