#include "lostwork/tabstate.h"

#include <algorithm>

#include "domain/bytes.h"
#include "domain/text.h"
#include "lostwork/files.h"
#include "storage/crc32.h"

namespace vl::lostwork {
namespace {

// Unsigned LEB128 of at most 10 bytes ending inside the data; (value, position after it).
std::optional<std::pair<uint64_t, size_t>> read_varint(std::span<const uint8_t> b, size_t at) {
  if (at >= b.size()) return std::nullopt;
  const size_t most = std::min(b.size() - at, kMaxVarintBytes);
  uint64_t value = 0;
  for (size_t i = 0; i < most; ++i) {
    const uint8_t byte = b[at + i];
    if (i < 10) value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return std::pair{value, at + i + 1};
  }
  return std::nullopt;
}

bool plausible(uint32_t cp) {
  return cp == '\t' || cp == '\n' || cp == '\r' || (cp >= 0x20 && !(cp >= 0x7F && cp <= 0x9F));
}

// Code points of valid UTF-8 text.
std::vector<uint32_t> code_points(const std::string& text) {
  std::vector<uint32_t> out;
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<uint8_t>(text[i]);
    const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1Fu) : len == 3 ? (b & 0x0Fu) : (b & 0x07u);
    for (size_t k = 1; k < len && i + k < text.size(); ++k) cp = (cp << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3Fu);
    out.push_back(cp);
    i += len;
  }
  return out;
}

bool run_unit(uint16_t u) {
  return u == 0x09 || u == 0x0A || u == 0x0D || (u >= 0x20 && !(u >= 0xD800 && u <= 0xDFFF) && u < 0xFFFE);
}

// The best-scoring run of plausible UTF-16LE units from `start`, even then odd alignments.
std::optional<std::string> best_utf16_run(std::span<const uint8_t> b, size_t start) {
  int64_t best_score = 0;
  size_t best_at = 0, best_len = 0;
  for (size_t parity = 0; parity < 2; ++parity) {
    int64_t score = 0;
    size_t run_at = 0, run_len = 0;
    for (size_t at = start + parity;; at += 2) {
      const bool end = at + 1 >= b.size();
      const uint16_t u = end ? 0 : le16(b, at);
      if (!end && run_unit(u)) {
        if (run_len == 0) {
          run_at = at;
          score = 0;
        }
        ++run_len;
        const uint8_t lo = static_cast<uint8_t>(u & 0xFF), hi = static_cast<uint8_t>(u >> 8);
        score += (lo == 0 && hi != 0) ? -2 : 1;
        continue;
      }
      if (run_len >= kMinUncheckedTabUnits && score > best_score) {
        best_score = score;
        best_at = run_at;
        best_len = run_len;
      }
      run_len = 0;
      if (end) break;
    }
  }
  if (best_score <= 0) return std::nullopt;
  return utf16le_bytes_to_utf8(b.subspan(best_at, 2 * best_len));
}

// A stored CRC-32 at `at` over b[from, at). Notepad writes it big-endian; the other byte order
// is taken too (a chance match of either is one in 2^31), so that a build that writes it the
// other way still reads.
bool crc_matches(std::span<const uint8_t> b, size_t from, size_t at) {
  if (from > at || at + 4 > b.size()) return false;
  const uint32_t crc = storage::crc32_of(b.subspan(from, at - from));
  return crc == be32(b, at) || crc == le32(b, at);
}

std::vector<uint16_t> units_at(std::span<const uint8_t> b, size_t at, size_t count) {
  std::vector<uint16_t> units(count);
  for (size_t i = 0; i < count; ++i) units[i] = le16(b, at + 2 * i);
  return units;
}

