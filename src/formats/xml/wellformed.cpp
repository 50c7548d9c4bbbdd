#include "formats/xml/wellformed.h"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "domain/seeded_hash.h"
#include "domain/sha256.h"
#include "domain/text.h"
#include "formats/xml/scan.h"
#include "formats/xml/tokenizer.h"

namespace vl::formats::xml {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kSyntax = "syntax error: ";
constexpr std::string_view kIllFormed = "ill-formed document: ";

// Byte classes, one table lookup each.
constexpr std::array<bool, 256> byte_table(bool (*member)(unsigned)) {
  std::array<bool, 256> t{};
  for (unsigned b = 0; b < 256; ++b) t[b] = member(b);
  return t;
}
constexpr auto kNameByte = byte_table([](unsigned b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
         b == ':' || b == '_' || b >= 0x80;
});
constexpr auto kSpaceByte = byte_table([](unsigned b) { return b == 0x09 || b == 0x0A || b == 0x0D || b == 0x20; });
// What ends an attribute key: space, `=` or a quote.
constexpr auto kKeyEnd =
    byte_table([](unsigned b) { return b == 0x09 || b == 0x0A || b == 0x0D || b == 0x20 || b == '=' || b == '"' || b == '\''; });
// The same, and the `>` that may end a tag.
constexpr auto kKeyEndInTag = byte_table(
    [](unsigned b) { return b == 0x09 || b == 0x0A || b == 0x0D || b == 0x20 || b == '=' || b == '"' || b == '\'' || b == '>'; });

bool name_byte(char c) { return kNameByte[static_cast<uint8_t>(c)]; }
// A name's first byte, as the packages' readers take names, which all read namespaces: a name
// byte but no digit, `-`, `.` or `:`.
constexpr auto kNameStart =
    byte_table([](unsigned b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_' || b >= 0x80; });
// A name as those readers take it: name bytes from a name start, with at most one `:`, not
// at the end.
[[gnu::always_inline]] inline bool is_name(std::string_view s) {
  if (s.empty() || !kNameStart[static_cast<uint8_t>(s[0])]) return false;
  bool bytes = true;
  unsigned colons = 0;
  for (const char c : s) {
    bytes &= kNameByte[static_cast<uint8_t>(c)];
    colons += c == ':';
  }
  return bytes && (colons == 0 || (colons == 1 && s.back() != ':'));
}

// Whether an XML declaration reads as one: `<?xml`, a version "1." and digits, then an
// encoding name and a standalone "yes" or "no" where given, each after a space, each value
// quoted, `?>` at the end.
bool sound_declaration(std::string_view d) {
  size_t i = 5;  // past "<?xml"
  const auto space = [&] {
    const size_t from = i;
    while (i < d.size() && kSpaceByte[static_cast<uint8_t>(d[i])]) ++i;
    return i > from;
  };
  const auto pair = [&](std::string_view key) -> std::optional<std::string_view> {
    if (d.substr(i, key.size()) != key) return std::nullopt;
    i += key.size();
    space();
    if (i >= d.size() || d[i] != '=') return std::nullopt;
    ++i;
    space();
    if (i >= d.size() || (d[i] != '"' && d[i] != '\'')) return std::nullopt;
    const size_t close = d.find(d[i], i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view value = d.substr(i + 1, close - i - 1);
    i = close + 1;
    return value;
  };
  if (!space()) return false;
  const auto version = pair("version");
  if (!version || version->size() < 3 || !version->starts_with("1.") ||
      !std::all_of(version->begin() + 2, version->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  bool spaced = space();
  if (spaced && d.substr(i, 8) == "encoding") {
    const auto encoding = pair("encoding");
    if (!encoding || encoding->empty() || !std::all_of(encoding->begin(), encoding->end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                 c == '-';
        })) {
      return false;
    }
    spaced = space();
  }
  if (spaced && d.substr(i, 10) == "standalone") {
    const auto standalone = pair("standalone");
    if (!standalone || (*standalone != "yes" && *standalone != "no")) return false;
    space();
  }
  return d.substr(i) == "?>";
}

// Where `text` first holds a byte no XML document may: a control character other than tab,
// line feed and carriage return, and with `utf8`, a byte that breaks UTF-8 or begins U+FFFE
// or U+FFFF; npos when there is none. (A package's check judges a part's UTF-8 apart, as a
// finding of its own; the mending of damaged bytes asks for it here.)
size_t first_bad_char(std::string_view text, bool utf8) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    // Sixteen printable ASCII bytes at a time: as signed bytes, all others are below 0x20.
    while (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      if (_mm_movemask_epi8(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20))) != 0) break;
      i += 16;
    }
    if (i >= n) break;
#endif
    const uint8_t c = p[i];
    if ((c >= 0x20 && c < 0x80) || c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x80 && !utf8)) {
      ++i;
      continue;
    }
    const size_t len = c >= 0x80 ? utf8_sequence_length(text, i) : 0;
    if (len == 0 || (len == 3 && c == 0xEF && p[i + 1] == 0xBF && p[i + 2] >= 0xBE)) return i;
    i += len;
  }
  return std::string_view::npos;
}

