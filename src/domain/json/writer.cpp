#include "domain/json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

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

// Length of the leading run that is copied as is: ASCII with no control character, quote
// or backslash. Eight bytes at a time: most names and keys are plain.
size_t plain_prefix(const unsigned char* p, size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  size_t at = 0;
  for (; at + 8 <= n; at += 8) {
    uint64_t w;
    std::memcpy(&w, p + at, sizeof w);
    const uint64_t special =
        (w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh) | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'));
    if (special != 0) break;
  }
  while (at < n && kClass[p[at]] == 0) ++at;
  return at;
}

// Lets fill write at most `most` bytes at the end of out, in place: fill returns where it
// stopped. Small fields are written with no call per piece; the text grows by doubling.
template <class Fill>
void put(std::string& out, size_t most, Fill fill) {
  const size_t at = out.size();
  if (out.capacity() - at < most) out.reserve(std::max(at + most, 2 * out.capacity()));
  out.resize_and_overwrite(at + most, [&](char* p, size_t) { return static_cast<size_t>(fill(p + at) - p); });
}

// A plain text (see plain_prefix) between quotes.
char* put_plain_string(char* p, std::string_view text) {
  *p++ = '"';
  std::memcpy(p, text.data(), text.size());
  p += text.size();
  *p++ = '"';
  return p;
}

template <class Int>
void put_integer(std::string& out, Int value) {
  put(out, 20, [value](char* p) { return std::to_chars(p, p + 20, value).ptr; });
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const size_t plain = plain_prefix(p, text.size());
  if (plain == text.size()) {
    put(out, text.size() + 2, [text](char* at) { return put_plain_string(at, text); });
    return;
  }
  out.push_back('"');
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
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out.append(esc, 6);
        } else {
          out += "\xEF\xBF\xBD";  // a byte that starts no valid UTF-8 sequence
        }
    }
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
  out.push_back('"');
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
  if (style_ == Style::Compact && plain_prefix(bytes, name.size()) == name.size()) {
    // The comma, the quoted name and the colon in one piece: keys are most of a record's text.
    const bool comma = !has_members_.empty() && has_members_.back() != 0;
    if (!has_members_.empty()) has_members_.back() = 1;
    put(out_, name.size() + 4, [comma, name](char* p) {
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
  if (style_ == Style::Pretty || bytes.empty()) {
    begin_array();
    for (uint8_t b : bytes) uint(b);
    end_array();
    return;
  }
  // Each byte's text with its comma, so that the loop is one table copy per byte.
  struct Entry {
    char text[4];  // up to three digits and a comma
    uint8_t len;
  };
  static constexpr auto kTable = [] {
    std::array<Entry, 256> t{};
    for (unsigned v = 0; v < 256; ++v) {
      Entry& e = t[v];
      if (v >= 100) e.text[e.len++] = static_cast<char>('0' + v / 100);
      if (v >= 10) e.text[e.len++] = static_cast<char>('0' + v / 10 % 10);
      e.text[e.len++] = static_cast<char>('0' + v % 10);
      e.text[e.len++] = ',';
    }
    return t;
  }();
  before_value();
  const size_t start = out_.size();
  out_.resize(start + 1 + bytes.size() * 4 + 1);
  char* p = out_.data() + start;
  *p++ = '[';
  for (uint8_t b : bytes) {
    const Entry& e = kTable[b];
    std::memcpy(p, e.text, 4);
    p += e.len;
  }
  p[-1] = ']';  // the last comma
  out_.resize(static_cast<size_t>(p - out_.data()));
  maybe_flush();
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