// The text fields after the selection as the published layout has them: three option bytes
// (word wrap, right-to-left, show Unicode), then either a varint count and that many further
// option bytes (newer builds) or one byte (older builds), the content length and the UTF-16LE
// content, the unsaved flag, and a big-endian CRC-32 over everything from `crc_from` to that
// flag. Gives the content and the position after the checksum.
std::optional<std::pair<std::vector<uint16_t>, size_t>> read_checked_fields(std::span<const uint8_t> b,
                                                                            size_t selection_at, bool counted,
                                                                            std::span<const size_t> crc_from) {
  auto s1 = read_varint(b, selection_at);
  if (!s1) return std::nullopt;
  auto s2 = read_varint(b, s1->second);
  if (!s2) return std::nullopt;
  size_t p = s2->second;
  if (b.size() - p < 3) return std::nullopt;
  p += 3;
  if (counted) {
    auto count = read_varint(b, p);
    if (!count || count->first > kMaxTabOptionBytes || b.size() - count->second < count->first) return std::nullopt;
    p = count->second + static_cast<size_t>(count->first);
  } else {
    if (p >= b.size()) return std::nullopt;
    p += 1;
  }
  auto len = read_varint(b, p);
  if (!len || len->first > kMaxTabContentUnits) return std::nullopt;
  p = len->second;
  const size_t content_bytes = 2 * static_cast<size_t>(len->first);
  if (b.size() - p < content_bytes + 1 + 4) return std::nullopt;
  const size_t content_at = p;
  const size_t crc_at = p + content_bytes + 1;  // after the unsaved flag
  for (size_t from : crc_from) {
    if (crc_matches(b, from, crc_at)) return std::pair{units_at(b, content_at, static_cast<size_t>(len->first)), crc_at + 4};
  }
  return std::nullopt;
}