// More: a text read in pieces ends inside a piece of markup; nothing was consumed.
enum class EventKind { Start, Empty, End, Text, CData, Comment, Decl, Pi, DocType, Reference, Eof, Error, More };

struct Event {
  EventKind kind = EventKind::Eof;
  std::string_view name;  // element or reference name
  std::string_view rest;  // a tag's bytes after its name
  size_t rest_at = 0;     // offset of rest
  size_t offset = 0;      // bytes consumed after the event
  std::string_view error;  // the parser's own text, valid while it lives
  size_t error_pos = 0;
  // A start tag's attributes were read by the parser itself and are sound: the attribute
  // check would find nothing.
  bool attributes_sound = false;
};

bool is_space(char c) { return kSpaceByte[static_cast<uint8_t>(c)]; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// The attribute names of one tag with where each was declared. Most tags carry a few, which
// are compared one by one; a tag may carry hundreds of thousands, so past a few a duplicate
// is found by hash and not by comparing with every earlier one.
// Names and keys are short: compared here rather than by a call.
inline bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    if (a[k] != b[k]) return false;
  }
  return true;
}

class SeenAttributes {
 public:
  // Forgets the last tag's names.
  void clear() {
    few_count_ = 0;
    if (!many_.empty()) {
      // Clearing costs the table's size: a table grown by one huge tag is dropped, not
      // cleared for every tag after it.
      if (many_.bucket_count() > 1024) many_ = Many{};
      else many_.clear();
    }
  }
  // Where the same name was declared before on this tag, or nothing (and the name is kept).
  [[gnu::always_inline]] std::optional<size_t> add(std::string_view key, size_t at) {
    if (many_.empty()) {
      for (size_t k = 0; k < few_count_; ++k) {
        if (same_text(few_[k].first, key)) return few_[k].second;
      }
      if (few_count_ < few_.size()) {
        few_[few_count_++] = {key, at};
        return std::nullopt;
      }
      many_.insert(few_.begin(), few_.end());
    }
    if (const auto [it, fresh] = many_.try_emplace(key, at); !fresh) return it->second;
    return std::nullopt;
  }

 private:
  using Many = std::unordered_map<std::string_view, size_t, SeededTextHash>;
  std::array<std::pair<std::string_view, size_t>, 16> few_{};
  size_t few_count_ = 0;
  Many many_;
};

// The longest markup opening the parser tells apart ("<![CDATA[", "<!DOCTYPE").
constexpr size_t kLongestOpening = 9;

// A strict pull parser: end tags must match the open element, comments may not hold "--",
// every '&' begins a reference closed by ';'. Offsets count from after a byte-order mark.
// A text read in pieces is given one piece at a time (`piece`): a piece of markup or a
// reference that the piece ends inside gives More, and is read again from the next piece
// joined to what was left; the names of open elements are then kept by the parser itself.
class PullParser {
 public:
  explicit PullParser(std::string_view input) : s_(input), open_(false) {}
  PullParser() : open_(true) {}

  // The next piece: what the last one left from `pos()` on, followed by new bytes; `last`
  // when nothing follows it.
  void piece(std::string_view input, bool last) {
    s_ = input;
    pos_ = 0;
    last_ = last;
  }
  size_t pos() const { return pos_; }

  // The input from `from` to `to`, both within it.
  std::string_view between(size_t from, size_t to) const { return {s_.data() + from, to - from}; }

  // Reads the next event into `e`, which may be the one the last call filled: each kind sets
  // the fields it carries.
  [[gnu::always_inline]] void next(Event& e) {
    if (failed_) return error_event(e);
    const size_t n = s_.size();
    const size_t p = pos_;
    if (p >= n) return plain(e, last_ ? EventKind::Eof : EventKind::More);
    if (s_[p] == '&') return reference(e, p);
    if (s_[p] != '<') {
      pos_ = find_any(s_, p + 1, '<', '&');
      plain(e, EventKind::Text);
      e.name = between(p, pos_);
      return;
    }
    if (!last_ && n - p < kLongestOpening) return plain(e, EventKind::More);
    const std::string_view at = between(p, n);
    if (at.size() > 1 && at[1] != '?' && at[1] != '!') return at[1] == '/' ? end_tag(e, p) : start_tag(e, p);
    if (at.starts_with("<?")) {
      const size_t q = s_.find("?>", p + 2);
      const std::string_view target = at.substr(2, 3);
      const bool decl = target == "xml" && (at.size() == 5 || is_space(at[5]) || at.substr(5).starts_with("?>"));
      if (q == std::string_view::npos) {
        if (!last_) return plain(e, EventKind::More);
        return fail(e,
                    std::string(kSyntax) +
                        (decl ? "XML declaration not closed: `?>` not found before end of input"
                              : "processing instruction not closed: `?>` not found before end of input"),
                    p);
      }
      pos_ = q + 2;
      plain(e, decl ? EventKind::Decl : EventKind::Pi);
      e.name = between(p, q + 2);
      return;
    }
    if (at.starts_with("<!--")) {
      const size_t q = s_.find("-->", p + 4);
      if (q == std::string_view::npos) {
        if (!last_) return plain(e, EventKind::More);
        return fail(e, std::string(kSyntax) + "comment not closed: `-->` not found before end of input", p);
      }
      const size_t dashes = s_.substr(p + 4, q - p - 4).find("--");
      if (dashes != std::string_view::npos) {
        return fail(e, std::string(kIllFormed) + "forbidden string `--` was found in a comment", p + 4 + dashes);
      }
      pos_ = q + 3;
      return plain(e, EventKind::Comment);
    }
    if (at.starts_with("<![CDATA[")) {
      const size_t q = s_.find("]]>", p + 9);
      if (q == std::string_view::npos) {
        if (!last_) return plain(e, EventKind::More);
        return fail(e, std::string(kSyntax) + "CDATA not closed: `]]>` not found before end of input", p);
      }
      pos_ = q + 3;
      return plain(e, EventKind::CData);
    }
    if (at.size() >= 9 && ascii_iequal(at.substr(0, 9), "<!DOCTYPE")) return doctype(e, p);
    if (at.starts_with("<!")) return fail(e, std::string(kSyntax) + "unknown or missed symbol in markup", p);
    return start_tag(e, p);
  }

