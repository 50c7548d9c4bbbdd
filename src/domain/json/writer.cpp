#include "domain/json/writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vl::json {

namespace {

// 0: copy as is; 1: escape; 2: non-ASCII, check the UTF-8 sequence.
constexpr std::array<uint8_t, 256> make_classes() {
  std::array<uint8_t, 256> t{};
  for (size_t c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (size_t c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr std::array<uint8_t, 256> kClass = make_classes();

// Length of the valid UTF-8 sequence starting at p (p < end, *p >= 0x80), 0 if invalid.
size_t utf8_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char b0 = p[0];
  size_t n;
  uint32_t cp;
  if ((b0 & 0xE0) == 0xC0) { n = 2; cp = b0 & 0x1Fu; }
  else if ((b0 & 0xF0) == 0xE0) { n = 3; cp = b0 & 0x0Fu; }
  else if ((b0 & 0xF8) == 0xF0) { n = 4; cp = b0 & 0x07u; }
  else return 0;
  if (static_cast<size_t>(end - p) < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[k] & 0x3Fu);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

constexpr char kHex[] = "0123456789abcdef";

// Plain bytes are copied as they are: ASCII with no control character, quote or backslash.
// The word tests below say whether any byte of a word is not plain (exactly, though not
// which): they let most names and keys be checked a word at a time.
template <class Word>
constexpr Word repeat_byte(uint8_t b) {
  return static_cast<Word>(~Word{0} / 0xFF * b);
}

template <class Word>
bool word_has_special(Word w) {
  const Word ones = repeat_byte<Word>(0x01);
  const Word high = repeat_byte<Word>(0x80);
  const auto has_zero = [&](Word x) { return static_cast<Word>(static_cast<Word>(x - ones) & ~x & high); };
  return ((w & high) | (static_cast<Word>(w - repeat_byte<Word>(0x20)) & ~w & high) |
          has_zero(w ^ repeat_byte<Word>('"')) | has_zero(w ^ repeat_byte<Word>('\\'))) != 0;
}

template <class Word>
Word load_word(const unsigned char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Length of the leading run of plain bytes.
size_t plain_prefix(const unsigned char* p, size_t n) {
  size_t at = 0;
  for (; at + 8 <= n; at += 8) {
    if (word_has_special(load_word<uint64_t>(p + at))) break;
  }
  while (at < n && kClass[p[at]] == 0) ++at;
  return at;
}

#if defined(__SSE2__)
// Whether any of 16 bytes is not plain: below 0x20 or from 0x80 on (both below 0x20 read as
// signed bytes), a quote or a backslash.
bool vector_has_special(__m128i v) {
  const __m128i special = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                       _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                    _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
  return _mm_movemask_epi8(special) != 0;
}
#endif

// Whether all n bytes are plain. A text that does not fill whole words is read as words that
// overlap, not byte by byte: most texts of a record are a few bytes long.
bool all_plain(const unsigned char* p, size_t n) {
#if defined(__SSE2__)
  if (n >= 16) {
    for (size_t at = 0; at + 16 < n; at += 16) {
      if (vector_has_special(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)))) return false;
    }
    return !vector_has_special(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)));
  }
  if (n >= 8) {
    const auto head = static_cast<int64_t>(load_word<uint64_t>(p));
    const auto tail = static_cast<int64_t>(load_word<uint64_t>(p + n - 8));
    return !vector_has_special(_mm_set_epi64x(tail, head));
  }
#else
  if (n >= 8) {
    for (size_t at = 0; at + 8 < n; at += 8) {
      if (word_has_special(load_word<uint64_t>(p + at))) return false;
    }
    return !word_has_special(load_word<uint64_t>(p + n - 8));
  }
#endif
  if (n >= 4) return !word_has_special(load_word<uint32_t>(p)) && !word_has_special(load_word<uint32_t>(p + n - 4));
  for (size_t at = 0; at < n; ++at) {
    if (kClass[p[at]] != 0) return false;
  }
  return true;
}

// Copies n bytes; up to 32 as two pieces that overlap, with no call.
void copy_text(char* to, const char* from, size_t n) {
  const auto overlapping = [&](auto piece) {
    std::memcpy(&piece, from, sizeof piece);
    std::memcpy(to, &piece, sizeof piece);
    std::memcpy(&piece, from + n - sizeof piece, sizeof piece);
    std::memcpy(to + n - sizeof piece, &piece, sizeof piece);
  };
  struct Sixteen {
    uint64_t half[2];
  };
  if (n > 32) std::memcpy(to, from, n);
  else if (n >= 16) overlapping(Sixteen{});
  else if (n >= 8) overlapping(uint64_t{});
  else if (n >= 4) overlapping(uint32_t{});
  else if (n > 0) std::memcpy(to, from, n);
}

// A plain text (see plain_prefix) between quotes.
char* put_plain_string(char* p, std::string_view text) {
  *p++ = '"';
  copy_text(p, text.data(), text.size());
  p += text.size();
  *p++ = '"';
  return p;
}

// The decimal digits of value: their count first, then two at a time from a table. Records
// hold several numbers each, mostly offsets, sizes and times of eight digits or more.
char* put_decimal(char* out, uint64_t value) {
  static constexpr auto kPairs = [] {
    std::array<char, 200> t{};
    for (size_t i = 0; i < 100; ++i) {
      t[2 * i] = static_cast<char>('0' + i / 10);
      t[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return t;
  }();
  static constexpr auto kPowers = [] {
    std::array<uint64_t, 20> t{};
    uint64_t p = 1;
    for (auto& v : t) {
      v = p;
      p *= 10;  // the last product wraps, unused
    }
    return t;
  }();
  // log10 from the bit width (1233 / 4096 is just above log10(2)), one short at most; zero
  // counts as one, as its digit does.
  const uint64_t nonzero = value | 1;
  const auto width = static_cast<size_t>(std::bit_width(nonzero));
  size_t digits = (width * 1233) >> 12;
  if (nonzero >= kPowers[digits]) ++digits;
  char* const end = out + digits;
  char* at = end;
  while (value >= 100) {
    at -= 2;
    std::memcpy(at, &kPairs[2 * (value % 100)], 2);
    value /= 100;
  }
  if (value >= 10) {
    std::memcpy(at - 2, &kPairs[2 * value], 2);
  } else {
    at[-1] = static_cast<char>('0' + value);
  }
  return end;
}

// At most 20 bytes: "-9223372036854775808".
char* put_decimal(char* out, int64_t value) {
  if (value >= 0) return put_decimal(out, static_cast<uint64_t>(value));
  *out++ = '-';
  return put_decimal(out, uint64_t{0} - static_cast<uint64_t>(value));
}

template <class Int>
void put_integer(std::string& out, Int value) {
  detail::put(out, 20, [value](char* p) { return put_decimal(p, value); });
}

// Where the escaping below puts its pieces: the end of a string, or room reserved ahead.
struct StringOut {
  std::string& text;
  void append(const char* piece, size_t n) { text.append(piece, n); }
};
struct RawOut {
  char* at;
  void append(const char* piece, size_t n) {
    std::memcpy(at, piece, n);
    at += n;
  }
};

// text quoted, with the escapes of the core; its first `plain` bytes need none. At most six
// bytes for each byte of text, and the quotes.
template <class Out>
void escape_string(Out& out, std::string_view text, size_t plain) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  out.append("\"", 1);
  const auto* run = p;
  p += plain;
  while (p < end) {
    const uint8_t cls = kClass[*p];
    if (cls == 0) {
      ++p;
      continue;
    }
    if (cls == 2) {
      const size_t n = utf8_length(p, end);
      if (n != 0) {
        p += n;
        continue;
      }
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    const unsigned char c = *p++;
    run = p;
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\t': out.append("\\t", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\r': out.append("\\r", 2); break;
      default:
        if (c < 0x20) {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out.append(esc, 6);
        } else {
          out.append("\xEF\xBF\xBD", 3);  // a byte that starts no valid UTF-8 sequence
        }
    }
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
  out.append("\"", 1);
}

// Each byte's text with its comma, so that writing a byte array is one table copy per byte.
struct ByteText {
  char text[4];  // up to three digits and a comma
  uint8_t len;
};
constexpr auto kByteTexts = [] {
  std::array<ByteText, 256> t{};
  for (unsigned v = 0; v < 256; ++v) {
    ByteText& e = t[v];
    if (v >= 100) e.text[e.len++] = static_cast<char>('0' + v / 100);
    if (v >= 10) e.text[e.len++] = static_cast<char>('0' + v / 10 % 10);
    e.text[e.len++] = static_cast<char>('0' + v % 10);
    e.text[e.len++] = ',';
  }
  return t;
}();

}  // namespace

void RawText::string(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  if (all_plain(bytes, text.size())) {
    at_ = put_plain_string(at_, text);
    return;
  }
  RawOut out{at_};
  escape_string(out, text, plain_prefix(bytes, text.size()));
  at_ = out.at;
}

void RawText::uint(uint64_t value) { at_ = put_decimal(at_, value); }

void RawText::sint(int64_t value) { at_ = put_decimal(at_, value); }

void RawText::byte_array(std::span<const uint8_t> bytes) {
  if (bytes.empty()) {
    piece("[]");
    return;
  }
  *at_++ = '[';
  for (uint8_t b : bytes) {
    const ByteText& e = kByteTexts[b];
    std::memcpy(at_, e.text, 4);  // within the room: four bytes a byte, one more for '['
    at_ += e.len;
  }
  at_[-1] = ']';  // over the last comma
}

void append_string(std::string& out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  if (all_plain(bytes, text.size())) {
    detail::put(out, text.size() + 2, [text](char* at) { return put_plain_string(at, text); });
    return;
  }
  StringOut to{out};
  escape_string(to, text, plain_prefix(bytes, text.size()));
}

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0.0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]xx
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = false;
  if (sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  char digits[32];
  size_t n = 0;
  for (char c : mantissa)
    if (c != '.') digits[n++] = c;

  if (negative) out.push_back('-');
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-5 && magnitude < 1e16) {
    if (exponent >= 0) {
      const auto int_digits = static_cast<size_t>(exponent) + 1;
      if (n <= int_digits) {
        out.append(digits, n);
        out.append(int_digits - n, '0');
        out += ".0";
      } else {
        out.append(digits, int_digits);
        out.push_back('.');
        out.append(digits + int_digits, n - int_digits);
      }
    } else {
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out.append(digits, n);
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits + 1, n - 1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  char ebuf[8];
  auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, exponent < 0 ? -exponent : exponent);
  out.append(ebuf, static_cast<size_t>(er.ptr - ebuf));
}

std::string format_double(double value) {
  std::string s;
  append_double(s, value);
  return s;
}

Writer::Writer(Style style) : style_(style) {}

Writer::Writer(Style style, Sink sink, size_t flush_threshold)
    : style_(style), sink_(std::move(sink)), flush_threshold_(flush_threshold) {
  out_.reserve(flush_threshold_ + flush_threshold_ / 4);
}

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(has_members_.size() * 2, ' ');
}