// The text under edit, with a gap where the last edit happened: an edit next to the one
// before it (typing, deleting) moves only the units between the two, not the rest of the text,
// so that a tab of hundreds of thousands of keystrokes is replayed in linear time.
class GapText {
 public:
  explicit GapText(std::vector<uint16_t> units) : buf_(std::move(units)), gap_at_(buf_.size()), gap_end_(buf_.size()) {}
  size_t size() const { return buf_.size() - (gap_end_ - gap_at_); }
  // Moves the gap to `pos` (at most size()); gives the units moved.
  size_t move_gap(size_t pos) {
    const auto at = [&](size_t i) { return buf_.begin() + static_cast<std::ptrdiff_t>(i); };
    if (pos < gap_at_) {
      const size_t n = gap_at_ - pos;
      std::copy_backward(at(pos), at(gap_at_), at(gap_end_));
      gap_at_ = pos;
      gap_end_ -= n;
      return n;
    }
    const size_t n = pos - gap_at_;
    std::copy(at(gap_end_), at(gap_end_ + n), at(gap_at_));
    gap_at_ = pos;
    gap_end_ += n;
    return n;
  }
  // Removes n units after the gap (at most size() - its position).
  void erase_after_gap(size_t n) { gap_end_ += n; }
  // Inserts n little-endian units at the gap; gives the units moved, growth included.
  size_t insert(std::span<const uint8_t> b, size_t from, size_t n) {
    size_t moved = n;
    if (gap_end_ - gap_at_ < n) {
      const size_t tail = buf_.size() - gap_end_;
      std::vector<uint16_t> next(std::max<size_t>(2 * (size() + n), 4'096));
      std::copy(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(gap_at_), next.begin());
      std::copy(buf_.end() - static_cast<std::ptrdiff_t>(tail), buf_.end(), next.end() - static_cast<std::ptrdiff_t>(tail));
      gap_end_ = next.size() - tail;
      buf_ = std::move(next);
      moved += size();
    }
    for (size_t i = 0; i < n; ++i) buf_[gap_at_ + i] = le16(b, from + 2 * i);
    gap_at_ += n;
    return moved;
  }
  std::vector<uint16_t> take() && {
    buf_.erase(buf_.begin() + static_cast<std::ptrdiff_t>(gap_at_), buf_.begin() + static_cast<std::ptrdiff_t>(gap_end_));
    return std::move(buf_);
  }

 private:
  std::vector<uint16_t> buf_;
  size_t gap_at_, gap_end_;
};

// Applies the unsaved edits that follow the fields: each a position, a deletion count and an
// addition count (varints), the added UTF-16LE units and a big-endian CRC-32 over the chunk.
// False when a chunk is damaged or does not fit the text; the edits before it stay applied.
bool apply_tab_chunks(std::span<const uint8_t> b, size_t p, std::vector<uint16_t>& units) {
  GapText text(std::move(units));
  uint64_t work = 0;
  bool whole = true;
  while (p < b.size()) {
    const size_t chunk_at = p;
    auto at = read_varint(b, p);
    auto del = at ? read_varint(b, at->second) : std::nullopt;
    auto add = del ? read_varint(b, del->second) : std::nullopt;
    if (!add || add->first > (b.size() - add->second) / 2) {
      whole = false;
      break;
    }
    const size_t added_at = add->second;
    const size_t crc_at = added_at + 2 * static_cast<size_t>(add->first);
    const size_t size = text.size();
    if (!crc_matches(b, chunk_at, crc_at) || at->first > size || del->first > size - at->first ||
        size - del->first + add->first > kMaxTabContentUnits) {
      whole = false;
      break;
    }
    const auto pos = static_cast<size_t>(at->first);
    work += text.move_gap(pos);
    text.erase_after_gap(static_cast<size_t>(del->first));
    work += text.insert(b, added_at, static_cast<size_t>(add->first));
    if (work > kMaxTabEditWork) {
      whole = false;
      break;
    }
    p = crc_at + 4;
  }
  units = std::move(text).take();
  return whole;
}

// The tab read through its checksums: the fields of a saved tab (flag not 0) sit where the
// walk put them; an unsaved tab has one more byte before its selection in the files seen so
// far, so both places are tried, and both layouts of the option bytes.
std::optional<NotepadTab> read_checked_tab(std::span<const uint8_t> b, size_t flag_at, uint8_t flag,
                                           size_t selection_at) {
  const size_t crc_from[] = {flag_at, 2};
  std::vector<size_t> starts{selection_at};
  if (flag == 0) starts.insert(starts.begin(), selection_at + 1);
  for (size_t start : starts) {
    for (bool counted : {true, false}) {
      auto fields = read_checked_fields(b, start, counted, crc_from);
      if (!fields) continue;
      NotepadTab tab;
      tab.verified = apply_tab_chunks(b, fields->second, fields->first);
      tab.text = utf16_to_utf8(fields->first);
      return tab;
    }
  }
  return std::nullopt;
}

std::string normalise_line_ends(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Unicode White_Space.
bool white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

std::optional<std::string> read_utf16_units(std::span<const uint8_t> bytes, size_t offset, uint64_t count) {
  if (offset > bytes.size() || count > (bytes.size() - offset) / 2) return std::nullopt;
  std::vector<uint16_t> units(static_cast<size_t>(count));
  for (size_t i = 0; i < units.size(); ++i) units[i] = le16(bytes, offset + 2 * i);
  for (size_t i = 0; i < units.size(); ++i) {
    const uint16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        ++i;
        continue;
      }
      return std::nullopt;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) return std::nullopt;
  }
  return utf16_to_utf8(units);
}

std::optional<std::string> keep_if_path_like(std::optional<std::string> text) {
  if (text && (text->find('/') != std::string::npos || text->find('\\') != std::string::npos)) return text;
  return std::nullopt;
}

std::optional<std::string> read_tab_content(std::span<const uint8_t> bytes, size_t position) {
  for (size_t d : {size_t{4}, size_t{3}, size_t{5}, size_t{2}, size_t{0}, size_t{1}}) {
    auto v = read_varint(bytes, position + d);
    if (!v || v->first < kMinUncheckedTabUnits || v->first > kMaxTabContentUnits) continue;
    auto text = read_utf16_units(bytes, v->second, v->first);
    if (!text) continue;
    size_t chars = 0, good = 0;
    for (uint32_t cp : code_points(*text)) {
      ++chars;
      if (plausible(cp)) ++good;
    }
    if (good * 10 >= chars * 9) return text;
  }
  return std::nullopt;
}

std::optional<NotepadTab> read_notepad_tab(std::span<const uint8_t> b) {
  if (b.size() < 2 || b[0] != 'N' || b[1] != 'P') return std::nullopt;
  auto seq = read_varint(b, 2);
  if (!seq || seq->second >= b.size()) return std::nullopt;
  size_t pos = seq->second;
  const size_t flag_at = pos;
  const uint8_t flag = b[pos++];
  NotepadTab tab;
  if (flag == 1) {
    auto len = read_varint(b, pos);
    if (!len) return std::nullopt;
    pos = len->second;
    if (len->first >= 1 && len->first <= kMaxTabPathUnits) {
      tab.path = keep_if_path_like(read_utf16_units(b, pos, len->first));
      pos += 2 * static_cast<size_t>(len->first);
    }
  }
  const size_t fallback_start = pos;
  std::optional<std::string> text;
  [&] {
    size_t p = pos;
    if (flag != 0) {
      auto a = read_varint(b, p);
      if (!a) return;
      p = a->second + 2;
      auto c = read_varint(b, p);
      if (!c) return;
      p = c->second + 34;
      if (p >= b.size()) return;
    }
    if (auto checked = read_checked_tab(b, flag_at, flag, p)) {
      text = std::move(checked->text);
      tab.verified = checked->verified;
      return;
    }
    auto s1 = read_varint(b, p);
    if (!s1) return;
    auto s2 = read_varint(b, s1->second);
    if (!s2) return;
    text = read_tab_content(b, s2->second);
  }();
  if (!text) {
    text = fallback_start <= b.size() ? best_utf16_run(b, fallback_start) : std::nullopt;
    if (!text) text = std::string();
    if (tab.path && *text == *tab.path) text = std::string();
  }
  tab.text = normalise_line_ends(*text);
  return tab;
}

std::optional<std::pair<std::string, size_t>> read_vscode_backup_header(std::span<const uint8_t> bytes) {
  const size_t window = std::min(bytes.size(), kVscodeHeaderWindow);
  const auto nl = std::find(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(window), uint8_t{'\n'});
  if (nl == bytes.begin() + static_cast<std::ptrdiff_t>(window)) return std::nullopt;
  const size_t line_len = static_cast<size_t>(nl - bytes.begin());
  std::string_view line(reinterpret_cast<const char*>(bytes.data()), line_len);
  if (!is_valid_utf8(line)) return std::nullopt;
  std::string token(line.substr(0, line.find(' ')));
  const bool ok = !token.empty() && (token.starts_with("untitled:") || token.starts_with("file:") ||
                                     token.find("://") != std::string::npos ||
                                     (token.size() >= 6 && token.starts_with("vscode")));
  if (!ok) return std::nullopt;
  return std::pair{token, line_len + 1};
}

std::string tab_name_stem(const std::string& text) {
  const std::vector<uint32_t> cps = code_points(utf8_lossy(text));
  std::vector<std::vector<uint32_t>> words;
  std::vector<uint32_t> word;
  for (uint32_t cp : cps) {
    if (white_space(cp)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      if (words.size() == kTabStemWords) break;
    } else {
      word.push_back(cp);
    }
  }
  if (!word.empty() && words.size() < kTabStemWords) words.push_back(std::move(word));
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    std::vector<uint32_t> joined = words[i];
    if (i > 0) joined.insert(joined.begin(), ' ');
    for (uint32_t cp : joined) {
      if (cp == '\\' || cp == '/' || cp == ':' || cp == '*' || cp == '?' || cp == '"' || cp == '<' || cp == '>' ||
          cp == '|') {
        continue;
      }
      if (chars == kTabStemChars) break;
      append_utf8(out, cp);
      ++chars;
    }
  }
  return out.empty() ? std::string("untitled") : out;
}