 private:
  void plain(Event& e, EventKind kind) const {
    e.kind = kind;
    e.offset = pos_;
  }

  void error_event(Event& e) const {
    e.kind = EventKind::Error;
    e.error = last_error_;
    e.error_pos = last_error_pos_;
    e.offset = pos_;
  }

  [[gnu::noinline]] void fail(Event& e, std::string text, size_t at) {
    failed_ = true;
    last_error_ = std::move(text);
    last_error_pos_ = at;
    error_event(e);
  }

  void reference(Event& e, size_t p) {
    const size_t q = find_any(s_, p + 1, ';', '<', '&');
    if (q >= s_.size() && !last_) return plain(e, EventKind::More);
    if (q >= s_.size() || s_[q] != ';') {
      return fail(
          e, std::string(kIllFormed) + "entity or character reference not closed: `;` not found before end of input", p);
    }
    pos_ = q + 1;
    plain(e, EventKind::Reference);
    e.name = s_.substr(p + 1, q - p - 1);
  }

  [[gnu::noinline]] void doctype(Event& e, size_t p) {
    size_t i = p + 9;
    while (i < s_.size() && is_space(s_[i])) ++i;
    size_t name_end = i;
    while (name_end < s_.size() && !is_space(s_[name_end]) && s_[name_end] != '>' && s_[name_end] != '[') ++name_end;
    int brackets = 0;
    char quote = 0;
    size_t q = name_end;
    for (; q < s_.size(); ++q) {
      const char c = s_[q];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (brackets > 0 && c == '<' && (s_.compare(q, 4, "<!--") == 0 || s_.compare(q, 2, "<?") == 0)) {
        // A comment or processing instruction of the internal subset may hold quotes and
        // brackets of its own: it runs to its own end.
        const bool comment = s_.compare(q, 4, "<!--") == 0;
        const size_t end = s_.find(comment ? "-->" : "?>", q + (comment ? 4 : 2));
        if (end == std::string_view::npos) {
          q = s_.size();
          break;
        }
        q = end + (comment ? 2 : 1);
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++brackets;
      } else if (c == ']') {
        --brackets;
      } else if (c == '>' && brackets <= 0) {
        break;
      }
    }
    if (q >= s_.size() && !last_) return plain(e, EventKind::More);
    if (q >= s_.size()) return fail(e, std::string(kSyntax) + "DOCTYPE not closed: `>` not found before end of input", p);
    if (name_end == i) {
      return fail(e, std::string(kIllFormed) + "`<!DOCTYPE>` declaration does not contain a name of a document type", p);
    }
    pos_ = q + 1;
    plain(e, EventKind::DocType);
  }

  [[gnu::always_inline]] void end_tag(Event& e, size_t p) {
    // The usual end tag, `</` and the open element's name and `>` at once: that `>` is the
    // first (a name holds none) and the name needs no trimming.
    if (!open_.empty()) {
      const std::string_view open = open_.back();
      const size_t close = p + 2 + open.size();
      if (close < s_.size() && s_[close] == '>' && same_text(between(p + 2, close), open)) {
        open_.pop();
        pos_ = close + 1;
        plain(e, EventKind::End);
        e.name = between(p + 2, close);
        return;
      }
    }
    any_end_tag(e, p);
  }

  [[gnu::noinline]] void any_end_tag(Event& e, size_t p) {
    const size_t q = find_any(s_, p + 2, '>');
    if (q >= s_.size()) {
      if (!last_) return plain(e, EventKind::More);
      return fail(e, std::string(kSyntax) + "tag not closed: `>` not found before end of input", p);
    }
    std::string_view name = s_.substr(p + 2, q - p - 2);
    while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
    if (open_.empty()) {
      return fail(e, fmt::format("{}close tag `</{}>` does not match any open tag", kIllFormed, name), p);
    }
    if (open_.back() != name) {
      return fail(e, fmt::format("{}expected `</{}>`, but `</{}>` was found", kIllFormed, open_.back(), name), p);
    }
    open_.pop();
    pos_ = q + 1;
    plain(e, EventKind::End);
    e.name = name;
  }

