#include "lostwork/tabstate.h"

#include <algorithm>

#include "domain/bytes.h"
#include "domain/text.h"
#include "lostwork/files.h"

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
      if (run_len > 0 && score > best_score) {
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
    if (!v || v->first < 1 || v->first > kMaxTabContentUnits) continue;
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

Result<std::vector<uint8_t>> read_unsaved_item_content(const std::string& path, UnsavedTransform transform) {
  auto attrs = read_attributes(path);
  if (!attrs) return fail(error_from_errno(attrs.error()));
  // Pipes and devices are refused too: reading one could wait for ever or never end.
  if (attrs->type != EntryType::File) {
    return fail(ErrorKind::InvalidData, "not a regular file");
  }
  auto read = read_head(path, kMaxUnsavedContentBytes);
  if (!read) return fail(error_from_errno(read.error().err));
  std::vector<uint8_t> bytes = std::move(*read);
  if (transform == UnsavedTransform::NotepadTab) {
    auto tab = read_notepad_tab(bytes);
    if (!tab) return fail(ErrorKind::InvalidData, "notepad_tab_unreadable");
    std::vector<uint8_t> out{0xEF, 0xBB, 0xBF};
    for (char c : tab->text) {
      if (c == '\n') out.push_back('\r');
      out.push_back(static_cast<uint8_t>(c));
    }
    return out;
  }
  if (transform == UnsavedTransform::VscodeBackup) {
    auto header = read_vscode_backup_header(bytes);
    if (!header) return fail(ErrorKind::InvalidData, "vscode_backup_unreadable");
    return std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(header->second), bytes.end());
  }
  return bytes;
}

}  // namespace vl::lostwork