void Writer::maybe_flush() {
  if (sink_ && out_.size() >= flush_threshold_) {
    if (sink_status_) sink_status_ = sink_(out_);
    out_.clear();
  }
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  has_members_.push_back(0);
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  has_members_.push_back(0);
}

void Writer::end_object() {
  const bool had = has_members_.back() != 0;
  has_members_.pop_back();
  if (had && style_ == Style::Pretty) newline_indent();
  out_.push_back('}');
  maybe_flush();
}

void Writer::end_array() {
  const bool had = has_members_.back() != 0;
  has_members_.pop_back();
  if (had && style_ == Style::Pretty) newline_indent();
  out_.push_back(']');
  maybe_flush();
}

void Writer::key(std::string_view name) {
  after_key_ = true;
  const auto* bytes = reinterpret_cast<const unsigned char*>(name.data());
  if (style_ == Style::Compact && all_plain(bytes, name.size())) {
    // The comma, the quoted name and the colon in one piece: keys are most of a record's text.
    const bool comma = !has_members_.empty() && has_members_.back() != 0;
    if (!has_members_.empty()) has_members_.back() = 1;
    detail::put(out_, name.size() + 4, [comma, name](char* p) {
      if (comma) *p++ = ',';
      p = put_plain_string(p, name);
      *p++ = ':';
      return p;
    });
    return;
  }
  before_member();
  append_string(out_, name);
  out_.push_back(':');
  if (style_ == Style::Pretty) out_.push_back(' ');
}