  // The usual start tag, read in one pass: a name, attributes as the attribute check reads
  // them (a key, `=` and a quoted value, spaces where it allows them, no key twice), then
  // `>` or `/>`. That `>` is the first outside a quoted value, so the tag, its name and its
  // rest are those the general reading finds, and the attribute check would find nothing.
  // Anything else, and a tag the text ends inside, is left to the general reading.
  [[gnu::always_inline]] bool usual_start_tag(Event& e, size_t p) {
    const size_t n = s_.size();
    size_t i = p + 1;
    while (i < n && name_byte(s_[i])) ++i;
    const size_t name_end = i;
    // A name and each key that is no name are left to the general reading, which judges them.
    if (!is_name(between(p + 1, name_end))) return false;
    seen_.clear();
    for (;;) {
      while (i < n && is_space(s_[i])) ++i;
      if (i >= n) return false;
      if (s_[i] == '>' || s_[i] == '/') break;
      const size_t key_at = i;
      bool key_bytes = i < n && kNameStart[static_cast<uint8_t>(s_[i])];
      unsigned colons = 0;
      while (i < n && !kKeyEndInTag[static_cast<uint8_t>(s_[i])]) {
        key_bytes &= kNameByte[static_cast<uint8_t>(s_[i])];
        colons += s_[i] == ':';
        ++i;
      }
      const size_t key_end = i;
      if (!key_bytes || colons > 1 || s_[key_end - 1] == ':') return false;
      while (i < n && is_space(s_[i])) ++i;
      if (i >= n || s_[i] != '=') return false;
      ++i;
      while (i < n && is_space(s_[i])) ++i;
      if (i >= n || (s_[i] != '"' && s_[i] != '\'')) return false;
      // A value holding `<` or a reference is left to the general reading, which judges them.
      const size_t close = find_any(s_, i + 1, s_[i], '<', '&');
      if (close >= n || s_[close] != s_[i]) return false;
      if (seen_.add(between(key_at, key_end), key_at)) return false;
      i = close + 1;
      // Attributes are apart: white space, or the tag's end, follows a value.
      if (i < n && !is_space(s_[i]) && s_[i] != '>' && s_[i] != '/') return false;
    }
    size_t rest_end = i;
    if (s_[i] == '/') {
      if (i + 1 >= n || s_[i + 1] != '>') return false;
      ++i;
    }
    const bool empty = rest_end != i;
    pos_ = i + 1;
    plain(e, empty ? EventKind::Empty : EventKind::Start);
    e.name = between(p + 1, name_end);
    e.rest = between(name_end, rest_end);
    e.rest_at = name_end;
    e.attributes_sound = true;
    if (!empty) open_.push(e.name);
    return true;
  }

  [[gnu::always_inline]] void start_tag(Event& e, size_t p) {
    if (!usual_start_tag(e, p)) any_start_tag(e, p);
  }

  [[gnu::noinline]] void any_start_tag(Event& e, size_t p) {
    e.attributes_sound = false;
    // The tag ends at the first `>` outside a quoted value; a value runs to the next of its
    // own quote.
    char quote = 0;
    size_t q = p + 1;
    for (;;) {
      q = find_any(s_, q, '"', '\'', '>');
      if (q >= s_.size() || s_[q] == '>') break;
      const size_t close = find_any(s_, q + 1, s_[q]);
      if (close >= s_.size()) {
        quote = s_[q];
        q = s_.size();
        break;
      }
      q = close + 1;
    }
    if (q >= s_.size() && !last_) return plain(e, EventKind::More);
    if (q >= s_.size()) {
      if (quote) {
        return fail(e, fmt::format("{}attribute value not closed: `{}` not found before end of input", kSyntax, quote),
                    p);
      }
      return fail(e, std::string(kSyntax) + "tag not closed: `>` not found before end of input", p);
    }
    std::string_view body = s_.substr(p + 1, q - p - 1);
    const bool empty = !body.empty() && body.back() == '/';
    if (empty) body.remove_suffix(1);
    size_t name_len = 0;
    while (name_len < body.size() && name_byte(body[name_len])) ++name_len;
    if (name_len == 0) return fail(e, std::string(kSyntax) + "element name expected", p + 1);
    pos_ = q + 1;
    plain(e, empty ? EventKind::Empty : EventKind::Start);
    e.name = body.substr(0, name_len);
    e.rest = body.substr(name_len);
    e.rest_at = p + 1 + name_len;
    if (!empty) open_.push(e.name);
  }

  // The names of the open elements, innermost last: views of the text, or, for a text read
  // in pieces, copies kept end to end in one buffer.
  class OpenNames {
   public:
    explicit OpenNames(bool copy) : copy_(copy) {}
    bool empty() const { return depth_ == 0; }
    [[gnu::always_inline]] std::string_view back() const {
      if (!copy_) return views_[depth_ - 1];
      return std::string_view(text_.data() + starts_[depth_ - 1], text_.size() - starts_[depth_ - 1]);
    }
    [[gnu::always_inline]] void push(std::string_view name) {
      if (depth_ == (copy_ ? starts_.size() : views_.size())) grow();
      if (copy_) {
        starts_[depth_] = text_.size();
        text_.append(name);
      } else {
        views_[depth_] = name;
      }
      ++depth_;
    }
    [[gnu::always_inline]] void pop() {
      --depth_;
      if (copy_) text_.resize(starts_[depth_]);
    }