Result<UnsavedContent> read_unsaved_item(const std::string& path, UnsavedTransform transform) {
  VL_TRY(const Attributes attrs, read_attributes(path));
  // Pipes and devices are refused too: reading one could wait for ever or never end.
  if (attrs.type != EntryType::File) {
    return fail(ErrorKind::InvalidData, "not a regular file");
  }
  VL_TRY(std::vector<uint8_t> bytes, read_head(path, kMaxUnsavedContentBytes));
  if (transform == UnsavedTransform::NotepadTab) {
    auto tab = read_notepad_tab(bytes);
    if (!tab) return fail(ErrorKind::InvalidData, "notepad_tab_unreadable");
    UnsavedContent out{{0xEF, 0xBB, 0xBF}, tab->verified};
    for (char c : tab->text) {
      if (c == '\n') out.bytes.push_back('\r');
      out.bytes.push_back(static_cast<uint8_t>(c));
    }
    return out;
  }
  if (transform == UnsavedTransform::VscodeBackup) {
    auto header = read_vscode_backup_header(bytes);
    if (!header) return fail(ErrorKind::InvalidData, "vscode_backup_unreadable");
    return UnsavedContent{std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(header->second), bytes.end())};
  }
  return UnsavedContent{std::move(bytes)};
}

Result<std::vector<uint8_t>> read_unsaved_item_content(const std::string& path, UnsavedTransform transform) {
  VL_TRY(UnsavedContent content, read_unsaved_item(path, transform));
  return std::move(content.bytes);
}

}  // namespace vl::lostwork