void Writer::string(std::string_view text) {
  before_value();
  append_string(out_, text);
}

void Writer::uint(uint64_t value) {
  before_value();
  put_integer(out_, value);
}

void Writer::byte_array(std::span<const uint8_t> bytes) {
  if (style_ == Style::Pretty) {
    begin_array();
    for (uint8_t b : bytes) uint(b);
    end_array();
    return;
  }
  raw_value(RawText::byte_array_room(bytes.size()), [bytes](RawText& text) { text.byte_array(bytes); });
}

void Writer::sint(int64_t value) {
  before_value();
  put_integer(out_, value);
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::number(double value) {
  before_value();
  append_double(out_, value);
}

void Writer::value(const nlohmann::json& root) {
  // Iterative, so that no value is too deep to write. nlohmann::json keeps object members
  // in a std::map<std::string>, whose order is the byte order of the keys.
  struct Frame {
    const nlohmann::json* container;
    nlohmann::json::const_iterator it;
  };
  std::vector<Frame> stack;
  const nlohmann::json* v = &root;
  for (;;) {
    if (v != nullptr) {
      switch (v->type()) {
        case nlohmann::json::value_t::object:
          begin_object();
          stack.push_back(Frame{v, v->cbegin()});
          break;
        case nlohmann::json::value_t::array:
          begin_array();
          stack.push_back(Frame{v, v->cbegin()});
          break;
        case nlohmann::json::value_t::string: string(v->get_ref<const std::string&>()); break;
        case nlohmann::json::value_t::boolean: boolean(v->get<bool>()); break;
        case nlohmann::json::value_t::number_unsigned: uint(v->get<uint64_t>()); break;
        case nlohmann::json::value_t::number_integer: sint(v->get<int64_t>()); break;
        case nlohmann::json::value_t::number_float: number(v->get<double>()); break;
        case nlohmann::json::value_t::binary: {
          // Not produced by the core; written as a byte list if it ever appears.
          byte_array(v->get_binary());
          break;
        }
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded: null(); break;
      }
      v = nullptr;
    }
    if (stack.empty()) return;
    Frame& top = stack.back();
    if (top.it == top.container->cend()) {
      if (top.container->is_object()) end_object();
      else end_array();
      stack.pop_back();
      if (stack.empty()) return;
      continue;
    }
    if (top.container->is_object()) key(top.it.key());
    v = &*top.it;
    ++top.it;
  }
}

Status Writer::finish() {
  if (sink_) {
    if (!out_.empty() && sink_status_) sink_status_ = sink_(out_);
    out_.clear();
  }
  return sink_status_;
}

std::string to_compact(const nlohmann::json& value) {
  Writer w(Style::Compact);
  w.value(value);
  return w.take();
}

std::string to_pretty(const nlohmann::json& value) {
  Writer w(Style::Pretty);
  w.value(value);
  return w.take();
}

}  // namespace vl::json