   private:
    [[gnu::noinline]] void grow() {
      const size_t more = std::max<size_t>(64, 2 * depth_);
      if (copy_) starts_.resize(more);
      else views_.resize(more);
    }

    bool copy_;
    size_t depth_ = 0;
    std::vector<std::string_view> views_;  // the first depth_ are open
    std::string text_;
    std::vector<size_t> starts_;  // of each open name in text_
  };

  std::string_view s_;
  size_t pos_ = 0;
  bool last_ = true;
  OpenNames open_;
  SeenAttributes seen_;  // of the tag being read
  bool failed_ = false;
  std::string last_error_;
  size_t last_error_pos_ = 0;
};

// The strict attribute reader: "position P: ..." for the first fault; P is an input offset.
std::optional<std::string> check_attributes(std::string_view rest, size_t base, SeenAttributes& seen) {
  seen.clear();
  size_t i = 0;
  const size_t n = rest.size();
  auto skip = [&] {
    while (i < n && is_space(rest[i])) ++i;
  };
  bool apart = true;  // white space before the key, or the first key
  while (true) {
    const size_t value_end = i;
    skip();
    if (i >= n) return std::nullopt;
    if (i > value_end) apart = true;
    const size_t key_at = i;
    while (i < n && !kKeyEnd[static_cast<uint8_t>(rest[i])]) ++i;
    const std::string_view key = rest.substr(key_at, i - key_at);
    skip();
    if (key.empty() || i >= n || rest[i] != '=') {
      return fmt::format("position {}: attribute key must be directly followed by `=` or space", base + i);
    }
    if (!is_name(key)) return fmt::format("position {}: attribute key is not a name", base + key_at);
    if (!apart) return fmt::format("position {}: attributes must be separated by white space", base + key_at);
    ++i;
    skip();
    if (i >= n) return fmt::format("position {}: `=` must be followed by an attribute value", base + i);
    const char quote = rest[i];
    if (quote != '"' && quote != '\'') {
      return fmt::format("position {}: attribute value must be enclosed in `\"` or `'`", base + i);
    }
    const size_t close = find_any(rest, i + 1, quote);
    if (close >= n) {
      return fmt::format("position {}: missing closing quote `{}` in attribute value", base + i, quote);
    }
    // No `<` in a value, and each `&` opens a reference that `;` closes.
    for (size_t v = find_any(rest, i + 1, '<', '&'); v < close; v = find_any(rest, v + 1, '<', '&')) {
      if (rest[v] == '<') return fmt::format("position {}: `<` not allowed in attribute value", base + v);
      const size_t end = find_any(rest, v + 1, ';', '<', '&', quote);
      if (end >= close || rest[end] != ';' || end == v + 1) {
        return fmt::format("position {}: reference in attribute value not closed by `;`", base + v);
      }
    }
    if (const auto previous = seen.add(key, base + key_at)) {
      return fmt::format("position {}: duplicated attribute, previous declaration at position {}", base + key_at, *previous);
    }
    i = close + 1;
    apart = false;
  }
}

std::string_view strip_bom(std::span<const uint8_t> bytes) {
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (s.starts_with(kBom)) s.remove_prefix(3);
  return s;
}

// The namespace prefixes in scope, as a reader that knows namespaces takes them: a name holds
// at most one colon, with a name on either side; the prefix of every element and attribute
// name is declared on its element or one around it ("xml" always is); a prefix is never
// declared empty, and "xmlns" never as a prefix of its own. Prefixes are kept as copies, so
// that a text read in pieces is judged the same.
class NamespaceScope {
 public:
  // The fault of a start tag whose attributes are sound, or nothing; its declarations stay in
  // scope until the matching leave().
  [[gnu::always_inline]] std::optional<std::string> enter(std::string_view name, std::string_view rest, size_t at) {
    ++depth_;
    // Most tags of most parts hold no colon at all: nothing to look at.
    if (find_any(name, 0, ':') == name.size() && find_any(rest, 0, ':') == rest.size()) return std::nullopt;
    return enter_prefixed(name, rest, at);
  }
  [[gnu::always_inline]] void leave() {
    if (depth_ == 0) return;
    if (!marks_.empty() && marks_.back().depth == depth_) close_scope();
    --depth_;
  }

 private:
  [[gnu::noinline]] std::optional<std::string> enter_prefixed(std::string_view name, std::string_view rest, size_t at) {
    // One pass declares the tag's prefixes and notes its prefixed attribute names, which are
    // checked once all its declarations are known (more than a few are read again).
    const size_t declared_before = prefixes_.size();
    std::array<std::string_view, 8> prefixed;
    size_t prefixed_count = 0;
    bool more = false;
    auto fault = each_attribute(rest, [&](std::string_view key, std::string_view value) -> std::optional<std::string> {
      if (key.starts_with("xmlns:")) return declare(key.substr(6), value, at);
      if (key.find(':') == std::string_view::npos) return std::nullopt;
      if (prefixed_count < prefixed.size()) prefixed[prefixed_count++] = key;
      else more = true;
      return std::nullopt;
    });
    if (prefixes_.size() != declared_before) marks_.push_back({depth_, declared_before});
    if (fault) return fault;
    if (auto name_fault = check_name(name, at)) return name_fault;
    for (size_t i = 0; i < prefixed_count; ++i) {
      if (auto key_fault = check_name(prefixed[i], at)) return key_fault;
    }
    if (!more) return std::nullopt;
    return each_attribute(rest, [&](std::string_view key, std::string_view) -> std::optional<std::string> {
      if (key.starts_with("xmlns:")) return std::nullopt;
      return check_name(key, at);
    });
  }
  void close_scope() {
    prefixes_.resize(marks_.back().prefixes);
    marks_.pop_back();
    cached_.clear();
  }

  template <class F>
  static std::optional<std::string> each_attribute(std::string_view rest, F&& f) {
    size_t i = 0;
    const size_t n = rest.size();
    while (true) {
      while (i < n && is_space(rest[i])) ++i;
      if (i >= n) return std::nullopt;
      const size_t key_at = i;
      while (i < n && rest[i] != '=' && !is_space(rest[i])) ++i;
      const std::string_view key = rest.substr(key_at, i - key_at);
      while (i < n && rest[i] != '"' && rest[i] != '\'') ++i;
      if (i >= n) return std::nullopt;
      const size_t close = rest.find(rest[i], i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      if (auto fault = f(key, rest.substr(i + 1, close - i - 1))) return fault;
      i = close + 1;
    }
  }

  std::optional<std::string> declare(std::string_view prefix, std::string_view value, size_t at) {
    if (prefix.empty() || prefix.find(':') != std::string_view::npos || prefix == "xmlns")
      return fmt::format("namespace prefix cannot be declared at {}", at);
    if (value.empty()) return fmt::format("namespace prefix declared empty at {}", at);
    prefixes_.emplace_back(prefix);
    return std::nullopt;
  }

  std::optional<std::string> check_name(std::string_view name, size_t at) {
    const size_t colon = name.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // The part after the colon is a name of its own: it may not begin with a digit, `-` or `.`.
    const char local = colon + 1 < name.size() ? name[colon + 1] : ':';
    if (colon == 0 || local == ':' || (local >= '0' && local <= '9') || local == '-' || local == '.' ||
        name.find(':', colon + 1) != std::string_view::npos)
      return fmt::format("name is not a qualified name at {}", at);
    const std::string_view prefix = name.substr(0, colon);
    if (!declared(prefix)) return fmt::format("namespace prefix not declared at {}", at);
    return std::nullopt;
  }

  // The last prefix found is remembered: most names of a part share a few prefixes.
  bool declared(std::string_view prefix) {
    if (prefix == cached_) return true;
    if (prefix == "xml") return true;
    for (auto it = prefixes_.rbegin(); it != prefixes_.rend(); ++it) {
      if (*it == prefix) {
        cached_.assign(prefix);
        return true;
      }
    }
    return false;
  }

  // The elements that declared prefixes, by depth, with how many were declared before them.
  struct Mark {
    size_t depth, prefixes;
  };
  std::vector<std::string> prefixes_;
  std::vector<Mark> marks_;
  size_t depth_ = 0;  // elements open
  std::string cached_;
};

// The verdict on one document, taken event by event: `done` once it is known, with the
// reason in `error` (nothing for a well-formed document).
struct Verdict {
  bool done = false;
  std::optional<std::string> error;
};

class DocumentJudge {
 public:
  // True once the verdict is known: then taken by `take`.
  [[gnu::always_inline]] bool on(const Event& e) {
    // The first event that takes in a byte no document may hold is where it breaks.
    if (e.offset > bad_char_ && e.kind != EventKind::More)
      return bad(fmt::format("character not allowed at {}", bad_char_));
    switch (e.kind) {
      case EventKind::Error: return bad(fmt::format("{} at {}", e.error, e.error_pos));
      case EventKind::Start:
      case EventKind::Empty:
        if (auto attr = e.attributes_sound ? std::nullopt : check_attributes(e.rest, e.rest_at, seen_)) return bad(fmt::format("bad attribute: {} at {}", *attr, e.offset));
        if (!e.attributes_sound && !is_name(e.name))
          return bad(fmt::format("element name is not a name at {}", e.offset));
        if (auto fault = namespaces_.enter(e.name, e.rest, e.offset)) return bad(std::move(*fault));
        if (e.kind == EventKind::Empty) namespaces_.leave();
        if (depth_ == 0) {
          ++roots_;
          if (e.kind == EventKind::Start) depth_ = 1;
        } else if (e.kind == EventKind::Start) {
          if (depth_ >= kMaxXmlDepth) return bad("nesting too deep");
          ++depth_;
        }
        break;
      case EventKind::End:
        if (depth_ > 0) --depth_;
        namespaces_.leave();
        break;
      case EventKind::Text:
        if (depth_ == 0 && !std::all_of(e.name.begin(), e.name.end(), is_space)) {
          return bad(fmt::format("text outside root element at {}", e.offset));
        }
        break;
      case EventKind::CData:
        if (depth_ == 0) return bad("CDATA outside root element");
        break;
      case EventKind::DocType: doctype_seen_ = true; break;
      case EventKind::Reference: {
        if (depth_ == 0) return bad("entity reference outside root element");
        const std::string_view name = e.name;
        const bool known = name == "lt" || name == "gt" || name == "amp" || name == "quot" || name == "apos" ||
                           name.starts_with('#');
        if (!doctype_seen_ && !known) return bad(fmt::format("undefined entity at {}", e.offset));
        break;
      }
      case EventKind::Decl:
        if (!sound_declaration(e.name)) return bad(fmt::format("XML declaration malformed before {}", e.offset));
        break;
      case EventKind::Comment:
      case EventKind::Pi:
      case EventKind::More: break;
      case EventKind::Eof:
        if (depth_ != 0) return bad(fmt::format("{} unclosed element(s)", depth_));
        if (roots_ == 0) return bad("no root element");
        if (roots_ == 1) {
          verdict_.done = true;
          return true;
        }
        return bad(fmt::format("{} root elements", roots_));
    }
    return false;
  }

  Verdict take() { return std::move(verdict_); }
  // Where the text being parsed holds its first byte no document may (npos: none).
  void bad_char_from(size_t at) { bad_char_ = at; }

 private:
  bool bad(std::string text) {
    verdict_ = Verdict{true, std::move(text)};
    return true;
  }

  SeenAttributes seen_;  // attributes of the current tag
  NamespaceScope namespaces_;
  size_t bad_char_ = std::string_view::npos;
  size_t depth_ = 0, roots_ = 0;
  bool doctype_seen_ = false;
  Verdict verdict_;
};

std::optional<std::string> check_wellformed_uncached(std::span<const uint8_t> bytes) {
  const std::string_view s = strip_bom(bytes);
  PullParser parser(s);
  DocumentJudge judge;
  judge.bad_char_from(first_bad_char(s, false));
  Event e;
  do {
    parser.next(e);
  } while (!judge.on(e));
  return judge.take().error;
}

}  // namespace

struct WellformedMemoScope::Memo {
  std::map<std::array<uint8_t, 32>, std::optional<std::string>> verdicts;
};

namespace {
thread_local WellformedMemoScope::Memo* t_wellformed_memo = nullptr;
}  // namespace

WellformedMemoScope::WellformedMemoScope() : memo_(std::make_unique<Memo>()), previous_(t_wellformed_memo) {
  t_wellformed_memo = memo_.get();
}

WellformedMemoScope::~WellformedMemoScope() { t_wellformed_memo = previous_; }

std::optional<std::string> check_xml_wellformed(std::span<const uint8_t> bytes) {
  WellformedMemoScope::Memo* memo = t_wellformed_memo;
  if (!memo || bytes.size() < kWellformedMemoMinBytes) return check_wellformed_uncached(bytes);
  Sha256 hash;
  hash.update(bytes);
  const std::array<uint8_t, 32> key = hash.digest();
  if (const auto it = memo->verdicts.find(key); it != memo->verdicts.end()) return it->second;
  auto verdict = check_wellformed_uncached(bytes);
  if (memo->verdicts.size() < kWellformedMemoMaxEntries) memo->verdicts.emplace(key, verdict);
  return verdict;
}

struct XmlWellformedStream::State {
  PullParser parser;
  DocumentJudge judge;
  std::function<void(std::string_view)> on_read;
  std::string held;  // bytes not yet parsed: at most one piece of markup and what follows it
  bool started = false;  // a byte-order mark is looked for before the first parse
  bool too_long = false;
  size_t piece_bytes = kXmlStreamPieceBytes;
  size_t max_held = kXmlStreamMaxHeldBytes;
  // The length held that calls for the next parse: a piece of markup left open is parsed
  // again only once what is held has doubled, so a long one is not read over and over.
  size_t parse_at = kXmlStreamPieceBytes;
  Verdict verdict;

  // Parses `text` (what is held, or a piece given while nothing is held) and answers how
  // many of its bytes were consumed.
  size_t parse(std::string_view text, bool last) {
    size_t skipped = 0;
    if (!started) {
      if (!last && text.size() < kBom.size()) return 0;
      started = true;
      if (text.starts_with(kBom)) {
        skipped = kBom.size();
        text.remove_prefix(kBom.size());
      }
    }
    // Where this text holds a byte no document may (a control character stands alone: no
    // piece ends inside one).
    judge.bad_char_from(first_bad_char(text, false));
    parser.piece(text, last);
    Event e;
    for (;;) {
      parser.next(e);
      if (e.kind == EventKind::More) break;
      if (judge.on(e)) {
        verdict = judge.take();
        break;
      }
    }
    const size_t used = std::min(parser.pos(), text.size());
    if (on_read && used > 0) on_read(text.substr(0, used));
    return skipped + used;
  }

  // After a parse, with what it left in `held`.
  void settle() {
    if (verdict.done || held.size() > max_held) {
      too_long = !verdict.done;
      std::string().swap(held);
      return;
    }
    parse_at = std::max(piece_bytes, 2 * held.size());
  }
};

XmlWellformedStream::XmlWellformedStream(size_t piece_bytes, size_t max_held) : state_(std::make_unique<State>()) {
  state_->piece_bytes = state_->parse_at = std::max<size_t>(piece_bytes, 1);
  state_->max_held = max_held;
}
XmlWellformedStream::~XmlWellformedStream() = default;

void XmlWellformedStream::on_read(std::function<void(std::string_view)> read) { state_->on_read = std::move(read); }

void XmlWellformedStream::feed(std::span<const uint8_t> bytes) {
  State& st = *state_;
  if (st.verdict.done || st.too_long) return;
  const std::string_view in(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (st.held.empty() && in.size() >= st.parse_at) {
    // Parsed where it lies: only what is left is copied.
    const size_t used = st.parse(in, false);
    if (!st.verdict.done) st.held.assign(in.substr(used));
    st.settle();
    return;
  }
  st.held.append(in);
  if (st.held.size() < st.parse_at && st.held.size() <= st.max_held) return;
  st.held.erase(0, st.parse(st.held, false));
  st.settle();
}

std::optional<std::optional<std::string>> XmlWellformedStream::finish() {
  State& st = *state_;
  if (!st.verdict.done && !st.too_long) {
    st.parse(st.held, true);
    std::string().swap(st.held);
  }
  if (st.too_long || !st.verdict.done) return std::nullopt;
  return st.verdict.error;
}

namespace {

// `end`, or the start of a UTF-8 sequence that the cut at `end` left incomplete: the text a
// cut part keeps ends with its last whole character, never with a lone lead byte.
size_t whole_utf8_end(std::span<const uint8_t> bytes, size_t end) {
  for (size_t back = 1; back <= 4 && back <= end; ++back) {
    const uint8_t b = bytes[end - back];
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: the lead is further back
    const size_t length = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    return back < length ? end - back : end;
  }
  return end;
}

// The text up to cut with end tags for the elements still open there, innermost first; none
// when that is not well-formed either.
std::optional<ClosedXml> closed_at(std::span<const uint8_t> bytes, size_t cut, const std::vector<std::string_view>& open) {
  ClosedXml out;
  out.bytes.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
  for (auto it = open.rbegin(); it != open.rend(); ++it) {
    out.bytes.push_back('<');
    out.bytes.push_back('/');
    out.bytes.insert(out.bytes.end(), it->begin(), it->end());
    out.bytes.push_back('>');
  }
  out.closed = open.size();
  if (check_xml_wellformed(out.bytes)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<ClosedXml> close_truncated_xml(std::span<const uint8_t> bytes) {
  if (!check_xml_wellformed(bytes)) return std::nullopt;
  const std::string_view s = strip_bom(bytes);
  const size_t bom = bytes.size() - s.size();
  PullParser parser(s);
  std::vector<std::string_view> open;
  size_t cut = 0;
  Event e;
  for (bool go = true; go;) {
    parser.next(e);
    switch (e.kind) {
      case EventKind::Error:
      case EventKind::Eof: go = false; continue;
      case EventKind::Start:
        if (open.size() >= kMaxXmlDepth) {
          go = false;
          continue;
        }
        open.push_back(e.name);
        break;
      case EventKind::End:
        if (open.empty()) {
          go = false;
          continue;
        }
        open.pop_back();
        break;
      case EventKind::Text:
      case EventKind::Reference:
        if (open.empty()) continue;
        break;
      default: break;
    }
    cut = std::min(e.offset + bom, bytes.size());
  }
  cut = whole_utf8_end(bytes, cut);
  if (cut == 0 || open.empty()) return std::nullopt;
  return closed_at(bytes, cut, open);
}

std::optional<ClosedXml> close_before_fault(std::span<const uint8_t> bytes) {
  const std::string_view s = strip_bom(bytes);
  const size_t bom = bytes.size() - s.size();
  PullParser parser(s);
  DocumentJudge judge;
  // Damaged bytes must also be UTF-8 to be kept.
  judge.bad_char_from(first_bad_char(s, true));
  std::vector<std::string_view> open;
  size_t cut = 0, kept_depth = 0;
  bool root_closed = false;
  auto mark = [&](const Event& e) {
    cut = std::min(e.offset + bom, bytes.size());
    kept_depth = open.size();
  };
  Event e;
  for (;;) {
    parser.next(e);
    // A second root is a fault where it starts, not only at the end of the text.
    if (root_closed && (e.kind == EventKind::Start || e.kind == EventKind::Empty)) break;
    if (judge.on(e)) {
      if (!judge.take().error) return std::nullopt;  // no fault: nothing to mend
      break;
    }
    switch (e.kind) {
      case EventKind::Start: open.push_back(e.name); break;
      case EventKind::End:
        if (!open.empty()) open.pop_back();
        mark(e);
        root_closed = open.empty();
        break;
      case EventKind::Empty:
        mark(e);
        root_closed = open.empty();
        break;
      case EventKind::Comment:
      case EventKind::Decl:
      case EventKind::Pi:
      case EventKind::DocType:
        if (open.empty()) mark(e);
        break;
      default: break;
    }
  }
  // Only start tags follow the last mark: the elements open there are the first kept_depth.
  open.resize(std::min(open.size(), kept_depth));
  if (cut == 0) return std::nullopt;
  return closed_at(bytes, cut, open);
}

}  // namespace vl::formats::xml
